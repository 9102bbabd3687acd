/*
 * Drives a QumoUDPChannel over real loopback sockets and checks what reaches the service, what
 * comes back and which statuses are reported. A test builds the channel with MakeChannel, starts
 * it and sends; the service echoes the bytes or injects its own with SendRaw, and the recorder
 * collects what the channel hands on from the looper thread. Arrivals are therefore waited for
 * before they are checked. That something was not sent shows in an unchanged byte counter, and
 * that something was dropped shows in a later datagram arriving in its place. Tests that depend on
 * time install the fake clock before creating the channel.
 */
#include "qumo/src/Transport/QumoUDPChannel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "platform/SocketSystem.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"
#include "tests/service/ChannelRecorder.h"
#include "service/LoopbackService.h"
#include "service/MediaPacket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_udp_channel_test {

using test::ChannelRecorder;
using test::LoopbackService;
using test::MakeFrame;
using test::MakeUdtV2;
using test::MakeUdtV3;
using test::MediaPacketFields;
using test::ToBuffer;
using test::ToString;

// The level at which the log capture looks for the channel's failure lines; the default-address
// line is looked up at level 2 instead.
constexpr int32_t kError = 4;

// Builds a V3 media packet whose ids are fixed, so a test varies just sequence, body and stream
// type. A 12-byte body gives a 50-byte packet, so everything around the body takes 38 bytes.
std::string Media3(uint32_t sequence, const std::string& body, uint8_t stream_type = 2) {
  MediaPacketFields f;
  f.sequence = sequence;
  f.tiny_id = 0x1122334455667788ULL;
  f.room_id = 1234;
  f.location_id = 5678;
  f.stream_type = stream_type;
  f.body = body;
  return ToString(MakeUdtV3(f));
}

const std::string kKey = "0123456789ABCDEF";  // 16 bytes
// Has to stay below kKey: globals of one source file are initialized in order of definition, and
// this one copies from the string.
const ZoCopyOnWriteBuffer kKeyBuffer = ToBuffer(kKey);

// Overrides nothing but SendTo, so sockets still open normally while sends can be made to fail on
// demand. That is what lets a reopen succeed right after a failed send.
class FlakySocketSystem : public platform::SocketSystem {
 public:
  ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                 socklen_t to_length) override {
    if (fail.load()) {
      // The real call reports its cause through errno, so the fake sets it before returning -1.
      errno = EPERM;
      return -1;
    }
    return SocketSystem::SendTo(fd, data, length, flags, to, to_length);
  }
  // Atomic so that the test can flip it without a lock, whichever thread happens to call SendTo.
  std::atomic<bool> fail{false};
};

class QumoUDPChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
    ASSERT_TRUE(looper_->Start());
    recorder_ = std::make_shared<ChannelRecorder>();
  }
  void TearDown() override {
    // The fixture lets go of the channel while the looper it was built on is still running, and
    // stops the looper afterwards.
    channel_.reset();
    looper_->Stop();
  }

  void MakeChannel(std::shared_ptr<platform::SocketSystem> system = nullptr) {
    channel_ = std::make_shared<QumoUDPChannel>(looper_, true, std::move(system));
    // The channel keeps just a weak pointer, so recorder_ in the fixture is what keeps the
    // listener alive.
    channel_->SetListener(recorder_);
  }

  // Starts a service whose frames and media are sent straight back.
  void StartEchoService(LoopbackService* service) {
    ASSERT_TRUE(service->Start());
    auto echo = [](const LoopbackService::Datagram& d, LoopbackService::Reply& reply) {
      reply.SendRaw(d.wire);
    };
    // Frames and media reach separate handlers, so both get the echo. It returns the wire bytes
    // untouched, which makes received sizes equal sent sizes.
    service->SetFrameHandler(echo);
    service->SetMediaHandler(echo);
  }

  void Send(const std::string& bytes, const sockaddr_storage* to, uint32_t id = 1) {
    channel_->Send(ToBuffer(bytes), id, 0, to);
  }

  // A test's fake clock: the looper and the channel read it until TearDown.
  std::optional<test::FakeClock> clock_;
  // Declared after clock_ on purpose: members are destroyed in reverse order, so the looper and
  // the channel are gone before the fake clock is.
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<ChannelRecorder> recorder_;
  std::shared_ptr<QumoUDPChannel> channel_;
};

