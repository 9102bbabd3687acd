#include "basic/datareport/DataReportTCPChannelImpl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/FakeAsynSocket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataReportCollector.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace data_report_tcp_channel_impl_test {

using test::FakeAsynSocket;
using test::MakeDataReportFrame;
using State = DataReportTCPChannelImpl::State;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPort = 20999;
const std::vector<std::string> kFiveAddresses = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                                 "10.0.0.5"};

std::unique_ptr<uint8_t[]> Owned(const Bytes& bytes) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  return data;
}

Bytes Frame(int n, size_t padding = 0) { return MakeDataReportFrame(1000 + n, "t" + std::to_string(n), padding); }

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Records(const std::vector<Bytes>& packets) { return test::DataReportCacheRecords(packets); }

Bytes FileBytes(const std::string& path) {
  const std::string text = test::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

constexpr size_t kRingHeader = test::kDataReportCacheHeaderBytes;

Bytes RingFile(size_t size, uint64_t head, const Bytes& records) { return test::DataReportRingFile(size, head, records); }

Bytes RingRecords(const Bytes& file) { return test::DataReportRingRecords(file); }

class DataReportTCPChannelTest : public test::TestWithHome {
 protected:
  void TearDown() override {
    if (channel_) channel_->Shutdown();
    channel_.reset();
  }

  void MakeChannel(std::vector<std::string> addresses = kFiveAddresses, bool with_file = false) {
    DataReportTCPChannelImpl::Dependencies dependencies;
    auto socket = socket_;
    dependencies.make_socket = [socket](std::weak_ptr<IOLooper>) { return socket; };
    auto calls = resolve_calls_;
    dependencies.resolve_addresses = [addresses, calls] {
      ++*calls;
      return addresses;
    };
    dependencies.port = kPort;
    const std::string path = cache_path();
    if (with_file) dependencies.cache_path = [path] { return path; };
    channel_ = DataReportTCPChannelImpl::Create(std::move(dependencies));
  }

  static std::string cache_path() { return zog_get_datareport_cache_path(); }

  bool Queue(const Bytes& packet, bool reliable = false) {
    return channel_->SendPacket(Owned(packet), static_cast<uint32_t>(packet.size()), reliable);
  }

  // Period runs of the channel: time moves one period on, and the looper
  // takes its step, `n` times.
  void Run(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(test::SyncLooper(*channel_->looper()));
      clock_.AdvanceMs(channel_->GetSendInterval() + DataReportTCPChannelImpl::kPeriodExtraMs);
      ASSERT_TRUE(test::SyncLooper(*channel_->looper()));
    }
  }

  State GetState() {
    State state;
    EXPECT_TRUE(test::RunOnLooper(*channel_->looper(), [&] { state = channel_->GetState(); }));
    return state;
  }

  void OnLooper(std::function<void()> work) {
    ASSERT_TRUE(test::RunOnLooper(*channel_->looper(), std::move(work)));
  }

  // One run that connects at once; the next run sends.
  void Connect() {
    socket_->SetConnectBehaviour(true, true);
    const size_t before = socket_->Connects().size();
    Run(1);
    ASSERT_EQ(before + 1, socket_->Connects().size());
  }

  std::vector<std::string> ConnectHosts() const {
    std::vector<std::string> hosts;
    for (const auto& connect : socket_->Connects()) hosts.push_back(connect.host);
    return hosts;
  }

  Bytes CachedBytes(size_t index) { return channel_->SendCacheSnapshot().at(index).first; }

  test::FakeClock clock_;
  test::LogCapture log_;
  std::shared_ptr<FakeAsynSocket> socket_ = std::make_shared<FakeAsynSocket>();
  std::shared_ptr<std::atomic<int>> resolve_calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DataReportTCPChannelImpl> channel_;
};

TEST_F(DataReportTCPChannelTest, RefusesEmptyPacketsAndNamesItsLooperThread) {
  MakeChannel();
  EXPECT_FALSE(channel_->SendPacket(nullptr, 10, false));
  EXPECT_FALSE(channel_->SendPacket(Owned(Frame(1)), 0, false));
  EXPECT_TRUE(channel_->SendCacheSnapshot().empty());
  EXPECT_EQ("DataReportTCPChannel", channel_->looper()->name());
}

