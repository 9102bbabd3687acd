/*
 * Carries one descriptor from opening through connect and transfer to close, turning looper events
 * and errno values into listener calls and small negative codes. Connect works out the peer, opens
 * a descriptor if none is left and registers it with the looper, whose events then reach the
 * Handle methods. Descriptor, state, connected flag and generation are atomics shared between the
 * looper thread and callers. Since a listener may close the socket from inside a callback,
 * handlers with work left afterwards compare the stored descriptor with the one they began with. A
 * descriptor is given up through ReleaseDescriptor, which picks the thread that closes it.
 */
#include "basic/socket/asyn_socket_base.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <system_error>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

constexpr const char* kOwnLooperName = "AsynBaseSocketThread";
constexpr socklen_t kIPv4AddressLength = sizeof(sockaddr_in);
constexpr socklen_t kIPv6AddressLength = sizeof(sockaddr_in6);
// Receive errors are logged at most once per this many ms, across sockets.
constexpr uint64_t kAsynSocketBaseRecvErrorLogIntervalMs = 5001;
// The thread that wins the compare-exchange on this mark in RecvData writes the line; the others
// stay silent.
std::atomic<uint64_t> g_last_recv_error_log_ms{0};

// Gives an empty string for any family but IPv4 and IPv6, so a peer that Connect has not yet set
// reads as empty. INET6_ADDRSTRLEN holds the longest text of either family with its terminator.
std::string NumericHost(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) return "";
    return text;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) return "";
    return text;
  }
  return "";
}

// Ports are stored in network byte order: 8080 lies in memory as the bytes 1F 90 and comes back as
// 8080. An unknown family gives 0.
uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? kIPv6AddressLength : kIPv4AddressLength;
}

}  // namespace

// A failed open is only logged here; the descriptor stays -1 and Connect tries again. Registration
// has to wait for Connect, because weak_from_this is still empty while the constructor runs.
AsynBaseSocket::AsynBaseSocket(uint32_t type, uint32_t family, std::weak_ptr<IOLooper> looper,
                               std::shared_ptr<platform::SocketSystem> system)
    : system_(system ? std::move(system) : platform::DefaultSocketSystem()),
      type_(type),
      looper_(std::move(looper)),
      family_(family) {
  const bool created = NewSocket(family);
  const bool nonblocking = created && MakeNonblocking();
  ZOC_LOGI("AsynBaseSocket Construction:%" PRIXPTR " |bNewRet:%d|bNoblockRet:%d|fd:%d|type:%s|",
           reinterpret_cast<uintptr_t>(this), created, nonblocking, fd_.load(), TypeName());
  // An empty reference counts as expired too. The strong reference kept here holds the private
  // looper alive, while the rest of the code goes through the weak one in both cases.
  if (looper_.expired()) {
    own_looper_ = std::make_shared<IOLooper>(kOwnLooperName, true);
    own_looper_->Start();
    looper_ = own_looper_;
  }
}

AsynBaseSocket::~AsynBaseSocket() {
  // The looper's registry holds this socket only weakly; its entry is dropped
  // and the descriptor closed on the looper thread, after whatever the loop
  // still has queued for that number.
  ReleaseDescriptor(registered_.exchange(false));
  // Stopped only after the release above, which needs a running looper to take its task.
  if (own_looper_) own_looper_->Stop();
  ZOC_LOGI("AsynBaseSocket Destruction %" PRIXPTR, reinterpret_cast<uintptr_t>(this));
}

