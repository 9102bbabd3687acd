#include "videodecoder/ZoCVideoDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_pb.h"
#include "basic/utils/zog_logger.h"
#include "platform/video/testing/H264Clip.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "videodecoder/testing/DecoderTestKit.h"

namespace zomirel {
namespace zo_c_video_decoder_test {

constexpr const char* kUser = "4242";
constexpr int32_t kStream = 2;

ZoSVideoFrame VideoFrame(const std::vector<uint8_t>& bytes, uint32_t type, uint32_t pts) {
  ZoSVideoFrame f;
  f.streamType = kStream;
  f.frameType = type;
  f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  f.pts = pts;
  f.dts = pts;
  return f;
}

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SinkManager::GetInstance().Reg(SINK_VIDEO_JITTERBUFFER, std::weak_ptr<void>(jitter_as_sink_), kUser, kStream, 0);
  }
  void TearDown() override {
    Release();
    SinkManager::GetInstance().Unreg(SINK_VIDEO_JITTERBUFFER, kUser, kStream);
  }
  std::shared_ptr<ZoCVideoDecoder> Make(int64_t type) {
    auto facade = ZoCVideoDecoder::initBy(type, false, queue_);
    facade->setStreamType(kStream);
    facade->updateUserID(kUser);
    facade->setDelegate(delegate_);
    facade->setNotifyDelegate(notify_);
    Settle();
    return facade;
  }
  // Waits until the decode queue ran everything queued so far.
  void Settle() { queue_->Sync([] {}); }
  // Holds the decode queue until Release, so nothing pushed is answered.
  void Hold() {
    release_ = std::make_shared<std::promise<void>>();
    auto released = release_->get_future().share();
    queue_->Async([released] { released.wait(); });
  }
  void Release() {
    if (release_) release_->set_value();
    release_.reset();
  }
  std::shared_ptr<ZoIVideoDecodeSink> DecodeSinkOf(const std::string& user) {
    std::weak_ptr<SinkManager::ISink> found;
    uint64_t extra = 0;
    if (!SinkManager::GetInstance().QuerySink(SINK_VIDEO_DECODE_DATA, user, kStream, &found, &extra)) return nullptr;
    auto handle = found.lock();
    auto sink = handle ? handle->Lock() : nullptr;
    return std::static_pointer_cast<ZoIVideoDecodeSink>(sink);
  }

  test::FakeClock clock_;
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::CreateSerial(ZoCVideoDecoder::kQueueLabel);
  std::shared_ptr<test::RecordingDecoderDelegate> delegate_ = std::make_shared<test::RecordingDecoderDelegate>();
  std::shared_ptr<test::RecordingNotifyDelegate> notify_ = std::make_shared<test::RecordingNotifyDelegate>();
  std::shared_ptr<test::FakeJitterBufferSink> jitter_ = std::make_shared<test::FakeJitterBufferSink>();
  std::shared_ptr<ZoIVideoJitterBufferSink> jitter_as_sink_ = jitter_;
  std::shared_ptr<std::promise<void>> release_;
};

TEST_F(FacadeTest, PredictedFramesWaitForTheFirstKeyFrame) {
  const auto clip = test::MakeH264Clip(64, 48, 3, 30);
  auto facade = Make(ZoCVideoDecoder::kSoftwareDecoder);
  facade->start(false);
  Settle();
  EXPECT_EQ(facade->pushVideoFrame(VideoFrame(clip[1].bytes, 1, 40)), kZoVideoDecodeFailed);
  EXPECT_EQ(facade->pushVideoFrame(VideoFrame(clip[2].bytes, 7, 80)), kZoVideoDecodeFailed);
  EXPECT_FALSE(facade->hasDecodeFirstFrame());
  EXPECT_EQ(facade->getCacheFrameCount(), 0);
  test::LogCapture log;
  Hold();
  EXPECT_EQ(facade->pushVideoFrame(VideoFrame(clip[0].bytes, 0, 120)), 0);
  EXPECT_TRUE(facade->hasDecodeFirstFrame());
  EXPECT_EQ(facade->videoDecoder()->cacheFrameCount.load(), 0) << "the first key frame zeroes the backlog";
  EXPECT_TRUE(log.Contains("]: Decode first frame [tinyID:4242] [streamType:2]"));
  Release();
  Settle();
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, 0u);
  EXPECT_EQ(answers[0].pts, 120u);
  EXPECT_EQ(jitter_->play(), std::vector<uint32_t>{120}) << "a decoded pts moves the play position";
}

