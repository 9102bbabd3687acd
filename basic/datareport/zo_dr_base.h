// The data report's record keeper: common values sent with every report,
// event records filled key by key, and the packet that carries a reported
// record to the collector, with the collector's reply read back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "basic/datareport/IDataReportChannel.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/utils/zog_pb.h"

namespace zomirel {

// One event while it is being filled.
class ReportEventRecord {
 public:
  virtual ~ReportEventRecord() = default;

  int32_t mCommandId = -1;
  std::string mToken;
  std::map<std::string, std::string> mValues;
  int32_t mModuleId = -1;
  std::string mStreamUrl;
  bool mReportCommon = true;
  bool mReportStatus = false;
  uint32_t mReportTime = 0;  // seconds since 1970 UTC; 0 means "when sent"
  bool mReliable = false;
};

class CZoDataReportBase {
 public:
  // Frame bytes and limits of the collector protocol.
  static constexpr uint8_t kStartByte = 0x28;  // '('
  static constexpr uint8_t kEndByte = 0x29;    // ')'
  static constexpr uint32_t kEncodeBufferSize = 10240;
  static constexpr uint32_t kMaxReplyBodyLength = 1024;
  static constexpr uint32_t kDefaultStatusReportIntervalMs = 5000;
  static constexpr uint32_t kDefaultResendTimes = 30;
  // Bounds on what a reply may set, so that a corrupt or hostile reply cannot
  // stall or flood the channel.
  static constexpr uint32_t kMaxStatusReportIntervalMs = 3600 * 1000;
  static constexpr uint32_t kMaxSendIntervalMs = 10000;
  static constexpr uint32_t kMaxResendTimes = 1000;

  // The process-wide keeper. It sends nothing until a channel is installed
  // with SetChannel (the data-report TCP channel installs itself).
  static CZoDataReportBase& GetInstance();

  // Separate keepers are for tests; `channel` may be null.
  explicit CZoDataReportBase(std::shared_ptr<IDataReportChannel> channel = nullptr);
  virtual ~CZoDataReportBase();
  CZoDataReportBase(const CZoDataReportBase&) = delete;
  CZoDataReportBase& operator=(const CZoDataReportBase&) = delete;

  void SetChannel(std::shared_ptr<IDataReportChannel> channel);

  // "platform" (a number) and "sdk_version" go into the head; every other
  // key is a common value. Null arguments are ignored.
  void SetCommonValue(const char* key, const char* value);
  // Fills the record of (token, command id), creating it on first use.
  void SetEventValue(const char* token, int32_t command_id, const char* key, const char* value);
  // Takes the record out and sends it, then reads one reply. Ignored for a
  // null token or command id 0.
  void ReportEvtGenaral(const char* token, int32_t command_id, bool reliable);

  bool BuildPacket(const ReportEventRecord& record);
  bool SendPacket(const uint8_t* head, uint32_t head_length, const uint8_t* body,
                  uint32_t body_length, bool reliable);
  // Reads and applies one reply: its result field, 0 for a malformed reply,
  // -1 when no byte was there.
  int32_t RecvResponse();
  void SetFileCache(const char* path);

  uint32_t GetStatusReportInterval() const { return mStatusReportInterval.load(); }

  // Head fields 1 to 11 in order; false as soon as one does not fit.
  static bool EncodeReportHead(PbBuffer* buffer, uint32_t head_version, int32_t platform,
                               const std::string& sdk_version, uint32_t field4,
                               const std::string& field5, const std::string& stream_name,
                               int32_t module_id, uint32_t status_flag, int32_t command_id,
                               uint64_t report_time, const std::string& token);
  // One key/value entry as an embedded message under `field_number`; false,
  // with nothing of the entry left behind, when it does not fit.
  static bool EncodeReportBody(PbBuffer* buffer, uint32_t field_number, const std::string& key,
                               const std::string& value);

  static std::string GetStreamNameFromUrl(const std::string& url);
  static std::string GetUrlParamValue(const std::string& query, const std::string& name);

  // Copies of what the keeper holds, for inspection.
  int32_t GetPlatform();
  std::string GetSdkVersion();
  std::map<std::string, std::string> GetCommonValues();

 private:
  std::shared_ptr<IDataReportChannel> Channel();

  int32_t mPlatform = 8;
  std::string mSdkVersion;
  const std::string mHeadField5 = "5000";
  std::map<std::string, std::map<int32_t, ReportEventRecord>> mEventRecords;
  std::map<std::string, std::string> mCommonValues;
  ZoCMutex mRecordsLock;
  std::atomic<uint32_t> mStatusReportInterval{kDefaultStatusReportIntervalMs};
  ZoCMutex mCommonLock;

  // Never held while the channel is called.
  std::mutex mChannelLock;
  std::shared_ptr<IDataReportChannel> mChannel;
};

}  // namespace zomirel
