/*
 * Drives ZoCRenderView and its GL helper with inputs whose result can be worked out by hand, then
 * compares pixels, counters, events and answers. The first tests check placement arithmetic and
 * need no GL; the rest use RenderViewTest, which starts off-screen GL or skips. A typical path
 * builds a frame of flat colour areas, wraps it in a sample buffer, hands it to the view through
 * Draw, and reads the view back as RGBA rows. Time and display refreshes move only when a test
 * moves them, and the fake clock is shared by the whole process. Snapshot answers arrive on the
 * main queue, so a test must drain it before looking.
 */
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/GL.h"
#include "platform/gl/GLDisplay.h"
#include "renderer/ZoMirelRenderer/OpenGLQueue.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "renderer/ZoMirelRenderer/testing/RenderViewPixels.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"
#include "tests/support/WaitUntil.h"

namespace zomirel {
namespace zo_c_render_view_test {

using platform::PixelBuffer;
using platform::View;

// ---- placement and rotation: no GL needed ----

TEST(RenderViewPlacementTest, FitFillAndStretchOf720pInASquareView) {
  struct Case {
    int64_t render_mode;
    int64_t rotation_mode;
    float x, y;
  };
  // x and y are half extents in GL's -1..1 range. Fitting 1280x720 into 640x640 scales by 0.5 to
  // 640x360, so y is 360/640 = 0.5625. Filling scales by 640/720 instead, so x overshoots to
  // 640/360 = 1.78 and is cropped. Rotation mode 2 lays the picture on its side and swaps the two.
  // Render mode 2 is neither fit nor fill and covers the view exactly.
  const Case cases[] = {
      {ZoCRenderView::kRenderModeFit, 0, 1.0f, 0.5625f},
      {ZoCRenderView::kRenderModeFill, 0, 640.0f / 360.0f, 1.0f},
      {ZoCRenderView::kRenderModeFit, 2, 0.5625f, 1.0f},
      {ZoCRenderView::kRenderModeFill, 2, 1.0f, 640.0f / 360.0f},
      {2, 0, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.render_mode << " rotation " << c.rotation_mode);
    float p[8];
    ZoCRenderView::resetPositions(p, ZoSize{1280, 720}, ZoSize{640, 640}, c.render_mode, c.rotation_mode);
    // Corners come as bottom left, bottom right, top left, top right, with y pointing up as in GL.
    // The positions must keep this order to pair with the texture coordinates, which are also
    // eight floats.
    const float expected[8] = {-c.x, -c.y, c.x, -c.y, -c.x, c.y, c.x, c.y};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(expected[i], p[i], 1e-5) << i;
  }
  float p[8];
  // The returned rectangle is in view units, not GL units: 640 wide, 720 * 640 / 1280 = 360 high,
  // and (640 - 360) / 2 = 140 from the edge to centre it.
  const ZoRect r = ZoCRenderView::resetPositions(p, ZoSize{1280, 720}, ZoSize{640, 640}, 1, 0);
  EXPECT_DOUBLE_EQ(0, r.x);
  EXPECT_DOUBLE_EQ(140, r.y);
  EXPECT_DOUBLE_EQ(640, r.width);
  EXPECT_DOUBLE_EQ(360, r.height);
}

TEST(RenderViewPlacementTest, RotationAndMirrorSelectTheMode) {
  struct Case {
    int64_t rotation;
    bool mirror;
    int64_t mode;
  };
  // Rotations 0 to 3 each have a plain and a mirrored mode, and the eight results are all
  // different. Any other rotation, negative ones included, gives mode 0 and ignores the mirror
  // flag.
  const Case cases[] = {{0, false, 0}, {0, true, 4}, {1, false, 2}, {1, true, 6}, {2, false, 7},
                        {2, true, 3},  {3, false, 1}, {3, true, 5}, {5, false, 0}, {5, true, 0}, {-1, true, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.mode, ZoCRenderView::RotationModeFor(c.rotation, c.mirror)) << c.rotation << " " << c.mirror;
  }
  // Outside 1..7 the upright coordinates.
  EXPECT_EQ(0, std::memcmp(ZoCRenderView::textureCoordinatesByRotation(0),
                           ZoCRenderView::textureCoordinatesByRotation(9), 8 * sizeof(float)));
}

// ---- drawing ----

struct Rgb {
  // Plain ints rather than bytes, so that -1 can stand for a pixel that was not there and
  // differences can be taken without wrapping.
  int r, g, b;
};

// The view shader's formula on the CPU: full-range BT.601.
Rgb Reference(double y, double u, double v, bool i420) {
  y /= 255.0;
  // Three-plane frames have their luma lowered by 16/255 but not stretched afterwards, so white
  // ends at 239 rather than 255.
  if (i420) y -= 16.0 / 255.0;
  // Chroma is centred on 127.5, not 128, so a byte of 128 still leaves a tiny tint that disappears
  // within the comparison's tolerance.
  u = u / 255.0 - 0.5;
  v = v / 255.0 - 0.5;
  auto level = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
  // For y 200, u 90, v 180 without the luma offset: red is 200 + 1.4 * 52.5 = 273.5, clamped to
  // 255; green is 200 + 12.9 - 37.3 = 175.5, rounded to 176; blue is 200 - 66.2 = 133.8, rounded
  // to 134.
  return Rgb{level(y + 1.4 * v), level(y - 0.343 * u - 0.711 * v), level(y + 1.765 * u)};
}

// Plane bytes as stored. A whole quadrant shares one triple, so halved chroma resolution and
// filtering change nothing away from the seams.
struct Yuv {
  uint8_t y, u, v;
};

// A picture of four quadrants, top-left, top-right, bottom-left,
// bottom-right.
std::shared_ptr<PixelBuffer> QuadrantFrame(uint32_t format, int width, int height, const Yuv q[4]) {
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::Create(width, height, format);
  // Planes may be addressed only between Lock and Unlock. The flag 0 asks for write access, and a
  // failure of either step gives the caller a null frame.
  if (!buffer || buffer->Lock(0) != platform::kMediaSuccess) return nullptr;
  // Gives the index into q as row * 2 + column, for whatever plane size is passed. Luma pixel (48,
  // 16) of 64x64 and its chroma sample (24, 8) of 32x32 both land in quadrant 1.
  auto quadrant = [&](int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by the plane's own stride, which may be larger than the width because of
    // padding.
    uint8_t* row = buffer->BaseAddressOfPlane(0) + y * buffer->BytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x) row[x] = q[quadrant(x, y, width, height)].y;
  }
  // Two planes mean one chroma plane of interleaved pairs; otherwise U and V are taken to be
  // planes 1 and 2. The chroma loops run over half the width and height, so sizes should be even.
  const bool nv12 = buffer->PlaneCount() == 2;
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* u_row = buffer->BaseAddressOfPlane(1) + y * buffer->BytesPerRowOfPlane(1);
    uint8_t* v_row = nv12 ? nullptr : buffer->BaseAddressOfPlane(2) + y * buffer->BytesPerRowOfPlane(2);
    for (int x = 0; x < width / 2; ++x) {
      const Yuv& c = q[quadrant(x, y, width / 2, height / 2)];
      if (nv12) {
        u_row[2 * x] = c.u;
        u_row[2 * x + 1] = c.v;
      } else {
        u_row[x] = c.u;
        v_row[x] = c.v;
      }
    }
  }
  buffer->Unlock(0);
  return buffer;
}

