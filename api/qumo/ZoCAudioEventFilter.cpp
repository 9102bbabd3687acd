/*
 * Translates audio-engine event codes into public ones and packs them into a parameter map.
 * needFilter and filter both go through publicCode, so they agree on which codes are listed, and
 * no state is kept between calls.
 */
#include "api/qumo/ZoCAudioEventFilter.h"

#include <array>
#include <utility>

#include "basic/utils/zog_time_util.h"

namespace zomirel::api {

namespace {

// (audio-engine code, public code), in the order the device layer's codes
// were assigned.
constexpr std::array<std::pair<int32_t, int32_t>, 14> kAudioEventTable{{
    {2027, 2027},    // first microphone data
    {2029, 2029},    // capture device stopped
    {2030, 2030},    // current capture or playout device changed
    {-1317, -1317},  // no microphone permission
    {10046, ZoCAudioEventFilter::kMicrophoneWarning},
    {10047, ZoCAudioEventFilter::kMicrophoneWarning},
    {10050, ZoCAudioEventFilter::kMicrophoneWarning},
    {10052, ZoCAudioEventFilter::kMicrophoneWarning},
    {10054, ZoCAudioEventFilter::kMicrophoneWarning},
    {10044, ZoCAudioEventFilter::kMicrophoneWarning},
    {10053, ZoCAudioEventFilter::kSpeakerWarning},
    {10048, ZoCAudioEventFilter::kSpeakerWarning},
    {10049, ZoCAudioEventFilter::kSpeakerWarning},
    {10045, ZoCAudioEventFilter::kSpeakerWarning},
}};

}  // namespace

// The first match from the top wins: 10053 gives 1205, 2027 gives itself, and an unlisted code
// gives nullopt.
std::optional<int32_t> ZoCAudioEventFilter::publicCode(int32_t code) {
  for (const auto& [engine_code, public_code] : kAudioEventTable) {
    if (engine_code == code) return public_code;
  }
  return std::nullopt;
}

// True means the code has a public counterpart, not that the event is to be dropped.
bool ZoCAudioEventFilter::needFilter(int32_t code) { return publicCode(code).has_value(); }

ZoEventParams ZoCAudioEventFilter::filter(const std::string& identifier, int32_t code, const std::string& message) {
  ZoEventParams params;
  params["EVT_USERID"] = identifier;
  params["EVT_TIME"] = static_cast<uint64_t>(zof_getutctick());
  // For an unlisted code the map has no EVT_ID and the message is not passed on.
  if (auto mapped = publicCode(code)) {
    params["EVT_ID"] = static_cast<int64_t>(*mapped);
    params["EVT_MSG"] = message;
  }
  return params;
}

}  // namespace zomirel::api
