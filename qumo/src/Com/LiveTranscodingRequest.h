// The HTTPS requests of cloud mixing: the URL, the start and cancel bodies,
// the reply reading and the stream ids derived for the room's members. Kept
// apart from the adapter's threads and retries so each text is tested alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qumo/src/Com/QumoTranscodingConfigInternal.h"

namespace zomirel {

namespace platform {
class ServiceConfig;
}

// The adapter's per-room values the requests are built from.
struct MixRoomValues {
  uint32_t sdkAppId = 0;
  std::string userSig;
  std::string privateMapKey;
  std::string roomId;
  std::string userId;
  std::string streamId;  // the local user's main stream id
  uint32_t appId = 0;
  uint32_t bizId = 0;
  std::string lastSessionId;
};

// Deployment values read from the service configuration.
struct MixEndpoints {
  std::string productionBase;  // "https://host/v3/liveinterface/"
  std::string testBase;
  std::string pushDomainSuffix;

  static MixEndpoints FromServiceConfig(const platform::ServiceConfig& config);
};

struct MixReply {
  bool parsed = false;  // a JSON object carrying one of the two code members
  int32_t code = 0;
  std::string message;
};

class LiveTranscodingRequest {
 public:
  static constexpr const char* kInterfaceName = "set_live_mix_transcoding";
  static constexpr int32_t kSubStreamType = 2;

  // zof_gettickcount as 32 bits, in seconds.
  static uint32_t GetTimestampSec();
  // Process-wide and shared by every request: seeded at first use with the
  // UTC seconds (of the 32-bit millisecond tick) plus 10; each use adds one.
  static uint32_t NextEventId();
  static uint32_t EventIdSeed(uint64_t utc_ms) { return static_cast<uint32_t>(utc_ms) / 1000 + 10; }

  static std::string MakeStreamId(uint32_t biz_id, const std::string& room_id,
                                  const std::string& user_id, bool main);
  static std::string GetMixUserStreamId(const MixRoomValues& room, const QumoMixUserInternal& user);
  static std::string GetOutputStreamId(const MixRoomValues& room,
                                       const QumoTranscodingConfigInternal& config);
  static int32_t InputTypeOf(const QumoMixUserInternal& user);
  static std::string ColorText(uint32_t rgb);
  // Any non-zero dimension raised to at least 16; audio-only (0 x 0) untouched.
  static void NormaliseCanvas(QumoTranscodingConfigInternal* config);
  static bool HasVideo(const QumoTranscodingConfigInternal& config) {
    return config.videoWidth != 0 || config.videoHeight != 0;
  }

  // The signature and the private map key are percent-encoded: raw, either
  // could add query keys or break the URL.
  static std::string MakeRequestUrl(const MixEndpoints& endpoints, uint32_t env,
                                    const MixRoomValues& room, uint32_t random);
  static std::string PercentEncode(const std::string& text);

  // `session_id` receives the output stream id the body names.
  static std::string BuildStartMixJson(const MixRoomValues& room, const MixEndpoints& endpoints,
                                       const QumoTranscodingConfigInternal& config,
                                       uint32_t timestamp, uint32_t event_id,
                                       std::string* session_id);
  static std::string BuildMixSEIJson(const QumoTranscodingConfigInternal& config, uint32_t timestamp);
  static std::string BuildCancelMixJson(const MixRoomValues& room, const MixEndpoints& endpoints,
                                        const QumoTranscodingConfigInternal& config,
                                        uint32_t timestamp, uint32_t event_id);
  static std::string BuildMixSummary(const MixRoomValues& room,
                                     const QumoTranscodingConfigInternal& config, uint32_t task_id);
  static MixReply ParseReply(const std::string& text);
};

}  // namespace zomirel