// Gives up the current descriptor, then opens one for `family`: type 0 makes a stream socket, any
// other value a datagram socket. Refused options do not fail the call; only a failed open does.
bool AsynBaseSocket::NewSocket(uint32_t family) {
  CloseSocket();
  const int fd = system_->OpenSocket(static_cast<int>(family), type_ == 0 ? SOCK_STREAM : SOCK_DGRAM);
  ZOC_LOGI("AsynBaseSocket NewSocket done|fd:%d|error:%d|", fd, fd < 0 ? errno : 0);
  if (fd < 0) return false;

  // 1 MiB to receive and 512 KiB to send. They are set before connecting because TCP settles its
  // window scale in the handshake, and a buffer enlarged later may not be fully used.
  const int32_t recv_size = kRecvBufferSize;
  const int32_t send_size = kSendBufferSize;
  system_->SetOption(fd, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof(recv_size));
  system_->SetOption(fd, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof(send_size));
  // The system may cap (and count differently) what was asked for.
  int32_t got_recv = -1, got_send = -1;
  // The length is both input and output, so it is set again before the second query. A logged size
  // of -1 means the query failed.
  socklen_t length = sizeof(got_recv);
  if (system_->GetOption(fd, SOL_SOCKET, SO_RCVBUF, &got_recv, &length) != 0) got_recv = -1;
  length = sizeof(got_send);
  if (system_->GetOption(fd, SOL_SOCKET, SO_SNDBUF, &got_send, &length) != 0) got_send = -1;
  ZOC_LOGI("AsynBaseSocket NewSocket buffer size|fd:%d|rcvbuf:%d|sndbuf:%d|", fd, got_recv, got_send);

  const int32_t on = 1, off = 0;
  if (type_ != 0) {
    // Port 0 lets the system pick a free port, so LocalPort has an answer before the first
    // datagram is sent.
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    // An IPv6 descriptor refuses this and is bound by its first send.
    system_->Bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
  } else {
    // Without this, small writes could be held back until earlier data is acknowledged.
    system_->SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    system_->SetOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  system_->SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof(off));

  // The descriptor is stored last: a thread that loads the new number also sees the family and
  // generation that belong to it.
  family_.store(family);
  generation_.fetch_add(1);
  fd_.store(fd, std::memory_order_release);
  return true;
}

bool AsynBaseSocket::MakeNonblocking() {
  const int fd = fd_.load();
  if (system_->SetNonBlocking(fd, true) != 0) {
    ZOC_LOGE("AsynBaseSocket socket make nonblocking failed|fd:%d|error:%d", fd, errno);
    return false;
  }
  // Passed with every send and receive call, in addition to the descriptor's own non-blocking
  // mode.
  io_flags_.store(platform::SocketSystem::DontWaitFlag());
  return true;
}

// An empty list stands for every failure: no host, port 0 or a resolver error, after which a
// partial list is dropped. The lookup runs on the thread that called Connect.
std::vector<platform::ResolvedAddress> AsynBaseSocket::GetAddrInfo(const std::string& host,
                                                                   uint16_t port) {
  std::vector<platform::ResolvedAddress> results;
  if (host.empty() || port == 0) return results;
  std::string error_text;
  if (system_->Resolve(host, port, &results, &error_text) != 0) {
    ZOC_LOGE("GetAddrInfo failed|info:%s", error_text.c_str());
    results.clear();
  }
  return results;
}

bool AsynBaseSocket::ParseNumericHost(const std::string& host, uint16_t port,
                                      sockaddr_storage* out) {
  *out = {};
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  return true;
}

// Follows the socket's family, not the destination's, so an address handed to SendData must be of
// the socket's own family. SendTo builds its address that way.
socklen_t AsynBaseSocket::AddressLengthForFamily() const {
  return family_.load() == AF_INET ? kIPv4AddressLength : kIPv6AddressLength;
}

