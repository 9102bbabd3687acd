// What a render view shows, for tests and benchmarks: its RGBA pixels, top
// row first, read back on the GL queue from the view's own context (empty
// before the view drew anything).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "renderer/ZoMirelRenderer/OpenGLQueue.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::test {

inline std::vector<uint8_t> ReadViewPixels(ZoCRenderView& view) {
  std::vector<uint8_t> rgba;
  const int width = view.platformView()->width();
  const int height = view.platformView()->height();
  run_sync_on_opengl_queue([&] {
    std::shared_ptr<platform::gl::GLContext> context = view.openGLContext();
    if (context && context->MakeCurrent()) rgba = ReadRgbaTopDown(width, height);
  });
  return rgba;
}

}  // namespace zomirel::test
