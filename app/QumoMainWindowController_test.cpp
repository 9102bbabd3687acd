/*
 * Checks the conference window from entry to closing, against an engine that records its calls as
 * text. Settings and button clicks go in through the window, engine reports through its delegate,
 * and the results are read from the recorded calls, the tiles shown and the user manager. Tests
 * clear the record after opening when just the later calls matter. The member order, local user
 * first and then by entry, underlies the row numbers and grid places used here.
 */
#include "app/QumoMainWindowController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "app/QumoMemberListView.h"
#include "app/QumoSettingWindowController.h"
#include "app/QumoUserManager.h"
#include "app/QumoVideoCell.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"
#include "ui_QumoMainWindowController.h"

namespace qumo_main_window_controller_test {

using app_testkit::RecordingCloud;

// Holds the engine and one window at a time. Unlike the other fixtures it opens nothing in
// SetUp(), because some tests need settings stored before the window exists.
class ConferenceWindowTest : public app_testkit::AppTest {
 protected:
  void TearDown() override {
    window_.reset();
    app_testkit::AppTest::TearDown();
  }
  // Opening sends the entry calls; the 3 is the scene, seen at the end of enterRoom. A second call
  // builds the new window before the old one is destroyed. The size is fixed before showing so
  // that the layout area has room for a grid.
  QumoMainWindowController* Open(bool audioOnly = false) {
    window_ = std::make_unique<QumoMainWindowController>(engine_, app_testkit::ConferenceParams(), 3, audioOnly);
    window_->resize(960, 600);
    window_->show();
    return window_.get();
  }
  zomirel::api::QumoCloudDelegate& Engine() { return *window_->cloudDelegate(); }
  // The tiles in the layout area that show, by user id, with their frames.
  std::map<QString, QRect> ShownTiles() {
    std::map<QString, QRect> shown;
    // Looks at direct children only, so a tile that sits in a row of the side list is not counted.
    for (auto* tile : window_->videoLayoutView()->findChildren<ZoRenderView*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!tile->isHidden()) shown[tile->userId()] = tile->geometry();
    }
    return shown;
  }

  // Declared before window_, so that it is still there when the window is destroyed.
  std::shared_ptr<RecordingCloud> engine_ = std::make_shared<RecordingCloud>();
  std::unique_ptr<QumoMainWindowController> window_;
};

// Opens the window twice with different settings and compares the whole list of calls, order
// included. Audio only leaves out startLocalPreview and adds the pure audio setting to enterRoom.
TEST_F(ConferenceWindowTest, EntrySequenceFollowsTheSettings) {
  struct Case {
    bool pushDoubleStream, playSmallStream, audioOnly;
    QStringList calls;
  } cases[] = {
      {true, true, false,
       {"setVideoEncoderParam: 108/20/700/1", "enableEncSmallVideoStream:withQuality: YES 50/15/100/1",
        "setPriorRemoteVideoStreamType: 1", "startLocalPreview: view", "startLocalAudio",
        "enterRoom:appScene: me@42 buss= 3"}},
      {false, false, true,
       {"setVideoEncoderParam: 108/20/700/1", "enableEncSmallVideoStream:withQuality: NO nil",
        "setPriorRemoteVideoStreamType: 0", "startLocalAudio",
        R"(enterRoom:appScene: me@42 buss={"Str_uc_params":{"pure_audio_push_mod":1}} 3)"}},
  };
  // These four values appear in this order in setVideoEncoderParam: 108/20/700/1. They stay the
  // same for both cases.
  QumoSettingWindowController::setResolution(108);
  QumoSettingWindowController::setFps(20);
  QumoSettingWindowController::setBitrate(700);
  QumoSettingWindowController::setResolutionMode(1);
  for (const Case& c : cases) {
    // Cleared before the settings change and the window opens, since the calls to compare are made
    // during opening.
    engine_->Clear();
    QumoSettingWindowController::setPushDoubleStream(c.pushDoubleStream);
    QumoSettingWindowController::setPlaySmallStream(c.playSmallStream);
    Open(c.audioOnly);
    QStringList calls = engine_->Calls();
    ASSERT_GE(calls.size(), 5);
    // Taken off the list, so the four beauty steps start at index 0 and the calls that depend on
    // the case at index 4.
    EXPECT_EQ(calls.takeFirst(), "setDelegate: {}");
    // Beauty on, then whiteness, ruddiness and beauty 5, one call per step.
    EXPECT_EQ(calls.mid(0, 4), (QStringList{"setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 0 0 0 0",
                                            "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 0 0 5 0",
                                            "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 0 0 5 5",
                                            "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 0 5 5 5"}));
    EXPECT_EQ(calls.mid(4), c.calls) << c.audioOnly;
    EXPECT_EQ(window_->windowTitle(), "房间42");
    window_->close();
  }
}

