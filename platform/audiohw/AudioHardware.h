// The audio hardware object model that the device layer talks to: a system
// object listing devices, devices with properties in a scope, property
// listeners delivered on the caller's queue, and I/O units that bind to one
// device and run the owner's callback on an I/O thread of their own.
//
// The calls below go to the installed backend (AudioBackend.h). Without one
// installed, the first call installs the backend the configuration names
// (AudioBackendConfig.h); with no configuration the system has no devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zomirel::platform {
class DispatchQueue;
}

namespace zomirel::platform::audiohw {

using ObjectId = uint32_t;
// 0 is success; every failure has a value of its own, listed below.
using Status = int32_t;

// Four characters as one number, the first in the most significant byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

inline constexpr ObjectId kObjectUnknown = 0;
inline constexpr ObjectId kSystemObject = 1;

// Property selectors.
inline constexpr uint32_t kPropertyDevices = FourCC("dev#");
inline constexpr uint32_t kPropertyDefaultInputDevice = FourCC("dIn ");
inline constexpr uint32_t kPropertyDefaultOutputDevice = FourCC("dOut");
inline constexpr uint32_t kPropertyName = FourCC("name");
inline constexpr uint32_t kPropertyDataSource = FourCC("ssrc");
inline constexpr uint32_t kPropertyTransportType = FourCC("tran");
inline constexpr uint32_t kPropertyStreamConfiguration = FourCC("slay");
inline constexpr uint32_t kPropertyNominalSampleRate = FourCC("nsrt");
inline constexpr uint32_t kPropertyDeviceIsAlive = FourCC("livn");
inline constexpr uint32_t kPropertyVolumeScalar = FourCC("volm");
inline constexpr uint32_t kPropertyMute = FourCC("mute");

// Scopes.
inline constexpr uint32_t kScopeGlobal = FourCC("glob");
inline constexpr uint32_t kScopeInput = FourCC("inpt");
inline constexpr uint32_t kScopeOutput = FourCC("outp");
inline constexpr uint32_t kElementMain = 0;

// Transport types and data sources.
inline constexpr uint32_t kTransportBuiltIn = FourCC("bltn");
inline constexpr uint32_t kTransportVirtual = FourCC("virt");
inline constexpr uint32_t kTransportUsb = FourCC("usb ");
inline constexpr uint32_t kTransportBluetooth = FourCC("blue");
inline constexpr uint32_t kDataSourceExternalMic = FourCC("emic");
inline constexpr uint32_t kDataSourceHeadphones = FourCC("hdpn");
inline constexpr uint32_t kDataSourceInternalMic = FourCC("imic");
inline constexpr uint32_t kDataSourceInternalSpeaker = FourCC("ispk");

// Statuses. Property and object errors are four-character codes; unit errors
// are negative.
inline constexpr Status kStatusOk = 0;
inline constexpr Status kStatusUnknownProperty = static_cast<Status>(FourCC("who?"));
inline constexpr Status kStatusBadObject = static_cast<Status>(FourCC("!obj"));
inline constexpr Status kStatusBadDevice = static_cast<Status>(FourCC("!dev"));
inline constexpr Status kStatusBadPropertySize = static_cast<Status>(FourCC("!siz"));
inline constexpr Status kStatusIllegalOperation = static_cast<Status>(FourCC("nope"));
inline constexpr Status kStatusUnsupportedOperation = static_cast<Status>(FourCC("unop"));
inline constexpr Status kStatusBadParameter = -50;
inline constexpr Status kStatusUnitInvalidProperty = -10879;
inline constexpr Status kStatusUnitInvalidParameter = -10878;
inline constexpr Status kStatusUnitInvalidElement = -10877;
inline constexpr Status kStatusUnitNoConnection = -10876;
inline constexpr Status kStatusUnitFormatNotSupported = -10868;
inline constexpr Status kStatusUnitUninitialized = -10867;
inline constexpr Status kStatusUnitInvalidScope = -10866;
inline constexpr Status kStatusUnitCannotDoInCurrentContext = -10863;
inline constexpr Status kStatusUnitInvalidUnit = -10849;
inline constexpr Status kStatusUnitNoDevice = -10851;

struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kScopeGlobal;
  uint32_t element = kElementMain;
};

// A listener is identified by the block object itself: removing takes the
// same pointer that adding was given.
using PropertyListener = std::function<void(ObjectId object, const std::vector<PropertyAddress>& addresses)>;
using PropertyListenerBlock = std::shared_ptr<const PropertyListener>;

