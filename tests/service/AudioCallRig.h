// Two members talking in one room of the loopback service: Alice (the
// room rig's client) on the built-in virtual microphone and speaker, Bob
// (a second client) on the virtual headset, each with an audio engine of
// its own over a device object of its own, so the whole chain runs twice in
// one process: capture, 3A, encoding, packing, the room cores, the media
// relay and its simulated paths, the jitter buffers, decoding and playout.
//
// Audio devices run on the manual clock, two 10 ms cycles for every 20 ms
// the room's fake clock moves, so each run is the same for the same input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/audiohw/VirtualAudioBackend.h"
#include "tests/service/LoopbackRoomRig.h"
#include "service/NetworkSimulator.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"

namespace zomirel::test {

class AudioCallRig {
 public:
  static constexpr int32_t kRate = 48000;

  struct Options {
    // The relay's paths towards and from it, for both members.
    NetworkSimulatorConfig up;
    NetworkSimulatorConfig down;
    // Alice's speaker heard by her own microphone.
    bool alice_echo = false;
    uint32_t echo_delay_ms = 40;
    float echo_gain = 0.5f;
    // Echo cancellation, noise suppression and gain control on both sides.
    bool processing = true;
    // Audio FEC packets per 100 media packets, as the service's QoS asks
    // for on a lossy path; 0 for none.
    float fec_percent = 0;
    // Each jitter buffer's lists of missing packets go to the member's
    // audio down stream, which asks the service to send them again (as the
    // module that plays a member sets it up).
    bool retransmission = true;
    // The audio cache range the service's configuration reply gives every
    // member's jitter buffer, ms; a maximum of 0 gives none, and the
    // buffers keep their own.
    uint32_t server_min_cache_ms = 0;
    uint32_t server_max_cache_ms = 0;
  };

  explicit AudioCallRig(FakeClock& clock);
  ~AudioCallRig();
  AudioCallRig(const AudioCallRig&) = delete;
  AudioCallRig& operator=(const AudioCallRig&) = delete;

  // Devices, engines, both members in the room publishing audio and playing
  // each other. False (with the step logged) when any step failed.
  bool Start(const Options& options);
  // 48 kHz mono, played once into the member's microphone.
  void SpeakAsAlice(const std::vector<int16_t>& speech);
  void SpeakAsBob(const std::vector<int16_t>& speech);
  // Moves audio and the room on by `ms` (a multiple of 20). False when a
  // wait for the devices or the engines' loops did not end in time, with
  // which one in failure().
  bool Run(int64_t ms);
  // The wait that made Start or Run fail, and whether it ended later.
  const std::string& failure() const { return failure_; }
  // What each speaker played so far (its first channel), 48 kHz.
  std::vector<int16_t> HeardByAlice() const;
  std::vector<int16_t> HeardByBob() const;

  audio::AudioEngine& alice() { return *alice_engine_; }
  audio::AudioEngine& bob() { return *bob_engine_; }
  LoopbackRoomRig& room() { return *room_; }
  // Lists of missing packets Bob's jitter buffer handed to Alice's audio
  // down stream on his side.
  uint64_t bob_arq_lists() const;
  uint64_t alice_id() const { return alice_id_; }
  uint64_t bob_id() const { return bob_id_; }

 private:
  class ArqToDownStream;
  // Runs `wait` with the rig's time limit; when it fails, runs it once more
  // with a longer one, and records in failure_ what did not end and whether
  // it ended at all: a machine too slow for the limit, or a wait that
  // would never end.
  bool Waited(const std::string& what, const std::function<bool(std::chrono::milliseconds)>& wait);
  bool Idle();
  bool SyncLocalLoops();

  FakeClock& clock_;
  std::shared_ptr<platform::audiohw::VirtualAudioBackend> backend_;
  std::shared_ptr<platform::audiohw::AudioBackend> previous_backend_;
  platform::audiohw::StandardVirtualDevices devices_;
  std::shared_ptr<audio::ZoCAudioDeviceAppleImpl> alice_device_;
  std::shared_ptr<audio::ZoCAudioDeviceAppleImpl> bob_device_;
  std::unique_ptr<audio::AudioDevice> alice_facade_;
  std::unique_ptr<audio::AudioDevice> bob_facade_;
  std::shared_ptr<audio::AudioEngine> alice_engine_;
  std::shared_ptr<audio::AudioEngine> bob_engine_;
  std::shared_ptr<platform::audiohw::QueueSignal> alice_mic_;
  std::shared_ptr<platform::audiohw::QueueSignal> bob_mic_;
  std::shared_ptr<platform::audiohw::MemoryRecorder> alice_speaker_;
  std::shared_ptr<platform::audiohw::MemoryRecorder> bob_speaker_;
  std::vector<std::shared_ptr<audio::AudioFrameCallback>> senders_;
  std::shared_ptr<ArqToDownStream> alice_arq_;
  std::shared_ptr<ArqToDownStream> bob_arq_;
  std::unique_ptr<LoopbackRoomRig> room_;
  std::unique_ptr<SecondRoomClient> bob_client_;
  uint64_t alice_id_ = 0;
  uint64_t bob_id_ = 0;
  std::string failure_;
};

}  // namespace zomirel::test
