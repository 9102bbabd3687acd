/*
 * Turns a snapshot of the sound server's cards, sinks and sources into a device table whose ids
 * hold across snapshots. Update groups endpoints by key, sinks before sources because a monitor
 * source finds its device through its sink, then settles ids, sorts, and resolves the defaults.
 * The free functions that translate hardware, ports and volumes keep no state. ids_ and next_id_
 * carry over from one Update to the next, while devices_ is replaced whole, so a pointer from Find
 * or Direction must not be kept across an Update.
 */
#include "platform/audiohw/PulseDeviceMap.h"

#include <pulse/def.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cmath>

namespace zomirel::platform::audiohw {

namespace {

// The prefixes keep a sink and a source of the same name apart as keys; Update also reads the card
// prefix back to tell card devices from the rest.
constexpr char kCardKey[] = "card:";
constexpr char kSinkKey[] = "sink:";
constexpr char kSourceKey[] = "source:";

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Writes every field of the direction, so when the default endpoint replaces an earlier one
// nothing of the old one stays behind.
void FillDirection(PulseDirection* d, const PulseEndpointInfo& e, bool is_sink) {
  d->present = true;
  d->is_sink = is_sink;
  d->endpoint = e.name;
  d->endpoint_index = e.index;
  d->channels = e.channels;
  d->rate = e.rate;
  d->data_source = PulseDataSource(is_sink, e.active_port, e.active_port_type);
  d->volumes = e.volumes;
  d->muted = e.muted;
}

// A card's direction is its default endpoint when it has it, else its first.
bool TakesDirection(const PulseDirection& current, const PulseEndpointInfo& e, const std::string& default_name) {
  if (!current.present) return true;
  if (current.endpoint == default_name) return false;
  // "First" means lowest index, not list order. With sinks 2 and 3 and 3 the default, 3 displaces
  // 2 if it comes later, and keeps its place if it comes earlier.
  return e.name == default_name || e.index < current.endpoint_index;
}

}  // namespace

const PulseDirection* PulseDevice::Direction(uint32_t scope) const {
  if (scope == kScopeInput) return input.present ? &input : nullptr;
  if (scope == kScopeOutput) return output.present ? &output : nullptr;
  return nullptr;
}

uint32_t PulseTransportType(const PulseHardwareProperties& hw) {
  if (hw.bus == "usb") return kTransportUsb;
  if (hw.bus == "bluetooth") return kTransportBluetooth;
  if (hw.bus == "pci" || hw.bus == "isa" || hw.bus == "platform" || hw.form_factor == "internal") {
    return kTransportBuiltIn;
  }
  if (hw.bus.empty() && hw.form_factor.empty()) return kTransportVirtual;
  // Some hardware is described but not recognised, such as bus "firewire". It must not count as
  // virtual, or Update would offer its monitor as an input.
  return 0;
}

uint32_t PulseDataSource(bool is_sink, const std::string& port, int32_t port_type) {
  if (port.empty()) return 0;
  if (is_sink) {
    if (port_type == PA_DEVICE_PORT_TYPE_SPEAKER || Contains(port, "speaker")) return kDataSourceInternalSpeaker;
    if (port_type == PA_DEVICE_PORT_TYPE_HEADPHONES || port_type == PA_DEVICE_PORT_TYPE_HEADSET ||
        Contains(port, "headphone")) {
      return kDataSourceHeadphones;
    }
    return 0;
  }
  // Tested before "mic", since a name like "analog-input-internal-mic" contains both words.
  if (Contains(port, "internal")) return kDataSourceInternalMic;
  if (port_type == PA_DEVICE_PORT_TYPE_MIC || port_type == PA_DEVICE_PORT_TYPE_HEADSET || Contains(port, "mic")) {
    return kDataSourceExternalMic;
  }
  return 0;
}

float PulseVolumeScalar(uint32_t volume) {
  const double scalar = static_cast<double>(volume) / PA_VOLUME_NORM;
  // 0.4 is stored as 26214, which divides back to 0.399994; rounding gives 0.4 again. A volume
  // step is about 0.000015, far finer than the rounding, so four-decimal scalars survive the trip.
  return static_cast<float>(std::round(scalar * 10000.0) / 10000.0);
}

float PulseMainVolumeScalar(const std::vector<uint32_t>& volumes) {
  if (volumes.empty()) return 0.0f;
  // Summed as a double so that many loud channels cannot overflow 32 bits. The cap comes after the
  // mean: {98304, 32768} gives 1.0, not 0.75.
  double sum = 0;
  for (uint32_t v : volumes) sum += v;
  const auto mean = static_cast<uint32_t>(std::lround(sum / static_cast<double>(volumes.size())));
  return std::min(1.0f, PulseVolumeScalar(mean));
}

uint32_t PulseVolumeFromScalar(float scalar) {
  const float clamped = std::clamp(scalar, 0.0f, 1.0f);
  return static_cast<uint32_t>(std::lround(static_cast<double>(clamped) * PA_VOLUME_NORM));
}

const PulseDevice* PulseDeviceMap::Find(ObjectId id) const {
  for (const PulseDevice& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

ObjectId PulseDeviceMap::IdFor(const std::string& key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  // The counter only goes up, so an id dropped by Update is not reused.
  const ObjectId id = next_id_++;
  ids_.emplace(key, id);
  return id;
}

void PulseDeviceMap::Update(const PulseServerSnapshot& s) {
  std::map<uint32_t, const PulseCardInfo*> cards;
  for (const PulseCardInfo& c : s.cards) cards[c.index] = &c;
  std::vector<PulseDevice> found;  // in the order first seen
  // Holds positions in found, not pointers, because found may move its elements as it grows.
  std::map<std::string, size_t> by_key;
  std::map<std::string, std::string> sink_keys;    // sink name -> device key
  std::map<uint32_t, std::string> sink_index_keys;  // sink index -> device key
  std::map<std::string, std::string> source_keys;  // source name -> device key

  // Finds or creates the endpoint's device. The reference is good only until the next call, which
  // may grow found. A card index not in the snapshot is treated like no card.
  auto device_for = [&](const PulseEndpointInfo& e, const char* own_prefix) -> PulseDevice& {
    auto card = cards.find(e.card);
    std::string key;
    std::string name;
    uint32_t transport;
    if (card != cards.end()) {
      key = kCardKey + card->second->name;
      name = card->second->description.empty() ? e.description : card->second->description;
      // A card that says nothing of its hardware borrows the properties of the first of its
      // endpoints to be seen; later ones return early below and change neither name nor transport.
      const PulseHardwareProperties& hw =
          card->second->hardware.bus.empty() && card->second->hardware.form_factor.empty() ? e.hardware
                                                                                          : card->second->hardware;
      transport = PulseTransportType(hw);
    } else {
      key = own_prefix + e.name;
      name = e.description.empty() ? e.name : e.description;
      transport = PulseTransportType(e.hardware);
    }
    auto it = by_key.find(key);
    if (it != by_key.end()) return found[it->second];
    by_key.emplace(key, found.size());
    PulseDevice& d = found.emplace_back();
    d.key = key;
    d.name = name;
    d.transport_type = transport;
    return d;
  };
  auto add_module = [](PulseDevice& d, uint32_t module) {
    if (module != kPulseNoIndex && std::find(d.modules.begin(), d.modules.end(), module) == d.modules.end()) {
      d.modules.push_back(module);
    }
  };

  for (const PulseEndpointInfo& sink : s.sinks) {
    PulseDevice& d = device_for(sink, kSinkKey);
    add_module(d, sink.owner_module);
    if (TakesDirection(d.output, sink, s.default_sink)) FillDirection(&d.output, sink, true);
    sink_keys[sink.name] = d.key;
    sink_index_keys[sink.index] = d.key;
  }
  for (const PulseEndpointInfo& source : s.sources) {
    if (source.monitor_of_sink != kPulseNoIndex) {
      auto owner = sink_index_keys.find(source.monitor_of_sink);
      // A monitor whose sink is not in the snapshot is dropped and makes no device.
      if (owner == sink_index_keys.end()) continue;
      PulseDevice& d = found[by_key.at(owner->second)];
      // The monitor of a real sink is its output played back, not an input.
      if (d.transport_type != kTransportVirtual || d.key.rfind(kCardKey, 0) == 0 || d.input.present) continue;
      FillDirection(&d.input, source, false);
      source_keys[source.name] = d.key;
      continue;
    }
    PulseDevice& d = device_for(source, kSourceKey);
    add_module(d, source.owner_module);
    if (TakesDirection(d.input, source, s.default_source)) FillDirection(&d.input, source, false);
    source_keys[source.name] = d.key;
  }

  // Keys that left give up their ids for good: a device that comes back is
  // a new device.
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = by_key.count(it->first) ? std::next(it) : ids_.erase(it);
  }
  // Ids go out in the order found: from base 100, three devices get 100, 101 and 102. If the first
  // leaves and returns, it gets 103 and sorts last.
  for (PulseDevice& d : found) d.id = IdFor(d.key);
  // Sorting makes the positions in by_key stale, so the defaults below are looked up by key in
  // ids_ instead.
  std::sort(found.begin(), found.end(), [](const PulseDevice& a, const PulseDevice& b) { return a.id < b.id; });
  devices_ = std::move(found);

  auto id_of = [&](const std::map<std::string, std::string>& keys, const std::string& name) -> ObjectId {
    auto key = keys.find(name);
    return key == keys.end() ? 0 : ids_.at(key->second);
  };
  default_output_ = id_of(sink_keys, s.default_sink);
  default_input_ = id_of(source_keys, s.default_source);
}

}  // namespace zomirel::platform::audiohw
