/*
 * Drives the engine's audio callbacks by hand and checks what the application gets to see. Engine
 * codes pass a filter table that turns them into public warnings, routed events or nothing, while
 * some codes also finish a room exit that was held back until audio capture stopped. Those paths
 * cross the engine and delegate queues, so a test must settle the engine before it asserts. PCM
 * frames mostly reach the frame delegate directly on the calling thread, and the mixed-all frame
 * is the exception that is copied and queued.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/common/audio/ZoCAudioEventCallback.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/ZoCAudioEventFilter.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_audio_callbacks_test {

using test::LogCapture;
using test::PointerText;

// Flattens warnings, errors and room exits into one ordered list of strings, for example "1205
// playout start failed" or "exit 3", so a test can compare both content and order. Calls() returns
// a copy taken under the lock, so an assertion works on a snapshot.
class Recorder : public QumoImplementing<Recorder, QumoCloudDelegate> {
 public:
  void onWarning(int32_t code, const std::string& msg, const void*) override { Add(std::to_string(code) + " " + msg); }
  void onExitRoom(int64_t reason) override { Add("exit " + std::to_string(reason)); }
  void onError(int32_t code, const std::string& msg, const void*) override {
    Add("error " + std::to_string(code) + " " + msg);
  }
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class QumoEngineAudioCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work left on the main queue by an earlier test would otherwise run during this one.
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServices(calls_));
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(delegate_);
    // The delegate has to be in place before a test fires its first callback, or that callback
    // would find none.
    Settle();
    self_ = PointerText(engine_.get());
  }
  // The audio path hops engine queue -> delegate queue -> delegate queue.
  void Settle() {
    testkit::Settle(*engine_);
    testkit::Settle(*engine_);
  }
  void SetFlags(uint64_t flags) {
    // The flags belong to the engine queue, so they are written there. The value is captured by
    // copy because the task may run after this call has returned.
    engine_->asyncRun([flags](QumoEngine& engine) { engine.setExitedRoomFlags(flags); });
    Settle();
  }
  uint64_t Flags() {
    uint64_t flags = 0;
    // Sync returns only after the task has run, so capturing the local by reference holds, and
    // writes queued earlier are already visible.
    engine_->queue()->Sync([&] { flags = engine_->exitedRoomFlags(); });
    return flags;
  }

  // Declared ahead of the engine, so the call log and the delegate are destroyed after the
  // fixture's reference to the engine.
  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
  std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
  std::shared_ptr<QumoEngine> engine_;
  std::string self_;
};

TEST(ZoCAudioEventFilterTest, TheFourteenEntriesAndCodesOutsideThem) {
  struct Case {
    int32_t engineCode;
    std::optional<int32_t> publicCode;
  };
  // Four codes pass through unchanged, six become the microphone warning 1204 and four the speaker
  // warning 1205. The last four rows lie outside the table, among them 10051, which sits between
  // the mapped 10050 and 10052.
  const Case cases[] = {
      {2027, 2027},   {2029, 2029},   {2030, 2030},   {-1317, -1317}, {10046, 1204}, {10047, 1204},
      {10050, 1204},  {10052, 1204},  {10054, 1204},  {10044, 1204},  {10053, 1205}, {10048, 1205},
      {10049, 1205},  {10045, 1205},  {2026, std::nullopt}, {10051, std::nullopt}, {0, std::nullopt},
      {-1320, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineCode);
    EXPECT_EQ(ZoCAudioEventFilter::publicCode(c.engineCode), c.publicCode);
    // A true result means that the code has a public counterpart, not that it is dropped.
    EXPECT_EQ(ZoCAudioEventFilter::needFilter(c.engineCode), c.publicCode.has_value());
    const auto params = ZoCAudioEventFilter::filter("7", c.engineCode, "text");
    // std::get throws when the variant holds another type, so these lines also pin the stored
    // types: a string user id, an unsigned time and a signed 64-bit event id.
    EXPECT_EQ(std::get<std::string>(params.at("EVT_USERID")), "7");
    EXPECT_GT(std::get<uint64_t>(params.at("EVT_TIME")), 0u);
    // An unlisted code still yields the user id and the time; only the id and the message are left
    // out.
    EXPECT_EQ(params.count("EVT_ID"), c.publicCode ? 1u : 0u);
    EXPECT_EQ(params.count("EVT_MSG"), c.publicCode ? 1u : 0u);
    if (c.publicCode) {
      EXPECT_EQ(std::get<int64_t>(params.at("EVT_ID")), *c.publicCode);
      EXPECT_EQ(std::get<std::string>(params.at("EVT_MSG")), "text");
    }
  }
}

TEST_F(QumoEngineAudioCallbacksTest, DeviceWarningsReachTheApplicationAsMicrophoneOrSpeakerWarnings) {
  // The parameter text "p" does not show up in the warning, unlike in the error path, where it is
  // joined to the message after a comma.
  engine_->onAudioEngineWarning("local", 10048, "playout start failed", "p");
  engine_->onAudioEngineWarning("local", 10046, "capture start failed", "");
  Settle();
  EXPECT_EQ(delegate_->Calls(),
            (std::vector<std::string>{"1205 playout start failed", "1204 capture start failed"}));
}

TEST_F(QumoEngineAudioCallbacksTest, CodesOutsideTheTableOnlyLog) {
  LogCapture capture;
  engine_->onAudioEngineEvent("local", 2026, "something", "");
  engine_->onAudioEngineWarning("local", 10051, "other", "");
  Settle();
  EXPECT_TRUE(delegate_->Calls().empty());
  // The empty delegate list is not proof enough, because a routed event such as 2030 leaves this
  // delegate silent too.
  EXPECT_FALSE(capture.Contains("routeAudioEngineEvent")) << "nothing is routed either";
}

TEST_F(QumoEngineAudioCallbacksTest, FilteredEventsOtherThanWarningsAreRouted) {
  LogCapture capture;
  engine_->onAudioEngineEvent("local", 2030, "device changed", "");
  Settle();
  EXPECT_TRUE(capture.Contains("routeAudioEngineEvent code:2030 msg:device changed"));
  // The recorder notes only warnings, errors and exits, so this shows that the routed event turned
  // into none of them.
  EXPECT_TRUE(delegate_->Calls().empty());
}

// The flags word keeps the exit reason in its upper 32 bits and the state bits below. An exit is
// pending when both the left bit and the held-back bit are set; each of the four codes must then
// report "exit 3" and clear the whole word.
TEST_F(QumoEngineAudioCallbacksTest, CaptureStopFinishesAPendingExitExactlyOnce) {
  struct Case {
    const char* name;
    int32_t code;
    bool error;
    const char* line;
  };
  const Case cases[] = {
      {"stopped", 2029, false, "notify exiting room after stopping audio capture! self:"},
      {"stop failed warning", 10047, false, "notify exiting room after stopping audio capture! self:"},
      {"stop failed error", -1320, true, "notify exiting room after stopping audio capture failed! self:"},
      {"never started", -1318, true, "notify exiting room without audio capture! self:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty list, so the exit count below belongs to that case alone.
    delegate_->calls.clear();
    // A 64-bit type is needed here, since shifting a 32-bit value by 32 is undefined.
    const uint64_t reason = 3;
    SetFlags((reason << 32) | QumoEngine::kExitedRoomLeft | QumoEngine::kExitedRoomHeldBack);
    LogCapture capture;
    // The code is sent twice. The first finishes the exit and zeroes the flags, so the second
    // finds nothing pending and must add neither an exit nor a log line.
    for (int i = 0; i < 2; ++i) {
      if (c.error) {
        engine_->onAudioEngineError("local", c.code, "m", "p");
      } else {
        engine_->onAudioEngineEvent("local", c.code, "m", "p");
      }
    }
    Settle();
    const auto calls = delegate_->Calls();
    // Only the exit is counted, because the same code may cause other calls too, such as a 1204
    // warning for 10047.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "exit 3"), 1);
    EXPECT_EQ(Flags(), 0u);
    // The engine's address appears twice in the line, once in the log prefix and once at the end
    // of the message. The line is logged at info level even when the capture stop failed.
    EXPECT_EQ(capture.Count(kZoLogInfo, "(" + self_ + ") qumo_api " + c.line + self_), 1);
  }
}

// Without the left bit there is no exit to finish. The held-back bit goes, but the reason 5 stays
// in the upper half, so a stored reason alone must not count as a pending exit.
TEST_F(QumoEngineAudioCallbacksTest, CaptureStopWithoutAPendingExitOnlyClearsTheStoppingBit) {
  SetFlags((uint64_t{5} << 32) | QumoEngine::kExitedRoomHeldBack);
  engine_->onAudioEngineEvent("local", 2029, "stopped", "");
  Settle();
  EXPECT_EQ(Flags(), uint64_t{5} << 32);
  const auto calls = delegate_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "exit 5"), 0);
}

// Keeps only events with id 2002, each as its first parameter and whether a second one was
// present.
class PermissionEvents : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (msg.eventId() == 2002) events_.push_back({msg.param1(), msg.has_param2()});
  }
  std::vector<std::pair<uint32_t, bool>> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, bool>> events_;
};

// A room exit while local audio runs waits for the capture stop; one that
// never comes holds it back only for a bounded time, and either way the
// application hears of the exit once.
class QumoEngineExitWaitTest : public test::TestWithHome {
 protected:
  void SetUp() override { room_.engine->setDelegate(delegate_); }
  // Settling between the two calls makes sure that local audio has started before the exit is
  // asked for; otherwise there would be no capture stop to wait for.
  void EnterWithAudioAndExit() {
    ASSERT_TRUE(room_.Enter());
    room_.engine->startLocalAudio();
    testkit::Settle(*room_.engine);
    room_.engine->exitRoom();
    Settle();
  }
  void Settle() {
    testkit::Settle(*room_.engine);
    testkit::Settle(*room_.engine);
  }
  // Counts exits with reason 0, which is what exitRoom() leads to in these tests.
  long Exits() {
    const auto calls = delegate_->Calls();
    return std::count(calls.begin(), calls.end(), "exit 0");
  }

  // Members are built in this order, so the fake clock is in place before the engine exists and
  // outlives the fixture's room.
  test::FakeClock clock_;
  std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
  testkit::EngineInRoom room_;
};

TEST_F(QumoEngineExitWaitTest, AnUnreportedCaptureStopEndsTheWaitAfterThreeSeconds) {
  EnterWithAudioAndExit();
  EXPECT_EQ(Exits(), 0);
  // One millisecond short of the limit, to pin the boundary: nothing at 2999 ms, the exit at 3000
  // ms.
  clock_.AdvanceMs(2999);
  Settle();
  EXPECT_EQ(Exits(), 0);
  clock_.AdvanceMs(1);
  Settle();
  EXPECT_EQ(Exits(), 1);
  // The stop reported late changes nothing.
  room_.engine->onAudioEngineEvent("local", 2029, "stopped", "");
  // The wait's end has already used up the pending exit, so the late stop must not report it a
  // second time.
  Settle();
  EXPECT_EQ(Exits(), 1);
}

TEST_F(QumoEngineExitWaitTest, AReportedStopEndsTheWaitAndTheTimerOfAnEarlierExitIsVoid) {
  EnterWithAudioAndExit();
  room_.engine->onAudioEngineEvent("local", 2029, "stopped", "");
  // No time has passed on the clock here, so this exit can come only from the reported stop.
  Settle();
  EXPECT_EQ(Exits(), 1);
  // The next stay's exit waits afresh: the first wait's end falls inside it.
  clock_.AdvanceMs(2000);
  // Counted from the first exit at 0 ms, this second exit starts its wait at 2000 ms, so it should
  // end at 5000 ms.
  EnterWithAudioAndExit();
  // Now at 3000 ms, when the first exit's timer would have run out. If it were still live, it
  // would end the second wait 2000 ms early.
  clock_.AdvanceMs(1000);
  Settle();
  EXPECT_EQ(Exits(), 1);
  // Now at 5000 ms, the end of the second wait itself.
  clock_.AdvanceMs(2000);
  Settle();
  EXPECT_EQ(Exits(), 2);
}

// One missing-permission error has to show up in three places: as a recorded event, as a routed
// log line, and as an error at the delegate with its code unchanged and its parameters joined to
// the message.
TEST_F(QumoEngineAudioCallbacksTest, NoMicrophonePermissionIsRecordedAndForwardedUnfiltered) {
  auto events = std::make_shared<PermissionEvents>();
  ZoCEventRecorder::GetInstance().AddEventListener(QumoEngine::kLocalUserId, events);
  LogCapture capture;
  engine_->onAudioEngineError("local", -1317, "denied", "mic");
  Settle();
  // The recorder is shared by the whole process, so the listener must come off again or it would
  // hear the events of later tests.
  ZoCEventRecorder::GetInstance().RemoveEventListener(QumoEngine::kLocalUserId, events);
  // -1 is the recorder's "no second parameter".
  EXPECT_EQ(events->Events(), (std::vector<std::pair<uint32_t, bool>>{{4u, false}}));
  EXPECT_TRUE(capture.Contains("routeAudioEngineEvent code:-1317 msg:denied,mic"));
  EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"error -1317 denied,mic"})
      << "the error reaches the application through the module event routing";
}

// ---- the bridge from the audio engine ----

class EventSink : public ZoCAudioEventDelegate {
 public:
  void onAudioEngineEvent(const std::string& id, int32_t code, const std::string&, const std::string&) override {
    seen.push_back("event " + id + " " + std::to_string(code));
  }
  void onAudioEngineWarning(const std::string& id, int32_t code, const std::string&, const std::string&) override {
    seen.push_back("warning " + id + " " + std::to_string(code));
  }
  void onAudioEngineError(const std::string& id, int32_t code, const std::string&, const std::string&) override {
    seen.push_back("error " + id + " " + std::to_string(code));
  }
  std::vector<std::string> seen;
};

// Checks that the bridge keeps the three levels apart and logs each call. Warnings are logged at
// error level, just like errors.
TEST(ZoCAudioEventCallbackTest, EachLevelGoesToItsMethodAndAGoneDelegateOnlyLogs) {
  auto sink = std::make_shared<EventSink>();
  auto bridge = std::make_shared<ZoCAudioEventCallback>(sink);
  LogCapture capture;
  bridge->OnEvent("a", 1, "m", "p");
  bridge->OnWarning("b", 2, "m", "p");
  bridge->OnError("c", 3, "m", "p");
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"event a 1", "warning b 2", "error c 3"}));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "OnEvent => id:a code:1 msg:m params:p"));
  EXPECT_TRUE(capture.Has(kZoLogError, "OnWarning => id:b code:2 msg:m params:p"));
  EXPECT_TRUE(capture.Has(kZoLogError, "OnError => id:c code:3 msg:m params:p"));

  // The test gives up its own reference here. The call that follows must still write its log line.
  sink.reset();
  bridge->OnError("d", 4, "gone", "");
  EXPECT_TRUE(capture.Has(kZoLogError, "OnError => id:d code:4 msg:gone params:"));
}

// ---- PCM ----

class FrameRecorder : public QumoImplementing<FrameRecorder, QumoAudioFrameDelegate> {
 public:
  void onCapturedRawAudioFrame(std::shared_ptr<const QumoAudioFrame> frame) override { Keep("raw", *frame); }
  void onLocalProcessedAudioFrame(std::shared_ptr<const QumoAudioFrame> frame) override { Keep("processed", *frame); }
  void onMixedPlayAudioFrame(std::shared_ptr<const QumoAudioFrame> frame) override { Keep("play", *frame); }
  void onRemoteUserAudioFrame(std::shared_ptr<const QumoAudioFrame> frame, const std::string& userId) override {
    Keep("remote " + userId, *frame);
  }
  void onMixedAllAudioFrame(std::shared_ptr<const QumoAudioFrame> frame) override {
    // Remembers the thread of the latest mixed-all frame, so the test can tell the delegate queue
    // from the audio thread.
    thread = std::this_thread::get_id();
    Keep("all", *frame);
    all_frame = frame;
  }
  // Writes a frame as kind, rate/channels@timestamp and byte count, for example "raw 48000/2@11
  // 1920B".
  void Keep(const std::string& kind, const QumoAudioFrame& frame) {
    seen.push_back(kind + " " + std::to_string(frame.sampleRate) + "/" + std::to_string(frame.channels) + "@" +
                   std::to_string(frame.timestamp) + " " + std::to_string(frame.data.size()) + "B");
  }
  std::vector<std::string> seen;
  std::shared_ptr<const QumoAudioFrame> all_frame;
  std::thread::id thread;
};

TEST_F(QumoEngineAudioCallbacksTest, PcmReachesTheFrameDelegateOnlyWhileOneIsSet) {
  std::vector<uint8_t> pcm(1920, 7);
  // No frame delegate is set yet, so timestamp 10 must be missing from the list below.
  engine_->onRecordRawPcmData(pcm, 10, 48000, 2, true);
  auto frames = std::make_shared<FrameRecorder>();
  engine_->setAudioFrameDelegate(frames);
  // A new frame delegate takes effect through the queues, so frames sent before this settles could
  // miss it.
  Settle();
  engine_->onRecordRawPcmData(pcm, 11, 48000, 2, false);
  engine_->onRecordPcmData(pcm, 12, 16000, 1);
  engine_->onPlayData(pcm, 13, 44100, 2);
  engine_->onRemoteUserPlayedAudio(std::make_shared<std::vector<uint8_t>>(960, 1), 15, 48000, 1, "bob");
  // There is no Settle before this check: these four kinds are delivered within the call itself,
  // on the calling thread.
  EXPECT_EQ(frames->seen, (std::vector<std::string>{"raw 48000/2@11 1920B", "processed 16000/1@12 1920B",
                                                    "play 44100/2@13 1920B", "remote bob 48000/1@15 960B"}));
  // An empty pointer removes the delegate. Once that has settled, the frame stamped 14 adds no
  // fifth entry.
  engine_->setAudioFrameDelegate({});
  Settle();
  engine_->onPlayData(pcm, 14, 48000, 2);
  EXPECT_EQ(frames->seen.size(), 4u);
}

class KeepingFrames : public QumoImplementing<KeepingFrames, QumoAudioFrameDelegate> {
 public:
  // Holding the shared pointer is all an application does to keep a frame; no bytes are copied
  // here.
  void onLocalProcessedAudioFrame(std::shared_ptr<const QumoAudioFrame> frame) override {
    if (keep) kept.push_back(frame);
    timestamps.push_back(frame->timestamp);
  }
  bool keep = true;
  std::vector<std::shared_ptr<const QumoAudioFrame>> kept;
  std::vector<uint64_t> timestamps;
};

TEST_F(QumoEngineAudioCallbacksTest, AFrameTheApplicationKeepsIsNeverChangedByLaterFrames) {
  auto frames = std::make_shared<KeepingFrames>();
  engine_->setAudioFrameDelegate(frames);
  Settle();
  std::vector<uint8_t> pcm(960, 1);
  engine_->onRecordPcmData(pcm, 1, 48000, 1);
  engine_->onRecordPcmData(pcm, 2, 32000, 2);
  // From here on the delegate lets go of each frame after the callback, while frames 1 and 2 stay
  // held.
  frames->keep = false;
  engine_->onRecordPcmData(pcm, 3, 16000, 1);
  engine_->onRecordPcmData(pcm, 4, 16000, 1);
  ASSERT_EQ(frames->kept.size(), 2u);
  // If one frame object were refilled for each call, this would read timestamp 4 and a rate of
  // 16000 by now.
  EXPECT_EQ(frames->kept[0]->timestamp, 1u);
  EXPECT_EQ(frames->kept[0]->sampleRate, 48000);
  EXPECT_EQ(frames->kept[1]->timestamp, 2u);
  EXPECT_EQ(frames->kept[1]->channels, 2);
  EXPECT_EQ(frames->timestamps, (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST_F(QumoEngineAudioCallbacksTest, TheMixedAllFrameIsACopyDeliveredOnTheDelegateQueue) {
  auto frames = std::make_shared<FrameRecorder>();
  engine_->setAudioFrameDelegate(frames);
  Settle();
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  AudioFrame frame;
  frame.SetBuffer(bytes, sizeof(bytes), false);
  frame.sample_rate = 32000;
  frame.channels = 1;
  frame.timestamp_ms = 99;
  engine_->onAudioEngineMixedAllAudioFrame(frame);
  // Zeroed before the queue is drained, so the delegate can see 1 to 8 only if the engine copied
  // the bytes during the call.
  std::memset(bytes, 0, sizeof(bytes));  // the engine reuses its buffer at once
  EXPECT_TRUE(frames->seen.empty()) << "not on the audio thread";
  Settle();
  ASSERT_EQ(frames->seen, (std::vector<std::string>{"all 32000/1@99 8B"}));
  EXPECT_EQ(frames->thread, std::this_thread::get_id()) << "the main queue, drained by the test thread";
  // Compares content as well as size, since eight zeroed bytes would also have passed as "8B"
  // above.
  EXPECT_EQ(std::vector<uint8_t>(frames->all_frame->data.begin(), frames->all_frame->data.end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace qumo_engine_audio_callbacks_test
}  // namespace zomirel::api
