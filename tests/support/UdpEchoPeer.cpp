/*
 * Runs a loopback UDP socket whose thread records each datagram and echoes it unless the filter
 * says no. The received list is shared under a mutex, and an atomic flag stops the thread.
 */
#include "tests/support/UdpEchoPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zomirel::test {
namespace {

// How often the thread looks at the stop flag.
constexpr int kPollMs = 10;

}  // namespace

UdpEchoPeer::UdpEchoPeer(Filter filter) : filter_(std::move(filter)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(local);
  // The port is still zero, so the kernel picks a free one and getsockname reads it back.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd_);
    // No thread starts on this path, and -1 keeps the destructor from closing twice.
    fd_ = -1;
    return;
  }
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { Run(); });
}

UdpEchoPeer::~UdpEchoPeer() {
  stop_.store(true);
  // Joined before the close, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

uint32_t UdpEchoPeer::address() const { return htonl(INADDR_LOOPBACK); }

std::vector<std::string> UdpEchoPeer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void UdpEchoPeer::Run() {
  char buffer[65536];
  while (!stop_.load()) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, kPollMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    // Zero is not an error: an empty datagram is recorded and echoed too.
    if (n < 0) continue;
    std::string datagram(buffer, static_cast<size_t>(n));
    {
      // Recorded before the echo, so a test that has its reply finds the datagram in Received.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(datagram);
    }
    if (!filter_ || filter_(datagram)) {
      sendto(fd_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&from), from_length);
    }
  }
}

}  // namespace zomirel::test
