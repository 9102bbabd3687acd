#include "qumo/src/Signaling/Wn_Server.h"

#include <arpa/inet.h>

#include <cstring>

namespace zomirel {

std::string Wn_Server::ToString() const {
  // The address is kept in network order, so its bytes in memory are the
  // dotted quad from left to right.
  unsigned char quad[4];
  std::memcpy(quad, &ip, sizeof(quad));
  std::string text = "ip:";
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(quad[i]);
  }
  text += " port:" + std::to_string(port) + " type:" + std::to_string(type) + " IPv6:";
  if (ipv6.size() == 16) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, ipv6.data(), buffer, sizeof(buffer)) != nullptr) text += buffer;
  }
  text += " addr_family:";
  text += family == kFamilyIPv4 ? "IPv4" : "IPv6";
  return text;
}

}  // namespace zomirel
