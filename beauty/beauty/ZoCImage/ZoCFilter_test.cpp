/*
 * Draws small pictures through filters on an off-screen OpenGL context and compares the pixels
 * read back with values worked out on the CPU, within one or two steps of 255. A picture becomes a
 * framebuffer, is handed to a filter on the video processing queue as a producer would do it, and
 * the filter's output is then read or passed on to its targets. Recording targets note the sizes,
 * frames and ends they receive, which shows what a filter forwards and in what order. Log captures
 * and temporary resource files cover shaders that fail to load.
 */
#include "beauty/beauty/ZoCImage/ZoCFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"
#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "beauty/beauty/ZoCImage/ZoCPicture.h"
#include "beauty/beauty/ZoCImage/ZoCSharpFilter.h"
#include "platform/gl/GL.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_filter_test {

using test::RecordingTarget;

struct Rgba {
  int r, g, b, a;
};

// A capture that is not about giving up waits this long for its frame: the
// software renderer may compile and draw for seconds on loaded cores.
constexpr int64_t kPatientCaptureMs = 120000;

// Holds no state of its own: the helpers are static and each test builds its own filters. Where no
// off-screen context can be started the tests are skipped, not failed.
class ZoCFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }

  // Tests that look at sizes, framebuffer identity or frame counts pass an empty `rgba`; those
  // that check pixels pass width * height * 4 bytes.
  static std::shared_ptr<ZoCFramebuffer> Source(int width, int height, const std::vector<uint8_t>& rgba) {
    return test::FramebufferWithRgba(width, height, rgba);
  }

  // Hands the filter one frame of `source`, as a producer would.
  static void Push(const std::shared_ptr<ZoCFilter>& filter, const std::shared_ptr<ZoCFramebuffer>& source,
                   ZoCRotationMode rotation = kZoCNoRotation,
                   platform::MediaTime time = platform::MediaTime::Make(1, 30)) {
    // Rotation, size and framebuffer are all set before the frame is announced, because that last
    // call draws from them. The call is synchronous, so the output can be examined as soon as Push
    // returns.
    run_sync_on_video_processing_queue([&] {
      filter->setInputRotation(rotation, 0);
      filter->setInputSize(source->size(), 0);
      filter->setInputFramebuffer(source, 0);
      filter->newFrameReadyAtTime(time, 0);
    });
  }

  static std::vector<uint8_t> Read(const std::shared_ptr<ZoCOutput>& output, int* width = nullptr,
                                   int* height = nullptr) {
    return test::ReadOutputRgba(output, width, height);
  }

  // Gives a default ZoSize when the filter has no output framebuffer yet, so a missing frame shows
  // up as a wrong size instead of a null dereference.
  static ZoSize OutputSize(const std::shared_ptr<ZoCOutput>& output) {
    ZoSize size;
    run_sync_on_video_processing_queue([&] {
      if (auto framebuffer = output->framebufferForOutput()) size = framebuffer->size();
    });
    return size;
  }
};

TEST_F(ZoCFilterTest, RotationModesTurnTheSizeAndThePicture) {
  // Every pixel of a 4x2 picture distinct.
  const int w = 4;
  const int h = 2;
  std::vector<uint8_t> picture;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red encodes the column and green the row: x = 3 gives 190 and y = 1 gives 180. Those two
      // channels therefore identify the source pixel, and blue needs no check.
      picture.insert(picture.end(), {static_cast<uint8_t>(40 + x * 50), static_cast<uint8_t>(60 + y * 120), 7, 255});
    }
  }
  std::shared_ptr<ZoCFramebuffer> source = Source(w, h, picture);
  for (ZoCRotationMode mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    std::shared_ptr<ZoCFilter> filter = ZoCFilter::init();
    Push(filter, source, mode);
    int ow = 0;
    int oh = 0;
    const std::vector<uint8_t> out = Read(filter, &ow, &oh);
    const bool swaps = ZoCRotationSwapsWidthAndHeight(mode);
    ASSERT_EQ(swaps ? h : w, ow);
    ASSERT_EQ(swaps ? w : h, oh);
    // Where each output pixel centre samples, from the mode's corner
    // coordinates (bottom-left, bottom-right, top-left).
    const float* tc = ZoCFilter::textureCoordinatesForRotation(mode);
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        const double u = (x + 0.5) / ow;
        const double v = (y + 0.5) / oh;
        // Starts at the bottom-left corner and adds the two edge vectors scaled by u and v. With
        // corners (0,0), (1,0) and (0,1), x = 2 of 4 gives u = 0.625 and s = 0.625, so s * w = 2.5
        // and truncation picks column 2. Using pixel centres keeps the product half a texel away
        // from a boundary, so rounding cannot choose a neighbour.
        const double s = tc[0] + u * (tc[2] - tc[0]) + v * (tc[4] - tc[0]);
        const double t = tc[1] + u * (tc[3] - tc[1]) + v * (tc[5] - tc[1]);
        const int sx = static_cast<int>(s * w);
        const int sy = static_cast<int>(t * h);
        const size_t o = (static_cast<size_t>(y) * ow + x) * 4;
        const size_t i = (static_cast<size_t>(sy) * w + sx) * 4;
        EXPECT_NEAR(picture[i], out[o], 1) << x << "," << y;
        EXPECT_NEAR(picture[i + 1], out[o + 1], 1) << x << "," << y;
      }
    }
  }
}

