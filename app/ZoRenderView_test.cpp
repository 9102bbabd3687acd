#include "app/ZoRenderView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>
#include <set>

#include "app/HoverView.h"
#include "app/QumoImages.h"
#include "app/QumoUserManager.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"

namespace zo_render_view_test {

using app_testkit::RecordingCloud;

class TileTest : public app_testkit::AppTest {
 protected:
  ZoRenderView* Tile(const QString& id, bool isMe) {
    tiles_.emplace_back(ZoRenderView::renderViewWithUserId(id, isMe, engine_));
    return tiles_.back().get();
  }
  std::shared_ptr<RecordingCloud> engine_ = std::make_shared<RecordingCloud>();
  std::vector<std::unique_ptr<ZoRenderView>> tiles_;
};

TEST_F(TileTest, OneIdAlwaysGetsOneAvatarAndTheIdsSpreadOverTheTen) {
  ZoRenderView* first = Tile("alice", false);
  ZoRenderView* again = Tile("alice", true);
  EXPECT_EQ(QumoImageName(first->avatarView()), QumoImageName(again->avatarView()));
  EXPECT_EQ(QumoImageName(first->avatarView()), QumoAvatarName("alice"));
  EXPECT_EQ(first->nameLabel()->text(), "alice");
  // FNV-1a, not a per-process seeded hash: fixed values a second process
  // (or the other lists) agree on.
  EXPECT_EQ(QumoAvatarIndex(""), 2166136261u % 10);
  EXPECT_EQ(QumoAvatarIndex("a"), static_cast<int>(0xe40c292cu % 10));
  std::set<int> seen;
  for (int i = 0; i < 100; ++i) seen.insert(QumoAvatarIndex(QString("user%1").arg(i)));
  EXPECT_EQ(seen.size(), 10u);
}

// Four clicks bring the code back to 0; each click sends the new code, to
// the local-view call for the local tile and the remote one otherwise.
TEST_F(TileTest, RotateCyclesAndSendsTheNewCodeToTheRightView) {
  struct Case {
    bool isMe;
    QStringList calls;
  } cases[] = {
      {true,
       {"setLocalViewRotation: 1", "setLocalViewRotation: 2", "setLocalViewRotation: 3", "setLocalViewRotation: 0"}},
      {false,
       {"setRemoteViewRotation:rotation: bob 1", "setRemoteViewRotation:rotation: bob 2",
        "setRemoteViewRotation:rotation: bob 3", "setRemoteViewRotation:rotation: bob 0"}},
  };
  for (const Case& c : cases) {
    engine_->Clear();
    ZoRenderView* tile = Tile("bob", c.isMe);
    EXPECT_EQ(tile->rotation(), 0);
    for (int i = 0; i < 4; ++i) tile->rotateButton()->click();
    EXPECT_EQ(tile->rotation(), 0);
    EXPECT_EQ(engine_->Calls(), c.calls) << c.isMe;
  }
}

TEST_F(TileTest, LocalTileDisablesStreamAndMuteButtonsAndSendsFillModeToTheLocalView) {
  ZoRenderView* local = Tile("me", true);
  for (QToolButton* button : {local->streamButton(), local->muteVideoButton(), local->muteAudioButton()}) {
    EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
  }
  EXPECT_TRUE(local->rotateButton()->isEnabled());
  EXPECT_TRUE(local->toggleFillModeButton()->isEnabled());
  local->toggleFillModeButton()->click();
  local->toggleFillModeButton()->click();

  ZoRenderView* remote = Tile("bob", false);
  EXPECT_TRUE(remote->muteAudioButton()->isEnabled());
  remote->toggleFillModeButton()->click();
  EXPECT_EQ(engine_->Calls(),
            (QStringList{"setLocalViewFillMode: 0", "setLocalViewFillMode: 1", "setRemoteViewFillMode:mode: bob 0"}));

  remote->setIsMe(true);
  EXPECT_FALSE(remote->muteAudioButton()->isEnabled());
}

TEST_F(TileTest, StreamTypeFromTheButtonAndFromTheSetterBothReachTheEngine) {
  ZoRenderView* tile = Tile("bob", false);
  tile->streamButton()->click();
  tile->streamButton()->click();
  tile->setPlaysSmallStream(true);
  EXPECT_TRUE(tile->streamButton()->isChecked());
  EXPECT_EQ(engine_->Calls(),
            (QStringList{"setRemoteVideoStreamType:type: bob 1", "setRemoteVideoStreamType:type: bob 0",
                         "setRemoteVideoStreamType:type: bob 1"}));
}

TEST_F(TileTest, StateSettersShowAvatarIconsAndMeter) {
  ZoRenderView* tile = Tile("bob", false);
  tile->setVideoOn(true);
  EXPECT_TRUE(tile->avatarView()->isHidden());
  tile->setVideoOn(false);
  EXPECT_FALSE(tile->avatarView()->isHidden());
  tile->setAudioOn(true);
  EXPECT_EQ(QumoImageName(tile->audioStateView()), "main_tool_audio_on");
  tile->setVideoMuted(true);
  EXPECT_TRUE(tile->muteVideoButton()->isChecked());
  EXPECT_EQ(QumoImageName(tile->muteVideoButton()), "main_tool_video_off");
  tile->setAudioMuted(true);
  EXPECT_EQ(QumoImageName(tile->muteAudioButton()), "main_tool_audio_off");
  tile->setSignal(3);
  EXPECT_EQ(QumoImageName(tile->signalView()), "signal3");
  tile->setVolume(0.42);
  EXPECT_EQ(tile->volumeView()->value(), 42);
  EXPECT_EQ(tile->volumeView()->orientation(), Qt::Vertical);
  tile->setVolumeHidden(true);
  EXPECT_TRUE(tile->volumeView()->isHidden());
}

TEST_F(TileTest, MuteButtonsGoThroughTheMemberModel) {
  QumoUserManager model("me", engine_);
  model.addUser("bob");
  ZoRenderView* tile = model.config("bob")->renderView();
  tile->muteAudioButton()->click();
  EXPECT_TRUE(model.config("bob")->isAudioMuted());
  tile->muteVideoButton()->click();
  EXPECT_TRUE(model.config("bob")->isVideoMuted());
  EXPECT_EQ(engine_->Matching("muteRemoteAudio:mute:"), QStringList{"muteRemoteAudio:mute: bob YES"});
}

// Hover darkens the view and gives its own background back: its colour,
// or none when it had none.
TEST_F(TileTest, HoverDarkensTheViewAndRestoresWhatItHad) {
  for (bool hadColour : {true, false}) {
    QWidget view;
    view.resize(100, 40);
    view.show();
    if (hadColour) {
      QPalette palette = view.palette();
      palette.setColor(QPalette::Window, Qt::darkRed);
      view.setPalette(palette);
      view.setAutoFillBackground(true);
    }
    QumoSetHover(&view);
    QumoSetHover(&view);
    auto hovers = view.findChildren<HoverView*>();
    ASSERT_EQ(hovers.size(), 1);
    EXPECT_EQ(hovers[0]->geometry(), view.rect());
    view.resize(200, 50);
    ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return hovers[0]->geometry() == view.rect(); }));
    EXPECT_EQ(hovers[0]->geometry(), view.rect());

    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(view.autoFillBackground());
    EXPECT_EQ(view.palette().color(QPalette::Window).rgb(), qRgb(64, 64, 64));

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_EQ(view.autoFillBackground(), hadColour);
    if (hadColour) {
      EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::darkRed));
    }
  }
}

}  // namespace zo_render_view_test
