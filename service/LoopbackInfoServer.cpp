/*
 * Answers access-list and configuration queries on loopback sockets and hands out the session keys
 * and tokens that clients use afterwards. Each datagram goes through OnFrame, which reads the
 * head, opens the body with the token's key if the service could not, records the request, and
 * then refuses, drops, fails or answers it. Settings, records and tokens share one mutex, held for
 * short stretches and not while a reply is sent. A client's new key is set on the service only
 * after the list reply that carries it.
 */
#include "service/LoopbackInfoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <random>

#include "platform/Clock.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "service/InfoServerMirrorCodec.h"
#include "service/MediaPacket.h"
#include "service/ServiceDatagramCipher.h"

namespace zomirel::test {
namespace {

// Whole seconds, rounded down: 1,999,999 microseconds give 1. Token expiry is compared in this
// unit.
uint64_t NowSeconds() { return static_cast<uint64_t>(platform::UtcMicros() / 1000000); }

// Issued keys guard the demo's media too, so they come from the system's
// cryptographic generator, not from a seeded one.
std::string RandomBytes(size_t count) {
  // The string is sized first because RAND_bytes writes in place; if the generator fails, the
  // result is empty rather than a run of zero bytes.
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    bytes.clear();
  }
  return bytes;
}

// Two lowercase digits per byte, high half first: 0xA5 becomes "a5", so a 16-byte key becomes 32
// characters. The loop variable is unsigned so that bytes from 0x80 up do not shift as negative
// numbers.
std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xF]);
  }
  return text;
}

// For a family other than IPv4 or IPv6 the host becomes empty and the port keeps the caller's
// value.
void HostAndPort(const sockaddr_storage& address, std::string* host, uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    *port = ntohs(v6->sin6_port);
  }
  *host = text;
}

}  // namespace

LoopbackInfoServer::LoopbackInfoServer() : LoopbackInfoServer(Options()) {}

// The service options are filled from options_, since the parameter has been moved from by then.
LoopbackInfoServer::LoopbackInfoServer(Options options) : options_(std::move(options)) {
  LoopbackService::Options service_options;
  service_options.hosts = options_.hosts;
  service_options.ports = options_.ports;
  service_options.keep_records = options_.keep_records;
  service_ = std::make_unique<LoopbackService>(service_options);
}

// The frame handler holds this object's pointer, so the service is stopped before the members are
// destroyed.
LoopbackInfoServer::~LoopbackInfoServer() { Stop(); }

bool LoopbackInfoServer::Start() {
  // The handler is set before the service starts, so the first datagram already finds it.
  service_->SetFrameHandler([this](const LoopbackService::Datagram& datagram,
                                   LoopbackService::Reply& reply) { OnFrame(datagram, reply); });
  return service_->Start();
}

void LoopbackInfoServer::Stop() { service_->Stop(); }

void LoopbackInfoServer::SetListReply(const AccIpRsp& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_reply_ = reply;
}

// When off, list replies go out with the key and token fields emptied, whatever SetListReply put
// there.
void LoopbackInfoServer::SetIssueToken(bool issue) {
  std::lock_guard<std::mutex> lock(mutex_);
  issue_token_ = issue;
}

// Applies to tokens issued from now on; those already issued keep their expiry.
void LoopbackInfoServer::SetTokenValidity(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_validity_s_ = seconds;
}

void LoopbackInfoServer::SetQueryConfigReply(const QueryConfigRsp& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  query_config_reply_ = reply;
}

QueryConfigRsp LoopbackInfoServer::QueryConfigReply() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return query_config_reply_;
}

void LoopbackInfoServer::FailNext(uint32_t command, int32_t code, const std::string& msg,
                                  uint32_t retry_after, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces a failure already set for this command, including its remaining count.
  failures_[command] = Failure{code, msg, retry_after, count};
}

void LoopbackInfoServer::DropNext(uint32_t command, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  drops_[command] = count;
}

// The host is compared with the text inet_ntop makes of the socket's address, so it must be
// spelled that way: "::1", not "0:0:0:0:0:0:0:1".
void LoopbackInfoServer::SetSilent(const std::string& host, bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent) {
    silent_hosts_.insert(host);
  } else {
    silent_hosts_.erase(host);
  }
}

std::vector<LoopbackInfoServer::Request> LoopbackInfoServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The count is of all requests recorded so far, not of new ones. Returns false when the limit
// passes first, as it does for any count above zero when records are not kept.
bool LoopbackInfoServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Includes expired tokens, which stay in the map.
std::vector<LoopbackInfoServer::IssuedToken> LoopbackInfoServer::IssuedTokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<IssuedToken> issued;
  for (const auto& [text, token] : tokens_) issued.push_back(token);
  return issued;
}

