/*
 * Tests the facade in two layers. The first uses recording encoders, registered in place of the
 * software type, to see which calls arrive, when an encoder is stopped and what a facade without
 * one answers. The second encodes generated NV12 frames through the real hardware and two-pass
 * types, collects packets in a delegate and decodes them with FFmpeg to compare frame counts and
 * sizes. Since registered makers are shared by the whole process, a test that installs one removes
 * it before it ends.
 */
#include "videoencoder/ZoCVideoEncoder.h"

#include <gtest/gtest.h>


#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "tests/support/H264Pictures.h"
#include "tests/support/MainQueueDrain.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/FakeClock.h"
#include "videoencoder/ZoCHWVideoEncoder.h"
#include "videoencoder/ZoCSWVideoEncoder.h"

namespace zomirel {
namespace zo_cvideo_encoder_test {

class RecordingEncoder : public ZoIVideoEncoder {
 public:
  // The comma expression counts the call and then answers 0, the success code the facade passes
  // on.
  int32_t startWith(const ZoSVideoEncoderParam*) override { return ++starts, 0; }
  int32_t stop() override { return ++stops, 0; }
  int starts = 0;
  int stops = 0;
};

TEST(ZoCVideoEncoderTest, AvailabilityByType) {
  EXPECT_FALSE(ZoCVideoEncoder::hasEncoder(0));
  EXPECT_TRUE(ZoCVideoEncoder::hasEncoder(1));
  EXPECT_TRUE(ZoCVideoEncoder::hasEncoder(2));
  // The session lists multi-pass storage among its properties.
  EXPECT_TRUE(ZoCVideoEncoder::supportMultipassEncoding());
  EXPECT_TRUE(ZoCVideoEncoder::hasEncoder(3));
  EXPECT_FALSE(ZoCVideoEncoder::hasEncoder(4));
}

TEST(ZoCVideoEncoderTest, TypesOneToThreeAreBuiltInAndAnUnknownTypeHasNone) {
  auto hardware = ZoCVideoEncoder::encoder(1);
  EXPECT_NE(std::dynamic_pointer_cast<ZoCHWVideoEncoder>(hardware->videoEncoder()), nullptr);

  auto software = ZoCVideoEncoder::encoder(2);
  EXPECT_NE(std::dynamic_pointer_cast<ZoCSWVideoEncoder>(software->videoEncoder()), nullptr);

  auto twoPass = ZoCVideoEncoder::encoder(3);
  EXPECT_NE(std::dynamic_pointer_cast<ZoCHWTwoPassVideoEncoder>(twoPass->videoEncoder()), nullptr);

  // One unknown type on either side of the built-in range 1 to 3.
  for (int32_t type : {0, 4}) {
    ZoCVideoEncoder facade(type);
    EXPECT_EQ(facade.videoEncoder(), nullptr);
    EXPECT_EQ(facade.encoderType(), type);
    ZoSVideoEncoderParam param;
    EXPECT_EQ(facade.startWith(&param), 0);
    // The running flag follows startWith and stop alone, so it turns true although there is
    // nothing to start.
    EXPECT_TRUE(facade.isRunning());
    EXPECT_EQ(facade.pushSampleBuffer(nullptr, 0), 0);
    facade.finishPushSampleBuffer();
    EXPECT_EQ(facade.realFPS() + facade.realBitrate() + facade.encodeFrameCount() + facade.realGop(), 0);
    EXPECT_EQ(facade.stop(), 0);
    EXPECT_FALSE(facade.isRunning());
  }
}

TEST(ZoCVideoEncoderTest, TypeChangesStopTheOldEncoderAndTheSameTypeChangesNothing) {
  // Shared with the maker, this list keeps the encoders alive after the facade has let go of them,
  // so their counters can still be read at the end.
  auto made = std::make_shared<std::vector<std::shared_ptr<RecordingEncoder>>>();
  ZoCVideoEncoder::RegisterEncoderType(2, [made] {
    made->push_back(std::make_shared<RecordingEncoder>());
    return made->back();
  });
  {
    ZoCVideoEncoder facade(2);
    ASSERT_EQ(made->size(), 1u);
    ZoSVideoEncoderParam param;
    facade.startWith(&param);
    // Equal types return before the old encoder is touched: no stop, no new encoder, and the
    // running flag survives.
    facade.setEncoderType(2);
    EXPECT_TRUE(facade.isRunning());
    EXPECT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0]->stops, 0);

