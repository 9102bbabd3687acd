/*
 * Turns the public values of the API into other forms: log names and descriptions, the internal
 * codes for pixel formats and stream types, and the pictures of a sharing source. The conversions
 * are pure lookups that never fail; a value they do not know gives a fixed fallback, which differs
 * between the two kinds. The pictures are not stored in the source record: each call asks
 * ZoCScreenCaptureHelper anew, with the sizes held in the record, and gives null when there is
 * nothing to show.
 */
#include "qumo/QumoCloudDef.h"

#include <array>
#include <utility>

#include "api/common/ZoCScreenCaptureHelper.h"
#include "api/common/ZoWindowInfo.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/image/Image.h"

namespace zomirel::api {

namespace {

// (public, internal) pixel formats.
constexpr std::array<std::pair<int64_t, int64_t>, 4> kPixelFormats{{{1, 2}, {5, 1}, {6, 3}, {7, 4}}};

// Gives the 1 or 0 that the description prints for a flag, as text for its %s.
const char* BoolNumber(bool value) { return value ? "1" : "0"; }

}  // namespace

// Returns a string literal, so the pointer stays valid for good and nobody frees it. A scene
// outside the list gives "Unknown" rather than null, so the result can go straight into a %s.
const char* QumoAppSceneName(int64_t scene) {
  switch (scene) {
    case QumoAppSceneVideoCall: return "VideoCall";
    case QumoAppSceneLive: return "Live";
    case QumoAppSceneAudioCall: return "AudioCall";
    case QumoAppSceneVoiceChatRoom: return "VoiceChatRoom";
    default: return "Unknown";
  }
}

// Same contract as QumoAppSceneName: a literal, and "Unknown" for any other number, such as 0.
const char* QumoRoleName(int64_t role) {
  switch (role) {
    case QumoRoleAnchor: return "Anchor";
    case QumoRoleAudience: return "Audience";
    default: return "Unknown";
  }
}

// Copies the whole record and then drops the string room id, so a field added later is carried
// along without a change here. The original keeps its own id. A caller that needs the string room
// id in the copy must set it again.
std::shared_ptr<QumoParams> QumoParams::Copy() const {
  auto copy = std::make_shared<QumoParams>(*this);
  copy->strRoomId.reset();
  return copy;
}

// The casts match each 64-bit value to its %lld, because the arguments of a format string are not
// converted to the type it names. minVideoBitrate and rcMethod are not part of the text.
std::string QumoVideoEncParam::description() const {
  return StringFormat("resolution: %lld, resMode: %lld, fps: %d, bitrate: %d, AdjustRes: %s",
                      static_cast<long long>(videoResolution), static_cast<long long>(resMode), videoFps,
                      videoBitrate, BoolNumber(enableAdjustRes));
}

// mirrorType is printed as unsigned, unlike the two values before it, hence %llu and its own cast.
std::string QumoRenderParams::description() const {
  return StringFormat("fillMode: %lld, rotation: %lld, mirrorType: %llu", static_cast<long long>(fillMode),
                      static_cast<long long>(rotation), static_cast<unsigned long long>(mirrorType));
}

// Searches the first column of kPixelFormats, so public 5 gives internal 1. Returns 0 for a format
// not in the table; no row uses 0 on either side, so a caller can tell it from a real format.
int64_t QumoPixelFormatToInternal(int64_t publicFormat) {
  for (const auto& [pub, internal] : kPixelFormats) {
    if (pub == publicFormat) return internal;
  }
  return 0;
}

// The same table read the other way, so internal 1 gives public 5. One table for both directions
// keeps them in step, as long as no value appears twice in a column.
int64_t QumoPixelFormatFromInternal(int64_t internalFormat) {
  for (const auto& [pub, internal] : kPixelFormats) {
    if (internal == internalFormat) return pub;
  }
  return 0;
}

// Small gives 3 and sub gives 7; the big stream and any unknown value give 2. Unlike the pixel
// formats there is no "unknown" result, so a caller that must refuse bad input has to check it
// before this call.
int32_t QumoStreamTypeToInternal(int64_t publicType) {
  switch (publicType) {
    case QumoVideoStreamTypeSmall: return 3;
    case QumoVideoStreamTypeSub: return 7;
    default: return 2;
  }
}

// Inverse of QumoStreamTypeToInternal for 2, 3 and 7. Every other code, such as 1 for audio, comes
// back as the big stream, so check for a video type first where that matters.
int64_t QumoStreamTypeFromInternal(int32_t internalType) {
  switch (internalType) {
    case 3: return QumoVideoStreamTypeSmall;
    case 7: return QumoVideoStreamTypeSub;
    default: return QumoVideoStreamTypeBig;
  }
}

// ---- pictures of a sharing source ----

std::shared_ptr<platform::Image> QumoScreenCaptureSourceInfo::thumbnail() const {
  // The record's size is a limit, not the exact result: a 400 by 100 window with a limit of 200 by
  // 200 gives a picture of 200 by 50.
  const ZoSize limit{thumbnailSize.width, thumbnailSize.height};
  const std::shared_ptr<ZoCSizedImage> picture = ZoCScreenCaptureHelper::imageFromInputSource(*this, limit);
  // Both can be absent, the whole answer or just its image, so both are tested before either is
  // read.
  if (!picture || !picture->image) return nullptr;
  const int width = static_cast<int>(picture->size.width);
  const int height = static_cast<int>(picture->size.height);
  // Drawn at the limited size anyway: a whole screen's pixels would only
  // cost memory in a list of thumbnails.
  if (width <= 0 || height <= 0 || (width == picture->image->width && height == picture->image->height)) {
    // Returned as it is when the size is unusable or already matches the pixels. This is the
    // helper's own image, shared and not copied.
    return picture->image;
  }
  // The picture's size can be smaller than its pixels, so the pixels are brought to that size
  // here: with 400 by 100 pixels and a size of 200 by 50, the result is 200 by 50.
  return picture->image->Scaled(width, height);
}

// Unlike thumbnail(), the result has exactly the size asked for: a 400 by 100 window in 200 by 200
// is centred, with transparent bands above and below.
std::shared_ptr<platform::Image> QumoScreenCaptureSourceInfo::fittedThumbnail() const {
  // An empty limit asks for the picture at its own size, so that the only scaling is the one
  // scaledImage does below.
  const std::shared_ptr<ZoCSizedImage> picture = ZoCScreenCaptureHelper::imageFromInputSource(*this, ZoSize{});
  if (!picture) return nullptr;
  // With a zero thumbnail size this gives null, where thumbnail() gives the picture at its own
  // size.
  return ZoCScreenCaptureHelper::scaledImage(picture->image, ZoSize{thumbnailSize.width, thumbnailSize.height});
}

// The icon belongs to the application that owns the window, so all windows of one process share
// it.
std::shared_ptr<platform::Image> QumoScreenCaptureSourceInfo::icon() const {
  // Only windows have an owner to look up. The test of extInfo must come before the next line,
  // which dereferences it.
  if (type != QumoScreenCaptureSourceTypeWindow || !extInfo) return nullptr;
  // The owner is read from the window's stored dictionary, so it is the one recorded when the
  // source was listed.
  const int32_t pid = ZoWindowInfo::newWithDict(*extInfo)->ownerPID;
  // A zero icon size gives the icon at its own size, such as 20 by 20.
  return ZoCScreenCaptureHelper::iconOfProcess(pid, ZoSize{iconSize.width, iconSize.height});
}

}  // namespace zomirel::api
