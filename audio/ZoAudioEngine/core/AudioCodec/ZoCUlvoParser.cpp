/*
 * Turns received packets into frames with their format filled in and rebuilds lost media packets
 * from FEC. ParsePacket reads the header and routes the packet by kind; FEC data goes into a
 * decode group keyed by its first sequence number. TryRecoverPackets comes next, once the packet
 * is stored in the jitter buffer, because it counts the packets held there: it feeds the groups,
 * expires old ones and leaves rebuilt frames in recovered_. A base in ready_ has enough packets to
 * rebuild; one in finished_ was already decoded, so late FEC packets do not reopen it.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"

#include <algorithm>
#include <cstdio>

#include "audio/ZoAudioEngine/core/AudioCodec/OpusRedundancy.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr char kZoCUlvoParserTag[] = "AudioEngine:";
// Groups and finished bases are kept about this long behind the oldest
// waiting packet.
constexpr int32_t kGroupLifetimeMs = 500;
constexpr int32_t kDefaultGroupWindow = 25;
constexpr int32_t kMinMixedTail = 4;

// An unknown code gives 0, which RecoverGroup has to handle before it divides by the rate.
int32_t RateFromCode(uint8_t code) {
  switch (code) {
    case kUlvoRate8000: return 8000;
    case kUlvoRate16000: return 16000;
    case kUlvoRate24000: return 24000;
    case kUlvoRate32000: return 32000;
    case kUlvoRate48000: return 48000;
    default: return 0;
  }
}

void PrintFormatError() { std::printf("[ERROR] CFECDec: Fmt error.\n"); }

}  // namespace

// An unrecognised codec or frame code leaves the frame's earlier value in place, so a reused frame
// carries it over; an unrecognised rate code sets the sample rate to 0 instead.
int32_t ConvertUlvoAudioInfo(AudioFrame& frame, UlvoAudioHeaderReader& header, bool attach_payload) {
  frame.timestamp_sample = header.timestamp;
  frame.seq_number = header.seq;
  frame.channels = header.channels;
  frame.energy = header.energy;
  frame.sample_rate = RateFromCode(header.rate_code);
  if (header.codec == kUlvoCodecAac) {
    frame.codec_format = kAudioCodecAac;
  } else if (header.codec == kUlvoCodecOpus) {
    frame.codec_format = kAudioCodecOpus;
  } else {
    // An unknown codec keeps the format the stream had.
    std::printf("[ERROR] ConvertUlvoAudioInfo  cCodec  error.\n");
  }
  if (header.frame_code == 1) {
    frame.frame_size_ms = 20;
  } else if (header.frame_code == 2) {
    frame.frame_size_ms = 40;
  }
  if (!attach_payload) return 0;

  const uint8_t* payload = nullptr;
  int32_t len = 0;
  if (header.NextPayload(&payload, &len) != 0) {
    payload = nullptr;
    len = 0;
  }
  if (frame.codec_format == kAudioCodecAac) {
    // The high four bits of the first byte, plus one, give the prefix length: 0x20 means 3 bytes,
    // so a 5-byte payload leaves 2. With no payload the prefix counts as 1, so the check below
    // fails and the null pointer is not advanced.
    const int32_t prefix = payload != nullptr && len > 0 ? (payload[0] >> 4) + 1 : 1;
    if (len < prefix) {
      ZOC_LOGE("%s ulvo aac payload length invalid!", kZoCUlvoParserTag);
      return -1;
    }
    payload += prefix;
    len -= prefix;
  }
  frame.SetBuffer(const_cast<uint8_t*>(payload), len, false);
  return 0;
}

ZoCUlvoParser::ZoCUlvoParser(PacketBuffer* packet_buffer) : packet_buffer_(packet_buffer) {}

ZoCUlvoParser::~ZoCUlvoParser() = default;

int32_t ZoCUlvoParser::ParsePacket(AudioFrame* frame) {
  if (frame == nullptr || frame->buffer == nullptr || frame->data_size == 0) return -1;
  UlvoAudioHeaderReader header;
  if (UlvoAudioHeaderReader::Parse(frame->buffer, frame->data_size, &header) != 0) {
    PrintFormatError();
    return -1;
  }
  if (IsUlvoEosPacket(header)) {
    // Dropping the buffer first works because the conversion without payload copies only values
    // the reader has already taken out of the header.
    frame->SetBuffer(nullptr, 0, false);
    ConvertUlvoAudioInfo(*frame, header, false);
    frame->frame_type = kAudioFrameEos;
    return 0;
  }
  if (IsUlvoMixedPacket(header)) return HandleMixedPacket(frame, header);
  if (IsUlvoMediaPacket(header)) return HandleMediaPacket(frame, header, false);
  if (IsUlvoFecPacket(header)) return HandleFecPacket(frame, header);
  return 0;
}

// The frame must still cover the whole packet with its header. After success it covers just the
// codec payload, so a second call would read payload as a header.
int32_t ZoCUlvoParser::ParseMediaPacketWithPayload(Packet& packet) {
  AudioFrame& frame = packet.frame;
  UlvoAudioHeaderReader header;
  if (frame.buffer == nullptr || frame.data_size <= 0 ||
      UlvoAudioHeaderReader::Parse(frame.buffer, frame.data_size, &header) != 0) {
    PrintFormatError();
    return -1;
  }
  if (IsUlvoEosPacket(header) || !IsUlvoMediaPacket(header)) return -1;
  return HandleMediaPacket(&frame, header, true);
}

int32_t ZoCUlvoParser::HandleEosPacket(AudioFrame* frame, UlvoAudioHeaderReader& header) {
  ConvertUlvoAudioInfo(*frame, header, false);
  frame->frame_type = kAudioFrameEos;
  return 0;
}

int32_t ZoCUlvoParser::HandleMediaPacket(AudioFrame* frame, UlvoAudioHeaderReader& header, bool attach_payload) {
  if (ConvertUlvoAudioInfo(*frame, header, attach_payload) != 0) return -1;
  if (IsNewerSequenceNumber(frame->seq_number, last_media_seq_)) {
    last_media_seq_ = frame->seq_number;
    if (current_fec_header_.N > 0 && frame->frame_size_ms > 0) {
      // With 20 ms frames this is base + 25: a header with base 1000 survives packet 1025 and is
      // cleared by 1026, after which GetFecRatio gives 0.
      const auto expiry =
          static_cast<uint16_t>(current_fec_header_.base_seq + kGroupLifetimeMs / frame->frame_size_ms);
      if (IsNewerSequenceNumber(frame->seq_number, expiry)) current_fec_header_ = AudioFecHeader{};
    }
  }
  last_media_frame_.CopyInfoFrom(*frame);
  return 0;
}

int32_t ZoCUlvoParser::HandleFecPacket(AudioFrame* frame, UlvoAudioHeaderReader& header) {
  frame->frame_type = kAudioFrameFec;
  const uint8_t* rs = nullptr;
  int32_t rs_len = 0;
  if (header.NextPayload(&rs, &rs_len) != 0 || rs == nullptr) return -1;
  AudioFecHeader fec_header;
  fec_header.timestamp = frame->timestamp_ms;
  if (!AddFecPacket(rs, rs_len, &fec_header)) {
    std::printf("[ERROR][CFECDec] Decode RS Header packet fmt error.\n");
    return -1;
  }
  current_fec_header_ = fec_header;
  return 0;
}

// Handles the media part first; an absent or too short tail still leaves a valid media packet,
// hence the returns of 0. A tail that is found is cut off the frame and handled as an FEC packet
// of its own, viewing the same buffer.
int32_t ZoCUlvoParser::HandleMixedPacket(AudioFrame* frame, UlvoAudioHeaderReader& header) {
  if (HandleMediaPacket(frame, header, false) != 0) return -1;
  if (header.NextPayload(nullptr, nullptr) != 0) return 0;
  if (header.payload == nullptr || header.payload_len < kMinMixedTail) return 0;
  if (header.SkipLengthPrefix() != 0) return 0;
  const uint8_t* embedded = header.payload;
  const int32_t embedded_len = header.payload_len;
  if (embedded_len <= 0 || embedded_len > frame->data_size) return 0;
  frame->data_size -= embedded_len;

  AudioFrame fec_frame;
  fec_frame.timestamp_ms = 0;
  fec_frame.SetBuffer(const_cast<uint8_t*>(embedded), embedded_len, false);
  UlvoAudioHeaderReader fec_header;
  if (UlvoAudioHeaderReader::Parse(fec_frame.buffer, fec_frame.data_size, &fec_header) != 0) {
    PrintFormatError();
    return -1;
  }
  if (HandleFecPacket(&fec_frame, fec_header) != 0) return -1;
  // What is stored from now on is a plain media packet.
  SetUlvoPacketSubtype(kUlvoSubtypeMedia, frame->buffer);
  return 0;
}

bool ZoCUlvoParser::AddFecPacket(const uint8_t* rs_packet, int32_t len, AudioFecHeader* header) {
  if (header == nullptr) return false;
  // Kept aside because the parsed header replaces the caller's, timestamp included.
  const uint32_t timestamp = header->timestamp;
  AudioFecHeader parsed;
  if (!CheckRSHeader(rs_packet, len, &parsed)) return false;
  parsed.timestamp = timestamp;
  *header = parsed;

  const uint16_t base = parsed.base_seq;
  bool opened = false;
  if (groups_.count(base) == 0 && finished_.count(base) == 0) {
    groups_.emplace(base, std::make_shared<AudioFecDecodeGroup>(parsed));
    opened = true;
  }
  auto it = groups_.find(base);
  if (it == groups_.end()) return true;  // a late packet of a recovered group
  AudioFecDecodeGroup& group = *it->second;
  if (!group.AddFecPacket(parsed, rs_packet, len)) {
    // Without this a refused first packet would leave an empty group open.
    if (opened) groups_.erase(it);
    return false;
  }
  // Only a new group needs the media already waiting; later media reaches it through
  // TryRecoverPackets. Bytes past the slot size are cut off.
  if (opened && packet_buffer_ != nullptr) {
    for (const auto& waiting : packet_buffer_->GetPacketsInSeqRange(base, parsed.N)) {
      const AudioFrame& f = waiting->frame;
      if (f.buffer != nullptr && f.data_size > 0)
        group.AddMediaPacket(f.seq_number, f.buffer, std::min(f.data_size, kRSSlotSize));
    }
  }
  if (group.HasEnoughPackets()) ready_.insert(base);
  return true;
}

bool ZoCUlvoParser::BufferHolds(uint16_t sequence_number) const {
  return packet_buffer_ != nullptr && !packet_buffer_->GetPacketsInSeqRange(sequence_number, 1).empty();
}

// Leaves finished_ alone, so a group dropped without being decoded can be opened again by a later
// FEC packet.
void ZoCUlvoParser::DropGroup(uint16_t base) {
  ready_.erase(base);
  groups_.erase(base);
}

// A return of 0 means that groups were open, not that anything was rebuilt. An FEC frame feeds
// nothing here because AddFecPacket already put it into its group; a null frame just runs the
// expiry and the rebuilding.
int32_t ZoCUlvoParser::TryRecoverPackets(AudioFrame* frame) {
  if (groups_.empty()) return -1;
  if (frame != nullptr && frame->frame_type != kAudioFrameFec) {
    // Erasing inside the range loop would invalidate its iterator, so complete groups are dropped
    // afterwards.
    std::vector<uint16_t> complete;
    for (auto& [base, group] : groups_) {
      if (!group->ContainsSeq(frame->seq_number)) continue;
      const uint16_t n = group->header().N;
      if (packet_buffer_ != nullptr && packet_buffer_->GetPacketsInSeqRange(base, n).size() >= n) {
        complete.push_back(base);  // every media packet arrived
        continue;
      }
      if (frame->buffer != nullptr && frame->data_size > 0) {
        group->AddMediaPacket(frame->seq_number, frame->buffer, std::min(frame->data_size, kRSSlotSize));
      }
      if (group->HasEnoughPackets()) ready_.insert(base);
    }
    for (uint16_t base : complete) DropGroup(base);
  }

  // Age is measured against the oldest waiting packet, so nothing expires while the buffer is
  // empty.
  if (packet_buffer_ != nullptr && !packet_buffer_->Empty()) {
    const int32_t frame_ms = last_media_frame_.frame_size_ms;
    // For 20 ms frames 500 / 20 + 1 is 26. A group with base 2 and N 4 has end 6 and limit 31, so
    // it goes once the oldest packet is 32 or newer.
    const int32_t window = frame_ms > 0 ? kGroupLifetimeMs / frame_ms + 1 : kDefaultGroupWindow;
    const uint16_t oldest = packet_buffer_->PeekNextPacket()->sequence_number();
    for (auto it = groups_.begin(); it != groups_.end();) {
      const auto end = static_cast<uint16_t>(it->first + it->second->header().N);
      if (end == 0 || IsNewerSequenceNumber(oldest, static_cast<uint16_t>(end + window - 1))) {
        ready_.erase(it->first);
        it = groups_.erase(it);
      } else {
        ++it;
      }
    }
    // Finished bases must expire too, or after a sequence wrap an old one would block a new group
    // with the same number.
    for (auto it = finished_.begin(); it != finished_.end();) {
      if (IsNewerSequenceNumber(oldest, static_cast<uint16_t>(*it + window))) {
        it = finished_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (groups_.empty()) return -1;

  // Iterates over a copy, because RecoverGroup erases from ready_ through DropGroup.
  for (uint16_t base : std::vector<uint16_t>(ready_.begin(), ready_.end())) {
    auto it = groups_.find(base);
    if (it == groups_.end()) continue;
    // This shared pointer keeps the group alive while RecoverGroup drops it from the map.
    std::shared_ptr<AudioFecDecodeGroup> group = it->second;
    RecoverGroup(base, *group);
  }
  ready_.clear();
  return 0;
}

// The missing list is taken from the jitter buffer, so packets it already holds are not delivered
// twice. A failed decode drops the group without marking it finished; an unreadable last packet
// does mark it, so it is not tried again.
void ZoCUlvoParser::RecoverGroup(uint16_t base, AudioFecDecodeGroup& group) {
  const AudioFecHeader h = group.header();
  std::vector<int> missing;
  for (int i = 0; i < h.N; ++i) {
    if (!BufferHolds(static_cast<uint16_t>(base + i))) missing.push_back(i);
  }
  if (!group.Recover()) {
    DropGroup(base);
    return;
  }
  const int32_t len = std::min<int32_t>(h.Len, kRSSlotSize);
  UlvoAudioHeaderReader last;
  // The last media packet is the time reference: the group's timestamp belongs to it, and the
  // others are placed by their distance from it in samples.
  if (UlvoAudioHeaderReader::Parse(group.Output(h.N - 1), len, &last) != 0) {
    ZOC_LOGW("%s warning decode fec failed fec info:(%u,%u) seq:%u ts:%u", kZoCUlvoParserTag, static_cast<unsigned>(h.N),
             static_cast<unsigned>(h.M), static_cast<unsigned>(base), static_cast<unsigned>(h.timestamp));
  } else {
    AudioFrame reference;
    ConvertUlvoAudioInfo(reference, last, false);
    reference.timestamp_ms = h.timestamp;
    for (int i : missing) {
      const uint8_t* bytes = group.Output(i);
      UlvoAudioHeaderReader header;
      if (UlvoAudioHeaderReader::Parse(bytes, len, &header) != 0) continue;
      auto frame = std::make_unique<AudioFrame>(len);
      if (frame->AppendData(bytes, len) != len) continue;
      ConvertUlvoAudioInfo(*frame, header, false);
      frame->frame_type = kAudioFrameFec;
      const uint32_t ref_ts = reference.timestamp_sample;
      const auto rate = static_cast<uint64_t>(reference.sample_rate);
      if (rate == 0) {
        // Without a rate the offset cannot be known; the group's time is
        // the closest there is.
        frame->timestamp_ms = reference.timestamp_ms;
      } else if (IsNewerTimestamp(frame->timestamp_sample, ref_ts)) {
        frame->timestamp_ms = reference.timestamp_ms +
                              static_cast<uint32_t>(uint64_t{frame->timestamp_sample - ref_ts} * 1000 / rate);
      } else {
        // At 48 kHz a packet 1920 samples earlier gets 1920 x 1000 / 48000 = 40 ms less. The
        // product is 64-bit because in 32 bits it would overflow beyond 4294967 samples.
        frame->timestamp_ms = reference.timestamp_ms -
                              static_cast<uint32_t>(uint64_t{ref_ts - frame->timestamp_sample} * 1000 / rate);
      }
      recovered_.push_back(std::move(frame));
    }
  }
  finished_.insert(base);
  DropGroup(base);
}

// Whole-number division: M 1 and N 4 give 25, M 1 and N 3 give 33. An N of 0 means no current
// header and would divide by zero.
uint16_t ZoCUlvoParser::GetFecRatio() const {
  if (current_fec_header_.N == 0) return 0;
  return static_cast<uint16_t>(current_fec_header_.M * 100 / current_fec_header_.N);
}

// The result says that the payload could be split; level stays 0 unless a one_before copy is
// present.
bool ZoCUlvoParser::CheckInbandFec(const AudioFrame& frame, int32_t* level) const {
  if (level != nullptr) *level = 0;
  if (frame.buffer == nullptr || frame.data_size <= 0) return false;
  UlvoAudioHeaderReader header;
  if (UlvoAudioHeaderReader::Parse(frame.buffer, frame.data_size, &header) != 0) return false;
  const uint8_t* payload = nullptr;
  int32_t len = 0;
  if (header.NextPayload(&payload, &len) != 0) return false;
  OpusRedundantPayload parts;
  if (!SplitOpusRedundancy(payload, len, &parts)) return false;
  if (level != nullptr) {
    if (parts.two_before_len > 0 && parts.one_before_len > 0) {
      *level = 200;
    } else if (parts.one_before_len > 0) {
      *level = 100;
    }
  }
  return true;
}

}  // namespace zomirel::audio
