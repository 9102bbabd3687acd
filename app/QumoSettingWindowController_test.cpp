/*
 * Drives the settings window through its widgets and checks the results in the class-level values,
 * the settings file and the call log of a recording engine. A test usually fills the file with
 * Store, which reloads the class values, then calls Open, clicks or emits signals, and compares
 * engine calls as text such as setVideoEncoderParam:62/15/500/0. The class values are static and
 * outlive a window, so what a test sees depends on the last load or setter call. The engine log
 * grows until Clear, so a test that compares the whole log must clear it first.
 */
#include "app/QumoSettingWindowController.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <thread>

#include "app/QumoDemoDefaults.h"
#include "app/testing/AppTestKit.h"
#include "ui_QumoSettingWindowController.h"

namespace qumo_setting_window_controller_test {

using app_testkit::RecordingSettingEngine;
using Self = QumoSettingWindowController;

class SettingsTest : public app_testkit::AppTest {
 protected:
  // Values as another program (or an earlier run) left them in the file.
  void Store(const std::map<QString, qint64>& values) {
    // Keys are added to whatever the file already holds, so a second Store in one test keeps
    // earlier keys it does not name. Flags go in as 1 or 0 because the map holds integers.
    QSettings file(QumoDemoDefaults::FilePath(), QSettings::IniFormat);
    for (const auto& [key, value] : values) file.setValue(key, value);
    // The values must reach the file before loadSettings() reads it, hence the explicit sync.
    file.sync();
    QumoSettingWindowController::loadSettings();
  }
  // showWindow() already pushes the video configuration, so the engine log is not empty when this
  // returns.
  std::unique_ptr<Self> Open() {
    auto window = std::make_unique<Self>(engine_);
    window->showWindow();
    return window;
  }
  // Shared with the window, so the test can still read the log and the callbacks after the window
  // is destroyed.
  std::shared_ptr<RecordingSettingEngine> engine_ = std::make_shared<RecordingSettingEngine>();
};

TEST_F(SettingsTest, EmptyStoreGivesEveryDefaultAndLoadingReadsEachKeyIntoItsAccessor) {
  // The list comparison is ordered, so moving a row of the defaults table fails here as well as
  // adding or removing one.
  EXPECT_EQ(Self::registeredKeys(),
            (QList<QString>{"Qumo_ShouldSaveToDefaults", "Qumo_Scene", "Qumo_ShowVolume", "Qumo_IsAudience",
                            "Qumo_ResolutionMode", "Qumo_MixMode", "Qumo_Fps", "Qumo_Resolution", "Qumo_Bitrate",
                            "Qumo_QosPreference", "Qumo_QosControlMode", "Qumo_PushDoubleStream",
                            "Qumo_PlaySmallStream"}));
  EXPECT_TRUE(Self::shouldSaveToDefaults());
  EXPECT_EQ(Self::scene(), 0);
  EXPECT_TRUE(Self::showVolume());
  EXPECT_FALSE(Self::isAudience());
  EXPECT_EQ(Self::resolutionMode(), 0);
  EXPECT_EQ(Self::mixMode(), 0);
  EXPECT_EQ(Self::fps(), 15);
  EXPECT_EQ(Self::resolution(), 62);
  EXPECT_EQ(Self::bitrate(), 500);
  EXPECT_EQ(Self::qosPreference(), 1);
  EXPECT_EQ(Self::qosControlMode(), 1);
  EXPECT_FALSE(Self::pushDoubleStream());
  EXPECT_FALSE(Self::playSmallStream());
  // Registered defaults are never written.
  EXPECT_FALSE(QFile::exists(QumoDemoDefaults::FilePath()));

  Store({{"Qumo_Scene", 1}, {"Qumo_IsAudience", 1}, {"Qumo_Fps", 24}, {"Qumo_PlaySmallStream", 1}});
  EXPECT_EQ(Self::scene(), 1);
  EXPECT_TRUE(Self::isAudience());
  EXPECT_EQ(Self::fps(), 24);
  EXPECT_TRUE(Self::playSmallStream());
}

TEST_F(SettingsTest, TableLookupsAndTheirOutOfRangeAnswers) {
  EXPECT_EQ(Self::resolutionCodeForIndex(0), 3);
  EXPECT_EQ(Self::resolutionCodeForIndex(7), 112);
  // Index 7 is the last of the eight rows, so 8 is the first index past the end. Its answer, 62,
  // is also the default resolution.
  EXPECT_EQ(Self::resolutionCodeForIndex(8), 62);
  EXPECT_EQ(Self::labelForResolution(110), "960x540");
  for (int64_t code : {105, 106, 107, 109, 111}) EXPECT_EQ(Self::labelForResolution(code), "") << code;
  EXPECT_EQ(Self::fpsForIndex(2), 24);
  EXPECT_EQ(Self::fpsForIndex(3), 0);
}

TEST_F(SettingsTest, StoredBitrateOutsideItsRowIsClampedAtSetUpAndStoredBack) {
  // One case for each side of the clamp and one inside it: 900 drops to the 300 limit of code 56,
  // 100 rises to the 500 limit of code 112, and 700 is kept for code 62.
  const struct {
    qint64 resolution, bitrate, expected;
  } cases[] = {{56, 900, 300}, {112, 100, 500}, {62, 700, 700}};
  for (const auto& c : cases) {
    Store({{"Qumo_Resolution", c.resolution}, {"Qumo_Bitrate", c.bitrate}});
    auto window = Open();
    EXPECT_EQ(Self::bitrate(), c.expected) << c.resolution;
    EXPECT_EQ(window->ui()->bitrateSlider->value(), c.expected);
    EXPECT_EQ(window->ui()->bitrateLabel->text(), QString("%1kbps").arg(c.expected));
  }
}

TEST_F(SettingsTest, SwitchingFrom1280x720At2000To320x240LeavesThreeHundred) {
  Store({{"Qumo_Resolution", 112}, {"Qumo_Bitrate", 2000}});
  auto window = Open();
  // The switch proves something only if it starts from the high row, where 2000 is allowed.
  ASSERT_EQ(window->ui()->resolutionItems->currentText(), "1280x720");
  window->ui()->resolutionItems->setCurrentIndex(2);
  // setCurrentIndex() does not emit activated, which Qt keeps for a choice made by the user, so
  // the signal is sent by hand.
  emit window->ui()->resolutionItems->activated(2);
  EXPECT_EQ(Self::bitrate(), 300);
  EXPECT_EQ(Self::resolution(), 56);
  // The fields are resolution code, frame rate, bitrate and resolution mode. The bitrate is
  // already the clamped 300, so the engine must not be sent the new resolution with the old 2000.
  EXPECT_EQ(engine_->Last("setVideoEncoderParam"), "setVideoEncoderParam:56/15/300/0");
}

TEST_F(SettingsTest, ClosingWritesEveryKeyButTheSaveSwitchOrWithTheSwitchOffNothingYetStopsTheTests) {
  for (bool save : {true, false}) {
    // Each round needs its own empty file: the saving round writes Qumo_Bitrate, and that key
    // would make the contains() check of the second round fail. The window is declared later and
    // so is destroyed before this home.
    zomirel::test::ScopedTestHome fresh;
    Store({{"Qumo_ShouldSaveToDefaults", save ? 1 : 0}, {"Qumo_Scene", 0}});
    auto window = Open();
    (window->ui()->liveSceneButton)->click();
    ASSERT_EQ(Self::scene(), 1);
    // Forgets the calls made while opening, so the stop calls found below come from closing.
    engine_->Clear();
    window->close();
    EXPECT_TRUE(engine_->Called("stopCameraDeviceTest"));
    EXPECT_TRUE(engine_->Called("stopMicDeviceTest"));
    QSettings file(QumoDemoDefaults::FilePath(), QSettings::IniFormat);
    EXPECT_EQ(file.value("Qumo_Scene").toLongLong(), save ? 1 : 0) << save;
    // Store never wrote this key, so its presence shows that closing wrote the values back.
    EXPECT_EQ(file.contains("Qumo_Bitrate"), save);
    // Only what was there before: the program never writes the switch.
    EXPECT_EQ(file.value("Qumo_ShouldSaveToDefaults").toLongLong(), save ? 1 : 0);
  }
}

TEST_F(SettingsTest, LiveSceneShowsTheAnchorRadioWhileTheStoredRoleWaitsForAClickThatTellsObservers) {
  Self::setIsAudience(true);
  auto window = Open();
  // The spies start after the window is open, so they count just the signals caused by the clicks
  // below.
  QSignalSpy audience(Self::classNotifier(), &QumoSettingNotifier::isAudienceChanged);
  QSignalSpy mix(Self::classNotifier(), &QumoSettingNotifier::mixModeChanged);
  (window->ui()->liveSceneButton)->click();
  EXPECT_TRUE(window->ui()->roleBox->isVisible());
  EXPECT_TRUE(window->ui()->radioAnchor->isChecked());
  EXPECT_FALSE(window->ui()->radioAudience->isChecked());
  // Showing the live scene checks the anchor radio without touching the stored role, so the two
  // disagree until a radio is clicked.
  EXPECT_TRUE(Self::isAudience());
  EXPECT_EQ(audience.count(), 0);

  (window->ui()->radioAnchor)->click();
  // The anchor radio was checked already, so this click toggles nothing and still has to store the
  // role. A handler bound to toggled instead of clicked would miss it.
  EXPECT_FALSE(Self::isAudience());
  (window->ui()->radioAudience)->click();
  EXPECT_TRUE(Self::isAudience());
  EXPECT_FALSE(window->ui()->radioAnchor->isChecked());
  ASSERT_EQ(audience.count(), 2);
  EXPECT_EQ(audience.at(0).at(0).toBool(), false);
  EXPECT_EQ(audience.at(1).at(0).toBool(), true);

  // The box's current index is not moved here, so the stored mode 3 has to come from the signal's
  // argument.
  emit window->ui()->mixModeItems->activated(3);
  EXPECT_EQ(Self::mixMode(), 3);
  ASSERT_EQ(mix.count(), 1);
  EXPECT_EQ(mix.at(0).at(0).toLongLong(), 3);

  (window->ui()->callSceneButton)->click();
  EXPECT_FALSE(window->ui()->roleBox->isVisible());
}

TEST_F(SettingsTest, EachTabShowsItsViewAndStartsOrStopsItsDeviceTests) {
  // The cases share one window and their order matters: tabs 0 and 5 expect sidebar row 2, which
  // is the row tab 2 left. The calls are compared as a whole list, so their order counts too; for
  // tab 1 the camera test starts after both audio tests are stopped.
  const struct {
    unsigned tab;
    const char* shown;
    QStringList calls;
    int sidebarRow;
  } cases[] = {
      {1, "videoSettingView", {"stopMicDeviceTest", "stopSpeakerDeviceTest", "startCameraDeviceTest"}, 1},
      {2, "audioSettingView", {"stopCameraDeviceTest"}, 2},
      {0, "generalSettingView", {"stopCameraDeviceTest", "stopMicDeviceTest", "stopSpeakerDeviceTest"}, 2},
      {5, "", {"stopCameraDeviceTest", "stopMicDeviceTest", "stopSpeakerDeviceTest"}, 2},
  };
  auto window = Open();
  for (const auto& c : cases) {
    engine_->Clear();
    window->setTabIndex(c.tab);
    EXPECT_EQ(engine_->Calls(), c.calls) << c.tab;
    for (const char* view : {"generalSettingView", "videoSettingView", "audioSettingView"}) {
      // For tab 5 the expected name is empty and matches no view, so all three must be hidden.
      EXPECT_EQ(window->findChild<QWidget*>(view)->isVisible(), QString(view) == c.shown) << c.tab << view;
    }
    EXPECT_EQ(window->ui()->sidebarMenu->currentRow(), c.sidebarRow) << c.tab;
  }
  // Choosing a sidebar row is choosing its tab.
  window->ui()->sidebarMenu->setCurrentRow(1);
  // The sidebar stood on row 2, so choosing row 1 is a real change and emits the signal; choosing
  // the current row again would not.
  EXPECT_EQ(window->tabIndex(), 1u);
}

TEST_F(SettingsTest, PushedVideoConfigurationCarriesTheSmallStreamAndThePreferredStream) {
  // Mode 1 differs from the default 0, which makes it recognisable as the last field of both
  // encoder calls below.
  Store({{"Qumo_ResolutionMode", 1}});
  auto window = Open();
  EXPECT_EQ(engine_->Last("enableEncSmallVideoStream"), "enableEncSmallVideoStream:0:none");
  (window->ui()->pushDoubleStreamCheck)->click();
  EXPECT_TRUE(Self::pushDoubleStream());
  EXPECT_EQ(engine_->Last("enableEncSmallVideoStream"), "enableEncSmallVideoStream:1:50/15/100/1");
  // Turning the small stream on leaves the main stream at its own 62/15/500.
  EXPECT_EQ(engine_->Last("setVideoEncoderParam"), "setVideoEncoderParam:62/15/500/1");
  (window->ui()->playSmallStreamCheck)->click();
  EXPECT_EQ(engine_->Last("setPriorRemoteVideoStreamType"), "setPriorRemoteVideoStreamType:1");
  window->setTabIndex(1);
  (window->ui()->clearBtn)->click();
  // Both numbers start at 1. This button changes the first to 2, and the next one changes the
  // second to 0 while the first stays 2.
  EXPECT_EQ(engine_->Last("setNetworkQosParam"), "setNetworkQosParam:2/1");
  (window->ui()->clientBtn)->click();
  EXPECT_EQ(engine_->Last("setNetworkQosParam"), "setNetworkQosParam:2/0");
}

TEST_F(SettingsTest, DeviceTestMetersFollowTheEngineFromItsThreads) {
  auto window = Open();
  window->setTabIndex(2);
  (window->ui()->micTestButton)->click();
  EXPECT_TRUE(engine_->Called("startMicDeviceTest:300"));
  EXPECT_EQ(window->ui()->micTestButton->text(), "停止测试");
  // The callback runs on a foreign thread that has ended before the meter is checked. The new
  // value appears once the GUI thread processes its events; 73 shows as 7.
  std::thread([this] { engine_->micCallback(73); }).join();
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return window->ui()->volumeMeter->value() == 7; }));

  (window->ui()->speakerTestButton)->click();
  EXPECT_TRUE(engine_->Called("startSpeakerDeviceTest:test.mp3"));
  // Speaker volumes use another scale than the microphone's: 200 shows as 7 here, where a division
  // by ten would give 20.
  std::thread([this] { engine_->speakerCallback(200, false); }).join();
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return window->ui()->speakerVolumeMeter->value() == 7; }));
  EXPECT_TRUE(window->ui()->speakerTestButton->isChecked());
  // The true flag reports the end of playback and releases the button, and the volume that comes
  // with it is still shown. The meter is read without another wait, so it must be set no later
  // than the button is released.
  std::thread([this] { engine_->speakerCallback(100, true); }).join();
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !window->ui()->speakerTestButton->isChecked(); }));
  EXPECT_EQ(window->ui()->speakerVolumeMeter->value(), 3);

  (window->ui()->micTestButton)->click();
  EXPECT_EQ(window->ui()->micTestButton->text(), "麦克风测试");
  EXPECT_EQ(window->ui()->volumeMeter->value(), 0);

  // A volume that arrives after the window went changes nothing.
  (window->ui()->micTestButton)->click();
  // A copy of the callback, taken while the window lives, stands for an engine thread that reports
  // late.
  auto late = engine_->micCallback;
  window.reset();
  std::thread([late] { late(90); }).join();
  // Runs whatever the late call queued for the GUI thread; without this the test would end before
  // such work could touch the destroyed window.
  QCoreApplication::processEvents();
}

