#include "videoencoder/ZoCHWVideoEncoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedCompressionSession.h"

namespace zomirel {
namespace zo_chw_video_encoder_test {

using platform::MediaDictionary;
using platform::MediaValue;
using test::ScriptedFrameOutput;

// Records what an encoder hands its owner, in order.
class Owner : public ZoIVideoEncoderDelegate, public ZoINotifyDelegate {
 public:
  // One onEncodeNAL call. Failures arrive here too, as a packet with no data and a nonzero error,
  // so the two fields must be read together.
  struct Delivery {
    std::shared_ptr<ZoSNALPacket> packet;
    int32_t error;
  };

  // Callbacks come from the encoder's threads while the test thread reads, hence the lock. Besides
  // the payload, a tag goes into order_, which is the only record of how packets and finish
  // notices interleave.
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back({packet, errorCode});
    order_.push_back("nal");
  }
  // The three arguments are flattened to one row in call order: stream type, GOP index, frame
  // index.
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back({streamType, gopIndex, rpsFrameIndex});
    order_.push_back("finished");
  }
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    event_params_.push_back(params);
  }

  // Returns a copy taken under the lock, as do the other getters, so a test can go through it
  // while callbacks still append. A copy taken before finishPushSampleBuffer may miss frames.
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  std::vector<int32_t> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<ZoEventParams> eventParams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_params_;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  std::vector<std::vector<uint64_t>> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  // Guards all the vectors below. The callbacks hold it just for their appends and call nothing
  // back into the encoder.
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::vector<int32_t> events_;
  std::vector<ZoEventParams> event_params_;
  std::vector<std::string> order_;
  std::vector<std::vector<uint64_t>> finished_;
};

// The valid baseline record that tests alter one field at a time. Several expected values rest on
// it: 1280 x 720 gives the default bitrate, fps 15 with gop 1 gives the key frame interval, and
// streamType 2 shows up in the packets.
ZoSVideoEncoderParam Param720p() {
  ZoSVideoEncoderParam param;
  param.width = 1280;
  param.height = 720;
  param.fps = 15;
  param.gop = 1;
  param.profile = 3;
  param.rateControl = 1;
  param.realTime = true;
  param.streamType = 2;
  return param;
}

// The sample carries default timing, so the time a test expects to see as pts is the one passed to
// pushSampleBuffer, not one stored in the frame.
std::shared_ptr<platform::SampleBuffer> Frame(int width = 1280, int height = 720,
                                              uint32_t format = platform::kPixelFormat_420YpCbCr8BiPlanarFullRange) {
  return platform::SampleBuffer::CreateForImageBuffer(platform::PixelBuffer::Create(width, height, format),
                                                      platform::SampleTimingInfo{});
}

// Gives a test one encoder wired to script_ and owner_, but not started, so that each test can
// choose its own parameters and check the start itself.
class ZoCHWVideoEncoderTest : public ::testing::Test {
 protected:
  // The same Owner takes both delegate roles, which lets a test compare packets and events from a
  // single object.
  void SetUp() override {
    encoder_ = std::make_shared<ZoCHWVideoEncoder>(script_.Factory());
    encoder_->setDelegate(owner_);
    encoder_->setNotifyDelegate(owner_);
    encoder_->setID("hw-encoder-test");
  }
  // Releases the encoder while the script and the owner still exist, since its teardown may still
  // reach the session and the delegates.
  void TearDown() override { encoder_.reset(); }

  // Pushes frames at the given ms and waits until every one is delivered.
  void Encode(const std::vector<uint64_t>& timestamps) {
    // A failed ASSERT in a helper returns from the helper alone: the wait below is skipped, and
    // the calling test carries on.
    for (uint64_t ts : timestamps) ASSERT_EQ(encoder_->pushSampleBuffer(Frame(), ts), 0);
    encoder_->finishPushSampleBuffer();
  }

  // Declared ahead of encoder_, so it is also destroyed after it.
  test::SessionScript script_;
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::shared_ptr<ZoCHWVideoEncoder> encoder_;
};

