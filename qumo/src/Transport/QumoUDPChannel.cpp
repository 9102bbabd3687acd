/*
 * Sends and receives datagrams over one asynchronous UDP socket, encrypting bodies on the way out
 * and decrypting them on the way in. Start opens the socket; Send then picks a destination,
 * replaces or reconnects the socket when needed, and encrypts a copy of the packet. Incoming data
 * is parsed, decrypted and handed to the listener method for its kind. The socket and default
 * address are guarded by lock_, while the key, the listener and the bitrate references each have
 * their own lock. Closing through Close lasts until Start, whereas a socket error leaves a later
 * Send free to reconnect.
 */
#include "qumo/src/Transport/QumoUDPChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"

namespace zomirel {
namespace {

// Received datagrams are copied with room to grow in place.
constexpr uint64_t kReceiveSpareCapacity = 50;

// Shared by all channels in the process, so together they write at most one drop line per
// interval. Zero means none has been written yet.
std::atomic<uint64_t> g_last_drop_log_ms{0};

// Port 0 stands for "no usable address": Send relies on it both for an unset destination and for a
// family other than IPv4 or IPv6.
uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

// The buffer starts zeroed, so an unknown family or a failed conversion gives an empty string.
std::string HostOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof(text));
  }
  return text;
}

bool QumoUDPChannelIsMedia(UdpPacketKind kind) { return kind == kUdpPacketUdtV2 || kind == kUdpPacketUdtV3; }

}  // namespace

// Starts with IPv4; Send changes the family when a destination needs it. The listener is not
// attached here because weak_from_this gives nothing until a shared_ptr owns the object, which is
// why Start does it.
QumoUDPChannel::QumoUDPChannel(std::shared_ptr<IOLooper> looper, bool bypass_proxy,
                               std::shared_ptr<platform::SocketSystem> system)
    : family_(AF_INET),
      key_lock_(RWLock::Create()),
      looper_(std::move(looper)),
      bypass_proxy_(bypass_proxy),
      system_(std::move(system)) {
  socket_ = CreateAsynSocket(kAsynSocketUDP, AF_INET, looper_, bypass_proxy_, system_);
  // Not fatal: the key methods fall back to a plain mutex.
  if (!key_lock_) ZOC_LOGE("QumoUDPChannel: key lock could not be created");
}

// The listener, if it still exists, is told of the close first. The socket is then detached from
// this object before the channel lets go of it.
QumoUDPChannel::~QumoUDPChannel() {
  CloseInternal(kReasonClosed);
  std::lock_guard<ZoCMutex> lock(lock_);
  closed_.store(true);
  if (socket_) socket_->SetListener(std::weak_ptr<IAsynSocketListener>());
  socket_.reset();
}

