// Encoding a report for sending. The messages' own Encode leaves a partial
// encoding behind when the buffer runs out; a report cut that way would
// still parse on the service's side, missing whatever came last, so a report
// that does not fit is refused here instead.
#pragma once

#include <cstdint>
#include <functional>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_pb.h"

namespace zomirel::report {

// Runs `encode` over a buffer of `capacity` bytes. On success `out` holds the
// bytes written; when they did not fit, `out` is left empty, an error naming
// `what` is logged and the result is false.
bool EncodeWholeWith(const std::function<bool(PbBuffer*)>& encode, uint32_t capacity,
                     const char* what, ZoCopyOnWriteBuffer* out);

template <typename Message>
bool EncodeWhole(const Message& message, uint32_t capacity, const char* what,
                 ZoCopyOnWriteBuffer* out) {
  return EncodeWholeWith([&message](PbBuffer* buffer) { return message.Encode(buffer); },
                         capacity, what, out);
}

}  // namespace zomirel::report
