// Test-only: stands where the room core's audio up stream registers its
// encoded-audio sink for the local member, and keeps every packet handed to
// it. Registered from construction to destruction.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioMixStream/EncodedAudioPacketSender.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"

namespace zomirel::audio::testing_sink {

// Packets land in a separate Store rather than in this object, and the callback given to the sink
// manager refers to it by a weak pointer only, so the registration itself does not keep the
// storage alive.
class RecordingAudioSink {
 public:
  RecordingAudioSink() {
    // Reg reports success as 0. The member initializers have already run here, so sink_ is ready
    // before it can receive a packet.
    registered_ = SinkManager::GetInstance().Reg(SINK_AUDIO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId,
                                                 ZoCAudioEncodeUlvoDataCallback::kAudioStreamKey, 0) == 0;
  }
  ~RecordingAudioSink() {
    SinkManager::GetInstance().Unreg(SINK_AUDIO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId,
                                     ZoCAudioEncodeUlvoDataCallback::kAudioStreamKey);
  }
  // A copy would share sink_ with its source, and the first of the two to be destroyed would
  // unregister it for both.
  RecordingAudioSink(const RecordingAudioSink&) = delete;
  RecordingAudioSink& operator=(const RecordingAudioSink&) = delete;

  bool registered() const { return registered_; }
  // Returns a copy taken under the lock, so a test can walk it while packets are still arriving.
  std::vector<EncodedAudioPacket> packets() const {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->packets;
  }

 private:
  struct Store {
    void OnAudio(const EncodedAudioPacket& packet) {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(packet);
    }
    mutable std::mutex mutex;
    std::vector<EncodedAudioPacket> packets;
  };
  // Must stay declared before sink_, whose initializer reads store_ to build its weak pointer.
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::shared_ptr<ZoWeakMemberCallback<EncodedAudioPacket>> sink_ =
      std::make_shared<ZoWeakMemberCallback<EncodedAudioPacket>>(std::weak_ptr<Store>(store_), &Store::OnAudio);
  bool registered_ = false;
};

}  // namespace zomirel::audio::testing_sink
