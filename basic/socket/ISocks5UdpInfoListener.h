// Who hears where a SOCKS5 proxy relays the datagrams of a UDP association.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

class ISocks5UdpInfoListener {
 public:
  virtual ~ISocks5UdpInfoListener() = default;
  // `host` is numeric; an unspecified address means the proxy's own.
  virtual void OnReceiveUDPServerInfo(const std::string& host, uint32_t port) = 0;
};

}  // namespace zomirel
