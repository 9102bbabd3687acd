/*
 * Turns the application's mixing and room-switch parameter objects into the plain records that the
 * network facade takes. MakeTranscodingConfigInternal builds its user list with
 * MakeMixUserInternal, and the numbers that must not wrap pass through NonNegative or Pixels,
 * which stop at the ends of the target type. Nothing is kept between calls, and a record owns
 * copies of its texts, so it may outlive the object it was made from.
 */
#include "api/qumo/QumoFacadeRecords.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace zomirel::api {

namespace {

// The sign is tested before the cast, which would otherwise turn -1 into 4294967295. Here -1 gives
// 0, and 5000000000 gives 4294967295.
uint32_t NonNegative(int64_t value) {
  if (value < 0) return 0;
  if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

uint32_t NonNegative(uint64_t value) {
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

// A rectangle coordinate in whole pixels, as the mixing service reads it
// (its record keeps them signed, so the top is the signed maximum).
int32_t Pixels(double value) {
  // Comparisons with NaN are false, so the negated form catches it; `value <= 0` would let it
  // through to the cast.
  if (!(value > 0)) return 0;  // also NaN
  const double whole = std::trunc(value);
  // Must come before the cast, because converting a double outside the range of int32_t is
  // undefined. 1e12 stops at 2147483647, while 320.9 goes on and gives 320.
  if (whole >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(whole);
}

}  // namespace

QumoMixUserInternal MakeMixUserInternal(const QumoMixUser& user) {
  QumoMixUserInternal out;
  out.userId = user.userId;
  out.roomID = user.roomID.value_or(std::string());
  out.x = Pixels(user.rect.x);
  out.y = Pixels(user.rect.y);
  out.width = Pixels(user.rect.width);
  out.height = Pixels(user.rect.height);
  // The braces widen to int64_t and so pick the signed overload; a plain int would match both
  // overloads equally well and not compile.
  out.zOrder = NonNegative(int64_t{user.zOrder});
  out.pureAudio = user.pureAudio;
  out.inputType = NonNegative(user.inputType);
  out.streamType = NonNegative(user.streamType);
  out.streamId = user.streamId.value_or(std::string());
  return out;
}

QumoTranscodingConfigInternal MakeTranscodingConfigInternal(const QumoTranscodingConfig& config) {
  QumoTranscodingConfigInternal out;
  out.mode = static_cast<int32_t>(config.mode);
  out.appId = NonNegative(int64_t{config.appId});
  out.bizId = NonNegative(int64_t{config.bizId});
  out.videoWidth = NonNegative(int64_t{config.videoWidth});
  out.videoHeight = NonNegative(int64_t{config.videoHeight});
  out.videoBitrate = NonNegative(int64_t{config.videoBitrate});
  out.videoFramerate = NonNegative(int64_t{config.videoFramerate});
  out.videoGOP = NonNegative(int64_t{config.videoGOP});
  // Cast, not clamped: a colour is a bit pattern, so its low 32 bits are kept even if the value is
  // negative.
  out.backgroundColor = static_cast<uint32_t>(config.backgroundColor);
  out.backgroundImage = config.backgroundImage.value_or(std::string());
  out.audioSampleRate = NonNegative(int64_t{config.audioSampleRate});
  out.audioBitrate = NonNegative(int64_t{config.audioBitrate});
  out.audioChannels = NonNegative(int64_t{config.audioChannels});
  out.streamId = config.streamId.value_or(std::string());
  out.backgroundImageUrl = config.backgroundImageUrl.value_or(std::string());
  out.mixExtraInfo = config.mixExtraInfo.value_or(std::string());
  out.mixUsers.reserve(config.mixUsers.size());
  for (const QumoMixUser& user : config.mixUsers) out.mixUsers.push_back(MakeMixUserInternal(user));
  return out;
}

::zomirel::QumoSwitchRoomConfig MakeSwitchRoomConfigInternal(const QumoSwitchRoomConfig& config) {
  ::zomirel::QumoSwitchRoomConfig out;
  out.room_id = config.roomId;
  out.str_room_id = config.strRoomId.value_or(std::string());
  out.user_sig = config.userSig.value_or(std::string());
  out.private_map_key = config.privateMapKey.value_or(std::string());
  return out;
}

}  // namespace zomirel::api
