/*
 * Checks the mapping on hand-built snapshots, with no sound server. The first test covers the
 * stateless translations of transport, port and volume. The second feeds one map a series of
 * snapshots, so its steps depend on their order: it looks at grouping and defaults first, then
 * removes a device and brings it back to see which ids survive, and last changes the default
 * source.
 */
#include "platform/audiohw/PulseDeviceMap.h"

#include <gtest/gtest.h>

namespace zomirel::platform::audiohw {
namespace pulse_device_map_test {

// Channel volumes of 100 % and 50 % and an empty hardware description are the defaults; a test
// overrides only what it is about.
PulseEndpointInfo Endpoint(uint32_t index, const std::string& name, const std::string& description,
                           PulseHardwareProperties hw = {}, uint32_t card = kPulseNoIndex) {
  PulseEndpointInfo e;
  e.index = index;
  e.name = name;
  e.description = description;
  e.card = card;
  e.hardware = hw;
  e.channels = 2;
  e.rate = 48000;
  e.volumes = {65536, 32768};
  return e;
}

TEST(PulseDeviceMapTest, TransportAndDataSourceTables) {
  struct Case {
    PulseHardwareProperties hw;
    uint32_t transport;
  };
  // The last case has a bus that matches no transport, which must give 0 and not virtual.
  for (const Case& c : {Case{{"pci", ""}, kTransportBuiltIn}, Case{{"", "internal"}, kTransportBuiltIn},
                        Case{{"usb", "headset"}, kTransportUsb}, Case{{"bluetooth", "headset"}, kTransportBluetooth},
                        Case{{"", ""}, kTransportVirtual}, Case{{"firewire", ""}, 0u}}) {
    EXPECT_EQ(PulseTransportType(c.hw), c.transport) << c.hw.bus << "/" << c.hw.form_factor;
  }
  // With port type 0 the port's name alone decides the result.
  EXPECT_EQ(PulseDataSource(true, "analog-output-speaker", 0), kDataSourceInternalSpeaker);
  EXPECT_EQ(PulseDataSource(true, "analog-output-headphones", 0), kDataSourceHeadphones);
  EXPECT_EQ(PulseDataSource(false, "analog-input-internal-mic", 0), kDataSourceInternalMic);
  EXPECT_EQ(PulseDataSource(false, "analog-input-headset-mic", 0), kDataSourceExternalMic);
  EXPECT_EQ(PulseDataSource(false, "analog-input-linein", 0), 0u);
  EXPECT_EQ(PulseDataSource(true, "", 0), 0u);
  // Volumes: the mean capped at 1.0; a scalar written reads back as written.
  EXPECT_FLOAT_EQ(PulseMainVolumeScalar({65536, 32768}), 0.75f);
  EXPECT_FLOAT_EQ(PulseMainVolumeScalar({98304, 98304}), 1.0f);
  EXPECT_FLOAT_EQ(PulseVolumeScalar(PulseVolumeFromScalar(0.4f)), 0.4f);
  // Truncation makes this stricter than the float comparison above: an unrounded 0.399994 would
  // come out as 39.
  EXPECT_EQ(static_cast<int>(PulseVolumeScalar(PulseVolumeFromScalar(0.4f)) * 100), 40);
}

TEST(PulseDeviceMapTest, CardsAreOneDeviceAndRealMonitorsAreNoInputs) {
  PulseServerSnapshot s;
  s.cards.push_back({7, "alsa_card.usb-headset", "USB Headset", {"usb", "headset"}});
  s.cards.push_back({8, "alsa_card.pci-0000", "Built-in Audio", {"pci", "internal"}});
  s.sinks.push_back(Endpoint(1, "usb.analog-stereo", "USB Headset Analog Stereo", {}, 7));
  s.sinks.push_back(Endpoint(2, "pci.hdmi", "HDMI", {}, 8));
  // Listed after sink 2 on the same card, so it can win the output only by being the default.
  s.sinks.push_back(Endpoint(3, "pci.analog-stereo", "Built-in Analog Stereo", {}, 8));
  s.sinks[2].active_port = "analog-output-speaker";
  s.sinks.push_back(Endpoint(4, "qumo_loop", "Qumo Audio Device"));
  PulseEndpointInfo usb_mic = Endpoint(10, "usb.mono", "USB Headset Mono", {}, 7);
  usb_mic.channels = 1;
  s.sources.push_back(usb_mic);
  // The monitors get indexes 12, 14, 16 and 18. Just the one of sink 4, which has no card and no
  // hardware, should become an input.
  for (uint32_t sink : {1u, 2u, 3u, 4u}) {
    PulseEndpointInfo monitor = Endpoint(10 + sink * 2, "monitor" + std::to_string(sink), "Monitor");
    monitor.monitor_of_sink = sink;
    s.sources.push_back(monitor);
  }
  s.default_sink = "pci.analog-stereo";
  s.default_source = "monitor4";

  PulseDeviceMap map(100);
  map.Update(s);
  // Four sinks and five sources fold into three devices: two cards and the loop sink.
  ASSERT_EQ(map.devices().size(), 3u);
  const PulseDevice& headset = map.devices()[0];
  EXPECT_EQ(headset.name, "USB Headset");
  EXPECT_EQ(headset.transport_type, kTransportUsb);
  EXPECT_EQ(headset.input.endpoint, "usb.mono");  // its own source, not a monitor
  EXPECT_EQ(headset.input.channels, 1u);
  EXPECT_EQ(headset.output.endpoint, "usb.analog-stereo");
  const PulseDevice& builtin = map.devices()[1];
  EXPECT_EQ(builtin.name, "Built-in Audio");
  EXPECT_EQ(builtin.transport_type, kTransportBuiltIn);
  EXPECT_FALSE(builtin.input.present);
  EXPECT_EQ(builtin.output.endpoint, "pci.analog-stereo");  // the default over the first
  EXPECT_EQ(builtin.output.data_source, kDataSourceInternalSpeaker);
  const PulseDevice& loop = map.devices()[2];
  EXPECT_EQ(loop.transport_type, kTransportVirtual);
  EXPECT_EQ(loop.input.endpoint, "monitor4");
  EXPECT_EQ(map.default_output(), builtin.id);
  EXPECT_EQ(map.default_input(), loop.id);

  // Ids stay while a device stays, never go to another, and never start low.
  const ObjectId headset_id = headset.id;
  // Ids are copied out before the next Update, because headset and loop refer into the table it
  // replaces.
  const ObjectId loop_id = loop.id;
  EXPECT_GE(headset_id, 100u);
  PulseServerSnapshot without_headset = s;
  // The first card, sink and source are the headset's own. Its monitor stays in the list and now
  // names a missing sink, which Update has to skip.
  without_headset.cards.erase(without_headset.cards.begin());
  without_headset.sinks.erase(without_headset.sinks.begin());
  without_headset.sources.erase(without_headset.sources.begin());
  map.Update(without_headset);
  ASSERT_EQ(map.devices().size(), 2u);
  EXPECT_EQ(map.Find(headset_id), nullptr);
  EXPECT_NE(map.Find(loop_id), nullptr);
  // The headset's key was forgotten in the previous step, so it gets 103, while the loop device
  // keeps 102.
  map.Update(s);
  EXPECT_EQ(map.devices().size(), 3u);
  EXPECT_EQ(map.Find(headset_id), nullptr);  // back, under a new id
  EXPECT_EQ(map.Find(loop_id)->name, "Qumo Audio Device");
  // A default that is the monitor of a real sink is no input.
  s.default_source = "monitor3";
  map.Update(s);
  // The loop device still has its input, but the default does not fall back to it; 0 means none.
  EXPECT_EQ(map.default_input(), 0u);
}

}  // namespace pulse_device_map_test
}  // namespace zomirel::platform::audiohw