TEST_F(ZoCFilterTest, OutputSizeFollowsRotationAndForcedSizes) {
  std::shared_ptr<ZoCFramebuffer> hd = Source(1280, 720, {});
  struct Case {
    ZoCRotationMode rotation;
    double width, height;
  };
  // Modes 1 and 6 exchange the sides of 1280x720, while mode 7 keeps them.
  for (const Case& c : {Case{1, 720, 1280}, Case{6, 720, 1280}, Case{7, 1280, 720}}) {
    std::shared_ptr<ZoCFilter> filter = ZoCFilter::init();
    Push(filter, hd, c.rotation);
    EXPECT_EQ(c.width, OutputSize(filter).width) << "rotation " << c.rotation;
    EXPECT_EQ(c.height, OutputSize(filter).height) << "rotation " << c.rotation;
  }

  std::shared_ptr<ZoCFilter> aspect = ZoCFilter::init();
  // The input is fitted inside the box by the smaller of 640/1280 and 640/720, which is 0.5, so
  // 1280x720 becomes 640x360.
  aspect->forceProcessingAtSizeRespectingAspectRatio(ZoSize{640, 640});
  Push(aspect, hd);
  EXPECT_EQ(640, aspect->inputTextureSize().width);
  EXPECT_EQ(360, aspect->inputTextureSize().height);

  std::shared_ptr<ZoCFilter> forced = ZoCFilter::init();
  forced->forceProcessingAtSize(ZoSize{320, 240});
  Push(forced, hd);
  // Holding this pointer also keeps the object alive, so its address cannot be reused and the
  // later comparisons really tell whether the framebuffer is the same one.
  std::shared_ptr<ZoCFramebuffer> first = forced->framebufferForOutput();
  Push(forced, Source(640, 480, {}));
  EXPECT_EQ(320, OutputSize(forced).width);
  EXPECT_EQ(240, OutputSize(forced).height);
  // One size, one framebuffer across frames.
  EXPECT_EQ(first, forced->framebufferForOutput());
  // An empty size lifts the forced one: the next frame comes out at the input's 1280x720 and
  // therefore needs another framebuffer.
  forced->forceProcessingAtSize(ZoSize{});
  Push(forced, hd);
  EXPECT_EQ(1280, OutputSize(forced).width);
  EXPECT_EQ(720, OutputSize(forced).height);
  EXPECT_NE(first, forced->framebufferForOutput());
}

TEST_F(ZoCFilterTest, TargetsHearTheFrameAfterTheCompletionBlockAndOnce) {
  std::vector<std::string> journal;
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::init();
  auto target = std::make_shared<RecordingTarget>(&journal);
  filter->addTarget(target);
  // Adding a target a second time must not register it again, or it would receive each frame twice
  // and the journal below would hold two "frame" entries.
  filter->addTarget(target);
  EXPECT_EQ(1u, filter->targets().size());
  // Handed the current output framebuffer (none yet) when added.
  EXPECT_EQ(1, target->framebuffers);
  EXPECT_EQ(nullptr, target->framebuffer);

  // The block and the target write to the same journal, so the order of its entries is the order
  // of the calls.
  filter->setFrameProcessingCompletionBlock([&journal](ZoCOutput*, platform::MediaTime) { journal.push_back("done"); });
  // The time differs from Push's default of 1/30, so finding 77/600 at the target shows that it
  // was carried through the filter.
  Push(filter, Source(64, 48, {}), kZoCNoRotation, platform::MediaTime::Make(77, 600));
  EXPECT_EQ((std::vector<std::string>{"done", "frame"}), journal);
  EXPECT_EQ(filter->framebufferForOutput(), target->framebuffer);
  ASSERT_FALSE(target->sizes.empty());
  EXPECT_EQ(64, target->sizes.back().width);
  EXPECT_EQ(77, target->last_time.value);
  EXPECT_EQ(600, target->last_time.timescale);

  run_sync_on_video_processing_queue([&] {
    // The second end is swallowed: a target hears of the end once however often its source is
    // told.
    filter->endProcessing();
    filter->endProcessing();
  });
  EXPECT_EQ(1, target->ends);

  // Removed: a zero size, rotation 0 and the end once more.
  filter->removeTarget(target);
  EXPECT_TRUE(filter->targets().empty());
  EXPECT_TRUE(target->sizes.back().IsZero());
  EXPECT_EQ(2, target->ends);
}

