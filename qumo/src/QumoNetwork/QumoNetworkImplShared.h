// Helpers that several of the room core's source files share: log
// formatting, the core's own status values and the stream-type tables of
// the local and remote streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "basic/module/ZoCStatus.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

namespace zomirel {

inline constexpr const char* kNoMessage = "";

inline const char* Text(const std::string& text) { return text.c_str(); }

inline void SetStatus(int key, uint32_t value) {
  ZoCStatus::setValue(static_cast<int64_t>(value), QumoNetworkImpl::kStatusId, key);
}

inline void SetStatus(int key, uint16_t stream_type, uint32_t value) {
  ZoCStatus::setValue(static_cast<int64_t>(value), QumoNetworkImpl::kStatusId, key, stream_type);
}

// Slot of a local stream type: 1, 2, 3, 7 → 0..3; -1 for any other type.
inline int SlotIndex(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return 0;
    case QumoNetworkImpl::kStreamBigVideo:
      return 1;
    case QumoNetworkImpl::kStreamSmallVideo:
      return 2;
    case QumoNetworkImpl::kStreamSubVideo:
      return 3;
    default:
      return -1;
  }
}

inline uint32_t MuteBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return AVUserInfo::kAudioMuted;
    case QumoNetworkImpl::kStreamBigVideo:
    case QumoNetworkImpl::kStreamSmallVideo:
      return AVUserInfo::kBigVideoMuted;
    case QumoNetworkImpl::kStreamSubVideo:
      return AVUserInfo::kSubVideoMuted;
    default:
      return 0;
  }
}

inline bool IsVideoType(uint32_t stream_type) {
  return stream_type == QumoNetworkImpl::kStreamBigVideo ||
         stream_type == QumoNetworkImpl::kStreamSmallVideo ||
         stream_type == QumoNetworkImpl::kStreamSubVideo;
}

// Receive flag of a remote stream type, 0 for any other type.
inline uint32_t RecvBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return VideoReceive::kRecvAudio;
    case QumoNetworkImpl::kStreamBigVideo:
      return VideoReceive::kRecvBig;
    case QumoNetworkImpl::kStreamSmallVideo:
      return VideoReceive::kRecvSmall;
    case QumoNetworkImpl::kStreamSubVideo:
      return VideoReceive::kRecvSub;
    default:
      return 0;
  }
}

// The sender's publish bit of a stream type.
inline uint32_t PublishBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return AVUserInfo::kAudio;
    case QumoNetworkImpl::kStreamBigVideo:
      return AVUserInfo::kBigVideo;
    case QumoNetworkImpl::kStreamSmallVideo:
      return AVUserInfo::kSmallVideo;
    case QumoNetworkImpl::kStreamSubVideo:
      return AVUserInfo::kSubVideo;
    default:
      return 0;
  }
}

inline unsigned long long U64(uint64_t value) { return static_cast<unsigned long long>(value); }

// True when `interval_ms` passed since *last (0 = never); then *last = now.
inline bool RateLimitPassed(std::atomic<uint64_t>* last, uint64_t now, uint64_t interval_ms) {
  uint64_t seen = last->load();
  if (seen != 0 && now - seen < interval_ms) return false;
  return last->compare_exchange_strong(seen, now);
}

}  // namespace zomirel