TEST_F(DataReportTCPChannelTest, FullCacheDropsOldestUnreliablePacketsWithOneLogPer5s) {
  MakeChannel({});
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Queue(Frame(i)));
  EXPECT_EQ(200u, channel_->SendCacheSnapshot().size());
  Run();
  EXPECT_EQ(0, log_.CountPrefix(kZoLogError, "【DR】CZoDataReportNetThread，drop"));

  ASSERT_TRUE(Queue(Frame(200)));
  auto cache = channel_->SendCacheSnapshot();
  ASSERT_EQ(150u, cache.size());
  EXPECT_EQ(Frame(51), cache.front().first);
  EXPECT_EQ(Frame(200), cache.back().first);
  // The looper's next run reports the drops.
  Run();
  EXPECT_EQ(1, log_.Count(kZoLogError, "【DR】CZoDataReportNetThread，drop 51 cache packets!"));

  // Within 5 s of that message a drop is only counted ...
  for (int i = 201; i < 252; ++i) ASSERT_TRUE(Queue(Frame(i)));
  EXPECT_EQ(150u, channel_->SendCacheSnapshot().size());
  Run(3);
  EXPECT_EQ(1, log_.CountPrefix(kZoLogError, "【DR】CZoDataReportNetThread，drop"));
  // ... and reported with the next one after that. The drops are made
  // before the time moves on: the looper may take a run of its own as soon
  // as it has.
  for (int i = 252; i < 303; ++i) ASSERT_TRUE(Queue(Frame(i)));
  clock_.AdvanceMs(5001);
  Run();
  EXPECT_EQ(1, log_.Count(kZoLogError, "【DR】CZoDataReportNetThread，drop 102 cache packets!"));
}

TEST_F(DataReportTCPChannelTest, ReliablePacketsOutlastTheCacheLimit) {
  MakeChannel({});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Queue(Frame(i), true));
  for (int i = 10; i < 400; ++i) ASSERT_TRUE(Queue(Frame(i), false));
  const auto cache = channel_->SendCacheSnapshot();
  int reliable = 0;
  int unreliable = 0;
  for (const auto& [bytes, is_reliable] : cache) (is_reliable ? reliable : unreliable)++;
  EXPECT_EQ(10, reliable);
  EXPECT_LE(unreliable, 200);
  EXPECT_EQ(Frame(399), cache.back().first);

  // Reliable packets alone are not cut back at 200.
  for (int i = 400; i < 700; ++i) ASSERT_TRUE(Queue(Frame(i), true));
  reliable = 0;
  for (const auto& entry : channel_->SendCacheSnapshot()) reliable += entry.second ? 1 : 0;
  EXPECT_EQ(310, reliable);
}

TEST_F(DataReportTCPChannelTest, ConnectFailuresWalkTheAddressesThenWaitAndResolveAgain) {
  socket_->SetConnectBehaviour(false, false);
  MakeChannel();
  ASSERT_TRUE(Queue(Frame(1)));

  // At the default period: a failed connect waits 30 runs before the next.
  Run(1);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1"}), ConnectHosts());
  EXPECT_EQ(30, GetState().connect_countdown);
  Run(30);
  EXPECT_EQ(1u, socket_->Connects().size());
  Run(1);
  EXPECT_EQ(2u, socket_->Connects().size());
  Run(3 * 31);
  EXPECT_EQ(kFiveAddresses, ConnectHosts());
  EXPECT_EQ(1, resolve_calls_->load());
  for (const auto& connect : socket_->Connects()) {
    EXPECT_EQ(kPort, connect.port);
    EXPECT_EQ(10000, connect.timeout_ms);
  }
  EXPECT_TRUE(log_.Contains(
      "CZoDataReportNetThread do connect socketid:-1, tcp_connect_ip_index:4, ip:10.0.0.5, "
      "port:20999, bRet:0"));

  // After a pass over all five: 100 runs of waiting, then a new resolution
  // and the first address again.
  Run(1);
  EXPECT_EQ(100, GetState().connect_countdown);
  EXPECT_FALSE(GetState().addresses_resolved);
  Run(100);
  EXPECT_EQ(5u, socket_->Connects().size());
  Run(1);
  ASSERT_EQ(6u, socket_->Connects().size());
  EXPECT_EQ("10.0.0.1", socket_->Connects().back().host);
  EXPECT_EQ(2, resolve_calls_->load());
  EXPECT_EQ(6, GetState().connect_failures);
}

