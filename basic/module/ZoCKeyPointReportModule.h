// The process-wide collector of key points and quality figures of a stay in
// a room, and the sender of its report to the quality-report service.
//
// Service configuration ($XDG_CONFIG_HOME/qumo/service.json), read when a
// packet is built or posted:
//   "quality_report.key_hex"     32 hex digits, the key the service shares
//                                for the request packet's cipher; without it
//                                no report is built
//   "quality_report.formal_url"  https URL (scheme and host) of the formal
//                                endpoint, used while env is 0
//   "quality_report.test_url"    https URL of the test endpoint, env not 0
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "basic/filesystem/ZoCMMapFile.h"
#include "basic/module/report/QualityTestResultReqBody.h"
#include "basic/module/report/ReqBody.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "platform/HttpsPoster.h"
#include "platform/ServiceConfig.h"

namespace zomirel {

class ZoCHttpsSendRecv;

struct ZoSKeyPointBasicInfo {
  uint32_t os_type = 1;
  uint32_t sdk_app_id = 0;
  uint32_t framework = 1;
  uint32_t scene = 0;
  std::string device_name;
  std::string os_version;
  std::string sdk_version;
  std::string package_name;
};

class ZoCKeyPointReportModule {
 public:
  // Key points of entering a room.
  static constexpr int32_t kEnterRoom = 30001;
  static constexpr int32_t kInitAudio = 30002;
  static constexpr int32_t kInitCamera = 30003;
  static constexpr int32_t kTokenCmd = 30004;
  static constexpr int32_t kAccIpCmd = 30005;
  static constexpr int32_t kEnterRoomCmd = 30006;
  static constexpr int32_t kSendFirstVideo = 30007;
  static constexpr int32_t kRecvUserList = 30008;
  // Of leaving it.
  static constexpr int32_t kExitRoom = 31001;
  static constexpr int32_t kExitRoomCmd = 31002;
  static constexpr int32_t kUninitAudio = 31003;
  static constexpr int32_t kUninitVideo = 31004;
  // A remote user's first video and audio.
  static constexpr uint32_t kVideoRecvFirstPacket = 32001;
  static constexpr uint32_t kVideoCombineFirstFrame = 32002;
  static constexpr uint32_t kVideoDecodeFirstFrame = 32003;
  static constexpr uint32_t kVideoRenderFirstFrame = 32004;
  static constexpr uint32_t kAudioRecvFirstPacket = 32005;
  static constexpr uint32_t kAudioPlayFirstFrame = 32006;
  // CDN publishing.
  static constexpr int32_t kPublishCdnStart = 33001;
  static constexpr int32_t kPublishCdnStop = 33002;
  // Single report values.
  static constexpr int32_t kReportInBackground = 50001;
  static constexpr int32_t kReportClientIp = 50002;
  static constexpr int32_t kReportValue50003 = 50003;
  static constexpr int32_t kReportTaskCost = 50004;

  static constexpr uint32_t kRoleAnchor = 20;
  static constexpr uint32_t kRoleAudience = 21;

  // Stream types of the quality elements.
  static constexpr uint32_t kStreamAudio = 1;
  static constexpr uint32_t kStreamBigVideo = 2;
  static constexpr uint32_t kStreamSmallVideo = 3;
  static constexpr uint32_t kStreamSubVideo = 7;

  // The single instance, created before main and never destroyed.
  static ZoCKeyPointReportModule* getInstance();

  // Separate instances are for tests (a restart is a new instance on the
  // same cache file). Destruction waits for the poster's last answer.
  ZoCKeyPointReportModule();
  ~ZoCKeyPointReportModule();
  ZoCKeyPointReportModule(const ZoCKeyPointReportModule&) = delete;
  ZoCKeyPointReportModule& operator=(const ZoCKeyPointReportModule&) = delete;

  // Where the key and endpoints come from; without one the configuration
  // current when they are needed is read.
  void setServiceConfig(std::shared_ptr<const platform::ServiceConfig> config);
  // For a poster that must trust another root (tests); takes effect when the
  // poster is created, at the first post.
  void setHttpsOptions(platform::HttpsPosterOptions options);

  // ---- collection ----
  void setEnv(int32_t env);
  void setBasicInfo(const ZoSKeyPointBasicInfo& info);
  void setUserInfo(const std::string& identifier, uint64_t tiny_id);
  void setRole(uint32_t role);
  void setRoomId(const std::string& room_id);
  void setAccAddr(uint32_t ip, uint32_t port);
  void setCpuUsage(uint32_t app_cpu, uint32_t sys_cpu);
  void setReportValue(int32_t key, uint32_t value);
  void setErrorCode(int32_t code);
  void addRemoteUser(const std::string& user_id, uint64_t tiny_id, uint32_t state_bits,
                     bool track);
  void removeRemoteUser(uint64_t tiny_id);
  void tagKeyPointStart(int32_t key);
  void tagKeyPointEnd(int32_t key, int32_t err);
  void tagKeyPointVideo(const std::string& tiny_id_text, uint32_t key);
  void tagKeyPointAudio(const std::string& tiny_id_text, uint32_t key);
  void tagKeyPointPublishCDN(uint32_t seq, int32_t key, uint32_t phase, uint64_t time,
                             uint32_t result);
  // Returns the running average after the sample.
  uint32_t addStatSample(uint64_t tiny_id, uint32_t key, uint32_t value);
  uint32_t getStatAverage(uint64_t tiny_id, uint32_t key);

