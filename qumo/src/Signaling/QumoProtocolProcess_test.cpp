/*
 * Drives a QumoProtocolProcess without a network: requests go to a recording listener, while
 * replies and pushes are built as frames and fed straight back in. The recorder and the process
 * share two task lists, so a reply can find the tracked request it answers by sequence number.
 * Frames in both directions pass through the mirror codecs, which let a test check single head and
 * body fields. Round-trip figures are exact because the tests work on a fake clock and move it
 * themselves. Tests of pushes enter the room first, so that room numbers match, and custom-message
 * tests also need a running looper, since their results arrive on its thread.
 */
#include "qumo/src/Signaling/QumoProtocolProcess.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "service/MediaPacket.h"
#include "service/SignalMirrorCodec.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_protocol_process_test {

using test::FakeClock;
using test::LogCapture;

// These four values are stamped on the frames the tests build and expected again in what the
// process sends. They differ from one another, so a mixed-up field shows as a mismatch.
constexpr uint32_t kAppId = 1400000123;
constexpr uint64_t kTinyId = 77;
constexpr uint32_t kRoomNum = 5005;
constexpr uint32_t kLocationId = 9;

// Four distinct texts, so a failing log check names the one that leaked. kUserSig is handed to
// each process that Make builds; the log test sets the token and the access signature itself.
const char* kToken = "TOKEN-SECRET-123";
const char* kAccessSig = "ACCSIG-SECRET-456";
const char* kUserSig = "USERSIG-SECRET-789";
const char* kLinkSig = "LINKSIG-SECRET-000";

// "Name(a,b,...)" with pointers as "rec" or "null"; one line per listener call.
std::string Call(const std::string& name, const std::vector<std::string>& args) {
  std::string text = name + "(";
  // Only the first argument goes without a comma, and an empty argument still keeps its place. A
  // failed custom command with an empty result therefore reads "SendCustomJsonCMD(-77,,ctx-1)",
  // with two commas in a row.
  for (size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + args[i];
  return text + ")";
}
// Taking int64_t lets signed codes and unsigned 32-bit counts share one helper: -77 stays "-77",
// and a large uint32_t doesn't turn negative.
std::string S(int64_t value) { return std::to_string(value); }
std::string P(const void* pointer) { return pointer ? "rec" : "null"; }

// Records every call; queues tracked tasks the way the send queue does, so
// that replies can be matched.
class Recorder : public QumoProtocolProcessListener {
 public:
  // Both lists must be the same objects the process was created with. With separate lists the
  // process would find no task for a reply and treat it as timed out.
  Recorder(std::shared_ptr<QumoSignalTaskList> pending, std::shared_ptr<QumoSignalTaskList> serial)
      : pending_(std::move(pending)), serial_(std::move(serial)) {}

  // One text per listener call, in order of arrival, so comparing the whole vector also proves
  // that nothing else was called.
  std::vector<std::string> calls;
  // Holds one-off packets and the packets of tracked tasks alike, in sending order. Its size
  // therefore tells how many frames a step produced, whichever road they took.
  std::vector<ZoCopyOnWriteBuffer> packets;
  // Tracked requests only. A request that shows up in packets but not here was sent once, with no
  // retry behind it.
  std::vector<std::shared_ptr<QumoSignalSendTask>> tasks;
  std::optional<ACC_C2S_Rsp_EnterRoom> enter;
  uint32_t rtt = 0;
  // Copies of the pushed records, so a test can read them after the callback has returned. A null
  // push is noted in calls but adds nothing here.
  std::vector<ACC_S2C_Req_QoS_Push> qos;

  void onRequestACCIP(int32_t c, const std::string& m, const AccIpRsp* r,
                      const Wn_Server&) override {
    calls.push_back(Call("ACCIP", {S(c), m, P(r)}));
  }
  void onRequestEnterRoom(int32_t c, const std::string& m, const ACC_C2S_Rsp_EnterRoom* r,
                          const Wn_Server&) override {
    calls.push_back(Call("EnterRoom", {S(c), m, P(r)}));
    if (r) enter = *r;
  }
  // The seat type belongs to the request: the video-seat row of the command table stores 4 in the
  // task and expects 4 back on failure as well as on success.
  void onRequestVideoSeat(int32_t c, const std::string& m, uint32_t t) override {
    calls.push_back(Call("VideoSeat", {S(c), m, S(t)}));
  }
  void onRequestVideoData(int32_t c, const std::string& m) override {
    calls.push_back(Call("VideoData", {S(c), m}));
  }
  void onRequestHeartBeat(int32_t c, const std::string& m, uint32_t rtt_ms,
                          const ACC_C2S_Rsp_HeartBeat* r) override {
    calls.push_back(Call("HeartBeat", {S(c), m, S(rtt_ms), P(r)}));
    rtt = rtt_ms;
  }
  void onRequestStatusReport(int32_t c, const std::string& m, const StatusReportRes* r) override {
    calls.push_back(Call("StatusReport", {S(c), m, P(r)}));
  }
  void onRequestChangeAbility(int32_t c, const std::string& m,
                              const ACC_C2S_Rsp_ChangeAbility* r) override {
    calls.push_back(Call("ChangeAbility", {S(c), m, P(r)}));
  }
  // Only the length of the list is recorded, which is enough because the listener's contract says
  // it is empty: the expected text ends in 0.
  void onRequestIFrame(int32_t c, const std::string& m, const std::vector<StreamKey>& l) override {
    calls.push_back(Call("IFrame", {S(c), m, S(l.size())}));
  }
  void onRequestSendRpsAck(int32_t c, const std::string& m, const std::vector<RpsAck>& l) override {
    calls.push_back(Call("SendRpsAck", {S(c), m, S(l.size())}));
  }
  void onRequestQuitRoom(int32_t c, const std::string& m) override {
    calls.push_back(Call("QuitRoom", {S(c), m}));
  }
  void onRequestARQ(int32_t c, const std::string& m, const ACC_C2S_Rsp_ARQ* r) override {
    calls.push_back(Call("ARQ", {S(c), m, P(r)}));
  }
  void onReceiveQosPush(int32_t c, const std::string& m, const ACC_S2C_Req_QoS_Push* p) override {
    calls.push_back(Call("QosPush", {S(c), m, P(p)}));
    if (p) qos.push_back(*p);
  }
  // A missing record is written as "null" and an empty user list as "0", so the tests can tell a
  // push without a body from one that names nobody.
  void onReceiveUserListPush(int32_t c, const std::string& m,
                             const ACC_S2C_Req_UserList_Push* p) override {
    calls.push_back(Call("UserListPush", {S(c), m, p ? S(p->rpt_msg_user_list.size()) : "null"}));
  }
  void onReceiveRPSACKPush(int32_t c, const std::string& m, const std::vector<RpsAck>& l) override {
    calls.push_back(Call("RPSACKPush", {S(c), m, S(l.size())}));
  }
  void onReceiveIFramePush(int32_t c, const std::string& m,
                           const std::vector<StreamKey>& l) override {
    calls.push_back(Call("IFramePush", {S(c), m, S(l.size())}));
  }
  void onReceiveARQPush(int32_t c, const std::string& m, uint32_t seq,
                        const ACC_S2C_Req_ARQ_Push* p) override {
    calls.push_back(Call("ARQPush", {S(c), m, S(seq), P(p)}));
  }
  // Shows the user id from the state record and the push's own counter, which is a body field and
  // not the sequence in the frame head.
  void onReceiveIncSyncUserStatusPush(int32_t c, const std::string& m, const SyncUserState* s,
                                      uint32_t seq) override {
    calls.push_back(Call("IncSyncPush", {S(c), m, s ? s->str_userid : "null", S(seq)}));
  }
  void onReceiveKickOutPush(const uint32_t& roomnum, const ACC_S2C_Req_KickOut_Push* p) override {
    calls.push_back(Call("KickOutPush", {S(roomnum), p ? p->str_reason : "null"}));
  }
  void onRequestConnectOtherRoom(const std::string& ctx, int32_t c, const std::string& m) override {
    calls.push_back(Call("ConnectOtherRoom", {ctx, S(c), m}));
  }
  void onRequestDisconnectOtherRoom(int32_t c, const std::string& m) override {
    calls.push_back(Call("DisconnectOtherRoom", {S(c), m}));
  }
  // The second argument is the server's result text, not an error message. A failed reply
  // therefore shows an empty field there, even when its head carries a text such as "denied".
  void onRequestSendCustomJsonCMD(int32_t c, const std::string& res,
                                  const std::string& ctx) override {
    calls.push_back(Call("SendCustomJsonCMD", {S(c), res, ctx}));
  }
  void onRequestCloseVideo(int32_t c, const std::string& m) override {
    calls.push_back(Call("CloseVideo", {S(c), m}));
  }
  void onRequestSetVideoReceive(int32_t c, const std::string& m) override {
    calls.push_back(Call("SetVideoReceive", {S(c), m}));
  }
  void onRequestChangeRole(int32_t c, const std::string& m) override {
    calls.push_back(Call("ChangeRole", {S(c), m}));
  }
  void onRequestStartPublishCDN(int32_t c, const std::string& m) override {
    calls.push_back(Call("StartPublishCDN", {S(c), m}));
  }
  void onRequestStopPublishCDN(int32_t c, const std::string& m) override {
    calls.push_back(Call("StopPublishCDN", {S(c), m}));
  }
  void onRequestStartMCUMix(int32_t c, const std::string& m) override {
    calls.push_back(Call("StartMCUMix", {S(c), m}));
  }
  void onRequestStopMCUMix(int32_t c, const std::string& m) override {
    calls.push_back(Call("StopMCUMix", {S(c), m}));
  }
  void onRequestStartPublishing(int32_t c, const std::string& m) override {
    calls.push_back(Call("StartPublishing", {S(c), m}));
  }
  void onRequestStopPublishing(int32_t c, const std::string& m) override {
    calls.push_back(Call("StopPublishing", {S(c), m}));
  }
  void onRequestVideoFullList(int32_t c, const ACC_C2S_Rsp_VideoFullList* r) override {
    calls.push_back(Call("VideoFullList", {S(c), P(r)}));
  }
  void onReceiveServerPush(const uint32_t& roomnum, const ACC_S2C_Req_Server_Push* p) override {
    calls.push_back(Call("ServerPush", {S(roomnum), P(p)}));
  }
  void onRequestQueryConfig(int32_t c, const std::string& m, const QueryConfigRsp* r,
                            const Wn_Server&) override {
    calls.push_back(Call("QueryConfig", {S(c), m, P(r)}));
  }
  // The process reuses this buffer for its next request. Storing the copy-on-write object keeps
  // the bytes as they were sent without copying them here.
  void onSendPacket(const ZoCopyOnWriteBuffer& packet) override { packets.push_back(packet); }
  // Stands in for the send queue. The packet is noted first, so tracked and one-off frames share
  // one order, and then the task is filed by its context: kSerialTask puts it in the serial list,
  // and anything else, such as "peer" or an empty context, puts it in the pending list. Without
  // this step the process couldn't match a reply to a tracked request.
  void onSendTask(std::shared_ptr<QumoSignalSendTask> task) override {
    packets.push_back(task->packet());
    tasks.push_back(task);
    if (task->GetRetryInfo().context == QumoProtocolProcess::kSerialTask) {
      serial_->push_back(task);
    } else {
      pending_->push_back(task);
    }
  }

 private:
  // Shared with the process. It takes an answered task out of the pending list itself, but only
  // marks an answered task in the serial list and leaves it there.
  std::shared_ptr<QumoSignalTaskList> pending_;
  std::shared_ptr<QumoSignalTaskList> serial_;
};

// What the custom-message channel hands on, from its looper thread.
class MsgRecorder final : public QumoMsgChannelListener {
 public:
  // Runs on the looper thread while the test body runs on its own, hence the lock around each use
  // of results_.
  void onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(Call("Result", {S(cmd_id), S(seq), S(code), message}));
  }
  void onRecvCustomCmdMsg(const ZoSMsgItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(Call("Recv", {S(item.cmd_id), S(item.seq), item.data, S(item.tiny_id)}));
  }
  // Returns a copy made under the lock, so the caller can compare it while the looper goes on
  // adding. Call SyncLooper first, or results still queued on the looper may be missing.
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> results_;
};

