// Runs a copy of a callable, typically a member function bound to its object
// and one argument.
#pragma once

#include <functional>

#include "basic/thread/ZoCRunnable.h"

namespace zomirel {

class ZoCCallableRunnable : public ZoCRunnable {
 public:
  explicit ZoCCallableRunnable(std::function<void()> callable);
  ~ZoCCallableRunnable() override;

  void Run() override;

 private:
  std::function<void()> _callable;
};

}  // namespace zomirel
