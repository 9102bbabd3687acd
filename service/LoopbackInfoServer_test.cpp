/*
 * Runs the loopback information server against the real client protocol code, over UDP on a
 * private 127.x address. The fixture starts the server and points the process-wide environment,
 * server key and overload state at it, so it must be in place before a client builds a request. A
 * request call leaves a task with the recording listener; the client then sends that task's packet
 * on its own channel, waits for the answer and feeds it back into the protocol process. The tests
 * compare what the listener heard with what the server decoded. They cover key agreement followed
 * by a configuration query, reuse of a stored token, refusal of an unknown one, and the back-off
 * after an overload.
 */
#include "service/LoopbackInfoServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ServiceConfig.h"
#include "qumo/src/Basic/ECDHKey.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "tests/service/ChannelRecorder.h"
#include "tests/service/ProtocolProcessRecorder.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {
namespace loopback_info_server_test {

using Protocol = QumoInfoServerProtocol;

// A loopback address of its own for each run, so that runs in parallel do
// not fight over the fixed signaling ports.
std::string PrivateLoopbackHost() {
  std::mt19937 draw(std::random_device{}() ^ static_cast<uint32_t>(getpid()));
  return "127." + std::to_string(1 + draw() % 254) + "." + std::to_string(draw() % 256) + "." +
         std::to_string(1 + draw() % 254);
}

// One client: its protocol process and an information channel to the
// loopback server, driven from the test thread.
class Client {
 public:
  // The key and its length must match how the request will identify itself: the agreed key for a
  // request with a public key, the token's key for one with a token.
  Client(std::shared_ptr<IOLooper> looper, const ZoCopyOnWriteBuffer& key, uint32_t key_length)
      : pending_(std::make_shared<QumoSignalTaskList>()),
        listener_(std::make_shared<ProtocolProcessRecorder>(pending_)),
        frames_(std::make_shared<ChannelRecorder>()),
        process_(QumoProtocolProcess::Create(listener_, pending_,
                                             std::make_shared<QumoSignalTaskList>(), {})),
        channel_(std::make_shared<QumoUDPChannel>(looper, true)) {
    ClientInfo info;
    info.uint32_terminal_type = 8;
    info.uint32_sdk_version = 851;
    process_->setBasicInfo(1400000001, "alice", "alice-sig", info);
    process_->setKeyPointModule(&key_points_);
    // The listener and the key go in before Start(), so the channel never runs without a receiver
    // or with encryption unset.
    channel_->SetListener(frames_);
    channel_->SetEncrypt(true);
    channel_->SetEncryptKey(key, key_length);
    channel_->Start();
  }
  ~Client() { channel_->Close(); }

  // Sends the last task handed on to its next destination and hands the
  // answer, if one comes, to the process.
  bool SendLastTaskAndReceive() {
    if (listener_->tasks.empty()) return false;
    const auto task = listener_->tasks.back();
    const Wn_Server to = task->NextServer();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &to.ip, text, sizeof(text));
    const sockaddr_storage address = MakeSocketAddress(text, static_cast<uint16_t>(to.port));
    // Counted before sending: a loopback answer can arrive at once, and a count taken afterwards
    // might include it. With two deliveries seen, the wait is for a third, read at index 2.
    const size_t seen = frames_->Deliveries().size();
    channel_->Send(task->packet(), task->sequence(), 0, &address);
    if (!frames_->WaitForDeliveries(seen + 1)) return false;
    const auto delivery = frames_->Deliveries()[seen];
    Wn_Server from;
    QumoEnv::toServer(reinterpret_cast<const sockaddr*>(&delivery.from), &from);
    // The port is the one the task named, in the task's own form; just the address comes from the
    // delivery.
    from.port = to.port;
    const ZoCopyOnWriteBuffer frame(delivery.bytes.data(), delivery.bytes.size());
    Protocol::incommingFromSignal(*process_, frame, from);
    return true;
  }

  QumoProtocolProcess& process() { return *process_; }
  ProtocolProcessRecorder& listener() { return *listener_; }
  QumoUDPChannel& channel() { return *channel_; }

 private:
  // Declared first and so destroyed last, because the process is handed its bare address.
  ZoCKeyPointReportModule key_points_;
  // Must stay ahead of listener_ and process_: members are built in declaration order, and both
  // are built from this list.
  std::shared_ptr<QumoSignalTaskList> pending_;
  std::shared_ptr<ProtocolProcessRecorder> listener_;
  std::shared_ptr<ChannelRecorder> frames_;
  std::shared_ptr<QumoProtocolProcess> process_;
  std::shared_ptr<QumoUDPChannel> channel_;
};

