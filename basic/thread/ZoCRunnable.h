// What a ZoCThread runs.
#pragma once

namespace zomirel {

class ZoCRunnable {
 public:
  virtual ~ZoCRunnable() = default;
  virtual void Run() = 0;
};

}  // namespace zomirel
