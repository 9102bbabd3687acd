/*
 * Runs the software decoder on generated H.264 clips and checks what reaches the recording
 * delegates: the answer to each push, the events, the log lines and the failure records. The
 * fixture wires one decoder to both delegates and sets needSortFrame and outFormat, but leaves
 * start to the tests, because one of them needs a core that was never initialised.
 */
#include "videodecoder/ZoCSWVideoDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/video/testing/H264Clip.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "videodecoder/testing/DecoderTestKit.h"

namespace zomirel {
namespace zo_csw_video_decoder_test {

using test::DecoderFrame;

class SWDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder_->setDelegate(delegate_);
    decoder_->setNotifyDelegate(notify_);
    decoder_->needSortFrame = false;
    decoder_->outFormat = ZoIVideoDecoder::kOutNV12;
  }
  // Counts the frame before pushing it, as the facade does, so that the decoder's answer, which
  // takes one off, brings cacheFrameCount back to where it was.
  int32_t Push(const std::shared_ptr<ZoSFrame>& frame) {
    ++decoder_->cacheFrameCount;
    return decoder_->pushNal(frame);
  }

  test::FakeClock clock_;
  std::shared_ptr<ZoCSWVideoDecoder> decoder_ = std::make_shared<ZoCSWVideoDecoder>();
  std::shared_ptr<test::RecordingDecoderDelegate> delegate_ = std::make_shared<test::RecordingDecoderDelegate>();
  std::shared_ptr<test::RecordingNotifyDelegate> notify_ = std::make_shared<test::RecordingNotifyDelegate>();
};

TEST_F(SWDecoderTest, OutputFormatFollowsTheStreamsRangeAndTheAskedLayout) {
  struct Case {
    uint32_t coded_as;
    int32_t out;
    uint32_t want;
  };
  for (const Case& c : {Case{platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, ZoIVideoDecoder::kOutNV12,
                             platform::kPixelFormat_420YpCbCr8BiPlanarFullRange},
                        Case{platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, ZoIVideoDecoder::kOutI420,
                             platform::kPixelFormat_420YpCbCr8Planar},
                        Case{platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, ZoIVideoDecoder::kOutI420,
                             platform::kPixelFormat_420YpCbCr8PlanarFullRange},
                        Case{platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, ZoIVideoDecoder::kOutNV12,
                             platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange}}) {
    // A new decoder for each case, since frameIndex is expected to count from 0 and outFormat is
    // fixed before start.
    auto decoder = std::make_shared<ZoCSWVideoDecoder>();
    auto delegate = std::make_shared<test::RecordingDecoderDelegate>();
    decoder->setDelegate(delegate);
    decoder->needSortFrame = false;
    decoder->outFormat = c.out;
    ASSERT_EQ(decoder->start(false), 0);
    const auto clip = test::MakeH264Clip(64, 48, 3, 30, c.coded_as);
    // The timestamps are 7, 47 and 87: none is 0, the value an error answer carries, and none
    // equals the frame index. Only the first frame has type 0, a key frame.
    for (size_t i = 0; i < clip.size(); ++i) decoder->pushNal(DecoderFrame(clip[i].bytes, i == 0 ? 0 : 1, 40 * i + 7));
    const auto answers = delegate->answers();
    ASSERT_EQ(answers.size(), 3u);
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].error, 0u);
      EXPECT_EQ(answers[i].frameIndex, i);
      EXPECT_EQ(answers[i].pts, 40 * i + 7);
      ASSERT_NE(answers[i].sample, nullptr);
      EXPECT_EQ(answers[i].sample->GetImageBuffer()->format(), c.want);
      EXPECT_EQ(answers[i].sample->GetImageBuffer()->width(), 64);
    }
  }
}

