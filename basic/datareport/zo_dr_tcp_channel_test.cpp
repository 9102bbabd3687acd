// The channel against a fake collector over real loopback TCP: reports made
// through the data-report functions, the collector's replies, connections
// that come and go, and restarts in child processes.
#include "basic/datareport/zo_dr_tcp_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/zo_dr_api.h"
#include "basic/datareport/zo_dr_base.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/ZoCSimulateIDFA.h"
#include "basic/utils/zog_logger.h"
#include "platform/ServiceConfig.h"
#include "platform/SocketSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DataReportFixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataReportCollector.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_dr_tcp_channel_test {

using Bytes = std::vector<uint8_t>;
using test::CollectorReplyFields;
using test::FakeDataReportCollector;
using test::FrameCollectorReply;
using test::MakeDataReportFrame;

constexpr auto kRealTimeLimit = std::chrono::seconds(10);

std::unique_ptr<uint8_t[]> Owned(const Bytes& bytes) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  return data;
}

bool Queue(DataReportTCPChannelImpl& channel, const Bytes& packet, bool reliable) {
  return channel.SendPacket(Owned(packet), static_cast<uint32_t>(packet.size()), reliable);
}

int32_t SocketStatus(DataReportTCPChannelImpl& channel) {
  int32_t status = -1;
  test::RunOnLooper(*channel.looper(), [&] { status = channel.GetState().socket_status; });
  return status;
}

// One period run of the channel on the fake clock. While a connect is under
// way time stands still first: its outcome comes from the network, in real
// time. False when the looper or the connect did not answer in time.
bool Step(test::FakeClock& clock, DataReportTCPChannelImpl& channel) {
  const auto deadline = std::chrono::steady_clock::now() + kRealTimeLimit;
  while (SocketStatus(channel) == DataReportTCPChannelImpl::kSocketConnecting) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!test::SyncLooper(*channel.looper())) return false;
  clock.AdvanceMs(channel.GetSendInterval() + DataReportTCPChannelImpl::kPeriodExtraMs);
  return test::SyncLooper(*channel.looper());
}

bool Steps(test::FakeClock& clock, DataReportTCPChannelImpl& channel, int n) {
  for (int i = 0; i < n; ++i) {
    if (!Step(clock, channel)) return false;
  }
  return true;
}

// Period runs until `done` holds; false when it did not within `limit` of
// real time. Bounded by time, not by a count of runs: what `done` waits for
// (a reply, a connect) comes from the network however fast the runs go.
bool Pump(test::FakeClock& clock, DataReportTCPChannelImpl& channel,
          const std::function<bool()>& done, std::chrono::milliseconds limit = kRealTimeLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (!Step(clock, channel)) return false;
  }
  return done();
}

bool WriteServiceConfig(const std::string& text) {
  const std::string path = platform::ServiceConfig::FilePath();
  if (!test::WriteFile(path, text) || chmod(path.c_str(), 0600) != 0) return false;
  platform::ServiceConfig::Load();
  return true;
}

std::string CollectorConfig(uint16_t port) {
  return R"({"datareport": {"host": "", "fallback_addresses": ["127.0.0.1"], "port": )" +
         std::to_string(port) + "}}";
}

DataReportTCPChannelImpl::Dependencies LoopbackDependencies(
    uint16_t port, std::shared_ptr<platform::SocketSystem> system = nullptr) {
  auto dependencies = DataReportTCPChannelImpl::Dependencies::Default();
  dependencies.make_socket = [system](std::weak_ptr<IOLooper> looper) {
    return CreateAsynSocket(kAsynSocketTCP, AF_INET, std::move(looper), false, system);
  };
  dependencies.resolve_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  dependencies.port = port;
  return dependencies;
}

std::vector<std::string> Tokens(const std::vector<test::CollectedFrame>& frames) {
  std::vector<std::string> tokens;
  for (const auto& frame : frames) {
    tokens.push_back(frame.packet.HeadText(test::DataReportPacket::kTokenField));
  }
  return tokens;
}