TEST_F(ZoCFilterTest, UniformSetTwiceBeforeADrawReplaysTheLaterValue) {
  const char fragment[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform float level;
void main() { gl_FragColor = vec4(level, texture2D(inputImageTexture, textureCoordinate).g, 0.0, 1.0); }
)";
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::initWithFragmentShaderFromString(fragment);
  // The two calls differ enough to tell which one was drawn: 0.2 would give a red of 51, 0.8 gives
  // 204.
  filter->setFloat(0.2f, "level");
  filter->setFloat(0.8f, "level");
  // Another program in between: the value is the filter's, re-applied.
  std::shared_ptr<ZoCFilter> other = ZoCFilter::init();
  std::shared_ptr<ZoCFramebuffer> source = Source(8, 8, std::vector<uint8_t>(8 * 8 * 4, 100));
  Push(other, source);
  Push(filter, source);
  const std::vector<uint8_t> out = Read(filter);
  ASSERT_FALSE(out.empty());
  EXPECT_NEAR(204, out[0], 1);
  EXPECT_NEAR(100, out[1], 1);
  // Both calls named the same uniform, so the later one replaces the stored entry and the count
  // stays at 1 instead of growing with each set.
  size_t blocks = 0;
  run_sync_on_video_processing_queue([&] { blocks = filter->uniformStateBlockCount(); });
  EXPECT_EQ(1u, blocks);
}

TEST_F(ZoCFilterTest, ImageCaptureTakesTheNextFrameOrGivesUp) {
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::init();
  // No frame is pushed to this filter, so the capture waits out the 50 ms and returns null. The
  // short limit keeps the test quick.
  filter->setImageCaptureTimeoutMs(50);
  filter->useNextFrameForImageCapture();
  EXPECT_EQ(nullptr, filter->newCGImageFromCurrentlyProcessedOutput());

  std::shared_ptr<ZoCFilter> served = ZoCFilter::init();
  // The request has to come before the push, since it applies to the next frame drawn.
  served->useNextFrameForImageCapture();
  Push(served, Source(16, 8, std::vector<uint8_t>(16 * 8 * 4, 200)));
  std::shared_ptr<ZoCRGBAImage> image = served->newCGImageFromCurrentlyProcessedOutput();
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(16, image->width);
  EXPECT_EQ(8, image->height);
  EXPECT_NEAR(200, image->bytes[0], 1);
}

TEST_F(ZoCFilterTest, ProgramThatDoesNotLinkIsLoggedDroppedAndFramesStillPass) {
  test::LogCapture log;
  // The string is neither shader source nor a name that yields a program, so building fails and
  // the filter is left with a null program.
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::initWithFragmentShaderFromString("zoc_unknown_f");
  EXPECT_EQ(nullptr, filter->filterProgram());
  std::vector<std::string> order;
  // Keeps just the error lines that begin with one of the four prefixes. Other errors do not
  // disturb the comparison, but a missing, repeated or reordered message does.
  for (const test::CapturedLine& line : log.Lines()) {
    if (line.level != kZoLogError) continue;
    for (const char* prefix : {"Failed to compile", "Program link log:", "Fragment shader compile log:",
                               "Vertex shader compile log:"}) {
      // Searching backwards from position 0 can match at position 0 alone, which makes this a
      // starts-with test.
      if (line.text.rfind(prefix, 0) == 0) order.push_back(prefix);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"Failed to compile", "Program link log:", "Fragment shader compile log:",
                                      "Vertex shader compile log:"}),
            order);
  auto target = std::make_shared<RecordingTarget>();
  filter->addTarget(target);
  // With no program there is nothing to draw with, yet the target must still be told of the frame,
  // or a chain behind a broken filter would stall.
  Push(filter, Source(8, 8, {}));
  EXPECT_EQ(1, target->frames);
}

