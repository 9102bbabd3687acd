/*
 * Changes a dispatcher's wanted events atomically and, on request, passes the flags before and
 * after to its listener while that still exists.
 */
#include "basic/thread/ZoCIOEventDispatcher.h"

#include "basic/thread/ZoCIOListener.h"

namespace zomirel {

void ZoCIOEventDispatcher::AddEventFlag(uint32_t bits, bool notify) {
  // The returned value is the flags before the change, so 1 with bits 2 reports 1 and 3.
  const uint32_t old_flags = event_flags_.fetch_or(bits, std::memory_order_acq_rel);
  if (!notify) return;
  if (std::shared_ptr<ZoCIOListener> listener = listener_.lock()) {
    listener->updateEventFilter(this, old_flags, old_flags | bits);
  }
}

void ZoCIOEventDispatcher::RemoveEventFlag(uint32_t bits, bool notify) {
  const uint32_t old_flags = event_flags_.fetch_and(~bits, std::memory_order_acq_rel);
  if (!notify) return;
  if (std::shared_ptr<ZoCIOListener> listener = listener_.lock()) {
    listener->updateEventFilter(this, old_flags, old_flags & ~bits);
  }
}

}  // namespace zomirel
