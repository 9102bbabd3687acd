// The device and processing settings the service's configuration reply gives
// for audio.
#pragma once

#include <cstdint>

namespace zomirel {

// Everything starts at 0, so a default object cannot be told apart from a reply that gave only
// zeros.
struct QumoAudioServerConfig {
  uint32_t audiounit_iobuffer_duration_factor = 0;
  uint32_t enable_sync_3A = 0;
  uint32_t aec_level = 0;
  uint32_t ans_level = 0;
  uint32_t agc_level = 0;
  uint32_t enable_opensles = 0;
  uint32_t enable_auto_restart_device = 0;
  uint32_t device_auto_restart_interval = 0;
  uint32_t audio_16k_package_strategy = 0;
  uint32_t audio_max_selected_play_streams = 0;
  uint32_t support_low_latency_samplerate = 0;
  uint64_t low_latency_samplerate_block_time = 0;
  uint32_t enable_inbandfec = 0;
  uint32_t enable_inactivate_audio_session = 0;
  uint32_t disable_blacklist_audio_device = 0;
  uint32_t enable_audio_device_3A_control = 0;

  // The defaulted comparison covers each member, so a field added above takes part in it without
  // further work, and a change in that field alone makes two configurations unequal.
  friend bool operator==(const QumoAudioServerConfig&, const QumoAudioServerConfig&) = default;
};

}  // namespace zomirel
