// A pixel format: the EGL configuration that contexts and surfaces of one
// kind of view are made with.
#pragma once

#include <memory>
#include <vector>

#include "platform/gl/View.h"

namespace zomirel::platform::gl {

// Attribute numbers as the platform's pixel-format lists give them.
enum GLPixelFormatAttribute : int {
  kGLPixelFormatDoubleBuffer = 5,
  kGLPixelFormatAccelerated = 73,
};

class GLPixelFormat {
 public:
  // RGBA 8 bits; a double-buffered surface when asked (window surfaces are
  // always double-buffered, pbuffers never are); accelerated configurations
  // first, but the software rasteriser is accepted. Waits for the display
  // to open (GLDisplay::Get). Null when the display cannot start or has no
  // configuration for surfaces of `kind`.
  static std::shared_ptr<GLPixelFormat> Create(const std::vector<int>& attributes, View::Kind kind);

  void* egl_config() const { return config_; }
  View::Kind kind() const { return kind_; }

 private:
  GLPixelFormat(void* config, View::Kind kind) : config_(config), kind_(kind) {}
  void* config_;
  View::Kind kind_;
};

}  // namespace zomirel::platform::gl
