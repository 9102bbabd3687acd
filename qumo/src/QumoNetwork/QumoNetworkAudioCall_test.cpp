// Two members talking through the loopback service, each on virtual audio
// devices of its own, with every part of the audio chain real.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/service/AudioCallRig.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_audio_call_test {

constexpr int32_t kRate = test::AudioCallRig::kRate;

std::vector<int16_t> Speech(const std::string& text, const std::string& voice) {
  std::vector<int16_t> pcm;
  std::string error;
  EXPECT_TRUE(test::SpeechS16(text, voice, kRate, &pcm, &error)) << error;
  return pcm;
}

struct Found {
  int32_t lag_ms = 0;
  double correlation = 0;
};

// Where a 250 ms window of `said` starting `from_ms` in is heard in
// `heard`, searched up to `max_lag_ms` later.
Found Locate(const std::vector<int16_t>& said, int32_t from_ms, const std::vector<int16_t>& heard,
             int32_t max_lag_ms) {
  const size_t at = static_cast<size_t>(from_ms) * kRate / 1000;
  const size_t n = kRate / 4;
  Found found;
  if (at + n > said.size() || at >= heard.size()) return found;
  const int32_t lag = test::BestLag(said.data() + at, n, heard.data() + at, heard.size() - at, max_lag_ms * kRate / 1000);
  found.lag_ms = lag * 1000 / kRate;
  found.correlation = test::CorrelationAt(said.data() + at, n, heard.data() + at, heard.size() - at, static_cast<size_t>(lag));
  return found;
}

class AudioCallTest : public test::TestWithHome, public ::testing::WithParamInterface<double> {
 protected:
  test::FakeClock clock_;
  test::AudioCallRig rig_{clock_};
};

TEST_P(AudioCallTest, EachMemberHearsTheOther) {
  test::AudioCallRig::Options options;
  options.up.loss = options.down.loss = GetParam();
  options.up.seed = 11;
  options.down.seed = 1011;
  if (GetParam() > 0) options.fec_percent = 50;
  ASSERT_TRUE(rig_.Start(options));
  const auto alice_says = Speech("Please call Stella and ask her to bring these things with her from the store.", "");
  const auto bob_says = Speech("Six spoons of fresh snow peas, five thick slabs of blue cheese.", "en+m3");
  ASSERT_GT(alice_says.size(), static_cast<size_t>(kRate) * 2);
  ASSERT_GT(bob_says.size(), static_cast<size_t>(kRate) * 2);
  rig_.SpeakAsAlice(alice_says);
  rig_.SpeakAsBob(bob_says);
  ASSERT_TRUE(rig_.Run(2400));
  const auto bob_heard = rig_.HeardByBob();
  const auto alice_heard = rig_.HeardByAlice();
  for (int32_t from_ms : {600, 1000, 1400}) {
    SCOPED_TRACE(from_ms);
    const Found at_bob = Locate(alice_says, from_ms, bob_heard, 500);
    const Found at_alice = Locate(bob_says, from_ms, alice_heard, 500);
    EXPECT_GT(at_bob.correlation, 0.5) << "at " << at_bob.lag_ms << " ms";
    EXPECT_GT(at_alice.correlation, 0.5) << "at " << at_alice.lag_ms << " ms";
    EXPECT_GE(at_bob.lag_ms, 20);
    EXPECT_GE(at_alice.lag_ms, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, AudioCallTest, ::testing::Values(0.0, 0.10));

// Alice's speaker is heard by her own microphone; Bob talks, Alice is
// silent. With the 3A chain on, what comes back to Bob is not his voice;
// without it (the control), it is.
class AudioCallEchoTest : public test::TestWithHome, public ::testing::WithParamInterface<bool> {
 protected:
  test::FakeClock clock_;
  test::AudioCallRig rig_{clock_};
};

TEST_P(AudioCallEchoTest, BobDoesNotHearHimselfBackOnlyWhenAliceCancelsHerEcho) {
  const bool processing = GetParam();
  test::AudioCallRig::Options options;
  options.alice_echo = true;
  options.processing = processing;
  ASSERT_TRUE(rig_.Start(options));
  const auto bob_says = Speech("Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack.",
                               "en+m3");
  ASSERT_GT(bob_says.size(), static_cast<size_t>(kRate) * 3);
  rig_.SpeakAsBob(bob_says);
  ASSERT_TRUE(rig_.Run(3600));
  // Alice hears him in any case.
  EXPECT_GT(Locate(bob_says, 1000, rig_.HeardByAlice(), 500).correlation, 0.5);
  const auto back = rig_.HeardByBob();
  double strongest = 0;
  for (int32_t from_ms : {1200, 1600, 2000, 2400}) {
    strongest = std::max(strongest, Locate(bob_says, from_ms, back, 1000).correlation);
  }
  if (processing) {
    EXPECT_LT(strongest, 0.3);
  } else {
    EXPECT_GT(strongest, 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Processing, AudioCallEchoTest, ::testing::Values(true, false));

}  // namespace qumo_network_audio_call_test
}  // namespace zomirel