TEST_F(SWDecoderTest, ReferenceSelectionSwitchesTheExplodeFlagAtKeyFramesOnly) {
  ASSERT_EQ(decoder_->start(false), 0);
  EXPECT_EQ(notify_->events(), std::vector<int32_t>{kZoEvtSoftwareDecoding});
  EXPECT_EQ(decoder_->core().threadCount(), 1) << "no re-ordering: one thread";
  const auto clip = test::MakeH264Clip(64, 48, 3, 30);
  auto predicted = DecoderFrame(clip[1].bytes, 1, 40);
  // The mode asked for differs from the current one, but the frame type is 1, so pushNal leaves
  // the core as it is.
  predicted->rpsOpen = true;
  Push(DecoderFrame(clip[0].bytes, 0, 0));
  Push(predicted);
  EXPECT_FALSE(decoder_->rpsOpen());
  EXPECT_FALSE(decoder_->core().abortsOnMinorError());
  test::LogCapture log;
  auto key = DecoderFrame(clip[0].bytes, 0, 80);
  key->rpsOpen = true;
  Push(key);
  EXPECT_TRUE(decoder_->rpsOpen());
  EXPECT_TRUE(decoder_->core().abortsOnMinorError());
  EXPECT_TRUE(log.Has(kZoLogWarning, "enable abort decoding on minor error! restart ffmpeg decoder"));
  // Each of the three pushes was answered, the last one by the restarted core, which begins
  // without reference pictures and so needs the key frame.
  EXPECT_EQ(delegate_->answers().size(), 3u);
}

TEST_F(SWDecoderTest, PicturesOver1920BothWaysAreRefused) {
  ASSERT_EQ(decoder_->start(false), 0);
  test::LogCapture log;
  // 2560x1440 exceeds 1920 in width only and is decoded; 2560x2048 exceeds it in both directions
  // and is refused.
  const auto wide = test::MakeH264Clip(2560, 1440, 1, 1);
  const auto huge = test::MakeH264Clip(2560, 2048, 1, 1);
  ASSERT_FALSE(wide.empty());
  ASSERT_FALSE(huge.empty());
  Push(DecoderFrame(wide[0].bytes, 0, 0));
  Push(DecoderFrame(huge[0].bytes, 0, 40));
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error, 0u);
  EXPECT_EQ(answers[0].sample->GetImageBuffer()->width(), 2560);
  EXPECT_EQ(answers[1].error, static_cast<uint64_t>(kZoVideoDecodeFailed));
  EXPECT_TRUE(log.Has(kZoLogError, "FFH264Decoder::DoCodec ERROR!!! width or height overflow. width = 2560, height = "
                                   "2048, ret = 0."));
  EXPECT_EQ(notify_->Count(kZoEvtDecodeFailed), 1) << "a picture was answered before";
}

TEST_F(SWDecoderTest, RefusalsAndFailuresAreAnsweredAndRecordedAtMostOncePer3001Ms) {
  test::FailureRecords records;
  // For HEVC start returns before Init, which leaves the core uninitialised for the pushes below.
  EXPECT_EQ(decoder_->start(true), kZoVideoDecodeCannotStart);
  EXPECT_EQ(notify_->events(), std::vector<int32_t>{kZoEvtSoftwareDecodeStartFailed});
  notify_->Clear();
  // Not initialised: every push fails; the first records at once.
  const auto clip = test::MakeH264Clip(64, 48, 1, 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Push(DecoderFrame(clip[0].bytes, 0, 40 * i)), 0);
    // The pushes fall at 0, 1000 and so on to 7000 ms. The one at 3000 is still inside the 3001
    // ms, so the next record comes at 4000; the one at 7000 is again only 3000 ms later.
    clock_.AdvanceMs(1000);
  }
  // Pushed at 8000 ms, when a record would be due again, but pushNal answers an empty frame before
  // it gets to RecordDecodeFailure.
  Push(DecoderFrame({}, 0, 400));
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 9u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(answers[i].error, static_cast<uint64_t>(kZoVideoDecodeFailed));
  EXPECT_EQ(answers[8].error, static_cast<uint64_t>(kZoVideoDecodeNothing));
  EXPECT_EQ(notify_->Count(kZoEvtDecodeFailed), 1) << "only the empty frame: no picture was answered";
  // Nine pushes counted up and nine error answers counted down.
  EXPECT_EQ(decoder_->cacheFrameCount.load(), 0);
  // At 0, 4000 (failures 1..4 since) and 8000 ms would be the third.
  EXPECT_EQ(records.records(), (std::vector<test::FailureRecords::Record>{{0, 1}, {0, 4}}));
}

}  // namespace zo_csw_video_decoder_test
}  // namespace zomirel
