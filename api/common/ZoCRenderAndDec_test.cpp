#include "api/common/ZoCRenderAndDec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/testing/RenderAndDecTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/DownStream/QumoAudioARQRequestSink.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "videodecoder/ZoCHWVideoDecoder.h"
#include "videodecoder/ZoCSWVideoDecoder.h"

namespace zomirel::api {
namespace zo_c_render_and_dec_test {

using namespace testkit;

constexpr const char* kMember = "77";
constexpr uint64_t kMemberTinyId = 77;
// The stream type the fixture's module plays. Status values, sinks and the report's quality
// entries are kept per stream type, so expectations must pass the same one to find what the module
// wrote.
constexpr int32_t kBig = 2;

// Holds one module with its id, stream type and delegates already set, but not started. A test
// that needs the state before an id or stream type is known makes its own module instead.
class RenderAndDecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ZoCRenderAndDec::init(engine_, play_);
    module_->SetKeyPointModule(&keyPoints_);
    module_->setDelegate(asks_);
    module_->setNotifyDelegate(events_);
    module_->setID(kMember);
    module_->setStreamType(kBig);
    // Quality() finds its entry by this tiny id, so the user is entered in the report with the
    // same 77 that the module's id spells as text.
    keyPoints_.addRemoteUser("bob", kMemberTinyId, 0x01, true);
    ZoCEventRecorder::GetInstance().AddEventListener(kMember, recorded_);
  }
  // The event recorder is a process-wide singleton, so the listener is taken off here or it would
  // stay registered for the next test. A test may already have let the module go, hence the check;
  // otherwise the stop is followed by Settle so that its queued work ends while the fixture still
  // exists.
  void TearDown() override {
    ZoCEventRecorder::GetInstance().RemoveEventListener(kMember, recorded_);
    if (module_) {
      module_->stop();
      Settle();
    }
  }
  // Runs an empty block synchronously, which returns once the blocks queued ahead of it are done.
  // Work that those blocks queue in turn is not covered and needs a second call.
  void Settle() { module_->decodeQueue()->Sync([] {}); }
  // Plays the decoder's part for a good frame: error 0, frame type 1, index 5, and the same pts
  // for both time arguments. It runs on the caller's thread, so its direct effects can be read as
  // soon as it returns.
  void Decoded(const std::shared_ptr<platform::SampleBuffer>& sample, uint8_t rotation = 0, uint64_t pts = 0) {
    module_->onDecodeFrame(sample, 1, 5, pts, pts, rotation, 0);
  }
  // Reports a failure as a null sample with an error code. The defaults, type 2 and index 9,
  // describe a later frame that is not a key frame; type 1 with index 0 is the first key frame.
  void Failed(uint64_t error, int64_t frameType = 2, uint64_t frameIndex = 9) {
    module_->onDecodeFrame(nullptr, frameType, frameIndex, 0, 0, 0, error);
  }
  // The concrete decoder the facade holds once its start ran.
  std::shared_ptr<ZoIVideoDecoder> Inner() {
    // The concrete decoder is made on the decode queue, so without this wait the facade could
    // still be empty. IsHardware and IsSoftware go through here and therefore also wait; both
    // answer false when there is no decoder.
    Settle();
    auto facade = module_->videoDecoder();
    return facade ? facade->videoDecoder() : nullptr;
  }
  bool IsHardware() { return dynamic_cast<ZoCHWVideoDecoder*>(Inner().get()) != nullptr; }
  bool IsSoftware() { return dynamic_cast<ZoCSWVideoDecoder*>(Inner().get()) != nullptr; }
  // Takes a new copy of the report and returns the entry for this member and stream type, or null.
  // The pointer leads into body_, which the next call replaces, so it must not be kept across
  // calls.
  const report::quality_statistics* Quality() {
    body_ = keyPoints_.CopyBodyForTesting();
    if (!body_) return nullptr;
    for (const auto& q : body_->quality_statistics()) {
      if (q.user_info().tinyid() == kMemberTinyId && q.stream_type() == static_cast<uint32_t>(kBig)) return &q;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the module, declared last, goes first. That keeps
  // the key point module, which it was given as a plain pointer, and the engine's device alive
  // longer than their users; a new member the module refers to belongs above module_.
  test::FakeClock clock_;
  SilentDevice device_;
  std::shared_ptr<audio::AudioEngine> engine_ = audio::AudioEngine::Create(&device_);
  std::shared_ptr<RecordingPlay> play_ = std::make_shared<RecordingPlay>();
  ZoCKeyPointReportModule keyPoints_;
  std::shared_ptr<report::ReqBody> body_;
  std::shared_ptr<KeyFrameAsks> asks_ = std::make_shared<KeyFrameAsks>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<RecordedEvents> recorded_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<ZoCRenderAndDec> module_;
};

// ---- decoders ----

TEST_F(RenderAndDecTest, InitialStateAndTheDecodeQueue) {
  auto fresh = ZoCRenderAndDec::init(engine_, play_);
  EXPECT_EQ(fresh->decodeQueue()->label(), "com.qumo.render.VideoDecoderQueue");
  EXPECT_TRUE(fresh->enableSortFrame());
  EXPECT_FALSE(fresh->enableVideoHWAcceleration());
  EXPECT_FALSE(fresh->isPlaying());
  EXPECT_EQ(fresh->videoDecoder(), nullptr);
  EXPECT_EQ(fresh->renderStats()->blockThreshold(), 800);
  EXPECT_NE(fresh->playoutCallback(), nullptr);
  EXPECT_NE(fresh->audioEventCallback(), nullptr);
  // The statistics read the member's published values.
  module_->setStatusValue(int64_t{24}, 2019);
  module_->setStatusValue(int64_t{3}, 2020);
  module_->setStatusValue(int64_t{1500}, 2021);
  // Written under stream type 2, which is the module's own, while the three before it carry none.
  // In the checks 24 and 3 appear as they are in the audio text, and 1500 reads back as 1.5, so
  // the cache threshold is divided by 1000.
  module_->setStatusValue(int64_t{420}, 6104, 2);
  EXPECT_EQ(module_->audioInfo(), "0|24,3|48000,2");
  EXPECT_FLOAT_EQ(module_->cacheThreshold(), 1.5f);
  EXPECT_EQ(module_->videoCacheDuration(), 420);
}

TEST_F(RenderAndDecTest, TheFlagChoosesTheDecoderAndEachCreationAsksForAKeyFrame) {
  struct Case {
    bool hardware;
    long long kindStatus;
  };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.hardware);
    module_->setEnableVideoHWAcceleration(c.hardware);
    // Read after the flag is set, so a request that the flag change has already made is not put
    // down to the start. The second round begins with the first round's decoder still in hand.
    const size_t asked = asks_->Count();
    ASSERT_EQ(module_->startForRealTimePlay(true), 0);
    EXPECT_TRUE(module_->isPlaying());
    // This call waits for the decode queue, so the key frame count and the report below are read
    // after the decoder has been made.
    EXPECT_EQ(c.hardware, IsHardware());
    EXPECT_EQ(!c.hardware, IsSoftware());
    EXPECT_EQ(module_->intValueForKey(5002, kBig), c.kindStatus);
    EXPECT_EQ(asks_->Count(), asked + 1) << "outside the 3 s limit";
    EXPECT_EQ(asks_->Last(), (std::pair<std::string, int32_t>{kMember, kBig}));
    ASSERT_NE(Quality(), nullptr);
    // The decoder type is tested as a bit, 1 for hardware and 2 for software, so other bits that
    // are set in the same field do not matter.
    EXPECT_NE(Quality()->video_decoder_type() & (c.hardware ? 1u : 2u), 0u) << "key point 40026";
  }
  // Switching the flag with a decoder in hand replaces it.
  const auto before = module_->videoDecoder();
  module_->setEnableVideoHWAcceleration(true);
  EXPECT_NE(module_->videoDecoder(), before);
  EXPECT_TRUE(IsHardware());
  module_->stopVideo();
  EXPECT_EQ(module_->videoDecoder(), nullptr);
  EXPECT_TRUE(module_->isPlaying()) << "stopVideo keeps playing";
  module_->setEnableVideoHWAcceleration(false);
  EXPECT_EQ(module_->videoDecoder(), nullptr) << "no decoder is made by a flag alone";
}

