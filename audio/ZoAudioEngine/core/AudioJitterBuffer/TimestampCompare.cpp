/*
 * Compares counters that wrap around by looking at their unsigned difference as a signed number,
 * and builds the obsolescence test and the millisecond conversion on that.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"

namespace zomirel {

bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  if (a == b) return false;
  // The subtraction wraps on purpose: 0 - 65535 gives 1, so 0 is newer than 65535.
  const uint16_t difference = static_cast<uint16_t>(a - b);
  if (difference == 0x8000) return a > b;
  return static_cast<int16_t>(difference) >= 0;
}

bool IsNewerTimestamp(uint32_t a, uint32_t b) {
  if (a == b) return false;
  const uint32_t difference = a - b;
  if (difference == 0x80000000u) return a > b;
  return static_cast<int32_t>(difference) >= 0;
}

bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit, uint32_t horizon_samples) {
  // With limit 1000 and horizon 500, the timestamps 501 to 999 are obsolete.
  return IsNewerTimestamp(timestamp_limit, timestamp) &&
         (horizon_samples == 0 || IsNewerTimestamp(timestamp, timestamp_limit - horizon_samples));
}

uint32_t TimestampToMs(uint32_t timestamp, uint32_t reference_timestamp, uint32_t reference_ms, uint32_t rate) {
  // A reference pair of two zeros counts as not set.
  if (reference_timestamp == 0 && reference_ms == 0) return 0;
  if (rate == 0) return reference_timestamp;
  if (IsNewerTimestamp(timestamp, reference_timestamp)) {
    return reference_ms + (timestamp - reference_timestamp) * 1000u / rate;
  }
  return reference_ms - (reference_timestamp - timestamp) * 1000u / rate;
}

}  // namespace zomirel
