/*
 * Checks the hardware decoder from the outside, with generated H.264 clips and, where the encoder
 * is present, one HEVC frame. The tests push units as a caller would and compare what the
 * recording delegates collected: answers with their pts, index and error code, and the events
 * sent. They cover session reuse and rebuild, units without a picture, ordering by pts, the limit
 * on failure records, the I420 copy and missing HEVC support. Several also check that the count of
 * waiting frames is back at 0 once the pushes are answered.
 */
#include "videodecoder/ZoCHWVideoDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/video/testing/H264Clip.h"
#include "tests/support/FakeClock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}
#include "videodecoder/testing/DecoderTestKit.h"

namespace zomirel {
namespace zo_chw_video_decoder_test {

using test::DecoderFrame;
using test::Nal;

// The delegates only record, and the session calls back before pushNal returns, so a test can read
// the answers right after a push.
class HWDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder_->setDelegate(delegate_);
    decoder_->setNotifyDelegate(notify_);
    decoder_->outFormat = ZoIVideoDecoder::kOutNV12;
  }
  // The HEVC switch is static and outlives a single test; setting it back here also covers a test
  // that stopped early on a failed ASSERT.
  void TearDown() override { platform::DecompressionSession::SetHevcSupportedForTesting(true); }

  // Counts the push as the facade does, then pushes.
  int32_t Push(const std::vector<uint8_t>& bytes, int32_t type, uint64_t pts, uint32_t codec = 0) {
    // The answer to the push takes this one off again, which is why tests expect cacheFrameCount
    // to end at 0.
    ++decoder_->cacheFrameCount;
    return decoder_->pushNal(DecoderFrame(bytes, type, pts, codec));
  }
  // Takes a unit apart and joins only the NAL units of the wanted kinds, in their old order.
  std::vector<uint8_t> Only(const std::vector<uint8_t>& unit, std::vector<int32_t> kinds) {
    std::vector<Nal> kept;
    for (const Nal& n : test::SplitNals(unit)) {
      if (std::find(kinds.begin(), kinds.end(), n.kind) != kinds.end()) kept.push_back(n);
    }
    return test::JoinNals(kept);
  }

  // Has to be owned by a shared_ptr: the session's callback reaches the decoder through
  // weak_from_this and would drop the pictures otherwise.
  std::shared_ptr<ZoCHWVideoDecoder> decoder_ = std::make_shared<ZoCHWVideoDecoder>();
  std::shared_ptr<test::RecordingDecoderDelegate> delegate_ = std::make_shared<test::RecordingDecoderDelegate>();
  std::shared_ptr<test::RecordingNotifyDelegate> notify_ = std::make_shared<test::RecordingNotifyDelegate>();
};

TEST_F(HWDecoderTest, ParameterSetsMakeTheSessionTheSameKeepItANewPpsRemakesIt) {
  // With sorting off each picture is answered within its own push, so the answers come in push
  // order.
  decoder_->needSortFrame = false;
  const auto clip = test::MakeH264Clip(64, 48, 4, 2);
  ASSERT_EQ(clip.size(), 4u);
  // Units 0 and 2 both bring parameter sets. Index 2 for the second key frame shows that the
  // session was kept: a rebuild would have set it to 0.
  ASSERT_TRUE(clip[0].key && clip[2].key);
  ASSERT_EQ(decoder_->start(false), 0);
  EXPECT_EQ(notify_->events(), std::vector<int32_t>{kZoEvtHardwareDecoding});
  EXPECT_EQ(Push(clip[0].bytes, 0, 100), 0);
  EXPECT_EQ(Push(clip[1].bytes, 1, 140), 0);
  EXPECT_EQ(Push(clip[2].bytes, 0, 180), 0);
  // The same sets with a trailing zero byte after the PPS: equal to the
  // decoder, different bytes to the session.
  std::vector<Nal> nals = test::SplitNals(clip[2].bytes);
  for (Nal& n : nals) {
    if (n.kind == ZoCVideoDecoderUtil::kNalPps) n.bytes.push_back(0);
  }
  EXPECT_EQ(Push(test::JoinNals(nals), 0, 220), 0);
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 4u);
  const std::vector<uint64_t> want_index = {0, 1, 2, 0};  // counted afresh by the new session
  const std::vector<uint64_t> want_pts = {100, 140, 180, 220};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].error, 0u) << i;
    EXPECT_EQ(answers[i].frameIndex, want_index[i]) << i;
    EXPECT_EQ(answers[i].pts, want_pts[i]) << i;
    // Only the second push is not a key frame, hence its type 2.
    EXPECT_EQ(answers[i].frameType, i == 1 ? 2 : 1) << i;
    ASSERT_NE(answers[i].sample, nullptr);
    EXPECT_EQ(answers[i].sample->GetImageBuffer()->format(), platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    // The sample's timescale is 1000, so its value is the pushed pts unchanged.
    EXPECT_EQ(answers[i].sample->GetPresentationTimeStamp().value, static_cast<int64_t>(want_pts[i]));
  }
  EXPECT_EQ(decoder_->cacheFrameCount.load(), 0);
}