using Status = std::pair<uint32_t, uint32_t>;

TEST_F(QumoUDPChannelTest, ReportsOpeningThenConnectedAndSendsNothingOnceClosed) {
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  const sockaddr_storage to = service.SocketAddress(0);
  MakeChannel();
  EXPECT_EQ(channel_->GetState(), QumoUDPChannel::kStateClosed);

  channel_->Start();
  // Checked without waiting, because both statuses are reported before Start returns.
  EXPECT_EQ(recorder_->Statuses(), (std::vector<Status>{{0, 0}, {1, 0}}));
  EXPECT_EQ(channel_->GetState(), QumoUDPChannel::kStateConnected);
  Send(MakeFrame("h", "first"), &to);
  ASSERT_TRUE(service.WaitForReceived(1));

  channel_->Close();
  EXPECT_TRUE(channel_->IsClosed());
  EXPECT_EQ(recorder_->Statuses().back(), Status(2, 1));
  const uint64_t sent = channel_->GetSendBytes();
  Send(MakeFrame("h", "while closed"), &to);
  // An unchanged counter is enough here, as Send has already returned on this thread; no timeout
  // is needed to show that nothing left.
  EXPECT_EQ(channel_->GetSendBytes(), sent);

  channel_->Start();
  EXPECT_FALSE(channel_->IsClosed());
  Send(MakeFrame("h", "again"), &to);
  ASSERT_TRUE(service.WaitForReceived(2));
  const auto received = service.Received();
  // Index 1 being "again" also proves that the frame sent while closed was dropped and not queued
  // for the next Start.
  EXPECT_EQ(received[1].wire, MakeFrame("h", "again"));

  // The socket's own close: a reset is reason 4, anything else reason 1.
  channel_->OnClose(3, kAsynSocketReset);
  EXPECT_EQ(recorder_->Statuses().back(), Status(2, 4));
  channel_->OnClose(3, kAsynSocketError);
  EXPECT_EQ(recorder_->Statuses().back(), Status(2, 1));
  EXPECT_EQ(channel_->GetState(), QumoUDPChannel::kStateClosed);
}

TEST_F(QumoUDPChannelTest, SendNeedsADestinationOrADefaultOne) {
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  MakeChannel();
  channel_->Start();
  test::LogCapture log;

  sockaddr_storage no_port = service.SocketAddress(0);
  reinterpret_cast<sockaddr_in&>(no_port).sin_port = 0;
  Send(MakeFrame("h", "lost"), &no_port);
  Send(MakeFrame("h", "lost"), nullptr);
  // One line for each attempt: an address with port 0 counts as no destination, just like a null
  // pointer.
  EXPECT_EQ(log.Count(kError, "QumoUDPChannel::Send failed without sockaddr"), 2);
  EXPECT_EQ(channel_->GetSendBytes(), 0u);

  const sockaddr_storage service_address = service.SocketAddress(0);
  channel_->SetDefaultToAddr(service_address);
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(service_address).sin_port);
  EXPECT_TRUE(
      log.Has(2, "QumoUDPChannel: set default sendto addr:127.0.0.1:" + std::to_string(port)));
  // The same port 0 address that failed above now works, because it falls back to the default
  // destination.
  Send(MakeFrame("h", "to the default"), &no_port);
  ASSERT_TRUE(service.WaitForReceived(1));
  EXPECT_EQ(service.Received()[0].wire, MakeFrame("h", "to the default"));
}