// A gop of 0 has to be turned down before the factory is asked for a session, which the
// sessions_created count of 0 confirms. A null record yields the same code, 10000003.
TEST_F(ZoCHWVideoEncoderTest, GopZeroIsAParameterErrorReportedAsAFailedHardwareStart) {
  test::LogCapture log;
  auto param = Param720p();
  param.gop = 0;
  EXPECT_EQ(encoder_->startWith(&param), 10000003);
  EXPECT_EQ(log.CountPrefix(4, "initEncoder param error!"), 1);
  ASSERT_EQ(owner_->events(), std::vector<int32_t>{1103});
  const ZoEventParams params = owner_->eventParams()[0];
  EXPECT_EQ(std::get<std::string>(params.at("EVT_MSG")),
            "Hardware encoding start failed\xEF\xBC\x8C"
            "Use software encoding");
  EXPECT_TRUE(std::holds_alternative<uint64_t>(params.at("EVT_TIME")));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(params.at("EVT_UTC_TIME")));
  EXPECT_EQ(script_.sessions_created, 0);
  EXPECT_EQ(encoder_->startWith(nullptr), 10000003);
}

// Each row changes rate control, B-frames and profile, then reads back the resulting session
// properties. DataRateLimits is expected just where rateControl is not 2 and B-frames are off.
// Profile 9 is not known and falls back to Baseline.
TEST_F(ZoCHWVideoEncoderTest, SessionPropertiesFollowTheParameterRecord) {
  struct Case {
    const char* name;
    int32_t rateControl;
    bool bFrames;
    int32_t profile;
    bool realTime;
    const char* entropy;
    const char* level;
    bool dataRateLimit;
  };
  const Case cases[] = {
      {"cbr real time", 1, false, 3, true, "CABAC", platform::kVTProfileLevel_H264_High_AutoLevel, true},
      {"vbr real time asked", 2, false, 2, false, "CAVLC", platform::kVTProfileLevel_H264_Main_AutoLevel, false},
      {"b-frames", 1, true, 1, true, "CABAC", platform::kVTProfileLevel_H264_Baseline_AutoLevel, false},
      {"unknown profile", 0, false, 9, true, "CABAC", platform::kVTProfileLevel_H264_Baseline_AutoLevel, true},
  };
  for (const auto& c : cases) {
    test::SessionScript script;
    auto encoder = std::make_shared<ZoCHWVideoEncoder>(script.Factory());
    auto param = Param720p();
    param.rateControl = c.rateControl;
    param.enableBFrame = c.bFrames;
    param.profile = c.profile;
    ASSERT_EQ(encoder->startWith(&param), 0) << c.name;
    const MediaDictionary props = script.Properties();
    // No setBitrate before start: the diagonal of 1280 x 720 times 1.2, in kbps.
    double bitrate = 0;
    ASSERT_TRUE(props.at("AverageBitRate").AsNumber(&bitrate));
    // The diagonal is sqrt(1280² + 720²), about 1468.6. Times 1.2 that is 1762.3, cut to 1762, and
    // times 1024 it gives 1804288.
    EXPECT_EQ(bitrate, 1762.0 * 1024) << c.name;
    EXPECT_EQ(*props.at("RealTime").AsBool(), c.realTime) << c.name;
    EXPECT_EQ(*props.at("H264EntropyMode").AsString(), c.entropy) << c.name;
    EXPECT_EQ(*props.at("ProfileLevel").AsString(), c.level) << c.name;
    EXPECT_EQ(*props.at("AllowFrameReordering").AsBool(), c.bFrames) << c.name;
    // The key must be absent, not merely zero, when no limit applies, so its presence is counted
    // before the value is read.
    EXPECT_EQ(props.count("DataRateLimits"), c.dataRateLimit ? 1u : 0u) << c.name;
    if (c.dataRateLimit) {
      // The division is done in integers before the conversion to double: 1804288 / 6 gives
      // 300714, not 300714.67.
      EXPECT_EQ(*props.at("DataRateLimits").AsList(), (std::vector<double>{1762 * 1024 / 6, 1.0})) << c.name;
    }
    double interval = 0, duration = 0, delay = 0;
    ASSERT_TRUE(props.at("MaxKeyFrameInterval").AsNumber(&interval));
    ASSERT_TRUE(props.at("MaxKeyFrameIntervalDuration").AsNumber(&duration));
    ASSERT_TRUE(props.at("MaxFrameDelayCount").AsNumber(&delay));
    // For fps 15 and gop 1, the interval in frames is 15 and the interval in time is 1.
    EXPECT_EQ(interval, 15);
    EXPECT_EQ(duration, 1);
    EXPECT_EQ(delay, 5);
    EXPECT_TRUE(*script.encoder_settings.at("EnableHardwareAcceleratedVideoEncoder").AsBool());
    encoder.reset();
  }
}