TEST_F(DataReportTCPChannelTest, NoAddressesMeansRetryingTheResolution) {
  MakeChannel({});
  ASSERT_TRUE(Queue(Frame(1)));
  Run(1);
  EXPECT_EQ(1, resolve_calls_->load());
  EXPECT_FALSE(GetState().addresses_resolved);
  Run(31);
  EXPECT_EQ(2, resolve_calls_->load());
  EXPECT_TRUE(socket_->Connects().empty());
}

TEST_F(DataReportTCPChannelTest, ConnectOutcomeArrivesThroughTheListener) {
  socket_->SetConnectBehaviour(true, false);
  MakeChannel();
  ASSERT_TRUE(Queue(Frame(1)));
  Run(1);
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketConnecting, GetState().socket_status);
  EXPECT_FALSE(socket_->listener().expired());
  // Runs while connecting send nothing and start nothing.
  Run(5);
  EXPECT_EQ(1u, socket_->Connects().size());
  EXPECT_EQ(0, socket_->SendCalls());

  // A failed connect: closed, the next address after the wait.
  OnLooper([&] { channel_->OnConnect(1000, false); });
  State state = GetState();
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketClosed, state.socket_status);
  EXPECT_EQ(30, state.connect_countdown);
  EXPECT_EQ(1, state.connect_failures);
  Run(31);
  ASSERT_EQ(2u, socket_->Connects().size());
  EXPECT_EQ("10.0.0.2", socket_->Connects().back().host);

  socket_->SetConnected(true);
  OnLooper([&] { channel_->OnConnect(1000, true); });
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketConnected, GetState().socket_status);
  Run(1);
  EXPECT_EQ(Frame(1), socket_->Taken());
  EXPECT_TRUE(channel_->SendCacheSnapshot().empty());
  // An outcome reported while not connecting changes nothing.
  OnLooper([&] { channel_->OnConnect(1000, false); });
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketConnected, GetState().socket_status);
}

