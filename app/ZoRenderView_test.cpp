/*
 * Drives the video tile as a user would, by clicking its buttons or calling its setters, then
 * reads its child widgets and the texts a recording engine kept. Tiles from the fixture share one
 * engine, so an expected call list covers the tiles a test has made so far, in click order. One
 * test takes its tile from the member model instead, to see a click change the member's state. The
 * hover test needs only a plain widget, and the last test renders the buttons and counts pixels.
 */
#include "app/ZoRenderView.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QLabel>
#include <QProgressBar>
#include <QRawFont>
#include <QTest>
#include <QToolButton>
#include <algorithm>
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
  // The fixture owns the tile and the caller borrows it until the test ends. A growing vector
  // moves the unique_ptrs, not the widgets, so pointers from earlier calls stay good.
  ZoRenderView* Tile(const QString& id, bool isMe) {
    tiles_.emplace_back(ZoRenderView::renderViewWithUserId(id, isMe, engine_));
    return tiles_.back().get();
  }
  std::shared_ptr<RecordingCloud> engine_ = std::make_shared<RecordingCloud>();
  // Declared after engine_, so the tiles are destroyed before the fixture lets go of the engine.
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
  // The hash 0xe40c292c is 3826002220, so "a" gets index 0.
  EXPECT_EQ(QumoAvatarIndex("a"), static_cast<int>(0xe40c292cu % 10));
  std::set<int> seen;
  // The ids are fixed, so the result is the same on each run: a hundred ids must hit ten different
  // indices.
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
    // Both cases share the fixture's engine; without this the second list would begin with the
    // first case's four calls. It comes before the tile is made, so a call sent by creating the
    // tile would fail the comparison too.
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
  // Two clicks send 0 and then 1, so a fresh tile's first click always has to send 0; the remote
  // tile's single click below shows the same.
  local->toggleFillModeButton()->click();
  local->toggleFillModeButton()->click();

  ZoRenderView* remote = Tile("bob", false);
  EXPECT_TRUE(remote->muteAudioButton()->isEnabled());
  remote->toggleFillModeButton()->click();
  EXPECT_EQ(engine_->Calls(),
            (QStringList{"setLocalViewFillMode: 0", "setLocalViewFillMode: 1", "setRemoteViewFillMode:mode: bob 0"}));

  // The role can change after creation, and the buttons' enabled state has to follow it.
  remote->setIsMe(true);
  EXPECT_FALSE(remote->muteAudioButton()->isEnabled());
}

TEST_F(TileTest, StreamTypeFromTheButtonAndFromTheSetterBothReachTheEngine) {
  ZoRenderView* tile = Tile("bob", false);
  tile->streamButton()->click();
  tile->streamButton()->click();
  // The clicks switched the small stream on (1) and off (0). The setter must send 1 again and also
  // leave the button checked, so that both ways in stay in step.
  tile->setPlaysSmallStream(true);
  EXPECT_TRUE(tile->streamButton()->isChecked());
  EXPECT_EQ(engine_->Calls(),
            (QStringList{"setRemoteVideoStreamType:type: bob 1", "setRemoteVideoStreamType:type: bob 0",
                         "setRemoteVideoStreamType:type: bob 1"}));
}

TEST_F(TileTest, StateSettersShowAvatarIconsAndMeter) {
  ZoRenderView* tile = Tile("bob", false);
  tile->setVideoOn(true);
  // isHidden() reports an explicit hide. The tile is never shown here, so isVisible() would be
  // false for its children in either state.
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
  // The level is a fraction and the meter counts in hundredths: 0.42 becomes 42.
  tile->setVolume(0.42);
  EXPECT_EQ(tile->volumeView()->value(), 42);
  EXPECT_EQ(tile->volumeView()->orientation(), Qt::Vertical);
  tile->setVolumeHidden(true);
  EXPECT_TRUE(tile->volumeView()->isHidden());
}

