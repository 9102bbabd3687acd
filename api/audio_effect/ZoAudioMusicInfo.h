// The blocks of one started music, kept by the effect manager under the
// music id until the music is stopped or started again.
#pragma once

#include "qumo/ZoAudioEffectManager.h"

namespace zomirel::api {

class ZoAudioMusicInfo {
 public:
  ZoAudioMusicStartBlock startBlock;
  ZoAudioMusicProgressBlock progressBlock;
  ZoAudioMusicCompleteBlock completeBlock;
  // A player that fails part-way reports the failure as an end and then
  // its normal end; the application hears of the failure only.
  bool endedWithError = false;
};

}  // namespace zomirel::api
