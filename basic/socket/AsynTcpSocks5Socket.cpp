/*
 * Speaks the client side of SOCKS5 over an inner socket connected to the proxy, then either
 * carries the owner's stream or reports the address of a UDP relay. Connect builds the request,
 * arms a timeout and starts the connection; the inner socket's callbacks then move stage_ through
 * alternating send and receive steps until the proxy's reply sets STAGE_STREAM. The inner socket,
 * the listeners and the request each have a mutex, and listeners are called with none of them
 * held. The object must be owned by a shared_ptr, because the callbacks and the timeout reach it
 * through weak_from_this.
 */
#include "basic/socket/AsynTcpSocks5Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "basic/socket/Socks5LogLimiter.h"
#include "basic/socket/asyn_socket_base.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "platform/SocketSystem.h"

namespace zomirel {

namespace {

// RFC 1928 and RFC 1929 bytes.
constexpr uint8_t kSocksVersion = 0x05;
// The user name and password exchange has a version of its own, so its message starts with 1 and
// not 5.
constexpr uint8_t kAuthVersion = 0x01;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPassword = 0x02;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kCommandUdpAssociate = 0x03;
constexpr uint8_t kAddressIPv4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressIPv6 = 0x04;
// Offered methods: none, GSSAPI, user name and password.
constexpr uint8_t kGreeting[] = {kSocksVersion, 0x03, 0x00, 0x01, 0x02};

// Reply head (version, code, reserved, address type), then the bound address.
constexpr int64_t kReplyHeadBytes = 4;
// 4 head bytes, 4 address bytes and 2 port bytes; with the 16 bytes of IPv6 the sum is 22.
constexpr int64_t kIPv4ReplyBytes = 10;
constexpr int64_t kIPv6ReplyBytes = 22;
// The head plus the length byte of the name, which must be there before data[4] is read.
constexpr int64_t kMinNameReplyBytes = 5;
constexpr size_t kMaxNameBytes = 255;
constexpr uint64_t kRecvErrorLogIntervalMs = 10001;

// One limiter for all sockets of the process, so many noisy connections share its allowance.
Socks5LogLimiter g_recv_error_log(kRecvErrorLogIntervalMs, Socks5LogLimiter::kFirstWritten);

// High byte first: 1F 90 gives 8080.
uint16_t ReadPort(const uint8_t* bytes) {
  return static_cast<uint16_t>((uint16_t{bytes[0]} << 8) | bytes[1]);
}

// Bits above the low 16 are dropped, which is why Connect checks the range first.
void AppendPort(std::vector<uint8_t>* out, uint32_t port) {
  out->push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
  out->push_back(static_cast<uint8_t>(port & 0xFF));
}

// Returns an empty string for an address that is neither IPv4 nor IPv6, and ParseBoundAddress
// passes over such results.
std::string NumericText(const platform::ResolvedAddress& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (address.family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address.address)->sin_addr;
  } else if (address.family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address.address)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(address.family, raw, text, sizeof(text)) == nullptr) return "";
  return text;
}

}  // namespace

const char* AsynTcpSocks5Socket::StageName(int32_t stage) {
  switch (stage) {
    case STAGE_SEND_INIT:
      return "STAGE_SEND_INIT";
    case STAGE_RECV_INIT:
      return "STAGE_RECV_INIT";
    case STAGE_SEND_AUTH:
      return "STAGE_SEND_AUTH";
    case STAGE_RECV_AUTH:
      return "STAGE_RECV_AUTH";
    case STAGE_SEND_HANDSHAKE:
      return "STAGE_SEND_HANDSHAKE";
    case STAGE_RECV_HANDSHAKE:
      return "STAGE_RECV_HANDSHAKE";
    case STAGE_STREAM:
      return "STAGE_STREAM";
    default:
      return "STAGE_UNKNOW";
  }
}

