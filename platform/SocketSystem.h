// The system calls behind the engine's sockets, as one object that sockets are
// given, so that a test can resolve names itself, refuse to make a socket or
// make a send fail. Every call keeps the POSIX contract: -1 with errno set.
//
// Connects, sends and look-ups pass the installed DestinationGuard first; a
// refused one fails with EACCES (EAI_FAIL and the reason for a look-up).
//
// What is particular to this system lives here: descriptors are made
// close-on-exec, sends never raise SIGPIPE, and the bytes still waiting in a
// send buffer are asked for in this system's way.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zomirel::platform {

struct ResolvedAddress {
  int family = 0;  // AF_INET, AF_INET6, or AF_UNSPEC when the resolver left it open
  sockaddr_storage address = {};
  socklen_t length = 0;
};

class SocketSystem {
 public:
  virtual ~SocketSystem() = default;

  // A new close-on-exec socket of `type` (SOCK_STREAM or SOCK_DGRAM).
  virtual int OpenSocket(int family, int type);
  virtual int CloseSocket(int fd);

  // Addresses for `host` and the decimal service `port`, for stream sockets
  // of any family, in the resolver's order. 0, or the resolver's error code
  // with its text in `error_text`. Names under ".invalid" never resolve and
  // are not asked of a name server.
  virtual int Resolve(const std::string& host, uint16_t port, std::vector<ResolvedAddress>* out,
                      std::string* error_text);

  virtual int Connect(int fd, const sockaddr* address, socklen_t length);
  virtual int Bind(int fd, const sockaddr* address, socklen_t length);
  // Without SIGPIPE whatever `flags` say.
  virtual ssize_t Send(int fd, const void* data, size_t length, int flags);
  virtual ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                         socklen_t to_length);
  virtual ssize_t Recv(int fd, void* buffer, size_t length, int flags);
  virtual ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                           socklen_t* from_length);

  virtual int SetOption(int fd, int level, int name, const void* value, socklen_t length);
  virtual int GetOption(int fd, int level, int name, void* value, socklen_t* length);
  virtual int GetLocalName(int fd, sockaddr* address, socklen_t* length);
  virtual int SetNonBlocking(int fd, bool on);

  // Bytes sent but still in the send buffer, and bytes waiting to be read.
  virtual int PendingSendBytes(int fd, int* bytes);
  virtual int ReadableBytes(int fd, int* bytes);

  // The flag that makes one send or receive return instead of waiting.
  static int DontWaitFlag();
};

// The real system; shared by every socket that is given none.
std::shared_ptr<SocketSystem> DefaultSocketSystem();

}  // namespace zomirel::platform
