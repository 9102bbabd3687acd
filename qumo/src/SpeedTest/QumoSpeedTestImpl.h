// The network speed test: asks the service's speed-test endpoint for access
// points, sends a paced burst of UDP probes to each in turn, counts the
// acknowledgements and downstream packets that come back, reports each
// access point to the listener and posts all results back to the endpoint.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "basic/networks/ZoCHttpsSendRecv.h"
#include "basic/thread/WorkerThread.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/SpeedTest/QumoSpeedTest.h"
#include "qumo/src/SpeedTest/QumoSpeedTestResult.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"

namespace zomirel {

class IOLooper;

class QumoSpeedTestImpl final : public QumoSpeedTest,
                                public QumoUDPChannelListener,
                                public std::enable_shared_from_this<QumoSpeedTestImpl> {
 public:
  struct Options {
    // The endpoint's URL; "speedtest.url" of the service configuration when empty.
    std::string url;
    platform::HttpsPosterOptions https;
  };

  static constexpr uint32_t kCmdRequest = 1003;
  static constexpr uint32_t kCmdResponse = 1004;
  static constexpr uint32_t kCmdReport = 1009;
  static constexpr uint16_t kCmdProbe = 725;
  static constexpr uint16_t kCmdAck = 726;
  static constexpr uint16_t kCmdDown = 728;
  static constexpr uint16_t kCmdSummary = 730;
  // Fixed probe bytes around the key and the filler.
  static constexpr uint32_t kProbeOverhead = 57;
  static constexpr size_t kMaxKeyLength = 1024;

  struct Reply {
    uint32_t sequence = 0;
    uint16_t command = 0;
    std::string key;
    uint32_t accessId = 0;
    uint16_t count = 0;
    uint32_t extraWaitMs = 0;
  };

  // What the endpoint's list reply asks for: the probes' shape and the access
  // points, each with its 1-based place in the reply's list.
  struct TestPlan {
    struct Point {
      uint32_t id = 0;
      std::string key;
      std::string ip;
      uint16_t port = 0;
    };
    uint64_t tinyId = 0;
    uint32_t packetNum = 0;   // at most 0xFFFF
    uint64_t intervalMs = 0;  // at most INT32_MAX
    uint64_t timeoutMs = 0;
    uint32_t packetLen = 0;   // at most 0xFFFF
    uint32_t total = 0;       // entries in the reply's list, malformed ones included
    std::vector<Point> points;
  };

  static std::shared_ptr<QumoSpeedTestImpl> Create(std::shared_ptr<IOLooper> looper,
                                                   Options options);
  ~QumoSpeedTestImpl() override;

  void SetListener(std::weak_ptr<QumoSpeedTestListener> listener) override;
  void Start(const SpeedTestParam& param) override;
  void Stop() override;
  // The clock reading the test's worker waits for, or -1 while it is not
  // waiting: until the clock gets there (or a reply wakes it) the worker
  // sends nothing, which a test on a fake clock relies on.
  int64_t WaitingUntilMs();

  // The probe for one sequence; a PacketLen too small for the fixed fields
  // and the key is raised to fit them.
  static ZoCopyOnWriteBuffer BuildProbe(uint32_t sequence, uint64_t tiny_id, const std::string& key,
                                        uint32_t access_id, uint16_t packet_num, uint32_t packet_len);
  // False for a reply too short for the fields read or with an oversize key.
  static bool ParseReply(const uint8_t* data, size_t size, Reply* out);
  // False, with a log line, for a reply that is not a successful list reply
  // or holds a count, id or duration no unsigned 64-bit field can hold; an
  // access point with a malformed entry or a port over 65535 is left out.
  static bool ParseTestResponse(const std::string& body, TestPlan* out);
  // IPv6 when the text holds ':', else IPv4; family 0 when not numeric.
  static sockaddr_storage MakeDestination(const std::string& ip, uint16_t port);
  // The next value of the process-wide request counter (from 1).
  static uint32_t NextSeqNo();

  // QumoUDPChannelListener
  void OnStatus(uint32_t, uint32_t) override {}
  void OnRecvPb(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) override {}
  void OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from, uint64_t tiny_id,
                 uint32_t stream_type, uint64_t receive_ms) override;
  void OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) override {}

 private:
  // Every wait reads the engine's monotonic clock (zof_gettickcount) and
  // sleeps at most this long between readings, so that a clock other than
  // the system's is followed as closely as the system's is.
  static constexpr int64_t kClockPollMs = 10;

  struct AccessPointState {
    std::string ip;
    std::string key;
    sockaddr_storage address{};
    uint32_t upAck = 0;
    uint32_t upRecv = 0;
    uint32_t upTotal = 0;
    uint32_t downCount = 0;
    uint32_t downTotal = 0;
    uint64_t rttSum = 0;
    // Acknowledgements whose probe's send time was known.
    uint32_t rttCount = 0;
    bool done = false;
    bool failed = false;
    // Monotonic ms.
    int64_t deadline = 0;
    std::map<uint32_t, int64_t> sendTimes;
    std::set<uint32_t> acked;
  };

  QumoSpeedTestImpl(std::shared_ptr<IOLooper> looper, Options options);
  void RunTest();
  void RequestSpeedTestIPList();
  std::string HandleTestResponse(int code, const std::string& body);
  void ReportSpeedTestResult(const std::string& results);
  std::string HeadJson(uint32_t cmd) const;
  void CheckTestFinished(AccessPointState& state);
  bool Running();
  static int64_t NowMs();
  // Waits on the condition until `wake` holds or the monotonic clock reaches
  // `until_ms`; true when woken by `wake`.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, int64_t until_ms, const std::function<bool()>& wake);

  Options options_;
  std::weak_ptr<QumoSpeedTestListener> listener_;
  std::shared_ptr<QumoUDPChannel> channel_;
  std::unique_ptr<ZoCHttpsSendRecv> https_;
  SpeedTestParam param_;
  bool running_ = false;
  std::map<uint32_t, AccessPointState> accessPoints_;
  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t waiting_until_ms_ = -1;
  std::shared_ptr<WorkerThread> worker_;
};

}  // namespace zomirel
