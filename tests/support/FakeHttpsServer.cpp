/*
 * Serves HTTPS on loopback with a certificate made at start, recording requests and answering them
 * from routes set by the test. Start sets up TLS, the listener and a stop pipe, then launches
 * AcceptLoop, which gives each connection its own thread running Serve. Serve reads a request,
 * records it under mutex_, asks Answer for the response and writes it, repeating while the
 * connection stays open. The sockets do not block, so waits go through poll together with the stop
 * pipe, and one byte from Stop ends them.
 */
#include "tests/support/FakeHttpsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "platform/ThreadName.h"

namespace zomirel::test {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

// A write to a peer that has gone must fail with EPIPE, not end the test run.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits until `fd` is ready; false when the server is stopping or the
// descriptor failed.
bool WaitReady(int fd, bool for_write, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                     {stop_fd, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Looked at before the socket, so a busy connection cannot keep the server from stopping.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Runs an SSL operation on a non-blocking socket until it completes. Returns
// its positive result, 0 on a clean close, -1 on failure or stop.
template <typename Op>
int SslCall(SSL* ssl, int fd, int stop_fd, Op op) {
  for (;;) {
    // SSL_get_error also consults the thread's error queue, where an entry left by an earlier call
    // would make a plain wait look like a failure.
    ERR_clear_error();
    const int r = op();
    if (r > 0) return r;
    // The wanted direction is independent of the operation: a TLS read may need to write first,
    // and a write may need to read.
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        if (!WaitReady(fd, false, stop_fd)) return -1;
        break;
      case SSL_ERROR_WANT_WRITE:
        if (!WaitReady(fd, true, stop_fd)) return -1;
        break;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        return -1;
    }
  }
}

bool WriteAll(SSL* ssl, int fd, int stop_fd, const char* data, size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
    // Waiting inside SslCall repeats the call with the same pointer and length, as OpenSSL
    // requires when a write is retried. The chunk limit of 1 MiB keeps the length within an int.
    const int n = SslCall(ssl, fd, stop_fd, [&] { return SSL_write(ssl, data, chunk); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Parses the request line and headers (without the blank line).
bool ParseHead(const std::string& head, FakeHttpsRequest* request) {
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving method "GET", target "/a?b=1",
  // path "/a" and version "HTTP/1.1". Routes are matched on the path, without the query.
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t first = request_line.find(' ');
  const size_t second = request_line.find(' ', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request->method = request_line.substr(0, first);
  request->target = request_line.substr(first + 1, second - first - 1);
  request->path = request->target.substr(0, request->target.find('?'));
  request->version = request_line.substr(second + 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                              : line_end - start);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Repeated headers are kept as separate entries in the order received, which HeaderCount
    // relies on.
    request->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty string; HeaderCount tells them apart.
std::string FakeHttpsRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

int FakeHttpsRequest::HeaderCount(const std::string& name) const {
  int count = 0;
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) ++count;
  }
  return count;
}

// Owns the TLS context, so the early returns in Start free it.
struct FakeHttpsServer::Tls {
  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
};

FakeHttpsServer::FakeHttpsServer() : FakeHttpsServer(Options()) {}

FakeHttpsServer::FakeHttpsServer(Options options) : options_(std::move(options)) {}

FakeHttpsServer::~FakeHttpsServer() { Stop(); }

// The listener, port and TLS context stay in locals until every step has worked, and are stored
// before the thread that uses them starts. After Stop it can be called again, which makes a new
// authority and lets the system pick a port; routes and recorded requests remain.
bool FakeHttpsServer::Start(const std::string& directory) {
  if (acceptor_.joinable()) return false;
  TestCertificateAuthority authority;
  if (!authority.ok()) return false;
  std::optional<PemCertificate> leaf = authority.Issue(options_.certificate_hosts);
  if (!leaf) return false;

  // A client has to trust this certificate file to accept the server, whose own certificate is
  // issued by the same authority.
  ca_file_ = directory + "/fake-https-ca.pem";
  {
    std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
    out << authority.certificate_pem();
    if (!out.good()) return false;
  }

  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (tls->ctx == nullptr) return false;
  // The memory BIO reads straight from the string without copying, so `leaf` has to outlive it.
  BIO* cert_bio = BIO_new_mem_buf(leaf->certificate_pem.data(),
                                  static_cast<int>(leaf->certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(leaf->key_pem.data(), static_cast<int>(leaf->key_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  const bool loaded = cert != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(tls->ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(tls->ctx, key) == 1 &&
                      SSL_CTX_check_private_key(tls->ctx) == 1;
  // The context took its own references to certificate and key, so these are released whether or
  // not loading worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!loaded) return false;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The pipe comes last in the chain, so on any failure here the socket is the one thing to close.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  tls_ = std::move(tls);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakeHttpsServer::Stop() {
  if (!acceptor_.joinable()) return;
  // The pipe stays readable once written, which wakes every waiting thread.
  const char byte = 1;
  if (write(stop_pipe_[1], &byte, 1) != 1) {
    // Cannot happen on a fresh pipe; without it the joins below would hang.
    std::abort();
  }
  // The acceptor goes first: once it has ended, no further thread can be added to connections_.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out so that the joins run without the lock, which a connection thread may still need
    // to record a request or look up a route.
    connections.swap(connections_);
  }
  for (std::thread& thread : connections) thread.join();
  // Closed after the joins, because until then the threads still poll these descriptors.
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  listen_fd_ = -1;
  stop_pipe_[0] = stop_pipe_[1] = -1;
}

std::string FakeHttpsServer::Url(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + target;
}

void FakeHttpsServer::Route(const std::string& path, FakeHttpsHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

void FakeHttpsServer::RoutePrefix(const std::string& prefix, FakeHttpsHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  prefix_routes_[prefix] = std::move(handler);
}

std::vector<FakeHttpsRequest> FakeHttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool FakeHttpsServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// An exact path wins over any prefix, and among prefixes the longest match wins: with "/a" and
// "/a/b" registered, "/a/b/c" goes to "/a/b". The handler is copied, so a route replaced meanwhile
// does not disturb a call in progress.
FakeHttpsResponse FakeHttpsServer::Answer(const FakeHttpsRequest& request) const {
  FakeHttpsHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto exact = routes_.find(request.path);
    if (exact != routes_.end()) {
      handler = exact->second;
    } else {
      size_t longest = 0;
      for (const auto& [prefix, candidate] : prefix_routes_) {
        // rfind limited to position 0 tests whether the path starts with the prefix. The
        // comparison allows equality so that an empty prefix, of length 0, can serve as a
        // catch-all.
        if (request.path.rfind(prefix, 0) == 0 && prefix.size() >= longest) {
          longest = prefix.size();
          handler = candidate;
        }
      }
    }
  }
  // Handlers run without the lock, so they may read the recorded requests.
  if (!handler) return FakeHttpsResponse{404, "no route", {}, false, 0, 1};
  return handler(request);
}

void FakeHttpsServer::AcceptLoop() {
  // Threads inherit the signal mask of their creator, so blocking here covers the connection
  // threads too.
  BlockSigpipe();
  platform::SetCurrentThreadName("FakeHttpsServer");
  for (;;) {
    if (!WaitReady(listen_fd_, false, stop_pipe_[0])) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may have gone between poll and accept; the listener does not block, so this just
    // waits for the next one.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished threads stay in the list until Stop joins them.
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHttpsServer::Serve(int fd) {
  platform::SetCurrentThreadName("FakeHttpsConn");
  const int stop_fd = stop_pipe_[0];
  SSL* ssl = SSL_new(tls_->ctx);
  // A client that rejects the certificate fails the handshake and ends here, without any request
  // being recorded.
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
      SslCall(ssl, fd, stop_fd, [&] { return SSL_accept(ssl); }) <= 0) {
    SSL_free(ssl);
    close(fd);
    return;
  }

  // Outlives the single request: bytes read beyond one request stay here and begin the next.
  std::string in;
  char chunk[16384];
  auto read_more = [&]() {
    const int n = SslCall(ssl, fd, stop_fd, [&] { return SSL_read(ssl, chunk, sizeof(chunk)); });
    if (n <= 0) return false;
    in.append(chunk, static_cast<size_t>(n));
    return true;
  };

  bool open = true;
  while (open) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHeaderBytes || !read_more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    FakeHttpsRequest request;
    if (!ParseHead(in.substr(0, head_end), &request)) break;
    // Without a Content-Length the request counts as having no body.
    size_t body_length = 0;
    const std::string length_text = request.Header("Content-Length");
    if (!length_text.empty()) {
      const auto [end, error] = std::from_chars(
          length_text.data(), length_text.data() + length_text.size(), body_length);
      // The whole text must be a number: "12x" parses as 12 but stops before the end, so the
      // connection is closed.
      if (error != std::errc() || end != length_text.data() + length_text.size()) break;
    }
    const size_t body_start = head_end + 4;
    // Cannot go below zero, since the blank line was found and `in` therefore reaches at least to
    // body_start.
    while (in.size() - body_start < body_length) {
      if (!read_more()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    request.body = in.substr(body_start, body_length);
    in.erase(0, body_start + body_length);
    const bool client_closes = strcasecmp(request.Header("Connection").c_str(), "close") == 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the handler runs, so a handler that asks for the requests finds its own
      // among them.
      requests_.push_back(request);
    }
    recorded_.notify_all();

    const FakeHttpsResponse response = Answer(request);
    if (response.silent) {
      // Hold the connection until the client gives up or the server stops.
      while (read_more()) {
      }
      break;
    }
    // The length comes from the actual body, so a handler need not add that header itself.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       Reason(response.status) + "\r\nContent-Length: " +
                       std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (client_closes) head += "Connection: close\r\n";
    head += "\r\n";
    if (!WriteAll(ssl, fd, stop_fd, head.data(), head.size())) break;
    if (response.trickle_interval_ms > 0 && response.trickle_bytes > 0) {
      // A body of 10 bytes with trickle_bytes 4 goes out as 4, 4 and 2, with a pause before the
      // second and third piece.
      for (size_t at = 0; at < response.body.size(); at += response.trickle_bytes) {
        if (at > 0) {
          pollfd stop{stop_fd, POLLIN, 0};
          // Serves as a sleep that Stop can interrupt: 0 means the interval passed, a positive
          // result that the stop pipe became readable.
          if (poll(&stop, 1, response.trickle_interval_ms) > 0) {
            open = false;
            break;
          }
        }
        const size_t n = std::min(response.trickle_bytes, response.body.size() - at);
        if (!WriteAll(ssl, fd, stop_fd, response.body.data() + at, n)) {
          open = false;
          break;
        }
      }
    } else if (!WriteAll(ssl, fd, stop_fd, response.body.data(), response.body.size())) {
      break;
    }
    if (client_closes) break;
  }
  // Called once, this tries to send the closing notice but does not wait for the client's.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

}  // namespace zomirel::test
