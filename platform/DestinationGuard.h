// A check that every destination the process sends to, connects to or looks
// up passes before the system sees it: the socket system asks it on connect
// and send, the resolver paths before a name is looked up (and for each
// address found), the HTTPS poster before it opens a connection, and the ICMP
// path before a ping leaves. The engine installs none; the test processes
// install one that lets nothing leave the machine.
#pragma once

#include <sys/socket.h>

#include <string>

namespace zomirel::platform {

class DestinationGuard {
 public:
  virtual ~DestinationGuard() = default;
  // True when `address` may be reached; otherwise `why` says why not.
  virtual bool AllowAddress(const sockaddr* address, socklen_t length, std::string* why) = 0;
  // True when `host` may be looked up; otherwise `why` says why not.
  virtual bool AllowName(const std::string& host, std::string* why) = 0;
};

// Installs `guard` (not owned; it must outlive its installation; nullptr
// removes it) and answers the one before.
DestinationGuard* SetDestinationGuard(DestinationGuard* guard);

// 0 when the installed guard (or the lack of one) allows `address`; else -1
// with errno EACCES, and the reason in `why` when given.
int CheckDestination(const sockaddr* address, socklen_t length, std::string* why = nullptr);
// The same for a name about to be looked up.
int CheckName(const std::string& host, std::string* why = nullptr);

// "a.b.c.d:port" or "[v6]:port" for messages; "?" for other families.
std::string DestinationText(const sockaddr* address, socklen_t length);

}  // namespace zomirel::platform