AsynTcpSocks5Socket::AsynTcpSocks5Socket(uint32_t mode, uint32_t family,
                                         std::weak_ptr<IOLooper> looper,
                                         const std::string& proxy_host, uint32_t proxy_port,
                                         const std::string& user_name, const std::string& password,
                                         std::shared_ptr<platform::SocketSystem> system)
    : system_(system ? system : platform::DefaultSocketSystem()),
      proxy_host_(proxy_host),
      user_name_(user_name),
      password_(password),
      proxy_port_(proxy_port),
      mode_(mode),
      looper_(looper),
      family_(family) {
  // The first connection uses this socket. Connect makes a new one only after Close has taken it
  // away.
  inner_ = std::make_shared<AsynBaseSocket>(0, family, looper, system_);
  inner_fd_.store(static_cast<int>(inner_->GetFd()));
  ZOC_LOGI("AsynTcpSocks5Socket Construction  %" PRIXPTR " |fd:%d|type:%s|host:%s|port:%d|",
           reinterpret_cast<uintptr_t>(this), inner_fd_.load(), TypeName(), proxy_host_.c_str(),
           static_cast<int>(proxy_port_));
}

// Close stops the timeout and the inner socket without calling the listener.
AsynTcpSocks5Socket::~AsynTcpSocks5Socket() {
  Close();
  ZOC_LOGI("AsynTcpSocks5Socket Destruction %" PRIXPTR, reinterpret_cast<uintptr_t>(this));
}

bool AsynTcpSocks5Socket::BuildRequest(const std::string& host, uint32_t port,
                                       std::vector<uint8_t>* out) {
  out->clear();
  out->push_back(kSocksVersion);
  out->push_back(mode_ == kModeUdpAssociate ? kCommandUdpAssociate : kCommandConnect);
  out->push_back(0x00);
  if (mode_ == kModeUdpAssociate) {
    // The client's address is not known to it; the port is the one it sends from.
    out->insert(out->end(), {kAddressIPv4, 0, 0, 0, 0});
    AppendPort(out, port);
    return true;
  }
  in_addr v4 = {};
  in6_addr v6 = {};
  // Literals are tried before names, so an address travels as raw bytes and the proxy has nothing
  // to look up. inet_pton already leaves the bytes in network order.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v4);
    out->push_back(kAddressIPv4);
    out->insert(out->end(), bytes, bytes + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v6);
    out->push_back(kAddressIPv6);
    out->insert(out->end(), bytes, bytes + 16);
  } else if (!host.empty() && host.size() <= kMaxNameBytes) {
    // A name the proxy resolves.
    out->push_back(kAddressName);
    out->push_back(static_cast<uint8_t>(host.size()));
    out->insert(out->end(), host.begin(), host.end());
  } else {
    return false;
  }
  AppendPort(out, port);
  return true;
}