    // A real change stops the first encoder once and clears the running flag. The maker isn't
    // asked, because type 1 is built in directly.
    facade.setEncoderType(1);
    EXPECT_FALSE(facade.isRunning());
    EXPECT_EQ((*made)[0]->stops, 1);
    EXPECT_NE(std::dynamic_pointer_cast<ZoCHWVideoEncoder>(facade.videoEncoder()), nullptr);
    // Going back to type 2 calls the maker again rather than reviving the first encoder, hence two
    // entries in the list.
    facade.setEncoderType(2);
    ASSERT_EQ(made->size(), 2u);
    EXPECT_EQ(facade.videoEncoder(), (*made)[1]);
    // finishPushSampleBuffer reaches only encoders that answer it.
    facade.finishPushSampleBuffer();
  }
  EXPECT_EQ((*made)[1]->stops, 1);  // the facade stops its encoder when it goes
  // A null maker removes the entry; otherwise later facades of type 2 in this process would
  // receive a recording encoder.
  ZoCVideoEncoder::RegisterEncoderType(2, nullptr);
}

// Records each control call as the encoder received it.
class ControlRecorder : public ZoIVideoEncoder {
 public:
  void setBitrate(int64_t kbps) override { calls.push_back("bitrate " + std::to_string(kbps)); }
  // Both numbers go into the text in parameter order, so swapped arguments would show up as a
  // different string.
  void setBitrateFromQos(int64_t kbps, int64_t total) override {
    calls.push_back("qos bitrate " + std::to_string(kbps) + " " + std::to_string(total));
  }
  void setEncodeIdrFpsFromQos(int32_t fps) override { calls.push_back("idr fps " + std::to_string(fps)); }
  void setEncodeFps(int32_t fps) override { calls.push_back("fps " + std::to_string(fps)); }
  void setRPSRefBitmap(uint64_t index, uint64_t bitmap, uint64_t at) override {
    calls.push_back("rps " + std::to_string(index) + " " + std::to_string(bitmap) + " " + std::to_string(at));
  }
  void restartIDR() override { calls.push_back("idr"); }
  void enableNearestRPS(int32_t mode) override { calls.push_back("nearest " + std::to_string(mode)); }
  std::vector<std::string> calls;
};

// The modules steer the encoder through the facade alone: every control call
// reaches the inner encoder unchanged, and a facade without one ignores them.
TEST(ZoCVideoEncoderTest, ControlCallsReachTheInnerEncoderUnchanged) {
  auto recorder = std::make_shared<ControlRecorder>();
  // The maker hands out the same recorder each time, so the test can read the calls after the
  // facade is destroyed.
  ZoCVideoEncoder::RegisterEncoderType(2, [recorder] { return recorder; });
  const auto steer = [](ZoCVideoEncoder& facade) {
    facade.setBitrate(900);
    facade.setBitrateFromQos(700, 1200);
    facade.setEncodeIdrFpsFromQos(5);
    facade.setEncodeFps(12);
    // The recorder prints decimals: 0x1234 appears as 4660 and 0x8001 as 32769. The bitmap has its
    // bits 0 and 15 set.
    facade.setRPSRefBitmap(0x1234, 0x8001, 987654321);
    facade.restartIDR();
    facade.enableNearestRPS(3);
  };
  {
    ZoCVideoEncoder facade(2);
    steer(facade);
  }
  // The list is compared whole and in order, so a missing, repeated or reordered forward fails.
  // The stop() from the facade's destructor leaves no trace because the recorder doesn't override
  // it.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"bitrate 900", "qos bitrate 700 1200", "idr fps 5", "fps 12",
                                                       "rps 4660 32769 987654321", "idr", "nearest 3"}));
  ZoCVideoEncoder::RegisterEncoderType(2, nullptr);

  // No maker is registered for 9, so the same calls must pass through an empty facade without
  // effect.
  ZoCVideoEncoder none(9);
  EXPECT_EQ(none.videoEncoder(), nullptr);
  steer(none);
  EXPECT_EQ(none.realGop(), 0);
}

