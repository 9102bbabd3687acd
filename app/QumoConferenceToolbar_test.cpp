// The conference window's toolbar, device menus, screen sharing, title and
// screen-share viewer.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QMenuBar>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include "api/qumo/testing/QumoMemberTestKit.h"
#include "app/HoverView.h"
#include "app/QumoBeautyPanel.h"
#include "app/QumoConferenceTitle.h"
#include "app/QumoDeviceMenus.h"
#include "app/QumoImages.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoMemberListView.h"
#include "app/QumoScreenShareViewer.h"
#include "app/QumoUserManager.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/RecordingCloud.h"
#include "app/testing/ShellTestKit.h"
#include "ui_QumoMainWindowController.h"

namespace qumo_conference_toolbar_test {

using zomirel::api::QumoScreenCaptureSourceInfo;
using zomirel::api::ZoMediaDeviceInfo;

// A recording engine with devices to list.
class DeviceCloud : public app_testkit::RecordingCloud {
 public:
  std::vector<ZoMediaDeviceInfo> getMicDevicesList() override { return mics; }
  std::vector<ZoMediaDeviceInfo> getSpeakerDevicesList() override { return speakers; }
  std::vector<ZoMediaDeviceInfo> getCameraDevicesList() override { return cameras; }
  ZoMediaDeviceInfo getCurrentMicDevice() override { return currentMic; }
  ZoMediaDeviceInfo getCurrentSpeakerDevice() override { return currentSpeaker; }
  ZoMediaDeviceInfo getCurrentCameraDevice() override { return currentCamera; }

  std::vector<ZoMediaDeviceInfo> mics{{0, "11", "Mic A"}, {0, "12", "Mic B"}};
  std::vector<ZoMediaDeviceInfo> speakers{{1, "21", "Speaker A"}, {1, "22", "Speaker B"}};
  std::vector<ZoMediaDeviceInfo> cameras{{2, "cam-a", "Camera A"}};
  ZoMediaDeviceInfo currentMic{0, "12", "Mic B"};
  ZoMediaDeviceInfo currentSpeaker{1, "21", "Speaker A"};
  ZoMediaDeviceInfo currentCamera{2, "cam-a", "Camera A"};
};

QumoScreenCaptureSourceInfo Source(int64_t type, const std::string& name,
                                   std::map<std::string, std::string> window = {}) {
  QumoScreenCaptureSourceInfo source;
  source.type = type;
  source.sourceId = "1";
  source.sourceName = name;
  if (!window.empty()) source.extInfo = std::make_shared<const std::map<std::string, std::string>>(std::move(window));
  return source;
}

// The brightest pixel of `area`, as a grey level.
int BrightestGrey(const QImage& image, const QRect& area) {
  int brightest = 0;
  const QRect inside = area & image.rect();
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) brightest = std::max(brightest, qGray(image.pixel(x, y)));
  }
  return brightest;
}

class ConferenceToolbarTest : public app_testkit::AppTest {
 protected:
  void TearDown() override {
    window_.reset();
    app_testkit::AppTest::TearDown();
  }
  QumoMainWindowController* Open() {
    window_ = std::make_unique<QumoMainWindowController>(engine_, app_testkit::ConferenceParams(), 3, false);
    window_->resize(960, 600);
    window_->show();
    engine_->Clear();
    return window_.get();
  }
  zomirel::api::QumoCloudDelegate& Engine() { return *window_->cloudDelegate(); }
  QumoDeviceMenus& Menus() { return *window_->deviceMenus(); }
  // Each row of a menu as "identifier:text", with "+check" when the check
  // mark shows, "+sep" when the row draws the separator and "+hover" when it
  // lights up under the mouse.
  QStringList Rows(QTableWidget* table) {
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
      QumoDeviceMenuRow* view = Menus().rowView(table, row);
      if (!view) {
        rows.append("missing");
        continue;
      }
      QString text = view->identifier() + ":" + view->textField()->text();
      if (!view->imageView()->isHidden()) text += "+check";
      if (view->separator()) text += "+sep";
      if (view->findChild<HoverView*>()) text += "+hover";
      rows.append(text);
    }
    return rows;
  }
  void ClickRow(QTableWidget* table, int row) {
    QumoDeviceMenuRow* view = Menus().rowView(table, row);
    ASSERT_NE(view, nullptr) << row;
    QTest::mouseClick(view, Qt::LeftButton);
  }

  std::shared_ptr<DeviceCloud> engine_ = std::make_shared<DeviceCloud>();
  std::unique_ptr<QumoMainWindowController> window_;
};

