/*
 * Drives the information-server protocol against a real process object, with a recorder as its
 * listener and a fake clock. A request helper hands a task to the recorder; its frame is parsed
 * back and checked, and a reply built by the mirror codec under that task's sequence goes straight
 * into the handlers. What the listener was told, what the process now holds and which tasks are
 * still pending then show the outcome. Replies find their request by sequence, so a test must send
 * before it can answer. The overload deadlines are process-wide, so the fixture clears them around
 * each test.
 */
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/util/zog_platform_util.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "service/InfoServerMirrorCodec.h"
#include "tests/service/ProtocolProcessRecorder.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProtocDecode.h"
#include "tests/support/TestHome.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace qumo_info_server_protocol_test {

using Protocol = QumoInfoServerProtocol;

constexpr uint32_t kAppId = 1400000001;
// The secrets are distinct readable texts, so that SecretsNeverReachTheLog can search the captured
// log for them one by one.
constexpr char kUserSig[] = "user-signature-secret";
constexpr char kIssuedToken[] = "issued-token-secret";
// The key travels as hex text: these 32 digits become the 16 raw bytes that the token record must
// hold.
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff";
constexpr char kAccessSig[] = "access-signature-secret";

using RecordingListener = test::ProtocolProcessRecorder;

// Holds the two decoded halves of a sent frame; the body stays raw bytes because list and
// configuration requests are decoded by different mirror functions.
struct SentFrame {
  InfoServerHead head;
  std::string body;
};

// The service's reading of a task's frame.
SentFrame Sent(const QumoSignalSendTask& task) {
  const ZoCopyOnWriteBuffer& packet = task.packet();
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in functions that return
  // void. A failed parse therefore does not stop the helper, and later mismatches may just follow
  // from it.
  EXPECT_EQ(kUdpPacketSignalFrame,
            ParseUdpPacket(packet, &body_length, &body_offset, nullptr, nullptr));
  const std::string bytes(reinterpret_cast<const char*>(packet.cdata()), packet.size());
  SentFrame sent;
  // The head has no offset of its own from the parser: it is the stretch from the fixed
  // kHeadOffset up to where the body starts.
  EXPECT_TRUE(test::MirrorDecodeInfoHead(
      std::string_view(bytes).substr(SignalFrame::kHeadOffset,
                                     body_offset - SignalFrame::kHeadOffset),
      &sent.head));
  sent.body = bytes.substr(body_offset, body_length);
  return sent;
}

// Takes head and body as ready bytes, so that a test can frame a body that does not decode.
ZoCopyOnWriteBuffer Frame(const std::string& head, const std::string& body) {
  ZoCopyOnWriteBuffer frame;
  EXPECT_TRUE(WriteSignalFrame(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                               reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame));
  return frame;
}

// The text follows the result, "OK" for 0 and "refused" otherwise, which lets tests tell the
// service's own words from texts made locally, such as "server overload".
InfoServerHead ReplyHead(uint32_t seq, uint32_t command = kCmdAccIpRsp, int32_t result = 0) {
  InfoServerHead head;
  head.uint32_seq = seq;
  head.uint32_sub_cmd = command;
  head.int32_result = result;
  head.bytes_msg = result == 0 ? "OK" : "refused";
  head.uint64_tinyid = 4242;
  return head;
}

// A complete successful reply; tests blank or extend single fields of it. The group id 777 differs
// from the 1234 the fixture requests, so a test can see which of the two the process ends up with.
AccIpRsp ListReply() {
  AccIpRsp reply;
  reply.bytes_sig = kAccessSig;
  Wn_Server access;
  access.ip = 0x0100007F;
  access.port = 9100;
  reply.rpt_servers = {access};
  reply.uint32_groupid = 777;
  reply.bytes_key = kKeyHex;
  reply.uint32_key_len = 16;
  reply.bytes_token = kIssuedToken;
  reply.uint32_token_valid = 3600;
  return reply;
}