TEST_F(FacadeTest, TheFirstKeyFrameMarksTheFirstDecodeOfTheBigStreamOnly) {
  ZoCKeyPointReportModule* key_points = ZoCKeyPointReportModule::getInstance();
  const auto clip = test::MakeH264Clip(64, 48, 2, 30);
  // The module keeps a member's first marks for the process: new ids each run.
  static uint64_t next_tiny = 500000;
  struct Case {
    int32_t stream;
    bool marked;
  };
  for (const Case& c : {Case{2, true}, Case{7, false}, Case{3, false}}) {
    const uint64_t tiny = next_tiny++;
    const std::string user = std::to_string(tiny);
    key_points->addRemoteUser("remote", tiny, 0x01, true);
    key_points->tagKeyPointVideo(user, ZoCKeyPointReportModule::kVideoRecvFirstPacket);
    clock_.AdvanceMs(10);
    auto facade = Make(ZoCVideoDecoder::kSoftwareDecoder);
    facade->setStreamType(c.stream);
    facade->updateUserID(user);
    facade->start(false);
    Settle();
    ZoSVideoFrame predicted = VideoFrame(clip[1].bytes, 1, 40);
    predicted.streamType = c.stream;
    EXPECT_EQ(facade->pushVideoFrame(predicted), kZoVideoDecodeFailed);
    const auto decode_mark = [&]() -> std::optional<uint64_t> {
      auto body = key_points->CopyBodyForTesting();
      if (!body) return std::nullopt;
      for (const auto& v : body->path_recv_video()) {
        if (v.user_info().tinyid() == tiny && v.has_decode_first_frame()) return v.decode_first_frame();
      }
      return std::nullopt;
    };
    EXPECT_FALSE(decode_mark().has_value()) << "stream " << c.stream << ": a predicted frame decodes nothing";
    ZoSVideoFrame key = VideoFrame(clip[0].bytes, 0, 80);
    key.streamType = c.stream;
    ASSERT_EQ(facade->pushVideoFrame(key), 0);
    Settle();
    const std::optional<uint64_t> mark = decode_mark();
    EXPECT_EQ(mark.has_value(), c.marked) << "stream " << c.stream;
    if (mark) {
      EXPECT_EQ(*mark, static_cast<uint64_t>(clock_.MonotonicMs()));
    }
    facade->stop();
    Settle();
    key_points->removeRemoteUser(tiny);
  }
}

TEST_F(FacadeTest, TheFirstAnswerStampsTheStreamsFirstDecodeWhenItComes) {
  ZoCKeyPointReportModule* key_points = ZoCKeyPointReportModule::getInstance();
  key_points->addRemoteUser("remote", 4242, 0x01, false);
  key_points->setRemoteQuality(kUser, 40028, 0, kStream);  // the frame was put together now
  const auto clip = test::MakeH264Clip(64, 48, 1, 1);
  auto facade = Make(ZoCVideoDecoder::kSoftwareDecoder);
  facade->start(false);
  Settle();
  clock_.AdvanceMs(35);
  Hold();
  ASSERT_EQ(facade->pushVideoFrame(VideoFrame(clip[0].bytes, 0, 40)), 0);
  clock_.AdvanceMs(30);  // the decoder answers later than the push
  Release();
  Settle();
  ASSERT_EQ(delegate_->answers().size(), 1u);
  EXPECT_EQ(facade->videoDecoder()->decodeFirstFrameTS.load(), static_cast<uint64_t>(clock_.MonotonicMs()));
  uint32_t decode_after_combine = 0;
  if (auto body = key_points->CopyBodyForTesting()) {
    for (const auto& q : body->quality_statistics()) {
      if (q.user_info().tinyid() == 4242 && q.stream_type() == kStream) decode_after_combine = q.decode_frame_from_combine();
    }
  }
  EXPECT_EQ(decode_after_combine, 65u);
  key_points->removeRemoteUser(4242);
}

TEST_F(FacadeTest, WithoutADecoderTheFrameOnlyMovesThePlayPosition) {
  auto facade = Make(ZoCVideoDecoder::kHardwareDecoder);
  EXPECT_EQ(facade->pushVideoFrame(VideoFrame({0, 0, 0, 1, 0x65, 0x88}, 0, 5000)), kZoVideoDecodeNoDecoder);
  EXPECT_EQ(jitter_->play(), std::vector<uint32_t>{5000});
  Settle();
  EXPECT_TRUE(delegate_->answers().empty());
}

