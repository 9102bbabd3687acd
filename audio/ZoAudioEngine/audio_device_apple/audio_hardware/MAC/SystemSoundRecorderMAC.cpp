/*
 * Records what the system plays by making the loopback driver's virtual device the default output
 * and capturing from its input side. OpenCapture switches the default output and then starts an
 * input-only unit; CloseCapture stops the unit and then puts the real output back. The real output
 * is kept in the object and also in the user defaults, so that a later recorder's constructor can
 * repair a default left on the virtual device. While the virtual device is selected, a new default
 * output is remembered as the one to restore and the virtual device is selected again. A rate
 * change of the virtual device only renews the unit.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/SystemSoundRecorderMAC.h"

#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareProperty.h"
#include "basic/utils/zog_logger.h"
#include "platform/UserDefaults.h"

namespace zomirel::audio {

namespace {

constexpr char kRecorderLogTag[] = "AudioEngine:Device";
constexpr int32_t kFullVolumePercent = 100;

// Whether the mute state of the default output was saved before the virtual
// device was selected; process-wide, as the installer's status report is.
std::atomic<bool> g_mute_state_saved{false};

const char* ResultText(bool ok) { return ok ? "OK" : "FAIL"; }
std::string StatusText(int32_t status) { return status == 0 ? "OK" : std::to_string(status); }

// Both tests are needed: the virtual check keeps out a real device with the same name, and the
// name check keeps out other virtual devices. The name is compared as a prefix, so an entry with
// extra text after the driver's name matches too.
bool IsVirtualDriverEntry(const Hardware& hardware) {
  if (hardware.IsInvalid() || !hardware.IsVirtual()) return false;
  const std::string name = platform::audiohw::kLoopbackDriverDeviceName;
  return hardware.name.compare(0, name.size(), name) == 0;
}

}  // namespace

SystemSoundRecorderMAC::SystemSoundRecorderMAC() {
  // The repair comes first, so that the default read next is the real output whenever the repair
  // worked. If the default is still the virtual device, it is not saved as the output to go back
  // to.
  RepairDefaultOutput();
  const Hardware current = Hardware::DefaultOutputHardware();
  if (!IsVirtualDriverEntry(current)) saved_default_output_ = current;
}

SystemSoundRecorderMAC::~SystemSoundRecorderMAC() {
  // Stops the unit but does not restore the default output; that is CloseCapture's work. Without
  // it, the stored name and id remain for the next recorder's constructor.
  if (unit_) unit_->Stop();
}

// Looks the device up afresh on each call instead of keeping an id that may go stale. When the
// driver is absent the result is an empty Hardware, which callers must test with IsInvalid.
Hardware SystemSoundRecorderMAC::FindVirtualHardware(uint32_t scope) {
  std::vector<uint32_t> ids;
  GetDeviceList(&ids);
  for (uint32_t id : ids) {
    const Hardware entry = Hardware::MakeHardware(id, scope);
    if (IsVirtualDriverEntry(entry)) return entry;
  }
  return {};
}

void SystemSoundRecorderMAC::RepairDefaultOutput() {
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  if (!defaults.Has(kSavedOutputNameKey)) return;
  const std::string name = defaults.GetString(kSavedOutputNameKey);
  const uint32_t saved_id = defaults.GetUInt32(kSavedOutputIdKey);
  // A stored name alone doesn't prove that a restore was missed, because
  // OnSystemOutputDeviceChanged stores one even while nothing is selected. The default is
  // therefore changed only if it still is the virtual device.
  if (IsVirtualDriverEntry(Hardware::DefaultOutputHardware())) {
    // Ids need not survive a restart of the audio system: the name decides,
    // the old id only breaks a tie.
    std::vector<uint32_t> ids;
    GetDeviceList(&ids);
    Hardware found;
    for (uint32_t id : ids) {
      const Hardware entry = Hardware::MakeOutputHardware(id);
      if (entry.IsInvalid() || entry.name != name || IsVirtualDriverEntry(entry)) continue;
      // The first device with the right name is taken, and a later one replaces it only if it has
      // the old id. With same-named devices 40, 52 and 61 and saved id 52, 40 is taken, 52
      // replaces it and 61 is passed over.
      if (found.IsInvalid() || id == saved_id) found = entry;
    }
    const int32_t status = found.IsInvalid() ? -1 : SetDefaultOutputDevice(found.id);
    ZOC_LOGI("%s RepairDefaultOutput name=%s result=%s", kRecorderLogTag, name.c_str(), StatusText(status).c_str());
  }
  // Removed whether or not the repair worked, so it is tried once per stored output.
  defaults.Remove(kSavedOutputNameKey);
  defaults.Remove(kSavedOutputIdKey);
}

// The member serves DeselectVirtualDevice in this run; the stored copy serves RepairDefaultOutput
// if the process ends before the output is put back.
void SystemSoundRecorderMAC::RememberRealOutput(const Hardware& output) {
  saved_default_output_ = output;
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  defaults.SetString(kSavedOutputNameKey, output.name);
  defaults.SetUInt32(kSavedOutputIdKey, output.id);
}

void SystemSoundRecorderMAC::ForgetRealOutput() {
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  defaults.Remove(kSavedOutputNameKey);
  defaults.Remove(kSavedOutputIdKey);
}

DeviceErrorApple SystemSoundRecorderMAC::OpenCapture() {
  if (!SelectVirtualDevice()) {
    DeviceErrorApple error;
    error.error_code = -1;
    error.message = "select virtual device failed";
    return error;
  }
  // If this fails, the virtual device is still the default output, and CloseCapture is needed to
  // put the real one back.
  DeviceErrorApple result = OpenCaptureInternal();
  if (result.error_code != 0) ZOC_LOGI("%s OpenCapture %s", kRecorderLogTag, result.Description().c_str());
  return result;
}

DeviceErrorApple SystemSoundRecorderMAC::OpenCaptureInternal() {
  const Hardware input = FindVirtualHardware(platform::audiohw::kScopeInput);
  if (input.IsInvalid()) {
    ZOC_LOGI("%s OpenCaptureInternal error device is not invalid", kRecorderLogTag);
    DeviceErrorApple error;
    error.error_code = -1;
    error.message = "invalid hardware";
    return error;
  }
  // This method also reopens a running capture, so the old unit must go first. If the new unit
  // then fails to start, unit_ stays empty and opened_ stays false.
  if (unit_) {
    unit_->Stop();
    unit_.reset();
    opened_ = false;
  }
  AudioUnitConfig config;
  config.use_voice_processing = false;
  config.enable_input = true;
  config.enable_output = false;
  // The unit runs at the device's own rate, and OnVirtualDeviceSampleRateChanged later compares
  // the device against this stored value.
  config.format = {input.NominalSampleRate(), 2, 16};
  config.hardware = input;
  auto unit = std::make_unique<AudioUnitWrapper>(config);
  // The callbacks are in place before the first cycle can run.
  unit->SetCaptureDataCallback(capture_data_callback_.load());
  unit->SetEventCallback(this);
  DeviceErrorApple result = unit->Start();
  if (result.error_code != 0) return result;
  unit_ = std::move(unit);
  opened_ = true;
  ZOC_LOGI("%s OpenCaptureInternal OK", kRecorderLogTag);
  return {};
}

DeviceErrorApple SystemSoundRecorderMAC::CloseCapture() {
  if (unit_) {
    unit_->Stop();
    unit_.reset();
  }
  opened_ = false;
  // The unit is already gone here, so an error from this method means that the output was not
  // restored, not that capture is still running.
  if (!DeselectVirtualDevice()) {
    DeviceErrorApple error;
    error.error_code = -1;
    error.message = "deselect virtual device failed";
    return error;
  }
  return {};
}

bool SystemSoundRecorderMAC::SelectVirtualDevice() {
  ZOC_LOGI("%s SelectVirtualDevice: called", kRecorderLogTag);
  const Hardware current = Hardware::DefaultOutputHardware();
  const Hardware virtual_output = FindVirtualHardware(platform::audiohw::kScopeOutput);
  if (virtual_output.IsInvalid()) {
    ZOC_LOGI("%s SelectVirtualDevice: virtual device is invalid id %d, %s", kRecorderLogTag,
             static_cast<int>(virtual_output.id), virtual_output.name.c_str());
    return false;
  }
  // The output to put back is the one in use now, not the one seen when
  // the recorder was made.
  if (!current.IsInvalid() && current.id != virtual_output.id) RememberRealOutput(current);
  // Done before the switch, so the device is also shown when the switch fails.
  // DeselectVirtualDevice hides it again even in that case.
  ShowVirtualDeviceInSystemPanel(true);

  bool muted = false;
  const int32_t mute_status = Hardware::GetMute(current, &muted);
  ZOC_LOGI("%s SelectVirtualDevice: default device mute=%d result=%s", kRecorderLogTag, muted ? 1 : 0,
           StatusText(mute_status).c_str());
  bool volume_set = false;
  if (mute_status == 0 && muted) {
    // A mute that was already there when the state was saved, or that was never saved, is left on
    // the real output, and the virtual device is unmuted. If the saved state was unmuted but the
    // output now reads muted, the mute came in between and is lifted from the real output. Either
    // way the saved state is used up.
    if (!g_mute_state_saved.load() || saved_mute_) {
      g_mute_state_saved = false;
      Hardware::SetVolumePercent(virtual_output, kFullVolumePercent);
      const int32_t status = Hardware::SetMute(virtual_output, false);
      ZOC_LOGI("%s SelectVirtualDevice: set virtual device mute=0.result:%s", kRecorderLogTag,
               StatusText(status).c_str());
      volume_set = true;
    } else {
      const int32_t status = Hardware::SetMute(current, false);
      ZOC_LOGI("%s SelectVirtualDevice: set default device mute=0.result:%s", kRecorderLogTag,
               StatusText(status).c_str());
      g_mute_state_saved = false;
    }
  } else {
    // Reached when the real output is unmuted or its mute can't be read. The virtual device may
    // still be muted from before, which has to be cleared.
    bool virtual_muted = false;
    if (Hardware::GetMute(virtual_output, &virtual_muted) == 0 && virtual_muted) {
      const int32_t status = Hardware::SetMute(virtual_output, false);
      ZOC_LOGI("%s SelectVirtualDevice: set virtual device mute=0. result:%s", kRecorderLogTag,
               StatusText(status).c_str());
    }
  }
  // The virtual device ends at 100 percent on every path; volume_set only avoids setting it twice.
  if (!volume_set) Hardware::SetVolumePercent(virtual_output, kFullVolumePercent);
  const int32_t status = SetDefaultOutputDevice(virtual_output.id);
  ZOC_LOGI("%s SetDefaultOutputDevice id=%d, name=%s, result=%s", kRecorderLogTag,
           static_cast<int>(virtual_output.id), virtual_output.name.c_str(), StatusText(status).c_str());
  const bool ok = status == 0;
  // Selected only once the switch happened: a failed one leaves nothing to
  // undo at the end.
  if (ok) virtual_selected_ = true;
  ZOC_LOGI("%s SelectVirtualDevice: %s", kRecorderLogTag, ResultText(ok));
  return ok;
}

bool SystemSoundRecorderMAC::DeselectVirtualDevice() {
  if (!virtual_selected_) {
    ZOC_LOGI("%s DeselectVirtualDevice driver is not running", kRecorderLogTag);
    ShowVirtualDeviceInSystemPanel(false);
    return true;
  }
  // Cleared before the default output changes. OnSystemOutputDeviceChanged would otherwise take
  // the switch back for a user's choice and select the virtual device again.
  virtual_selected_ = false;
  ShowVirtualDeviceInSystemPanel(false);
  if (saved_default_output_.IsInvalid() || !saved_default_output_.IsAlive()) {
    ZOC_LOGI("%s DeselectVirtualDevice failed: virtual device is not alive", kRecorderLogTag);
    return false;
  }
  const int32_t status = SetDefaultOutputDevice(saved_default_output_.id);
  ZOC_LOGI("%s SetDefaultOutputDevice id=%d, name=%s, result=%s", kRecorderLogTag,
           static_cast<int>(saved_default_output_.id), saved_default_output_.name.c_str(),
           StatusText(status).c_str());
  // The stored name and id are kept on failure, so the next recorder can still try the repair.
  if (status != 0) return false;
  ForgetRealOutput();
  return true;
}

// Has to run before SelectVirtualDevice, while the default is still the real output; afterwards it
// would read the virtual device's mute.
void SystemSoundRecorderMAC::SaveMuteStateBeforeSetVirtualDevice() {
  bool muted = false;
  const int32_t status = Hardware::GetMute(Hardware::DefaultOutputHardware(), &muted);
  saved_mute_ = muted;
  ZOC_LOGI("%s SaveMuteStateBeforeSetVirtualDevice get device mute=%s result=%s", kRecorderLogTag,
           muted ? "YES" : "NO", StatusText(status).c_str());
  g_mute_state_saved = true;
}

void SystemSoundRecorderMAC::ShowVirtualDeviceInSystemPanel(bool show) {
  const Hardware input = FindVirtualHardware(platform::audiohw::kScopeInput);
  if (input.IsInvalid() || !input.IsAlive()) {
    ZOC_LOGI("%s ShowVirtualDeviceInDeviceList error device is not alive", kRecorderLogTag);
    return;
  }
  const double value = show ? 1.0 : 0.0;
  // The driver is told to show or hide through its nominal sample rate property, which normally
  // takes one double. Here two equal doubles are written, {1.0, 1.0} to show and {0.0, 0.0} to
  // hide, so the value is a command and not a rate.
  const double command[2] = {value, value};
  const platform::audiohw::Status status = platform::audiohw::SetPropertyData(
      input.id, {platform::audiohw::kPropertyNominalSampleRate, platform::audiohw::kScopeGlobal, 0},
      sizeof command, command);
  ZOC_LOGI("%s ShowVirtualDeviceInDeviceList set show=%d, result=%s ", kRecorderLogTag, show ? 1 : 0,
           StatusText(status).c_str());
}

void SystemSoundRecorderMAC::OnSystemOutputDeviceChanged() {
  ZOC_LOGI("%s OnSystemOutputDeviceChanged", kRecorderLogTag);
  const Hardware current = Hardware::DefaultOutputHardware();
  const Hardware virtual_output = FindVirtualHardware(platform::audiohw::kScopeOutput);
  // The recorder's own switch to the virtual device ends here; without this return it would be
  // remembered as the real output.
  if (current.IsInvalid() || current.id == virtual_output.id) return;
  RememberRealOutput(current);
  if (!virtual_selected_) return;
  // If the user picks a headset during capture, it has just been remembered, the virtual device
  // becomes the default again and the unit is rebuilt. CloseCapture then goes back to the headset.
  if (!SelectVirtualDevice()) return;
  const DeviceErrorApple result = OpenCaptureInternal();
  if (result.error_code != 0) {
    ZOC_LOGI("%s OnSystemOutputDeviceChanged opencapture %s", kRecorderLogTag, result.Description().c_str());
  }
}

void SystemSoundRecorderMAC::OnVirtualDeviceSampleRateChanged() {
  if (!unit_ || !unit_->IsRunning()) return;
  const Hardware input = FindVirtualHardware(platform::audiohw::kScopeInput);
  if (input.NominalSampleRate() == unit_->config().format.sample_rate) return;
  // The default output is already on the virtual device, so only the unit is renewed, without
  // going through OpenCapture.
  const DeviceErrorApple result = OpenCaptureInternal();
  if (result.error_code != 0) {
    ZOC_LOGI("%s OnVirtualDeviceSampleRateChanged opencapture %s", kRecorderLogTag, result.Description().c_str());
  }
}

bool SystemSoundRecorderMAC::GetVirtualOutputVolume(int32_t* percent) {
  const Hardware output = FindVirtualHardware(platform::audiohw::kScopeOutput);
  return Hardware::GetVolumePercent(output, percent) == 0;
}

void SystemSoundRecorderMAC::OnAudioUnitEvent(const DeviceErrorApple& event) {
  // The pointer is loaded once, so it can't turn null between the test and the call. It is not
  // owned, so the callback object must outlive any event in progress.
  if (auto* callback = event_callback_.load()) callback->notifyAudioUnitEvent(event);
}

void SystemSoundRecorderMAC::OnAudioUnitError(const DeviceErrorApple& error) {
  if (auto* callback = event_callback_.load()) callback->notifyAudioUnitError(error);
}

}  // namespace zomirel::audio
