#include "qumo/QumoCloudDef.h"

#include <array>
#include <utility>

#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

struct ResolutionSize {
  int64_t code;
  int32_t width;
  int32_t height;
};

constexpr std::array<ResolutionSize, 20> kResolutionSizes{{
    {1, 120, 120},   {3, 160, 160},    {5, 270, 270},   {7, 480, 480},   {50, 160, 120},
    {52, 240, 180},  {54, 280, 210},   {56, 320, 240},  {58, 400, 300},  {60, 480, 360},
    {62, 640, 480},  {64, 960, 720},   {100, 160, 90},  {102, 256, 144}, {104, 320, 180},
    {106, 480, 270}, {108, 640, 360},  {110, 960, 540}, {112, 1280, 720}, {114, 1920, 1080},
}};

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

QumoSize QumoUtil::nominalSizeByResolution(int64_t resolution) {
  for (const auto& entry : kResolutionSizes) {
    if (entry.code == resolution) return {static_cast<double>(entry.width), static_cast<double>(entry.height)};
  }
  return {640, 360};
}

QumoSize QumoUtil::videoSizeByResolution(int64_t resolution, bool isPortrait) {
  QumoSize size = videoSizeBySize(nominalSizeByResolution(resolution));
  if (isPortrait) std::swap(size.width, size.height);
  return size;
}

QumoSize QumoUtil::videoSizeBySize(QumoSize size) {
  int64_t width = 0;
  int64_t height = 0;
  AlignSizeTo16(static_cast<int64_t>(size.width), static_cast<int64_t>(size.height), &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

}  // namespace zomirel::api
