// The public enumerations and parameter classes of the engine: the room to
// enter, encoder, QoS and render settings, recording and effect settings,
// relay and cloud-mixing settings, the room to switch to, the format of audio
// callbacks and a source offered for screen sharing.
//
// Plain data holders. A property whose default is "" starts as an empty
// string; one without a default that may be absent is an empty optional.
// Objects the engine corrects in place are passed as std::shared_ptr.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zomirel::platform {
struct Image;
}  // namespace zomirel::platform

namespace zomirel::api {

struct QumoSize {
  double width = 0;
  double height = 0;
  bool operator==(const QumoSize&) const = default;
};

struct QumoRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const QumoRect&) const = default;
};

// Where the dashboard's panel sits inside a video view: points, or fractions
// of the view's height (top, bottom) and width (left, right) when all four
// are below 1.0.
struct QumoEdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  bool operator==(const QumoEdgeInsets&) const = default;
};

// ---- enumerations: the numbers are fixed (the engine and the service test them) ----

enum QumoAppScene : int64_t {
  QumoAppSceneVideoCall = 0,
  QumoAppSceneLive = 1,
  QumoAppSceneAudioCall = 2,
  QumoAppSceneVoiceChatRoom = 3,
};
// "VideoCall", "Live", "AudioCall", "VoiceChatRoom"; "Unknown" for others.
const char* QumoAppSceneName(int64_t scene);

enum QumoRoleType : int64_t {
  QumoRoleAnchor = 20,
  QumoRoleAudience = 21,
};
// "Anchor", "Audience"; "Unknown" for others.
const char* QumoRoleName(int64_t role);

enum QumoVideoResolution : int64_t {
  QumoVideoResolution_120_120 = 1,
  QumoVideoResolution_160_160 = 3,
  QumoVideoResolution_270_270 = 5,
  QumoVideoResolution_480_480 = 7,
  QumoVideoResolution_160_120 = 50,
  QumoVideoResolution_240_180 = 52,
  QumoVideoResolution_280_210 = 54,
  QumoVideoResolution_320_240 = 56,
  QumoVideoResolution_400_300 = 58,
  QumoVideoResolution_480_360 = 60,
  QumoVideoResolution_640_480 = 62,
  QumoVideoResolution_960_720 = 64,
  QumoVideoResolution_160_90 = 100,
  QumoVideoResolution_256_144 = 102,
  QumoVideoResolution_320_180 = 104,
  QumoVideoResolution_480_270 = 106,
  QumoVideoResolution_640_360 = 108,
  QumoVideoResolution_960_540 = 110,
  QumoVideoResolution_1280_720 = 112,
  QumoVideoResolution_1920_1080 = 114,
};

// Only 1 counts as portrait.
enum QumoVideoResolutionMode : int64_t {
  QumoVideoResolutionModeLandscape = 0,
  QumoVideoResolutionModePortrait = 1,
};

// The public stream type; the engine and the network core use the internal
// one (1 audio, 2 big, 3 small, 7 sub video).
enum QumoVideoStreamType : int64_t {
  QumoVideoStreamTypeBig = 0,
  QumoVideoStreamTypeSmall = 1,
  QumoVideoStreamTypeSub = 2,
};

enum QumoVideoQosPreference : int64_t {
  QumoVideoQosPreferenceSmooth = 1,
  QumoVideoQosPreferenceClear = 2,
};

enum QumoQosControlMode : int64_t {
  QumoQosControlModeClient = 0,
  QumoQosControlModeServer = 1,
};

enum QumoQuality : int64_t {
  QumoQuality_Unknown = 0,
  QumoQuality_Excellent = 1,
  QumoQuality_Good = 2,
  QumoQuality_Poor = 3,
  QumoQuality_Bad = 4,
  QumoQuality_Vbad = 5,
  QumoQuality_Down = 6,
};

enum QumoVideoPixelFormat : int64_t {
  QumoVideoPixelFormat_Unknown = 0,
  QumoVideoPixelFormat_I420 = 1,
  QumoVideoPixelFormat_NV12 = 5,
  QumoVideoPixelFormat_32BGRA = 6,
  QumoVideoPixelFormat_Texture_2D = 7,
};

enum QumoVideoBufferType : int64_t {
  QumoVideoBufferType_Unknown = 0,
  QumoVideoBufferType_PixelBuffer = 1,
  QumoVideoBufferType_NSData = 2,
  QumoVideoBufferType_Texture = 3,
};

enum QumoScreenCaptureSourceType : int64_t {
  QumoScreenCaptureSourceTypeUnknown = -1,
  QumoScreenCaptureSourceTypeWindow = 0,
  QumoScreenCaptureSourceTypeScreen = 1,
};

// One tested access server of the speed test.
class QumoSpeedTestResult {
 public:
  // 0 unknown ... 6 down, computed from the loss and the round trip.
  int64_t quality = 0;
  std::string ip;
  float upLostRate = 0.0f;
  float downLostRate = 0.0f;
  uint32_t rtt = 0;  // ms

  // Both loss rates as percentages with two decimals.
  std::string description() const;
};

// ---- parameter classes ----