TEST_F(ConferenceToolbarTest, MenusListHeadersDevicesAndTheSettingsRow) {
  Open();
  struct Case {
    bool noMicrophone;
    QStringList audio;
  } cases[] = {
      {false,
       {"SelectMicRow:选择麦克风", "MicDeviceRow:Mic A+hover", "MicDeviceRow:Mic B+check+sep+hover",
        "SelectSpeakerRow:选择扬声器", "SpeakerDeviceRow:Speaker A+check+hover",
        "SpeakerDeviceRow:Speaker B+sep+hover", "AudioSettingRow:音频设置+hover"}},
      // With no microphone, the header is its list's last row.
      {true,
       {"SelectMicRow:选择麦克风+sep", "SelectSpeakerRow:选择扬声器", "SpeakerDeviceRow:Speaker A+check+hover",
        "SpeakerDeviceRow:Speaker B+sep+hover", "AudioSettingRow:音频设置+hover"}},
  };
  for (const Case& c : cases) {
    if (c.noMicrophone) engine_->mics.clear();
    window_->ui()->micDeviceButton->click();
    QTableWidget* audio = Menus().audioSelectView();
    ASSERT_TRUE(audio->isVisible());
    EXPECT_EQ(Rows(audio), c.audio);
    EXPECT_EQ(Menus().numberOfRows(audio), c.audio.size());
    window_->ui()->micDeviceButton->click();
  }

  window_->ui()->outputDeviceButton->click();
  QTableWidget* video = Menus().videoSelectView();
  EXPECT_EQ(Rows(video),
            (QStringList{"SelectVideoRow:选择摄像头", "VideoDeviceRow:Camera A+check+sep+hover",
                         "VideoSettingRow:视频设置+hover"}));
  // Over the function bar, rows 26 high.
  EXPECT_EQ(video->geometry().bottom() + 1, window_->ui()->functionBar->y());
  EXPECT_EQ(video->rowHeight(1), 26);
  // As drawn on the screen: the header's text white, a device's grey 0.64
  // on the grey 0.18, and the separator grey 0.44 along the bottom.
  QImage shown;
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] {
    shown = QGuiApplication::primaryScreen()->grabWindow(video->winId()).toImage();
    return !shown.isNull() && BrightestGrey(shown, QRect(0, 0, shown.width(), 25)) > 100;
  }));
  const int width = video->viewport()->width();
  EXPECT_GE(BrightestGrey(shown, QRect(0, 0, width, 25)), 240);
  EXPECT_NEAR(BrightestGrey(shown, QRect(0, 26, width / 2, 24)), 163, 8);
  EXPECT_NEAR(qGray(shown.pixel(width / 2, 13)), 46, 2);
  EXPECT_NEAR(qGray(shown.pixel(width / 2, 26 + 25)), 112, 2);
  EXPECT_NEAR(qGray(shown.pixel(width / 2, 25)), 46, 2);
}

