#include "basic/thread/ZoCScopeRecursion.h"

namespace zomirel {

// The count is kept in the slot's pointer itself, so nothing is allocated.
ZoCScopeRecursion::ZoCScopeRecursion(ZoCTss& slot) : slot_(slot) {
  slot_.set(reinterpret_cast<void*>(reinterpret_cast<intptr_t>(slot_.get()) + 1));
}

ZoCScopeRecursion::~ZoCScopeRecursion() {
  slot_.set(reinterpret_cast<void*>(reinterpret_cast<intptr_t>(slot_.get()) - 1));
}

intptr_t ZoCScopeRecursion::Get() const { return reinterpret_cast<intptr_t>(slot_.get()); }

}  // namespace zomirel
