// The address record of one information or access server; copied by value.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace zomirel {

struct Wn_Server {
  // The record's own family codes, as the service and the token record carry
  // them; they are not the socket layer's family numbers.
  static constexpr uint8_t kFamilyIPv4 = 2;
  static constexpr uint8_t kFamilyIPv6 = 30;

  // Network byte order as stored in an IPv4 socket address; 0 for IPv6.
  uint32_t ip = 0;
  // Host byte order.
  uint32_t port = 0;
  // Room commands and room entry use type 0 only.
  uint32_t type = 0;
  // 16 raw address bytes, empty for an IPv4 server.
  std::string ipv6;
  uint8_t reserved = 0;
  uint8_t family = kFamilyIPv4;

  // "ip:<dotted> port:<n> type:<n> IPv6:<text> addr_family:IPv4|IPv6", the
  // form every log line prints a server in.
  std::string ToString() const;

  // Something to send to: an address of either kind and a port.
  bool usable() const { return (ip != 0 || !ipv6.empty()) && port != 0; }

  // Same family, type, address (the IPv4 value, else the IPv6 bytes) and port.
  static bool compare(const Wn_Server& a, const Wn_Server& b);
  // The same without the port.
  static bool compareWithoutPort(const Wn_Server& a, const Wn_Server& b);

  // The socket address of this server; all zero for an unknown family or an
  // IPv6 record whose address is not 16 bytes.
  sockaddr_storage ToSockAddr() const;
  // A record of the given type for an IPv4 or IPv6 socket address; a
  // default record for anything else.
  static Wn_Server FromSockAddr(const sockaddr_storage& address, uint32_t type);
};

}  // namespace zomirel
