/*
 * Builds, sends and receives the signalling frames between a room client and its server. A request
 * method fills a body, draws a sequence number and usually goes through sendRequest and
 * packAndSend, which hand the listener a plain packet or a retrying task. Received frames enter at
 * incommingFromACC, which sorts them into replies, pushes and custom messages; tracked replies are
 * matched to their waiting task by sequence. The head, body and packet buffers are reused from
 * frame to frame and no lock is taken here, so calls on one instance must not overlap. The
 * enter-room reply supplies the room number that later heads carry.
 */
#include "qumo/src/Signaling/QumoProtocolProcess.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <utility>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace zomirel {

namespace {

// Command codes: requests odd, replies the request + 1; pushes even, answers
// the push + 1.
enum : uint32_t {
  kEnterRoom = 0x2001,
  kEnterRoomRsp = 0x2002,
  kHeartBeat = 0x2003,
  kHeartBeatRsp = 0x2004,
  kVideoSeat = 0x2005,
  kVideoSeatRsp = 0x2006,
  kChangeAbility = 0x2007,
  kChangeAbilityRsp = 0x2008,
  kVideoData = 0x2009,
  kVideoDataRsp = 0x200A,
  kIFrame = 0x200B,
  kIFrameRsp = 0x200C,
  kQuitRoom = 0x200D,
  kQuitRoomRsp = 0x200E,
  kArq = 0x200F,
  kArqRsp = 0x2010,
  kStatusReport = 0x2011,
  kStatusReportRsp = 0x2012,
  kCloseVideo = 0x2013,
  kCloseVideoRsp = 0x2014,
  kSetVideoReceive = 0x2015,
  kSetVideoReceiveRsp = 0x2016,
  kConnectOtherRoom = 0x2017,
  kConnectOtherRoomRsp = 0x2018,
  kDisconnectOtherRoom = 0x2019,
  kDisconnectOtherRoomRsp = 0x201A,
  kCustomJsonCmd = 0x201B,
  kCustomJsonCmdRsp = 0x201C,
  kChangeRole = 0x201D,
  kChangeRoleRsp = 0x201E,
  kStartPublishCdn = 0x2021,
  kStartPublishCdnRsp = 0x2022,
  kStopPublishCdn = 0x2023,
  kStopPublishCdnRsp = 0x2024,
  kStartMcuMix = 0x2025,
  kStartMcuMixRsp = 0x2026,
  kStopMcuMix = 0x2027,
  kStopMcuMixRsp = 0x2028,
  kStartPublishing = 0x2029,
  kStartPublishingRsp = 0x202A,
  kStopPublishing = 0x202B,
  kStopPublishingRsp = 0x202C,
  kQosPush = 0x2100,
  kUserListPush = 0x2102,
  kIFramePush = 0x2104,
  kArqPush = 0x2106,
  kIncSyncUserStatusPush = 0x2108,
  kKickOutPush = 0x210A,
  // An even code that is a request, not a push; its reply is still the request + 1, 0x210D.
  kVideoFullList = 0x210C,
  kVideoFullListRsp = 0x210D,
  kServerPush = 0x210E,
  kSubPacketPush = 0x2300,
  kCustomMsg = 0x2401,
  kCustomMsgRsp = 0x2402,
  // The custom message codes are all in one block, so this push is odd and its answer, 0x2404, is
  // even. They travel under the custom message head and not under the push head.
  kCustomMsgPush = 0x2403,
  kCustomMsgPushAnswer = 0x2404,
  kAccIpRsp = 0x3002,
  kQueryConfigRsp = 0x3004,
};

// The role value for which buildEnterRoomPacket attaches the caller's relay settings.
constexpr uint32_t kQumoProtocolProcessRoleAnchor = 20;

std::string DottedIPv4(uint32_t network_order_ip) {
  unsigned char quad[4];
  std::memcpy(quad, &network_order_ip, sizeof(quad));
  return std::to_string(quad[0]) + "." + std::to_string(quad[1]) + "." +
         std::to_string(quad[2]) + "." + std::to_string(quad[3]);
}

// The logger's %llu needs exactly unsigned long long, while uint64_t is unsigned long on some
// platforms.
unsigned long long QumoProtocolProcessULL(uint64_t value) { return static_cast<unsigned long long>(value); }

// Linear search for the first task that compare() matches with the sequence, or end() when there
// is none. Callers test for end() and then erase or change the task through the iterator, so the
// list must not change in between.
template <typename List>
typename List::iterator FindBySeq(List& list, uint32_t seq) {
  return std::find_if(list.begin(), list.end(),
                      [seq](const std::shared_ptr<QumoSignalSendTask>& task) {
                        return compare(task, seq);
                      });
}

}  // namespace

// Returns a reference to a function-local static, so callbacks can take it as a const string
// reference without building a new string for each event. The language makes its first
// construction thread-safe.
const std::string& QumoProtocolProcess::OkText() {
  static const std::string kOk = "OK";
  return kOk;
}

// Either list may be null; the constructor then makes an empty one of its own.
std::shared_ptr<QumoProtocolProcess> QumoProtocolProcess::Create(
    std::weak_ptr<QumoProtocolProcessListener> listener,
    std::shared_ptr<QumoSignalTaskList> pending, std::shared_ptr<QumoSignalTaskList> serial,
    std::weak_ptr<IOLooper> looper) {
  return std::make_shared<QumoProtocolProcess>(std::move(listener), std::move(pending),
                                               std::move(serial), std::move(looper));
}

// The task lists are shared with the caller, so a task erased here on a reply is gone for the
// other holders too. A null list is replaced, which lets the reply handlers dereference pending_
// and serial_ without a check. head_ and body_ keep raw pointers into the scratch arrays; members
// are initialised in declaration order, so the arrays must be declared before them in the class.
QumoProtocolProcess::QumoProtocolProcess(std::weak_ptr<QumoProtocolProcessListener> listener,
                                         std::shared_ptr<QumoSignalTaskList> pending,
                                         std::shared_ptr<QumoSignalTaskList> serial,
                                         std::weak_ptr<IOLooper> looper)
    : listener_(std::move(listener)),
      pending_(pending ? std::move(pending) : std::make_shared<QumoSignalTaskList>()),
      serial_(serial ? std::move(serial) : std::make_shared<QumoSignalTaskList>()),
      packet_(kPacketBufferSize),
      head_scratch_(std::make_unique<uint8_t[]>(kScratchSize)),
      head_{head_scratch_.get(), kScratchSize, 0},
      body_scratch_(std::make_unique<uint8_t[]>(kScratchSize)),
      body_{body_scratch_.get(), kScratchSize, 0},
      msg_channel_(std::make_shared<QumoMsgChannel>(std::move(looper))),
      key_points_(ZoCKeyPointReportModule::getInstance()) {
  status_.SetID(kStatusId);
}

QumoProtocolProcess::~QumoProtocolProcess() = default;

// Stores the identity that later frames read at the moment they are built. The app id goes into
// each body, while the identifier and client info go out with the enter-room request, so call this
// before requestEnterRoom.
void QumoProtocolProcess::setBasicInfo(uint32_t sdkappid, const std::string& identifier,
                                       const std::string& user_sig,
                                       const ClientInfo& client_info) {
  sdkappid_ = sdkappid;
  identifier_ = identifier;
  user_sig_ = user_sig;
  client_info_ = client_info;
}

// Custom messages and their acknowledgements are passed to msg_channel_ and not to listener_, so
// their receiver is set separately.
void QumoProtocolProcess::setMsgChannelListener(std::weak_ptr<QumoMsgChannelListener> listener) {
  msg_channel_->setListener(std::move(listener));
}

// Forgets what belongs to one room session. The identity from setBasicInfo, the retry table, the
// location id and the heartbeat timing are kept, and so are the task lists: tasks still waiting
// there can be matched by a late reply.
void QumoProtocolProcess::reset() {
  access_signature_.clear();
  // With 0 here, user list pushes for a numbered room are refused until the next enter-room reply
  // sets the number again.
  room_num_ = 0;
  // Half-received groups go as well, otherwise an old part could be joined with parts of a later
  // push that uses the same group id.
  split_groups_.clear();
  string_room_id_.clear();
}

// Overwrites two fields of the client info given to setBasicInfo. buildEnterRoomPacket calls this
// with the values of the current enter-room parameters.
void QumoProtocolProcess::setClientTexts(const std::string& device_name,
                                         const std::string& os_version) {
  client_info_.str_device_name = device_name;
  client_info_.str_os_version = os_version;
}

// Replaces the whole table. The default interval serves commands without a rule and rules with an
// empty list; set to kNoRetry, it switches retries off for commands with a rule too, because
// getRetryParam tests it first.
void QumoProtocolProcess::setRetryTable(uint32_t default_interval, std::vector<RetryRule> rules) {
  default_interval_ = default_interval;
  retry_rules_ = std::move(rules);
}

namespace {

// The request counter: the last sequence handed out.
std::atomic<uint32_t>& SeqCounter() {
  // A single counter for the process, shared by the instances of the class, so two of them do not
  // hand out the same number.
  static std::atomic<uint32_t> counter{0};
  static std::once_flag seeded;
  // Concurrent first callers wait here until the seed is stored. The seeding happens on the first
  // access of whatever kind, so a value set later by startSeqAt is not overwritten by it.
  std::call_once(seeded, [] {
    // A generator of its own: seeding the shared one would disturb others.
    std::mt19937 generator(static_cast<uint32_t>(zof_getutctick()));
    counter.store(static_cast<uint32_t>(generator()), std::memory_order_relaxed);
  });
  return counter;
}

}  // namespace

// fetch_add returns the value before the addition, so 1 is added to get the number just claimed.
// Parallel callers get different numbers; after 0xFFFFFFFF the counter wraps to 0.
uint32_t QumoProtocolProcess::nextSeq() {
  return SeqCounter().fetch_add(1, std::memory_order_relaxed) + 1;
}