// An empty host reuses the peer of an earlier Connect. For TCP, true means only that an attempt is
// under way and the outcome comes through OnConnect; for UDP the listener has normally been told
// before the return.
bool AsynBaseSocket::Connect(const std::string& host, uint16_t port, int timeout_ms) {
  if (!host.empty()) {
    sockaddr_storage peer = {};
    if (type_ != 0) {
      // Datagram peers are numeric; a name would leave a zero address behind.
      if (!ParseNumericHost(host, port, &peer)) {
        ZOC_LOGE("AsynBaseSocket socket connect invalid address|host:%s|port:%d|type:%s|",
                 host.c_str(), port, TypeName());
        return false;
      }
    } else {
      // Only the first resolved address is used; there is no fallback to the others.
      std::vector<platform::ResolvedAddress> results = GetAddrInfo(host, port);
      if (results.empty()) {
        ZOC_LOGE("GetAddrInfo failed! host:%s, port:%d", host.c_str(), port);
        return false;
      }
      if (results.front().family == AF_UNSPEC) {
        ZOC_LOGE("GetAddrInfo failed with AF_UNSPEC family! host:%s, port:%d", host.c_str(), port);
        return false;
      }
      // Bounded by the smaller of the two sizes; the rest of the storage stays zero.
      memcpy(&peer, &results.front().address,
             std::min<size_t>(results.front().length, sizeof(peer)));
      peer.ss_family = static_cast<sa_family_t>(results.front().family);
    }
    peer_ = peer;
    const uint32_t new_family = peer.ss_family;
    // A descriptor belongs to one family. When an IPv4 socket gets an IPv6 peer, Close leaves the
    // descriptor at -1, and the step below opens a new one with the family stored here.
    if (new_family != family_.load()) {
      Close();
      family_.store(new_family);
    }
  }

  if (fd_.load() == -1) {
    if (NewSocket(family_.load())) MakeNonblocking();
  }
  const int fd = fd_.load();
  if (fd < 0) {
    // Nothing could carry the connection; saying otherwise would leave the
    // owner waiting for events that never come.
    ZOC_LOGE("AsynBaseSocket socket connect without descriptor|type:%s|ip:%s|port:%d|", TypeName(),
             RemoteHost().c_str(), RemotePort());
    return false;
  }

  // A second Connect on a connected socket keeps its descriptor and only repeats the notification,
  // posted so that it comes on the looper thread.
  if (connected_.load()) {
    state_.store(kStateConnected);
    ZOC_LOGE("AsynBaseSocket socket connect status error |fd:%d|type:%s|connected_:%d|ip:%s|port:%d|",
             fd, TypeName(), 1, RemoteHost().c_str(), RemotePort());
    DoOnConnect();
    return true;
  }

  if (type_ == 0) {
    // State and time-out are in place, and the descriptor is registered only
    // once the connect is under way: the loop may see its outcome at once,
    // and an unconnected stream socket reads as hung up.
    CancelTimeoutTask();
    state_.store(kStateConnecting);
    // A time-out of zero or less sets no timer, and the attempt then ends only by an event or a
    // Close.
    if (timeout_ms >= 1) {
      if (std::shared_ptr<IOLooper> looper = looper_.lock()) {
        // The weak reference keeps a pending timer from holding the socket alive. The task is
        // periodic, so it has to cancel itself once it has fired or found the socket gone.
        std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
        const int32_t id = looper->PostPeriodTask(
            ZOC_FROM_HERE, timeout_ms,
            [weak] {
              if (std::shared_ptr<AsynBaseSocket> self = weak.lock()) {
                self->OnConnectTimeout();
              } else if (std::shared_ptr<IOLooper> current = IOLooperManager::GetCurrent()) {
                current->CancelCurrentPeriodTask();
              }
            },
            true);
        // Zero stands for "no timer", which CancelTimeoutTask relies on.
        timeout_task_.store(id > 0 ? id : 0);
      }
    }
    // The result is only logged: a non-blocking connect normally returns with EINPROGRESS, and the
    // outcome arrives later as an event.
    const int rc = system_->Connect(fd, reinterpret_cast<const sockaddr*>(&peer_), LengthOf(peer_));
    ZOC_LOGI("AsynBaseSocket socket connect do|fd:%d|type:%s|nRet:%d|ip:%s|port:%d|", fd,
             TypeName(), rc == 0 ? 1 : 0, RemoteHost().c_str(), RemotePort());
    Register();
    return true;
  }

  // UDP makes no system connect. The peer is merely remembered and passed with each send, so
  // datagrams from other senders are received as well.
  Register();
  state_.store(kStateConnected);
  bool connected = true;
  if (peer_.ss_family == AF_INET &&
      reinterpret_cast<const sockaddr_in*>(&peer_)->sin_addr.s_addr == htonl(INADDR_BROADCAST)) {
    const int32_t on = 1;
    connected = system_->SetOption(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0;
  }
  connected_.store(connected);
  NotifyConnect(fd, connected);
  ZOC_LOGI("AsynBaseSocket socket connect do |fd:%d|type:%s|connected_:%d|ip:%s|port:%d|", fd,
           TypeName(), connected ? 1 : 0, RemoteHost().c_str(), RemotePort());
  return true;
}

void AsynBaseSocket::Register() {
  // Marked first: the looper may serve the socket, and its owner close it,
  // before AddIODispatcher returns; a Close that saw "unregistered" would
  // leave the looper's entry behind for the next socket with this number.
  if (registered_.exchange(true)) return;
  if (std::shared_ptr<IOLooper> looper = looper_.lock()) {
    // A stream also waits for writability, which is how a finished connect shows itself; a
    // datagram socket needs only reads at first.
    ChangeFlagsOnLooper(type_ == 0 ? (kZoIOEventRead | kZoIOEventWrite) : kZoIOEventRead, 0);
    looper->AddIODispatcher(weak_from_this());
  }
}

void AsynBaseSocket::OnConnectTimeout() {
  // Read before Close resets it, since the listener is to get the number the attempt had.
  const int fd = fd_.load();
  ZOC_LOGE("AsynBaseSocket socket connect timeout|fd:%d|type:%s|", fd, TypeName());
  // Cleared first, so that the Close below does not cancel by id the task that is running now;
  // that one is ended as the current task.
  timeout_task_.store(0);
  if (std::shared_ptr<IOLooper> looper = looper_.lock()) looper->CancelCurrentPeriodTask();
  // The half-open descriptor goes too: a later Connect on it would only get
  // EALREADY. The next Connect makes a fresh one.
  Close();
  NotifyConnect(fd, false);
}

// Descriptor and flag are read when the task runs, not when it is posted: after a Close in
// between, the listener gets -1 and false.
void AsynBaseSocket::DoOnConnect() {
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (!looper) return;
  std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
  looper->PostTask(ZOC_FROM_HERE, [weak] {
    if (std::shared_ptr<AsynBaseSocket> self = weak.lock()) {
      self->NotifyConnect(self->fd_.load(), self->connected_.load());
    }
  });
}

void AsynBaseSocket::ChangeFlagsOnLooper(uint32_t add, uint32_t remove) {
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (!looper) return;
  std::weak_ptr<AsynBaseSocket> weak = weak_from_this();
  // Taken now and compared when the task runs, which may be after a close or reconnect.
  const uint32_t generation = generation_.load();
  looper->RunOrPostTask(ZOC_FROM_HERE, [weak, generation, add, remove] {
    std::shared_ptr<AsynBaseSocket> self = weak.lock();
    if (!self) return;
    // For a descriptor closed since, only the bits change: the system forgot
    // its registration, and the number may be a new descriptor's already.
    const bool same = self->generation_.load() == generation;
    if (add != 0) self->AddEventFlag(add, same);
    if (remove != 0) self->RemoveEventFlag(remove, same);
  });
}

// -1 is an interrupted call and -2 one that would block; both leave the connection usable. -4 is a
// reset by the peer and -3 anything else, EPIPE for instance.
int64_t AsynBaseSocket::MapError(int err) {
  switch (err) {
    case EINTR:
      return -1;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // On Linux both names have the same value, and a second label for it would not compile.
    case EWOULDBLOCK:
#endif
      return -2;
    case ECONNRESET:
      return -4;
    default:
      return -3;
  }
}

// A stream may take fewer bytes than asked, and the caller keeps the rest. An unconnected socket
// answers -2 just as a full buffer does; if a TCP connect is still under way, OnSendEvent follows
// its success.
int64_t AsynBaseSocket::SendData(const uint8_t* data, size_t length,
                                 const sockaddr_storage* destination) {
  if (!connected_.load()) return -2;
  const int fd = fd_.load();
  ssize_t sent;
  if (type_ != 0) {
    const sockaddr_storage* to = destination != nullptr ? destination : &peer_;
    sent = system_->SendTo(fd, data, length, io_flags_.load(), reinterpret_cast<const sockaddr*>(to),
                           AddressLengthForFamily());
  } else {
    sent = system_->Send(fd, data, length, io_flags_.load());
  }
  if (sent >= 0) return sent;

  // Saved because the steps below may change errno, and put back so that GetLastError still gives
  // the cause of the failure.
  const int err = errno;
  const int64_t code = MapError(err);
  // Only a stream waits for a write event or loses its connected flag here. A failed datagram says
  // nothing about the next one, so the UDP socket stays as it was.
  if (type_ == 0) {
    if (code == -1 || code == -2) {
      // Ask for a write event; OnSendEvent tells the owner to send again.
      ChangeFlagsOnLooper(kZoIOEventWrite, 0);
    } else {
      connected_.store(false);
    }
  }
  errno = err;
  return code;
}

int64_t AsynBaseSocket::SendTo(const uint8_t* data, size_t length, const std::string& host,
                               uint16_t port) {
  sockaddr_storage destination = {};
  const uint32_t family = family_.load();
  bool parsed = false;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&destination);
    parsed = inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&destination);
    parsed = inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  }
  if (!parsed) {
    ZOC_LOGE("AsynBaseSocket socket send invalid address|fd:%d|host:%s|port:%d|", fd_.load(),
             host.c_str(), port);
    return -3;
  }
  return SendData(data, length, &destination);
}

