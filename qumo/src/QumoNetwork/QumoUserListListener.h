// Who hears the whole member list change: the members that entered and
// those that left since the previous report. Called on the work thread.
#pragma once

#include <vector>

#include "qumo/src/Com/AVUserInfo.h"

namespace zomirel {

class QumoUserListListener {
 public:
  virtual ~QumoUserListListener() = default;
  virtual void onUserListChange(const std::vector<AVUserInfo>& entered,
                                const std::vector<AVUserInfo>& exited) = 0;
};

}  // namespace zomirel