TEST(ZoCVideoEncoderTest, EventDictionariesCarryTheirTextAndBothTimes) {
  test::FakeClock clock;
  struct Case {
    int32_t code;
    const char* msg;
    int64_t param1;  // -1: none
  };
  // The last row covers a code without a text of its own, which yields a message built from the
  // number. In the 1103 row the escape \x8C ends at the U, as U is no hexadecimal digit; a letter
  // from A to F there would be read as part of the escape.
  const Case cases[] = {
      {1027, "Enables hardware encoding", 1},
      {1028, "Enables software encoding", 2},
      {1103, "Hardware encoding start failed\xEF\xBC\x8CUse software encoding", -1},
      {1109, "Failed to enable software encoding", -1},
      {-1303, "Encoding failed", -1},
      {10000009, "UNKNOWN event 10000009", -1},
  };
  for (const auto& c : cases) {
    const ZoEventParams params = ZoIVideoEncoder::EventParams(c.code);
    EXPECT_EQ(std::get<std::string>(params.at("EVT_MSG")), c.msg);
    // Both times are compared with the fake clock's start value, so the clock has to be installed
    // before the events are built and must not advance.
    EXPECT_EQ(std::get<uint64_t>(params.at("EVT_TIME")), static_cast<uint64_t>(test::FakeClock::kStartUtcMs));
    EXPECT_EQ(std::get<uint64_t>(params.at("EVT_UTC_TIME")), static_cast<uint64_t>(test::FakeClock::kStartUtcMs));
    // A row with -1 expects the key to be absent, not present with a negative value.
    EXPECT_EQ(params.count("EVT_PARAM1"), c.param1 < 0 ? 0u : 1u) << c.code;
    if (c.param1 >= 0) {
      EXPECT_EQ(std::get<int64_t>(params.at("EVT_PARAM1")), c.param1);
    }
  }
}

// ---- Real encoding through the facade, checked by FFmpeg's decoder.

class PacketSink : public ZoIVideoEncoderDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    // Packets may arrive on an encoder thread. Packet and error are appended under the same lock,
    // so errors[i] belongs to packets[i].
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(packet);
    errors.push_back(errorCode);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<ZoSNALPacket>> packets;
  std::vector<int32_t> errors;
};

// A moving NV12 test pattern: bars that shift with the frame number.
std::shared_ptr<platform::SampleBuffer> PatternFrame(int width, int height, int n) {
  auto image = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  image->Lock(0);
  uint8_t* y = image->BaseAddressOfPlane(0);
  uint8_t* uv = image->BaseAddressOfPlane(1);
  for (int row = 0; row < height; ++row) {
    // Bars are 40 pixels wide in eight levels from 16 to 16 + 7 * 28 = 212, within video range.
    // Each frame moves them 4 pixels: at column 36, frame 0 gives 36 / 40 = 0 and level 16, frame
    // 1 gives 40 / 40 = 1 and level 44. Rows step by the plane's own stride, which may exceed the
    // width.
    for (int col = 0; col < width; ++col) y[row * image->BytesPerRowOfPlane(0) + col] = 16 + ((col + 4 * n) / 40 % 8) * 28;
  }
  for (int row = 0; row < height / 2; ++row) {
    // Chroma has half the rows, but width bytes in each, as Cb and Cr alternate. Values run from
    // 96 to 159 and move by one row per frame.
    for (int col = 0; col < width; ++col) uv[row * image->BytesPerRowOfPlane(1) + col] = 128 + ((row + n) % 64) - 32;
  }
  image->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
}

// Replaces each four-byte big-endian length with a start code, so 00 00 00 02 65 88 becomes 00 00
// 00 01 65 88. A length that runs past the end, or one to three bytes left over, gives an empty
// result, which callers treat as malformed input.
std::vector<uint8_t> LengthPrefixedToAnnexB(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 4 <= in.size()) {
    const size_t n = (size_t{in[at]} << 24) | (size_t{in[at + 1]} << 16) | (size_t{in[at + 2]} << 8) | in[at + 3];
    if (at + 4 + n > in.size()) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), in.begin() + at + 4, in.begin() + at + 4 + n);
    at += 4 + n;
  }
  return at == in.size() ? out : std::vector<uint8_t>{};
}

