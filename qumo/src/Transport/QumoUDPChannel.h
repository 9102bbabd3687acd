// The datagram transport between the engine and its servers: one
// asynchronous UDP socket on an I/O looper, a default destination, AES-GCM of
// datagram bodies, byte counters and bit rates, and a listener that gets
// every received datagram sorted by kind. Always owned through a shared
// pointer.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "basic/socket/IAsynSocket.h"
#include "basic/socket/IAsynSocketListener.h"
#include "basic/thread/RWLock.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/utils/RateStatistics.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Transport/QumoUDPChannelListener.h"
#include "qumo/src/Transport/UdpPacket.h"

namespace zomirel {

class IOLooper;

namespace platform {
class SocketSystem;
}

class QumoUDPChannel : public IAsynSocketListener,
                       public std::enable_shared_from_this<QumoUDPChannel> {
 public:
  enum State : uint32_t {
    kStateOpening = 0,
    kStateConnected = 1,
    kStateClosed = 2,
  };
  enum CloseReason : uint32_t {
    kReasonOpenFailed = 0,
    kReasonClosed = 1,
    kReasonReset = 4,
  };
  enum BitrateKind : uint32_t {
    kBitrateAll = 0,
    kBitrateWindow = 1,
    kBitrateSignal = 2,
  };

  // IP and UDP headers, added to every datagram that is counted.
  static constexpr uint64_t kDatagramOverhead = 28;
  // A socket that failed is opened again at most this often.
  static constexpr uint64_t kReconnectIntervalMs = 4000;
  // Process-wide spacing of the "drop packet" line.
  static constexpr uint64_t kDropLogIntervalMs = 10001;

  // Creates the socket now (IPv4, on `looper`) without opening it. `system`
  // replaces the real socket calls (tests).
  QumoUDPChannel(std::shared_ptr<IOLooper> looper, bool bypass_proxy,
                 std::shared_ptr<platform::SocketSystem> system = nullptr);
  ~QumoUDPChannel() override;
  QumoUDPChannel(const QumoUDPChannel&) = delete;
  QumoUDPChannel& operator=(const QumoUDPChannel&) = delete;

  void SetListener(std::weak_ptr<QumoUDPChannelListener> listener);
  // An IPv4 or IPv6 address; port 0 means no default destination.
  void SetDefaultToAddr(const sockaddr_storage& address);
  void SetEncrypt(bool on);
  // The key's length value is its GCM tag length.
  void SetEncryptKey(const ZoCopyOnWriteBuffer& key, uint32_t length_value);

  void Start();
  void Close();
  // To `to` when given with a non-zero port, else to the default destination.
  // `packet_id` only appears in logs.
  void Send(const ZoCopyOnWriteBuffer& packet, uint32_t packet_id, uint32_t unused,
            const sockaddr_storage* to);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  uint32_t GetState() const { return state_.load(std::memory_order_acquire); }

  // Bits per second by BitrateKind; `update` starts a new interval.
  uint32_t GetSendBitrate(uint32_t kind, bool update);
  uint32_t GetRecvBitrate(uint32_t kind, bool update);
  void GetBitrateStat(uint32_t* send_kbps, uint32_t* recv_kbps, uint64_t* total_sent,
                      uint64_t* total_received);
  uint64_t GetSendBytes() const { return sent_bytes_.load(); }
  uint64_t GetRecvBytes() const { return received_bytes_.load(); }
  uint64_t GetAudioSendBytes() const { return audio_sent_bytes_.load(); }
  uint64_t GetSignalSendBytes() const { return signal_sent_bytes_.load(); }
  uint64_t GetSignalRecvBytes() const { return signal_received_bytes_.load(); }

  // The IV of a datagram (see QumoDatagramCipher).
  static ZoCopyOnWriteBuffer MakeIV(UdpPacketKind kind, const ZoCopyOnWriteBuffer& packet,
                                    uint32_t body_offset);

  // IAsynSocketListener, on the looper thread (OnConnect of an open also on
  // the caller's).
  void OnConnect(int socketId, bool success) override;
  void OnSendEvent(int socketId) override;
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override;
  void OnClose(int socketId, int errCode) override;

 private:
  struct BitrateReference {
    uint64_t bytes = 0;
    uint64_t time_ms = 0;
  };

  bool EncryptBuff(ZoCopyOnWriteBuffer* packet);
  void RecvBuffInternal(ZoCopyOnWriteBuffer packet, const sockaddr_storage& from,
                        uint64_t receive_ms);
  void CloseInternal(uint32_t reason);
  void Reconnect();
  uint32_t CalcBitrate(BitrateReference* reference, uint64_t current_bytes, bool update);
  void ReadKey(ZoCopyOnWriteBuffer* key, uint32_t* length_value);
  void NotifyStatus(uint32_t status, uint32_t reason);
  std::shared_ptr<IAsynSocket> CurrentSocket();

  sockaddr_storage default_to_ = {};
  std::atomic<uint8_t> family_;
  // Guards state changes together with the socket's open and close, the
  // closed flag, the socket pointer and the default destination.
  ZoCMutex lock_{true};
  std::shared_ptr<IAsynSocket> socket_;
  std::atomic<uint32_t> state_{kStateClosed};
  std::atomic<bool> closed_{false};
  std::atomic<bool> encrypt_{false};
  std::mutex listener_mutex_;
  std::weak_ptr<QumoUDPChannelListener> listener_;

  std::unique_ptr<RWLock> key_lock_;
  // Stands in when the platform lock could not be made.
  std::mutex key_fallback_mutex_;
  ZoCopyOnWriteBuffer key_;
  uint32_t key_length_value_ = 0;

  std::atomic<uint64_t> sent_bytes_{0};
  std::atomic<uint64_t> received_bytes_{0};
  std::atomic<uint64_t> signal_sent_bytes_{0};
  std::atomic<uint64_t> signal_received_bytes_{0};
  std::atomic<uint64_t> audio_sent_bytes_{0};

  std::mutex bitrate_mutex_;
  BitrateReference sent_reference_;
  BitrateReference received_reference_;
  BitrateReference signal_sent_reference_;
  BitrateReference signal_received_reference_;
  RateStatistics send_rate_{1000, 8000.0f};
  RateStatistics receive_rate_{1000, 8000.0f};

  std::atomic<uint64_t> last_reconnect_ms_{0};
  std::shared_ptr<IOLooper> looper_;
  const bool bypass_proxy_;
  std::shared_ptr<platform::SocketSystem> system_;
};

}  // namespace zomirel
