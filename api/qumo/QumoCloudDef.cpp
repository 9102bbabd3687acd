#include "qumo/QumoCloudDef.h"

#include <array>
#include <utility>

#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// (public, internal) pixel formats.
constexpr std::array<std::pair<int64_t, int64_t>, 4> kPixelFormats{{{1, 2}, {5, 1}, {6, 3}, {7, 4}}};

const char* BoolNumber(bool value) { return value ? "1" : "0"; }

}  // namespace

const char* QumoAppSceneName(int64_t scene) {
  switch (scene) {
    case QumoAppSceneVideoCall: return "VideoCall";
    case QumoAppSceneLive: return "Live";
    case QumoAppSceneAudioCall: return "AudioCall";
    case QumoAppSceneVoiceChatRoom: return "VoiceChatRoom";
    default: return "Unknown";
  }
}

const char* QumoRoleName(int64_t role) {
  switch (role) {
    case QumoRoleAnchor: return "Anchor";
    case QumoRoleAudience: return "Audience";
    default: return "Unknown";
  }
}

std::shared_ptr<QumoParams> QumoParams::Copy() const {
  auto copy = std::make_shared<QumoParams>(*this);
  copy->strRoomId.reset();
  return copy;
}

std::string QumoVideoEncParam::description() const {
  return StringFormat("resolution: %lld, resMode: %lld, fps: %d, bitrate: %d, AdjustRes: %s",
                      static_cast<long long>(videoResolution), static_cast<long long>(resMode), videoFps,
                      videoBitrate, BoolNumber(enableAdjustRes));
}

std::string QumoRenderParams::description() const {
  return StringFormat("fillMode: %lld, rotation: %lld, mirrorType: %llu", static_cast<long long>(fillMode),
                      static_cast<long long>(rotation), static_cast<unsigned long long>(mirrorType));
}

int64_t QumoPixelFormatToInternal(int64_t publicFormat) {
  for (const auto& [pub, internal] : kPixelFormats) {
    if (pub == publicFormat) return internal;
  }
  return 0;
}

int64_t QumoPixelFormatFromInternal(int64_t internalFormat) {
  for (const auto& [pub, internal] : kPixelFormats) {
    if (internal == internalFormat) return pub;
  }
  return 0;
}

int32_t QumoStreamTypeToInternal(int64_t publicType) {
  switch (publicType) {
    case QumoVideoStreamTypeSmall: return 3;
    case QumoVideoStreamTypeSub: return 7;
    default: return 2;
  }
}

int64_t QumoStreamTypeFromInternal(int32_t internalType) {
  switch (internalType) {
    case 3: return QumoVideoStreamTypeSmall;
    case 7: return QumoVideoStreamTypeSub;
    default: return QumoVideoStreamTypeBig;
  }
}

}  // namespace zomirel::api
