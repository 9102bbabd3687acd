/*
 * Prints and compares server records and converts them to and from socket addresses. The IPv4
 * address stays in network order and is copied unchanged, while the port is kept in host order and
 * swapped during conversion. The family decides which of the two addresses counts in comparisons
 * and in ToSockAddr.
 */
#include "qumo/src/Signaling/Wn_Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace zomirel {

std::string Wn_Server::ToString() const {
  // The address is kept in network order, so its bytes in memory are the
  // dotted quad from left to right.
  unsigned char quad[4];
  // On a little-endian machine 0x0100007F lies in memory as 7F 00 00 01 and prints as 127.0.0.1.
  std::memcpy(quad, &ip, sizeof(quad));
  std::string text = "ip:";
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(quad[i]);
  }
  text += " port:" + std::to_string(port) + " type:" + std::to_string(type) + " IPv6:";
  // inet_ntop reads 16 bytes whatever the string holds, so the length is checked first.
  if (ipv6.size() == 16) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, ipv6.data(), buffer, sizeof(buffer)) != nullptr) text += buffer;
  }
  text += " addr_family:";
  text += family == kFamilyIPv4 ? "IPv4" : "IPv6";
  return text;
}

bool Wn_Server::compareWithoutPort(const Wn_Server& a, const Wn_Server& b) {
  if (a.family != b.family || a.type != b.type) return false;
  if (a.family == kFamilyIPv4) return a.ip == b.ip;
  // Reached for every family other than IPv4, unknown codes included.
  return a.ipv6 == b.ipv6;
}

bool Wn_Server::compare(const Wn_Server& a, const Wn_Server& b) {
  return a.port == b.port && compareWithoutPort(a, b);
}

sockaddr_storage Wn_Server::ToSockAddr() const {
  sockaddr_storage address{};
  if (family == kFamilyIPv6) {
    // The storage is still zeroed here, so callers see the family AF_UNSPEC.
    if (ipv6.size() != sizeof(in6_addr)) return address;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&v6->sin6_addr, ipv6.data(), sizeof(in6_addr));
  } else if (family == kFamilyIPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = ip;
  }
  return address;
}

Wn_Server Wn_Server::FromSockAddr(const sockaddr_storage& address, uint32_t type) {
  // The given type is stored only for the two known families; otherwise it stays 0.
  Wn_Server server;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    server.ipv6.assign(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof(in6_addr));
    server.port = ntohs(v6->sin6_port);
    server.type = type;
    server.family = kFamilyIPv6;
  } else if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    server.ip = v4->sin_addr.s_addr;
    server.port = ntohs(v4->sin_port);
    server.type = type;
    server.family = kFamilyIPv4;
  }
  return server;
}

}  // namespace zomirel
