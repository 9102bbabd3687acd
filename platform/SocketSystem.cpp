/*
 * Passes socket operations on to the Linux calls and adds what the engine needs around them.
 * Resolve settles ".invalid" names itself, then asks the destination guard, then the system
 * resolver, and copies the answers into plain values. Connect and SendTo ask the guard about the
 * address before the kernel sees it. The class holds no state, so one shared instance can serve
 * many sockets.
 */
#include "platform/SocketSystem.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/DestinationGuard.h"

namespace zomirel::platform {

namespace {

// Special-use name (RFC 6761): resolvers answer "no such name" themselves.
bool IsInvalidDomain(const std::string& host) {
  // Only ASCII letters are lowered, whatever the locale, and trailing dots of a fully qualified
  // name are dropped: "peer.Invalid." becomes "peer.invalid".
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  static const std::string kSuffix = ".invalid";
  // The suffix includes its dot, so "notinvalid" does not match; the bare name needs its own test.
  return lower == "invalid" ||
         (lower.size() > kSuffix.size() &&
          lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

}  // namespace

int SocketSystem::OpenSocket(int family, int type) {
  return ::socket(family, type | SOCK_CLOEXEC, 0);
}

int SocketSystem::CloseSocket(int fd) { return ::close(fd); }

int SocketSystem::Resolve(const std::string& host, uint16_t port, std::vector<ResolvedAddress>* out,
                          std::string* error_text) {
  // Cleared first, so each failing return leaves the list empty.
  out->clear();
  // Comes before the guard, so such a name gives EAI_NONAME whatever the guard would say.
  if (IsInvalidDomain(host)) {
    if (error_text != nullptr) *error_text = gai_strerror(EAI_NONAME);
    return EAI_NONAME;
  }
  std::string refused;
  if (CheckName(host, &refused) != 0) {
    if (error_text != nullptr) *error_text = refused;
    return EAI_FAIL;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The service is a decimal port, so no service name look-up is wanted.
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  struct addrinfo* results = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno, so the text is taken from there.
    if (error_text != nullptr) *error_text = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    return rc;
  }
  for (const struct addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    ResolvedAddress resolved;
    resolved.family = ai->ai_family;
    // Capped at the size of the storage, so the copy below cannot run past it.
    resolved.length = static_cast<socklen_t>(
        std::min<size_t>(ai->ai_addrlen, sizeof(resolved.address)));
    if (ai->ai_addr != nullptr) memcpy(&resolved.address, ai->ai_addr, resolved.length);
    out->push_back(resolved);
  }
  freeaddrinfo(results);
  return 0;
}

int SocketSystem::Connect(int fd, const sockaddr* address, socklen_t length) {
  // errno is not set here, so the EACCES of a refusal has to come from CheckDestination.
  if (CheckDestination(address, length) != 0) return -1;
  return ::connect(fd, address, length);
}

int SocketSystem::Bind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}

ssize_t SocketSystem::Send(int fd, const void* data, size_t length, int flags) {
  // Names no destination, so there is nothing to check here; Connect has asked the guard for
  // sockets connected through this class.
  return ::send(fd, data, length, flags | MSG_NOSIGNAL);
}

ssize_t SocketSystem::SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                             socklen_t to_length) {
  // A null `to` means the connected peer, which leaves no address to check.
  if (to != nullptr && CheckDestination(to, to_length) != 0) return -1;
  return ::sendto(fd, data, length, flags | MSG_NOSIGNAL, to, to_length);
}

ssize_t SocketSystem::Recv(int fd, void* buffer, size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}

ssize_t SocketSystem::RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                               socklen_t* from_length) {
  return ::recvfrom(fd, buffer, length, flags, from, from_length);
}

int SocketSystem::SetOption(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}

int SocketSystem::GetOption(int fd, int level, int name, void* value, socklen_t* length) {
  return ::getsockopt(fd, level, name, value, length);
}

int SocketSystem::GetLocalName(int fd, sockaddr* address, socklen_t* length) {
  return ::getsockname(fd, address, length);
}

int SocketSystem::SetNonBlocking(int fd, bool on) {
  int value = on ? 1 : 0;
  // FIONBIO changes this one flag in a single call, without reading and rewriting the other
  // descriptor flags.
  return ::ioctl(fd, FIONBIO, &value);
}

int SocketSystem::PendingSendBytes(int fd, int* bytes) { return ::ioctl(fd, SIOCOUTQ, bytes); }

int SocketSystem::ReadableBytes(int fd, int* bytes) { return ::ioctl(fd, FIONREAD, bytes); }

int SocketSystem::DontWaitFlag() { return MSG_DONTWAIT; }

std::shared_ptr<SocketSystem> DefaultSocketSystem() {
  // Made on the first call; the language makes this initialisation thread-safe. Callers get a
  // shared_ptr and share ownership.
  static const std::shared_ptr<SocketSystem> system = std::make_shared<SocketSystem>();
  return system;
}

}  // namespace zomirel::platform
