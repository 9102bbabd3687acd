/*
 * Stores a callable and invokes it on each Run; an empty one makes Run do nothing.
 */
#include "basic/thread/ZoCCallableRunnable.h"

#include <utility>

namespace zomirel {

ZoCCallableRunnable::ZoCCallableRunnable(std::function<void()> callable)
    : _callable(std::move(callable)) {}

ZoCCallableRunnable::~ZoCCallableRunnable() = default;

void ZoCCallableRunnable::Run() {
  if (_callable) _callable();
}

}  // namespace zomirel
