// The ping tool: ICMP echoes towards the policy's targets in cycles and
// towards the default gateway every 2 s, reported to the service as a
// quality-test result. Everything runs on the tool's own I/O looper
// "PingToolThread"; the entry points only post work there.
#pragma once

#include <atomic>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "basic/module/report/QualityTestResultReqBody.h"
#include "basic/thread/ZoCIOEventDispatcher.h"
#include "basic/thread/ZoCIOLooper.h"
#include "platform/IcmpSocket.h"
#include "qumo/src/SpeedTest/PingTool.h"

namespace zomirel {

class PingToolImpl final : public PingTool,
                           public ZoCIOEventDispatcher,
                           public std::enable_shared_from_this<PingToolImpl> {
 public:
  struct Options {
    // Each is replaced by the system's own when left empty.
    std::function<std::unique_ptr<platform::IcmpSocket>()> open_socket;
    // 0 and the IPv4 gateway in network order, or negative.
    std::function<int(uint32_t* gateway)> default_gateway;
    // 0 and the first IPv4 address of the name, or negative.
    std::function<int(const std::string& name, sockaddr_in* out)> resolve;
    std::function<void(const report::QualityTestResultReqBody& body)> send_report;
    std::function<void(uint32_t level, const std::string& text)> online_log;
    // The targets of the default policy; from "ping.default_targets" of the
    // service configuration when not given.
    std::vector<std::string> default_targets;
    bool default_targets_given = false;
  };

  static constexpr const char* kLooperName = "PingToolThread";
  static constexpr uint32_t kGatewayId = 1024;
  static constexpr uint32_t kFirstRecordId = 1025;
  static constexpr uint32_t kNoPolicy = 0xFFFFFFFF;
  static constexpr uint32_t kFlagGateway = 1;
  static constexpr uint32_t kFlagSignalTimeout = 2;
  static constexpr uint32_t kFlagWeakNetwork = 4;
  static constexpr uint32_t kFlagTimer = 8;
  static constexpr uint32_t kDefaultFlags = 3;
  static constexpr uint32_t kDefaultPacketSize = 1400;
  static constexpr uint32_t kMinPacketSize = 16;
  // The largest ICMP payload one IPv4 datagram carries; bigger echoes would
  // never leave the machine.
  static constexpr uint32_t kMaxPacketSize = 65507;
  static constexpr uint32_t kDefaultInterval = 1000;
  static constexpr uint32_t kDefaultCount = 10;
  static constexpr uint32_t kMinTimerPeriod = 30000;
  static constexpr uint32_t kGatewayPeriod = 2000;
  static constexpr uint32_t kReportDelay = 2000;
  static constexpr uint32_t kEchoesPerTick = 4;
  static constexpr int32_t kGatewayRttStatusKey = 12008;
  // Echo fields in front of the filler: identifier, sequence, identifier
  // again and the 8-byte send time.
  static constexpr size_t kEchoHeader = 18;

  static std::shared_ptr<PingToolImpl> Create();
  static std::shared_ptr<PingToolImpl> Create(Options options);
  ~PingToolImpl() override;

  void Start() override;
  void Stop() override;
  void SetPingPolicy(const PingPolicy& policy) override;
  void SignalTimeOut() override;
  void ReceiveServerPush() override;
  void ReportPingResult() override;
  void NetworkBecomeWorse();

  // The looper the tool's work runs on, for tests that wait for it.
  std::shared_ptr<IOLooper> looper() const { return looper_; }
  // Echoes sent in the current cycles whose reply has not come; readable
  // from any thread, for tests that wait until every echo is answered.
  uint32_t EchoesAwaited() const { return echoesAwaited_.load(std::memory_order_acquire); }

  // RFC 1071 over `size` bytes.
  static uint16_t IcmpChecksum(const uint8_t* data, size_t size);
  // The fields of an echo reply whose ICMP message starts `offset` bytes
  // into `datagram`: the identifier in the header and its copy in the
  // payload (a datagram socket rewrites the first), the sequence and the send
  // time. False for anything that is not a whole echo reply.
  struct EchoReply {
    uint16_t id = 0;
    uint16_t copied_id = 0;
    uint16_t sequence = 0;
    uint64_t send_ms = 0;
  };
  static bool ReadEchoReply(const uint8_t* datagram, size_t size, size_t offset, EchoReply* out);
  // An echo request of `packet_size` payload bytes into `out`.
  static void BuildEcho(uint16_t id, uint16_t sequence, uint64_t send_ms, uint32_t packet_size,
                        std::vector<uint8_t>* out);

 private:
  struct PingRecord {
    std::string name;
    uint32_t interval = 0;
    uint32_t count = 0;
    uint32_t packetSize = 0;
    sockaddr_in address{};
    uint16_t icmpId = 0;
    uint16_t sequence = 0;
    uint32_t received = 0;
    uint32_t sent = 0;
    // Echoes tried in this cycle, sent or not: a target whose sends fail
    // must still finish its cycle.
    uint32_t attempts = 0;
    uint32_t maxRtt = 0;
    uint32_t avgRtt = 0;
    uint64_t sendTime = 0;
    // Sequences answered, so a duplicated reply counts once.
    std::set<uint16_t> answered;

    void Reset();
  };

  explicit PingToolImpl(Options options);
  void Init();

  // ZoCIOEventDispatcher
  void HandleReadEvent() override;
  void HandleWriteEvent() override {}
  void HandleError(int32_t error) override;
  void HandleEof() override {}
  int64_t GetFd() override;

  void Run(std::function<void(PingToolImpl&)> work, bool always_queue);
  void DoStart();
  void DoStop();
  void DoSetPingPolicy(const PingPolicy& policy);
  void Trigger(bool condition, const char* start_text, const char* ignore_text);
  void CreateSocket();
  void ResetSocket();
  void PreparePingRecords();
  bool ParseHostName(const std::string& name, sockaddr_in* out);
  void StartPingIPListTask();
  void StopPingIPListTask();
  void SendPendingPings();
  void StartPingGatewayTask();
  void StopPingGatewayTask();
  void PingGateway();
  void StartPingTimer();
  void StopPingTimer();
  void SendPing(PingRecord& record);
  void RecvResponse();
  PingRecord* FindRecord(uint32_t id);
  void DoReportPingResult();
  bool GetPingResult(PingRecord& record, report::PingResult* out);
  void GrowBuffer();
  void PublishEchoesAwaited();

  Options options_;
  bool started_ = false;
  std::shared_ptr<IOLooper> looper_;
  std::unique_ptr<platform::IcmpSocket> socket_;
  bool registered_ = false;
  uint32_t nextId_ = kFirstRecordId;
  std::vector<uint8_t> buffer_;
  uint32_t flags_ = kDefaultFlags;
  std::vector<std::string> targets_;
  uint32_t packetSize_ = kDefaultPacketSize;
  uint32_t interval_ = kDefaultInterval;
  uint32_t count_ = kDefaultCount;
  uint32_t timerPeriod_ = kMinTimerPeriod;
  int32_t cycleTaskId_ = -1;
  int32_t reportTaskId_ = -1;
  int32_t timerTaskId_ = -1;
  std::map<uint32_t, std::shared_ptr<PingRecord>> records_;
  int32_t gatewayTaskId_ = -1;
  std::shared_ptr<PingRecord> gatewayRecord_;
  std::atomic<uint32_t> echoesAwaited_{0};
};

}  // namespace zomirel
