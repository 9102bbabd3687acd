// The conference window's local screen share through the source picker.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPointer>
#include <QToolButton>

#include "app/QumoMainWindowController.h"
#include "app/ZoCaptureSourceWindowController.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"
#include "ui_QumoMainWindowController.h"

namespace qumo_main_window_controller_share_test {

using zomirel::api::QumoScreenCaptureSourceInfo;

class ScreenShareTest : public app_testkit::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped()) return;
    window_ = app_testkit::ShowConferenceWindow(engine_);
  }
  void TearDown() override {
    window_.reset();
    AppTest::TearDown();
  }
  ZoCaptureSourceWindowController* OpenPicker() {
    window_->ui()->screenShareButton->click();
    return window_->captureSourceWindowController();
  }
  static std::shared_ptr<const QumoScreenCaptureSourceInfo> Source(int64_t type) {
    auto source = std::make_shared<QumoScreenCaptureSourceInfo>();
    source->type = type;
    source->sourceId = "31";
    source->sourceName = type == 1 ? "DP-1" : "Doc-Editor(7)";
    source->extInfo = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"name", "Doc"}, {"ownerName", "Editor"}});
    return source;
  }

  std::shared_ptr<app_testkit::RecordingCloud> engine_ = std::make_shared<app_testkit::RecordingCloud>();
  std::unique_ptr<QumoMainWindowController> window_;
};

TEST_F(ScreenShareTest, AChoiceSharesWithTheRightCursorAndHighlightInTheChosenStream) {
  struct Case {
    int64_t type;
    bool bigStream;
    QStringList calls;
    QString title;
  } cases[] = {
      {0, false,
       {"stopScreenCapture", "selectScreenCaptureTarget:rect:capturesCursor:highlight: {} {} NO YES",
        "startScreenCapture: null"},
       "房间42 您正在分享窗口 (Editor - Doc)"},
      {1, false,
       {"stopScreenCapture", "selectScreenCaptureTarget:rect:capturesCursor:highlight: {} {} YES NO",
        "startScreenCapture: null"},
       "房间42 您正在分享屏幕 (DP-1)"},
      {1, true,
       {"stopScreenCapture", "selectScreenCaptureTarget:rect:capturesCursor:highlight: {} {} YES NO",
        "startScreenCapture:streamType:encParam: null 0 nil"},
       "房间42 您正在分享屏幕 (DP-1)"},
      // Neither window nor screen: no target, the share starts anyway.
      {5, false, {"stopScreenCapture", "startScreenCapture: null"}, "房间42 您正在分享窗口 (Doc-Editor(7))"},
      {-1, false, {"stopScreenCapture"}, "房间42 您正在分享窗口 (Doc-Editor(7))"},
  };
  for (const Case& c : cases) {
    ZoCaptureSourceWindowController* picker = OpenPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
    EXPECT_EQ(picker->parentWidget(), window_.get());
    picker->streamTypeButton()->setChecked(c.bigStream);
    engine_->Clear();
    picker->onSelectSource(Source(c.type));
    EXPECT_EQ(engine_->Calls(), c.calls) << c.type << c.bigStream;
    EXPECT_EQ(window_->windowTitle(), c.title);
    // The window closes the picker once the choice is made, and the next
    // request replaces it.
    EXPECT_FALSE(picker->isVisible());
    QPointer<ZoCaptureSourceWindowController> previous(picker);
    ASSERT_NE(OpenPicker(), picker);
    EXPECT_TRUE(previous.isNull());
    window_->captureSourceWindowController()->onClose();
  }
}

TEST_F(ScreenShareTest, EndingTheShareStopsItAndDropsTheTitleText) {
  OpenPicker()->onSelectSource(Source(1));
  ASSERT_NE(window_->screenCaptureInfo(), nullptr);
  ZoCaptureSourceWindowController* picker = OpenPicker();
  engine_->Clear();
  picker->endScreenShare();
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopScreenCapture"}));
  EXPECT_EQ(window_->screenCaptureInfo(), nullptr);
  EXPECT_EQ(window_->windowTitle(), "房间42");

  // Closing the picker tells the window nothing; a new one replaces it.
  OpenPicker();
  ZoCaptureSourceWindowController* second = OpenPicker();
  EXPECT_NE(second, nullptr);
  engine_->Clear();
  second->onClose();
  EXPECT_TRUE(engine_->Calls().isEmpty());
  EXPECT_EQ(window_->windowTitle(), "房间42");
}

// Somebody else already shares: the local share is over.
TEST_F(ScreenShareTest, TheScreenTakenErrorEndsTheLocalShare) {
  OpenPicker()->onSelectSource(Source(1));
  ASSERT_NE(window_->windowTitle(), "房间42");
  window_->cloudDelegate()->onError(-102016, "taken", nullptr);
  EXPECT_EQ(window_->screenCaptureInfo(), nullptr);
  EXPECT_EQ(window_->windowTitle(), "房间42");
  EXPECT_TRUE(zomirel::test::ProcessQtEventsUntil([this] { return !alerts_.empty(); }));
}

}  // namespace qumo_main_window_controller_share_test
