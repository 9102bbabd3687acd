// How the sound server's objects become the devices of the audio hardware
// model, kept apart from the connection so that it is tested on fixtures.
//
// A card (its sinks and its sources that are not monitors) is one device; a
// sink or source without a card is a device of its own. A monitor source is
// offered only as the input of a virtual sink (one with no hardware bus: a
// null sink such as the loopback driver's device), never for a real sink.
// The name is the description (the card's for a card), so a headset has one
// name both ways. Ids start at a base above the system object, stay with a
// device while it is present and are never handed out again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::platform::audiohw {

inline constexpr uint32_t kPulseNoIndex = 0xFFFFFFFFu;

// What the mapping reads of the server's hardware descriptions.
struct PulseHardwareProperties {
  std::string bus;          // "device.bus": "pci", "usb", "bluetooth", ...
  std::string form_factor;  // "device.form_factor": "internal", "headset", ...
};

struct PulseCardInfo {
  uint32_t index = kPulseNoIndex;
  std::string name;
  std::string description;
  PulseHardwareProperties hardware;
};

// One sink or source as the server lists it.
struct PulseEndpointInfo {
  uint32_t index = kPulseNoIndex;
  std::string name;
  std::string description;
  uint32_t card = kPulseNoIndex;
  uint32_t monitor_of_sink = kPulseNoIndex;  // sources only
  uint32_t owner_module = kPulseNoIndex;
  PulseHardwareProperties hardware;
  uint32_t channels = 0;
  uint32_t rate = 0;
  std::vector<uint32_t> volumes;  // per channel, in the server's units (65536 = 100 %)
  bool muted = false;
  std::string active_port;        // empty: no ports
  int32_t active_port_type = 0;   // the server's port type
};

struct PulseServerSnapshot {
  std::vector<PulseCardInfo> cards;
  std::vector<PulseEndpointInfo> sinks;
  std::vector<PulseEndpointInfo> sources;
  std::string default_sink;
  std::string default_source;
};

// One direction of a device: the sink or source that streams bind to.
struct PulseDirection {
  bool present = false;
  bool is_sink = false;
  std::string endpoint;
  uint32_t endpoint_index = kPulseNoIndex;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t data_source = 0;
  std::vector<uint32_t> volumes;
  bool muted = false;
};

struct PulseDevice {
  ObjectId id = 0;
  std::string key;  // what identifies it across snapshots
  std::string name;
  uint32_t transport_type = 0;
  // The modules that made its sinks and sources (null sinks unload with them).
  std::vector<uint32_t> modules;
  PulseDirection input;
  PulseDirection output;

  const PulseDirection* Direction(uint32_t scope) const;
};

// Transport type of a device from its hardware properties; a device with
// neither a bus nor a form factor is virtual.
uint32_t PulseTransportType(const PulseHardwareProperties& hardware);
// Data source of a port: speaker, headphones, internal or external
// microphone; 0 when the port says nothing of the kind.
uint32_t PulseDataSource(bool is_sink, const std::string& port, int32_t port_type);
// Volume scalar of one channel (rounded to 1e-4 so that a scalar written
// comes back as written) and of a whole direction (the channels' mean,
// at most 1.0).
float PulseVolumeScalar(uint32_t volume);
float PulseMainVolumeScalar(const std::vector<uint32_t>& volumes);
uint32_t PulseVolumeFromScalar(float scalar);

class PulseDeviceMap {
 public:
  explicit PulseDeviceMap(ObjectId first_id) : next_id_(first_id) {}

  // Replaces the device table with the one `snapshot` gives.
  void Update(const PulseServerSnapshot& snapshot);

  // In id order: the system's order.
  const std::vector<PulseDevice>& devices() const { return devices_; }
  const PulseDevice* Find(ObjectId id) const;
  ObjectId default_input() const { return default_input_; }
  ObjectId default_output() const { return default_output_; }

 private:
  ObjectId IdFor(const std::string& key);

  ObjectId next_id_;
  std::map<std::string, ObjectId> ids_;
  std::vector<PulseDevice> devices_;
  ObjectId default_input_ = 0;
  ObjectId default_output_ = 0;
};

}  // namespace zomirel::platform::audiohw