// Decodes Annex-B access units; answers the decoded frames' sizes.
std::vector<std::pair<int, int>> Decode(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<std::pair<int, int>> sizes;
  for (const test::DecodedPicture& picture : test::DecodeH264AnnexB(units)) {
    sizes.emplace_back(picture.width, picture.height);
  }
  return sizes;
}

TEST(ZoCVideoEncoderEncodeTest, PatternFramesDecodeToTheSameCountAndSizeWithKeyFramesEveryGop) {
  // Two full GOPs of 15 frames and three frames of a third, so key frames are due at 0, 15 and 30.
  constexpr int kFrames = 33;
  for (bool annexB : {true, false}) {
    auto sink = std::make_shared<PacketSink>();
    {
      auto facade = ZoCVideoEncoder::encoder(1);
      // The facade takes a weak pointer, so the local sink has to outlive the encoding. It is set
      // before the start so that the first packet has somewhere to go.
      facade->setDelegate(sink);
      ZoSVideoEncoderParam param;
      param.width = 1280;
      param.height = 720;
      param.fps = 15;
      param.gop = 1;
      param.profile = 3;
      param.rateControl = 1;
      param.realTime = true;
      param.annexB = annexB;
      param.streamType = 2;
      param.baseGopIndex = 3;
      ASSERT_EQ(facade->startWith(&param), 0);
      // A started encoder owns one thread of this name. The count is taken again after the inner
      // scope, which destroys the facade.
      EXPECT_EQ(test::ThreadsNamed("HWVideoEncoderQ"), 1);
      for (int i = 0; i < kFrames; ++i) ASSERT_EQ(facade->pushSampleBuffer(PatternFrame(1280, 720, i), 1000 + i * 66), 0);
      // Has to come before the count: it waits for the frames already pushed, so the 33 is exact.
      facade->finishPushSampleBuffer();
      EXPECT_EQ(facade->encodeFrameCount(), kFrames);
      EXPECT_EQ(facade->realGop(), 15);
    }
    EXPECT_EQ(test::ThreadsNamed("HWVideoEncoderQ"), 0);  // stopped and joined with the facade

    // Read without the sink's lock, as the encoder thread has been joined by now.
    ASSERT_EQ(sink->packets.size(), static_cast<size_t>(kFrames));
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < kFrames; ++i) {
      const auto& p = *sink->packets[i];
      EXPECT_EQ(sink->errors[i], 0);
      EXPECT_EQ(p.nalType, i % 15 == 0 ? 0 : 1) << i;
      // Numbering continues from the baseGopIndex of 3: frames 0 to 14 carry 4, frames 15 to 29
      // carry 5 and frames 30 to 32 carry 6.
      EXPECT_EQ(p.gopIndex, 4u + i / 15) << i;
      EXPECT_EQ(p.pts, 1000u + i * 66) << i;
      const std::vector<uint8_t>& d = p.nalData;
      ASSERT_GT(d.size(), 8u);
      if (annexB) {
        EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        if (p.nalType == 0) {
          // The low five bits of the byte after the start code are the H.264 NAL unit type: 7 is
          // an SPS, 8 a PPS. A key frame needs both in front to be decodable on its own.
          EXPECT_EQ(d[4] & 0x1f, 7) << "SPS first";
          // The PPS follows the SPS behind its own start code.
          bool pps = false;
          for (size_t k = 5; k + 4 < d.size() && !pps; ++k) {
            pps = d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 0 && d[k + 3] == 1 && (d[k + 4] & 0x1f) == 8;
          }
          EXPECT_TRUE(pps);
        }
        units.push_back(d);
      } else {
        const auto converted = LengthPrefixedToAnnexB(d);
        ASSERT_FALSE(converted.empty()) << "not whole length-prefixed units: " << i;
        if (p.nalType == 0) {
          // The prefix is four bytes long in this format as well, so the first NAL header is again
          // at index 4.
          EXPECT_EQ(d[4] & 0x1f, 7);
        }
        units.push_back(converted);
      }
    }
    const auto sizes = Decode(units);
    ASSERT_EQ(sizes.size(), static_cast<size_t>(kFrames)) << annexB;
    for (const auto& size : sizes) EXPECT_EQ(size, std::make_pair(1280, 720));
  }
}

