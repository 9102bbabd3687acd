// The conference window's cross-room sheet and the cloud mix it asks for.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/QumoConnectRoomModel.h"
#include "app/QumoConnectRoomWindow.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoSettingWindowController.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"
#include "ui_QumoMainWindowController.h"

namespace qumo_main_window_controller_room_pk_test {

using zomirel::api::QumoTranscodingConfig;

// Keeps every mix configuration it is given.
class MixCloud : public app_testkit::RecordingCloud {
 public:
  // Passes the call on to the recorder, then keeps the pointer. A null one is kept too, so a
  // request to stop the mix counts as an entry.
  void setMixTranscodingConfig(std::shared_ptr<const QumoTranscodingConfig> config) override {
    app_testkit::RecordingCloud::setMixTranscodingConfig(config);
    configs.push_back(config);
  }
  std::vector<std::shared_ptr<const QumoTranscodingConfig>> configs;
};

// Opens a conference window on a MixCloud for each test and drives the sheet through its real
// fields and buttons. Engine() plays the engine's part by calling the window's delegate.
class RoomLinkTest : public app_testkit::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A skipped test opens no window, so window_ stays null and TearDown() has nothing to close.
    if (IsSkipped()) return;
    window_ = app_testkit::ShowConferenceWindow(engine_);
    sheet_ = window_->connectRoomWindow();
    model_ = window_->connectRoomModel();
  }
  void TearDown() override {
    // The window goes before the base class tears down what it may still use.
    window_.reset();
    AppTest::TearDown();
  }
  zomirel::api::QumoCloudDelegate& Engine() { return *window_->cloudDelegate(); }
  // The button takes the click only while both fields have text and no request is pending, so an
  // earlier link must have ended before this is called again.
  void Connect(const QString& room, const QString& user) {
    window_->ui()->roomPKButton->click();
    sheet_->roomIdField()->setText(room);
    sheet_->userIdField()->setText(user);
    sheet_->connectButton()->click();
  }
  // The window's handler ignores the signal's argument and reads the stored mode, so the mode has
  // to be set before the signal goes out.
  void SetMixMode(int64_t mode) {
    QumoSettingWindowController::setMixMode(mode);
    emit QumoSettingWindowController::classNotifier()->mixModeChanged(mode);
  }

  // Declared before window_ and so destroyed after it.
  std::shared_ptr<MixCloud> engine_ = std::make_shared<MixCloud>();
  std::unique_ptr<QumoMainWindowController> window_;
  QumoConnectRoomWindow* sheet_ = nullptr;
  QumoConnectRoomModel* model_ = nullptr;
};

// Follows one request from an empty sheet to a successful answer. The room stays text throughout,
// which is why "0042" keeps its leading zeros in both the request and the model.
TEST_F(RoomLinkTest, TheSheetSendsTheRoomAsTypedAndWaitsForTheResult) {
  window_->ui()->roomPKButton->click();
  ASSERT_TRUE(sheet_->isVisible());
  EXPECT_EQ(sheet_->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet_->parentWidget(), window_.get());
  EXPECT_FALSE(sheet_->connectButton()->isEnabled());
  EXPECT_FALSE(sheet_->stopButton()->isEnabled());
  sheet_->roomIdField()->setText("0042");
  EXPECT_FALSE(sheet_->connectButton()->isEnabled()) << "no user yet";
  sheet_->userIdField()->setText("bob");
  EXPECT_TRUE(sheet_->connectButton()->isEnabled());
  sheet_->userIdField()->clear();
  EXPECT_FALSE(sheet_->connectButton()->isEnabled());
  sheet_->userIdField()->setText("bob");

  // Forgets the calls made while the window opened, so the list below must hold the request alone.
  engine_->Clear();
  sheet_->connectButton()->click();
  EXPECT_EQ(engine_->Calls(), (QStringList{R"(connectOtherRoom: {"sign":"","strRoomId":"0042","userId":"bob"})"}));
  EXPECT_FALSE(sheet_->isVisible());
  EXPECT_EQ(model_->pkInfos(), (QMap<QString, QString>{{"bob", "0042"}}));
  EXPECT_FALSE(sheet_->connectButton()->isEnabled()) << "a request is pending";
  EXPECT_TRUE(sheet_->stopButton()->isEnabled());

  // Success changes nothing.
  Engine().onConnectOtherRoom("bob", 0, "");
  EXPECT_TRUE(model_->connectingRoom());
  EXPECT_EQ(model_->pkInfos().size(), 1);
  EXPECT_TRUE(alerts_.empty());
}