class QumoInfoServerProtocolTest : public test::TestWithHome {
 protected:
  // The deadlines and the protocol's key-point module are static and outlive a test, so both are
  // set here before the process exists. pending_ is shared by the recorder and the process: tasks
  // handed on show up in it, and a test can see which of them a reply removed.
  void SetUp() override {
    Protocol::ClearOverloadDeadlines();
    Protocol::SetKeyPointModule(&key_points_);
    pending_ = std::make_shared<QumoSignalTaskList>();
    listener_ = std::make_shared<RecordingListener>(pending_);
    process_ = QumoProtocolProcess::Create(listener_, pending_,
                                           std::make_shared<QumoSignalTaskList>(), {});
    process_->setKeyPointModule(&key_points_);
    ClientInfo client;
    client.uint32_terminal_type = 8;
    client.uint32_sdk_version = 851;
    process_->setBasicInfo(kAppId, "alice", kUserSig, client);
    param_.uint32_roomid = 1234;
    param_.uint32_role = 20;
    param_.scene = 2;
    param_.solution = 1;
    param_.device_name = "dev";
    param_.os_version = "os";
    server_.ip = 0x0100007F;
    server_.port = 8000;
  }
  // key_points_ dies with the fixture, so the static pointer to it must be dropped here; deadlines
  // left set could refuse requests in a later test.
  void TearDown() override {
    Protocol::ClearOverloadDeadlines();
    Protocol::SetKeyPointModule(nullptr);
  }

  // A request to `server_`; the task it handed on, or null.
  std::shared_ptr<QumoSignalSendTask> RequestList(bool agree, uint32_t role = 20,
                                                  int* result = nullptr) {
    // The count taken before the call tells a new task from an old one: a refused request adds
    // none, and returning tasks.back() regardless would hand out the previous task.
    const size_t before = listener_->tasks.size();
    param_.uint32_role = role;
    ZoCopyOnWriteBuffer public_key;
    const std::string point(33, '\x03');
    // A non-empty public key is what selects the key agreement; left empty, the process's token is
    // used.
    if (agree) public_key.SetData(point.data(), point.size());
    const int rc = Protocol::requestACCIPandSign(*process_, param_, server_, public_key,
                                                 QumoEnv::getSignalPorts(), 5);
    if (result != nullptr) *result = rc;
    return listener_->tasks.size() > before ? listener_->tasks.back() : nullptr;
  }

  // Calls the handler for the head's sub command directly, so the dispatch in incommingFromSignal
  // is not exercised here. With closed false the frame's last byte is overwritten, which leaves
  // the lengths and the body intact.
  int Reply(const InfoServerHead& head, const std::string& body, bool closed = true) {
    ZoCopyOnWriteBuffer frame = Frame(test::MirrorEncodeInfoHead(head), body);
    if (!closed) frame[frame.size() - 1] = 0x00;
    return head.uint32_sub_cmd == kCmdQueryConfigRsp
               ? Protocol::handleResponseQueryConfig(*process_, frame, server_)
               : Protocol::handleResponseACCIPandSign(*process_, frame, server_);
  }
  int ReplyList(uint32_t seq, const AccIpRsp& reply = ListReply()) {
    return Reply(ReplyHead(seq), test::MirrorEncodeAccIpRsp(reply));
  }

  // Members are destroyed in reverse order, so the fixture lets go of process_ and listener_
  // before key_points_ and the clock. Keep the clock first and key_points_ ahead of process_,
  // which is given a pointer to it.
  test::FakeClock clock_;
  ZoCKeyPointReportModule key_points_;
  std::shared_ptr<QumoSignalTaskList> pending_;
  std::shared_ptr<RecordingListener> listener_;
  std::shared_ptr<QumoProtocolProcess> process_;
  EnterRoomParam param_;
  Wn_Server server_;
};

// Token and key agreement exclude each other. Although a token is stored for both passes, the pass
// with a public key must send an empty token and the user signature instead, and the token pass
// must leave the signature out. The context text on the task is how the reply is later held to
// issuing a key and token. The interval check relies on no interval having been persisted yet.
TEST_F(QumoInfoServerProtocolTest, ListRequestCarriesTokenOrPublicKeyWithSignature) {
  process_->setToken("stored-token");
  process_->setTinyId(99);
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree);
    auto task = RequestList(agree);
    ASSERT_NE(nullptr, task);
    const SentFrame sent = Sent(*task);
    EXPECT_EQ(task->sequence(), sent.head.uint32_seq);
    EXPECT_EQ(kCmdAccIpReq, sent.head.uint32_sub_cmd);
    EXPECT_EQ(99u, sent.head.uint64_tinyid);
    EXPECT_EQ(agree ? "" : "stored-token", sent.head.bytes_token);
    EXPECT_EQ(agree ? std::string(33, '\x03') : "", sent.head.bytes_public_key);
    AccIpReq body;
    ASSERT_TRUE(test::MirrorDecodeAccIpReq(sent.body, &body)) << test::Hex(sent.body);
    EXPECT_EQ(agree ? kUserSig : "", body.bytes_user_sig);
    EXPECT_EQ(kCmdAccIpReq, task->command_id());
    EXPECT_EQ(5u, task->retry_count());
    EXPECT_EQ(Protocol::kDefaultInfoIntervalMs, task->retry_interval_ms());
    EXPECT_EQ(QumoEnv::getSignalPorts(), task->port_list());
    EXPECT_EQ(agree ? Protocol::kKeyAgreementContext : "", task->GetRetryInfo().context);
    EXPECT_EQ(uint64_t(test::FakeClock::kStartUtcMs), task->GetRetryInfo().first);
  }
}