TEST_F(RenderAndDecTest, HardwareFailuresFallBackToSoftwareOnlyWhenTheDecoderIsBroken) {
  struct Case {
    const char* name;
    uint64_t error;
    int64_t frameType;
    uint64_t frameIndex;
    bool software;
  };
  // Code 10010007 leads to software even for a later ordinary frame. Code 10010005 does so only
  // for type 1 with index 0: index 3 of the same type keeps the hardware decoder. Code 10010006
  // keeps it even on the first key frame.
  const Case cases[] = {
      {"malfunction", 10010007, 2, 9, true},
      {"failed first key frame", 10010005, 1, 0, true},
      {"session lost on the first key frame", 10010006, 1, 0, false},
      {"failed later frame", 10010005, 2, 9, false},
      {"failed later key frame", 10010005, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fallback clears the flag, so each round sets it again before the start. Without this, the
    // round after a software case would not begin on a hardware decoder.
    module_->setEnableVideoHWAcceleration(true);
    module_->startForRealTimePlay(true);
    ASSERT_TRUE(IsHardware());
    // The failure is delivered on the decode queue, where a decoder answers. The check that
    // follows waits for the queue again, so a replacement queued by the failure is finished before
    // the decoder's kind is read.
    module_->decodeQueue()->Sync([&] { Failed(c.error, c.frameType, c.frameIndex); });
    EXPECT_EQ(c.software, IsSoftware());
    EXPECT_EQ(c.software, !module_->enableVideoHWAcceleration());
    EXPECT_EQ(module_->intValueForKey(5006), static_cast<long long>(c.error));
    EXPECT_EQ(module_->intValueForKey(17014, kBig), 1) << "counted from the start";
  }
}

TEST_F(RenderAndDecTest, KeyFrameRequestsAfterFailuresAreAtMostOnePer3001Ms) {
  module_->startForRealTimePlay(true);
  // Taken after the start, whose own request does not use up the limit: the failure right behind
  // it, with no time passed, still gets its request through.
  const size_t base = asks_->Count();
  Failed(10010005);
  EXPECT_EQ(asks_->Count(), base + 1);
  clock_.AdvanceMs(2000);
  Failed(10010005);
  EXPECT_EQ(asks_->Count(), base + 1) << "2 s after the first";
  clock_.AdvanceMs(1100);
  Failed(10010005);
  EXPECT_EQ(asks_->Count(), base + 2) << "3.1 s after the first";
  // Every failure is counted, including the one at 2000 ms whose request was held back, so three
  // failures give 3 here but only two requests.
  EXPECT_EQ(module_->intValueForKey(17014, kBig), 3);
  EXPECT_EQ(module_->frameDecErrCount(), 3);
  // A restart counts from zero again.
  module_->startForRealTimePlay(true);
  Failed(10010005);
  EXPECT_EQ(module_->intValueForKey(17014, kBig), 1);
}

TEST_F(RenderAndDecTest, SixtyOneFramesHeldInTheDecoderRestartIt) {
  // One decoding thread: the decoder answers each frame before the next.
  module_->setEnableSortFrame(false);
  module_->startForRealTimePlay(true);
  Settle();  // the decoder is made on the decode queue
  const auto facade = module_->videoDecoder();
  ASSERT_NE(facade, nullptr);
  // A key frame opens the decoder's count; the frames it holds are set here.
  ZoSVideoFrame key;
  key.streamType = kBig;
  key.frameType = ZoSVideoFrame::kIdrFrameType;
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88};
  key.data = ZoCopyOnWriteBuffer(bytes, sizeof bytes);
  facade->pushVideoFrame(key);
  Settle();
  // Moves the clock past the request limit, so that the limited request made by the restart is let
  // through and can be counted.
  clock_.AdvanceMs(5000);
  const size_t asked = asks_->Count();
  facade->videoDecoder()->cacheFrameCount = 60;
  Decoded(Frame(64, 48));
  EXPECT_EQ(module_->videoDecoder(), facade) << "60 are not too many";
  // The limit is exclusive: 60 held frames keep the decoder and 61 replace it. The number is set
  // directly on the concrete decoder, which spares the test from feeding that many frames.
  facade->videoDecoder()->cacheFrameCount = 61;
  test::LogCapture log;
  // As a decoder answers: on the decode queue, from inside its own output,
  // where it must not be stopped until it returned.
  module_->decodeQueue()->Sync([&] {
    Decoded(Frame(64, 48));
    EXPECT_EQ(module_->videoDecoder(), facade);
  });
  Settle();
  // The facade is still the old one inside the block above and a new one after Settle, which shows
  // that the replacement is queued behind the running output and not done within it.
  EXPECT_NE(module_->videoDecoder(), facade);
  EXPECT_NE(module_->videoDecoder(), nullptr);
  EXPECT_TRUE(log.Contains("onDecodeFrame, decoder cache too many frame:61, restart decoder"));
  // Making a decoder asks without regard to the limit, and the frame that found 61 asks through
  // the limit, so one restart accounts for two requests.
  EXPECT_EQ(asks_->Count(), asked + 2) << "the new decoder's request and the limited one";
  EXPECT_EQ(module_->intValueForKey(5003, kBig), (64 << 16) | 48) << "the frame in hand is still handled";
}