// Level 7 and style 1 are set while beauty is off and send nothing. Turning it on sends them
// together with the whiteness and ruddiness of 5 kept from opening, giving 1 7 5 5.
TEST_F(ConferenceWindowTest, BeautyOffSendsZerosAndLevelsWaitUntilItIsOn) {
  Open();
  engine_->Clear();
  window_->setBeautyEnabled(false);
  window_->setBeautyLevel(7);
  window_->setBeautyStyle(1);
  window_->setBeautyEnabled(true);
  EXPECT_EQ(engine_->Matching("setBeautyStyle"),
            (QStringList{"setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 0 0 0 0",
                         "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 1 7 5 5"}));
}

// Columns ⌈√n⌉, rows ⌈n / c⌉, filled row by row from the top left.
TEST_F(ConferenceWindowTest, GalleryGridShapes) {
  Open();
  const int width = window_->videoLayoutView()->width();
  const int height = window_->videoLayoutView()->height();
  ASSERT_GT(width, 100);
  // Five members: √5 rounds up to 3 columns, and 5 / 3 rounds up to 2 rows. Ten give 4 columns and
  // 3 rows.
  struct Case {
    int members, columns, rows;
  } cases[] = {{1, 1, 1}, {2, 2, 1}, {3, 2, 2}, {5, 3, 2}, {10, 4, 3}};
  // The local user is the first member, so the remote ones are named from u1 and the cases have to
  // grow in size.
  int present = 1;
  for (const Case& c : cases) {
    while (present < c.members) Engine().onRemoteUserEnterRoom("u" + std::to_string(present++));
    const auto tiles = ShownTiles();
    ASSERT_EQ(static_cast<int>(tiles.size()), c.members);
    // The number of distinct left edges gives the columns and of distinct top edges the rows. The
    // sizes may be one pixel off because the division drops the remainder.
    std::set<int> xs, ys;
    for (const auto& [id, frame] : tiles) {
      xs.insert(frame.x());
      ys.insert(frame.y());
      EXPECT_NEAR(frame.width(), width / c.columns, 1) << c.members;
      EXPECT_NEAR(frame.height(), height / c.rows, 1) << c.members;
    }
    EXPECT_EQ(static_cast<int>(xs.size()), c.columns) << c.members;
    EXPECT_EQ(static_cast<int>(ys.size()), c.rows) << c.members;
    EXPECT_EQ(tiles.at("me").topLeft(), QPoint(0, 0));
  }
  // The third member of ten starts the first row's third cell.
  EXPECT_EQ(ShownTiles().at("u2").topLeft(), QPoint(width / 2, 0));
}

