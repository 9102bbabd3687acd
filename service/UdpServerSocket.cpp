/*
 * Runs a UDP socket on a thread of its own and hands each datagram to a handler together with the
 * sender's address. Bind prepares the socket and the wake-up descriptor, Start launches the
 * thread, and Open does both. Stop ends the thread and closes both descriptors; Bind, its failure
 * path and the destructor all rely on it.
 */
#include "service/UdpServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/ThreadName.h"

namespace zomirel::test {
namespace {

// The system calls want the size of the actual address type, not of the larger storage. Any family
// other than IPv6 is treated as IPv4.
socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

// Takes numeric addresses only, because inet_pton does no name lookup. A colon in the host selects
// IPv6. If parsing fails, the family stays 0, which Bind uses to detect a bad host.
sockaddr_storage MakeSocketAddress(const std::string& host, uint16_t port) {
  sockaddr_storage out = {};
  if (host.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
    }
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
    }
  }
  return out;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    std::string out = "[";
    out += text;
    out += "]:";
    out += std::to_string(ntohs(v6.sin6_port));
    return out;
  }
  return "?";
}

// Must not run on the receive thread, for instance from within the handler, since Stop joins that
// thread.
UdpServerSocket::~UdpServerSocket() { Stop(); }

bool UdpServerSocket::Open(const std::string& host, uint16_t port, Handler handler) {
  return Bind(host, port, std::move(handler)) && Start();
}

bool UdpServerSocket::Bind(const std::string& host, uint16_t port, Handler handler) {
  Stop();
  sockaddr_storage local = MakeSocketAddress(host, port);
  if (local.ss_family == 0) return false;
  fd_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  socklen_t length = LengthOf(local);
  // A media server reads as fast as its links bring datagrams; a test's
  // client on a fake clock sends seconds of media in a burst, which the
  // default buffer would drop before this thread reads it. The system caps
  // the size at its maximum.
  const int receive_buffer = kReceiveBufferBytes;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  // The order matters: getsockname runs after bind and overwrites local, so with port 0 the port
  // chosen by the system is the one stored below.
  if (fd_ < 0 || wake_fd_ < 0 ||
      bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    // Closes whichever of the two descriptors was opened.
    Stop();
    return false;
  }
  host_ = host;
  address_ = local;
  port_ = local.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
              : ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  handler_ = std::move(handler);
  return true;
}

bool UdpServerSocket::Start() {
  // Refuses to start before a successful Bind or while a thread is already running.
  if (fd_ < 0 || wake_fd_ < 0 || thread_.joinable()) return false;
  // Stop, which Bind calls first, leaves the flag set, and Run would return at once if it were not
  // cleared before the thread starts.
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The flag and the wake-up come first, then the join, and only then the closing, so the thread
// never polls a closed descriptor. A second call finds nothing left to do.
void UdpServerSocket::Stop() {
  stop_.store(true);
  if (wake_fd_ >= 0) {
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit type.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

bool UdpServerSocket::SendTo(const std::string& datagram, const sockaddr_storage& to) {
  if (fd_ < 0) return false;
  const ssize_t sent = sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), LengthOf(to));
  return sent == static_cast<ssize_t>(datagram.size());
}

void UdpServerSocket::Run() {
  platform::SetCurrentThreadName("TestServiceUdp");
  // Larger than any ordinary UDP payload, so datagrams are not cut off.
  std::string buffer(65536, '\0');
  while (!stop_.load()) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits without a timeout; after an interrupted call the loop checks the stop flag again.
    if (poll(waits, 2, -1) <= 0) continue;
    // Checked before the socket, so datagrams still queued at a stop are left unread.
    if (waits[1].revents != 0) break;
    // Raised before the read, while finished_ follows the handler, so the two differ while a
    // datagram is being handled.
    taken_.fetch_add(1);
    sockaddr_storage from = {};
    socklen_t from_length = sizeof(from);
    // The socket can be reported readable and still have nothing to give, and without MSG_DONTWAIT
    // the thread would then block where the wake-up cannot reach it.
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    // An empty datagram (n is 0) is passed on too; only a failed read is skipped, and it still
    // counts as finished.
    if (n >= 0 && handler_) handler_(*this, buffer.substr(0, static_cast<size_t>(n)), from);
    finished_.fetch_add(1);
  }
}

}  // namespace zomirel::test