TEST_F(ConferenceToolbarTest, MenusCloseEachOtherAndFollowTheDevicesOnEveryClick) {
  Open();
  QTableWidget* audio = Menus().audioSelectView();
  QTableWidget* video = Menus().videoSelectView();
  EXPECT_FALSE(Menus().micArr().has_value());
  window_->ui()->micDeviceButton->click();
  EXPECT_TRUE(audio->isVisible());
  window_->ui()->outputDeviceButton->click();
  EXPECT_TRUE(video->isVisible());
  EXPECT_FALSE(audio->isVisible());
  window_->ui()->micDeviceButton->click();
  EXPECT_TRUE(audio->isVisible());
  EXPECT_FALSE(video->isVisible());
  // The same button again closes its menu; the lists are read again even so.
  engine_->mics.push_back({0, "13", "Mic C"});
  window_->ui()->micDeviceButton->click();
  EXPECT_FALSE(audio->isVisible());
  EXPECT_EQ(Menus().micArr()->devices.size(), 3u);
  window_->ui()->micDeviceButton->click();
  EXPECT_EQ(audio->rowCount(), 8);
  // A click in the window outside the controls closes them.
  QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_FALSE(audio->isVisible());
  EXPECT_FALSE(video->isVisible());
}

TEST_F(ConferenceToolbarTest, ChoosingARowSetsTheDeviceOrOpensTheSettingsAndHeadersCannotBeChosen) {
  Open();
  QStringList hooks;
  window_->onAudioSettingsButton = [&] { hooks.append("audio"); };
  window_->onVideoSettingsButton = [&] { hooks.append("video"); };
  QTableWidget* audio = Menus().audioSelectView();
  QTableWidget* video = Menus().videoSelectView();
  struct Case {
    bool audioMenu;
    int row;
    QString call;    // the engine's call, if any
    QString hook;    // the settings hook called, if any
    bool closes;
  } cases[] = {
      {true, 0, "", "", false},  // microphone header
      {true, 3, "", "", false},  // speaker header
      {false, 0, "", "", false},
      {true, 1, "setCurrentMicDevice: 11", "", true},
      {true, 5, "setCurrentSpeakerDevice: 22", "", true},
      {true, 6, "", "audio", true},
      {false, 1, "setCurrentCameraDevice: cam-a", "", true},
      {false, 2, "", "video", true},
  };
  for (const Case& c : cases) {
    QTableWidget* menu = c.audioMenu ? audio : video;
    (c.audioMenu ? window_->ui()->micDeviceButton : window_->ui()->outputDeviceButton)->click();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(Menus().tableViewShouldSelectRow(menu, c.row), c.closes) << c.row;
    engine_->Clear();
    hooks.clear();
    ClickRow(menu, c.row);
    EXPECT_EQ(engine_->Calls(), c.call.isEmpty() ? QStringList() : QStringList{c.call}) << c.row;
    EXPECT_EQ(hooks, c.hook.isEmpty() ? QStringList() : QStringList{c.hook}) << c.row;
    EXPECT_EQ(menu->isVisible(), !c.closes) << c.row;
    Menus().hideMenus();
  }
}

TEST(ConferenceTitle, NamesTheRoomAndWhoShares) {
  const auto window = Source(0, "ignored", {{kQumoWindowOwnerNameKey, "Editor"}, {kQumoWindowNameKey, "notes.txt"}});
  const auto screen = Source(1, "Screen 0");
  const auto other = Source(7, "Camera feed");
  struct Case {
    QString presenting;
    std::optional<QumoScreenCaptureSourceInfo> sharing;
    QString title;
  } cases[] = {
      {"", std::nullopt, "房间42"},
      {"", window, "房间42 您正在分享窗口 (Editor - notes.txt)"},
      {"", screen, "房间42 您正在分享屏幕 (Screen 0)"},
      {"", other, "房间42 您正在分享窗口 (Camera feed)"},
      {"bob", screen, "房间42 bob 正在分享屏幕"},
  };
  for (const Case& c : cases) EXPECT_EQ(QumoConferenceTitle(42, c.presenting, c.sharing), c.title);
}