// Each row fails one of the three start steps: creating the session, setting its properties, or
// preparing it. The caller cannot tell them apart, as all give 10000004 and event 1103.
TEST_F(ZoCHWVideoEncoderTest, SessionFailuresAtStartAreSessionErrorsAndAFailedHardwareStart) {
  struct Case {
    int32_t create, set, prepare;
  };
  for (const Case c : {Case{-12908, 0, 0}, Case{0, -12900, 0}, Case{0, 0, -12902}}) {
    test::SessionScript script;
    script.create_status = c.create;
    script.set_properties_status = c.set;
    script.prepare_status = c.prepare;
    auto owner = std::make_shared<Owner>();
    auto encoder = std::make_shared<ZoCHWVideoEncoder>(script.Factory());
    encoder->setNotifyDelegate(owner);
    encoder->setDelegate(owner);
    auto param = Param720p();
    EXPECT_EQ(encoder->startWith(&param), 10000004);
    EXPECT_EQ(owner->events(), std::vector<int32_t>{1103});
    // The queue stays: frames now fail in encoding, not as "not started".
    EXPECT_EQ(encoder->pushSampleBuffer(Frame(), 0), 0);
    encoder->finishPushSampleBuffer();
    ASSERT_EQ(owner->deliveries().size(), 1u);
    EXPECT_EQ(owner->deliveries()[0].error, 10000005);
    EXPECT_EQ(owner->events(), (std::vector<int32_t>{1103, -1303}));
  }
}

// The expected decode times are the session's minus 110, raised to the previous one plus 1 when
// they would not increase. So 1000 gives 890, the second 1000 gives 891, and 1005 gives 895. The
// 50 lies below 110 and becomes 896, and the frame without a decode time uses 2000 and gives 1890.
TEST_F(ZoCHWVideoEncoderTest, DecodeTimesRunBehindAndStrictlyIncrease) {
  auto param = Param720p();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  EXPECT_EQ(owner_->events(), std::vector<int32_t>{1027});
  for (int64_t d : {1000, 1000, 1005}) {
    ScriptedFrameOutput out;
    out.decode_time_ms = d;
    // The empty check singles out the first output, since the second one also has decode time 1000
    // but must not be a key frame.
    out.key_frame = d == 1000 && script_.outputs.empty();
    script_.outputs.push_back(out);
  }
  ScriptedFrameOutput early;  // a valid decode time below the lead
  early.decode_time_ms = 50;
  script_.outputs.push_back(early);
  ScriptedFrameOutput none;  // no decode time: the presentation time stands in
  script_.outputs.push_back(none);
  Encode({1000, 1033, 1066, 1100, 2000});
  const auto deliveries = owner_->deliveries();
  ASSERT_EQ(deliveries.size(), 5u);
  std::vector<uint64_t> dts, pts;
  for (const auto& d : deliveries) {
    EXPECT_EQ(d.error, 0);
    dts.push_back(d.packet->dts);
    pts.push_back(d.packet->pts);
  }
  EXPECT_EQ(dts, (std::vector<uint64_t>{890, 891, 895, 896, 1890}));
  EXPECT_EQ(pts, (std::vector<uint64_t>{1000, 1033, 1066, 1100, 2000}));
}

