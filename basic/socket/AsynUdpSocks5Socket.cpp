/*
 * Carries datagrams through a SOCKS5 relay with two sockets: a TCP control connection that asks
 * for the association, and a UDP socket that exchanges wrapped datagrams with the relay. Connect
 * opens the UDP socket first, because the control request needs its local port.
 * OnReceiveUDPServerInfo must store the relay before the control socket reports OnConnect, which
 * marks the association usable only if a relay port is known. After that SendData puts a header
 * before each payload and OnRecvData strips it, both finding the relay through RelayTarget. A
 * close of either socket runs Close, which drops both and forgets the relay.
 */
#include "basic/socket/AsynUdpSocks5Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstring>

#include "basic/socket/AsynTcpSocks5Socket.h"
#include "basic/socket/Socks5LogLimiter.h"
#include "basic/socket/asyn_socket_base.h"
#include "basic/utils/zog_logger.h"
#include "platform/SocketSystem.h"

namespace zomirel {

namespace {

// SOCKS5 UDP header: reserved (2), fragment (1), address type (1), address,
// port (2).
constexpr uint8_t kAsynUdpSocks5SocketAddressIPv4 = 0x01;
constexpr uint8_t kAsynUdpSocks5SocketAddressIPv6 = 0x04;
// Four leading bytes, the address and a 2-byte port: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for
// IPv6. The port thus starts at header size minus 2, offset 8 or 20.
constexpr size_t kIPv4HeaderBytes = 10;
constexpr size_t kIPv6HeaderBytes = 22;
constexpr size_t kAddressOffset = 4;

// These limiters belong to the file, not to an instance, so all sockets in the process share them.
Socks5LogLimiter g_send_to_log(10001, Socks5LogLimiter::kFirstWritten);
Socks5LogLimiter g_not_connected_log(3001, Socks5LogLimiter::kFirstStartsClock);
Socks5LogLimiter g_recv_internal_log(3001, Socks5LogLimiter::kFirstStartsClock);
Socks5LogLimiter g_dropped_log(10001, Socks5LogLimiter::kFirstWritten);

// True for the wildcard address of either family. A name or an empty string parses as neither and
// gives false, so RelayTarget tests for empty itself.
bool IsUnspecified(const std::string& host) {
  in_addr v4 = {};
  in6_addr v6 = {};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

std::string AddressText(const sockaddr_storage* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof(text));
  } else if (address->ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// In host byte order. Another family gives 0, which can never match a known relay in FromRelay,
// since RelayTarget refuses port 0.
uint16_t AddressPort(const sockaddr_storage* address) {
  if (address->ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return 0;
}

}  // namespace

AsynUdpSocks5Socket::AsynUdpSocks5Socket(std::weak_ptr<IOLooper> looper, uint32_t family,
                                         const std::string& proxy_host, uint32_t proxy_port,
                                         const std::string& user_name, const std::string& password,
                                         std::shared_ptr<platform::SocketSystem> system)
    : system_(system ? system : platform::DefaultSocketSystem()),
      send_buffer_(kSendBufferSize),
      proxy_host_(proxy_host),
      proxy_port_(proxy_port) {
  // weak_from_this() yields nothing inside a constructor, so the callbacks are attached later, in
  // SetListener and Connect.
  control_ = std::make_shared<AsynTcpSocks5Socket>(AsynTcpSocks5Socket::kModeUdpAssociate, family,
                                                   looper, proxy_host, proxy_port, user_name,
                                                   password, system_);
  udp_ = std::make_shared<AsynBaseSocket>(1, family, looper, system_);
  ZOC_LOGI("AsynUdpSocks5Socket Construction %" PRIXPTR
           " |ufd:%d|tfd:%d|type:UDP|host:%s|port:%d|",
           reinterpret_cast<uintptr_t>(this), static_cast<int>(udp_->GetFd()), control_->GetFd(),
           proxy_host_.c_str(), static_cast<int>(proxy_port_));
}

AsynUdpSocks5Socket::~AsynUdpSocks5Socket() {
  Close();
  ZOC_LOGI("AsynUdpSocks5Socket Destruction %" PRIXPTR, reinterpret_cast<uintptr_t>(this));
}

void AsynUdpSocks5Socket::SetListener(std::weak_ptr<IAsynSocketListener> listener) {
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = std::move(listener);
  }
  control_->SetUdpInfoListener(weak_from_this());
}

// Hands out a strong reference and releases the mutex before the caller uses it: the listener
// stays alive during its callback and may call SetListener from there without a deadlock.
std::shared_ptr<IAsynSocketListener> AsynUdpSocks5Socket::CurrentListener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_.lock();
}

// True means that the handshake is under way, not that datagrams can flow; that news comes through
// OnConnect. On an association that is already usable, the listener is told again at once, on the
// calling thread.
bool AsynUdpSocks5Socket::Connect(const std::string& host, uint32_t port, int timeout_ms) {
  if (connected_.load()) {
    if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
      listener->OnConnect(udp_fd_.load(), true);
    }
    return true;
  }
  control_->SetListener(weak_from_this());
  // Without it the relay would never be heard of, and the association
  // never usable.
  control_->SetUdpInfoListener(weak_from_this());
  udp_->SetListener(weak_from_this());

