// Runs a music player on a fake clock as the audio engine would: a
// millisecond at a time, letting the player's loop catch up after each, and
// every 20 ms both mixes read a frame of its tracks.
#pragma once

#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMPlayer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MessageLoopSync.h"

namespace zomirel::audio::testing {

// False when the player's loop did not catch up in time.
inline bool RunPlayer(test::FakeClock& clock, AudioBGMPlayer& player, int ms) {
  for (int i = 1; i <= ms; ++i) {
    clock.AdvanceMs(1);
    for (int k = 0; k < 3; ++k) {
      if (!test::SyncLoop(*player.loop())) return false;
    }
    if (i % 20 == 0) {
      AudioFrame format;
      format.sample_rate = AudioBGMPlayer::kSampleRate;
      format.channels = AudioBGMPlayer::kChannels;
      format.bits = AudioBGMPlayer::kBits;
      player.GetPlayoutTrack()->ReadData(format);
      player.GetPublishTrack()->ReadData(format);
    }
  }
  return true;
}

}  // namespace zomirel::audio::testing
