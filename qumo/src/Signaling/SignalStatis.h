// The five moments of a room entry, in UTC ms, for the entry's log lines.
// None is cleared between entries.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct SignalStatis {
  uint64_t entry_start = 0;
  uint64_t token_received = 0;
  uint64_t list_request_start = 0;
  uint64_t list_received = 0;
  uint64_t enter_room_result = 0;

  // "signal statis:(token:<a> getip:<b> enterroom:<c> all:<d>)"; a span whose
  // later moment has not happened prints as the largest u64.
  std::string ToString() const;
};

}  // namespace zomirel