bool HasProperty(ObjectId object, const PropertyAddress& address);
Status IsPropertySettable(ObjectId object, const PropertyAddress& address, bool* settable);
Status GetPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size);
// `io_size` holds the room in `data` and comes back as the bytes written.
Status GetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* io_size, void* data);
Status SetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t size, const void* data);
// The block runs on `queue` whenever the property changes; both must be given.
Status AddPropertyListener(ObjectId object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                           PropertyListenerBlock block);
Status RemovePropertyListener(ObjectId object, const PropertyAddress& address,
                              const std::shared_ptr<DispatchQueue>& queue, const PropertyListenerBlock& block);

// Buffers: "slay" answers one AudioBuffer per stream with its channel count
// (no data); units hand callbacks a list whose buffers hold samples.
struct AudioBuffer {
  uint32_t number_channels = 0;
  uint32_t data_byte_size = 0;
  void* data = nullptr;
};
struct AudioBufferList {
  uint32_t number_buffers = 0;
  AudioBuffer buffers[1];
};
constexpr size_t AudioBufferListSize(uint32_t buffers) {
  return offsetof(AudioBufferList, buffers) + sizeof(AudioBuffer) * (buffers == 0 ? 1 : buffers);
}

// PCM stream description.
inline constexpr uint32_t kFormatLinearPcm = FourCC("lpcm");
inline constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;
struct StreamDescription {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
  uint32_t reserved = 0;
};

// Units.
inline constexpr uint32_t kUnitTypeOutput = FourCC("auou");
inline constexpr uint32_t kUnitSubTypeHalOutput = FourCC("ahal");
inline constexpr uint32_t kUnitSubTypeVoiceProcessingIo = FourCC("vpio");
inline constexpr uint32_t kUnitManufacturerSystem = FourCC("appl");

// Unit property ids and scopes.
inline constexpr uint32_t kUnitPropertyStreamFormat = 8;
inline constexpr uint32_t kUnitPropertySetRenderCallback = 23;
inline constexpr uint32_t kUnitPropertyCurrentDevice = 2000;
inline constexpr uint32_t kUnitPropertyEnableIo = 2003;
inline constexpr uint32_t kUnitPropertySetInputCallback = 2005;
inline constexpr uint32_t kUnitScopeGlobal = 0;
inline constexpr uint32_t kUnitScopeInput = 1;
inline constexpr uint32_t kUnitScopeOutput = 2;
inline constexpr uint32_t kInputBus = 1;
inline constexpr uint32_t kOutputBus = 0;

struct ComponentDescription {
  uint32_t type = 0;
  uint32_t sub_type = 0;
  uint32_t manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flags_mask = 0;
};

struct AudioTimeStamp {
  double sample_time = 0;
  uint64_t host_time_nanos = 0;
};

// Called on the unit's I/O thread. For the input callback `io_data` is null
// and the callee pulls the input with UnitRender.
using RenderProc = Status (*)(void* ref_con, uint32_t* action_flags, const AudioTimeStamp* time_stamp,
                              uint32_t bus, uint32_t frames, AudioBufferList* io_data);
struct RenderCallback {
  RenderProc proc = nullptr;
  void* ref_con = nullptr;
};

class UnitInstance;
using AudioComponent = const void*;
using Unit = UnitInstance*;

// Null when no unit of that description exists (the voice-processing unit
// never does here).
AudioComponent FindNextComponent(AudioComponent after, const ComponentDescription& description);
Status NewUnitInstance(AudioComponent component, Unit* out);
Status DisposeUnit(Unit unit);
Status UnitSetProperty(Unit unit, uint32_t property, uint32_t scope, uint32_t element, const void* data,
                       uint32_t size);
Status UnitInitialize(Unit unit);
Status UnitUninitialize(Unit unit);
// Starts the unit's I/O thread.
Status UnitStart(Unit unit);
// Returns once no callback of the unit runs, or from within a callback once
// the unit will not call back again.
Status UnitStop(Unit unit);
// Pulls `frames` of input (bus 1) into `io_data` in the stream format set on
// bus 1's output scope. Only valid from within the unit's callback.
Status UnitRender(Unit unit, uint32_t* action_flags, const AudioTimeStamp* time_stamp, uint32_t bus,
                  uint32_t frames, AudioBufferList* io_data);

// The loopback driver's device: its name is fixed by the driver.
inline constexpr char kLoopbackDriverDeviceName[] = "Qumo Audio Device";
// The loopback driver as the installed bundle describes it.
struct LoopbackDriverSpec {
  bool installed = false;
  double sample_rate = 48000;
  uint32_t channels = 2;
};
// The driver's device takes a write of this size to its "nsrt" property as
// the command to show (two doubles, both 1.0) or hide (both 0.0) itself.
inline constexpr uint32_t kLoopbackShowCommandSize = 2 * sizeof(double);

// The installed backend makes or removes the loopback driver's device; its
// "dev#" listeners hear the change.
Status RescanLoopbackDriver(const LoopbackDriverSpec& spec);

}  // namespace zomirel::platform::audiohw