TEST_F(QumoInfoServerProtocolTest, ListRequestBodyTakesTheRoomParameters) {
  struct Case {
    const char* name;
    std::string str_roomid;
    uint8_t entry_flags;
    uint32_t groupid;
    uint32_t entry_flag;
  };
  // A named room sends its name and group id 0, even though param_ still holds 1234. The flags are
  // not copied through: 6 goes out as 1.
  const Case cases[] = {{"numeric room", "", 0, 1234, 0}, {"named room", "hall", 6, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    param_.str_roomid = c.str_roomid;
    param_.entry_flags = c.entry_flags;
    param_.str_privmap = "privmap";
    param_.room_type = 3;
    auto task = RequestList(true);
    ASSERT_NE(nullptr, task);
    AccIpReq body;
    ASSERT_TRUE(test::MirrorDecodeAccIpReq(Sent(*task).body, &body));
    EXPECT_EQ(kAppId, body.uint32_sdkappid);
    EXPECT_EQ(c.groupid, body.uint32_groupid);
    EXPECT_EQ(255u, body.uint32_value3);
    EXPECT_EQ("privmap", body.bytes_privmap);
    EXPECT_EQ(8u, body.uint32_terminal_type);
    EXPECT_EQ(4u, body.uint32_value6);
    EXPECT_EQ(851u, body.uint32_sdk_version);
    EXPECT_EQ(c.str_roomid, body.str_groupid);
    EXPECT_EQ(20u, body.uint32_role);
    EXPECT_EQ("alice", body.str_userid);
    EXPECT_EQ(2u, body.uint32_scene);
    EXPECT_EQ("dev", body.str_device_name);
    EXPECT_EQ(c.entry_flag, body.uint32_entry_flag);
    EXPECT_EQ(3u, body.uint32_room_type);
    // The request also stores the room and the device texts in the process. requestQueryConfig
    // takes no such parameters and reads them from there, so a list request that stopped storing
    // them would change later configuration queries.
    EXPECT_EQ(c.str_roomid, process_->stringRoomId());
    EXPECT_EQ(1234u, process_->roomId());
    EXPECT_EQ("dev", process_->clientInfo().str_device_name);
    EXPECT_EQ("os", process_->clientInfo().str_os_version);
  }
}

// The service's refusal reaches the listener with its own code and text. A refusal by the back-off
// repeats the role's code but has the local text and an empty server address, because no server
// was asked.
TEST_F(QumoInfoServerProtocolTest, OverloadReplyBlocksOnlyItsRoleForRetryAfter) {
  auto task = RequestList(true);
  InfoServerHead overload = ReplyHead(task->sequence(), kCmdAccIpRsp, -100533);
  overload.uint32_retry_after = 30;
  EXPECT_EQ(-1, Reply(overload, ""));
  ASSERT_EQ(1u, listener_->acc_ip.size());
  EXPECT_EQ(-100533, listener_->acc_ip[0].code);
  EXPECT_EQ("refused", listener_->acc_ip[0].msg);
  EXPECT_FALSE(listener_->acc_ip[0].reply.has_value());

  int rc = 0;
  EXPECT_EQ(nullptr, RequestList(true, 20, &rc));
  EXPECT_EQ(Protocol::kRefusedOverload, rc);
  ASSERT_EQ(2u, listener_->acc_ip.size());
  EXPECT_EQ(-100533, listener_->acc_ip[1].code);
  EXPECT_EQ("server overload", listener_->acc_ip[1].msg);
  EXPECT_EQ(0u, listener_->acc_ip[1].from.port);

  EXPECT_NE(nullptr, RequestList(true, 21, &rc));
  EXPECT_EQ(0, rc);
  // retry_after counts seconds, so 30 sets the deadline 30000 ms ahead. At 29999 ms the role is
  // still refused; at exactly 30000 ms it may send again, so the deadline itself is no longer
  // blocked.
  clock_.AdvanceMs(29999);
  EXPECT_EQ(nullptr, RequestList(true, 20));
  clock_.AdvanceMs(1);
  EXPECT_NE(nullptr, RequestList(true, 20));
}

TEST_F(QumoInfoServerProtocolTest, OverloadCodesSetTheirDeadlinesAndASuccessClearsThem) {
  struct Case {
    int32_t code;
    bool anchor;
    bool audience;
  };
  const Case cases[] = {{-100533, true, false},
                        {-100534, false, true},
                        {-100019, true, true},
                        {-100020, true, true},
                        {-100001, false, false}};
  // The heads below carry a retry_after of 10 seconds, and the clock stands still, so the deadline
  // is the start time plus 10000 ms.
  const uint64_t expected = test::FakeClock::kStartUtcMs + 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A deadline left from before is cleared by any reply.
    Protocol::SetOverloadDeadline(20, 1);
    Protocol::SetOverloadDeadline(21, 1);
    // A deadline of 1 ms is long past and cannot refuse this request, yet it is not 0, so its
    // clearing can be seen. Setting it also lifts the block on role 21 that the previous row may
    // have left; without that the request would be refused.
    auto task = RequestList(false, 21);
    ASSERT_NE(nullptr, task);
    InfoServerHead head = ReplyHead(task->sequence(), kCmdAccIpRsp, c.code);
    head.uint32_retry_after = 10;
    EXPECT_EQ(-1, Reply(head, ""));
    EXPECT_EQ(c.anchor ? expected : 0u, Protocol::OverloadDeadline(20));
    EXPECT_EQ(c.audience ? expected : 0u, Protocol::OverloadDeadline(21));
  }
  auto task = RequestList(false, 21);
  ASSERT_NE(nullptr, task);
  // The request was for role 21 but the deadline is set for role 20, which shows that a success
  // clears both roles and not just the one that asked.
  Protocol::SetOverloadDeadline(20, expected);
  EXPECT_EQ(0, ReplyList(task->sequence()));
  EXPECT_EQ(0u, Protocol::OverloadDeadline(20));
  EXPECT_EQ(0u, Protocol::OverloadDeadline(21));
}