TEST_F(QumoUDPChannelTest, CountsEveryDatagramWithItsHeadersByKind) {
  LoopbackService service;
  StartEchoService(&service);
  const sockaddr_storage to = service.SocketAddress(0);
  MakeChannel();
  channel_->Start();

  const std::string frame = MakeFrame("head", std::string(100 - 14, 'f'));
  ASSERT_EQ(frame.size(), 100u);
  const std::string audio = Media3(1, std::string(12, 'a'), 1);  // 50 bytes
  const std::string video = Media3(2, std::string(22, 'v'), 2);  // 60 bytes
  Send(frame, &to);
  EXPECT_EQ(channel_->GetSendBytes(), 128u);
  EXPECT_EQ(channel_->GetSignalSendBytes(), 128u);
  Send(audio, &to);
  Send(video, &to);
  // Each size gains 28 bytes of headers: 100 + 28 = 128 for the frame, 50 + 28 = 78 for audio, 60
  // + 28 = 88 for video, 294 in total. Video has no counter of its own and shows up in the total
  // alone.
  EXPECT_EQ(channel_->GetSendBytes(), 128u + 78u + 88u);
  EXPECT_EQ(channel_->GetSignalSendBytes(), 128u);
  EXPECT_EQ(channel_->GetAudioSendBytes(), 78u);

  // The receive counters grow on the looper thread, so they are read after all three echoes have
  // been delivered.
  ASSERT_TRUE(recorder_->WaitForDeliveries(3));
  EXPECT_EQ(channel_->GetRecvBytes(), 128u + 78u + 88u);
  EXPECT_EQ(channel_->GetSignalRecvBytes(), 128u);
  uint32_t send_kbps = 0, recv_kbps = 0;
  uint64_t total_sent = 0, total_received = 0;
  // Only the totals are compared; the two rates depend on real elapsed time, since this test
  // installs no fake clock.
  channel_->GetBitrateStat(&send_kbps, &recv_kbps, &total_sent, &total_received);
  EXPECT_EQ(total_sent, 294u);
  EXPECT_EQ(total_received, 294u);
}

TEST_F(QumoUDPChannelTest, BitratesRunOverTheTickClock) {
  // Installed before the looper work and the channel below, so that every timestamp the channel
  // takes comes from this clock, which moves only through AdvanceMs.
  test::FakeClock& clock = clock_.emplace();
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  const sockaddr_storage to = service.SocketAddress(0);
  MakeChannel();
  channel_->Start();
  Send(MakeFrame("head", std::string(1000 - 14, 'x')), &to);  // 1028 counted

  // A cleared reference pair measures the whole counter over the whole tick.
  const uint64_t now = static_cast<uint64_t>(clock.MonotonicMs());
  EXPECT_EQ(channel_->GetSendBitrate(QumoUDPChannel::kBitrateAll, true), 1028u * 8000 / now);
  // Same millisecond: nothing to measure.
  EXPECT_EQ(channel_->GetSendBitrate(QumoUDPChannel::kBitrateAll, true), 0u);
  clock.AdvanceMs(1000);
  Send(MakeFrame("head", std::string(1000 - 14, 'x')), &to);
  // The previous update moved the reference, so just the second datagram counts: 1028 bytes * 8
  // bits over 1000 ms is 8224 bits per second.
  EXPECT_EQ(channel_->GetSendBitrate(QumoUDPChannel::kBitrateAll, true), 1028u * 8u);
  // The signal kind has its own reference, which the calls above did not move. Both datagrams,
  // 2056 bytes, are therefore measured over the whole tick.
  EXPECT_EQ(channel_->GetSendBitrate(QumoUDPChannel::kBitrateSignal, false),
            2u * 1028u * 8000 / (now + 1000));
}

