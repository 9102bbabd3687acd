// Who the room core works for: the application, the user and the token the
// core handed out on an earlier run (possibly empty).
#pragma once

#include <cstdint>
#include <string>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

struct NetworkInitParam {
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
  // An encoded token record, as onRequestToken gave it out.
  ZoCopyOnWriteBuffer lastToken;
};

}  // namespace zomirel
