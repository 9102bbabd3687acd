// The picker under Xvfb with scripted windows and two monitors, listing
// through the engine's own screen and window lists.
#include "app/ZoCaptureSourceWindowController.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "app/CaptureSourceCollectionItem.h"
#include "app/ZoCaptureSourceCollectionHeaderView.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "tests/support/XvfbServer.h"

namespace zo_capture_source_window_controller_test {

using zomirel::api::QumoScreenCaptureSourceInfo;
using Source = ZoCaptureSourceWindowController::Source;

// Gives each test a private X server with two monitors side by side and an engine that lists
// sources from it. A test first maps its windows, then calls Open, since the picker asks for
// sources only while it is being constructed.
class CaptureSourcePickerTest : public app_testkit::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked for here.
    if (IsSkipped()) return;
    const std::string why = zomirel::capturer_test::UsePrivateXServer(&windows_);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(windows_->SetMonitors({{"LEFT", {0, 0, 720, 900}}, {"RIGHT", {720, 0, 720, 900}}}))
        << "the X server refuses RandR monitors";
    auto services = zomirel::api::testkit::RecordingServices(calls_);
    // The other services stay the recording ones; only the source listing is swapped for the
    // engine's own, so that it sees the X server's real windows.
    services.screen_sources = zomirel::api::MakeEngineServices().screen_sources;
    engine_ = zomirel::api::QumoEngine::Create(std::move(services));
    ASSERT_NE(engine_, nullptr);
  }
  // Runs even when SetUp skipped or failed halfway, hence the null checks. The picker goes before
  // the engine it was made with, and the windows are destroyed after both.
  void TearDown() override {
    picker_.reset();
    if (engine_) zomirel::api::testkit::Settle(*engine_);
    engine_.reset();
    if (windows_) {
      for (uint64_t window : mapped_) windows_->Destroy(window);
      windows_->ClearMonitors();
    }
    AppTest::TearDown();
  }
  uint64_t Map(const std::string& name, int width, int height, int iconSide) {
    const uint64_t window = windows_->Map(name, 40, 40, width, height, 0x2080C0);
    // The owner's number counts up from 4000 with the windows mapped so far: the first gets 4000,
    // the second 4001. The push_back therefore has to stay below this line.
    windows_->SetOwner(window, name + "App", 4000 + static_cast<int32_t>(mapped_.size()));
    // An iconSide of 0 leaves the window without an icon.
    if (iconSide > 0) windows_->SetIcon(window, zomirel::test::XTestWindows::IconItems(iconSide, 0xFFE04020));
    mapped_.push_back(window);
    return window;
  }
  ZoCaptureSourceWindowController* Open() {
    picker_ = std::make_unique<ZoCaptureSourceWindowController>(engine_, nullptr);
    // Wide enough for at least two items in a row, which the geometry checks rely on.
    picker_->resize(720, 600);
    picker_->show();
    // Items are placed once the shown window has been laid out.
    EXPECT_TRUE(zomirel::test::ProcessQtEventsUntil([this] {
      // An unplaced cell sits at the origin and the layout puts the first one at (8, 8), so
      // leaving the origin shows that the layout has run. Section 0 has a cell to watch because of
      // the two monitors.
      CaptureSourceCollectionItem* first = picker_->itemAt(0, 0);
      return first && first->geometry().topLeft() != QPoint(0, 0);
    })) << "the picker was never laid out";
    return picker_.get();
  }
  // Finds a window by its id, which sourceId holds as decimal text, so tests need not assume a
  // position in the list. Needs an open picker; -1 means the window was not listed.
  int IndexOfWindow(uint64_t window) const {
    const auto& list = picker_->windowList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]->sourceId == std::to_string(window)) return static_cast<int>(i);
    }
    return -1;
  }

  std::unique_ptr<zomirel::test::XTestWindows> windows_;
  // Kept so that TearDown can destroy the windows; its size also feeds the owner numbers in Map.
  std::vector<uint64_t> mapped_;
  std::shared_ptr<zomirel::api::testkit::CallLog> calls_ = std::make_shared<zomirel::api::testkit::CallLog>();
  std::shared_ptr<zomirel::api::QumoEngine> engine_;
  std::unique_ptr<ZoCaptureSourceWindowController> picker_;
};