// True means the attempt has started, or that the connection already stands; the outcome arrives
// through the listener's OnConnect. Bad input returns false before any socket work and without
// calling the listener.
bool AsynTcpSocks5Socket::Connect(const std::string& host, uint32_t port, int timeout_ms) {
  // A repeated call reports success again and ignores the new host and port.
  if (connected_.load()) {
    if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
      listener->OnConnect(GetFd(), true);
    }
    return true;
  }
  if (user_name_.size() > kMaxCredentialBytes || password_.size() > kMaxCredentialBytes) {
    // The lengths travel as one byte each; a cut value would fail anyway.
    ZOC_LOGE("AsynTcpSocks5Socket user name or password too long|type:%s|user_len:%zu|"
             "password_len:%zu|",
             TypeName(), user_name_.size(), password_.size());
    return false;
  }
  // The ports are later cut to 16 bits, where 65536 would turn into 0. A port of 0 is refused for
  // the proxy but accepted for the other end.
  if (proxy_port_ == 0 || proxy_port_ > 0xFFFF || port > 0xFFFF) {
    ZOC_LOGE("AsynTcpSocks5Socket invalid port|type:%s|proxy_port:%u|port:%u|", TypeName(),
             proxy_port_, port);
    return false;
  }
  std::vector<uint8_t> request;
  if (!BuildRequest(host, port, &request)) {
    ZOC_LOGE("AsynTcpSocks5Socket invalid target|type:%s|host:%s|port:%u|", TypeName(),
             host.c_str(), port);
    return false;
  }

  // Everything the handshake reads is in place before the connection starts:
  // on a fast proxy the looper may be at the request before Connect returns.
  uint32_t target_ip = 0;
  // In relay mode the port argument is the local UDP port, not one of a target.
  if (mode_ == kModeUdpAssociate) {
    local_udp_port_.store(port);
  } else {
    in_addr v4 = {};
    // Stays 0 for names and IPv6 targets. The request carries the address itself; this number goes
    // into the log line after sending.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) target_ip = ntohl(v4.s_addr);
    target_port_.store(port);
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (mode_ != kModeUdpAssociate) {
      target_host_ = host;
      target_ip_ = target_ip;
    }
    request_ = std::move(request);
  }

  std::shared_ptr<AsynBaseSocket> inner;
  {
    // Each connection gets a socket object of its own: one that was closed
    // while its registration with the looper was still on its way could be
    // left registered under its old number.
    std::lock_guard<std::mutex> lock(inner_mutex_);
    if (!inner_) inner_ = std::make_shared<AsynBaseSocket>(0, family_, looper_, system_);
    inner = inner_;
  }
  // A weak pointer, since this object owns the inner socket and a strong one back would keep both
  // alive for good.
  inner->SetListener(weak_from_this());
  // Set before connecting, because OnConnect sends the greeting only in this stage.
  stage_.store(STAGE_SEND_INIT);
  // Drops the timeout of an earlier attempt. It has to come before arming, as it changes the
  // generation that the new task captures.
  CancelTimeoutTask();
  ArmTimeoutTask(timeout_ms);
  if (!inner->Connect(proxy_host_, static_cast<uint16_t>(proxy_port_), timeout_ms)) {
    // Without this, an attempt already refused here would be reported as failed once more when the
    // time ran out.
    CancelTimeoutTask();
    stage_.store(STAGE_UNKNOW);
    return false;
  }
  inner_fd_.store(static_cast<int>(inner->GetFd()));
  ZOC_LOGI("AsynTcpSocks5Socket connect do|fd:%d|type:%s|host:%s|port:%d|local_udp_port_:%d|",
           inner_fd_.load(), TypeName(), host.c_str(), static_cast<int>(port),
           static_cast<int>(local_udp_port_.load()));
  return true;
}

// A timeout below 1 ms, or a looper that is gone, leaves the attempt without a time limit.
void AsynTcpSocks5Socket::ArmTimeoutTask(int timeout_ms) {
  if (timeout_ms < 1) return;
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (!looper) return;
  std::weak_ptr<AsynTcpSocks5Socket> weak = weak_from_this();
  // The task acts only while this number is current. Armed at generation 4 and cancelled to 5, a
  // task already due compares 5 with 4 and does nothing.
  const uint32_t generation = timeout_generation_.load();
  const int32_t id = looper->PostPeriodTask(
      ZOC_FROM_HERE, timeout_ms,
      [weak, generation] {
        std::shared_ptr<AsynTcpSocks5Socket> self = weak.lock();
        // A task cancelled while it was already due must not report.
        if (self && self->timeout_generation_.load() == generation) self->OnHandshakeTimeout();
      },
      false);
  // 0 stands for no task, so a failed post leaves CancelTimeoutTask nothing to cancel.
  timeout_task_.store(id > 0 ? id : 0);
}

void AsynTcpSocks5Socket::CancelTimeoutTask() {
  // The generation moves first, so a task that is already due is disarmed even if cancelling it
  // comes too late. The exchange then hands the id to a single caller.
  timeout_generation_.fetch_add(1);
  const int32_t id = timeout_task_.exchange(0);
  if (id <= 0) return;
  if (std::shared_ptr<IOLooper> looper = looper_.lock()) looper->CancelPeriodTask(id);
}

void AsynTcpSocks5Socket::OnHandshakeTimeout() {
  const int fd = GetFd();
  ZOC_LOGE("AsynTcpSocks5Socket socket connect timeout|fd:%d|type:%s|", fd, TypeName());
  // The task is the one running now, so its id is cleared and not cancelled.
  timeout_task_.store(0);
  timeout_generation_.fetch_add(1);
  FailConnect(fd);
}

// Only tells the listener; the stage and the inner socket stay as they are.
void AsynTcpSocks5Socket::FailConnect(int fd) {
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnConnect(fd, false);
  }
}