TEST_F(RenderAndDecTest, FramesReachADecoderOnlyOnceTheIdAndStreamTypeAreKnown) {
  // A separate module with neither id nor stream type. The video start alone, and then the id
  // alone, must leave no sink registered; only when stream type 3 joins id 78 can the decoder be
  // found under that pair.
  auto module = ZoCRenderAndDec::init(engine_, play_);
  module->startVideo();
  module->decodeQueue()->Sync([] {});
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  EXPECT_FALSE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_DECODE_DATA, "78", 3, &found, &extra));
  module->setID("78");
  module->decodeQueue()->Sync([] {});
  EXPECT_FALSE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_DECODE_DATA, "78", 3, &found, &extra));
  module->setStreamType(3);
  module->decodeQueue()->Sync([] {});
  // The second wait covers work that the first round of blocks put on the queue. The same pair
  // follows the stop below, before the sink is expected to be gone.
  module->decodeQueue()->Sync([] {});
  EXPECT_TRUE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_DECODE_DATA, "78", 3, &found, &extra));
  module->stop();
  module->decodeQueue()->Sync([] {});
  module->decodeQueue()->Sync([] {});
  EXPECT_FALSE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_DECODE_DATA, "78", 3, &found, &extra))
      << "a stopped module's sink is gone";
}

// ---- decoded frames without a view ----

TEST_F(RenderAndDecTest, ASizeChangeIsWrittenReportedAndRecordedOnce) {
  module_->startForRealTimePlay(true);
  Decoded(Frame(640, 360));
  // One number carries both sides, width in the high 16 bits and height in the low 16: 640 by 360
  // gives 41943040 + 360 = 41943400.
  EXPECT_EQ(module_->intValueForKey(5003, kBig), (640 << 16) | 360);
  Decoded(Frame(1280, 720));
  Decoded(Frame(1280, 720));
  EXPECT_EQ(module_->intValueForKey(5003, kBig), (1280 << 16) | 720);
  EXPECT_EQ(module_->videoSize().width, 1280);
  const auto sizes = recorded_->WithId(4003);
  // Three frames give two records: 640 by 360 is new, 1280 by 720 is a change, and the repeated
  // 1280 by 720 adds nothing.
  ASSERT_EQ(sizes.size(), 2u) << "the first size, then the one change";
  EXPECT_EQ(sizes[1].param1(), 1280u);
  EXPECT_EQ(sizes[1].param2(), 720u);
  EXPECT_EQ(sizes[1].videoStreamType(), static_cast<uint32_t>(kBig));
  ASSERT_NE(Quality(), nullptr);
  EXPECT_EQ(Quality()->video_width(), 1280u);
  EXPECT_EQ(Quality()->video_height(), 720u);
  // The first frame is stamped and recorded once, whatever follows.
  EXPECT_EQ(module_->intValueForKey(5005), clock_.MonotonicMs());
  EXPECT_EQ(recorded_->WithId(5007).size(), 1u);
  // Without a view every frame counts as rendered.
  EXPECT_EQ(module_->renderStats()->frameCount(), 3);
  module_->stopVideo();
  EXPECT_EQ(module_->videoSize().width, 0) << "cleared with the decoder";
}