// Left half one colour, right half another; 32-bit pixels as B, G, R, A.
std::shared_ptr<PixelBuffer> HalvesFrame(uint32_t format, int width, int height, Rgb left, Rgb right) {
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::Create(width, height, format);
  if (!buffer || buffer->Lock(0) != platform::kMediaSuccess) return nullptr;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->BaseAddressOfPlane(0) + y * buffer->BytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x) {
      // Column width / 2 already belongs to the right half. Passing the same colour twice gives a
      // plain frame.
      const Rgb& c = x < width / 2 ? left : right;
      // The byte order does not follow `format`: a 32ARGB buffer is filled as B, G, R, A too,
      // which is how the view is expected to read it.
      row[4 * x] = static_cast<uint8_t>(c.b);
      row[4 * x + 1] = static_cast<uint8_t>(c.g);
      row[4 * x + 2] = static_cast<uint8_t>(c.r);
      row[4 * x + 3] = 255;
    }
  }
  buffer->Unlock(0);
  return buffer;
}

std::shared_ptr<platform::SampleBuffer> Sample(std::shared_ptr<PixelBuffer> buffer, int64_t pts_ms = 0) {
  platform::SampleTimingInfo timing;
  // A timescale of 1000 makes the value plain milliseconds. The tests leave it at 0, since the
  // spacing they rely on comes from the fake clock and not from the frame's own time.
  timing.presentation_time = platform::MediaTime::Make(pts_ms, 1000);
  return platform::SampleBuffer::CreateForImageBuffer(std::move(buffer), timing);
}

// Keeps the view's events in order of arrival. The mutex lets one thread append while another
// looks, and both getters return copies, so a list already fetched neither changes nor dangles
// when later events come in.
class RecordingDelegate : public ZoINotifyDelegate {
 public:
  struct Event {
    int32_t code;
    ZoEventParams params;
  };
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{event, params});
  }
  std::vector<Event> Events(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Reads a number stored as either signed or unsigned. A missing key and a value of another type
// both give -1, so a failed comparison shows up in the test instead of throwing.
int64_t Int(const ZoEventParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return -1;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* u = std::get_if<uint64_t>(&it->second)) return static_cast<int64_t>(*u);
  return -1;
}

// Missing keys and values of another type give different marker texts, so a failure message tells
// which of the two happened.
std::string Text(const ZoEventParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return "<none>";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "<not text>";
}

// The GL queue lives as long as the process and reads the engine's clock
// whenever it wakes, so its fake clock stays installed for the process too
// (fixtures of other suites install theirs above it and put it back).
test::FakeClock& ProcessClock() {
  // Allocated and never deleted, so no destructor runs at exit while the GL queue might still ask
  // for the time.
  static test::FakeClock* clock = new test::FakeClock();
  return *clock;
}

