/*
 * Tests the listing and the pictures of what can be shared, from pure arithmetic up to a real X
 * server. The plain tests feed fixed names, sizes, dictionaries and pixels and need no display.
 * The fixture tests map windows on a private X server, look them up in the returned list by the
 * text of their id, and hand a listed record back to get its picture. They are skipped when no
 * such server can be had. The last test points the display connection, which is shared state, at a
 * missing display and has to put the name back before it ends.
 */
#include "api/common/ZoCScreenCaptureHelper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/common/ZoCScreenAndEnc.h"

#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "platform/capture/XDisplayConnection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::api {
namespace zo_c_screen_capture_helper_test {

// Reads the fourth byte of a BGRA pixel, taking the rows as packed with no padding: in a 400 wide
// image, (0, 88) is byte (88 * 400 + 0) * 4 + 3 = 140803. There is no bounds check, so callers
// must keep x and y inside the image.
uint8_t AlphaAt(const platform::Image& image, int x, int y) {
  return image.bgra[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4 + 3];
}

TEST(ScreenCaptureHelperTest, SourceNamesAndPictureSizes) {
  ZoWindowInfo notes;
  notes.name = "Notes";
  notes.ownerName = "Editor";
  notes.ownerPID = 412;
  EXPECT_EQ(ZoCScreenCaptureHelper::sourceNameOf(notes), "Notes-Editor(412)");
  notes.name.clear();
  EXPECT_EQ(ZoCScreenCaptureHelper::sourceNameOf(notes), "Editor(412)");

  struct Case {
    int w, h;
    ZoSize max;
    ZoSize size;
  };
  // The side that has to shrink more sets the scale. 2880 / 320 is 9 and 1800 / 240 is 7.5, so
  // both sides are divided by 9, giving 320 x 200. For 1000 x 100 the divisor is 3.125, giving 320
  // x 32. A zero in either limit yields 0 x 0, which stands for the picture's own size.
  const Case cases[] = {
      {2880, 1800, {320, 240}, {320, 200}},
      {2880, 1800, {0, 240}, {0, 0}},  // the natural size
      {2880, 1800, {320, 0}, {0, 0}},
      {200, 100, {320, 240}, {200, 100}},  // never enlarged
      {1000, 100, {320, 240}, {320, 32}},
  };
  for (const Case& c : cases) {
    const ZoSize size = ZoCScreenCaptureHelper::pictureSize(c.w, c.h, c.max);
    EXPECT_EQ(size.width, c.size.width) << c.w << "x" << c.h << " in " << c.max.width << "x" << c.max.height;
    EXPECT_EQ(size.height, c.size.height) << c.w << "x" << c.h << " in " << c.max.width << "x" << c.max.height;
  }
}

TEST(ScreenCaptureHelperTest, WindowInfoReadsItsDictionaryAndDescribesIt) {
  struct Case {
    const char* what;
    ZoWindowInfo::Dict dict;
    double alpha;
    uint64_t store_type;
    uint64_t sharing_state;
  };
  // Text that does not parse gives the same value as a missing key: 1.0 for alpha, 0 for the two
  // counters. The last case expects 0.1f widened to double, about 0.1000000015, because alpha
  // passes through a float; comparing with plain 0.1 would fail.
  const Case cases[] = {
      {"empty: opaque, nothing readable", {}, 1.0, 0, 0},
      {"all set", {{"alpha", "0.25"}, {"storeType", "2"}, {"sharingState", "1"}}, 0.25, 2, 1},
      {"unreadable numbers", {{"alpha", "clear"}, {"storeType", "-"}, {"sharingState", ""}}, 1.0, 0, 0},
      {"opacity at single precision", {{"alpha", "0.1"}}, static_cast<double>(0.1f), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto info = ZoWindowInfo::newWithDict(c.dict);
    EXPECT_EQ(info->alpha, c.alpha);
    EXPECT_EQ(info->storeType, c.store_type);
    EXPECT_EQ(info->sharingState, c.sharing_state);
  }
  EXPECT_EQ(ZoWindowInfo::newWithDict({})->description, "{}");
  // The pairs go in with name first and are expected with alpha first, so the text does not follow
  // the order in which they were written.
  EXPECT_EQ(ZoWindowInfo::newWithDict({{"name", "Notes"}, {"alpha", "1"}})->description,
            "{alpha = \"1\"; name = \"Notes\";}");

  // What the listing writes reads back the same.
  platform::capture::WindowInfo listed;
  listed.id = 77;
  // A float holds 0.75 exactly, so the trip through text can be compared for equality; a value
  // such as 0.1 would come back slightly changed.
  listed.alpha = 0.75;
  listed.store_type = 1;
  listed.sharing_state = 1;
  const auto info = ZoWindowInfo::newWithDict(ZoWindowInfo::DictFrom(listed));
  EXPECT_EQ(info->number, 77u);
  EXPECT_EQ(info->alpha, 0.75);
  EXPECT_EQ(info->storeType, 1u);
  EXPECT_EQ(info->sharingState, 1u);
}

TEST(ScreenCaptureHelperTest, FittingCentresThePictureInATransparentThumbnail) {
  // The scale is the smaller of 400 / 1600 and 400 / 900, so 0.25. That makes the picture 400 x
  // 225 and leaves (400 - 225) / 2 = 87.5 above and below it.
  const ZoRect dest = ZoCScreenAndEnc::aspectFitRect(ZoSize{1600, 900}, ZoRect{0, 0, 400, 400});
  EXPECT_DOUBLE_EQ(dest.x, 0);
  EXPECT_DOUBLE_EQ(dest.y, 87.5);
  EXPECT_DOUBLE_EQ(dest.width, 400);
  EXPECT_DOUBLE_EQ(dest.height, 225);

  // Every byte is 0xFF, so the picture is opaque throughout and alpha alone tells it from the
  // transparent margin.
  auto picture = platform::Image::FromBgra(1600, 900, std::vector<uint8_t>(1600 * 900 * 4, 0xFF));
  auto thumb = ZoCScreenCaptureHelper::scaledImage(picture, ZoSize{400, 400});
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->width, 400);
  EXPECT_EQ(thumb->height, 400);
  // The picture covers y from 87.5 to 312.5, so rows 87 and 312 are only half covered and their
  // alpha depends on the smoothing. The probes stay clear of them: 86 and 313 lie in the margin,
  // 88 and 311 in the picture. Columns 0 and 399 show that it fills the whole width.
  EXPECT_EQ(AlphaAt(*thumb, 200, 86), 0);
  EXPECT_EQ(AlphaAt(*thumb, 0, 88), 255);
  EXPECT_EQ(AlphaAt(*thumb, 399, 311), 255);
  EXPECT_EQ(AlphaAt(*thumb, 200, 313), 0);
  EXPECT_EQ(ZoCScreenCaptureHelper::scaledImage(nullptr, ZoSize{400, 400}), nullptr);
}

class ScreenCaptureHelperXTest : public ::testing::Test {
 protected:
  // The returned text is the reason there is no server and is empty on success. A skip here keeps
  // the test body from running.
  void SetUp() override {
    const std::string why = capturer_test::UsePrivateXServer(&windows_);
    if (!why.empty()) GTEST_SKIP() << why << "; listing not tested";
  }
  void TearDown() override {
    // gtest calls this after a skip in SetUp too; mapped_ is empty then, so windows_ is not
    // touched.
    for (uint64_t w : mapped_) windows_->Destroy(w);
  }
  uint64_t Map(const std::string& name, int x, int y, int w, int h, bool override_redirect = false) {
    const uint64_t id = windows_->Map(name, x, y, w, h, 0x3060C0, override_redirect);
    // Remembered at creation, so windows that a test unmaps later are destroyed as well.
    mapped_.push_back(id);
    return id;
  }
  // The result points into `list`, so the list must outlive it; null means that the id is not
  // listed.
  static const QumoScreenCaptureSourceInfo* Find(const std::vector<QumoScreenCaptureSourceInfo>& list, uint64_t id) {
    const std::string text = std::to_string(id);
    for (const auto& source : list) {
      if (source.sourceId == text) return &source;
    }
    return nullptr;
  }

