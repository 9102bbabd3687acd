/*
 * Feeds small H.264 clips through a DecompressionSession and checks what its callback reports.
 * Open takes the parameter sets out of the clip's first unit and makes format_ and a session from
 * them; Decode then wraps the remaining NAL units, length-prefixed, in a sample that carries
 * format_, so Open has to come first. Answers collect in recorder_, which the sessions of one test
 * share. The number passed with a frame is its reference and also sets its presentation time,
 * which lets a test match each answer to the frame that caused it.
 */
#include "platform/video/DecompressionSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/video/testing/H264Clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace zomirel::platform {
namespace decompression_session_test {

struct Answer {
  int64_t ref;
  int32_t status;
  uint32_t flags;
  std::shared_ptr<PixelBuffer> image;
  // Holds the bare value of the time; it counts milliseconds because Sample builds its times with
  // a timescale of 1000.
  int64_t pts_ms;
};

// The callback captures this recorder's address, so the recorder has to stay in place and outlive
// the session's last callback. As a fixture member it does, since the test bodies hold the
// sessions in local variables.
struct Recorder {
  std::vector<Answer> answers;
  DecompressionOutputCallback Callback() {
    return [this](const std::shared_ptr<void>& ref, int32_t status, uint32_t flags,
                  const std::shared_ptr<PixelBuffer>& image, MediaTime pts, MediaTime) {
      // The reference is read as the int64_t that Decode allocates; a null reference is recorded
      // as -1, which no frame here uses.
      answers.push_back({ref ? *std::static_pointer_cast<int64_t>(ref) : -1, status, flags, image, pts.value});
    };
  }
};

// The parameter sets of a key unit and the unit's other NAL units,
// length-prefixed, as a session takes them.
struct Split {
  FormatDescription::ParameterSets sets;
  std::vector<uint8_t> sample;
};
// Works in two passes: the first finds the start codes, the second cuts out the NAL units between
// them and sorts them. At least one byte is expected behind each start code, since the type is
// read from it.
Split SplitUnit(const std::vector<uint8_t>& annex_b) {
  Split out;
  // Where each unit starts, and where the start code before it began.
  std::vector<size_t> starts, codes;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for an input shorter than two bytes.
  for (size_t i = 0; i + 2 < annex_b.size(); ++i) {
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) {
      // A four-byte start code matches at its second byte, so its leading zero has to be counted
      // in or it would end up at the tail of the previous NAL unit. For 00 00 00 01 at offsets 10
      // to 13, i is 11, the code begins at 10 and the unit at 14.
      codes.push_back(i > 0 && annex_b[i - 1] == 0 ? i - 1 : i);
      starts.push_back(i + 3);
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? codes[k + 1] : annex_b.size();
    std::vector<uint8_t> nal(annex_b.begin() + static_cast<ptrdiff_t>(starts[k]), annex_b.begin() + static_cast<ptrdiff_t>(end));
    // The low five bits of an H.264 NAL header are the type: 0x67 gives 7 (SPS) and 0x68 gives 8
    // (PPS), which go to the sets, while 0x65 gives 5, a key slice, which stays in the sample.
    const int type = nal[0] & 0x1F;
    if (type == 7 || type == 8) {
      out.sets.push_back(nal);
      continue;
    }
    // Writes a four-byte big-endian length, which must agree with the 4 that Open gives the format
    // description. A unit of 300 bytes gets 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.sample.push_back(static_cast<uint8_t>(nal.size() >> shift));
    out.sample.insert(out.sample.end(), nal.begin(), nal.end());
  }
  return out;
}

std::shared_ptr<SampleBuffer> Sample(const std::vector<uint8_t>& bytes, const std::shared_ptr<FormatDescription>& format,
                                     int64_t pts_ms) {
  SampleTimingInfo timing;
  timing.presentation_time = MediaTime::Make(pts_ms, 1000);
  return SampleBuffer::CreateWithBlockBuffer(BlockBuffer::CreateWithCopy(bytes.data(), bytes.size()), format, timing);
}

class DecompressionSessionTest : public ::testing::Test {
 protected:
  // Replaces format_, so samples built afterwards carry the newest clip's format. The clip must
  // not be empty, and its first unit must hold the parameter sets. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<DecompressionSession> Open(const std::vector<test::H264AccessUnit>& clip) {
    format_ = FormatDescription::CreateFromH264ParameterSets(SplitUnit(clip.front().bytes).sets, 4);
    EXPECT_NE(format_, nullptr);
    std::shared_ptr<DecompressionSession> session;
    EXPECT_EQ(DecompressionSession::Create(
                  format_, {{kCVPixelBufferPixelFormatTypeKey, MediaValue(static_cast<uint32_t>(kPixelFormat_420YpCbCr8BiPlanarFullRange))}},
                  recorder_.Callback(), &session),
              0);
    return session;
  }
  // Frames are spaced 40 ms apart by reference: reference 3 is presented at 120 ms.
  int32_t Decode(DecompressionSession* session, const std::vector<uint8_t>& sample, int64_t ref) {
    return session->DecodeFrame(Sample(sample, format_, 40 * ref), 0, std::make_shared<int64_t>(ref), nullptr);
  }
  // The mean luma of the middle row.
  static int MeanLuma(PixelBuffer* image) {
    image->Lock(kPixelBufferLock_ReadOnly);
    // Rows are stepped by the plane's own stride, which may be larger than the width; for a height
    // of 48 this is row 24. The address is used only between Lock and Unlock.
    const uint8_t* row = image->BaseAddressOfPlane(0) + image->height() / 2 * image->BytesPerRowOfPlane(0);
    int sum = 0;
    for (int x = 0; x < image->width(); ++x) sum += row[x];
    image->Unlock(kPixelBufferLock_ReadOnly);
    return sum / image->width();
  }