TEST_F(SettingsTest, CloudMixButtonAlertsBeforeARoomAndInARoomOffersTheCopyOfThePlayUrl) {
  auto window = Open();
  QTest::mousePress(window->ui()->shareButton, Qt::LeftButton);
  QTest::mouseRelease(window->ui()->shareButton, Qt::LeftButton);
  EXPECT_EQ(AlertMessages(), QStringList{"请先进入房间"});
  EXPECT_EQ(window->sharePicker(), nullptr);

  app_testkit::WriteFakeServiceConfig(home_);
  window->setRoomID(QString("123"));
  window->setUserID(QString("alice"));
  // Drops the alert of the first click, so the single alert counted below belongs to the second.
  alerts_.clear();
  QTest::mousePress(window->ui()->shareButton, Qt::LeftButton);
  QTest::mouseRelease(window->ui()->shareButton, Qt::LeftButton);
  // The room 123 and the user alice become parts of the stream name. The same text must appear in
  // the alert and, after the copy action, on the clipboard.
  const QString url = "http://play.example.test/live/1400000001_123_alice_main.flv";
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].message, "混流地址");
  EXPECT_EQ(alerts_[0].informative, url);
  ASSERT_NE(window->sharePicker(), nullptr);
  const auto actions = window->sharePicker()->actions();
  ASSERT_FALSE(actions.isEmpty());
  EXPECT_EQ(actions.first()->text(), "复制");
  EXPECT_FALSE(actions.first()->icon().isNull());
  actions.first()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), url);
  window->sharePicker()->hide();
}