TEST_F(DataReportTCPChannelTest, SendResultDecidesWhetherTheConnectionStays) {
  struct Case {
    int64_t result;
    bool keeps_connection;
  };
  const Case cases[] = {{kAsynSocketInterrupted, true},
                        {kAsynSocketWouldBlock, true},
                        {kAsynSocketError, false},
                        {kAsynSocketReset, false},
                        {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    socket_ = std::make_shared<FakeAsynSocket>();
    MakeChannel();
    ASSERT_TRUE(Queue(Frame(1)));
    Connect();
    socket_->ScriptSends({c.result});
    Run(1);
    State state = GetState();
    EXPECT_EQ(1u, state.resend_times);
    ASSERT_EQ(1u, channel_->SendCacheSnapshot().size());
    if (c.keeps_connection) {
      EXPECT_EQ(DataReportTCPChannelImpl::kSocketConnected, state.socket_status);
      EXPECT_EQ(0, socket_->CloseCalls());
      Run(1);
      EXPECT_EQ(1u, socket_->Connects().size());
    } else {
      EXPECT_EQ(DataReportTCPChannelImpl::kSocketClosed, state.socket_status);
      EXPECT_EQ(1, socket_->CloseCalls());
      EXPECT_EQ(1, state.connect_failures);
      EXPECT_TRUE(log_.Contains("CZoDataReportNetThread Send item.dataLen:" +
                                std::to_string(Frame(1).size()) +
                                ", nRet:" + std::to_string(c.result)));
      // Straight on to the next address.
      Run(1);
      ASSERT_EQ(2u, socket_->Connects().size());
      EXPECT_EQ("10.0.0.2", socket_->Connects().back().host);
      Run(1);
    }
    EXPECT_EQ(Frame(1), socket_->Taken());
    EXPECT_EQ(0u, GetState().resend_times);
    channel_->Shutdown();
    log_.Clear();
  }
}

TEST_F(DataReportTCPChannelTest, ResendLimitDropsThePacketAndZeroMeansNoLimit) {
  // Limit 30: the 31st failure in a row drops the packet, the next one goes.
  MakeChannel();
  ASSERT_TRUE(Queue(Frame(1)));
  ASSERT_TRUE(Queue(Frame(2)));
  Connect();
  socket_->ScriptSends(std::vector<int64_t>(31, kAsynSocketWouldBlock));
  Run(30);
  EXPECT_EQ(2u, channel_->SendCacheSnapshot().size());
  EXPECT_EQ(30u, GetState().resend_times);
  Run(1);
  ASSERT_EQ(1u, channel_->SendCacheSnapshot().size());
  EXPECT_EQ(Frame(2), CachedBytes(0));
  EXPECT_TRUE(log_.Has(kZoLogInfo,
                       "SendPacketsTask drop data nRet:-2， mResendTimes:31, mMaxResendTimes:30"));
  Run(1);
  EXPECT_EQ(Frame(2), socket_->Taken());
  channel_->Shutdown();

  // Limit 0: retried without end.
  socket_ = std::make_shared<FakeAsynSocket>();
  MakeChannel();
  channel_->SetMaxResendTimes(0);
  ASSERT_TRUE(Queue(Frame(3)));
  Connect();
  socket_->ScriptSends(std::vector<int64_t>(300, kAsynSocketWouldBlock));
  Run(300);
  EXPECT_EQ(300u, GetState().resend_times);
  Run(1);
  EXPECT_EQ(Frame(3), socket_->Taken());
}

TEST_F(DataReportTCPChannelTest, CutShortSendIsFinishedBeforeTheNextPacket) {
  MakeChannel();
  const Bytes first = Frame(1, 40);
  ASSERT_TRUE(Queue(first));
  ASSERT_TRUE(Queue(Frame(2)));
  Connect();
  socket_->ScriptSends({7, 5});
  Run(1);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "CZoDataReportNetThread Send nRet:7, item.dataLen:" +
                                       std::to_string(first.size())));
  // The packet on the wire is not dropped to make room.
  for (int i = 10; i < 220; ++i) ASSERT_TRUE(Queue(Frame(i)));
  EXPECT_EQ(first, CachedBytes(0));
  // Two more runs finish it; the packets after it follow whole.
  Run(4);
  EXPECT_EQ(Concat({first, Frame(60), Frame(61)}), socket_->Taken());
}

TEST_F(DataReportTCPChannelTest, CutShortPacketStartsOverOnANewConnection) {
  MakeChannel();
  const Bytes first = Frame(1, 40);
  ASSERT_TRUE(Queue(first));
  ASSERT_TRUE(Queue(Frame(2)));
  Connect();
  socket_->ScriptSends({7, kAsynSocketError});
  Run(2);
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketClosed, GetState().socket_status);
  Run(1);  // connects to the next address
  Run(3);
  EXPECT_EQ(Concat({Bytes(first.begin(), first.begin() + 7), first, Frame(2)}), socket_->Taken());
}

TEST_F(DataReportTCPChannelTest, CloseRequestClosesOnceAndTheNextPacketReconnects) {
  MakeChannel();
  ASSERT_TRUE(Queue(Frame(1)));
  Connect();
  Run(1);
  ASSERT_EQ(Frame(1), socket_->Taken());

  channel_->RequestClose();
  Run(1);
  EXPECT_EQ(1, socket_->CloseCalls());
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketClosed, GetState().socket_status);
  EXPECT_FALSE(channel_->IsCloseRequested());

  ASSERT_TRUE(Queue(Frame(2)));
  Run(3);
  EXPECT_EQ(2u, socket_->Connects().size());
  EXPECT_EQ(Concat({Frame(1), Frame(2)}), socket_->Taken());
}