// With a window of 120000 ms, a deadline 200000 ms ahead is ignored altogether, not shortened to
// the window, while one 119000 ms ahead still refuses. This keeps a wrong clock or an absurd value
// from locking a role out for long.
TEST_F(QumoInfoServerProtocolTest, DeadlineFarAheadIsIgnored) {
  Protocol::SetOverloadDeadline(20, test::FakeClock::kStartUtcMs + 200000);
  EXPECT_NE(nullptr, RequestList(true, 20));
  Protocol::SetOverloadDeadline(20, test::FakeClock::kStartUtcMs + 119000);
  EXPECT_EQ(nullptr, RequestList(true, 20));
}

// Parallel list requests race, and the first answer wins: it removes the other 0x3001 tasks but
// leaves the configuration query pending. The loser's reply then finds no task, so it is logged as
// late, returns 0 and reports neither a list nor a token.
TEST_F(QumoInfoServerProtocolTest, FirstListReplyDropsParallelRequestsAndLaterOnesAreLate) {
  test::LogCapture log;
  auto first = RequestList(true);
  server_.ip = 0x0200007F;
  auto second = RequestList(true);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(0, Protocol::requestQueryConfig(*process_, server_, 20, 2, 1));
  ASSERT_EQ(3u, pending_->size());

  // The reply claims to come from the second server, since server_ was changed above, yet it is
  // accepted: the sequence decides the match, not the address.
  EXPECT_EQ(0, ReplyList(first->sequence()));
  ASSERT_EQ(1u, pending_->size());
  EXPECT_EQ(kCmdQueryConfigReq, pending_->front()->command_id());
  ASSERT_EQ(1u, listener_->acc_ip.size());

  EXPECT_EQ(0, ReplyList(second->sequence()));
  EXPECT_EQ(1u, listener_->acc_ip.size());
  EXPECT_EQ(1u, listener_->tokens.size());
  const std::string late = "Signal: handleResponseACCIPandSign Error, The Packet is Timeout, seq:" +
                           std::to_string(second->sequence()) +
                           ", cmd:0x3002, from:" + server_.ToString();
  EXPECT_TRUE(log.Has(2, late));
}

