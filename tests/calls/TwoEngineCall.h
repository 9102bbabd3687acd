// A call between two engines through the public API, as users make one: the
// local demo service in this process with simulated paths between each
// member and its media relay, the simulated member (qumo-demo-member, a
// process of its own) publishing the virtual camera and the virtual
// microphone, and this process's shared engine receiving them, on the
// virtual audio devices and an offscreen view.
//
// The member's camera stamps each picture with its frame number and the
// monotonic clock's milliseconds at capture, and its microphone plays beeps
// timed by the same clock (VirtualCamera, ClockBeeps), so that this process
// reads how old each picture is when the engine hands it over for drawing
// (the remote render delegate, right before the view draws it) and how late
// each beep comes out of the mixed playout (the mixed-play audio frames, as
// they go to the speaker).
//
// Where the time goes is read at the relay between them: a frame's first
// packet entering the member's up path, its last packet (parity and resends
// included) leaving this member's down path.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zomirel::test {

struct TwoEngineCallOptions {
  // The simulated member's program.
  std::string member_program;
  // Independent loss on each path, each way.
  double loss = 0;
  uint32_t seed = 1;
  // One way, each path: a member's datagram takes twice this to the other.
  int64_t path_delay_ms = 25;
  // The demo service's cache range in its configuration reply, or the
  // engines' own.
  bool service_cache_config = true;
  // The floor of the service's range (ms); 0 for the service's own.
  uint32_t service_cache_min_ms = 0;
  // Measured after the first picture and `warm_up_ms`; bounded waits
  // besides.
  int64_t warm_up_ms = 2000;
  int64_t measure_ms = 10000;
};

struct TwoEngineCallResult {
  bool ok = false;
  std::string error;

  // ---- video ----
  // Capture to render per picture shown (ms), in order of capture.
  std::vector<double> video_delays_ms;
  // Pictures shown, and those the member sent between the first and the
  // last shown one that were never shown; pictures whose stamp could not be
  // read back (not whole).
  uint64_t frames_shown = 0;
  uint64_t frames_missed = 0;
  // Of the missed ones: those whose parts never all reached the receiver,
  // and for the others, first packet sent to last part delivered (ms).
  uint64_t missed_never_delivered = 0;
  std::vector<double> missed_delivered_network_ms;
  // Of those delivered: whole only once a later picture had been shown.
  uint64_t missed_delivered_after_later_shown = 0;
  uint64_t frames_unreadable = 0;
  // Per picture shown whose packets were all seen at the relay: capture to
  // its first packet on the up path (sender: capture, pre-processing,
  // encoding, packing), first packet sent to last packet delivered
  // (network: both paths, parity and resends), last packet delivered to
  // render (receiver: jitter buffer, decoding, render scheduling).
  std::vector<double> sender_ms;
  std::vector<double> network_ms;
  std::vector<double> receiver_ms;
  // Of those, the ones whose packets all came through on first sending.
  std::vector<double> receiver_clean_ms;

  // ---- repairs, per stream kind (0 audio, 1 big video) ----
  // Of every packet the receiver asked for (at the relay): the time from
  // the packet's first sending to the receiver's first ask reaching the
  // relay, between two asks of the same number, and from the first sending
  // to its copy leaving the receiver's down path; how many numbers were
  // asked and how many of them more than once.
  struct Repairs {
    std::vector<double> first_ask_ms;
    std::vector<double> ask_again_ms;
    std::vector<double> repaired_ms;
    uint64_t asked = 0;
    uint64_t asked_again = 0;
  };
  Repairs repairs[2];

  // ---- audio ----
  // Mouth to ear per beep heard (ms), and the beeps of the span never heard
  // (within the detection window).
  std::vector<double> audio_delays_ms;
  uint64_t beeps_heard = 0;
  uint64_t beeps_missed = 0;
  // The receiver's own word: its jitter buffer's delay (ms) in the
  // statistics callbacks of the span.
  std::vector<double> jitter_buffer_delay_ms;

  double shown_percent() const {
    const uint64_t all = frames_shown + frames_missed;
    return all == 0 ? 0 : 100.0 * static_cast<double>(frames_shown) / static_cast<double>(all);
  }
  double heard_percent() const {
    const uint64_t all = beeps_heard + beeps_missed;
    return all == 0 ? 0 : 100.0 * static_cast<double>(beeps_heard) / static_cast<double>(all);
  }
};

// Runs one call and takes it down again (the member ended, the engine
// destroyed); the calling process's shared engine must not be in use.
TwoEngineCallResult RunTwoEngineCall(const TwoEngineCallOptions& options);

// ---- the readers, for their own tests ----

// The stamp of an I420 or NV12 picture's luma plane drawn by the virtual
// camera, read with tolerance for coding (cells clearly dark or light);
// false when a cell is neither.
bool ReadPictureStamp(const uint8_t* luma, int width, int height, int stride, uint32_t* stamp);

// Mono playout as it went to the speaker: chunks of samples, each with the
// monotonic time (ms) at which it was handed over.
struct PlayoutRecording {
  double rate = 48000;
  std::vector<float> samples;
  std::vector<std::pair<size_t, double>> chunks;  // first sample, time

  // The time of sample `index`; negative before the first chunk.
  double TimeOf(size_t index) const;
  // The first sample of the chunk that holds time `ms` (0 before all).
  size_t IndexAt(double ms) const;
};

// A beep's onset: the time (ms) at which a tone of `frequency` first holds
// half its peak strength in a 10 ms window (the window then half full),
// searching from `from_ms` for `span_ms`; negative when none is found.
double FindBeepOnset(const PlayoutRecording& heard, double frequency, double from_ms, double span_ms);

}  // namespace zomirel::test