  // ---- quality statistics ----
  void setRemoteQuality(const std::string& tiny_id_text, int32_t key, uint64_t value,
                        uint32_t stream_type);
  void setLocalQuality(int32_t key, uint32_t value, uint32_t stream_type);
  void collectQualityStatistics(bool final);

  // ---- sending ----
  void loadCacheFile(const std::string& path);
  void sendEndReport();
  void sendPingReport(const report::QualityTestResultReqBody& body);
  void sendCacheReport();
  // The poster's answer for post number `post_id`; an answer for any other
  // post than the one in flight is stale and ignored.
  void onSendResult(uint32_t code, uint64_t post_id);
  void writeEventsToFile();
  // Appends one request packet to `out`; false (logged) without a key.
  bool buildSSORequest(const ZoCopyOnWriteBuffer& envelope, ZoCopyOnWriteBuffer* out);

  // ---- for tests ----
  // A copy of the body being collected; null when there is none.
  std::shared_ptr<report::ReqBody> CopyBodyForTesting();
  std::vector<ZoCopyOnWriteBuffer> PendingForTesting();
  bool InFlightForTesting();
  void SetRequestCounterForTesting(uint32_t counter);
  uint32_t StateBitsForTesting(uint64_t tiny_id);
  // Whether `code` was among the error codes collected; it is taken out.
  bool TakeErrorCodeForTesting(int32_t code);
  // The local capture state (1 or 0) the last `video` (else audio) capture
  // mark set for `stream_type`.
  uint64_t LocalCaptureMarkForTesting(bool video, uint32_t stream_type);

 private:
  using StatMap = std::map<uint64_t, std::map<uint32_t, std::pair<uint64_t, uint32_t>>>;
  using QualityState = std::map<uint64_t, std::map<uint32_t, uint64_t>>;

  report::ReqBody& Body();
  report::path_enter_room* EnterPath(bool create);
  report::path_exit_room* ExitPath(bool create);
  bool EntryStarted();
  bool EntryEnded();
  void TagRemotePoint(const std::string& tiny_id_text, uint32_t key, bool video);

  uint64_t QState(uint64_t tiny_id, uint32_t what, uint32_t stream_type) const;
  void SetQState(uint64_t tiny_id, uint32_t what, uint32_t stream_type, uint64_t value);
  bool HasQState(uint64_t tiny_id) const;
  report::quality_statistics* FindQuality(uint64_t tiny_id, uint32_t role, uint32_t stream_type);
  void ApplyRemoteAudio(report::quality_statistics* q, uint64_t tiny_id, int32_t key,
                        uint64_t value);
  void ApplyRemoteVideo(report::quality_statistics* q, uint64_t tiny_id, int32_t key,
                        uint64_t value, uint32_t stream_type, uint32_t state_bits);

  void CompleteBody(report::ReqBody& body);
  void ResetAfterReport();
  // Wraps an encoded body in the envelope and queues its packet.
  void QueueReport(uint32_t body_type, uint32_t app_id, uint64_t tiny_id, uint32_t timestamp,
                   uint32_t seq, const PbBuffer& encoded);
  void Enqueue(const ZoCopyOnWriteBuffer& packet);
  std::string ConfigString(const char* key);

  ZoCMutex mutex_{true};

  std::shared_ptr<report::ReqBody> body_;
  std::atomic<int32_t> env_{0};  // set without the lock
  uint32_t sdk_app_id_ = 0;
  uint32_t os_type_ = 1;
  uint32_t framework_ = 1;
  uint32_t scene_ = 0;
  std::string device_name_;
  std::string os_version_;
  std::string sdk_version_;
  std::string package_name_;
  std::string identifier_;
  uint64_t tiny_id_ = 0;
  uint32_t role_ = 0;
  uint32_t acc_ip_ = 0;
  uint32_t acc_port_ = 0;
  uint32_t joining_duration_ = 0;
  bool hw_encode_failed_ = false;
  bool hw_decode_failed_ = false;
  std::string room_id_;
  bool in_background_ = false;
  uint64_t background_start_ = 0;
  std::set<int32_t> error_codes_;
  std::map<std::string, std::pair<std::string, uint32_t>> remote_users_;
  std::map<std::string, std::string> tracked_users_;
  StatMap statistics_;
  QualityState quality_state_;

  // Sending.
  std::deque<ZoCopyOnWriteBuffer> pending_;
  ZoCopyOnWriteBuffer in_flight_;
  bool in_flight_flag_ = false;
  uint64_t sent_tick_ = 0;
  uint64_t post_id_ = 0;  // number of the post in flight; every post gets a new one
  uint32_t request_counter_ = 0;
  ZoCMMapFile cache_file_;
  std::shared_ptr<ZoCHttpsSendRecv> poster_;
  platform::HttpsPosterOptions https_options_;
  bool has_https_options_ = false;
  std::shared_ptr<const platform::ServiceConfig> config_;
  bool closing_ = false;
  bool reported_missing_url_ = false;
};

}  // namespace zomirel
