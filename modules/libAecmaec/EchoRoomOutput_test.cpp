// The echo canceller's output on fixed synthetic rooms, as checksums taken
// from a build known to be right: a change of how its state is laid out or
// sized must leave every output sample as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AecmAuxFilter.h"
#include "modules/libAecmaec/Aecm_aec.h"
#include "modules/libAecmaec/AecmaecInst.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace zomirel {
namespace echo_room_output_test {

constexpr int32_t kRate = 16000;

// Speech-like far end: noise bursts of varying length and level, each with
// a tone of its own, and pauses between them.
std::vector<int16_t> Talk(size_t samples, uint32_t seed) {
  std::vector<int16_t> out(samples, 0);
  const auto noise = test::NoiseS16(seed, 1, 6000, static_cast<int32_t>(samples));
  size_t at = 0;
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  while (at < samples) {
    const size_t burst = kRate / 10 + next() % (kRate / 4);
    const size_t pause = kRate / 20 + next() % (kRate / 5);
    const double tone = 200.0 + next() % 1800;
    const double gain = 0.3 + (next() % 70) / 100.0;
    for (size_t i = 0; i < burst && at + i < samples; ++i) {
      const double envelope = std::sin(M_PI * static_cast<double>(i) / static_cast<double>(burst));
      const double s = gain * envelope * (noise[at + i] + 8000.0 * std::sin(2 * M_PI * tone * i / kRate));
      out[at + i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, s))));
    }
    at += burst + pause;
  }
  return out;
}

struct Room {
  std::vector<int16_t> far, near;
};

Room MakeRoom(size_t samples, int32_t delay_ms, int32_t rt_ms, uint32_t seed) {
  Room room;
  room.far = Talk(samples, seed);
  const auto echo = test::RoomEcho(room.far, test::RoomImpulseResponse(seed, kRate, rt_ms * kRate / 1000, rt_ms),
                                   delay_ms * kRate / 1000, -10);
  room.near = test::MixS16({echo, test::NoiseS16(seed + 1, 1, 30, static_cast<int32_t>(samples))});
  return room;
}

uint64_t Fnv1a(uint64_t hash, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}
constexpr uint64_t kFnvBasis = 14695981039346656037ull;

// The front end as the device layer sets it up (wide band, the delay left
// to the canceller), 20 ms per call.
uint64_t FrontEndChecksum(const Room& room) {
  int32_t error = 0;
  std::unique_ptr<AecmaecInst, int32_t (*)(AecmaecInst*)> fe(Aecmaec_Create(&error, 0), Aecmaec_Free);
  EXPECT_NE(fe, nullptr);
  if (!fe) return 0;
  EXPECT_EQ(Aecmaec_Set_SampleRates(fe.get(), kRate, kRate, kRate, 1, 1), 0);
  constexpr int16_t kCall = 2 * kRate / 100;
  uint64_t hash = kFnvBasis;
  int16_t out[kCall];
  for (size_t f = 0; f + kCall <= room.near.size(); f += kCall) {
    int32_t count = 0, voice = 0;
    Aecmaec_Process_Farend(fe.get(), &room.far[f], kCall);
    std::memset(out, 0, sizeof(out));
    const int32_t rc = Aecmaec_Process(fe.get(), &room.near[f], kCall, out, &count, 0, &voice, 1, 1);
    hash = Fnv1a(hash, &rc, sizeof(rc));
    hash = Fnv1a(hash, &count, sizeof(count));
    hash = Fnv1a(hash, &voice, sizeof(voice));
    hash = Fnv1a(hash, out, sizeof(out));
  }
  return hash;
}

// The auxiliary filter alone in one mode, one 64-sample block at a time: the
// delay after every block.
uint64_t AuxFilterChecksum(const Room& room, int32_t mode, float* last_delay_ms) {
  std::unique_ptr<AecmAuxFilter, void (*)(void*)> st(static_cast<AecmAuxFilter*>(std::calloc(1, sizeof(AecmAuxFilter))),
                                                     std::free);
  st->farRate = st->nearRate = kRate;
  st->mode = mode;
  EXPECT_EQ(AecmAuxFilter_Init(st.get()), 0);
  AecmAuxFilter_Reset(st.get());
  uint64_t hash = kFnvBasis;
  for (size_t f = 0; f + 64 <= room.near.size(); f += 64) {
    const float delay = AecmAuxFilter_Process(st.get(), &room.far[f], 64, &room.near[f], 64);
    hash = Fnv1a(hash, &delay, sizeof(delay));
  }
  hash = Fnv1a(hash, &st->acceptedLag, sizeof(st->acceptedLag));
  *last_delay_ms = st->delayMs;
  return hash;
}

TEST(EchoRoomOutputTest, FrontEndOutputIsUnchanged) {
  struct Case {
    int32_t delay_ms, rt_ms;
    uint32_t seed;
    uint64_t expected;
  } cases[] = {
      {120, 200, 11, 13430506287476001689ull},
      {250, 500, 12, 13519187824346089583ull},
  };
  for (const Case& c : cases) {
    const Room room = MakeRoom(4 * kRate, c.delay_ms, c.rt_ms, c.seed);
    EXPECT_EQ(FrontEndChecksum(room), c.expected) << c.delay_ms << " ms, RT " << c.rt_ms << " ms";
  }
}

TEST(EchoRoomOutputTest, AuxiliaryFilterDelaysAreUnchangedInEveryMode) {
  // Modes 1 and 3 search up to about 1.8 s: the second room's 1.2 s lies beyond
  // the other modes' range.
  const Room near_room = MakeRoom(10 * kRate, 150, 200, 21);
  const Room far_room = MakeRoom(10 * kRate, 1200, 200, 22);
  struct Case {
    int32_t mode;
    uint64_t near_expected, far_expected;
  } cases[] = {
      {0, 15195061738174618571ull, 15195061738174618571ull},
      {1, 7142963600699460490ull, 9386108557616806331ull},
      {2, 4495388920357803723ull, 8757125261924795425ull},
      {3, 12783308389009352516ull, 15718511743216594655ull},
  };
  for (const Case& c : cases) {
    float near_delay = 0, far_delay = 0;
    EXPECT_EQ(AuxFilterChecksum(near_room, c.mode, &near_delay), c.near_expected) << "mode " << c.mode << ", 150 ms";
    EXPECT_EQ(AuxFilterChecksum(far_room, c.mode, &far_delay), c.far_expected) << "mode " << c.mode << ", 1200 ms";
    // The rooms reach the long lags: the modes that search that far find them.
    if (c.mode == 1 || c.mode == 3) EXPECT_NEAR(far_delay, 1200.0f, 30.0f) << "mode " << c.mode;
    if (c.mode != 0) EXPECT_NEAR(near_delay, 150.0f, 30.0f) << "mode " << c.mode;
  }
}

}  // namespace echo_room_output_test
}  // namespace zomirel