  std::unique_ptr<test::XTestWindows> windows_;
  std::vector<uint64_t> mapped_;
};

TEST_F(ScreenCaptureHelperXTest, WindowListNamesApplicationsAndLeavesOutWhatCannotBeShared) {
  const uint64_t notes = Map("Notes", 10, 10, 300, 200);
  windows_->SetOwner(notes, "Editor", 412);
  const uint64_t untitled = Map("", 40, 40, 300, 200);
  windows_->SetOwner(untitled, "Editor", 412);
  const uint64_t menu = Map("menu", 60, 60, 100, 100, true);
  const uint64_t hidden = Map("hidden", 80, 80, 100, 100);
  windows_->Unmap(hidden);
  const uint64_t speck = Map("speck", 90, 90, 1, 1);
  const uint64_t glass = Map("glass", 100, 100, 200, 100);
  // Measured against 0xFFFFFFFF for opaque, 0x80000000 is a hair above one half. At single
  // precision it becomes exactly 0.5, which the equality check below relies on.
  windows_->SetOpacity(glass, 0x80000000u);

  const std::vector<QumoScreenCaptureSourceInfo> list = ZoCScreenCaptureHelper::windowList();
  const QumoScreenCaptureSourceInfo* listed = Find(list, notes);
  // Asserted rather than expected, because the lines below dereference the pointer.
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->type, QumoScreenCaptureSourceTypeWindow);
  EXPECT_EQ(listed->sourceName, "Notes-Editor(412)");
  ASSERT_NE(listed->extInfo, nullptr);
  const auto info = ZoWindowInfo::newWithDict(*listed->extInfo);
  EXPECT_EQ(info->number, notes);
  EXPECT_EQ(info->bounds.width, 300);
  EXPECT_TRUE(info->isOnScreen);
  EXPECT_EQ(info->alpha, 1.0) << "no opacity set: opaque";
  EXPECT_EQ(info->sharingState, 1u) << "any client may read an X window's picture";
  EXPECT_EQ(info->storeType, 0u) << "the test windows ask for no backing store";
  EXPECT_NE(info->description.find("name = \"Notes\";"), std::string::npos) << info->description;
  EXPECT_NE(info->description.find("ownerPID = \"412\";"), std::string::npos) << info->description;
  ASSERT_NE(Find(list, glass), nullptr);
  EXPECT_EQ(ZoWindowInfo::newWithDict(*Find(list, glass)->extInfo)->alpha, 0.5);
  ASSERT_NE(Find(list, untitled), nullptr);
  EXPECT_EQ(Find(list, untitled)->sourceName, "Editor(412)");
  EXPECT_EQ(Find(list, menu), nullptr) << "override-redirect windows are not ordinary windows";
  EXPECT_EQ(Find(list, hidden), nullptr) << "no picture";
  EXPECT_EQ(Find(list, speck), nullptr) << "a picture of 1 x 1";
  // Front to back: the later window lies above.
  const auto at = [&](uint64_t id) { return std::find_if(list.begin(), list.end(), [&](const auto& s) {
                                           return s.sourceId == std::to_string(id);
                                         }); };
  // Both ids were found above, which matters here: a missing one would give end() and compare as
  // the rearmost.
  EXPECT_LT(at(untitled), at(notes));