void QumoUDPChannel::SetListener(std::weak_ptr<QumoUDPChannelListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

// The stored address is cleared first and only the bytes of its family are copied, so the rest of
// the storage stays zero.
void QumoUDPChannel::SetDefaultToAddr(const sockaddr_storage& address) {
  {
    std::lock_guard<ZoCMutex> lock(lock_);
    std::memset(&default_to_, 0, sizeof(default_to_));
    if (address.ss_family == AF_INET6) {
      std::memcpy(&default_to_, &address, sizeof(sockaddr_in6));
    } else {
      std::memcpy(&default_to_, &address, sizeof(sockaddr_in));
    }
  }
  ZOC_LOGI("QumoUDPChannel: set default sendto addr:%s:%d", HostOf(address).c_str(),
           PortOf(address));
}

// With encryption on and no key set, EncryptBuff drops every outgoing datagram, so a key should be
// in place before traffic starts.
void QumoUDPChannel::SetEncrypt(bool on) {
  encrypt_.store(on);
  ZOC_LOGI("QumoUDPChannel: set encrypt %d", on ? 1 : 0);
}

// The number travels with the key and reaches the cipher as its tag length, not as the key's
// length; 0 counts as having no key. Both are written under one lock so that a reader cannot pair
// a new key with an old tag length.
void QumoUDPChannel::SetEncryptKey(const ZoCopyOnWriteBuffer& key, uint32_t length_value) {
  if (key_lock_) {
    key_lock_->WriteLock();
  } else {
    key_fallback_mutex_.lock();
  }
  key_ = key;
  key_length_value_ = length_value;
  if (key_lock_) {
    key_lock_->WriteUnlock();
  } else {
    key_fallback_mutex_.unlock();
  }
}

// Takes key and tag length as one pair and releases the lock before any cipher work, so
// SetEncryptKey does not wait for a datagram to be processed.
void QumoUDPChannel::ReadKey(ZoCopyOnWriteBuffer* key, uint32_t* length_value) {
  if (key_lock_) {
    key_lock_->ReadLock();
  } else {
    key_fallback_mutex_.lock();
  }
  *key = key_;
  *length_value = key_length_value_;
  if (key_lock_) {
    key_lock_->ReadUnlock();
  } else {
    key_fallback_mutex_.unlock();
  }
}

// The returned pointer keeps the socket alive for the caller even if Reconnect replaces it
// meanwhile.
std::shared_ptr<IAsynSocket> QumoUDPChannel::CurrentSocket() {
  std::lock_guard<ZoCMutex> lock(lock_);
  return socket_;
}

// The listener is called after listener_mutex_ is released, so its callback may call SetListener
// without blocking itself.
void QumoUDPChannel::NotifyStatus(uint32_t status, uint32_t reason) {
  std::shared_ptr<QumoUDPChannelListener> listener;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener = listener_.lock();
  }
  if (listener) listener->OnStatus(status, reason);
}

void QumoUDPChannel::Start() {
  ZOC_LOGI("QumoUDPChannel: Start");
  sent_bytes_ = 0;
  received_bytes_ = 0;
  signal_sent_bytes_ = 0;
  signal_received_bytes_ = 0;
  audio_sent_bytes_ = 0;
  {
    // Cleared together with the counters: CalcBitrate measures growth against these, and an old
    // reference above a restarted counter would give 0.
    std::lock_guard<std::mutex> lock(bitrate_mutex_);
    sent_reference_ = {};
    received_reference_ = {};
    signal_sent_reference_ = {};
    signal_received_reference_ = {};
  }
  {
    std::lock_guard<ZoCMutex> lock(lock_);
    closed_.store(false);
    state_.store(kStateOpening);
  }
  // Told before the socket opens: a datagram socket reports its connect
  // inside the open call, and "opening" must not arrive after "connected".
  NotifyStatus(kStateOpening, 0);
  // This lock is held while Connect may call OnConnect on the same thread, which takes it again,
  // so lock_ has to allow nested locking.
  std::lock_guard<ZoCMutex> lock(lock_);
  if (socket_) {
    // Must come before Connect, or a result reported inside that call would be lost.
    socket_->SetListener(weak_from_this());
    socket_->Connect("", 0, 0);
  }
}

void QumoUDPChannel::Close() {
  ZOC_LOGI("QumoUDPChannel: Close");
  CloseInternal(kReasonClosed);
  std::lock_guard<ZoCMutex> lock(lock_);
  // This flag, unlike kStateClosed, also rules out the automatic reconnect in Send; only Start
  // clears it.
  closed_.store(true);
}

void QumoUDPChannel::CloseInternal(uint32_t reason) {
  ZOC_LOGI("QumoUDPChannel: CloseInternal err:%d", reason);
  {
    std::lock_guard<ZoCMutex> lock(lock_);
    if (socket_) socket_->Close();
    state_.store(kStateClosed);
  }
  // Reported once lock_ is released by this method, with the state already stored, so a listener
  // that queries the channel sees it closed.
  NotifyStatus(kStateClosed, reason);
}

// Replaces the socket with one of the current family. The old one loses its listener before it is
// closed; otherwise its OnClose could mark the new socket's state as closed.
void QumoUDPChannel::Reconnect() {
  std::lock_guard<ZoCMutex> lock(lock_);
  if (socket_) {
    socket_->SetListener(std::weak_ptr<IAsynSocketListener>());
    socket_->Close();
  }
  state_.store(kStateOpening);
  socket_ = CreateAsynSocket(kAsynSocketUDP, family_.load(), looper_, bypass_proxy_, system_);
  if (socket_) {
    socket_->SetListener(weak_from_this());
    socket_->Connect("", 0, 0);
  }
}

