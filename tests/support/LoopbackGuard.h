// Keeps every test process on this machine. Installed before main in each
// test executable (qumo_add_tests links it in), it refuses any destination
// outside 127.0.0.0/8 and ::1, and any look-up of a name other than
// "localhost" or a numeric loopback address, through the socket system, the
// resolver paths, the HTTPS poster and the ICMP path. A refusal fails the
// running test with a message that names it: a test that needs a gateway, a
// ping target or a service host injects a loopback one.
#pragma once

#include <string>

#include "platform/DestinationGuard.h"

namespace zomirel::test {

class LoopbackGuard final : public platform::DestinationGuard {
 public:
  bool AllowAddress(const sockaddr* address, socklen_t length, std::string* why) override;
  bool AllowName(const std::string& host, std::string* why) override;

  // The guard every test process has installed.
  static LoopbackGuard& Instance();
  // "Suite.Name" of the test running now, or "(no test running)".
  static std::string CurrentTestName();

 private:
  // Tells the running test (as a failure) and standard error; answers false.
  static bool Refuse(const std::string& what, std::string* why);
};

}  // namespace zomirel::test
