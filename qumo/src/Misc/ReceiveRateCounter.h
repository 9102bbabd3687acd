// Estimate of the total receive bit rate over every remote stream, from each
// media packet as it arrives. Packets are gathered into samples of at least
// three; the reported rate is the second-highest sample rate of the last
// window of 900 ms or more that held two samples, so one outlying sample
// cannot raise it. Add runs on the room core's network thread, Rate on its
// work thread; a mutex guards the fields.
#pragma once

#include <cstdint>
#include <mutex>

namespace zomirel {

class ReceiveRateCounter {
 public:
  static constexpr uint64_t kWindowMs = 900;

  ReceiveRateCounter();

  // `size` is the low 16 bits of the packet length. Packets with time 0,
  // size 0 or a time before the current sample's start are ignored.
  void Add(uint64_t receive_time_ms, uint16_t size);
  // Bits per second.
  uint32_t Rate();

 private:
  std::mutex mutex_;
  uint16_t packets_ = 0;
  uint32_t bytes_ = 0;
  uint64_t sample_start_ = 0;
  uint32_t largest_ = 0;
  uint32_t second_largest_ = 0;
  uint32_t samples_ = 0;
  uint32_t rate_ = 0;
  uint32_t min_packets_ = 3;
  uint64_t window_start_ = 0;
};

}  // namespace zomirel