TEST_F(ZoCFilterTest, GroupForwardsToItsMembers) {
  std::shared_ptr<ZoCFilterGroup> group = ZoCFilterGroup::init();
  // An empty group answers true; once it has a member that wants colour, the answer below turns to
  // false.
  EXPECT_TRUE(group->wantsMonochromeInput());
  std::shared_ptr<ZoCFilter> first = ZoCFilter::init();
  std::shared_ptr<ZoCFilter> last = ZoCFilter::init();
  // The link between the members is made here, not by the group: the group feeds its initial
  // filters and speaks for its terminal one.
  first->addTarget(last);
  group->addFilter(first);
  group->addFilter(last);
  group->setInitialFilters({first});
  group->setTerminalFilter(last);
  EXPECT_FALSE(group->wantsMonochromeInput());
  auto target = std::make_shared<RecordingTarget>();
  group->addTarget(target);
  // A target added to the group ends up on the terminal filter, where the group's picture comes
  // out.
  EXPECT_EQ(1u, last->targets().size());
  group->forceProcessingAtSize(ZoSize{32, 16});
  std::shared_ptr<ZoCFramebuffer> source = Source(64, 64, {});
  // Everything is sent to the group and observed behind its last member: one frame, the forced
  // width of 32 in place of 64, and one end for two calls.
  run_sync_on_video_processing_queue([&] {
    group->setInputSize(source->size(), 0);
    group->setInputFramebuffer(source, 0);
    group->newFrameReadyAtTime(platform::MediaTime::Make(1, 30), 0);
    group->endProcessing();
    group->endProcessing();
  });
  EXPECT_EQ(1, target->frames);
  EXPECT_EQ(32, target->sizes.back().width);
  EXPECT_EQ(1, target->ends);

  std::shared_ptr<ZoCBeautifyFilter> beauty = ZoCBeautifyFilter::init();
  // The group's output framebuffer is that of its terminal filter, so the same pointer is expected
  // from both.
  beauty->setTerminalFilter(last);
  EXPECT_EQ(last->framebufferForOutput(), beauty->framebufferForOutput());
}

// ---- the two registry shaders no filter requests, against the CPU ----

// Linear sampling with clamped edges, as the GPU does it.
double Bilinear(const std::vector<uint8_t>& rgba, int w, int h, int channel, double s, double t) {
  // Texel centres lie at half positions, so half a texel is taken off: with w = 48, s = 10.5 / 48
  // gives x = 10 and fx = 0, which is exactly texel 10.
  const double x = s * w - 0.5;
  const double y = t * h - 0.5;
  // Uses floor because x and y can be negative, where a plain cast would round towards zero. At x
  // = -0.5 it gives x0 = -1 and fx = 0.5, and both neighbours then clamp to column 0.
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  auto at = [&](int px, int py) {
    px = std::clamp(px, 0, w - 1);
    py = std::clamp(py, 0, h - 1);
    return rgba[(static_cast<size_t>(py) * w + px) * 4 + channel] / 255.0;
  };
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

TEST_F(ZoCFilterTest, GreenKeyAlphaMatchesTheCpu) {
  const std::vector<std::array<int, 3>> colours = {{0, 255, 0}, {20, 220, 30}, {255, 0, 0}, {128, 128, 128},
                                                  {0, 0, 255}, {90, 200, 120}, {255, 255, 255}, {60, 180, 60}};
  std::vector<uint8_t> picture;
  for (const auto& c : colours) picture.insert(picture.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255});
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::initWithFragmentShaderFromString("zoc_green_f");
  ASSERT_NE(nullptr, filter->filterProgram());
  // The uniform has to be set before the push, since the frame is drawn during it. The key is pure
  // green, the same one the CPU side uses below.
  filter->setFloatVec3(ZoSVector3{0.0f, 1.0f, 0.0f}, "colorToReplace");
  Push(filter, Source(8, 1, picture));
  const std::vector<uint8_t> out = Read(filter);
  ASSERT_EQ(32u, out.size());
  // Two colour differences with the brightness taken out. The three weights add up to 1, so any
  // grey has r = g = b = y and lands on (0, 0).
  auto chroma = [](double r, double g, double b) {
    const double y = 0.2989 * r + 0.5866 * g + 0.1145 * b;
    return std::array<double, 2>{0.7132 * (r - y), 0.5647 * (b - y)};
  };
  const auto key = chroma(0, 1, 0);
  for (size_t i = 0; i < colours.size(); ++i) {
    const auto c = chroma(colours[i][0] / 255.0, colours[i][1] / 255.0, colours[i][2] / 255.0);
    const double d = std::hypot(c[0] - key[0], c[1] - key[1]);
    // A smooth step over the distance from the key: 0 up to 0.4, 1 from 0.5, and 0.5 at 0.45. Grey
    // lies about 0.53 from green, so it stays opaque.
    const double t = std::clamp((d - 0.4) / 0.1, 0.0, 1.0);
    const double alpha = t * t * (3 - 2 * t);
    EXPECT_NEAR(alpha * 255, out[i * 4 + 3], 2) << "colour " << i;
    // The colour is not multiplied by the alpha: {60, 180, 60} lies about 0.28 from the key, so
    // its alpha is 0, yet its red must still read 60.
    EXPECT_NEAR(colours[i][0], out[i * 4], 1) << "colour " << i;
  }
}