class LoopbackInfoServerTest : public TestWithHome {
 protected:
  void SetUp() override {
    // Overload deadlines outlive a test. One left by the overload test would make later list
    // requests be refused without being sent.
    Protocol::ClearOverloadDeadlines();
    // Each attempt draws a new address, as another process may hold the ports on the last one.
    // After five failures server_ stays null and the test is skipped.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      LoopbackInfoServer::Options options;
      options.hosts = {PrivateLoopbackHost()};
      auto server = std::make_unique<LoopbackInfoServer>(options);
      if (server->Start()) {
        server_ = std::move(server);
        host_ = options.hosts[0];
      }
    }
    if (!server_) GTEST_SKIP() << "no loopback address with free signaling ports";
    AccIpRsp list;
    list.bytes_sig = "access-sig";
    Wn_Server access;
    // The address bytes are in network order in memory: on a little-endian machine 0x0100007F is
    // stored as 7F 00 00 01, which is 127.0.0.1. The port below is a plain number.
    access.ip = 0x0100007F;
    access.port = 9100;
    list.rpt_servers = {access};
    // Differs from the room id 1234 that the client asks for, so a check can tell the reply's
    // value from the request's.
    list.uint32_groupid = 4321;
    server_->SetListReply(list);
    // The information servers come from the environment table, as in a room
    // entry.
    QumoEnv::SetServiceConfig(
        platform::ServiceConfig::FromText(server_->EnvironmentConfig("release", "")));
    param_.uint32_roomid = 1234;
    param_.uint32_role = 20;
    looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
    ASSERT_TRUE(looper_->Start());
    ECDHKey::SetServerPublicKey(server_->PublicKeyHex());
  }
  // Also runs after a skip, when looper_ is still null. Clients are locals of the test bodies, so
  // their channels have closed before the looper stops.
  void TearDown() override {
    ECDHKey::SetServerPublicKey("");
    QumoEnv::SetServiceConfig(nullptr);
    Protocol::ClearOverloadDeadlines();
    if (looper_) looper_->Stop();
  }

  Wn_Server InfoServer() {
    const auto defaults = QumoEnv::getSignalDefaultIp();
    EXPECT_EQ(1u, defaults.size());
    return defaults.empty() ? Wn_Server() : defaults[0];
  }

  // A key agreement with the server; the client that made it.
  std::unique_ptr<Client> Agree() {
    // Both halves must come from the same call: the channel seals with the key, while the request
    // carries the public key from which the server derives the same one.
    ZoCopyOnWriteBuffer key;
    ZoCopyOnWriteBuffer public_key;
    EXPECT_EQ(0, GetECDHShareKey(&key, &public_key));
    auto client = std::make_unique<Client>(looper_, key, ECDHKey::kAgreedKeyTagLength);
    EXPECT_EQ(0, Protocol::requestACCIPandSign(client->process(), param_, InfoServer(), public_key,
                                               QumoEnv::getSignalPorts(), 5));
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. The
    // client comes back even after a failure, so callers check what its listener heard.
    EXPECT_TRUE(client->SendLastTaskAndReceive());
    return client;
  }

  std::unique_ptr<LoopbackInfoServer> server_;
  std::string host_;
  std::shared_ptr<IOLooper> looper_;
  EnterRoomParam param_;
};

TEST_F(LoopbackInfoServerTest, KeyAgreementIssuesATokenThenTheQueryRunsOnTheIssuedKey) {
  QueryConfigRsp config;
  config.msg_log_upload.uint32_auto_upload = 1;
  config.msg_audio.aec_level = 2;
  server_->SetQueryConfigReply(config);

  auto client = Agree();
  ProtocolProcessRecorder& heard = client->listener();
  ASSERT_EQ(1u, heard.tokens.size());
  const TokenRecord record = *heard.tokens[0].record;
  EXPECT_EQ(16u, record.bytes_key.size());
  EXPECT_EQ(LoopbackInfoServer::kIssuedKeyLength, record.uint32_key_len);
  ASSERT_EQ(1u, heard.acc_ip.size());
  EXPECT_EQ(0, heard.acc_ip[0].code);
  ASSERT_TRUE(heard.acc_ip[0].reply.has_value());
  EXPECT_EQ(4321u, heard.acc_ip[0].reply->uint32_groupid);
  EXPECT_EQ(1u, heard.acc_ip[0].reply->rpt_servers.size());

  ASSERT_EQ(1u, server_->Requests().size());
  const auto list_request = server_->Requests()[0];
  ASSERT_TRUE(list_request.body_read);
  EXPECT_EQ(33u, list_request.head.bytes_public_key.size());
  EXPECT_EQ("alice-sig", list_request.acc_ip.bytes_user_sig);
  EXPECT_EQ(1234u, list_request.acc_ip.uint32_groupid);
  EXPECT_EQ(host_, list_request.host);
  EXPECT_EQ(8000, list_request.port);

  // As the signaling client does once the token arrived.
  client->channel().SetEncryptKey(
      ZoCopyOnWriteBuffer(record.bytes_key.data(), record.bytes_key.size()), record.uint32_key_len);
  Wn_Server query_server = InfoServer();
  query_server.port = LoopbackInfoServer::kQueryConfigPort;
  ASSERT_EQ(0, Protocol::requestQueryConfig(client->process(), query_server, 20, 2, 1));
  ASSERT_TRUE(client->SendLastTaskAndReceive());
  ASSERT_EQ(1u, heard.configs.size());
  EXPECT_EQ(0, heard.configs[0].code);
  // A missing reply is compared as a default QueryConfigRsp instead of being dereferenced.
  EXPECT_EQ(config, heard.configs[0].reply.value_or(QueryConfigRsp()));

  // Index 0 is the list request, so the query is at 1. It must identify itself by the issued token
  // and tiny id.
  const auto query = server_->Requests()[1];
  ASSERT_TRUE(query.body_read);
  EXPECT_EQ(record.bytes_token, query.head.bytes_token);
  EXPECT_EQ(record.uint64_tinyid, query.head.uint64_tinyid);
  EXPECT_EQ(LoopbackInfoServer::kQueryConfigPort, query.port);
}