// Zero is ambiguous: the end of a TCP stream, or an empty datagram. HandleReadEvent tells them
// apart by type.
int64_t AsynBaseSocket::RecvData(uint8_t* buffer, size_t length, sockaddr_storage* from) {
  if (!connected_.load()) return -2;
  const int fd = fd_.load();
  ssize_t received;
  if (type_ != 0) {
    const uint32_t family = family_.load();
    socklen_t address_length = kIPv4AddressLength;
    if (family == AF_INET6) {
      address_length = kIPv6AddressLength;
    } else if (family != AF_INET) {
      ZOC_LOGE("AsynBaseSocket: unknown address family with %d", static_cast<int>(family));
    }
    sockaddr_storage* sender = from != nullptr ? from : &last_source_;
    received = system_->RecvFrom(fd, buffer, length, io_flags_.load(),
                                 reinterpret_cast<sockaddr*>(sender), &address_length);
  } else {
    received = system_->Recv(fd, buffer, length, io_flags_.load());
  }
  if (received >= 0) return received;

  const int err = errno;
  const int64_t code = MapError(err);
  // Reading until nothing is left normally ends this way, so it is not logged as an error.
  if (code == -2) return code;
  if (type_ == 0 && (code == -3 || code == -4)) connected_.store(false);
  const uint64_t now = zof_gettickcount();
  // With the last line at 10000, an error at 15000 is skipped (5000 ms) and one at 15001 is
  // logged. A clock reading behind the mark wraps to a huge difference and is logged too.
  uint64_t last = g_last_recv_error_log_ms.load();
  if (now - last >= kAsynSocketBaseRecvErrorLogIntervalMs &&
      g_last_recv_error_log_ms.compare_exchange_strong(last, now)) {
    ZOC_LOGI("AsynBaseSocket socket recv packet error|fd:%d|type:%s|error:%d|result_err:%d|", fd,
             TypeName(), err, static_cast<int>(code));
  }
  errno = err;
  return code;
}

