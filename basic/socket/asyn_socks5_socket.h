// Sockets through a process-wide SOCKS5 proxy. Once SetSocks5Proxy has named
// one, CreateAsynSocket hands out an AsynSocks5Socket to every caller that
// does not bypass proxies: an ordinary IAsynSocket to its owner, which
// reaches its peer through the proxy (RFC 1928, with the user name and
// password authentication of RFC 1929).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "basic/socket/IAsynSocket.h"

namespace zomirel {

class AsynTcpSocks5Socket;
class AsynUdpSocks5Socket;

struct Socks5ProxySetting {
  std::string host;
  uint32_t port = 0;
  std::string user_name;
  std::string password;
};

// Sockets created later use these; an empty host or port 0 means no proxy.
void SetSocks5Proxy(const std::string& host, uint32_t port, const std::string& user_name,
                    const std::string& password);
Socks5ProxySetting GetSocks5Proxy();

class AsynSocks5Socket : public IAsynSocket,
                         public IAsynSocketListener,
                         public std::enable_shared_from_this<AsynSocks5Socket> {
 public:
  // For a UDP socket, a Connect time-out of 0 becomes this.
  static constexpr int kUdpDefaultTimeoutMs = 10000;

  // Without a live looper it starts one of its own, "AsynBaseSocketThread",
  // and stops it when destroyed.
  AsynSocks5Socket(int32_t type, uint32_t family, std::weak_ptr<IOLooper> looper,
                   const std::string& proxy_host, uint32_t proxy_port,
                   const std::string& user_name, const std::string& password,
                   std::shared_ptr<platform::SocketSystem> system = nullptr);
  ~AsynSocks5Socket() override;

  bool Connected() override;
  void SetListener(std::weak_ptr<IAsynSocketListener> listener) override;
  // TCP: the connection to the proxy. UDP: the datagram socket (OnConnect
  // carries the control connection's descriptor instead).
  int GetFd() override;
  bool Connect(const std::string& host, uint16_t port, int timeout_ms) override;
  int64_t SendData(const uint8_t* data, size_t length,
                   const sockaddr_storage* destination) override;
  bool Close() override;

  void OnConnect(int socketId, bool success) override;
  void OnSendEvent(int socketId) override;
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override;
  void OnClose(int socketId, int errCode) override;

 private:
  const char* TypeName() const { return type_ == kAsynSocketTCP ? "TCP" : "UDP"; }
  std::shared_ptr<IAsynSocketListener> CurrentListener();

  std::mutex listener_mutex_;
  std::weak_ptr<IAsynSocketListener> listener_;
  std::shared_ptr<AsynTcpSocks5Socket> tcp_;
  std::shared_ptr<AsynUdpSocks5Socket> udp_;
  std::shared_ptr<IOLooper> own_looper_;
};

}  // namespace zomirel
