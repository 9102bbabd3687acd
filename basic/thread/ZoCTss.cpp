/*
 * Wraps a pthread key whose creation result gates each later key call, since using an uncreated
 * key is undefined.
 */
#include "basic/thread/ZoCTss.h"

namespace zomirel {

ZoCTss::ZoCTss(Destructor destructor) {
  valid_ = pthread_key_create(&key_, destructor) == 0;
}

ZoCTss::~ZoCTss() {
  if (valid_) pthread_key_delete(key_);
}

void* ZoCTss::get() const { return valid_ ? pthread_getspecific(key_) : nullptr; }

bool ZoCTss::set(void* value) { return valid_ && pthread_setspecific(key_, value) == 0; }

}  // namespace zomirel