// The handler has to turn the reply into a usable record: hex key to raw bytes, and validity to an
// absolute time in seconds, here the start time divided by 1000 plus 3600. The access servers are
// left out of the record and reach the listener through the list report alone.
TEST_F(QumoInfoServerProtocolTest, SuccessfulKeyAgreementIssuesTokenAndReportsListOnce) {
  auto task = RequestList(true);
  EXPECT_EQ(0, ReplyList(task->sequence()));

  ASSERT_EQ(1u, listener_->tokens.size());
  const TokenRecord& record = *listener_->tokens[0].record;
  EXPECT_EQ(0, listener_->tokens[0].code);
  EXPECT_EQ("OK", listener_->tokens[0].msg);
  EXPECT_EQ(kAppId, record.uint32_sdkappid);
  EXPECT_EQ("alice", record.str_identifier);
  EXPECT_EQ(16u, record.uint32_key_len);
  EXPECT_EQ(4242u, record.uint64_tinyid);
  EXPECT_EQ(test::FakeClock::kStartUtcMs / 1000 + 3600, record.uint64_expire_time);
  // The length 16 must be given, because the key starts with a zero byte and a plain C string
  // would end there.
  EXPECT_EQ(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
            record.bytes_key);
  EXPECT_EQ(kIssuedToken, record.bytes_token);
  EXPECT_TRUE(record.rpt_servers.empty());
  EXPECT_EQ(QumoEnv::getEnv(), record.uint32_env);

  EXPECT_EQ(kIssuedToken, process_->token());
  EXPECT_EQ(4242u, process_->tinyId());
  EXPECT_EQ(kAccessSig, process_->accessSignature());
  ASSERT_EQ(1u, listener_->acc_ip.size());
  EXPECT_EQ(0, listener_->acc_ip[0].code);
  EXPECT_EQ("OK", listener_->acc_ip[0].msg);
  ASSERT_TRUE(listener_->acc_ip[0].reply.has_value());
  EXPECT_EQ(ListReply(), *listener_->acc_ip[0].reply);
  // The numeric room keeps its id; a named room takes the service's.
  EXPECT_EQ(1234u, process_->roomId());
  // The process holds the first reply's signature, and with it a further list reply would report
  // nothing; reset() drops it, so the next request starts a fresh entry.
  process_->reset();
  param_.str_roomid = "hall";
  task = RequestList(true);
  EXPECT_EQ(0, ReplyList(task->sequence()));
  EXPECT_EQ(777u, process_->roomId());
}

// What counts as a failure depends on the request. On the token path the process already has its
// credentials, so a missing key only means that no record is reported. A key agreement has nothing
// to fall back on, so a missing key or a missing token alone is enough to fail it.
TEST_F(QumoInfoServerProtocolTest, IncompleteIssuesAreTokenlessOrAFailureByPath) {
  AccIpRsp no_key = ListReply();
  no_key.bytes_key.clear();

  // The token path: no record, but the list is accepted.
  auto task = RequestList(false);
  EXPECT_EQ(0, ReplyList(task->sequence(), no_key));
  EXPECT_TRUE(listener_->tokens.empty());
  ASSERT_EQ(1u, listener_->acc_ip.size());
  EXPECT_EQ(0, listener_->acc_ip[0].code);

  // A key agreement that issued nothing fails the entry instead of hanging.
  process_->reset();
  for (bool drop_key : {true, false}) {
    AccIpRsp reply = ListReply();
    (drop_key ? reply.bytes_key : reply.bytes_token).clear();
    task = RequestList(true);
    EXPECT_EQ(-1, ReplyList(task->sequence(), reply));
    EXPECT_TRUE(listener_->tokens.empty());
    EXPECT_EQ(Protocol::kErrTokenMissing, listener_->acc_ip.back().code);
    EXPECT_FALSE(listener_->acc_ip.back().reply.has_value());
    // The failed reply did bring an access signature, but it must not be kept: a held signature
    // would make the next list reply count as a repeat, and the entry could not recover.
    EXPECT_TRUE(process_->accessSignature().empty());
  }
}

// The held signature marks the list as already received. The reply still matches a pending task
// and returns 0, but it neither replaces the signature nor reports the list a second time.
TEST_F(QumoInfoServerProtocolTest, SecondListReplyWhileHoldingASignatureReportsNothing) {
  test::LogCapture log;
  process_->setAccessSignature("held");
  auto task = RequestList(false);
  EXPECT_EQ(0, ReplyList(task->sequence()));
  EXPECT_TRUE(listener_->acc_ip.empty());
  EXPECT_EQ("held", process_->accessSignature());
  EXPECT_EQ(
      1, log.CountPrefix(2, "Signal: handleResponseACCIPandSign, has recieved Acc ip. SUCC: seq:" +
                                std::to_string(task->sequence())));
}

