/*
 * Runs the client's real QumoUDPChannel against a LoopbackService over loopback, and checks that
 * both sides derive the same key and read each other's frames and media. The steps depend on each
 * other: the service makes its key pair in Start, its public key is given to ECDHKey, and only
 * then can the client derive the shared key it hands to the channel. A second test checks
 * ServiceDatagramCipher alone, without sockets.
 */
#include "service/LoopbackService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_pb.h"
#include "qumo/src/Basic/ECDHKey.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "tests/service/ChannelRecorder.h"
#include "service/MediaPacket.h"

namespace zomirel::test {
namespace loopback_service_test {

// An information-server head: sequence, command, the message and, for key
// agreement, the client's public key in field 7.
std::string InfoHead(uint32_t sequence, uint32_t command, const ZoCopyOnWriteBuffer& public_key) {
  uint8_t bytes[128];
  PbBuffer head{bytes, sizeof(bytes), 0};
  PbEncoder_WriteUInt64Field(&head, 1, sequence);
  PbEncoder_WriteUInt64Field(&head, 2, command);
  PbEncoder_WriteBytesField(&head, 6, "OK", 2);
  // An empty key leaves field 7 out, as in the replies, so the head asks for no key agreement.
  if (!public_key.empty()) {
    PbEncoder_WriteBytesField(&head, 7, public_key.cdata(),
                              static_cast<uint32_t>(public_key.size()));
  }
  return std::string(reinterpret_cast<const char*>(bytes), head.position);
}

std::string BodyOf(const std::string& datagram) {
  // Serves frames and media alike, as the parser gives the body's place for both. It expects plain
  // text; on a wire copy it would return encrypted bytes.
  uint64_t length = 0;
  uint32_t offset = 0;
  ParseUdpPacket(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), &length,
                 &offset, nullptr, nullptr);
  return datagram.substr(offset, static_cast<size_t>(length));
}

class LoopbackServiceTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
    ASSERT_TRUE(looper_->Start());
  }
  void TearDown() override {
    // The server key is set on the class, not on an object, so it would otherwise carry over into
    // the next test.
    ECDHKey::SetServerPublicKey("");
    // The channel was given the looper, so it is let go before the looper stops.
    channel_.reset();
    looper_->Stop();
  }

  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<QumoUDPChannel> channel_;
};

