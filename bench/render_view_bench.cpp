// The render view's cost per frame on the software rasteriser: NV12 upload,
// draw and read-back through the view at 640x360 and 1280x720, beside
// (a) the same upload, quad and read-back done bare in one context on the
// calling thread, and (b) libyuv converting the same frame to ARGB on the
// CPU. Then how many 360p views one GL thread keeps at 30 fps.
#include <libyuv/convert_argb.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioBench.h"
#include "platform/gl/GL.h"
#include "platform/gl/GLContext.h"
#include "platform/gl/GLPixelFormat.h"
#include "platform/gl/View.h"
#include "renderer/ZoMirelRenderer/OpenGLQueue.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {
namespace {

// Builds one synthetic picture that callers draw over and over. The bytes are a diagonal ramp that
// wraps at 256: x = 200, y = 100 gives 300 & 0xFF = 44. Rows are addressed through the plane's own
// stride, since it may be wider than the picture.
std::shared_ptr<platform::SampleBuffer> Nv12Frame(int width, int height) {
  auto buffer = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  buffer->Lock(0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->BaseAddressOfPlane(0) + y * buffer->BytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x + y) & 0xFF);
  }
  // The chroma plane has half the rows, but each is still width bytes long, as it holds width / 2
  // interleaved pairs: 640x360 fills 180 rows of 640 bytes.
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* row = buffer->BaseAddressOfPlane(1) + y * buffer->BytesPerRowOfPlane(1);
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x * 3 + y) & 0xFF);
  }
  buffer->Unlock(0);
  platform::SampleTimingInfo timing;
  timing.presentation_time = platform::MediaTime::Make(0, 1000);
  return platform::SampleBuffer::CreateForImageBuffer(buffer, timing);
}

// The least a GL program does for the same frame: two plane textures
// refreshed, one textured quad, the pixels read back.
class BareDraw {
 public:
  // Does all the one-time work and leaves the context current with program, textures and viewport
  // set. Draw relies on that state and sets none of it again, so it must run with this context
  // current.
  BareDraw(int width, int height) : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 4) {
    view_ = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, width, height);
    context_ = platform::gl::GLContext::Create(
        platform::gl::GLPixelFormat::Create({}, platform::View::Kind::kPbuffer), nullptr);
    context_->SetView(view_);
    context_->MakeCurrent();
    // The y of the texture coordinate is negated because the picture's first row is uploaded
    // first: the corner p = (-1, 1), top left, gives t = (0, 0), the start of that row.
    const char* vs = "#version 120\nattribute vec2 p; varying vec2 t;\n"
                     "void main() { gl_Position = vec4(p, 0.0, 1.0); t = vec2(p.x, -p.y) * 0.5 + 0.5; }\n";
    // A luminance-alpha texture returns its first byte in r, g and b and its second in a, hence
    // ".ra" for the chroma pair. Luma and chroma go out as they are, without conversion to RGB.
    const char* fs = "#version 120\nvarying vec2 t; uniform sampler2D y; uniform sampler2D c;\n"
                     "void main() { gl_FragColor = vec4(texture2D(y, t).r, texture2D(c, t).ra, 1.0); }\n";
    program_ = glCreateProgram();
    for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
      GLuint shader = glCreateShader(type);
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      // The shader stays attached, so this only marks it; GL frees it together with the program.
      glDeleteShader(shader);
    }
    // An attribute binding takes effect at the next link, so it has to precede glLinkProgram. Draw
    // feeds its quad to location 0.
    glBindAttribLocation(program_, 0, "p");
    glLinkProgram(program_);
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "y"), 0);
    glUniform1i(glGetUniformLocation(program_, "c"), 1);
    glGenTextures(2, textures_);
    for (int i = 0; i < 2; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      const GLenum format = i == 0 ? GL_LUMINANCE : GL_LUMINANCE_ALPHA;
      // Null data only reserves the storage, so that Draw can refresh it in place. The chroma
      // texture has two bytes per texel and half the size each way: 320x180 for a 640x360 picture.
      glTexImage2D(GL_TEXTURE_2D, 0, format, i == 0 ? width : width / 2, i == 0 ? height : height / 2, 0, format,
                   GL_UNSIGNED_BYTE, nullptr);
    }
    glViewport(0, 0, width, height);
  }
  // Texture and program names belong to a context, so this one must be current when they are
  // deleted.
  ~BareDraw() {
    context_->MakeCurrent();
    glDeleteTextures(2, textures_);
    glDeleteProgram(program_);
    platform::gl::GLContext::ClearCurrent();
  }

  void MakeCurrent() { context_->MakeCurrent(); }

  void Draw(platform::PixelBuffer& frame) {
    frame.Lock(platform::kPixelBufferLock_ReadOnly);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glActiveTexture(GL_TEXTURE0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(frame.BytesPerRowOfPlane(0)));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_LUMINANCE, GL_UNSIGNED_BYTE, frame.BaseAddressOfPlane(0));
    glActiveTexture(GL_TEXTURE1);
    // The row length counts texels, not bytes. A luma texel is one byte, so the stride serves as
    // it is above; a chroma texel is two, so a stride of 640 bytes becomes 320.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(frame.BytesPerRowOfPlane(1) / 2));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_ / 2, height_ / 2, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                    frame.BaseAddressOfPlane(1));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // glTexSubImage2D has taken its copy of client memory by the time it returns, so the planes
    // may be unlocked before the draw.
    frame.Unlock(platform::kPixelBufferLock_ReadOnly);
    const float quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glEnableVertexAttribArray(0);
    // The pointer refers to client memory that is read only at glDrawArrays, so the quad must live
    // until then.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Reading into client memory waits for the draw to finish, so the measured time includes the
    // rasterising.
    glReadPixels(0, 0, width_, height_, GL_BGRA, GL_UNSIGNED_BYTE, pixels_.data());
  }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;
  std::shared_ptr<platform::View> view_;
  std::shared_ptr<platform::gl::GLContext> context_;
  GLuint program_ = 0;
  GLuint textures_[2] = {0, 0};
};

