/*
 * Keeps undecoded packets in playout order and hands them out one at a time with a decode mode.
 * InsertPacket finds the place, settles equal timestamps and then trims by duration, so one
 * insertion can remove many old records. GetNextPacket takes the front record and, for a
 * placeholder, borrows the payload of a real packet one or two records behind it. The AAC
 * durations and the sample counts depend on the values given to SetAudioInfo. There is no locking
 * here, so callers must serialise their calls.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"

#include <string>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"
#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {
constexpr char kPacketBufferTag[] = "AudioEngine:";
constexpr uint64_t kDropLogIntervalMs = 2000;
constexpr int32_t kOnlineLogError = 4;
}  // namespace

PacketBuffer::PacketBuffer(uint64_t max_duration_ms, const TickTimer* tick_timer)
    : max_duration_ms_(max_duration_ms), tick_timer_(tick_timer) {}

PacketBuffer::~PacketBuffer() { buffer_.clear(); }

void PacketBuffer::Flush() { buffer_.clear(); }

bool PacketBuffer::Empty() const { return buffer_.empty(); }

bool PacketBuffer::ContainsRealPacket() const { return PeekNextRealPacket() != nullptr; }

int32_t PacketBuffer::InsertPacket(std::unique_ptr<Packet> packet) {
  // A placeholder has no payload and gets in through its nominal size. A refused record returns 0,
  // the same as an insertion that dropped nothing.
  if (!packet || (packet->payload.empty() && packet->nominal_payload_size == 0)) return 0;
  // From the newest end, the first record the new one is not ordered before.
  auto rit = buffer_.rbegin();
  while (rit != buffer_.rend() && PacketOrderedBefore(*packet, **rit)) ++rit;
  auto position = rit.base();  // right after that record
  // Sorted order puts equal timestamps side by side, so checking the two neighbours keeps each
  // timestamp unique. For the same sequence number, a buffered priority 2 beats a new 3, which
  // lands after it, but gives way to a new 0, which lands before it.
  if (position != buffer_.begin()) {
    auto left = std::prev(position);
    if ((*left)->timestamp() == packet->timestamp()) return 0;
  }
  if (position != buffer_.end() && (*position)->timestamp() == packet->timestamp()) {
    position = buffer_.erase(position);
  }
  buffer_.insert(position, std::move(packet));
  // Runs after the insertion, so the new record counts towards the limit and can itself be dropped
  // if it is among the oldest.
  return DropOverflow();
}

int32_t PacketBuffer::NextTimestamp(uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (next_timestamp == nullptr) return kInvalidPointer;
  *next_timestamp = buffer_.front()->timestamp();
  return kOK;
}

int32_t PacketBuffer::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (next_timestamp == nullptr) return kInvalidPointer;
  // Takes the first match in playout order, without wrap handling: with 0xFFFFF87F buffered ahead
  // of 959, a query for 1000 returns 0xFFFFF87F.
  for (const auto& packet : buffer_) {
    if (packet->timestamp() >= timestamp) {
      *next_timestamp = packet->timestamp();
      return kOK;
    }
  }
  return kNotFound;
}

const Packet* PacketBuffer::PeekNextPacket() const { return Empty() ? nullptr : buffer_.front().get(); }

const Packet* PacketBuffer::PeekNextRealPacket() const {
  for (const auto& packet : buffer_) {
    if (packet->IsReal()) return packet.get();
  }
  return nullptr;
}

std::unique_ptr<Packet> PacketBuffer::GetNextPacket() {
  // The empty record has the default priority 0, so IsReal() is true for it; Empty() beforehand
  // tells the cases apart.
  if (Empty()) return std::make_unique<Packet>();
  std::unique_ptr<Packet> first = std::move(buffer_.front());
  buffer_.pop_front();
  if (first->redundancy) {
    if (first->IsReal()) {
      first->decode_mode = kPacketModePrimary;
      return first;
    }
    // A placeholder: its frame comes from the redundant copy in the next
    // real packet, one or two records on.
    auto next = buffer_.begin();
    Packet* source = nullptr;
    int32_t mode = kPacketModeNormal;
    if (next != buffer_.end()) {
      if ((*next)->IsReal()) {
        source = next->get();
        mode = kPacketModeCopyOneBefore;
      } else {
        auto after = std::next(next);
        // The search ends at the second record, and goes by position, not by sequence number. The
        // placeholder in between stays buffered, and on its own turn finds the real packet
        // directly behind it.
        if (after != buffer_.end() && (*after)->IsReal()) {
          source = after->get();
          mode = kPacketModeCopyTwoBefore;
          (*next)->priority = kPacketPriorityPlaceholderAfterNext;
        }
      }
    }
    if (source != nullptr) {
      auto result = std::make_unique<Packet>();
      // The result pairs the source's bytes with the placeholder's own timestamp and sequence
      // number. With placeholders 7 and 8 ahead of a real 9, record 7 comes out carrying the
      // payload of 9 in mode 3, then 8 in mode 2.
      result->payload = source->payload;
      result->frame.CopyInfoFrom(first->frame);
      result->ViewPayload();
      result->priority = first->priority;
      result->secondary_priority = first->secondary_priority;
      result->redundancy = true;
      result->internal_sequence_number = first->internal_sequence_number;
      result->nominal_payload_size = first->nominal_payload_size;
      result->decode_mode = mode;
      // The source stays in the buffer. Priority 0 still counts as real, so it can serve the next
      // placeholder and later be taken itself.
      source->priority = kPacketPriorityCopyUsed;
      return result;
    }
  }
  // Reached without the redundancy flag, or when a placeholder found no source and leaves with its
  // payload empty.
  first->decode_mode = kPacketModeNormal;
  return first;
}

int32_t PacketBuffer::DiscardNextPacket() {
  if (Empty()) return kBufferEmpty;
  buffer_.pop_front();
  return kOK;
}

void PacketBuffer::DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples) {
  buffer_.remove_if([&](const std::unique_ptr<Packet>& packet) {
    // The record exactly at the limit is kept whatever the horizon.
    return packet->timestamp() != timestamp_limit &&
           IsObsoleteTimestamp(packet->timestamp(), timestamp_limit, horizon_samples);
  });
}

void PacketBuffer::DiscardAllOldPackets(uint32_t timestamp_limit) { DiscardOldPackets(timestamp_limit, 0); }

void PacketBuffer::DiscardPacketsOfCodec(int32_t codec_format) {
  const auto codec = static_cast<uint8_t>(codec_format);
  buffer_.remove_if([&](const std::unique_ptr<Packet>& packet) {
    return static_cast<uint8_t>(packet->frame.codec_format) == codec;
  });
}

size_t PacketBuffer::NumPacketsInBuffer() const { return buffer_.size(); }

size_t PacketBuffer::NumSamplesInBuffer() const {
  uint64_t samples = 0;
  for (const auto& packet : buffer_) {
    const AudioFrame& f = packet->frame;
    // Opus records count by frame_size_ms, placeholders included. AAC records need data, so their
    // placeholders add nothing, and neither do other codecs.
    if (f.codec_format == kAudioCodecOpus) {
      if (f.frame_size_ms > 0 && packet_sample_rate_ > 0)
        samples += static_cast<uint64_t>(packet_sample_rate_) * static_cast<uint64_t>(f.frame_size_ms) / 1000;
    } else if (f.codec_format == kAudioCodecAac && f.data_size > 0 && samples_per_aac_frame_ > 0) {
      samples += static_cast<uint64_t>(samples_per_aac_frame_);
    }
  }
  if (packet_sample_rate_ > 0 && output_sample_rate_ > 0 && packet_sample_rate_ != output_sample_rate_) {
    samples = samples * static_cast<uint64_t>(output_sample_rate_) / static_cast<uint64_t>(packet_sample_rate_);
  }
  return static_cast<size_t>(samples);
}

// Truncates once, after the sum: five 1024-sample AAC frames at 44100 Hz give 116 ms, where whole
// milliseconds per frame would give 115.
int64_t PacketBuffer::GetDurationMsInBuffer() const {
  float ms = 0.0f;
  for (const auto& packet : buffer_) {
    const AudioFrame& f = packet->frame;
    if (f.codec_format == kAudioCodecOpus) {
      if (f.frame_size_ms > 0) ms += static_cast<float>(f.frame_size_ms);
    } else if (f.codec_format == kAudioCodecAac && f.data_size > 0 && packet_sample_rate_ > 0) {
      ms += static_cast<float>(samples_per_aac_frame_) * 1000.0f / static_cast<float>(packet_sample_rate_);
    }
  }
  return static_cast<int64_t>(ms);
}

void PacketBuffer::SetAudioInfo(int32_t packet_sample_rate, int32_t output_sample_rate,
                                int32_t samples_per_aac_frame) {
  packet_sample_rate_ = packet_sample_rate;
  output_sample_rate_ = output_sample_rate;
  samples_per_aac_frame_ = samples_per_aac_frame;
}

void PacketBuffer::SetMaxDurationMsInBuffer(uint64_t ms) {
  // The new limit trims nothing by itself; the next InsertPacket or DropOverflow applies it.
  max_duration_ms_ = ms;
  ZOC_LOGI("%s set packet buffer max cache to %zu", kPacketBufferTag, static_cast<size_t>(ms));
}

int32_t PacketBuffer::DropOverflow() {
  int32_t dropped = 0;
  // Reaching the limit is enough. Sixty 20 ms packets at a limit of 1200 ms keep 60 * 4 / 5 = 48
  // and lose 12. The division rounds down, so a lone record over the limit is dropped too.
  if (GetDurationMsInBuffer() >= static_cast<int64_t>(max_duration_ms_)) {
    const size_t keep = buffer_.size() * 4 / 5;
    while (buffer_.size() > keep) {
      buffer_.pop_front();
      ++dropped;
    }
  }
  // Called with zero as well, so that earlier drops still waiting get reported once the interval
  // has passed.
  LogDrops(static_cast<uint64_t>(dropped));
  return dropped;
}

void PacketBuffer::LogDrops(uint64_t count) {
  unlogged_drops_ += count;
  if (unlogged_drops_ == 0) return;
  const uint64_t now = zof_gettickcount();
  // Zero means no interval is running. The first drop only starts one, and the report waits for a
  // later call.
  if (first_unlogged_drop_ms_ == 0) {
    first_unlogged_drop_ms_ = now;
    return;
  }
  if (now >= first_unlogged_drop_ms_ + kDropLogIntervalMs) {
    const std::string line =
        std::string(kPacketBufferTag) + ": Buffer is full. Drop " + std::to_string(unlogged_drops_) + " old packets!";
    ZoCMonitorAPI::OnlineLog(kOnlineLogError, line.c_str(), nullptr, 0);
    unlogged_drops_ = 0;
    first_unlogged_drop_ms_ = 0;
  }
}

PacketList PacketBuffer::GetPacketsInSeqRange(uint16_t first, uint16_t count) const {
  PacketList result;
  if (count == 0) return result;
  const Packet* oldest = nullptr;
  const Packet* newest = nullptr;
  for (const auto& packet : buffer_) {
    if (!packet->IsReal()) continue;
    if (oldest == nullptr) oldest = packet.get();
    newest = packet.get();
  }
  if (oldest == nullptr) return result;
  // The cast wraps the sequence number, so a range from 65534 with count 4 covers 65534, 65535, 0
  // and 1. Results follow that order.
  for (uint16_t i = 0; i < count; ++i) {
    const auto q = static_cast<uint16_t>(first + i);
    if (IsNewerSequenceNumber(q, newest->sequence_number())) continue;
    if (IsNewerSequenceNumber(oldest->sequence_number(), q)) continue;
    for (const auto& packet : buffer_) {
      // The copies point into buffered payloads, so they must be used before their packets leave
      // the buffer.
      if (packet->IsReal() && packet->sequence_number() == q) result.push_back(Packet::ViewCopy(*packet));
    }
  }
  return result;
}

}  // namespace zomirel