// Fixture for the drawing tests. Views are locals of the test bodies, so they let go before the
// clock reference, display link, key point module and delegate held here are destroyed.
class RenderViewTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    std::string why;
    // Without off-screen GL the test body does not run at all, which is why the bodies can use
    // delegate_ without a null check.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    delegate_ = std::make_shared<RecordingDelegate>();
  }

  std::shared_ptr<ZoCRenderView> MakeView(int width, int height, View::Kind kind = View::Kind::kPbuffer) {
    std::shared_ptr<View> surface = View::CreateOffscreen(kind, width, height);
    std::shared_ptr<ZoCRenderView> view = ZoCRenderView::initWithFrame(surface);
    view->setNotifyDelegate(delegate_);
    // The view gets the address of a fixture member, so it must not be kept beyond the test. A
    // test that needs its own module replaces this one before the first frame.
    view->SetKeyPointModule(&key_points_);
    return view;
  }

  // What the view shows, top row first.
  std::vector<uint8_t> Pixels(ZoCRenderView& view) { return test::ReadViewPixels(view); }

  static Rgb At(const std::vector<uint8_t>& rgba, int width, int x, int y) {
    // Four bytes per pixel, rows packed without padding: pixel (48, 16) in a 64-wide picture
    // starts at (16 * 64 + 48) * 4 = 4288. The check below keeps a read-back of unexpected size
    // from being indexed past its end.
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    if (i + 2 >= rgba.size()) return Rgb{-1, -1, -1};
    return Rgb{rgba[i], rgba[i + 1], rgba[i + 2]};
  }

  // The default tolerance of 3 levels absorbs rounding in the shader and in the 8-bit target,
  // while the colours used in the tests lie much further apart.
  static void ExpectNear(Rgb expected, Rgb actual, int tolerance = 3) {
    EXPECT_NEAR(expected.r, actual.r, tolerance);
    EXPECT_NEAR(expected.g, actual.g, tolerance);
    EXPECT_NEAR(expected.b, actual.b, tolerance);
  }

  // Draws after a display refresh, 40 ms after the last frame.
  void Draw(ZoCRenderView& view, const std::shared_ptr<PixelBuffer>& buffer) {
    // Both steps must precede the frame. Without the tick a later frame is dropped uncounted, and
    // one that follows the last within 16 ms is counted but not drawn; 40 ms clears that limit.
    clock_.AdvanceMs(40);
    display_link_.Tick();
    // The sample buffer is a temporary that lives until this statement ends, so the raw pointer is
    // good for the duration of the call only.
    view.renderFrame(Sample(buffer).get());
  }

  // The process-wide clock carries its time over from test to test, so tests may rely on
  // differences or on the time being past the start, but not on a fixed value.
  test::FakeClock& clock_ = ProcessClock();
  test::ManualDisplayLink display_link_;
  ZoCKeyPointReportModule key_points_;
  std::shared_ptr<RecordingDelegate> delegate_;
};

// In QuadrantFrame's order. The first clips red at 255, the second is bluish and the third nearly
// neutral, so swapped chroma planes or exchanged quadrants change the result clearly.
constexpr Yuv kQuadrants[4] = {{200, 90, 180}, {60, 200, 100}, {128, 128, 128}, {150, 40, 60}};

TEST_F(RenderViewTest, YuvFramesMatchTheShaderFormulaInTheirQuadrants) {
  struct Case {
    uint32_t format;
    bool i420;
  };
  // The luma offset goes with the plane layout, not with the range in the format's name: both
  // two-plane formats go without it and both three-plane formats have it.
  const Case cases[] = {{platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, false},
                        {platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, false},
                        {platform::kPixelFormat_420YpCbCr8Planar, true},
                        {platform::kPixelFormat_420YpCbCr8PlanarFullRange, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::shared_ptr<ZoCRenderView> view = MakeView(64, 64);
    Draw(*view, QuadrantFrame(c.format, 64, 64, kQuadrants));
    const std::vector<uint8_t> rgba = Pixels(*view);
    // Middles of the 32-pixel quadrants as x, y, far enough from the seams that linear filtering
    // cannot mix two colours into the sample.
    const int centres[4][2] = {{16, 16}, {48, 16}, {16, 48}, {48, 48}};
    for (int q = 0; q < 4; ++q) {
      SCOPED_TRACE(q);
      ExpectNear(Reference(kQuadrants[q].y, kQuadrants[q].u, kQuadrants[q].v, c.i420),
                 At(rgba, 64, centres[q][0], centres[q][1]));
    }
    EXPECT_EQ(1u, view->renderFrameCount());
  }
}

TEST_F(RenderViewTest, BgraAndArgb32DrawAsBgraAndOtherFormatsKeepThePreviousPicture) {
  const Rgb red{220, 30, 40};
  const Rgb blue{20, 60, 230};
  for (uint32_t format : {static_cast<uint32_t>(platform::kPixelFormat_32BGRA),
                          static_cast<uint32_t>(platform::kPixelFormat_32ARGB)}) {
    SCOPED_TRACE(format);
    std::shared_ptr<ZoCRenderView> view = MakeView(64, 32);
    Draw(*view, HalvesFrame(format, 64, 32, red, blue));
    std::vector<uint8_t> rgba = Pixels(*view);
    ExpectNear(red, At(rgba, 64, 10, 16));
    ExpectNear(blue, At(rgba, 64, 54, 16));

    // Draw also advances the time and ticks, so the format is the only reason left for this frame
    // to be refused. Its pixels are never written, as none of them may show.
    Draw(*view, PixelBuffer::Create(64, 32, platform::kPixelFormat_16LE565));
    rgba = Pixels(*view);
    ExpectNear(red, At(rgba, 64, 10, 16));
    ExpectNear(blue, At(rgba, 64, 54, 16));
    EXPECT_EQ(1u, view->renderFrameCount()) << "a format that is not drawn is not counted";
  }
}

TEST_F(RenderViewTest, ViewRotationAndMirrorTurnThePicture) {
  const Rgb red{220, 30, 40};
  const Rgb blue{20, 60, 230};
  struct Case {
    int64_t rotation;
    bool mirror;
    // Colours at the centre of the top and bottom halves, and at the left
    // edge's middle (black where the fitted picture leaves the view empty).
    Rgb top, bottom, left_edge;
  };
  const Rgb black{0, 0, 0};
  const Case cases[] = {
      {1, false, red, blue, black},  // mode 2: the left half turns to the top
      {1, true, blue, red, black},   // mode 6
      {3, false, blue, red, black},  // mode 1
      {5, false, black, black, red}, // mode 0: upright, letterboxed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rotation << " " << c.mirror);
    std::shared_ptr<ZoCRenderView> view = MakeView(64, 64);
    view->setRotation(c.rotation);
    view->setMirror(c.mirror);
    Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 64, 32, red, blue));
    const std::vector<uint8_t> rgba = Pixels(*view);
    // The 64x32 picture turned on its side becomes 32x64 and fills columns 16 to 47, so (2, 32) is
    // black while (32, 4) and (32, 60) show the two halves. Upright it fills rows 16 to 47, which
    // makes those two points black and puts (2, 32) in the red half.
    ExpectNear(c.top, At(rgba, 64, 32, 4));
    ExpectNear(c.bottom, At(rgba, 64, 32, 60));
    ExpectNear(c.left_edge, At(rgba, 64, 2, 32));
  }
}

