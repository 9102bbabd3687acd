// The deterministic noise source of the concealment: samples of a fixed
// table picked by a seed that advances by a settable increment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;

  RandomVector() = default;

  void Reset();
  void Generate(size_t length, int16_t* output);
  void IncreaseSeedIncrement(int16_t increase_by);
  int16_t seed_increment() const { return seed_increment_; }
  void set_seed_increment(int16_t value) { seed_increment_ = value; }

 private:
  uint32_t seed_ = 777;
  int16_t seed_increment_ = 1;
};

}  // namespace zomirel