// Stands for an application that either takes frames or only looks at them, depending on the value
// it is built with. True means the frame is taken and goes no further; nullopt declines, and the
// module then uses the copy callback.
class CustomRenderer : public ZoICustomRenderDelegate {
 public:
  explicit CustomRenderer(std::optional<bool> takes) : takes_(takes) {}
  std::optional<bool> onCustomRender(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer) override {
    // Only a frame with a real answer is kept, so a renderer built with nullopt leaves pixels
    // empty and is seen through copies alone.
    if (takes_) pixels.push_back(pixelBuffer);
    return takes_;
  }
  void onCustomRender(ZoCRenderAndDec&, const std::shared_ptr<platform::SampleBuffer>& sample, int64_t rotation,
                      uint64_t pts) override {
    copies.push_back({sample, rotation, pts});
  }
  struct Copy {
    std::shared_ptr<platform::SampleBuffer> sample;
    int64_t rotation;
    uint64_t pts;
  };
  std::vector<std::shared_ptr<platform::PixelBuffer>> pixels;
  std::vector<Copy> copies;

 private:
  std::optional<bool> takes_;
};

TEST_F(RenderAndDecTest, AFrameTheApplicationTakesIsCountedAndReportedAsItsFirstFrame) {
  keyPoints_.tagKeyPointVideo(kMember, ZoCKeyPointReportModule::kVideoRecvFirstPacket);
  auto renderer = std::make_shared<CustomRenderer>(true);
  module_->setCustomRenderDelegate(renderer);
  module_->startForRealTimePlay(true);
  const auto frame = Frame(64, 48);
  Decoded(frame);
  ASSERT_EQ(renderer->pixels.size(), 1u);
  EXPECT_EQ(renderer->pixels[0], frame->GetImageBuffer());
  EXPECT_TRUE(renderer->copies.empty());
  EXPECT_EQ(module_->renderStats()->frameCount(), 1);
  ASSERT_NE(Quality(), nullptr);
  EXPECT_TRUE(Quality()->has_video_block_count()) << "key point 40022";
  // body_ is the copy taken by the latest Quality() call above. That call has to come after the
  // frame was decoded, or this would read an older report.
  ASSERT_FALSE(body_->path_recv_video().empty());
  EXPECT_TRUE(body_->path_recv_video()[0].has_render_first_frame()) << "key point 32004 on the big stream";
}

TEST_F(RenderAndDecTest, WithoutAViewTheCopyCallbackGetsTheDecodersOwnBufferAndTheTurn) {
  auto renderer = std::make_shared<CustomRenderer>(std::nullopt);
  module_->setCustomRenderDelegate(renderer);
  module_->setRotation(3);
  module_->startForRealTimePlay(true);
  const auto frame = Frame(64, 48);
  Decoded(frame, 2, 1234);
  ASSERT_EQ(renderer->copies.size(), 1u);
  EXPECT_EQ(renderer->copies[0].sample, frame);
  // The module was set to 3 and the frame came with 2, yet the callback gets 1, so it receives the
  // two combined and neither one as it was.
  EXPECT_EQ(renderer->copies[0].rotation, 1);
  EXPECT_EQ(renderer->copies[0].pts, 1234u);
  // The application's own key points are not reported for a frame it only
  // looked at.
  ASSERT_NE(Quality(), nullptr);
  EXPECT_FALSE(Quality()->has_video_block_count());
}

TEST_F(RenderAndDecTest, EveryDecodedFrameIsPostedWithTheMemberId) {
  std::vector<ZoCRenderAndDec::PlayVideoData> posted;
  auto token = platform::NotificationCenter::Default().AddObserver(
      ZoCRenderAndDec::kPlayVideoDataNotify, [&](const platform::Notification& note) {
        // The pointer form of any_cast gives null for another type instead of throwing, so a
        // notification with a different payload is skipped. The data is copied because it is read
        // after the post has ended.
        if (auto* data = std::any_cast<ZoCRenderAndDec::PlayVideoData>(&note.object)) posted.push_back(*data);
      });
  module_->startForRealTimePlay(true);
  const auto frame = Frame(64, 48);
  Decoded(frame);
  Failed(10010005);
  // The observer holds a reference to a local vector and the centre outlives the test, so it has
  // to be removed before the vector goes.
  platform::NotificationCenter::Default().RemoveObserver(token);
  ASSERT_EQ(posted.size(), 1u) << "failures are not posted";
  EXPECT_EQ(posted[0].sample, frame);
  EXPECT_EQ(posted[0].id, kMember);
}

