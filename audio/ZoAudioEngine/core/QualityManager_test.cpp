/*
 * Checks which settings win in a QualityManager and what it tells the outside. A recording device
 * and a recording reporter stand in for the process-wide ones, so volume types and key points can
 * be read back as plain lists. The cases cover the presets' values, refusal by priority, and a
 * volume type that presets leave alone until Reset.
 */
#include "audio/ZoAudioEngine/core/QualityManager.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDevice.h"

namespace zomirel::audio {
namespace quality_manager_test {

// Keeps the volume types in the order received, so a test can look at the latest one.
class VolumeTypeDevice : public AudioDevice {
 public:
  void SetSystemVolumeType(int32_t type) override { types.push_back(type); }
  std::vector<int32_t> types;
};

class QualityManagerTest : public ::testing::Test {
 protected:
  // The manager points at the fixture's device and its reporter captures the fixture, so it must
  // not outlive the test.
  QualityManager Make() {
    return QualityManager(&device_, [this](int32_t key, uint32_t value, uint32_t stream) {
      key_points_.emplace_back(key, value, stream);
    });
  }
  VolumeTypeDevice device_;
  std::vector<std::tuple<int32_t, uint32_t, uint32_t>> key_points_;
};

TEST_F(QualityManagerTest, PresetsGiveTheirFormatsAndBitratesAndReport) {
  // type, then rate, channels, min and max bitrate.
  const std::vector<std::tuple<int32_t, uint32_t, uint32_t, uint32_t, uint32_t>> cases = {
      {1, 16000, 1, 16384, 16384}, {2, 48000, 1, 40960, 51200}, {3, 48000, 2, 65536, 131072}};
  for (const auto& [type, rate, channels, min, max] : cases) {
    SCOPED_TRACE(type);
    // The list belongs to the fixture and is shared by the cases; clearing it lets the size check
    // below count one preset's report.
    key_points_.clear();
    QualityManager manager = Make();
    manager.SetAudioQuality(type, 0);
    EXPECT_EQ(manager.sample_rate(), rate);
    EXPECT_EQ(manager.channels(), channels);
    EXPECT_EQ(manager.min_bitrate(), min);
    EXPECT_EQ(manager.max_bitrate(), max);
    ASSERT_EQ(key_points_.size(), 1u);
    EXPECT_EQ(key_points_[0], std::make_tuple(40033, 1u, 1u));
  }
}

TEST_F(QualityManagerTest, AHigherPriorityFormatIsKeptAndAnUnknownTypeChangesNothing) {
  QualityManager manager = Make();
  // Records the format at priority 2. It reports nothing itself, which is why the list can still
  // be empty after the refused preset.
  ASSERT_TRUE(manager.SetSampleRate(16000));
  manager.SetAudioQuality(3, 1);  // 2 > 1: refused, not reported
  EXPECT_EQ(manager.sample_rate(), 16000u);
  EXPECT_EQ(manager.channels(), 1u);
  EXPECT_TRUE(key_points_.empty());
  ASSERT_TRUE(manager.SetSampleRate(48000));
  manager.SetAudioQuality(1, 2);  // equal priority wins
  EXPECT_EQ(manager.sample_rate(), 16000u);
  EXPECT_EQ(manager.max_bitrate(), 16384u);
  key_points_.clear();
  // Priority 3 would be enough to win, so it is the unknown type 7 that stops this call.
  manager.SetAudioQuality(7, 3);
  EXPECT_EQ(manager.sample_rate(), 16000u);
  EXPECT_TRUE(key_points_.empty());
  QualityManager fresh = Make();
  // The sample rate is still the default 48000, so adding a second channel selects the 48 kHz
  // stereo bounds.
  ASSERT_TRUE(fresh.SetChannels(2));
  EXPECT_EQ(fresh.min_bitrate(), 65536u);
  EXPECT_EQ(fresh.max_bitrate(), 131072u);
}

TEST_F(QualityManagerTest, AnExplicitVolumeTypeOutlivesPresetsAndResetRestoresTheDefaults) {
  QualityManager manager = Make();
  manager.SetAudioQuality(1, 0);
  EXPECT_EQ(manager.system_volume_type(), 2);
  manager.SetSystemVolumeType(5);
  // The format is accepted, since 0 is not below the recorded 0, but the volume type stays 5 and
  // the device is sent 5 again.
  manager.SetAudioQuality(3, 0);
  EXPECT_EQ(manager.system_volume_type(), 5);
  EXPECT_EQ(device_.types.back(), 5);
  key_points_.clear();
  manager.Reset();
  EXPECT_TRUE(key_points_.empty());
  EXPECT_EQ(manager.sample_rate(), 48000u);
  EXPECT_EQ(manager.channels(), 1u);
  EXPECT_EQ(manager.max_bitrate(), 51200u);
  EXPECT_EQ(manager.format_priority(), 0);
  // Reset is silent towards the reporter, yet the device still receives the cleared volume type.
  EXPECT_EQ(device_.types.back(), 0);
  manager.SetAudioQuality(2, 0);
  EXPECT_EQ(manager.system_volume_type(), 0);
}

}  // namespace quality_manager_test
}  // namespace zomirel::audio