// Nothing is queued: a datagram that cannot go out now is dropped, and the caller gets no result.
void QumoUDPChannel::Send(const ZoCopyOnWriteBuffer& packet, uint32_t packet_id, uint32_t /*unused*/,
                          const sockaddr_storage* to) {
  if (IsClosed()) return;

  sockaddr_storage destination = {};
  if (to != nullptr && PortOf(*to) != 0) {
    destination = *to;
  } else {
    std::lock_guard<ZoCMutex> lock(lock_);
    destination = default_to_;
  }
  if (PortOf(destination) == 0) {
    ZOC_LOGE("QumoUDPChannel::Send failed without sockaddr");
    return;
  }

  if (destination.ss_family != family_.load()) {
    // Stored before Reconnect, which reads it to create the socket. A first IPv6 destination on a
    // channel that began with IPv4 takes this path, and so does the way back.
    family_.store(static_cast<uint8_t>(destination.ss_family));
    Reconnect();
  }

  if (state_.load() == kStateClosed && CurrentSocket()) {
    const uint64_t now = zof_gettickcount();
    // Datagrams arriving before the interval has passed are dropped here, so a socket that keeps
    // failing is not reopened for each one.
    if (now - last_reconnect_ms_.load() < kReconnectIntervalMs) return;
    last_reconnect_ms_.store(now);
    std::lock_guard<ZoCMutex> lock(lock_);
    // Checked again under the lock, since another thread may have closed the channel or begun
    // reconnecting after the first test.
    if (!closed_.load() && socket_ && state_.load() == kStateClosed) {
      ZOC_LOGE("QumoUDPChannel: socket reconnect");
      state_.store(kStateOpening);
      NotifyStatus(kStateOpening, 0);
      socket_->Connect("", 0, 0);
    }
  }

  // Fetched only now because Reconnect may have replaced the socket. If the connect was reported
  // inside the call above, this same datagram can still go out.
  std::shared_ptr<IAsynSocket> socket = CurrentSocket();
  if (socket && !socket->Connected()) {
    const uint64_t now = zof_gettickcount();
    uint64_t last = g_last_drop_log_ms.load();
    // When several threads get here together, the exchange succeeds for one of them, and only that
    // one writes the line.
    if ((last == 0 || now - last >= kDropLogIntervalMs) &&
        g_last_drop_log_ms.compare_exchange_strong(last, now)) {
      ZOC_LOGE("QumoUDPChannel: Send drop packet |id:%d|ip:%s|port:%d", packet_id,
               HostOf(destination).c_str(), PortOf(destination));
    }
    return;
  }

  // The caller's packet must stay plain; encryption changes only this handle, which takes its own
  // copy of the bytes when written to.
  ZoCopyOnWriteBuffer datagram = packet;
  if (!EncryptBuff(&datagram)) return;

  // Measured after encryption, so the tag is included, and before the socket is tried, so a
  // datagram the socket then refuses is counted too.
  const uint64_t counted = datagram.size() + kDatagramOverhead;
  sent_bytes_ += counted;
  send_rate_.Update(counted, static_cast<int64_t>(zof_gettickcount()));

  if (!socket) return;
  const int64_t result = socket->SendData(datagram.cdata(), datagram.size(), &destination);
  // An interrupted or would-block result loses this datagram but keeps the socket open.
  if (result >= 0 || result == kAsynSocketInterrupted || result == kAsynSocketWouldBlock) return;
  ZOC_LOGE("QumoUDPChannel: Send packet error |id:%d|ip:%s|port:%d|nRet:%d|", packet_id,
           HostOf(destination).c_str(), PortOf(destination), static_cast<int>(result));
  // Leaves closed_ unset, so a later Send may reconnect once the interval allows it.
  CloseInternal(kReasonClosed);
}

