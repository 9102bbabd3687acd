// Wrap-around comparisons of sequence numbers and timestamps.
#pragma once

#include <cstdint>

namespace zomirel {

// a is newer than b on the 16-bit circle; of two values exactly half a
// circle apart the larger one counts as newer.
bool IsNewerSequenceNumber(uint16_t a, uint16_t b);
bool IsNewerTimestamp(uint32_t a, uint32_t b);
// t is older than limit and, with a non-zero horizon, newer than
// limit - horizon.
bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit, uint32_t horizon_samples);
// Milliseconds of `timestamp` relative to a reference pair.
uint32_t TimestampToMs(uint32_t timestamp, uint32_t reference_timestamp, uint32_t reference_ms, uint32_t rate);

}  // namespace zomirel