TEST_F(HWDecoderTest, UnitsWithoutAPictureAreAnsweredWithTheirCode) {
  const auto clip = test::MakeH264Clip(64, 48, 2, 30);
  ASSERT_EQ(clip.size(), 2u);
  struct Case {
    const char* name;
    std::vector<int32_t> kinds;  // of the key unit's NAL units
    bool predicted;              // the second unit instead
    uint64_t code;
    int decode_failed_events;
  };
  // The event count tells the first two apart: SPS and PPS make a session, so the missing picture
  // also sends an event, while a lone SPS gives mask 1, makes no session and sends none. The third
  // has a picture but no session to decode it.
  const std::vector<Case> cases = {
      {"SPS and PPS alone make the session", {ZoCVideoDecoderUtil::kNalSps, ZoCVideoDecoderUtil::kNalPps}, false,
       kZoVideoDecodeFailed, 1},
      {"an SPS alone, no session", {ZoCVideoDecoderUtil::kNalSps}, false, kZoVideoDecodeFailed, 0},
      {"a predicted unit before any set", {}, true, kZoVideoDecodeNothing, 0},
  };
  for (const Case& c : cases) {
    // A new decoder for each case: the session made by the first would change the outcome of the
    // other two.
    auto decoder = std::make_shared<ZoCHWVideoDecoder>();
    auto delegate = std::make_shared<test::RecordingDecoderDelegate>();
    auto notify = std::make_shared<test::RecordingNotifyDelegate>();
    decoder->setDelegate(delegate);
    decoder->setNotifyDelegate(notify);
    decoder->start(false);
    notify->Clear();
    const std::vector<uint8_t> bytes = c.predicted ? clip[1].bytes : Only(clip[0].bytes, c.kinds);
    ++decoder->cacheFrameCount;
    // In these cases the return value and the code given to the delegate are the same.
    EXPECT_EQ(decoder->pushNal(DecoderFrame(bytes, c.predicted ? 1 : 0, 40)), static_cast<int32_t>(c.code)) << c.name;
    const auto answers = delegate->answers();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].error, c.code) << c.name;
    EXPECT_EQ(answers[0].sample, nullptr) << c.name;
    EXPECT_EQ(notify->Count(kZoEvtDecodeFailed), c.decode_failed_events) << c.name;
    EXPECT_EQ(decoder->cacheFrameCount.load(), 0) << c.name;
  }
}

TEST_F(HWDecoderTest, SortingHoldsFourPicturesAndLetsTheLowestPtsOut) {
  const auto clip = test::MakeH264Clip(64, 48, 6, 30);
  ASSERT_EQ(clip.size(), 6u);
  // needSortFrame keeps its default here. The clip is pushed in coding order and only the pts
  // numbers are shuffled, since the queue sorts by those alone.
  decoder_->start(false);
  ASSERT_EQ(Push(clip[0].bytes, 0, 0), 0);
  ASSERT_EQ(delegate_->answers().size(), 1u) << "an IDR picture goes out at once";
  const std::vector<uint64_t> pts = {40, 120, 80, 160, 200};
  for (size_t i = 0; i < pts.size(); ++i) {
    ASSERT_EQ(Push(clip[i + 1].bytes, 1, pts[i]), 0);
    // 40, 120, 80 and 160 wait without an answer. 200 is the fifth: the queue is then 200, 160,
    // 120, 80, 40, and the last one leaves.
    EXPECT_EQ(delegate_->answers().size(), i < 4 ? 1u : 2u) << "after pts " << pts[i];
  }
  EXPECT_EQ(delegate_->answers().back().pts, 40u);
  EXPECT_EQ(delegate_->answers().back().frameType, 2);
  // The next IDR joins the high end; the lowest waiting pts goes out.
  ASSERT_EQ(Push(clip[0].bytes, 0, 240), 0);
  // The queue was 240, 200, 160, 120, 80: five again, so one left.
  EXPECT_EQ(delegate_->answers().back().pts, 80u);
}