// ---- events ----

TEST_F(RenderAndDecTest, EventsAreRelayedWithTheIdAndDecoderTroubleAsksForKeyFrames) {
  struct Case {
    int32_t in;
    int32_t out;  // 0: swallowed
    bool asks;
  };
  // Asking for a key frame and relaying are independent: 2101 does both, 2020 asks but is
  // swallowed, and 2023 is passed on under the number 2024 without asking.
  const Case cases[] = {{2101, 2101, true}, {2020, 0, true}, {2023, 2024, false}, {2105, 2105, false},
                        {-2304, -2304, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // More than the request limit passes before each case, so a request made by one case cannot
    // hide one that the next should make.
    clock_.AdvanceMs(4000);
    const size_t asked = asks_->Count();
    ZoEventParams params;
    params["EVT_MSG"] = std::string("m");
    module_->onNotifyEvent(c.in, params);
    const auto events = events_->Take();
    if (c.out == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, c.out);
      EXPECT_EQ(Text(events[0].second, "ID"), kMember);
      EXPECT_EQ(Text(events[0].second, "EVT_MSG"), "m");
    }
    EXPECT_EQ(asks_->Count(), asked + (c.asks ? 1 : 0));
  }
  // A module whose notify delegate is gone relays nothing, and fails nothing.
  events_.reset();
  module_->onNotifyEvent(2105, {});
}

TEST_F(RenderAndDecTest, SeiTextGoesToTheNotifyDelegate) {
  module_->onSEIAvaliable({'h', 'i'});
  const auto events = events_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 2012);
  EXPECT_EQ(Text(events[0].second, "EVT_GET_MSG"), "hi");
}

// ---- lag probe ----

// The luma row of a picture `width` wide whose 24 cells spell `mark`.
std::vector<uint8_t> MarkedRow(int width, uint32_t mark) {
  std::vector<uint8_t> row(static_cast<size_t>(width), 0);
  // The division rounds down, so columns past the 24th cell stay 0. A width of 640 gives cells of
  // 26 pixels, which cover 624 and leave 16 over.
  const int cell = width / 24;
  for (int k = 0; k < 24; ++k) {
    // The leftmost cell carries bit 23 and the rightmost bit 0, so the mark reads from left to
    // right like a written binary number.
    const bool one = (mark >> (23 - k)) & 1u;
    for (int x = k * cell; x < (k + 1) * cell; ++x) row[static_cast<size_t>(x)] = one ? 235 : 16;
  }
  return row;
}

TEST(RenderAndDecLagTest, TheMarkIsReadFromTheCellsMiddlesMostSignificantFirst) {
  constexpr uint64_t kDayMs = 86400000;
  const uint64_t noon = 20000 * kDayMs + kDayMs / 2;  // ms since 1970
  // The mark counts 10 ms steps since midnight, 8640000 to a day, which fits in 24 bits. Noon is
  // step 4320000.
  const uint32_t noonUnits = static_cast<uint32_t>((noon / 10) % 8640000);
  struct Case {
    const char* name;
    int width;
    uint32_t mark;
    uint64_t now;
    int64_t lag;
  };
  // The lag is the present step minus the mark, wrapped at a day. Just after midnight, step 3 with
  // mark 8639998 gives 3 + 8640000 - 8639998 = 5 steps, or 50 ms. The oversized mark 16777215
  // needs two days added to stay positive: 4320000 + 17280000 - 16777215 = 4822785 steps. A width
  // of 240 leaves 10 pixels a cell; 239 answers -1.
  const Case cases[] = {
      {"10 ms old", 480, noonUnits - 1, noon, 10},
      {"now", 1280, noonUnits, noon + 9, 0},
      {"just before midnight, read after it", 640, 8640000 - 2, 20001 * kDayMs + 30, 50},
      {"narrowest plane", 240, noonUnits - 25, noon, 250},
      {"too narrow", 239, noonUnits - 1, noon, -1},
      {"a mark past the day's end", 480, 0xFFFFFF, noon, ((noonUnits + 8640000 * 2 - 0xFFFFFF) % 8640000) * 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = MarkedRow(c.width, c.mark);
    EXPECT_EQ(ZoCRenderAndDec::LagFromTopRow(row.data(), c.width, c.now), c.lag);
  }
  // A single wrong bit shows: the probe reads the cells' middles, not edges.
  auto row = MarkedRow(480, 0x800001);
  // Cells are 20 pixels wide here, so index 10 is the middle of the first cell. Darkening that one
  // pixel turns mark 0x800001 into 0x000001, although the rest of the cell is still bright.
  row[480 / 48] = 16;
  EXPECT_NE(ZoCRenderAndDec::LagFromTopRow(row.data(), 480, noon), ZoCRenderAndDec::LagFromTopRow(MarkedRow(480, 0x800001).data(), 480, noon));
}

TEST_F(RenderAndDecTest, SwitchingLagDetectionOffWritesMinusOne) {
  // A lag value is put in place first. Switching detection on leaves it alone, and switching it
  // off overwrites it with -1, the same answer the probe gives for a row it cannot read.
  module_->setStatusValue(int64_t{120}, 6014);
  module_->setEnableLagDetection(true);
  EXPECT_EQ(module_->intValueForKey(6014), 120);
  module_->setEnableLagDetection(false);
  EXPECT_EQ(module_->intValueForKey(6014), -1);
}

// ---- snapshots and views without GL ----

TEST_F(RenderAndDecTest, SnapshotsFromTheViewWithoutAViewAnswerNullAtOnceAndFramesAnswerTheOthers) {
  int answered = 0;
  // Starts out as a real image, so finding null afterwards proves that the callback was called
  // with null.
  ZoCSnapshotManager::Image image = platform::PixelBuffer::Create(2, 2, platform::kPixelFormat_32BGRA);
  module_->snapshotFrom(ZoCRenderAndDec::kSnapshotFromView, [&](ZoCSnapshotManager::Image got) {
    ++answered;
    image = std::move(got);
  });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(module_->snapshotManager(), nullptr) << "made only for frame snapshots";

  std::mutex mutex;
  std::vector<ZoCSnapshotManager::Image> images;
  auto record = [&](ZoCSnapshotManager::Image got) {
    std::lock_guard<std::mutex> lock(mutex);
    images.push_back(std::move(got));
  };
  module_->snapshotFrom(0, record);
  module_->snapshotFrom(2, record);
  auto manager = module_->snapshotManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->queue()->label(), "com.kestrin.snapshotManager");
  // Waits until both requests are in the manager's hands, so the single frame decoded next can
  // answer the two of them. The wait after the frame lets the answers arrive before they are
  // counted.
  manager->queue()->Sync([] {});
  module_->startForRealTimePlay(true);
  Decoded(Frame(64, 48));
  manager->queue()->Sync([] {});
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(images.size(), 2u);
  ASSERT_NE(images[0], nullptr);
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0]->width(), 64);
}

