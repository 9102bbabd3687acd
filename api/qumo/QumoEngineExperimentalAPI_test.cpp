/*
 * Drives an engine with JSON text commands and checks three results of each kind of command: the
 * log line, the calls recorded at the network and capture modules, and the engine's own settings.
 * A command goes in through Call, which empties the call record, hands the text to the engine and
 * settles it, so later checks see that command's effects alone. Tests that need the moment before
 * the queue runs, or an engine without a network, call the engine directly and settle it
 * themselves. The static helpers for redacting JSON and for scaling encode sizes are tested with
 * tables of input and expected output, without an engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_experimental_api_test {

using testkit::CallLog;
using testkit::LocalMediaRig;
using testkit::RecordingServices;
using testkit::Settle;
using test::LogCapture;

// Shared by the tests that need an engine with its network and capture modules recorded. Commands
// sent within one test act on the same engine, so settings carry over from one command to the
// next.
class QumoEngineExperimentalAPITest : public test::TestWithHome {
 protected:
  QumoEngine& engine() { return *rig_.engine; }
  // Log lines end in the engine's address, which differs from run to run, so expected lines are
  // completed with this text at run time.
  std::string Self() { return test::PointerText(&engine()); }
  // The command's effects on the network and the capture modules.
  std::vector<std::string> Effects() {
    // Calls outside these three prefixes are left out, so a refused command may still touch other
    // services without failing the check on an empty list.
    std::vector<std::string> effects;
    for (const auto& call : rig_.Calls()) {
      // rfind with position 0 can match only at the start of the string, which makes it a prefix
      // test. "capture" has no dot so that names such as "capture2." match as well.
      if (call.rfind("net.", 0) == 0 || call.rfind("capture", 0) == 0 || call.rfind("screen.", 0) == 0) {
        effects.push_back(call);
      }
    }
    return effects;
  }
  // The order matters: without the clear, calls from setup or an earlier command would be counted,
  // and without Settle the checks could run before the queued command has. It must not be used
  // while a task blocks the engine queue, since it would wait behind that task.
  void Call(const std::string& json) {
    rig_.calls->Clear();
    engine().callExperimentalAPI(json);
    Settle(engine());
  }

  // As a member of the derived fixture it is built after the TestWithHome base and destroyed
  // before it, so the engine never outlives what the base sets up.
  LocalMediaRig rig_;
};

// Each refusal: its exact error line (with "%p" as "self"), and nothing
// reaches the network or a module.
TEST_F(QumoEngineExperimentalAPITest, EveryCommandRefusesBadParametersWithItsOwnLine) {
  struct Case {
    std::string json;
    std::string line;
  };
  // Some rows pin more than a missing field. A width or height of 0 is reported as missing. 1x8000
  // is refused after scaling: raising the width to 90 takes the height to 719999, far above 1920.
  // A width of -1 is read as the unsigned 4294967295, and scaling that down to 1920 leaves a
  // height of 0. The setCustomRenderMode row expects the name enableCustomBeauty in its line, and
  // the last row shows that command names are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"api":"enableBlackStream","params":{}})",
       R"(callExperimentalAPI[lack api or illegal type]: {"api":"enableBlackStream","params":{}} self:%p)"},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":"5"}})",
       "setSEIPayloadType[lack parameter or illegal type]: payloadType. self:%p"},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":6}})",
       "setSEIPayloadType[invalid param]: payloadType[6] self:%p"},
      {R"({"api":"setCustomRenderMode","params":{"mode":"1"}})",
       "enableCustomBeauty[lack parameter or illegal type]: mode. self:%p"},
      {R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":0,"videoHeight":360,"videoFps":15,"videoBitrate":500}})",
       "setVideoEncodeParamEx[lack parameter or illegal type]: videoWidth. self:%p"},
      {R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":640,"videoHeight":0,"videoFps":15,"videoBitrate":500}})",
       "setVideoEncodeParamEx[lack parameter or illegal type]: videoHeight. self:%p"},
      {R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":640,"videoHeight":360,"videoBitrate":500}})",
       "setVideoEncodeParamEx[lack parameter or illegal type]: videoFps. self:%p"},
      {R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":640,"videoHeight":360,"videoFps":15}})",
       "setVideoEncodeParamEx[lack parameter or illegal type]: videoBitrate. self:%p"},
      {R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":1,"videoHeight":8000,"videoFps":15,"videoBitrate":500}})",
       "setVideoEncodeParamEx[invalid param]: 1x8000 gives 90x719999. self:%p"},
      {R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":-1,"videoHeight":360,"videoFps":15,"videoBitrate":500}})",
       "setVideoEncodeParamEx[invalid param]: 4294967295x360 gives 1920x0. self:%p"},
      {R"({"api":"setLocalAudioMuteMode"})", "setLocalAudioMuteMode[lack parameter or illegal type]: mode. self:%p"},
      {R"({"api":"setAudioSampleRate","params":{"sampleRate":[16000]}})",
       "setAudioSampleRate[lack parameter or illegal type]: sampleRate. self:%p"},
      {R"({"api":"setAudioSampleRate","params":{"sampleRate":44100}})",
       "setAudioSampleRate failed with invalid samplerate[44100] self:%p"},
      {R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":7,"mute":1}})",
       "callExperimentalAPI[lack parameter or illegal type]: userID. self:%p"},
      {R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"u"}})",
       "muteRemoteAudioInSpeaker[lack parameter or illegal type]: mute. self:%p"},
      {R"({"api":"enableAudioAEC","params":{}})", "enableAudioAEC[lack parameter or illegal type]: enable. self:%p"},
      {R"({"api":"enableAudioANS","params":{}})", "enableAudioANS[lack parameter or illegal type]: enable. self:%p"},
      {R"({"api":"enableAudioAGC","params":{}})", "enableAudioAGC[lack parameter or illegal type]: enable. self:%p"},
      {R"({"api":"sendJsonCMD","params":{"jsonParam":"{}"}})",
       "callExperimentalAPI[lack parameter or illegal type]: sendJsonCMD. self:%p"},
      {R"({"api":"updatePrivateMapKey","params":{"privateMapKey":5}})",
       "callExperimentalAPI[lack parameter or illegal type]: key. self:%p"},
      {R"({"api":"setNetEnv","params":{"env":null}})", "setNetEnv[lack parameter or illegal type]: env. self:%p"},
      {R"({"api":"setFramework","params":{}})", "setFramework[lack parameter or illegal type]: framework"},
      {R"({"api":"forceCallbackMixedPlayAudioFrame","params":{}})",
       "forceCallbackMixedPlayAudioFrame[lack parameter or illegal type]: enable. self:%p"},
      {R"({"api":"setPerformanceMode","params":{}})", "setPerformanceMode[lack parameter or illegal type]: mode. self:%p"},
      {R"({"api":"setHeartBeatTimeoutSec","params":{"timeoutSec":"5"}})",
       "setHeartBeatTimeoutSec[lack parameter or illegal type]: timeoutSecObj. self:%p"},
      {R"({"api":"setKeepAVCaptureOption","params":{}})",
       "callExperimentalAPI[lack parameter or illegal type]: setKeepAVCaptureOption. self:%p"},
      {R"({"api":"exitRoomWhenTerminate","params":{}})",
       "exitRoomWhenTerminate[lack parameter or illegal type]: enable. self:%p"},
      {R"({"api":"SetAudioCacheParams","params":{"min_cache_time":100}})",
       "callExperimentalAPI[lack parameter or illegal type]: max_cache_time. self:%p"},
      {R"({"api":"SetAudioCacheParams","params":{"max_cache_time":100}})",
       "callExperimentalAPI[lack parameter or illegal type]: min_cache_time. self:%p"},
      {R"({"api":"setRoomType","params":{"type":{}}})", "setRoomType[lack parameter or illegal type]: type. self:%p"},
      {R"({"api":"setAVSyncPlaySources","params":{"audioSourceUserID":"a"}})",
       "setAVSyncPlaySources[lack parameter or illegal type] self:%p"},
      {R"({"api":"setsEIPayloadType","params":{"payloadType":5}})", "callExperimentalAPI[illegal api]: setsEIPayloadType self:%p"},
  };
  // One engine serves the whole table, so a setting wrongly changed by one row stays changed for
  // the checks after the loop, unless a later row sets it back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Created inside the loop so that a line logged for one row cannot satisfy the check of the
    // next.
    LogCapture log;
    Call(c.json);
    std::string line = c.line;
    // The setFramework row has no "%p" and is compared as written, hence the test for npos;
    // calling replace with npos would throw.
    if (const size_t at = line.find("%p"); at != std::string::npos) line.replace(at, 2, Self());
    EXPECT_TRUE(log.Has(kZoLogError, line)) << line;
    EXPECT_EQ(Effects(), std::vector<std::string>{});
  }
  // These are the values of an engine on which no command succeeded.
  // EngineSettingsFollowTheirCommands moves the first five away from them, which shows that the
  // getters do react.
  EXPECT_EQ(engine().framework(), 1);
  EXPECT_EQ(engine().roomType(), 0u);
  EXPECT_FALSE(engine().enableAudioEosMode());
  EXPECT_TRUE(engine().requestQuitRoomWhenTerminated());
  EXPECT_FALSE(engine().enterRoomOptionKeepAVCapture());
  // The row for user "u" has a valid userID but no mute value. A member record must not be created
  // before both parameters have been checked.
  EXPECT_EQ(engine().roomInfo().userForId("u"), nullptr);
}

// What each accepted command hands the network or a module. Switches count
// by the low 8 bits, and JSON true is a number.
TEST_F(QumoEngineExperimentalAPITest, AcceptedCommandsReachTheirTargets) {
  // The prefix picks the recorded calls to compare and calls is the full list expected under it,
  // in order, so an extra or repeated call fails the row too.
  struct Case {
    std::string json;
    std::string prefix;
    std::vector<std::string> calls;
  };
  // Low 8 bits decide a switch: 256 is 0x100, whose low byte is 0, so it turns custom processing
  // off, while 2 turns AGC on. A whole number written as 243.0 is accepted as 243.
  // cameraPreviewOrientation without params falls back to 0 instead of being refused. Performance
  // mode 0 allows the switch, 2 forbids it and 1 makes no network call. sendJsonCMD passes on two
  // texts, recorded with a bar between them: the indented jsonParam and the whole command.
  const std::vector<Case> cases = {
      {R"({"api":"enableBlackStream","params":{"enable":true}})", "net.EnableBlackStream", {"net.EnableBlackStream:1"}},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":5}})", "net.", {"net.SetSEIPayloadType:5"}},
      {R"({"api":"setSEIPayloadType","params":{"payloadType":243.0}})", "net.", {"net.SetSEIPayloadType:243"}},
      {R"({"api":"setCustomRenderMode","params":{"mode":1}})", "capture", {"capture2.setEnableCustomProcess:YES"}},
      {R"({"api":"setCustomRenderMode","params":{"mode":256}})", "capture", {"capture2.setEnableCustomProcess:NO"}},
      {R"({"api":"setAudioSampleRate","params":{"sampleRate":16000}})", "capture", {"capture2.setAudioSampleRate:16000"}},
      {R"({"api":"enableAudioAEC","params":{"enable":true}})", "capture", {"capture2.setEnableSoftAEC:YES"}},
      {R"({"api":"enableAudioANS","params":{"enable":0}})", "capture", {"capture2.setEnableSoftANS:NO"}},
      {R"({"api":"enableAudioAGC","params":{"enable":2}})", "capture", {"capture2.setEnableSoftAGC:YES"}},
      {R"({"api":"sendJsonCMD","params":{"jsonParam":{"cmd":1}}})", "net.",
       {"net.SendCustomJsonCMD:{\n  \"cmd\": 1\n}|{\"api\":\"sendJsonCMD\",\"params\":{\"jsonParam\":{\"cmd\":1}}}"}},
      {R"({"api":"updatePrivateMapKey","params":{"privateMapKey":"k1"}})", "net.", {"net.UpdatePrivateMapKey:k1"}},
      {R"({"api":"cameraPreviewOrientation","params":{"orientation":2}})", "capture",
       {"capture2.setCameraPreviewOrientation:2"}},
      {R"({"api":"cameraPreviewOrientation"})", "capture", {"capture2.setCameraPreviewOrientation:0"}},
      {R"({"api":"setPerformanceMode","params":{"mode":0}})", "net.", {"net.SetAllowSwitchToHighPerformanceMode:1"}},
      {R"({"api":"setPerformanceMode","params":{"mode":2}})", "net.", {"net.SetAllowSwitchToHighPerformanceMode:0"}},
      {R"({"api":"setPerformanceMode","params":{"mode":1}})", "net.", {}},
      {R"({"api":"setHeartBeatTimeoutSec","params":{"timeoutSec":5}})", "net.", {"net.SetHeartBeatTimeoutSec:5"}},
      {R"({"api":"setAVSyncPlaySources","params":{"audioSourceUserID":"a","videoSourceUserID":"v"}})", "net.",
       {"net.SetAVSyncPlaySources:a,v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Call(c.json);
    EXPECT_EQ(rig_.Calls(c.prefix), c.calls);
  }
}

// Sets each value to something other than its default, so a command that did nothing would be
// noticed.
TEST_F(QumoEngineExperimentalAPITest, EngineSettingsFollowTheirCommands) {
  LogCapture log;
  Call(R"({"api":"setLocalAudioMuteMode","params":{"mode":1}})");
  Call(R"({"api":"setFramework","params":{"framework":5}})");
  // 256 has a low byte of 0, so reading this option like the switches would give false and fail
  // the check below.
  Call(R"({"api":"setKeepAVCaptureOption","params":{"keepWhenEnterRoomFailed":256}})");
  Call(R"({"api":"exitRoomWhenTerminate","params":{"enable":0}})");
  // The largest 32-bit unsigned value must arrive unchanged; reading it through a signed 32-bit
  // type would not hold it.
  Call(R"({"api":"setRoomType","params":{"type":4294967295}})");
  EXPECT_TRUE(engine().enableAudioEosMode());
  EXPECT_EQ(engine().framework(), 5);
  // Not a switch: any non-zero value keeps the capture.
  EXPECT_TRUE(engine().enterRoomOptionKeepAVCapture());
  EXPECT_FALSE(engine().requestQuitRoomWhenTerminated());
  EXPECT_EQ(engine().roomType(), 4294967295u);
  EXPECT_TRUE(log.Has(kZoLogInfo, "setLocalAudioMuteMode[succeed:setLocalAudioMuteMode(1)] self:" + Self()));
  EXPECT_TRUE(log.Has(kZoLogInfo, "exitRoomWhenTerminate[succeeded: exitRoomWhenTerminate(0) self:" + Self()));

  // The environment is read and set through static functions, not through this engine, so the old
  // value is put back for tests that run later in the same process. The check in between is an
  // EXPECT, which carries on after a failure; an ASSERT would return and skip the restore.
  const uint32_t env = QumoEnv::getEnv();
  Call(R"({"api":"setNetEnv","params":{"env":2}})");
  EXPECT_EQ(QumoEnv::getEnv(), 2u);
  QumoEnv::setEnv(env);
}

TEST_F(QumoEngineExperimentalAPITest, SpeakerMuteForAMemberNotInYetIsKeptInANewRecord) {
  Call(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"later","mute":1}})");
  auto user = engine().roomInfo().userForId("later");
  // An ASSERT, because the next line dereferences the record.
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->audioMutedInSpeaker);
  Call(R"({"api":"muteRemoteAudioInSpeaker","params":{"userID":"later","mute":0}})");
  // Compares with the record fetched earlier: the second command must update the existing record,
  // not replace it, or holders of the first one would miss the change.
  EXPECT_EQ(engine().roomInfo().userForId("later"), user);
  EXPECT_FALSE(user->audioMutedInSpeaker);
}

TEST_F(QumoEngineExperimentalAPITest, SampleRateIsIgnoredWhileLocalAudioRuns) {
  // Local audio has to be running before the first command, so the start is settled first.
  engine().startLocalAudio();
  Settle(engine());
  // 44100 is a rate the command refuses when idle and 16000 one it accepts. Both must give the
  // same warning, which shows that the running state is checked before the value; the other way
  // round, 44100 would log the invalid samplerate error.
  for (const char* rate : {"44100", "16000"}) {
    LogCapture log;
    Call(std::string(R"({"api":"setAudioSampleRate","params":{"sampleRate":)") + rate + "}}");
    EXPECT_TRUE(log.Has(kZoLogWarning,
                        "setAudioSampleRate ignored, startedLocalAudio: 1, enableCustomAudioCapture: 0 self:" + Self()));
    EXPECT_EQ(rig_.Calls("capture2.setAudioSampleRate"), std::vector<std::string>{});
  }
}

// Text that is not a command object is refused on the caller's thread; a
// command object with an unknown name is refused in turn on the engine
// queue.
TEST_F(QumoEngineExperimentalAPITest, BadTextIsRefusedAtOnceAndUnknownNamesOnTheQueue) {
  // The capture covers both halves of the test, so the missing "illegal api" line can be checked
  // first and its arrival later.
  LogCapture log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the engine queue so that whatever is logged before the release must come from the
  // calling thread. The task keeps its own copy of the shared future, and the wait ends after ten
  // seconds so that a test that stops early does not hang the queue for good.
  engine().asyncRun([released](QumoEngine&) { released.wait_for(std::chrono::seconds(10)); });

  // Called directly, since Call would settle the engine behind the blocked task. The third text is
  // valid JSON but an array, so it is refused like an object without an api name.
  engine().callExperimentalAPI("not json");
  engine().callExperimentalAPI(R"({"params":{}})");
  engine().callExperimentalAPI(R"(["api"])");
  engine().callExperimentalAPI(R"({"api":"noSuchCommand"})");
  EXPECT_TRUE(log.Has(kZoLogError, "callExperimentalAPI[json invalid]: not json self:" + Self()));
  EXPECT_TRUE(log.Has(kZoLogError, R"(callExperimentalAPI[lack api or illegal type]: {"params":{}} self:)" + Self()));
  EXPECT_TRUE(log.Has(kZoLogError, R"(callExperimentalAPI[lack api or illegal type]: ["api"] self:)" + Self()));
  // Must stay ahead of the release: once the queue runs, the unknown name is reported and this
  // check would fail.
  EXPECT_FALSE(log.Contains("illegal api"));

  release.set_value();
  Settle(engine());
  EXPECT_TRUE(log.Has(kZoLogError, "callExperimentalAPI[illegal api]: noSuchCommand self:" + Self()));
}

TEST_F(QumoEngineExperimentalAPITest, TextsOverTheLimitAreRefusedUnread) {
  LogCapture log;
  // At the limit a command still runs; one byte more and nothing is read.
  const std::string command = R"({"api":"updatePrivateMapKey","params":{"privateMapKey":"SECRET-A"}})";
  std::string atLimit = command;
  // Spaces go in just after the opening brace, where JSON allows them, so the text grows to
  // exactly the limit while its meaning stays the same.
  atLimit.insert(1, QumoEngine::kExperimentalJsonMaxBytes - command.size(), ' ');
  Call(atLimit);
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.UpdatePrivateMapKey:SECRET-A"});

  std::string overLimit = atLimit;
  // One more space makes the text 65537 bytes, still a valid command, so its length is the one
  // reason left to refuse it.
  overLimit.insert(1, " ");
  Call(overLimit);
  EXPECT_TRUE(rig_.Calls("net.").empty());
  EXPECT_TRUE(log.Has(kZoLogError, "callExperimentalAPI[json too long]: " + std::to_string(overLimit.size()) +
                                       " bytes, at most 65536 self:" + Self()));
  // Covers the accepted and the refused command alike: the length error gives the size and must
  // not quote the text.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
}

// The four texts take different paths to the log: an accepted command, secrets nested in an object
// inside an array, a command refused for its parameters, and text that does not parse and is cut
// off after an escaped quote inside the secret.
TEST_F(QumoEngineExperimentalAPITest, SecretsNeverReachTheLog) {
  LogCapture log;
  Call(R"({"api":"updatePrivateMapKey","params":{"privateMapKey":"SECRET-A"}})");
  Call(R"({"api":"sendJsonCMD","params":{"jsonParam":{"auth":[{"userSig":"SECRET-B","sign":"SECRET-C"}]}}})");
  Call(R"({"api":"enableBlackStream","params":{"sign":"SECRET-D"}})");
  Call(R"({"api":"x","params":{"userSig":"SECRET-E\"still", "more)");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
  // Proves that the command was logged with its key masked. With an empty log the loop above would
  // pass without checking anything.
  EXPECT_TRUE(log.Contains(R"("privateMapKey":"***")"));
}

// Counterpart to the log tests: masking applies to the logged text, and the command itself must
// still carry the real key.
TEST_F(QumoEngineExperimentalAPITest, TheKeyStillReachesTheNetwork) {
  Call(R"({"api":"updatePrivateMapKey","params":{"privateMapKey":"SECRET-A"}})");
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.UpdatePrivateMapKey:SECRET-A"});
}

// Text that parses is written out again, so its members come back in sorted order, as the second
// row shows. Text that does not parse is masked in place and keeps its order and spacing.
TEST(QumoEngineRedactedJsonTest, HidesSecretValuesAtAnyDepthAndInBrokenText) {
  struct Case {
    std::string json;
    std::string shown;
  };
  // A secret's whole value is replaced, even an object such as {"x":1}. In broken text an unquoted
  // value ends at the comma or closing bracket, as 12345 and tok do, and a quoted one at its first
  // unescaped quote: in the row with tabs the value is an a and two backslashes, which pair up, so
  // the quote after them closes it. A value that is cut off or absent still becomes "***".
  // "signature" stays because the whole name has to match.
  const std::vector<Case> cases = {
      {R"({"api":"a","params":{"n":1}})", R"({"api":"a","params":{"n":1}})"},
      {R"({"sign":"s","a":[{"userSig":{"x":1}}],"b":{"privateMapKey":"k"}})",
       R"({"a":[{"userSig":"***"}],"b":{"privateMapKey":"***"},"sign":"***"})"},
      // A name spelt with escapes is the same name.
      {R"({"\u0073ign":"s"})", R"({"sign":"***"})"},
      {R"({"signature":"kept"})", R"({"signature":"kept"})"},
      {R"({"sign":"a\"b", "userSig": 12345, broken)", R"({"sign":"***", "userSig": "***", broken)"},
      {R"({"privateMapKey":"unterminated)", R"({"privateMapKey":"***")"},
      {"{\"sign\" \t:\n \"a\\\\\", \"x\": [1, {\"userSig\":tok]}, bad",
       "{\"sign\" \t:\n \"***\", \"x\": [1, {\"userSig\":\"***\"]}, bad"},
      // A secret key that is not a member name, and one with nothing after it.
      {R"({"note":"sign", "sign", bad)", R"({"note":"sign", "sign", bad)"},
      {R"({"a":1,"userSig":)", R"({"a":1,"userSig":"***")"},
      {"{\"sign\":\"ends in \\", "{\"sign\":\"***\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QumoEngine::RedactedJson(c.json), c.shown) << c.json;
}

// Broken text of any length is scanned once, without recursion: a long
// unterminated secret used to exhaust the stack.
TEST(QumoEngineRedactedJsonTest, LongBrokenTextIsRedactedWithoutRecursion) {
  // Both lengths are even, which the second text depends on: the backslashes pair up, so the quote
  // after them ends the secret and the rest is kept. With an odd length that quote would be
  // escaped and the secret would run on.
  for (const size_t length : {size_t{18 * 1024}, size_t{1024 * 1024}}) {
    EXPECT_EQ(QumoEngine::RedactedJson(R"({"sign":")" + std::string(length, 'a')), R"({"sign":"***")");
    const std::string escapes = R"({"x":1,"userSig":")" + std::string(length, '\\') + R"(" , "y":2, broken)";
    EXPECT_EQ(QumoEngine::RedactedJson(escapes), R"({"x":1,"userSig":"***" , "y":2, broken)");
  }
}

// A short side below 90 is raised to 90 and a long side above 1920 is lowered to 1920, with the
// other side following by the same factor. For 60x40 the factor is 90/40, giving 135x90; for
// 2560x1440 it is 1920/2560, giving 1920x1080.
TEST(QumoEngineEncodeParamExTest, SidesOutsideTheRangeAreScaledKeepingTheAspect) {
  struct Case {
    uint32_t width, height;
    double outWidth, outHeight;
  };
  // 2400x1080 expects 863 although 1080 * 1920 / 2400 is exactly 864, while the upright 1080x2400
  // does give 864. The results are whole numbers compared exactly, so a different order of
  // arithmetic or rounding shows up here. 640x360 and 90x1920 come back unchanged, the latter
  // because both limits are themselves allowed.
  const std::vector<Case> cases = {
      {60, 40, 135, 90},     {40, 60, 90, 135},     {2560, 1440, 1920, 1080}, {1080, 2400, 864, 1920},
      {2400, 1080, 1920, 863}, {640, 360, 640, 360}, {90, 1920, 90, 1920},
  };
  for (const Case& c : cases) {
    const ZoSize size = QumoEngine::encodeParamExSize(c.width, c.height);
    EXPECT_EQ(size.width, c.outWidth) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.outHeight) << c.width << "x" << c.height;
  }
}

// The three commands leave out streamType, then name stream 2, then stream 1, and reach the main
// capture, the screen capture and the small video in turn. Without an rcMethod the main stream
// gets 1 and the screen stream 2.
TEST_F(QumoEngineExperimentalAPITest, EncodeParamExGoesToTheNamedStreamWithItsRateControl) {
  LogCapture log;
  Call(R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":60,"videoHeight":40,"videoFps":20,"videoBitrate":300}})");
  EXPECT_TRUE(log.Has(kZoLogWarning, "setVideoEncodeParamEx[lack parameter streamType type. default big "
                                     "stream\xEF\xBC\x81\xEF\xBC\x81\xEF\xBC\x81] self:" + Self()));
  const auto big = rig_.Calls("capture2.");
  // Looks for single entries, since one command makes several calls on the module and their order
  // is not part of this check.
  EXPECT_NE(std::find(big.begin(), big.end(), "capture2.setRcMethod:1"), big.end());
  // 60x40 is first scaled to 135x90, yet the module receives 144x96, both multiples of 16. A
  // change to either the scaling or this later adjustment alters the expected text.
  EXPECT_NE(std::find(big.begin(), big.end(), "capture2.setVideoSize:144x96"), big.end());
  EXPECT_NE(std::find(big.begin(), big.end(), "capture2.setVideoBitrate:300"), big.end());

  Call(R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":2400,"videoHeight":1080,"videoFps":10,)"
       R"("videoBitrate":900,"streamType":2}})");
  const auto sub = rig_.Calls("screen.");
  EXPECT_NE(std::find(sub.begin(), sub.end(), "screen.setRcMethod:2"), sub.end());
  EXPECT_NE(std::find(sub.begin(), sub.end(), "screen.setVideoBitrate:900"), sub.end());

  Call(R"({"api":"setVideoEncodeParamEx","params":{"videoWidth":320,"videoHeight":180,"videoFps":15,)"
       R"("videoBitrate":200,"streamType":1,"rcMethod":3}})");
  // Small video is switched on and configured in one call that holds size, bitrate and frame rate.
  // Here too the sides, 336 and 192, are multiples of 16 and differ from the 320x180 asked for.
  EXPECT_EQ(rig_.Calls("capture2.enableSmallVideo"),
            std::vector<std::string>{"capture2.enableSmallVideo:YES,336x192,200,15"});
  EXPECT_TRUE(engine().enableSmallVideoStream());
}

// The direct method takes the parameters themselves, without the surrounding api and params. An
// array parses but has no members, so it is refused at the first field checked, videoWidth.
TEST_F(QumoEngineExperimentalAPITest, TheDirectCallTakesAJsonObject) {
  LogCapture log;
  engine().setVideoEncodeParamEx("[]");
  Settle(engine());
  EXPECT_TRUE(log.Has(kZoLogError, "setVideoEncodeParamEx[lack parameter or illegal type]: videoWidth. self:" + Self()));
  // Needed because the direct calls bypass Call, which would otherwise have emptied the record.
  rig_.calls->Clear();
  engine().setVideoEncodeParamEx(
      R"({"videoWidth":1280,"videoHeight":720,"videoFps":15,"videoBitrate":1200,"streamType":2})");
  Settle(engine());
  const auto sub = rig_.Calls("screen.");
  EXPECT_NE(std::find(sub.begin(), sub.end(), "screen.setRcMethod:2"), sub.end());
}

// A number or string in a command cannot be shown to point to a live listener, so using it as an
// address could crash the engine. Zero stands for removal and needs no object behind it.
TEST_F(QumoEngineExperimentalAPITest, ListenerAddressesFromTextAreRefusedOnlyRemovalPasses) {
  LogCapture log;
  Call(R"({"api":"setEncodedDataProcessingListener","params":{"listener":"0x1234"}})");
  // Checked before the second command, which may log the same line, so that the match belongs to
  // the string form.
  EXPECT_TRUE(log.Has(kZoLogError,
                      "setEncodedDataProcessingListener[lack parameter or illegal type]: listener. self:" + Self()));
  Call(R"({"api":"setEncodedDataProcessingListener","params":{"listener":140737488355328}})");
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{});
  // Zero arrives at the network as a null listener, which is how a command can still take a
  // listener away.
  Call(R"({"api":"setEncodedDataProcessingListener","params":{"listener":0}})");
  EXPECT_EQ(rig_.Calls("net."), std::vector<std::string>{"net.SetEncodedDataProcessingListener:null"});
}

// Before the first room entry there is no network facade: only the payload
// type says so.
class QumoEngineExperimentalAPINoNetworkTest : public test::TestWithHome {};

// Builds its own engine from the recording services, without the media rig, and settles it before
// the capture starts so that lines queued by creation stay out of the log checks.
TEST_F(QumoEngineExperimentalAPINoNetworkTest, NetworkCommandsDoNothingAndThePayloadTypeSaysSo) {
  auto calls = std::make_shared<CallLog>();
  auto engine = QumoEngine::Create(RecordingServices(calls));
  Settle(*engine);
  LogCapture log;
  // 5 is a payload type the command accepts, so the error expected below comes from the missing
  // network and not from the value.
  engine->callExperimentalAPI(R"({"api":"setSEIPayloadType","params":{"payloadType":5}})");
  engine->callExperimentalAPI(R"({"api":"setHeartBeatTimeoutSec","params":{"timeoutSec":5}})");
  engine->callExperimentalAPI(R"({"api":"setAVSyncPlaySources","params":{"audioSourceUserID":"a",)"
                              R"("videoSourceUserID":"v"}})");
  Settle(*engine);
  const std::string self = test::PointerText(engine.get());
  EXPECT_TRUE(log.Has(kZoLogError, "setSEIPayloadType[failed]: setSEIPayloadType(5) self:" + self));
  // Both commands carry valid parameters, so an error line starting with their name would mean
  // that the missing network had been reported.
  EXPECT_EQ(log.CountPrefix(kZoLogError, "setHeartBeatTimeoutSec"), 0);
  EXPECT_EQ(log.CountPrefix(kZoLogError, "setAVSyncPlaySources"), 0);
  // Leaving without ever having entered a room has to run through as well; nothing is checked
  // afterwards, so the step passes by completing.
  engine->exitRoom();
  Settle(*engine);
}

}  // namespace qumo_engine_experimental_api_test
}  // namespace zomirel::api