// A frame the client sent, opened with the service's own codecs.
struct Sent {
  // Only the sub-head that matches uint32_type is meaningful, which is why cmd() and seq() pick
  // their field by type and don't read a fixed one.
  ACCHead head;
  std::string body;
  uint64_t size = 0;

  // Requests and push answers have heads of their own. What is left among the frames the client
  // sends is the custom message, so the default branch reads msg_head for it.
  uint32_t cmd() const {
    switch (head.uint32_type) {
      case ACCHead::kTypeRequest:
        return head.req_head.uint32_cmd;
      case ACCHead::kTypePushAnswer:
        return head.push_rsp_head.uint32_cmd;
      default:
        return head.msg_head.uint32_cmd;
    }
  }
  uint32_t seq() const {
    switch (head.uint32_type) {
      case ACCHead::kTypeRequest:
        return head.req_head.uint32_seq;
      case ACCHead::kTypePushAnswer:
        return head.push_rsp_head.uint32_seq;
      default:
        return head.msg_head.uint32_seq;
    }
  }
  // The command comes from the frame head and is set on the record before the body is decoded into
  // it. A body that doesn't decode fails the test but still returns a record.
  ACC_C2S_Req Request() const {
    ACC_C2S_Req request;
    request.command = cmd();
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void. The command is printed in hex to match the codes in the tables.
    EXPECT_TRUE(test::MirrorDecodeRequest(body, &request)) << std::hex << cmd();
    return request;
  }
  ACC_S2C_Rsp Answer() const {
    ACC_S2C_Rsp answer;
    answer.command = cmd();
    EXPECT_TRUE(test::MirrorDecodePushAnswer(body, &answer)) << std::hex << cmd();
    return answer;
  }
};

// Splits a sent frame using the process's own packet parser. The parser gives the body's offset
// and length, and the head is what lies between SignalFrame::kHeadOffset and the body. Head and
// body then go separately to the mirror codecs; the body stays undecoded until Request() or
// Answer() is called, since only the caller knows which of the two it is.
Sent Open(const ZoCopyOnWriteBuffer& packet) {
  Sent sent;
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  EXPECT_EQ(kUdpPacketSignalFrame,
            ParseUdpPacket(packet, &body_length, &body_offset, nullptr, nullptr));
  const char* bytes = reinterpret_cast<const char*>(packet.cdata());
  EXPECT_TRUE(test::MirrorDecodeHead(
      std::string(bytes + SignalFrame::kHeadOffset, body_offset - SignalFrame::kHeadOffset),
      &sent.head));
  sent.body.assign(bytes + body_offset, body_length);
  sent.size = packet.size();
  return sent;
}

// Does the reverse of Open: encodes the head with the mirror codec and wraps it with a ready-made
// body. The body is taken as it is, so tests can pass one that breaks off.
ZoCopyOnWriteBuffer Frame(const ACCHead& head, const std::string& body) {
  const std::string h = test::MirrorEncodeHead(head);
  ZoCopyOnWriteBuffer frame;
  WriteSignalFrame(reinterpret_cast<const uint8_t*>(h.data()), h.size(),
                   reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame);
  return frame;
}

using ReplyFill = std::function<void(ACC_C2S_Rsp&)>;
using PushFill = std::function<void(ACC_S2C_Req&)>;

// Builds a reply frame as the service would send it. A caller can preset further head fields
// through rsp, such as the client address, but sequence, command, tiny id, result and message
// always come from here. An empty msg with result 0 is the usual success, and the listener is then
// expected to see the text "OK".
ZoCopyOnWriteBuffer Reply(uint32_t seq, uint32_t cmd, int32_t result = 0,
                          const std::string& msg = "", const ReplyFill& fill = {},
                          RspHead rsp = {}) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  rsp.uint32_seq = seq;
  rsp.uint32_cmd = cmd;
  rsp.uint64_tinyid = kTinyId;
  rsp.int32_result = result;
  rsp.bytes_msg = msg;
  head.rsp_head = rsp;
  ACC_C2S_Rsp body;
  body.command = cmd;
  body.uint32_sdkappid = kAppId;
  // Runs after the defaults are in place, so a test's fill has the last word on the body.
  if (fill) fill(body);
  return Frame(head, test::MirrorEncodeReply(body));
}

std::string PushBody(uint32_t cmd, const PushFill& fill) {
  ACC_S2C_Req body;
  body.command = cmd;
  body.uint32_sdkappid = kAppId;
  if (fill) fill(body);
  return test::MirrorEncodePush(body);
}

// Builds a push for the test's own room unless another number is given, which is how a push for a
// foreign room is made. The 1234 is the group id, which shows up again in the log line for a
// mismatched room.
ZoCopyOnWriteBuffer Push(uint32_t seq, uint32_t cmd, const PushFill& fill = {},
                         uint32_t roomnum = kRoomNum) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypePush;
  head.push_head = {seq, cmd, kTinyId, 1234, roomnum, kLocationId};
  return Frame(head, PushBody(cmd, fill));
}

std::string Bytes(const ZoCopyOnWriteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}

// Gives each test a fresh process, recorder and pair of lists. Member order matters: the process
// gets a plain pointer to key_points_, so process_ is declared after it and destroyed before it.
class ProtocolProcessTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // The server time learned from an enter-room reply is kept outside the process object. Without
    // the reset, a test would start with the time an earlier one had set.
    zof_reset_time_state_for_testing();
    recorder_ = std::make_shared<Recorder>(pending_, serial_);
    process_ = Make(recorder_);
  }

  // The lists are shared by every process made here, so several can run side by side in one test.
  // The looper is empty by default, and only the custom-message tests pass a running one. The
  // process doesn't keep its listener alive, so the caller has to hold it for as long as callbacks
  // are wanted.
  std::shared_ptr<QumoProtocolProcess> Make(std::shared_ptr<QumoProtocolProcessListener> listener,
                                            std::weak_ptr<IOLooper> looper = {}) {
    auto process = QumoProtocolProcess::Create(listener, pending_, serial_, looper);
    ClientInfo info;
    info.uint32_terminal_type = 8;
    info.uint32_sdk_version = 0x08050000;
    process->setBasicInfo(kAppId, "user-1", kUserSig, info);
    process->setKeyPointModule(&key_points_);
    process->setTinyId(kTinyId);
    return process;
  }

  Wn_Server Server() const {
    Wn_Server server;
    // The first part of the address sits in the lowest byte: 0x7F is 127, so the log prints this
    // value as 127.0.0.1.
    server.ip = 0x0100007F;
    server.port = 8000;
    return server;
  }

  // Enters the room so that heads carry its number and pushes match it.
  void Enter() {
    // The reply must carry the sequence of the task just recorded, otherwise it is dropped as
    // timed out and the process stays without a room. That sequence can't be written down
    // beforehand, because the counter is shared by all processes of the test run.
    process_->requestEnterRoom(EnterRoomParam{}, Server());
    const uint32_t seq = recorder_->tasks.back()->sequence();
    Deliver(Reply(seq, 0x2002, 0, "", [](ACC_C2S_Rsp& r) {
      r.msg_enter_room.uint32_roomnum = kRoomNum;
      r.msg_enter_room.uint32_locationid = kLocationId;
    }));
    // Drops the traces of entering, so the test that follows counts only its own calls and
    // packets.
    Forget();
  }

  // Hands a frame in as if it had arrived at this very moment. The result is 0 even for frames the
  // process drops, so whether a frame was accepted must be read from the recorder or the log.
  void Deliver(const ZoCopyOnWriteBuffer& frame) {
    EXPECT_EQ(0, process_->incommingFromACC(frame, Server(), clock_.MonotonicMs()));
  }
  // Takes the arrival time separately. Round-trip time is measured to the arrival and not to the
  // moment of handling, and the gap between the two is itself something the tests check.
  void Deliver(const ZoCopyOnWriteBuffer& frame, uint64_t arrival_ms) {
    EXPECT_EQ(0, process_->incommingFromACC(frame, Server(), arrival_ms));
  }
  // Clears the recorder's view only. Tasks in pending_ and serial_ stay, as do the stored rtt and
  // QoS records, so an earlier request can still be answered afterwards.
  void Forget() {
    recorder_->calls.clear();
    recorder_->packets.clear();
    recorder_->tasks.clear();
  }
  // Opens the newest packet. With none recorded it fails the test and returns an empty Sent, so
  // the caller's own checks fail too and nothing reads past the end.
  Sent Last() {
    EXPECT_FALSE(recorder_->packets.empty());
    return recorder_->packets.empty() ? Sent{} : Open(recorder_->packets.back());
  }

  FakeClock clock_;
  ZoCKeyPointReportModule key_points_;
  std::shared_ptr<QumoSignalTaskList> pending_ = std::make_shared<QumoSignalTaskList>();
  std::shared_ptr<QumoSignalTaskList> serial_ = std::make_shared<QumoSignalTaskList>();
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<QumoProtocolProcess> process_;
};

// ---------------------------------------------------------------------------
// The command set: one row per builder drives the send road, the access-type
// suppression and the routing of its failed and successful replies.

struct Command {
  const char* name;
  std::function<void(QumoProtocolProcess&)> send;
  uint32_t cmd;
  // True when the request goes through onSendTask and is repeated until answered; false when it
  // goes once through onSendPacket. The retry count and interval of untracked rows are 0 and
  // aren't checked.
  bool tracked;
  uint32_t retries;
  uint32_t interval;
  // Kept in the task's retry info. It either names the serial list or carries a text the reply
  // callback needs again, such as the peer of a connect request.
  std::string context;
  // A number kept with the task for its reply; among these rows only the seat request uses it.
  uint64_t first;
  // Whether setAccessType(1) stops the request before anything is sent.
  bool suppressible;
  // Reply routing; empty: the reply is not routed this way.
  std::string on_failure;
  std::string on_success;
  // Fills the body of the reply in the failure test as well as in the success test, so both runs
  // differ only in the result code and message.
  ReplyFill success_fill;
};