TEST(ZoCVideoEncoderEncodeTest, OneProcessEncodesWithOursAndWithFFmpegsLibx264) {
  // Debian's libx264, loaded by libavcodec.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(codec, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = 320;
  context->height = 240;
  // One tick is one frame at 15 fps, which is why the loop below can use the plain frame number as
  // pts.
  context->time_base = AVRational{1, 15};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->gop_size = 15;
  // Private options take effect when the codec is opened, so they are set before avcodec_open2.
  // With zerolatency x264 doesn't hold frames back for lookahead.
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);

  auto sink = std::make_shared<PacketSink>();
  auto facade = ZoCVideoEncoder::encoder(1);
  facade->setDelegate(sink);
  ZoSVideoEncoderParam param;
  param.width = 320;
  param.height = 240;
  param.fps = 15;
  param.gop = 1;
  param.profile = 1;
  param.realTime = true;
  param.annexB = true;
  ASSERT_EQ(facade->startWith(&param), 0);

  std::vector<std::vector<uint8_t>> theirs;
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 320;
  frame->height = 240;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  AVPacket* packet = av_packet_alloc();
  for (int i = 0; i < 10; ++i) {
    // Interleaved: both encoders live at once.
    facade->pushSampleBuffer(PatternFrame(320, 240, i), i * 66);
    // The codec may still hold a reference to the previous picture's buffer; this gives the frame
    // a private buffer when it is shared, so the writes below can't alter a picture in use.
    av_frame_make_writable(frame);
    // A vertical grey ramp that moves with the frame number; it peaks at 239 + 9 = 248. The chroma
    // planes, 160 by 120, stay at the neutral 128.
    for (int row = 0; row < 240; ++row) memset(frame->data[0] + row * frame->linesize[0], (row + i) & 0xff, 320);
    for (int plane = 1; plane < 3; ++plane) {
      for (int row = 0; row < 120; ++row) memset(frame->data[plane] + row * frame->linesize[plane], 128, 160);
    }
    frame->pts = i;
    ASSERT_EQ(avcodec_send_frame(context, frame), 0);
    while (avcodec_receive_packet(context, packet) == 0) {
      // The bytes are copied before av_packet_unref releases the payload, so one AVPacket serves
      // the whole loop.
      theirs.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  }
  // A null frame puts the codec into draining mode, and the loop then collects whatever it still
  // held.
  avcodec_send_frame(context, nullptr);
  while (avcodec_receive_packet(context, packet) == 0) {
    theirs.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
  facade->finishPushSampleBuffer();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);

  std::vector<std::vector<uint8_t>> ours;
  for (const auto& p : sink->packets) ours.push_back(p->nalData);
  const auto our_sizes = Decode(ours);
  const auto their_sizes = Decode(theirs);
  // Ten pictures from either stream show that neither encoder disturbed the other while both were
  // open in one process.
  ASSERT_EQ(our_sizes.size(), 10u);
  ASSERT_EQ(their_sizes.size(), 10u);
  for (const auto& s : our_sizes) EXPECT_EQ(s, std::make_pair(320, 240));
  for (const auto& s : their_sizes) EXPECT_EQ(s, std::make_pair(320, 240));
}