TEST_F(ZoCFilterTest, PelkBeautySmoothingMatchesTheCpu) {
  const int w = 48;
  const int h = 40;
  std::vector<uint8_t> picture;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A ramp with uneven steps of up to 30 on top, which gives the smoothing something to even
      // out. The largest value is 90 + 94 + 30 = 214, so the cast to a byte does not wrap.
      const int g = 90 + x * 2 + ((x * 7 + y * 13) % 11) * 3;
      picture.insert(picture.end(), {static_cast<uint8_t>(150 + y), static_cast<uint8_t>(g), 110, 255});
    }
  }
  std::shared_ptr<ZoCFilter> filter = ZoCFilter::initWithFragmentShaderFromString("zoc_pelk_beauty_f");
  ASSERT_NE(nullptr, filter->filterProgram());
  // The sample offsets are in pixels, so the shader needs the picture's size to turn them into
  // texture coordinates.
  filter->setInteger(w, "width");
  filter->setInteger(h, "height");
  filter->setFloat(0.7f, "smoothOpacity");
  Push(filter, Source(w, h, picture));
  const std::vector<uint8_t> out = Read(filter);
  ASSERT_EQ(picture.size(), out.size());

  // Two rings of offsets around the pixel. They are stretched below by 2.0 and 1.6, so they reach
  // 20 and 9.6 pixels out; the fractional positions and those beyond the edge are what Bilinear is
  // for.
  const double outer[12][2] = {{0, -10}, {5, -8}, {8, -5}, {10, 0}, {8, 5}, {5, 8},
                               {0, 10}, {-5, 8}, {-8, 5}, {-10, 0}, {-8, -5}, {-5, -8}};
  const double inner[8][2] = {{0, -6}, {-4, -4}, {-6, 0}, {-4, 4}, {0, 6}, {4, 4}, {6, 0}, {4, -4}};
  // Hard light of a value with itself: 0.5 stays where it is and other values move away from it,
  // 0.4 to 0.32 and 0.6 to 0.68.
  auto hard_light = [](double v) { return v <= 0.5 ? 2 * v * v : 1 - 2 * (1 - v) * (1 - v); };
  int checked = 0;
  for (int y = 0; y < h; y += 3) {
    for (int x = 0; x < w; x += 5) {
      const double s = (x + 0.5) / w;
      const double t = (y + 0.5) / h;
      const size_t i = (static_cast<size_t>(y) * w + x) * 4;
      const double colour[3] = {picture[i] / 255.0, picture[i + 1] / 255.0, picture[i + 2] / 255.0};
      const double centre = colour[1];
      // The centre counts with a fixed weight of 0.2, so the total cannot be zero even when all
      // the taps are rejected, and the division below is defined.
      double sum = centre * 0.2;
      double weights = 0.2;
      auto tap = [&](const double* offset, double unit, double base) {
        const double g = Bilinear(picture, w, h, 1, s + offset[0] * unit / w, t + offset[1] * unit / h);
        // A tap counts less the more its green differs from the centre's and drops out at a
        // difference of 1 / 3.6, about 71 of 255. This keeps strong edges from being blurred.
        const double weight = base * (1 - std::min(std::abs(centre - g) * 3.6, 1.0));
        sum += g * weight;
        weights += weight;
      };
      for (const auto& o : outer) tap(o, 2.0, 0.08);
      for (const auto& o : inner) tap(o, 1.6, 0.1);
      const double mean = sum / weights;
      // The detail that smoothing removes, centred on 0.5 so that a flat area stays at 0.5 through
      // the five rounds and a small difference is amplified.
      double high = centre - mean + 0.5;
      for (int k = 0; k < 5; ++k) high = hard_light(high);
      // A gain slightly above 1 that grows with the local mean: a mean of 0.5 gives about 1.073.
      const double a = 1 + std::pow(mean, 0.3) * 0.09;
      for (int c = 0; c < 3; ++c) {
        // Equal to colour + (colour - high) * (a - 1), so a channel is raised where it exceeds the
        // detail value and lowered where it falls below.
        double smoothed = std::clamp(colour[c] * a - high * (a - 1), 0.0, 1.0);
        // The three mixes each shrink the change, so together they scale it by centre^0.72 * 0.7.
        // A centre of 0.5 keeps about 0.42 of it, and darker pixels are altered less.
        smoothed = colour[c] + (smoothed - colour[c]) * std::pow(centre, 0.33);
        smoothed = colour[c] + (smoothed - colour[c]) * std::pow(centre, 0.39);
        smoothed = colour[c] + (smoothed - colour[c]) * 0.7;
        EXPECT_NEAR(std::pow(smoothed, 0.96) * 255, out[i + c], 2) << x << "," << y << " channel " << c;
      }
      ++checked;
    }
  }
  // The steps of 3 and 5 visit 14 rows and 10 columns, 140 pixels; this guards against loops that
  // compare next to nothing.
  EXPECT_GT(checked, 50);
}

