// Two members talking through the loopback service, each on virtual audio
// devices of its own, with every part of the audio chain real.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "basic/module/status_bucket.h"
#include "tests/service/AudioCallRig.h"
#include "service/LoopbackMediaRelay.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"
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
  size_t lag = 0;  // samples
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
  found.lag = static_cast<size_t>(lag);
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
  ASSERT_TRUE(rig_.Start(options)) << rig_.failure();
  const auto alice_says = Speech("Please call Stella and ask her to bring these things with her from the store.", "");
  const auto bob_says = Speech("Six spoons of fresh snow peas, five thick slabs of blue cheese.", "en+m3");
  ASSERT_GT(alice_says.size(), static_cast<size_t>(kRate) * 2);
  ASSERT_GT(bob_says.size(), static_cast<size_t>(kRate) * 2);
  rig_.SpeakAsAlice(alice_says);
  rig_.SpeakAsBob(bob_says);
  ASSERT_TRUE(rig_.Run(2400)) << rig_.failure();
  // Each speaker's speech is found in the other's speaker window by window;
  // the jitter buffer stretches its audio around losses, so a few windows
  // match less well, most of them clearly. Which windows suffer most follows
  // the loss pattern, so on the lossy path the worst quarter is held to a
  // lower bar.
  for (const auto& [said, heard] : {std::pair{alice_says, rig_.HeardByBob()}, std::pair{bob_says, rig_.HeardByAlice()}}) {
    std::vector<double> correlations;
    for (int32_t from_ms = 600; from_ms <= 1800; from_ms += 200) {
      const Found found = Locate(said, from_ms, heard, 500);
      correlations.push_back(found.correlation);
      if (found.correlation > 0.5) {
        EXPECT_GE(found.lag_ms, 20) << from_ms;
      }
    }
    std::sort(correlations.begin(), correlations.end());
    EXPECT_GT(correlations[correlations.size() / 2], 0.6);
    EXPECT_GT(correlations[correlations.size() / 4], GetParam() > 0 ? 0.3 : 0.4);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, AudioCallTest, ::testing::Values(0.0, 0.10));

// A call with one thing switched on or off by the parameter.
class SwitchedCallTest : public test::TestWithHome, public ::testing::WithParamInterface<bool> {
 protected:
  test::FakeClock clock_;
  test::AudioCallRig rig_{clock_};
};

// Only the path to Bob loses packets, so the relay holds every one. With
// retransmission Bob's jitter buffer asks for what it misses, through
// Alice's audio down stream on his side, and the copies the relay sends
// again reach his jitter buffer as resent packets; without it (the
// control) nothing is asked and nothing is resent.
class AudioCallRetransmissionTest : public SwitchedCallTest {};

TEST_P(AudioCallRetransmissionTest, ALostAudioPacketIsAskedForAgainAndArrives) {
  const bool retransmission = GetParam();
  test::AudioCallRig::Options options;
  options.down.loss = 0.10;
  options.down.seed = 2024;
  options.retransmission = retransmission;
  ASSERT_TRUE(rig_.Start(options)) << rig_.failure();
  rig_.SpeakAsAlice(Speech("Please call Stella and ask her to bring these things with her.", ""));
  ASSERT_TRUE(rig_.Run(2000)) << rig_.failure();
  const test::LoopbackMediaRelay::Stats relay = rig_.room().access().relay().stats();
  const std::unique_ptr<StatusBucket> heard = rig_.bob().GetAudioStatistics(1);
  ASSERT_TRUE(heard);
  const int32_t resent_taken = heard->GetInt(std::to_string(rig_.alice_id()), 10209);
  if (retransmission) {
    EXPECT_GT(rig_.bob_arq_lists(), 0u);
    EXPECT_GT(relay.arq_requests, 0u);
    EXPECT_GT(relay.resent_from_store, 0u);
    EXPECT_GT(resent_taken, 0);
  } else {
    EXPECT_EQ(relay.arq_requests, 0u);
    EXPECT_EQ(resent_taken, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Retransmission, AudioCallRetransmissionTest, ::testing::Bool());

// Alice's speaker is heard by her own microphone; Bob talks, Alice is
// silent. With the 3A chain on, what comes back to Bob is not his voice;
// without it (the control), it is.
class AudioCallEchoTest : public SwitchedCallTest {};

TEST_P(AudioCallEchoTest, BobDoesNotHearHimselfBackOnlyWhenAliceCancelsHerEcho) {
  const bool processing = GetParam();
  test::AudioCallRig::Options options;
  options.alice_echo = true;
  options.processing = processing;
  ASSERT_TRUE(rig_.Start(options)) << rig_.failure();
  const auto bob_says = Speech("Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack.",
                               "en+m3");
  ASSERT_GT(bob_says.size(), static_cast<size_t>(kRate) * 3);
  rig_.SpeakAsBob(bob_says);
  ASSERT_TRUE(rig_.Run(3600)) << rig_.failure();
  // Alice hears him in any case.
  EXPECT_GT(Locate(bob_says, 1000, rig_.HeardByAlice(), 500).correlation, 0.5);
  // How loud Bob's own voice comes back, as the gain along his speech at
  // the lag where it is found; the loudest window counts. Cancelled, it is
  // 80 dB or more down; without the 3A chain about 6-8 dB.
  const auto back = rig_.HeardByBob();
  double least_loss_db = 120;
  for (int32_t from_ms = 1200; from_ms <= 2800; from_ms += 400) {
    const size_t at = static_cast<size_t>(from_ms) * kRate / 1000;
    const Found found = Locate(bob_says, from_ms, back, 1000);
    least_loss_db = std::min(least_loss_db, test::SpeechLossDb(bob_says, back, found.lag, at, at + kRate / 4));
  }
  if (processing) {
    EXPECT_GT(least_loss_db, 20.0);
  } else {
    EXPECT_LT(least_loss_db, 12.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Processing, AudioCallEchoTest, ::testing::Values(true, false));

}  // namespace qumo_network_audio_call_test
}  // namespace zomirel