// A key frame moves the GOP index on by one from the base. From 254 the first GOP is 255, and the
// next would be 256, a multiple of 256, so it becomes 257.
TEST_F(ZoCHWVideoEncoderTest, FramesAreNumberedByGopAndTheGopIndexSkipsMultiplesOf256) {
  auto param = Param720p();
  param.baseGopIndex = 254;
  ASSERT_EQ(encoder_->startWith(&param), 0);
  for (bool key : {true, false, false, true, false}) {
    ScriptedFrameOutput out;
    out.key_frame = key;
    script_.outputs.push_back(out);
  }
  Encode({0, 66, 133, 200, 266});
  const auto deliveries = owner_->deliveries();
  ASSERT_EQ(deliveries.size(), 5u);
  const uint64_t gop[] = {255, 255, 255, 257, 257};
  const uint64_t position[] = {0, 1, 2, 0, 1};
  // A delta frame refers to the position just before its own, so position 2 gives 1. A key frame
  // reports 0.
  const uint64_t ref[] = {0, 0, 1, 0, 0};
  const int32_t type[] = {0, 1, 1, 0, 1};
  for (size_t i = 0; i < deliveries.size(); ++i) {
    const auto& p = *deliveries[i].packet;
    EXPECT_EQ(p.gopIndex, gop[i]) << i;
    EXPECT_EQ(p.gopFrameIndex, position[i]) << i;
    EXPECT_EQ(p.refFrameIndex, ref[i]) << i;
    EXPECT_EQ(p.nalType, type[i]) << i;
    EXPECT_EQ(p.frameIndex, i) << i;
    EXPECT_EQ(p.streamType, 2u);
  }
  // The owner learns of each frame before it gets it.
  const auto order = owner_->order();
  ASSERT_EQ(order.size(), 10u);
  // Steps by two because each frame leaves exactly one pair, the notice and then the packet.
  for (size_t i = 0; i < order.size(); i += 2) {
    EXPECT_EQ(order[i], "finished");
    EXPECT_EQ(order[i + 1], "nal");
  }
  EXPECT_EQ(owner_->finished()[3], (std::vector<uint64_t>{2, 257, 0}));
  EXPECT_EQ(encoder_->encodeFrameCount(), 5);
  // Three frames lie between the two key frames. The second GOP has two so far and is still open,
  // so it does not count yet.
  EXPECT_EQ(encoder_->encodeGop(), 3);
  EXPECT_EQ(script_.frame_refcons, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// The same scripted bytes are run with annexB on and off. Only the four bytes in front of each
// unit may differ, and the parameter sets must appear with the key frame alone.
TEST_F(ZoCHWVideoEncoderTest, KeyFramesCarryTheParameterSetsInFrontInEitherForm) {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe4};
  const std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};
  const std::vector<uint8_t> slices = {0, 0, 0, 2, 0x65, 0x11, 0, 0, 0, 1, 0x65};
  for (bool annexB : {true, false}) {
    test::SessionScript script;
    auto owner = std::make_shared<Owner>();
    auto encoder = std::make_shared<ZoCHWVideoEncoder>(script.Factory());
    encoder->setDelegate(owner);
    auto param = Param720p();
    param.annexB = annexB;
    ASSERT_EQ(encoder->startWith(&param), 0);
    // key_frame is not set here, so the test relies on a scripted output being a key frame by
    // default. The copy below has to clear it.
    ScriptedFrameOutput key;
    key.data = slices;
    ScriptedFrameOutput delta = key;
    delta.key_frame = false;
    script.outputs = {key, delta};
    encoder->pushSampleBuffer(Frame(), 0);
    encoder->pushSampleBuffer(Frame(), 66);
    encoder->finishPushSampleBuffer();
    const auto deliveries = owner->deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    std::vector<uint8_t> expected_key, expected_delta;
    // Builds the expected bytes for one unit. With annexB the prefix is the start code 0 0 0 1,
    // otherwise the body's length in four big-endian bytes, such as 0 0 0 2 for a two-byte body.
    auto unit = [&](std::vector<uint8_t>* out, const std::vector<uint8_t>& body) {
      const uint32_t n = annexB ? 1 : static_cast<uint32_t>(body.size());
      out->insert(out->end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      out->insert(out->end(), body.begin(), body.end());
    };
    unit(&expected_key, sps);
    unit(&expected_key, pps);
    unit(&expected_key, {0x65, 0x11});
    unit(&expected_key, {0x65});
    unit(&expected_delta, {0x65, 0x11});
    unit(&expected_delta, {0x65});
    EXPECT_EQ(deliveries[0].packet->nalData, expected_key) << annexB;
    EXPECT_EQ(deliveries[1].packet->nalData, expected_delta) << annexB;
  }
}

// Three frames are pushed into a cache of two, so the oldest, 100, is lost, and the later ticks
// give 200 and then 300. Finishing waits for queued work but does not empty the cache; only the
// timer does.
TEST_F(ZoCHWVideoEncoderTest, EncodeCacheKeepsTheTwoNewestFramesAndDrainsOnePerPeriod) {
  test::FakeClock clock;
  auto param = Param720p();
  param.fps = 10;
  param.enableEncodeCache = true;
  ASSERT_EQ(encoder_->startWith(&param), 0);
  EXPECT_EQ(encoder_->encodeTimerPeriodNanos(), 100000000);
  Encode({100, 200, 300});  // the timer has fired once, on an empty cache
  EXPECT_TRUE(script_.FramePts().empty());
  // At 10 frames a second one period is 100 ms, so each advance allows a single tick. The finish
  // after it lets that tick's encode complete before the check.
  clock.AdvanceMs(100);
  encoder_->finishPushSampleBuffer();
  EXPECT_EQ(script_.FramePts(), std::vector<int64_t>{200});
  clock.AdvanceMs(100);
  encoder_->finishPushSampleBuffer();
  EXPECT_EQ(script_.FramePts(), (std::vector<int64_t>{200, 300}));
  clock.AdvanceMs(100);
  encoder_->finishPushSampleBuffer();
  // The third tick finds the cache empty and must add nothing.
  EXPECT_EQ(owner_->deliveries().size(), 2u);

  // A new rate re-times the cache and the session.
  encoder_->setEncodeFps(20);
  EXPECT_EQ(encoder_->encodeTimerPeriodNanos(), 50000000);
  double rate = 0;
  ASSERT_TRUE(script_.Properties().at("ExpectedFrameRate").AsNumber(&rate));
  EXPECT_EQ(rate, 20);

  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_EQ(encoder_->encodeTimerPeriodNanos(), 0);
}

// The start is refused with 10000003, but the cache timer is running all the same. A rate of 0
// counts as 15, and 1000000000 / 15 is cut to 66666666.
TEST_F(ZoCHWVideoEncoderTest, CacheTimerRunsAtFifteenFramesWhenTheRateIsZero) {
  auto param = Param720p();
  param.fps = 0;
  param.enableEncodeCache = true;
  EXPECT_EQ(encoder_->startWith(&param), 10000003);
  EXPECT_EQ(encoder_->encodeTimerPeriodNanos(), 66666666);
}

// Separates errors returned by the submit call from those that arrive in the callback. Three
// submit statuses ask for a restart and send no packet, while the other one sends a packet and
// -1303. Callback failures send a packet without that event, and a dropped frame leaves no trace.
TEST_F(ZoCHWVideoEncoderTest, SessionErrorsBecomeErrorPacketsOrARestartEvent) {
  struct Case {
    const char* name;
    ScriptedFrameOutput out;
    int32_t error;     // 0: no packet
    bool encodeFailed;  // -1303
    bool restart;       // 10000009
  };
  auto submit = [](int32_t status) {
    ScriptedFrameOutput o;
    o.submit_status = status;
    return o;
  };
  ScriptedFrameOutput failed, dropped, bare;
  failed.callback_status = -12902;
  dropped.dropped = true;
  bare.attachments = false;
  const Case cases[] = {
      {"not available now", submit(-12915), 0, false, true},
      {"malfunction", submit(-12912), 0, false, true},
      {"invalid session", submit(-12903), 0, false, true},
      {"pixel format refused", submit(-12905), 10000005, true, false},
      {"failed frame", failed, 10000006, false, false},
      {"dropped frame", dropped, 0, false, false},
      {"no attachments", bare, 10000007, false, false},
  };
  for (const auto& c : cases) {
    test::SessionScript script;
    auto owner = std::make_shared<Owner>();
    auto encoder = std::make_shared<ZoCHWVideoEncoder>(script.Factory());
    encoder->setDelegate(owner);
    encoder->setNotifyDelegate(owner);
    auto param = Param720p();
    ASSERT_EQ(encoder->startWith(&param), 0);
    script.outputs = {c.out};
    // Returns 0 in each case, even when the session refuses the frame, because the submit happens
    // on the queue after the push was accepted.
    EXPECT_EQ(encoder->pushSampleBuffer(Frame(), 40), 0) << c.name;
    encoder->finishPushSampleBuffer();
    const auto deliveries = owner->deliveries();
    ASSERT_EQ(deliveries.size(), c.error ? 1u : 0u) << c.name;
    if (c.error) {
      EXPECT_EQ(deliveries[0].error, c.error) << c.name;
      const auto& p = *deliveries[0].packet;
      EXPECT_EQ(p.nalType, -1) << c.name;
      EXPECT_TRUE(p.nalData.empty()) << c.name;
      // One sum covers four fields: an error packet carries no numbering or times, so its zeros
      // must not be taken for frame 0.
      EXPECT_EQ(p.pts + p.dts + p.gopIndex + p.frameIndex, 0u) << c.name;
    }
    std::vector<int32_t> events = {1027};
    if (c.encodeFailed) events.push_back(-1303);
    if (c.restart) events.push_back(10000009);
    EXPECT_EQ(owner->events(), events) << c.name;
    if (c.restart) {
      // Reads the last event, as the restart request follows the start event 1027.
      EXPECT_EQ(std::get<std::string>(owner->eventParams().back().at("EVT_MSG")), "UNKNOWN event 10000009");
    }
  }
}

TEST_F(ZoCHWVideoEncoderTest, BadPushesAreRefusedWithTheirCodes) {
  test::LogCapture log;
  // Before a start the push fails at once: it returns 10000006 and raises -1303, but sends no
  // packet.
  EXPECT_EQ(encoder_->pushSampleBuffer(Frame(), 0), 10000006);  // before start
  EXPECT_TRUE(owner_->deliveries().empty());
  EXPECT_EQ(owner_->events(), std::vector<int32_t>{-1303});

  auto param = Param720p();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  EXPECT_EQ(encoder_->pushSampleBuffer(nullptr, 0), 10000003);
  EXPECT_EQ(log.CountPrefix(4, "ZoCHWVideoEncoder pushSampleBuffer error, sampleBuffer is NULL"), 1);
  // A sample without an image cannot be encoded.
  auto bytes = platform::SampleBuffer::CreateWithBlockBuffer(platform::BlockBuffer::CreateOwning({1, 2}), nullptr, {});
  // Only a null sample is refused by the push itself. This one is accepted and fails on the queue,
  // so its code 10000005 is found in the second delivery.
  EXPECT_EQ(encoder_->pushSampleBuffer(bytes, 10), 0);
  encoder_->finishPushSampleBuffer();
  const auto deliveries = owner_->deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].error, 10000003);
  EXPECT_EQ(deliveries[1].error, 10000005);
  EXPECT_EQ(log.CountPrefix(4, "sending a sampleBuffer with NULL pixelbuffer"), 1);
  // One -1303 for each of the three bad pushes, with the start event 1027 after the first.
  EXPECT_EQ(owner_->events(), (std::vector<int32_t>{-1303, 1027, -1303, -1303}));
}