// Returns false when the datagram must not be sent. With encryption off every kind passes
// unchanged; with it on, a datagram of unknown kind is refused by the cipher.
bool QumoUDPChannel::EncryptBuff(ZoCopyOnWriteBuffer* packet) {
  ZoCopyOnWriteBuffer key;
  uint32_t length_value = 0;
  ReadKey(&key, &length_value);

  uint32_t stream_type = 0;
  const UdpPacketKind kind = ParseUdpPacket(*packet, nullptr, nullptr, nullptr, &stream_type);
  if (!encrypt_.load()) {
    // Plain text only when the owner asked for none.
  } else if (key.empty() || length_value == 0) {
    // Encryption is wanted but there is no key (a failed agreement, an empty
    // issued key): sending in clear would expose signatures and tokens.
    ZOC_LOGE("QumoUDPChannel: encrypt without key, packet[%d] size[%u] dropped", kind,
             static_cast<uint32_t>(packet->size()));
    return false;
  } else if (!QumoDatagramCipher::Encrypt(packet, key, length_value)) {
    return false;
  }
  // Signal and audio counters use the size as sent: a 56-byte media packet with an 8-byte tag
  // counts as 64 plus the fixed overhead.
  const uint64_t counted = packet->size() + kDatagramOverhead;
  if (kind == kUdpPacketSignalFrame) signal_sent_bytes_ += counted;
  if (QumoUDPChannelIsMedia(kind) && stream_type == 1) audio_sent_bytes_ += counted;
  return true;
}

ZoCopyOnWriteBuffer QumoUDPChannel::MakeIV(UdpPacketKind kind, const ZoCopyOnWriteBuffer& packet,
                                           uint32_t body_offset) {
  return QumoDatagramCipher::MakeIV(kind, packet, body_offset);
}

// A failed connect ends in kStateClosed without setting closed_, so Send will try again.
void QumoUDPChannel::OnConnect(int socketId, bool success) {
  ZOC_LOGI("QumoUDPChannel OnConnect |fid:%d|bSuccess:%d|", socketId, success ? 1 : 0);
  const uint32_t state = success ? kStateConnected : kStateClosed;
  {
    std::lock_guard<ZoCMutex> lock(lock_);
    state_.store(state);
  }
  NotifyStatus(state, 0);
}

void QumoUDPChannel::OnSendEvent(int /*socketId*/) {}

void QumoUDPChannel::OnRecvData(int /*socketId*/, const uint8_t* data, int64_t length,
                                const sockaddr_storage* from) {
  // Read before any work, so the receive time given to the listener does not include copying and
  // decryption.
  const uint64_t now = zof_gettickcount();
  if (length <= 0 || data == nullptr) return;
  const uint64_t size = static_cast<uint64_t>(length);
  received_bytes_ += size + kDatagramOverhead;
  receive_rate_.Update(size + kDatagramOverhead, static_cast<int64_t>(now));
  // An own copy is needed because decryption changes the bytes in place.
  ZoCopyOnWriteBuffer packet(data, size, size + kReceiveSpareCapacity);
  sockaddr_storage sender = {};
  if (from != nullptr) sender = *from;
  RecvBuffInternal(std::move(packet), sender, now);
}

void QumoUDPChannel::RecvBuffInternal(ZoCopyOnWriteBuffer packet, const sockaddr_storage& from,
                                      uint64_t receive_ms) {
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  uint64_t tiny_id = 0;
  uint32_t stream_type = 0;
  const UdpPacketKind kind =
      ParseUdpPacket(packet, &body_length, &body_offset, &tiny_id, &stream_type);
  // Counted before decryption, which removes the tag, so the figure is the size that arrived.
  if (kind == kUdpPacketSignalFrame) signal_received_bytes_ += packet.size() + kDatagramOverhead;

  ZoCopyOnWriteBuffer key;
  uint32_t length_value = 0;
  ReadKey(&key, &length_value);
  // Unknown kinds skip the cipher and go to OnRecv as they came. A datagram the cipher refuses
  // ends here, after it has been counted.
  if (kind != kUdpPacketUnknown && encrypt_.load() && !key.empty() && length_value != 0 &&
      !QumoDatagramCipher::Decrypt(&packet, kind, body_length, body_offset, key, length_value)) {
    return;
  }

  std::shared_ptr<QumoUDPChannelListener> listener;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener = listener_.lock();
  }
  if (!listener) return;
  switch (kind) {
    case kUdpPacketSignalFrame:
      listener->OnRecvPb(packet, from, receive_ms);
      break;
    case kUdpPacketUdtV2:
    case kUdpPacketUdtV3:
      listener->OnRecvUDT(packet, from, tiny_id, stream_type, receive_ms);
      break;
    default:
      listener->OnRecv(packet, from, receive_ms);
      break;
  }
}

