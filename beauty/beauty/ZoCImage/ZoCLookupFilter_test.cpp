/*
 * Draws small frames through the lookup filters and compares the bytes with values worked out on
 * the CPU. Tables are generated from a function of the cell, so that a test can choose a grading
 * whose result is easy to predict, such as identity or inversion. A table goes in once on input 1
 * and stays there while frames are sent to input 0. Further tests cover replacing and dropping the
 * table, the lifetime of a filter behind its weak proxy, and the face slot's passthrough.
 */
#include "beauty/beauty/ZoCImage/ZoCLookupFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCPicture.h"
#include "beauty/beauty/ZoCImage/ZoCSorraFilter.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_lookup_filter_test {

using test::RecordingTarget;

// Components run from 0 to 1; Table scales them by 255 without clamping, so values outside that
// range would not survive the cast to a byte.
struct Colour {
  double r, g, b;
};

// A 512x512 table from what each (red, green, blue) cell should hold, each
// component 0..63.
std::shared_ptr<platform::Image> Table(const std::function<Colour(int, int, int)>& cell) {
  std::vector<uint8_t> bgra(512 * 512 * 4);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // Pixel (130, 70) lies in tile 1 * 8 + 2 = 10, at red 2 and green 6 within it.
      const int tile = (y / 64) * 8 + x / 64;
      const Colour c = cell(x % 64, y % 64, tile);
      uint8_t* p = &bgra[(static_cast<size_t>(y) * 512 + x) * 4];
      // The image takes its bytes in the order blue, green, red, alpha.
      p[0] = static_cast<uint8_t>(std::lround(c.b * 255));
      p[1] = static_cast<uint8_t>(std::lround(c.g * 255));
      p[2] = static_cast<uint8_t>(std::lround(c.r * 255));
      p[3] = 255;
    }
  }
  return platform::Image::FromBgra(512, 512, bgra);
}

// The tile number serves as the blue step, and dividing by 63 makes the last step exactly 1.
std::shared_ptr<platform::Image> Identity() {
  return Table([](int r, int g, int b) { return Colour{r / 63.0, g / 63.0, b / 63.0}; });
}
// A byte v comes out as 255 - v, so the value 200 used in the tests below becomes 55.
std::shared_ptr<platform::Image> Inverting() {
  return Table([](int r, int g, int b) { return Colour{1 - r / 63.0, 1 - g / 63.0, 1 - b / 63.0}; });
}

// A frame of assorted colours, alpha 128, as RGBA.
std::vector<uint8_t> Frame(int w, int h) {
  // Both sides must be at least 2 pixels, since the ramps divide by w - 1 and h - 1.
  std::vector<uint8_t> rgba;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      rgba.insert(rgba.end(), {static_cast<uint8_t>(x * 255 / (w - 1)), static_cast<uint8_t>(y * 255 / (h - 1)),
                               static_cast<uint8_t>((x * 37 + y * 91) % 256), 128});
    }
  }
  return rgba;
}

// Waits on the queue with an empty block, so that work posted earlier, such as a picture's table
// or a new intensity, is in place before the test goes on.
void Settle() { run_sync_on_video_processing_queue([] {}); }

class ZoCLookupFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }

  // One frame through `filter` (its table already on input 1).
  static std::vector<uint8_t> Run(const std::shared_ptr<ZoCFilter>& filter, int w, int h,
                                  const std::vector<uint8_t>& frame) {
    std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(w, h, frame);
    // Follows the order a producer keeps: size, then framebuffer, then the ready call that draws.
    // Only input 0 is fed, so the draw depends on input 1 still holding its table.
    run_sync_on_video_processing_queue([&] {
      filter->setInputSize(source->size(), 0);
      filter->setInputFramebuffer(source, 0);
      filter->newFrameReadyAtTime(platform::MediaTime::Make(1, 30), 0);
    });
    return test::ReadOutputRgba(filter);
  }

  static std::shared_ptr<ZoCFilterFilter> WithTable(const std::shared_ptr<platform::Image>& table, float mix) {
    std::shared_ptr<ZoCFilterFilter> filter = ZoCFilterFilter::init();
    run_sync_on_video_processing_queue([&] { filter->setFilterImage(table); });
    Settle();
    // May follow the table, because the level is read only when a frame is drawn.
    filter->setFilterMixLevel(mix);
    return filter;
  }
};