// Tells which number nextSeq would give now, without claiming it. Another caller may take that
// number first.
uint32_t QumoProtocolProcess::peekSeq() { return SeqCounter().load(std::memory_order_relaxed) + 1; }

// Stores one less because nextSeq adds before it returns: startSeqAt(100) stores 99 and the next
// request gets 100. For 0 the subtraction wraps to 0xFFFFFFFF and the next addition wraps back to
// 0.
void QumoProtocolProcess::startSeqAt(uint32_t next) {
  SeqCounter().store(next - 1, std::memory_order_relaxed);
}

// Both references are input and output: they come in with the request's own values and are changed
// where the table says so. An attempt of 0 asks for the starting values; a higher one counts the
// tries still left. With the list {500, 1000, 2000}, attempt 0 sets the count to 3 and the
// interval to 500, then attempts 3, 2 and 1 give 500, 1000 and 2000. An interval is taken over
// from 100 to 10000 inclusive.
void QumoProtocolProcess::getRetryParam(uint32_t command, uint32_t& retry_count,
                                        uint32_t& interval_ms, uint32_t attempt) const {
  const uint32_t fallback = default_interval_;
  // Switched off as a whole: the count becomes 0 and the interval is left as it came in.
  if (fallback == RetryRule::kNoRetry) {
    retry_count = 0;
    return;
  }
  // The first rule for the command wins; a later duplicate has no effect.
  const auto rule = std::find_if(retry_rules_.begin(), retry_rules_.end(),
                                 [command](const RetryRule& r) { return r.command == command; });
  uint32_t value = fallback;
  if (rule != retry_rules_.end()) {
    const std::vector<uint32_t>& list = rule->intervals;
    if (rule->fixed_interval == RetryRule::kUseList) {
      if (list.empty()) {
        value = fallback;
      } else if (attempt == 0) {
        retry_count = static_cast<uint32_t>(list.size());
        value = list.front();
      } else if (list.size() >= attempt) {
        // The count of remaining tries is turned into an index from the front. An attempt larger
        // than the list skips this branch, and the default interval applies.
        value = list[list.size() - attempt];
      }
    } else if (rule->fixed_interval == RetryRule::kNoRetry) {
      // The count alone is cleared. value still holds the default, so interval_ms may be replaced
      // further down.
      retry_count = 0;
    } else {
      value = rule->fixed_interval;
    }
  }
  // Outside this range (the initial 0 included) the builder's interval stays.
  if (value >= 100 && value <= 10000) interval_ms = value;
}

// Names the replies that must find a waiting task before they are handled. Heartbeat, video data,
// I-frame and ARQ replies are absent because their requests go out untracked. This list has to
// follow the request methods: a tracked command left out would be reported to the listener while
// its task stayed in the list, and an untracked one put in would have its replies dropped as timed
// out.
bool QumoProtocolProcess::isTrackedReply(uint32_t reply_cmd) {
  switch (reply_cmd) {
    case kEnterRoomRsp:
    case kVideoSeatRsp:
    case kChangeAbilityRsp:
    case kQuitRoomRsp:
    case kStatusReportRsp:
    case kCloseVideoRsp:
    case kSetVideoReceiveRsp:
    case kConnectOtherRoomRsp:
    case kDisconnectOtherRoomRsp:
    case kCustomJsonCmdRsp:
    case kChangeRoleRsp:
    case kStartPublishCdnRsp:
    case kStopPublishCdnRsp:
    case kStartMcuMixRsp:
    case kStopMcuMixRsp:
    case kStartPublishingRsp:
    case kStopPublishingRsp:
    case kVideoFullListRsp:
    case kCustomMsgRsp:
    case kAccIpRsp:
    case kQueryConfigRsp:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Heads, bodies and the send road

bool QumoProtocolProcess::writeHead(const ACCHead& head) {
  // The scratch buffer still holds the previous head, so writing starts again at 0. Callers treat
  // a false result as a head that does not fit.
  head_.position = 0;
  return ACCHead::Encode(head, &head_);
}

// Fills the head from the current room state, so the same command sent before and after the
// enter-room reply carries different room and location numbers.
bool QumoProtocolProcess::writeRequestHead(uint32_t seq, uint32_t cmd) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeRequest;
  ReqHead& r = head.req_head;
  r.uint32_seq = seq;
  r.uint32_cmd = cmd;
  r.uint64_tinyid = tiny_id_;
  r.uint32_roomid = room_id_;
  r.uint32_roomnum = room_num_;
  r.uint32_locationid = location_id_;
  // The access signature and the token go out with the enter-room request alone; other requests
  // leave these fields at their defaults.
  if (cmd == kEnterRoom) {
    r.bytes_signature = access_signature_;
    r.bytes_token = token_;
  }
  return writeHead(head);
}

// An answer repeats the sequence of the push instead of drawing a new one, which ties it to that
// push.
bool QumoProtocolProcess::writePushAnswerHead(uint32_t push_seq, uint32_t answer_cmd) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypePushAnswer;
  PushRspHead& r = head.push_rsp_head;
  r.uint32_seq = push_seq;
  r.uint32_cmd = answer_cmd;
  r.uint64_tinyid = tiny_id_;
  r.uint32_roomnum = room_num_;
  r.uint32_locationid = location_id_;
  return writeHead(head);
}

// Two sequences travel together: seq comes from the shared request counter and finds the waiting
// task again, while msg_seq is counted by the message channel for the command id. Any non-zero
// flag is written as 1.
bool QumoProtocolProcess::writeMsgHead(uint32_t cmd_id, uint32_t seq, uint32_t msg_seq,
                                       uint32_t reliable, uint32_t ordered) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeCustomMessage;
  MsgHead& m = head.msg_head;
  m.uint32_cmdid = cmd_id;
  m.uint32_seq = seq;
  m.uint32_cmd = kCustomMsg;
  m.uint64_tinyid = tiny_id_;
  m.uint32_roomid = room_id_;
  m.uint32_roomnum = room_num_;
  m.uint32_locationid = location_id_;
  m.uint8_reliable = reliable != 0 ? 1 : 0;
  m.uint8_ordered = ordered != 0 ? 1 : 0;
  m.uint32_msgseq = msg_seq;
  return writeHead(head);
}

// Like writeMsgHead, but with the answer code and an "OK" text, and with both sequences taken from
// the received message.
bool QumoProtocolProcess::writeMsgAnswerHead(uint32_t cmd_id, uint32_t seq, uint32_t msg_seq) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeCustomMessage;
  MsgHead& m = head.msg_head;
  m.uint32_cmdid = cmd_id;
  m.uint32_seq = seq;
  m.uint32_cmd = kCustomMsgPushAnswer;
  m.uint64_tinyid = tiny_id_;
  m.uint32_roomid = room_id_;
  m.uint32_roomnum = room_num_;
  m.uint32_locationid = location_id_;
  m.uint32_msgseq = msg_seq;
  m.bytes_result_msg = OkText();
  return writeHead(head);
}

// Replaces whatever body_ held, trial encodings from arqBodyFits included. The caller sets the
// command and the app id first.
bool QumoProtocolProcess::encodeRequestBody(const ACC_C2S_Req& body) {
  body_.position = 0;
  return ACC_C2S_Req::Encode(body, &body_);
}

bool QumoProtocolProcess::encodeAnswerBody(const ACC_S2C_Rsp& body) {
  body_.position = 0;
  return ACC_S2C_Rsp::Encode(body, &body_);
}

// Expects head_ and body_ to hold the two halves of the same frame, freshly encoded. An untracked
// frame goes to the listener once as a packet; a tracked one becomes a task with its retry
// settings. The task is not put into pending_ here, that is left to the receiver of onSendTask. If
// the listener has expired, the frame is dropped without an error.
void QumoProtocolProcess::packAndSend(uint32_t seq, uint32_t cmd, const SendPolicy& policy) {
  packSignalFrame(head_, body_, packet_);
  if (!policy.tracked) {
    if (auto listener = listener_.lock()) listener->onSendPacket(packet_);
    return;
  }
  auto task = std::make_shared<QumoSignalSendTask>(cmd);
  task->SetPacket(seq, packet_, policy.retry_count, policy.retry_interval_ms);
  // This context comes back when the reply is matched, which is how a callback can name a seat
  // type or a user that the reply itself does not repeat.
  task->SetRetryInfo(policy.context_first, 0, policy.context_text);
  if (auto listener = listener_.lock()) listener->onSendTask(task);
}

// Common end of the ordinary requests. The caller sets the command and the matching sub-message;
// the app id is stamped here. A result of 0 means the frame was encoded and passed on, not that it
// arrived. On failure the sequence is used up and nothing is sent.
int QumoProtocolProcess::sendRequest(ACC_C2S_Req& body, const SendPolicy& policy, uint32_t seq) {
  body.uint32_sdkappid = sdkappid_;
  if (!writeRequestHead(seq, body.command) || !encodeRequestBody(body)) {
    ZOC_LOGE("Signal: request cmd:0x%x seq:%u does not fit %u bytes, not sent", body.command, seq,
             kScratchSize);
    return kErrRequestTooLarge;
  }
  packAndSend(seq, body.command, policy);
  return 0;
}

// Answers are sent once and are not tracked. One that does not fit is logged and skipped, since
// the push handlers have nobody to return an error to.
void QumoProtocolProcess::sendPushAnswer(uint32_t push_seq, ACC_S2C_Rsp& answer) {
  answer.uint32_sdkappid = sdkappid_;
  if (!writePushAnswerHead(push_seq, answer.command) || !encodeAnswerBody(answer)) {
    ZOC_LOGE("Signal: answer cmd:0x%x seq:%u does not fit %u bytes, not sent", answer.command,
             push_seq, kScratchSize);
    return;
  }
  packAndSend(push_seq, answer.command, SendPolicy{});
}

