/*
 * Asks the information servers for access addresses and for configuration, and turns their replies
 * into process state and listener calls. A request becomes a head and a body packed into one
 * frame, wrapped in a send task that the listener is given to send. A reply passes through
 * incommingFromSignal, which picks the handler by sub-command; the handler then needs a pending
 * task with the same sequence number before it changes anything. Tokens, ids and retry rules live
 * in the process object, while the overload deadlines are shared by the whole program.
 */
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Basic/HexToBytes.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace zomirel {
namespace {

constexpr uint32_t kRoleAnchor = 20;
constexpr uint32_t kRoleAudience = 21;
// Key point of a key agreement, and the list reply's single report value.
constexpr int32_t kKeyPointToken = 30004;
constexpr int32_t kReportValue50003 = 50003;
// Head and body of every information-server request are built here, apart
// from the room commands' scratch areas, at the same size.
constexpr uint32_t kScratchSize = 2048;

// UTC milliseconds per role, with 0 for no back-off. They are not tied to one process object, so
// an overload answer in one room also holds back requests made for another.
std::atomic<uint64_t> g_deadline_anchor{0};
std::atomic<uint64_t> g_deadline_audience{0};
std::atomic<ZoCKeyPointReportModule*> g_key_points{nullptr};

ZoCKeyPointReportModule* KeyPoints() {
  ZoCKeyPointReportModule* module = g_key_points.load();
  return module != nullptr ? module : ZoCKeyPointReportModule::getInstance();
}

unsigned long long ULL(uint64_t value) { return static_cast<unsigned long long>(value); }

// Both ends of the range are accepted.
bool IntervalInRange(uint32_t interval) {
  return interval >= QumoInfoServerProtocol::kMinInfoIntervalMs &&
         interval <= QumoInfoServerProtocol::kMaxInfoIntervalMs;
}

// A frame's parts as views into its bytes; only built when the lengths fit.
struct FrameView {
  PbBuffer head;
  PbBuffer body;
  // The byte after the body is the closing one.
  bool closed = false;
};

// False for anything but a signaling frame whose head and body lie inside
// the datagram.
bool ViewFrame(const ZoCopyOnWriteBuffer& frame, FrameView* view) {
  // The views point into the frame's own bytes, so the frame must outlive them.
  const uint8_t* data = frame.cdata();
  const uint64_t size = frame.size();
  // The size is tested before the first byte and the length fields are read, so a short datagram
  // is refused without reading past its end.
  if (size < SignalFrame::kHeadOffset || data[0] != SignalFrame::kStart) return false;
  // Reads four bytes, most significant first: 00 00 01 02 gives 258.
  auto be32 = [data](uint32_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
           (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
  };
  // The lengths come from the network and are summed in 64 bits. Two lengths of 0xFFFFFFFF would
  // wrap in 32 bits and could pass the size test; here their sum stays far above any datagram
  // size.
  const uint64_t head_length = be32(SignalFrame::kHeadLengthOffset);
  const uint64_t body_length = be32(SignalFrame::kBodyLengthOffset);
  const uint64_t body_at = SignalFrame::kHeadOffset + head_length;
  if (body_at + body_length > size) return false;
  auto* bytes = const_cast<uint8_t*>(data);
  view->head = PbBuffer{bytes + SignalFrame::kHeadOffset, static_cast<uint32_t>(head_length), 0};
  view->body = PbBuffer{bytes + body_at, static_cast<uint32_t>(body_length), 0};
  const uint64_t end_at = body_at + body_length;
  // A missing or wrong closing byte does not refuse the frame. The handlers still act on its
  // contents and only let their return value show it.
  view->closed = end_at < size && data[end_at] == SignalFrame::kEnd;
  return true;
}

// Encodes head and body into scratch areas of the process's size and packs
// the frame; false when either does not fit.
template <typename Body>
bool BuildFrame(const InfoServerHead& head, const Body& body, ZoCopyOnWriteBuffer* frame) {
  auto head_bytes = std::make_unique<uint8_t[]>(kScratchSize);
  auto body_bytes = std::make_unique<uint8_t[]>(kScratchSize);
  PbBuffer head_out{head_bytes.get(), kScratchSize, 0};
  PbBuffer body_out{body_bytes.get(), kScratchSize, 0};
  // The buffers are encoded in turn and the body is not tried once the head has failed. The target
  // frame stays untouched on either failure.
  if (!InfoServerHead::Encode(head, &head_out) || !Body::Encode(body, &body_out)) return false;
  packSignalFrame(head_out, body_out, *frame);
  return !frame->empty();
}

// The task of this reply's sequence, taken off the pending list; null when
// none is outstanding (the request timed out, or was answered already).
std::shared_ptr<QumoSignalSendTask> TakeTask(QumoProtocolProcess& process, uint32_t seq) {
  const auto& pending = process.pendingList();
  if (!pending) return nullptr;
  const auto found = std::find_if(pending->begin(), pending->end(),
                                  [seq](const std::shared_ptr<QumoSignalSendTask>& task) {
                                    return task != nullptr && compare(task, seq);
                                  });
  if (found == pending->end()) return nullptr;
  // The shared pointer is copied before the erase, so the task outlives its list entry. Because
  // the entry is gone, a second reply with the same sequence finds nothing.
  std::shared_ptr<QumoSignalSendTask> task = *found;
  pending->erase(found);
  return task;
}

void SendInfoTask(QumoProtocolProcess& process, std::shared_ptr<QumoSignalSendTask> task) {
  // Without a listener the task is simply released and nothing is sent.
  if (auto listener = process.listener()) listener->onSendInfoTask(std::move(task));
}

void ReportAccIp(QumoProtocolProcess& process, int32_t code, const std::string& msg,
                 const AccIpRsp* reply, const Wn_Server& from) {
  // The reply pointer is null for a failure. On success it points to a local of the handler, so it
  // is valid only during the call.
  if (auto listener = process.listener()) listener->onRequestACCIP(code, msg, reply, from);
}

void ReportQueryConfig(QumoProtocolProcess& process, int32_t code, const std::string& msg,
                       const QueryConfigRsp* reply, const Wn_Server& from) {
  if (auto listener = process.listener()) listener->onRequestQueryConfig(code, msg, reply, from);
}

}  // namespace

// ------------------------------------------------------------- requests

int QumoInfoServerProtocol::requestACCIPandSign(QumoProtocolProcess& process,
                                                const EnterRoomParam& param,
                                                const Wn_Server& server,
                                                const ZoCopyOnWriteBuffer& public_key,
                                                const std::vector<uint32_t>& ports,
                                                uint32_t retry_count) {
  const uint64_t now = zof_getutctick();
  const uint32_t role = param.uint32_role;
  if (role == kRoleAnchor || role == kRoleAudience) {
    const uint64_t deadline = OverloadDeadline(role);
    // Refuses only while now lies strictly between the deadline minus the window and the deadline.
    // At the deadline itself the request goes out, and a deadline a full window or more ahead does
    // not block, so a clock that was set back cannot lock the client out for long. The test
    // against the window keeps the unsigned subtraction from wrapping.
    if (deadline != 0 && deadline > kOverloadWindowMs && deadline - kOverloadWindowMs < now &&
        now < deadline) {
      ZOC_LOGI("requestACCIPandSign overload, current:%llu, gap:%d", ULL(now),
               static_cast<int>(deadline - now));
      // The refusal comes before the process is touched or a sequence number is drawn, so a
      // refused call leaves no trace except this report, which carries no server.
      ReportAccIp(process, role == kRoleAnchor ? kErrOverloadAnchor : kErrOverloadAudience,
                  kOverloadText, nullptr, Wn_Server());
      return kRefusedOverload;
    }
  }

  process.setClientTexts(param.device_name, param.os_version);
  process.setRoomId(param.uint32_roomid);
  const uint32_t seq = QumoProtocolProcess::nextSeq();
  ZOC_LOGI(
      "Signal: requestACCIPandSign: seq:%u groupid:%d, str_groupid:%s,role:%d, server:%s, "
      "scene:%d, solution:%d",
      seq, static_cast<int>(param.uint32_roomid), param.str_roomid.c_str(), static_cast<int>(role),
      server.ToString().c_str(), static_cast<int>(param.scene), static_cast<int>(param.solution));

  // A public key means a new key is being agreed on. The head then carries that key instead of a
  // token, and the body adds the user's signature.
  const bool agreeing = !public_key.empty();
  InfoServerHead head;
  head.uint32_seq = seq;
  head.uint32_sub_cmd = kCmdAccIpReq;
  head.uint64_tinyid = process.tinyId();
  if (agreeing) {
    KeyPoints()->tagKeyPointStart(kKeyPointToken);
    head.bytes_public_key.assign(reinterpret_cast<const char*>(public_key.cdata()),
                                 public_key.size());
  } else {
    head.bytes_token = process.token();
  }

  const ClientInfo& client = process.clientInfo();
  AccIpReq body;
  body.uint32_sdkappid = process.sdkappid();
  // Only one form of the room id is filled in: a room named "abc" goes out with the number 0 and
  // the text "abc", while room 42 without a text goes out as 42.
  body.uint32_groupid = param.str_roomid.empty() ? param.uint32_roomid : 0;
  body.uint32_value3 = param.uint32_value2;
  body.bytes_privmap = param.str_privmap;
  body.uint32_terminal_type = client.uint32_terminal_type;
  body.uint32_sdk_version = client.uint32_sdk_version;
  body.bytes_text8 = param.str_text9;
  body.str_groupid = param.str_roomid;
  body.uint32_role = role;
  body.str_userid = process.identifier();
  body.uint32_scene = param.scene;
  // The room parameters carry no signature of their own: the user's goes.
  if (agreeing) body.bytes_user_sig = process.userSig();
  body.uint32_solution = param.solution;
  body.str_device_name = param.device_name;
  // Any set flag is reduced to 1; the single bits are not sent.
  body.uint32_entry_flag = param.entry_flags != 0 ? 1 : 0;
  body.uint32_room_type = param.room_type;
  // The reply handler looks at this text to decide whether to take the numeric room id from the
  // server.
  if (!param.str_roomid.empty()) process.setStringRoomId(param.str_roomid);

  ZoCopyOnWriteBuffer frame;
  // A request that does not fit is reported to the listener as well as returned, since no task
  // exists that could time out later.
  if (!BuildFrame(head, body, &frame)) {
    ZOC_LOGE("Signal: requestACCIPandSign seq:%u does not fit its buffer, not sent", seq);
    ReportAccIp(process, kErrRequestTooLarge, kRequestTooLargeText, nullptr, server);
    return kRefusedTooLarge;
  }

  uint32_t interval = 0;
  zog_load_info_acc_interval(&interval);
  // The stored interval comes from an earlier reply's retry rule. It is checked again on loading,
  // so a value outside the range cannot set the pace of the retries.
  if (!IntervalInRange(interval)) interval = kDefaultInfoIntervalMs;
  auto task = std::make_shared<QumoSignalSendTask>(kCmdAccIpReq);
  task->SetPortList(ports);
  task->SetPacket(seq, frame, retry_count, interval);
  // The context text travels with the task and tells the reply handler that this request must
  // bring back a key and a token.
  task->SetRetryInfo(now, 0, agreeing ? kKeyAgreementContext : "");
  task->SetServer(server);
  SendInfoTask(process, std::move(task));
  return kHandedOn;
}

// Unlike the address request, this one has no overload check, sets no port list and uses a fixed
// retry count and interval.
int QumoInfoServerProtocol::requestQueryConfig(QumoProtocolProcess& process,
                                               const Wn_Server& server, uint32_t role,
                                               uint32_t scene, uint32_t solution) {
  ZOC_LOGI(
      "Signal: requestQueryConfig: sdkappid:%d, groupid:%d,str_userid:%s, server:%s, role:%d, "
      "scene:%d, solution:%d",
      static_cast<int>(process.sdkappid()), static_cast<int>(process.roomId()),
      process.identifier().c_str(), server.ToString().c_str(), static_cast<int>(role),
      static_cast<int>(scene), static_cast<int>(solution));
  const uint32_t seq = QumoProtocolProcess::nextSeq();
  InfoServerHead head;
  head.uint32_seq = seq;
  head.uint32_sub_cmd = kCmdQueryConfigReq;
  head.bytes_token = process.token();
  head.uint64_tinyid = process.tinyId();

  const ClientInfo& client = process.clientInfo();
  QueryConfigReq body;
  body.uint32_sdkappid = process.sdkappid();
  // This is the process's current room id: the one requestACCIPandSign stored, or the server's
  // number once a reply for a text room id has replaced it.
  body.uint32_groupid = process.roomId();
  body.str_userid = process.identifier();
  body.uint32_terminal_type = client.uint32_terminal_type;
  body.uint32_sdk_version = client.uint32_sdk_version;
  body.uint32_scene = scene;
  body.uint32_role = role;
  body.uint32_solution = solution;
  body.str_client_text1 = client.str_device_name;
  body.str_client_text2 = client.str_os_version;

  ZoCopyOnWriteBuffer frame;
  if (!BuildFrame(head, body, &frame)) {
    ZOC_LOGE("Signal: requestQueryConfig seq:%u does not fit its buffer, not sent", seq);
    ReportQueryConfig(process, kErrRequestTooLarge, kRequestTooLargeText, nullptr, server);
    return kRefusedTooLarge;
  }
  auto task = std::make_shared<QumoSignalSendTask>(kCmdQueryConfigReq);
  task->SetPacket(seq, frame, kQueryConfigRetryCount, kQueryConfigIntervalMs);
  task->SetRetryInfo(zof_getutctick(), 0, "");
  task->SetServer(server);
  SendInfoTask(process, std::move(task));
  return 0;
}

// Sends nothing: it adopts a token already at hand and reports success at once, as a reply would.
// Later requests without a public key carry this token in their head.
int QumoInfoServerProtocol::requestToken(QumoProtocolProcess& process, const TokenRecord& record) {
  process.setTinyId(record.uint64_tinyid);
  process.setToken(record.bytes_token);
  // The listener gets its own copy, so it may keep the record after the caller's one is gone.
  auto copy = std::make_shared<TokenRecord>(record);
  if (auto listener = process.listener()) {
    listener->onRequestToken(0, QumoProtocolProcess::OkText(), std::move(copy));
  }
  return 0;
}

// -------------------------------------------------------------- replies

int QumoInfoServerProtocol::incommingFromSignal(QumoProtocolProcess& process,
                                                const ZoCopyOnWriteBuffer& frame,
                                                const Wn_Server& from) {
  // Other datagrams are passed over without a log entry. The empty test has to come first, because
  // the next one reads a byte.
  if (frame.empty() || frame.cdata()[0] != SignalFrame::kStart) return 0;
  FrameView view;
  if (!ViewFrame(frame, &view)) {
    ZOC_LOGE("Signal: incommingFromSignal frame of %zu bytes from %s is cut short, dropped",
             static_cast<size_t>(frame.size()), from.ToString().c_str());
    return 0;
  }
  InfoServerHead head;
  // The head is decoded here only to choose the handler, which is given the whole frame and
  // decodes it once more.
  if (!InfoServerHead::Decode(&head, &view.head)) {
    ZOC_LOGE("Signal: incommingFromSignal head from %s does not decode, dropped",
             from.ToString().c_str());
    return 0;
  }
  ZOC_LOGI("Signal: incommingFromACC uint32_sub_cmd:%d", static_cast<int>(head.uint32_sub_cmd));
  switch (head.uint32_sub_cmd) {
    case kCmdQueryConfigRsp:
      // The handler's result is not passed on; this method returns 0 for every datagram.
      handleResponseQueryConfig(process, frame, from);
      break;
    case kCmdAccIpRsp:
      handleResponseACCIPandSign(process, frame, from);
      break;
    default:
      ZOC_LOGI("Signal: incommingFromACC head_type ERROR, %d",
               static_cast<int>(head.uint32_sub_cmd));
      break;
  }
  return 0;
}

int QumoInfoServerProtocol::handleResponseACCIPandSign(QumoProtocolProcess& process,
                                                       const ZoCopyOnWriteBuffer& frame,
                                                       const Wn_Server& from) {
  FrameView view;
  InfoServerHead head;
  if (!ViewFrame(frame, &view) || !InfoServerHead::Decode(&head, &view.head)) {
    ZOC_LOGE("Signal: handleResponseACCIPandSign malformed frame from %s, dropped",
             from.ToString().c_str());
    return -1;
  }
  // From here on the request counts as answered. A late, repeated or unasked reply stops below
  // without changing any state.
  const std::shared_ptr<QumoSignalSendTask> task = TakeTask(process, head.uint32_seq);
  if (!task) {
    ZOC_LOGI(
        "Signal: handleResponseACCIPandSign Error, The Packet is Timeout, seq:%u, cmd:0x%x, "
        "from:%s",
        head.uint32_seq, head.uint32_sub_cmd, from.ToString().c_str());
    return 0;
  }
  const QumoSignalSendTask::RetryInfo context = task->GetRetryInfo();

  // Requests sent in parallel to other addresses are answered by this one.
  if (const auto& pending = process.pendingList()) {
    // The first matching reply settles the matter even if it is an error. Replies to the sibling
    // requests then find no task and are dropped as timed out.
    pending->remove_if([](const std::shared_ptr<QumoSignalSendTask>& other) {
      return other != nullptr && compareCmd(other, kCmdAccIpReq);
    });
  }
  // This has to come before the error handling below, which may set new deadlines that a later
  // clear would wipe.
  ClearOverloadDeadlines();

  const uint64_t now = zof_getutctick();
  if (head.int32_result != 0) {
    ZOC_LOGE(
        "Signal: handleResponseACCIPandSign, Acc ip ERROR: seq:%u, msg:%s, from:%s, "
        "tinyid:%llu",
        head.uint32_seq, head.bytes_msg.c_str(), from.ToString().c_str(), ULL(head.uint64_tinyid));
    ReportAccIp(process, head.int32_result, head.bytes_msg, nullptr, from);
    // The server gives the delay in seconds: 30 means now plus 30000 ms. Widening before the
    // multiplication matters, since 5000000 seconds are 5000000000 ms, more than 32 bits hold.
    const uint64_t deadline = now + uint64_t{head.uint32_retry_after} * 1000;
    // The error code says which role must wait. Other codes leave both deadlines cleared, so the
    // next request may go out at once.
    switch (head.int32_result) {
      case kErrOverloadBothRoles:
      case kErrOverloadBothRolesToo:
        SetOverloadDeadline(kRoleAnchor, deadline);
        SetOverloadDeadline(kRoleAudience, deadline);
        break;
      case kErrOverloadAudience:
        SetOverloadDeadline(kRoleAudience, deadline);
        break;
      case kErrOverloadAnchor:
        SetOverloadDeadline(kRoleAnchor, deadline);
        break;
      default:
        break;
    }
    return -1;
  }

  AccIpRsp reply;
  // The body is decoded only for a successful result; an error is described by the head alone.
  if (!AccIpRsp::Decode(&reply, &view.body)) {
    ZOC_LOGE("Signal: handleResponseACCIPandSign, body of seq:%u from %s does not decode",
             head.uint32_seq, from.ToString().c_str());
    ReportAccIp(process, QumoProtocolProcess::kErrMalformedReply,
                QumoProtocolProcess::kMalformedReplyText, nullptr, from);
    return -1;
  }
  // Key and token count only as a pair; one without the other is treated as neither.
  const bool issued = !reply.bytes_key.empty() && !reply.bytes_token.empty();
  // A request that already carried a token may succeed without a new pair and goes on with the
  // token it has.
  if (context.context == kKeyAgreementContext && !issued) {
    // The agreed key is this request's alone; without an issued key and
    // token the access servers cannot be reached.
    ZOC_LOGE("Signal: handleResponseACCIPandSign, seq:%u from %s issued no key or token",
             head.uint32_seq, from.ToString().c_str());
    ReportAccIp(process, kErrTokenMissing, kTokenMissingText, nullptr, from);
    return -1;
  }

  KeyPoints()->setReportValue(kReportValue50003, reply.uint32_value50003);
  std::vector<RetryRule> rules;
  rules.reserve(reply.msg_retry.rpt_rules.size());
  for (const RetryRuleEntry& entry : reply.msg_retry.rpt_rules) {
    rules.push_back(RetryRule{entry.uint32_cmd, entry.uint32_fixed_interval, entry.rpt_intervals});
  }
  // The rules are moved away here, which is why the loop below goes through the reply's own
  // entries again.
  process.setRetryTable(reply.msg_retry.uint32_default_interval, std::move(rules));
  for (const RetryRuleEntry& entry : reply.msg_retry.rpt_rules) {
    // The first rule for the address request decides. If its interval is out of range nothing is
    // saved, and later rules for the same command are not looked at.
    if (entry.uint32_cmd != kCmdAccIpReq) continue;
    if (IntervalInRange(entry.uint32_fixed_interval)) {
      zog_save_info_acc_interval(entry.uint32_fixed_interval);
    }
    break;
  }

  // Zero means the server sent no id and the known one stays. This must happen before the token
  // record is built, because that reads the id back from the process.
  if (head.uint64_tinyid != 0) process.setTinyId(head.uint64_tinyid);

  if (issued) {
    // The key arrives as hex text and is converted in a copy, so the reply passed to the listener
    // later keeps the text form. 32 digits become 16 bytes, and the resize cuts off the unused
    // half.
    std::string key = reply.bytes_key;
    HexToBytes(key.data(), key.size());
    key.resize(key.size() / 2);
    process.setToken(reply.bytes_token);
    auto record = std::make_shared<TokenRecord>();
    record->uint32_sdkappid = process.sdkappid();
    record->str_identifier = process.identifier();
    record->uint32_key_len = reply.uint32_key_len;
    record->uint64_tinyid = process.tinyId();
    // The expiry is in seconds while now is in milliseconds: 1700000000500 with a validity of 3600
    // gives 1700003600.
    record->uint64_expire_time = now / 1000 + reply.uint32_token_valid;
    record->bytes_key = std::move(key);
    record->bytes_token = reply.bytes_token;
    // The record keeps the environment it was issued in next to the token.
    record->uint32_env = QumoEnv::getEnv();
    ZOC_LOGI("Signal: handleReponseToken Succ identifier:%s, tinyid:%lld, token:%s",
             record->str_identifier.c_str(), static_cast<long long>(record->uint64_tinyid),
             SecretText(record->bytes_token).c_str());
    if (auto listener = process.listener()) {
      listener->onRequestToken(0, QumoProtocolProcess::OkText(), std::move(record));
    }
  }

  // A stored signature means an earlier reply was already reported. This one still renews the
  // token and the retry rules above, but the listener is not given addresses a second time.
  if (!process.accessSignature().empty()) {
    ZOC_LOGI(
        "Signal: handleResponseACCIPandSign, has recieved Acc ip. SUCC: seq:%u, size:%d, "
        "from:%s, type:%u, nocrypt:%u, tinyid:%llu",
        head.uint32_seq, static_cast<int>(reply.rpt_servers.size()), from.ToString().c_str(),
        reply.uint32_type, reply.uint32_nocrypt, ULL(process.tinyId()));
  } else {
    process.setAccessSignature(reply.bytes_sig);
    // A room entered by text was requested with the number 0, so its number is taken from the
    // reply. This precedes the report, so the listener already sees the new id in the process.
    if (!process.stringRoomId().empty()) process.setRoomId(reply.uint32_groupid);
    ZOC_LOGI(
        "Signal: handleResponseACCIPandSign, Acc ip SUCC: seq:%u, groupid:%d, size:%d, "
        "from:%s, type:%u, nocrypt:%u, tinyid:%llu",
        head.uint32_seq, static_cast<int>(process.roomId()),
        static_cast<int>(reply.rpt_servers.size()), from.ToString().c_str(), reply.uint32_type,
        reply.uint32_nocrypt, ULL(process.tinyId()));
    ReportAccIp(process, 0, QumoProtocolProcess::OkText(), &reply, from);
  }
  // The state changes and reports are done by now; a missing closing byte alters only the returned
  // value.
  return view.closed ? 0 : -1;
}

int QumoInfoServerProtocol::handleResponseQueryConfig(QumoProtocolProcess& process,
                                                      const ZoCopyOnWriteBuffer& frame,
                                                      const Wn_Server& from) {
  FrameView view;
  InfoServerHead head;
  if (!ViewFrame(frame, &view) || !InfoServerHead::Decode(&head, &view.head)) {
    ZOC_LOGE("Signal: handleResponseQueryConfig malformed frame from %s, dropped",
             from.ToString().c_str());
    return -1;
  }
  // Only the task with this sequence is removed. Other configuration requests stay pending, and
  // the overload deadlines are left alone.
  if (!TakeTask(process, head.uint32_seq)) {
    ZOC_LOGI(
        "Signal: handleResponseQueryConfig Error, The Packet is Timeout, seq:%u, cmd:0x%x, "
        "from:%s",
        head.uint32_seq, head.uint32_sub_cmd, from.ToString().c_str());
    return 0;
  }
  if (head.int32_result != 0) {
    ZOC_LOGE("Signal: handleResponseQueryConfig, Acc ip ERROR: seq:%u, msg:%s, from:%s",
             head.uint32_seq, head.bytes_msg.c_str(), from.ToString().c_str());
    // The server's own code and text are passed on unchanged, with a null reply.
    ReportQueryConfig(process, head.int32_result, head.bytes_msg, nullptr, from);
    return -1;
  }
  // The decoded configuration is a local, so a listener that needs it after the callback has to
  // copy it.
  QueryConfigRsp config;
  if (!QueryConfigRsp::Decode(&config, &view.body)) {
    ZOC_LOGE("Signal: handleResponseQueryConfig, body of seq:%u from %s does not decode",
             head.uint32_seq, from.ToString().c_str());
    ReportQueryConfig(process, QumoProtocolProcess::kErrMalformedReply,
                      QumoProtocolProcess::kMalformedReplyText, nullptr, from);
    return -1;
  }
  const LogUploadConfig& log = config.msg_log_upload;
  ZOC_LOGE(
      "Signal: handleResponseQueryConfig, SUCC: uint32_auto_upload:%u, uint32_frequency:%u, "
      "uint32_upload_interval:%u, uint32_max_upload_times:%u, uint32_max_log_size:%u",
      log.uint32_auto_upload, log.uint32_frequency, log.uint32_upload_interval,
      log.uint32_max_upload_times, log.uint32_max_log_size);
  ReportQueryConfig(process, 0, QumoProtocolProcess::OkText(), &config, from);
  // As with the address reply, the configuration has been reported even when this returns -1.
  return view.closed ? 0 : -1;
}

// ------------------------------------------------------------- back-off

uint64_t QumoInfoServerProtocol::OverloadDeadline(uint32_t role) {
  if (role == kRoleAnchor) return g_deadline_anchor.load();
  if (role == kRoleAudience) return g_deadline_audience.load();
  // A role other than these two has no deadline; 0 reads as no back-off.
  return 0;
}

// A role other than the two is ignored without notice.
void QumoInfoServerProtocol::SetOverloadDeadline(uint32_t role, uint64_t deadline_utc_ms) {
  if (role == kRoleAnchor) g_deadline_anchor = deadline_utc_ms;
  if (role == kRoleAudience) g_deadline_audience = deadline_utc_ms;
}

void QumoInfoServerProtocol::ClearOverloadDeadlines() {
  g_deadline_anchor = 0;
  g_deadline_audience = 0;
}

void QumoInfoServerProtocol::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  // The pointer is not owned and must stay valid while it is set. Null brings back the shared
  // instance.
  g_key_points = module;
}

// Describes a secret for the log without showing it: 16 bytes give "len:16 md5:" and the first
// eight hex digits of the hash, which is enough to tell two tokens apart. An empty secret gives
// just "len:0".
std::string QumoInfoServerProtocol::SecretText(const std::string& secret) {
  std::string text = "len:" + std::to_string(secret.size());
  if (secret.empty()) return text;
  return text + " md5:" + zog_md5_hex(secret).substr(0, 8);
}

}  // namespace zomirel
