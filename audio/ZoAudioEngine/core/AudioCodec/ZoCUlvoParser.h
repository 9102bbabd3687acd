// The receive side of the packager: reads the audio packet header of every
// packet a real-time jitter buffer receives, fills the frame's format,
// classifies the packet (media, end of stream, FEC, media carrying an FEC
// packet), collects FEC packets into decode groups and rebuilds missing
// media packets from them. No lock: it runs under its jitter buffer's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecDecodeGroup.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecHeader.h"
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel {
class PacketBuffer;
struct Packet;
}  // namespace zomirel

namespace zomirel::audio {

// Header fields into frame fields. With `attach_payload` the frame views the
// first payload (an AAC payload without its prefix). 0, or -1 when the AAC
// prefix is longer than the payload.
int32_t ConvertUlvoAudioInfo(AudioFrame& frame, UlvoAudioHeaderReader& header, bool attach_payload);

class ZoCUlvoParser {
 public:
  // `packet_buffer` is the jitter buffer's; it must outlive the parser.
  explicit ZoCUlvoParser(PacketBuffer* packet_buffer);
  virtual ~ZoCUlvoParser();

  ZoCUlvoParser(const ZoCUlvoParser&) = delete;
  ZoCUlvoParser& operator=(const ZoCUlvoParser&) = delete;

  // Classifies and handles one received packet held whole in the frame's
  // buffer. 0, or -1 for a malformed packet.
  int32_t ParsePacket(AudioFrame* frame);
  // For a media packet about to be decoded: its frame then views the codec
  // payload. -1 for anything else.
  int32_t ParseMediaPacketWithPayload(Packet& packet);
  // Feeds the packet to the open FEC groups and rebuilds what they can.
  int32_t TryRecoverPackets(AudioFrame* frame);
  bool HasRecoveredPackets() const { return !recovered_.empty(); }
  std::vector<std::unique_ptr<AudioFrame>>& GetRecoveredPackets() { return recovered_; }
  void ClearRecoveredPackets() { recovered_.clear(); }
  // FEC packets per 100 media packets of the current group; 0 when none.
  uint16_t GetFecRatio() const;
  // The payload carries redundant copies of earlier frames; `level` 200 for
  // two copies, 100 for one.
  bool CheckInbandFec(const AudioFrame& frame, int32_t* level) const;
  int32_t HandleEosPacket(AudioFrame* frame, UlvoAudioHeaderReader& header);
  // Checks the RS packet and puts it into its group, opening the group on
  // the first packet (unless the group was already recovered). `header`
  // carries the group's timestamp in and the parsed head out.
  bool AddFecPacket(const uint8_t* rs_packet, int32_t len, AudioFecHeader* header);

  size_t open_group_count() const { return groups_.size(); }
  bool IsFinished(uint16_t base) const { return finished_.count(base) != 0; }
  const AudioFecHeader& current_fec_header() const { return current_fec_header_; }

 private:
  int32_t HandleMediaPacket(AudioFrame* frame, UlvoAudioHeaderReader& header, bool attach_payload);
  int32_t HandleFecPacket(AudioFrame* frame, UlvoAudioHeaderReader& header);
  int32_t HandleMixedPacket(AudioFrame* frame, UlvoAudioHeaderReader& header);
  bool BufferHolds(uint16_t sequence_number) const;
  void DropGroup(uint16_t base);
  void RecoverGroup(uint16_t base, AudioFecDecodeGroup& group);

  std::vector<std::unique_ptr<AudioFrame>> recovered_;
  PacketBuffer* packet_buffer_;
  std::map<uint16_t, std::shared_ptr<AudioFecDecodeGroup>> groups_;
  std::set<uint16_t> ready_;
  std::set<uint16_t> finished_;
  AudioFrame last_media_frame_;
  AudioFecHeader current_fec_header_{};
  uint16_t last_media_seq_ = 0;
};

}  // namespace zomirel::audio