// Builds the policy for a request that is repeated until its reply arrives or the tries run out.
// first and text are the caller's context: requestVideoSeat passes the seat type as first, and
// dispatchReply reads it back from there.
QumoProtocolProcess::SendPolicy QumoProtocolProcess::Tracked(uint32_t count, uint32_t interval,
                                                             uint64_t first, std::string text) {
  SendPolicy policy;
  policy.tracked = true;
  policy.retry_count = count;
  policy.retry_interval_ms = interval;
  policy.context_first = first;
  policy.context_text = std::move(text);
  return policy;
}

// ---------------------------------------------------------------------------
// Room command requests

bool QumoProtocolProcess::buildEnterRoomPacket(const EnterRoomContext& context) {
  const EnterRoomParam& param = context.param;
  // Leaves the finished frame in packet_ and sends nothing; requestEnterRoom wraps it in a task.
  // It takes its sequence from the context, so the caller must have drawn one already.
  if (!writeRequestHead(context.sequence, kEnterRoom)) {
    ZOC_LOGE("Signal: requestEnterRoom seq:%u head does not fit, not sent", context.sequence);
    return false;
  }
  ZOC_LOGI("Signal: requestEnterRoom seq:%d, ACC IP:%s,v_mod:%d, share:%d, %s, use_rps:%d, "
           "enter_reason:%d",
           context.sequence, context.server.ToString().c_str(), param.v_mod, param.share,
           Ability::ToString(param.ability).c_str(), param.use_rps, param.enter_reason);
  // Must come before client_info_ is copied into the body below, or the request would carry the
  // earlier device texts.
  setClientTexts(param.device_name, param.os_version);

  ACC_C2S_Req body;
  body.command = kEnterRoom;
  // This request does not pass through sendRequest, so the app id has to be set here.
  body.uint32_sdkappid = sdkappid_;
  ACC_C2S_Req_EnterRoom& enter = body.msg_enter_room;
  enter.str_userid = identifier_;
  enter.msg_client_info = client_info_;
  enter.msg_ability = param.ability;
  enter.uint32_v_mod = param.v_mod;
  enter.uint32_share = param.share;
  enter.str_businfo = param.businfo;
  enter.str_groupid = string_room_id_;
  enter.uint32_use_rps = param.use_rps;
  // The relay rides along only for an anchor with a relay of its own.
  if (param.uint32_role == kQumoProtocolProcessRoleAnchor && param.relay.uint32_appid != 0) {
    enter.msg_relay = param.relay;
  } else {
    enter.msg_relay = RelayParam{};
  }
  enter.uint32_enter_reason = param.enter_reason;
  enter.uint32_room_type = param.room_type;
  enter.uint64_client_tick = zof_gettickcount();
  ZOC_LOGI("enterroom businfo:%s", param.businfo.c_str());

  if (!encodeRequestBody(body)) {
    ZOC_LOGE("Signal: requestEnterRoom seq:%u body does not fit %u bytes, not sent",
             context.sequence, kScratchSize);
    return false;
  }
  packSignalFrame(head_, body_, packet_);
  return true;
}

// Does its own sending instead of using packAndSend, because the task must also carry the server
// it is meant for. It does not ask suppressed().
int QumoProtocolProcess::requestEnterRoom(const EnterRoomParam& param, const Wn_Server& server) {
  EnterRoomContext context;
  context.sequence = nextSeq();
  context.server = server;
  context.param = param;
  if (!buildEnterRoomPacket(context)) return kErrRequestTooLarge;

  // Re-sends go out as this first datagram: same sequence, same bytes.
  auto task = std::make_shared<QumoSignalSendTask>(kEnterRoom);
  // packet_ is still the frame that buildEnterRoomPacket packed; no other frame may be packed
  // between that call and this line.
  task->SetPacket(context.sequence, packet_, 5, 500);
  task->SetServer(server);
  if (auto listener = listener_.lock()) listener->onSendTask(task);
  return 0;
}

// Carries the time synchronisation both ways: it sends the local time for the server to echo, and
// echoes the server's last time together with how long it was held. It is untracked, as the next
// beat brings newer values anyway, and it goes out even while suppressed() is true.
int QumoProtocolProcess::requestHeartBeat(const std::vector<HeartBeatVideo>& video,
                                          const HeartBeatAudio& audio,
                                          const HeartBeatNetwork& network,
                                          const uint32_t& recv_rate, const uint32_t& cpu) {
  const uint64_t now = zof_gettickcount();
  const uint32_t seq = nextSeq();
  ACC_C2S_Req body;
  body.command = kHeartBeat;
  ACC_C2S_Req_HeartBeat& beat = body.msg_heart_beat;
  beat.rpt_msg_video = video;
  beat.msg_audio = audio;
  beat.msg_network = network;
  // Replaces the caller's round-trip time with the one measured from the last heartbeat reply.
  beat.msg_network.uint32_rtt = last_rtt_;
  // The echo and the hold time belong together: the receiver can subtract both from its arrival
  // time to get the round trip. If the last reply arrived at tick 10000 and this beat is built at
  // 12000, the hold time is 2000.
  beat.msg_time_sync.uint64_echo_ts = last_server_ts_;
  // No hold time until a reply has arrived to hold against.
  beat.msg_time_sync.uint32_hold_ms =
      last_heartbeat_arrival_ != 0 ? static_cast<uint32_t>(now - last_heartbeat_arrival_) : 0;
  beat.msg_time_sync.uint64_send_ts = now;
  beat.msg_cpu.uint32_value = cpu;
  beat.msg_recv_rate.uint32_value = recv_rate;
  return sendRequest(body, SendPolicy{}, seq);
}

int QumoProtocolProcess::requestVideoSeat(uint32_t seat_type) {
  // While suppressed() is true the request is skipped before a sequence is drawn and 0 is
  // returned, so here 0 does not prove that anything was sent. The other requests with this line
  // behave the same way.
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestVideoSeat  seq:%d,type:%d", seq, seat_type);
  ACC_C2S_Req body;
  body.command = kVideoSeat;
  body.msg_video_seat.uint32_type = seat_type;
  // The seat type is kept as context because the callback has to report it for success and for
  // failure alike.
  return sendRequest(body, Tracked(5, 500, seat_type), seq);
}

// The ability goes out as a whole with the network type, not as a difference from the last one
// sent.
int QumoProtocolProcess::requestChangeAbility(const Ability& ability, uint32_t net_type) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestChangeAbility  seq:%d, %s", seq, Ability::ToString(ability).c_str());
  ACC_C2S_Req body;
  body.command = kChangeAbility;
  body.msg_change_ability.msg_ability = ability;
  body.msg_change_ability.uint32_net_type = net_type;
  return sendRequest(body, Tracked(10, 500), seq);
}

// Sent once, untracked, and also while suppressed() is true. The reply is passed on without a task
// to match.
int QumoProtocolProcess::requestVideo(uint32_t req_assist, const std::vector<VideoReqItem>& list) {
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestVideo  seq:%d, size:%d, req_assist:%u", seq,
           static_cast<int>(list.size()), req_assist);
  ACC_C2S_Req body;
  body.command = kVideoData;
  // Any non-zero value becomes 1 on the wire.
  body.msg_video_data.uint32_req_assist = req_assist != 0;
  body.msg_video_data.rpt_msg_video_req = list;
  return sendRequest(body, SendPolicy{}, seq);
}

// Shares its command code with requestSendRpsAck; uint32_type tells the two apart, and the reply
// repeats the type in uint32_param1 so that dispatchReply can choose the callback.
int QumoProtocolProcess::requestIFrame(const std::vector<StreamKey>& list) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGE("Signal: requestIFrame  seq:%d", seq);
  ACC_C2S_Req body;
  body.command = kIFrame;
  body.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeKeyFrame;
  body.msg_iframe.rpt_msg_iframe = list;
  return sendRequest(body, SendPolicy{}, seq);
}

int QumoProtocolProcess::requestSendRpsAck(const std::vector<RpsAck>& list) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ACC_C2S_Req body;
  body.command = kIFrame;
  // This type goes with the acknowledgement list; the key frame list of the same body stays empty.
  body.msg_iframe.uint32_type = ACC_C2S_Req_IFrame::kTypeRpsAck;
  body.msg_iframe.rpt_msg_rps_ack = list;
  return sendRequest(body, SendPolicy{}, seq);
}

// The caller picks the retry settings. There is no suppressed() test, so leaving the room is still
// announced in that state.
int QumoProtocolProcess::requestQuitRoom(uint32_t retry_count, uint32_t retry_interval_ms,
                                         uint32_t reason) {
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestQuitRoom seq:%d, reason:%d", seq, reason);
  ACC_C2S_Req body;
  body.command = kQuitRoom;
  body.msg_quit_room.uint32_reason = reason;
  return sendRequest(body, Tracked(retry_count, retry_interval_ms), seq);
}

// Finds out by a real encoding into body_ whether the list fits, and leaves the trial there. That
// does no harm, since sendRequest encodes again before packing.
bool QumoProtocolProcess::arqBodyFits(const std::vector<ArqReq>& list) {
  ACC_C2S_Req body;
  body.command = kArq;
  // Set as sendRequest will set it, so that the trial has the same size as the body really sent.
  body.uint32_sdkappid = sdkappid_;
  body.msg_arq.rpt_msg_arq = list;
  return encodeRequestBody(body);
}

// The list must have passed arqBodyFits. A new sequence is drawn per call, so the parts of a split
// list are separate requests.
int QumoProtocolProcess::sendArqBatch(const std::vector<ArqReq>& list) {
  const uint32_t seq = nextSeq();
  ACC_C2S_Req body;
  body.command = kArq;
  body.msg_arq.rpt_msg_arq = list;
  return sendRequest(body, SendPolicy{}, seq);
}

