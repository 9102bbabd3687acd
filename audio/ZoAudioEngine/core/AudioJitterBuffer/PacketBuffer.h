// The received, not yet decoded packets of one real-time jitter buffer,
// oldest first. Bounded by audio duration: an overflow drops the oldest
// fifth. Placeholders stand for frames whose redundant copies ride in a
// later packet and are filled from it when taken out.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"

namespace zomirel {

class PacketBuffer {
 public:
  // Return codes.
  static constexpr int32_t kOK = 0;
  static constexpr int32_t kNotFound = 2;
  static constexpr int32_t kBufferEmpty = 3;
  static constexpr int32_t kInvalidPointer = 5;

  PacketBuffer(uint64_t max_duration_ms, const TickTimer* tick_timer);
  virtual ~PacketBuffer();

  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  virtual void Flush();
  virtual bool Empty() const;
  virtual bool ContainsRealPacket() const;
  // Takes the record. A record with the timestamp of a buffered one either
  // loses (the buffered one sits before its place) or replaces it. Returns
  // the number of old packets dropped for overflow.
  virtual int32_t InsertPacket(std::unique_ptr<Packet> packet);
  virtual int32_t NextTimestamp(uint32_t* next_timestamp) const;
  // The oldest timestamp >= `timestamp` (compared unsigned).
  virtual int32_t NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
  virtual const Packet* PeekNextPacket() const;
  virtual const Packet* PeekNextRealPacket() const;
  // Removes and returns the oldest record with its decode mode set; an empty
  // record when the buffer is empty.
  virtual std::unique_ptr<Packet> GetNextPacket();
  virtual int32_t DiscardNextPacket();
  virtual void DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples);
  virtual void DiscardAllOldPackets(uint32_t timestamp_limit);
  virtual void DiscardPacketsOfCodec(int32_t codec_format);
  virtual size_t NumPacketsInBuffer() const;
  // At the output rate.
  virtual size_t NumSamplesInBuffer() const;
  virtual int64_t GetDurationMsInBuffer() const;
  virtual void SetAudioInfo(int32_t packet_sample_rate, int32_t output_sample_rate, int32_t samples_per_aac_frame);
  virtual void SetMaxDurationMsInBuffer(uint64_t ms);
  virtual int32_t DropOverflow();
  // Collects drops and reports them to the online log at most every 2 s.
  virtual void LogDrops(uint64_t count);

  // View copies of the real packets with sequence numbers in
  // [first, first + count) that lie between the oldest and newest real one.
  PacketList GetPacketsInSeqRange(uint16_t first, uint16_t count) const;

  uint64_t max_duration_ms() const { return max_duration_ms_; }

 private:
  uint64_t max_duration_ms_;
  PacketList buffer_;
  const TickTimer* tick_timer_;
  int32_t packet_sample_rate_ = 48000;
  int32_t samples_per_aac_frame_ = 1024;
  int32_t output_sample_rate_ = 48000;
  uint64_t first_unlogged_drop_ms_ = 0;
  uint64_t unlogged_drops_ = 0;
};

}  // namespace zomirel
