// The pre-processor with its neighbours: a camera-sized frame against a CPU
// reference of the geometry, the full chain into the software encoder and
// back through libavcodec, and the hook's texture in a render view.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "platform/gl/GL.h"
#include "renderer/ZoMirelRenderer/OpenGLQueue.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/H264Pictures.h"
#include "tests/support/HeadlessGL.h"
#include "videoencoder/ZoCVideoEncoder.h"

namespace zomirel {
namespace zo_c_video_preprocessor_ex_end_to_end_test {

// Planes of smooth gradients, so every resampling on the way is exact up to
// rounding: luma and chroma are linear in the source's pixel coordinates
// (chroma sampled at the centre of each 2 x 2 block), and the colours stay
// inside the RGB cube.
double LumaAt(double x, double y) { return 60 + 0.08 * x + 0.1 * y; }
double UAt(double x, double y) { return 118 + 0.01 * x + 0.005 * y; }
double VAt(double x, double y) { return 136 - 0.006 * x - 0.01 * y; }

std::shared_ptr<platform::SampleBuffer> GradientNV12(int w, int h) {
  std::shared_ptr<platform::PixelBuffer> pixels =
      platform::PixelBuffer::Create(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  pixels->Lock(0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(LumaAt(x + 0.5, y + 0.5) + 0.5);
  }
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(1) + y * pixels->BytesPerRowOfPlane(1);
    for (int x = 0; x < w / 2; ++x) {
      row[2 * x] = static_cast<uint8_t>(UAt(2 * x + 1, 2 * y + 1) + 0.5);
      row[2 * x + 1] = static_cast<uint8_t>(VAt(2 * x + 1, 2 * y + 1) + 0.5);
    }
  }
  pixels->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(pixels, platform::SampleTimingInfo{});
}

struct I420 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

I420 ReadI420(platform::PixelBuffer* pixels) {
  I420 out{pixels->width(), pixels->height(), {}, {}, {}};
  pixels->Lock(platform::kPixelBufferLock_ReadOnly);
  std::vector<uint8_t>* planes[3] = {&out.y, &out.u, &out.v};
  for (size_t p = 0; p < 3 && p < pixels->PlaneCount(); ++p) {
    for (int row = 0; row < pixels->HeightOfPlane(p); ++row) {
      const uint8_t* at = pixels->BaseAddressOfPlane(p) + row * pixels->BytesPerRowOfPlane(p);
      planes[p]->insert(planes[p]->end(), at, at + pixels->WidthOfPlane(p));
    }
  }
  pixels->Unlock(platform::kPixelBufferLock_ReadOnly);
  return out;
}

// Keeps the encoder-branch output; optionally hands it to an encoder.
class Owner : public ZoIVideoPreprocessorDelegateEx {
 public:
  bool respondsToDidProcessSampleBuffer() const override { return true; }
  void didProcessFrame(ZoSVFrame* frame) override {
    if (frame->sampleBuffer == nullptr) return;
    frames.push_back(ReadI420(frame->sampleBuffer->GetImageBuffer().get()));
    if (encoder) encoder->pushSampleBuffer(frame->sampleBuffer->shared_from_this(), frame->timeStamp);
  }
  bool respondsToWillAddWatermark() const override { return view != nullptr || wantsHook; }
  void willAddWatermark(ZoSVFrame* frame) override {
    if (view) {
      view->renderTexture(static_cast<uint32_t>(frame->texture), static_cast<int>(frame->textureSize.width),
                          static_cast<int>(frame->textureSize.height));
    }
    ++hooks;
  }
  bool wantsWatermarkHook() const override { return wantsHook || view != nullptr; }

