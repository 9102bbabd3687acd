/*
 * Holds the demo's settings in one process-wide store and gives them a window that edits them and
 * passes them to the engine. loadSettings fills the store from the user defaults; the constructor
 * reads the store to set up the widgets, so loading has to come first for saved values to appear.
 * User actions change the store and, for video and QoS, push the whole parameter set to the
 * engine. Closing the window writes the store back if saving is on. The resolution, bitrate and
 * frame rate lists are fixed tables addressed by the index of the matching pop-up.
 */
#include "QumoSettingWindowController.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QListWidgetItem>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "QumoAlert.h"
#include "QumoDemoDefaults.h"
#include "QumoDemoServiceConfig.h"
#include "ui_QumoSettingWindowController.h"

namespace {

// These initial values repeat the registered defaults in kSettingKeys, so the accessors give the
// same answers before loadSettings has run as after it with nothing stored. A change to one has to
// be made in the other.
struct SettingValues {
  bool shouldSaveToDefaults = true;
  int64_t scene = 0;
  bool showVolume = true;
  bool isAudience = false;
  int64_t resolutionMode = 0;
  int64_t mixMode = 0;
  int32_t fps = 15;
  int64_t resolution = 62;
  int32_t bitrate = 500;
  int64_t qosPreference = 1;
  int64_t qosControlMode = 1;
  bool pushDoubleStream = false;
  bool playSmallStream = false;
};

SettingValues& Values() {
  static SettingValues values;
  return values;
}

using Self = QumoSettingWindowController;

// Each persisted key with its registered default and the class accessors it
// is read into and written back from.
struct SettingKey {
  const char* key;
  int64_t registered;
  int64_t (*get)();
  void (*set)(int64_t);
};

// A new setting needs a row here and a larger array size. A size above the number of rows would
// leave entries with null function pointers, which loadSettings would call.
const std::array<SettingKey, 13> kSettingKeys = {{
    {"Qumo_ShouldSaveToDefaults", 1, [] { return int64_t{Self::shouldSaveToDefaults()}; },
     [](int64_t v) { Self::setShouldSaveToDefaults(v != 0); }},
    {"Qumo_Scene", 0, [] { return Self::scene(); }, [](int64_t v) { Self::setScene(v); }},
    {"Qumo_ShowVolume", 1, [] { return int64_t{Self::showVolume()}; }, [](int64_t v) { Self::setShowVolume(v != 0); }},
    {"Qumo_IsAudience", 0, [] { return int64_t{Self::isAudience()}; }, [](int64_t v) { Self::setIsAudience(v != 0); }},
    {"Qumo_ResolutionMode", 0, [] { return Self::resolutionMode(); }, [](int64_t v) { Self::setResolutionMode(v); }},
    {"Qumo_MixMode", 0, [] { return Self::mixMode(); }, [](int64_t v) { Self::setMixMode(v); }},
    {"Qumo_Fps", 15, [] { return int64_t{Self::fps()}; }, [](int64_t v) { Self::setFps(static_cast<int32_t>(v)); }},
    {"Qumo_Resolution", 62, [] { return Self::resolution(); }, [](int64_t v) { Self::setResolution(v); }},
    {"Qumo_Bitrate", 500, [] { return int64_t{Self::bitrate()}; },
     [](int64_t v) { Self::setBitrate(static_cast<int32_t>(v)); }},
    {"Qumo_QosPreference", 1, [] { return Self::qosPreference(); }, [](int64_t v) { Self::setQosPreference(v); }},
    {"Qumo_QosControlMode", 1, [] { return Self::qosControlMode(); }, [](int64_t v) { Self::setQosControlMode(v); }},
    {"Qumo_PushDoubleStream", 0, [] { return int64_t{Self::pushDoubleStream()}; },
     [](int64_t v) { Self::setPushDoubleStream(v != 0); }},
    {"Qumo_PlaySmallStream", 0, [] { return int64_t{Self::playSmallStream()}; },
     [](int64_t v) { Self::setPlaySmallStream(v != 0); }},
}};

const char kShouldSaveKey[] = "Qumo_ShouldSaveToDefaults";

// Row order is shared with kResolutionLabels and the resolution pop-up: index 5 is code 62,
// 640x480, with 250 to 1000 kbps. Moving a row in one table alone would pair a label with another
// row's code and bounds.
const std::array<QumoSettingBitrateTable, 8> kBitrateRows = {{
    {3, 150, 40, 120, 10},
    {104, 250, 80, 240, 10},
    {56, 300, 100, 300, 10},
    {7, 400, 200, 1000, 10},
    {108, 500, 200, 1000, 10},
    {62, 600, 250, 1000, 50},
    {110, 800, 400, 1600, 50},
    {112, 1150, 500, 2000, 50},
}};

const std::array<const char*, 8> kResolutionLabels = {"160x160", "320x180", "320x240", "480x480",
                                                      "640x360", "640x480", "960x540", "1280x720"};

const std::array<int32_t, 3> kFpsChoices = {15, 20, 24};

// The row number becomes the tab index, so this order has to match the cases in configureTabs.
const struct {
  const char* title;
  const char* image;
} kSidebarRows[] = {{"常规设置", ":/images/settings_general.png"},
                    {"视频设置", ":/images/settings_video.png"},
                    {"声音设置", ":/images/settings_audio.png"}};

// Beside the program: the engine opens the sounds by path.
QString SoundPath(const char* name) { return QCoreApplication::applicationDirPath() + "/" + name; }

}  // namespace

