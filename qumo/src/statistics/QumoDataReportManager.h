// What the status report needs beyond the status store: the room and device
// description from the API layer, the remote users known to the room, and
// the events recorded for the own user and for those users. It builds the
// main report (own user, device, up streams, events) and the down-stream
// batch reports (one DownStreamInfo per remote user) from the status values
// that the media parts, the audio engine and the core publish.
//
// One process-wide instance (GetInstance); separate instances with their
// own store and key-point module are for tests. Every field is guarded by
// the manager's mutex; event-recorder registration happens outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/module/status_bucket.h"
#include "basic/thread/ZoCMutex.h"
#include "qumo/src/Signaling/StatusReportMessages.h"

namespace zomirel {

class ZoCEventRecorder;
class ZoCKeyPointReportModule;
class ZoCStatusStore;

class QumoDataReportManager : public ZoCEventRecorderListener {
 public:
  // Status id of the own user: the largest u64 as decimal text.
  static constexpr const char* kOwnStatusId = "18446744073709551615";
  // Stream bits of a report batch.
  enum : uint32_t {
    kBitBigVideo = 0x01,
    kBitSmallVideo = 0x02,
    kBitSubVideo = 0x04,
    kBitAudio = 0x08,
  };
  static constexpr size_t kMaxEvents = 500;
  // A report body must fit the signaling client's frame buffer (2048 bytes)
  // together with the request body's own fields.
  static constexpr uint32_t kReportCapacity = 2048 - StatusReport::kBodyOverhead;

  // User key (tiny-id text, or the own status id) -> stream bits.
  using Batch = std::map<std::string, uint32_t>;

  struct Dependencies {
    // Null: the process-wide ones.
    ZoCStatusStore* store = nullptr;
    ZoCKeyPointReportModule* key_points = nullptr;
    ZoCEventRecorder* events = nullptr;
    // The audio engine's statistics snapshot; null or an empty result means
    // there are none to copy.
    std::function<std::shared_ptr<const StatusBucket>()> audio_statistics;
  };

  static QumoDataReportManager& GetInstance();

  QumoDataReportManager();
  explicit QumoDataReportManager(Dependencies deps);
  ~QumoDataReportManager() override;
  QumoDataReportManager(const QumoDataReportManager&) = delete;
  QumoDataReportManager& operator=(const QumoDataReportManager&) = delete;

  // The audio engine's statistics source (set by the engine at start-up).
  void SetAudioStatisticsSource(std::function<std::shared_ptr<const StatusBucket>()> source);

  void SetRoomInfo(uint32_t terminal_type, const std::string& device_name,
                   const std::string& os_version, uint32_t sdk_app_id,
                   const std::string& sdk_version);
  // Counted: each core starts it once and stops it once; the data stays
  // until the last one stops.
  void start();
  void stop();
  void AddUser(const std::string& user_id, uint64_t tiny_id);
  void RemoveUser(uint64_t tiny_id);

  void BuildMainReport(StatusReport* out, const Batch& batch, uint32_t room_num,
                       const std::string& str_room_num, const std::string& user_id,
                       uint64_t tiny_id);
  void BuildDownStreamReport(StatusReport* out, const Batch& batch, uint32_t room_num,
                             const std::string& str_room_num, const std::string& user_id,
                             uint64_t tiny_id);

  // Queues a copy while started; the oldest is dropped beyond kMaxEvents.
  void OnEvent(const Event_Msg& event);
  // ZoCEventRecorderListener
  void OnEventMsg(EventMsg msg) override;

  // The statistics builders; the manager's mutex must not be held by the
  // caller (it is taken inside).
  UpStreamInfo BuildUpStreamInfo(const Batch& batch);
  std::vector<DownStreamInfo> BuildDownStreamInfos(const Batch& batch);
  DownStreamInfo BuildDownStreamInfo(const std::string& key, const Batch& batch);
  AudioStat BuildAudioStat(const std::string& id, bool up);
  void ReportAudioKeyPoints(const std::string& id, bool up);
  VideoStat BuildVideoStat(const std::string& id, uint32_t stream_type, bool up);
  bool BuildQosStat(uint32_t stream_type, QosStat* out);
  NetworkStat BuildNetworkStat(const std::string& id, bool up);
  UserInfo BuildUserInfo(const std::string& key);
  DeviceInfo BuildDeviceInfo();
  void UpdateTaskCost(const Batch& batch);
  // Moves the events of users that the batch names into the report, oldest
  // first, while the report still fits kReportCapacity.
  void TakeEvents(StatusReport* report, const Batch& batch, const std::string& user_id,
                  uint64_t tiny_id);

  size_t EventCountForTesting();
  int32_t StartCountForTesting();
  bool KnowsUserForTesting(uint64_t tiny_id);

 private:
  ZoCStatusStore& Store() const;
  ZoCKeyPointReportModule& KeyPoints() const;
  ZoCEventRecorder& Events() const;
  std::shared_ptr<const StatusBucket> AudioStatistics() const;
  void CopyAudioStatistics(const std::string& id, bool up);
  uint32_t Int(const std::string& id, int32_t key) const;
  uint32_t VideoInt(const std::string& id, uint32_t key, uint32_t stream_type) const;
  uint32_t VideoDouble(const std::string& id, uint32_t key, uint32_t stream_type) const;
  // Reads and sets the value back to 0.0.
  uint32_t TakeInt(const std::string& id, int32_t key);
  void FillHeader(StatusReport* out, uint32_t room_num, const std::string& str_room_num,
                  const std::string& user_id, uint64_t tiny_id);
  void FillAddresses(StatusReport* out);

  Dependencies deps_;
  ZoCMutex mutex_{true};
  uint32_t sdk_app_id_ = 0;
  std::string sdk_version_;
  uint32_t terminal_type_ = 1;
  std::string device_name_;
  std::string os_version_;
  std::string own_id_ = kOwnStatusId;
  std::map<std::string, std::string> users_;
  std::map<uint64_t, int32_t> user_counts_;
  int32_t start_count_ = 0;
  std::list<Event_Msg> events_;
  // Handed weakly to the event recorder; owns nothing.
  std::shared_ptr<ZoCEventRecorderListener> self_;
};

}  // namespace zomirel