std::optional<LoopbackInfoServer::IssuedToken> LoopbackInfoServer::FindToken(
    const std::string& token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tokens_.find(token);
  // A token ends at its expiry second: one issued at 1000 for 60 seconds is found at 1059 and no
  // longer at 1060.
  if (found == tokens_.end() || found->second.expiry_utc_s <= NowSeconds()) return std::nullopt;
  return found->second;
}

// Makes OnFrame accept a token that this server did not issue itself; an entry with the same text
// is replaced.
void LoopbackInfoServer::AddToken(const std::string& token, const IssuedToken& issued) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_[token] = issued;
}

std::string LoopbackInfoServer::EnvironmentConfig(const std::string& env_key,
                                                  const std::string& host_name) const {
  std::string addresses;
  for (const std::string& host : options_.hosts) {
    if (!addresses.empty()) addresses += ", ";
    addresses += "\"" + host + "\"";
  }
  return "{\"signaling\": {\"environments\": {\"" + env_key + "\": {\"host\": \"" + host_name +
         "\", \"addresses\": [" + addresses + "]}}}}";
}

void LoopbackInfoServer::OnFrame(const LoopbackService::Datagram& datagram,
                                 LoopbackService::Reply& reply) {
  Request request;
  request.from = datagram.from;
  request.arrival_ms = datagram.arrival_ms;
  request.agreed_key = datagram.agreed_key;
  HostAndPort(service_->SocketAddress(datagram.socket_index), &request.host, &request.port);

  std::string frame = datagram.plain;
  std::string head;
  std::string body;
  // Heads travel in plain text, so the token is readable before the body.
  const bool parsed = SplitFrame(frame, &head, &body) && MirrorDecodeInfoHead(head, &request.head);
  bool opened = datagram.decrypted;
  bool token_refused = false;
  // Tried only when the service could not decrypt the datagram. An unknown or expired token is
  // refused below; with no token at all the request is recorded but left unanswered.
  if (parsed && !opened && !request.head.bytes_token.empty()) {
    IssuedToken token;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = tokens_.find(request.head.bytes_token);
      if (found != tokens_.end() && found->second.expiry_utc_s > NowSeconds()) {
        token = found->second;
      } else {
        token_refused = true;
      }
    }
    if (!token_refused) {
      const SessionKey key{token.key, kIssuedKeyLength};
      service_->SetClientKey(datagram.from, key);
      // Opens the wire bytes again, as datagram.plain did not come from a successful decryption.
      // The frame is then split anew to get the readable body, while request.head stays as first
      // decoded.
      if (const auto plain = ServiceDatagramCipher::Open(datagram.wire, key)) {
        frame = *plain;
        opened = SplitFrame(frame, &head, &body);
      }
    }
  }
  if (parsed && opened) {
    if (request.head.uint32_sub_cmd == kCmdAccIpReq) {
      request.body_read = MirrorDecodeAccIpReq(body, &request.acc_ip);
    } else if (request.head.uint32_sub_cmd == kCmdQueryConfigReq) {
      // Any other command leaves body_read false and so gets no answer, which is why the last
      // branch of this method can only be a configuration query.
      request.body_read = MirrorDecodeQueryConfigReq(body, &request.query_config);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any decision, so unparsed, refused and dropped requests show up in
    // Requests() too.
    if (options_.keep_records) requests_.push_back(request);
  }
  cv_.notify_all();
  if (!parsed) return;

  if (token_refused) {
    InfoServerHead refusal;
    refusal.uint32_seq = request.head.uint32_seq;
    refusal.uint32_sub_cmd = request.head.uint32_sub_cmd + 1;
    refusal.uint64_tinyid = request.head.uint64_tinyid;
    refusal.int32_result = kErrTokenInvalid;
    refusal.bytes_msg = kTokenInvalidText;
    // No body, so nothing to seal with a key this server does not know.
    reply.SendFrame(MirrorEncodeInfoHead(refusal), "");
    return;
  }
  // body_read is tested first, so a request whose body could not be read uses up no drop or
  // failure.
  if (!request.body_read || Injected(request, reply)) return;
  if (request.head.uint32_sub_cmd == kCmdAccIpReq) {
    AnswerList(request, reply);
  } else {
    AnswerQueryConfig(request, reply);
  }
}