// Only values from 100 to 10000 ms are persisted, both ends included; others leave the stored one
// alone. So 50 keeps the default 500, 100 is taken, 10001 keeps 100, 10000 is taken and 99 keeps
// 10000. From the second step on the process already holds a signature, so the rules must be
// applied even when the list itself is not reported again.
TEST_F(QumoInfoServerProtocolTest, RetryRuleForTheListIsPersistedOnlyInRange) {
  struct Case {
    uint32_t fixed_interval;
    uint32_t next_interval;
  };
  // Each step starts from what the previous one left persisted.
  const Case cases[] = {{50, 500}, {100, 100}, {10001, 100}, {10000, 10000}, {99, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed_interval);
    auto task = RequestList(false);
    AccIpRsp reply = ListReply();
    reply.msg_retry.uint32_default_interval = 400;
    // Two rules name 0x3001 and the first one counts, even when it is out of range: were the
    // second used, the next interval would be 300.
    reply.msg_retry.rpt_rules = {
        {0x2005, 0, {800, 400, 200}}, {0x3001, c.fixed_interval, {}}, {0x3001, 300, {}}};
    EXPECT_EQ(0, ReplyList(task->sequence(), reply));
    EXPECT_EQ(c.next_interval, RequestList(false)->retry_interval_ms());
    // The request sent just above to read the interval was never answered; clearing it keeps each
    // step to its own single task.
    pending_->clear();
  }
  uint32_t persisted = 0;
  zog_load_info_acc_interval(&persisted);
  EXPECT_EQ(10000u, persisted);
  // The process's table is the reply's.
  uint32_t count = 5;
  uint32_t interval = 500;
  // The rule for 0x2005 lists three intervals, which gives a count of 3 and 800 as the interval at
  // index 0. 0x2009 has no rule, so its interval is the table's default of 400.
  process_->getRetryParam(0x2005, count, interval, 0);
  EXPECT_EQ(3u, count);
  EXPECT_EQ(800u, interval);
  process_->getRetryParam(0x2009, count, interval, 0);
  EXPECT_EQ(400u, interval);
}

// The broken part comes after valid fields, so a handler that stored values while decoding would
// leave a signature or token behind. The whole body must decode before the process is touched. The
// task is removed all the same, so a malformed reply ends the request.
TEST_F(QumoInfoServerProtocolTest, MalformedBodiesAreReportedAsErrorsAndActOnNothing) {
  auto task = RequestList(true);
  // A server entry cut short after a good signature and token.
  const std::string body = test::MirrorEncodeAccIpRsp(ListReply()) + test::WireTag(2, 2) +
                           test::WireVarint(4) + test::Bytes({0x08});
  EXPECT_EQ(-1, Reply(ReplyHead(task->sequence()), body));
  ASSERT_EQ(1u, listener_->acc_ip.size());
  EXPECT_EQ(QumoProtocolProcess::kErrMalformedReply, listener_->acc_ip[0].code);
  EXPECT_TRUE(listener_->tokens.empty());
  EXPECT_TRUE(process_->accessSignature().empty());
  EXPECT_TRUE(process_->token().empty());
  EXPECT_TRUE(pending_->empty());

  ASSERT_EQ(0, Protocol::requestQueryConfig(*process_, server_, 20, 2, 1));
  const uint32_t seq = listener_->tasks.back()->sequence();
  // Here the outer field is complete, but its content is a lone tag byte with no value, so the
  // error lies inside the nested message and must still fail the whole body.
  EXPECT_EQ(-1, Reply(ReplyHead(seq, kCmdQueryConfigRsp), test::WireLen(4, test::Bytes({0x08}))));
  ASSERT_EQ(1u, listener_->configs.size());
  EXPECT_EQ(QumoProtocolProcess::kErrMalformedReply, listener_->configs[0].code);
  EXPECT_FALSE(listener_->configs[0].reply.has_value());
}

