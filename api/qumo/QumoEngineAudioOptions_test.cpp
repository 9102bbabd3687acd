/*
 * Covers both directions of the audio options: a pushed record has to reach the audio engine and
 * the user defaults, and values put into the defaults have to reach the audio engine when they are
 * read back. What the audio engine was told is seen from its log lines, so a captured line means
 * that a setting was applied and its absence that it was skipped. Pushing works through a queue
 * and needs Settle, while ReadBack waits by itself.
 */
#include <gtest/gtest.h>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "platform/UserDefaults.h"
#include "qumo/src/QumoNetwork/QumoAudioServerConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_audio_options_test {

using test::LogCapture;

// The order has to match the stored array in the first test, which is paired with it by index. The
// texts are written out again because the constants are private to the source file, so a changed
// key shows up here as a failure.
const char* const kKeysInOrder[] = {
    "Qumo.0x0.AudioDeviceAutoRestart",   "Qumo.Audio.enable.inbandfec",
    "Qumo.0x0.AudioCaptureAndPlayDurationFactor", "Qumo.AudioDevice.restart.interval",
    "Qumo.Audio.16K.package.strategy",   "Qumo.Audio.max.selected.play.streams",
    "Qumo.Audio.enable.synce.3a",        "Qumo.Audio.enable.inactivate.audio.session",
};

class QumoEngineAudioOptionsTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServicesWithAudioEngine(calls_));
    ASSERT_NE(engine_, nullptr);
  }
  // Runs on the engine's queue and waits for it, so the log is complete when this returns.
  void ReadBack() {
    engine_->queue()->Sync([this] { engine_->applyAudioServerConfigByUserDefaults(); });
  }
  platform::UserDefaults& defaults() { return platform::UserDefaults::Standard(); }

  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
  std::shared_ptr<QumoEngine> engine_;
};

TEST_F(QumoEngineAudioOptionsTest, PushedOptionsAreAppliedAndStoredAsReceivedEvenWhenAllZero) {
  QumoAudioServerConfig zero;
  engine_->onRecvAudioServerConfig(&zero);
  testkit::Settle(*engine_);
  for (const char* key : kKeysInOrder) {
    EXPECT_TRUE(defaults().Has(key)) << key;
    // The fallback of 99 makes a missing value differ from a stored 0.
    EXPECT_EQ(defaults().GetUInt32(key, 99), 0u) << key;
  }

  QumoAudioServerConfig pushed;
  pushed.audiounit_iobuffer_duration_factor = 3;
  pushed.enable_sync_3A = 1;
  pushed.enable_auto_restart_device = 1;
  pushed.device_auto_restart_interval = 2500;
  pushed.audio_16k_package_strategy = 4;
  pushed.audio_max_selected_play_streams = 3;
  // A value outside 0 and 1, to show that a switch can be refused and still be stored.
  pushed.enable_inbandfec = 2;
  pushed.enable_inactivate_audio_session = 1;
  LogCapture capture;
  {
    QumoAudioServerConfig transient = pushed;
    engine_->onRecvAudioServerConfig(&transient);
    transient = QumoAudioServerConfig();  // the core may reuse its record at once
  }
  testkit::Settle(*engine_);
  EXPECT_TRUE(capture.Contains("onRecvAudioServerConfig iobufferDurationFactor:3 restartInterval:2500 16kStrategy:4 "
                               "maxSelectedPlayStreams:3 enableSync3A:1  inbandfec:2"));
  EXPECT_TRUE(capture.Contains("EnableAutoRestartDevice 1"));
  EXPECT_TRUE(capture.Contains("SetAutoRestartInterval 2500"));
  EXPECT_FALSE(capture.Contains("EnableInbandFEC")) << "2 is no switch value";
  // In key order: restart 1, in-band FEC 2, duration factor 3, interval 2500, strategy 4, streams
  // 3, then 1 for each of the last two.
  const uint32_t stored[] = {1, 2, 3, 2500, 4, 3, 1, 1};
  for (size_t i = 0; i < std::size(kKeysInOrder); ++i) {
    EXPECT_EQ(defaults().GetUInt32(kKeysInOrder[i], 99), stored[i]) << kKeysInOrder[i];
  }
}

TEST_F(QumoEngineAudioOptionsTest, ReadBackTellsNumberOnlyKeysFromAnyObjectKeys) {
  {
    // Each block has its own capture, so lines from an earlier ReadBack cannot satisfy or spoil
    // its checks.
    LogCapture capture;
    ReadBack();
    EXPECT_FALSE(capture.Contains("EnableAutoRestartDevice")) << "nothing stored, nothing changed";
    EXPECT_FALSE(capture.Contains("SetAutoRestartInterval"));
  }
  // The same kind of value, a text holding digits, goes under one key of each sort: it must be
  // skipped here and accepted for the interval below.
  defaults().SetString("Qumo.0x0.AudioDeviceAutoRestart", "1");
  defaults().SetString("Qumo.AudioDevice.restart.interval", "7");
  defaults().SetUInt32("Qumo.Audio.enable.inbandfec", 2);
  {
    LogCapture capture;
    ReadBack();
    EXPECT_FALSE(capture.Contains("EnableAutoRestartDevice")) << "a text under a number-only key";
    EXPECT_TRUE(capture.Contains("SetAutoRestartInterval 7")) << "a text under an any-object key";
    EXPECT_FALSE(capture.Contains("EnableInbandFEC"));
  }
  // Overwrites the text with a real number under the same key, and now the switch is applied.
  defaults().SetUInt32("Qumo.0x0.AudioDeviceAutoRestart", 1);
  defaults().SetString("Qumo.AudioDevice.restart.interval", "soon");
  // A stored 0 must count as a number and switch the option off. It equals the first fallback in
  // StoredNumber, so this goes through the second look with fallback 1.
  defaults().SetUInt32("Qumo.Audio.enable.inbandfec", 0);
  {
    LogCapture capture;
    ReadBack();
    EXPECT_TRUE(capture.Contains("EnableAutoRestartDevice 1"));
    EXPECT_FALSE(capture.Contains("SetAutoRestartInterval")) << "a text that is no number";
    EXPECT_TRUE(capture.Contains("audio option Qumo.AudioDevice.restart.interval is not a number, skipped"));
    EXPECT_TRUE(capture.Contains("EnableInbandFEC"));
  }
}

}  // namespace qumo_engine_audio_options_test
}  // namespace zomirel::api