  // The two descriptor checks make a second Connect during a pending handshake skip both steps
  // instead of opening more sockets.
  if (udp_fd_.load() < 0) {
    // Opens at once; its own connect report is not the association's.
    if (!udp_->Connect("", 0, timeout_ms)) {
      ZOC_LOGE("AsynUdpSocks5Socket connect udp socket failed|host:%s|port:%d|", host.c_str(),
               static_cast<int>(port));
      return false;
    }
    udp_fd_.store(static_cast<int>(udp_->GetFd()));
    // Readable only now that the socket is open; the control connection passes it on as the port
    // of the UDP ASSOCIATE.
    local_udp_port_.store(udp_->LocalPort());
  }
  if (control_fd_.load() < 0) {
    if (!control_->Connect("", local_udp_port_.load(), timeout_ms)) {
      // Undoes the first step, so that a later Connect starts from the beginning with a fresh
      // local port.
      udp_->Close();
      udp_fd_.store(-1);
      return false;
    }
    // The looper thread may report before this store is done, which is why OnConnect compares with
    // control_->GetFd() and not with this copy.
    control_fd_.store(control_->GetFd());
  }
  ZOC_LOGI("AsynUdpSocks5Socket connect do |ufd:%d|tfd:%d|host:%s|port:%d|local_udp_port_:%d|",
           udp_fd_.load(), control_fd_.load(), host.c_str(), static_cast<int>(port),
           static_cast<int>(local_udp_port_.load()));
  return true;
}

bool AsynUdpSocks5Socket::RelayTarget(std::string* host, uint32_t* port) {
  std::string relay_host;
  uint32_t relay_port = 0;
  {
    // Copied under the lock and used after it, so relay_mutex_ is not held while control_ is asked
    // for its address.
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_host = relay_host_;
    relay_port = relay_port_;
  }
  // Port 0 stands for "no relay known": it is the initial value and what Close puts back.
  if (relay_port == 0) return false;
  if (!relay_host.empty() && !IsUnspecified(relay_host)) {
    *host = relay_host;
  } else {
    // The address the control connection reached stands for the proxy: a
    // datagram needs it numeric, and the proxy host may be a name.
    *host = control_->ProxyAddress();
    if (host->empty()) *host = proxy_host_;
  }
  *port = relay_port;
  return !host->empty();
}

