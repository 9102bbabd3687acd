// One UDP socket of the loopback service, bound to a numeric loopback
// address, with its own thread that hands every datagram to a handler.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace zomirel::test {

class UdpServerSocket {
 public:
  static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
  // Runs on the socket's thread, one call per datagram.
  using Handler = std::function<void(UdpServerSocket& socket, const std::string& datagram,
                                     const sockaddr_storage& from)>;

  UdpServerSocket() = default;
  // Stops and joins.
  ~UdpServerSocket();
  UdpServerSocket(const UdpServerSocket&) = delete;
  UdpServerSocket& operator=(const UdpServerSocket&) = delete;

  // Binds `host` ("127.0.0.1", "::1") on `port` (0 picks one) and starts the
  // thread. False, with nothing running, when the socket cannot be set up.
  bool Open(const std::string& host, uint16_t port, Handler handler);
  // Open in two steps, for an owner whose handler reads what it is still
  // setting up: Bind makes the socket without a thread (datagrams wait in
  // the system), Start starts the thread. Start is false when nothing is bound.
  bool Bind(const std::string& host, uint16_t port, Handler handler);
  bool Start();
  // Ends the thread and closes the socket; safe to call twice.
  void Stop();

  // From this socket's address; false when the system refused.
  bool SendTo(const std::string& datagram, const sockaddr_storage& to);

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // The bound address, as a client would send to it.
  sockaddr_storage address() const { return address_; }
  // Datagrams taken from the socket so far, counted before each is read;
  // `*busy` tells whether the handler of one is still running (QuietWait).
  uint64_t work_count(bool* busy) const {
    const uint64_t finished = finished_.load();
    const uint64_t taken = taken_.load();
    *busy = taken != finished;
    return taken;
  }

 private:
  void Run();

  int fd_ = -1;
  // Written by Stop to wake the thread out of its wait.
  int wake_fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  sockaddr_storage address_ = {};
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> finished_{0};
  std::thread thread_;
};

// A numeric IPv4 or IPv6 address and port as a socket address; the family is
// 0 when `host` is not numeric.
sockaddr_storage MakeSocketAddress(const std::string& host, uint16_t port);
// "host:port", "[v6]:port" for IPv6.
std::string AddressText(const sockaddr_storage& address);

}  // namespace zomirel::test