TEST_F(ConferenceToolbarTest, ThePickersChoiceStartsTheShareAndCancellingStopsIt) {
  Open();
  struct Case {
    std::optional<QumoScreenCaptureSourceInfo> source;
    bool usesBigStream;
    QStringList calls;
    QString title;
  } cases[] = {
      {Source(0, "w", {{kQumoWindowOwnerNameKey, "Editor"}, {kQumoWindowNameKey, "notes"}}), false,
       {"stopScreenCapture", "selectScreenCaptureTarget:rect:capturesCursor:highlight: {} {} NO YES",
        "startScreenCapture: null"},
       "房间42 您正在分享窗口 (Editor - notes)"},
      {Source(1, "Screen 0"), true,
       {"stopScreenCapture", "selectScreenCaptureTarget:rect:capturesCursor:highlight: {} {} YES NO",
        "startScreenCapture:streamType:encParam: null 0 nil"},
       "房间42 您正在分享屏幕 (Screen 0)"},
      {std::nullopt, true, {"stopScreenCapture"}, "房间42"},
      // A source that is neither stops the share and is not claimed.
      {Source(-1, "nothing"), false, {"stopScreenCapture"}, "房间42"},
      {Source(5, "odd"), false, {"stopScreenCapture"}, "房间42"},
  };
  for (const Case& c : cases) {
    engine_->Clear();
    window_->onSelectScreenCaptureSource(c.source, c.usesBigStream);
    EXPECT_EQ(engine_->Calls(), c.calls) << c.title.toStdString();
    EXPECT_EQ(window_->windowTitle(), c.title);
    EXPECT_EQ(window_->screenCaptureInfo().has_value(), c.calls.size() > 1);
  }

  // Somebody else already shares: the local share is dropped from the title.
  window_->onSelectScreenCaptureSource(Source(1, "Screen 0"), false);
  Engine().onError(-102016, "taken", nullptr);
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !alerts_.empty(); }));
  EXPECT_FALSE(window_->screenCaptureInfo().has_value());
  EXPECT_EQ(window_->windowTitle(), "房间42");
}

TEST(ScreenShareViewerSize, EachSideAtMostHalfTheAvailableArea) {
  struct Case {
    QSize frame, available, content;
  } cases[] = {
      {{3840, 2160}, {1440, 875}, {720, 437}},
      {{640, 360}, {1440, 875}, {640, 360}},
      {{1000, 300}, {1440, 875}, {720, 300}},
  };
  for (const Case& c : cases) EXPECT_EQ(QumoScreenShareViewer::ContentSize(c.frame, c.available), c.content);
}