// Rows of distinct colours, so a picture turned or mirrored on the way shows.
std::shared_ptr<platform::Image> Stripes(int width, int height) {
  std::vector<uint8_t> bgra;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Blue follows the row, green the column. Pictures of up to 13 by 7 pixels keep these
      // products within a byte; larger ones would wrap.
      bgra.insert(bgra.end(), {static_cast<uint8_t>(40 * y), static_cast<uint8_t>(20 * x), 200, 255});
    }
  }
  return platform::Image::FromBgra(width, height, bgra);
}

TEST_F(ZoCFilterTest, FilteringAPictureGivesItBackAsTheStageDrawsIt) {
  const std::shared_ptr<platform::Image> picture = Stripes(6, 4);
  std::shared_ptr<ZoCFilter> plain = ZoCFilter::init();
  // The filtering call waits for its frame, so it gets the long limit in order not to fail on a
  // slow renderer.
  plain->setImageCaptureTimeoutMs(kPatientCaptureMs);
  std::shared_ptr<platform::Image> same = plain->imageByFilteringImage(picture);
  ASSERT_NE(nullptr, same);
  EXPECT_EQ(6, same->width);
  EXPECT_EQ(4, same->height);
  for (size_t i = 0; i < picture->bgra.size(); ++i) ASSERT_NEAR(picture->bgra[i], same->bgra[i], 1) << i;

  // The same frame as the stage's current output, and in the read-back's
  // own RGBA order.
  std::shared_ptr<ZoCRGBAImage> rgba = plain->newCGImageByFilteringCGImage(picture);
  ASSERT_NE(nullptr, rgba);
  EXPECT_NEAR(200, rgba->bytes[0], 1);
  // Skips one row of 6 pixels and takes the third byte, the blue of row 1, which is 40. An
  // upside-down picture would show row 2 there, with 80.
  EXPECT_NEAR(40, rgba->bytes[6 * 4 * 1 + 2], 1) << "second row's blue";

  // Sources take no input; no picture, no frame.
  std::shared_ptr<ZoCPicture> source = ZoCPicture::initWithImage(picture);
  ASSERT_NE(nullptr, source);
  EXPECT_EQ(nullptr, source->imageByFilteringImage(picture));
  EXPECT_EQ(nullptr, plain->imageByFilteringImage(nullptr));
}

TEST_F(ZoCFilterTest, AFragmentShaderFromAResourceFileDrawsAndAMissingOneLeavesNoProgram) {
  test::ScopedTestHome home;
  test::ScopedResources resources(home);
  // The file carries the extension, while the filter is asked for the bare name; the error message
  // checked below shows that .fsh is appended.
  ASSERT_TRUE(resources.Write("swap.fsh", R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate).bgra; }
)"));
  std::shared_ptr<ZoCFilter> swap = ZoCFilter::initWithFragmentShaderFromFile("swap");
  ASSERT_NE(nullptr, swap->filterProgram());
  swap->setImageCaptureTimeoutMs(kPatientCaptureMs);
  std::shared_ptr<platform::Image> out = swap->imageByFilteringImage(Stripes(6, 4));
  ASSERT_NE(nullptr, out);
  // The first stripe pixel has blue 0 and red 200, and the shader's .bgra swizzle exchanges them.
  // Green keeps its place, so the second pixel still has 20.
  EXPECT_NEAR(200, out->bgra[0], 1) << "red and blue traded places";
  EXPECT_NEAR(0, out->bgra[2], 1);
  EXPECT_NEAR(20, out->bgra[4 + 1], 1);

  // Capturing starts after the working shader has been used, so the log holds what the missing
  // file causes.
  test::LogCapture log;
  std::shared_ptr<ZoCFilter> missing = ZoCFilter::initWithFragmentShaderFromFile("absent");
  EXPECT_EQ(nullptr, missing->filterProgram());
  EXPECT_TRUE(log.Has(kZoLogError, "Fragment shader resource absent.fsh cannot be read"));
  auto target = std::make_shared<RecordingTarget>();
  missing->addTarget(target);
  Push(missing, Source(8, 8, {}));
  EXPECT_EQ(1, target->frames) << "frames still pass";
}

