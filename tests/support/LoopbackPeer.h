// The other end of a socket under test, on a loopback address only: a TCP
// listener, a TCP listener that never answers, and a UDP peer. Port 0: the
// system picks the port.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zomirel::test {

// "127.0.0.1" or "::1".
const char* LoopbackHost(int family);

// A listening TCP socket.
class LoopbackTcpServer {
 public:
  explicit LoopbackTcpServer(int family = AF_INET, int backlog = 16);
  ~LoopbackTcpServer();
  LoopbackTcpServer(const LoopbackTcpServer&) = delete;
  LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  const char* host() const { return LoopbackHost(family_); }

  // A connection within `limit` (a blocking descriptor the caller closes), or -1.
  int Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int family_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on which a connect stays unanswered: its listener's queue is full
// and nobody accepts, so the system drops further connection requests.
class SilentTcpPeer {
 public:
  SilentTcpPeer();
  ~SilentTcpPeer();
  SilentTcpPeer(const SilentTcpPeer&) = delete;
  SilentTcpPeer& operator=(const SilentTcpPeer&) = delete;

  // False when the queue could not be seen to be full.
  bool ok() const { return silent_; }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool silent_ = false;
  std::vector<int> fillers_;
};

// A bound UDP socket.
class LoopbackUdpPeer {
 public:
  explicit LoopbackUdpPeer(int family = AF_INET);
  ~LoopbackUdpPeer();
  LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
  LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  const char* host() const { return LoopbackHost(family_); }
  // This peer's address, as a socket under test sends to it.
  sockaddr_storage address() const;

  bool SendTo(const std::string& data, const sockaddr_storage& to);
  // One datagram within `limit`; false on time-out.
  bool Receive(std::string* data, sockaddr_storage* from,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int family_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The port of an IPv4 or IPv6 socket address, in host order.
uint16_t PortOf(const sockaddr_storage& address);

// Reads `n` bytes from a connected descriptor within `limit`; false when the
// stream ended or time ran out first.
bool ReadExactly(int fd, size_t n, std::string* out,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zomirel::test
