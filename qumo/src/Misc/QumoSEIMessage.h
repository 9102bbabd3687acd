// Application messages carried inside the video stream as H.264 SEI NAL units
// (Annex B) of one process-wide payload type. The sending half queues each
// message as a finished NAL unit with a repeat count and puts the due units
// in front of the next frames; the receiving half finds the SEI units at the
// start of a frame and returns the payloads of the configured type.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class QumoSEIMessage {
 public:
  static constexpr uint32_t kDefaultPayloadType = 243;
  static constexpr uint32_t kMaxPayloadLength = 2048;
  static constexpr uint32_t kScratchSize = 4096;
  // frameType of a received SEI record.
  static constexpr uint32_t kSEIFrameType = 17;

  // The payload type every sender writes (its low 8 bits) and every receiver
  // selects by.
  static void SetPayloadType(uint32_t type);
  static uint32_t GetPayloadType();

  QumoSEIMessage();
  ~QumoSEIMessage();
  QumoSEIMessage(const QumoSEIMessage&) = delete;
  QumoSEIMessage& operator=(const QumoSEIMessage&) = delete;

  // Queues the message for the next `repeat_count` frames whose pts is not
  // earlier than now. −1 (logged) for an empty or over-long payload or a
  // repeat count below 1.
  int sendSEIMessage(const uint8_t* payload, uint32_t length, int32_t repeat_count);
  int sendSEIMessage(const ZoCopyOnWriteBuffer& payload, int32_t repeat_count) {
    return sendSEIMessage(payload.cdata(), static_cast<uint32_t>(payload.size()), repeat_count);
  }
  // Puts the due NAL units in front of the frame's bytes. −1 (logged) without
  // a frame.
  int appendSEIBuffer(ZoSVideoFrame* frame);
  // Appends one record per SEI unit of the configured type at the start of
  // the frame. −1 (logged) without a frame.
  int parseSEIBuffer(const ZoSVideoFrame* frame, std::vector<ZoSVideoFrame>* out);

  size_t QueuedCount();

 private:
  struct Entry {
    uint64_t enqueue_ms = 0;
    ZoCopyOnWriteBuffer nal;
    int32_t remaining = 0;
  };

  std::recursive_mutex mutex_;
  std::deque<Entry> queue_;
  uint8_t scratch_[kScratchSize] = {};
};

}  // namespace zomirel
