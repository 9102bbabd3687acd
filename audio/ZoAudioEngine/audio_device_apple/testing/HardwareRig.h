// The device layer's tests on either backend: the same standard device set,
// scripted through one interface, on the virtual backend (manual clock) or
// on null sinks and sources of a private PulseAudio server. A test asks the
// rig for what only a scripted backend can do (failing renders, stepped
// cycles, any rate) and skips that part where the rig answers false.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "platform/audiohw/PulseAudioBackend.h"
#include "tests/support/PulseAudioServer.h"

namespace zomirel::audio::device_testing {

// Lets one test body run against two audio backends. The parameterised fixture builds a backend in
// SetUp, installs it for the process while keeping the one it replaced, fills it with the same six
// devices and hands the test a rig to work through. One rig passes each call straight to the
// virtual backend; the other turns a device request into a server module and finds the resulting
// device by that module's number. TearDown puts the earlier backend back if SetUp got as far as
// replacing it.
class HardwareRig {
 public:
  virtual ~HardwareRig() = default;
  virtual platform::audiohw::ObjectId AddDevice(const platform::audiohw::VirtualDeviceSpec& spec) = 0;
  virtual bool RemoveDevice(platform::audiohw::ObjectId device) = 0;
  virtual bool SetDefaultOutputDevice(platform::audiohw::ObjectId device) = 0;
  // False where the backend cannot give the device that rate.
  virtual bool SetNominalSampleRate(platform::audiohw::ObjectId device, double rate) = 0;
  // False where the backend cannot script failures or step cycles.
  virtual bool FailInputRenders(platform::audiohw::ObjectId device, platform::audiohw::Status status,
                                uint32_t renders) = 0;
  virtual bool AdvanceCycles(uint32_t cycles) = 0;
  virtual size_t running_units() const = 0;
};

// Plain forwarding, so each return value is the virtual backend's own answer.
class VirtualRig final : public HardwareRig {
 public:
  explicit VirtualRig(std::shared_ptr<platform::audiohw::VirtualAudioBackend> backend) : backend_(std::move(backend)) {}
  platform::audiohw::ObjectId AddDevice(const platform::audiohw::VirtualDeviceSpec& spec) override {
    return backend_->AddDevice(spec);
  }
  bool RemoveDevice(platform::audiohw::ObjectId device) override { return backend_->RemoveDevice(device); }
  bool SetDefaultOutputDevice(platform::audiohw::ObjectId device) override {
    return backend_->SetDefaultOutputDevice(device);
  }
  bool SetNominalSampleRate(platform::audiohw::ObjectId device, double rate) override {
    return backend_->SetNominalSampleRate(device, rate);
  }
  bool FailInputRenders(platform::audiohw::ObjectId device, platform::audiohw::Status status,
                        uint32_t renders) override {
    return backend_->FailInputRenders(device, status, renders);
  }
  bool AdvanceCycles(uint32_t cycles) override { return backend_->AdvanceCycles(cycles); }
  size_t running_units() const override { return backend_->running_units(); }

 private:
  // The same object that SetUp installs for the process, so what the rig changes is what the code
  // under test sees.
  std::shared_ptr<platform::audiohw::VirtualAudioBackend> backend_;
};

// Devices with both directions are null sinks whose monitor is their input
// (virtual, no bus); input-only devices are null sources; output-only
// devices are null sinks with the bus their transport type names, so their
// monitors are not offered.
class PulseRig final : public HardwareRig {
 public:
  explicit PulseRig(std::shared_ptr<platform::audiohw::PulseAudioBackend> backend) : backend_(std::move(backend)) {}

  platform::audiohw::ObjectId AddDevice(const platform::audiohw::VirtualDeviceSpec& spec) override {
    namespace hw = platform::audiohw;
    // The counter keeps names apart within one server: the first device is qumo_rig_1, the second
    // qumo_rig_2. The display name goes into the description instead, since it holds spaces.
    const std::string name = "qumo_rig_" + std::to_string(++made_);
    // Without the quotes a space in the display name would end the value early when the arguments
    // are parsed.
    const std::string description = "\"" + spec.name + "\"";
    uint32_t module;
    if (spec.output_channels == 0) {
      module = backend_->LoadModule("module-null-source", "source_name=" + name + " rate=48000 channels=" +
                                                              std::to_string(spec.input_channels) +
                                                              " description=" + description);
    } else {
      // A sink takes its channel count from the outputs alone; the inputs matter here only as zero
      // or not. The headset, with 1 in and 2 out, becomes a stereo sink whose monitor serves as
      // its input.
      std::string properties = "device.description=" + description;
      // The bus goes to output-only devices: the built-in output (0 in, 2 out) gets pci, while the
      // headset gets no bus although its transport is USB.
      if (spec.input_channels == 0 && spec.transport_type == hw::kTransportBuiltIn) properties += " device.bus=pci";
      if (spec.input_channels == 0 && spec.transport_type == hw::kTransportUsb) properties += " device.bus=usb";
      // Single quotes hold the whole property list together as one argument, for example
      // sink_properties='device.description="Virtual Built-in Output" device.bus=pci'.
      module = backend_->LoadModule("module-null-sink", "sink_name=" + name + " rate=48000 channels=" +
                                                            std::to_string(spec.output_channels) +
                                                            " sink_properties='" + properties + "'");
    }
    // Loading returns a module number, not a device id, so the new device is the one that lists
    // this module among its own. Zero is returned when no device does.
    for (hw::ObjectId id : backend_->devices()) {
      for (uint32_t m : backend_->ModulesOfDevice(id)) {
        if (m == module) return id;
      }
    }
    return 0;
  }
  bool RemoveDevice(platform::audiohw::ObjectId device) override {
    const std::vector<uint32_t> modules = backend_->ModulesOfDevice(device);
    // A device without modules gives false, as nothing can be unloaded for it.
    bool ok = !modules.empty();
    // The unload stands before the && so that one failure does not keep the remaining modules from
    // being unloaded.
    for (uint32_t m : modules) ok = backend_->UnloadModule(m) && ok;
    return ok;
  }
  bool SetDefaultOutputDevice(platform::audiohw::ObjectId device) override {
    namespace hw = platform::audiohw;
    // The value travels as untyped bytes, so the size passed has to be that of the id variable
    // itself.
    return backend_->SetPropertyData(hw::kSystemObject, {hw::kPropertyDefaultOutputDevice, hw::kScopeGlobal, 0},
                                      sizeof device, &device) == hw::kStatusOk;
  }
  // Not part of the common interface: SetUp calls it on the concrete rig, before the rig is stored
  // as a HardwareRig.
  bool SetDefaultInputDevice(platform::audiohw::ObjectId device) {
    namespace hw = platform::audiohw;
    return backend_->SetPropertyData(hw::kSystemObject, {hw::kPropertyDefaultInputDevice, hw::kScopeGlobal, 0},
                                      sizeof device, &device) == hw::kStatusOk;
  }
  // A server sets a device's rate itself, not on request.
  bool SetNominalSampleRate(platform::audiohw::ObjectId, double) override { return false; }
  bool FailInputRenders(platform::audiohw::ObjectId, platform::audiohw::Status, uint32_t) override { return false; }
  bool AdvanceCycles(uint32_t) override { return false; }
  size_t running_units() const override { return backend_->running_units(); }

