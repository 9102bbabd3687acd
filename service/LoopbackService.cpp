/*
 * Opens one UDP socket per host and port and takes each datagram down the same path: find its
 * kind, agree a key if its head carries a public key, decrypt, record, call the handler, count.
 * Answers go out through the Send methods, which look up the key last stored for the address, so
 * that key has to be in place before the handler runs. mutex_ guards keys, handlers, records and
 * counts, and is never held during a handler. The socket list has no lock: it is filled before the
 * threads start and emptied after they stop.
 */
#include "service/LoopbackService.h"

#include "basic/utils/zog_pb.h"
#include "platform/Clock.h"

namespace zomirel::test {

LoopbackService::LoopbackService() = default;

LoopbackService::LoopbackService(Options options) : options_(std::move(options)) {}

LoopbackService::~LoopbackService() { Stop(); }

bool LoopbackService::Start() {
  // Starting again first closes the sockets of the earlier run, and then a new key pair is made.
  Stop();
  if (!keys_.Generate()) return false;
  for (const std::string& host : options_.hosts) {
    for (uint16_t port : options_.ports) {
      auto socket = std::make_unique<UdpServerSocket>();
      // The place this socket will take once pushed, so handlers can answer through it. With two
      // hosts and two ports, the second host's first port gets index 2.
      const size_t index = sockets_.size();
      const bool opened = socket->Bind(
          host, port,
          [this, index](UdpServerSocket&, const std::string& datagram,
                        const sockaddr_storage& from) { OnDatagram(index, datagram, from); });
      if (!opened) {
        Stop();
        return false;
      }
      sockets_.push_back(std::move(socket));
    }
  }
  // The threads read the socket list: it is complete before the first starts.
  for (auto& socket : sockets_) {
    // Sockets earlier in the list already have running threads when one fails; Stop ends those
    // too.
    if (!socket->Start()) {
      Stop();
      return false;
    }
  }
  return true;
}

void LoopbackService::Stop() {
  // All sockets stop before any is destroyed, because a handler running on one thread may send
  // through another's socket. Client keys, records and counts stay.
  for (auto& socket : sockets_) socket->Stop();
  sockets_.clear();
}

uint64_t LoopbackService::WorkCount(bool* busy) const {
  uint64_t work = 0;
  *busy = false;
  for (const auto& socket : sockets_) {
    bool handling = false;
    work += socket->work_count(&handling);
    *busy = *busy || handling;
  }
  return work;
}

// OnDatagram copies the handler under the lock and calls the copy outside it, so a call already
// begun may still run the old handler after this returns.
void LoopbackService::SetFrameHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_handler_ = std::move(handler);
}

void LoopbackService::SetMediaHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  media_handler_ = std::move(handler);
}

void LoopbackService::SetClientKey(const sockaddr_storage& client, const SessionKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later key for the same address replaces the earlier one.
  client_keys_[AddressText(client)] = key;
}

std::optional<SessionKey> LoopbackService::ClientKey(const sockaddr_storage& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = client_keys_.find(AddressText(client));
  if (found == client_keys_.end()) return std::nullopt;
  return found->second;
}

std::string LoopbackService::PublicKeyOfFrame(const std::string& frame) {
  // For a signal frame the head starts at byte 9 and ends at body_offset: an offset of 50 leaves
  // 41 bytes of head to search.
  uint64_t body_length = 0;
  uint32_t body_offset = 0;
  if (ParseUdpPacket(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &body_length,
                     &body_offset, nullptr, nullptr) != kUdpPacketSignalFrame) {
    return std::string();
  }
  // The head is read as far as it goes; the service needs only this field.
  PbBuffer head{reinterpret_cast<uint8_t*>(const_cast<char*>(frame.data())) + 9, body_offset - 9,
                0};
  uint32_t field = 0;
  uint32_t wire_type = 0;
  bool end = false;
  while (PbDecoder_ReadTag(&head, &field, &wire_type, &end)) {
    if (field == kPublicKeyField && wire_type == kPbWireLengthDelimited) {
      PbBuffer value;
      if (!PbDecoder_ReadSubMessage(&head, &value)) break;
      // A value of another length is passed over, and the search goes on with the next field.
      if (value.size == kPublicKeyLength) {
        return std::string(reinterpret_cast<const char*>(value.data), value.size);
      }
    } else if (!PbDecoder_SkipField(&head, wire_type)) {
      // If a field cannot be skipped, the start of the next is unknown, so the search ends with no
      // key.
      break;
    }
  }
  return std::string();
}