int64_t AsynUdpSocks5Socket::SendData(const uint8_t* data, size_t length,
                                      const sockaddr_storage* destination) {
  if (!connected_.load()) return -2;
  if (destination == nullptr ||
      (destination->ss_family != AF_INET && destination->ss_family != AF_INET6)) {
    ZOC_LOGE("AsynUdpSocks5Socket: SendData without an IP destination |ufd:%d|", udp_fd_.load());
    return -3;
  }
  const bool v4 = destination->ss_family == AF_INET;
  const size_t header = v4 ? kIPv4HeaderBytes : kIPv6HeaderBytes;
  // The header is subtracted from the constant rather than added to `length`, so a huge length
  // cannot wrap round. The largest payload is 6144 - 10 = 6134 bytes to an IPv4 destination and
  // 6144 - 22 = 6122 to an IPv6 one.
  if (length > kSendBufferSize - header) {
    ZOC_LOGE("AsynUdpSocks5Socket: SendData too large |ufd:%d|size:%zu|limit:%zu|", udp_fd_.load(),
             length, kSendBufferSize - header);
    return -3;
  }

  std::string target;
  uint32_t relay_port = 0;
  // Can fail even after the connected_ check above, because a Close on another thread may clear
  // the relay in between.
  if (!RelayTarget(&target, &relay_port)) {
    if (g_not_connected_log.Allow()) {
      ZOC_LOGE("AsynUdpSocks5Socket: SendData error, socks5 not connect");
    }
    return -2;
  }

  // Held until SendTo returns: all senders build their datagram in the same buffer, and a second
  // one would overwrite the first before it went out.
  std::lock_guard<std::mutex> lock(send_mutex_);
  uint8_t* out = send_buffer_.data();
  out[0] = 0x00;
  out[1] = 0x00;
  // Fragment number 0 marks a datagram that stands alone.
  out[2] = 0x00;
  uint16_t port_network = 0;
  if (v4) {
    const auto* to = reinterpret_cast<const sockaddr_in*>(destination);
    out[3] = kAsynUdpSocks5SocketAddressIPv4;
    std::memcpy(out + kAddressOffset, &to->sin_addr, 4);
    // Already in network byte order in the sockaddr, as the header wants it, so it is copied
    // without conversion.
    port_network = to->sin_port;
  } else {
    const auto* to = reinterpret_cast<const sockaddr_in6*>(destination);
    out[3] = kAsynUdpSocks5SocketAddressIPv6;
    std::memcpy(out + kAddressOffset, &to->sin6_addr, 16);
    port_network = to->sin6_port;
  }
  std::memcpy(out + header - 2, &port_network, 2);
  // With an empty payload `data` may be null, which memcpy must not be given; the header then goes
  // out alone.
  if (length > 0) std::memcpy(out + header, data, length);

  const int64_t sent = udp_->SendTo(out, header + length, target, static_cast<uint16_t>(relay_port));
  // The count includes the header: 100 payload bytes to an IPv4 destination that go out whole
  // return 110.
  if (sent > 0) return sent;
  if (g_send_to_log.Allow()) {
    ZOC_LOGI("AsynUdpSocks5Socket: SendData to |ufd:%d|tfd:%d|proxy.ip:%s|proxy.port:%d|"
             "server.ip:%s|server.port:%d|",
             udp_fd_.load(), control_fd_.load(), proxy_host_.c_str(), static_cast<int>(relay_port),
             AddressText(destination).c_str(), static_cast<int>(AddressPort(destination)));
  }
  return sent;
}

bool AsynUdpSocks5Socket::Close() {
  const int ufd = udp_fd_.load();
  const int tfd = control_fd_.load();
  if (ufd >= 0 || tfd >= 0) ZOC_LOGI("AsynUdpSocks5Socket Close |ufd:%d|tfd:%d|", ufd, tfd);
  // Asks the sockets themselves, not the stored copies, so a socket that Connect has opened but
  // not yet recorded is closed too. A repeated call finds nothing open and only resets the state
  // again.
  if (control_->GetFd() >= 0) control_->Close();
  if (udp_->GetFd() >= 0) udp_->Close();
  connected_.store(false);
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    // A relay left over from this association would let the next OnConnect pass as usable before
    // the proxy had named a new one.
    relay_port_ = 0;
    relay_host_.clear();
  }
  udp_fd_.store(-1);
  control_fd_.store(-1);
  return true;
}

void AsynUdpSocks5Socket::OnConnect(int socketId, bool success) {
  // The UDP socket's own report comes with its descriptor and is not ours.
  if (socketId < 0 || socketId != control_->GetFd()) return;
  std::string relay_host;
  uint32_t relay_port = 0;
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_host = relay_host_;
    relay_port = relay_port_;
  }
  const bool connected = success && control_->Connected();
  // A finished handshake is not enough: without a relay port no datagram could be addressed.
  const bool usable = connected && relay_port != 0;
  connected_.store(usable);
  ZOC_LOGI("AsynUdpSocks5Socket OnConnect |ufd:%d|tfd:%d|connected:%d|udp_ip:%s|udp_port:%d|"
           "bSuccess:%d|bConnect:%d|",
           udp_fd_.load(), socketId, connected ? 1 : 0, relay_host.c_str(),
           static_cast<int>(relay_port), success ? 1 : 0, usable ? 1 : 0);
  // Comes before the report, so that a listener hearing of the failure finds both sockets closed
  // and may call Connect again from the callback.
  if (!usable) Close();
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnConnect(socketId, usable);
  }
}

// No datagram is kept for later, as SendData returns a failure to its caller, so there is nothing
// to resume here.
void AsynUdpSocks5Socket::OnSendEvent(int /*socketId*/) {}