// The -1 for a bad closing byte comes after the listener has been told, so a caller must not take
// it to mean that nothing was reported; reporting again on -1 would tell the listener twice.
TEST_F(QumoInfoServerProtocolTest, ClosingByteIsCheckedAfterTheReplyIsHandled) {
  auto task = RequestList(false);
  EXPECT_EQ(-1, Reply(ReplyHead(task->sequence()), test::MirrorEncodeAccIpRsp(ListReply()),
                      /*closed=*/false));
  EXPECT_EQ(1u, listener_->acc_ip.size());

  ASSERT_EQ(0, Protocol::requestQueryConfig(*process_, server_, 20, 2, 1));
  const uint32_t seq = listener_->tasks.back()->sequence();
  EXPECT_EQ(-1, Reply(ReplyHead(seq, kCmdQueryConfigRsp),
                      test::MirrorEncodeQueryConfigRsp(QueryConfigRsp()), /*closed=*/false));
  EXPECT_EQ(1u, listener_->configs.size());
}

TEST_F(QumoInfoServerProtocolTest, QueryConfigRoundTrip) {
  process_->setToken("stored-token");
  process_->setTinyId(55);
  process_->setRoomId(1234);
  process_->setClientTexts("dev", "os");
  server_.port = 9000;
  // Role, scene and solution are 21, 2 and 1, three different values, so that swapping two of them
  // on the way into the body would show in the comparison below.
  ASSERT_EQ(0, Protocol::requestQueryConfig(*process_, server_, 21, 2, 1));
  const auto task = listener_->tasks.back();
  EXPECT_EQ(kCmdQueryConfigReq, task->command_id());
  EXPECT_EQ(3u, task->retry_count());
  EXPECT_EQ(500u, task->retry_interval_ms());
  EXPECT_EQ(9000u, task->NextServer().port);
  const SentFrame sent = Sent(*task);
  EXPECT_EQ("stored-token", sent.head.bytes_token);
  EXPECT_EQ(55u, sent.head.uint64_tinyid);
  EXPECT_TRUE(sent.head.bytes_public_key.empty());
  QueryConfigReq body;
  ASSERT_TRUE(test::MirrorDecodeQueryConfigReq(sent.body, &body));
  EXPECT_EQ((QueryConfigReq{kAppId, 1234, "alice", 8, 851, 2, 21, 1, "dev", "os"}), body);

  QueryConfigRsp config;
  config.msg_log_upload.uint32_auto_upload = 1;
  // A value above 32 bits, which would come back as 0 if the field were narrowed anywhere on the
  // way.
  config.msg_audio.low_latency_samplerate_block_time = 1ull << 35;
  EXPECT_EQ(0, Reply(ReplyHead(task->sequence(), kCmdQueryConfigRsp),
                     test::MirrorEncodeQueryConfigRsp(config)));
  ASSERT_EQ(1u, listener_->configs.size());
  EXPECT_EQ(0, listener_->configs[0].code);
  // value_or makes a missing reply compare as a default config, which differs from this one, so
  // the check fails instead of reading an empty optional.
  EXPECT_EQ(config, listener_->configs[0].reply.value_or(QueryConfigRsp()));

  // An error reply, then a late one.
  ASSERT_EQ(0, Protocol::requestQueryConfig(*process_, server_, 21, 2, 1));
  const uint32_t seq = listener_->tasks.back()->sequence();
  EXPECT_EQ(-1, Reply(ReplyHead(seq, kCmdQueryConfigRsp, -4001), ""));
  ASSERT_EQ(2u, listener_->configs.size());
  EXPECT_EQ(-4001, listener_->configs[1].code);
  EXPECT_EQ("refused", listener_->configs[1].msg);
  // The error reply already consumed the task, so the same sequence is now late: 0 is returned and
  // nothing is reported.
  EXPECT_EQ(0, Reply(ReplyHead(seq, kCmdQueryConfigRsp), ""));
  EXPECT_EQ(2u, listener_->configs.size());
}