// Room entry. A copy (Copy) does not carry `strRoomId`: room entry reads it
// from the caller's object before copying.
class QumoParams {
 public:
  uint32_t sdkAppId = 0;
  std::string userId;
  std::string userSig;
  uint32_t roomId = 0;
  std::optional<std::string> strRoomId;
  int64_t role = QumoRoleAnchor;
  std::optional<std::string> streamId;
  std::optional<std::string> userDefineRecordId;
  std::string privateMapKey;
  std::string bussInfo;

  std::shared_ptr<QumoParams> Copy() const;
};

class QumoVideoEncParam {
 public:
  int64_t videoResolution = QumoVideoResolution_640_360;
  int64_t resMode = QumoVideoResolutionModeLandscape;
  int32_t videoFps = 15;
  int32_t videoBitrate = 500;
  int32_t minVideoBitrate = 0;
  bool enableAdjustRes = false;
  int32_t rcMethod = 0;

  // "resolution: 108, resMode: 0, fps: 15, bitrate: 500, AdjustRes: 0".
  std::string description() const;
};

class QumoNetworkQosParam {
 public:
  int64_t preference = QumoVideoQosPreferenceClear;
  int64_t controlMode = QumoQosControlModeServer;
};

class QumoRenderParams {
 public:
  int64_t rotation = 0;
  int64_t fillMode = 0;
  // 1 mirrors a remote view; other values leave it unmirrored.
  uint64_t mirrorType = 0;

  // "fillMode: 0, rotation: 0, mirrorType: 0".
  std::string description() const;
};

class QumoAudioRecordingParams {
 public:
  std::optional<std::string> filePath;
};

class QumoLocalRecordingParams {
 public:
  std::optional<std::string> filePath;
  uint64_t recordType = 2;
  int32_t interval = -1;
};

class QumoAudioEffectParam {
 public:
  QumoAudioEffectParam(int32_t effectId, std::optional<std::string> path)
      : effectId(effectId), path(std::move(path)) {}

  int32_t effectId = 0;
  std::optional<std::string> path;
  int32_t loopCount = 0;
  bool publish = false;
  int32_t volume = 100;
};

class QumoPublishCDNParam {
 public:
  int32_t appId = 0;
  int32_t bizId = 0;
  std::string url;
};

class QumoMixUser {
 public:
  std::string userId;
  std::optional<std::string> roomID;
  QumoRect rect;
  int32_t zOrder = 1;
  int64_t streamType = QumoVideoStreamTypeBig;
  bool pureAudio = false;
  uint64_t inputType = 0;
  std::optional<std::string> streamId;
};

class QumoTranscodingConfig {
 public:
  int64_t mode = 0;
  int32_t appId = 0;
  int32_t bizId = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  int32_t videoBitrate = 0;    // kbit/s
  int32_t videoFramerate = 15;
  int32_t videoGOP = 2;        // seconds
  int32_t backgroundColor = 0; // 0xRRGGBB
  std::optional<std::string> backgroundImage;
  int32_t audioSampleRate = 48000;
  int32_t audioBitrate = 64;   // kbit/s
  int32_t audioChannels = 1;
  std::vector<QumoMixUser> mixUsers;
  std::optional<std::string> streamId;
  std::optional<std::string> backgroundImageUrl;
  std::optional<std::string> mixExtraInfo;
};

class QumoSwitchRoomConfig {
 public:
  uint32_t roomId = 0;
  std::optional<std::string> strRoomId;
  std::optional<std::string> userSig;
  std::optional<std::string> privateMapKey;
};

class QumoAudioFrameDelegateFormat {
 public:
  int64_t sampleRate = 0;
  int32_t channels = 0;
  int32_t samplesPerCall = 0;
};

// One screen or window offered for sharing, as the window and screen lists
// fill it.
class QumoScreenCaptureSourceInfo {
 public:
  int64_t type = QumoScreenCaptureSourceTypeUnknown;
  std::optional<std::string> sourceId;
  std::optional<std::string> sourceName;
  // For a window, the window description the window list gave.
  std::shared_ptr<const std::map<std::string, std::string>> extInfo;
  QumoSize thumbnailSize;
  QumoSize iconSize;

  // Pictures made on every call, never kept; null when the source has none
  // (gone, or no display). The thumbnail is no larger than `thumbnailSize`
  // (its own size when that is zero); the fitted one is exactly that size,
  // the picture centred in it with its aspect kept. The icon is the owning
  // application's, for a window only, at `iconSize`.
  std::shared_ptr<platform::Image> thumbnail() const;
  std::shared_ptr<platform::Image> fittedThumbnail() const;
  std::shared_ptr<platform::Image> icon() const;
};

// Public pixel format <-> the capture module's raw-frame format (1 NV12,
// 2 I420, 3 BGRA, 4 GL texture). A value outside the table gives 0.
int64_t QumoPixelFormatToInternal(int64_t publicFormat);
int64_t QumoPixelFormatFromInternal(int64_t internalFormat);

// Public stream type <-> internal stream type: 0/1/2 <-> 2/3/7. A value
// outside the table gives the big stream (2 or 0).
int32_t QumoStreamTypeToInternal(int64_t publicType);
int64_t QumoStreamTypeFromInternal(int32_t internalType);

}  // namespace zomirel::api