// Each row sends one request and states what must follow. The reply code isn't listed because it
// is the request code plus one: 0x2005 is answered by 0x2006. A new builder belongs here with its
// row, since four properties are tested from this table: the road it takes, its silencing, and the
// routing of failed and successful replies.
std::vector<Command> Commands() {
  const std::string serial = QumoProtocolProcess::kSerialTask;
  // Key-frame requests and RPS acknowledgements share the code 0x200B, so the reply's code can't
  // tell them apart. The first parameter in the reply body does: 1 leads to onRequestIFrame and 2
  // to onRequestSendRpsAck.
  auto iframe_type = [](uint32_t type) {
    return [type](ACC_C2S_Rsp& r) { r.msg_iframe.uint32_param1 = type; };
  };
  return {
      {"enter room", [](QumoProtocolProcess& p) { p.requestEnterRoom({}, {}); }, 0x2001, true, 5,
       500, "", 0, false, "EnterRoom(-77,denied,null)", "EnterRoom(0,OK,rec)", {}},
      {"heartbeat", [](QumoProtocolProcess& p) { p.requestHeartBeat({}, {}, {}, 1, 2); }, 0x2003,
       false, 0, 0, "", 0, false, "HeartBeat(-77,denied,0,null)", "HeartBeat(0,OK,10,rec)",
       [](ACC_C2S_Rsp& r) {
         // The echo lies 10 ms before the clock's start and the clock isn't moved, so with a hold
         // of 0 the round trip is 10, as the expected text says.
         r.msg_heart_beat.msg_time_sync.uint64_echo_ts = FakeClock::kStartMonotonicMs - 10;
       }},
      {"video seat", [](QumoProtocolProcess& p) { p.requestVideoSeat(4); }, 0x2005, true, 5, 500,
       "", 4, true, "VideoSeat(-77,denied,4)", "VideoSeat(0,OK,4)", {}},
      {"change ability", [](QumoProtocolProcess& p) { p.requestChangeAbility({}, 2); }, 0x2007,
       true, 10, 500, "", 0, true, "ChangeAbility(-77,denied,null)", "ChangeAbility(0,OK,rec)", {}},
      {"video data", [](QumoProtocolProcess& p) { p.requestVideo(1, {VideoReqItem{42, 2, 0}}); },
       0x2009, false, 0, 0, "", 0, false, "VideoData(-77,denied)", "VideoData(0,OK)", {}},
      {"key frame", [](QumoProtocolProcess& p) { p.requestIFrame({StreamKey{42, 2}}); }, 0x200B,
       false, 0, 0, "", 0, true, "", "IFrame(0,OK,0)", iframe_type(1)},
      {"rps ack", [](QumoProtocolProcess& p) { p.requestSendRpsAck({RpsAck{42, 2, 1, 2, 1, 3}}); },
       0x200B, false, 0, 0, "", 0, true, "", "SendRpsAck(0,OK,0)", iframe_type(2)},
      {"quit room", [](QumoProtocolProcess& p) { p.requestQuitRoom(7, 300, 2); }, 0x200D, true, 7,
       300, "", 0, false, "QuitRoom(-77,denied)", "QuitRoom(0,OK)", {}},
      {"arq", [](QumoProtocolProcess& p) { p.requestARQ({ArqReq{42, 2, {1, 2}}}); }, 0x200F, false,
       0, 0, "", 0, false, "ARQ(-77,denied,null)", "ARQ(0,OK,rec)", {}},
      {"status report", [](QumoProtocolProcess& p) { p.requestStatusReport(StatusReport{}); },
       0x2011, true, 2, 500, "", 0, false, "StatusReport(-77,denied,null)",
       "StatusReport(0,OK,rec)", {}},
      {"close video", [](QumoProtocolProcess& p) { p.requestCloseVideo(); }, 0x2013, true, 3, 500,
       "", 0, true, "CloseVideo(-77,denied)", "CloseVideo(0,OK)", {}},
      {"set video receive",
       [](QumoProtocolProcess& p) { p.requestSetVideoReceive({VideoReceive{42, "u", 0, 3}}, 2, 800); },
       0x2015, true, 2, 800, "", 0, false, "SetVideoReceive(-77,denied)", "SetVideoReceive(0,OK)",
       {}},
      {"connect other room",
       [](QumoProtocolProcess& p) { p.requestConnectOtherRoom("room9", "peer", kLinkSig); },
       0x2017, true, 5, 500, "peer", 0, true, "ConnectOtherRoom(peer,-77,denied)",
       "ConnectOtherRoom(peer,0,OK)", {}},
      {"disconnect other room", [](QumoProtocolProcess& p) { p.requestDisconnectOtherRoom(); },
       0x2019, true, 5, 500, "", 0, true, "DisconnectOtherRoom(-77,denied)",
       "DisconnectOtherRoom(0,OK)", {}},
      {"custom json", [](QumoProtocolProcess& p) { p.requestSendCustomJsonCMD("{}", "ctx-1"); },
       0x201B, true, 3, 500, "ctx-1", 0, false, "SendCustomJsonCMD(-77,,ctx-1)",
       "SendCustomJsonCMD(0,done,ctx-1)",
       [](ACC_C2S_Rsp& r) { r.msg_send_custom_json_cmd.str_res = "done"; }},
      {"change role", [](QumoProtocolProcess& p) { p.requestChangeRole(21); }, 0x201D, true, 5,
       500, "", 0, true, "ChangeRole(-77,denied)", "ChangeRole(0,OK)", {}},
      {"start cdn", [](QumoProtocolProcess& p) { p.requestStartPublishCDN({}); }, 0x2021, true, 15,
       100, "", 0, true, "StartPublishCDN(-77,denied)", "StartPublishCDN(0,OK)", {}},
      {"stop cdn", [](QumoProtocolProcess& p) { p.requestStopPublishCDN({}); }, 0x2023, true, 5,
       500, "", 0, true, "StopPublishCDN(-77,denied)", "StopPublishCDN(0,OK)", {}},
      {"start mcu mix", [](QumoProtocolProcess& p) { p.requestStartMCUMix({}); }, 0x2025, true, 10,
       1000, serial, 0, true, "StartMCUMix(-77,denied)", "StartMCUMix(0,OK)", {}},
      {"stop mcu mix", [](QumoProtocolProcess& p) { p.requestStopMCUMix({}); }, 0x2027, true, 10,
       1000, serial, 0, true, "StopMCUMix(-77,denied)", "StopMCUMix(0,OK)", {}},
      {"start publishing", [](QumoProtocolProcess& p) { p.requestStartPublishing({}); }, 0x2029,
       true, 10, 1000, serial, 0, true, "StartPublishing(-77,denied)", "StartPublishing(0,OK)", {}},
      {"stop publishing", [](QumoProtocolProcess& p) { p.requestStopPublishing({}); }, 0x202B,
       true, 10, 1000, serial, 0, true, "StopPublishing(-77,denied)", "StopPublishing(0,OK)", {}},
      {"full video list", [](QumoProtocolProcess& p) { p.requestVideoFullList(3); }, 0x210C, true,
       2, 1000, "", 0, false, "", "VideoFullList(0,rec)", {}},
      {"custom message reliable", [](QumoProtocolProcess& p) { p.sendCustomCmdMsg(3, "hi", 1, 1); },
       0x2401, true, 3, 500, "", 0, true, "", "", {}},
      {"custom message once", [](QumoProtocolProcess& p) { p.sendCustomCmdMsg(3, "hi", 0, 0); },
       0x2401, false, 0, 0, "", 0, true, "", "", {}},
      {"arq push answer", [](QumoProtocolProcess& p) { p.answerARQPush(4711, {}); }, 0x2107, false,
       0, 0, "", 0, false, "", "", {}},
  };
}

// Walks the table and checks the outgoing side. A tracked row must yield one packet and one task
// with the same sequence, and an untracked row one packet and no task.
TEST_F(ProtocolProcessTest, EachCommandTakesTheRoadCountAndIntervalOfItsRow) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(c.name);
    Forget();
    c.send(*process_);
    ASSERT_EQ(1u, recorder_->packets.size());
    const Sent sent = Open(recorder_->packets.back());
    EXPECT_EQ(c.cmd, sent.cmd());
    ASSERT_EQ(c.tracked ? 1u : 0u, recorder_->tasks.size());
    if (c.tracked) {
      const auto& task = recorder_->tasks.back();
      EXPECT_EQ(c.cmd, task->command_id());
      EXPECT_EQ(sent.seq(), task->sequence());
      EXPECT_EQ(c.retries, task->retry_count());
      EXPECT_EQ(c.interval, task->retry_interval_ms());
      EXPECT_EQ(c.context, task->GetRetryInfo().context);
      EXPECT_EQ(c.first, task->GetRetryInfo().first);
      // The packet of a tracked task must have room to grow by kPacketSpareCapacity bytes beyond
      // its content. A builder that sizes its buffer exactly to the frame would fail here.
      EXPECT_GE(task->packet().capacity(),
                task->packet().size() + QumoSignalSendTask::kPacketSpareCapacity);
    }
    // Requests and custom messages are the client's own; only a push answer
    // reuses the push's sequence.
    if (c.cmd == 0x2107) {
      EXPECT_EQ(ACCHead::kTypePushAnswer, sent.head.uint32_type);
      EXPECT_EQ(4711u, sent.seq());
    } else {
      // Custom messages have a head type of their own although their body decodes as a request, so
      // 0x2401 is told apart here and then shares the body check below.
      EXPECT_EQ(c.cmd == 0x2401 ? ACCHead::kTypeCustomMessage : ACCHead::kTypeRequest,
                sent.head.uint32_type);
      EXPECT_EQ(kAppId, sent.Request().uint32_sdkappid);
    }
  }
}

// Two processes take turns, one sending a tracked request and the other an unreliable custom
// message. The six numbers must rise by exactly one each time, so the counter belongs neither to a
// process nor to a kind of request.
TEST_F(ProtocolProcessTest, OneSequenceCounterServesEveryRequestOfEveryProcess) {
  auto other = Make(recorder_);
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 3; ++i) {
    process_->requestCloseVideo();
    seqs.push_back(recorder_->tasks.back()->sequence());
    other->sendCustomCmdMsg(1, "x", 0, 0);
    seqs.push_back(Open(recorder_->packets.back()).seq());
  }
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i - 1] + 1, seqs[i]) << i;
}

// Runs the whole table with access type 1. Rows marked suppressible must send nothing and the
// others must still send one packet each.
TEST_F(ProtocolProcessTest, AccessTypeOneSilencesMarkedBuildersOnly) {
  process_->setAccessType(1);
  for (const Command& c : Commands()) {
    SCOPED_TRACE(c.name);
    Forget();
    c.send(*process_);
    EXPECT_EQ(c.suppressible ? 0u : 1u, recorder_->packets.size());
    // A silenced request isn't reported as a failure either: the listener hears nothing about it.
    EXPECT_TRUE(recorder_->calls.empty());
  }
  // Custom messages return their sequence number, so 0 is free to mean "not sent". Going back to
  // access type 0 makes the same call return a real number again.
  EXPECT_EQ(0u, process_->sendCustomCmdMsg(3, "hi", 1, 1));
  process_->setAccessType(0);
  EXPECT_NE(0u, process_->sendCustomCmdMsg(3, "hi", 1, 1));
}

// Sends each request and answers it with code -77. The expected text shows which operation is
// called and that no record is passed. Three rows have no failure text, and their failed replies
// must stay silent: key frame, RPS acknowledgement and full video list.
TEST_F(ProtocolProcessTest, FailedRepliesReachTheOperationOfTheirReplyCode) {
  for (const Command& c : Commands()) {
    // Rows with neither text are the custom messages and the ARQ push answer. Their answers, if
    // there are any, don't come back through this listener.
    if (c.on_failure.empty() && c.on_success.empty()) continue;
    SCOPED_TRACE(c.name);
    Forget();
    c.send(*process_);
    const uint32_t seq = Open(recorder_->packets.back()).seq();
    // The filled body goes along with the failure, so a failed key-frame reply still names type 1.
    // The silence expected of it comes from the result code and not from an unknown type.
    Deliver(Reply(seq, c.cmd + 1, -77, "denied", c.success_fill));
    if (c.on_failure.empty()) {
      EXPECT_TRUE(recorder_->calls.empty());
    } else {
      EXPECT_EQ(std::vector<std::string>{c.on_failure}, recorder_->calls);
    }
    // A failure counts as an answer, so the task must be gone from the pending list. A serial task
    // is left in its list for the send queue to remove; no queue runs here, so the test clears
    // that list itself.
    EXPECT_TRUE(pending_->empty());
    serial_->clear();
  }
}

// Same walk with result 0. The replies carry no message text, and the "OK" in the expected calls
// is what the listener gets for a success.
TEST_F(ProtocolProcessTest, SuccessfulRepliesReachTheOperationOfTheirReplyCode) {
  for (const Command& c : Commands()) {
    if (c.on_success.empty()) continue;
    SCOPED_TRACE(c.name);
    Forget();
    c.send(*process_);
    const uint32_t seq = Open(recorder_->packets.back()).seq();
    Deliver(Reply(seq, c.cmd + 1, 0, "", c.success_fill));
    EXPECT_EQ(std::vector<std::string>{c.on_success}, recorder_->calls);
    EXPECT_TRUE(pending_->empty());
    serial_->clear();
  }
}

