/*
 * Keeps one process-wide guard pointer and puts addresses and names to it before they are used.
 * With no guard installed everything passes; a refusal comes back as -1 with errno set, like a
 * failed system call.
 */
#include "platform/DestinationGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>

namespace zomirel::platform {

namespace {

std::atomic<DestinationGuard*> g_guard{nullptr};

}  // namespace

DestinationGuard* SetDestinationGuard(DestinationGuard* guard) {
  return g_guard.exchange(guard, std::memory_order_acq_rel);
}

int CheckDestination(const sockaddr* address, socklen_t length, std::string* why) {
  // Loaded once, so the null test and the call below see the same guard even if another thread
  // swaps it in between.
  DestinationGuard* guard = g_guard.load(std::memory_order_acquire);
  if (guard == nullptr || address == nullptr) return 0;
  std::string reason;
  if (guard->AllowAddress(address, length, &reason)) return 0;
  if (why != nullptr) *why = reason;
  // Set last, so that the string work above cannot overwrite it.
  errno = EACCES;
  return -1;
}

int CheckName(const std::string& host, std::string* why) {
  DestinationGuard* guard = g_guard.load(std::memory_order_acquire);
  if (guard == nullptr) return 0;
  std::string reason;
  if (guard->AllowName(host, &reason)) return 0;
  if (why != nullptr) *why = reason;
  errno = EACCES;
  return -1;
}

std::string DestinationText(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {0};
  // The length is checked before the cast, so a truncated address yields "?" rather than a read
  // past its end.
  if (address != nullptr && address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address != nullptr && address->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

}  // namespace zomirel::platform