  // 300 / 150 is 2 and 200 / 150 is about 1.33, so both sides are halved to 150 x 100, while the
  // pixels keep their 300 columns.
  auto picture = ZoCScreenCaptureHelper::imageFromInputSource(*listed, ZoSize{150, 150});
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->image->width, 300) << "not resampled";
  EXPECT_EQ(picture->size.width, 150);
  EXPECT_EQ(picture->size.height, 100);
}

TEST_F(ScreenCaptureHelperXTest, ScreenListAndScreenPictures) {
  const std::vector<QumoScreenCaptureSourceInfo> screens = ZoCScreenCaptureHelper::screenList();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].type, QumoScreenCaptureSourceTypeScreen);
  ASSERT_TRUE(screens[0].sourceId.has_value());
  auto picture = ZoCScreenCaptureHelper::imageFromInputSource(screens[0], ZoSize{320, 240});
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->image->width, test::XvfbServer::kDefaultWidth);
  // 1440 x 900 under 320 x 240: divided by 4.5.
  EXPECT_EQ(picture->size.width, 320);
  EXPECT_EQ(picture->size.height, 200);

  QumoScreenCaptureSourceInfo unknown = screens[0];
  // A well-formed number that names no display, followed by text that is no number; both must end
  // in null.
  unknown.sourceId = "987654";
  EXPECT_EQ(ZoCScreenCaptureHelper::imageFromInputSource(unknown, ZoSize{}), nullptr);
  unknown.sourceId = "not a number";
  EXPECT_EQ(ZoCScreenCaptureHelper::imageFromInputSource(unknown, ZoSize{}), nullptr);
  // The valid id is restored so that the unknown type is the only possible cause of the null.
  unknown.sourceId = screens[0].sourceId;
  unknown.type = 7;
  EXPECT_EQ(ZoCScreenCaptureHelper::imageFromInputSource(unknown, ZoSize{}), nullptr);
}

TEST_F(ScreenCaptureHelperXTest, WithoutADisplayTheListsAreEmptyWithALogLine) {
  test::LogCapture log;
  // Static, so a repeated run in one process names another display: \":65100\" first, then
  // \":65101\".
  static int run = 0;
  const std::string missing = ":" + std::to_string(65100 + run++);
  platform::capture::XDisplayConnection::SetDisplayName(missing);
  EXPECT_TRUE(ZoCScreenCaptureHelper::screenList().empty());
  EXPECT_TRUE(ZoCScreenCaptureHelper::windowList().empty());
  EXPECT_EQ(ZoCScreenCaptureHelper::imageFromWindow(1, ZoSize{}), nullptr);
  EXPECT_TRUE(log.Contains("no X display \"" + missing + "\""));
  // The name is set for the whole process, so later tests would look for the missing display
  // without this. The checks above are EXPECTs, which do not return on failure, so this line is
  // still reached.
  platform::capture::XDisplayConnection::SetDisplayName(test::XvfbServer::Process().display_name());
}

}  // namespace zo_c_screen_capture_helper_test
}  // namespace zomirel::api