TEST_F(DataReportTCPChannelTest, SixHundredIdleRunsCloseTheConnection) {
  MakeChannel();
  ASSERT_TRUE(Queue(Frame(1)));
  Connect();
  Run(1);
  // A packet in between starts the count again.
  Run(300);
  ASSERT_TRUE(Queue(Frame(2)));
  Run(1);
  Run(600);
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketConnected, GetState().socket_status);
  EXPECT_EQ(0, socket_->CloseCalls());
  Run(1);
  EXPECT_EQ(DataReportTCPChannelImpl::kSocketClosed, GetState().socket_status);
  EXPECT_EQ(1, socket_->CloseCalls());
  EXPECT_EQ(1, log_.Count(kZoLogError, "【DR】Idle time > 60s Close TCP"));
}

TEST_F(DataReportTCPChannelTest, SendIntervalSetsThePeriodAndTheWaitsInRuns) {
  socket_->SetConnectBehaviour(false, false);
  MakeChannel();
  ASSERT_TRUE(Queue(Frame(1)));
  channel_->SetSendInterval(400);
  channel_->SetSendInterval(400);
  Run(1);
  ASSERT_EQ(1u, socket_->Connects().size());
  // 3000 ms at a 500 ms period.
  EXPECT_EQ(6, GetState().connect_countdown);
  // Only whole periods count: 400 ms on, nothing runs.
  clock_.AdvanceMs(400);
  ASSERT_TRUE(test::SyncLooper(*channel_->looper()));
  EXPECT_EQ(6, GetState().connect_countdown);
  clock_.AdvanceMs(100);
  ASSERT_TRUE(test::SyncLooper(*channel_->looper()));
  EXPECT_EQ(5, GetState().connect_countdown);
}

TEST_F(DataReportTCPChannelTest, ReceivedBytesAreReadWholeOrNotAtAll) {
  MakeChannel();
  const uint8_t three[] = {'(', 0, 0};
  OnLooper([&] { channel_->OnRecvData(1000, three, 3, nullptr); });
  uint8_t out[4] = {};
  EXPECT_EQ(0u, channel_->RecvData(out, 4));
  EXPECT_EQ(3u, channel_->BufferedReplyBytes());
  EXPECT_EQ(3u, channel_->RecvData(out, 3));
  EXPECT_EQ('(', out[0]);
  EXPECT_EQ(0u, channel_->BufferedReplyBytes());
}

TEST_F(DataReportTCPChannelTest, CacheFileHoldsTheReliablePacketsInOrder) {
  MakeChannel(kFiveAddresses, true);
  const Bytes r1 = Frame(1);
  const Bytes r2 = Frame(2, 30);
  ASSERT_TRUE(Queue(r1, true));
  ASSERT_TRUE(Queue(Frame(9), false));
  // The file opens on the first run and takes what is queued already.
  Run(1);
  ASSERT_TRUE(channel_->IsCacheFileOpen());
  ASSERT_TRUE(Queue(r2, true));
  Bytes file = FileBytes(cache_path());
  ASSERT_EQ(1024u, file.size());
  EXPECT_EQ(Records({r1, r2}), RingRecords(file));

  // A packet sent leaves the file.
  socket_->SetConnected(true);
  Run(1);
  ASSERT_EQ(r1, socket_->Taken());
  EXPECT_EQ(Records({r2}), RingRecords(FileBytes(cache_path())));
  Run(2);
  EXPECT_TRUE(channel_->SendCacheSnapshot().empty());
  EXPECT_TRUE(RingRecords(FileBytes(cache_path())).empty());
}

