// The information servers of the loopback service: on the signaling ports
// and the configuration-query port of each host, they answer the access-
// server list request (0x3001) with the list, a signature and, on request,
// a freshly issued key and token, and the configuration query (0x3003)
// with the configuration. A request carries either the client's public key
// (its body is then sealed with the agreed key) or a token issued earlier
// (sealed with that token's key); a valid token is confirmed as it is (same
// key, same text). After a reply that issues a key, the client's address is
// served with the issued key.
//
// Tests set what replies carry, make the server fail or drop requests, and
// read every request it decoded.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qumo/src/Signaling/InfoServerMessages.h"
#include "service/LoopbackService.h"

namespace zomirel::test {

class LoopbackInfoServer {
 public:
  static constexpr uint16_t kQueryConfigPort = 9000;
  // The answer to a token that is unknown or has expired; the client then
  // agrees a new key.
  static constexpr int32_t kErrTokenInvalid = -100004;
  static constexpr const char* kTokenInvalidText = "token invalid";
  // GCM tag length that goes with an issued key.
  static constexpr uint32_t kIssuedKeyLength = 16;

  struct Options {
    // Numeric loopback addresses ("127.0.0.1", "::1").
    std::vector<std::string> hosts = {"127.0.0.1"};
    // The signaling ports, then the configuration-query port.
    std::vector<uint16_t> ports = {8000, 8080, 16285, kQueryConfigPort};
    // Whether Requests() keeps every request (see LoopbackService).
    bool keep_records = true;
  };

  struct Request {
    InfoServerHead head;
    // The body of a 0x3001 or of a 0x3003, by head.uint32_sub_cmd.
    AccIpReq acc_ip;
    QueryConfigReq query_config;
    // False when the body could not be opened or read.
    bool body_read = false;
    sockaddr_storage from = {};
    // Where it arrived.
    std::string host;
    uint16_t port = 0;
    // The engine clock's monotonic ms at arrival.
    int64_t arrival_ms = 0;
    // Whether the request came with a public key (else with a token).
    bool agreed_key = false;
  };

  struct IssuedToken {
    std::string key;  // raw bytes
    uint64_t tiny_id = 0;
    uint64_t expiry_utc_s = 0;
  };

  LoopbackInfoServer();
  explicit LoopbackInfoServer(Options options);
  ~LoopbackInfoServer();
  LoopbackInfoServer(const LoopbackInfoServer&) = delete;
  LoopbackInfoServer& operator=(const LoopbackInfoServer&) = delete;

  // False when a socket cannot be opened (nothing left running).
  bool Start();
  void Stop();

  LoopbackService& service() { return *service_; }
  // The public key clients agree keys with.
  const std::string& PublicKeyHex() const { return service_->PublicKeyHex(); }

  // ---- what replies carry ----
  // Signature, access servers, room id, access type, nocrypt, retry table,
  // value 11, flag 12 and ping policy of every list reply; key, key length,
  // token and validity are the server's own.
  void SetListReply(const AccIpRsp& reply);
  // Whether a list reply issues a key and token (default: yes).
  void SetIssueToken(bool issue);
  void SetTokenValidity(uint32_t seconds);
  void SetQueryConfigReply(const QueryConfigRsp& reply);
  QueryConfigRsp QueryConfigReply() const;

  // ---- actions ----
  // The next `count` requests of `command` get this result (with the
  // retry-after in seconds) and no body.
  void FailNext(uint32_t command, int32_t code, const std::string& msg, uint32_t retry_after,
                int count = 1);
  // The next `count` requests of `command` get no reply at all; kForever
  // drops every one until the next call.
  static constexpr int kForever = -1;
  void DropNext(uint32_t command, int count);
  // Requests that arrive at `host` (one of the options' hosts) get no reply
  // while it is silent.
  void SetSilent(const std::string& host, bool silent);

  // ---- recording ----
  std::vector<Request> Requests() const;
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<IssuedToken> IssuedTokens() const;
  // What a token text stands for, while it is valid; the access servers
  // find a client's key this way.
  std::optional<IssuedToken> FindToken(const std::string& token) const;
  // Makes a token known as if this server had issued it.
  void AddToken(const std::string& token, const IssuedToken& issued);

  // A service configuration whose environment `env_key` ("release",
  // "debug", "uat", "ccc") lists this server's hosts as its default
  // addresses, and `host_name` as its host name.
  std::string EnvironmentConfig(const std::string& env_key, const std::string& host_name) const;

 private:
  struct Failure {
    int32_t code = 0;
    std::string msg;
    uint32_t retry_after = 0;
    int count = 0;
  };

  void OnFrame(const LoopbackService::Datagram& datagram, LoopbackService::Reply& reply);
  void AnswerList(const Request& request, LoopbackService::Reply& reply);
  void AnswerQueryConfig(const Request& request, LoopbackService::Reply& reply);
  // True when the request is dropped or failed here (answered as such).
  bool Injected(const Request& request, LoopbackService::Reply& reply);

  Options options_;
  std::unique_ptr<LoopbackService> service_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  AccIpRsp list_reply_;
  bool issue_token_ = true;
  uint32_t token_validity_s_ = 86400;
  QueryConfigRsp query_config_reply_;
  std::map<uint32_t, Failure> failures_;
  std::map<uint32_t, int> drops_;
  std::set<std::string> silent_hosts_;
  // Token text -> what it stands for.
  std::map<std::string, IssuedToken> tokens_;
  uint64_t next_tiny_id_ = 144115188075855873ull;
  uint64_t token_counter_ = 0;
};

}  // namespace zomirel::test