// The member leaves within the second a frame snapshot waits: the module
// goes, and the request is answered then, once, with null.
TEST_F(RenderAndDecTest, ASnapshotWaitingWhenTheModuleGoesIsAnsweredOnceWithNull) {
  std::mutex mutex;
  int answered = 0;
  ZoCSnapshotManager::Image image = platform::PixelBuffer::Create(2, 2, platform::kPixelFormat_32BGRA);
  module_->snapshotFrom(0, [&](ZoCSnapshotManager::Image got) {
    std::lock_guard<std::mutex> lock(mutex);
    ++answered;
    image = std::move(got);
  });
  // Only the queue is kept, not the manager, so the test does not hold the manager alive past the
  // module and can still wait for the last answer.
  auto queue = module_->snapshotManager()->queue();
  queue->Sync([] {});
  clock_.AdvanceMs(500);
  module_->stop();
  Settle();
  module_.reset();
  queue->Sync([] {});
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(image, nullptr);
  }
  // Together with the earlier 500 ms this reaches the full second that a request waits. The
  // timeout must not answer again what the module's end has already answered.
  clock_.AdvanceMs(500);
  queue->Sync([] {});
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(answered, 1);
}

TEST_F(RenderAndDecTest, ANilContainerOnlyLogs) {
  test::LogCapture log;
  module_->renderToView(nullptr, 0);
  // The nil check and its log line may be waiting on the main queue, so that queue is emptied
  // before the result is read.
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(module_->renderView(), nullptr);
  char line[64];
  std::snprintf(line, sizeof line, "renderToView view nil %p", static_cast<void*>(module_.get()));
  EXPECT_TRUE(log.Contains(line));
}

// ---- remote audio ----

class PlayData : public ZoIAudioPlayDataDelegate {
 public:
  void onAudioPlayData(const std::shared_ptr<std::vector<uint8_t>>& data, uint64_t timeStampMs, int32_t sampleRate,
                       int32_t channels) override {
    // Keeping the shared pointer holds the block in memory, so its address can still be compared
    // with the posted one after the callback has returned.
    blocks.push_back(data);
    stamps.push_back(timeStampMs);
    formats.emplace_back(sampleRate, channels);
  }
  std::vector<std::shared_ptr<std::vector<uint8_t>>> blocks;
  std::vector<uint64_t> stamps;
  std::vector<std::pair<int32_t, int32_t>> formats;
};

// A frame over `bytes`, as the engine hands one out.
void FillPcm(AudioFrame* frame, std::vector<uint8_t>& bytes, int32_t rate, int32_t channels, uint32_t stamp) {
  frame->SetBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), false);
  frame->data_size = static_cast<int32_t>(bytes.size());
  frame->sample_rate = rate;
  frame->channels = channels;
  frame->timestamp_ms = stamp;
}

