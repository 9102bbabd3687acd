/*
 * Runs one capture unit and one play unit on the active devices and rebuilds a unit when its
 * device or sample rate changes. Plug events, changes of the system defaults and explicit
 * selections all end in ChangeHardware, which swaps the active record and, if the unit is running,
 * has BuildUnit replace it. records_mutex_ guards the active records and the stored list but not
 * the unit pointers, so calls that start, stop or change units belong on one thread. The callback
 * pointers are atomic because a unit's I/O thread reads them too.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/HardwareManagerMAC.h"

#include <algorithm>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

namespace {

constexpr char kManagerLogTag[] = "AudioEngine:Device";
constexpr char kEventTag[] = "audio|Event|local|";
constexpr char kWarningTag[] = "audio|Warning|local|";

constexpr int32_t kEventCaptureUnitStarted = 2027;
constexpr int32_t kEventDeviceChanged = 2030;
constexpr int32_t kEventSampleRateChanged = 10031;
constexpr int32_t kWarningRestartCaptureFailed = 10052;
constexpr int32_t kWarningRestartPlayFailed = 10053;

// Compares ids alone, so the input and output entries of one device count as the same device.
bool ContainsId(const std::vector<Hardware>& list, uint32_t id) {
  return std::any_of(list.begin(), list.end(), [id](const Hardware& h) { return h.id == id; });
}

DeviceErrorApple Failure(int64_t code, const char* message) {
  DeviceErrorApple error;
  error.error_code = code;
  error.message = message;
  return error;
}

// Passes a platform status on as the error code, including the -1 that Hardware returns for an
// invalid record; 0 is success.
DeviceErrorApple StatusResult(int32_t status) {
  DeviceErrorApple result;
  result.error_code = status;
  return result;
}

}  // namespace

std::unique_ptr<HardwareManager> HardwareManager::Create() { return std::make_unique<HardwareManagerMAC>(); }

HardwareManagerMAC::HardwareManagerMAC()
    : tracker_(std::make_unique<DefaultHardwareTracker>(kLoopbackDeviceName)) {
  // The devices are queried and logged before the lock is taken, and the log must come before the
  // moves below, which empty these locals.
  std::vector<Hardware> list = tracker_->GetHardwareList();
  Hardware capture = tracker_->GetDefaultInputHardware();
  Hardware play = tracker_->GetDefaultOutputHardware();
  if (!list.empty()) {
    zof_logger_print(kZoLogInfo, __FILE__, __LINE__, __FUNCTION__, "%s orignal device list :", kManagerLogTag);
    for (const Hardware& entry : list) {
      const bool in_use = entry.id == capture.id || entry.id == play.id;
      zof_logger_print(kZoLogInfo, __FILE__, __LINE__, __FUNCTION__, in_use ? "%s [in use] %s" : "%s %s",
                       kManagerLogTag, entry.Description().c_str());
    }
  }
  std::lock_guard<std::mutex> lock(records_mutex_);
  hardware_list_ = std::move(list);
  active_capture_hardware_ = std::move(capture);
  active_play_hardware_ = std::move(play);
}

// The units are destroyed here, while the other members still exist, because the capture unit
// reports its events to this object.
HardwareManagerMAC::~HardwareManagerMAC() {
  tracker_.reset();
  play_unit_.reset();
  capture_unit_.reset();
}

// Returns a copy, so callers can query the device without holding the lock.
Hardware HardwareManagerMAC::ActiveHardware(bool capture) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return capture ? active_capture_hardware_ : active_play_hardware_;
}

// A unit whose start failed stays in its pointer, so a non-null unit alone does not mean that it
// is running.
bool HardwareManagerMAC::IsUnitRunning(bool capture) const {
  const auto& unit = capture ? capture_unit_ : play_unit_;
  return unit && unit->IsRunning();
}

std::vector<Hardware> HardwareManagerMAC::GetStoredHardwareList() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  return hardware_list_;
}

// Compares the stored list with a fresh one. With ids {1, 2} stored and {1, 2, 5} found, 5 is
// added and becomes the active device for each direction it has. A device with both directions
// appears twice in added or removed, so the owner is told once per entry.
void HardwareManagerMAC::OnHardwarePlugged() {
  std::vector<Hardware> new_list = tracker_->GetHardwareList();
  std::vector<Hardware> old_list = GetStoredHardwareList();
  std::vector<Hardware> removed, added;
  for (const Hardware& h : old_list) {
    if (!ContainsId(new_list, h.id)) removed.push_back(h);
  }
  for (const Hardware& h : new_list) {
    if (!ContainsId(old_list, h.id)) added.push_back(h);
  }
  // If either list is empty the active devices stay as they are; only the stored list and the
  // notifications follow.
  if (!old_list.empty() && !new_list.empty()) {
    // With nothing new, both directions go back to the defaults, whichever device was removed.
    // ChangeHardware ignores a device that is already active, so this restarts nothing needlessly.
    if (added.empty()) {
      ChangeCaptureHardware(tracker_->GetDefaultInputHardware());
      ChangePlayHardware(tracker_->GetDefaultOutputHardware());
    } else {
      // The first added entry of each direction wins. A new device with input only moves capture
      // and leaves play alone.
      auto input = std::find_if(added.begin(), added.end(), [](const Hardware& h) { return h.IsInput(); });
      if (input != added.end()) ChangeCaptureHardware(*input);
      auto output = std::find_if(added.begin(), added.end(), [](const Hardware& h) { return h.IsOutput(); });
      if (output != added.end()) ChangePlayHardware(*output);
    }
  }
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    hardware_list_ = new_list;
  }
  // Called after the lock is released, so the owner may ask for the active devices from inside a
  // notification without deadlock.
  if (HardwareManagerEventCallback* events = event_callback_.load()) {
    for (const Hardware& h : added) events->notifyHardwarePluggedIn(h);
    for (const Hardware& h : removed) events->notifyHardwarePluggedOut(h);
  }
}

// If the new default is the virtual device, the tracker answers with a substitute, so capture does
// not move onto it.
void HardwareManagerMAC::OnSystemSelectedCaptureHardwareChanged() {
  tracker_->OnDefaultInputChanged();
  ChangeCaptureHardware(tracker_->GetDefaultInputHardware());
}

void HardwareManagerMAC::OnSystemSelectedPlayHardwareChanged() {
  // Must come first, since it computes the flag tested next. Changes to or from the virtual device
  // leave the play device alone; only a change between two other devices moves it.
  tracker_->OnDefaultOutputChanged();
  if (!tracker_->IsVirtualOutputInvolved()) ChangePlayHardware(tracker_->GetDefaultOutputHardware());
}

// Only stored here: a unit receives the pointer when BuildUnit starts it, so a new callback does
// not reach a unit that is already running.
void HardwareManagerMAC::SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) {
  capture_data_callback_.store(callback);
}

void HardwareManagerMAC::SetPlayDataCallback(AudioUnitPlayDataCallback* callback) {
  play_data_callback_.store(callback);
}

void HardwareManagerMAC::SetEventCallback(HardwareManagerEventCallback* callback) { event_callback_.store(callback); }

// Succeeds at once when capture already runs. An empty active record is filled from the defaults
// first; if that gives nothing either, BuildUnit returns -1.
DeviceErrorApple HardwareManagerMAC::StartCapture() {
  if (IsUnitRunning(true)) return DeviceErrorApple();
  capture_paused_ = false;
  if (ActiveHardware(true).IsInvalid()) {
    Hardware fallback = tracker_->GetDefaultInputHardware();
    std::lock_guard<std::mutex> lock(records_mutex_);
    active_capture_hardware_ = std::move(fallback);
  }
  return BuildUnit(true);
}

DeviceErrorApple HardwareManagerMAC::StartPlay() {
  if (IsUnitRunning(false)) return DeviceErrorApple();
  if (ActiveHardware(false).IsInvalid()) {
    Hardware fallback = tracker_->GetDefaultOutputHardware();
    std::lock_guard<std::mutex> lock(records_mutex_);
    active_play_hardware_ = std::move(fallback);
  }
  return BuildUnit(false);
}

DeviceErrorApple HardwareManagerMAC::StopCapture() {
  // Clearing the flag keeps a later ResumeCapture from restarting capture that was stopped on
  // purpose.
  capture_paused_ = false;
  capture_unit_.reset();
  return DeviceErrorApple();
}

DeviceErrorApple HardwareManagerMAC::StopPlay() {
  play_unit_.reset();
  return DeviceErrorApple();
}

// Pausing destroys the unit, and the flag is what lets ResumeCapture build another. It is set only
// when capture was running, so pausing a stopped manager does not allow a resume to start it.
DeviceErrorApple HardwareManagerMAC::PauseCapture() {
  if (IsUnitRunning(true)) {
    capture_paused_ = true;
    capture_unit_.reset();
  }
  return DeviceErrorApple();
}

DeviceErrorApple HardwareManagerMAC::ResumeCapture() {
  if (capture_paused_ && !IsUnitRunning(true)) {
    capture_paused_ = false;
    // Builds on the active record of this moment, so a device change made during the pause takes
    // effect here.
    return BuildUnit(true);
  }
  return DeviceErrorApple();
}

void HardwareManagerMAC::SetSystemVolumeType(int32_t) {}

int32_t HardwareManagerMAC::GetHardwareState() { return 1; }

// Replaces the unit of one direction with a new one on the active device. It takes records_mutex_
// through ActiveHardware, so it must not be called with that lock held.
DeviceErrorApple HardwareManagerMAC::BuildUnit(bool capture) {
  const Hardware hardware = ActiveHardware(capture);
  if (hardware.IsInvalid()) return Failure(-1, "invalid hardware");
  std::unique_ptr<AudioUnitWrapper>& unit = capture ? capture_unit_ : play_unit_;
  // The old unit goes before the new one is made, so two units of one direction never exist
  // together.
  unit.reset();
  AudioUnitConfig config;
  config.use_voice_processing = false;
  config.enable_input = capture;
  config.enable_output = !capture;
  // Capture is mono and play is stereo, both at the device's current rate: at 48000 this gives
  // {48000, 1, 32} or {48000, 2, 32}. OnSampleRateChanged later compares against this stored rate.
  config.format = DataBasicDescription{hardware.NominalSampleRate(), capture ? 1 : 2, 32};
  config.hardware = hardware;
  unit = std::make_unique<AudioUnitWrapper>(config);
  DeviceErrorApple result = unit->Start();
  if (result.error_code != 0) return result;  // the failed unit stays, not running
  if (capture) {
    unit->SetCaptureDataCallback(capture_data_callback_.load());
    unit->SetEventCallback(this);
    // Sent after each successful capture start, so a rebuild for a new device or rate reports it
    // again.
    if (HardwareManagerEventCallback* events = event_callback_.load()) {
      DeviceErrorApple started;
      started.event_code = kEventCaptureUnitStarted;
      events->notifyAudioUnitEvent(started);
    }
  } else {
    unit->SetPlayDataCallback(play_data_callback_.load());
  }
  return DeviceErrorApple();
}

void HardwareManagerMAC::ChangeCaptureHardware(const Hardware& hardware) { ChangeHardware(true, hardware); }

void HardwareManagerMAC::ChangePlayHardware(const Hardware& hardware) { ChangeHardware(false, hardware); }

void HardwareManagerMAC::ChangeHardware(bool capture, const Hardware& hardware) {
  const char* changed = capture ? "AudioDevice: current capture device changed"
                                : "AudioDevice: current play device changed";
  // An invalid record is logged and dropped, which leaves the active device and its unit
  // untouched.
  if (hardware.IsInvalid()) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventDeviceChanged, kEventTag)
        << changed << " " << (capture ? "changed to invalid capture hardware" : "changed to invalid play hardware");
    return;
  }
  {
    // The block ends before BuildUnit, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(records_mutex_);
    Hardware& active = capture ? active_capture_hardware_ : active_play_hardware_;
    if (Hardware::IsSameHardware(active, hardware)) return;
    active = hardware;
  }
  // Without a running unit only the record changes; the next start or resume uses it, and the
  // owner is not notified.
  if (!IsUnitRunning(capture)) return;
  const std::unique_ptr<AudioUnitWrapper>& unit = capture ? capture_unit_ : play_unit_;
  // Composed before BuildUnit, which destroys the unit whose config names the old device.
  const std::string text = std::string(capture ? "from " : " from ") + unit->config().hardware.Description() +
                           " to " + hardware.Description();
  DeviceErrorApple result = BuildUnit(capture);
  if (result.error_code != 0) {
    // The active record keeps the new device after a failed restart, so the next start tries that
    // one.
    result.detail += text;
    AudioEventMessage(AudioEventMessage::kWarning, capture ? kWarningRestartCaptureFailed : kWarningRestartPlayFailed,
                      kWarningTag)
        << (capture ? "AudioDevice: restart capture device failed" : "AudioDevice: restart play device failed") << " "
        << result.Description();
    return;
  }
  AudioEventMessage(AudioEventMessage::kEvent, kEventDeviceChanged, kEventTag) << changed << " " << text;
  if (HardwareManagerEventCallback* events = event_callback_.load()) {
    if (capture) {
      events->notifyInUseCaptureHardwareChangedSuccessfully(hardware);
    } else {
      events->notifyInUsePlayHardwareChangedSuccessfully(hardware);
    }
  }
}

// Finds the other direction for a selected device: a headset's input yields the same headset's
// output if the stored list has it. Otherwise the default of the opposite direction is used.
Hardware HardwareManagerMAC::FindCompanionHardware(const Hardware& hardware) {
  for (const Hardware& entry : GetStoredHardwareList()) {
    if (Hardware::IsCompanion(hardware, entry)) return entry;
  }
  if (hardware.IsInput()) return tracker_->GetDefaultOutputHardware();
  if (hardware.IsOutput()) return tracker_->GetDefaultInputHardware();
  return Hardware();
}

// Selecting one direction moves the other to its companion as well. If no companion turns up,
// ChangeHardware drops the empty record and play stays where it is.
DeviceErrorApple HardwareManagerMAC::SelectCaptureHardware(const Hardware& hardware) {
  if (hardware.IsInvalid() || tracker_->IsVirtualHardware(hardware)) {
    return Failure(-1, "select invalid capture hardware");
  }
  ChangeCaptureHardware(hardware);
  ChangePlayHardware(FindCompanionHardware(hardware));
  return DeviceErrorApple();
}

DeviceErrorApple HardwareManagerMAC::SelectPlayHardware(const Hardware& hardware) {
  if (hardware.IsInvalid() || tracker_->IsVirtualHardware(hardware)) {
    return Failure(-1, "select invalid play hardware");
  }
  ChangePlayHardware(hardware);
  ChangeCaptureHardware(FindCompanionHardware(hardware));
  return DeviceErrorApple();
}

// The volume and mute calls act on the active device itself, whether or not a unit is running on
// it.
DeviceErrorApple HardwareManagerMAC::SetCaptureHardwareVolume(int32_t volume) {
  return StatusResult(Hardware::SetVolumePercent(ActiveHardware(true), volume));
}

DeviceErrorApple HardwareManagerMAC::GetCaptureHardwareVolume(int32_t* volume) {
  return StatusResult(Hardware::GetVolumePercent(ActiveHardware(true), volume));
}

DeviceErrorApple HardwareManagerMAC::SetCaptureHardwareMute(bool mute) {
  return StatusResult(Hardware::SetMute(ActiveHardware(true), mute));
}

DeviceErrorApple HardwareManagerMAC::GetCaptureHardwareMute(bool* mute) {
  return StatusResult(Hardware::GetMute(ActiveHardware(true), mute));
}

DeviceErrorApple HardwareManagerMAC::SetPlayHardwareVolume(int32_t volume) {
  return StatusResult(Hardware::SetVolumePercent(ActiveHardware(false), volume));
}

DeviceErrorApple HardwareManagerMAC::GetPlayHardwareVolume(int32_t* volume) {
  return StatusResult(Hardware::GetVolumePercent(ActiveHardware(false), volume));
}

DeviceErrorApple HardwareManagerMAC::SetPlayHardwareMute(bool mute) {
  return StatusResult(Hardware::SetMute(ActiveHardware(false), mute));
}

DeviceErrorApple HardwareManagerMAC::GetPlayHardwareMute(bool* mute) {
  return StatusResult(Hardware::GetMute(ActiveHardware(false), mute));
}

Hardware HardwareManagerMAC::GetActiveCaptureHardware() { return ActiveHardware(true); }

Hardware HardwareManagerMAC::GetActivePlayHardware() { return ActiveHardware(false); }

// Read afresh from the system, so it can be ahead of the stored list that OnHardwarePlugged last
// wrote.
std::vector<Hardware> HardwareManagerMAC::GetHardwareList() { return tracker_->GetHardwareList(); }

// Accepted without effect and reported as success.
DeviceErrorApple HardwareManagerMAC::SetPlayRoute(int32_t) { return DeviceErrorApple(); }

DeviceErrorApple HardwareManagerMAC::NotifyFirstData(bool) { return DeviceErrorApple(); }

std::string HardwareManagerMAC::GetCaptureHardwareDescription() { return ActiveHardware(true).Description(); }

std::string HardwareManagerMAC::GetPlayHardwareDescription() { return ActiveHardware(false).Description(); }

void HardwareManagerMAC::SetCaptureAndPlayDurationFactor(float) {}

bool HardwareManagerMAC::IsCapturePaused() { return capture_paused_.load(); }

// The return value has no room for an error, so a volume that cannot be read counts as 0.
int32_t HardwareManagerMAC::GetPlayHardwareVolumeValue() {
  int32_t volume = 0;
  return GetPlayHardwareVolume(&volume).error_code == 0 ? volume : 0;
}

int32_t HardwareManagerMAC::GetCaptureHardwareVolumeValue() {
  int32_t volume = 0;
  return GetCaptureHardwareVolume(&volume).error_code == 0 ? volume : 0;
}

void HardwareManagerMAC::OnCaptureHardwareSampleRateChanged(const Hardware& hardware) {
  OnSampleRateChanged(true, hardware);
}

void HardwareManagerMAC::OnPlayHardwareSampleRateChanged(const Hardware& hardware) {
  OnSampleRateChanged(false, hardware);
}

// Ignores devices other than the active one, and directions without a running unit, because the
// next build reads the rate anyway.
void HardwareManagerMAC::OnSampleRateChanged(bool capture, const Hardware& hardware) {
  if (hardware.id != ActiveHardware(capture).id || !IsUnitRunning(capture)) return;
  const std::unique_ptr<AudioUnitWrapper>& unit = capture ? capture_unit_ : play_unit_;
  const int32_t old_rate = unit->config().format.sample_rate;
  // A unit built at 48000 is rebuilt when the device reports 44100; a repeated notification then
  // finds equal rates and does nothing.
  if (hardware.NominalSampleRate() == old_rate) return;
  const std::string text =
      "old sample rate:" + std::to_string(old_rate) + ", hardware current info : " + hardware.Description();
  DeviceErrorApple result = BuildUnit(capture);
  if (result.error_code != 0) {
    result.detail += text;
    AudioEventMessage(AudioEventMessage::kWarning, capture ? kWarningRestartCaptureFailed : kWarningRestartPlayFailed,
                      kWarningTag)
        << (capture ? "AudioDevice: restart capture device failed" : "AudioDevice: restart play device failed") << " "
        << result.Description();
    return;
  }
  AudioEventMessage(AudioEventMessage::kEvent, kEventSampleRateChanged, kEventTag)
      << "AudioDevice: device sample rate changed" << " " << text;
}

// The pointer is loaded once, so the callback that was tested is the one called even if it is
// replaced meanwhile.
void HardwareManagerMAC::OnAudioUnitEvent(const DeviceErrorApple& event) {
  if (HardwareManagerEventCallback* events = event_callback_.load()) events->notifyAudioUnitEvent(event);
}

// Can run on a unit's I/O thread, so it touches nothing but the atomic callback pointer.
void HardwareManagerMAC::OnAudioUnitError(const DeviceErrorApple& error) {
  if (HardwareManagerEventCallback* events = event_callback_.load()) events->notifyAudioUnitError(error);
}

}  // namespace zomirel::audio