// Sends the list in one request if it fits, otherwise fills requests greedily and in order. If A
// and B fit together but A, B and C do not, adding C fails, A and B are sent, and C starts the
// next batch. Testing by encoding after each addition costs time on long lists, but it needs no
// estimate of the encoded size.
int QumoProtocolProcess::requestARQ(const std::vector<ArqReq>& list) {
  if (arqBodyFits(list)) return sendArqBatch(list);

  // Too long for one body: as many whole entries per request as fit, and an
  // entry whose numbers alone overflow is cut into several entries.
  size_t requests = 0;
  std::vector<ArqReq> batch;
  // Does nothing on an empty batch, so it can be called when the very first entry is already too
  // long. The results of the single batches are not passed on.
  auto flush = [&] {
    if (batch.empty()) return;
    sendArqBatch(batch);
    ++requests;
    batch.clear();
  };
  for (const ArqReq& entry : list) {
    batch.push_back(entry);
    if (arqBodyFits(batch)) continue;
    // Takes back the entry that overflowed, so that the flush sends the earlier ones, which are
    // known to fit.
    batch.pop_back();
    flush();
    if (arqBodyFits({entry})) {
      batch.push_back(entry);
      continue;
    }
    // Keeps the other fields of the entry, so each piece still names the stream its numbers belong
    // to. The batch is empty at this point because it was just flushed. If 300 numbers fit, an
    // entry of 700 goes out as 300 and 300, and the last 100 stay in the batch.
    ArqReq piece = entry;
    piece.rpt_uint32_seq.clear();
    for (uint32_t number : entry.rpt_uint32_seq) {
      piece.rpt_uint32_seq.push_back(number);
      if (arqBodyFits({piece})) continue;
      piece.rpt_uint32_seq.pop_back();
      // Not even one number fits beside the other fields, so cutting further cannot help. The
      // piece is left empty, which also keeps it out of the batch after the loop.
      if (piece.rpt_uint32_seq.empty()) {
        ZOC_LOGE("Signal: requestARQ entry tinyid:%llu never fits, dropped",
                 QumoProtocolProcessULL(entry.uint64_tinyid));
        break;
      }
      batch.push_back(piece);
      flush();
      // The number that overflowed starts the next piece, so none is lost between two pieces.
      piece.rpt_uint32_seq.assign(1, number);
    }
    // The remainder is not sent at once, so the entries that follow can still share its request.
    if (!piece.rpt_uint32_seq.empty()) batch.push_back(std::move(piece));
  }
  flush();
  ZOC_LOGD("Signal: requestARQ list of %zu entries split over %zu requests", list.size(),
           requests);
  return 0;
}

// Tracked with a small number of tries, and sent even while suppressed() is true.
int QumoProtocolProcess::requestStatusReport(const StatusReport& report) {
  const uint32_t seq = nextSeq();
  ACC_C2S_Req body;
  body.command = kStatusReport;
  body.msg_status_report = report;
  return sendRequest(body, Tracked(2, 500), seq);
}

// The command says it all; there is no sub-message to fill.
int QumoProtocolProcess::requestCloseVideo() {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestCloseVideo seq:%d", seq);
  ACC_C2S_Req body;
  body.command = kCloseVideo;
  return sendRequest(body, Tracked(3, 500), seq);
}

// The retry settings are the caller's choice, unlike in most requests here, which fix their own.
int QumoProtocolProcess::requestSetVideoReceive(const std::vector<VideoReceive>& list,
                                                uint32_t retry_count,
                                                uint32_t retry_interval_ms) {
  const uint32_t seq = nextSeq();
  ZOC_LOGD("Signal: requestSetVideoReceive seq:%d", seq);
  ACC_C2S_Req body;
  body.command = kSetVideoReceive;
  body.msg_set_video_receive.rpt_msg_video_receive = list;
  return sendRequest(body, Tracked(retry_count, retry_interval_ms), seq);
}

int QumoProtocolProcess::requestConnectOtherRoom(const std::string& room_id,
                                                 const std::string& user_id,
                                                 const std::string& sign) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  // The signature stays out of the log.
  ZOC_LOGI("Signal: requestConnectOtherRoom seq:%d,roomid:%s,userid:%s", seq, room_id.c_str(),
           user_id.c_str());
  ACC_C2S_Req body;
  body.command = kConnectOtherRoom;
  body.msg_connect_other_room.str_roomid = room_id;
  body.msg_connect_other_room.str_userid = user_id;
  body.msg_connect_other_room.str_sign = sign;
  // The user id travels as context text because the reply callback names the user the request was
  // for.
  return sendRequest(body, Tracked(5, 500, 0, user_id), seq);
}

int QumoProtocolProcess::requestDisconnectOtherRoom() {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestDisconnectOtherRoom seq:%d", seq);
  ACC_C2S_Req body;
  body.command = kDisconnectOtherRoom;
  return sendRequest(body, Tracked(5, 500), seq);
}

// The caller's context is not part of the body; it stays in the task and is returned with the
// result, so that several outstanding commands can be told apart.
int QumoProtocolProcess::requestSendCustomJsonCMD(const std::string& json,
                                                  const std::string& context) {
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestSendCustomJsonCMD seq:%d, json:%s", seq, json.c_str());
  ACC_C2S_Req body;
  body.command = kCustomJsonCmd;
  body.msg_send_custom_json_cmd.str_json = json;
  return sendRequest(body, Tracked(3, 500, 0, context), seq);
}

int QumoProtocolProcess::requestChangeRole(uint32_t role) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestChangeRole seq:%d, role:%d", seq, role);
  ACC_C2S_Req body;
  body.command = kChangeRole;
  body.msg_change_role.uint32_role = role;
  return sendRequest(body, Tracked(5, 500), seq);
}

// Retries at a short interval of 100 with up to 15 tries. getRetryParam accepts intervals from 100
// upward, so this value lies on its lower edge.
int QumoProtocolProcess::requestStartPublishCDN(const RelayParam& relay) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestStartPublishCDN seq:%d, cdn_url:%s", seq, relay.str_cdn_url.c_str());
  ACC_C2S_Req body;
  body.command = kStartPublishCdn;
  body.msg_start_publish_cdn.msg_relay = relay;
  return sendRequest(body, Tracked(15, 100), seq);
}

int QumoProtocolProcess::requestStopPublishCDN(const RelayParam& relay) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("Signal: requestStopPublishCDN seq:%u, cdn_url:%s", seq, relay.str_cdn_url.c_str());
  ACC_C2S_Req body;
  body.command = kStopPublishCdn;
  body.msg_stop_publish_cdn.msg_relay = relay;
  return sendRequest(body, Tracked(5, 500), seq);
}

// One of four requests, with stop mix and start and stop publishing, that carry kSerialTask as
// their context text. When the final answer to a task found in serial_ arrives,
// handleACC_C2S_Response replaces that text with kSerialAnswered.
int QumoProtocolProcess::requestStartMCUMix(const Wn_StartMcuMixReq& request) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("mcu Signal: requestStartMCUMix seq:%u, req:%s", seq,
           Wn_StartMcuMixReq::ToString(request).c_str());
  ACC_C2S_Req body;
  body.command = kStartMcuMix;
  body.msg_start_mcu_mix = request;
  return sendRequest(body, Tracked(10, 1000, 0, kSerialTask), seq);
}

int QumoProtocolProcess::requestStopMCUMix(const Wn_StopMcuMixReq& request) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("mcu Signal: requestStopMCUMix seq:%u, req:%s", seq,
           Wn_StopMcuMixReq::ToString(request).c_str());
  ACC_C2S_Req body;
  body.command = kStopMcuMix;
  body.msg_stop_mcu_mix = request;
  return sendRequest(body, Tracked(10, 1000, 0, kSerialTask), seq);
}

int QumoProtocolProcess::requestStartPublishing(const Wn_StartPublishingReq& request) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("mcu Signal: requestStartPublishing seq:%u, req:%s", seq,
           Wn_StartPublishingReq::ToString(request).c_str());
  ACC_C2S_Req body;
  body.command = kStartPublishing;
  body.msg_start_publishing = request;
  return sendRequest(body, Tracked(10, 1000, 0, kSerialTask), seq);
}

int QumoProtocolProcess::requestStopPublishing(const Wn_StopPublishingReq& request) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  ZOC_LOGI("mcu Signal: requestStopPublishing seq:%u, req:%s", seq,
           Wn_StopPublishingReq::ToString(request).c_str());
  ACC_C2S_Req body;
  body.command = kStopPublishing;
  body.msg_stop_publishing = request;
  return sendRequest(body, Tracked(10, 1000, 0, kSerialTask), seq);
}

// last_seq goes into the body and has nothing to do with the request's own sequence in the head.
int QumoProtocolProcess::requestVideoFullList(const uint32_t& last_seq) {
  const uint32_t seq = nextSeq();
  ACC_C2S_Req body;
  body.command = kVideoFullList;
  body.msg_video_full_list.uint32_seq = last_seq;
  return sendRequest(body, Tracked(2, 1000), seq);
}

// Unlike the other requests this returns the sequence of the message, and 0 when it was suppressed
// or did not fit. It writes a message head instead of a request head and therefore cannot use
// sendRequest.
uint32_t QumoProtocolProcess::sendCustomCmdMsg(uint32_t cmd_id, const std::string& data,
                                               uint32_t reliable, uint32_t ordered) {
  if (suppressed()) return 0;
  const uint32_t seq = nextSeq();
  const uint32_t msg_seq = msg_channel_->NextSeq(cmd_id);
  ACC_C2S_Req body;
  body.command = kCustomMsg;
  body.uint32_sdkappid = sdkappid_;
  body.msg_custom_cmd_msg.str_data = data;
  if (!writeMsgHead(cmd_id, seq, msg_seq, reliable, ordered) || !encodeRequestBody(body)) {
    ZOC_LOGE("Signal: sendCustomCmdMsg cmdid:%u seq:%u of %zu bytes does not fit, not sent",
             cmd_id, seq, data.size());
    return 0;
  }
  // A reliable message is repeated until it is acknowledged. An unreliable one is sent once and
  // has no waiting task, so a reply to it is logged as late and ignored.
  packAndSend(seq, kCustomMsg, reliable != 0 ? Tracked(3, 500) : SendPolicy{});
  return seq;
}