// Walks through presenter view with two remote members who send video. Whoever is large or has a
// visible row is received; the others are stopped.
TEST_F(ConferenceWindowTest, PresenterViewAndItsSideListDecideWhoseVideoIsReceived) {
  Open();
  for (const char* id : {"bob", "carol"}) {
    Engine().onRemoteUserEnterRoom(id);
    Engine().onUserVideoAvailable(id, true);
  }
  // The button switches between the two layouts, and its text names the one now in use.
  window_->ui()->layoutButton->click();
  EXPECT_EQ(window_->layoutStyle(), 1u);
  EXPECT_EQ(window_->ui()->layoutButton->text(), "演讲视图");
  EXPECT_TRUE(window_->videoListShown());
  // The local user was alone when the list first chose, and stays main.
  EXPECT_EQ(window_->videoListView()->mainUser()->userId(), "me");
  EXPECT_EQ(ShownTiles().size(), 1u);
  EXPECT_EQ(ShownTiles().begin()->second, window_->videoLayoutView()->rect());
  // Rows follow the member order: 0 is the local user, 1 bob, 2 carol.
  window_->videoListView()->tableViewShouldSelectRow(1);
  ASSERT_EQ(ShownTiles().size(), 1u);
  EXPECT_EQ(ShownTiles().begin()->first, "bob");

  engine_->Clear();
  window_->ui()->videoListToggleButton->click();  // hide the list
  EXPECT_FALSE(window_->videoListShown());
  // With the list hidden carol has no tile on show, so her video stops. Bob stays large, and his
  // view is started again on his tile.
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopRemoteView: carol", "startRemoteView:view: bob view"}));
  engine_->Clear();
  window_->ui()->videoListToggleButton->click();  // show it again
  EXPECT_EQ(engine_->Calls(), (QStringList{"startRemoteView:view: bob view", "startRemoteView:view: carol view"}));

  // Clicking carol's row (her tile fills it) makes her large.
  QumoVideoCell* carolRow = window_->videoListView()->cellAt(2);
  ASSERT_NE(carolRow, nullptr);
  ASSERT_NE(carolRow->subRenderView(), nullptr);
  QTest::mouseClick(carolRow->subRenderView()->contentView(), Qt::LeftButton);
  // Lets whatever the click has posted run before the tiles are read.
  QCoreApplication::processEvents();
  EXPECT_EQ(ShownTiles().begin()->first, "carol");

  window_->ui()->layoutButton->click();
  EXPECT_EQ(window_->ui()->layoutButton->text(), "画廊视图");
  EXPECT_EQ(ShownTiles().size(), 3u);
}

// The side list picks a new main member when the main one leaves; in the
// gallery the grid must still be what shows afterwards.
TEST_F(ConferenceWindowTest, ANewMainMemberChosenDuringTheGalleryKeepsTheGallery) {
  Open();
  for (const char* id : {"bob", "carol", "dave"}) Engine().onRemoteUserEnterRoom(id);
  // Goes to presenter view, makes bob the main member and returns to the gallery, so that his
  // leaving forces a new choice while the grid shows.
  window_->ui()->layoutButton->click();
  window_->videoListView()->tableViewShouldSelectRow(1);
  window_->ui()->layoutButton->click();
  ASSERT_EQ(window_->videoListView()->mainUser()->userId(), "bob");
  Engine().onRemoteUserLeaveRoom("bob", 0);
  EXPECT_EQ(window_->videoListView()->mainUser()->userId(), "carol");
  EXPECT_EQ(window_->layoutStyle(), 0u);
  ASSERT_EQ(ShownTiles().size(), 3u);
  // A tile as large as the whole area would mean that the new main member had been laid out as a
  // presenter.
  EXPECT_NE(ShownTiles().at("carol"), window_->videoLayoutView()->rect());
}

// A positive result means the room was entered. Volume reports, every 300 ms, and the speed test
// are then asked for, and the result is kept in the window.
TEST_F(ConferenceWindowTest, ASuccessfulEntryStartsVolumeEvaluationAndTheSpeedTest) {
  Open();
  engine_->Clear();
  Engine().onEnterRoom(120);
  EXPECT_EQ(engine_->Calls(), (QStringList{"enableAudioVolumeEvaluation: 300",
                                           "startSpeedTest:userId:userSig:completion: 1400000001 me sig {}"}));
  EXPECT_EQ(window_->enterResult(), 120);
}

// Code -102016 concerns the screen share alone: it brings an alert and no exitRoom. Other errors
// and a negative entry result do leave the room, yet the window and its tiles stay.
TEST_F(ConferenceWindowTest, ErrorsAndFailedEntriesLeaveTheRoomButKeepTheWindow) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  engine_->Clear();
  Engine().onError(-102016, "taken", nullptr);
  EXPECT_TRUE(engine_->Calls().isEmpty());
  // Waits for the alert, as it may come only once the event loop has run.
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !alerts_.empty(); }));
  EXPECT_EQ(alerts_[0].message, "屏幕分享发起失败");
  EXPECT_EQ(alerts_[0].informative, "房间内已经有人发起了屏幕分享");

  Engine().onError(-1, "broken", nullptr);
  Engine().onEnterRoom(-3320);
  // One exitRoom for the error and one for the failed entry.
  EXPECT_EQ(engine_->Calls(), (QStringList{"exitRoom", "exitRoom"}));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(ShownTiles().size(), 2u);
  EXPECT_EQ(window_->enterResult(), -3320);
}

