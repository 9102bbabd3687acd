// What the filter-graph benchmarks share: frames through a stage with the
// result read back, and a main that skips without off-screen OpenGL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "platform/gl/GL.h"
#include "platform/video/PixelBuffer.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {

// `frames` frames of `source` through `stage`, `output`'s result read back
// into `out` after each.
inline void RunGpu(const std::shared_ptr<ZoCInput>& stage, const std::shared_ptr<ZoCOutput>& output,
                   const std::shared_ptr<ZoCFramebuffer>& source, std::vector<uint8_t>* out, int64_t frames) {
  run_sync_on_video_processing_queue([&] {
    for (int64_t i = 0; i < frames; ++i) {
      stage->setInputSize(source->size(), 0);
      stage->setInputFramebuffer(source, 0);
      stage->newFrameReadyAtTime(platform::MediaTime::Make(i, 30), 0);
      std::shared_ptr<ZoCFramebuffer> result = output->framebufferForOutput();
      result->activateFramebuffer();
      const int w = static_cast<int>(result->size().width);
      const int h = static_cast<int>(result->size().height);
      out->resize(static_cast<size_t>(w) * h * 4);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out->data());
    }
  });
}

// A pixel buffer whose every byte, padding included, follows a diagonal
// pattern.
inline std::shared_ptr<platform::PixelBuffer> PatternPixelBuffer(int width, int height, uint32_t format) {
  auto buffer = platform::PixelBuffer::Create(width, height, format);
  buffer->Lock(0);
  for (size_t plane = 0; plane < buffer->PlaneCount(); ++plane) {
    for (int y = 0; y < buffer->HeightOfPlane(plane); ++y) {
      uint8_t* row = buffer->BaseAddressOfPlane(plane) + y * buffer->BytesPerRowOfPlane(plane);
      for (size_t x = 0; x < buffer->BytesPerRowOfPlane(plane); ++x) row[x] = static_cast<uint8_t>((x * 3 + y) & 0xFF);
    }
  }
  buffer->Unlock(0);
  return buffer;
}

// Runs `body` when an off-screen context can be made; says so otherwise.
inline int RunWithGl(const char* name, const std::function<void()>& body) {
  std::string why;
  if (!test::StartHeadlessGL(&why)) {
    std::printf("%s: skipped, no off-screen OpenGL: %s\n", name, why.c_str());
    return 0;
  }
  body();
  return 0;
}

}  // namespace zomirel::bench