TEST_F(ZoCLookupFilterTest, TablesAndMixLevelsAgainstTheCpu) {
  const int w = 16;
  const int h = 16;
  const std::vector<uint8_t> frame = Frame(w, h);
  struct Case {
    const char* name;
    bool invert;
    float mix;
  };
  for (const Case& c : {Case{"identity", false, 1}, Case{"inverting", true, 1}, Case{"inverting, mix 0", true, 0},
                        Case{"inverting, mix 0.5", true, 0.5f}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> out = Run(WithTable(c.invert ? Inverting() : Identity(), c.mix), w, h, frame);
    ASSERT_EQ(frame.size(), out.size());
    for (size_t i = 0; i < frame.size(); i += 4) {
      for (int k = 0; k < 3; ++k) {
        const double looked = c.invert ? 255 - frame[i + k] : frame[i + k];
        // With inversion and mix 0.5, a byte of 200 is looked up as 55 and should come out as 200
        // + (55 - 200) * 0.5 = 127.5.
        const double want = frame[i + k] + (looked - frame[i + k]) * c.mix;
        // The table's 64 steps interpolate to within a level or two.
        ASSERT_NEAR(want, out[i + k], 2) << "pixel " << i / 4 << " component " << k;
      }
      // The table is opaque, so an alpha near 128 shows that it came from the frame.
      ASSERT_NEAR(128, out[i + 3], 1) << "alpha of pixel " << i / 4;
    }
  }
}

TEST_F(ZoCLookupFilterTest, BlueChoosesTheTilesAndBlendsBetweenThem) {
  // Each tile flat: red 4 per tile, so the result names the tiles read.
  std::shared_ptr<ZoCFilterFilter> filter =
      WithTable(Table([](int, int, int tile) { return Colour{tile * 4 / 255.0, 0, 0}; }), 1);
  struct Case {
    uint8_t blue;
  };
  // 255 and 0 fall exactly on the last and first tiles, while 128 and 64 fall between two. Red and
  // green can be any value, as the tiles are flat.
  for (const Case& c : {Case{255}, Case{128}, Case{0}, Case{64}}) {
    SCOPED_TRACE(testing::Message() << "blue " << int{c.blue});
    const std::vector<uint8_t> out = Run(filter, 1, 1, {90, 90, c.blue, 255});
    // Blue 128 gives 31.62, so tiles 31 and 32 (red 124 and 128) blend to about 126.5. The largest
    // red is 63 * 4 = 252, which still fits a byte.
    const double b = c.blue / 255.0 * 63;
    const double want = (std::floor(b) + (b - std::floor(b))) * 4;  // mix of the two tiles
    EXPECT_NEAR(want, out[0], 1);
  }
}

TEST_F(ZoCLookupFilterTest, ImageChangesRebuildThePictureOnlyForANewImage) {
  std::shared_ptr<platform::Image> identity = Identity();
  std::shared_ptr<ZoCFilterFilter> filter = WithTable(identity, 1);
  // Holding the first picture also keeps its address from being reused, so the later inequality
  // really means a new object.
  std::shared_ptr<ZoCPicture> first = filter->lookupImageSource();
  ASSERT_NE(nullptr, first);
  run_sync_on_video_processing_queue([&] { filter->setFilterImage(identity); });
  EXPECT_EQ(first, filter->lookupImageSource());
  // A new table reaches the very next frame.
  EXPECT_NEAR(200, Run(filter, 1, 1, {200, 10, 10, 255})[0], 2);
  run_sync_on_video_processing_queue([&] { filter->setFilterImage(Inverting()); });
  Settle();
  EXPECT_NE(first, filter->lookupImageSource());
  EXPECT_NEAR(55, Run(filter, 1, 1, {200, 10, 10, 255})[0], 2);
  // Without a table the last one stays on input 1.
  run_sync_on_video_processing_queue([&] { filter->setFilterImage(nullptr); });
  EXPECT_EQ(nullptr, filter->lookupImageSource());
  // Still inverted, although the picture that supplied the table is no longer held by the filter.
  EXPECT_NEAR(55, Run(filter, 1, 1, {200, 10, 10, 255})[0], 2);
}

TEST_F(ZoCLookupFilterTest, TheProxyHoldsItsFilterWeaklyAndDropsLaterMessages) {
  std::shared_ptr<ZoCFilterFilter> filter = WithTable(Identity(), 1);
  // Weak pointers only, so that `filter` remains the one strong owner the test knows of and its
  // reset can show whether anything else holds on.
  std::weak_ptr<ZoCPicture> picture = filter->lookupImageSource();
  std::weak_ptr<ZoCFilterFilter> weakFilter = filter;
  std::shared_ptr<ZoCInput> proxy = ZoMWeakFilterProxy::proxyWithTarget(filter);
  auto target = std::make_shared<RecordingTarget>();
  filter->addTarget(target);
  std::shared_ptr<ZoCFramebuffer> frame = test::FramebufferWithRgba(4, 4, {});
  auto feed = [&] {
    run_sync_on_video_processing_queue([&] {
      proxy->setInputSize(ZoSize{4, 4}, 0);
      proxy->setInputFramebuffer(frame, 0);
      proxy->newFrameReadyAtTime(platform::MediaTime::Make(1, 30), 0);
    });
  };
  feed();
  EXPECT_EQ(1, target->frames);
  // The live filter answers 1 here, which tells it apart from the 0 that the proxy gives by itself
  // below.
  EXPECT_EQ(1, proxy->nextAvailableTextureIndex());
  filter.reset();
  // Expiry shows that neither the proxy nor the filter's own picture kept it alive; the picture
  // then goes with its owner.
  EXPECT_TRUE(weakFilter.expired());
  EXPECT_TRUE(picture.expired());
  // The same three calls must now do nothing, so the recorded count stays at 1.
  feed();
  EXPECT_EQ(1, target->frames);
  EXPECT_EQ(0, proxy->nextAvailableTextureIndex());
  EXPECT_FALSE(proxy->enabled());
}

TEST_F(ZoCLookupFilterTest, BareLookupFilterStartsAtFullIntensity) {
  std::shared_ptr<ZoCLookupFilter> filter = ZoCLookupFilter::init();
  EXPECT_EQ(1.0, filter->intensity());
  std::shared_ptr<ZoCPicture> table = ZoCPicture::initWithImage(Inverting());
  // No proxy is needed here: the test owns the picture and the filter does not, so there is no
  // cycle.
  table->addTarget(filter, 1);
  table->processImage();
  Settle();
  EXPECT_NEAR(55, Run(filter, 1, 1, {200, 10, 10, 255})[0], 2);
  // At intensity 0 the table is still attached but the frame's own 200 must come back.
  filter->setIntensity(0);
  Settle();
  EXPECT_NEAR(200, Run(filter, 1, 1, {200, 10, 10, 255})[0], 2);
}

TEST_F(ZoCLookupFilterTest, FaceSlotPassesFramesThroughUnchanged) {
  std::shared_ptr<ZoCSorraFilter> slot = ZoCSorraFilter::init();
  slot->setChinLevel(0.5f);
  // Setting a level does not switch the slot on.
  EXPECT_FALSE(slot->isEnable());
  const std::vector<uint8_t> frame = Frame(8, 8);
  const std::vector<uint8_t> out = Run(slot, 8, 8, frame);
  ASSERT_EQ(frame.size(), out.size());
  // Goes through every byte, so the alpha of 128 has to survive as well.
  for (size_t i = 0; i < frame.size(); ++i) ASSERT_NEAR(frame[i], out[i], 1) << i;
}

}  // namespace zo_c_lookup_filter_test
}  // namespace zomirel