TEST_F(RenderViewTest, ASecondSampleBufferBeforeTheNextRefreshIsNeitherDrawnNorCounted) {
  const Rgb red{220, 30, 40};
  const Rgb blue{20, 60, 230};
  std::shared_ptr<ZoCRenderStats> stats = ZoCRenderStats::Create();
  stats->SetKeyPointModule(&key_points_);
  std::shared_ptr<ZoCRenderView> view = MakeView(32, 32);
  view->setRenderStats(stats);
  Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, red, red));

  clock_.AdvanceMs(20);  // not too frequent: more than 16 ms
  // Enough time has passed, so only the missing tick can hold this frame back. The view's own
  // counter and the one in the stats must both stay at 1.
  view->renderFrame(Sample(HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, blue, blue)).get());
  ExpectNear(red, At(Pixels(*view), 32, 16, 16));
  EXPECT_EQ(1u, view->renderFrameCount());
  EXPECT_EQ(1, stats->frameCount());

  // The same picture goes through once a refresh has come, which shows that the earlier one was
  // dropped for want of it.
  display_link_.Tick();
  view->renderFrame(Sample(HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, blue, blue)).get());
  ExpectNear(blue, At(Pixels(*view), 32, 16, 16));
  EXPECT_EQ(2u, view->renderFrameCount());

  // Within 16 ms while the rate is unmeasured (31): counted, not drawn.
  clock_.AdvanceMs(5);
  // The tick is given here so that the short interval alone keeps the frame from being drawn. The
  // counter moves to 3 while the blue picture stays, so the count is of accepted frames, not of
  // drawn ones.
  display_link_.Tick();
  view->renderFrame(Sample(HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, red, red)).get());
  ExpectNear(blue, At(Pixels(*view), 32, 16, 16));
  EXPECT_EQ(3u, view->renderFrameCount());
}

// A texture of a context current on the test thread, which the view's
// context shares with.
class ProducerContext {
 public:
  ProducerContext() {
    auto format = platform::gl::GLPixelFormat::Create({}, View::Kind::kFramebuffer);
    context_ = platform::gl::GLContext::Create(format, nullptr);
  }
  ~ProducerContext() {
    // Textures can be deleted only with their context current. If nothing was ever filled the name
    // is 0, which glDeleteTextures ignores. Clearing afterwards leaves the thread without a
    // current context.
    if (context_ && context_->MakeCurrent()) glDeleteTextures(1, &texture_);
    platform::gl::GLContext::ClearCurrent();
  }
  uint32_t Fill(Rgb colour, int width, int height) {
    // Returns texture name 0 if there is no context to work in. On success the context stays
    // current, which the following renderTexture call depends on, as it draws from the caller's
    // context.
    if (!context_ || !context_->MakeCurrent()) return 0;
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = static_cast<uint8_t>(colour.r);
      rgba[i + 1] = static_cast<uint8_t>(colour.g);
      rgba[i + 2] = static_cast<uint8_t>(colour.b);
      rgba[i + 3] = 255;
    }
    // The name is generated once and reused, so a second Fill changes the content under the same
    // name. A view has to draw the texture anew rather than go by its name.
    if (texture_ == 0) glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // GL's default minifying filter expects mipmaps. Only level 0 is uploaded, so without this the
    // texture would be incomplete and would not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return texture_;
  }
  // Four quarters: top left, top right, bottom left, bottom right; the
  // first row is the top of the picture.
  uint32_t FillQuarters(const Rgb quarters[4], int width, int height) {
    if (!context_ || !context_->MakeCurrent()) return 0;
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The comparisons count as 0 or 1, so the lower right quarter gets index 1 * 2 + 1 = 3.
        const Rgb& colour = quarters[(y >= height / 2) * 2 + (x >= width / 2)];
        uint8_t* at = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        at[0] = static_cast<uint8_t>(colour.r);
        at[1] = static_cast<uint8_t>(colour.g);
        at[2] = static_cast<uint8_t>(colour.b);
        at[3] = 255;
      }
    }
    if (texture_ == 0) glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Nearest sampling keeps the quarters' edges hard, so no blended colours appear between them.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return texture_;
  }
  const std::shared_ptr<platform::gl::GLContext>& context() const { return context_; }

 private:
  std::shared_ptr<platform::gl::GLContext> context_;
  GLuint texture_ = 0;
};