// Reads until the system has no more, an error comes or the stream ends. 150000 waiting bytes may
// reach the owner as 65536, 65536 and 18928. The buffer is made at the first read and kept for the
// socket's life.
void AsynBaseSocket::HandleReadEvent() {
  if (!read_buffer_) {
    read_buffer_.reset(new (std::nothrow) uint8_t[kReadBufferSize]);
    if (!read_buffer_) {
      ZOC_LOGE("AsynBaseSocket: alloc buffer failed  |fd:%d|type:%s|", fd_.load(), TypeName());
      return;
    }
  }
  const int fd = fd_.load();
  if (fd < 0) return;

  int64_t result;
  for (;;) {
    // Zeroed on each round; a stream receive never fills it, which gives the owner the all-zero
    // sender.
    sockaddr_storage sender = {};
    result = RecvData(read_buffer_.get(), kReadBufferSize, &sender);
    if (result > 0) {
      NotifyRecv(fd, read_buffer_.get(), result, &sender);
      // The owner closed (or replaced) the descriptor in its callback.
      if (fd_.load() != fd) return;
      continue;
    }
    // An empty datagram is a datagram, not the end of anything.
    if (result == 0 && type_ != 0) continue;
    break;
  }

  if (result == -1 || result == -2) return;
  // The owner's codes differ from RecvData's: an error, even a reset that RecvData reports as -4,
  // becomes -3, and -4 is kept for the orderly end below. Close comes before the notification, so
  // the owner may Connect again from inside OnClose.
  if (result == -3 || result == -4) {
    ZOC_LOGE("AsynBaseSocket HandleReadEvent error|fd:%d|type:%s|recvBytes:%d|", fd, TypeName(),
             static_cast<int>(result));
    Close();
    NotifyClose(fd, -3);
    return;
  }
  ZOC_LOGE("AsynBaseSocket HandleReadEvent socket passive close|fd:%d|type:%s|", fd, TypeName());
  Close();
  NotifyClose(fd, -4);
}