TEST_F(ConferenceToolbarTest, ARemoteShareOpensTheViewerSizedToItsFirstFrame) {
  Open();
  QumoScreenShareViewer* viewer = window_->screenShareViewer();
  viewer->availableArea = [] { return QSize(1440, 875); };
  QWidget* shareWindow = viewer->screenShareWindow();
  for (const char* id : {"bob", "carol"}) Engine().onRemoteUserEnterRoom(id);
  engine_->Clear();

  Engine().onUserSubStreamAvailable("bob", true);
  EXPECT_EQ(engine_->Calls(), QStringList{"startRemoteSubStreamView:view: bob view"});
  EXPECT_TRUE(shareWindow->isVisible());
  EXPECT_TRUE(shareWindow->windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(shareWindow->windowTitle(), "bob的屏幕分享");
  EXPECT_EQ(window_->windowTitle(), "房间42 bob 正在分享屏幕");
  EXPECT_EQ(window_->menuBar()->cornerWidget(Qt::TopRightCorner), window_->titleBarAccessoryButton());
  EXPECT_TRUE(window_->titleBarAccessoryButton()->isVisible());

  struct Frame {
    const char* user;
    int64_t streamType;
    QSize frame, content;
  } frames[] = {
      {"bob", 2, {3840, 2160}, {720, 437}},
      {"bob", 2, {640, 360}, {640, 360}},
      {"bob", 0, {1920, 1080}, {640, 360}},   // his camera: not the share
      {"carol", 2, {1280, 720}, {640, 360}},  // not the one shown
  };
  for (const Frame& f : frames) {
    Engine().onFirstVideoFrame(f.user, f.streamType, f.frame.width(), f.frame.height());
    EXPECT_EQ(shareWindow->size(), f.content) << f.user << " " << f.streamType;
  }

  // Another share meanwhile shows only the button; its end changes nothing.
  engine_->Clear();
  Engine().onUserSubStreamAvailable("carol", true);
  Engine().onUserSubStreamAvailable("carol", false);
  EXPECT_TRUE(engine_->Calls().isEmpty());
  EXPECT_EQ(window_->presentingScreenCaptureUid(), "bob");
  EXPECT_TRUE(shareWindow->isVisible());

  // The button brings the closed viewer back.
  shareWindow->close();
  window_->titleBarAccessoryButton()->click();
  EXPECT_TRUE(shareWindow->isVisible());

  Engine().onUserSubStreamAvailable("bob", false);
  EXPECT_FALSE(shareWindow->isVisible());
  EXPECT_TRUE(window_->presentingScreenCaptureUid().isEmpty());
  EXPECT_FALSE(window_->titleBarAccessoryButton()->isVisible());
  EXPECT_EQ(window_->windowTitle(), "房间42");
}

// Records whether the member still had his tile when the viewer closed.
class CloseWitness : public QObject {
 public:
  CloseWitness(QumoMainWindowController* window, QString userId) : window_(window), userId_(std::move(userId)) {}
  std::optional<bool> hadTile;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && !hadTile) hadTile = window_->userManager()->config(userId_) != nullptr;
    return QObject::eventFilter(watched, event);
  }

 private:
  QumoMainWindowController* window_;
  QString userId_;
};

TEST_F(ConferenceToolbarTest, ASharerWhoLeavesClosesTheViewerBeforeHisTileGoes) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  Engine().onUserSubStreamAvailable("bob", true);
  CloseWitness witness(window_.get(), "bob");
  window_->screenShareViewer()->screenShareWindow()->installEventFilter(&witness);
  Engine().onRemoteUserLeaveRoom("bob", 0);
  ASSERT_TRUE(witness.hadTile.has_value());
  EXPECT_TRUE(*witness.hadTile);
  EXPECT_EQ(window_->userManager()->config("bob"), nullptr);
  EXPECT_EQ(window_->windowTitle(), "房间42");
}

TEST_F(ConferenceToolbarTest, MuteAndDashboardButtonsFlipTheirLookAndState) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  Engine().onUserVideoAvailable("bob", true);
  struct Case {
    QToolButton* button;
    QString image, title;
    QStringList calls;
  } cases[] = {
      {window_->ui()->muteAudioButton, "main_tool_audio_off", "解除静音", {"stopLocalAudio"}},
      {window_->ui()->muteAudioButton, "main_tool_audio_on", "静音", {"startLocalAudio"}},
      {window_->ui()->muteVideoButton, "main_tool_video_off", "开启视频", {"stopLocalPreview"}},
      {window_->ui()->muteVideoButton, "main_tool_video_on", "停止视频", {"startLocalPreview: view"}},
      {window_->memberListView()->muteAllVideoButton(), "", "取消禁画", {"stopRemoteView: bob"}},
      {window_->memberListView()->muteAllVideoButton(), "", "全部禁画", {"startRemoteView:view: bob view"}},
      {window_->memberListView()->muteAllAudioButton(), "", "取消静音", {"muteAllRemoteAudio: YES"}},
      {window_->memberListView()->muteAllAudioButton(), "", "全部静音", {"muteAllRemoteAudio: NO"}},
      {window_->ui()->logButton, "", "仪表盘", {"showDebugView: 2"}},
      {window_->ui()->logButton, "", "仪表盘", {"showDebugView: 0"}},
  };
  for (const Case& c : cases) {
    engine_->Clear();
    c.button->click();
    if (!c.image.isEmpty()) EXPECT_EQ(QumoImageName(c.button), c.image);
    EXPECT_EQ(c.button->text(), c.title);
    EXPECT_EQ(engine_->Calls(), c.calls) << c.title.toStdString();
  }
}