  std::vector<I420> frames;
  std::shared_ptr<ZoCVideoEncoder> encoder;
  std::shared_ptr<ZoCRenderView> view;
  // A hook that wants the texture keeps every frame on the GL stages.
  bool wantsHook = false;
  int hooks = 0;
};

class PacketSink : public ZoIVideoEncoderDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(packet);
    errors.push_back(errorCode);
    cv.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return packets.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ZoSNALPacket>> packets;
  std::vector<int32_t> errors;
};

class ZoCVideoPreprocessorExEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    pre_ = ZoCVideoPreprocessorEx::init([](int32_t) {});
    pre_->setDelegate(owner_);
  }

  // The capture module's frame: crop, a quarter turn, mirrored, encoded at
  // 640 x 368.
  std::shared_ptr<ZoSVFrame> CameraFrame() {
    auto frame = std::make_shared<ZoSVFrame>();
    frame->sampleBuffer = source_.get();
    frame->cropRect = ZoRect{100, 20, 1080, 680};
    frame->angle = 1;
    frame->mirror = true;
    frame->encodeSize = ZoSize{640, 368};
    return frame;
  }

  std::shared_ptr<platform::SampleBuffer> source_ = GradientNV12(1280, 720);
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::shared_ptr<ZoCVideoPreprocessorEx> pre_;
};

