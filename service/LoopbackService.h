// The loopback stand-in for the service's information and access servers:
// UDP sockets on loopback addresses, each on its own thread, that agree keys
// with clients, decrypt what they receive, hand each datagram to the handler
// of its kind and record it, and send encrypted frames and media back.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qumo/src/Transport/UdpPacket.h"
#include "service/ServiceDatagramCipher.h"
#include "service/ServiceKeyAgreement.h"
#include "service/UdpServerSocket.h"

namespace zomirel::test {

class LoopbackService {
 public:
  struct Options {
    // One socket per host and port.
    std::vector<std::string> hosts = {"127.0.0.1"};
    // 0 lets the system pick.
    std::vector<uint16_t> ports = {0};
    // Whether Received() keeps every datagram; a long-running service
    // turns it off so its memory does not grow with the traffic.
    bool keep_records = true;
  };

  struct Datagram {
    UdpPacketKind kind = kUdpPacketUnknown;
    // As it arrived.
    std::string wire;
    // After decryption; the wire bytes when no key applied.
    std::string plain;
    bool decrypted = false;
    // The key bytes that opened it, when one did.
    std::string key;
    // This datagram carried the client's public key and set up its key.
    bool agreed_key = false;
    sockaddr_storage from = {};
    size_t socket_index = 0;
    // Monotonic ms of the engine's clock when the datagram was read, so that
    // tests on a fake clock see the schedule the client kept.
    int64_t arrival_ms = 0;
  };

  // What a handler answers with; it goes out of the socket that received.
  class Reply {
   public:
    Reply(LoopbackService& service, size_t socket_index, const sockaddr_storage& to)
        : service_(service), socket_index_(socket_index), to_(to) {}
    bool SendFrame(const std::string& head, const std::string& body) {
      return service_.SendFrame(socket_index_, to_, head, body);
    }
    // Unencrypted whatever key the client has, as for a client that
    // speaks in clear.
    bool SendPlainFrame(const std::string& head, const std::string& body) {
      return service_.SendPlainFrame(socket_index_, to_, head, body);
    }
    bool SendMedia(const std::string& plain_packet) {
      return service_.SendMedia(socket_index_, to_, plain_packet);
    }
    bool SendRaw(const std::string& datagram) {
      return service_.SendRaw(socket_index_, to_, datagram);
    }

   private:
    LoopbackService& service_;
    size_t socket_index_;
    sockaddr_storage to_;
  };

  // Called on the receiving socket's thread after the datagram is recorded.
  using Handler = std::function<void(const Datagram& datagram, Reply& reply)>;

  // The head field that carries a client's compressed public key.
  static constexpr uint32_t kPublicKeyField = 7;
  static constexpr size_t kPublicKeyLength = 33;

  LoopbackService();
  explicit LoopbackService(Options options);
  // Stops every socket.
  ~LoopbackService();
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // Makes the key pair and opens every socket; false (nothing left running)
  // when any of it fails.
  bool Start();
  // Stops and joins every socket thread.
  void Stop();

  const std::string& PublicKeyHex() const { return keys_.PublicKeyHex(); }
  size_t socket_count() const { return sockets_.size(); }
  sockaddr_storage SocketAddress(size_t index) const { return sockets_[index]->address(); }

  void SetFrameHandler(Handler handler);
  void SetMediaHandler(Handler handler);

  // The key used for one client address, as an issued key is installed.
  void SetClientKey(const sockaddr_storage& client, const SessionKey& key);
  std::optional<SessionKey> ClientKey(const sockaddr_storage& client) const;

  // Encrypted with the client's key when there is one.
  bool SendFrame(size_t socket_index, const sockaddr_storage& to, const std::string& head,
                 const std::string& body);
  bool SendPlainFrame(size_t socket_index, const sockaddr_storage& to, const std::string& head,
                      const std::string& body);
  bool SendMedia(size_t socket_index, const sockaddr_storage& to, const std::string& plain_packet);
  bool SendRaw(size_t socket_index, const sockaddr_storage& to, const std::string& datagram);

  // Datagrams from one address whose handler has returned, and their bytes
  // as they arrived.
  struct Traffic {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
  };
  Traffic HandledFrom(const sockaddr_storage& address) const;

  // Datagrams the sockets have taken, counted before each is read; `*busy`
  // while a handler still runs (QuietWait).
  uint64_t WorkCount(bool* busy) const;

  std::vector<Datagram> Received() const;

  // A datagram sealed for a client, with the key bytes that sealed it.
  struct Sealed {
    std::string wire;
    std::string key;
    sockaddr_storage to = {};
  };
  // Keeps every datagram sealed for a client from now on (for tests of the
  // nonces), or stops keeping them.
  void KeepSealed(bool on);
  std::vector<Sealed> SealedSent() const;
  // True once `count` datagrams were received in all; false after `limit`.
  bool WaitForReceived(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void OnDatagram(size_t socket_index, const std::string& wire, const sockaddr_storage& from);
  // The public key a frame's head carries, or empty.
  static std::string PublicKeyOfFrame(const std::string& frame);
  std::optional<std::string> Encrypt(const std::string& plain, const sockaddr_storage& to);

  Options options_;
  ServiceKeyAgreement keys_;
  std::vector<std::unique_ptr<UdpServerSocket>> sockets_;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_cv_;
  std::vector<Datagram> received_;
  std::map<std::string, SessionKey> client_keys_;
  std::map<std::string, Traffic> handled_;
  bool keep_sealed_ = false;
  std::vector<Sealed> sealed_;
  Handler frame_handler_;
  Handler media_handler_;
};

}  // namespace zomirel::test
