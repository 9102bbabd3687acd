/*
 * Opens a non-blocking ICMP socket and wraps its descriptor so that callers deal with one
 * interface. Open tries a datagram socket first and falls back to a raw one, and the kind that
 * succeeded decides where IcmpMessageOffset finds the ICMP message in what RecvFrom read. The
 * wrapper owns the descriptor and closes it on destruction, so a value taken from fd() must not be
 * used after that.
 */
#include "platform/IcmpSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/DestinationGuard.h"
#include "platform/LogSink.h"

namespace zomirel::platform {

namespace {

constexpr size_t kMinIpv4Header = 20;

class SystemIcmpSocket final : public IcmpSocket {
 public:
  SystemIcmpSocket(int fd, bool datagram) : fd_(fd), datagram_(datagram) {}
  ~SystemIcmpSocket() override {
    if (close(fd_) != 0) PLATFORM_LOGW("IcmpSocket: close failed|fd:%d|error:%d", fd_, errno);
  }

  int fd() const override { return fd_; }
  bool datagram() const override { return datagram_; }

  int SendTo(const uint8_t* data, size_t size, const sockaddr_in& to) override {
    // Pings obey the same destination guard as every other socket.
    if (CheckDestination(reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return -1;
    const ssize_t sent = sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                sizeof(to));
    return sent < 0 ? -1 : static_cast<int>(sent);
  }

  int RecvFrom(uint8_t* data, size_t capacity, sockaddr_in* from) override {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const ssize_t got =
        recvfrom(fd_, data, capacity, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    // The failure codes are all negative, so zero and above is left to mean a length.
    if (got < 0) {
      switch (errno) {
        case EINTR: return kIcmpReadInterrupted;
        case EAGAIN: return kIcmpReadWouldBlock;
        case ECONNRESET: return kIcmpReadReset;
        default: return kIcmpReadFailed;
      }
    }
    // The sender is written only after a successful read, and a null from skips it.
    if (from) *from = peer;
    return static_cast<int>(got);
  }

  size_t MessageOffset(const uint8_t* data, size_t size) const override {
    return IcmpMessageOffset(data, size, datagram_);
  }

 private:
  const int fd_;
  const bool datagram_;
};

}  // namespace

size_t IcmpMessageOffset(const uint8_t* data, size_t size, bool datagram) {
  if (datagram) return 0;
  if (size < 1) return kMinIpv4Header;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24. Smaller
  // results are raised to 20.
  const size_t header = static_cast<size_t>(data[0] & 0x0F) * 4;
  return header < kMinIpv4Header ? kMinIpv4Header : header;
}

std::unique_ptr<IcmpSocket> IcmpSocket::Open() {
  bool datagram = true;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // Saved because the second socket call may overwrite errno, and the log reports both.
    const int datagram_error = errno;
    datagram = false;
    fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      PLATFORM_LOGE("IcmpSocket: no ICMP socket|datagram error:%d|raw error:%d", datagram_error, errno);
      return nullptr;
    }
  }
  return std::make_unique<SystemIcmpSocket>(fd, datagram);
}

}  // namespace zomirel::platform