TEST_F(RenderViewTest, TexturesOfTheCallersContextAreAlwaysDrawn) {
  // Declared before the view, so the context and its texture outlast the view that draws from
  // them.
  ProducerContext producer;
  ASSERT_TRUE(producer.context());
  std::shared_ptr<ZoCRenderView> view = MakeView(32, 32);
  const Rgb green{30, 200, 60};
  const Rgb purple{160, 40, 200};
  // Called directly instead of through Draw, so neither the clock nor the display link moves
  // before either texture. The argument is evaluated first, which makes the producer's context
  // current by the time the view is entered.
  view->renderTexture(producer.Fill(green, 16, 16), 16, 16);
  ExpectNear(green, At(Pixels(*view), 32, 16, 16));
  // No refresh in between, and within 16 ms: drawn all the same.
  view->renderTexture(producer.Fill(purple, 16, 16), 16, 16);
  ExpectNear(purple, At(Pixels(*view), 32, 16, 16));
  EXPECT_EQ(2u, view->renderFrameCount());
  // Two textures were drawn, but the first-frame event belongs to the first of them alone.
  EXPECT_EQ(1, static_cast<int>(delegate_->Events(kZoRenderEventFirstFrame).size()));
}

// However the view's context came about (made at once before any texture's
// context, or for a sample buffer first), a texture is drawn from the
// caller's context: its own picture, upright, mirrored only left for right.
// A view context that does not share with the caller's would draw a texture
// of its own that has the same name.
TEST_F(RenderViewTest, ATextureShowsItsOwnPictureWhateverContextTheViewHadBefore) {
  // Four different colours, so a flip, a turn or a texture from another context shows up in at
  // least one quarter.
  const Rgb quarters[4] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 220, 50}};
  struct Case {
    const char* what;
    bool remote;
    bool sampleFirst;
    bool mirror;
  };
  const Case cases[] = {
      {"view made for textures", false, false, false},
      {"remote view, context made at once", true, false, false},
      {"remote view, context made at once, mirrored", true, false, true},
      {"view that drew a sample buffer first, mirrored", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<ZoCRenderView> view =
        c.remote ? ZoCRenderView::initRemoteViewWithFrame(View::CreateOffscreen(View::Kind::kPbuffer, 32, 32))
                 : MakeView(32, 32);
    ASSERT_NE(view, nullptr);
    if (c.sampleFirst) {
      const Rgb grey{90, 90, 90};
      // Forces the view to create its context before the producer's exists; the grey read back
      // proves that it really drew with it.
      Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, grey, grey));
      ExpectNear(grey, At(Pixels(*view), 32, 16, 16));
    }
    // Made after the view's context, and not the one it shares with.
    ProducerContext producer;
    ASSERT_TRUE(producer.context());
    view->setMirror(c.mirror);
    view->renderTexture(producer.FillQuarters(quarters, 32, 32), 32, 32);
    const std::vector<uint8_t> shown = Pixels(*view);
    for (int place = 0; place < 4; ++place) {
      const int row = place / 2;
      const int column = place % 2;
      SCOPED_TRACE("quarter " + std::to_string(place));
      // Samples lie at 8 and 24, the middles of the 16-pixel quarters. Mirroring swaps columns
      // only: place 2 is row 1, column 0, so it expects quarters[3] at (8, 24), while the rows
      // stay as they were.
      ExpectNear(quarters[row * 2 + (c.mirror ? 1 - column : column)], At(shown, 32, 8 + column * 16, 8 + row * 16));
    }
  }
}

