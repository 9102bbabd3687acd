// What the decoder tests share: delegates that record every answer and
// event, a stand-in for the stream's jitter buffer, and helpers that take
// an access unit apart and put chosen NAL units back together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "basic/jitterbuffer/ZoIVideoJitterBufferSink.h"
#include "basic/module/ZoCEventRecorder.h"
#include "videodecoder/ZoCVideoDecoderUtil.h"
#include "videodecoder/ZoIVideoDecoder.h"

namespace zomirel::test {

// One call of onDecodeFrame without its dts and rotation. The shared sample stays alive as long as
// the answer is kept.
struct DecodeAnswer {
  std::shared_ptr<platform::SampleBuffer> sample;
  int64_t frameType = 0;
  uint64_t frameIndex = 0;
  uint64_t pts = 0;
  uint64_t error = 0;
};

// Appends under a lock and hands out copies, so a test can read the answers while a decoder thread
// still adds to them.
class RecordingDecoderDelegate : public ZoIVideoDecoderDelegate {
 public:
  void onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t frameType, uint64_t frameIndex,
                     uint64_t pts, uint64_t /*dts*/, uint8_t /*rotation*/, uint64_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back({sample, frameType, frameIndex, pts, errorCode});
  }
  std::vector<DecodeAnswer> answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DecodeAnswer> answers_;
};

class RecordingNotifyDelegate : public ZoINotifyDelegate {
 public:
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    last_params_ = params;
  }
  std::vector<int32_t> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Counts how often one event came since the start or the last Clear, for example 2 for 2101 in
  // {2021, 2101, 2101}.
  int Count(int32_t event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int32_t e : events_) n += e == event;
    return n;
  }
  // Lets a test drop the events of its set-up and count from this point.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int32_t> events_;
  ZoEventParams last_params_;
};

// The decode-failure records (event 4013) made while it lives: which decoder
// (1 hardware, 0 software) and how many failures each carries.
class FailureRecords {
 public:
  struct Record {
    uint32_t hardware;
    uint32_t failures;
    // Equality and the stream operator below let gtest compare whole records and print them
    // readably, as in "hardware 3".
    bool operator==(const Record&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Record& r) {
      return out << (r.hardware ? "hardware " : "software ") << r.failures;
    }
  };
  // Listens under the same user that RecordDecodeFailure records for; another user string would
  // miss its records.
  FailureRecords() { ZoCEventRecorder::GetInstance().AddEventListener(ZoIVideoDecoder::kFailureRecordUser, listener_); }
  // Removes the listener, so records made by a later test do not reach this object.
  ~FailureRecords() {
    ZoCEventRecorder::GetInstance().RemoveEventListener(ZoIVideoDecoder::kFailureRecordUser, listener_);
  }
  std::vector<Record> records() const {
    // The lock belongs to the listener, which writes the list from whichever thread makes the
    // record.
    std::lock_guard<std::mutex> lock(listener_->mutex);
    return listener_->records;
  }

 private:
  struct Listener : ZoCEventRecorderListener {
    void OnEventMsg(EventMsg msg) override {
      // The user may receive other events too; only event 4013 counts as a decode failure.
      if (msg.eventId() != static_cast<uint32_t>(ZoIVideoDecoder::kFailureRecordEvent)) return;
      std::lock_guard<std::mutex> lock(mutex);
      // Follows the argument order in RecordDecodeFailure: param1 tells the decoder and param2 the
      // failures since the last record.
      records.push_back({msg.param1(), msg.param2()});
    }
    std::mutex mutex;
    std::vector<Record> records;
  };
  // Built by its member initialiser, so it exists before the constructor body registers it.
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
};

// Keeps each play timestamp in order of arrival. The decoder base sends one only for answers
// without an error, so a failed frame leaves no entry.
class FakeJitterBufferSink : public ZoIVideoJitterBufferSink {
 public:
  void SetVideoPlayTimestamp(uint32_t pts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    play_.push_back(pts);
  }
  void OnNotifyLoadingEvent(uint32_t /*loading*/) override {}
  std::vector<uint32_t> play() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return play_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> play_;
};

struct Nal {
  std::vector<uint8_t> bytes;  // header byte first
  int32_t kind = 0;
};

// Wraps the bytes in a frame, because enumAllNal takes one. Its codecId stays 0, which stands for
// H.264. Each payload is copied out, so the result outlives that local frame.
inline std::vector<Nal> SplitNals(const std::vector<uint8_t>& annex_b) {
  ZoSFrame frame;
  frame.frameData = ZoCopyOnWriteBuffer(annex_b.data(), annex_b.size());
  std::vector<Nal> nals;
  ZoCVideoDecoderUtil::enumAllNal(frame, [&](const uint8_t* payload, int64_t length, int32_t kind) {
    nals.push_back({std::vector<uint8_t>(payload, payload + length), kind});
  });
  return nals;
}

// Puts a 4-byte start code before each unit, so {0x65, 0x88} becomes 00 00 00 01 65 88. A stream
// that used 3-byte codes therefore comes back longer after a split and a join. The kind is
// ignored, and an empty list gives no bytes.
inline std::vector<uint8_t> JoinNals(const std::vector<Nal>& nals) {
  std::vector<uint8_t> out;
  for (const Nal& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.bytes.begin(), n.bytes.end());
  }
  return out;
}

// `frame_type` as the decoders see it: 0 IDR, 1 anything else.
inline std::shared_ptr<ZoSFrame> DecoderFrame(const std::vector<uint8_t>& bytes, int32_t frame_type, uint64_t pts,
                                              uint32_t codec = 0) {
  auto frame = std::make_shared<ZoSFrame>();
  frame->frameType = frame_type;
  frame->frameData = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  frame->pts = pts;
  // Equal times describe a stream without reordering; a test that needs B-frame order must set dts
  // itself.
  frame->dts = pts;
  frame->codecId = codec;
  // Fixed for all frames built here. The gop numbers, rotation and rpsOpen keep their zero
  // defaults.
  frame->streamType = 2;
  return frame;
}

}  // namespace zomirel::test
