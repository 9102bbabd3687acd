/*
 * Opens real sockets on the loopback address for tests to talk to. The constructors get their
 * descriptor and port from BoundSocket, and a failure leaves ok() false instead of throwing, so
 * callers check it first. The waits go through WaitReadable, which polls with a limit, and the
 * reads after it do not block. Each object closes its own descriptors when it is destroyed; one
 * returned by Accept is the caller's.
 */
#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zomirel::test {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

sockaddr_storage LoopbackAddress(int family, uint16_t port) {
  sockaddr_storage address = {};
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
  }
  return address;
}

socklen_t LengthOf(int family) {
  return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Binds to the loopback address of `family` on a port the system picks.
int BoundSocket(int family, int type, uint16_t* port) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address = LoopbackAddress(family, 0);
  socklen_t length = LengthOf(family);
  // bind asks for port 0, so getsockname must follow it to learn the port the system chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = PortOf(address);
  return fd;
}

bool WaitReadable(int fd, milliseconds limit, short events = POLLIN) {
  pollfd p = {fd, events, 0};
  const int rc = poll(&p, 1, static_cast<int>(limit.count()));
  // A time-out (0) and a poll error (-1) both count as not ready. An error or hang-up on the
  // socket also gives 1, so the next call on it has to find out.
  return rc == 1;
}

}  // namespace

const char* LoopbackHost(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return 0;
}

LoopbackTcpServer::LoopbackTcpServer(int family, int backlog) : family_(family) {
  fd_ = BoundSocket(family, SOCK_STREAM, &port_);
  if (fd_ >= 0 && listen(fd_, backlog) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

LoopbackTcpServer::~LoopbackTcpServer() {
  if (fd_ >= 0) close(fd_);
}

int LoopbackTcpServer::Accept(milliseconds limit) {
  if (fd_ < 0 || !WaitReadable(fd_, limit)) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

SilentTcpPeer::SilentTcpPeer() {
  listen_fd_ = BoundSocket(AF_INET, SOCK_STREAM, &port_);
  if (listen_fd_ < 0 || listen(listen_fd_, 0) != 0) return;
  const sockaddr_storage target = LoopbackAddress(AF_INET, port_);
  // Connect until one stays unanswered: from then on the queue is full.
  for (int i = 0; i < 8 && !silent_; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // Stored before connect, so the destructor closes it on each path, and kept open so that it
    // goes on holding its place in the queue.
    fillers_.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), LengthOf(AF_INET)) == 0) continue;
    if (errno != EINPROGRESS) return;
    // Turning writable within 300 ms means this connect was settled, so the loop tries another. If
    // all 8 are settled, ok() stays false.
    silent_ = !WaitReadable(fd, milliseconds(300), POLLOUT);
  }
}

SilentTcpPeer::~SilentTcpPeer() {
  for (int fd : fillers_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

LoopbackUdpPeer::LoopbackUdpPeer(int family) : family_(family) {
  fd_ = BoundSocket(family, SOCK_DGRAM, &port_);
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
  if (fd_ >= 0) close(fd_);
}

sockaddr_storage LoopbackUdpPeer::address() const { return LoopbackAddress(family_, port_); }

bool LoopbackUdpPeer::SendTo(const std::string& data, const sockaddr_storage& to) {
  const socklen_t length = LengthOf(to.ss_family);
  return sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                length) == static_cast<ssize_t>(data.size());
}

bool LoopbackUdpPeer::Receive(std::string* data, sockaddr_storage* from, milliseconds limit) {
  if (!WaitReadable(fd_, limit)) return false;
  // Larger than any UDP payload, so no datagram is cut short.
  char buffer[65536];
  sockaddr_storage sender = {};
  socklen_t length = sizeof(sender);
  // An empty datagram gives n == 0 and counts as received. MSG_DONTWAIT keeps the call from
  // hanging if the datagram is gone after poll reported it.
  const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) return false;
  data->assign(buffer, static_cast<size_t>(n));
  if (from != nullptr) *from = sender;
  return true;
}

bool ReadExactly(int fd, size_t n, std::string* out, milliseconds limit) {
  out->clear();
  // One deadline covers all the rounds, so bytes that trickle in do not stretch the limit.
  const Clock::time_point deadline = Clock::now() + limit;
  char buffer[65536];
  while (out->size() < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // On failure `out` keeps the bytes that did arrive.
    if (left.count() <= 0 || !WaitReadable(fd, left)) return false;
    // Asks for no more than is still missing, so later bytes stay in the socket: for n = 100000 a
    // full first read of 65536 leaves 34464.
    const size_t want = std::min(sizeof(buffer), n - out->size());
    const ssize_t got = recv(fd, buffer, want, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace zomirel::test
