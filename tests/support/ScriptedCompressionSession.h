// A compression session that answers from a script, for tests of the code
// that drives sessions: it records every property and frame it is given and,
// for each frame, answers with the next scripted output (a status from
// EncodeFrame, a failed frame, a dropped frame, or a sample with the decode
// time, key-frame flag and bytes given). Output arrives on the session's own
// thread, as a real session's does. It never encodes anything. The script
// outlives every session its factory makes: its destructor waits for the
// last one to go (an encoder may drop its last reference on the session's
// own thread, after the test has released it).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/video/CompressionSession.h"

namespace zomirel::test {

struct ScriptedFrameOutput {
  int32_t submit_status = 0;    // EncodeFrame's answer; non-zero: nothing is delivered
  int32_t callback_status = 0;  // non-zero: a failed frame, no sample
  bool dropped = false;         // the dropped flag and no sample
  bool key_frame = true;
  bool attachments = true;      // false: a sample without any attachments
  // Milliseconds; none: an invalid decode time. The presentation time is the
  // frame's own.
  std::optional<int64_t> decode_time_ms;
  // Length-prefixed units; empty: one small slice unit.
  std::vector<uint8_t> data;
};

class SessionScript {
 public:
  SessionScript();
  ~SessionScript();
  SessionScript(const SessionScript&) = delete;
  SessionScript& operator=(const SessionScript&) = delete;

  // What the factory and the session answer.
  int32_t create_status = 0;
  int32_t set_properties_status = 0;
  int32_t prepare_status = 0;
  // Outputs taken one per frame, in order; `fallback` once they run out.
  std::deque<ScriptedFrameOutput> outputs;
  ScriptedFrameOutput fallback;
  // Multi-pass: what BeginPass, EndPass and CompleteFrames answer, whether
  // ending a first pass asks for another and the ranges it names.
  int32_t begin_pass_status = 0;
  int32_t end_pass_status = 0;
  int32_t complete_status = 0;
  // CompleteFrames answers without waiting for the outputs still held.
  bool complete_without_waiting = false;
  bool further_pass = false;
  std::vector<platform::MediaTimeRange> next_ranges;
  // While set, outputs wait on the session's thread; each permit lets one
  // through.
  bool hold_outputs = false;
  void PermitOutputs(int count);
  // SPS and PPS of the samples' format description.
  std::shared_ptr<platform::FormatDescription> format;

  // What the session was told, guarded by `mutex`.
  std::mutex mutex;
  int sessions_created = 0;
  int width = 0;
  int height = 0;
  platform::MediaDictionary encoder_settings;
  platform::MediaDictionary properties;  // merged, latest value per key
  std::vector<platform::MediaDictionary> frame_properties;  // one per frame, empty when none
  std::vector<int64_t> frame_pts_ms;
  std::vector<int64_t> frame_refcons;
  int complete_calls = 0;
  int invalidations = 0;
  std::vector<uint32_t> begin_pass_flags;
  int end_pass_calls = 0;
  // Frames the session had been given when its first output left; outputs
  // that had left (or were leaving) when EndPass was first called.
  int64_t frames_at_first_output = -1;
  int outputs_delivered = 0;
  int outputs_at_end_pass = -1;
  std::condition_variable outputs_cv;
  int output_permits = 0;
  // Sessions made and not yet destroyed.
  int live_sessions = 0;
  std::condition_variable sessions_cv;

  platform::CompressionSessionFactory Factory();
  // A copy of the recorded properties, taken under the lock.
  platform::MediaDictionary Properties();
  std::vector<int64_t> FramePts();

  // A valid 1280 x 720 H.264 SPS and PPS.
  static std::shared_ptr<platform::FormatDescription> MakeFormat();
};

}  // namespace zomirel::test
