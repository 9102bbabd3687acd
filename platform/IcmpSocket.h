// ICMP echo sockets. A datagram ICMP socket is used where the system's
// ping group range admits the process (no privilege needed), else a raw one
// where permitted. The two hand received datagrams back differently: a raw
// socket keeps the IPv4 header in front of the ICMP message, a datagram
// socket does not, and on a datagram socket the kernel sets the identifier
// and the checksum itself.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zomirel::platform {

// What a read answered when it got no datagram.
enum : int {
  kIcmpReadInterrupted = -1,
  kIcmpReadWouldBlock = -2,
  kIcmpReadFailed = -3,
  kIcmpReadReset = -4,
};

class IcmpSocket {
 public:
  virtual ~IcmpSocket() = default;

  // A non-blocking socket of either kind, or null (logged) when neither can
  // be opened here.
  static std::unique_ptr<IcmpSocket> Open();

  virtual int fd() const = 0;
  virtual bool datagram() const = 0;
  // Bytes sent, or -1 (errno kept) when the system refused.
  virtual int SendTo(const uint8_t* data, size_t size, const sockaddr_in& to) = 0;
  // Length of the datagram read, 0 for an empty one, or one of the codes above.
  virtual int RecvFrom(uint8_t* data, size_t capacity, sockaddr_in* from) = 0;
  // Where the ICMP message starts in a datagram this socket read; `size` is
  // too short to hold it when the answer is past the end.
  virtual size_t MessageOffset(const uint8_t* data, size_t size) const = 0;
};

// MessageOffset of a socket of either kind, for a datagram it read.
size_t IcmpMessageOffset(const uint8_t* data, size_t size, bool datagram);

}  // namespace zomirel::platform