// The first write event during a connect means that it succeeded. State and flag are set before
// the notification, so the owner can already send from OnConnect.
void AsynBaseSocket::HandleWriteEvent() {
  const int fd = fd_.load();
  if (state_.load() == kStateConnecting && type_ == 0 && fd > 0) {
    CancelTimeoutTask();
    connected_.store(true);
    state_.store(kStateConnected);
    ZOC_LOGI("AsynBaseSocket::HandleWriteEvent-HandleConnectEvent |fd:%d|type:%s|connected_:%d|", fd,
             TypeName(), 1);
    NotifyConnect(fd, true);
  }
  // The owner may have closed or replaced the descriptor in OnConnect.
  if (connected_.load() && fd_.load() == fd) {
    // An idle socket is nearly always writable, so the interest is dropped until a send asks for
    // it again. This precedes the callback: a send made there may set the flag anew, and removing
    // it afterwards would lose that wake-up.
    RemoveEventFlag(kZoIOEventWrite, true);
    NotifySendEvent(fd);
  }
}

// A failure while connecting gives two calls, OnConnect with false and then OnClose with -3,
// unless the owner closes or replaces the descriptor in the first.
void AsynBaseSocket::HandleError(int32_t error) {
  const int fd = fd_.load();
  if (fd < 0) return;
  ZOC_LOGE("AsynBaseSocket::HandleError |fd:%d|type:%s|err:%d", fd, TypeName(), error);
  if (type_ == 0 && state_.load() == kStateConnecting) {
    CancelTimeoutTask();
    ZOC_LOGI("AsynBaseSocket::HandleError-HandleConnectEvent |fd:%d|type:%s|err:%d", fd, TypeName(),
             error);
    connected_.store(false);
    state_.store(kStateIdle);
    NotifyConnect(fd, false);
    if (fd_.load() != fd) return;
  }
  Close();
  NotifyClose(fd, -3);
}

