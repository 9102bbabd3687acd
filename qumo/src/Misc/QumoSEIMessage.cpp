/*
 * Turns each application message into a complete SEI NAL unit once, at send time, so later frames
 * only need the stored bytes put in front of them. sendSEIMessage writes the unit into scratch_
 * and queues it with the current time; appendSEIBuffer walks the queue from its oldest entry and
 * uses up repeats; parseSEIBuffer undoes the escaping on the receiving side. One mutex covers
 * scratch_ and queue_; parseSEIBuffer touches neither and takes no lock.
 */
#include "qumo/src/Misc/QumoSEIMessage.h"

#include <atomic>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

// Atomic because the static accessors and parseSEIBuffer use it without holding mutex_.
std::atomic<uint32_t> g_payload_type{QumoSEIMessage::kDefaultPayloadType};

constexpr uint8_t kNalSEI = 0x06;
constexpr uint8_t kStopByte = 0x80;
constexpr uint8_t kEscape = 0x03;

uint32_t SeiGet32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The first start code at or after `from`: 00 00 00 01 (4 bytes) is taken
// before 00 00 01 (3 bytes) at the same position. Returns its position and
// length, or false.
bool FindStartCode(const uint8_t* d, size_t size, size_t from, size_t* at, size_t* length) {
  // This bound covers d[i + 2]; the four-byte test needs its own before it reads d[i + 3].
  for (size_t i = from; i + 3 <= size; ++i) {
    if (d[i] != 0 || d[i + 1] != 0) continue;
    if (i + 4 <= size && d[i + 2] == 0 && d[i + 3] == 1) {
      *at = i;
      *length = 4;
      return true;
    }
    if (d[i + 2] == 1) {
      *at = i;
      *length = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

void QumoSEIMessage::SetPayloadType(uint32_t type) { g_payload_type.store(type); }

uint32_t QumoSEIMessage::GetPayloadType() { return g_payload_type.load(); }

QumoSEIMessage::QumoSEIMessage() = default;
QumoSEIMessage::~QumoSEIMessage() = default;

int QumoSEIMessage::sendSEIMessage(const uint8_t* payload, uint32_t length,
                                   int32_t repeat_count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The length limit keeps the unit inside scratch_: 2048 zero bytes gain 1023 escapes and, with 6
  // header, 9 size and 1 stop byte, come to 3087 of 4096.
  if (payload == nullptr || length == 0 || length > kMaxPayloadLength || repeat_count <= 0) {
    ZOC_LOGE("SEI: sendSEIMessage para Error. msg size:%d, repeatcount:%d",
             static_cast<int>(length), static_cast<int>(repeat_count));
    return -1;
  }
  uint8_t* p = scratch_;
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  *p++ = 1;
  *p++ = kNalSEI;
  *p++ = static_cast<uint8_t>(GetPayloadType());
  for (uint32_t n = length; n >= 255; n -= 255) *p++ = 0xFF;
  *p++ = static_cast<uint8_t>(length % 255);
  int zeros = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = payload[i];
    // After two zeros, a byte of 0 to 3 gets 03 in front of it, so the payload cannot imitate a
    // start code: 00 00 01 becomes 00 00 03 01.
    if (zeros >= 2 && b <= kEscape) {
      *p++ = kEscape;
      zeros = 0;
    }
    *p++ = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  *p++ = kStopByte;
  queue_.push_back(
      {generatePts_ms(), ZoCopyOnWriteBuffer(scratch_, static_cast<uint64_t>(p - scratch_)),
       repeat_count});
  return 0;
}

int QumoSEIMessage::appendSEIBuffer(ZoSVideoFrame* frame) {
  if (frame == nullptr) {
    ZOC_LOGE("QumoSEIMessageReciever: appendSEIBuffer Error, frame = null");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZoCopyOnWriteBuffer block;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // Entries lie in queueing order, so the first one later than the frame ends the walk without
    // using up a repeat.
    if (static_cast<uint32_t>(it->enqueue_ms) > frame->pts) break;
    // An entry whose repeats ran out on an earlier frame is removed only here, so QueuedCount
    // still includes it until then.
    if (it->remaining < 1) {
      it = queue_.erase(it);
      continue;
    }
    block.AppendData(it->nal);
    --it->remaining;
    ++it;
  }
  if (!block.empty()) {
    block.AppendData(frame->data);
    frame->data = std::move(block);
  }
  return 0;
}

int QumoSEIMessage::parseSEIBuffer(const ZoSVideoFrame* frame, std::vector<ZoSVideoFrame>* out) {
  if (frame == nullptr) {
    ZOC_LOGE("QumoSEIMessageReciever: parseSEIBuffer Error, frame = null");
    return -1;
  }
  const uint8_t* d = frame->data.cdata();
  const size_t size = frame->data.size();
  const uint32_t wanted = GetPayloadType();
  size_t at = 0;
  size_t code_length = 0;
  if (d == nullptr || !FindStartCode(d, size, 0, &at, &code_length)) return 0;
  for (;;) {
    if (at + 6 > size) break;
    // Only SEI units with a four-byte start code are walked; the first other unit ends the search.
    if (SeiGet32(d + at) != 1 || d[at + 4] != kNalSEI) break;
    const uint8_t type = d[at + 5];
    // The size bytes are stepped over, not decoded: the unit ends at the next start code or at the
    // end of the frame.
    size_t body = at + 6;
    while (body < size && d[body] == 0xFF) ++body;
    ++body;  // the last size byte
    size_t next = 0;
    // A unit cut off inside its size bytes leaves body at size + 1, hence the check before
    // searching on.
    const bool has_next = body <= size && FindStartCode(d, size, body, &next, &code_length);
    const size_t end = has_next ? next : size;
    if (body < end && type == wanted && out != nullptr) {
      ZoSVideoFrame record = *frame;
      record.frameType = kSEIFrameType;
      ZoCopyOnWriteBuffer payload(static_cast<uint64_t>(0), static_cast<uint64_t>(end - body));
      const size_t last = end - 1;  // the stop byte is dropped
      int zeros = 0;
      for (size_t i = body; i < last; ++i) {
        const uint8_t b = d[i];
        // Drops an escape and restarts the zero count just as the sender did: 00 00 03 03 gives
        // back 00 00 03.
        if (zeros >= 2 && b == kEscape && i + 1 < last && d[i + 1] <= kEscape) {
          zeros = 0;
          continue;
        }
        payload.AppendData(&b, 1);
        zeros = b == 0 ? zeros + 1 : 0;
      }
      record.data = std::move(payload);
      out->push_back(std::move(record));
    }
    if (!has_next) break;
    at = next;
  }
  return 0;
}

size_t QumoSEIMessage::QueuedCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace zomirel