// Returns true when the request needs no further answer. A silent host comes first, then drops,
// then failures, so a request lost to an earlier one does not use up a later one.
bool LoopbackInfoServer::Injected(const Request& request, LoopbackService::Reply& reply) {
  const uint32_t command = request.head.uint32_sub_cmd;
  Failure failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_hosts_.count(request.host) != 0) return true;
    auto drop = drops_.find(command);
    if (drop != drops_.end() && drop->second != 0) {
      // A negative count is not lowered and so drops without end, while a positive one runs down
      // to 0.
      if (drop->second > 0) --drop->second;
      return true;
    }
    auto fail = failures_.find(command);
    if (fail == failures_.end() || fail->second.count <= 0) return false;
    --fail->second.count;
    failure = fail->second;
  }
  InfoServerHead head;
  head.uint32_seq = request.head.uint32_seq;
  head.uint32_sub_cmd = command + 1;
  head.uint64_tinyid = request.head.uint64_tinyid;
  head.int32_result = failure.code;
  head.bytes_msg = failure.msg;
  head.uint32_retry_after = failure.retry_after;
  reply.SendFrame(MirrorEncodeInfoHead(head), "");
  return true;
}

void LoopbackInfoServer::AnswerList(const Request& request, LoopbackService::Reply& reply) {
  AccIpRsp body;
  InfoServerHead head;
  std::string issued_key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set reply is copied, so the key and token fields filled in below do not change
    // list_reply_.
    body = list_reply_;
    // A client without a tiny id gets the next free number; one that sent its own keeps it, and
    // the counter does not move.
    head.uint64_tinyid =
        request.head.uint64_tinyid != 0 ? request.head.uint64_tinyid : next_tiny_id_++;
    const auto presented = tokens_.find(request.head.bytes_token);
    // A request that came under the agreed key gets a new key and token even if it presents a
    // valid token.
    if (issue_token_ && !request.agreed_key && presented != tokens_.end() &&
        presented->second.expiry_utc_s > NowSeconds()) {
      // A valid token is confirmed as it is: the client keeps the key it
      // already speaks with.
      issued_key = presented->second.key;
      body.bytes_key = HexOf(issued_key);
      body.uint32_key_len = kIssuedKeyLength;
      body.bytes_token = presented->first;
      // The time left, not the full validity: a token expiring at 1060 is reported at 1000 as
      // valid for 60 seconds.
      body.uint32_token_valid =
          static_cast<uint32_t>(presented->second.expiry_utc_s - NowSeconds());
    } else if (issue_token_) {
      issued_key = RandomBytes(16);
      // The counter keeps token texts distinct even if the random part repeats; the first is
      // "loopback-token-1-" and 16 hex digits.
      const std::string token =
          "loopback-token-" + std::to_string(++token_counter_) + "-" + HexOf(RandomBytes(8));
      body.bytes_key = HexOf(issued_key);
      body.uint32_key_len = kIssuedKeyLength;
      body.bytes_token = token;
      body.uint32_token_valid = token_validity_s_;
      // The map keeps the raw key bytes, as the cipher needs them, while the reply carries them as
      // hex text.
      tokens_[token] =
          IssuedToken{issued_key, head.uint64_tinyid, NowSeconds() + token_validity_s_};
    } else {
      body.bytes_key.clear();
      body.bytes_token.clear();
    }
  }
  head.uint32_seq = request.head.uint32_seq;
  head.uint32_sub_cmd = kCmdAccIpRsp;
  head.bytes_msg = "OK";
  // Sealed with the key the request came with; the client switches to the
  // issued key once it has read this reply.
  reply.SendFrame(MirrorEncodeInfoHead(head), MirrorEncodeAccIpRsp(body));
  // Empty when no token is issued; the client's key on the service then stays as it was.
  if (!issued_key.empty()) {
    service_->SetClientKey(request.from, SessionKey{issued_key, kIssuedKeyLength});
  }
}

void LoopbackInfoServer::AnswerQueryConfig(const Request& request, LoopbackService::Reply& reply) {
  QueryConfigRsp body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so a concurrent SetQueryConfigReply cannot change the reply while it
    // is encoded.
    body = query_config_reply_;
  }
  InfoServerHead head;
  head.uint32_seq = request.head.uint32_seq;
  head.uint32_sub_cmd = kCmdQueryConfigRsp;
  head.uint64_tinyid = request.head.uint64_tinyid;
  head.bytes_msg = "OK";
  reply.SendFrame(MirrorEncodeInfoHead(head), MirrorEncodeQueryConfigRsp(body));
}

}  // namespace zomirel::test
