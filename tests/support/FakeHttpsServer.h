// An HTTPS server inside the test process, on 127.0.0.1, with a root
// certificate made at test time. It records every request and answers through
// a route table; a route may also stay silent or trickle its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestCertificateAuthority.h"

namespace zomirel::test {

struct FakeHttpsRequest {
  std::string method;
  std::string target;  // as on the request line, query included
  std::string path;    // the target without its query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
  int HeaderCount(const std::string& name) const;
};

struct FakeHttpsResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Never answer: hold the connection until the client or the server ends it.
  bool silent = false;
  // When above 0, the body goes out `trickle_bytes` at a time with this pause
  // between pieces.
  int trickle_interval_ms = 0;
  size_t trickle_bytes = 1;
};

using FakeHttpsHandler = std::function<FakeHttpsResponse(const FakeHttpsRequest&)>;

class FakeHttpsServer {
 public:
  struct Options {
    // Names the server certificate is issued for.
    std::vector<std::string> certificate_hosts{"127.0.0.1", "localhost"};
  };

  FakeHttpsServer();
  explicit FakeHttpsServer(Options options);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  // Issues the certificate, writes the root to `directory`/fake-https-ca.pem,
  // listens on an ephemeral port and starts serving.
  bool Start(const std::string& directory);
  // Closes every connection and joins every thread; idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by the target.
  std::string Url(const std::string& target) const;
  // The root certificate a client must trust to reach this server.
  const std::string& ca_file() const { return ca_file_; }

  // An exact path wins over a prefix; the longest prefix wins among prefixes.
  // Requests nobody routes get 404.
  void Route(const std::string& path, FakeHttpsHandler handler);
  void RoutePrefix(const std::string& prefix, FakeHttpsHandler handler);

  std::vector<FakeHttpsRequest> Requests() const;
  // Waits at most `limit` until `count` requests have been recorded.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Tls;

  void AcceptLoop();
  void Serve(int fd);
  FakeHttpsResponse Answer(const FakeHttpsRequest& request) const;

  Options options_;
  std::unique_ptr<Tls> tls_;
  std::string ca_file_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, FakeHttpsHandler> routes_;
  std::map<std::string, FakeHttpsHandler> prefix_routes_;
  std::vector<FakeHttpsRequest> requests_;
  std::vector<std::thread> connections_;

  std::thread acceptor_;
};

}  // namespace zomirel::test