void AsynBaseSocket::HandleEof() {
  const int fd = fd_.load();
  if (fd < 0) return;
  ZOC_LOGE("AsynBaseSocket::HandleEof |fd:%d|type:%s|", fd, TypeName());
  if (type_ == 0 && state_.load() == kStateConnecting) {
    NotifyConnect(fd, false);
    if (fd_.load() != fd) return;
  } else if (connected_.load()) {
    // What arrived with the end is read first: a reply followed by a close
    // must reach the owner. The read reports the close when it meets it.
    HandleReadEvent();
    // The read has usually closed the socket itself and reported it, leaving -1 here; going on
    // would report the close twice.
    if (fd_.load() != fd) return;
  }
  Close();
  NotifyClose(fd, -3);
}

// Without a descriptor only the timer, flag and state are reset, so a repeated Close is harmless.
// Exchanging the registration mark lets just one caller take the socket out of the looper.
bool AsynBaseSocket::Close() {
  const int fd = fd_.load();
  if (fd < 0) {
    CancelTimeoutTask();
    connected_.store(false);
    state_.store(kStateIdle);
    return true;
  }
  ZOC_LOGI("AsynBaseSocket::Close done |fd:%d|type:%s|", fd, TypeName());
  return ReleaseDescriptor(registered_.exchange(false));
}

// Closes on the calling thread without leaving the looper. It serves NewSocket, which runs only in
// the constructor or once Connect has found no descriptor, so nothing is registered then.
bool AsynBaseSocket::CloseSocket() { return ReleaseDescriptor(false); }

bool AsynBaseSocket::ReleaseDescriptor(bool registered) {
  CancelTimeoutTask();
  connected_.store(false);
  // Cleared before the close: from here on nothing reads the old number from
  // this socket, and flag changes still queued for it change only the bits.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  // Releasing and opening both advance the number. After construction it is 2; a Close makes it 3,
  // so a flag change queued under 2 no longer matches.
  generation_.fetch_add(1);
  state_.store(kStateIdle);
  if (fd < 0) return true;

  // The closure owns the socket system and a copy of the number, not this object, which may be
  // gone before the task runs.
  std::shared_ptr<platform::SocketSystem> system = system_;
  auto close_fd = [system, fd] {
    ZOC_LOGI("AsynBaseSocket socket close done|fd:%d|", fd);
    if (system->CloseSocket(fd) != 0) {
      // The number is released all the same: keeping it would close
      // someone else's descriptor later.
      ZOC_LOGE("AsynBaseSocket socket close failed|fd:%d|error:%d", fd, errno);
      return false;
    }
    return true;
  };
  std::shared_ptr<IOLooper> looper = registered ? looper_.lock() : nullptr;
  if (!looper || !looper->IsRunning()) return close_fd();
  // On the looper thread no event can be served at the same time, so leaving and closing can
  // follow each other directly.
  if (looper->IsCurrentThread()) {
    looper->RemoveIODispatcher(weak_from_this(), fd);
    return close_fd();
  }
  // The loop may be serving this descriptor right now, or hold events for it:
  // leaving the looper and closing happen in one task there, so the number
  // cannot come back from socket() while that work is still queued. Once
  // only: should the loop end before the task runs, the close happens here.
  auto once = std::make_shared<std::atomic<bool>>(false);
  looper->RemoveIODispatcher(weak_from_this(), fd, [once, close_fd] {
    if (!once->exchange(true)) close_fd();
  });
  // The loop may have stopped after the first check. Whichever side sets the mark first closes the
  // descriptor, so it is closed only once.
  if (!looper->IsRunning() && !once->exchange(true)) return close_fd();
  return true;
}

// The exchange hands the id to a single caller, so two threads closing together do not cancel it
// twice.
void AsynBaseSocket::CancelTimeoutTask() {
  const int32_t id = timeout_task_.exchange(0);
  if (id <= 0) return;
  if (std::shared_ptr<IOLooper> looper = looper_.lock()) looper->CancelPeriodTask(id);
}