TEST_F(CaptureSourcePickerTest, ScreensThenWindowsWithThumbnailsAndIconsInFixedItems) {
  const uint64_t wide = Map("Wide", 600, 200, 48);
  const uint64_t plain = Map("Plain", 100, 80, 0);
  Open();

  ASSERT_EQ(picker_->numberOfSections(), 2);
  EXPECT_EQ(picker_->headerOfSection(0)->textField()->text(), "Screen");
  EXPECT_EQ(picker_->headerOfSection(1)->textField()->text(), "Window");
  // The two monitors, in the engine's order, left first.
  ASSERT_EQ(picker_->numberOfItemsInSection(0), 2);
  EXPECT_EQ(picker_->screenList()[0]->sourceName, "LEFT");
  EXPECT_EQ(picker_->screenList()[1]->sourceName, "RIGHT");
  for (const Source& source : picker_->screenList()) {
    EXPECT_EQ(source->type, zomirel::api::QumoScreenCaptureSourceTypeScreen);
    // This is the box that was asked for, not the picture's size: LEFT's picture below is 240 x
    // 300.
    EXPECT_EQ(source->thumbnailSize, (zomirel::api::QumoSize{300, 300}));
    EXPECT_EQ(source->iconSize, (zomirel::api::QumoSize{128, 128}));
  }
  const int wideAt = IndexOfWindow(wide);
  const int plainAt = IndexOfWindow(plain);
  ASSERT_GE(wideAt, 0);
  ASSERT_GE(plainAt, 0);
  // Front to back: the later window first.
  EXPECT_LT(plainAt, wideAt);

  // A monitor of 720 x 900 under 300 x 300; the window of 600 x 200 too.
  CaptureSourceCollectionItem* left = picker_->itemAt(0, 0);
  ASSERT_NE(left, nullptr);
  // The tighter side sets the scale: 300 / 900 is a third, and a third of 720 is 240.
  EXPECT_EQ(left->image().size(), QSize(240, 300));
  EXPECT_TRUE(left->icon().isNull()) << "screens have no icon";
  EXPECT_EQ(left->title(), "LEFT");
  CaptureSourceCollectionItem* wideItem = picker_->itemAt(1, wideAt);
  // Here the width is the tighter side: 300 / 600 halves the window to 300 x 100.
  EXPECT_EQ(wideItem->image().size(), QSize(300, 100));
  // Wide was the first window mapped, so its owner's number is 4000.
  EXPECT_EQ(wideItem->title(), "Wide-WideApp(" + QString::number(4000) + ")");
  ASSERT_EQ(wideItem->icon().size(), QSize(128, 128)) << "the application's icon at the asked size";
  // The icon's colour, within the scaler's rounding.
  const QRgb middle = wideItem->icon().pixel(64, 64);
  EXPECT_NEAR(qAlpha(middle), 0xFF, 4);
  EXPECT_NEAR(qRed(middle), 0xE0, 4);
  EXPECT_NEAR(qGreen(middle), 0x40, 4);
  EXPECT_NEAR(qBlue(middle), 0x20, 4);
  // Both sides already fit within 300, so the picture keeps the window's own size.
  EXPECT_EQ(picker_->itemAt(1, plainAt)->image().size(), QSize(100, 80)) << "never enlarged";
  EXPECT_TRUE(picker_->itemAt(1, plainAt)->icon().isNull());

  // Items of 160 x 160, 8 in from the section's edges, 10 apart.
  for (int section = 0; section < 2; ++section) {
    // The spacing can be measured only between two items of the same section.
    ASSERT_GE(picker_->numberOfItemsInSection(section), 2);
    const QRect first = picker_->itemAt(section, 0)->geometry();
    const QRect second = picker_->itemAt(section, 1)->geometry();
    EXPECT_EQ(first, QRect(8, 8, 160, 160)) << section;
    // The second item starts at 8 + 160 + 10 = 178, in the same row.
    EXPECT_EQ(second, QRect(178, 8, 160, 160)) << section;
  }
}