TEST_F(HWDecoderTest, SamplesTheSessionRefusesAreRecordedAtMostOncePer3001Ms) {
  // The test moves time itself with AdvanceMs, so the edge between 3000 and 3001 ms is hit
  // exactly.
  test::FakeClock clock;
  decoder_->needSortFrame = false;
  const auto clip = test::MakeH264Clip(64, 48, 1, 1);
  ASSERT_EQ(decoder_->start(false), 0);
  // A good key frame comes first: without a session the bad slices would be answered before they
  // got to DecodeFrame, and nothing would be recorded.
  ASSERT_EQ(Push(clip[0].bytes, 0, 0), 0);
  notify_->Clear();
  test::FailureRecords records;
  // A predicted slice naming parameter set 300, which cannot exist.
  const std::vector<uint8_t> bad = {0, 0, 0, 1, 0x41, 0xC0, 0x25, 0xB0};
  struct Step {
    int64_t after_ms;
    size_t records;
  };
  // The failures come at 0, 3000, 3001 and 3002 ms. The first is recorded, the second is too
  // early, the third is recorded and counts the second with it, and the fourth falls into the next
  // wait.
  const Step steps[] = {{0, 1}, {3000, 1}, {1, 2}, {1, 2}};
  uint64_t pts = 40;
  for (const Step& s : steps) {
    clock.AdvanceMs(s.after_ms);
    EXPECT_EQ(Push(bad, 1, pts), kZoVideoDecodeFailed) << "at +" << s.after_ms;
    EXPECT_EQ(records.records().size(), s.records) << "at +" << s.after_ms;
    pts += 40;
  }
  // Each record carries the failures since the one before it.
  EXPECT_EQ(records.records(), (std::vector<test::FailureRecords::Record>{{1, 1}, {1, 2}}));
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 5u);
  // Answer 0 belongs to the good key frame, so the failures start at 1.
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].error, static_cast<uint64_t>(kZoVideoDecodeFailed)) << i;
    EXPECT_EQ(answers[i].sample, nullptr) << i;
  }
  EXPECT_EQ(notify_->Count(kZoEvtDecodeFailed), 4);
  EXPECT_EQ(decoder_->cacheFrameCount.load(), 0);
  // The session stays: the next key frame decodes.
  EXPECT_EQ(Push(clip[0].bytes, 0, pts), 0);
  EXPECT_EQ(delegate_->answers().back().error, 0u);
}

TEST_F(HWDecoderTest, I420OutputSplitsTheSessionsChroma) {
  decoder_->needSortFrame = false;
  const auto clip = test::MakeH264Clip(64, 48, 1, 1);
  decoder_->start(false);
  Push(clip[0].bytes, 0, 0);
  // The same key frame is decoded again, so both buffers hold one picture in two layouts and can
  // be compared byte by byte.
  decoder_->outFormat = ZoIVideoDecoder::kOutI420;
  decoder_->start(false);
  Push(clip[0].bytes, 0, 0);
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 2u);
  auto nv12 = answers[0].sample->GetImageBuffer();
  auto i420 = answers[1].sample->GetImageBuffer();
  EXPECT_EQ(i420->format(), platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  nv12->Lock(platform::kPixelBufferLock_ReadOnly);
  i420->Lock(platform::kPixelBufferLock_ReadOnly);
  // The chroma planes are 32x24; rows 0 to 21 in steps of 7 and columns 0 to 30 in steps of 5 give
  // 28 places.
  for (int y = 0; y < 24; y += 7) {
    for (int x = 0; x < 32; x += 5) {
      const uint8_t* uv = nv12->BaseAddressOfPlane(1) + y * nv12->BytesPerRowOfPlane(1);
      EXPECT_EQ(i420->BaseAddressOfPlane(1)[y * i420->BytesPerRowOfPlane(1) + x], uv[2 * x]);
      EXPECT_EQ(i420->BaseAddressOfPlane(2)[y * i420->BytesPerRowOfPlane(2) + x], uv[2 * x + 1]);
    }
  }
  // Row 47, column 63 is the last luma pixel: a copy that stopped a row or a column early would
  // show here.
  EXPECT_EQ(i420->BaseAddressOfPlane(0)[47 * i420->BytesPerRowOfPlane(0) + 63],
            nv12->BaseAddressOfPlane(0)[47 * nv12->BytesPerRowOfPlane(0) + 63]);
  i420->Unlock(platform::kPixelBufferLock_ReadOnly);
  nv12->Unlock(platform::kPixelBufferLock_ReadOnly);
}