// setBitrate only stores the value; the session gets it when the next frame is encoded. Frame 0
// needs no update after the start, frame 1 brings the new limit of 512000 / 6 = 85333, and frame 2
// sends nothing as the rate is unchanged.
TEST_F(ZoCHWVideoEncoderTest, ANewBitrateReachesTheSessionBeforeTheNextFrame) {
  auto param = Param720p();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  Encode({0});
  encoder_->setBitrate(500);
  Encode({66, 133});
  double bitrate = 0;
  ASSERT_TRUE(script_.Properties().at("AverageBitRate").AsNumber(&bitrate));
  EXPECT_EQ(bitrate, 500.0 * 1024);
  // frame_properties is read in place rather than through a copy, so the lock is held until the
  // test ends.
  std::lock_guard<std::mutex> lock(script_.mutex);
  ASSERT_EQ(script_.frame_properties.size(), 3u);
  EXPECT_TRUE(script_.frame_properties[0].empty());
  EXPECT_EQ(*script_.frame_properties[1].at("DataRateLimits").AsList(), (std::vector<double>{500 * 1024 / 6, 1.0}));
  EXPECT_TRUE(script_.frame_properties[2].empty());
}

// The 12.0 is put in first so that the later 0.0 can only come from stop, which has to clear the
// value even when no session was ever created.
TEST_F(ZoCHWVideoEncoderTest, StopWithoutStartSucceedsAndZeroesTheOutputRate) {
  ASSERT_TRUE(encoder_->setStatusValue(12.0, 4001, 0));
  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_EQ(encoder_->doubleValueForKey(4001, 0), 0.0);
}

TEST_F(ZoCHWVideoEncoderTest, StopCompletesTheSessionAndARestartNumbersAfresh) {
  auto param = Param720p();
  param.baseGopIndex = 10;
  ASSERT_EQ(encoder_->startWith(&param), 0);
  Encode({0, 66});
  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_EQ(script_.complete_calls, 2);  // one by the finish, one by stop
  EXPECT_EQ(script_.invalidations, 1);
  // A stopped encoder refuses frames with the same code as one that was never started.
  EXPECT_EQ(encoder_->pushSampleBuffer(Frame(), 100), 10000006);
  param.baseGopIndex = 40;
  ASSERT_EQ(encoder_->startWith(&param), 0);
  Encode({200});
  const auto deliveries = owner_->deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  // Numbering starts over from the new base: 40 gives GOP 41 and the frame index is 0 again. The
  // total count runs on instead, two frames before the stop plus one after it, and leaves out the
  // refused push.
  EXPECT_EQ(deliveries[2].packet->gopIndex, 41u);
  EXPECT_EQ(deliveries[2].packet->frameIndex, 0u);
  EXPECT_EQ(encoder_->encodeFrameCount(), 3);  // survives a stop
}

}  // namespace zo_chw_video_encoder_test
}  // namespace zomirel