TEST_F(QumoUDPChannelTest, ReopensAFailedSocketAtMostEvery4000Ms) {
  test::FakeClock& clock = clock_.emplace();
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  const sockaddr_storage to = service.SocketAddress(0);
  auto system = std::make_shared<FlakySocketSystem>();
  MakeChannel(system);
  channel_->Start();
  test::LogCapture log;

  system->fail = true;
  Send(MakeFrame("h", "fails"), &to, 41);
  EXPECT_TRUE(log.Contains("QumoUDPChannel: Send packet error |id:41|ip:127.0.0.1|"));
  EXPECT_EQ(recorder_->Statuses().back(), Status(2, 1));

  // The first attempt after a failure reopens at once.
  system->fail = false;
  // The send that finds the socket failed reopens it and still delivers its own datagram; this
  // frame is the first one the service receives below.
  Send(MakeFrame("h", "reopened"), &to);
  EXPECT_EQ(log.Count(kError, "QumoUDPChannel: socket reconnect"), 1);
  auto statuses = recorder_->Statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], Status(0, 0));
  EXPECT_EQ(statuses.back(), Status(1, 0));

  system->fail = true;
  Send(MakeFrame("h", "fails again"), &to);
  system->fail = false;
  // Taken after the second failure has been reported, so any later growth could come only from a
  // reopen attempt.
  const size_t status_count = recorder_->Statuses().size();
  const uint64_t sent = channel_->GetSendBytes();
  // The interval counts from the last reopen, and the clock has stood still since. At 3999 ms the
  // send is dropped without a status, a log line or a counted byte.
  clock.AdvanceMs(3999);
  Send(MakeFrame("h", "within the gate"), &to);
  EXPECT_EQ(recorder_->Statuses().size(), status_count);
  EXPECT_EQ(channel_->GetSendBytes(), sent);
  EXPECT_EQ(log.Count(kError, "QumoUDPChannel: socket reconnect"), 1);

  // Reaches exactly 4000 ms, which shows that the limit itself already allows a reopen.
  clock.AdvanceMs(1);
  Send(MakeFrame("h", "after the gate"), &to);
  EXPECT_EQ(log.Count(kError, "QumoUDPChannel: socket reconnect"), 2);
  EXPECT_EQ(recorder_->Statuses().back(), Status(1, 0));

  ASSERT_TRUE(service.WaitForReceived(2));
  const auto received = service.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].wire, MakeFrame("h", "reopened"));
  EXPECT_EQ(received[1].wire, MakeFrame("h", "after the gate"));
}