// ---- class-level store ----

bool Self::shouldSaveToDefaults() { return Values().shouldSaveToDefaults; }
void Self::setShouldSaveToDefaults(bool value) { Values().shouldSaveToDefaults = value; }
int64_t Self::scene() { return Values().scene; }
void Self::setScene(int64_t value) { Values().scene = value; }
bool Self::showVolume() { return Values().showVolume; }
void Self::setShowVolume(bool value) { Values().showVolume = value; }
bool Self::isAudience() { return Values().isAudience; }
void Self::setIsAudience(bool value) { Values().isAudience = value; }
int64_t Self::resolutionMode() { return Values().resolutionMode; }
void Self::setResolutionMode(int64_t value) { Values().resolutionMode = value; }
int64_t Self::mixMode() { return Values().mixMode; }
void Self::setMixMode(int64_t value) { Values().mixMode = value; }
int32_t Self::fps() { return Values().fps; }
void Self::setFps(int32_t value) { Values().fps = value; }
int64_t Self::resolution() { return Values().resolution; }
void Self::setResolution(int64_t value) { Values().resolution = value; }
int32_t Self::bitrate() { return Values().bitrate; }
void Self::setBitrate(int32_t value) { Values().bitrate = value; }
int64_t Self::qosPreference() { return Values().qosPreference; }
void Self::setQosPreference(int64_t value) { Values().qosPreference = value; }
int64_t Self::qosControlMode() { return Values().qosControlMode; }
void Self::setQosControlMode(int64_t value) { Values().qosControlMode = value; }
bool Self::pushDoubleStream() { return Values().pushDoubleStream; }
void Self::setPushDoubleStream(bool value) { Values().pushDoubleStream = value; }
bool Self::playSmallStream() { return Values().playSmallStream; }
void Self::setPlaySmallStream(bool value) { Values().playSmallStream = value; }

// The defaults are registered before the first read, so a key that was never saved reads as its
// registered value, for example 15 for "Qumo_Fps".
void Self::loadSettings() {
  std::map<QString, QVariant> defaults;
  for (const auto& row : kSettingKeys) defaults[row.key] = QVariant::fromValue<qint64>(row.registered);
  auto& store = QumoDemoDefaults::standard();
  store.registerDefaults(defaults);
  for (const auto& row : kSettingKeys) row.set(store.integerForKey(row.key));
}

QList<QString> Self::registeredKeys() {
  QList<QString> keys;
  for (const auto& row : kSettingKeys) keys.append(row.key);
  return keys;
}