TEST_F(ConferenceToolbarTest, MemberButtonWidensTheWindowByTheListAndBeautyOpensItsPanel) {
  Open();
  const QRect before = window_->geometry();
  window_->ui()->memberButton->click();
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return window_->width() != before.width(); }));
  const int listWidth = window_->memberListView()->width();
  EXPECT_EQ(window_->width(), before.width() + listWidth);
  EXPECT_EQ(window_->height(), before.height());
  EXPECT_TRUE(window_->memberListView()->isVisible());
  window_->ui()->memberButton->click();
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return window_->width() == before.width(); }));
  EXPECT_FALSE(window_->memberListView()->isVisible());

  window_->ui()->beautyButton->click();
  QumoBeautyPanel* panel = window_->beautyPanel();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(panel->beautySlider()->value(), 5);
  engine_->Clear();
  panel->rednessSlider()->setValue(8);
  EXPECT_EQ(engine_->Calls(), QStringList{"setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel: 0 5 5 8"});
}

TEST_F(ConferenceToolbarTest, ClosingTheWindowClosesTheViewerAndTheBeautyPanel) {
  Open();
  Engine().onRemoteUserEnterRoom("bob");
  Engine().onUserSubStreamAvailable("bob", true);
  window_->ui()->beautyButton->click();
  ASSERT_TRUE(window_->screenShareViewer()->screenShareWindow()->isVisible());
  ASSERT_TRUE(window_->beautyPanel()->isVisible());
  window_->close();
  EXPECT_FALSE(window_->screenShareViewer()->screenShareWindow()->isVisible());
  EXPECT_FALSE(window_->beautyPanel()->isVisible());
}

// Through the shared engine, as the room's core reports a member who
// shares his screen and then leaves.
using ConferenceShareShellTest = app_testkit::ShellTest;

TEST_F(ConferenceShareShellTest, TheCoresReportOfAShareOpensTheViewerAndHisLeavingClosesIt) {
  LogIn("42", "alice");
  QumoMainWindowController* conference = app_->mainWindowController();
  ASSERT_NE(conference, nullptr);
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !network_->Entries().empty(); }));
  ASSERT_TRUE(network_->Raise([](zomirel::QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  const zomirel::AVUserInfo bob = zomirel::api::testkit::Member(
      "bob", 5001, zomirel::AVUserInfo::kBigVideo | zomirel::AVUserInfo::kSubVideo);
  ASSERT_TRUE(network_->Raise([&](zomirel::QumoNetworkListener& l) { l.onWholeUserListChange({bob}, {}); }));
  ASSERT_TRUE(network_->Raise([&](zomirel::QumoNetworkListener& l) { l.onAVUserListChange({bob}, {}, {}); }));
  QWidget* viewer = conference->screenShareViewer()->screenShareWindow();
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return viewer->isVisible(); }));
  EXPECT_EQ(conference->presentingScreenCaptureUid(), "bob");
  EXPECT_EQ(conference->windowTitle(), "房间42 bob 正在分享屏幕");

  CloseWitness witness(conference, "bob");
  viewer->installEventFilter(&witness);
  ASSERT_TRUE(network_->Raise([&](zomirel::QumoNetworkListener& l) { l.onWholeUserListChange({}, {bob}); }));
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return conference->userManager()->config("bob") == nullptr; }));
  ASSERT_TRUE(witness.hadTile.has_value());
  EXPECT_TRUE(*witness.hadTile);
  EXPECT_FALSE(viewer->isVisible());
  EXPECT_EQ(conference->windowTitle(), "房间42");
  conference->close();
}

}  // namespace qumo_conference_toolbar_test