// Tries the three ways a link ends: a refused request, a disconnection reported by the engine, and
// the sheet's stop button.
TEST_F(RoomLinkTest, FailedResultsAreShownAndUndoTheLink) {
  Connect("1234", "bob");
  Engine().onConnectOtherRoom("bob", -3330, "refused");
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].message, "refused (-3330)");
  EXPECT_EQ(alerts_[0].informative, "Qumo -3330");
  EXPECT_TRUE(model_->pkInfos().isEmpty());
  EXPECT_FALSE(model_->connectingRoom());
  EXPECT_TRUE(sheet_->connectButton()->isEnabled()) << "the fields are kept for another try";

  // A disconnection, failed or not, ends every link.
  struct Case {
    // The alert counts are running totals. The refusal above left one; code 0 adds none, so still
    // 1, and code -1 adds one, making 2.
    int32_t code;
    size_t alerts;
  } cases[] = {{0, 1}, {-1, 2}};
  for (const Case& c : cases) {
    Connect("1234", "bob");
    // A second link, put straight into the model, shows that a disconnection clears more than the
    // user who was asked for.
    model_->addPkInfo("carol", "55");
    Engine().onDisconnectOtherRoom(c.code, "gone");
    EXPECT_EQ(alerts_.size(), c.alerts) << c.code;
    EXPECT_TRUE(model_->pkInfos().isEmpty()) << c.code;
    EXPECT_FALSE(model_->connectingRoom()) << c.code;
  }
  EXPECT_EQ(alerts_.back().message, "gone (-1)");

  // The stop button empties the model by itself: no answer from the engine is played here.
  Connect("1234", "bob");
  engine_->Clear();
  window_->ui()->roomPKButton->click();
  sheet_->stopButton()->click();
  EXPECT_EQ(engine_->Calls(), (QStringList{"disconnectOtherRoom"}));
  EXPECT_TRUE(model_->pkInfos().isEmpty());
  EXPECT_TRUE(sheet_->connectButton()->isEnabled());
}

TEST_F(RoomLinkTest, ARequestThatCannotBeWrittenSendsNothingAndKeepsTheSheet) {
  window_->ui()->roomPKButton->click();
  // 0xD800 is a high surrogate with no low one after it, so the text is not valid UTF-16 and no
  // request can be made from it.
  sheet_->roomIdField()->setText(QString("12") + QChar(0xD800));
  sheet_->userIdField()->setText("bob");
  engine_->Clear();
  sheet_->connectButton()->click();
  EXPECT_TRUE(engine_->Calls().isEmpty());
  EXPECT_TRUE(sheet_->isVisible());
  EXPECT_FALSE(model_->connectingRoom());
  EXPECT_TRUE(model_->pkInfos().isEmpty());
  sheet_->closeButton()->click();
  EXPECT_FALSE(sheet_->isVisible());
}

TEST_F(RoomLinkTest, TheMixFollowsTheModeAndTheMembersVideo) {
  // Resolution setting 112 is what gives the mix the width of 1280 expected below.
  QumoSettingWindowController::setResolution(112);
  SetMixMode(0);
  ASSERT_FALSE(engine_->configs.empty());
  EXPECT_EQ(engine_->configs.back(), nullptr) << "mode 0 stops the mix";

  SetMixMode(1);
  // Linked before bob enters, so that his room is already known when the mix is built.
  Connect("777", "bob");
  Engine().onRemoteUserEnterRoom("ann");
  Engine().onRemoteUserEnterRoom("bob");
  // Emptied after both entries, so the single configuration counted next comes from the video
  // report.
  engine_->configs.clear();
  Engine().onUserVideoAvailable("bob", true);
  ASSERT_EQ(engine_->configs.size(), 1u);
  auto config = engine_->configs.back();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->mode, 1);
  EXPECT_EQ(config->videoWidth, 1280);
  // The local user comes first, then the members in order of entry. Ann has no link and so no room
  // id; bob carries the room he was linked with.
  ASSERT_EQ(config->mixUsers.size(), 3u);
  EXPECT_EQ(config->mixUsers[0].userId, "me");
  EXPECT_EQ(config->mixUsers[1].userId, "ann");
  EXPECT_FALSE(config->mixUsers[1].roomID.has_value());
  EXPECT_EQ(config->mixUsers[2].userId, "bob");
  EXPECT_EQ(config->mixUsers[2].roomID, "777");

  // Reports for nobody in the room change nothing.
  Engine().onUserVideoAvailable("", false);
  Engine().onUserVideoAvailable("ghost", true);
  EXPECT_EQ(engine_->configs.size(), 1u);
  // Mode 4 still sends a configuration, but one with an empty member list, unlike mode 0, which
  // sends null.
  SetMixMode(4);
  EXPECT_EQ(engine_->configs.back()->mode, 4);
  EXPECT_TRUE(engine_->configs.back()->mixUsers.empty());

  window_->close();
  // Emptied after closing, so that only a reaction to the mode change could fill it again.
  engine_->configs.clear();
  SetMixMode(1);
  EXPECT_TRUE(engine_->configs.empty()) << "a closed window has left the room";
}

}  // namespace qumo_main_window_controller_room_pk_test