// Port and address must both match. Addresses are compared in binary form, so different spellings
// of one IPv6 address are equal, but the relay host has to be numeric and of the sender's family.
bool AsynUdpSocks5Socket::FromRelay(const sockaddr_storage* from) {
  std::string host;
  uint32_t port = 0;
  if (from == nullptr || !RelayTarget(&host, &port)) return false;
  if (AddressPort(from) != port) return false;
  if (from->ss_family == AF_INET) {
    in_addr relay = {};
    return inet_pton(AF_INET, host.c_str(), &relay) == 1 &&
           reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr == relay.s_addr;
  }
  if (from->ss_family == AF_INET6) {
    in6_addr relay = {};
    return inet_pton(AF_INET6, host.c_str(), &relay) == 1 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr, &relay,
                       sizeof(relay)) == 0;
  }
  return false;
}

void AsynUdpSocks5Socket::OnRecvData(int socketId, const uint8_t* data, int64_t length,
                                     const sockaddr_storage* from) {
  const int ufd = udp_fd_.load();
  if (socketId < 0 || socketId != ufd) return;
  // The length test keeps the reads of the type byte and of an IPv4 header within the buffer, and
  // FromRelay turns away a null `from`, which is dereferenced below.
  if (length < static_cast<int64_t>(kIPv4HeaderBytes) || !FromRelay(from)) {
    // Anyone can send to our port; only the relay's datagrams are real, and
    // they carry at least a header.
    if (g_dropped_log.Allow()) {
      ZOC_LOGI("AsynUdpSocks5Socket: dropped datagram not from the relay or short |ufd:%d|"
               "size:%d|from:%s|port:%d|",
               ufd, static_cast<int>(length), from ? AddressText(from).c_str() : "",
               from ? static_cast<int>(AddressPort(from)) : 0);
    }
    return;
  }

  const uint8_t* payload = data;
  int64_t payload_length = length;
  sockaddr_storage sender = *from;
  const uint8_t atyp = data[3];
  if (atyp == kAsynUdpSocks5SocketAddressIPv4) {
    // Built anew because the original sender's family can differ from the relay's: an IPv4 relay
    // may forward a datagram from an IPv6 host.
    sender = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sender);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, data + kAddressOffset, 4);
    std::memcpy(&v4->sin_port, data + kIPv4HeaderBytes - 2, 2);
    payload += kIPv4HeaderBytes;
    // A datagram of exactly 10 bytes leaves 0, and the listener still gets it as an empty payload.
    payload_length -= static_cast<int64_t>(kIPv4HeaderBytes);
  } else if (atyp == kAsynUdpSocks5SocketAddressIPv6 && length >= static_cast<int64_t>(kIPv6HeaderBytes)) {
    sender = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sender);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, data + kAddressOffset, 16);
    std::memcpy(&v6->sin6_port, data + kIPv6HeaderBytes - 2, 2);
    payload += kIPv6HeaderBytes;
    payload_length -= static_cast<int64_t>(kIPv6HeaderBytes);
  } else if (g_recv_internal_log.Allow()) {
    ZOC_LOGE("AsynUdpSocks5Socket: RecvBuffInternal error");
  }
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnRecvData(ufd, payload, payload_length, &sender);
  }
}

void AsynUdpSocks5Socket::OnClose(int socketId, int errCode) {
  // Read before Close resets it to -1. The listener is given the UDP descriptor whichever of the
  // two sockets ended.
  const int ufd = udp_fd_.load();
  ZOC_LOGI("AsynUdpSocks5Socket OnClose  |ufd:%d|tfd:%d|socketId:%d|errCode:%d|", ufd,
           control_fd_.load(), socketId, errCode);
  Close();
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnClose(ufd, errCode);
  }
}

// Only records the relay; connected_ stays as it is until OnConnect. An empty or wildcard host is
// kept as given and replaced in RelayTarget at each use.
void AsynUdpSocks5Socket::OnReceiveUDPServerInfo(const std::string& host, uint32_t port) {
  ZOC_LOGI("AsynUdpSocks5Socket OnUdpServerInfo |ufd:%d|tfd:%d|udp_ip:%s|udp_port:%d", udp_fd_.load(),
           control_fd_.load(), host.c_str(), static_cast<int>(port));
  std::lock_guard<std::mutex> lock(relay_mutex_);
  relay_host_ = host;
  relay_port_ = port;
}

}  // namespace zomirel