// Written whole, the file grows to what it needs and a kilobyte; a record
// added at a time grows it at least to double its size.
TEST_F(DataReportTCPChannelTest, CacheFileGrowsInWholeKilobytes) {
  MakeChannel({}, true);
  ASSERT_TRUE(Queue(Frame(0)));
  Run(1);
  ASSERT_TRUE(channel_->IsCacheFileOpen());
  std::vector<Bytes> packets;
  uint64_t need = 0;
  for (int i = 1; i <= 7; ++i) {
    packets.push_back(Frame(i, 300));
    ASSERT_TRUE(Queue(packets.back(), true));
    need += packets.back().size() + 4;
  }
  ASSERT_GT(need, 2048u);
  ASSERT_LT(need, 4096u - kRingHeader);
  Bytes file = FileBytes(cache_path());
  EXPECT_EQ(4096u, file.size());
  EXPECT_EQ(Records(packets), RingRecords(file));
  EXPECT_EQ(1, log_.CountPrefix(kZoLogWarning, "mmap size(1024) is smaller than needed("));
  EXPECT_EQ(1, log_.CountPrefix(kZoLogWarning, "mmap size(2048) is smaller than needed("));

  // A new channel writes the same records whole into the file as it is.
  channel_->Shutdown();
  channel_.reset();
  MakeChannel({}, false);
  for (int i = 8; i <= 14; ++i) {
    packets.push_back(Frame(i, 300));
    ASSERT_TRUE(Queue(packets.back(), true));
    need += packets.back().size() + 4;
  }
  channel_->SetFileCache(cache_path().c_str());
  file = FileBytes(cache_path());
  EXPECT_EQ(((need + kRingHeader + 1024) / 1024) * 1024, file.size());
  EXPECT_EQ(Records(packets), RingRecords(file));
}

TEST_F(DataReportTCPChannelTest, CacheFileStaysTheReliableRecordsInOrderThroughEveryChange) {
  // Records are written and taken out one at a time; after each change the
  // file's ring must hold the reliable packets in queue order. Queued, sent, cut back past 200 packets and past 1 MB of
  // reliable bytes, and loaded again by a new channel.
  MakeChannel(kFiveAddresses, true);
  ASSERT_TRUE(Queue(Frame(0), true));
  Run(1);
  ASSERT_TRUE(channel_->IsCacheFileOpen());
  auto expect_file_matches = [&](const std::string& step) {
    std::vector<Bytes> reliable;
    for (const auto& [bytes, is_reliable] : channel_->SendCacheSnapshot()) {
      if (is_reliable) reliable.push_back(bytes);
    }
    EXPECT_EQ(Records(reliable), RingRecords(FileBytes(cache_path()))) << step;
  };
  int n = 1;
  for (int i = 0; i < 40; ++i, ++n) {
    ASSERT_TRUE(Queue(Frame(n, static_cast<size_t>((n * 37) % 900)), n % 3 != 0));
  }
  expect_file_matches("queued");
  socket_->SetConnected(true);
  for (int i = 0; i < 5; ++i) {
    Run(1);
    expect_file_matches("sent " + std::to_string(i));
  }
  // Past 200 packets: unreliable ones go, oldest first.
  for (int i = 0; i < 250; ++i, ++n) ASSERT_TRUE(Queue(Frame(n, 10), i % 4 == 0));
  expect_file_matches("past the packet limit");
  // Past 1 MB of reliable bytes: the oldest reliable ones go, all but the
  // first, which is cut short on the connection and must stay.
  socket_->ScriptSends({7});
  Run(1);
  ASSERT_TRUE(channel_->SendCacheSnapshot().front().second);
  for (int i = 0; i < 60; ++i, ++n) ASSERT_TRUE(Queue(Frame(n, 20000), true));
  expect_file_matches("past the byte limit");
  Run(3);
  expect_file_matches("sent after the limits");

  const auto queued = channel_->SendCacheSnapshot();
  channel_->Shutdown();
  channel_.reset();
  MakeChannel({}, false);
  channel_->SetFileCache(cache_path().c_str());
  size_t at = 0;
  for (const auto& [bytes, is_reliable] : queued) {
    if (!is_reliable) continue;
    ASSERT_LT(at, channel_->SendCacheSnapshot().size());
    EXPECT_EQ(bytes, CachedBytes(at++));
  }
  EXPECT_EQ(at, channel_->SendCacheSnapshot().size());
}

