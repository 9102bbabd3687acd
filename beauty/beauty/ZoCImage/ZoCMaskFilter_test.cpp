/*
 * Checks that the mask filter writes its value into alpha while leaving the colour bytes exact,
 * and that the green-screen filter changes nothing at all. Chosen colours and a row of patterned
 * ones share a single frame, so one draw covers them together. Expected alphas come from a CPU
 * reference and, for some colours, also from fixed numbers.
 */
#include "beauty/beauty/ZoCImage/ZoCMaskFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCGreenScreenFilter.h"
#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_mask_filter_test {


class ZoCMaskFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }
};

TEST_F(ZoCMaskFilterTest, AlphaFollowsTheFormulaAndColourPassesUnchanged) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    int alpha;  // -1: only the reference
  };
  const std::vector<Case> cases = {
      {"mid grey: brightness alone", 128, 128, 128, 178},
      {"skin: raised by the skin test", 204, 153, 128, 248},
      {"blue: full from brightness", 51, 128, 230, 255},
      {"black: no real logarithm as written", 0, 0, 0, 0},
      {"near black", 3, 4, 2, 0},
      {"saturated red: negative curve argument as written", 255, 0, 0, -1},
      {"saturated blue", 0, 0, 255, -1},
  };
  // One column for each case: the first row holds the cases and the second the pattern, so with
  // seven cases pixel 7 is the first patterned one.
  const int w = static_cast<int>(cases.size());
  std::vector<uint8_t> frame;
  // The input alpha of 77 is far from the fixed expected values, so an alpha passed through
  // unchanged would fail.
  for (const Case& c : cases) frame.insert(frame.end(), {c.r, c.g, c.b, 77});
  // A second row of assorted colours.
  const std::vector<uint8_t> pattern = test::PatternRgba(w, 1, 3);
  frame.insert(frame.end(), pattern.begin(), pattern.end());

  std::shared_ptr<ZoCMaskFilter> mask = ZoCMaskFilter::init();
  const std::vector<uint8_t> out = test::DrawFrame(mask, mask, w, 2, frame);
  ASSERT_EQ(frame.size(), out.size());
  // This comparison leaves alpha out; otherwise the change from 77 to 178 at mid grey would
  // already break it.
  EXPECT_EQ(0, test::MaxDifference(frame, out)) << "colour must pass exactly";
  for (size_t i = 0; i < out.size(); i += 4) {
    const size_t p = i / 4;
    SCOPED_TRACE(p < cases.size() ? cases[p].name : "pattern");
    const test::Rgba colour{frame[i] / 255.0f, frame[i + 1] / 255.0f, frame[i + 2] / 255.0f, 1};
    // Clamped because the formula can leave 0 to 1 while a stored byte cannot.
    const double want = std::clamp(test::MaskAlpha(colour), 0.0f, 1.0f) * 255;
    EXPECT_NEAR(want, out[i + 3], 2) << "pixel " << p;
    // The fixed numbers catch an error that the reference and the shader might share.
    if (p < cases.size() && cases[p].alpha >= 0) {
      EXPECT_NEAR(cases[p].alpha, out[i + 3], 1);
    }
  }
}

TEST_F(ZoCMaskFilterTest, GreenScreenPassesFramesThroughWhateverItHolds) {
  std::shared_ptr<ZoCGreenScreenFilter> green = ZoCGreenScreenFilter::initWithPath("/tmp/background.png");
  EXPECT_TRUE(green->greenPath().empty()) << "the path given at creation is not kept";
  const std::vector<uint8_t> frame = test::PatternRgba(12, 8, 5);
  struct Setting {
    bool mirror;
    int64_t fill;
    const char* path;
  };
  // The three settings go to the same filter in turn, and the setters store whatever they get,
  // including a fill mode of -1.
  for (const Setting& s : {Setting{false, 0, ""}, Setting{true, 2, "/tmp/other.jpg"}, Setting{true, -1, "x"}}) {
    green->setMirror(s.mirror);
    green->setFillMode(s.fill);
    green->setGreenPath(s.path);
    EXPECT_EQ(s.mirror, green->mirror());
    EXPECT_EQ(s.fill, green->fillMode());
    EXPECT_EQ(s.path, green->greenPath());
    // Compares whole frames for equality, alpha included and with no tolerance.
    EXPECT_EQ(frame, test::DrawFrame(green, green, 12, 8, frame));
  }
}

}  // namespace zo_c_mask_filter_test
}  // namespace zomirel
