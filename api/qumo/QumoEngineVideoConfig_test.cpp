/*
 * Drives a QumoEngine against recording fakes and compares the calls they log with exact expected
 * texts. In that log capture2 is the camera module, capture7 the sub stream module, screen the
 * screen module and net the network core. State is set up through OnQueue, while public setters
 * only queue their work, so a test must call Settle before it reads the log. Loops over cases
 * share one engine, which is why many of them clear the call log at the start of a round.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCStatus.h"
#include "basic/utils/zog_logger.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_video_config_test {

using testkit::FakeCapture;
using testkit::LocalEvents;
using testkit::LocalMediaRig;
using testkit::RecordingNetwork;
using testkit::Settle;
using test::LogCapture;

// Turns a size into text such as 368x640, so a failed comparison shows both dimensions at once.
std::string SizeText(ZoSize size) { return FakeCapture::Size(size); }

// Fills in a fixed minimum bitrate of 200 and rate control method 2, which expected call texts
// below rely on. Mode 0 gives landscape sizes: with the 640x360 code the size event reads 640 by
// 368.
std::shared_ptr<QumoVideoEncParam> Param(int64_t resolution, int64_t mode, int32_t fps, int32_t bitrate = 900) {
  auto param = std::make_shared<QumoVideoEncParam>();
  param->videoResolution = resolution;
  param->resMode = mode;
  param->videoFps = fps;
  param->videoBitrate = bitrate;
  param->minVideoBitrate = 200;
  param->rcMethod = 2;
  return param;
}

// Every module call between the first lockOutput:YES and the matching NO of
// `prefix`; fails when a call of the module comes outside a bracket.
void ExpectBracketed(const std::vector<std::string>& calls, const std::string& prefix) {
  bool locked = false;
  int brackets = 0;
  for (const auto& call : calls) {
    // The log mixes calls of several modules, and their brackets are independent, so other
    // prefixes are skipped.
    if (call.rfind(prefix, 0) != 0) continue;
    const std::string what = call.substr(prefix.size());
    if (what == "lockOutput:YES") {
      EXPECT_FALSE(locked) << "nested lock";
      locked = true;
      ++brackets;
    } else if (what == "lockOutput:NO") {
      EXPECT_TRUE(locked) << "unlock without lock";
      locked = false;
    } else if (what.rfind("setVideo", 0) == 0 || what.rfind("setEnableRPS", 0) == 0 ||
               what.rfind("setRcMethod", 0) == 0) {
      // Only size, rate, bitrate, RPS and rate control setters must be inside. Others, such as
      // setID or setDelegate, may come before the lock.
      EXPECT_TRUE(locked) << call << " outside lockOutput";
    }
  }
  // Catches a bracket that was opened and not closed by the end of the log.
  EXPECT_FALSE(locked);
  // Without this, a log in which the module was not called at all would pass.
  EXPECT_GT(brackets, 0) << prefix;
}

// GoogleTest builds a new fixture object for each test, so the engine and its call log start
// afresh there, but not between the cases of a loop.
class QumoEngineVideoConfigTest : public test::TestWithHome {
 protected:
  LocalMediaRig rig_;
  QumoEngine& engine() { return *rig_.engine; }
};

// Checks the precedence of custom size over code. The code sizes are aligned to 16, so 360 becomes
// 368, whereas the custom 500x300 comes back unaligned.
TEST_F(QumoEngineVideoConfigTest, EncodeSizesFollowCodeModeAndCustomSize) {
  struct Case {
    int64_t resolution;
    int64_t mode;
    QumoSize custom;
    std::string big;
  };
  const std::vector<Case> cases = {
      {QumoVideoResolution_640_360, QumoVideoResolutionModePortrait, {}, "368x640"},
      {QumoVideoResolution_640_360, QumoVideoResolutionModeLandscape, {}, "640x368"},
      {QumoVideoResolution_1280_720, QumoVideoResolutionModeLandscape, {}, "1280x720"},
      {QumoVideoResolution_160_90, QumoVideoResolutionModeLandscape, {}, "176x96"},
      // Unknown codes take the helper's default, 640x360, aligned to 16.
      {9999, QumoVideoResolutionModeLandscape, {}, "640x368"},
      {QumoVideoResolution_640_360, QumoVideoResolutionModeLandscape, {500, 300}, "500x300"},
      // A custom size counts only with both sides set.
      {QumoVideoResolution_640_360, QumoVideoResolutionModeLandscape, {500, 0}, "640x368"},
  };
  for (const auto& c : cases) {
    rig_.OnQueue([&](QumoEngine& e) {
      // Sets the three fields for each case, so a custom size from one row cannot carry over into
      // the next.
      e.config().videoResolution = c.resolution;
      e.config().resolutionMode = c.mode;
      e.config().videoSize = c.custom;
      EXPECT_EQ(SizeText(e.getEncVideoSize()), c.big) << c.resolution;
    });
  }
}

// The same configuration yields two orientations: the getter follows the landscape mode, and the
// module setter uses portrait unless a custom size is set.
TEST_F(QumoEngineVideoConfigTest, SubStreamModuleDefaultsToPortraitWhileItsGetterFollowsTheMode) {
  rig_.OnQueue([](QumoEngine& e) {
    e.subStreamConfig().videoResolution = QumoVideoResolution_1280_720;
    e.subStreamConfig().resolutionMode = QumoVideoResolutionModeLandscape;
    e.setSubStreamEncVideoSize();
    EXPECT_EQ(SizeText(e.getSubStreamEncVideoSize()), "1280x720");
  });
  // One exact entry proves both the swapped sides and that the size was set once.
  EXPECT_EQ(rig_.Calls("capture7.setVideoSize"), (std::vector<std::string>{"capture7.setVideoSize:720x1280"}));
  EXPECT_EQ(rig_.Count("capture7.setVideoResolution:6"), 1u);
}

// Depends on the fake module remembering its size, as setEncVideoSize compares with what the
// module reports. The first call changes it to 960x544, and the second finds it equal.
TEST_F(QumoEngineVideoConfigTest, SecondIdenticalSetEncVideoSizeLogsButSetsNothing) {
  LogCapture log;
  rig_.OnQueue([](QumoEngine& e) {
    e.config().videoResolution = QumoVideoResolution_960_540;
    e.setEncVideoSize();
    e.setEncVideoSize();
  });
  EXPECT_EQ(rig_.Calls("capture2.setVideoSize"), (std::vector<std::string>{"capture2.setVideoSize:960x544"}));
  // The line is logged before the comparison, hence two log lines against one module call.
  EXPECT_EQ(log.Matching("setVideoSize: width x heigth = 960 x 544").size(), 2u);
}

// Each refused row fails for one reason: the first has exactly 921600 pixels, which is the limit,
// the third lacks encoder support, and the last has the wrong scene.
TEST_F(QumoEngineVideoConfigTest, RpsOnlyForVideoCallsBelow720pOnASupportingEncoder) {
  struct Case {
    int64_t scene;
    ZoSize size;
    bool supported;
    bool rps;
  };
  const std::vector<Case> cases = {
      {QumoAppSceneVideoCall, {1280, 720}, true, false},
      {QumoAppSceneVideoCall, {960, 540}, true, true},
      {QumoAppSceneVideoCall, {960, 540}, false, false},
      {QumoAppSceneLive, {320, 180}, true, false},
  };
  for (const auto& c : cases) {
    // Support is a property of the fake camera, so it must be set before the question is asked.
    rig_.camera->rps_supported = c.supported;
    EXPECT_EQ(engine().rpsAvailableWithScene(c.scene, c.size), c.rps) << c.scene << " " << SizeText(c.size);
  }
}

// Covers scaling in both orientations, sizes that already fit, and unusable input.
TEST_F(QumoEngineVideoConfigTest, ScreenSizeForMixingKeepsTheLongSideAt1920AndSnapsTheOther) {
  struct Case {
    int32_t w, h, outW, outH;
  };
  // For 2560x1600 the short side is 1600 * 1920 / 2560 = 1200, and for 2048x1536 it is 1536 * 1920
  // / 2048 = 1440. 1440x900 fits already and is left alone, and a zero or negative side gives
  // 1920x1080.
  const std::vector<Case> cases = {
      {2560, 1600, 1920, 1200}, {2880, 1800, 1920, 1200}, {3840, 2160, 1920, 1080}, {2048, 1536, 1920, 1440},
      {1600, 2560, 1200, 1920}, {1440, 900, 1440, 900},   {0, 500, 1920, 1080},     {-4, -4, 1920, 1080},
  };
  for (const auto& c : cases) {
    int32_t w = c.w;
    int32_t h = c.h;
    QumoEngine::calcScreenResolution(&w, &h);
    EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), std::to_string(c.outW) + "x" + std::to_string(c.outH))
        << c.w << "x" << c.h;
  }
  int32_t w = 10;
  // With one null pointer the method must return before writing through the other.
  QumoEngine::calcScreenResolution(&w, nullptr);
  EXPECT_EQ(w, 10);
}

// The bitrate is the square root of the area times 1.5, cut to a whole number, and the rate
// depends on the area alone.
TEST_F(QumoEngineVideoConfigTest, ScreenAreaGivesBitrateFromItsDiagonalAndFpsFromItsArea) {
  struct Case {
    double w, h;
    uint32_t br, fps;
  };
  // 1080x720 sits exactly on the limit of 777600 pixels and so gets 10 fps; its bitrate of about
  // 1322.7 is cut to 1322. 960x720 is below the limit and gets 15.
  const std::vector<Case> cases = {
      {1920, 1080, 2160, 10}, {1280, 720, 1440, 10}, {1080, 720, 1322, 10}, {960, 720, 1247, 15}};
  for (const auto& c : cases) {
    const _QumoEncodeConfigParam p = engine().encodeConfigFrom(ZoRect{0, 0, c.w, c.h});
    EXPECT_EQ(p.br, c.br) << c.w;
    EXPECT_EQ(p.fps, c.fps) << c.w;
    EXPECT_EQ(p.width, static_cast<uint32_t>(c.w));
  }
}

// The camera limit is applied when a rate is read, so one change shows in the three getters
// without setting the stored rates again.
TEST_F(QumoEngineVideoConfigTest, CameraCaptureLimitLowersEveryStreamsFrameRate) {
  rig_.OnQueue([](QumoEngine& e) {
    e.config().videoFps = 15;
    e.subStreamConfig().videoFps = 15;
    // Passing false leaves the small stream off but still stores its rate of 15, which is what the
    // getter needs.
    e.doSetSmallVideoEncParam(*Param(QumoVideoResolution_320_180, 0, 15), false, ZoSize{});
    // Zero must mean no limit; treated as a number it would be below 15 and lower the rate to 0.
    e.setCameraMaxCaptureFps(0);
    EXPECT_EQ(e.getBigStreamVideoFPS(), 15);
    e.setCameraMaxCaptureFps(10);
    EXPECT_EQ(e.getBigStreamVideoFPS(), 10);
    EXPECT_EQ(e.getSmallStreamVideoFPS(), 10);
    EXPECT_EQ(e.getSubStreamVideoFPS(), 10);
    // Rates that are no rates never reach a module.
    e.setCameraMaxCaptureFps(0);
    // Written straight into the configuration to bypass the correction in the public setter, so
    // the getter's own guard is what turns -3 into 15.
    e.config().videoFps = -3;
    EXPECT_EQ(e.getBigStreamVideoFPS(), 15);
  });
}

// Both configuration methods are run together, and each module's bracket is then checked
// separately in the one log.
TEST_F(QumoEngineVideoConfigTest, CaptureConfigurationIsAppliedInsideOneOutputLock) {
  rig_.OnQueue([](QumoEngine& e) {
    e.applyCaptureConfig();
    e.applySubStreamCaptureConfig();
  });
  const auto camera = rig_.Calls("capture2.");
  ASSERT_FALSE(camera.empty());
  // The local user ID is logged as the largest unsigned 64-bit number. It is set before the lock,
  // which the bracket rule allows for this setter.
  EXPECT_EQ(camera.front(), "capture2.setID:18446744073709551615");
  // The unlock has to be the very last camera call, so a setter appended after it would fail here.
  EXPECT_EQ(camera.back(), "capture2.lockOutput:NO");
  ExpectBracketed(rig_.calls->Calls(), "capture2.");
  ExpectBracketed(rig_.calls->Calls(), "capture7.");
  EXPECT_EQ(rig_.Count("capture2.setVideoEncodeGop:1"), 1u);
  EXPECT_EQ(rig_.Count("capture7.setVideoEncodeGop:5"), 1u);
  EXPECT_EQ(rig_.Count("capture2.setPauseTime:2147483647"), 1u);
}

// The screen module is configured for whichever stream the share goes out in,
// and the configuration hands the encoder back to automatic sizing.
TEST_F(QumoEngineVideoConfigTest, ScreenConfigurationFollowsTheSharesStreamAndTheScene) {
  // The rows vary the carrying stream, the scene and the rate separately, so an expected value
  // taken from the wrong field shows up.
  const struct {
    bool in_big_stream;
    int64_t scene;
    int32_t fps;
    const char* stream_type;
    const char* rps;
  } cases[] = {
      {false, QumoAppSceneVideoCall, 15, "7", "YES"},
      {true, QumoAppSceneVideoCall, 24, "2", "YES"},
      {false, QumoAppSceneLive, 10, "7", "NO"},
  };
  for (const auto& c : cases) {
    rig_.OnQueue([&c](QumoEngine& e) {
      e.setPublishesScreenInBigStream(c.in_big_stream);
      e.config().appScene = c.scene;
      e.config().videoFps = c.fps;
      e.config().renderMode = 1;
      // Prepares values that must not survive: a 1920x1080 request at 5 fps and 900 bitrate. The
      // expected calls show 1280x720, the big stream's rate and 1200 instead. It also switches
      // automatic sizing off, so that the later check sees it come back.
      e.dosetSubStreamEncoderParam(Param(QumoVideoResolution_1920_1080, 0, 5), ZoSize{});
      EXPECT_FALSE(e.autoSetScreenParam());
    });
    // Removes the calls of the preparation, leaving only those of applyScreenConfig in the log.
    rig_.calls->Clear();
    rig_.OnQueue([](QumoEngine& e) {
      e.applyScreenConfig();
      EXPECT_TRUE(e.autoSetScreenParam());
    });
    // Compares the whole list, so a missing, additional or reordered call fails as well as a wrong
    // value.
    EXPECT_EQ(rig_.Calls("screen."),
              (std::vector<std::string>{"screen.setID:18446744073709551615",
                                        std::string("screen.setStreamType:") + c.stream_type, "screen.setIsAnnexB:YES",
                                        "screen.setDelegate", "screen.lockOutput:YES",
                                        "screen.setEnableVideoHWAcceleration:NO",
                                        std::string("screen.setEnableRPS:") + c.rps, "screen.setRenderMode:1",
                                        "screen.setVideoBitrate:1200", "screen.setVideoFPS:" + std::to_string(c.fps),
                                        "screen.setVideoEncodeGop:5", "screen.setRealtimeMode:YES",
                                        "screen.setVideoSize:1280x720", "screen.lockOutput:NO"}))
        << c.stream_type << " scene " << c.scene;
  }
}

// Follows one request through the places where its rate appears: the event holds the rate as
// asked, while the caller's object, the configuration and the flushed record hold the corrected
// one.
TEST_F(QumoEngineVideoConfigTest, FrameRatesAreCorrectedWithTheirWarningsAfterTheRequestIsReported) {
  struct Case {
    int32_t asked;
    int32_t used;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {60, 30, "setVideoEncoderParam fix fps to QUMO_MAX_FPS. self:"},
      {0, 15, "setVideoEncoderParam fix 0 fps to default 15fps. self:"},
      {-5, 15, "setVideoEncoderParam fix negative fps -5 to default 15fps. self:"},
      {24, 24, ""},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the count of warnings covers this request only.
    LogCapture log;
    auto events = LocalEvents::Listen();
    rig_.calls->Clear();
    auto param = Param(QumoVideoResolution_640_360, 0, c.asked);
    engine().setVideoEncoderParam(param);
    // The setter returns before the queue has applied the request, so the configuration and the
    // flush can only be checked after this.
    Settle(engine());
    EXPECT_EQ(param->videoFps, c.used) << "the caller's object shows the correction";
    // For -5 the expected event text holds 4294967291, because the value is reported unsigned and
    // before the correction.
    EXPECT_EQ(events->Of(4008), (std::vector<std::string>{"4008:" + std::to_string(static_cast<uint32_t>(c.asked)) +
                                                          ":-:2"}));
    // The event carries the aligned size worked out from the code, 640x368, not the nominal
    // 640x360.
    EXPECT_EQ(events->Of(4007), (std::vector<std::string>{"4007:640:368:2"}));
    EXPECT_EQ(events->Of(4009), (std::vector<std::string>{"4009:900:-:2"}));
    if (!c.warning.empty()) {
      EXPECT_EQ(log.CountPrefix(kZoLogWarning, c.warning), 1) << c.asked;
    }
    rig_.OnQueue([&](QumoEngine& e) { EXPECT_EQ(e.config().videoFps, c.used); });
    const auto flushes = rig_.Calls("net.FlushVideoEncodeConfig:2");
    ASSERT_EQ(flushes.size(), 1u);
    // The spaces around the text keep it from matching part of another field or a longer number.
    EXPECT_NE(flushes[0].find(" fps:" + std::to_string(c.used) + " "), std::string::npos) << flushes[0];
    ExpectBracketed(rig_.calls->Calls(), "capture2.");
  }
}

// Separates what is applied only on change, the size and the rate, from what is applied on each
// request: bitrate, rate control method and flush.
TEST_F(QumoEngineVideoConfigTest, UnchangedCodeAndRateKeepSizeAndFpsButBitrateAndFlushApplyEveryTime) {
  for (int i = 0; i < 2; ++i) {
    engine().setVideoEncoderParam(Param(QumoVideoResolution_960_540, 0, 20));
    Settle(engine());
  }
  // On the second round TakeEncodeSize finds the same code and mode and reports no change, so the
  // size is set once.
  EXPECT_EQ(rig_.Calls("capture2.setVideoSize"), (std::vector<std::string>{"capture2.setVideoSize:960x544"}));
  EXPECT_EQ(rig_.Calls("capture2.setVideoFPS"), (std::vector<std::string>{"capture2.setVideoFPS:20"}));
  EXPECT_EQ(rig_.Count("capture2.setVideoBitrate:900"), 2u);
  EXPECT_EQ(rig_.Count("capture2.setRcMethod:2"), 2u);
  EXPECT_EQ(rig_.Calls("net.FlushVideoEncodeConfig:2").size(), 2u);
  rig_.OnQueue([](QumoEngine& e) { EXPECT_TRUE(e.config().setByAPI); });

  // A custom size equal to the stored one does not hide a new code.
  rig_.calls->Clear();
  // The first call stores 256x144 and returns before taking its own code. The second brings the
  // same size, so the comparison moves on to the code and stores 1280x720.
  rig_.OnQueue([](QumoEngine& e) {
    e.doSetVideoEncoderParam(Param(QumoVideoResolution_640_360, 0, 20), ZoSize{256, 144});
  });
  Settle(engine());
  rig_.OnQueue([](QumoEngine& e) {
    e.doSetVideoEncoderParam(Param(QumoVideoResolution_1280_720, 0, 20), ZoSize{256, 144});
  });
  Settle(engine());
  rig_.OnQueue([](QumoEngine& e) { EXPECT_EQ(e.config().videoResolution, QumoVideoResolution_1280_720); });
}

// A video call that cannot use RPS is flushed with the Live codec mode and logs the switch; the
// Live scene gets the same mode without the line.
TEST_F(QumoEngineVideoConfigTest, VideoCallAt720pIsFlushedAsLiveWithTheSwitchLine) {
  struct Case {
    int64_t scene;
    int64_t resolution;
    std::string codecMode;
    int lines;
  };
  // The first row lacks RPS because of its size. The last is small enough but meets a camera that
  // has not yet been given RPS support.
  const std::vector<Case> cases = {
      {QumoAppSceneVideoCall, QumoVideoResolution_1280_720, "codecMode:1", 1},
      {QumoAppSceneLive, QumoVideoResolution_1280_720, "codecMode:1", 0},
      {QumoAppSceneVideoCall, QumoVideoResolution_640_360, "codecMode:1", 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Needed for the count of exactly one flush per case below.
    rig_.calls->Clear();
    rig_.OnQueue([&](QumoEngine& e) {
      e.config().appScene = c.scene;
      e.config().videoResolution = c.resolution;
      e.flushBigVideoEncodeConfig();
    });
    const auto flushes = rig_.Calls("net.FlushVideoEncodeConfig:2");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_NE(flushes[0].find(c.codecMode), std::string::npos) << flushes[0];
    EXPECT_EQ(log.Matching("VideoCall switch to Live!").size(), static_cast<size_t>(c.lines)) << c.scene;
  }
  // With RPS the call stays a call.
  rig_.camera->rps_supported = true;
  rig_.calls->Clear();
  rig_.OnQueue([](QumoEngine& e) {
    e.config().appScene = QumoAppSceneVideoCall;
    e.config().videoResolution = QumoVideoResolution_640_360;
    e.flushBigVideoEncodeConfig();
  });
  // The call to at(0) throws when nothing was flushed, so an empty log fails the test too.
  EXPECT_NE(rig_.Calls("net.FlushVideoEncodeConfig:2").at(0).find("codecMode:0"), std::string::npos);
  EXPECT_EQ(rig_.Count("capture2.setEnableRPS:YES"), 1u);
}

// One request must reach two modules and produce two records, and the request deliberately holds a
// rate of 0 and enableAdjustRes set to true, neither of which may arrive.
TEST_F(QumoEngineVideoConfigTest, SubStreamParametersConfigureScreenAndSubModulesAndFlushBoth) {
  auto events = LocalEvents::Listen();
  auto param = Param(QumoVideoResolution_1280_720, 0, 0, 1500);
  param->enableAdjustRes = true;
  engine().setSubStreamEncoderParam(param);
  Settle(engine());
  // The sub stream part corrects the rate in the shared object, so the caller sees 15 in place of
  // 0 once the queue has run.
  EXPECT_EQ(param->videoFps, 15);
  // A rate of 0 never reaches the screen module or its record.
  EXPECT_EQ(rig_.Count("screen.setVideoFPS:15"), 1u);
  ExpectBracketed(rig_.calls->Calls(), "screen.");
  ExpectBracketed(rig_.calls->Calls(), "capture7.");
  EXPECT_EQ(rig_.Count("capture7.setEnableGSensor:NO"), 1u);
  // The first flush is the screen module's record and the second the stored sub stream
  // configuration; both go to stream 7 while the share is not in the big stream.
  EXPECT_EQ(rig_.Calls("net.FlushVideoEncodeConfig:7").size(), 2u);
  for (const auto& flush : rig_.Calls("net.FlushVideoEncodeConfig:7")) {
    EXPECT_NE(flush.find("fps:15"), std::string::npos) << flush;
    // True was requested, yet both records must say 0.
    EXPECT_NE(flush.find("adjustRes:0"), std::string::npos) << flush;
  }
  EXPECT_EQ(events->Of(4009), (std::vector<std::string>{"4009:1500:-:7"}));
  rig_.OnQueue([](QumoEngine& e) {
    EXPECT_FALSE(e.subStreamConfig().enableAdjustRes);
    EXPECT_FALSE(e.autoSetScreenParam());
  });

  // Screen sharing in the big stream reports and flushes as stream 2.
  rig_.calls->Clear();
  rig_.OnQueue([](QumoEngine& e) { e.setPublishesScreenInBigStream(true); });
  engine().setSubStreamEncoderParam(Param(QumoVideoResolution_1280_720, 0, 10));
  Settle(engine());
  // Only the screen record moves to stream 2. The sub stream configuration is still flushed for
  // stream 7.
  EXPECT_EQ(rig_.Calls("net.FlushVideoEncodeConfig:2").size(), 1u);
  EXPECT_EQ(events->Of(4008).back(), "4008:10:-:2");
}

// The refusal depends on the big stream's resolution, not on the requested one, so the same
// quality object is refused first and accepted after the configuration changes.
TEST_F(QumoEngineVideoConfigTest, SmallStreamIsRefusedAt120AndItsRateIsCappedInTheCallersObject) {
  rig_.OnQueue([](QumoEngine& e) { e.config().videoResolution = QumoVideoResolution_120_120; });
  auto quality = Param(QumoVideoResolution_160_90, 0, 60, 120);
  EXPECT_EQ(engine().enableEncSmallVideoStream(true, quality), -1);
  Settle(engine());
  // Checked after Settle, so that work queued in spite of the refusal would have shown up.
  EXPECT_EQ(rig_.Calls("net.").size(), 0u);
  EXPECT_FALSE(engine().enableSmallVideoStream());

  rig_.OnQueue([](QumoEngine& e) { e.config().videoResolution = QumoVideoResolution_640_360; });
  EXPECT_EQ(engine().enableEncSmallVideoStream(true, quality), 0);
  // Read before Settle: the cap from 60 to 30 is made by the call itself and not on the queue.
  EXPECT_EQ(quality->videoFps, 30);
  Settle(engine());
  EXPECT_TRUE(engine().enableSmallVideoStream());
  // The order matters here: the stream is added, its parameters are flushed, and only then is the
  // small stream switched on.
  EXPECT_EQ(rig_.Calls("net."),
            (std::vector<std::string>{"net.AddUpStream:3",
                                      "net.FlushVideoEncodeConfig:3 br:120 minBr:200 fps:30 176x96 codecMode:1 "
                                      "adjustRes:0 byAPI:0",
                                      "net.EnableSmallStream:1"}));
  EXPECT_EQ(rig_.Calls("capture2.enableSmallVideo"),
            (std::vector<std::string>{"capture2.enableSmallVideo:YES,176x96,120,30"}));

  // A custom size stays for later calls without one.
  rig_.OnQueue([](QumoEngine& e) {
    e.doSetSmallVideoEncParam(*Param(QumoVideoResolution_160_90, 1, 15, 120), true, ZoSize{256, 144});
    // The empty size must leave the 256x144 of the previous call in force, ahead of the size its
    // code would give.
    e.doSetSmallVideoEncParam(*Param(QumoVideoResolution_160_90, 1, 15, 120), true, ZoSize{});
    EXPECT_EQ(SizeText(e.getSmallEncVideoSize()), "256x144");
  });

  rig_.calls->Clear();
  // The quality object is still passed when switching off, since a null one is refused with -1.
  EXPECT_EQ(engine().enableEncSmallVideoStream(false, quality), 0);
  Settle(engine());
  // Switching off still flushes a record, with zero bitrate, rate and size, between the removal of
  // the stream and the final switch.
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.RemoveUpStream:3",
                                                          "net.FlushVideoEncodeConfig:3 br:0 minBr:0 fps:0 0x0 "
                                                          "codecMode:1 adjustRes:0 byAPI:0",
                                                          "net.EnableSmallStream:0"}));
}

// Also checks that the render mode comes from the engine's configuration and that hardware
// decoding is on and frame sorting off.
TEST_F(QumoEngineVideoConfigTest, RenderModulesGetTheServerStallThresholdOr600) {
  testkit::SilentDevice device;
  auto audio = audio::AudioEngine::Create(&device);
  struct Case {
    int64_t stored;
    int64_t threshold;
  };
  // The first case stores 0, which counts as no threshold and gives the default; the second must
  // be passed on unchanged.
  for (const Case c : {Case{0, 600}, Case{900, 900}}) {
    ZoCStatus::setValue(std::any(c.stored), QumoEngine::kLocalUserId, 17020);
    // A new render module for each case, so a threshold from the previous one cannot satisfy the
    // check.
    auto render = ZoCRenderAndDec::init(audio);
    rig_.OnQueue([&](QumoEngine& e) {
      e.config().renderMode = 1;
      e.applyRenderConfig(*render);
    });
    EXPECT_EQ(render->renderStats()->blockThreshold(), c.threshold);
    EXPECT_EQ(render->renderMode(), 1);
    EXPECT_FALSE(render->enableSortFrame());
    EXPECT_TRUE(render->enableVideoHWAcceleration());
  }
  // The status store is reached through static calls and outlives the fixture, so the 900 would
  // otherwise remain for later tests.
  ZoCStatus::setValue(std::any(int64_t{0}), QumoEngine::kLocalUserId, 17020);
}

// Checks the whole entry from outside: the three modules are configured inside their brackets, and
// the network hears of EnterRoom only after its set-up calls.
TEST_F(QumoEngineVideoConfigTest, RoomEntryConfiguresTheModulesAndFlushesBeforeEntering) {
  auto params = std::make_shared<QumoParams>();
  params->sdkAppId = 1400000001;
  params->userId = "alice";
  params->userSig = "sig";
  params->roomId = 7;
  rig_.OnQueue([](QumoEngine& e) {
    e.addUpStream(1);
    e.setEnableBlackStream(true);
  });
  // Drops the network calls made by the preparation, so that the list below starts with the entry
  // itself.
  rig_.calls->Clear();
  engine().enterRoom(params, QumoAppSceneVideoCall);
  Settle(engine());
  // The second wait is for work that the entry itself puts on the queue, such as the small stream
  // set-up checked at the end.
  Settle(engine());
  ExpectBracketed(rig_.calls->Calls(), "capture2.");
  ExpectBracketed(rig_.calls->Calls(), "capture7.");
  ExpectBracketed(rig_.calls->Calls(), "screen.");
  EXPECT_EQ(rig_.Count("screen.setVideoEncodeGop:5"), 1u);
  const auto net = rig_.Calls("net.");
  std::vector<std::string> kinds;
  // Cuts each call at its first colon or space, which leaves the name and drops the arguments; a
  // call with neither is kept whole.
  for (const auto& call : net) kinds.push_back(call.substr(0, call.find_first_of(": ")));
  // EnterRoom must be last: a set-up call moved behind it would change this list.
  EXPECT_EQ(kinds, (std::vector<std::string>{"net.Init", "net.FlushVideoEncodeConfig", "net.SetPriorRemoteVideoStreamType",
                                             "net.FlushVideoEncodeConfig", "net.AddUpStream", "net.EnableSmallStream",
                                             "net.EnableBlackStream", "net.EnterRoom"}));
  EXPECT_EQ(rig_.Count("net.EnableBlackStream:1"), 1u);
  EXPECT_EQ(rig_.Count("capture2.startPush"), 1u);
  // The small-stream set-up of the camera module is queued behind the entry.
  EXPECT_EQ(rig_.Calls("capture2.enableSmallVideo").size(), 1u);
}

// ---- the publish map ----

TEST_F(QumoEngineVideoConfigTest, FramesAndFlushesGoToTheCloudThatPublishesTheirStream) {
  auto subCalls = std::make_shared<testkit::CallLog>();
  auto subNetwork = std::make_shared<RecordingNetwork>(subCalls);
  // The second engine gets its own call log and network but runs on the first engine's queue, so
  // settling that engine covers both.
  auto subCloud = QumoEngine::CreateOnQueue(testkit::RecordingServicesWithNetwork(subCalls, subNetwork),
                                            engine().queue());
  ASSERT_NE(subCloud, nullptr);
  engine().setPublishCloud(2, subCloud);
  EXPECT_TRUE(engine().isPublishingInCloud(subCloud.get(), 2));
  EXPECT_FALSE(engine().isPublishingInCloud(&engine(), 2));

  rig_.OnQueue([](QumoEngine& e) { e.flushBigVideoEncodeConfig(); });
  // Zero calls here together with one in the sub cloud's log show that the flush was redirected
  // and not duplicated.
  EXPECT_EQ(rig_.Calls("net.FlushVideoEncodeConfig").size(), 0u);
  EXPECT_EQ(subCalls->Calls().size(), 1u);

  // The camera module's delegate is what hands frames on.
  auto sink = rig_.camera->Delegate();
  ASSERT_NE(sink, nullptr);
  auto packet = std::make_shared<ZoSNALPacket>();
  packet->streamType = 2;
  packet->nalType = 0;
  packet->nalData = {0, 0, 0, 1, 0x65, 7};
  packet->gopIndex = 3;
  packet->gopFrameIndex = 4;
  packet->refFrameIndex = 5;
  // The time stamps exceed 32 bits: 0x100000007 keeps only its low 32 bits in the frame and
  // arrives as 7, and the decoding time arrives as 6.
  packet->pts = 0x100000007;
  packet->dts = 0x100000006;
  packet->codecId = 1;
  // The frame is expected as soon as this returns; no Settle stands between the call and the
  // check.
  sink->onEncNAL(packet);
  const auto frames = subNetwork->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(rig_.network->Frames().empty());
  const ZoSVideoFrame& frame = frames[0];
  EXPECT_EQ(frame.streamType, 2u);
  EXPECT_EQ(frame.frameKind, 1u);
  EXPECT_EQ(frame.frameType, 0u);
  // The bytes must arrive unchanged and in full length, including those at the front.
  EXPECT_EQ(std::vector<uint8_t>(frame.data.cdata(), frame.data.cdata() + frame.data.size()), packet->nalData);
  EXPECT_EQ(frame.gopIndex, 3u);
  EXPECT_EQ(frame.gopFrameIndex, 4u);
  EXPECT_EQ(frame.refFrameIndex, 5u);
  EXPECT_EQ(frame.pts, 7u);
  EXPECT_EQ(frame.dts, 6u);
  EXPECT_EQ(frame.codecId, 1u);

  // A stream nobody publishes is dropped.
  engine().setPublishCloud(2, nullptr);
  sink->onEncNAL(packet);
  // The count stays at the one frame from before, and the engine's own network stays empty, so the
  // packet did not fall back to it.
  EXPECT_EQ(subNetwork->Frames().size(), 1u);
  EXPECT_TRUE(rig_.network->Frames().empty());

  // Given back, the stream's frames go to the engine's own network again.
  engine().setPublishCloud(2, rig_.engine);
  sink->onEncNAL(packet);
  EXPECT_EQ(subNetwork->Frames().size(), 1u);
  EXPECT_EQ(rig_.network->Frames().size(), 1u);
  // The sub cloud is shut down while the engine and the shared queue still exist, and the wait
  // after it lets the remaining work finish.
  subCloud->destroyClean();
  Settle(engine());
}

// The list of streams holds no duplicates, so a single removal empties it even after two
// additions, while each call is still passed to the network.
TEST_F(QumoEngineVideoConfigTest, AddingAnUpStreamTwiceKeepsOneEntryButTellsTheNetworkTwice) {
  rig_.OnQueue([](QumoEngine& e) {
    e.addUpStream(2);
    e.addUpStream(2);
    EXPECT_EQ(e.streamsTypes(), (std::vector<int32_t>{2}));
    e.removeUpStream(2);
    EXPECT_TRUE(e.streamsTypes().empty());
  });
  EXPECT_EQ(rig_.Calls("net."),
            (std::vector<std::string>{"net.AddUpStream:2", "net.AddUpStream:2", "net.RemoveUpStream:2"}));
}

}  // namespace qumo_engine_video_config_test
}  // namespace zomirel::api
