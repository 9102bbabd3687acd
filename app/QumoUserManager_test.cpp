/*
 * Checks the member model against a recording engine, with ZoRenderView tiles behind the entries.
 * The tests change flags or membership through the model, then look at the engine's calls, kept as
 * strings in the order they were made, and at the state of entries and tiles. The fixture clears
 * the calls made while it adds its three members, so a test sees its own calls alone.
 */
#include "app/QumoUserManager.h"

#include <gtest/gtest.h>

#include <QProgressBar>

#include "app/QumoSettingWindowController.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"

namespace qumo_user_manager_test {

using app_testkit::RecordingCloud;

std::shared_ptr<const zomirel::api::QumoVolumeInfo> Volume(const std::string& id, uint64_t volume) {
  auto info = std::make_shared<zomirel::api::QumoVolumeInfo>();
  info->userId = id;
  info->volume = volume;
  return info;
}

class MemberModelTest : public app_testkit::AppTest {
 protected:
  void SetUp() override {
    app_testkit::AppTest::SetUp();
    // A skip in the base set-up does not end this method, so it returns before building the model.
    if (IsSkipped()) return;
    model_ = std::make_unique<QumoUserManager>("me", engine_);
    model_->addUser("me");
    model_->addUser("bob");
    model_->addUser("carol");
    engine_->Clear();
  }
  std::shared_ptr<RecordingCloud> engine_ = std::make_shared<RecordingCloud>();
  std::unique_ptr<QumoUserManager> model_;
};

// Bob goes on, off and on again, which gives start, stop, start. Carol's unmute finds no video
// available, so she stays off and gets a stop although no view was started.
TEST_F(MemberModelTest, MutingAMemberStopsAndUnmutingRestartsHisViewOnlyWhileHeSendsVideo) {
  model_->setUserVideoAvailable("bob", true);
  model_->muteVideo(true, "bob");
  model_->muteVideo(false, "bob");
  model_->muteVideo(false, "carol");  // sends no video: nothing starts
  EXPECT_EQ(engine_->Calls(), (QStringList{"startRemoteView:view: bob view", "stopRemoteView: bob",
                                           "startRemoteView:view: bob view", "stopRemoteView: carol"}));
  EXPECT_FALSE(model_->config("carol")->isVideoOn());
}

// With the mute set first, available going true, false, true leaves the on flag false each time,
// so no view may start and the avatar stays in sight.
TEST_F(MemberModelTest, AMuteSurvivesAvailabilityChanges) {
  model_->muteVideo(true, "bob");
  model_->setUserVideoAvailable("bob", true);
  model_->setUserVideoAvailable("bob", false);
  model_->setUserVideoAvailable("bob", true);
  auto bob = model_->config("bob");
  EXPECT_TRUE(bob->isVideoMuted());
  EXPECT_FALSE(bob->isVideoOn());
  EXPECT_FALSE(bob->renderView()->avatarView()->isHidden());
  EXPECT_TRUE(engine_->Matching("startRemoteView").isEmpty());
}

TEST_F(MemberModelTest, TheLocalUserDrivesThePreviewAndLocalAudio) {
  model_->setUserVideoAvailable("me", true);
  model_->setUserVideoAvailable("me", false);
  model_->setUserAudioAvailable("me", true);
  model_->muteAudio(true, "me");
  model_->setUserAudioAvailable("me", false);
  model_->setUserAudioAvailable("bob", true);  // a remote member's audio starts nothing here
  EXPECT_EQ(engine_->Calls(), (QStringList{"startLocalPreview: view", "stopLocalPreview", "startLocalAudio",
                                           "muteLocalAudio: YES", "stopLocalAudio"}));
  // Audio becoming unavailable does not clear the mute.
  EXPECT_TRUE(model_->config("me")->isAudioMuted());
  EXPECT_TRUE(model_->config("bob")->isAudioOn());
}

TEST_F(MemberModelTest, MuteAllAudioMakesOneEngineCallAndFlagsEveryRemoteMember) {
  model_->muteAllRemoteAudio(true);
  EXPECT_EQ(engine_->Calls(), QStringList{"muteAllRemoteAudio: YES"});
  EXPECT_TRUE(model_->config("bob")->isAudioMuted());
  EXPECT_TRUE(model_->config("carol")->isAudioMuted());
  EXPECT_FALSE(model_->config("me")->isAudioMuted());

  engine_->Clear();
  model_->muteAllRemoteVideo(true);
  // Video is muted member by member, so each remote one gets a stop, in list order, though neither
  // sends video.
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopRemoteView: bob", "stopRemoteView: carol"}));
}

TEST_F(MemberModelTest, VolumesZeroAbsentMembersAndAnItemWithoutIdDrivesTheLocalMeter) {
  model_->setVolumes({Volume("bob", 80), Volume("carol", 30)});
  // Carol had 0.3 and is missing here, so she falls to 0; 50 and 20 become 0.5 and 0.2, and the
  // unknown id is passed over.
  model_->setVolumes({Volume("", 50), Volume("bob", 20), Volume("ghost", 90)});
  EXPECT_DOUBLE_EQ(model_->config("me")->renderView()->volume(), 0.5);
  EXPECT_DOUBLE_EQ(model_->config("bob")->renderView()->volume(), 0.2);
  EXPECT_DOUBLE_EQ(model_->config("carol")->renderView()->volume(), 0.0);
}

TEST_F(MemberModelTest, HidingAllButTheLocalUserStopsEveryRemoteViewAndRestartsNoneOfThem) {
  model_->setUserVideoAvailable("bob", true);
  model_->setUserVideoAvailable("me", true);
  engine_->Clear();
  // Bob's view stops despite his on flag; afterwards only the local user's state is applied, which
  // starts the preview.
  model_->hideRenderViewExceptUser("me");
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopRemoteView: bob", "stopRemoteView: carol", "startLocalPreview: view"}));

  engine_->Clear();
  model_->hideRenderViewExceptUser("bob");
  // Recovery goes by the flags: bob is on and is started again, carol is off and gets another
  // stop.
  model_->recoverAllRenderViews();
  EXPECT_EQ(engine_->Calls(), (QStringList{"stopRemoteView: carol", "startRemoteView:view: bob view",
                                           "startRemoteView:view: bob view", "stopRemoteView: carol"}));
}

TEST_F(MemberModelTest, AddingReplacesAnEntryInPlaceAndRemovingTakesTheTileAway) {
  int published = 0;
  QObject::connect(model_.get(), &QumoUserManager::userConfigsChanged, [&] { ++published; });
  model_->setUserVideoAvailable("bob", true);
  ZoRenderView* oldTile = model_->config("bob")->renderView();
  QWidget holder;
  // With a parent, the old tile survives its entry, whose destructor deletes only a parentless
  // one; the holder deletes it at the end.
  oldTile->setParent(&holder);

  model_->addUser("bob");
  auto bob = model_->config("bob");
  // The new entry starts with its flags false, so bob's earlier video is forgotten.
  EXPECT_FALSE(bob->isVideoAvailable());
  EXPECT_NE(bob->renderView(), oldTile);
  EXPECT_EQ(oldTile->parentWidget(), &holder);  // left where it was
  ASSERT_EQ(model_->userConfigs().size(), 3);
  EXPECT_EQ(model_->userConfigs()[1], bob);
  EXPECT_EQ(bob->renderView()->userManager(), model_.get());

  // The new tile needs a parent so that the removal has something to detach it from; the holder
  // must be left with the old tile alone.
  bob->renderView()->setParent(&holder);
  model_->removeUser("bob");
  EXPECT_EQ(model_->userConfigs().size(), 2);
  EXPECT_TRUE(holder.findChildren<ZoRenderView*>().contains(oldTile));
  EXPECT_EQ(holder.findChildren<ZoRenderView*>().size(), 1);
  // One for the replacement and one for the removal; a flag change publishes nothing.
  EXPECT_EQ(published, 2);
}

// The model looks the id up before it does anything else, so the engine hears nothing, even for
// audio, where it is called ahead of the flag.
TEST_F(MemberModelTest, UnknownIdsChangeNothing) {
  model_->setUserVideoAvailable("ghost", true);
  model_->setUserAudioAvailable("ghost", true);
  model_->muteVideo(true, "ghost");
  model_->muteAudio(true, "ghost");
  model_->removeUser("ghost");
  EXPECT_TRUE(engine_->Calls().isEmpty());
  EXPECT_EQ(model_->config("ghost"), nullptr);
  EXPECT_EQ(model_->userConfigs().size(), 3);
}

// The setting is read when a tile is made, so each value is set before its member is added.
TEST_F(MemberModelTest, TheVolumeMeterShowsOnlyWithTheSetting) {
  QumoSettingWindowController::setShowVolume(false);
  model_->addUser("dave");
  EXPECT_TRUE(model_->config("dave")->renderView()->volumeView()->isHidden());
  QumoSettingWindowController::setShowVolume(true);
  model_->addUser("erin");
  EXPECT_FALSE(model_->config("erin")->renderView()->volumeView()->isHidden());
}

}  // namespace qumo_user_manager_test