// A filter that samples its input's texel centres (the sharpening) reads an
// input drawn unscaled with nearest filtering, which must give the input's
// own pixels, turned or not; a scaled input is still filtered linearly; and
// either way the input texture's filtering is as it was after the draw.
TEST_F(ZoCFilterTest, TexelCentreSamplingIsExactUnscaledAndLinearWhenScaled) {
  // Filtering is a property of the texture object, not of the draw, so a filter that changed it
  // and did not restore it would alter how other readers sample the same input.
  auto filtering = [](const std::shared_ptr<ZoCFramebuffer>& framebuffer) {
    GLint min = 0;
    GLint mag = 0;
    run_sync_on_video_processing_queue([&] {
      ZoCContext::useImageProcessingContext();
      glBindTexture(GL_TEXTURE_2D, framebuffer->texture());
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
      glBindTexture(GL_TEXTURE_2D, 0);
    });
    return std::make_pair(min, mag);
  };
  // The same pair that ZoCDefaultTextureOptions gives, expected on the input after each draw.
  const std::pair<GLint, GLint> linear{GL_LINEAR, GL_LINEAR};

  // Every pixel distinct; opaque, so a sharpness of 0 gives the centre.
  const int w = 16;
  const int h = 8;
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Neighbours differ by 15 in red and 29 in green, so a sample taken even a quarter texel off
      // would miss the tolerance of 1. The largest values are 230 and 212, and no cast wraps.
      rgba.insert(rgba.end(), {static_cast<uint8_t>(5 + 15 * x), static_cast<uint8_t>(9 + 29 * y),
                               static_cast<uint8_t>((x * 7 + y * 13) % 256), 255});
    }
  }
  std::shared_ptr<ZoCFramebuffer> source = Source(w, h, rgba);
  for (ZoCRotationMode rotation : {kZoCNoRotation, kZoCRotateRight, kZoCRotate180}) {
    SCOPED_TRACE(testing::Message() << "rotation " << rotation);
    std::shared_ptr<ZoCSharpFilter> sharpen = ZoCSharpFilter::init();
    Push(sharpen, source, rotation);
    int ow = 0;
    int oh = 0;
    const std::vector<uint8_t> out = Read(sharpen, &ow, &oh);
    const bool turned = ZoCRotationSwapsWidthAndHeight(rotation);
    ASSERT_EQ(turned ? h : w, ow);
    ASSERT_EQ(turned ? w : h, oh);
    for (int y = 0; y < oh; ++y) {
      for (int x = 0; x < ow; ++x) {
        // The output pixel's centre, through the rotation's coordinates,
        // to the input pixel it must be.
        const ZoCPoint p = ZoCFilter::rotatedPoint(ZoCPoint{(x + 0.5) / ow, (y + 0.5) / oh}, rotation);
        const int sx = static_cast<int>(p.x * w);
        const int sy = static_cast<int>(p.y * h);
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(rgba[(static_cast<size_t>(sy) * w + sx) * 4 + c], out[(static_cast<size_t>(y) * ow + x) * 4 + c],
                      1)
              << "pixel " << x << "," << y << " channel " << c;
        }
      }
    }
    EXPECT_EQ(linear, filtering(source));
  }

  // Black and white texels drawn at twice the width: linear filtering gives
  // the quarter steps between them, nearest would repeat each texel.
  std::shared_ptr<ZoCFramebuffer> pair = Source(2, 1, {0, 0, 0, 255, 255, 255, 255, 255});
  std::shared_ptr<ZoCSharpFilter> scaled = ZoCSharpFilter::init();
  scaled->forceProcessingAtSize(ZoSize{4, 1});
  Push(scaled, pair);
  int sw = 0;
  const std::vector<uint8_t> wide = Read(scaled, &sw);
  ASSERT_EQ(4, sw);
  // Output centres fall at texel positions -0.25, 0.25, 0.75 and 1.25. With the edges clamped, the
  // white share is 0, 1/4, 3/4 and 1, which gives 0, 64, 191 and 255.
  const int expected[4] = {0, 64, 191, 255};
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(expected[x], wide[static_cast<size_t>(x) * 4], 2) << "pixel " << x;
  EXPECT_EQ(linear, filtering(pair));
}

