#include "basic/socket/Socks5LogLimiter.h"

#include "basic/utils/zog_time_util.h"

namespace zomirel {

bool Socks5LogLimiter::Allow() {
  const uint64_t now = zof_gettickcount();
  uint64_t mark = mark_ms_.load();
  // A clock reading behind the mark (another clock was installed) counts as
  // a fresh start.
  const bool fresh = mark == 0 || now < mark;
  if (fresh && mode_ == kFirstStartsClock) {
    mark_ms_.compare_exchange_strong(mark, now);
    return false;
  }
  if (!fresh && now - mark < interval_ms_) return false;
  return mark_ms_.compare_exchange_strong(mark, now);
}

}  // namespace zomirel