TEST_F(TileTest, MuteButtonsGoThroughTheMemberModel) {
  QumoUserManager model("me", engine_);
  model.addUser("bob");
  // This tile comes from the model, not from Tile(), so its clicks have the model's wiring behind
  // them.
  ZoRenderView* tile = model.config("bob")->renderView();
  tile->muteAudioButton()->click();
  EXPECT_TRUE(model.config("bob")->isAudioMuted());
  tile->muteVideoButton()->click();
  EXPECT_TRUE(model.config("bob")->isVideoMuted());
  // Only the audio mute calls are compared; whatever else the model sent is left out. The recorder
  // writes a true bool as YES.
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
    // A second call must not stack another overlay: exactly one HoverView child is expected. The
    // size is asserted because hovers[0] is read next.
    QumoSetHover(&view);
    auto hovers = view.findChildren<HoverView*>();
    ASSERT_EQ(hovers.size(), 1);
    EXPECT_EQ(hovers[0]->geometry(), view.rect());
    view.resize(200, 50);
    // The overlay may follow the resize only once events have run, so the loop is served until the
    // two rectangles agree.
    ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return hovers[0]->geometry() == view.rect(); }));
    EXPECT_EQ(hovers[0]->geometry(), view.rect());

    QEvent enter(QEvent::Enter);
    // sendEvent delivers at once, without a real pointer, so the colours can be checked on the
    // next line.
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(view.autoFillBackground());
    EXPECT_EQ(view.palette().color(QPalette::Window).rgb(), qRgb(64, 64, 64));

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    // Without a colour of its own the view must stop filling its background again; leaving the
    // fill on would keep it painted after the pointer has gone.
    EXPECT_EQ(view.autoFillBackground(), hadColour);
    if (hadColour) {
      EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::darkRed));
    }
  }
}


// Some installed font has every character of `text`.
bool EveryCharacterHasAGlyph(const QString& text, QString* missing) {
  const QStringList families = QFontDatabase::families();
  // UCS-4 keeps a character outside the 16-bit range whole, where QString holds it as two units.
  // Each character may be found in a different font, and an empty text passes.
  for (const uint ch : text.toUcs4()) {
    const bool found = std::any_of(families.begin(), families.end(), [ch](const QString& family) {
      return QRawFont::fromFont(QFont(family)).supportsCharacter(ch);
    });
    // The search ends at the first character no font has, and its code goes to `missing` in
    // hexadecimal.
    if (!found) {
      *missing = QString::number(ch, 16);
      return false;
    }
  }
  return true;
}

// Pixels in the middle of the button, where its picture or text is, that
// stand out from its face.
int StandOutPixels(QToolButton* button) {
  const QImage image = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const int face = button->palette().color(QPalette::Button).lightness();
  // A quarter is cut from each side to keep the frame out of the count: an 80 x 24 image leaves
  // the middle 40 x 12.
  const QRect middle = QRect(QPoint(0, 0), image.size()).adjusted(image.width() / 4, image.height() / 4,
                                                                  -image.width() / 4, -image.height() / 4);
  int count = 0;
  // QRect's bottom() and right() are the last row and column inside it, hence <=.
  for (int y = middle.top(); y <= middle.bottom(); ++y) {
    for (int x = middle.left(); x <= middle.right(); ++x) {
      // Lightness runs from 0 to 255, so with a face of 240 a pixel counts when it is below 150.
      if (std::abs(QColor(image.pixel(x, y)).lightness() - face) > 90) ++count;
    }
  }
  return count;
}

TEST_F(TileTest, EveryTileButtonShowsAPictureOrTextThatStandsOutAndHasItsGlyphs) {
  ZoRenderView* tile = Tile("bob", false);
  tile->resize(320, 240);
  tile->show();
  for (bool checked : {false, true}) {
    for (QToolButton* button : {tile->rotateButton(), tile->streamButton(), tile->muteVideoButton(),
                                tile->muteAudioButton(), tile->toggleFillModeButton()}) {
      const std::string name = button->objectName().toStdString() + (checked ? " checked" : "");
      button->setChecked(checked);
      // The mute buttons' pictures are set by the tile's state setters, so these bring the picture
      // in line with the checked state before the button is grabbed.
      if (button == tile->muteVideoButton()) tile->setVideoMuted(checked);
      if (button == tile->muteAudioButton()) tile->setAudioMuted(checked);
      QString missing;
      // A button with only a picture has an empty text and passes here; the pixel count below is
      // what then proves it shows something.
      EXPECT_TRUE(EveryCharacterHasAGlyph(button->text(), &missing)) << name << ": no font has U+" << missing.toStdString();
      EXPECT_GT(StandOutPixels(button), 8) << name << " shows nothing against its face";
    }
  }
  EXPECT_EQ(QumoImageName(tile->toggleFillModeButton()), "main_tool_fill");
}

}  // namespace zo_render_view_test
