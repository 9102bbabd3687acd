// A SOCKS5 proxy on 127.0.0.1 for tests of proxied sockets: method selection
// (no authentication or user name and password), CONNECT and UDP ASSOCIATE,
// its own replies or any bytes a test gives it, and a UDP relay that passes
// datagrams between its client and loopback destinations. It records what it
// receives. One thread, stopped and joined by the destructor.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zomirel::test {

class FakeSocks5Proxy {
 public:
  struct Options {
    // Chosen from every greeting: 0x00 (none), 0x02 (user name and
    // password) or any other value, after which the proxy waits.
    uint8_t method = 0x00;
    // Expected with method 2; others get status 1 and the connection closes.
    std::string user_name;
    std::string password;
    // Code of the proxy's own reply.
    uint8_t reply_code = 0x00;
    // Makes the reply sent in place of the proxy's own (IPv4, 10 bytes),
    // given the relay's port.
    std::function<std::string(uint16_t relay_port)> reply;
    // False: requests are kept but never answered.
    bool answer_requests = true;
    // Sent in the same write right behind a CONNECT reply.
    std::string after_reply;
  };

  // What one control connection sent, message by message.
  struct Session {
    std::string greeting;
    std::string auth;
    std::string request;
    // Bytes after a CONNECT reply.
    std::string stream;
    bool client_closed = false;
  };

  explicit FakeSocks5Proxy(Options options);
  FakeSocks5Proxy();
  ~FakeSocks5Proxy();
  FakeSocks5Proxy(const FakeSocks5Proxy&) = delete;
  FakeSocks5Proxy& operator=(const FakeSocks5Proxy&) = delete;

  bool ok() const { return listen_fd_ >= 0 && relay_fd_ >= 0; }
  const char* host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  uint16_t relay_port() const { return relay_port_; }

  std::vector<Session> Sessions() const;
  // True once `done` holds for the sessions; false when `limit` passed.
  bool WaitUntil(const std::function<bool(const std::vector<Session>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Datagrams, header included, that the relay had from its client.
  std::vector<std::string> Relayed() const;
  bool WaitForRelayed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Bytes to the client of the newest connection.
  bool SendToClient(const std::string& bytes);
  // A datagram, as it stands, from the relay to its client's UDP port.
  bool SendFromRelay(const std::string& datagram);
  // The client's UDP port as the UDP ASSOCIATE request named it; 0 before.
  uint16_t client_udp_port() const;
  // Ends every control connection.
  void DropConnections();

 private:
  enum class State { kGreeting, kAuth, kRequest, kStream, kIdle };
  struct Connection {
    int fd = -1;
    size_t session = 0;
    State state = State::kGreeting;
    std::string input;
  };

  void Run();
  void Accept();
  // False when the connection is to be closed.
  bool ReadFrom(Connection& connection);
  bool Process(Connection& connection);
  void ReadRelay();
  void Notify();

  Options options_;
  int listen_fd_ = -1;
  int relay_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t relay_port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Session> sessions_;
  std::vector<std::string> relayed_;
  std::map<int, Connection> connections_;  // loop thread only
  int newest_fd_ = -1;
  uint16_t client_udp_port_ = 0;
  std::thread thread_;
};

}  // namespace zomirel::test
