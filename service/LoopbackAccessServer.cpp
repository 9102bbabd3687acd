/*
 * Plays the access server on a loopback socket for tests. Each datagram reaches OnFrame(), which
 * decodes it, records it and wakes waiting tests, then passes it to the custom message relay, an
 * injected drop or failure, the media relay or Answer(), in that order. Answer() builds replies
 * from the configured templates and keeps the shared room state current. mutex_ guards settings
 * and records and is released before anything is sent; answered_mutex_ guards the observer alone.
 */
#include "service/LoopbackAccessServer.h"

#include <netinet/in.h>

#include <algorithm>

#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "service/MediaPacket.h"
#include "service/ServiceDatagramCipher.h"
#include "service/SignalMirrorCodec.h"

namespace zomirel::test {

LoopbackAccessServer::LoopbackAccessServer(std::string host, bool keep_records)
    : host_(std::move(host)), keep_records_(keep_records) {
  LoopbackService::Options options;
  options.hosts = {host_};
  // Port 0 is the sockets convention for any free port, so callers ask Address() or Announced()
  // where the server ended up.
  options.ports = {0};
  options.keep_records = keep_records;
  service_ = std::make_unique<LoopbackService>(options);
  // Shared by both relays and this class: Answer() enters and removes members, and the relays work
  // on the same rooms.
  rooms_ = std::make_shared<LoopbackRoomState>();
  relay_ = std::make_unique<LoopbackMediaRelay>(*service_, rooms_);
  messages_ = std::make_unique<LoopbackCustomMessageRelay>(*service_, rooms_);
  enter_reply_.uint32_roomnum = kDefaultRoomNum;
}

LoopbackAccessServer::~LoopbackAccessServer() { Stop(); }

bool LoopbackAccessServer::Start() {
  // Set before the service starts, so the first datagram already finds its handler.
  service_->SetFrameHandler([this](const LoopbackService::Datagram& datagram,
                                   LoopbackService::Reply& reply) { OnFrame(datagram, reply); });
  if (!service_->Start()) return false;
  relay_->Start();
  return true;
}

void LoopbackAccessServer::Stop() {
  // The relay was given a reference to the service, so it stops first. The destructor comes
  // through here too, even if Start() failed or was never called.
  relay_->Stop();
  service_->Stop();
}

sockaddr_storage LoopbackAccessServer::Address() const { return service_->SocketAddress(0); }

Wn_Server LoopbackAccessServer::Announced() const {
  const sockaddr_storage address = Address();
  return Wn_Server::FromSockAddr(address, 0);
}

void LoopbackAccessServer::SetKeyLookup(KeyLookup lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_lookup_ = std::move(lookup);
}

void LoopbackAccessServer::SetAnsweredObserver(Answered observer) {
  // Taken while a call runs: the observer replaced is not running when this
  // returns, and is not called again.
  std::lock_guard<std::mutex> lock(answered_mutex_);
  answered_ = std::move(observer);
}

void LoopbackAccessServer::SetEnterRoomReply(const ACC_C2S_Rsp_EnterRoom& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole template, including the default room number from the constructor. Answer()
  // still overwrites the time sync fields on each reply.
  enter_reply_ = reply;
}

void LoopbackAccessServer::SetHeartBeatReply(const ACC_C2S_Rsp_HeartBeat& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  heartbeat_reply_ = reply;
}

void LoopbackAccessServer::SetHeartBeatOnPaths(bool on_paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  heartbeat_on_paths_ = on_paths;
}

void LoopbackAccessServer::SetMeasuredHeartBeat(bool measured) {
  std::lock_guard<std::mutex> lock(mutex_);
  measured_heartbeat_ = measured;
}

void LoopbackAccessServer::FailNext(uint32_t command, int32_t code, const std::string& msg,
                                    int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier entry for the command rather than adding to it. A count of 0 or less
  // switches the failure off.
  failures_[command] = Failure{code, msg, count};
}

void LoopbackAccessServer::DropNext(uint32_t command, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative count is never used up, so it drops every such request until it is replaced; 0 ends
  // the dropping.
  drops_[command] = count;
}

std::vector<LoopbackAccessServer::Request> LoopbackAccessServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<LoopbackAccessServer::Request> LoopbackAccessServer::RequestsOf(
    uint32_t command) const {
  std::vector<Request> found;
  // Requests() returns a copy, so the filtering runs without the lock.
  for (const Request& request : Requests()) {
    if (request.command() == command) found.push_back(request);
  }
  return found;
}

bool LoopbackAccessServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all requests since the start, not just new ones, so it returns at once if enough are
  // recorded. With keep_records off nothing is recorded, and a count above 0 waits out the limit.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool LoopbackAccessServer::WaitForRequestsOf(uint32_t command, size_t count,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const Request& request : requests_) seen += request.command() == command ? 1 : 0;
    return seen >= count;
  });
}