// One HEVC key frame of Debian's libx265 through FFmpeg: VPS, SPS and PPS in
// front of the picture. Empty without the encoder.
std::vector<uint8_t> HevcKeyFrame() {
  std::vector<uint8_t> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (codec == nullptr) return out;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = 64;
  context->height = 64;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 25};
  // Set before avcodec_open2, because the encoder reads its options when it is opened.
  av_opt_set(context->priv_data, "x265-params", "log-level=none:bframes=0", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 64;
    // Needs format, width and height first, as it sizes the planes from them.
    av_frame_get_buffer(frame, 0);
    for (int p = 0; p < 3; ++p) {
      // 64 rows of luma, 32 in each chroma plane. Row padding is filled as well, and the cast
      // wraps values at 256.
      for (int y = 0; y < (p == 0 ? 64 : 32); ++y) {
        for (int x = 0; x < frame->linesize[p]; ++x) frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(x * 3 + y + 40 * p);
      }
    }
    frame->pts = 0;
    avcodec_send_frame(context, frame);
    // A null frame ends the stream: the encoder may hold its only picture until it knows that no
    // more follow.
    avcodec_send_frame(context, nullptr);
    // Reads until the encoder has nothing left, but keeps the first packet alone.
    while (avcodec_receive_packet(context, packet) == 0) {
      if (out.empty()) out.assign(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  }
  // Also reached when opening failed; out is then empty and the test skips itself.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return out;
}

TEST_F(HWDecoderTest, HevcParameterSetsMakeAnHevcSession) {
  const std::vector<uint8_t> unit = HevcKeyFrame();
  if (unit.empty()) GTEST_SKIP() << "no libx265 encoder in this FFmpeg";
  decoder_->needSortFrame = false;
  ASSERT_EQ(decoder_->start(true), 0);
  EXPECT_EQ(notify_->events(), std::vector<int32_t>{kZoEvtHardwareDecoding});
  EXPECT_EQ(ZoIVideoDecoder::EventParams(kZoEvtHardwareDecoding, true).at("EVT_MSG"),
            ZoEventValue(std::string("Start H265 hardware encoder")));
  // Codec 1 makes pushNal wait for a VPS beside the SPS and PPS; this one unit has all three and
  // the picture, so a single push is enough.
  EXPECT_EQ(Push(unit, 0, 500, 1), 0);
  const auto answers = delegate_->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, 0u);
  ASSERT_NE(answers[0].sample, nullptr);
  EXPECT_EQ(answers[0].sample->GetImageBuffer()->width(), 64);
  EXPECT_EQ(answers[0].pts, 500u);
}

TEST_F(HWDecoderTest, HevcWithoutSupportIsRefused) {
  platform::DecompressionSession::SetHevcSupportedForTesting(false);
  EXPECT_EQ(decoder_->start(true), kZoVideoDecodeCannotStart);
  EXPECT_EQ(notify_->events(), std::vector<int32_t>{kZoEvtHevcDecodeStartFailed});
  // pushNal checks for support before it looks at the bytes, so their content does not matter
  // here. The push still gets its one answer.
  EXPECT_EQ(Push({0, 0, 0, 1, 0x26, 0x01, 0xAF}, 0, 0, 1), kZoVideoDecodeNothing);
  EXPECT_EQ(notify_->Count(kZoEvtDecodeFailed), 1);
  ASSERT_EQ(delegate_->answers().size(), 1u);
  EXPECT_EQ(delegate_->answers()[0].error, static_cast<uint64_t>(kZoVideoDecodeNothing));
  platform::DecompressionSession::SetHevcSupportedForTesting(true);
  // The refusal does not stick: the same decoder starts once support is back.
  EXPECT_EQ(decoder_->start(true), 0);
}

}  // namespace zo_chw_video_decoder_test
}  // namespace zomirel

// libx265, which makes the HEVC sample above, keeps one block from its first
// encoder for the life of the process: the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
