/*
 * Decides whether a socket address or a host name may be used by a test. AllowAddress and
 * AllowName return true for what they let through and otherwise end in Refuse, which reports the
 * running test and hands the same message back through `why`. The constant at the end registers
 * the single Instance() with the platform layer during static initialization.
 */
#include "tests/support/LoopbackGuard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace zomirel::test {

namespace {

bool IsLoopbackV4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool IsLoopbackV6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4;
    memcpy(&v4, &address.s6_addr[12], sizeof(v4));
    return IsLoopbackV4(v4);
  }
  return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool LoopbackGuard::AllowAddress(const sockaddr* address, socklen_t length, std::string* why) {
  // An IP address whose length is too short for its family fails both tests and is refused, even
  // if its bytes say loopback.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
      IsLoopbackV4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr)) {
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)) &&
      IsLoopbackV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)) {
    return true;
  }
  // Local sockets (netlink, unix) never leave the machine.
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return true;
  return Refuse("to reach " + platform::DestinationText(address, length), why);
}

bool LoopbackGuard::AllowName(const std::string& host, std::string* why) {
  std::string lower;
  for (char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  // "LOCALHOST." has become "localhost" by now. The dot in ".localhost" keeps a name such as
  // "notlocalhost" from matching.
  if (lower.empty() || lower == "localhost" || EndsWith(lower, ".localhost")) return true;
  in_addr v4;
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
    if (IsLoopbackV4(v4)) return true;
  } else {
    in6_addr v6;
    if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1 && IsLoopbackV6(v6)) return true;
  }
  return Refuse("to look up \"" + host + "\"", why);
}

LoopbackGuard& LoopbackGuard::Instance() {
  // Built on first use, so the initializer below can call it whatever order static objects are set
  // up in.
  static LoopbackGuard guard;
  return guard;
}

std::string LoopbackGuard::CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "(no test running)";
  return std::string(info->test_suite_name()) + "." + info->name();
}

bool LoopbackGuard::Refuse(const std::string& what, std::string* why) {
  const std::string message = "loopback guard: test " + CurrentTestName() + " tried " + what +
                              "; tests may reach only 127.0.0.0/8 and ::1 (inject a loopback "
                              "gateway, ping target or service host)";
  fprintf(stderr, "%s\n", message.c_str());
  // Non-fatal, so the caller still gets its false and can go on.
  ADD_FAILURE() << message;
  if (why != nullptr) *why = message;
  return false;
}

}  // namespace zomirel::test

// Pulled into every test executable by name (see qumo_add_tests), so that
// the guard is in place before any test runs.
extern "C" {
// A namespace-scope const is internal to its file by default; this extern declaration makes the
// symbol visible to the linker.
extern const int qumo_loopback_guard_installed;
const int qumo_loopback_guard_installed =
    (zomirel::platform::SetDestinationGuard(&zomirel::test::LoopbackGuard::Instance()), 1);
}