// One notifier serves all windows, just as the values do, so a listener connects once and hears of
// changes whichever window made them. The static owns it; callers must not delete it.
QumoSettingNotifier* Self::classNotifier() {
  static QumoSettingNotifier notifier;
  return &notifier;
}

const std::array<QumoSettingBitrateTable, 8>& Self::bitrateTable() { return kBitrateRows; }
const std::array<const char*, 8>& Self::resolutionLabels() { return kResolutionLabels; }

// An index outside the table, such as the -1 of a pop-up with nothing selected, gives 62, the code
// of 640x480.
int32_t Self::resolutionCodeForIndex(int index) {
  if (index < 0 || index > 7) return 62;
  return kBitrateRows[static_cast<size_t>(index)].resolution;
}

QString Self::labelForResolution(int64_t code) {
  for (size_t i = 0; i < kBitrateRows.size(); ++i) {
    if (kBitrateRows[i].resolution == code) return kResolutionLabels[i];
  }
  return QString();
}

int32_t Self::fpsForIndex(int index) {
  if (index < 0 || index > 2) return 0;
  return kFpsChoices[static_cast<size_t>(index)];
}

// ---- window ----

Self::QumoSettingWindowController(std::shared_ptr<QumoSettingEngine> engine, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::QumoSettingWindowController>()), engine_(std::move(engine)) {
  ui_->setupUi(this);
  setWindowFlag(Qt::Window);
  setUpWindow();
}

// Tells the queued meter callbacks that the window is going before ui_ is destroyed; QPointer
// alone is cleared in the base class destructors, later than ui_.
Self::~QumoSettingWindowController() { *alive_ = false; }