 private:
  std::shared_ptr<platform::audiohw::PulseAudioBackend> backend_;
  // Only goes up, so the name of a removed device is not used again by a later one.
  int made_ = 0;
};

// Parameter: "virtual" or "pulse". The pulse runs skip, saying why, where
// no private server can start.
class HardwareRigTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    namespace hw = platform::audiohw;
    if (GetParam() == "virtual") {
      auto backend = std::make_shared<hw::VirtualAudioBackend>(hw::VirtualClock::kManual);
      previous_ = hw::InstallBackend(backend);
      installed_ = true;
      devices_ = backend->AddStandardDevices();
      backend_ = std::make_unique<VirtualRig>(backend);
    } else {
      server_ = std::make_unique<zomirel::test::PulseAudioServer>();
      // Leaves SetUp before a backend is installed. The test body does not run, but gtest still
      // calls TearDown.
      if (!server_->started()) GTEST_SKIP() << "no private PulseAudio server could start: " << server_->failure();
      auto backend = std::make_shared<hw::PulseAudioBackend>(server_->address());
      ASSERT_TRUE(backend->connected());
      previous_ = hw::InstallBackend(backend);
      installed_ = true;
      auto rig = std::make_unique<PulseRig>(backend);
      // The two numbers are input and output channels in that order: 1, 0 is a mono microphone and
      // 0, 2 a stereo output.
      devices_.built_in_microphone = rig->AddDevice({"Virtual Built-in Microphone", hw::kTransportBuiltIn, 1, 0});
      devices_.built_in_output = rig->AddDevice({"Virtual Built-in Output", hw::kTransportBuiltIn, 0, 2});
      devices_.headset = rig->AddDevice({"Virtual USB Headset", hw::kTransportUsb, 1, 2});
      devices_.usb_microphone = rig->AddDevice({"Virtual USB Microphone", hw::kTransportUsb, 1, 0});
      devices_.no_main_volume_output =
          rig->AddDevice({"Virtual Speaker Without Main Volume", hw::kTransportUsb, 0, 2});
      devices_.loopback = rig->AddDevice({hw::kLoopbackDriverDeviceName, hw::kTransportVirtual, 2, 2});
      // Chosen explicitly, because a PulseAudio server otherwise picks its default source and sink
      // by itself.
      ASSERT_TRUE(rig->SetDefaultInputDevice(devices_.built_in_microphone));
      ASSERT_TRUE(rig->SetDefaultOutputDevice(devices_.built_in_output));
      backend_ = std::move(rig);
    }
    AudioEventDispatcher::GetInstance()->AddCallback(events_);
  }
  void TearDown() override {
    AudioEventDispatcher::GetInstance()->RemoveCallback(events_);
    // The flag is needed because previous_ is also null when SetUp stopped before installing;
    // restoring then would replace a backend this test never touched.
    if (installed_) platform::audiohw::InstallBackend(previous_);
  }

  zomirel::test::ScopedTestHome home_;
  // Declared before the rig, so it is destroyed after it: the rig lets go of its backend while the
  // server object still exists.
  std::unique_ptr<zomirel::test::PulseAudioServer> server_;
  std::unique_ptr<HardwareRig> backend_;
  std::shared_ptr<platform::audiohw::AudioBackend> previous_;
  bool installed_ = false;
  platform::audiohw::StandardVirtualDevices devices_;
  std::shared_ptr<AudioEventRecorder> events_ = std::make_shared<AudioEventRecorder>();
};

// Ends the test names with "virtual" or "pulse" where gtest would put the parameter's index.
inline std::string BackendTestName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace zomirel::audio::device_testing