// Follows the callback's count through each way out of the picker: a real click, a direct
// selection, an index out of range, the stop button and the close button.
TEST_F(CaptureSourcePickerTest, AChoiceGoesToTheBlockAndClosingTellsNobody) {
  const uint64_t window = Map("Doc", 300, 200, 0);
  Open();
  const int at = IndexOfWindow(window);
  ASSERT_GE(at, 0);

  // Without a block nothing happens, and nothing breaks.
  picker_->selectItem(0, 0);
  picker_->endScreenShare();

  std::vector<Source> chosen;
  int calls = 0;
  picker_->onSelectSource = [&](Source source) {
    ++calls;
    chosen.push_back(std::move(source));
  };
  // Goes through the cell's onClick to selectItem, whereas the next selection calls selectItem
  // directly.
  QTest::mouseClick(picker_->itemAt(1, at), Qt::LeftButton);
  ASSERT_EQ(calls, 1);
  // Compares pointers: the callback receives the very object in the list, not a copy of it.
  EXPECT_EQ(chosen.back(), picker_->windowList()[at]);
  EXPECT_TRUE(picker_->isVisible()) << "the owner closes the picker";
  picker_->selectItem(0, 1);
  EXPECT_EQ(chosen.back(), picker_->screenList()[1]);
  picker_->selectItem(1, 999);  // no such item
  // Two calls came from the valid choices, and the bad index added none.
  EXPECT_EQ(calls, 2);

  EXPECT_FALSE(picker_->usesBigStream());
  picker_->streamTypeButton()->setChecked(true);
  EXPECT_TRUE(picker_->usesBigStream());

  picker_->endShareButton()->click();
  ASSERT_EQ(calls, 3);
  EXPECT_EQ(chosen.back(), nullptr);
  picker_->closeButton()->click();
  EXPECT_FALSE(picker_->isVisible());
  // Still the three calls from before, so closing reported nothing.
  EXPECT_EQ(calls, 3);
}

// Sources of any type but window and screen show nowhere; no windows leaves
// the window section empty.
TEST_F(CaptureSourcePickerTest, OnlyScreensAndWindowsAreListed) {
  // Replaces the engine's listing with three made-up sources, of which just the first has a type
  // the picker shows.
  class SourcesCloud : public app_testkit::RecordingCloud {
   public:
    std::vector<QumoScreenCaptureSourceInfo> getScreenCaptureSources(zomirel::api::QumoSize,
                                                                     zomirel::api::QumoSize) override {
      std::vector<QumoScreenCaptureSourceInfo> sources(3);
      sources[0].type = zomirel::api::QumoScreenCaptureSourceTypeScreen;
      sources[0].sourceId = "987654";
      sources[1].type = 7;
      sources[2].type = zomirel::api::QumoScreenCaptureSourceTypeUnknown;
      return sources;
    }
  };
  // The picker holds the cloud weakly, so this local pointer is what keeps it alive while the
  // sources are read.
  auto cloud = std::make_shared<SourcesCloud>();
  ZoCaptureSourceWindowController picker(cloud, nullptr);
  EXPECT_EQ(picker.numberOfItemsInSection(0), 1);
  EXPECT_EQ(picker.numberOfItemsInSection(1), 0);
  EXPECT_EQ(picker.itemAt(1, 0), nullptr);
  // A source that is gone has no picture, and still shows with its name.
  EXPECT_TRUE(picker.itemAt(0, 0)->image().isNull());
}

}  // namespace zo_capture_source_window_controller_test