// The second half of handleACC_S2C_Req_ARQ_Push: the listener received push_seq there and gives it
// back here with the packets it found. Unlike sendPushAnswer it returns an error when the list
// does not fit, so the caller can react.
int QumoProtocolProcess::answerARQPush(uint32_t push_seq, const std::vector<ArqRsp>& list) {
  ACC_S2C_Rsp answer;
  answer.command = kArqPush + 1;
  answer.msg_arq_push.rpt_msg_arq = list;
  answer.uint32_sdkappid = sdkappid_;
  if (!writePushAnswerHead(push_seq, answer.command) || !encodeAnswerBody(answer)) {
    ZOC_LOGE("Signal: answerARQPush seq:%u with %zu entries does not fit, not sent", push_seq,
             list.size());
    return kErrRequestTooLarge;
  }
  packAndSend(push_seq, answer.command, SendPolicy{});
  return 0;
}

// ---------------------------------------------------------------------------
// Receiving

int QumoProtocolProcess::incommingFromACC(const ZoCopyOnWriteBuffer& frame, const Wn_Server& from,
                                          uint64_t arrival_ms) {
  const uint8_t* data = frame.cdata();
  const uint64_t size = frame.size();
  // The size is tested first, because an empty buffer has no first byte to read. The result is 0
  // on every path of this method, dropped frames included.
  if (size == 0 || data[0] != SignalFrame::kStart) return 0;
  // The channel has checked its datagrams already; a reassembled push has
  // not been, and nothing is read past the lengths the frame can hold.
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  if (ParseUdpPacket(data, size, &body_length, &body_offset, nullptr, nullptr) !=
      kUdpPacketSignalFrame) {
    ZOC_LOGW("Signal: incommingFromACC malformed frame of %llu bytes dropped", QumoProtocolProcessULL(size));
    return 0;
  }
  uint8_t* bytes = const_cast<uint8_t*>(data);
  // The head lies between the fixed head offset and the body. PbBuffer also serves for encoding
  // and so takes a writable pointer, hence the cast. Both buffers point into frame, which has to
  // stay alive and unchanged until the handlers return.
  PbBuffer head_in{bytes + SignalFrame::kHeadOffset, body_offset - SignalFrame::kHeadOffset, 0};
  ACCHead head;
  if (!ACCHead::Decode(&head, &head_in)) {
    ZOC_LOGW("Signal: incommingFromACC head does not decode, frame of %llu bytes dropped",
             QumoProtocolProcessULL(size));
    return 0;
  }
  PbBuffer body{bytes + body_offset, static_cast<uint32_t>(body_length), 0};
  // The head type selects which of the sub-heads is read. Types that a client sends itself, such
  // as a request or a push answer, end in the default branch and are logged.
  switch (head.uint32_type) {
    case ACCHead::kTypeReply:
      handleACC_C2S_Response(head, body, from, arrival_ms);
      break;
    case ACCHead::kTypePush:
      handleACC_S2C_Request(head, body, from, arrival_ms);
      break;
    case ACCHead::kTypeCustomMessage:
      handleACC_CustomMsg(head, body);
      break;
    default:
      ZOC_LOGI("Signal: incommingFromACC head_type ERROR, %d", head.uint32_type);
      break;
  }
  return 0;
}

// Matches the reply with its task, then looks at the result code, and decodes the body last. A
// task in pending_ is removed with the first reply, so a repeat finds nothing and the listener is
// not called twice. The return value is 0 for a handled or late reply and -1 for an error, a
// repeat or a busy answer that is still being retried.
int QumoProtocolProcess::handleACC_C2S_Response(const ACCHead& head, PbBuffer body,
                                                const Wn_Server& from, uint64_t arrival_ms) {
  const RspHead& rsp = head.rsp_head;
  const uint32_t cmd = rsp.uint32_cmd;
  const uint32_t seq = rsp.uint32_seq;
  QumoSignalSendTask::RetryInfo context;
  if (isTrackedReply(cmd)) {
    auto pending = FindBySeq(*pending_, seq);
    if (pending != pending_->end()) {
      // Copied out before the erase, which may destroy the task.
      context = (*pending)->GetRetryInfo();
      pending_->erase(pending);
    } else {
      auto serial = FindBySeq(*serial_, seq);
      if (serial == serial_->end()) {
        ZOC_LOGI("Signal: handleACC_C2S_Response Error, The Packet is Timeout, seq:%u, cmd:0x%x",
                 seq, cmd);
        return 0;
      }
      QumoSignalSendTask& task = **serial;
      // "Busy" keeps a serialised task retrying until its last try; any other
      // answer counts once.
      const bool busy = rsp.int32_result == kErrSerialBusy;
      // With 3 tries left, a busy answer returns here in silence and the retries go on; with none
      // left it goes on and is reported as an error. Any other answer goes on while tries are
      // left, and its repeat then sees the 0 set below and stops here.
      if (busy ? task.retry_count() != 0 : task.retry_count() == 0) return -1;
      context = task.GetRetryInfo();
      // The task stays in serial_ and is marked instead of erased: the count of 0 ends the retries
      // and the text shows that it was answered. context was copied before, so it still holds the
      // original text.
      task.set_retry_count(0);
      task.SetRetryInfo(context.first, context.second, kSerialAnswered);
    }
  }

  if (rsp.int32_result != 0) {
    ZOC_LOGI("Signal: handleACC_C2S_Response, Request Error, seq:%u, cmd:0x%x, errcode:%d, "
             "errmsg:%s",
             seq, cmd, rsp.int32_result, rsp.bytes_msg.c_str());
    // On an error the body is not decoded; the code and text come from the head.
    reportRequestError(cmd, rsp.int32_result, rsp.bytes_msg, context, from);
    return -1;
  }

  ACC_C2S_Rsp reply;
  reply.command = cmd;
  if (!ACC_C2S_Rsp::Decode(&reply, &body)) {
    ZOC_LOGE("Signal: handleACC_C2S_Response, body does not decode, seq:%u, cmd:0x%x", seq, cmd);
    // The task is already gone or marked as answered by now, so without this report the request
    // would end with no callback at all.
    reportRequestError(cmd, kErrMalformedReply, kMalformedReplyText, context, from);
    return -1;
  }
  dispatchReply(rsp, reply, context, from, arrival_ms);
  return 0;
}

// Reached with a result code of 0 and a decoded body, which is why the callbacks below get 0 and
// "OK". Failures go through reportRequestError, so a new command usually needs a case in both.
void QumoProtocolProcess::dispatchReply(const RspHead& head, const ACC_C2S_Rsp& reply,
                                        const QumoSignalSendTask::RetryInfo& context,
                                        const Wn_Server& from, uint64_t arrival_ms) {
  const uint32_t seq = head.uint32_seq;
  const std::string& ok = OkText();
  // Both change the process's state, with or without a listener.
  if (head.uint32_cmd == kEnterRoomRsp) {
    handleACC_C2S_Rsp_EnterRoom(head, reply, from, arrival_ms);
    return;
  }
  if (head.uint32_cmd == kHeartBeatRsp) {
    handleACC_C2S_Rsp_HeartBeat(head, reply, arrival_ms);
    return;
  }

  // Holding the strong reference for the whole switch keeps the listener alive during its
  // callback.
  auto listener = listener_.lock();
  switch (head.uint32_cmd) {
    case kVideoSeatRsp: {
      // The seat type that requestVideoSeat stored as 64-bit context.
      const uint32_t seat_type = static_cast<uint32_t>(context.first);
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_VideoSeat,seq:%d type:%d", seq, seat_type);
      if (listener) listener->onRequestVideoSeat(0, ok, seat_type);
      break;
    }
    case kChangeAbilityRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_ChangeAbility,seq:%d", seq);
      // This pointer, like the others taken from reply, is good for the duration of the callback.
      if (listener) listener->onRequestChangeAbility(0, ok, &reply.msg_change_ability);
      break;
    case kVideoDataRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_VideoData,seq:%d", seq);
      if (listener) listener->onRequestVideoData(0, ok);
      break;
    case kIFrameRsp:
      // Both I-frame commands share this reply code. A type that is neither of the two gets no
      // callback.
      if (reply.msg_iframe.uint32_param1 == ACC_C2S_Req_IFrame::kTypeKeyFrame) {
        ZOC_LOGE("Signal: handleACC_C2S requestIFrame seq:%d, errcode:%d, errmsg:%s", seq,
                 head.int32_result, head.bytes_msg.c_str());
        if (listener) listener->onRequestIFrame(0, ok, {});
      } else if (reply.msg_iframe.uint32_param1 == ACC_C2S_Req_IFrame::kTypeRpsAck) {
        if (listener) listener->onRequestSendRpsAck(0, ok, {});
      }
      break;
    case kQuitRoomRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_QuitRoom, seq:%u", seq);
      if (listener) listener->onRequestQuitRoom(0, ok);
      break;
    case kArqRsp:
      if (listener) listener->onRequestARQ(0, ok, &reply.msg_arq);
      break;
    case kStatusReportRsp:
      if (listener) listener->onRequestStatusReport(0, ok, &reply.msg_status_report);
      break;
    case kCloseVideoRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_CloseVideo, seq:%u", seq);
      if (listener) listener->onRequestCloseVideo(0, ok);
      break;
    case kSetVideoReceiveRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_SetVideoReceive, seq:%u", seq);
      if (listener) listener->onRequestSetVideoReceive(0, ok);
      break;
    case kConnectOtherRoomRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_ConnectOtherRoom, seq:%u", seq);
      // context.context is the user id stored by requestConnectOtherRoom.
      if (listener) listener->onRequestConnectOtherRoom(context.context, 0, ok);
      break;
    case kDisconnectOtherRoomRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_DisConnectOtherRoom, seq:%u", seq);
      if (listener) listener->onRequestDisconnectOtherRoom(0, ok);
      break;
    case kCustomJsonCmdRsp: {
      const std::string& result = reply.msg_send_custom_json_cmd.str_res;
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_Send_Custom_JsonCMD, seq:%u, res:%s", seq,
               result.c_str());
      // Passes the server's result string where the other callbacks pass "OK".
      if (listener) listener->onRequestSendCustomJsonCMD(0, result, context.context);
      break;
    }
    case kChangeRoleRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Rsp_ChangeRole, seq:%u", seq);
      if (listener) listener->onRequestChangeRole(0, ok);
      break;
    case kStartPublishCdnRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Start_Publish_CDN, seq:%u", seq);
      if (listener) listener->onRequestStartPublishCDN(0, ok);
      break;
    case kStopPublishCdnRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Stop_Publish_CDN, seq:%u", seq);
      if (listener) listener->onRequestStopPublishCDN(0, ok);
      break;
    case kStartMcuMixRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Start_MCU_MIX, seq:%u", seq);
      if (listener) listener->onRequestStartMCUMix(0, ok);
      break;
    case kStopMcuMixRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Stop_MCU_MIX, seq:%u", seq);
      if (listener) listener->onRequestStopMCUMix(0, ok);
      break;
    case kStartPublishingRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Start_Publishing, seq:%u", seq);
      if (listener) listener->onRequestStartPublishing(0, ok);
      break;
    case kStopPublishingRsp:
      ZOC_LOGI("Signal: handleACC_C2S_Stop_Publishing, seq:%u", seq);
      if (listener) listener->onRequestStopPublishing(0, ok);
      break;
    case kVideoFullListRsp:
      if (listener) listener->onRequestVideoFullList(0, &reply.msg_video_full_list);
      break;
    default:
      // 0x2020, odd codes and anything else without a handler.
      break;
  }
}