TEST_F(DataReportTCPChannelTest, LoadingStopsAtTheFirstRecordThatIsNotWhole) {
  const Bytes a = Frame(1);
  const Bytes b = Frame(2, 20);
  Bytes not_a_frame = a;
  not_a_frame[1] ^= 0x01;  // head length no longer adds up
  Bytes cut_short = Records({a, b});
  cut_short.resize(cut_short.size() - 5);
  Bytes beyond = Records({a});
  for (uint8_t byte : {0, 0, 0x13, 0x88}) beyond.push_back(byte);  // 5000 bytes claimed
  beyond.insert(beyond.end(), 10, '(');
  Bytes zero_first(8, 0);
  const Bytes after_zero = Records({a});
  zero_first.insert(zero_first.end(), after_zero.begin(), after_zero.end());

  struct Case {
    const char* name;
    Bytes file;
    std::vector<Bytes> loaded;
  };
  // The ring, also wrapped round the end of the file with a record split
  // there, and headers that do not fit the file.
  const Bytes ring = Records({a, b});
  const size_t wrap_head = 1024 - kRingHeader - 7;
  Bytes head_outside = RingFile(1024, 0, ring);
  ZoCByteStream::PutUInt64BE(head_outside.data() + 8, 1024 - kRingHeader);
  Bytes used_too_many = RingFile(1024, 0, ring);
  ZoCByteStream::PutUInt64BE(used_too_many.data() + 16, 1024);
  Bytes other_version = RingFile(1024, 0, ring);
  ZoCByteStream::PutUInt32BE(other_version.data() + 4, 2);
  const Case cases[] = {
      // Files written before the ring: records from the start, zeros after.
      {"two records", Records({a, b}), {a, b}},
      {"first length 0", zero_first, {}},
      {"last record cut short", cut_short, {a}},
      {"record that is not a frame", Records({a, not_a_frame, b}), {a}},
      {"length beyond the file", beyond, {a}},
      {"ring", RingFile(1024, 100, ring), {a, b}},
      {"ring wrapped", RingFile(1024, wrap_head, ring), {a, b}},
      {"ring with a record that is not a frame", RingFile(2048, 5, Records({a, not_a_frame, b})), {a}},
      {"ring head outside", head_outside, {}},
      {"ring longer than the file", used_too_many, {}},
      {"ring of another version", other_version, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::WriteFile(cache_path(), std::string(c.file.begin(), c.file.end())));
    MakeChannel({}, false);
    // Queued earlier in this run, yet younger than the file's packets.
    ASSERT_TRUE(Queue(Frame(7)));
    channel_->SetFileCache(cache_path().c_str());
    const auto cache = channel_->SendCacheSnapshot();
    ASSERT_EQ(c.loaded.size() + 1, cache.size());
    for (size_t i = 0; i < c.loaded.size(); ++i) {
      EXPECT_EQ(c.loaded[i], cache[i].first);
      EXPECT_TRUE(cache[i].second);
    }
    EXPECT_EQ(Frame(7), cache.back().first);
    // A second call finds the file open and loads nothing more.
    channel_->SetFileCache(cache_path().c_str());
    EXPECT_EQ(cache.size(), channel_->SendCacheSnapshot().size());
    // Whatever form it was in, the file now holds what was loaded as a ring.
    EXPECT_EQ(Records(c.loaded), RingRecords(FileBytes(cache_path())));
    channel_->Shutdown();
    channel_.reset();
  }
}

TEST_F(DataReportTCPChannelTest, WithoutACacheFileTheChannelStillSends) {
  // A folder where a file is: nothing can be made below it.
  ASSERT_TRUE(test::WriteFile(home_.data() + "/blocker", "x"));
  MakeChannel();
  channel_->SetFileCache((home_.data() + "/blocker/datareport.mmap").c_str());
  EXPECT_TRUE(log_.Has(kZoLogError, "data report mmap failed!"));
  EXPECT_FALSE(channel_->IsCacheFileOpen());
  ASSERT_TRUE(Queue(Frame(1), true));
  Connect();
  Run(1);
  EXPECT_EQ(Frame(1), socket_->Taken());
}

}  // namespace
}  // namespace zomirel