TEST_F(RenderAndDecTest, PlayedPcmReachesTheDelegateAndIsPostedWhileTheMemberPlays) {
  auto delegate = std::make_shared<PlayData>();
  module_->setAudioPlayDataDelegate(delegate);
  module_->setSessionId(5);
  module_->startForRealTimePlay(false);
  {
    // The recorder is shared with the code under test, so its list is read under its mutex. The
    // inner scope gives the lock back before the module is called again.
    std::lock_guard<std::mutex> lock(play_->mutex_);
    EXPECT_EQ(play_->calls, std::vector<std::string>{"start 77 0 5"});
  }
  std::vector<ZoCRenderAndDec::PlayAudioData> posted;
  std::vector<uint8_t> copiedAtPost;
  auto token = platform::NotificationCenter::Default().AddObserver(
      ZoCRenderAndDec::kPlayAudioDataNotify, [&](const platform::Notification& note) {
        auto* data = std::any_cast<ZoCRenderAndDec::PlayAudioData>(&note.object);
        if (data == nullptr) return;
        posted.push_back(*data);
        // The notification carries the address as a plain number that owns nothing, so the bytes
        // are copied while the post is still running.
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(data->address));
        copiedAtPost.assign(bytes, bytes + data->length);
      });
  std::vector<uint8_t> pcm(960);
  // The values repeat only after 256 bytes, since 7 and 256 share no factor, so a copy that starts
  // at the wrong offset or is cut short would not compare equal.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
  AudioFrame frame(0);
  FillPcm(&frame, pcm, 48000, 2, 4321);
  module_->playoutCallback()->OnRemoteAudioStreamData(frame, kMember);
  ASSERT_EQ(delegate->blocks.size(), 1u);
  EXPECT_EQ(*delegate->blocks[0], pcm);
  EXPECT_NE(delegate->blocks[0]->data(), pcm.data()) << "a copy of the engine's bytes";
  EXPECT_EQ(delegate->stamps[0], 4321u);
  EXPECT_EQ(delegate->formats[0], (std::pair<int32_t, int32_t>{48000, 2}));
  ASSERT_EQ(posted.size(), 1u);
  // The delegate and the notification get the same block: the engine's bytes are copied once and
  // both are pointed at that copy.
  EXPECT_EQ(posted[0].address, static_cast<int64_t>(reinterpret_cast<intptr_t>(delegate->blocks[0]->data())));
  EXPECT_EQ(posted[0].length, 960u);
  EXPECT_EQ(posted[0].channels, 2u);
  EXPECT_EQ(posted[0].sampleRate, 48000u);
  EXPECT_EQ(posted[0].reserved1, 0);
  EXPECT_EQ(posted[0].id, kMember);
  EXPECT_EQ(posted[0].reserved2, 0);
  EXPECT_EQ(copiedAtPost, pcm);

  // Jitter-buffer events are relayed like the module's own.
  module_->audioEventCallback()->OnFirstAudioFrame(kMember);
  module_->audioEventCallback()->OnLoadingBegin(kMember);
  module_->audioEventCallback()->OnLoadingEnd(kMember);
  const auto events = events_->Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, 2026);
  EXPECT_EQ(events[1].first, 2024);
  EXPECT_EQ(events[2].first, 2025);
  for (const auto& e : events) EXPECT_EQ(Text(e.second, "ID"), kMember);

  // After the stop nothing of the member arrives, even from a callback the
  // engine still held.
  module_->stopKeepLastFrame(true);
  {
    std::lock_guard<std::mutex> lock(play_->mutex_);
    EXPECT_EQ(play_->calls.back(), "stop 77 5");
  }
  module_->playoutCallback()->OnRemoteAudioStreamData(frame, kMember);
  module_->audioEventCallback()->OnLoadingBegin(kMember);
  // Removed only after the late callbacks above, so that a post made after the stop would still
  // have been counted.
  platform::NotificationCenter::Default().RemoveObserver(token);
  EXPECT_EQ(delegate->blocks.size(), 1u);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_TRUE(events_->Take().empty());
}

class ArqSink : public QumoAudioARQRequestSink {
 public:
  void OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) override { requests.push_back(seqs); }
  std::vector<std::vector<uint32_t>> requests;
};

TEST_F(RenderAndDecTest, ResendListsReachTheMembersAudioDownStreamAndFollowARestart) {
  // This one callback object is used before, during and after the down stream's restart, so it has
  // to look the sink up for each list and not keep the first it found.
  auto callback = module_->audioEventCallback();
  callback->OnNackList(kMember, {1, 2});  // no down stream yet: dropped

  auto first = std::make_shared<ArqSink>();
  // The pointer is turned into the interface type before its type is erased, so that casting the
  // void pointer back to that interface yields the right address. The registration is weak; the
  // local variable is what keeps the sink alive.
  SinkManager::GetInstance().Reg(SINK_AUDIO_SEND_ARQ_REQUEST, std::weak_ptr<void>(std::shared_ptr<QumoAudioARQRequestSink>(first)),
                                 kMember, 1, 0);
  callback->OnNackList(kMember, {7, 65535});
  callback->OnNackList(kMember, {});
  ASSERT_EQ(first->requests.size(), 1u) << "an empty list sends nothing";
  EXPECT_EQ(first->requests[0], (std::vector<uint32_t>{7, 65535}));

  // The down stream restarts: the old registration goes, a new one comes.
  SinkManager::GetInstance().Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, kMember, 1);
  first.reset();
  auto second = std::make_shared<ArqSink>();
  SinkManager::GetInstance().Reg(SINK_AUDIO_SEND_ARQ_REQUEST,
                                 std::weak_ptr<void>(std::shared_ptr<QumoAudioARQRequestSink>(second)), kMember, 1, 0);
  callback->OnNackList(kMember, {9});
  ASSERT_EQ(second->requests.size(), 1u);
  EXPECT_EQ(second->requests[0], std::vector<uint32_t>{9});
  // The sink manager is a singleton, so the entry is removed here or a later test with the same
  // member id could come across it.
  SinkManager::GetInstance().Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, kMember, 1);
}