// Order matters within the groups: a widget gets its stored value first and its change signal is
// connected afterwards, so filling it in is not taken for a user's change.
void Self::setUpWindow() {
  for (const auto& row : kSidebarRows) {
    auto* item = new QListWidgetItem(QIcon(row.image), QString::fromUtf8(row.title));
    item->setData(Qt::UserRole, QString::fromLatin1(row.image));
    ui_->sidebarMenu->addItem(item);
  }
  // The list reports -1 when no row is current; cast to unsigned, that would become a huge tab
  // index.
  connect(ui_->sidebarMenu, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0) setTabIndex(static_cast<unsigned>(row));
  });

  // Scene.
  ui_->callSceneButton->setChecked(scene() != 1);
  ui_->liveSceneButton->setChecked(scene() == 1);
  ui_->roleBox->setVisible(scene() == 1);
  ui_->radioAnchor->setChecked(!isAudience());
  ui_->radioAudience->setChecked(isAudience());
  // clicked, unlike toggled, is not sent when code calls setChecked, so the handlers can set both
  // buttons without calling themselves.
  connect(ui_->callSceneButton, &QRadioButton::clicked, this, [this] { onSelectScene(0); });
  connect(ui_->liveSceneButton, &QRadioButton::clicked, this, [this] { onSelectScene(1); });
  connect(ui_->radioAnchor, &QRadioButton::clicked, this, [this] { onRoleBtnClicked(ui_->radioAnchor); });
  connect(ui_->radioAudience, &QRadioButton::clicked, this, [this] { onRoleBtnClicked(ui_->radioAudience); });

  ui_->showVolumeCheck->setChecked(showVolume());
  connect(ui_->showVolumeCheck, &QCheckBox::toggled, this, [](bool on) { setShowVolume(on); });
  ui_->mixModeItems->setCurrentIndex(static_cast<int>(mixMode()));
  connect(ui_->mixModeItems, &QComboBox::activated, this, [this](int index) { changeMixMode(index); });
  connect(ui_->shareButton, &QPushButton::pressed, this, [this] { onClickShowCloudMixURL(); });

  // Resolution mode.
  ui_->portraitResolutionBtn->setChecked(resolutionMode() != 0);
  ui_->landscapeResolutionBtn->setChecked(resolutionMode() == 0);
  connect(ui_->landscapeResolutionBtn, &QRadioButton::clicked, this, [this] { onSelectResolutionMode(0); });
  connect(ui_->portraitResolutionBtn, &QRadioButton::clicked, this, [this] { onSelectResolutionMode(1); });

  fillDevices();
  connect(ui_->cameraItems, &QComboBox::activated, this, [this](int i) { onSelectDevice(QumoDeviceKind::camera, i); });
  connect(ui_->micItems, &QComboBox::activated, this, [this](int i) { onSelectDevice(QumoDeviceKind::mic, i); });
  connect(ui_->speakerItems, &QComboBox::activated, this,
          [this](int i) { onSelectDevice(QumoDeviceKind::speaker, i); });

  // Resolution and bitrate.
  for (const char* label : kResolutionLabels) ui_->resolutionItems->addItem(label);
  const int resolutionIndex = ui_->resolutionItems->findText(labelForResolution(resolution()));
  // A stored code with no label leaves the list on 640x480, the default.
  ui_->resolutionItems->setCurrentIndex(resolutionIndex >= 0 ? resolutionIndex : 5);
  const auto& row = kBitrateRows[static_cast<size_t>(ui_->resolutionItems->currentIndex())];
  ui_->bitrateSlider->setRange(row.minBitrate, row.maxBitrate);
  // The pop-up's index must be set by now, because setBitrateValue takes its bounds from it. A
  // stored 500 with 160x160 is cut to 120, and the store gets the 120 too.
  setBitrateValue(bitrate());
  connect(ui_->resolutionItems, &QComboBox::activated, this, [this](int i) { onSelectResolution(i); });
  // Every change of value a user makes counts: a drag, a click on the
  // groove, the keys or the wheel. Changes made here block the signal.
  connect(ui_->bitrateSlider, &QSlider::valueChanged, this, [this](int v) { onSelectBitrate(v); });

  for (int32_t fpsChoice : kFpsChoices) ui_->fpsItems->addItem(QString("%1fps").arg(fpsChoice));
  // A stored rate that is not offered gives index -1: the pop-up shows nothing selected and fps()
  // keeps its value.
  ui_->fpsItems->setCurrentIndex(ui_->fpsItems->findText(QString("%1fps").arg(fps())));
  connect(ui_->fpsItems, &QComboBox::activated, this, [this](int i) { onSelectFps(i); });

  ui_->micVolumeSlider->setValue(engine_->deviceVolume(QumoDeviceKind::mic));
  ui_->speakerVolumeSlider->setValue(engine_->deviceVolume(QumoDeviceKind::speaker));
  connect(ui_->micVolumeSlider, &QSlider::valueChanged, this,
          [this](int v) { engine_->setDeviceVolume(QumoDeviceKind::mic, v); });
  connect(ui_->speakerVolumeSlider, &QSlider::valueChanged, this,
          [this](int v) { engine_->setDeviceVolume(QumoDeviceKind::speaker, v); });

  // QoS.
  ui_->smoothBtn->setChecked(qosPreference() == 1);
  ui_->clearBtn->setChecked(qosPreference() != 1);
  ui_->cloudBtn->setChecked(qosControlMode() != 0);
  ui_->clientBtn->setChecked(qosControlMode() == 0);
  connect(ui_->smoothBtn, &QRadioButton::clicked, this, [this] { setQosPreference(1); pushQosParam(); });
  connect(ui_->clearBtn, &QRadioButton::clicked, this, [this] { setQosPreference(2); pushQosParam(); });
  connect(ui_->clientBtn, &QRadioButton::clicked, this, [this] { setQosControlMode(0); pushQosParam(); });
  connect(ui_->cloudBtn, &QRadioButton::clicked, this, [this] { setQosControlMode(1); pushQosParam(); });

  ui_->pushDoubleStreamCheck->setChecked(pushDoubleStream());
  ui_->playSmallStreamCheck->setChecked(playSmallStream());
  connect(ui_->pushDoubleStreamCheck, &QCheckBox::clicked, this, [this](bool on) { changePushDoubleStream(on); });
  connect(ui_->playSmallStreamCheck, &QCheckBox::clicked, this, [this](bool on) { changePlaySmallStream(on); });

  // Device tests and music.
  connect(ui_->micTestButton, &QPushButton::clicked, this, [this](bool on) { onClickMicTest(on); });
  connect(ui_->speakerTestButton, &QPushButton::clicked, this, [this](bool on) { onClickSpeakerTest(on); });
  connect(ui_->playBGMButton, &QPushButton::clicked, this, [this] { onPlayBGM(); });
  connect(ui_->stopBGMButton, &QPushButton::clicked, this, [this] { engine_->stopBGM(); });
  connect(ui_->BGMVolumeSlider, &QSlider::valueChanged, this, [this](int v) { onSetBGMVolume(v); });
  connect(ui_->BGMPublishVolumeSlider, &QSlider::valueChanged, this,
          [this](int v) { engine_->setBGMPublishVolume(v); });
  connect(ui_->BGMPlayoutVolumeSlider, &QSlider::valueChanged, this,
          [this](int v) { engine_->setBGMPlayoutVolume(v); });

  // Called directly because setTabIndex returns early for the tab that is already current.
  configureTabs();
}