// Returns -2 until the handshake is done, which keeps the owner's bytes out of it. The handshake's
// own messages go to the inner socket directly through SendMessage.
int64_t AsynTcpSocks5Socket::SendData(const uint8_t* data, size_t length,
                                      const sockaddr_storage* destination) {
  if (!connected_.load()) return -2;
  std::shared_ptr<AsynBaseSocket> inner = Inner();
  return inner ? inner->SendData(data, length, destination) : -2;
}

// May be called repeatedly: a later call finds no inner socket and just resets the state again.
bool AsynTcpSocks5Socket::Close() {
  CancelTimeoutTask();
  std::shared_ptr<AsynBaseSocket> inner;
  {
    // Moving the pointer out lets the inner socket close without the lock held, so callbacks that
    // ask for Inner() cannot block on it.
    std::lock_guard<std::mutex> lock(inner_mutex_);
    inner = std::move(inner_);
  }
  const int fd = inner ? static_cast<int>(inner->GetFd()) : -1;
  if (fd >= 0) {
    ZOC_LOGI("AsynTcpSocks5Socket tcp socks5 close do |fd:%d|type:%s|", fd, TypeName());
    inner->Close();
  }
  connected_.store(false);
  stage_.store(STAGE_UNKNOW);
  inner_fd_.store(-1);
  return true;
}

void AsynTcpSocks5Socket::SetListener(std::weak_ptr<IAsynSocketListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

void AsynTcpSocks5Socket::SetUdpInfoListener(std::weak_ptr<ISocks5UdpInfoListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  udp_info_listener_ = std::move(listener);
}

// The returned pointer keeps the listener alive during the call, and the lock is already released,
// so a listener may replace itself from inside a callback.
std::shared_ptr<IAsynSocketListener> AsynTcpSocks5Socket::CurrentListener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_.lock();
}

std::shared_ptr<ISocks5UdpInfoListener> AsynTcpSocks5Socket::CurrentUdpInfoListener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return udp_info_listener_.lock();
}

// Null between Close and the next Connect, so callers test it. The copy keeps the socket alive if
// Close runs meanwhile.
std::shared_ptr<AsynBaseSocket> AsynTcpSocks5Socket::Inner() {
  std::lock_guard<std::mutex> lock(inner_mutex_);
  return inner_;
}

int AsynTcpSocks5Socket::InnerFd() {
  std::shared_ptr<AsynBaseSocket> inner = Inner();
  return inner ? static_cast<int>(inner->GetFd()) : -1;
}

// Asks the inner socket each time and refreshes the cached number; the result is -1 after Close.
int AsynTcpSocks5Socket::GetFd() {
  const int fd = InnerFd();
  inner_fd_.store(fd);
  return fd;
}

std::string AsynTcpSocks5Socket::ProxyAddress() {
  std::shared_ptr<AsynBaseSocket> inner = Inner();
  return inner ? inner->RemoteHost() : std::string();
}

// Success here means that the proxy was reached, not the target, so the owner is not told yet.
// Failure ends the attempt and cancels the timeout first, so that it is not reported twice.
void AsynTcpSocks5Socket::OnConnect(int socketId, bool success) {
  const int32_t stage = stage_.load();
  ZOC_LOGI("AsynTcpSocks5Socket OnConnect |fd:%d|type:%s|stage:%s|bSuccess:%d|", socketId,
           TypeName(), StageName(stage), success ? 1 : 0);
  if (success) {
    if (stage == STAGE_SEND_INIT) OnSendSock5Handshake();
    return;
  }
  CancelTimeoutTask();
  FailConnect(socketId);
}

// During the handshake a write event repeats the current send step, which is how a message that
// could not go out is tried again.
void AsynTcpSocks5Socket::OnSendEvent(int socketId) {
  if (stage_.load() == STAGE_STREAM) {
    if (mode_ != kModeUdpAssociate) {
      if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
        listener->OnSendEvent(socketId);
      }
    }
    return;
  }
  // Events of an earlier socket are ignored. The test for a negative number is needed because
  // InnerFd gives -1 after Close and would match a -1.
  if (socketId >= 0 && socketId == InnerFd()) OnSendSock5Handshake();
}