// Lets through at most `cap` bytes on each of the first `cuts` sends.
class ShortSends final : public platform::SocketSystem {
 public:
  ShortSends(int cuts, size_t cap) : cuts_(cuts), cap_(cap) {}
  ssize_t Send(int fd, const void* data, size_t length, int flags) override {
    if (cuts_.fetch_sub(1) > 0) length = std::min(length, cap_);
    return SocketSystem::Send(fd, data, length, flags);
  }

 private:
  std::atomic<int> cuts_;
  const size_t cap_;
};

class DataReportCollectorTest : public test::TestWithHome {
 protected:
  DataReportCollectorTest()
      : previous_reachability_(platform::SetReachabilitySourceForTesting(&reachability_)) {
    zoResetRememberedDevUuidForTesting();
    ZoCSimulateIDFA::ResetForTesting();
  }

  ~DataReportCollectorTest() override {
    CZoDataReportBase::GetInstance().SetChannel(nullptr);
    if (channel_) channel_->Shutdown();
    channel_.reset();
    platform::SetReachabilitySourceForTesting(previous_reachability_);
  }

  void Install(DataReportTCPChannelImpl::Dependencies dependencies) {
    channel_ = DataReportTCPChannelImpl::Create(std::move(dependencies));
    CZoDataReportBase::GetInstance().SetChannel(channel_);
  }

  bool PumpUntil(const std::function<bool()>& done) { return Pump(clock_, *channel_, done); }