void QumoUDPChannel::OnClose(int socketId, int errCode) {
  std::shared_ptr<IAsynSocket> socket = CurrentSocket();
  ZOC_LOGI("QumoUDPChannel: OnClose |fid:%d|socketId:%d|", socket ? socket->GetFd() : -1, socketId);
  // Only a reset keeps its own reason; other error codes are reported as an ordinary close.
  CloseInternal(errCode == kAsynSocketReset ? kReasonReset : kReasonClosed);
}

// Gives bits per second since the reference: bytes times 8 bits times 1000 ms, divided by the
// elapsed milliseconds. Growth of 125000 bytes over 1000 ms gives 125000 * 8000 / 1000 = 1000000.
uint32_t QumoUDPChannel::CalcBitrate(BitrateReference* reference, uint64_t current_bytes,
                                     bool update) {
  const uint64_t now = zof_gettickcount();
  std::lock_guard<std::mutex> lock(bitrate_mutex_);
  // Also keeps the divisor below from being zero when two calls fall in the same millisecond.
  if (now <= reference->time_ms) return 0;
  if (current_bytes <= reference->bytes) {
    *reference = {};
    return 0;
  }
  const uint64_t rate = (current_bytes - reference->bytes) * 8000 / (now - reference->time_ms);
  // Without update the reference stays, so repeated calls average over a growing span. A reference
  // with time 0 is always set, whatever the caller asked for.
  if (update || reference->time_ms == 0) *reference = {current_bytes, now};
  return static_cast<uint32_t>(rate);
}

uint32_t QumoUDPChannel::GetSendBitrate(uint32_t kind, bool update) {
  switch (kind) {
    // The window rate keeps its own history, so update has no effect on it.
    case kBitrateWindow:
      return send_rate_.Rate(static_cast<int64_t>(zof_gettickcount()));
    case kBitrateSignal:
      return CalcBitrate(&signal_sent_reference_, signal_sent_bytes_.load(), update);
    default:
      return CalcBitrate(&sent_reference_, sent_bytes_.load(), update);
  }
}

uint32_t QumoUDPChannel::GetRecvBitrate(uint32_t kind, bool update) {
  switch (kind) {
    case kBitrateWindow:
      return receive_rate_.Rate(static_cast<int64_t>(zof_gettickcount()));
    case kBitrateSignal:
      return CalcBitrate(&signal_received_reference_, signal_received_bytes_.load(), update);
    default:
      return CalcBitrate(&received_reference_, received_bytes_.load(), update);
  }
}

// Moves the same total references that the default case of GetSendBitrate and GetRecvBitrate uses,
// so a call here shortens the span their next result covers. This happens even when the output
// pointers are null.
void QumoUDPChannel::GetBitrateStat(uint32_t* send_kbps, uint32_t* recv_kbps, uint64_t* total_sent,
                                    uint64_t* total_received) {
  // The shift divides by 1024, not 1000: 1000000 bits per second is reported as 976.
  const uint32_t send = CalcBitrate(&sent_reference_, sent_bytes_.load(), true) >> 10;
  const uint32_t receive = CalcBitrate(&received_reference_, received_bytes_.load(), true) >> 10;
  if (send_kbps != nullptr) *send_kbps = send;
  if (recv_kbps != nullptr) *recv_kbps = receive;
  if (total_sent != nullptr) *total_sent = sent_bytes_.load();
  if (total_received != nullptr) *total_received = received_bytes_.load();
}

}  // namespace zomirel