// Takes over the client address, the room number and the location first, then sets the server
// clock, and calls the listener last, so requests the listener makes from its callback already
// carry the new numbers.
void QumoProtocolProcess::handleACC_C2S_Rsp_EnterRoom(const RspHead& head,
                                                      const ACC_C2S_Rsp& reply,
                                                      const Wn_Server& from,
                                                      uint64_t arrival_ms) {
  client_ip_ = head.uint32_client_ip;
  client_port_ = head.uint32_client_port;
  status_.SetStatusValue(kStatusClientAddress, DottedIPv4(client_ip_));
  if (key_points_ != nullptr) {
    key_points_->setReportValue(ZoCKeyPointReportModule::kReportClientIp, client_ip_);
  }

  const ACC_C2S_Rsp_EnterRoom& enter = reply.msg_enter_room;
  room_num_ = enter.uint32_roomnum;
  location_id_ = enter.uint32_locationid;
  const int accounts = static_cast<int>(enter.rpt_msg_user_list.size());

  const TimeSyncInfo& sync = enter.msg_time_sync;
  // Round trip = arrival - echoed send time - time the server held the request. Arrival 5000, echo
  // 4900 and hold 20 give 80. The subtraction is done in 32 bits, so it stays right when the low
  // half of the tick wraps; a negative result means the times do not belong together, and the
  // clock is left alone.
  const int32_t rtt = static_cast<int32_t>(static_cast<uint32_t>(arrival_ms) -
                                           static_cast<uint32_t>(sync.uint64_echo_ts) -
                                           sync.uint32_hold_ms);
  if (sync.uint64_send_ts != 0 && rtt >= 0) {
    // The server's send time plus half the round trip, plus the time the reply has waited here
    // since it arrived. Sent at 1000000 with a round trip of 80 and a wait of 5 gives 1000045.
    const uint64_t server_now =
        sync.uint64_send_ts + static_cast<uint64_t>(rtt) / 2 + (zof_gettickcount() - arrival_ms);
    zof_set_server_utc_time(server_now);
    struct tm local {};
    char when[64] = {};
    // LocalTime takes seconds, hence the division. If it fails, when stays an empty string and the
    // log line still has the raw number.
    if (platform::LocalTime(static_cast<int64_t>(server_now / 1000), &local)) {
      std::strftime(when, sizeof(when), "server ntp time is %Y-%m-%d %H:%M:%S", &local);
    }
    const std::string line = std::string(when) + " original server ts: " + std::to_string(server_now);
    mirel::monitor::OnlineLog(2, line.c_str());
  }

  // Put together just for the log line below.
  Wn_Server me;
  me.ip = client_ip_;
  me.port = client_port_;
  ZOC_LOGI("Signal: handleACC_C2S_Rsp_EnterRoom,seq:%d roomnum:%d, locationid:%u,account:%d, "
           "myIP:%s\xEF\xBC\x8Cserver:%s",
           head.uint32_seq, room_num_, location_id_, accounts, me.ToString().c_str(),
           from.ToString().c_str());
  if (auto listener = listener_.lock()) {
    listener->onRequestEnterRoom(0, OkText(), &enter, from);
  }
}

void QumoProtocolProcess::handleACC_C2S_Rsp_HeartBeat(const RspHead& /*head*/,
                                                      const ACC_C2S_Rsp& reply,
                                                      uint64_t arrival_ms) {
  const TimeSyncInfo& sync = reply.msg_heart_beat.msg_time_sync;
  // These two values feed the next requestHeartBeat: the arrival time gives its hold time, and the
  // server's time is echoed back.
  last_heartbeat_arrival_ = arrival_ms;
  last_server_ts_ = sync.uint64_send_ts;

  int32_t rtt = static_cast<int32_t>(static_cast<uint32_t>(arrival_ms) -
                                     static_cast<uint32_t>(sync.uint64_echo_ts) -
                                     sync.uint32_hold_ms);
  // The same formula as in the enter-room reply, but here a negative result is replaced by 10,
  // because last_rtt_ is unsigned and goes out with the next heartbeat.
  if (rtt < 0) {
    ZOC_LOGE("Signal: handleACC_C2S_Rsp_HeartBeat error rtt:%d, arrive_time:%llu, "
             "server_delay:%u, last_ts:%llu",
             rtt, QumoProtocolProcessULL(arrival_ms), sync.uint32_hold_ms, QumoProtocolProcessULL(sync.uint64_echo_ts));
    rtt = 10;
  }
  last_rtt_ = static_cast<uint32_t>(rtt);

  const uint64_t now = zof_gettickcount();
  const uint64_t delay = now - arrival_ms;
  // Warns when the reply waited 20 ms or more between arrival and handling, or when the round trip
  // took a second or more. The first points to a busy thread on this side, the second to the
  // network.
  if (delay > 19 || last_rtt_ >= 1000) {
    ZOC_LOGE("Signal: RTT Serious Warning!!!!!! delay[%llu] rtt[%u] currTS[%llu] recvTS[%llu] "
             "svrDelayTime[%u] lastClientTS[%llu]",
             QumoProtocolProcessULL(delay), last_rtt_, QumoProtocolProcessULL(now), QumoProtocolProcessULL(arrival_ms), sync.uint32_hold_ms,
             QumoProtocolProcessULL(sync.uint64_echo_ts));
  }
  if (auto listener = listener_.lock()) {
    listener->onRequestHeartBeat(0, OkText(), last_rtt_, &reply.msg_heart_beat);
  }
}

// The failing counterpart of dispatchReply: it calls the same callbacks with the code and text,
// and with null where the decoded reply would be. The last two arguments matter to custom messages
// alone.
int QumoProtocolProcess::reportRequestError(uint32_t reply_cmd, int32_t code,
                                            const std::string& text,
                                            const QumoSignalSendTask::RetryInfo& context,
                                            const Wn_Server& from, uint32_t msg_cmd_id,
                                            uint32_t msg_seq) {
  auto listener = listener_.lock();
  // Without a listener the method ends here, so the custom message branch and setErrorCode are not
  // reached either.
  if (!listener) return 0;
  switch (reply_cmd) {
    case kEnterRoomRsp:
      listener->onRequestEnterRoom(code, text, nullptr, from);
      break;
    case kHeartBeatRsp:
      listener->onRequestHeartBeat(code, text, 0, nullptr);
      break;
    case kVideoSeatRsp:
      listener->onRequestVideoSeat(code, text, static_cast<uint32_t>(context.first));
      break;
    case kChangeAbilityRsp:
      listener->onRequestChangeAbility(code, text, nullptr);
      break;
    case kArqRsp:
      listener->onRequestARQ(code, text, nullptr);
      break;
    case kStatusReportRsp:
      listener->onRequestStatusReport(code, text, nullptr);
      break;
    case kVideoDataRsp:
      listener->onRequestVideoData(code, text);
      break;
    case kQuitRoomRsp:
      listener->onRequestQuitRoom(code, text);
      break;
    case kCloseVideoRsp:
      listener->onRequestCloseVideo(code, text);
      break;
    case kSetVideoReceiveRsp:
      listener->onRequestSetVideoReceive(code, text);
      break;
    case kDisconnectOtherRoomRsp:
      listener->onRequestDisconnectOtherRoom(code, text);
      break;
    case kChangeRoleRsp:
      listener->onRequestChangeRole(code, text);
      break;
    case kStartPublishCdnRsp:
      listener->onRequestStartPublishCDN(code, text);
      break;
    case kStopPublishCdnRsp:
      listener->onRequestStopPublishCDN(code, text);
      break;
    case kStartMcuMixRsp:
      listener->onRequestStartMCUMix(code, text);
      break;
    case kStopMcuMixRsp:
      listener->onRequestStopMCUMix(code, text);
      break;
    case kStartPublishingRsp:
      listener->onRequestStartPublishing(code, text);
      break;
    case kStopPublishingRsp:
      listener->onRequestStopPublishing(code, text);
      break;
    case kConnectOtherRoomRsp:
      listener->onRequestConnectOtherRoom(context.context, code, text);
      break;
    case kCustomJsonCmdRsp:
      // The result string is empty on failure; the code tells what happened, and the context says
      // which command it was.
      listener->onRequestSendCustomJsonCMD(code, std::string(), context.context);
      break;
    case kCustomMsgRsp:
      // Custom messages report to the message channel, which knows them by command id and message
      // sequence.
      msg_channel_->handleC2SSendCustomCmdMsgAck(msg_cmd_id, msg_seq, code, text);
      break;
    case kAccIpRsp:
      listener->onRequestACCIP(code, text, nullptr, from);
      break;
    case kQueryConfigRsp:
      listener->onRequestQueryConfig(code, text, nullptr, from);
      break;
    // Replies without a callback here, such as those for I-frames and the full video list, still
    // have their code recorded below.
    default:
      break;
  }
  setErrorCode(code);
  return 0;
}

