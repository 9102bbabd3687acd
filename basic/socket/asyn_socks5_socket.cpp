/*
 * Keeps the process-wide proxy setting and a socket that does no network work itself but stands in
 * front of a tunnel. The constructor makes either a TCP or a UDP tunnel, and calls from the owner
 * are forwarded to whichever exists, so the methods test tcp_ and otherwise use udp_. Connect
 * registers this object as the tunnel's listener, and events travel back through the On... methods
 * to the listener the owner set. The object has to be owned by a shared_ptr before Connect, or the
 * tunnel gets an empty listener.
 */
#include "basic/socket/asyn_socks5_socket.h"

#include <cinttypes>

#include "basic/socket/AsynTcpSocks5Socket.h"
#include "basic/socket/AsynUdpSocks5Socket.h"
#include "basic/socket/Socks5LogLimiter.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

constexpr const char* kAsynSocks5SocketOwnLooperName = "AsynBaseSocketThread";

// One limiter serves the whole process, so a line about one socket can hold back the line about
// another.
Socks5LogLimiter g_asyn_socks5_socket_not_connected_log(10001, Socks5LogLimiter::kFirstWritten);

// Read whenever a socket is made; the lock keeps a late change from tearing
// a text that another thread is copying.
std::mutex& SettingMutex() {
  // Allocated once and not deleted, so threads that still run during process exit do not meet a
  // destroyed mutex.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

// Hands out a bare reference; callers hold SettingMutex() for as long as they use it.
Socks5ProxySetting& Setting() {
  static Socks5ProxySetting* const setting = new Socks5ProxySetting();
  return *setting;
}

}  // namespace

void SetSocks5Proxy(const std::string& host, uint32_t port, const std::string& user_name,
                    const std::string& password) {
  std::lock_guard<std::mutex> lock(SettingMutex());
  Setting() = Socks5ProxySetting{host, port, user_name, password};
}

Socks5ProxySetting GetSocks5Proxy() {
  // The returned copy is made before the lock is released, so host, port and credentials belong to
  // the same SetSocks5Proxy call.
  std::lock_guard<std::mutex> lock(SettingMutex());
  return Setting();
}

AsynSocks5Socket::AsynSocks5Socket(int32_t type, uint32_t family, std::weak_ptr<IOLooper> looper,
                                   const std::string& proxy_host, uint32_t proxy_port,
                                   const std::string& user_name, const std::string& password,
                                   std::shared_ptr<platform::SocketSystem> system)
    : IAsynSocket(type) {
  // Host and port go to the log, the user name and password do not.
  ZOC_LOGI("AsynSocks5Socket Construction %" PRIXPTR " |type:%s|host:%s|port:%d|",
           reinterpret_cast<uintptr_t>(this), TypeName(), proxy_host.c_str(),
           static_cast<int>(proxy_port));
  if (looper.expired()) {
    own_looper_ = std::make_shared<IOLooper>(kAsynSocks5SocketOwnLooperName, true);
    own_looper_->Start();
    // The tunnels below receive only a weak pointer; own_looper_ is the reference that keeps this
    // looper alive.
    looper = own_looper_;
  }
  if (type == kAsynSocketUDP) {
    udp_ = std::make_shared<AsynUdpSocks5Socket>(looper, family, proxy_host, proxy_port, user_name,
                                                 password, std::move(system));
  } else {
    tcp_ = std::make_shared<AsynTcpSocks5Socket>(AsynTcpSocks5Socket::kModeConnect, family, looper,
                                                 proxy_host, proxy_port, user_name, password,
                                                 std::move(system));
  }
}

// The weak pointer given out in Connect no longer locks here, so closing the tunnel cannot bring
// an event back into this object. The last reference may be dropped on the looper's own thread at
// the end of an event call, in which case Stop runs on the thread it is meant to stop.
AsynSocks5Socket::~AsynSocks5Socket() {
  Close();
  ZOC_LOGI("AsynSocks5Socket Destruction %" PRIXPTR, reinterpret_cast<uintptr_t>(this));
  // The tunnels' sockets leave the looper before it is stopped.
  tcp_.reset();
  udp_.reset();
  if (own_looper_) own_looper_->Stop();
}

bool AsynSocks5Socket::Connected() {
  const bool connected = tcp_ ? tcp_->Connected() : udp_->Connected();
  // Allow() is asked only when the socket is not connected, so polling a healthy socket does not
  // touch the limiter.
  if (!connected && g_asyn_socks5_socket_not_connected_log.Allow()) {
    ZOC_LOGI("AsynSocks5Socket Connected error: |type:%d|Connected = false", type_);
  }
  return connected;
}

void AsynSocks5Socket::SetListener(std::weak_ptr<IAsynSocketListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

// Turns the weak pointer into a strong one under the lock and lets callers use it after the lock
// is gone. The listener thus survives the call, and may call SetListener from inside an event
// without deadlocking on the mutex.
std::shared_ptr<IAsynSocketListener> AsynSocks5Socket::CurrentListener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_.lock();
}

int AsynSocks5Socket::GetFd() { return tcp_ ? tcp_->GetFd() : udp_->GetFd(); }

// Registration happens here because weak_from_this() is still empty in the constructor. A time-out
// of 0 is passed on unchanged for TCP, while UDP turns it into 10000 ms.
bool AsynSocks5Socket::Connect(const std::string& host, uint16_t port, int timeout_ms) {
  if (tcp_) {
    tcp_->SetListener(weak_from_this());
    return tcp_->Connect(host, port, timeout_ms);
  }
  udp_->SetListener(weak_from_this());
  return udp_->Connect(host, port, timeout_ms == 0 ? kUdpDefaultTimeoutMs : timeout_ms);
}

int64_t AsynSocks5Socket::SendData(const uint8_t* data, size_t length,
                                   const sockaddr_storage* destination) {
  if (tcp_) return tcp_->SendData(data, length, destination);
  return udp_->SendData(data, length, destination);
}

bool AsynSocks5Socket::Close() {
  if (tcp_) return tcp_->Close();
  return udp_->Close();
}

// Runs on the thread the tunnel calls from; if the owner's listener is gone, the event is logged
// and dropped.
void AsynSocks5Socket::OnConnect(int socketId, bool success) {
  ZOC_LOGI("AsynSocks5Socket OnConnect |type:%s|socketId:%d|bSuccess:%d|", TypeName(), socketId,
           success ? 1 : 0);
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnConnect(socketId, success);
  }
}

void AsynSocks5Socket::OnSendEvent(int socketId) {
  ZOC_LOGI("AsynSocks5Socket OnSendEvent |type:%s|socketId:%d|", TypeName(), socketId);
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnSendEvent(socketId);
  }
}

// The data and sender pointers are passed on without a copy, and no log line is written for
// received data.
void AsynSocks5Socket::OnRecvData(int socketId, const uint8_t* data, int64_t length,
                                  const sockaddr_storage* from) {
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnRecvData(socketId, data, length, from);
  }
}

void AsynSocks5Socket::OnClose(int socketId, int errCode) {
  ZOC_LOGI("AsynSocks5Socket OnClose |type:%s|socketId:%d|errCode:%d|", TypeName(), socketId,
           errCode);
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnClose(socketId, errCode);
  }
}

}  // namespace zomirel