// Packets and the end of a two-pass run arrive on the main queue, which the
// test thread drains.
class TwoPassSink : public PacketSink {
 public:
  void encodeFinished(ZoIVideoEncoder* /*encoder*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stores how many packets came before the end notice, so a notice that overtakes the last
    // packet shows up as a number below the frame count.
    finishedAfter = static_cast<int>(packets.size());
  }
  // Stays -1 until the end notice arrives, which is what the waiting test looks for.
  int finishedAfter = -1;
};

TEST(ZoCVideoEncoderEncodeTest, TwoPassClipIsEncodedTwiceAndDecodesWithItsFolderGoneAfterStop) {
  constexpr int kFrames = 30;
  auto sink = std::make_shared<TwoPassSink>();
  auto facade = ZoCVideoEncoder::encoder(3);
  facade->setDelegate(sink);
  // The frames are kept because the second pass needs the same pictures again.
  std::vector<std::shared_ptr<platform::SampleBuffer>> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(PatternFrame(320, 240, i));
  std::mutex mutex;
  std::vector<uint64_t> repushed;
  // The facade is captured by reference: a copied shared pointer inside a block the encoder stores
  // would make the facade own itself and never be destroyed.
  facade->setFirstPassEncodeFinished([&](size_t count, const std::vector<platform::MediaTimeRange>& ranges,
                                         std::function<void()> completion) {
    EXPECT_EQ(count, 1u);
    for (int i = 0; i < kFrames && !ranges.empty(); ++i) {
      const uint64_t ts = 1000 + i * 66;
      // Timestamps are milliseconds, hence the timescale of 1000; frame 29 lies at 1000 + 29 * 66
      // = 2914. Frames outside the requested range are skipped, and the final count of 30 shows
      // that the range covered the clip.
      if (!ranges[0].Contains(platform::MediaTime::Make(static_cast<int64_t>(ts), 1000))) continue;
      EXPECT_EQ(facade->pushSampleBuffer(frames[i], ts), 0);
      std::lock_guard<std::mutex> lock(mutex);
      repushed.push_back(ts);
    }
    // Called after the last repushed frame, to tell the encoder that the input for this pass is
    // complete.
    completion();
  });
  ZoSVideoEncoderParam param;
  param.width = 320;
  param.height = 240;
  param.fps = 15;
  param.gop = 1;
  param.profile = 3;
  param.rateControl = 1;
  param.streamType = 2;
  ASSERT_EQ(facade->startWith(&param), 0);
  auto twoPass = std::dynamic_pointer_cast<ZoCHWTwoPassVideoEncoder>(facade->videoEncoder());
  ASSERT_NE(twoPass, nullptr);
  // Copied now, since the path is needed again after the stop, when the folder should be gone.
  const std::string folder = twoPass->tempFolder();
  struct stat status;
  // lstat doesn't follow symbolic links, so the type and mode checked are those of the path
  // itself. Mode 0700 leaves access to the owner alone.
  ASSERT_EQ(lstat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(facade->pushSampleBuffer(frames[i], 1000 + i * 66), 0);
  facade->finishPushSampleBuffer();
  // Delivery happens on the main queue, which is this thread: a plain blocking wait here would
  // keep the packets from ever arriving.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] {
    std::lock_guard<std::mutex> lock(sink->mutex);
    return sink->finishedAfter >= 0;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(repushed.size(), static_cast<size_t>(kFrames));  // the whole clip again
  }
  std::vector<std::vector<uint8_t>> units;
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->finishedAfter, kFrames);  // after the last packet
    ASSERT_EQ(sink->packets.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      const ZoSNALPacket& p = *sink->packets[i];
      EXPECT_EQ(sink->errors[i], 0);
      EXPECT_EQ(p.frameIndex, static_cast<uint64_t>(i));
      EXPECT_EQ(p.pts, 1000u + i * 66) << i;
      EXPECT_EQ(p.nalType, i % 15 == 0 ? 0 : 1) << i;
      EXPECT_EQ(p.gopIndex, 1u + i / 15) << i;
      // The reference is counted within the GOP, not over the clip: frame 16 expects 0 and frame
      // 29 expects 13. Key frames 0 and 15 carry 0 as well, so the field alone doesn't tell them
      // from the frame that follows.
      EXPECT_EQ(p.refFrameIndex, i % 15 == 0 ? 0u : static_cast<uint64_t>(i % 15 - 1)) << i;
      if (i > 0) {
        // Decode times must rise strictly from packet to packet, also across the GOP boundary at
        // frame 15.
        EXPECT_GT(p.dts, sink->packets[i - 1]->dts);
      }
      units.push_back(LengthPrefixedToAnnexB(p.nalData));
    }
  }
  EXPECT_EQ(Decode(units), (std::vector<std::pair<int, int>>(kFrames, {320, 240})));

  EXPECT_EQ(facade->stop(), 0);
  EXPECT_NE(lstat(folder.c_str(), &status), 0);
  // The inner encoder is asked directly and reports that it has already stopped. The push through
  // the facade brings back the same code, because the facade keeps its encoder after stop().
  EXPECT_EQ(twoPass->stop(), 10000004);
  EXPECT_EQ(facade->pushSampleBuffer(frames[0], 5000), 10000004);
}

}  // namespace zo_cvideo_encoder_test
}  // namespace zomirel