TEST_F(ZoCVideoPreprocessorExEndToEndTest, CroppedTurnedMirroredFrameMatchesTheCpuReference) {
  ASSERT_EQ(pre_->processFrame(CameraFrame(), kZoCDataTypeI420), 0);
  ASSERT_EQ(owner_->frames.size(), 1u);
  const I420& out = owner_->frames[0];
  ASSERT_EQ(out.width, 640);
  ASSERT_EQ(out.height, 368);

  // The crop (1080 x 680) is mirrored, then the centred region of the
  // turned output's aspect (368 : 640) is taken and turned a quarter to
  // the left, which with the mirror is a transpose of the region.
  const ZoRect region = ZoCVideoPreprocessorEx::fixEncCropRegion(ZoSize{1080, 680}, ZoSize{368, 640});
  ASSERT_EQ(region.x, 344);
  ASSERT_EQ(region.width, 391);
  ASSERT_EQ(region.height, 680);
  // Output position (X, Y) in pixels, continuous, to the source's.
  auto source = [&](double X, double Y, double* sx, double* sy) {
    const double u = 368 - Y;  // in the turned region's 368 x 640 picture
    const double v = X;
    const double p = region.x + u * region.width / 368;
    const double q = region.y + v * region.height / 640;
    *sx = 100 + (1080 - p);
    *sy = 20 + q;
  };
  int worst = 0;
  std::string where;
  // The outermost pixels read past the stages' edges, which clamp.
  for (int y = 2; y < 366; ++y) {
    for (int x = 2; x < 638; ++x) {
      double sx = 0;
      double sy = 0;
      source(x + 0.5, y + 0.5, &sx, &sy);
      const int d = std::abs(out.y[static_cast<size_t>(y) * 640 + x] - static_cast<int>(LumaAt(sx, sy) + 0.5));
      if (d > worst) {
        worst = d;
        where = "luma " + std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  for (int y = 1; y < 183; ++y) {
    for (int x = 1; x < 319; ++x) {
      double sx = 0;
      double sy = 0;
      source(2 * x + 1, 2 * y + 1, &sx, &sy);
      const size_t at = static_cast<size_t>(y) * 320 + x;
      const int du = std::abs(out.u[at] - static_cast<int>(UAt(sx, sy) + 0.5));
      const int dv = std::abs(out.v[at] - static_cast<int>(VAt(sx, sy) + 0.5));
      if (std::max(du, dv) > worst) {
        worst = std::max(du, dv);
        where = "chroma " + std::to_string(x) + "," + std::to_string(y);
      }
    }
  }
  EXPECT_LE(worst, 2) << "worst at " << where;
}

// The same frame through the GL stages (a hook wants the texture) and past
// them: every turn, mirror and gravity gives the same picture either way.
TEST_F(ZoCVideoPreprocessorExEndToEndTest, FramesNoFilterChangesSkipTheGlStagesWithTheSamePicture) {
  struct Case {
    int64_t angle;
    bool mirror;
    int64_t gravity;
    ZoRect crop;
    ZoSize encode;
    int64_t format;
  };
  const Case cases[] = {
      {0, false, 0, {0, 0, 1280, 720}, {640, 360}, kZoCDataTypeI420},
      {0, false, 0, {0, 0, 1280, 720}, {1280, 720}, kZoCDataTypeNV12},
      {1, false, 0, {100, 20, 1080, 680}, {640, 368}, kZoCDataTypeI420},
      {2, false, 0, {100, 20, 1080, 680}, {640, 368}, kZoCDataTypeNV12},
      {3, false, 0, {100, 20, 1080, 680}, {368, 640}, kZoCDataTypeI420},
      {0, true, 0, {101, 21, 1079, 679}, {640, 368}, kZoCDataTypeI420},
      {1, true, 0, {100, 20, 1080, 680}, {640, 368}, kZoCDataTypeNV12},
      {2, true, 0, {100, 20, 1080, 680}, {640, 368}, kZoCDataTypeI420},
      {3, true, 0, {100, 20, 1080, 680}, {640, 368}, kZoCDataTypeI420},
      {0, false, 1, {0, 0, 1280, 720}, {368, 640}, kZoCDataTypeI420},
      {1, true, 3, {64, 0, 1152, 720}, {480, 272}, kZoCDataTypeNV12},
  };
  auto glOwner = std::make_shared<Owner>();
  glOwner->wantsHook = true;
  std::shared_ptr<ZoCVideoPreprocessorEx> gl = ZoCVideoPreprocessorEx::init([](int32_t) {});
  gl->setDelegate(glOwner);
  for (const Case& c : cases) {
    SCOPED_TRACE("angle " + std::to_string(c.angle) + (c.mirror ? " mirrored" : "") + " gravity " +
                 std::to_string(c.gravity) + " to " + std::to_string(int(c.encode.width)) + "x" +
                 std::to_string(int(c.encode.height)) + " format " + std::to_string(c.format));
    auto frame = [&] {
      auto made = std::make_shared<ZoSVFrame>();
      made->sampleBuffer = source_.get();
      made->cropRect = c.crop;
      made->angle = c.angle;
      made->mirror = c.mirror;
      made->gravityAngel = c.gravity;
      made->encodeSize = c.encode;
      return made;
    };
    owner_->frames.clear();
    glOwner->frames.clear();
    const int plainBefore = pre_->plainFrames();
    ASSERT_EQ(pre_->processFrame(frame(), c.format), 0);
    ASSERT_EQ(gl->processFrame(frame(), c.format), 0);
    EXPECT_EQ(pre_->plainFrames(), plainBefore + 1);
    EXPECT_EQ(gl->plainFrames(), 0);
    ASSERT_EQ(owner_->frames.size(), 1u);
    ASSERT_EQ(glOwner->frames.size(), 1u);
    const I420& plain = owner_->frames[0];
    const I420& drawn = glOwner->frames[0];
    ASSERT_EQ(plain.width, static_cast<int>(c.encode.width));
    ASSERT_EQ(plain.height, static_cast<int>(c.encode.height));
    ASSERT_EQ(drawn.width, plain.width);
    ASSERT_EQ(drawn.height, plain.height);
    // The outermost pixels sample past the stages' edges, which clamp.
    auto worst = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h, int border,
                    std::string* where) {
      int most = 0;
      for (int y = border; y < h - border; ++y) {
        for (int x = border; x < w - border; ++x) {
          const size_t at = static_cast<size_t>(y) * w + x;
          const int d = std::abs(a[at] - b[at]);
          if (d > most) {
            most = d;
            *where = std::to_string(x) + "," + std::to_string(y);
          }
        }
      }
      return most;
    };
    std::string where;
    EXPECT_LE(worst(plain.y, drawn.y, plain.width, plain.height, 2, &where), 2) << "luma at " << where;
    if (c.format == kZoCDataTypeNV12) {
      // The U, V pairs' plane as read: the first half of each row's bytes.
      ASSERT_EQ(plain.u.size(), static_cast<size_t>(plain.width / 2) * (plain.height / 2));
      EXPECT_LE(worst(plain.u, drawn.u, plain.width / 2, plain.height / 2, 2, &where), 2) << "uv at " << where;
    } else {
      EXPECT_LE(worst(plain.u, drawn.u, plain.width / 2, plain.height / 2, 1, &where), 2) << "u at " << where;
      EXPECT_LE(worst(plain.v, drawn.v, plain.width / 2, plain.height / 2, 1, &where), 2) << "v at " << where;
    }
  }
}

// What keeps a frame on the GL stages: any filter, the render branch, a hook
// that wants the texture, a crop beyond the picture; and the plain path
// comes back once they are gone.
TEST_F(ZoCVideoPreprocessorExEndToEndTest, OnlyAFrameThatNothingElseNeedsSkipsTheGlStages) {
  auto settle = [] { ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {}); };
  auto plainAfterOneFrame = [&](ZoRect crop = ZoRect{100, 20, 1080, 680}) {
    const int before = pre_->plainFrames();
    const size_t delivered = owner_->frames.size();
    auto frame = CameraFrame();
    frame->cropRect = crop;
    EXPECT_EQ(pre_->processFrame(frame, kZoCDataTypeI420), 0);
    const bool plain = pre_->plainFrames() - before == 1;
    // A frame past the GL stages still reaches the encoder branch.
    if (plain) {
      EXPECT_EQ(owner_->frames.size(), delivered + 1);
    }
    return plain;
  };
  EXPECT_TRUE(plainAfterOneFrame());
  struct Case {
    const char* what;
    std::function<void()> on;
    std::function<void()> off;
  };
  const Case cases[] = {
      {"beauty", [&] { pre_->setBeautyLevel(0.5f); }, [&] { pre_->setBeautyLevel(0); }},
      {"blur", [&] { pre_->setGausBlurLevel(3); }, [&] { pre_->setGausBlurLevel(0); }},
      {"lookup table",
       [&] { pre_->setFilterUIImage(platform::Image::FromBgra(512, 512, std::vector<uint8_t>(512 * 512 * 4, 90))); },
       [&] { pre_->setFilterUIImage(nullptr); }},
      {"watermark",
       [&] {
         pre_->setWaterMarkImage(platform::Image::FromBgra(8, 8, std::vector<uint8_t>(8 * 8 * 4, 255)),
                                 ZoRect{0, 0, 8, 8});
       },
       [&] { pre_->setWaterMarkImage(nullptr, ZoRect{}); }},
      {"render branch", [&] { pre_->setCustomRenderOutputFormat(kZoCDataTypeI420); },
       [&] { pre_->setCustomRenderOutputFormat(0); }},
      {"custom processing", [&] { pre_->setCustomProcessFormat(kZoCDataTypeI420); },
       [&] { pre_->setCustomProcessFormat(0); }},
      {"hook", [&] { owner_->wantsHook = true; }, [&] { owner_->wantsHook = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.on();
    settle();
    EXPECT_FALSE(plainAfterOneFrame());
    c.off();
    settle();
    EXPECT_TRUE(plainAfterOneFrame());
  }
  // A crop larger than the picture is letterboxed by the GL stages.
  EXPECT_FALSE(plainAfterOneFrame(ZoRect{0, 0, 1600, 720}));
}

TEST_F(ZoCVideoPreprocessorExEndToEndTest, BeautyLookupAndWatermarkReachTheSoftwareEncoderAndDecode) {
  auto sink = std::make_shared<PacketSink>();
  owner_->encoder = ZoCVideoEncoder::encoder(2);
  ASSERT_NE(owner_->encoder, nullptr);
  owner_->encoder->setDelegate(sink);
  ZoSVideoEncoderParam param;
  param.width = 640;
  param.height = 368;
  param.fps = 15;
  param.gop = 2;
  param.profile = 1;
  param.realTime = true;
  param.annexB = true;
  param.enableNalCallback = true;
  param.streamType = 2;
  ASSERT_EQ(owner_->encoder->startWith(&param), 0);

  pre_->setBeautyStyle(0);
  pre_->setBeautyLevel(0.6f);
  pre_->setWhitenessLevel(0.3f);
  // An identity-like lookup picture would hide a stage that drew nothing:
  // a flat one turns the whole frame one colour before the watermark.
  pre_->setFilterUIImage(platform::Image::FromBgra(512, 512, std::vector<uint8_t>(512 * 512 * 4, 128)));
  pre_->setFilterStrength(1);
  pre_->setWaterMarkImage(platform::Image::FromBgra(64, 32, std::vector<uint8_t>(64 * 32 * 4, 255)),
                          ZoRect{16, 16, 64, 32});
  constexpr int kFrames = 4;
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(pre_->processFrame(CameraFrame(), kZoCDataTypeI420), 0);
  ASSERT_EQ(owner_->frames.size(), static_cast<size_t>(kFrames));
  // The lookup made the frame flat; the watermark is the white block.
  const I420& last = owner_->frames.back();
  const int flat = last.y[static_cast<size_t>(300) * 640 + 400];
  EXPECT_NEAR(flat, 128, 4);
  size_t white = 0;
  size_t other = 0;
  for (uint8_t y : last.y) {
    if (y > flat + 60) {
      ++white;
    } else if (std::abs(y - flat) > 3) {
      ++other;
    }
  }
  // 64 x 32 canvas pixels, scaled a little on the way.
  EXPECT_GT(white, 1000u);
  EXPECT_LT(white, 4000u);
  EXPECT_LT(other, white / 2);

  ASSERT_TRUE(sink->WaitFor(kFrames)) << "the encoder gave " << sink->packets.size() << " packets";
  owner_->encoder->stop();
  std::vector<std::vector<uint8_t>> units;
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    for (size_t i = 0; i < sink->packets.size(); ++i) {
      EXPECT_EQ(sink->errors[i], 0);
      units.push_back(sink->packets[i]->nalData);
    }
  }
  const std::vector<test::DecodedPicture> decoded = test::DecodeH264AnnexB(units);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
  for (const test::DecodedPicture& picture : decoded) {
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 368);
  }
  // Lossy, but the picture is the one handed in.
  const test::DecodedPicture& back = decoded.back();
  double sum = 0;
  for (size_t i = 0; i < back.luma.size(); ++i) sum += std::abs(back.luma[i] - last.y[i]);
  EXPECT_LT(sum / static_cast<double>(back.luma.size()), 3.0);
}

TEST_F(ZoCVideoPreprocessorExEndToEndTest, TheHooksTextureDrawsInARenderView) {
  owner_->view =
      ZoCRenderView::initRemoteViewWithFrame(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36));
  ASSERT_NE(owner_->view, nullptr);
  // A watermark after the hook must not show in the hook's picture.
  pre_->setWaterMarkImage(platform::Image::FromBgra(640, 368, std::vector<uint8_t>(640 * 368 * 4, 255)),
                          ZoRect{0, 0, 640, 368});
  ASSERT_EQ(pre_->processFrame(CameraFrame(), kZoCDataTypeI420), 0);
  EXPECT_EQ(owner_->hooks, 1);
  ASSERT_EQ(owner_->frames.size(), 1u);
  EXPECT_GT(owner_->frames[0].y[static_cast<size_t>(184) * 640 + 320], 240);

  std::vector<uint8_t> rgba;
  run_sync_on_opengl_queue([&] {
    std::shared_ptr<platform::gl::GLContext> context = owner_->view->openGLContext();
    if (context && context->MakeCurrent()) rgba = test::ReadRgbaTopDown(64, 36);
  });
  ASSERT_EQ(rgba.size(), 64u * 36 * 4);
  // The crop's centre: grey of its luma, chroma near neutral.
  const double centre = LumaAt(100 + 540, 20 + 340);
  const size_t at = (18 * 64 + 32) * 4;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgba[at + c], centre, 16) << "channel " << c;
  EXPECT_LT(rgba[at + 1], 200) << "the watermark showed through";
}

