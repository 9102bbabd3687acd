// One information server the signaling client may ask for the access-server
// list during a room entry, with how far that asking got.
#pragma once

#include <cstdint>

#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

struct InfoServerEntry : Wn_Server {
  enum State : uint32_t { kNotAnswered = 0, kAnswered = 1, kFailed = 2 };
  enum Kind : uint32_t { kDefaultAddress = 1, kHostAddress = 2 };

  uint32_t state = kNotAnswered;
  uint32_t kind = kDefaultAddress;
  // A delayed request to this host-name entry is already scheduled.
  uint8_t host_request_mark = 0;

  InfoServerEntry() = default;
  InfoServerEntry(const Wn_Server& server, uint32_t entry_kind)
      : Wn_Server(server), kind(entry_kind) {}
  const Wn_Server& server() const { return *this; }
};

}  // namespace zomirel