TEST_F(LoopbackInfoServerTest, StoredTokenIsAcceptedAndUnknownTokensAreRefused) {
  // The record is copied out because the client that Agree() returns is gone at the end of this
  // statement. at(0) throws if no token was issued.
  const TokenRecord record = *Agree()->listener().tokens.at(0).record;

  // A later entry: the stored token and its key, no agreement.
  Client reuse(looper_, ZoCopyOnWriteBuffer(record.bytes_key.data(), record.bytes_key.size()),
               record.uint32_key_len);
  // Gives the process the stored token before the list request is built; with the empty public key
  // below, the token is what identifies the client.
  Protocol::requestToken(reuse.process(), record);
  ASSERT_EQ(0, Protocol::requestACCIPandSign(reuse.process(), param_, InfoServer(),
                                             ZoCopyOnWriteBuffer(), QumoEnv::getSignalPorts(), 5));
  ASSERT_TRUE(reuse.SendLastTaskAndReceive());
  const auto request = server_->Requests().back();
  EXPECT_TRUE(request.body_read);
  EXPECT_EQ(record.bytes_token, request.head.bytes_token);
  EXPECT_TRUE(request.head.bytes_public_key.empty());
  // Unlike the key agreement, which sent "alice-sig", a request with a token leaves the user
  // signature out.
  EXPECT_TRUE(request.acc_ip.bytes_user_sig.empty());
  ASSERT_EQ(1u, reuse.listener().acc_ip.size());
  EXPECT_EQ(0, reuse.listener().acc_ip[0].code);

  Client stranger(looper_, ZoCopyOnWriteBuffer(std::string(16, 'x').data(), 16), 16);
  stranger.process().setToken("never-issued");
  ASSERT_EQ(0, Protocol::requestACCIPandSign(stranger.process(), param_, InfoServer(),
                                             ZoCopyOnWriteBuffer(), QumoEnv::getSignalPorts(), 5));
  // A refusal is still an answer, so this returns true; the error shows in the code the listener
  // gets.
  ASSERT_TRUE(stranger.SendLastTaskAndReceive());
  ASSERT_EQ(1u, stranger.listener().acc_ip.size());
  EXPECT_EQ(LoopbackInfoServer::kErrTokenInvalid, stranger.listener().acc_ip[0].code);
  EXPECT_EQ(LoopbackInfoServer::kTokenInvalidText, stranger.listener().acc_ip[0].msg);
}

TEST_F(LoopbackInfoServerTest, InjectedOverloadStartsTheBackOff) {
  // Fails one request, the default count, with a retry-after of 30 seconds.
  server_->FailNext(kCmdAccIpReq, -100533, "server overload", 30);
  const uint64_t before = zof_getutctick();
  auto client = Agree();
  const uint64_t after = zof_getutctick();
  ASSERT_EQ(1u, client->listener().acc_ip.size());
  EXPECT_EQ(-100533, client->listener().acc_ip[0].code);
  EXPECT_TRUE(client->listener().tokens.empty());
  // The deadline is in milliseconds and starts somewhere between the two clock readings. With
  // readings of 1000000 and 1000040 it must lie from 1030000 to 1030040.
  EXPECT_GE(Protocol::OverloadDeadline(20), before + 30000);
  EXPECT_LE(Protocol::OverloadDeadline(20), after + 30000);
  // The deadline belongs to the value 20, set as the role in SetUp(); 21 has none.
  EXPECT_EQ(0u, Protocol::OverloadDeadline(21));
  EXPECT_EQ(Protocol::kRefusedOverload,
            Protocol::requestACCIPandSign(client->process(), param_, InfoServer(),
                                          ZoCopyOnWriteBuffer(), QumoEnv::getSignalPorts(), 5));
  // Still just the failed request: the second was refused inside the client and never reached the
  // server.
  EXPECT_EQ(1u, server_->Requests().size());
}

}  // namespace
}  // namespace zomirel::test