TEST_F(SettingsTest, MusicSlidersMoveTogetherAndPlayUsesTheSoundBesideTheProgram) {
  auto window = Open();
  window->ui()->BGMVolumeSlider->setValue(35);
  EXPECT_EQ(window->ui()->BGMPublishVolumeSlider->value(), 35);
  EXPECT_EQ(window->ui()->BGMPlayoutVolumeSlider->value(), 35);
  // Moving the main slider carries the other two along without sending the publish volume,
  // although a direct change of that slider does send it.
  EXPECT_FALSE(engine_->Called("setBGMPublishVolume:35"));
  (window->ui()->playBGMButton)->click();
  // Looks at the last four calls, since opening the window logged others before them. The three
  // volumes must be set before the music starts.
  EXPECT_EQ(engine_->Calls().mid(engine_->Calls().size() - 4),
            (QStringList{"setBGMVolume:35", "setBGMPublishVolume:35", "setBGMPlayoutVolume:35", "playBGM:bgm_demo.mp3"}));
}

// A click on the groove and the keys move a slider without dragging it: the
// value still has to be stored and sent.
TEST_F(SettingsTest, SlidersSendEveryChangeOfValueNotOnlyDrags) {
  auto window = Open();
  struct Case {
    const char* name;
    QSlider* slider;
    QString call;  // the engine call that carries the value
    // A function of the value, because how far a key or a click moves the slider depends on its
    // page step and the widget style.
    std::function<QString(int)> expected;
  };
  const Case cases[] = {
      {"bitrate", window->ui()->bitrateSlider, "setVideoEncoderParam:",
       [](int v) { return QString("setVideoEncoderParam:62/15/%1/0").arg(v); }},
      {"music publish", window->ui()->BGMPublishVolumeSlider, "setBGMPublishVolume:",
       [](int v) { return QString("setBGMPublishVolume:%1").arg(v); }},
      {"music playout", window->ui()->BGMPlayoutVolumeSlider, "setBGMPlayoutVolume:",
       [](int v) { return QString("setBGMPlayoutVolume:%1").arg(v); }},
  };
  for (const Case& c : cases) {
    // A slider takes keys and clicks properly only while visible, so the tabs are tried in turn
    // until its view is shown.
    for (unsigned tab = 0; tab < 3 && !c.slider->isVisible(); ++tab) window->setTabIndex(tab);
    ASSERT_TRUE(c.slider->isVisible()) << c.name;
    // sliderMoved is emitted only while the handle is dragged, so a count of zero shows that the
    // engine calls came from the change of value.
    QSignalSpy drags(c.slider, &QSlider::sliderMoved);

    // Starting at the minimum leaves room for Page Up to raise the value. This move can itself log
    // a call, so the log is cleared after it.
    c.slider->setValue(c.slider->minimum());
    engine_->Clear();
    QTest::keyClick(c.slider, Qt::Key_PageUp);
    ASSERT_GT(c.slider->value(), c.slider->minimum()) << c.name;
    EXPECT_EQ(engine_->Last(c.call), c.expected(c.slider->value())) << c.name << " after a key";

    const int before = c.slider->value();
    engine_->Clear();
    // The far end of the groove, away from the handle.
    const QPoint end = c.slider->orientation() == Qt::Horizontal
                           ? QPoint(c.slider->width() - 3, c.slider->height() / 2)
                           : QPoint(c.slider->width() / 2, 3);
    QTest::mouseClick(c.slider, Qt::LeftButton, {}, end);
    // If the click left the value alone, the comparison below would prove nothing.
    ASSERT_NE(c.slider->value(), before) << c.name;
    EXPECT_EQ(engine_->Last(c.call), c.expected(c.slider->value())) << c.name << " after a click on the groove";
    EXPECT_EQ(drags.count(), 0) << c.name;
  }
  // The bitrate case ran first, so its value must also have survived the changes to the music
  // sliders.
  EXPECT_EQ(Self::bitrate(), window->ui()->bitrateSlider->value());
  EXPECT_EQ(window->ui()->bitrateLabel->text(), QString("%1kbps").arg(Self::bitrate()));
}

}  // namespace qumo_setting_window_controller_test
