// A UDP socket behind a SOCKS5 proxy: a TCP control connection holds a UDP
// ASSOCIATE, and every datagram travels to and from the proxy's relay with
// the SOCKS5 UDP header in front. Closing either connection ends both.
// Always owned through a shared reference.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/socket/IAsynSocketListener.h"
#include "basic/socket/ISocks5UdpInfoListener.h"

namespace zomirel {

class AsynBaseSocket;
class AsynTcpSocks5Socket;
class IOLooper;

namespace platform {
class SocketSystem;
}

class AsynUdpSocks5Socket : public IAsynSocketListener,
                            public ISocks5UdpInfoListener,
                            public std::enable_shared_from_this<AsynUdpSocks5Socket> {
 public:
  // Header and payload of one datagram must fit.
  static constexpr size_t kSendBufferSize = 6144;

  AsynUdpSocks5Socket(std::weak_ptr<IOLooper> looper, uint32_t family,
                      const std::string& proxy_host, uint32_t proxy_port,
                      const std::string& user_name, const std::string& password,
                      std::shared_ptr<platform::SocketSystem> system = nullptr);
  ~AsynUdpSocks5Socket() override;
  AsynUdpSocks5Socket(const AsynUdpSocks5Socket&) = delete;
  AsynUdpSocks5Socket& operator=(const AsynUdpSocks5Socket&) = delete;

  // Opens the UDP socket and starts the association; `host` and `port` are
  // only logged, since every datagram names its own destination. The
  // listener hears OnConnect with the control descriptor once the proxy has
  // named its relay (or failed).
  bool Connect(const std::string& host, uint32_t port, int timeout_ms);
  // Header and payload sent to the relay: the byte count with the header, or
  // a negative code (-2 while no association is usable).
  int64_t SendData(const uint8_t* data, size_t length, const sockaddr_storage* destination);
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  bool Close();
  // Also makes this socket hear where the relay is.
  void SetListener(std::weak_ptr<IAsynSocketListener> listener);
  // The UDP descriptor; -1 before Connect and after Close.
  int GetFd() const { return udp_fd_.load(); }
  int GetControlFd() const { return control_fd_.load(); }

  void OnConnect(int socketId, bool success) override;
  void OnSendEvent(int socketId) override;
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override;
  void OnClose(int socketId, int errCode) override;
  void OnReceiveUDPServerInfo(const std::string& host, uint32_t port) override;

 private:
  // Where datagrams go: the relay host, or the proxy's address when the
  // proxy named none or an unspecified one. False while no relay is known.
  bool RelayTarget(std::string* host, uint32_t* port);
  // The relay's datagrams carry the header; a datagram from anywhere else is
  // not the relay's and is dropped.
  bool FromRelay(const sockaddr_storage* from);
  std::shared_ptr<IAsynSocketListener> CurrentListener();

  std::shared_ptr<platform::SocketSystem> system_;
  std::mutex send_mutex_;
  std::vector<uint8_t> send_buffer_;
  const std::string proxy_host_;
  const uint32_t proxy_port_;
  std::mutex relay_mutex_;
  uint32_t relay_port_ = 0;
  std::string relay_host_;
  std::atomic<uint32_t> local_udp_port_{0};
  std::shared_ptr<AsynTcpSocks5Socket> control_;
  std::shared_ptr<AsynBaseSocket> udp_;
  std::atomic<int> control_fd_{-1};
  std::atomic<int> udp_fd_{-1};
  std::mutex listener_mutex_;
  std::weak_ptr<IAsynSocketListener> listener_;
  std::atomic<bool> connected_{false};
};

}  // namespace zomirel