// One frame through the view: a refresh, the draw on the GL queue, the
// pixels read back there.
void ViewFrame(ZoCRenderView& view, test::ManualDisplayLink& link, platform::SampleBuffer& frame,
               std::vector<uint8_t>& pixels, int width, int height) {
  link.Tick();
  view.renderFrame(&frame);
  // glReadPixels reads from the context current on the queue's thread, so this counts on the
  // view's draw having left its own there. The lambda borrows pixels by reference and must have
  // run before the call returns.
  run_sync_on_opengl_queue(
      [&] { glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data()); });
}

void CompareAt(int width, int height, test::ManualDisplayLink& link) {
  auto frame = Nv12Frame(width, height);
  auto view = ZoCRenderView::initWithFrame(
      platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, width, height));
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  std::vector<uint8_t> argb(pixels.size());
  BareDraw bare(width, height);
  auto ours = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) ViewFrame(*view, link, *frame, pixels, width, height);
  };
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The bare program runs on this thread with its own context current.
  auto bare_run = [&](int64_t n) {
    // Done once per batch, so its cost is spread over the n frames.
    bare.MakeCurrent();
    for (int64_t i = 0; i < n; ++i) bare.Draw(*frame->GetImageBuffer());
  };
  Compare(("view NV12 draw+readback vs bare GL " + size).c_str(), 7, 20, ours, bare_run);
  platform::PixelBuffer& pb = *frame->GetImageBuffer();
  // The lock is likewise taken once per batch, so nearly all the time is the conversion. The
  // output is tightly packed, width * 4 bytes a row, which fills argb exactly.
  auto cpu = [&](int64_t n) {
    pb.Lock(platform::kPixelBufferLock_ReadOnly);
    for (int64_t i = 0; i < n; ++i) {
      libyuv::NV12ToARGB(pb.BaseAddressOfPlane(0), static_cast<int>(pb.BytesPerRowOfPlane(0)),
                         pb.BaseAddressOfPlane(1), static_cast<int>(pb.BytesPerRowOfPlane(1)), argb.data(), width * 4,
                         width, height);
    }
    pb.Unlock(platform::kPixelBufferLock_ReadOnly);
  };
  Compare(("view NV12 draw+readback vs libyuv NV12ToARGB " + size).c_str(), 7, 20, ours, cpu);
}

// Views of 640x360 drawn in turn by the one GL thread (no read-back, as on
// screen): the frame time of one view sets how many fit in 33.3 ms.
void ViewsAt30Fps(test::ManualDisplayLink& link) {
  const int views = SmokeOr(8, 1);
  const int rounds = SmokeOr(20, 1);
  auto frame = Nv12Frame(640, 360);
  std::vector<std::shared_ptr<ZoCRenderView>> all;
  for (int i = 0; i < views; ++i) {
    all.push_back(
        ZoCRenderView::initWithFrame(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 640, 360)));
  }
  // One tick serves all the views, then glFinish on the GL queue holds the round open until the
  // commands of the context current there are done; otherwise queued drawing could fall outside
  // the timing.
  auto round = [&] {
    link.Tick();
    for (auto& view : all) view->renderFrame(frame.get());
    run_sync_on_opengl_queue([] { glFinish(); });
  };
  // An untimed round keeps the cost of the views' first draw out of the samples.
  round();
  std::vector<double> per_view_ms;
  for (int r = 0; r < rounds; ++r) {
    // One operation is a whole round, so the count passed in is ignored and the time is divided by
    // the number of views below.
    const double ns = NanosPerOp([&](int64_t) { round(); }, 1);
    per_view_ms.push_back(ns / 1e6 / views);
  }
  const double median = Median(per_view_ms);
  // The figure is the frame interval over the median: at 2 ms per view, 33.3 / 2 gives about 16.7
  // views. It is extrapolated, not tried with that many views.
  std::printf("360p views one GL thread keeps at 30 fps: %.1f (median %.2f ms per view frame over %d views)%s\n",
              1000.0 / 30.0 / median, median, views, Smoke() ? " (smoke run)" : "");
}

}  // namespace
}  // namespace zomirel::bench

// Without off-screen GL the run ends with 0, so a machine lacking it counts as skipped, not
// failed. A smoke run leaves out the 1280x720 comparison.
int main() {
  std::string why;
  if (!zomirel::test::StartHeadlessGL(&why)) {
    std::printf("render_view_bench: skipped, no off-screen OpenGL: %s\n", why.c_str());
    return 0;
  }
  zomirel::test::ManualDisplayLink link;
  zomirel::bench::CompareAt(640, 360, link);
  if (!zomirel::bench::Smoke()) zomirel::bench::CompareAt(1280, 720, link);
  zomirel::bench::ViewsAt30Fps(link);
  return 0;
}
