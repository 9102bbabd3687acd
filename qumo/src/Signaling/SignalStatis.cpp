/*
 * Formats the delays between a room entry's moments for logging.
 */
#include "qumo/src/Signaling/SignalStatis.h"

#include <limits>

namespace zomirel {
namespace {

std::string Span(uint64_t later, uint64_t earlier) {
  // Zero marks a moment not reached; 0 - 1000 would wrap to a huge number that is no real span.
  if (later == 0) return std::to_string(std::numeric_limits<uint64_t>::max());
  return std::to_string(later - earlier);
}

}  // namespace

std::string SignalStatis::ToString() const {
  return "signal statis:(token:" + Span(token_received, entry_start) +
         " getip:" + Span(list_received, list_request_start) +
         " enterroom:" + Span(enter_room_result, list_received) +
         " all:" + Span(enter_room_result, entry_start) + ")";
}

}  // namespace zomirel