TEST_F(FacadeTest, TheNoDecoderErrorIsLimitedForAllFacadesTogether) {
  // Past any stamp an earlier test of this process left.
  clock_.AdvanceMs(1000000);
  auto first = Make(ZoCVideoDecoder::kHardwareDecoder);
  auto second = ZoCVideoDecoder::initBy(ZoCVideoDecoder::kSoftwareDecoder, false, queue_);
  second->updateUserID("99");
  Settle();
  test::LogCapture log;
  const auto errors = [&] { return log.CountPrefix(kZoLogError, "invalid video decoder, userid["); };
  first->pushVideoFrame(VideoFrame({0, 0, 0, 1, 0x65}, 0, 40));
  second->pushVideoFrame(VideoFrame({0, 0, 0, 1, 0x65}, 0, 40));
  first->pushVideoFrame(VideoFrame({0, 0, 0, 1, 0x65}, 0, 80));
  EXPECT_EQ(errors(), 1);
  clock_.AdvanceMs(5000);
  second->pushVideoFrame(VideoFrame({0, 0, 0, 1, 0x65}, 0, 120));
  EXPECT_EQ(errors(), 1);
  clock_.AdvanceMs(1);
  second->pushVideoFrame(VideoFrame({0, 0, 0, 1, 0x65}, 0, 160));
  EXPECT_EQ(errors(), 2);
  EXPECT_TRUE(log.Has(kZoLogError, "invalid video decoder, userid[99]"));
}

TEST_F(FacadeTest, EachFortyOneUnansweredFramesRaiseTheBacklogEvent) {
  const auto clip = test::MakeH264Clip(64, 48, 2, 30);
  auto facade = Make(ZoCVideoDecoder::kHardwareDecoder);
  facade->start(false);
  Settle();
  notify_->Clear();
  Hold();
  ASSERT_EQ(facade->pushVideoFrame(VideoFrame(clip[0].bytes, 0, 0)), 0);
  // 5 ms apart: 82 frames stay inside the backlog bound (410 ms of pictures).
  for (int i = 1; i <= 82; ++i) {
    facade->pushVideoFrame(VideoFrame(clip[1].bytes, 1, 5 * i));
    EXPECT_EQ(notify_->Count(kZoEvtDecoderBacklog), i < 41 ? 0 : i < 82 ? 1 : 2) << i;
  }
  EXPECT_EQ(facade->getCacheFrameCount(), 82);
  Release();
  Settle();
  // Every push answered once; the first key frame itself was never counted.
  EXPECT_EQ(facade->videoDecoder()->cacheFrameCount.load(), -1);
}

// A decode queue that stands still (its thread starved of the CPU) must not
// hand out seconds-old pictures once it runs again: past the bound what is
// queued goes, predicted frames are refused until a key frame, and the
// pictures shown start again from that key frame.
TEST_F(FacadeTest, ABacklogPastTheBoundIsDroppedToTheNextKeyFrame) {
  constexpr int kFrames = 48;
  constexpr int kKeyEvery = 40;
  const auto clip = test::MakeH264Clip(64, 48, kFrames, kKeyEvery);
  ASSERT_EQ(clip.size(), static_cast<size_t>(kFrames));
  constexpr uint32_t kInterval = 67;  // 15 pictures a second
  const auto pts = [&](int n) { return 1000 + kInterval * static_cast<uint32_t>(n); };
  const auto type = [](int n) { return n % kKeyEvery == 0 ? 0u : 1u; };
  auto facade = Make(ZoCVideoDecoder::kSoftwareDecoder);
  facade->start(false);
  Settle();
  notify_->Clear();

  // Kept up with: a frame decoded before the next comes, none dropped.
  for (int n = 0; n < kFrames; ++n) {
    EXPECT_EQ(facade->pushVideoFrame(VideoFrame(clip[n].bytes, type(n), pts(n))), 0) << n;
    Settle();
  }
  EXPECT_EQ(delegate_->answers().size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(facade->backlogDroppedFrames(), 0u);
  EXPECT_EQ(notify_->Count(kZoEvtDecoderBacklog), 0);

  // The queue stands still from the next key frame on: past the bound a key
  // frame is asked for once, pictures still go in, and the key frame that
  // comes cuts off everything queued before it.
  const auto later = [&](int n) { return pts(kFrames + n); };
  Hold();
  int asked_at = -1;
  for (int n = 0; n < kFrames; ++n) {
    EXPECT_EQ(facade->pushVideoFrame(VideoFrame(clip[n].bytes, type(n), later(n))), 0) << n;
    if (asked_at < 0 && notify_->Count(kZoEvtDecoderBacklog) == 1) asked_at = n;
    // (Past 41 waiting frames the growth event comes as well.)
    if (n == kKeyEvery - 1) EXPECT_EQ(notify_->Count(kZoEvtDecoderBacklog), 1) << "asked once";
  }
  EXPECT_EQ(asked_at, 30) << "2000 ms of pictures at 67 ms";
  Release();
  Settle();

  std::vector<uint64_t> shown;
  for (const auto& a : delegate_->answers()) {
    if (a.error == 0) shown.push_back(a.pts);
  }
  shown.erase(shown.begin(), shown.begin() + kFrames);
  std::vector<uint64_t> want;
  for (int n = kKeyEvery; n < kFrames; ++n) want.push_back(later(n));
  EXPECT_EQ(shown, want) << "nothing older than the key frame decoded after the stall";
  EXPECT_EQ(facade->backlogDroppedFrames(), static_cast<uint64_t>(kKeyEvery));
}

// A slow decoder at a low frame rate is behind by the bound with only a few
// frames waiting: that is not a queue that stood still, and nothing is dropped.
TEST_F(FacadeTest, AFewSlowFramesPastTheBoundAreNotABacklog) {
  const auto clip = test::MakeH264Clip(64, 48, 6, 5);
  auto facade = Make(ZoCVideoDecoder::kSoftwareDecoder);
  facade->start(false);
  Settle();
  notify_->Clear();
  Hold();
  // Four frames a second, 2.5 s behind with a key frame at the end.
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(facade->pushVideoFrame(VideoFrame(clip[n].bytes, n % 5 == 0 ? 0u : 1u, 1000 + 500 * n)), 0) << n;
  }
  Release();
  Settle();
  EXPECT_EQ(delegate_->answers().size(), 6u);
  EXPECT_EQ(notify_->Count(kZoEvtDecoderBacklog), 0);
  EXPECT_EQ(facade->backlogDroppedFrames(), 0u);
}