void AsynBaseSocket::SetListener(std::weak_ptr<IAsynSocketListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

// The strong reference keeps the listener alive through the callback. The mutex is released before
// that call, so a listener may use SetListener from inside it without a deadlock.
std::shared_ptr<IAsynSocketListener> AsynBaseSocket::CurrentListener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_.lock();
}

void AsynBaseSocket::NotifyConnect(int fd, bool success) {
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnConnect(fd, success);
  }
}

void AsynBaseSocket::NotifySendEvent(int fd) {
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) listener->OnSendEvent(fd);
}

void AsynBaseSocket::NotifyRecv(int fd, const uint8_t* data, int64_t length,
                                const sockaddr_storage* from) {
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnRecvData(fd, data, length, from);
  }
}

void AsynBaseSocket::NotifyClose(int fd, int code) {
  if (std::shared_ptr<IAsynSocketListener> listener = CurrentListener()) {
    listener->OnClose(fd, code);
  }
}

// errno belongs to the calling thread, so ask on the thread where the call failed, before anything
// else can change it.
int32_t AsynBaseSocket::GetLastError() { return errno; }

std::string AsynBaseSocket::GetLastErrorString() {
  const int err = errno;
  return std::system_category().message(err);
}

std::string AsynBaseSocket::RemoteHost() { return NumericHost(peer_); }

uint16_t AsynBaseSocket::RemotePort() { return PortOf(peer_); }

std::string AsynBaseSocket::LocalHost() {
  const int fd = fd_.load();
  sockaddr_storage local = {};
  socklen_t length = sizeof(local);
  if (system_->GetLocalName(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ZOC_LOGE("AsynBaseSocket socket get local host failed|fd:%d|error:%d", fd, errno);
    return "";
  }
  return NumericHost(local);
}

uint16_t AsynBaseSocket::LocalPort() {
  const int fd = fd_.load();
  sockaddr_storage local = {};
  socklen_t length = sizeof(local);
  if (system_->GetLocalName(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ZOC_LOGE("AsynBaseSocket socket get local port failed|fd:%d|error:%d", fd, errno);
    return 0;
  }
  return PortOf(local);
}

// Linux reports twice the size that was set, so 524288 can read back as 1048576 unless it was
// capped. A failed query leaves the stored value alone.
int64_t AsynBaseSocket::GetSendBufferSize() {
  int32_t size = 0;
  socklen_t length = sizeof(size);
  if (system_->GetOption(fd_.load(), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return -1;
  send_buffer_size_ = size;
  return size;
}

int64_t AsynBaseSocket::GetRecvBufferSize() {
  int32_t size = 0;
  socklen_t length = sizeof(size);
  if (system_->GetOption(fd_.load(), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
  recv_buffer_size_ = size;
  return size;
}

// A failed query looks the same as an empty queue.
int64_t AsynBaseSocket::GetPendingSendBytes() {
  int bytes = 0;
  if (system_->PendingSendBytes(fd_.load(), &bytes) != 0) return 0;
  return bytes;
}

int64_t AsynBaseSocket::GetReadableBytes() {
  int bytes = 0;
  if (system_->ReadableBytes(fd_.load(), &bytes) != 0) return 0;
  return bytes;
}

// Reading SO_ERROR also clears it, even when `error` is null, so a second call normally yields 0.
// False means that the option could not be read, not that the socket has an error.
bool AsynBaseSocket::GetSocketError(uint32_t* error) {
  int32_t value = 0;
  socklen_t length = sizeof(value);
  if (system_->GetOption(fd_.load(), SOL_SOCKET, SO_ERROR, &value, &length) != 0) return false;
  if (error != nullptr) *error = static_cast<uint32_t>(value);
  return true;
}

}  // namespace zomirel