  Recorder recorder_;
  std::shared_ptr<FormatDescription> format_;
};

TEST_F(DecompressionSessionTest, EveryFrameIsAnsweredWithItsOwnPictureBeforeDecodeReturns) {
  const std::vector<test::H264AccessUnit> clip = test::MakeH264Clip(64, 48, 12, 6);
  ASSERT_EQ(clip.size(), 12u);
  std::shared_ptr<DecompressionSession> session = Open(clip);
  ASSERT_NE(session, nullptr);
  for (size_t i = 0; i < clip.size(); ++i) {
    ASSERT_EQ(Decode(session.get(), SplitUnit(clip[i].bytes).sample, static_cast<int64_t>(i)), 0);
    // Checked straight after each call and without WaitForAsynchronousFrames, so an answer that
    // came late would fail here at its own frame.
    ASSERT_EQ(recorder_.answers.size(), i + 1) << "frame " << i;
    const Answer& a = recorder_.answers.back();
    EXPECT_EQ(a.ref, static_cast<int64_t>(i));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.pts_ms, 40 * static_cast<int64_t>(i));
    ASSERT_NE(a.image, nullptr);
    EXPECT_EQ(a.image->format(), kPixelFormat_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(a.image->width(), 64);
    EXPECT_EQ(a.image->height(), 48);
  }
}