void AsynTcpSocks5Socket::OnRecvData(int socketId, const uint8_t* data, int64_t length,
                                     const sockaddr_storage* from) {
  // Handshake bytes stay in here; the owner receives data only from the stream stage on.
  if (stage_.load() != STAGE_STREAM) {
    if (length > 0) OnRecvSock5Handshake(data, length);
    return;
  }
  if (mode_ != kModeUdpAssociate) {
    if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
      listener->OnRecvData(socketId, data, length, from);
    }
    return;
  }
  // A relay's control connection carries no payload, so its data is dropped and logged at a
  // limited rate.
  if (g_recv_error_log.Allow()) {
    ZOC_LOGI("AsynTcpSocks5Socket recv data error: |fd:%d|type:%s|recvBytes:%d|", socketId,
             TypeName(), static_cast<int>(length));
  }
}

void AsynTcpSocks5Socket::OnClose(int socketId, int errCode) {
  ZOC_LOGI("AsynTcpSocks5Socket OnClose |fd:%d|errCode:%d|", socketId, errCode);
  // Closing comes before the report, so a listener that calls Connect from its OnClose starts anew
  // and does not meet the branch for a standing connection.
  Close();
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnClose(socketId, errCode);
  }
}

// True only when the whole message went out. With -1 or -2 the stage stays put for the next write
// event. Any other count, such as 3 of the greeting's 5 bytes, fails the attempt.
bool AsynTcpSocks5Socket::SendMessage(const uint8_t* message, size_t length, bool* retry) {
  *retry = false;
  std::shared_ptr<AsynBaseSocket> inner = Inner();
  if (!inner) return false;
  const int fd = static_cast<int>(inner->GetFd());
  const int64_t sent = inner->SendData(message, length, nullptr);
  if (sent == static_cast<int64_t>(length)) return true;
  if (sent == -1 || sent == -2) {
    // Nothing went; the write event brings the same step back.
    *retry = true;
    return false;
  }
  // A message cut short leaves the proxy reading garbage: the handshake is over.
  ZOC_LOGE("OnSendSock5Handshake send failed |fd:%d|type:%s|stage:%s|sent:%d|", fd, TypeName(),
           StageName(stage_.load()), static_cast<int>(sent));
  CancelTimeoutTask();
  FailConnect(fd);
  return false;
}

// Sends the message of the current send stage and moves on only once it has gone out whole. In a
// receive stage it does nothing, so a write event that comes while a reply is awaited repeats no
// message.
void AsynTcpSocks5Socket::OnSendSock5Handshake() {
  const int fd = InnerFd();
  const int32_t stage = stage_.load();
  ZOC_LOGI("OnSendSock5Handshake |fd:%d|type:%s|stage:%s|", fd, TypeName(), StageName(stage));
  bool retry = false;
  switch (stage) {
    case STAGE_SEND_INIT:
      if (SendMessage(kGreeting, sizeof(kGreeting), &retry)) stage_.store(STAGE_RECV_INIT);
      break;
    case STAGE_SEND_AUTH: {
      std::vector<uint8_t> auth;
      // 3 covers the version and the two length bytes: "bob" with "pw" makes 8 bytes. Reserving
      // also keeps the vector from growing, which would leave pieces of the password in buffers it
      // had given up.
      auth.reserve(3 + user_name_.size() + password_.size());
      auth.push_back(kAuthVersion);
      auth.push_back(static_cast<uint8_t>(user_name_.size()));
      auth.insert(auth.end(), user_name_.begin(), user_name_.end());
      auth.push_back(static_cast<uint8_t>(password_.size()));
      auth.insert(auth.end(), password_.begin(), password_.end());
      const bool sent = SendMessage(auth.data(), auth.size(), &retry);
      // The password is not left behind in freed memory.
      std::fill(auth.begin(), auth.end(), 0);
      if (sent) stage_.store(STAGE_RECV_AUTH);
      break;
    }
    case STAGE_SEND_HANDSHAKE: {
      std::vector<uint8_t> request;
      uint32_t target_ip = 0;
      {
        // Copied so that the lock is not held while sending; Connect fills both values under the
        // same lock.
        std::lock_guard<std::mutex> lock(state_mutex_);
        request = request_;
        target_ip = target_ip_;
      }
      if (SendMessage(request.data(), request.size(), &retry)) {
        stage_.store(STAGE_RECV_HANDSHAKE);
        ZOC_LOGI("OnSendSock5Handshake |fd:%d|type:%s|udp_port:%d|ip:%d|port:%d|", fd, TypeName(),
                 static_cast<int>(local_udp_port_.load()), static_cast<int>(target_ip),
                 static_cast<int>(target_port_.load()));
      }
      break;
    }
    default:
      break;
  }
}