TEST_F(RenderAndDecTest, CallbacksOfAModuleThatIsGoneDoNothing) {
  auto data = module_->playoutCallback();
  auto events = module_->audioEventCallback();
  auto sink = std::make_shared<ArqSink>();
  // A live sink is registered so that a list would have somewhere to go. The empty request list at
  // the end then shows that the callback itself did nothing.
  SinkManager::GetInstance().Reg(SINK_AUDIO_SEND_ARQ_REQUEST,
                                 std::weak_ptr<void>(std::shared_ptr<QumoAudioARQRequestSink>(sink)), kMember, 1, 0);
  module_->startForRealTimePlay(true);
  module_->stop();
  Settle();
  events_->Take();  // the decoder's start may have reported itself before the stop
  module_.reset();
  std::vector<uint8_t> pcm(960);
  AudioFrame frame(0);
  FillPcm(&frame, pcm, 48000, 2, 0);
  data->OnRemoteAudioStreamData(frame, kMember);
  events->OnFirstAudioFrame(kMember);
  events->OnNackList(kMember, {3});
  EXPECT_TRUE(events_->Take().empty());
  EXPECT_TRUE(sink->requests.empty());
  SinkManager::GetInstance().Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, kMember, 1);
}

TEST_F(RenderAndDecTest, ByDefaultTheEnginePlaysTheMemberAndHandsItsPcmToTheModuleBetweenStartAndStop) {
  // No play object is passed here, so the module uses its default way to the engine, and the
  // engine and device show the effect directly.
  auto module = ZoCRenderAndDec::init(engine_);
  module->setID("91");
  module->setNotifyDelegate(events_);
  // Set before the member is playing; the engine must still report 40 once the start has added the
  // member.
  module->setVolume(40);
  module->startForRealTimePlay(true);
  EXPECT_TRUE(engine_->IsRemoteAudioPlaying("91"));
  EXPECT_TRUE(device_.playing);
  EXPECT_EQ(engine_->GetRemoteAudioVolume("91"), 40);

  // The engine's playout hands the member's PCM to the module's callback.
  std::vector<ZoCRenderAndDec::PlayAudioData> posted;
  auto token = platform::NotificationCenter::Default().AddObserver(
      ZoCRenderAndDec::kPlayAudioDataNotify, [&](const platform::Notification& note) {
        if (auto* data = std::any_cast<ZoCRenderAndDec::PlayAudioData>(&note.object)) posted.push_back(*data);
      });
  // Acts as the sound device asking for its next 10 ms: 480 samples, 2 channels and 2 bytes each
  // make 1920 bytes. A failed ASSERT inside the lambda leaves only the lambda, not the test.
  auto pull = [&] {
    auto playout = device_.play_cb.lock();
    ASSERT_NE(playout, nullptr);
    AudioFrame frame(1920);
    frame.sample_rate = 48000;
    frame.channels = 2;
    frame.bits = 16;
    frame.frame_size_ms = 10;
    frame.data_size = 1920;
    playout->OnGetDataToPlay(&frame);
  };
  for (int i = 0; i < 10; ++i) pull();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().id, "91");
  EXPECT_EQ(posted.back().sampleRate, 48000u);
  EXPECT_EQ(posted.back().channels, 2u);
  EXPECT_GT(posted.back().length, 0u);
  // The video decoder's start reports itself from the decode queue, in no
  // fixed order with the audio.
  const auto events = events_->Take();
  const auto first_played = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == 2026; });
  ASSERT_NE(first_played, events.end()) << "the first frame played";
  EXPECT_EQ(Text(first_played->second, "ID"), "91");
  // Ten pulls of audio must still give a single first-frame event.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == 2026; }), 1);

  module->stopKeepLastFrame(false);
  EXPECT_FALSE(engine_->IsRemoteAudioPlaying("91"));
  EXPECT_FALSE(device_.playing);
  const size_t before = posted.size();
  // The device goes on asking after the stop, so an unchanged count means the member's PCM is no
  // longer handed out, not merely that nobody asked.
  for (int i = 0; i < 5; ++i) pull();
  EXPECT_EQ(posted.size(), before);
  platform::NotificationCenter::Default().RemoveObserver(token);
  module->decodeQueue()->Sync([] {});
}

TEST_F(RenderAndDecTest, TwoRoomSessionsShareAMemberUntilTheLastLetsItGo) {
  // Both modules share this one play object, which can therefore see that two sessions hold the
  // same member. The distinct session ids, 1 and 2, tell their starts and stops apart.
  auto play = MakeEngineRemoteAudioPlay(engine_);
  auto main_room = ZoCRenderAndDec::init(engine_, play);
  auto sub_room = ZoCRenderAndDec::init(engine_, play);
  main_room->setSessionId(1);
  sub_room->setSessionId(2);
  for (const auto& module : {main_room, sub_room}) {
    module->setID("92");
    module->startForRealTimePlay(true);
  }
  ASSERT_TRUE(engine_->IsRemoteAudioPlaying("92"));

  main_room->stopKeepLastFrame(false);
  EXPECT_TRUE(engine_->IsRemoteAudioPlaying("92")) << "the sub-room still plays the member";
  sub_room->stopKeepLastFrame(false);
  EXPECT_FALSE(engine_->IsRemoteAudioPlaying("92"));
}

}  // namespace zo_c_render_and_dec_test
}  // namespace zomirel::api
