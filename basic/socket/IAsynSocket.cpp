/*
 * Picks the class behind a new asynchronous socket, proxied or direct, and gives the calling
 * thread's last system error as number and text.
 */
#include "basic/socket/IAsynSocket.h"

#include <cerrno>
#include <system_error>

#include "basic/socket/AsynSocket.h"
#include "basic/socket/asyn_socket_base.h"
#include "basic/socket/asyn_socks5_socket.h"

namespace zomirel {

int32_t IAsynSocket::GetLastError() { return errno; }

std::string IAsynSocket::GetLastErrorString() {
  // Saved first, since building the message may itself change errno.
  const int err = errno;
  return std::system_category().message(err);
}

std::shared_ptr<IAsynSocket> CreateAsynSocket(int32_t type, uint8_t family,
                                              std::weak_ptr<IOLooper> looper, bool bypass_proxy,
                                              std::shared_ptr<platform::SocketSystem> system) {
  if (!bypass_proxy) {
    const Socks5ProxySetting proxy = GetSocks5Proxy();
    // A proxy counts as set only with both a host and a nonzero port; otherwise the socket
    // connects directly, just as with `bypass_proxy`. Credentials are passed on unchecked.
    if (!proxy.host.empty() && proxy.port != 0) {
      return std::make_shared<AsynSocks5Socket>(type, family, std::move(looper), proxy.host,
                                                proxy.port, proxy.user_name, proxy.password,
                                                std::move(system));
    }
  }
  auto base = std::make_shared<AsynBaseSocket>(static_cast<uint32_t>(type), family,
                                               std::move(looper), std::move(system));
  return std::make_shared<AsynSocket>(type, std::move(base));
}

}  // namespace zomirel