void QumoProtocolProcess::setErrorCode(int32_t code) {
  // The key point module is held as a pointer that may be null; reporting is then skipped.
  if (key_points_ != nullptr) key_points_->setErrorCode(code);
}

// ---------------------------------------------------------------------------
// Pushes

int QumoProtocolProcess::handleACC_S2C_Request(const ACCHead& head, PbBuffer body,
                                               const Wn_Server& from, uint64_t arrival_ms) {
  const PushHead& push_head = head.push_head;
  const uint32_t cmd = push_head.uint32_cmd;
  // Sorts out unknown commands before the body is decoded. They are logged and left unanswered. A
  // new push needs a case here as well as in the second switch.
  switch (cmd) {
    case kQosPush:
    case kUserListPush:
    case kIFramePush:
    case kArqPush:
    case kIncSyncUserStatusPush:
    case kKickOutPush:
    case kServerPush:
    case kSubPacketPush:
      break;
    default:
      ZOC_LOGI("signal: receive S2C unsupported CMD:%d seq:%u", cmd, push_head.uint32_seq);
      return 0;
  }
  // A reassembled frame comes back through this method. Refusing a split push inside it limits the
  // nesting to one level.
  if (cmd == kSubPacketPush && in_reassembled_) {
    ZOC_LOGW("Signal: split push inside a reassembled push refused, seq:%u",
             push_head.uint32_seq);
    return 0;
  }

  ACC_S2C_Req push;
  push.command = cmd;
  if (!ACC_S2C_Req::Decode(&push, &body)) {
    ZOC_LOGE("Signal: push cmd:0x%x seq:%u does not decode, dropped unanswered", cmd,
             push_head.uint32_seq);
    return 0;
  }

  switch (cmd) {
    case kQosPush:
      handleACC_S2C_Req_Qos_Push(push_head, push);
      break;
    case kUserListPush:
      // A push may arrive without a body. The handler then gets false and passes null to the
      // listener instead of a message of default values.
      handleACC_S2C_Req_UserList_Push(push_head, push, body.size != 0);
      break;
    case kIFramePush:
      // One command covers key frame requests and RPS acknowledgements. A push of another type is
      // neither delivered nor answered.
      if (push.msg_iframe_push.uint32_type == ACC_C2S_Req_IFrame::kTypeKeyFrame) {
        handleACC_S2C_Req_IFrame_Push(push_head, push);
      } else if (push.msg_iframe_push.uint32_type == ACC_C2S_Req_IFrame::kTypeRpsAck) {
        handleACC_S2C_Req_RPSACK_Push(push_head, push);
      }
      break;
    case kArqPush:
      handleACC_S2C_Req_ARQ_Push(push_head, push);
      break;
    case kIncSyncUserStatusPush:
      handleACC_S2C_Req_IncSyncUserStatus_Push(push_head, push);
      break;
    case kKickOutPush:
      handleACC_S2C_Req_KickOut_Push(push_head, push, body.size != 0);
      break;
    case kServerPush:
      handleACC_S2C_Req_Server_Push(push_head, push);
      break;
    case kSubPacketPush:
      handleACC_S2C_Req_SubPacket_Push(push_head, push, from, arrival_ms);
      break;
    default:
      break;
  }
  return 0;
}

// The usual pattern for a push: listener first, answer second. The answer is encoded after the
// callback, so requests the listener sends from inside it cannot overwrite a half-built answer in
// the shared buffers. The answer goes out even when there is no listener.
void QumoProtocolProcess::handleACC_S2C_Req_Qos_Push(const PushHead& head,
                                                     const ACC_S2C_Req& push) {
  if (auto listener = listener_.lock()) {
    listener->onReceiveQosPush(0, OkText(), &push.msg_qos_push);
  }
  ACC_S2C_Rsp answer;
  answer.command = kQosPush + 1;
  sendPushAnswer(head.uint32_seq, answer);
}

void QumoProtocolProcess::handleACC_S2C_Req_UserList_Push(const PushHead& head,
                                                          const ACC_S2C_Req& push,
                                                          bool has_body) {
  // A list for another room, for instance one left earlier, is neither delivered nor answered.
  // room_num_ comes from the enter-room reply.
  if (head.uint32_roomnum != room_num_) {
    ZOC_LOGI("Signal: handleACC_S2C_Req_UserList_Push, Error(room_num),seq:%d,roomnum:(%u,%u), "
             "groupid:%u,tinyid:%llu",
             head.uint32_seq, head.uint32_roomnum, room_num_, head.uint32_roomid,
             QumoProtocolProcessULL(head.uint64_tinyid));
    return;
  }
  if (auto listener = listener_.lock()) {
    listener->onReceiveUserListPush(0, OkText(), has_body ? &push.msg_user_list_push : nullptr);
  }
  ACC_S2C_Rsp answer;
  answer.command = kUserListPush + 1;
  sendPushAnswer(head.uint32_seq, answer);
}

void QumoProtocolProcess::handleACC_S2C_Req_IFrame_Push(const PushHead& head,
                                                        const ACC_S2C_Req& push) {
  const std::vector<StreamKey>& requests = push.msg_iframe_push.rpt_msg_iframe;
  // With nothing asked for, the push is logged and dropped without an answer.
  if (requests.empty()) {
    ZOC_LOGE("Signal: handleACC_S2C_Push requestIFrame seq:%d, size = 0, Error.",
             head.uint32_seq);
    return;
  }
  if (auto listener = listener_.lock()) listener->onReceiveIFramePush(0, OkText(), requests);
  ACC_S2C_Rsp answer;
  answer.command = kIFramePush + 1;
  // The answer code is shared with the RPS acknowledgement, so the type has to be repeated.
  answer.msg_iframe_push.uint32_type = ACC_C2S_Req_IFrame::kTypeKeyFrame;
  sendPushAnswer(head.uint32_seq, answer);
}

void QumoProtocolProcess::handleACC_S2C_Req_RPSACK_Push(const PushHead& head,
                                                        const ACC_S2C_Req& push) {
  if (auto listener = listener_.lock()) {
    listener->onReceiveRPSACKPush(0, OkText(), push.msg_iframe_push.rpt_msg_rps_ack);
  }
  ACC_S2C_Rsp answer;
  answer.command = kIFramePush + 1;
  answer.msg_iframe_push.uint32_type = ACC_C2S_Req_IFrame::kTypeRpsAck;
  sendPushAnswer(head.uint32_seq, answer);
}

void QumoProtocolProcess::handleACC_S2C_Req_ARQ_Push(const PushHead& head,
                                                     const ACC_S2C_Req& push) {
  // Answered later, once the core has looked up the packets.
  if (auto listener = listener_.lock()) {
    // The push sequence goes along so that the listener can hand it to answerARQPush, which sends
    // the answer.
    listener->onReceiveARQPush(0, OkText(), head.uint32_seq, &push.msg_arq_push);
  }
}

void QumoProtocolProcess::handleACC_S2C_Req_IncSyncUserStatus_Push(const PushHead& head,
                                                                   const ACC_S2C_Req& push) {
  const ACC_S2C_Req_IncSyncUserStatus_Push& inc = push.msg_inc_sync_user_status_push;
  ZOC_LOGI("Signal: handleACC_S2C_Req_IncSyncUserStatus_Push seq:%d, %s", head.uint32_seq,
           SyncUserState::ToString(inc.msg_user_state).c_str());
  if (auto listener = listener_.lock()) {
    // inc.uint32_seq is the sequence of the user state and is separate from the push sequence in
    // the head, which the answer repeats.
    listener->onReceiveIncSyncUserStatusPush(0, OkText(), &inc.msg_user_state, inc.uint32_seq);
  }
  ACC_S2C_Rsp answer;
  answer.command = kIncSyncUserStatusPush + 1;
  sendPushAnswer(head.uint32_seq, answer);
}

void QumoProtocolProcess::handleACC_S2C_Req_KickOut_Push(const PushHead& head,
                                                         const ACC_S2C_Req& push, bool has_body) {
  const ACC_S2C_Req_KickOut_Push& kick = push.msg_kick_out_push;
  ZOC_LOGI("Signal: handleACC_S2C_Req_KickOut_Push seq:%d, code:%d, reason:%s", head.uint32_seq,
           kick.uint32_code, kick.str_reason.c_str());
  if (auto listener = listener_.lock()) {
    // The room number is passed on instead of being compared with room_num_, so the listener has
    // to decide whether the push concerns the current room.
    listener->onReceiveKickOutPush(head.uint32_roomnum, has_body ? &kick : nullptr);
  }
  ACC_S2C_Rsp answer;
  answer.command = kKickOutPush + 1;
  sendPushAnswer(head.uint32_seq, answer);
}

void QumoProtocolProcess::handleACC_S2C_Req_Server_Push(const PushHead& head,
                                                        const ACC_S2C_Req& /*push*/) {
  // The content of the push is not used: the listener gets an empty message and the room number.
  const ACC_S2C_Req_Server_Push server_push;
  if (auto listener = listener_.lock()) {
    listener->onReceiveServerPush(head.uint32_roomnum, &server_push);
  }
  ACC_S2C_Rsp answer;
  answer.command = kServerPush + 1;
  sendPushAnswer(head.uint32_seq, answer);
}

