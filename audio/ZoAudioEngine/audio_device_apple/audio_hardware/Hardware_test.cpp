/*
 * Checks the Hardware records, and the property functions beneath them, against the backend and
 * devices that the shared fixture provides. A test either changes a device through backend_ and
 * reads the effect through Hardware, or writes through Hardware and looks for the result in the
 * backend. Expected ids and counts build on what the fixture already holds.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareProperty.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"

namespace zomirel::audio {
namespace hardware_test {

namespace hw = platform::audiohw;

class HardwareTest : public device_testing::VirtualHardwareTest {};

TEST_F(HardwareTest, DescriptionNamesEveryFieldAndPrintsZeroBytesAsZero) {
  // Device ids are handed out in order: fill up to 73.
  while (backend_->devices().back() < 72) backend_->AddDevice({"Virtual Filler", hw::kTransportUsb, 0, 2});
  const hw::ObjectId mic = backend_->AddDevice({"NAME", hw::kTransportBuiltIn, 1, 0, hw::kDataSourceInternalMic});
  // The literal 73 in the expected text is only right if the filler loop stopped at 72, hence the
  // fatal check.
  ASSERT_EQ(mic, 73u);
  EXPECT_EQ(Hardware::MakeInputHardware(mic).Description(), "NAME 73 inpt imic bltn 48000");

  // No data source: four zero bytes.
  const Hardware usb = Hardware::MakeInputHardware(devices_.usb_microphone);
  // The code for USB ends in a space and the field separator follows it, which makes two spaces
  // before the rate.
  EXPECT_EQ(usb.Description(),
            "Virtual USB Microphone " + std::to_string(devices_.usb_microphone) + " inpt 0000 usb  48000");
  // 0x61 is 'a' and 0x62 is 'b'; the two zero bytes between them print as '0'.
  EXPECT_EQ(FourCCText(0x61000062), "a00b");
}

TEST_F(HardwareTest, MicOnlyDeviceHasOneEntryAndNoOutput) {
  const auto entries = Hardware::HardwareEntriesOfDevice(devices_.usb_microphone);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].IsInput());
  EXPECT_TRUE(Hardware::MakeOutputHardware(devices_.usb_microphone).IsInvalid());

  const auto headset = Hardware::HardwareEntriesOfDevice(devices_.headset);
  ASSERT_EQ(headset.size(), 2u);
  EXPECT_TRUE(headset[0].IsInput());
  EXPECT_TRUE(headset[1].IsOutput());
  EXPECT_EQ(headset[0].name, headset[1].name);
}

TEST_F(HardwareTest, DefaultsAndLiveness) {
  EXPECT_EQ(Hardware::DefaultInputHardware().id, devices_.built_in_microphone);
  EXPECT_EQ(Hardware::DefaultOutputHardware().id, devices_.built_in_output);
  const Hardware out = Hardware::MakeOutputHardware(devices_.built_in_output);
  EXPECT_TRUE(out.IsAlive());
  EXPECT_TRUE(out.IsBuiltIn());
  // The record was made while the device was alive, so a false answer now shows that IsAlive asks
  // the backend when called and keeps no copy.
  backend_->SetAlive(devices_.built_in_output, false);
  EXPECT_FALSE(out.IsAlive());
  EXPECT_TRUE(Hardware::MakeInputHardware(devices_.loopback).IsVirtual());
}

// Elements 1 and 2 are the two channels: (0.4 + 0.6) / 2 = 0.5, read as 50 percent.
TEST_F(HardwareTest, VolumeWithoutMainElementIsTheMeanOfTheChannels) {
  const Hardware out = Hardware::MakeOutputHardware(devices_.no_main_volume_output);
  backend_->SetVolumeScalar(out.id, hw::kScopeOutput, 1, 0.4f);
  backend_->SetVolumeScalar(out.id, hw::kScopeOutput, 2, 0.6f);
  // Starts outside 0..100, so a call that returned 0 without writing would show.
  int32_t percent = -1;
  EXPECT_EQ(Hardware::GetVolumePercent(out, &percent), 0);
  EXPECT_EQ(percent, 50);

  // Setting writes both channel elements.
  EXPECT_EQ(Hardware::SetVolumePercent(out, 30), 0);
  float left = 0, right = 0;
  backend_->GetVolumeScalar(out.id, hw::kScopeOutput, 1, &left);
  backend_->GetVolumeScalar(out.id, hw::kScopeOutput, 2, &right);
  EXPECT_FLOAT_EQ(left, 0.3f);
  EXPECT_FLOAT_EQ(right, 0.3f);
  EXPECT_EQ(Hardware::GetVolumePercent(out, &percent), 0);
  EXPECT_EQ(percent, 30);  // not 29: float rounding is allowed for
}

TEST_F(HardwareTest, VolumeZeroMutesAndFiftyUnmutes) {
  for (const Hardware& hardware : {Hardware::MakeInputHardware(devices_.built_in_microphone),
                                   Hardware::MakeOutputHardware(devices_.no_main_volume_output)}) {
    // The microphone is checked on its main element 0; the output has none, so its first channel
    // is looked at instead.
    const uint32_t element = hardware.IsInput() ? 0 : 1;
    bool muted = false;
    ASSERT_EQ(Hardware::SetVolumePercent(hardware, 0), 0);
    backend_->GetMuted(hardware.id, hardware.scope, element, &muted);
    EXPECT_TRUE(muted) << hardware.name;
    // For the output this also covers channel 2, since GetMute reports true only when both
    // channels are muted.
    EXPECT_EQ(Hardware::GetMute(hardware, &muted), 0);
    EXPECT_TRUE(muted);
    ASSERT_EQ(Hardware::SetVolumePercent(hardware, 50), 0);
    backend_->GetMuted(hardware.id, hardware.scope, element, &muted);
    EXPECT_FALSE(muted) << hardware.name;
    int32_t percent = 0;
    EXPECT_EQ(Hardware::GetVolumePercent(hardware, &percent), 0);
    EXPECT_EQ(percent, 50);
  }
}

TEST_F(HardwareTest, MuteWithoutMainElementNeedsBothChannels) {
  const Hardware out = Hardware::MakeOutputHardware(devices_.no_main_volume_output);
  backend_->SetMuted(out.id, hw::kScopeOutput, 1, true);
  // Starts as true, so the false below must have been written by GetMute.
  bool muted = true;
  EXPECT_EQ(Hardware::GetMute(out, &muted), 0);
  EXPECT_FALSE(muted);
  EXPECT_EQ(Hardware::SetMute(out, true), 0);
  EXPECT_EQ(Hardware::GetMute(out, &muted), 0);
  EXPECT_TRUE(muted);
}

TEST_F(HardwareTest, InvalidRecordsNeverReachTheBackend) {
  const Hardware none;
  int32_t percent = 7;
  bool muted = false;
  EXPECT_EQ(Hardware::SetVolumePercent(none, 50), -1);
  EXPECT_EQ(Hardware::GetVolumePercent(none, &percent), -1);
  EXPECT_EQ(percent, 7);
  EXPECT_EQ(Hardware::SetMute(none, true), -1);
  EXPECT_EQ(Hardware::GetMute(none, &muted), -1);
  EXPECT_EQ(none.NominalSampleRate(), 0);
  Hardware glob_scope = Hardware::MakeInputHardware(devices_.built_in_microphone);
  // A known id is not enough: a valid record also needs the input or output scope.
  glob_scope.scope = hw::kScopeGlobal;
  EXPECT_TRUE(glob_scope.IsInvalid());
  EXPECT_EQ(Hardware::SetVolumePercent(glob_scope, 50), -1);
}

TEST_F(HardwareTest, MoreThanSixtyFourDevicesAreListedCompletely) {
  for (int i = 0; i < 100; ++i) backend_->AddDevice({"Virtual Extra", hw::kTransportUsb, 1, 0});
  std::vector<uint32_t> ids;
  ASSERT_EQ(GetDeviceList(&ids), 0);
  EXPECT_EQ(ids, backend_->devices());
  // The fixture's six devices plus the hundred added above.
  EXPECT_EQ(ids.size(), 106u);
}

TEST_F(HardwareTest, CompanionPairs) {
  const Hardware mic = Hardware::MakeInputHardware(devices_.built_in_microphone);
  const Hardware speaker = Hardware::MakeOutputHardware(devices_.built_in_output);
  const Hardware headset_in = Hardware::MakeInputHardware(devices_.headset);
  const Hardware headset_out = Hardware::MakeOutputHardware(devices_.headset);
  const hw::ObjectId jack_in = backend_->AddDevice({"Virtual Jack In", hw::kTransportBuiltIn, 1, 0, hw::kDataSourceExternalMic});
  const hw::ObjectId jack_out =
      backend_->AddDevice({"Virtual Jack Out", hw::kTransportBuiltIn, 0, 2, 0, hw::kDataSourceHeadphones});
  const Hardware jack_mic = Hardware::MakeInputHardware(jack_in);
  const Hardware headphones = Hardware::MakeOutputHardware(jack_out);
  struct Case {
    // Held by reference, so each record must outlive the loop. The temporary Hardware() in the
    // last case does, because brace initialization of an aggregate extends its life to that of the
    // array.
    const Hardware& a;
    const Hardware& b;
    bool companion;
  } cases[] = {
      {mic, speaker, true},          {speaker, mic, true},       {headset_in, headset_out, true},
      {headset_out, headset_in, true}, {jack_mic, headphones, true}, {headphones, jack_mic, true},
      {mic, headphones, false},      {mic, headset_out, false},  {headset_in, headset_in, false},
      {mic, Hardware(), false},
  };
  // Each matching pair is tried in both orders. The built-in microphone does not pair with the
  // jack headphones although both are built-in, because their data sources do not belong together;
  // neither two inputs nor an empty record make a pair.
  for (const Case& c : cases) {
    EXPECT_EQ(Hardware::IsCompanion(c.a, c.b), c.companion) << c.a.Description() << " / " << c.b.Description();
  }
}

TEST_F(HardwareTest, UnknownDeviceIdGivesEmptyRecordAndBackendStatus) {
  EXPECT_TRUE(Hardware::MakeInputHardware(9999).IsInvalid());
  // The two readers treat their output differently for an unknown id: the alive flag is
  // overwritten with 0 and the backend's status comes back, while the name stays as it was and the
  // result is -1.
  uint32_t alive = 1;
  EXPECT_EQ(DeviceIsAlive(&alive, 9999, hw::kScopeInput), hw::kStatusBadDevice);
  EXPECT_EQ(alive, 0u);
  std::string name = "kept";
  EXPECT_EQ(GetDeviceName(&name, 9999, hw::kScopeGlobal), -1);
  EXPECT_EQ(name, "kept");
}

}  // namespace
}  // namespace zomirel::audio