TEST_P(LoopbackServiceTest, AgreesAKeyAndExchangesEncryptedFramesAndMediaBothWays) {
  LoopbackService::Options options;
  options.hosts = {GetParam()};
  LoopbackService service(options);
  // A machine without IPv6 cannot bind "::1"; that run is skipped, not failed.
  if (!service.Start()) GTEST_SKIP() << "cannot bind " << GetParam();
  service.SetFrameHandler([](const LoopbackService::Datagram& d, LoopbackService::Reply& reply) {
    // Answers only what it could decrypt, so a key mismatch shows up as a missing reply.
    if (d.decrypted) reply.SendFrame(InfoHead(9, 0x3002, {}), "reply to " + BodyOf(d.plain));
  });
  service.SetMediaHandler([](const LoopbackService::Datagram& d, LoopbackService::Reply& reply) {
    MediaPacketFields down;
    down.tiny_id = 99;
    down.stream_type = 2;
    down.body = "down: " + BodyOf(d.plain);
    if (d.decrypted) reply.SendMedia(ToString(MakeUdtV2(down)));
  });

  // Must come before GetECDHShareKey, which derives the shared key from the server key set here.
  ECDHKey::SetServerPublicKey(service.PublicKeyHex());
  ZoCopyOnWriteBuffer key;
  ZoCopyOnWriteBuffer public_key;
  ASSERT_EQ(GetECDHShareKey(&key, &public_key), 0);

  auto recorder = std::make_shared<ChannelRecorder>();
  channel_ = std::make_shared<QumoUDPChannel>(looper_, true);
  channel_->SetListener(recorder);
  channel_->SetEncrypt(true);
  // The tag length has to equal the one the service stores with the agreed key, or neither side
  // could open the other's datagrams.
  channel_->SetEncryptKey(key, ECDHKey::kAgreedKeyTagLength);
  channel_->Start();
  const sockaddr_storage server = service.SocketAddress(0);

  // The request that carries the public key is already encrypted with the
  // key it agrees.
  const std::string request = MakeFrame(InfoHead(9, 0x3001, public_key), "access list please");
  channel_->Send(ToBuffer(request), 9, 0, &server);
  // The record is written on the socket's thread, so Received() may still be empty until this
  // returns.
  ASSERT_TRUE(service.WaitForReceived(1));
  const LoopbackService::Datagram arrived = service.Received()[0];
  EXPECT_TRUE(arrived.agreed_key);
  ASSERT_TRUE(arrived.decrypted);
  EXPECT_EQ(arrived.plain, request);
  // The body must not be readable in the bytes that crossed the socket.
  EXPECT_EQ(arrived.wire.find("access list please"), std::string::npos);
  ASSERT_TRUE(service.ClientKey(arrived.from).has_value());
  // The service worked the key out from the public key in the frame; the key itself was never
  // sent.
  EXPECT_EQ(service.ClientKey(arrived.from)->key, ToString(key));

  ASSERT_TRUE(recorder->WaitForDeliveries(1));
  const auto reply = recorder->Deliveries()[0];
  EXPECT_EQ(reply.call, ChannelRecorder::Call::kPb);
  EXPECT_EQ(reply.bytes, MakeFrame(InfoHead(9, 0x3002, {}), "reply to access list please"));

  MediaPacketFields up;
  up.sequence = 3;
  up.tiny_id = 1234;
  up.stream_type = 2;
  up.body = "video payload";
  const std::string media = ToString(MakeUdtV3(up));
  channel_->Send(ToBuffer(media), 3, 0, &server);
  // The count runs from the service's start: the frame was the first, so the media packet is the
  // second, at index 1.
  ASSERT_TRUE(service.WaitForReceived(2));
  const LoopbackService::Datagram media_arrived = service.Received()[1];
  ASSERT_TRUE(media_arrived.decrypted);
  EXPECT_EQ(media_arrived.plain, media);
  // Encryption makes this packet exactly 8 bytes longer than its plain form.
  EXPECT_EQ(media_arrived.wire.size(), media.size() + 8);

  ASSERT_TRUE(recorder->WaitForDeliveries(2));
  const auto down = recorder->Deliveries()[1];
  EXPECT_EQ(down.call, ChannelRecorder::Call::kUdt);
  EXPECT_EQ(down.tiny_id, 99u);
  EXPECT_EQ(down.stream_type, 2u);
  // Shows the way there and back: the handler could put "down: " before the payload only after
  // decrypting it, and the client decrypted the answer.
  EXPECT_EQ(BodyOf(down.bytes), "down: video payload");
}

// Each address is a run of its own, with its own service and looper.
INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackServiceTest, ::testing::Values("127.0.0.1", "::1"));

TEST(ServiceDatagramCipherTest, RefusesFrameHeadsTooShortForTheIvAndOpensOnlyWithTheRightKey) {
  const SessionKey key{std::string(16, 'k'), 8};
  // A 5-byte head is refused, while the 11-byte head below is long enough to seal.
  EXPECT_FALSE(ServiceDatagramCipher::Seal(MakeFrame("short", "body"), key).has_value());
  const auto sealed = ServiceDatagramCipher::Seal(MakeFrame("eight+bytes", "body"), key);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(ServiceDatagramCipher::Open(*sealed, key), MakeFrame("eight+bytes", "body"));
  // A wrong key of the right length gives no value, not garbled text.
  EXPECT_FALSE(ServiceDatagramCipher::Open(*sealed, SessionKey{std::string(16, 'x'), 8}));
  // An empty body travels as it is.
  EXPECT_EQ(ServiceDatagramCipher::Open(MakeFrame("eight+bytes", ""), key),
            MakeFrame("eight+bytes", ""));
}

}  // namespace
}  // namespace zomirel::test