void AsynTcpSocks5Socket::OnRecvSock5Handshake(const uint8_t* data, int64_t length) {
  const int fd = InnerFd();
  const int32_t stage = stage_.load();
  ZOC_LOGI("OnRecvSock5Handshake |fd:%d|type:%s|stage:%s|", fd, TypeName(), StageName(stage));
  switch (stage) {
    case STAGE_RECV_INIT: {
      if (length != 2) {
        ZOC_LOGE("OnRecvSock5Handshake recv size not 2 |fd:%d|stage:%s|", fd, StageName(stage));
        return;
      }
      ZOC_LOGI("OnRecvSock5Handshake STAGE_RECV_INIT |fd:%d|ver:%d|method:%d|", fd, data[0],
               data[1]);
      // The proxy's choice of no authentication goes straight to the request, while the user name
      // method puts one more exchange in between.
      if (data[1] == kMethodNone) {
        stage_.store(STAGE_SEND_HANDSHAKE);
      } else if (data[1] == kMethodUserPassword) {
        stage_.store(STAGE_SEND_AUTH);
      }
      // Sends the next message at once and does not wait for a write event.
      OnSendSock5Handshake();
      return;
    }
    case STAGE_RECV_AUTH: {
      if (length != 2) {
        ZOC_LOGE("OnRecvSock5Handshake recv size not 2 |fd:%d|stage:%s|", fd, StageName(stage));
        return;
      }
      // The second byte is the status, and 0 is its one success value.
      if (data[1] != 0) {
        FailConnect(fd);
      } else {
        stage_.store(STAGE_SEND_HANDSHAKE);
      }
      OnSendSock5Handshake();
      return;
    }
    case STAGE_RECV_HANDSHAKE:
      OnReceiveHandshake(data, length);
      return;
    default:
      return;
  }
}

// Reads the address behind the reply head. The caller must have checked that four bytes are there,
// as data[3] is read at once. In stream mode a name leaves host empty. A false return may still
// have set reply_length and port.
bool AsynTcpSocks5Socket::ParseBoundAddress(const uint8_t* data, int64_t length,
                                            size_t* reply_length, std::string* host,
                                            uint32_t* port) {
  const int fd = InnerFd();
  const char* stage = StageName(stage_.load());
  const bool associate = mode_ == kModeUdpAssociate;
  const uint8_t atyp = data[3];
  if (atyp == kAddressIPv4 || atyp == kAddressIPv6) {
    const int64_t need = atyp == kAddressIPv4 ? kIPv4ReplyBytes : kIPv6ReplyBytes;
    // A relay reply is one message; a stream may carry data behind its reply.
    if (associate ? length != need : length < need) {
      if (atyp == kAddressIPv4) {
        ZOC_LOGE("OnRecvSock5Handshake atyp == 0x01 recv size not 10 |fd:%d|stage:%s|", fd, stage);
      } else {
        ZOC_LOGE("OnRecvSock5Handshake atyp == 0x04 recv size not 22 |fd:%d|stage:%s|", fd, stage);
      }
      return false;
    }
    // Sized for the longest IPv6 text, which leaves ample room for a dotted IPv4 one.
    char text[INET6_ADDRSTRLEN] = {0};
    if (atyp == kAddressIPv4) {
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u", data[4], data[5], data[6], data[7]);
    } else {
      inet_ntop(AF_INET6, data + 4, text, sizeof(text));
    }
    *host = text;
    *port = ReadPort(data + need - 2);
    *reply_length = static_cast<size_t>(need);
    return true;
  }

  // A name.
  if (length < kMinNameReplyBytes) {
    ZOC_LOGE("OnRecvSock5Handshake atyp == 0x03 recv size < 5 |fd:%d|stage:%s|", fd, stage);
    return false;
  }
  const int64_t name_size = data[4];
  // 4 head bytes, 1 length byte, the name and 2 port bytes. A name of 5 characters makes 12 bytes,
  // with the port at offsets 10 and 11.
  if (length < name_size + 7) {
    ZOC_LOGE("OnRecvSock5Handshake atyp == 0x03 recv size < 5 + hostname_size |fd:%d|stage:%s|",
             fd, stage);
    return false;
  }
  *reply_length = static_cast<size_t>(name_size + 7);
  *port = ReadPort(data + 5 + name_size);
  if (!associate) return true;  // the bound address of a stream is not needed

  const std::string name(reinterpret_cast<const char*>(data + 5), static_cast<size_t>(name_size));
  ZOC_LOGI("STAGE_RECV_HANDSHAKE hostname_str:%s, port:%d", name.c_str(), static_cast<int>(*port));
  std::vector<platform::ResolvedAddress> results;
  std::string error_text;
  // A port of 0 is replaced by 1 for the lookup alone; the caller still gets 0.
  if (system_->Resolve(name, static_cast<uint16_t>(*port == 0 ? 1 : *port), &results,
                       &error_text) != 0) {
    ZOC_LOGE("GetAddrInfo failed|info:%s", error_text.c_str());
    return false;
  }
  // The relay is reached from a socket of our family: an address of that
  // family first, any other only when there is none.
  std::string first_any;
  for (const platform::ResolvedAddress& result : results) {
    const std::string text = NumericText(result);
    if (text.empty()) continue;
    if (static_cast<uint32_t>(result.family) == family_) {
      *host = text;
      return true;
    }
    if (first_any.empty()) first_any = text;
  }
  if (first_any.empty()) {
    ZOC_LOGE("GetAddrInfo ip_adress is empty");
    return false;
  }
  *host = first_any;
  return true;
}

