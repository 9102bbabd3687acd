/*
 * Pins down the values an application sees before it sets anything, the code conversions in both
 * directions, the log names, and which parts of QumoConfig survive leaving a room. These tests
 * need nothing but the objects they build. The last one is different: it runs against a private X
 * server with a scripted window, takes that window from the helper's list and asks it for
 * pictures, and is skipped where no such server can be had.
 */
#include "qumo/QumoCloudDef.h"

#include <gtest/gtest.h>

#include "api/common/ZoCScreenCaptureHelper.h"
#include "api/qumo/QumoConfig.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "platform/image/Image.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::api {
namespace qumo_cloud_def_test {

// Role 20 is the anchor. The texts start empty while the optional ones start absent, and the two
// states are checked apart because an optional can also hold an empty text.
TEST(QumoParamsTest, StartsAsAnAnchorWithEmptyTextsAndAbsentOptionalOnes) {
  const QumoParams params;
  EXPECT_EQ(params.role, 20);
  EXPECT_EQ(params.sdkAppId, 0u);
  EXPECT_EQ(params.roomId, 0u);
  // Goes through pointers, because a braced list of the strings themselves would copy each of
  // them.
  for (const std::string* text : {&params.userId, &params.userSig, &params.privateMapKey, &params.bussInfo}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_FALSE(params.strRoomId.has_value());
  EXPECT_FALSE(params.streamId.has_value());
  EXPECT_FALSE(params.userDefineRecordId.has_value());
}

// Every field gets a value other than its default, except the numeric room id, so a field lost in
// the copy shows up as a difference.
TEST(QumoParamsTest, ACopyCarriesEverythingButTheStringRoomId) {
  QumoParams params;
  params.sdkAppId = 1400000001;
  params.userId = "alice";
  params.userSig = "sig";
  params.roomId = 0;
  params.strRoomId = "lobby";
  params.role = QumoRoleAudience;
  params.streamId = "stream";
  params.userDefineRecordId = "record";
  params.privateMapKey = "key";
  params.bussInfo = "{}";

  const auto copy = params.Copy();
  ASSERT_NE(copy, nullptr);
  // The one field Copy() drops. It must be absent, not merely empty.
  EXPECT_FALSE(copy->strRoomId.has_value());
  EXPECT_EQ(params.strRoomId, "lobby") << "the original keeps it";
  // The comparison goes field by field, so a field added to QumoParams is covered only once it is
  // set above and gets a line of its own below.
  QumoParams expected = params;
  expected.strRoomId.reset();
  EXPECT_EQ(copy->sdkAppId, expected.sdkAppId);
  EXPECT_EQ(copy->userId, expected.userId);
  EXPECT_EQ(copy->userSig, expected.userSig);
  EXPECT_EQ(copy->roomId, expected.roomId);
  EXPECT_EQ(copy->role, expected.role);
  EXPECT_EQ(copy->streamId, expected.streamId);
  EXPECT_EQ(copy->userDefineRecordId, expected.userDefineRecordId);
  EXPECT_EQ(copy->privateMapKey, expected.privateMapKey);
  EXPECT_EQ(copy->bussInfo, expected.bussInfo);
}

// These numbers are what an application gets when it leaves a field alone, so changing one changes
// the behaviour of callers that never mention it.
TEST(QumoParameterDefaultsTest, EncoderQosRenderRecordingAndEffectDefaults) {
  const QumoVideoEncParam enc;
  EXPECT_EQ(enc.videoResolution, 108);
  EXPECT_EQ(enc.resMode, 0);
  EXPECT_EQ(enc.videoFps, 15);
  EXPECT_EQ(enc.videoBitrate, 500);
  EXPECT_EQ(enc.minVideoBitrate, 0);
  EXPECT_FALSE(enc.enableAdjustRes);
  EXPECT_EQ(enc.rcMethod, 0);
  // Fixes the exact text, including the flag printed as 0 rather than false.
  EXPECT_EQ(enc.description(), "resolution: 108, resMode: 0, fps: 15, bitrate: 500, AdjustRes: 0");

  const QumoNetworkQosParam qos;
  EXPECT_EQ(qos.preference, 2);
  EXPECT_EQ(qos.controlMode, 1);

  QumoRenderParams render;
  // Set to a value other than 0, so that the text shows the third number comes from this field and
  // not from one of the two zeros before it.
  render.mirrorType = 1;
  EXPECT_EQ(render.description(), "fillMode: 0, rotation: 0, mirrorType: 1");

  const QumoLocalRecordingParams recording;
  EXPECT_EQ(recording.recordType, 2u);
  EXPECT_EQ(recording.interval, -1);

  // The constructor takes only the id and the path; the loop count, publishing and volume must
  // come from the defaults checked below.
  const QumoAudioEffectParam effect(7, "/music/a.mp3");
  EXPECT_EQ(effect.effectId, 7);
  EXPECT_EQ(effect.path, "/music/a.mp3");
  EXPECT_EQ(effect.loopCount, 0);
  EXPECT_FALSE(effect.publish);
  EXPECT_EQ(effect.volume, 100);

  const QumoPublishCDNParam cdn;
  EXPECT_EQ(cdn.url, "");
}

// Width 0 and no mixed users are the starting point, while frame rate, GOP and the audio values
// already hold usable numbers.
TEST(QumoParameterDefaultsTest, TranscodingConfigAndMixUser) {
  const QumoTranscodingConfig config;
  EXPECT_EQ(config.videoFramerate, 15);
  EXPECT_EQ(config.videoGOP, 2);
  EXPECT_EQ(config.audioSampleRate, 48000);
  EXPECT_EQ(config.audioBitrate, 64);
  EXPECT_EQ(config.audioChannels, 1);
  EXPECT_TRUE(config.mixUsers.empty());
  EXPECT_EQ(config.videoWidth, 0);
  EXPECT_FALSE(config.streamId.has_value());

  const QumoMixUser user;
  EXPECT_EQ(user.zOrder, 1);
  EXPECT_EQ(user.rect, QumoRect{});
  EXPECT_EQ(user.userId, "");
  EXPECT_EQ(user.streamType, QumoVideoStreamTypeBig);

  const QumoScreenCaptureSourceInfo source;
  // The picture test below relies on this: a record not filled from the list keeps -1 and so is
  // not taken for a window.
  EXPECT_EQ(source.type, -1);
}

// Runs each pair of the table in both directions, then values outside it. Written out by hand
// here, the pairs also catch a wrong edit of the table itself.
TEST(QumoPixelFormatTest, BothTablesAndEverythingOutsideThem) {
  struct Case {
    int64_t publicFormat;
    int64_t internalFormat;
  };
  for (const Case c : {Case{1, 2}, Case{5, 1}, Case{6, 3}, Case{7, 4}}) {
    EXPECT_EQ(QumoPixelFormatToInternal(c.publicFormat), c.internalFormat) << c.publicFormat;
    EXPECT_EQ(QumoPixelFormatFromInternal(c.internalFormat), c.publicFormat) << c.internalFormat;
  }
  // 2, 3 and 4 are valid internal codes but not public ones, so a lookup in the wrong column would
  // be caught here.
  for (int64_t unknown : {0, 2, 3, 4, 8, -1}) EXPECT_EQ(QumoPixelFormatToInternal(unknown), 0) << unknown;
  // The mirror case: 5, 6 and 7 are public formats only. 1 is in neither list because it is valid
  // on both sides, as public 1 for internal 2 and as internal 1 for public 5.
  for (int64_t unknown : {0, 5, 6, 7, -1}) EXPECT_EQ(QumoPixelFormatFromInternal(unknown), 0) << unknown;
}

// The public types 0, 1 and 2 are big, small and sub; internally they are 2, 3 and 7. The public 2
// and the internal 2 are different streams, so a forgotten conversion picks the wrong one without
// any error.
TEST(QumoStreamTypeTest, PublicAndInternalTypesConvertAtTheBoundary) {
  EXPECT_EQ(QumoStreamTypeToInternal(0), 2);
  EXPECT_EQ(QumoStreamTypeToInternal(1), 3);
  EXPECT_EQ(QumoStreamTypeToInternal(2), 7);
  EXPECT_EQ(QumoStreamTypeFromInternal(2), 0);
  EXPECT_EQ(QumoStreamTypeFromInternal(3), 1);
  EXPECT_EQ(QumoStreamTypeFromInternal(7), 2);
  EXPECT_EQ(QumoStreamTypeFromInternal(1), 0) << "audio is not a video type";
}

// Uses plain numbers instead of the constants, so that renumbering a constant fails here as well.
// 9 and 0 stand for values outside each list.
TEST(QumoEnumNamesTest, ScenesAndRolesAreLoggedByName) {
  EXPECT_STREQ(QumoAppSceneName(0), "VideoCall");
  EXPECT_STREQ(QumoAppSceneName(1), "Live");
  EXPECT_STREQ(QumoAppSceneName(2), "AudioCall");
  EXPECT_STREQ(QumoAppSceneName(3), "VoiceChatRoom");
  EXPECT_STREQ(QumoAppSceneName(9), "Unknown");
  EXPECT_STREQ(QumoRoleName(20), "Anchor");
  EXPECT_STREQ(QumoRoleName(21), "Audience");
  EXPECT_STREQ(QumoRoleName(0), "Unknown");
}

// Adds no methods of its own: the test below needs only an object whose lifetime it controls, to
// see the weak reference to it expire.
class RenderDelegate : public QumoImplementing<RenderDelegate, QumoVideoRenderDelegate> {};

// The default bitrate here is 750, against 500 in a fresh QumoVideoEncParam, while the frame rate
// of 15 and the resolution of 108 are the same in both.
TEST(QumoConfigTest, FreshConfigurationDefaults) {
  const QumoConfig config;
  EXPECT_EQ(config.videoFps, 15);
  EXPECT_EQ(config.videoBitrate, 750);
  EXPECT_EQ(config.videoResolution, 108);
  EXPECT_EQ(config.minVideoBitrate, 0);
  EXPECT_EQ(config.appScene, 0);
  EXPECT_EQ(config.resolutionMode, 0);
  EXPECT_EQ(config.videoSize, QumoSize{});
  EXPECT_FALSE(config.setByAPI);
  EXPECT_TRUE(config.remoteRenderConfigMap.empty());
}

// Goes through the life of one entry: no renderer, renderer set, renderer gone, room left. The
// steps build on one another, so their order matters.
TEST(QumoConfigTest, RemotePixelFormatFollowsTheRenderMapAndRoomExitClearsIt) {
  QumoConfig config;
  EXPECT_EQ(config.pixelFormatForRemoteUserId("bob"), 0);
  // An absent user id is allowed and answers like an unknown user, with 0.
  EXPECT_EQ(config.pixelFormatForRemoteUserId(std::nullopt), 0);

  auto renderer = std::make_shared<RenderDelegate>();
  // The 2 is the pixel format that the lookup must return on the next lines.
  config.remoteRenderConfigMap["bob"] = QumoConfigRenderConfig::newWithDelegate(renderer, 2, 1);
  config.setByAPI = true;
  EXPECT_EQ(config.pixelFormatForRemoteUserId("bob"), 2);

  // The record does not keep its renderer; its formats outlive it.
  renderer.reset();
  // This was the last strong pointer to the renderer, so had the record held one too, the delegate
  // would not have expired here.
  EXPECT_TRUE(config.remoteRenderConfigMap["bob"]->delegate.expired());
  EXPECT_EQ(config.pixelFormatForRemoteUserId("bob"), 2);

  // Moved off its default of 15, so that the last check can tell a value that was kept from one
  // that was reset.
  config.videoFps = 24;
  config.resetForRoomExit();
  // Back to 0 although the same user had format 2 a moment ago: leaving the room removes the
  // entry.
  EXPECT_EQ(config.pixelFormatForRemoteUserId("bob"), 0);
  EXPECT_FALSE(config.setByAPI);
  EXPECT_EQ(config.videoFps, 24) << "other values survive from room to room";
}

// Pictures of a sharing source, made when asked, from a scripted window.
TEST(QumoScreenCaptureSourceInfoTest, ThumbnailsAndTheApplicationIcon) {
  std::unique_ptr<test::XTestWindows> windows;
  // The call fills in the window driver and returns an empty text, or says why it cannot. The
  // driver may be used only after that text is checked.
  const std::string why = capturer_test::UsePrivateXServer(&windows);
  if (!why.empty()) GTEST_SKIP() << why;
  // Four times as wide as high, so that a square limit is reached by the width alone and the two
  // kinds of thumbnail come out with different heights.
  const uint64_t id = windows->Map("Sheet", 30, 30, 400, 100, 0x40A040);
  // icon() finds the application through the process id of the window's owner, so without this the
  // window would have none to look up.
  windows->SetOwner(id, "Calc", 6100);
  // The icon is 20 pixels wide, the number that the check with zero sizes expects further down.
  windows->SetIcon(id, test::XTestWindows::IconItems(20, 0xFF123456));

  QumoScreenCaptureSourceInfo window;
  // The source is taken from the real list instead of built by hand, because icon() needs the
  // extInfo that the listing fills in.
  for (auto& listed : ZoCScreenCaptureHelper::windowList()) {
    // Source ids are texts, so the numeric window id is converted for the comparison.
    if (listed.sourceId == std::to_string(id)) window = listed;
  }
  // If the window was not in the list, the record still has its default type of -1 and the test
  // stops here, before the pictures are asked for.
  ASSERT_EQ(window.type, QumoScreenCaptureSourceTypeWindow);
  window.thumbnailSize = {200, 200};
  window.iconSize = {64, 64};
  const auto thumbnail = window.thumbnail();
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(thumbnail->width, 200);
  // 400 by 100 within 200 by 200 is halved to 200 by 50: the proportions are kept and the height
  // stays below its limit.
  EXPECT_EQ(thumbnail->height, 50);
  const auto fitted = window.fittedThumbnail();
  ASSERT_NE(fitted, nullptr);
  EXPECT_EQ(fitted->width, 200);
  // The fitted picture fills the whole box: 200 by 200, not 200 by 50.
  EXPECT_EQ(fitted->height, 200);
  // Four bytes to a pixel with alpha last, so index 3 is the alpha of the top left pixel. The 50
  // rows of the picture sit in the middle of 200, at about rows 75 to 124, well below this one.
  EXPECT_EQ(fitted->bgra[3], 0) << "transparent above the centred picture";
  // Alpha of the pixel at column 100 in row 100, index 80403, which lies inside the centred
  // picture and must be opaque.
  EXPECT_EQ(fitted->bgra[(100 * 200 + 100) * 4 + 3], 0xFF);
  const auto icon = window.icon();
  ASSERT_NE(icon, nullptr);
  // The 20 pixel icon is brought up to the 64 asked for, so iconSize also enlarges, and is not
  // just a limit.
  EXPECT_EQ(icon->width, 64);
  EXPECT_EQ(icon->height, 64);

  // Zero sizes: the pictures' own.
  window.thumbnailSize = {};
  window.iconSize = {};
  ASSERT_NE(window.thumbnail(), nullptr);
  EXPECT_EQ(window.thumbnail()->width, 400);
  // The two differ here: thumbnail() takes zero as "no limit", but a box of zero size has nothing
  // to be fitted into.
  EXPECT_EQ(window.fittedThumbnail(), nullptr);
  ASSERT_NE(window.icon(), nullptr);
  EXPECT_EQ(window.icon()->width, 20);

  // A screen has no icon; a source that is gone has no pictures.
  QumoScreenCaptureSourceInfo screen = ZoCScreenCaptureHelper::screenList().at(0);
  // A size is set, so the missing icon below is due to the source being a screen and not to a zero
  // size.
  screen.iconSize = {64, 64};
  EXPECT_NE(screen.thumbnail(), nullptr);
  EXPECT_EQ(screen.icon(), nullptr);
  windows->Destroy(id);
  // The record itself is unchanged and still names the window. The null shows that pictures are
  // fetched at each call and not kept from the earlier ones.
  EXPECT_EQ(window.thumbnail(), nullptr);
  EXPECT_EQ(window.fittedThumbnail(), nullptr);
  // A record that was never filled in must answer null too, without touching its absent extInfo.
  EXPECT_EQ(QumoScreenCaptureSourceInfo().icon(), nullptr);
}

}  // namespace qumo_cloud_def_test
}  // namespace zomirel::api