// Devices compare by id alone, so two with the same name stay apart. If the engine's current
// device is not listed, the first row is shown but not chosen in the engine; an empty list shows
// no selection.
void Self::fillDevices() {
  const struct {
    QumoDeviceKind kind;
    QComboBox* items;
  } lists[] = {{QumoDeviceKind::camera, ui_->cameraItems},
               {QumoDeviceKind::mic, ui_->micItems},
               {QumoDeviceKind::speaker, ui_->speakerItems}};
  for (const auto& list : lists) {
    const auto devices = engine_->devices(list.kind);
    for (const auto& device : devices) list.items->addItem(device.deviceName);
    const auto current = engine_->currentDevice(list.kind);
    auto it = std::find(devices.begin(), devices.end(), current);
    list.items->setCurrentIndex(devices.empty() ? -1 : it == devices.end() ? 0 : static_cast<int>(it - devices.begin()));
  }
}

// The index is stored before configureTabs runs. setCurrentRow in there can signal back into this
// method, and the early return ends that loop.
void Self::setTabIndex(unsigned tabIndex) {
  if (tabIndex == tabIndex_) return;
  tabIndex_ = tabIndex;
  configureTabs();
}

// Hides the three pages, then shows one and stops the tests that do not belong to it. The camera
// preview starts with the video tab, while microphone and speaker tests survive only on the audio
// tab, where their buttons start them. An index above 2 shows no page and stops all three tests.
void Self::configureTabs() {
  ui_->generalSettingView->hide();
  ui_->videoSettingView->hide();
  ui_->audioSettingView->hide();
  auto stopMicAndSpeaker = [this] {
    onClickMicTest(false);
    onClickSpeakerTest(false);
  };
  switch (tabIndex_) {
    case 0:
      engine_->stopCameraDeviceTest();
      stopMicAndSpeaker();
      ui_->generalSettingView->show();
      break;
    case 1:
      stopMicAndSpeaker();
      engine_->startCameraDeviceTest(ui_->cameraPreview);
      ui_->videoSettingView->show();
      ui_->sidebarMenu->setCurrentRow(1);
      break;
    case 2:
      engine_->stopCameraDeviceTest();
      ui_->audioSettingView->show();
      ui_->sidebarMenu->setCurrentRow(2);
      break;
    default:
      engine_->stopCameraDeviceTest();
      stopMicAndSpeaker();
      break;
  }
}

// The video settings are sent again each time, and the volumes are read again because they may
// have changed outside this window. A slider that moves here passes its new value back to the
// engine through its valueChanged connection.
void Self::showWindow() {
  show();
  raise();
  activateWindow();
  pushVideoConfig();
  ui_->micVolumeSlider->setValue(engine_->deviceVolume(QumoDeviceKind::mic));
  ui_->speakerVolumeSlider->setValue(engine_->deviceVolume(QumoDeviceKind::speaker));
}

