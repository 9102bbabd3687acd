// A UDP channel listener that keeps everything it is told, for tests that
// wait for a channel's reports with a time limit.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qumo/src/Transport/QumoUDPChannelListener.h"

namespace zomirel::test {

class ChannelRecorder : public QumoUDPChannelListener {
 public:
  enum class Call { kPb, kUdt, kOther };
  struct Delivery {
    Call call = Call::kOther;
    std::string bytes;
    sockaddr_storage from = {};
    uint64_t tiny_id = 0;
    uint32_t stream_type = 0;
    uint64_t receive_ms = 0;
  };

  void OnStatus(uint32_t status, uint32_t reason) override;
  void OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                uint64_t receive_ms) override;
  void OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from, uint64_t tiny_id,
                 uint32_t stream_type, uint64_t receive_ms) override;
  void OnRecv(const ZoCopyOnWriteBuffer& datagram, const sockaddr_storage& from,
              uint64_t receive_ms) override;

  std::vector<std::pair<uint32_t, uint32_t>> Statuses() const;
  std::vector<Delivery> Deliveries() const;
  // True once `count` datagrams were delivered; false after `limit`.
  bool WaitForDeliveries(size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForStatuses(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void Add(Delivery delivery);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<uint32_t, uint32_t>> statuses_;
  std::vector<Delivery> deliveries_;
};

}  // namespace zomirel::test