// Handles the proxy's answer to the request, the last step of the handshake, and reports success
// or failure to the owner.
void AsynTcpSocks5Socket::OnReceiveHandshake(const uint8_t* data, int64_t length) {
  const int fd = InnerFd();
  if (length < kReplyHeadBytes) {
    ZOC_LOGE("OnRecvSock5Handshake recv size < 4 |fd:%d|stage:%s|", fd,
             StageName(stage_.load()));
    return;
  }
  // Stopped before anything is reported, so a timeout cannot follow a result already given.
  CancelTimeoutTask();
  const uint8_t rep = data[1];
  const uint8_t atyp = data[3];
  std::string host;
  uint32_t port = 0;
  size_t reply_length = 0;
  // The order matters: the address is parsed only for reply code 0 and a known address type, as a
  // refusal may carry nothing useful there.
  bool ok = rep == 0 && (atyp == kAddressIPv4 || atyp == kAddressName || atyp == kAddressIPv6) &&
            ParseBoundAddress(data, length, &reply_length, &host, &port);

  if (ok && mode_ == kModeUdpAssociate) {
    // The relay's address goes out before OnConnect, so the owner already has it when it hears of
    // success.
    if (std::shared_ptr<ISocks5UdpInfoListener> info = CurrentUdpInfoListener()) {
      info->OnReceiveUDPServerInfo(host, port);
    }
  }
  if (ok) {
    // Both are set before the listener is called, otherwise a SendData from inside its OnConnect
    // would return -2.
    stage_.store(STAGE_STREAM);
    connected_.store(true);
  }
  ZOC_LOGI("OnRecvSock5Handshake |fd:%d|rep:%d|atyp:%d|ip:%s|port:%d|", fd, rep, atyp,
           host.c_str(), static_cast<int>(port));
  std::shared_ptr<IAsynSocketListener> listener = CurrentListener();
  if (!listener) return;
  // The listener may close this object from inside this call, so the descriptor is compared again
  // before any more data is handed over.
  listener->OnConnect(fd, ok);
  // Stream bytes the proxy sent right behind its reply belong to the owner.
  if (ok && mode_ != kModeUdpAssociate && static_cast<int64_t>(reply_length) < length &&
      InnerFd() == fd) {
    // The address argument is zeroed, as stream data names no sender. With a 10-byte reply in a
    // block of 25, the owner gets the 15 bytes from offset 10.
    sockaddr_storage none = {};
    listener->OnRecvData(fd, data + reply_length, length - static_cast<int64_t>(reply_length),
                         &none);
  }
}

}  // namespace zomirel