TEST_F(RenderViewTest, EventsForFirstFrameResolutionChangeAndStall) {
  std::shared_ptr<ZoCRenderStats> stats = ZoCRenderStats::Create();
  stats->SetKeyPointModule(&key_points_);
  std::shared_ptr<ZoCRenderView> view = MakeView(64, 64);
  view->setRenderStats(stats);
  view->setStreamType(3);
  const auto small = QuadrantFrame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 640, 360, kQuadrants);
  const auto large = QuadrantFrame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 1280, 720, kQuadrants);
  // Each size is drawn twice, so an event sent for each frame instead of for each change would
  // give too many entries below.
  Draw(*view, small);
  Draw(*view, small);
  Draw(*view, large);
  Draw(*view, large);

  std::vector<RecordingDelegate::Event> first = delegate_->Events(kZoRenderEventFirstFrame);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("Render the first video packet(IDR)", Text(first[0].params, "EVT_MSG"));
  EXPECT_EQ(640, Int(first[0].params, "EVT_WIDTH"));
  EXPECT_EQ(360, Int(first[0].params, "EVT_HEIGHT"));
  EXPECT_EQ(3, Int(first[0].params, "EVT_STREAM_TYPE"));
  std::vector<RecordingDelegate::Event> changed = delegate_->Events(kZoRenderEventResolutionChanged);
  ASSERT_EQ(2u, changed.size()) << "the first size, then the one change";
  EXPECT_EQ("Resolution changed", Text(changed[1].params, "EVT_MSG"));
  EXPECT_EQ(1280, Int(changed[1].params, "EVT_PARAM1"));
  EXPECT_EQ(720, Int(changed[1].params, "EVT_PARAM2"));

  view->resetStats();
  Draw(*view, large);
  // The stats reset makes the view report a first frame again although its size and picture have
  // not changed.
  EXPECT_EQ(2u, delegate_->Events(kZoRenderEventFirstFrame).size()) << "a first frame again after resetStats";

  clock_.AdvanceMs(1160);  // 1200 ms after the last frame with Draw's 40
  Draw(*view, large);
  std::vector<RecordingDelegate::Event> stuck = delegate_->Events(kZoRenderEventStuck);
  // The 40 ms gaps between the earlier frames produced no such event; the one entry comes from the
  // long pause.
  ASSERT_EQ(1u, stuck.size());
  EXPECT_EQ("The current video playback stuck for 1200ms", Text(stuck[0].params, "EVT_MSG"));
  EXPECT_EQ("1200", Text(stuck[0].params, "EVT_BLOCK_DURATION"));

  view->sendNotifyEvent(4242);
  ASSERT_EQ(1u, delegate_->Events(4242).size());
  EXPECT_EQ("UNKNOWN event 4242", Text(delegate_->Events(4242)[0].params, "EVT_MSG"));
  for (const RecordingDelegate::Event& e : delegate_->All()) {
    SCOPED_TRACE(e.code);
    // Int gives -1 for a missing key, so this also proves that EVT_TIME is present. The equality
    // below would hold if both keys were missing, and therefore needs this check beside it.
    EXPECT_GE(Int(e.params, "EVT_TIME"), test::FakeClock::kStartUtcMs);
    EXPECT_EQ(Int(e.params, "EVT_TIME"), Int(e.params, "EVT_UTC_TIME"));
  }
}

TEST_F(RenderViewTest, FirstFrameOfAMemberIsReportedOnlyUnderARealMemberId) {
  struct Case {
    std::string id;
    uint64_t tiny_id;
    bool reported;
  };
  // The second case uses the reserved text and number for an id not yet known. Both cases take the
  // same steps, so only the id can make the difference.
  for (const Case& c : {Case{"77", 77, true}, Case{kZoUnsetTinyIdText, UINT64_MAX, false}}) {
    SCOPED_TRACE(c.id);
    // The member is tracked and its first packet arrived, so any first-frame
    // report the view makes would show.
    ZoCKeyPointReportModule key_points;
    key_points.addRemoteUser("bob", c.tiny_id, 0x01, true);
    key_points.tagKeyPointVideo(c.id, ZoCKeyPointReportModule::kVideoRecvFirstPacket);
    test::LogCapture log;
    std::shared_ptr<ZoCRenderView> view = MakeView(32, 32);
    // Replaces the fixture's module with the local one, which is declared before the view and so
    // outlives it.
    view->SetKeyPointModule(&key_points);
    view->setID(c.id);
    view->setStreamType(2);
    Draw(*view, QuadrantFrame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 32, 32, kQuadrants));
    // The view's own module records the time of the first frame in both cases; only the log line
    // and the report depend on the id.
    EXPECT_EQ(static_cast<long long>(clock_.MonotonicMs()), view->module().intValueForKey(6001, 2));
    EXPECT_EQ(c.reported, log.Contains("Remote-VideoRender: Render first frame [tinyID:" + c.id + "] [streamType:2]"));
    std::shared_ptr<report::ReqBody> body = key_points.CopyBodyForTesting();
    ASSERT_TRUE(body);
    EXPECT_EQ(c.reported, !body->quality_statistics().empty()) << "quality 40022";
    // The list is tested for emptiness first, because without a reported member there may be no
    // element 0 to look into.
    const bool key_point = !body->path_recv_video().empty() && body->path_recv_video()[0].has_render_first_frame();
    EXPECT_EQ(c.reported, key_point) << "key point 32004";
  }
}

TEST_F(RenderViewTest, SnapshotIsTheWholeViewInFillTheFittedPictureInFitAndNothingOtherwise) {
  const Rgb red{220, 30, 40};
  const Rgb blue{20, 60, 230};
  struct Case {
    int64_t render_mode;
    int width, height;  // 0: no image
  };
  // The 64x32 picture fitted in a 64x64 view gives an image of 64x32, without the black bars;
  // filling gives the whole 64x64 view. Mode 2 still answers, but with null.
  const Case cases[] = {{ZoCRenderView::kRenderModeFill, 64, 64}, {ZoCRenderView::kRenderModeFit, 64, 32}, {2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render_mode);
    std::shared_ptr<ZoCRenderView> view = MakeView(64, 64);
    view->setRenderMode(c.render_mode);
    bool answered = false;
    std::shared_ptr<PixelBuffer> image;
    // Asked for before anything is drawn: the request waits in the view and is served by the next
    // frame.
    view->snapshot([&](std::shared_ptr<PixelBuffer> got) {
      answered = true;
      image = std::move(got);
    });
    Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 64, 32, red, blue));
    EXPECT_FALSE(answered) << "answered on the main queue";
    platform::DispatchQueue::DrainMainQueue();
    ASSERT_TRUE(answered);
    if (c.width == 0) {
      EXPECT_EQ(nullptr, image);
      continue;
    }
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(c.width, image->width());
    EXPECT_EQ(c.height, image->height());
    ASSERT_EQ(platform::kMediaSuccess, image->Lock(platform::kPixelBufferLock_ReadOnly));
    // Pixel (2, 2): two rows down by the stride, then two pixels of four bytes. It is red in the
    // fitted image only if the bars above the picture were cut off. The bytes are B, G, R, A,
    // hence the reversed indices below.
    const uint8_t* top_left = image->BaseAddressOfPlane(0) + 2 * image->BytesPerRowOfPlane(0) + 2 * 4;
    ExpectNear(red, Rgb{top_left[2], top_left[1], top_left[0]});
    image->Unlock(platform::kPixelBufferLock_ReadOnly);
    EXPECT_FALSE(view->snapshotCompletionBlock()) << "a request is answered once";
  }
}