// Files one part of a split push under its group id. True means the part is to be answered, false
// that it was refused. *completed points to the group when this part was the last one missing, and
// is good until the map entry is erased.
bool QumoProtocolProcess::storeSubPacket(const SubPacket& part, SplitPushGroup** completed) {
  *completed = nullptr;
  const uint32_t gid = part.uint32_gid;
  const uint32_t total = part.uint32_total;
  const uint32_t index = part.uint32_pindex;
  // Limits how many parts a group can claim and keeps the indices in 0 to total - 1, which the
  // completeness test at the end relies on.
  if (total == 0 || total > kMaxSplitParts || index >= total) {
    ZOC_LOGW("Signal: split push part refused, gid:%u, pindex:%u, total:%u", gid, index, total);
    return false;
  }
  auto it = split_groups_.find(gid);
  if (it == split_groups_.end()) {
    SplitPushGroup group;
    group.gid = gid;
    // The age that evictOldestSplitGroup compares. Later parts do not renew it.
    group.first_seen = zof_getutctick();
    group.total = total;
    group.bytes = part.bytes_data.size();
    group.parts.push_back(part);
    it = split_groups_.emplace(gid, std::move(group)).first;
  } else {
    SplitPushGroup& group = it->second;
    // The first part to arrive fixes the total. A part that disagrees is refused, and the group
    // keeps what it has.
    if (group.total != total) {
      ZOC_LOGW("Signal: split push part refused, gid:%u, pindex:%u, total:%u of a group of %u",
               gid, index, total, group.total);
      return false;
    }
    const auto same = std::find_if(group.parts.begin(), group.parts.end(),
                                   [index](const SubPacket& p) { return p.uint32_pindex == index; });
    if (same != group.parts.end()) return true;  // a repeat: answered, stored once
    // The whole group goes, not just this part: without it the group could not be completed, and
    // its bytes would stay in memory.
    if (group.bytes + part.bytes_data.size() > kMaxSplitGroupBytes) {
      ZOC_LOGW("Signal: split push group gid:%u grows past %llu bytes, dropped", gid,
               QumoProtocolProcessULL(kMaxSplitGroupBytes));
      split_groups_.erase(it);
      return false;
    }
    // Finds the first stored part with a higher index, so the parts stay in index order whatever
    // order they arrive in. With 0 and 3 stored, part 2 goes in before 3. The caller can then join
    // them front to back.
    const auto after = std::upper_bound(
        group.parts.begin(), group.parts.end(), index,
        [](uint32_t value, const SubPacket& p) { return value < p.uint32_pindex; });
    group.parts.insert(after, part);
    group.bytes += part.bytes_data.size();
  }
  // Distinct indices below the total: as many parts as the total is all of them.
  if (it->second.parts.size() == it->second.total) *completed = &it->second;
  return true;
}

void QumoProtocolProcess::handleACC_S2C_Req_SubPacket_Push(const PushHead& head,
                                                           const ACC_S2C_Req& push,
                                                           const Wn_Server& from,
                                                           uint64_t arrival_ms) {
  const SubPacket& part = push.msg_sub_packet_push;
  ZOC_LOGI("Signal: handleACC_S2C_Req_SubPacket_Push seq:%d, gid:%d, pindex:%d, total:%d.",
           head.uint32_seq, part.uint32_gid, part.uint32_pindex, part.uint32_total);
  SplitPushGroup* completed = nullptr;
  // A refused part is not answered.
  if (!storeSubPacket(part, &completed)) return;

  if (completed != nullptr) {
    // Assembled apart from the packet buffer, which the answers of the inner
    // frame overwrite while it is being read.
    ZoCopyOnWriteBuffer frame;
    // Reserves the full size once, so the appends need not grow the buffer part by part.
    frame.EnsureCapacity(completed->bytes);
    for (const SubPacket& piece : completed->parts) {
      frame.AppendData(reinterpret_cast<const uint8_t*>(piece.bytes_data.data()),
                       piece.bytes_data.size());
    }
    // Erased before the inner frame is handled, as a callback may call reset() and clear the map
    // under it. completed dangles from here on and must not be used again.
    split_groups_.erase(part.uint32_gid);
    in_reassembled_ = true;
    // The joined bytes are a complete frame and take the normal way in, with the sender and
    // arrival time of the last part. An inner push sends its own answer before the one for this
    // part below.
    incommingFromACC(frame, from, arrival_ms);
    in_reassembled_ = false;
  }

  ACC_S2C_Rsp answer;
  answer.command = kSubPacketPush + 1;
  answer.msg_sub_packet_push.uint32_gid = part.uint32_gid;
  answer.msg_sub_packet_push.uint32_pindex = part.uint32_pindex;
  sendPushAnswer(head.uint32_seq, answer);

  // A call adds at most one group, so removing one is enough to get back to the limit. Groups
  // whose parts stop coming are cleared out this way.
  if (split_groups_.size() > kMaxSplitGroups) evictOldestSplitGroup();
}

void QumoProtocolProcess::evictOldestSplitGroup() {
  // The map is ordered by group id, so the first of equal times is the
  // smallest id.
  auto oldest = split_groups_.begin();
  for (auto it = split_groups_.begin(); it != split_groups_.end(); ++it) {
    if (it->second.first_seen < oldest->second.first_seen) oldest = it;
  }
  // On an empty map the loop body does not run, so end() is not dereferenced before this test.
  if (oldest == split_groups_.end()) return;
  ZOC_LOGI("Signal: handleACC_S2C_Req_SubPacket_Push AA erase gid:%d, %llu", oldest->first,
           QumoProtocolProcessULL(oldest->second.first_seen));
  split_groups_.erase(oldest);
}

// ---------------------------------------------------------------------------
// Custom command messages

int QumoProtocolProcess::handleACC_CustomMsg(const ACCHead& head, PbBuffer body) {
  // Custom messages carry their command in the message head; the value decides between a message
  // from the server and the acknowledgement of one of ours. Other commands are ignored.
  switch (head.msg_head.uint32_cmd) {
    case kCustomMsgPush:
      handleACC_S2C_Req_Custom_Cmd_Message(head.msg_head, body);
      break;
    case kCustomMsgRsp:
      handleACC_C2S_Rsp_Custom_Cmd_Message(head.msg_head, body);
      break;
    default:
      break;
  }
  return 0;
}

void QumoProtocolProcess::handleACC_C2S_Rsp_Custom_Cmd_Message(const MsgHead& head,
                                                               PbBuffer body) {
  // Looks in pending_ alone, since sendCustomCmdMsg does not mark its tasks as serial. Once the
  // task is erased, a repeated acknowledgement ends here.
  const auto task = FindBySeq(*pending_, head.uint32_seq);
  if (task == pending_->end()) {
    ZOC_LOGI("Signal: handleACC_C2S_Rsp_Custom_Cmd_Message Error, The Packet is Timeout or "
             "repeat recv, seq:%u, cmd:0x%x",
             head.uint32_seq, head.uint32_cmd);
    return;
  }
  // A copy, so it outlives the erase on the next line.
  const QumoSignalSendTask::RetryInfo context = (*task)->GetRetryInfo();
  pending_->erase(task);
  if (head.int32_result != 0) {
    ZOC_LOGI("Signal: handleACC_C2S_Rsp_Msg, Request Error, seq:%u, cmd:0x%x, errcode:%d, "
             "errmsg:%s",
             head.uint32_seq, head.uint32_cmd, head.int32_result, head.bytes_result_msg.c_str());
    // The empty server is a filler: the custom message branch of reportRequestError does not look
    // at it. The command id and message sequence are what the channel needs.
    reportRequestError(kCustomMsgRsp, head.int32_result, head.bytes_result_msg, context,
                       Wn_Server{}, head.uint32_cmdid, head.uint32_msgseq);
    return;
  }
  ACC_C2S_Rsp reply;
  reply.command = kCustomMsgRsp;
  if (!ACC_C2S_Rsp::Decode(&reply, &body)) {
    ZOC_LOGE("Signal: handleACC_C2S_Rsp_Custom_Cmd_Message body does not decode, seq:%u",
             head.uint32_seq);
    reportRequestError(kCustomMsgRsp, kErrMalformedReply, kMalformedReplyText, context,
                       Wn_Server{}, head.uint32_cmdid, head.uint32_msgseq);
    return;
  }
  // The result is 0 at this point, as errors have returned above.
  msg_channel_->handleC2SSendCustomCmdMsgAck(head.uint32_cmdid, head.uint32_msgseq,
                                             head.int32_result, head.bytes_result_msg);
}

void QumoProtocolProcess::handleACC_S2C_Req_Custom_Cmd_Message(const MsgHead& head,
                                                               PbBuffer body) {
  ACC_S2C_Req push;
  push.command = kCustomMsgPush;
  if (!ACC_S2C_Req::Decode(&push, &body)) {
    ZOC_LOGE("Signal: custom message push seq:%u does not decode, dropped unanswered",
             head.uint32_seq);
    return;
  }
  // The message is handed over before it is answered, and the answer goes out whatever the channel
  // does with it. A body that does not decode has returned above and stays unanswered.
  msg_channel_->handleS2CPushMsg(head, push.msg_custom_cmd_msg_push.str_data);

  ACC_S2C_Rsp answer;
  answer.command = kCustomMsgPushAnswer;
  answer.uint32_sdkappid = sdkappid_;
  // The sender's id from the received head goes into the body, while writeMsgAnswerHead puts this
  // client's own id into the head. The command id and message sequence appear in both.
  answer.msg_custom_cmd_msg_push.uint64_tinyid = head.uint64_tinyid;
  answer.msg_custom_cmd_msg_push.uint32_cmdid = head.uint32_cmdid;
  answer.msg_custom_cmd_msg_push.uint32_msgseq = head.uint32_msgseq;
  if (!writeMsgAnswerHead(head.uint32_cmdid, head.uint32_seq, head.uint32_msgseq) ||
      !encodeAnswerBody(answer)) {
    ZOC_LOGE("Signal: custom message answer seq:%u does not fit, not sent", head.uint32_seq);
    return;
  }
  packAndSend(head.uint32_seq, kCustomMsgPushAnswer, SendPolicy{});
}

}  // namespace zomirel