// setMixMode alone changes the store silently; this also tells the listeners, even when the value
// is the same as before.
void Self::changeMixMode(int64_t value) {
  setMixMode(value);
  emit classNotifier()->mixModeChanged(value);
}

void Self::changeIsAudience(bool value) {
  setIsAudience(value);
  emit classNotifier()->isAudienceChanged(value);
}

void Self::changePushDoubleStream(bool value) {
  setPushDoubleStream(value);
  pushVideoConfig();
}

void Self::changePlaySmallStream(bool value) {
  setPlaySmallStream(value);
  pushVideoConfig();
}

void Self::onSelectScene(int tag) {
  setScene(tag);
  ui_->callSceneButton->setChecked(tag == 0);
  ui_->liveSceneButton->setChecked(tag == 1);
  if (tag == 1) {
    // The anchor radio is shown on; the stored role changes only on a click.
    ui_->roleBox->show();
    ui_->radioAnchor->setChecked(true);
    ui_->radioAudience->setChecked(false);
  } else {
    ui_->roleBox->hide();
  }
}

void Self::onRoleBtnClicked(QObject* sender) {
  if (sender == ui_->radioAnchor) {
    ui_->radioAnchor->setChecked(true);
    ui_->radioAudience->setChecked(false);
    changeIsAudience(false);
  } else if (sender == ui_->radioAudience) {
    ui_->radioAudience->setChecked(true);
    ui_->radioAnchor->setChecked(false);
    changeIsAudience(true);
  }
}

void Self::onSelectResolutionMode(int tag) {
  // The buttons are set before the early return, so they are right even when the choice is not new
  // and nothing is pushed.
  ui_->landscapeResolutionBtn->setChecked(tag == 0);
  ui_->portraitResolutionBtn->setChecked(tag == 1);
  if (tag == resolutionMode()) return;
  setResolutionMode(tag);
  pushVideoConfig();
}

void Self::onSelectDevice(QumoDeviceKind kind, int index) {
  const auto devices = engine_->devices(kind);
  // The list may have changed since the pop-up was filled.
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return;
  engine_->setCurrentDevice(kind, devices[static_cast<size_t>(index)].deviceId);
}

// Clamps to the bounds of the resolution shown in the pop-up, then gives slider, label and store
// the same number: 1000 under 320x180 becomes 240 in all three. Nothing is sent to the engine; a
// caller that needs that calls pushVideoConfig afterwards.
void Self::setBitrateValue(double value) {
  const auto& row = kBitrateRows[static_cast<size_t>(std::clamp(ui_->resolutionItems->currentIndex(), 0, 7))];
  value = std::max(value, static_cast<double>(row.minBitrate));
  value = std::min(value, static_cast<double>(row.maxBitrate));
  // Unblocked, a moved slider would run onSelectBitrate and push the settings an extra time,
  // before onSelectResolution has stored the new code.
  const QSignalBlocker quiet(ui_->bitrateSlider);
  ui_->bitrateSlider->setValue(static_cast<int>(value));
  ui_->bitrateLabel->setText(QString::asprintf("%.0lfkbps", value));
  setBitrate(static_cast<int32_t>(value));
}

// Expects the pop-up to show `index` already, as it does when activated fires: setBitrateValue and
// pushVideoConfig read the pop-up, not this argument. Going from 640x480 at 1000 kbps to 160x160
// sets the range 40 to 120 and ends at 120; going back then gives 250, the lower bound there, not
// the earlier 1000.
void Self::onSelectResolution(int index) {
  const auto& row = kBitrateRows[static_cast<size_t>(std::clamp(index, 0, 7))];
  // The slider keeps its value across the new bounds' clamping only through
  // setBitrateValue: read it first.
  const double current = ui_->bitrateSlider->value();
  {
    const QSignalBlocker quiet(ui_->bitrateSlider);
    ui_->bitrateSlider->setRange(row.minBitrate, row.maxBitrate);
  }
  setBitrateValue(current);
  setResolution(resolutionCodeForIndex(index));
  pushVideoConfig();
}