// Each request is answered exactly once, also when no frame comes for it: a
// newer request replaces it, or the view goes first.
TEST_F(RenderViewTest, ASnapshotReplacedOrLeftWaitingWhenTheViewGoesIsAnsweredOnceWithNull) {
  const Rgb red{220, 30, 40};
  const Rgb blue{20, 60, 230};
  std::vector<std::pair<int, bool>> answers;  // request, with an image
  auto request = [&](int id) {
    // The id is captured by value because the closure outlives this call; `answers` is captured by
    // reference and must outlive the view and the queue drain.
    return [&answers, id](std::shared_ptr<PixelBuffer> got) { answers.emplace_back(id, got != nullptr); };
  };
  std::shared_ptr<ZoCRenderView> view = MakeView(64, 64);
  view->setRenderMode(ZoCRenderView::kRenderModeFill);
  view->snapshot(request(1));
  // Both ways of asking share one waiting place, so this request pushes out the first, which is
  // then answered with null ahead of it.
  view->snapshotFromView(request(2));
  Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 64, 32, red, blue));
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}}));

  answers.clear();
  view->snapshot(request(3));
  // Drops the test's reference while request 3 still waits. The answer is looked for only after
  // the main queue has been drained.
  view.reset();
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{3, false}}));
}

TEST_F(RenderViewTest, AResizedViewDrawsAtItsNewSize) {
  const Rgb red{220, 30, 40};
  const Rgb blue{20, 60, 230};
  std::shared_ptr<ZoCRenderView> view = MakeView(64, 64);
  Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 64, 64, red, blue));
  view->platformView()->SetSize(32, 16);
  EXPECT_DOUBLE_EQ(32, view->viewSize().width);
  Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 64, 64, red, blue));
  const std::vector<uint8_t> rgba = Pixels(*view);
  ASSERT_EQ(32u * 16 * 4, rgba.size());
  // The square picture is scaled to 16x16 and centred, filling columns 8 to 23 with its seam at
  // 16. So x 13 is red, x 19 is blue and x 2 lies in the empty margin.
  ExpectNear(red, At(rgba, 32, 13, 8));
  ExpectNear(blue, At(rgba, 32, 19, 8));
  // A square picture fitted in a wide view: black beside it.
  ExpectNear(Rgb{0, 0, 0}, At(rgba, 32, 2, 8));
}

TEST_F(RenderViewTest, BadInputIsCountedOrDroppedAsItShouldBe) {
  const auto frame = QuadrantFrame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 32, 32, kQuadrants);
  {
    SCOPED_TRACE("a zero view size is counted, not drawn");
    std::shared_ptr<ZoCRenderView> view = MakeView(0, 0);
    Draw(*view, frame);
    EXPECT_EQ(1u, view->renderFrameCount());
  }
  {
    SCOPED_TRACE("no configuration for the surface: nothing drawn or counted");
    test::LogCapture log;
    std::shared_ptr<ZoCRenderView> view = ZoCRenderView::initWithFrame(View::CreateWindow(1234, 32, 32, 1.0));
    // Two frames are handed over and one log line is expected, so the failure is reported once and
    // not again for each frame.
    Draw(*view, frame);
    Draw(*view, frame);
    EXPECT_EQ(1, log.Count(kZoLogError, "no opengl pixel format"));
    EXPECT_EQ(0u, view->renderFrameCount());
    EXPECT_EQ(nullptr, view->openGLContext());
  }
  {
    SCOPED_TRACE("an incomplete framebuffer is not counted");
    std::shared_ptr<ZoCRenderView> view = MakeView(32, 32, View::Kind::kFramebuffer);
    Draw(*view, frame);
    // Must hold before going on: this good frame has created the context and framebuffer that the
    // next step damages.
    ASSERT_EQ(1u, view->renderFrameCount());
    ExpectNear(Reference(kQuadrants[0].y, kQuadrants[0].u, kQuadrants[0].v, false), At(Pixels(*view), 32, 8, 8));
    // Runs on the GL queue, where the view does its own GL work. Detaching the colour buffer
    // leaves the framebuffer incomplete. A failed ASSERT in here leaves only the lambda, not the
    // test.
    run_sync_on_opengl_queue([&] {
      ASSERT_TRUE(view->openGLContext()->MakeCurrent());
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 0);
    });
    Draw(*view, frame);
    EXPECT_EQ(1u, view->renderFrameCount());
  }
}

