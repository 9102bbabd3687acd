// The engine's parts that are built apart from it: the background-music
// manager, the system-sound loopback tracks, the mixed-all mixer and the
// file recorder. The engine drives each through the small interface here
// and skips a part that is not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"

namespace zomirel::audio {

class AudioBGMManagerInterface {
 public:
  virtual ~AudioBGMManagerInterface() = default;
  virtual void SetLocalAudioStarted(bool started) = 0;
};

// A publish track and a playout track fed from the system-sound capture.
class AudioSystemLoopbackTracksInterface {
 public:
  virtual ~AudioSystemLoopbackTracksInterface() = default;
  // Off empties the publish track.
  virtual void SetPublishEnabled(bool enabled) = 0;
  virtual std::shared_ptr<AudioTrackBase> GetPublishTrack() = 0;
  virtual std::shared_ptr<AudioTrackBase> GetPlayoutTrack() = 0;
  virtual void SetVolume(int32_t first, int32_t second) = 0;
  virtual void Reset() = 0;
  // Where the device delivers the system-sound capture.
  virtual std::shared_ptr<AudioDeviceCapCallback> AsCaptureCallback() = 0;
};

// Mixes processed capture with the playout for the mixed-all callback; fed
// as an observer of both.
class DataMixerInterface : public AudioFrameCallback {
 public:
  virtual void SetMixedAllDataCallback(std::weak_ptr<AudioFrameCallback> callback) = 0;
  virtual void Reset() = 0;
};

struct AudioFileDumpingParams {
  std::string path;
  int32_t format = 0;
  int32_t source = 0;
};

// Records the local audio, the playout or both; fed as an observer of both.
class AudioFileWriteStreamInterface : public AudioFrameCallback {
 public:
  // Negative codes are errors.
  virtual int32_t Config(const AudioFileDumpingParams& params) = 0;
  virtual int32_t Start() = 0;
  virtual void Stop() = 0;
  virtual void SetCallback(std::weak_ptr<void> callback) = 0;
  virtual void AddTrack(std::shared_ptr<AudioTrackBase> track) = 0;
  virtual void RemoveTrack(uint32_t track_id) = 0;
};

struct AudioEnginePeers {
  std::shared_ptr<AudioBGMManagerInterface> music;
  std::shared_ptr<AudioSystemLoopbackTracksInterface> loopback_tracks;
  std::shared_ptr<DataMixerInterface> data_mixer;
  // The recorder is made by the first recording call.
  std::function<std::shared_ptr<AudioFileWriteStreamInterface>()> make_recorder;
};

}  // namespace zomirel::audio