void Self::onSelectFps(int index) {
  setFps(fpsForIndex(index));
  pushVideoConfig();
}

void Self::onSelectBitrate(int value) {
  setBitrate(value);
  ui_->bitrateLabel->setText(QString("%1kbps").arg(value));
  pushVideoConfig();
}

// Sends the complete set each time, so a handler only has to update the store first. The
// resolution is read from the pop-up, not from resolution(), so a stored code without a label goes
// out as 640x480.
void Self::pushVideoConfig() {
  auto param = std::make_shared<zomirel::api::QumoVideoEncParam>();
  param->videoBitrate = bitrate();
  param->videoResolution = resolutionCodeForIndex(ui_->resolutionItems->currentIndex());
  param->videoFps = fps();
  param->resMode = resolutionMode();
  engine_->setVideoEncoderParam(param);
  if (pushDoubleStream()) {
    auto small = std::make_shared<zomirel::api::QumoVideoEncParam>();
    // The small stream has fixed numbers, 15 fps and 100 kbps among them, and shares only the
    // resolution mode with the main one.
    small->videoResolution = 50;
    small->videoFps = 15;
    small->videoBitrate = 100;
    small->resMode = resolutionMode();
    engine_->enableEncSmallVideoStream(true, small);
  } else {
    engine_->enableEncSmallVideoStream(false, nullptr);
  }
  engine_->setPriorRemoteVideoStreamType(playSmallStream() ? 1 : 0);
}

// Both values go together, so a click on either pair of buttons also resends the other pair's
// current choice.
void Self::pushQosParam() {
  auto param = std::make_shared<zomirel::api::QumoNetworkQosParam>();
  param->preference = qosPreference();
  param->controlMode = qosControlMode();
  engine_->setNetworkQosParam(param);
}

// configureTabs and writeBack call this with false whether or not a test is running, so the off
// branch has to work when nothing was started. Those calls do not come from the button, which is
// why its checked state is set here as well.
void Self::onClickMicTest(bool on) {
  if (on) {
    QPointer<QumoSettingWindowController> self(this);
    std::weak_ptr<bool> alive = alive_;
    // The post goes to the application object rather than to the window, because the window may be
    // destroyed while the engine thread is posting.
    engine_->startMicDeviceTest(300, [self, alive](int32_t volume) {
      // From an engine thread: the meter is set on the GUI thread, if the
      // window is still there.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [self, alive, volume] {
        auto still = alive.lock();
        if (!still || !*still || !self) return;
        // 0 to 100 becomes 0 to 10, cut downwards: 57 shows as 5.
        self->ui_->volumeMeter->setValue(volume / 10);
      }, Qt::QueuedConnection);
    });
    ui_->micTestButton->setChecked(true);
    ui_->micTestButton->setText("停止测试");
  } else {
    engine_->stopMicDeviceTest();
    ui_->volumeMeter->setValue(0);
    ui_->micTestButton->setChecked(false);
    ui_->micTestButton->setText("麦克风测试");
  }
}

void Self::onClickSpeakerTest(bool on) {
  if (on) {
    QPointer<QumoSettingWindowController> self(this);
    std::weak_ptr<bool> alive = alive_;
    engine_->startSpeakerDeviceTest(SoundPath("test.mp3"), [self, alive](int32_t volume, bool last) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), [self, alive, volume, last] {
        auto still = alive.lock();
        if (!still || !*still || !self) return;
        // The speaker test reports 0 to 255, not 0 to 100: 128 gives 5.02, shown as 5, and 255
        // gives 10.
        self->ui_->speakerVolumeMeter->setValue(static_cast<int>(volume / 255.0 * 10));
        if (last) self->ui_->speakerTestButton->setChecked(false);
      }, Qt::QueuedConnection);
    });
    ui_->speakerTestButton->setChecked(true);
  } else {
    engine_->stopSpeakerDeviceTest();
    ui_->speakerVolumeMeter->setValue(0);
    ui_->speakerTestButton->setChecked(false);
  }
}