// A camera picture of four coloured quarters through the GL stages, drawn
// by the hook in a view: each quarter keeps its colour and its place (or
// trades places left for right when mirrored), in the view and in the
// encoder's picture. A turned picture, swapped chroma or a plane read
// through the wrong program shows as a quarter of the wrong colour.
TEST_F(ZoCVideoPreprocessorExEndToEndTest, TheHooksPictureKeepsItsQuartersColoursAndPlaces) {
  struct Quarter {
    uint8_t y, u, v;
  };
  // Top left, top right, bottom left, bottom right.
  const Quarter quarters[4] = {{100, 170, 110}, {100, 100, 170}, {120, 90, 90}, {110, 160, 160}};
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  std::shared_ptr<platform::PixelBuffer> pixels =
      platform::PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  pixels->Lock(0);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(0) + y * pixels->BytesPerRowOfPlane(0);
    for (int x = 0; x < kWidth; ++x) row[x] = quarters[(y >= kHeight / 2) * 2 + (x >= kWidth / 2)].y;
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    uint8_t* row = pixels->BaseAddressOfPlane(1) + y * pixels->BytesPerRowOfPlane(1);
    for (int x = 0; x < kWidth / 2; ++x) {
      const Quarter& q = quarters[(y >= kHeight / 4) * 2 + (x >= kWidth / 4)];
      row[2 * x] = q.u;
      row[2 * x + 1] = q.v;
    }
  }
  pixels->Unlock(0);
  std::shared_ptr<platform::SampleBuffer> camera =
      platform::SampleBuffer::CreateForImageBuffer(pixels, platform::SampleTimingInfo{});

  owner_->view =
      ZoCRenderView::initRemoteViewWithFrame(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 36));
  ASSERT_NE(owner_->view, nullptr);
  for (const int pass : {0, 1, 2}) {
    const bool mirror = pass == 1;
    // With beauty on, colours shift: only which of red and blue leads in
    // each quarter is checked then.
    const bool beauty = pass == 2;
    SCOPED_TRACE(beauty ? "beauty" : mirror ? "mirrored" : "as captured");
    if (beauty) {
      pre_->setBeautyLevel(5);
      pre_->setWhitenessLevel(5);
      ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
    }
    owner_->frames.clear();
    auto frame = std::make_shared<ZoSVFrame>();
    frame->sampleBuffer = camera.get();
    frame->cropRect = ZoRect{0, 0, kWidth, kHeight};
    frame->mirror = mirror;
    frame->encodeSize = ZoSize{640, 360};
    ASSERT_EQ(pre_->processFrame(frame, kZoCDataTypeI420), 0);
    ASSERT_EQ(owner_->frames.size(), 1u);
    const I420& encoded = owner_->frames[0];
    ASSERT_EQ(encoded.width, 640);
    ASSERT_EQ(encoded.height, 360);

    std::vector<uint8_t> rgba;
    run_sync_on_opengl_queue([&] {
      std::shared_ptr<platform::gl::GLContext> context = owner_->view->openGLContext();
      if (context && context->MakeCurrent()) rgba = test::ReadRgbaTopDown(64, 36);
    });
    ASSERT_EQ(rgba.size(), 64u * 36 * 4);
    for (int place = 0; place < 4; ++place) {
      const int row = place / 2;
      const int column = place % 2;
      const Quarter& want = quarters[row * 2 + (mirror ? 1 - column : column)];
      SCOPED_TRACE("quarter " + std::to_string(place));
      // The encoder's picture, at the quarter's middle.
      const size_t chroma = static_cast<size_t>(90 + row * 180) / 2 * 320 + static_cast<size_t>(160 + column * 320) / 2;
      // The view's picture: the same colour in RGB, full-range BT.601.
      const double r = want.y + 1.402 * (want.v - 128);
      const double g = want.y - 0.344 * (want.u - 128) - 0.714 * (want.v - 128);
      const double b = want.y + 1.772 * (want.u - 128);
      const size_t at = (static_cast<size_t>(9 + row * 18) * 64 + 16 + column * 32) * 4;
      if (beauty) {
        EXPECT_EQ(encoded.u[chroma] > encoded.v[chroma], want.u > want.v) << "U " << int(encoded.u[chroma]) << " V " << int(encoded.v[chroma]);
        EXPECT_EQ(rgba[at + 2] > rgba[at], b > r) << "red " << int(rgba[at]) << " blue " << int(rgba[at + 2]);
        continue;
      }
      EXPECT_NEAR(encoded.y[static_cast<size_t>(90 + row * 180) * 640 + 160 + column * 320], want.y, 4);
      EXPECT_NEAR(encoded.u[chroma], want.u, 4);
      EXPECT_NEAR(encoded.v[chroma], want.v, 4);
      EXPECT_NEAR(rgba[at], r, 8) << "red";
      EXPECT_NEAR(rgba[at + 1], g, 8) << "green";
      EXPECT_NEAR(rgba[at + 2], b, 8) << "blue";
    }
  }
}

}  // namespace zo_c_video_preprocessor_ex_end_to_end_test
}  // namespace zomirel