  // Until the collector has `n` frames. The clock moves only while the
  // channel still has packets to send; once all are handed to the socket,
  // their arrival is the network's doing and is awaited in real time, so a
  // slow collector thread never sees the channel run on idle toward its
  // idle close.
  bool PumpUntilFrames(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeLimit;
    while (collector_.Frames().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (channel_->SendCacheSnapshot().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (!Step(clock_, *channel_)) {
        return false;
      }
    }
    return true;
  }

  // Until the collector has `frames` and the reply to the last one waits in
  // the channel. The clock stands still while the reply travels, as it does
  // during a connect: a slow collector must not see the channel go idle for
  // a minute of fake time and close before its reply lands.
  bool PumpUntilReplied(size_t frames, size_t reply_size) {
    if (!PumpUntilFrames(frames)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeLimit;
    while (channel_->BufferedReplyBytes() < reply_size) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void ExpectReplySettingsClamped();

  void DrainReplies() {
    Bytes rest(channel_->BufferedReplyBytes());
    if (!rest.empty()) channel_->RecvData(rest.data(), static_cast<uint32_t>(rest.size()));
  }

  test::FakeClock clock_;
  test::LogCapture log_;
  test::FakeReachability reachability_;
  platform::ReachabilitySource* previous_reachability_;
  FakeDataReportCollector collector_;
  std::shared_ptr<DataReportTCPChannelImpl> channel_;
};

TEST_F(DataReportCollectorTest, EventReportedThroughTheApiReachesTheCollector) {
  ASSERT_TRUE(collector_.ok());
  ASSERT_TRUE(WriteServiceConfig(CollectorConfig(collector_.port())));
  // The service configuration's collector, the real socket and cache file.
  Install(DataReportTCPChannelImpl::Dependencies::Default());

  zoReportDAU(7, 0, "fine");
  ASSERT_TRUE(PumpUntilFrames(1));
  const auto frames = collector_.Frames();
  ASSERT_EQ(1u, frames.size());
  const test::DataReportPacket& packet = frames[0].packet;
  ASSERT_TRUE(packet.valid);
  EXPECT_EQ(static_cast<uint64_t>(kZoDRDauCommandId),
            packet.HeadNumber(test::DataReportPacket::kCommandIdField));
  EXPECT_EQ(static_cast<uint64_t>(kZoDRReportModuleId),
            packet.HeadNumber(test::DataReportPacket::kModuleIdField));
  EXPECT_EQ("7", packet.Value("event_id").value_or(""));
  EXPECT_EQ("fine", packet.Value("err_info").value_or(""));
  EXPECT_TRUE(log_.Contains("CZoDataReportNetThread do connect socketid:"));
  EXPECT_TRUE(log_.Contains("ip:127.0.0.1, port:" + std::to_string(collector_.port()) + ", bRet:1"));

  // A reliable online-log line passes through the cache file and leaves it
  // once sent.
  zoReportOnlineLog("user", 1400, "room", 5, "message", "more", 9, 0);
  ASSERT_TRUE(PumpUntilFrames(2));
  EXPECT_EQ("message", collector_.Frames()[1].packet.Value("str_error_msg").value_or(""));
  ASSERT_TRUE(PumpUntil([&] { return channel_->SendCacheSnapshot().empty(); }));
  const std::string file = test::ReadFile(zog_get_datareport_cache_path());
  EXPECT_TRUE(test::DataReportRingRecords(Bytes(file.begin(), file.end())).empty());
  EXPECT_EQ(1, collector_.Connections());
}

// Shared by the prompt and the slow collector: the settings of each reply
// reach the channel, the huge ones clamped.
void DataReportCollectorTest::ExpectReplySettingsClamped() {
  Install(LoopbackDependencies(collector_.port()));
  CollectorReplyFields plain;
  plain.is_long_conn = 1;
  plain.send_interval_ms = 300;
  plain.resend_times = 5;
  plain.report_interval_s = 7;
  CollectorReplyFields huge;
  huge.is_long_conn = 1;
  huge.send_interval_ms = uint64_t{1} << 40;
  huge.resend_times = uint64_t{1} << 40;
  const Bytes first = FrameCollectorReply(test::EncodeCollectorReplyBody(plain));
  const Bytes second = FrameCollectorReply(test::EncodeCollectorReplyBody(huge));
  collector_.ScriptReplies({first, second});

  zoReportDAU(1);
  ASSERT_TRUE(PumpUntilReplied(1, first.size()));
  // Each report reads the reply that waits.
  zoReportDAU(2);
  EXPECT_EQ(300u, channel_->GetSendInterval());
  EXPECT_EQ(5u, channel_->GetMaxResendTimes());
  EXPECT_EQ(7000u, zoGetStatusReportInterval());
  EXPECT_FALSE(channel_->IsCloseRequested());

  ASSERT_TRUE(PumpUntilReplied(2, second.size()));
  zoReportDAU(3);
  EXPECT_EQ(CZoDataReportBase::kMaxSendIntervalMs, channel_->GetSendInterval());
  EXPECT_EQ(CZoDataReportBase::kMaxResendTimes, channel_->GetMaxResendTimes());
  // The channel goes on at its new period.
  ASSERT_TRUE(PumpUntilFrames(3));
  EXPECT_EQ(1, collector_.Connections());
}

TEST_F(DataReportCollectorTest, ReplySettingsReachTheChannelClampedIn64Bits) {
  ExpectReplySettingsClamped();
}

TEST_F(DataReportCollectorTest, ReplySettingsReachTheChannelFromASlowCollector) {
  // Many periods of the fake clock pass while each reply is on its way.
  collector_.SetReplyDelay(std::chrono::milliseconds(100));
  ExpectReplySettingsClamped();
}

TEST_F(DataReportCollectorTest, MalformedRepliesAreLoggedAndChangeNoSetting) {
  Install(LoopbackDependencies(collector_.port()));
  collector_.SetStandingReply({});
  CollectorReplyFields fields;
  fields.is_long_conn = 1;
  fields.send_interval_ms = 300;
  fields.resend_times = 5;
  const Bytes body = test::EncodeCollectorReplyBody(fields);
  Bytes no_end = FrameCollectorReply(body);
  no_end.back() = 'x';
  Bytes wrong_type = body;
  // Field 8 sent as bytes.
  const uint8_t bytes_field8[] = {0x42, 0x01, 0x00};
  wrong_type.insert(wrong_type.begin(), bytes_field8, bytes_field8 + 3);

  struct Case {
    const char* name;
    Bytes reply;
    std::string message;
  };
  const Case cases[] = {
      {"length 0", FrameCollectorReply(body, 0),
       "【DR】body len 0 (max 1kB) Network packet receiving abnormal"},
      {"length 1025", FrameCollectorReply(Bytes(1025, 0x08), 1025),
       "【DR】body len 1025 (max 1kB) Network packet receiving abnormal"},
      {"body shorter than its length", FrameCollectorReply(body, 200),
       "【DR】body len 200 ,but read 0"},
      {"no end byte", no_end, "【DR】not ETX_C"},
      {"field of the wrong type", FrameCollectorReply(wrong_type),
       "【DR】failed decode send interval"},
  };
  const uint32_t report_interval = zoGetStatusReportInterval();
  size_t frames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collector_.ScriptReplies({c.reply});
    zoReportDAU(1);
    ASSERT_TRUE(PumpUntilReplied(++frames, c.reply.size()));
    zoReportDAU(2);
    EXPECT_TRUE(log_.Has(kZoLogError, c.message));
    EXPECT_EQ(0u, channel_->GetSendInterval());
    EXPECT_EQ(30u, channel_->GetMaxResendTimes());
    EXPECT_EQ(report_interval, zoGetStatusReportInterval());
    EXPECT_FALSE(channel_->IsCloseRequested());
    // The second report's frame goes unanswered; what is left of the bad
    // reply is cleared for the next case.
    ASSERT_TRUE(PumpUntilFrames(++frames));
    DrainReplies();
  }

  // Bytes before '(' are skipped.
  Bytes garbage = {'n', 'o', 'i', 's', 'e'};
  const Bytes good = FrameCollectorReply(body);
  garbage.insert(garbage.end(), good.begin(), good.end());
  collector_.ScriptReplies({garbage});
  zoReportDAU(1);
  ASSERT_TRUE(PumpUntilReplied(++frames, garbage.size()));
  zoReportDAU(2);
  EXPECT_EQ(300u, channel_->GetSendInterval());
  EXPECT_EQ(5u, channel_->GetMaxResendTimes());
}

TEST_F(DataReportCollectorTest, ReplyWithoutKeepAliveClosesAndTheNextPacketReconnects) {
  Install(LoopbackDependencies(collector_.port()));
  CollectorReplyFields fields;
  fields.result = 0;
  const Bytes reply = FrameCollectorReply(test::EncodeCollectorReplyBody(fields));
  collector_.SetStandingReply(reply);

  zoReportDAU(1);
  ASSERT_TRUE(PumpUntilReplied(1, reply.size()));
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    zoReportDAU(round);
    EXPECT_TRUE(channel_->IsCloseRequested());
    ASSERT_TRUE(PumpUntilReplied(round, reply.size()));
    EXPECT_FALSE(channel_->IsCloseRequested());
    const auto frames = collector_.Frames();
    EXPECT_EQ(round, frames.back().connection);
  }
  EXPECT_EQ(4, collector_.Connections());
}

TEST_F(DataReportCollectorTest, CutShortSendsLeaveTheStreamWhole) {
  Install(LoopbackDependencies(collector_.port(), std::make_shared<ShortSends>(4, 7)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Queue(*channel_, MakeDataReportFrame(1000 + i, "cut" + std::to_string(i), 50), false));
  }
  ASSERT_TRUE(PumpUntilFrames(3));
  EXPECT_FALSE(collector_.StreamCorrupted());
  EXPECT_EQ((std::vector<std::string>{"cut0", "cut1", "cut2"}), Tokens(collector_.Frames()));
  EXPECT_EQ(1, collector_.Connections());
  EXPECT_TRUE(log_.Contains("CZoDataReportNetThread Send nRet:7, item.dataLen:"));
}

TEST_F(DataReportCollectorTest, CollectorDownKeepsReliablePacketsAndAtMost200Others) {
  ASSERT_TRUE(collector_.GoDown());
  Install(LoopbackDependencies(collector_.port()));
  std::vector<std::string> reliable;
  for (int i = 0; i < 260; ++i) {
    const bool is_reliable = i % 50 == 0;
    const std::string token = (is_reliable ? "r" : "u") + std::to_string(i);
    if (is_reliable) reliable.push_back(token);
    ASSERT_TRUE(Queue(*channel_, MakeDataReportFrame(1, token), is_reliable));
  }
  // Several failed connects, each followed by its wait.
  ASSERT_TRUE(Steps(clock_, *channel_, 400));
  EXPECT_GE(log_.CountPrefix(kZoLogInfo, "CZoDataReportNetThread OnConnect socketId:"), 2);
  EXPECT_EQ(0, collector_.Connections());
  const auto cache = channel_->SendCacheSnapshot();
  const auto kept_reliable = std::count_if(cache.begin(), cache.end(), [](const auto& e) { return e.second; });
  EXPECT_EQ(static_cast<long>(reliable.size()), kept_reliable);
  EXPECT_LE(cache.size() - kept_reliable, 200u);

  ASSERT_TRUE(collector_.ComeUp());
  ASSERT_TRUE(PumpUntilFrames(cache.size()));
  std::vector<std::string> got_reliable;
  for (const std::string& token : Tokens(collector_.Frames())) {
    if (token[0] == 'r') got_reliable.push_back(token);
  }
  EXPECT_EQ(reliable, got_reliable);
}

// ------------------------------------------------ restarts, in children

TEST(DataReportRestartTest, ReliablePacketsOfACrashedRunAreSentFirstByTheNext) {
  test::ScopedTestHome home;
  const Bytes r1 = MakeDataReportFrame(1, "r1");
  const Bytes r2 = MakeDataReportFrame(2, "r2", 40);
  const Bytes r3 = MakeDataReportFrame(3, "r3");

  // First run: the collector is away (nothing listens on its port), and the
  // process ends without shutting anything down.
  const test::ChildResult first = test::RunInChild([&] {
    test::FakeClock clock;
    uint16_t closed_port = 0;
    {
      FakeDataReportCollector gone;
      closed_port = gone.port();
    }
    auto channel = DataReportTCPChannelImpl::Create(LoopbackDependencies(closed_port));
    if (!Queue(*channel, r1, true) || !Queue(*channel, MakeDataReportFrame(8, "u1"), false) ||
        !Queue(*channel, r2, true) || !Queue(*channel, MakeDataReportFrame(9, "u2"), false)) {
      return 2;
    }
    if (!Pump(clock, *channel, [&] { return channel->IsCacheFileOpen(); })) return 3;
    if (!Queue(*channel, r3, true)) return 4;
    if (!Steps(clock, *channel, 40) || channel->SendCacheSnapshot().size() != 5) return 5;
    std::_Exit(0);
  });
  ASSERT_TRUE(first.exited);
  ASSERT_EQ(0, first.exit_code);

  const std::string text = test::ReadFile(zog_get_datareport_cache_path());
  const Bytes file(text.begin(), text.end());
  EXPECT_EQ(test::DataReportCacheRecords({r1, r2, r3}), test::DataReportRingRecords(file));

  // Second run: a packet of its own is queued before the file is read, yet
  // the first run's packets go out first.
  const test::ChildResult second = test::RunInChild([&] {
    test::FakeClock clock;
    FakeDataReportCollector collector;
    auto channel = DataReportTCPChannelImpl::Create(LoopbackDependencies(collector.port()));
    if (!Queue(*channel, MakeDataReportFrame(4, "n1"), true)) return 2;
    if (!Pump(clock, *channel, [&] { return collector.Frames().size() >= 4; })) return 3;
    const std::vector<std::string> tokens = Tokens(collector.Frames());
    channel->Shutdown();
    if (tokens != std::vector<std::string>{"r1", "r2", "r3", "n1"}) return 4;
    if (collector.Frames()[1].bytes != r2) return 5;
    return 0;
  });
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(0, second.exit_code);
}

TEST(DataReportFrontTest, FirstUseMakesTheChannelAndInstallsIt) {
  test::ScopedTestHome home;
  const test::ChildResult result = test::RunInChild([] {
    test::FakeClock clock;
    test::FakeReachability reachability;
    platform::SetReachabilitySourceForTesting(&reachability);
    FakeDataReportCollector collector;
    if (!WriteServiceConfig(CollectorConfig(collector.port()))) return 2;
    CZoDataReportNetThread& front = CZoDataReportNetThread::GetInstance();
    if (&front != &CZoDataReportNetThread::GetInstance()) return 3;
    if (front.channel()->looper()->name() != "DataReportTCPChannel") return 4;
    zoReportDAU(5);
    if (!Pump(clock, *front.channel(), [&] { return collector.Frames().size() >= 1; })) return 5;
    if (collector.Frames()[0].packet.Value("event_id").value_or("") != "5") return 6;
    // Never destroyed: the process ends with it.
    std::_Exit(0);
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

}  // namespace
}  // namespace zomirel
