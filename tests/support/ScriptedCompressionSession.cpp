/*
 * Stands in for a video encoder in tests: each accepted frame is recorded in a shared script and
 * answered with that script's next output. EncodeFrame picks the output on the caller's thread and
 * queues a block on the session's serial queue, where it may wait for a permit before Deliver
 * makes the callback. The test and its sessions share the script's one mutex, and callbacks run
 * outside it. Teardown has an order: Invalidate wakes held blocks, the queue is released, and only
 * then does the live count drop, which lets the script's destructor finish.
 */
#include "tests/support/ScriptedCompressionSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace zomirel::test {

namespace {

using platform::CompressionOutputCallback;
using platform::MediaDictionary;
using platform::MediaTime;

class ScriptedCompressionSession final : public platform::CompressionSession {
 public:
  ScriptedCompressionSession(SessionScript* script, CompressionOutputCallback callback)
      : script_(script),
        callback_(std::move(callback)),
        queue_(platform::DispatchQueue::CreateSerial("scripted.session")) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->live_sessions;
  }

  ~ScriptedCompressionSession() override {
    // Both steps come before the count drops, because queued blocks still reach the script through
    // script_. Without the invalidation, a block waiting for a permit might never end.
    Invalidate();
    queue_.reset();
    // Notified under the lock: the script may be destroyed as soon as its
    // waiting destructor takes the lock back.
    std::lock_guard<std::mutex> lock(script_->mutex);
    --script_->live_sessions;
    script_->sessions_cv.notify_all();
  }

  int32_t SetProperties(const MediaDictionary& properties) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // Tested first, so a scripted failure records none of the properties.
    if (script_->set_properties_status != 0) return script_->set_properties_status;
    for (const auto& [key, value] : properties) script_->properties[key] = value;
    return 0;
  }

  int32_t CopySupportedPropertyDictionary(MediaDictionary* out) override {
    out->clear();
    return 0;
  }

  int32_t PrepareToEncodeFrames() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->prepare_status;
  }

  int32_t EncodeFrame(const std::shared_ptr<platform::PixelBuffer>& /*image*/, MediaTime presentation_time,
                      MediaTime duration, const MediaDictionary* frame_properties, int64_t refcon,
                      uint32_t* info_flags_out) override {
    ScriptedFrameOutput output;
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      // A frame refused here is not recorded and uses up no scripted output.
      if (invalid_) return platform::kVTInvalidSessionErr;
      script_->frame_properties.push_back(frame_properties ? *frame_properties : MediaDictionary{});
      // Adding 0.5 before the cut rounds to the nearest millisecond: 16.683 ms becomes 17.183 and
      // is stored as 17.
      script_->frame_pts_ms.push_back(static_cast<int64_t>(presentation_time.Seconds() * 1000 + 0.5));
      script_->frame_refcons.push_back(refcon);
      if (!script_->outputs.empty()) {
        output = std::move(script_->outputs.front());
        script_->outputs.pop_front();
      } else {
        // Copied rather than moved, so the fallback can serve any number of frames.
        output = script_->fallback;
      }
    }
    if (info_flags_out) *info_flags_out = platform::kVTEncodeInfo_Asynchronous;
    // By now the frame is recorded and its output used up, but nothing is queued, so no callback
    // follows.
    if (output.submit_status != 0) return output.submit_status;
    auto format = script_->format;
    queue_->Async([this, output, presentation_time, duration, refcon, format] {
      {
        std::unique_lock<std::mutex> lock(script_->mutex);
        // Waiting here blocks the serial queue, so later outputs stay behind this one in order.
        // Clearing hold_outputs does not by itself wake a waiting block; it needs a notify, which
        // PermitOutputs(0) gives.
        script_->outputs_cv.wait(lock, [this] { return invalid_ || !script_->hold_outputs || script_->output_permits > 0; });
        // Permits are spent only while holding: after PermitOutputs(2) two blocks pass and the
        // third waits at 0.
        if (script_->hold_outputs && script_->output_permits > 0) --script_->output_permits;
        // -1 means not set yet, so only the first block through writes it, even one released by
        // invalidation.
        if (script_->frames_at_first_output < 0) {
          script_->frames_at_first_output = static_cast<int64_t>(script_->frame_refcons.size());
        }
        if (!invalid_) ++script_->outputs_delivered;
      }
      // Outputs held at invalidation end here without a callback.
      if (invalid_) return;
      Deliver(output, presentation_time, duration, refcon, format);
    });
    return 0;
  }

  int32_t CompleteFrames() override {
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      ++script_->complete_calls;
      // A failing completion answers without waiting for held outputs.
      if (script_->complete_status != 0 || script_->complete_without_waiting) return script_->complete_status;
    }
    // The queue is serial, so this empty block runs after those queued earlier, and their
    // callbacks are done when Sync returns. The mutex must be free here, since those blocks take
    // it.
    queue_->Sync([] {});
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->complete_status;
  }

  int32_t BeginPass(uint32_t flags) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->begin_pass_flags.push_back(flags);
    return script_->begin_pass_status;
  }

  int32_t EndPass(bool* further_pass_requested) override {
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      // Taken before the drain below, so a test can tell whether outputs were still pending when
      // the pass was ended.
      if (script_->outputs_at_end_pass < 0) script_->outputs_at_end_pass = script_->outputs_delivered;
    }
    queue_->Sync([] {});
    std::lock_guard<std::mutex> lock(script_->mutex);
    // The old value is compared, so only the first call on this script can ask for another pass; a
    // driver looping on the request gets no third one.
    const bool first = script_->end_pass_calls++ == 0;
    if (further_pass_requested) *further_pass_requested = first && script_->further_pass;
    return script_->end_pass_status;
  }

  int32_t GetTimeRangesForNextPass(std::vector<platform::MediaTimeRange>* ranges) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    *ranges = script_->next_ranges;
    return 0;
  }

  void Invalidate() override {
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      // The destructor calls this again after an explicit call; the early return keeps
      // invalidations at one per session.
      if (invalid_) return;
      invalid_ = true;
      ++script_->invalidations;
    }
    script_->outputs_cv.notify_all();
    // On the queue's own thread, as when a callback drops the last reference, Sync would wait for
    // itself.
    if (queue_ && !queue_->IsCurrent()) queue_->Sync([] {});
  }

 private:
  void Deliver(const ScriptedFrameOutput& output, MediaTime pts, MediaTime duration, int64_t refcon,
               const std::shared_ptr<platform::FormatDescription>& format) {
    // Failure wins over dropped when both are set.
    if (output.callback_status != 0) {
      callback_(refcon, output.callback_status, 0, nullptr);
      return;
    }
    if (output.dropped) {
      callback_(refcon, 0, platform::kVTEncodeInfo_FrameDropped, nullptr);
      return;
    }
    std::vector<uint8_t> data = output.data;
    // A four-byte length of 3, then the unit: the low five bits of 0x65 give type 5, an IDR slice,
    // and those of 0x41 give type 1, a non-IDR slice.
    if (data.empty()) data = {0, 0, 0, 3, static_cast<uint8_t>(output.key_frame ? 0x65 : 0x41), 0x88, 0x80};
    platform::SampleTimingInfo timing;
    timing.duration = duration;
    timing.presentation_time = pts;
    timing.decode_time = output.decode_time_ms ? MediaTime::Make(*output.decode_time_ms, 1000) : MediaTime::Invalid();
    auto sample =
        platform::SampleBuffer::CreateWithBlockBuffer(platform::BlockBuffer::CreateOwning(std::move(data)), format, timing);
    // The key states the opposite of key_frame, so a key frame stores false.
    if (output.attachments) {
      auto array = sample->GetSampleAttachmentsArray(true);
      (*array)[0][platform::kSampleAttachmentKey_NotSync] = platform::MediaValue(!output.key_frame);
    }
    callback_(refcon, 0, platform::kVTEncodeInfo_Asynchronous, sample);
  }

  SessionScript* const script_;
  CompressionOutputCallback callback_;
  // Written under the mutex so the wait above cannot miss the change, and atomic because the
  // queued block also reads it without the lock.
  std::atomic<bool> invalid_{false};
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace

SessionScript::SessionScript() : format(MakeFormat()) {}

SessionScript::~SessionScript() {
  std::unique_lock<std::mutex> lock(mutex);
  // The limit turns a leaked session into a test failure with a count instead of a hang.
  if (!sessions_cv.wait_for(lock, std::chrono::seconds(10), [this] { return live_sessions == 0; })) {
    ADD_FAILURE() << live_sessions << " compression sessions outlived their script";
  }
}

platform::CompressionSessionFactory SessionScript::Factory() {
  // The factory keeps a bare pointer to the script, so it must not be called once the script is
  // gone.
  return [this](int width, int height, uint32_t /*codec*/, const MediaDictionary& settings,
                CompressionOutputCallback callback, std::shared_ptr<platform::CompressionSession>* out) -> int32_t {
    {
      // This scope must end before the session is made, because the session's constructor locks
      // the same mutex.
      std::lock_guard<std::mutex> lock(mutex);
      if (create_status != 0) return create_status;
      ++sessions_created;
      this->width = width;
      this->height = height;
      encoder_settings = settings;
    }
    *out = std::make_shared<ScriptedCompressionSession>(this, std::move(callback));
    return 0;
  };
}

void SessionScript::PermitOutputs(int count) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Permits add up, and those given before an output is queued are kept for it.
    output_permits += count;
  }
  outputs_cv.notify_all();
}

MediaDictionary SessionScript::Properties() {
  std::lock_guard<std::mutex> lock(mutex);
  return properties;
}

std::vector<int64_t> SessionScript::FramePts() {
  std::lock_guard<std::mutex> lock(mutex);
  return frame_pts_ms;
}

std::shared_ptr<platform::FormatDescription> SessionScript::MakeFormat() {
  const platform::FormatDescription::ParameterSets sets = {
      {0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe4},
      {0x68, 0xce, 0x3c, 0x80},
  };
  return platform::FormatDescription::CreateFromH264ParameterSets(sets, 4);
}

}  // namespace zomirel::test