TEST_F(QumoUDPChannelTest, AnIPv6DestinationReplacesTheSocket) {
  LoopbackService::Options v6;
  v6.hosts = {"::1"};
  LoopbackService service6(v6);
  // Machines without an IPv6 loopback skip the test instead of failing it.
  if (!service6.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  LoopbackService service4;
  StartEchoService(&service4);
  auto echo = [](const LoopbackService::Datagram& d, LoopbackService::Reply& reply) {
    reply.SendRaw(d.wire);
  };
  service6.SetFrameHandler(echo);
  MakeChannel();
  channel_->Start();
  const sockaddr_storage to4 = service4.SocketAddress(0);
  const sockaddr_storage to6 = service6.SocketAddress(0);

  // The channel starts out with an IPv4 socket, which cannot reach this address, so this send has
  // to switch families before the frame can leave.
  Send(MakeFrame("h", "over IPv6"), &to6);
  ASSERT_TRUE(service6.WaitForReceived(1));
  EXPECT_EQ(service6.Received()[0].from.ss_family, AF_INET6);
  ASSERT_TRUE(recorder_->WaitForDeliveries(1));
  EXPECT_EQ(recorder_->Deliveries()[0].from.ss_family, AF_INET6);
  // The new socket connected on its own.
  EXPECT_EQ(recorder_->Statuses().back(), Status(1, 0));

  // And back to IPv4.
  Send(MakeFrame("h", "over IPv4"), &to4);
  ASSERT_TRUE(service4.WaitForReceived(1));
  ASSERT_TRUE(recorder_->WaitForDeliveries(2));
  EXPECT_EQ(recorder_->Deliveries()[1].bytes, MakeFrame("h", "over IPv4"));
}

TEST_F(QumoUDPChannelTest, RoutesReceivedDatagramsByKind) {
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  const sockaddr_storage to = service.SocketAddress(0);
  MakeChannel();
  channel_->Start();
  // Sent just so that the service learns the client's address, which SendRaw needs. No echo
  // handler is set, so the deliveries checked below are the injected ones.
  Send(MakeFrame("h", "hello"), &to);
  ASSERT_TRUE(service.WaitForReceived(1));
  const sockaddr_storage client = service.Received()[0].from;

  MediaPacketFields v2;
  v2.tiny_id = 42;
  v2.stream_type = 3;
  v2.body = "v2 body";
  MediaPacketFields v3 = v2;
  // Ids and stream types differ between the two layouts, so reading one packet with the other's
  // offsets would show.
  v3.tiny_id = 43;
  v3.stream_type = 7;
  const std::vector<std::string> sent = {MakeFrame("head", "frame body"), ToString(MakeUdtV2(v2)),
                                         ToString(MakeUdtV3(v3)), "{ neither kind }"};
  // An empty datagram is nobody's business: not delivered, and no close.
  ASSERT_TRUE(service.SendRaw(0, client, ""));
  for (const std::string& datagram : sent) ASSERT_TRUE(service.SendRaw(0, client, datagram));
  ASSERT_TRUE(recorder_->WaitForDeliveries(4));
  // Still the two statuses from Start: had the empty datagram been taken for an end of stream, a
  // close would follow them.
  EXPECT_EQ(recorder_->Statuses(), (std::vector<Status>{{0, 0}, {1, 0}}));
  const auto got = recorder_->Deliveries();
  EXPECT_EQ(got[0].call, ChannelRecorder::Call::kPb);
  EXPECT_EQ(got[1].call, ChannelRecorder::Call::kUdt);
  EXPECT_EQ(got[1].tiny_id, 42u);
  EXPECT_EQ(got[1].stream_type, 3u);
  EXPECT_EQ(got[2].call, ChannelRecorder::Call::kUdt);
  EXPECT_EQ(got[2].tiny_id, 43u);
  EXPECT_EQ(got[2].stream_type, 7u);
  EXPECT_EQ(got[3].call, ChannelRecorder::Call::kOther);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].bytes, sent[i]);
  EXPECT_EQ(test::AddressText(got[0].from), test::AddressText(to));
}

TEST_F(QumoUDPChannelTest, EncryptsOnTheWireDecryptsOnReceiptAndDropsWhatFailsTheTag) {
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  const sockaddr_storage to = service.SocketAddress(0);
  MakeChannel();
  channel_->SetEncrypt(true);
  channel_->SetEncryptKey(kKeyBuffer, 8);
  channel_->Start();

  const std::string frame = MakeFrame("HEAD-8-BYTES", "secret body");
  Send(frame, &to);
  ASSERT_TRUE(service.WaitForReceived(1));
  const auto first = service.Received()[0];
  // The 12-byte head, 11-byte body and 10 framing bytes make 33; the 8-byte tag brings the wire
  // size to 41, and the counter below adds 28 for 69.
  EXPECT_EQ(first.wire.size(), frame.size() + 8);
  EXPECT_EQ(first.wire.find("secret body"), std::string::npos);
  EXPECT_EQ(channel_->GetSendBytes(), frame.size() + 8 + 28);

  // The encrypted bytes come back: first with one body byte flipped, then a
  // datagram of no kind, then intact.
  std::string tampered = first.wire;
  // The body starts at 9 + 12 = 21, so index 22 is its second byte. Lengths and end marker stay
  // intact, so the datagram still parses as a frame and fails at the tag.
  tampered[22] ^= 0x01;
  test::LogCapture log;
  ASSERT_TRUE(service.SendRaw(0, first.from, tampered));
  ASSERT_TRUE(service.SendRaw(0, first.from, "plain junk"));
  ASSERT_TRUE(service.SendRaw(0, first.from, first.wire));
  // Three datagrams were sent but two are expected. The altered one went first, so once the later
  // two are in, it has already been handled.
  ASSERT_TRUE(recorder_->WaitForDeliveries(2));
  const auto got = recorder_->Deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].call, ChannelRecorder::Call::kOther);
  EXPECT_EQ(got[0].bytes, "plain junk");
  EXPECT_EQ(got[1].call, ChannelRecorder::Call::kPb);
  EXPECT_EQ(got[1].bytes, frame);
  EXPECT_EQ(log.CountPrefix(kError, "QumoUDPChannel: decrypt packet[1]"), 1);

  // Kind 0 is never sent while encrypting.
  const uint64_t sent = channel_->GetSendBytes();
  Send("plain junk", &to);
  EXPECT_EQ(channel_->GetSendBytes(), sent);
  EXPECT_TRUE(log.Has(kError, "QumoUDPChannel: encrypt unknown[0] pkt"));
}