// A filter whose every target reads only a part of its output (a crop's cut
// and the linear filter's neighbours) draws only that part: the crop gets
// the right pixels, the rest of the output keeps what an earlier frame left,
// and no scissor stays on after the draw. With a target that reads all of
// it, it draws all of it.
TEST_F(ZoCFilterTest, AFilterDrawsOnlyWhatItsTargetsRead) {
  const int w = 16;
  const int h = 8;
  // The shift separates the two frames by 30 in red and green at every pixel, far beyond the
  // tolerance, so each pixel shows which frame it came from. Blue is the same in both.
  auto picture = [&](int shift) {
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        rgba.insert(rgba.end(), {static_cast<uint8_t>(shift + 11 * x), static_cast<uint8_t>(shift + 23 * y), 77, 255});
      }
    }
    return rgba;
  };
  const std::vector<uint8_t> first = picture(10);
  const std::vector<uint8_t> second = picture(40);
  std::shared_ptr<ZoCSharpFilter> sharpen = ZoCSharpFilter::init();
  // This target reads the whole output, so the first frame is drawn in full and fills the pixels
  // that later count as left over.
  auto everything = std::make_shared<RecordingTarget>();
  sharpen->addTarget(everything);
  Push(sharpen, Source(w, h, first));
  std::shared_ptr<ZoCCropFilter> crop = ZoCCropFilter::init();
  const ZoRect cut{6, 3, 5, 3};
  crop->setCropRegion(cut);
  crop->setOutputSize(ZoSize{5, 3});
  // The full reader has to go before the crop is added; as long as it is attached, the filter must
  // draw everything. The check of leftovers also relies on the second frame landing in the same
  // output framebuffer.
  sharpen->removeAllTargets();
  sharpen->addTarget(crop);
  Push(sharpen, Source(w, h, second));
  // Starts as true so that the expectation fails unless the query really runs and finds the test
  // off.
  GLboolean scissor = GL_TRUE;
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    scissor = glIsEnabled(GL_SCISSOR_TEST);
  });
  EXPECT_EQ(GL_FALSE, scissor);
  int cw = 0;
  const std::vector<uint8_t> got = Read(crop, &cw);
  ASSERT_EQ(5, cw);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      // Moves from crop to source coordinates: the crop's first pixel is column 6 of row 3, at
      // byte (3 * 16 + 6) * 4 = 216.
      const size_t want = ((static_cast<size_t>(cut.y) + y) * w + static_cast<size_t>(cut.x) + x) * 4;
      ASSERT_NEAR(second[want], got[(static_cast<size_t>(y) * 5 + x) * 4], 1) << x << "," << y;
      ASSERT_NEAR(second[want + 1], got[(static_cast<size_t>(y) * 5 + x) * 4 + 1], 1) << x << "," << y;
    }
  }
  // The cut, one pixel around it for the crop's filter and one more for the
  // sharpening's neighbours is new; beyond that the first frame is left.
  const std::vector<uint8_t> kept = Read(sharpen);
  ASSERT_EQ(first.size(), kept.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The cut widened by one pixel: columns 5 to 11 and rows 2 to 6, which must come from the
      // second frame.
      const bool inside = x >= cut.x - 1 && x < cut.x + cut.width + 1 && y >= cut.y - 1 && y < cut.y + cut.height + 1;
      const std::vector<uint8_t>& want = inside ? second : first;
      const size_t at = (static_cast<size_t>(y) * w + x) * 4;
      // Outside the cut widened by two pixels: columns 0 to 3 and 13 to 15, and row 0. The ring
      // between the two areas, at column 4 or 12 or row 1 or 7, is left unchecked.
      const bool far = x < cut.x - 2 || x >= cut.x + cut.width + 2 || y < cut.y - 2 || y >= cut.y + cut.height + 2;
      if (!inside && !far) continue;
      ASSERT_NEAR(want[at], kept[at], 1) << x << "," << y;
    }
  }
  // A target that reads everything again: all of it is drawn.
  sharpen->addTarget(everything);
  Push(sharpen, Source(w, h, second));
  const std::vector<uint8_t> all = Read(sharpen);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_NEAR(second[i], all[i], 1) << "byte " << i;
}

}  // namespace zo_c_filter_test
}  // namespace zomirel