TEST_F(FacadeTest, TheSinkMovesWithTheUserIdAndGoesWithTheFacade) {
  auto facade = Make(ZoCVideoDecoder::kSoftwareDecoder);
  EXPECT_EQ(DecodeSinkOf(kUser), facade->decoderAdapter());
  facade->updateUserID("77");
  Settle();
  EXPECT_EQ(DecodeSinkOf(kUser), nullptr);
  EXPECT_EQ(DecodeSinkOf("77"), facade->decoderAdapter());
  facade->updateUserID("");
  Settle();
  EXPECT_EQ(DecodeSinkOf("77"), nullptr);
  facade->updateUserID("78");
  Settle();
  std::weak_ptr<ZoCVideoDecoder> weak = facade;
  facade.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(DecodeSinkOf("78"), nullptr);
}

TEST_F(FacadeTest, StartTwiceKeepsTheDecoderAndStopReleasesIt) {
  auto facade = Make(ZoCVideoDecoder::kHardwareDecoder);
  test::LogCapture log;
  facade->start(false);
  Settle();
  auto first = facade->videoDecoder();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(log.Contains("]: Start [type:hardware] [tinyID:4242] [streamType:2]"));
  facade->start(false);
  Settle();
  EXPECT_TRUE(log.Has(kZoLogInfo, "ZoCVideoDecoder start return for decoder is running!"));
  EXPECT_EQ(facade->videoDecoder(), first);
  EXPECT_EQ(notify_->Count(kZoEvtHardwareDecoding), 1);
  // A running decoder still takes no packets handed to it directly: frames
  // come only through the jitter buffer's sink.
  EXPECT_EQ(facade->pushNal(), kZoVideoDecodeNoDecoder);
  EXPECT_EQ(facade->getCacheFrameCount(), 0);
  facade->stop();
  Settle();
  EXPECT_EQ(facade->videoDecoder(), nullptr);
  EXPECT_FALSE(facade->isRunning());
  EXPECT_TRUE(log.Contains("]: Stop [tinyID:4242]  [streamType:2]"));
}

TEST_F(FacadeTest, AnErrorAnswerCarriesNoPictureAndMovesNothing) {
  const auto clip = test::MakeH264Clip(64, 48, 2, 30);
  auto facade = Make(ZoCVideoDecoder::kHardwareDecoder);
  facade->start(false);
  Settle();
  // A key frame without its parameter sets: the session cannot be made.
  std::vector<test::Nal> slices;
  for (const test::Nal& n : test::SplitNals(clip[0].bytes)) {
    if (n.kind == ZoCVideoDecoderUtil::kNalIdr) slices.push_back(n);
  }
  EXPECT_EQ(facade->pushVideoFrame(VideoFrame(test::JoinNals(slices), 0, 300)), 0);
  Settle();
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, static_cast<uint64_t>(kZoVideoDecodeNothing));
  EXPECT_EQ(answers[0].sample, nullptr);
  EXPECT_TRUE(jitter_->play().empty());
}

}  // namespace zo_c_video_decoder_test
}  // namespace zomirel