void LoopbackAccessServer::OnFrame(const LoopbackService::Datagram& datagram,
                                   LoopbackService::Reply& reply) {
  Request request;
  request.wire = datagram.wire;
  request.plain = datagram.plain;
  request.decrypted = datagram.decrypted;
  request.from = datagram.from;
  request.arrival_ms = datagram.arrival_ms;

  std::string head;
  std::string body;
  request.head_read =
      SplitFrame(request.plain, &head, &body) && MirrorDecodeHead(head, &request.head);
  if (request.head_read && !request.decrypted && request.head.uint32_type == 1 &&
      !request.head.req_head.bytes_token.empty()) {
    // A client seen for the first time: its token tells its key.
    KeyLookup lookup;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied so that the lookup runs without mutex_ held and may itself call this server's
      // setters.
      lookup = key_lookup_;
    }
    const std::optional<SessionKey> key =
        lookup ? lookup(request.head.req_head.bytes_token) : std::nullopt;
    if (key) {
      // Stores the key for this address, then opens the same datagram again from its wire bytes.
      // If it does not open, the request keeps its undecrypted form.
      service_->SetClientKey(datagram.from, *key);
      if (const auto plain = ServiceDatagramCipher::Open(datagram.wire, *key)) {
        request.plain = *plain;
        request.decrypted = true;
        // Head and body still come from the undecrypted text, so both must be read again from the
        // opened one.
        request.head_read =
            SplitFrame(request.plain, &head, &body) && MirrorDecodeHead(head, &request.head);
      }
    }
  }
  if (request.head_read && request.head.uint32_type == 1) {
    // Set before decoding, so that the decoder can tell which command's body it has.
    request.body.command = request.head.req_head.uint32_cmd;
    request.body_read = MirrorDecodeRequest(body, &request.body);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any drop or failure is applied, so tests also see requests that get no
    // answer, and frames that could not be read.
    if (keep_records_) requests_.push_back(request);
  }
  cv_.notify_all();

  if (request.head_read && request.head.uint32_type == ACCHead::kTypeCustomMessage) {
    messages_->TakeFrame(request.head.msg_head, body, request.from);
    return;
  }
  if (!request.head_read || request.head.uint32_type != 1 || !request.body_read) return;
  // Comes before the relay and Answer(), so an injected enter-room failure leaves the room state
  // untouched.
  if (Injected(request, reply)) return;
  if (relay_->TakeFrame(datagram)) return;
  Answer(request, reply);
  // The observer runs with this mutex held and therefore must not call SetAnsweredObserver(). It
  // hears only of requests that went through Answer(), not of injected or relayed ones.
  std::lock_guard<std::mutex> lock(answered_mutex_);
  if (answered_) answered_(request);
}

bool LoopbackAccessServer::Injected(const Request& request, LoopbackService::Reply& reply) {
  const uint32_t command = request.command();
  Failure failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto drop = drops_.find(command);
    // Drops take precedence over failures and do not use them up. With one drop and one failure
    // set, the first request vanishes and the second gets the error.
    if (drop != drops_.end() && drop->second != 0) {
      if (drop->second > 0) --drop->second;
      return true;
    }
    auto fail = failures_.find(command);
    if (fail == failures_.end() || fail->second.count <= 0) return false;
    --fail->second.count;
    failure = fail->second;
  }
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  head.rsp_head.uint32_seq = request.seq();
  // A reply's command is the request's plus one, so 0x2001 is answered as 0x2002.
  head.rsp_head.uint32_cmd = command + 1;
  head.rsp_head.uint64_tinyid = request.head.req_head.uint64_tinyid;
  head.rsp_head.int32_result = failure.code;
  head.rsp_head.bytes_msg = failure.msg;
  // A reply is encrypted only if the request could be decrypted; otherwise the client might hold
  // no key for it.
  if (request.decrypted) {
    reply.SendFrame(MirrorEncodeHead(head), "");
  } else {
    reply.SendPlainFrame(MirrorEncodeHead(head), "");
  }
  return true;
}