TEST_F(DecompressionSessionTest, PicturesHeldForReorderingComeLaterAndAtTheEnd) {
  const auto clip = test::MakeH264Clip(64, 48, 10, 30, kPixelFormat_420YpCbCr8BiPlanarFullRange, true);
  ASSERT_EQ(clip.size(), 10u);
  auto session = Open(clip);
  for (size_t i = 0; i < clip.size(); ++i) ASSERT_EQ(Decode(session.get(), SplitUnit(clip[i].bytes).sample, static_cast<int64_t>(i)), 0);
  // Needed before the answers are read: pictures still held for reordering are handed out here.
  session->WaitForAsynchronousFrames();
  std::vector<int64_t> refs;
  for (const Answer& a : recorder_.answers) {
    EXPECT_EQ(a.status, 0);
    refs.push_back(a.ref);
  }
  // Pictures may be answered in another order than they were decoded. Sorted and compared with 0
  // to 9, the list shows a lost frame as well as one answered twice.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(DecompressionSessionTest, VideoRangeIsExpandedToFullRange) {
  // The same picture coded both ways must come out alike.
  const auto full = test::MakeH264Clip(64, 48, 1, 1, kPixelFormat_420YpCbCr8BiPlanarFullRange);
  const auto video = test::MakeH264Clip(64, 48, 1, 1, kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(video.size(), 1u);
  // The first clip is decoded before the second Open replaces format_. Both sessions report to the
  // same recorder, so answer 0 is the full-range picture and answer 1 the expanded one.
  auto s1 = Open(full);
  ASSERT_EQ(Decode(s1.get(), SplitUnit(full[0].bytes).sample, 0), 0);
  auto s2 = Open(video);
  ASSERT_EQ(Decode(s2.get(), SplitUnit(video[0].bytes).sample, 1), 0);
  ASSERT_EQ(recorder_.answers.size(), 2u);
  ASSERT_TRUE(recorder_.answers[0].image && recorder_.answers[1].image);
  // The clip's source luma is the same bytes in both; read as video range the
  // decoder keeps it, and the expansion stretches it by 255/219 about 16.
  const int f = MeanLuma(recorder_.answers[0].image.get());
  const int v = MeanLuma(recorder_.answers[1].image.get());
  // With a full-range mean of 126 the expected value is (126 - 16) * 255 / 219 = 128 in integer
  // arithmetic, and 124 to 132 passes. The margin absorbs coding loss and rounding.
  EXPECT_NEAR(v, (f - 16) * 255 / 219, 4) << "full " << f << " video " << v;
}

// One key frame of Debian's libx264 through FFmpeg in `format` (which our
// own encoder does not make): Annex-B, parameter sets in front.
std::vector<uint8_t> LibX264KeyFrame(AVPixelFormat format) {
  std::vector<uint8_t> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // An empty result means there was no encoder or no packet; the caller's ASSERT_FALSE turns that
  // into a test failure.
  if (codec == nullptr) return out;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = 64;
  context->height = 48;
  context->pix_fmt = format;
  context->time_base = AVRational{1, 25};
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0) {
    frame->format = format;
    frame->width = 64;
    frame->height = 48;
    av_frame_get_buffer(frame, 0);
    for (int p = 0; p < 3; ++p) {
      // 4:2:2 halves the chroma only horizontally, so its chroma planes have all 48 rows; 4:2:0
      // has 24. Filling the whole linesize sets the row padding too.
      for (int y = 0; y < (p == 0 || format == AV_PIX_FMT_YUV422P ? 48 : 24); ++y) {
        std::memset(frame->data[p] + y * frame->linesize[p], 0x20 + 8 * p, static_cast<size_t>(frame->linesize[p]));
      }
    }
    frame->pts = 0;
    avcodec_send_frame(context, frame);
    // A null frame starts draining. Without it the encoder could keep the single frame in its
    // lookahead and give no packet.
    avcodec_send_frame(context, nullptr);
    while (avcodec_receive_packet(context, packet) == 0) {
      if (out.empty()) out.assign(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  }
  // Reached whether or not the encoder opened, so packet, frame and context are released on both
  // paths.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return out;
}

TEST_F(DecompressionSessionTest, PicturesBeyondEightBit420AreAnsweredWithAnError) {
  // One format breaks the chroma rule and the other the bit-depth rule, so each limit is tested
  // alone.
  for (AVPixelFormat format : {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P10LE}) {
    const std::vector<uint8_t> unit = LibX264KeyFrame(format);
    ASSERT_FALSE(unit.empty()) << av_get_pix_fmt_name(format);
    // The recorder outlives the loop pass; without this the second format would find the first
    // one's answer and the count of 1 would fail.
    recorder_.answers.clear();
    auto session = Open({test::H264AccessUnit{unit, true}});
    ASSERT_NE(session, nullptr) << av_get_pix_fmt_name(format);
    // The sample itself is well formed, so the call accepts it with 0; the unsupported format is
    // reported through the callback.
    ASSERT_EQ(Decode(session.get(), SplitUnit(unit).sample, 7), 0);
    session->WaitForAsynchronousFrames();
    ASSERT_EQ(recorder_.answers.size(), 1u) << av_get_pix_fmt_name(format);
    EXPECT_EQ(recorder_.answers[0].ref, 7);
    EXPECT_EQ(recorder_.answers[0].status, kVTVideoDecoderUnsupportedDataFormatErr);
    EXPECT_EQ(recorder_.answers[0].image, nullptr);
    EXPECT_EQ(recorder_.answers[0].flags, kVTDecodeInfo_FrameDropped);
  }
}

TEST_F(DecompressionSessionTest, BadSamplesAndAnInvalidatedSessionAreRefused) {
  const auto clip = test::MakeH264Clip(64, 48, 2, 6);
  auto session = Open(clip);
  std::vector<uint8_t> sample = SplitUnit(clip[0].bytes).sample;
  std::vector<uint8_t> overlong = sample;
  // Byte 0 is the highest byte of the first four-byte length, so the length becomes at least
  // 0x7F000000, over two billion bytes.
  overlong[0] = 0x7F;  // a length far past the end
  EXPECT_EQ(Decode(session.get(), overlong, 0), kVTVideoDecoderBadDataErr);
  // Three bytes are too few even for one four-byte length prefix.
  EXPECT_EQ(Decode(session.get(), {0, 0, 1}, 1), kVTVideoDecoderBadDataErr);
  EXPECT_EQ(session->DecodeFrame(nullptr, 0, nullptr, nullptr), kVTParameterErr);
  EXPECT_TRUE(recorder_.answers.empty());
  // The refused samples must leave the session usable: the intact key frame still decodes and
  // gives the first answer.
  EXPECT_EQ(Decode(session.get(), sample, 2), 0);
  ASSERT_EQ(recorder_.answers.size(), 1u);
  session->Invalidate();
  EXPECT_EQ(Decode(session.get(), SplitUnit(clip[1].bytes).sample, 3), kVTInvalidSessionErr);
  EXPECT_EQ(recorder_.answers.size(), 1u);
}

TEST_F(DecompressionSessionTest, GarbageAfterAValidHeaderIsAnsweredNotCrashed) {
  const auto clip = test::MakeH264Clip(64, 48, 2, 6);
  auto session = Open(clip);
  std::vector<uint8_t> sample = SplitUnit(clip[1].bytes).sample;
  // Starting at 5 keeps the first unit's four length bytes and its one-byte NAL header, so the
  // damage begins in the payload. The fill is a fixed pattern, the same on each run: byte 5
  // becomes 655 mod 256 = 143.
  for (size_t i = 5; i < sample.size(); ++i) sample[i] = static_cast<uint8_t>(i * 131);
  const int32_t status = Decode(session.get(), sample, 0);
  session->WaitForAsynchronousFrames();
  // Refused at once, or taken and answered (with a concealed picture or an
  // error): never both, never neither.
  EXPECT_EQ(recorder_.answers.size(), status == 0 ? 1u : 0u);
}

TEST_F(DecompressionSessionTest, HevcCanBeSwitchedOffForTests) {
  EXPECT_TRUE(DecompressionSession::IsHardwareDecodeSupported(kVideoCodecType_H264));
  EXPECT_TRUE(DecompressionSession::IsHardwareDecodeSupported(kVideoCodecType_HEVC));
  DecompressionSession::SetHevcSupportedForTesting(false);
  EXPECT_FALSE(DecompressionSession::IsHardwareDecodeSupported(kVideoCodecType_HEVC));
  // Only the headers matter to CreateFromHEVCParameterSets: 0x40, 0x42 and 0x44 shifted right by
  // one give the types 32, 33 and 34 (VPS, SPS, PPS).
  const FormatDescription::ParameterSets hevc_sets = {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC0}};
  auto format = FormatDescription::CreateFromHEVCParameterSets(hevc_sets, 4);
  ASSERT_NE(format, nullptr);
  std::shared_ptr<DecompressionSession> session;
  EXPECT_EQ(DecompressionSession::Create(format, {}, recorder_.Callback(), &session), kVTCouldNotFindVideoDecoderErr);
  // The switch is static and outlives this test's sessions, so it is turned on again. The last
  // Create also needs it on, to be refused for its pixel format and not for its codec.
  DecompressionSession::SetHevcSupportedForTesting(true);
  EXPECT_EQ(DecompressionSession::Create(format, {}, recorder_.Callback(), &session), 0);
  EXPECT_EQ(DecompressionSession::Create(format, {{kCVPixelBufferPixelFormatTypeKey, MediaValue(static_cast<uint32_t>(kPixelFormat_32BGRA))}},
                                         recorder_.Callback(), &session),
            kVTPixelTransferNotSupportedErr);
}

}  // namespace decompression_session_test
}  // namespace zomirel::platform
