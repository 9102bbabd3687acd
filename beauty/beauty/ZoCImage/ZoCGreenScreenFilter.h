// The green-screen stage of the chain. It keeps the background's settings
// but replaces no colour: frames pass through unchanged. The path given at
// creation is not kept, so `greenPath` stays empty until set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCGreenScreenFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCGreenScreenFilter> initWithPath(const std::string& path);

  bool mirror() const { return mirror_; }
  void setMirror(bool mirror) { mirror_ = mirror; }
  int64_t fillMode() const { return fillMode_; }
  void setFillMode(int64_t mode) { fillMode_ = mode; }
  const std::string& greenPath() const { return greenPath_; }
  void setGreenPath(const std::string& path) { greenPath_ = path; }

 private:
  ZoCGreenScreenFilter() = default;

  bool mirror_ = false;
  int64_t fillMode_ = 0;
  std::string greenPath_;
};

}  // namespace zomirel