void LoopbackAccessServer::Answer(const Request& request, LoopbackService::Reply& reply) {
  const uint32_t command = request.command();
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  RspHead& rsp = head.rsp_head;
  rsp.uint32_seq = request.seq();
  rsp.uint32_cmd = command + 1;
  rsp.uint64_tinyid = request.head.req_head.uint64_tinyid;
  if (request.from.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&request.from);
    // The address stays in network byte order, while the port is converted to host order.
    rsp.uint32_client_ip = v4->sin_addr.s_addr;
    rsp.uint32_client_port = ntohs(v4->sin_port);
  }

  ACC_C2S_Rsp body;
  body.command = command + 1;
  body.uint32_sdkappid = request.body.uint32_sdkappid;
  if (command == 0x2001) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body.msg_enter_room = enter_reply_;
    }
    LoopbackRoomState::Member member;
    member.tiny_id = request.head.req_head.uint64_tinyid;
    // The member joins the room that the reply names, so the client and the relays agree on the
    // number.
    member.room_num = body.msg_enter_room.uint32_roomnum;
    member.location_id = body.msg_enter_room.uint32_locationid;
    member.address = request.from;
    rooms_->Enter(member);
    TimeSyncInfo& sync = body.msg_enter_room.msg_time_sync;
    // Returning the client's own tick lets it measure the round trip on its own clock. The hold
    // time is 0 because the answer is built at once.
    sync.uint64_echo_ts = request.body.msg_enter_room.uint64_client_tick;
    sync.uint32_hold_ms = 0;
    sync.uint64_send_ts = static_cast<uint64_t>(platform::UtcMicros() / 1000);
  } else if (command == 0x200D) {
    rooms_->Leave(request.from);
  } else if (command == 0x2003) {
    const uint64_t tiny_id = request.head.req_head.uint64_tinyid;
    const LoopbackMediaRelay::UpCount now_count = relay_->UpCountOf(tiny_id);
    const int64_t now_ms = static_cast<int64_t>(zof_gettickcount());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body.msg_heart_beat = heartbeat_reply_;
      if (measured_heartbeat_) {
        // The first heartbeat of a tiny id only sets the mark; there is no earlier point to
        // measure from.
        auto [mark, first] = heartbeat_marks_.try_emplace(tiny_id, now_count, now_ms);
        const LoopbackMediaRelay::UpCount& before = mark->second.first;
        const int64_t span_ms = now_ms - mark->second.second;
        ACC_C2S_Rsp_HeartBeat& beat = body.msg_heart_beat;
        // Loss covers the span since the last heartbeat. Going from 100 expected and 90 received
        // to 150 and 130 reports 50 expected and 40 real; std::min keeps real from exceeding
        // expected.
        if (!first && now_count.expected > before.expected) {
          const uint64_t expected = now_count.expected - before.expected;
          beat.uint32_expect_pkg = static_cast<uint32_t>(expected);
          beat.uint32_real_pkg =
              static_cast<uint32_t>(std::min(expected, now_count.received - before.received));
        }
        if (!first && span_ms > 0) {
          // Bytes times 8 bits times 1000 ms gives bits per second: 25000 bytes in 2000 ms are
          // 100000. The span check above prevents a division by zero.
          beat.msg_qos_value9.uint32_value =
              static_cast<uint32_t>((now_count.bytes - before.bytes) * 8000 / span_ms);
        }
        // Has to come last, because before refers to this very entry.
        mark->second = {now_count, now_ms};
      }
    }
    TimeSyncInfo& sync = body.msg_heart_beat.msg_time_sync;
    sync.uint64_echo_ts = request.body.msg_heart_beat.msg_time_sync.uint64_send_ts;
    sync.uint32_hold_ms = 0;
    sync.uint64_send_ts = static_cast<uint64_t>(platform::UtcMicros() / 1000);
  }
  bool on_paths = false;
  if (command == 0x2003) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_paths = heartbeat_on_paths_;
  }
  // When the relay takes the reply, it must not be sent a second time here. If it declines, the
  // ordinary reply below is used.
  if (on_paths && request.decrypted &&
      relay_->CarryAnswered(request.from, request.plain,
                            MakeFrame(MirrorEncodeHead(head), MirrorEncodeReply(body)))) {
    return;
  }
  if (request.decrypted) {
    reply.SendFrame(MirrorEncodeHead(head), MirrorEncodeReply(body));
  } else {
    reply.SendPlainFrame(MirrorEncodeHead(head), MirrorEncodeReply(body));
  }
}

}  // namespace zomirel::test