TEST_F(QumoInfoServerProtocolTest, IncomingFramesAreDispatchedBySubCommand) {
  test::LogCapture log;
  auto task = RequestList(false);
  // Not a frame: ignored without a word.
  ZoCopyOnWriteBuffer junk;
  junk.SetData("\x07junk", 5);
  EXPECT_EQ(0, Protocol::incommingFromSignal(*process_, junk, server_));
  // Lengths beyond the datagram.
  ZoCopyOnWriteBuffer cut = Frame(test::MirrorEncodeInfoHead(ReplyHead(task->sequence())), "");
  // The length fields inside the frame stay as written, so after the cut they point 3 bytes past
  // the end.
  cut.SetSize(cut.size() - 3);
  EXPECT_EQ(0, Protocol::incommingFromSignal(*process_, cut, server_));
  // Another sub command.
  const ZoCopyOnWriteBuffer other =
      Frame(test::MirrorEncodeInfoHead(ReplyHead(task->sequence(), 0x3005)), "");
  EXPECT_EQ(0, Protocol::incommingFromSignal(*process_, other, server_));
  // The log writes sub commands in decimal: 12293 is 0x3005, and 12290 below is 0x3002.
  EXPECT_TRUE(log.Has(2, "Signal: incommingFromACC head_type ERROR, 12293"));
  EXPECT_TRUE(listener_->acc_ip.empty());
  // None of the rejected frames may consume the task, although the last two carried its sequence;
  // otherwise the genuine reply that follows would be late.
  EXPECT_EQ(1u, pending_->size());

  const ZoCopyOnWriteBuffer reply = Frame(test::MirrorEncodeInfoHead(ReplyHead(task->sequence())),
                                          test::MirrorEncodeAccIpRsp(ListReply()));
  EXPECT_EQ(0, Protocol::incommingFromSignal(*process_, reply, server_));
  EXPECT_TRUE(log.Has(2, "Signal: incommingFromACC uint32_sub_cmd:12290"));
  EXPECT_EQ(1u, listener_->acc_ip.size());
}

// No server is involved: the record goes to the listener unchanged, and its tiny id and token land
// in the process, where later request heads take them from.
TEST_F(QumoInfoServerProtocolTest, TokenStepReportsTheStoredRecordAtOnce) {
  TokenRecord stored;
  stored.uint64_tinyid = 31;
  stored.bytes_token = "stored";
  stored.bytes_key = std::string(16, 'k');
  EXPECT_EQ(0, Protocol::requestToken(*process_, stored));
  EXPECT_EQ(31u, process_->tinyId());
  EXPECT_EQ("stored", process_->token());
  ASSERT_EQ(1u, listener_->tokens.size());
  EXPECT_EQ(0, listener_->tokens[0].code);
  EXPECT_EQ("OK", listener_->tokens[0].msg);
  EXPECT_EQ(stored, *listener_->tokens[0].record);
}

TEST_F(QumoInfoServerProtocolTest, RequestsTooLargeForTheirBufferAreRefusedNotCut) {
  // Both request bodies carry the user id, so one oversized id makes both builders refuse. Each
  // refusal is reported through its own callback, list or configuration, and no task is handed on.
  process_->setBasicInfo(kAppId, std::string(2100, 'u'), kUserSig, ClientInfo());
  int rc = 0;
  EXPECT_EQ(nullptr, RequestList(true, 20, &rc));
  EXPECT_EQ(Protocol::kRefusedTooLarge, rc);
  ASSERT_EQ(1u, listener_->acc_ip.size());
  EXPECT_EQ(Protocol::kErrRequestTooLarge, listener_->acc_ip[0].code);
  EXPECT_EQ(Protocol::kRefusedTooLarge, Protocol::requestQueryConfig(*process_, server_, 20, 2, 1));
  ASSERT_EQ(1u, listener_->configs.size());
  EXPECT_EQ(Protocol::kErrRequestTooLarge, listener_->configs[0].code);
  EXPECT_TRUE(listener_->tasks.empty());
}

TEST_F(QumoInfoServerProtocolTest, SecretsNeverReachTheLog) {
  test::LogCapture log;
  process_->setToken("stored-token-secret");
  auto task = RequestList(false);
  ReplyList(task->sequence());
  Protocol::requestQueryConfig(*process_, server_, 20, 2, 1);
  // The second round takes the key agreement path, the one that puts the user signature on the
  // wire, so both kinds of request and reply have had their chance to log.
  task = RequestList(true);
  ReplyList(task->sequence());
  // Without this the checks below would pass on an empty log and prove nothing.
  ASSERT_FALSE(log.Lines().empty());
  for (const char* secret : {kUserSig, kIssuedToken, kKeyHex, kAccessSig, "stored-token-secret"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
  EXPECT_TRUE(log.Contains("token:" + Protocol::SecretText(kIssuedToken)));
  EXPECT_EQ("len:0", Protocol::SecretText(""));
  // rfind with position 0 matches only at the start, so this is a prefix test. The token has 19
  // characters; the digest digits after the prefix are left unchecked.
  EXPECT_EQ(0u, Protocol::SecretText(kIssuedToken).rfind("len:19 md5:", 0));
}

}  // namespace
}  // namespace zomirel