void Self::onPlayBGM() {
  // The sliders report only changes, so values nobody touched may not have reached the engine yet;
  // all three are sent before the music starts.
  engine_->setBGMVolume(ui_->BGMVolumeSlider->value());
  engine_->setBGMPublishVolume(ui_->BGMPublishVolumeSlider->value());
  engine_->setBGMPlayoutVolume(ui_->BGMPlayoutVolumeSlider->value());
  engine_->playBGM(SoundPath("bgm_demo.mp3"));
}

// Only the overall volume reaches the engine here. After a move to 60 the other two sliders show
// 60 as well, and their values are sent by the next onPlayBGM or when they are moved by hand.
void Self::onSetBGMVolume(int value) {
  engine_->setBGMVolume(value);
  // The other two follow without calling the engine for them.
  const QSignalBlocker publish(ui_->BGMPublishVolumeSlider);
  const QSignalBlocker playout(ui_->BGMPlayoutVolumeSlider);
  ui_->BGMPublishVolumeSlider->setValue(value);
  ui_->BGMPlayoutVolumeSlider->setValue(value);
}

// Empty until both ids are set and both settings are present. App id 7, room 42 and user bob give
// the stream name 7_42_bob_main.
QString Self::cloudMixURL() const {
  if (!roomID_ || !userID_) return QString();
  const auto config = QumoDemoServiceConfig::Load();
  if (!config.sdkAppId || !config.livePlayHost) return QString();
  // The two-argument arg fills %2 and %3 in one pass, so a percent sequence inside the room or
  // user id is not taken for a place marker.
  const QString streamId = QString("%1_%2_%3_main").arg(*config.sdkAppId).arg(*roomID_, *userID_);
  return QString("http://%1/live/%2.flv").arg(*config.livePlayHost, streamId);
}

void Self::onClickShowCloudMixURL() {
  if (!roomID_ || !userID_) {
    QumoShowAlert(this, "请先进入房间");
    return;
  }
  const QString url = cloudMixURL();
  if (url.isEmpty()) {
    const auto config = QumoDemoServiceConfig::Load();
    // With both ids set, an empty URL means a missing setting; the app id is named first when both
    // are missing.
    QumoShowAlert(this, "缺少服务配置", !config.sdkAppId ? "demo.sdkAppId" : "demo.livePlayHost");
    return;
  }
  // The sharing picker, with the copy service first: it puts the URL on the
  // clipboard. It stays up beside the alert that follows.
  if (!sharePicker_) sharePicker_ = new QMenu(this);
  sharePicker_->clear();
  QAction* copy = sharePicker_->addAction(QIcon(":/images/copy.png"), "复制");
  // The URL is captured by value because the entry may be triggered after this method has
  // returned.
  connect(copy, &QAction::triggered, this, [url] {
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(url);
  });
  sharePicker_->popup(ui_->shareButton->mapToGlobal(QPoint(ui_->shareButton->width(), 0)));
  QumoShowAlert(this, "混流地址", url);
}

// The camera and microphone tests stop before the saving switch is looked at, so they end even
// when nothing is to be saved.
void Self::writeBack() {
  engine_->stopCameraDeviceTest();
  onClickMicTest(false);
  // The switch is read from the stored defaults, not from shouldSaveToDefaults(), so setting the
  // class value alone does not change what happens here. The loop below skips its key and leaves
  // it as stored.
  if (QumoDemoDefaults::standard().integerForKey(kShouldSaveKey) == 0) return;
  auto& store = QumoDemoDefaults::standard();
  for (const auto& row : kSettingKeys) {
    if (QString(row.key) == kShouldSaveKey) continue;
    store.setValue(row.key, QVariant::fromValue<qint64>(row.get()));
  }
  store.synchronize();
}

void Self::closeEvent(QCloseEvent* event) {
  writeBack();
  QWidget::closeEvent(event);
}
