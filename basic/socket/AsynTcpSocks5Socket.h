// One TCP connection to a SOCKS5 proxy and its handshake: method selection,
// user name and password authentication, then a CONNECT request (after which
// it carries the byte stream) or a UDP ASSOCIATE request (after which it only
// keeps the association alive and names the relay). The handshake and every
// listener call run on the looper thread; Connect, SendData and Close may be
// called from others. Always owned through a shared reference.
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
class IOLooper;

namespace platform {
class SocketSystem;
}

class AsynTcpSocks5Socket : public IAsynSocketListener,
                            public std::enable_shared_from_this<AsynTcpSocks5Socket> {
 public:
  enum Mode : uint32_t {
    kModeConnect = 0,
    kModeUdpAssociate = 1,
  };

  enum Stage : int32_t {
    STAGE_UNKNOW = -1,
    STAGE_SEND_INIT = 0,
    STAGE_RECV_INIT = 1,
    STAGE_SEND_AUTH = 2,
    STAGE_RECV_AUTH = 3,
    STAGE_SEND_HANDSHAKE = 4,
    STAGE_RECV_HANDSHAKE = 5,
    STAGE_STREAM = 6,
  };

  // RFC 1929 gives each of user name and password one length byte.
  static constexpr size_t kMaxCredentialBytes = 255;

  static const char* StageName(int32_t stage);

  AsynTcpSocks5Socket(uint32_t mode, uint32_t family, std::weak_ptr<IOLooper> looper,
                      const std::string& proxy_host, uint32_t proxy_port,
                      const std::string& user_name, const std::string& password,
                      std::shared_ptr<platform::SocketSystem> system = nullptr);
  ~AsynTcpSocks5Socket() override;
  AsynTcpSocks5Socket(const AsynTcpSocks5Socket&) = delete;
  AsynTcpSocks5Socket& operator=(const AsynTcpSocks5Socket&) = delete;

  // Connects to the proxy and starts the handshake. CONNECT: `host` is the
  // target (numeric IPv4 or IPv6, or a name the proxy resolves). UDP
  // ASSOCIATE: `port` is the local UDP port and `host` is not used. A time-out
  // of 1 ms or more bounds the whole handshake. False when the proxy host
  // does not resolve, or the credentials or the target do not fit the
  // protocol's fields.
  bool Connect(const std::string& host, uint32_t port, int timeout_ms);
  // -2 until the handshake is done.
  int64_t SendData(const uint8_t* data, size_t length, const sockaddr_storage* destination);
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  bool Close();
  void SetListener(std::weak_ptr<IAsynSocketListener> listener);
  void SetUdpInfoListener(std::weak_ptr<ISocks5UdpInfoListener> listener);
  // The connection to the proxy; -1 when there is none.
  int GetFd();
  int32_t GetStage() const { return stage_.load(std::memory_order_acquire); }
  // The numeric address of the proxy the connection went to; empty before.
  std::string ProxyAddress();

  void OnConnect(int socketId, bool success) override;
  void OnSendEvent(int socketId) override;
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override;
  void OnClose(int socketId, int errCode) override;

 private:
  // The send step of the current stage. A message goes out whole or the
  // stage stays, to be sent again on the next write event.
  void OnSendSock5Handshake();
  // One received buffer is one message of the current stage.
  void OnRecvSock5Handshake(const uint8_t* data, int64_t length);
  void OnReceiveHandshake(const uint8_t* data, int64_t length);
  // The bound address of a reply and the reply's length; false (logged) when
  // the reply is too short or names nothing usable.
  bool ParseBoundAddress(const uint8_t* data, int64_t length, size_t* reply_length,
                         std::string* host, uint32_t* port);
  // False when the target cannot be put into a request.
  bool BuildRequest(const std::string& host, uint32_t port, std::vector<uint8_t>* out);
  // True when the whole message went. `*retry` when the system took nothing
  // for now; any other failure is reported to the listener.
  bool SendMessage(const uint8_t* message, size_t length, bool* retry);
  void OnHandshakeTimeout();
  void ArmTimeoutTask(int timeout_ms);
  void CancelTimeoutTask();
  void FailConnect(int fd);
  const char* TypeName() const { return mode_ == kModeUdpAssociate ? "UDP" : "TCP"; }

  std::shared_ptr<IAsynSocketListener> CurrentListener();
  std::shared_ptr<ISocks5UdpInfoListener> CurrentUdpInfoListener();
  // The socket to the proxy; none after Close until the next Connect.
  std::shared_ptr<AsynBaseSocket> Inner();
  int InnerFd();

  std::shared_ptr<platform::SocketSystem> system_;
  const std::string proxy_host_;
  const std::string user_name_;
  const std::string password_;
  const uint32_t proxy_port_;
  std::atomic<uint32_t> local_udp_port_{0};
  std::atomic<uint32_t> target_port_{0};
  // Set by Connect before the connection starts; read on the looper thread.
  std::mutex state_mutex_;
  std::string target_host_;
  uint32_t target_ip_ = 0;  // for the log
  std::vector<uint8_t> request_;
  std::atomic<int32_t> stage_{STAGE_UNKNOW};
  std::mutex inner_mutex_;
  std::shared_ptr<AsynBaseSocket> inner_;
  std::atomic<int> inner_fd_{-1};
  std::mutex listener_mutex_;
  std::weak_ptr<IAsynSocketListener> listener_;
  std::weak_ptr<ISocks5UdpInfoListener> udp_info_listener_;
  std::atomic<bool> connected_{false};
  const uint32_t mode_;
  std::weak_ptr<IOLooper> looper_;
  std::atomic<int32_t> timeout_task_{0};
  // Moves on with every arming and cancelling, so that a time-out task that
  // was already due when cancelled stays quiet.
  std::atomic<uint32_t> timeout_generation_{0};
  const uint32_t family_;
};

}  // namespace zomirel