// Three replies that must lead nowhere: type 3 of the shared code 0x200C, the code 0x2020, which
// answers no row of the table, and 0x2021, which is a request code arriving as a reply.
TEST_F(ProtocolProcessTest, KeyFrameReplyOfAnotherTypeAndRepliesWithoutHandlerAreDropped) {
  Deliver(Reply(1, 0x200C, 0, "", [](ACC_C2S_Rsp& r) { r.msg_iframe.uint32_param1 = 3; }));
  Deliver(Reply(2, 0x2020));
  Deliver(Reply(3, 0x2021));
  EXPECT_TRUE(recorder_->calls.empty());
}

// ---------------------------------------------------------------------------
// Requests in detail

TEST_F(ProtocolProcessTest, EnterRoomCarriesTheTokenSignatureAndClientTick) {
  process_->setToken("old-token");
  process_->setAccessSignature("sig-1");
  EnterRoomParam param;
  param.device_name = "Linux box";
  param.os_version = "Debian 12";
  param.businfo = "{\"k\":1}";
  param.enter_reason = 4;
  param.room_type = 6;
  process_->setStringRoomId("room-x");
  process_->requestEnterRoom(param, Server());
  ASSERT_EQ(1u, recorder_->tasks.size());
  auto task = recorder_->tasks.back();
  // Unlike the other room commands, entering names its destination. The task must offer the server
  // passed to requestEnterRoom and not rely on the current access server.
  EXPECT_EQ(8000u, task->NextServer().port);

  const Sent first = Open(task->packet());
  // Token and signature travel in the frame head, not in the body, and they come from the
  // process's setters and not from the parameter record.
  EXPECT_EQ("old-token", first.head.req_head.bytes_token);
  EXPECT_EQ("sig-1", first.head.req_head.bytes_signature);
  const ACC_C2S_Req_EnterRoom body = first.Request().msg_enter_room;
  EXPECT_EQ("user-1", body.str_userid);
  EXPECT_EQ("Linux box", body.msg_client_info.str_device_name);
  EXPECT_EQ("Debian 12", body.msg_client_info.str_os_version);
  EXPECT_EQ(8u, body.msg_client_info.uint32_terminal_type);
  EXPECT_EQ("room-x", body.str_groupid);
  EXPECT_EQ("{\"k\":1}", body.str_businfo);
  EXPECT_EQ(4u, body.uint32_enter_reason);
  EXPECT_EQ(6u, body.uint32_room_type);
  // Exact equality holds because the fake clock hasn't moved since the request was built.
  EXPECT_EQ(static_cast<uint64_t>(clock_.MonotonicMs()), body.uint64_client_tick);

  // Other requests carry neither token nor signature.
  process_->requestCloseVideo();
  // The credentials are still set in the process at this point, so the empty fields show that they
  // are left out on purpose for any request but entering.
  EXPECT_EQ("", Last().head.req_head.bytes_token);
  EXPECT_EQ("", Last().head.req_head.bytes_signature);

}

TEST_F(ProtocolProcessTest, EnterRoomCarriesTheRelayOnlyForAnAnchorWithARelay) {
  RelayParam relay{1400, 9, "rtmp://cdn/x", "main", 123};
  // Both conditions are needed. Role 20 with app id 1400 sends the relay, role 21 with the same
  // app id doesn't, and role 20 with app id 0 doesn't either.
  struct Case {
    uint32_t role;
    uint32_t appid;
    bool carried;
  } cases[] = {{20, 1400, true}, {21, 1400, false}, {20, 0, false}};
  for (const Case& c : cases) {
    // Puts role and app id into one number for the failure message: role 20 with app id 1400 reads
    // 201400, and role 21 reads 211400.
    SCOPED_TRACE(c.role * 10000 + c.appid);
    Forget();
    EnterRoomParam param;
    param.uint32_role = c.role;
    param.relay = relay;
    param.relay.uint32_appid = c.appid;
    process_->requestEnterRoom(param, Server());
    const ACC_C2S_Req_EnterRoom body = Last().Request().msg_enter_room;
    if (c.carried) {
      EXPECT_EQ(param.relay, body.msg_relay);
    } else {
      // A relay that isn't carried decodes as a default record, so none of its fields may leak
      // through, not even the stream names.
      EXPECT_EQ(RelayParam{}, body.msg_relay);
    }
  }
}

// Follows the time exchange over two heartbeats. Each side sends back the other's last time stamp
// and how long it has held it, which lets the receiver subtract the holding time from the round
// trip.
TEST_F(ProtocolProcessTest, HeartbeatTimeSyncHoldsZeroUntilTheFirstReply) {
  HeartBeatNetwork network{1000, 999, 3, 4, 5};
  process_->requestHeartBeat({}, {}, network, 800, 37);
  ACC_C2S_Req_HeartBeat beat = Last().Request().msg_heart_beat;
  // The three fields are the server's last time stamp, the time since it arrived, and the client's
  // own tick. Before any reply the first two are 0, and only the tick is set.
  EXPECT_EQ(TimeSyncInfo({0, 0, static_cast<uint64_t>(clock_.MonotonicMs())}),
            beat.msg_time_sync);
  EXPECT_EQ(0u, beat.msg_network.uint32_rtt);  // the process's RTT, not the caller's
  EXPECT_EQ(1000u, beat.msg_network.uint32_send_bitrate);
  // The last two arguments of requestHeartBeat are the receive rate and then the CPU load: 800 and
  // 37. Both are plain numbers, so the compiler wouldn't notice a swap.
  EXPECT_EQ(37u, beat.msg_cpu.uint32_value);
  EXPECT_EQ(800u, beat.msg_recv_rate.uint32_value);

  const uint64_t sent_at = clock_.MonotonicMs();
  clock_.AdvanceMs(40);
  const uint64_t arrival = clock_.MonotonicMs();
  // The reply arrives 40 ms after sending and says the server held the beat for 15 ms, so the
  // round trip is 40 - 15 = 25. Heartbeats aren't tracked, which is why sequence 1 will do here
  // without matching a request.
  Deliver(Reply(1, 0x2004, 0, "", [sent_at](ACC_C2S_Rsp& r) {
            r.msg_heart_beat.msg_time_sync = {sent_at, 15, 1700000000999};
          }),
          arrival);
  EXPECT_EQ(25u, recorder_->rtt);

  // Another 460 ms pass before the next beat. It must return the server's stamp unchanged, report
  // a hold of 460 and carry the new tick, along with the 25 ms measured before.
  clock_.AdvanceMs(460);
  process_->requestHeartBeat({}, {}, network, 0, 0);
  beat = Last().Request().msg_heart_beat;
  EXPECT_EQ(TimeSyncInfo({1700000000999, 460, arrival + 460}), beat.msg_time_sync);
  EXPECT_EQ(25u, beat.msg_network.uint32_rtt);
}

