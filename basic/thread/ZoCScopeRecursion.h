// Counts how deep the current thread is inside a guarded function: the count
// lives in a per-thread slot, goes up for the life of each guard and back
// down when the guard goes.
#pragma once

#include <cstdint>

#include "basic/thread/ZoCTss.h"

namespace zomirel {

class ZoCScopeRecursion {
 public:
  explicit ZoCScopeRecursion(ZoCTss& slot);
  ~ZoCScopeRecursion();
  ZoCScopeRecursion(const ZoCScopeRecursion&) = delete;
  ZoCScopeRecursion& operator=(const ZoCScopeRecursion&) = delete;

  // 1 for the outermost guard of this thread.
  intptr_t Get() const;
  // True when the count exceeds `limit`.
  bool CheckLimit(intptr_t limit) const { return Get() > limit; }

 private:
  ZoCTss& slot_;
};

}  // namespace zomirel
