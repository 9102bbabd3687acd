// The conference window's source picker: how the toolbar opens it and how its
// choice reaches the share.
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

// Opens a conference window on a recording engine; the tests press its share button and then act
// through the picker it shows.
class ScreenSharePickerTest : public app_testkit::AppTest {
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
  // The returned picker lives until the next call, whose click deletes it and makes another.
  ZoCaptureSourceWindowController* OpenPicker() {
    window_->ui()->screenShareButton->click();
    return window_->captureSourceWindowController();
  }
  // A made-up screen source; its name, "DP-1", is what the window title shows while it is shared.
  static std::shared_ptr<const QumoScreenCaptureSourceInfo> Screen() {
    auto source = std::make_shared<QumoScreenCaptureSourceInfo>();
    source->type = zomirel::api::QumoScreenCaptureSourceTypeScreen;
    source->sourceId = "31";
    source->sourceName = "DP-1";
    return source;
  }

  std::shared_ptr<app_testkit::RecordingCloud> engine_ = std::make_shared<app_testkit::RecordingCloud>();
  std::unique_ptr<QumoMainWindowController> window_;
};

TEST_F(ScreenSharePickerTest, TheToolbarOpensAPickerWhoseChoiceSharesAndClosesIt) {
  // Both rounds use the same window, so the second choice is made while the first share is still
  // on. Each choice sends stopScreenCapture before the new target.
  for (bool bigStream : {false, true}) {
    ZoCaptureSourceWindowController* picker = OpenPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->windowModality(), Qt::WindowModal);
    EXPECT_EQ(picker->parentWidget(), window_.get());
    EXPECT_EQ(picker->geometry(), window_->geometry());
    picker->streamTypeButton()->setChecked(bigStream);
    engine_->Clear();
    // Calls the picker's callback directly, as a choice made in it would. The window reads the big
    // stream box at that moment, so it has to be set before.
    picker->onSelectSource(Screen());
    EXPECT_EQ(engine_->Calls(),
              (QStringList{"stopScreenCapture", "selectScreenCaptureTarget:rect:capturesCursor:highlight: {} {} YES NO",
                           bigStream ? "startScreenCapture:streamType:encParam: null 0 nil" : "startScreenCapture: null"}))
        << bigStream;
    EXPECT_EQ(window_->windowTitle(), "房间42 您正在分享屏幕 (DP-1)");
    // Closed by the window once the choice is made; the next request makes a
    // new one in its place.
    EXPECT_FALSE(picker->isVisible());
    // The old picker is gone (its address may well be the new one's).
    QPointer<ZoCaptureSourceWindowController> previous(picker);
    ASSERT_NE(OpenPicker(), nullptr);
    EXPECT_TRUE(previous.isNull());
    // Closes the picker opened for the check above; the next round replaces it.
    window_->captureSourceWindowController()->onClose();
  }
}

// Ending the share from the picker stops the capture and clears the title, while closing the
// picker leaves a running share alone.
TEST_F(ScreenSharePickerTest, EndingTheShareStopsItAndClosingThePickerTellsNobody) {
  OpenPicker()->onSelectSource(Screen());
  // The first picker was closed by its choice, so ending the share takes a new one, opened while
  // sharing.
  ZoCaptureSourceWindowController* picker = OpenPicker();
  engine_->Clear();
  picker->endScreenShare();
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopScreenCapture"}));
  EXPECT_FALSE(window_->screenCaptureInfo().has_value());
  EXPECT_EQ(window_->windowTitle(), "房间42");

  // Shares again, since the part above ended the share, then opens a picker just to close it.
  OpenPicker()->onSelectSource(Screen());
  picker = OpenPicker();
  engine_->Clear();
  picker->onClose();
  EXPECT_FALSE(picker->isVisible());
  EXPECT_TRUE(engine_->Calls().isEmpty());
  EXPECT_EQ(window_->windowTitle(), "房间42 您正在分享屏幕 (DP-1)");
}

}  // namespace qumo_main_window_controller_share_test