// Pins both text and level of the log lines. The ability line must match to the character,
// including the missing blanks between its groups.
TEST_F(ProtocolProcessTest, BuildersLogAtTheirLevelAndQuietOnesLogNothing) {
  LogCapture log;
  Ability ability;
  ability.rpt_msg_alimit = {ALimit{1, 48000, 20, 16, 1, 1}};
  ability.msg_vlimit = {1, 2, 0};
  ability.msg_speci.rpt_msg_speciv = {SpeciV{2, 1200, 15, 1280, 720, 300}};
  ability.msg_speci.msg_specia = {1, 48000, 20, 16, 2};
  ability.msg_speci.scene = 1;
  ability.msg_speci.qos_type = 3;
  process_->requestChangeAbility(ability, 2);
  const uint32_t seq = recorder_->tasks.back()->sequence();
  // The log prints the sequence as a signed 32-bit number, so the expected text converts it the
  // same way; from 2^31 on it would read as negative.
  EXPECT_TRUE(log.Has(kZoLogInfo,
                      "Signal: requestChangeAbility  seq:" + std::to_string(static_cast<int32_t>(seq)) +
                          ", Ability:ALimit:(codec:1 sample:48000 interval:20 bits:16 channel:1 "
                          "inbandfec:1)VLimit:(rps:1 enc:2 supportAdjustRes:0)SpeciV:(type:2 "
                          "bits:1200 fps:15 w:1280 h:720 minBits:300)SpeciA:(codec:1 "
                          "sample:48000 interval:20 bits:16 channel:2) scene:1 qos_type:3"));
  process_->requestIFrame({});
  // A key-frame request is logged at error level even when nothing has failed, so an error line
  // with this prefix is not a fault by itself.
  EXPECT_EQ(1, log.CountPrefix(kZoLogError, "Signal: requestIFrame  seq:"));
  process_->requestSetVideoReceive({}, 2, 500);
  EXPECT_EQ(1, log.CountPrefix(kZoLogDebug, "Signal: requestSetVideoReceive seq:"));

  // From here on nothing at all may be logged. These requests include the periodic and frequent
  // ones, and a line for each would flood the log.
  log.Clear();
  process_->requestHeartBeat({}, {}, {}, 0, 0);
  process_->requestARQ({ArqReq{1, 2, {3}}});
  process_->requestSendRpsAck({});
  process_->requestStatusReport(StatusReport{});
  process_->requestVideoFullList(1);
  process_->sendCustomCmdMsg(1, "x", 1, 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ProtocolProcessTest, RequestThatDoesNotFitIsRefusedNeverSentCut) {
  // A hundred bytes more than the scratch buffer holds, so the text alone can't fit, whatever the
  // fields around it take.
  const std::string big(QumoProtocolProcess::kScratchSize + 100, 'j');
  EXPECT_EQ(QumoProtocolProcess::kErrRequestTooLarge,
            process_->requestSendCustomJsonCMD(big, "ctx"));
  // sendCustomCmdMsg returns a sequence number and has no room for an error code, so an oversized
  // message gives 0, the same value as a silenced one.
  EXPECT_EQ(0u, process_->sendCustomCmdMsg(1, big, 1, 1));
  EnterRoomParam param;
  param.businfo = big;
  EXPECT_EQ(QumoProtocolProcess::kErrRequestTooLarge, process_->requestEnterRoom(param, Server()));
  // The answer to an ARQ push is under the same limit, but unlike an ARQ request it isn't divided:
  // 300 entries of two numbers each are refused as a whole.
  std::vector<ArqRsp> answers(300, ArqRsp{42, 2, {ArqSeq{100000, 1}, ArqSeq{100001, 1}}});
  EXPECT_EQ(QumoProtocolProcess::kErrRequestTooLarge, process_->answerARQPush(1, answers));
  // A refusal must come before anything is handed to the listener. Otherwise a frame cut short
  // would go out, or a task without a usable packet would be retried.
  EXPECT_TRUE(recorder_->packets.empty());
  EXPECT_TRUE(recorder_->tasks.empty());

  // A request just inside the limit still goes out whole.
  EXPECT_EQ(0, process_->requestSendCustomJsonCMD(std::string(1900, 'j'), "ctx"));
  EXPECT_EQ(std::string(1900, 'j'), Last().Request().msg_send_custom_json_cmd.str_json);
}

TEST_F(ProtocolProcessTest, LongRetransmissionListGoesOutOverSeveralRequestsThatEachFit) {
  // Three streams, one of them with more numbers than one body holds.
  std::vector<ArqReq> list = {ArqReq{42, 2, {}}, ArqReq{42, 1, {}}, ArqReq{43, 7, {}}};
  // Numbers from 2^28 up take five bytes each as varints, so 900 of them make the first stream far
  // longer than a list of small numbers would. The second stream has the same user but another
  // type, which checks that the two aren't merged.
  for (uint32_t i = 0; i < 900; ++i) list[0].rpt_uint32_seq.push_back(0x10000000 + i);
  for (uint32_t i = 0; i < 50; ++i) list[1].rpt_uint32_seq.push_back(0x10000000 + i);
  for (uint32_t i = 0; i < 300; ++i) list[2].rpt_uint32_seq.push_back(0x20000000 + i);
  EXPECT_EQ(0, process_->requestARQ(list));
  ASSERT_GE(recorder_->packets.size(), 3u);

  // Gathers the numbers by user and stream type over all packets. They are appended in sending
  // order, so the comparison with the original lists further down fails on a lost, doubled or
  // misplaced number.
  std::map<std::pair<uint64_t, uint32_t>, std::vector<uint32_t>> got;
  std::vector<uint32_t> seqs;
  for (const ZoCopyOnWriteBuffer& packet : recorder_->packets) {
    const Sent sent = Open(packet);
    EXPECT_EQ(0x200Fu, sent.cmd());
    // The limit applies to the encoded body, which is why the division can't go by a fixed count
    // of numbers per request.
    EXPECT_LE(sent.body.size(), QumoProtocolProcess::kScratchSize);
    seqs.push_back(sent.seq());
    for (const ArqReq& entry : sent.Request().msg_arq.rpt_msg_arq) {
      auto& numbers = got[{entry.uint64_tinyid, entry.uint32_stream_type}];
      numbers.insert(numbers.end(), entry.rpt_uint32_seq.begin(), entry.rpt_uint32_seq.end());
    }
  }
  for (const ArqReq& entry : list) {
    EXPECT_EQ(entry.rpt_uint32_seq, (got[{entry.uint64_tinyid, entry.uint32_stream_type}]));
  }
  // Each piece is a request of its own with a fresh sequence, so neighbours must differ.
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_NE(seqs[i - 1], seqs[i]);
}

// Takes the roads on which a secret could slip into a log line: the setters, entering a room,
// connecting to another room and a failed reply to that. The user signature has been in the
// process since SetUp.
TEST_F(ProtocolProcessTest, TokenAndSignaturesNeverReachTheLog) {
  LogCapture log;
  process_->setToken(kToken);
  process_->setAccessSignature(kAccessSig);
  EnterRoomParam param;
  param.uint32_role = 20;
  process_->requestEnterRoom(param, Server());
  process_->requestConnectOtherRoom("room9", "peer", kLinkSig);
  Deliver(Reply(recorder_->tasks.back()->sequence(), 0x2018, -1, "no"));
  // Without any log lines the search below would pass while proving nothing.
  ASSERT_FALSE(log.Lines().empty());
  for (const char* secret : {kToken, kAccessSig, kUserSig, kLinkSig}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
}

// ---------------------------------------------------------------------------
// Reply matching

TEST_F(ProtocolProcessTest, LateReplyIsLoggedAsTimedOutAndReachesNoListener) {
  LogCapture log;
  // No task with this sequence exists. For a tracked command that means the request was given up
  // or already answered, so the reply is logged and the listener isn't told, not even of the
  // failure code.
  Deliver(Reply(4242, 0x2006, -5, "gone"));
  EXPECT_TRUE(log.Has(kZoLogInfo,
                      "Signal: handleACC_C2S_Response Error, The Packet is Timeout, seq:4242, "
                      "cmd:0x2006"));
  EXPECT_TRUE(recorder_->calls.empty());

  // A second reply to an answered request meets the same end.
  process_->requestVideoSeat(1);
  const uint32_t seq = recorder_->tasks.back()->sequence();
  // The first reply takes the task out of the pending list, so the second finds none. This is what
  // keeps a repeated reply from reporting one request twice.
  Deliver(Reply(seq, 0x2006));
  Deliver(Reply(seq, 0x2006));
  EXPECT_EQ(std::vector<std::string>{"VideoSeat(0,OK,1)"}, recorder_->calls);
  EXPECT_EQ(1, log.CountPrefix(kZoLogInfo, "Signal: handleACC_C2S_Response Error, The Packet is "
                                           "Timeout, seq:" + std::to_string(seq)));
}

// Covers the rules for the serial list. "Busy" isn't an answer as long as tries are left, and a
// final answer marks the task and doesn't remove it, so later copies of the reply have to be
// recognised by the mark.
TEST_F(ProtocolProcessTest, SerialTaskKeepsRetryingOnBusyAndCountsOneAnswerOnly) {
  process_->requestStartMCUMix({});
  ASSERT_EQ(1u, serial_->size());
  auto task = serial_->front();
  // Three tries are left, so the busy reply must change nothing: no call, still three tries and
  // the context still kSerialTask. The send queue would go on repeating the task.
  task->set_retry_count(3);
  Deliver(Reply(task->sequence(), 0x2026, QumoProtocolProcess::kErrSerialBusy, "busy"));
  EXPECT_TRUE(recorder_->calls.empty());
  EXPECT_EQ(3u, task->retry_count());
  EXPECT_EQ(QumoProtocolProcess::kSerialTask, task->GetRetryInfo().context);

  // On the last try "busy" is the answer.
  task->set_retry_count(0);
  Deliver(Reply(task->sequence(), 0x2026, QumoProtocolProcess::kErrSerialBusy, "busy"));
  EXPECT_EQ(std::vector<std::string>{"StartMCUMix(-102078,busy)"}, recorder_->calls);
  EXPECT_EQ(QumoProtocolProcess::kSerialAnswered, task->GetRetryInfo().context);
  EXPECT_EQ(1u, serial_->size());  // the send queue removes it at its next tick

  Forget();
  process_->requestStopPublishing({});
  // The first task is still at the front although it is answered, so the new one has to be taken
  // from the back.
  auto second = serial_->back();
  Deliver(Reply(second->sequence(), 0x202C));
  Deliver(Reply(second->sequence(), 0x202C));
  EXPECT_EQ(std::vector<std::string>{"StopPublishing(0,OK)"}, recorder_->calls);
  // The answer sets the count to 0, which stops further repeats even though the task is still
  // listed. The changed context makes the second reply count for nothing.
  EXPECT_EQ(0u, second->retry_count());
  EXPECT_EQ(QumoProtocolProcess::kSerialAnswered, second->GetRetryInfo().context);
}

// The request must still end in exactly one callback. The head reports no error here, so the
// failure code and text have to come from the process itself.
TEST_F(ProtocolProcessTest, ReplyBodyThatDoesNotDecodeIsReportedAsAFailure) {
  process_->requestChangeAbility({}, 1);
  const uint32_t seq = recorder_->tasks.back()->sequence();
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  head.rsp_head.uint32_seq = seq;
  head.rsp_head.uint32_cmd = 0x2008;
  // Field 5 claims 40 bytes and holds 2.
  Deliver(Frame(head, std::string("\x08\x01\x2a\x28\x08\x01", 6)));
  EXPECT_EQ(std::vector<std::string>{Call("ChangeAbility",
                                          {S(QumoProtocolProcess::kErrMalformedReply),
                                           QumoProtocolProcess::kMalformedReplyText, "null"})},
            recorder_->calls);

  // An enter-room reply that breaks off changes nothing.
  Forget();
  process_->requestEnterRoom({}, Server());
  head.rsp_head.uint32_seq = recorder_->tasks.back()->sequence();
  head.rsp_head.uint32_cmd = 0x2002;
  // The head is sound and brings a client address, but the address must not be taken over when the
  // body turns out to be broken.
  head.rsp_head.uint32_client_ip = 0x0A0A0A0A;
  Deliver(Frame(head, std::string("\x08\x01\x12\x04\x10\x07\x20", 7)));
  EXPECT_EQ(std::vector<std::string>{Call("EnterRoom",
                                          {S(QumoProtocolProcess::kErrMalformedReply),
                                           QumoProtocolProcess::kMalformedReplyText, "null"})},
            recorder_->calls);
  // Room and address are both still 0, so the whole body has to decode before any state is
  // written. Otherwise the process would hold an address for a room it never entered.
  EXPECT_EQ(0u, process_->roomNum());
  EXPECT_EQ(0u, process_->clientIp());
}

// Each case damages one thing: the first byte, the last byte, the length or the head. Only the
// wrong first byte is passed over without a log line, because such a packet isn't a signal frame
// at all.
TEST_F(ProtocolProcessTest, FramesThatAreNotSoundAreDropped) {
  LogCapture log;
  ZoCopyOnWriteBuffer reply = Reply(1, 0x2004);
  struct Case {
    const char* name;
    std::string bytes;
    bool logged;
  } cases[] = {
      {"not a frame", std::string("\x02") + Bytes(reply).substr(1), false},
      {"last byte", Bytes(reply).substr(0, reply.size() - 1) + "\x7C", true},
      {"short", Bytes(reply).substr(0, reply.size() - 3), true},
      {"head", std::string("\x7B\x00\x00\x00\x02\x00\x00\x00\x00\x08\x80\x7D", 12), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Deliver(ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_TRUE(recorder_->calls.empty());
    EXPECT_EQ(c.logged, !log.Lines().empty());
  }
  ACCHead head;
  // The frame is well formed but its head type matches none of the known ones, so it gets through
  // parsing and is stopped at the dispatch, with the type in the log.
  head.uint32_type = 9;
  Deliver(Frame(head, ""));
  EXPECT_TRUE(log.Has(kZoLogInfo, "Signal: incommingFromACC head_type ERROR, 9"));
}

TEST_F(ProtocolProcessTest, RetryParametersFollowTheServiceTable) {
  // The attempt is the number of tries left, with 0 for the first send, and a list is read from
  // its end. With {800, 400, 200}, one left gives 200, three left give 800, and four left fall
  // back to the default 500. On the first send the list's length also becomes the count, here 3. A
  // fixed interval of 300 is used as it is, while 50 and 10001 are out of range and change
  // nothing.
  struct Case {
    const char* name;
    uint32_t default_interval;
    std::vector<RetryRule> rules;
    uint32_t attempt;
    uint32_t count;
    uint32_t interval;
  } cases[] = {
      {"list, first send", 500, {{0x2005, 0, {800, 400, 200}}}, 0, 3, 800},
      {"list, one left", 500, {{0x2005, 0, {800, 400, 200}}}, 1, 9, 200},
      {"list, three left", 500, {{0x2005, 0, {800, 400, 200}}}, 3, 9, 800},
      {"list, more left than listed", 500, {{0x2005, 0, {800, 400, 200}}}, 4, 9, 500},
      {"empty list", 700, {{0x2005, 0, {}}}, 0, 9, 700},
      {"fixed", 500, {{0x2005, 300, {}}}, 2, 9, 300},
      {"fixed below range", 500, {{0x2005, 50, {}}}, 0, 9, 1234},
      {"fixed above range", 500, {{0x2005, 10001, {}}}, 0, 9, 1234},
      {"no retries", 500, {{0x2005, 0xFFFFFFFF, {}}}, 0, 0, 500},
      {"default off", 0xFFFFFFFF, {{0x2005, 300, {}}}, 0, 0, 1234},
      {"initial default", 0, {}, 0, 9, 1234},
      {"other command", 300, {{0x2007, 800, {}}}, 0, 9, 300},
      {"first rule wins", 500, {{0x2005, 300, {}}, {0x2005, 900, {}}}, 0, 9, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process_->setRetryTable(c.default_interval, c.rules);
    // The function changes its arguments in place. The odd values 9 and 1234 stand for
    // "untouched": where a row expects them, the table had nothing to say and the caller's own
    // setting must survive.
    uint32_t count = 9;
    uint32_t interval = 1234;
    process_->getRetryParam(0x2005, count, interval, c.attempt);
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.interval, interval);
  }
}

// ---------------------------------------------------------------------------
// Replies that change the process

TEST_F(ProtocolProcessTest, EnterRoomReplySetsRoomAddressAndServerTimeOnlyForASoundRtt) {
  const int64_t server_utc = FakeClock::kStartUtcMs + 5 * 60 * 1000;
  // A case gives the server's stamp, the distance of the echo and the time the server held the
  // request. The frame arrives 4 ms before "now", so the sound case gives 26 - 10 = 16. With a
  // hold of 31 the result falls below zero, and then the server time must not be set.
  struct Case {
    const char* name;
    uint64_t send_ts;
    int64_t echo_back;  // arrival - echo
    uint32_t hold;
    bool sets_time;
  } cases[] = {
      {"sound", static_cast<uint64_t>(server_utc), 30, 10, true},
      {"no server time", 0, 30, 10, false},
      {"rtt of -1", static_cast<uint64_t>(server_utc), 30, 31, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case and not just once: the first one sets the server time, and the later
    // ones check that it was left alone.
    zof_reset_time_state_for_testing();
    LogCapture log;
    Forget();
    process_->requestEnterRoom({}, Server());
    const uint64_t arrival = clock_.MonotonicMs();
    RspHead rsp;
    rsp.uint32_client_ip = 0x0201A8C0;  // 192.168.1.2
    rsp.uint32_client_port = 40000;
    Deliver(Reply(recorder_->tasks.back()->sequence(), 0x2002, 0, "",
                  [&](ACC_C2S_Rsp& r) {
                    r.msg_enter_room.uint32_roomnum = kRoomNum;
                    r.msg_enter_room.uint32_locationid = kLocationId;
                    r.msg_enter_room.rpt_msg_user_list = {UserAccount{1, "a", 0, 0}};
                    r.msg_enter_room.msg_time_sync = {arrival - c.echo_back, c.hold, c.send_ts};
                  },
                  rsp),
            arrival - 4);  // handled 4 ms after it arrived
    // The callback and the room data don't depend on the time exchange. A reply with a useless
    // round trip still enters the room.
    EXPECT_EQ(std::vector<std::string>{"EnterRoom(0,OK,rec)"}, recorder_->calls);
    EXPECT_EQ(kRoomNum, process_->roomNum());
    EXPECT_EQ(kLocationId, process_->locationId());
    EXPECT_EQ(0x0201A8C0u, process_->clientIp());
    EXPECT_EQ(40000u, process_->clientPort());
    // The address is passed on in two forms: as text in the status store and as the raw number in
    // the key-point report below.
    EXPECT_EQ("192.168.1.2", ZoCStatusStore::GetInstance().GetStringValue(
                                 QumoProtocolProcess::kStatusId,
                                 QumoProtocolProcess::kStatusClientAddress));
    auto body = key_points_.CopyBodyForTesting();
    ASSERT_TRUE(body);
    EXPECT_EQ(0x0201A8C0u, body->clientIP());
    EXPECT_EQ(c.sets_time, log.Contains("server ntp time is"));
    // Half the round trip is the estimated way back, so the stamp has aged by 8 ms on arrival and
    // by 12 ms when it is handled.
    if (c.sets_time) {
      // RTT 16: server now = send_ts + 8 + the 4 ms of handling.
      EXPECT_EQ(static_cast<uint64_t>(server_utc + 8 + 4), zof_get_server_utc_time());
      EXPECT_TRUE(log.Contains("server ntp time is 2023-11-14 22:18:20 original server ts: " +
                               std::to_string(server_utc + 12)));
    } else {
      // Without a usable stamp the function falls back to the local clock, which still stands at
      // its start value.
      EXPECT_EQ(static_cast<uint64_t>(FakeClock::kStartUtcMs), zof_get_server_utc_time());
    }
    EXPECT_TRUE(log.Contains("Signal: handleACC_C2S_Rsp_EnterRoom,seq:"));
    EXPECT_TRUE(log.Contains("roomnum:5005, locationid:9,account:1, myIP:ip:192.168.1.2 "
                             "port:40000 type:0 IPv6: addr_family:IPv4\xEF\xBC\x8Cserver:ip:"
                             "127.0.0.1 port:8000"));
  }
}

TEST_F(ProtocolProcessTest, HeartbeatRttFallsBackToTenAndWarnsWhenLateOrLong) {
  // The round trip is echo distance minus hold: 50 - 10 = 40. Late handling doesn't change it, but
  // 25 ms of delay raises the warning where 19 ms doesn't. The round trip itself warns at 1000 and
  // not yet at 999. An echo from after the arrival gives -5, which can't be a real time, so 10 is
  // reported instead.
  struct Case {
    const char* name;
    int64_t echo_back;      // arrival - echo
    uint32_t hold;
    int64_t handled_after;  // now - arrival
    uint32_t rtt;
    bool warning;
    bool negative;
  } cases[] = {
      {"plain", 50, 10, 0, 40, false, false},
      {"handled 25 ms late", 50, 10, 25, 40, true, false},
      {"handled 19 ms late", 50, 10, 19, 40, false, false},
      {"rtt 1000", 1010, 10, 0, 1000, true, false},
      {"rtt 999", 1009, 10, 0, 999, false, false},
      {"echo after arrival", -5, 0, 0, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Forget();
    // Moves the arrival back from the present, so the clock can stand still while the frame looks
    // as if it had waited in a queue.
    const uint64_t arrival = clock_.MonotonicMs() - c.handled_after;
    Deliver(Reply(1, 0x2004, 0, "",
                  [&](ACC_C2S_Rsp& r) {
                    r.msg_heart_beat.msg_time_sync = {arrival - c.echo_back, c.hold, 1};
                  }),
            arrival);
    EXPECT_EQ(std::vector<std::string>{Call("HeartBeat", {"0", "OK", S(c.rtt), "rec"})},
              recorder_->calls);
    // The replacement value is stored as well as reported, so a later heartbeat sends 10 to the
    // server and never a negative number.
    EXPECT_EQ(c.rtt, process_->lastRtt());
    EXPECT_EQ(c.warning ? 1 : 0, log.CountPrefix(kZoLogError, "Signal: RTT Serious Warning!!!!!!"));
    // The log keeps the measured -5, since the 10 that everyone else sees would hide what
    // happened.
    EXPECT_EQ(c.negative ? 1 : 0,
              log.CountPrefix(kZoLogError, "Signal: handleACC_C2S_Rsp_HeartBeat error rtt:-5"));
  }
}

// ---------------------------------------------------------------------------
// Pushes

TEST_F(ProtocolProcessTest, PushesAreDeliveredAndAnsweredWithTheirSequenceAndCodePlusOne) {
  Enter();
  // One row for each push that is answered at once. The code 0x2104 appears twice because its body
  // type decides between key-frame requests and RPS acknowledgements, and the answer has to repeat
  // that type.
  struct Case {
    const char* name;
    uint32_t cmd;
    PushFill fill;
    std::string call;
    uint32_t answer_type;  // of 0x2105
  } cases[] = {
      {"qos", 0x2100, [](ACC_S2C_Req& p) { p.msg_qos_push.msg_audio_qos.uint32_bitrate = 9; },
       "QosPush(0,OK,rec)", 0},
      {"user list", 0x2102,
       [](ACC_S2C_Req& p) { p.msg_user_list_push.rpt_msg_user_list = {UserAccount{1, "a", 0, 0}}; },
       "UserListPush(0,OK,1)", 0},
      {"key frame", 0x2104,
       [](ACC_S2C_Req& p) {
         p.msg_iframe_push.uint32_type = 1;
         p.msg_iframe_push.rpt_msg_iframe = {StreamKey{kTinyId, 2}};
       },
       "IFramePush(0,OK,1)", 1},
      {"rps ack", 0x2104,
       [](ACC_S2C_Req& p) {
         p.msg_iframe_push.uint32_type = 2;
         p.msg_iframe_push.rpt_msg_rps_ack = {RpsAck{kTinyId, 2, 1, 1, 1, 0x8000},
                                              RpsAck{kTinyId, 2, 1, 2, 1, 0xC000}};
       },
       "RPSACKPush(0,OK,2)", 2},
      {"user state", 0x2108,
       [](ACC_S2C_Req& p) {
         p.msg_inc_sync_user_status_push.msg_user_state = {5, 0, "bob", 20, 1};
         p.msg_inc_sync_user_status_push.uint32_seq = 12;
       },
       "IncSyncPush(0,OK,bob,12)", 0},
      {"kick out", 0x210A,
       [](ACC_S2C_Req& p) { p.msg_kick_out_push = {3, "bye"}; }, "KickOutPush(5005,bye)", 0},
      {"server push", 0x210E, {}, "ServerPush(5005,rec)", 0},
  };
  uint32_t seq = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    Deliver(Push(++seq, c.cmd, c.fill));
    EXPECT_EQ(std::vector<std::string>{c.call}, recorder_->calls);
    // Exactly one packet, the answer. It is sent without the listener doing anything, and it isn't
    // tracked, so a lost answer isn't repeated from this side.
    ASSERT_EQ(1u, recorder_->packets.size());
    const Sent answer = Open(recorder_->packets.back());
    EXPECT_EQ(ACCHead::kTypePushAnswer, answer.head.uint32_type);
    // The answer keeps the push's sequence, which is how the service finds what was answered. Its
    // command is one higher, so 0x2100 is answered by 0x2101.
    EXPECT_EQ(PushRspHead({seq, c.cmd + 1, kTinyId, kRoomNum, kLocationId, ""}),
              answer.head.push_rsp_head);
    const ACC_S2C_Rsp body = answer.Answer();
    EXPECT_EQ(kAppId, body.uint32_sdkappid);
    if (c.cmd == 0x2104) {
      EXPECT_EQ(c.answer_type, body.msg_iframe_push.uint32_type);
    }
  }
}

TEST_F(ProtocolProcessTest, KickOutAndUserListPushesWithoutABodyComeAsNullAndAreAnswered) {
  Enter();
  uint32_t seq = 950;
  using Case = std::pair<uint32_t, std::string>;
  for (const auto& [cmd, call] :
       {Case{0x210A, "KickOutPush(5005,null)"}, Case{0x2102, "UserListPush(0,OK,null)"}}) {
    SCOPED_TRACE(call);
    Forget();
    ACCHead head;
    head.uint32_type = ACCHead::kTypePush;
    head.push_head = {++seq, cmd, kTinyId, 1234, kRoomNum, kLocationId};
    // An empty body isn't a broken one: the push is delivered with a null record and answered. For
    // a kick-out that matters, because being removed must be noticed even when no reason is given.
    Deliver(Frame(head, ""));
    EXPECT_EQ(std::vector<std::string>{call}, recorder_->calls);
    ASSERT_EQ(1u, recorder_->packets.size());
    EXPECT_EQ(cmd + 1, Open(recorder_->packets.back()).head.push_rsp_head.uint32_cmd);
  }
}

TEST_F(ProtocolProcessTest, PushesThatAreNeitherDeliveredNorAnswered) {
  Enter();
  LogCapture log;
  // Four of the five are dropped without an answer: a wrong room, an empty key-frame list, an
  // unknown type and an answer code. The log line for the last prints the command in decimal, so
  // 0x2101 reads 8449. The ARQ push is the exception: it reaches the listener, and its answer
  // waits for answerARQPush.
  struct Case {
    const char* name;
    ZoCopyOnWriteBuffer frame;
    std::string call;
    std::string log_prefix;
  } cases[] = {
      {"user list for another room",
       Push(31, 0x2102, [](ACC_S2C_Req&) {}, kRoomNum + 1), "",
       "Signal: handleACC_S2C_Req_UserList_Push, Error(room_num),seq:31,roomnum:(5006,5005), "
       "groupid:1234,tinyid:77"},
      {"key frame without streams",
       Push(32, 0x2104, [](ACC_S2C_Req& p) { p.msg_iframe_push.uint32_type = 1; }), "",
       "Signal: handleACC_S2C_Push requestIFrame seq:32, size = 0, Error."},
      {"key frame push of type 3",
       Push(33, 0x2104,
            [](ACC_S2C_Req& p) {
              p.msg_iframe_push.uint32_type = 3;
              p.msg_iframe_push.rpt_msg_iframe = {StreamKey{kTinyId, 2}};
            }),
       "", ""},
      {"answer code as push", Push(34, 0x2101), "", "signal: receive S2C unsupported CMD:8449 seq:34"},
      {"arq push, answered later",
       Push(35, 0x2106, [](ACC_S2C_Req& p) { p.msg_arq_push.rpt_msg_arq = {ArqReq{kTinyId, 2, {5}}}; }),
       "ARQPush(0,OK,35,rec)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    log.Clear();
    Deliver(c.frame);
    EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call},
              recorder_->calls);
    EXPECT_TRUE(recorder_->packets.empty());
    if (!c.log_prefix.empty()) {
      EXPECT_EQ(1u, log.Matching(c.log_prefix).size()) << c.log_prefix;
    }
  }

  // A push whose body breaks off is dropped unanswered: no handler acts on
  // half a record.
  Forget();
  ACCHead head;
  head.uint32_type = ACCHead::kTypePush;
  head.push_head = {36, 0x2108, kTinyId, 0, kRoomNum, kLocationId};
  Deliver(Frame(head, std::string("\x08\x01\xa2\x01\x09\x0a\x07\x08\x05", 9)));
  // Replies and pushes differ here. A broken reply is reported because a caller is waiting for it,
  // while nobody is waiting for a push, so a broken one disappears without a trace for the
  // listener.
  EXPECT_TRUE(recorder_->calls.empty());
  EXPECT_TRUE(recorder_->packets.empty());

  // The answer to the ARQ push goes out when the core has the list.
  process_->answerARQPush(35, {ArqRsp{kTinyId, 2, {ArqSeq{5, 0}}}});
  // The process takes only the sequence from the caller, here the 35 of the push. Tiny id, room
  // and location come from its own state.
  const Sent answer = Last();
  EXPECT_EQ(PushRspHead({35, 0x2107, kTinyId, kRoomNum, kLocationId, ""}),
            answer.head.push_rsp_head);
  EXPECT_EQ((std::vector<ArqRsp>{ArqRsp{kTinyId, 2, {ArqSeq{5, 0}}}}),
            answer.Answer().msg_arq_push.rpt_msg_arq);
}

TEST_F(ProtocolProcessTest, ListenerGoneStillUpdatesStateAndDropsWhatItWouldSend) {
  // The recorder is a temporary that nobody else owns, so it is gone as soon as Make returns.
  // Deliver can't be used below because it always feeds process_.
  auto process = Make(std::make_shared<Recorder>(pending_, serial_));
  process->requestHeartBeat({}, {}, {}, 0, 0);
  process->incommingFromACC(Reply(1, 0x2004, 0, "",
                                  [&](ACC_C2S_Rsp& r) {
                                    r.msg_heart_beat.msg_time_sync = {
                                        static_cast<uint64_t>(clock_.MonotonicMs()) - 30, 0, 1};
                                  }),
                            Server(), clock_.MonotonicMs());
  // The echo is 30 ms old and the hold is 0, so the round trip is 30. It is stored although nobody
  // is left to hear of it.
  EXPECT_EQ(30u, process->lastRtt());
  // A missing listener isn't an error to the caller, so the result is still 0. Queuing is the
  // listener's work, which is why the pending list stays empty.
  EXPECT_EQ(0, process->requestCloseVideo());
  EXPECT_TRUE(pending_->empty());
}

// ---------------------------------------------------------------------------
// Split pushes

// The bytes of a complete push frame, cut into `parts` pieces.
std::vector<std::string> Cut(const ZoCopyOnWriteBuffer& frame, size_t parts) {
  const std::string bytes = Bytes(frame);
  std::vector<std::string> pieces;
  // Rounds up, so the last piece takes what is left: 100 bytes in three parts give 34, 34 and 32.
  // Don't ask for many parts of a very short frame, because substr throws once an offset lies
  // beyond the end; 10 bytes in seven parts would already do so.
  const size_t step = (bytes.size() + parts - 1) / parts;
  for (size_t i = 0; i < parts; ++i) pieces.push_back(bytes.substr(i * step, step));
  return pieces;
}

// Wraps one piece in a push of its own. seq belongs to this outer push and is what its answer
// repeats, while gid, total and index say where the piece goes.
ZoCopyOnWriteBuffer Part(uint32_t seq, uint32_t gid, uint32_t total, uint32_t index,
                         const std::string& data) {
  return Push(seq, 0x2300, [&](ACC_S2C_Req& p) {
    p.msg_sub_packet_push = {gid, total, index, data};
  });
}

// Builds on the process fixture with the room already entered, since the joined pushes are
// dispatched like any others.
class SplitPushTest : public ProtocolProcessTest {
 protected:
  void SetUp() override {
    ProtocolProcessTest::SetUp();
    Enter();
  }
  // The inner push: a QoS push whose bitrate tells it apart.
  ZoCopyOnWriteBuffer Inner(uint32_t seq, uint32_t bitrate) {
    return Push(seq, 0x2100,
                [bitrate](ACC_S2C_Req& p) { p.msg_qos_push.msg_audio_qos.uint32_bitrate = bitrate; });
  }
  // Picks the answers to parts out of everything sent, as group and index pairs in sending order.
  // Answers to the joined inner push carry another command and are passed over.
  std::vector<std::pair<uint32_t, uint32_t>> PartAnswers() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& packet : recorder_->packets) {
      const Sent sent = Open(packet);
      if (sent.cmd() != 0x2301) continue;
      const ACC_S2C_Rsp body = sent.Answer();
      out.emplace_back(body.msg_sub_packet_push.uint32_gid, body.msg_sub_packet_push.uint32_pindex);
    }
    return out;
  }
};

TEST_F(SplitPushTest, PartsArrivingOutOfOrderAreJoinedInIndexOrderAndEachIsAnswered) {
  const auto pieces = Cut(Inner(500, 777), 3);
  // The last piece comes first, so joining in order of arrival would give a frame that doesn't
  // parse. Group 8 is complete only once all three indexes are there; the repeat of index 0
  // mustn't count as the third.
  Deliver(Part(1, 8, 3, 2, pieces[2]));
  Deliver(Part(2, 8, 3, 0, pieces[0]));
  Deliver(Part(3, 8, 3, 0, pieces[0]));  // a repeat: answered, kept once
  EXPECT_TRUE(recorder_->calls.empty());
  Deliver(Part(4, 8, 3, 1, pieces[1]));
  EXPECT_EQ(std::vector<std::string>{"QosPush(0,OK,rec)"}, recorder_->calls);
  ASSERT_EQ(1u, recorder_->qos.size());
  EXPECT_EQ(777u, recorder_->qos[0].msg_audio_qos.uint32_bitrate);

  // The inner answer goes out before the last part's own.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{8, 2}, {8, 0}, {8, 0}, {8, 1}};
  EXPECT_EQ(expected, PartAnswers());
  // Four answers to parts and one to the inner push. The repeated part is answered again, because
  // the service may have sent it only for want of the first answer.
  ASSERT_EQ(5u, recorder_->packets.size());
  EXPECT_EQ(0x2101u, Open(recorder_->packets[3]).cmd());
  EXPECT_EQ(500u, Open(recorder_->packets[3]).seq());
  std::vector<uint32_t> seqs;
  for (const auto& packet : recorder_->packets) seqs.push_back(Open(packet).seq());
  // The 500 stands before the 4: the joined push is handled while the last part is still being
  // processed, and that part is answered afterwards.
  EXPECT_EQ(std::vector<uint32_t>({1, 2, 3, 500, 4}), seqs);
  // A finished group is removed at once, so its id is free for a new one.
  EXPECT_EQ(0u, process_->splitGroupCount());
}

TEST_F(SplitPushTest, TheThirtyThirdGroupEvictsTheOneSeenFirst) {
  LogCapture log;
  const auto pieces = Cut(Inner(500, 1), 2);
  // Group ids fall as time goes on, so the oldest is not the smallest id.
  for (uint32_t i = 0; i < 33; ++i) {
    // Ids run from 1000 down to 968, one millisecond apart. An eviction by smallest id would
    // therefore hit the newest group and be noticed.
    Deliver(Part(i + 1, 1000 - i, 2, 0, pieces[0]));
    clock_.AdvanceMs(1);
  }
  EXPECT_EQ(32u, process_->splitGroupCount());
  // The line names the evicted group and the time it was first seen, which for id 1000 is the
  // clock's start.
  EXPECT_TRUE(log.Has(kZoLogInfo, "Signal: handleACC_S2C_Req_SubPacket_Push AA erase gid:1000, " +
                                      std::to_string(FakeClock::kStartUtcMs)));
  // The answer only confirms that a part has arrived. All 33 are answered, including the one whose
  // group is thrown out later.
  EXPECT_EQ(33u, PartAnswers().size());

  // The evicted group starts over; the youngest still completes.
  Deliver(Part(40, 1000, 2, 1, pieces[1]));
  EXPECT_TRUE(recorder_->calls.empty());
  Deliver(Part(41, 968, 2, 1, pieces[1]));
  EXPECT_EQ(std::vector<std::string>{"QosPush(0,OK,rec)"}, recorder_->calls);
}

TEST_F(SplitPushTest, PartsThatCannotFormASoundGroupAreRefusedUnanswered) {
  const auto pieces = Cut(Inner(500, 1), 2);
  const std::string chunk(1500, 'x');
  // The count says how many of the parts are answered. In the last case the first part is sound
  // and is answered; only the second, which claims three parts where the group has two, is
  // refused.
  struct Case {
    const char* name;
    std::vector<ZoCopyOnWriteBuffer> parts;
    size_t answered;
  } cases[] = {
      {"index past the total", {Part(1, 20, 2, 2, pieces[0])}, 0},
      {"total 0", {Part(1, 21, 0, 0, pieces[0])}, 0},
      {"total past the bound",
       {Part(1, 22, QumoProtocolProcess::kMaxSplitParts + 1, 0, pieces[0])}, 0},
      {"another total in the same group",
       {Part(1, 23, 2, 0, pieces[0]), Part(2, 23, 3, 1, pieces[1])}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    for (const auto& part : c.parts) Deliver(part);
    EXPECT_EQ(c.answered, PartAnswers().size());
    EXPECT_TRUE(recorder_->calls.empty());
  }

  // A group that would outgrow the byte cap is dropped.
  Forget();
  const uint32_t total = QumoProtocolProcess::kMaxSplitParts;
  uint32_t index = 0;
  // Fills group 30 with parts of 1500 bytes for as long as the next one still stays within the
  // byte limit, whatever the two limits are set to.
  for (; index < total && (index + 1) * chunk.size() <= QumoProtocolProcess::kMaxSplitGroupBytes;
       ++index) {
    Deliver(Part(index + 1, 30, total, index, chunk));
  }
  const size_t before = process_->splitGroupCount();
  Deliver(Part(100, 30, total, index, chunk));
  // The part that goes over the limit takes the whole group with it, which frees the bytes held so
  // far. The difference is used because an earlier case has left an unfinished group behind.
  EXPECT_EQ(before - 1, process_->splitGroupCount());
  // The parts accepted before are answered and the one that broke the limit isn't, so the two
  // counts are equal.
  EXPECT_EQ(index, PartAnswers().size());
}

TEST_F(SplitPushTest, JoinedBytesMustFormAFrameAndMayNotHoldAnotherSplitPush) {
  LogCapture log;
  // Parts whose bytes do not make a frame: answered, never dispatched.
  Deliver(Part(1, 40, 2, 0, "\x7B\x00\x00"));
  Deliver(Part(2, 40, 2, 1, "garbage"));
  // Each part is sound in itself and is answered on that ground. Only the joined bytes turn out to
  // be no frame, and that isn't reported back to the service.
  EXPECT_EQ(2u, PartAnswers().size());
  EXPECT_TRUE(recorder_->calls.empty());
  EXPECT_TRUE(log.Contains("Signal: incommingFromACC malformed frame"));

  // A split push hidden inside a split push is refused.
  Forget();
  // A group of one part that holds a complete push, itself wrapped as the only part of group 42.
  // Unwrapping it again would let a single frame lead to any depth of nesting.
  const ZoCopyOnWriteBuffer nested = Part(9, 41, 1, 0, Bytes(Inner(500, 1)));
  Deliver(Part(3, 42, 1, 0, Bytes(nested)));
  EXPECT_TRUE(recorder_->calls.empty());
  EXPECT_TRUE(log.Contains("Signal: split push inside a reassembled push refused, seq:9"));
  // The one answer belongs to the outer part. The inner split push with sequence 9 is neither
  // answered nor kept as a group, as the count of 0 shows.
  EXPECT_EQ(1u, PartAnswers().size());
  EXPECT_EQ(0u, process_->splitGroupCount());

  // A group of one part is whole when it arrives.
  Forget();
  Deliver(Part(4, 43, 1, 0, Bytes(Inner(501, 5))));
  EXPECT_EQ(std::vector<std::string>{"QosPush(0,OK,rec)"}, recorder_->calls);
}

TEST_F(SplitPushTest, ResetForgetsGroupsAndTheRoom) {
  const auto pieces = Cut(Inner(500, 1), 2);
  Deliver(Part(1, 50, 2, 0, pieces[0]));
  process_->setAccessSignature("sig");
  process_->setStringRoomId("room-x");
  // Group 50 is still waiting for its second half here. If it were kept, a part from a later
  // session with the same id could be joined to old bytes.
  process_->reset();
  EXPECT_EQ(0u, process_->splitGroupCount());
  EXPECT_EQ(0u, process_->roomNum());
  EXPECT_EQ("", process_->accessSignature());
  EXPECT_EQ("", process_->stringRoomId());
}

// ---------------------------------------------------------------------------
// Custom command messages

class CustomMessageTest : public ProtocolProcessTest {
 protected:
  // The base fixture has already built a process without a looper. It is replaced before entering
  // the room, because room number and location are held by the process and would be lost with the
  // old one.
  void SetUp() override {
    ProtocolProcessTest::SetUp();
    looper_ = std::make_shared<IOLooper>("QumoWorkThread", true);
    ASSERT_TRUE(looper_->Start());
    process_ = Make(recorder_, looper_);
    process_->setMsgChannelListener(messages_);
    Enter();
  }
  // The process is released first, while its looper is still running, and only then is the looper
  // stopped. The fixture owns the looper; the process is given just a weak reference.
  void TearDown() override {
    process_.reset();
    looper_->Stop();
  }
  // Custom messages use one head type in both directions, for sending, for replies and for pushes,
  // so the caller fills in the whole head, command included.
  ZoCopyOnWriteBuffer MsgFrame(MsgHead msg, const std::string& body) {
    ACCHead head;
    head.uint32_type = ACCHead::kTypeCustomMessage;
    head.msg_head = msg;
    return Frame(head, body);
  }

  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<MsgRecorder> messages_ = std::make_shared<MsgRecorder>();
};

TEST_F(CustomMessageTest, SentMessagesCarryTheirHeadAndRepliesReachTheChannel) {
  // The arguments after the text are reliable and then ordered. Reliable is 0 here, so the message
  // goes out once and no task is kept.
  const uint32_t once = process_->sendCustomCmdMsg(3, "hello", 0, 1);
  const Sent sent = Last();
  EXPECT_EQ(once, sent.seq());
  EXPECT_TRUE(recorder_->tasks.empty());
  const MsgHead& head = sent.head.msg_head;
  EXPECT_EQ(3u, head.uint32_cmdid);
  EXPECT_EQ(0x2401u, head.uint32_cmd);
  EXPECT_EQ(kTinyId, head.uint64_tinyid);
  EXPECT_EQ(kRoomNum, head.uint32_roomnum);
  EXPECT_EQ(kLocationId, head.uint32_locationid);
  EXPECT_EQ(0, head.uint8_reliable);
  EXPECT_EQ(1, head.uint8_ordered);
  EXPECT_EQ("hello", sent.Request().msg_custom_cmd_msg.str_data);

  // A reply to an unreliable message finds no task.
  LogCapture log;
  // Starts from the head that was sent, so command id, sequence and message number already fit,
  // and changes only what a reply has different.
  MsgHead reply = head;
  reply.uint32_cmd = 0x2402;
  Deliver(MsgFrame(reply, test::MirrorEncodeReply([] {
                     ACC_C2S_Rsp r;
                     r.command = 0x2402;
                     return r;
                   }())));
  // With no task to find, the reply is logged and dropped. For an unreliable message this is the
  // normal course, and the channel gets no result for it.
  EXPECT_EQ(1, log.CountPrefix(kZoLogInfo,
                               "Signal: handleACC_C2S_Rsp_Custom_Cmd_Message Error, The Packet is "
                               "Timeout or repeat recv, seq:" + std::to_string(once)));

  // A reliable one is tracked; its reply and a failed one go to the channel.
  const uint32_t first = process_->sendCustomCmdMsg(3, "a", 1, 1);
  const uint32_t first_msg_seq = Last().head.msg_head.uint32_msgseq;
  // Message numbers are counted apart from the request sequence and rise by one per message,
  // whether it is reliable or not.
  EXPECT_EQ(head.uint32_msgseq + 1, first_msg_seq);
  const uint32_t second = process_->sendCustomCmdMsg(3, "b", 1, 1);
  reply.uint32_seq = first;
  reply.uint32_msgseq = first_msg_seq;
  reply.bytes_result_msg = "fine";
  // The body is empty and the result still gets through: code and text of a custom message's reply
  // are read from the head.
  Deliver(MsgFrame(reply, ""));
  reply.uint32_seq = second;
  reply.uint32_msgseq = first_msg_seq + 1;
  reply.int32_result = -9;
  reply.bytes_result_msg = "refused";
  Deliver(MsgFrame(reply, ""));
  // The results are passed on by the looper thread. Reading them without waiting for it would make
  // the test depend on timing.
  ASSERT_TRUE(test::SyncLooper(*looper_));
  // The channel identifies a message by command id and message number, not by the sequence that
  // sendCustomCmdMsg returned.
  EXPECT_EQ(std::vector<std::string>({Call("Result", {"3", S(first_msg_seq), "0", "fine"}),
                                      Call("Result", {"3", S(first_msg_seq + 1), "-9", "refused"})}),
            messages_->Results());
  EXPECT_TRUE(pending_->empty());
}

// A frame's IV comes from its head bytes; under one key no two messages, nor
// two answers to pushes, may share one. Sequences of four varint bytes keep
// the head's length steady, so only the sequence's own bytes can tell the
// IVs apart.
TEST_F(CustomMessageTest, ConsecutiveMessagesAndAnswersNeverShareAnIv) {
  // Computes the IV from the finished frame, as the cipher does: packet kind, frame bytes and the
  // offset at which the body begins.
  auto iv_of = [](const ZoCopyOnWriteBuffer &frame) {
    uint64_t body_length = 0;
    uint32_t body_offset = 0;
    const UdpPacketKind kind =
        ParseUdpPacket(frame, &body_length, &body_offset, nullptr, nullptr);
    EXPECT_EQ(kUdpPacketSignalFrame, kind);
    return test::ToString(QumoDatagramCipher::MakeIV(kind, frame, body_offset));
  };
  // The counter is shared by the whole test run, so its position is noted here and put back after
  // the loop.
  const uint32_t restore = QumoProtocolProcess::peekSeq();
  // Four varint bytes begin at 2^21, so 600 sequences from there on all encode to the same length.
  // An IV that looked only at the length or at the first few head bytes would soon repeat.
  QumoProtocolProcess::startSeqAt((1u << 21) + 3);
  std::set<std::string> sent;
  constexpr int kMessages = 600;
  for (int i = 0; i < kMessages; ++i) {
    Forget();
    ASSERT_NE(0u,
              process_->sendCustomCmdMsg(3, "text " + std::to_string(i), 0, 1));
    ASSERT_EQ(1u, recorder_->packets.size());
    sent.insert(iv_of(recorder_->packets.back()));
  }
  QumoProtocolProcess::startSeqAt(restore);
  // A set keeps equal values once, so a size of 600 means that no two IVs were the same.
  EXPECT_EQ(static_cast<size_t>(kMessages), sent.size());

  // Answers carry the push's sequence: the service's numbering keeps them
  // apart as long as it never repeats a sequence.
  std::set<std::string> answers;
  MsgHead push;
  push.uint32_cmdid = 6;
  push.uint32_cmd = 0x2403;
  push.uint64_tinyid = 99;
  push.uint32_msgseq = 55;
  ACC_S2C_Req body;
  body.command = 0x2403;
  body.msg_custom_cmd_msg_push.str_data = "payload";
  constexpr int kPushes = 300;
  for (int i = 0; i < kPushes; ++i) {
    Forget();
    // Only the sequence changes from one push to the next. Message number, sender and text stay
    // the same, so nothing else in the answers can make their IVs differ.
    push.uint32_seq = (1u << 21) + 1000 + static_cast<uint32_t>(i);
    Deliver(MsgFrame(push, test::MirrorEncodePush(body)));
    ASSERT_TRUE(test::SyncLooper(*looper_));
    ASSERT_EQ(1u, recorder_->packets.size());
    answers.insert(iv_of(recorder_->packets.back()));
  }
  EXPECT_EQ(static_cast<size_t>(kPushes), answers.size());
}

// Follows one pushed message both ways: to the channel listener with its text and sender, and back
// to the service as an answer built from the push's head.
TEST_F(CustomMessageTest, PushedMessageIsHandedOnAndAnsweredFromItsHead) {
  MsgHead push;
  push.uint32_cmdid = 6;
  push.uint32_seq = 321;
  push.uint32_cmd = 0x2403;
  push.uint64_tinyid = 99;
  push.uint8_reliable = 1;
  push.uint8_ordered = 0;
  push.uint32_msgseq = 55;
  ACC_S2C_Req body;
  body.command = 0x2403;
  body.msg_custom_cmd_msg_push.str_data = "payload";
  Deliver(MsgFrame(push, test::MirrorEncodePush(body)));
  ASSERT_TRUE(test::SyncLooper(*looper_));
  // The listener gets the message number 55 and not the frame sequence 321, along with the
  // sender's tiny id from the head.
  EXPECT_EQ(std::vector<std::string>{Call("Recv", {"6", "55", "payload", "99"})},
            messages_->Results());

  const Sent answer = Last();
  EXPECT_EQ(ACCHead::kTypeCustomMessage, answer.head.uint32_type);
  const MsgHead& head = answer.head.msg_head;
  EXPECT_EQ(6u, head.uint32_cmdid);
  // Sequence, command id and message number are taken over from the push, and the command goes up
  // by one. The tiny id becomes the client's own, so the sender's 99 is found only in the answer's
  // body.
  EXPECT_EQ(321u, head.uint32_seq);
  EXPECT_EQ(0x2404u, head.uint32_cmd);
  EXPECT_EQ(kTinyId, head.uint64_tinyid);
  EXPECT_EQ(55u, head.uint32_msgseq);
  // The push asked for reliable delivery, but the answer itself is marked unreliable.
  EXPECT_EQ(0, head.uint8_reliable);
  EXPECT_EQ("OK", head.bytes_result_msg);
  EXPECT_EQ(ACC_S2C_Rsp_Custom_Cmd_Message({99, 6, 55}),
            answer.Answer().msg_custom_cmd_msg_push);

  // A push whose body breaks off is neither handed on nor answered.
  Forget();
  Deliver(MsgFrame(push, std::string("\x8a\x01\x05\x0a\x09", 5)));
  // Waits for the looper before checking that nothing came, since a message passed on by mistake
  // could otherwise turn up just after the check. The one result counted is the earlier sound
  // message.
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_EQ(1u, messages_->Results().size());
  EXPECT_TRUE(recorder_->packets.empty());
}

}  // namespace
}  // namespace zomirel