TEST_F(RenderViewTest, ShaderFailuresArePrintedAndLeaveNothingToDrawWith) {
  ProducerContext holder;
  ASSERT_TRUE(holder.context());
  ZoRenderViewGLContext::ShaderSources broken = ZoRenderViewGLContext::ShaderSources::ViewShader();
  // Only the fragment shader is spoilt, by an undeclared name; the vertex source stays as the view
  // uses it, so the message can be tied to one stage.
  broken.fragment = "#version 120\nvoid main() { gl_FragColor = undefined_thing; }\n";
  testing::internal::CaptureStderr();
  std::shared_ptr<ZoRenderViewGLContext> drawing = ZoRenderViewGLContext::initWithContext(holder.context(), broken);
  const float positions[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
  // Drawing without a linked program has to return quietly. The call is made inside the capture,
  // so anything it prints is collected too.
  drawing->renderWithViewportSize(8, 8, kZoRenderFormatBGRA, positions, ZoCRenderView::textureCoordinatesByRotation(0));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(drawing->hasProgram());
  EXPECT_NE(std::string::npos, printed.find("failed to compile fragment shader")) << printed;
  drawing->destroy();
}

TEST_F(RenderViewTest, TheDisplayLinkOnlyFlagsARedrawAndStopsWithTheView) {
  std::shared_ptr<ZoCRenderView> view = MakeView(16, 16);
  EXPECT_EQ(0u, display_link_.ticker()->SubscriberCount()) << "subscribed with the GL context, at the first frame";
  Draw(*view, QuadrantFrame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 16, 16, kQuadrants));
  EXPECT_EQ(1u, display_link_.ticker()->SubscriberCount());
  auto need_render = [&] {
    bool flag = false;
    // Read on the GL queue, behind any work already waiting there, so the flag is not read while a
    // frame is being handled.
    run_sync_on_opengl_queue([&] { flag = view->needRender(); });
    return flag;
  };
  // The frame just drawn has used up the flag. A tick sets it again and draws nothing by itself.
  EXPECT_FALSE(need_render());
  display_link_.Tick();
  EXPECT_TRUE(need_render());
  view.reset();
  EXPECT_EQ(0u, display_link_.ticker()->SubscriberCount());
}

// ---- a GL driver that takes long to start ----

// Runs `work` on a thread of its own and answers whether it returned within
// the limit; the holder lets go if not, and the thread is joined either way.
bool ReturnsWhileHeld(test::HeldGLDisplayOpen& held, const std::function<void()>& work) {
  return test::ReturnsWithin(work, [&] { held.Release(); });
}

TEST_F(RenderViewTest, AViewIsMadeAndFedWhileTheDisplayOpensAndDrawsOnceItIsOpen) {
  const Rgb red{220, 30, 40};
  std::shared_ptr<ZoCRenderView> view;
  std::shared_ptr<View> surface = View::CreateOffscreen(View::Kind::kPbuffer, 32, 32);
  // Must be in place before the view is made, because making it is what starts the open.
  test::HeldGLDisplayOpen held;
  // The main thread's part: making the remote view (which starts the open),
  // resizing it and handing it a frame neither waits for the driver.
  ASSERT_TRUE(ReturnsWhileHeld(held, [&] {
    view = ZoCRenderView::initRemoteViewWithFrame(surface);
    surface->SetSize(32, 32);
    view->layout();
  })) << "making the view waited for the GL display";
  ASSERT_TRUE(held.WaitEntered()) << "nothing started opening the display";
  EXPECT_EQ(platform::gl::GLDisplay::State::kOpening, platform::gl::GLDisplay::state());
  // Draw runs on the helper's thread, which is joined before the result comes back, so the test
  // thread does not touch the clock or the display link at the same time.
  ASSERT_TRUE(ReturnsWhileHeld(held, [&] { Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, red, red)); }))
      << "a frame waited for the GL display";
  EXPECT_EQ(0u, view->renderFrameCount()) << "a frame before the open is skipped, not counted";
  EXPECT_FALSE(view->openGLContext());

  held.Release();
  // The open finishes on another thread at a time of its own, so the state is polled; the 30
  // seconds are only an upper limit.
  ASSERT_TRUE(test::WaitUntil([] { return platform::gl::GLDisplay::state() == platform::gl::GLDisplay::State::kOpen; },
                              std::chrono::seconds(30)));
  // The frame skipped earlier is not kept for later: a new one is needed, and the count of 1 shows
  // that only this one was taken.
  Draw(*view, HalvesFrame(platform::kPixelFormat_32BGRA, 32, 32, red, red));
  EXPECT_EQ(1u, view->renderFrameCount());
  const std::vector<uint8_t> rgba = Pixels(*view);
  ExpectNear(red, At(rgba, 32, 16, 16));
}

TEST_F(RenderViewTest, ARemoteViewMadeOnAnOpenDisplayHasItsContextWithoutAFrame) {
  // Unlike a view from initWithFrame, which gets its context with the first frame, a remote view
  // must have one before anything is handed to it.
  std::shared_ptr<ZoCRenderView> view =
      ZoCRenderView::initRemoteViewWithFrame(View::CreateOffscreen(View::Kind::kPbuffer, 16, 16));
  // Made on the GL queue after the call; a step queued behind it sees it.
  bool made = false;
  run_sync_on_opengl_queue([&] { made = view->openGLContext() != nullptr; });
  EXPECT_TRUE(made);
}

}  // namespace zo_c_render_view_test
}  // namespace zomirel