void LoopbackService::OnDatagram(size_t socket_index, const std::string& wire,
                                 const sockaddr_storage& from) {
  Datagram datagram;
  // Whole milliseconds, rounded down: 1999999 ns becomes 1.
  datagram.arrival_ms = platform::MonotonicNanos() / 1000000;
  datagram.wire = wire;
  datagram.plain = wire;
  datagram.from = from;
  datagram.socket_index = socket_index;
  datagram.kind = ParseUdpPacket(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                                 nullptr, nullptr, nullptr, nullptr);

  // Comes before decryption, because the frame that brings the public key is already encrypted
  // with the key it agrees. If no key results, one stored earlier for this address stays in use.
  if (datagram.kind == kUdpPacketSignalFrame) {
    const std::string client_point = PublicKeyOfFrame(wire);
    if (!client_point.empty()) {
      const std::string key = keys_.SessionKey(client_point);
      if (!key.empty()) {
        SetClientKey(from, SessionKey{key, ServiceKeyAgreement::kAgreedTagLength});
        datagram.agreed_key = true;
      }
    }
  }
  if (datagram.kind != kUdpPacketUnknown) {
    if (const auto key = ClientKey(from)) {
      // When opening fails, `plain` keeps the wire bytes and `decrypted` stays false, so a handler
      // has to check the flag before it trusts the text.
      if (const auto plain = ServiceDatagramCipher::Open(wire, *key)) {
        datagram.plain = *plain;
        datagram.decrypted = true;
        datagram.key = key->key;
      }
    }
  }

  // The handler is copied so that it can run without the lock: its replies call ClientKey and
  // Encrypt, which lock the same mutex and would deadlock.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.keep_records) received_.push_back(datagram);
    // A datagram of unknown kind gets an empty handler: it is recorded and counted but not
    // answered.
    handler = datagram.kind == kUdpPacketSignalFrame ? frame_handler_
              : datagram.kind == kUdpPacketUnknown   ? Handler()
                                                     : media_handler_;
  }
  received_cv_.notify_all();
  if (handler) {
    Reply reply(*this, socket_index, from);
    handler(datagram, reply);
  }
  // Counted only after the handler returned, so whoever sees the new count knows the handler's
  // replies were already attempted. The bytes are those on the wire, before decryption.
  std::lock_guard<std::mutex> lock(mutex_);
  Traffic& traffic = handled_[AddressText(from)];
  ++traffic.datagrams;
  traffic.bytes += wire.size();
}

LoopbackService::Traffic LoopbackService::HandledFrom(const sockaddr_storage& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = handled_.find(AddressText(address));
  return found == handled_.end() ? Traffic() : found->second;
}

std::optional<std::string> LoopbackService::Encrypt(const std::string& plain,
                                                    const sockaddr_storage& to) {
  // With no key the text goes out in clear; with a key, a failed seal gives nothing rather than
  // falling back to clear text.
  const auto key = ClientKey(to);
  if (!key) return plain;
  auto wire = ServiceDatagramCipher::Seal(plain, *key);
  if (wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_sealed_) sealed_.push_back(Sealed{*wire, key->key, to});
  }
  return wire;
}

void LoopbackService::KeepSealed(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_sealed_ = on;
}

std::vector<LoopbackService::Sealed> LoopbackService::SealedSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sealed_;
}

bool LoopbackService::SendFrame(size_t socket_index, const sockaddr_storage& to,
                                const std::string& head, const std::string& body) {
  ZoCopyOnWriteBuffer frame;
  if (!WriteSignalFrame(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                        reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame)) {
    return false;
  }
  std::string plain(reinterpret_cast<const char*>(frame.cdata()), frame.size());
  // A body of length 0 goes out as it is; the client takes it so.
  const auto wire = body.empty() ? std::optional<std::string>(plain) : Encrypt(plain, to);
  // A frame that could not be sealed is not sent, and the caller gets false.
  return wire && SendRaw(socket_index, to, *wire);
}

bool LoopbackService::SendPlainFrame(size_t socket_index, const sockaddr_storage& to,
                                     const std::string& head, const std::string& body) {
  ZoCopyOnWriteBuffer frame;
  if (!WriteSignalFrame(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                        reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame)) {
    return false;
  }
  return SendRaw(socket_index, to,
                 std::string(reinterpret_cast<const char*>(frame.cdata()), frame.size()));
}

bool LoopbackService::SendMedia(size_t socket_index, const sockaddr_storage& to,
                                const std::string& plain_packet) {
  const auto wire = Encrypt(plain_packet, to);
  return wire && SendRaw(socket_index, to, *wire);
}

bool LoopbackService::SendRaw(size_t socket_index, const sockaddr_storage& to,
                              const std::string& datagram) {
  // Also covers a call after Stop, when the list is empty and no index is valid.
  if (socket_index >= sockets_.size()) return false;
  return sockets_[socket_index]->SendTo(datagram, to);
}

std::vector<LoopbackService::Datagram> LoopbackService::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool LoopbackService::WaitForReceived(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all datagrams recorded so far, not those since the call. With keep_records off nothing
  // is recorded, so any count above 0 waits out the limit and gives false.
  return received_cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

}  // namespace zomirel::test