// An empty id or one that never entered makes no call and adds no member; a known member who
// leaves is removed along with the tile.
TEST_F(ConferenceWindowTest, BadReportsChangeNothingAndALeavingMemberGoes) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  engine_->Clear();
  Engine().onUserVideoAvailable("", true);
  Engine().onUserVideoAvailable("ghost", true);
  Engine().onUserAudioAvailable("ghost", true);
  Engine().onRemoteUserLeaveRoom("ghost", 0);
  EXPECT_TRUE(engine_->Calls().isEmpty());
  EXPECT_EQ(window_->userManager()->userConfigs().size(), 2);

  Engine().onRemoteUserLeaveRoom("bob", 0);
  EXPECT_EQ(window_->userManager()->config("bob"), nullptr);
  EXPECT_EQ(ShownTiles().size(), 1u);
}

TEST_F(ConferenceWindowTest, IndicatorsReachTheTiles) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  auto volume = std::make_shared<zomirel::api::QumoVolumeInfo>();
  volume->userId = "bob";
  volume->volume = 60;
  Engine().onUserVoiceVolume({volume}, 60);
  // The engine's volume runs to 100 and the tile's to 1, so 60 becomes 0.6.
  EXPECT_DOUBLE_EQ(window_->userManager()->config("bob")->renderView()->volume(), 0.6);
  // The local report carries no user id: it belongs to the local user by its place as first
  // argument. The quality number picks the image, so 2 gives "signal2".
  auto local = std::make_shared<zomirel::api::QumoQualityInfo>();
  local->quality = 2;
  auto remote = std::make_shared<zomirel::api::QumoQualityInfo>();
  remote->userId = "bob";
  remote->quality = 5;
  Engine().onNetworkQuality(local, {remote});
  EXPECT_EQ(window_->userManager()->config("me")->renderView()->signalView()->property("imageName"), "signal2");
  EXPECT_EQ(window_->userManager()->config("bob")->renderView()->signalView()->property("imageName"), "signal5");
}

// Becoming audience stops the local preview and audio before switching to role 21. Going back
// starts both, then switches to role 20.
TEST_F(ConferenceWindowTest, TheAudienceSettingSwitchesTheRole) {
  Open();
  engine_->Clear();
  emit QumoSettingWindowController::classNotifier()->isAudienceChanged(true);
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopLocalPreview", "stopLocalAudio", "switchRole: 21"}));
  engine_->Clear();
  emit QumoSettingWindowController::classNotifier()->isAudienceChanged(false);
  EXPECT_EQ(engine_->Calls(), (QStringList{"startLocalPreview: view", "startLocalAudio", "switchRole: 20"}));
}

// Closing leaves the room and stops the preview; reports that come later,
// even after the window is gone, go nowhere.
TEST_F(ConferenceWindowTest, ClosingLeavesTheRoomAndLateReportsAreDropped) {
  Open();
  engine_->Clear();
  // A reference of its own keeps the delegate alive after the window is destroyed, as an engine
  // still holding it would.
  std::shared_ptr<zomirel::api::QumoCloudDelegate> bridge = window_->cloudDelegate();
  window_->ui()->closeButton->click();
  EXPECT_EQ(engine_->Calls(), (QStringList{"exitRoom", "stopLocalPreview"}));
  EXPECT_FALSE(window_->isVisible());
  // The window still exists here but is closed, and that alone has to be enough to ignore the
  // report.
  bridge->onRemoteUserEnterRoom("late");
  EXPECT_EQ(window_->userManager()->config("late"), nullptr);
  window_.reset();
  bridge->onRemoteUserEnterRoom("later");
  bridge->onUserVideoAvailable("later", true);
  // On an open window this error would send exitRoom, so the unchanged list below shows that it
  // was dropped.
  bridge->onError(-1, "late", nullptr);
  EXPECT_EQ(engine_->Calls(), (QStringList{"exitRoom", "stopLocalPreview"}));
}

// The count of 2 takes in the local user as well as bob.
TEST_F(ConferenceWindowTest, MemberButtonShowsTheMemberListWhichCountsEveryone) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  EXPECT_FALSE(window_->memberListView()->isVisible());
  window_->ui()->memberButton->click();
  EXPECT_TRUE(window_->memberListView()->isVisible());
  EXPECT_EQ(window_->memberListView()->userCountLabel()->text(), "成员(2人)");
}

}  // namespace qumo_main_window_controller_test