TEST_F(QumoUDPChannelTest, WithoutAUsableKeyEncryptionRefusesToSendInClear) {
  LoopbackService service;
  ASSERT_TRUE(service.Start());
  const sockaddr_storage to = service.SocketAddress(0);
  MakeChannel();
  channel_->SetEncrypt(true);
  channel_->Start();
  test::LogCapture log;

  // No key at all (a failed agreement), a zero length value, and a key too
  // short for the cipher.
  Send(MakeFrame("HEAD-8-BYTES", "user signature"), &to);
  channel_->SetEncryptKey(kKeyBuffer, 0);
  Send(MakeFrame("HEAD-8-BYTES", "user signature"), &to);
  // AES takes keys of 16, 24 or 32 bytes. This one has 9, so it passes the check for a missing key
  // and fails in the cipher, which logs a different line.
  channel_->SetEncryptKey(ToBuffer("short key"), 8);
  Send(MakeFrame("HEAD-8-BYTES", "user signature"), &to);
  EXPECT_EQ(channel_->GetSendBytes(), 0u);
  EXPECT_EQ(log.CountPrefix(kError, "QumoUDPChannel: encrypt without key"), 2);
  EXPECT_EQ(log.CountPrefix(kError, "QumoUDPChannel: encrypt packet[1]"), 1);

  // With encryption off the same frame goes out as it is.
  channel_->SetEncrypt(false);
  Send(MakeFrame("HEAD-8-BYTES", "now plain"), &to);
  ASSERT_TRUE(service.WaitForReceived(1));
  const auto received = service.Received();
  // Exactly one datagram arrived, so none of the three refused frames slipped out in clear.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].wire, MakeFrame("HEAD-8-BYTES", "now plain"));

  // A short key also drops what arrives encrypted.
  channel_->SetEncrypt(true);
  ZoCopyOnWriteBuffer sealed = ToBuffer(MakeFrame("HEAD-8-BYTES", "incoming"));
  // Sealed in place with the good key, outside the channel, which still holds the 9-byte key set
  // earlier.
  ASSERT_TRUE(QumoDatagramCipher::Encrypt(&sealed, kKeyBuffer, 8));
  ASSERT_TRUE(service.SendRaw(0, received[0].from, ToString(sealed)));
  // Has no known kind, so it is delivered without decryption. Arriving as the first delivery, it
  // shows that the sealed frame before it was dropped.
  ASSERT_TRUE(service.SendRaw(0, received[0].from, "marker"));
  ASSERT_TRUE(recorder_->WaitForDeliveries(1));
  EXPECT_EQ(recorder_->Deliveries()[0].bytes, "marker");
}

}  // namespace
}  // namespace zomirel
