/*
 * Tests the conversion of camera frames to NV12 and the camera list they come from. Synthetic YUYV
 * and JPEG pictures with known samples go through the converters, and the planes that come out are
 * compared with values worked out here in floating point or taken from the pattern. The list tests
 * scan a temporary folder and then the machine's own devices, so part of what they check depends
 * on the hardware present. The last test takes one virtual camera through denial, unplugging and
 * replugging, in that order.
 */
#include "platform/capture/CameraConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/capture/CameraDevice.h"
#include "platform/capture/V4L2Camera.h"
#include "platform/capture/VirtualCamera.h"
#include "tests/support/JpegPicture.h"

namespace zomirel::platform::capture {
namespace camera_convert_test {

// Full range for limited-range sources too, since the converter writes full-range samples in both
// cases.
std::shared_ptr<PixelBuffer> Nv12(int width, int height) {
  return PixelBuffer::Create(width, height, kPixelFormat_420YpCbCr8BiPlanarFullRange);
}

// What full range means for a limited-range sample, in real numbers.
int FullLuma(int y) { return std::clamp(static_cast<int>(std::lround((y - 16) * 255.0 / 219.0)), 0, 255); }
// Chroma is scaled around its midpoint of 128. The clamp matters at the top: 240 gives 112 * 255 /
// 224 = 127.5, which rounds to 128 and lands on 256, one past a byte.
int FullChroma(int c) { return std::clamp(static_cast<int>(std::lround((c - 128) * 255.0 / 224.0)) + 128, 0, 255); }

// A YUYV picture whose 2x2 blocks share one chroma pair, so the 4:2:0
// result holds exactly those pairs whatever rows the converter averages.
struct Yuyv {
  int width, height, stride;
  std::vector<uint8_t> bytes;
  // The cast wraps modulo 256, so samples outside 16..235 occur too: Y(0, 0) is 0 and Y(35, 0) is
  // 245. They reach the clamping at both ends of the stretch.
  uint8_t Y(int x, int y) const { return static_cast<uint8_t>(x * 7 + y * 13); }
  uint8_t U(int x, int y) const { return static_cast<uint8_t>(x / 2 * 29 + y / 2 * 3); }
  uint8_t V(int x, int y) const { return static_cast<uint8_t>(255 - x / 2 * 11 - y / 2 * 5); }
  // The initialisers rely on `stride` being declared before `bytes`, which is sized from it.
  // Padding keeps the 0xEE fill, so a converter that ignored the stride would pick up wrong
  // samples. `w` must be even, as each step writes two pixels.
  Yuyv(int w, int h, int padding) : width(w), height(h), stride(w * 2 + padding), bytes(stride * h, 0xEE) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; x += 2) {
        uint8_t* p = &bytes[y * stride + x * 2];
        p[0] = Y(x, y);
        p[1] = U(x, y);
        p[2] = Y(x + 1, y);
        p[3] = V(x, y);
      }
    }
  }
};

// With AVX2 a row of 86 splits into two steps of 32, one of 16 and three single pairs; with SSE2
// alone, into five steps of 16 and three pairs.
TEST(CameraConvertTest, YuyvBecomesNv12FullRange) {
  // Padded rows, as drivers pad them; 86 pixels reach the wide steps, the
  // narrow ones and the last pixels one at a time.
  const Yuyv source(86, 18, 12);
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited range" : "full range");
    std::shared_ptr<PixelBuffer> out = Nv12(source.width, source.height);
    ASSERT_TRUE(ConvertYuyvToNV12(source.bytes.data(), source.stride, source.width, source.height, limited, out.get()));
    ASSERT_EQ(out->Lock(kPixelBufferLock_ReadOnly), kMediaSuccess);
    // One maximum covers both planes and is checked after the unlock, so a bad conversion gives a
    // single failure and not one per sample.
    int worst = 0;
    for (int y = 0; y < source.height; ++y) {
      const uint8_t* row = out->BaseAddressOfPlane(0) + y * out->BytesPerRowOfPlane(0);
      for (int x = 0; x < source.width; ++x) {
        const int want = limited ? FullLuma(source.Y(x, y)) : source.Y(x, y);
        worst = std::max(worst, std::abs(row[x] - want));
      }
    }
    for (int y = 0; y < source.height / 2; ++y) {
      const uint8_t* row = out->BaseAddressOfPlane(1) + y * out->BytesPerRowOfPlane(1);
      for (int x = 0; x < source.width / 2; ++x) {
        // Chroma sample (x, y) stands for the 2x2 block whose top left pixel is (2x, 2y); NV12
        // stores its U and V side by side.
        const int u = source.U(2 * x, 2 * y);
        const int v = source.V(2 * x, 2 * y);
        worst = std::max(worst, std::abs(row[2 * x] - (limited ? FullChroma(u) : u)));
        worst = std::max(worst, std::abs(row[2 * x + 1] - (limited ? FullChroma(v) : v)));
      }
    }
    out->Unlock(kPixelBufferLock_ReadOnly);
    // Fixed point against real numbers: at most one step apart.
    EXPECT_LE(worst, limited ? 1 : 0);
  }
}

TEST(CameraConvertTest, RefusesMismatchedBuffers) {
  const Yuyv source(64, 16, 0);
  std::shared_ptr<PixelBuffer> small = Nv12(32, 16);
  EXPECT_FALSE(ConvertYuyvToNV12(source.bytes.data(), source.stride, 64, 16, true, small.get()));
  // The size matches here, so only the pixel format can cause the refusal.
  std::shared_ptr<PixelBuffer> bgra = PixelBuffer::Create(64, 16, kPixelFormat_32BGRA);
  EXPECT_FALSE(ConvertYuyvToNV12(source.bytes.data(), source.stride, 64, 16, true, bgra.get()));
  EXPECT_FALSE(ConvertYuyvToNV12(nullptr, source.stride, 64, 16, true, Nv12(64, 16).get()));
  // A driver's stride shorter than a row would read past the frame.
  for (int stride : {0, 64 * 2 - 2, -128}) {
    // For 64 pixels a row takes 128 bytes: 126 is one sample pair short, and -128 has the right
    // length but the wrong sign.
    EXPECT_FALSE(ConvertYuyvToNV12(source.bytes.data(), stride, 64, 16, true, Nv12(64, 16).get())) << stride;
  }
  const uint8_t garbage[] = {0xFF, 0xD8, 0x00, 0x01, 0x02};
  EXPECT_FALSE(ConvertMjpegToNV12(garbage, sizeof garbage, Nv12(64, 16).get()));
}

TEST(CameraConvertTest, MjpegBecomesNv12OfItsSize) {
  for (int v_sampling : {1, 2}) {
    SCOPED_TRACE(v_sampling == 1 ? "4:2:2" : "4:2:0");
    // A smooth full-range pattern; chroma flat.
    auto luma = [](int x, int y) { return static_cast<uint8_t>(x * 2 + y); };
    // The luma peaks at 95 * 2 + 63 = 253, so it never wraps; a wrap would put a hard edge in the
    // picture and raise the JPEG loss.
    const std::vector<uint8_t> jpeg = test::MakeJpeg(96, 64, v_sampling, 95, [&](int x, int y) {
      return test::JpegLevels{luma(x, y), 100, 160};
    });
    ASSERT_FALSE(jpeg.empty());
    std::shared_ptr<PixelBuffer> out = Nv12(96, 64);
    ASSERT_TRUE(ConvertMjpegToNV12(jpeg.data(), jpeg.size(), out.get()));
    ASSERT_EQ(out->Lock(kPixelBufferLock_ReadOnly), kMediaSuccess);
    // JPEG is lossy, so luma is judged by its mean error and not by its worst sample.
    double total = 0;
    for (int y = 0; y < 64; ++y) {
      const uint8_t* row = out->BaseAddressOfPlane(0) + y * out->BytesPerRowOfPlane(0);
      for (int x = 0; x < 96; ++x) total += std::abs(row[x] - luma(x, y));
    }
    // Byte 20 is even and so a U, with its V next to it. Any pair would do, as the chroma is flat.
    const uint8_t* uv = out->BaseAddressOfPlane(1) + 10 * out->BytesPerRowOfPlane(1) + 20;
    // Full range throughout: no stretch or squeeze of the JPEG's own levels.
    EXPECT_NEAR(uv[0], 100, 2);
    EXPECT_NEAR(uv[1], 160, 2);
    out->Unlock(kPixelBufferLock_ReadOnly);
    EXPECT_LT(total / (96 * 64), 1.5);
    // A picture of another size than the buffer's is refused, not cut.
    EXPECT_FALSE(ConvertMjpegToNV12(jpeg.data(), jpeg.size(), Nv12(64, 64).get()));
    // The buffer has the right size, so the refusal comes from the data being cut to a third.
    EXPECT_FALSE(ConvertMjpegToNV12(jpeg.data(), jpeg.size() / 3, Nv12(96, 64).get()));
  }
}

TEST(CameraDeviceListTest, HoldsTheVirtualCameraAndOnlyCaptureNodes) {
  // Nodes named like cameras that are not: a plain file and a folder.
  char pattern[] = "/tmp/qumo-v4l2-XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why `pattern` is a writable array.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  std::FILE* file = std::fopen((folder + "/video0").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(V4L2Camera::Scan(folder).empty());
  // The file goes first, since rmdir removes only an empty folder.
  std::remove((folder + "/video0").c_str());
  rmdir(folder.c_str());
  EXPECT_TRUE(V4L2Camera::Scan("/nonexistent-qumo-folder").empty());

  const std::vector<std::shared_ptr<CameraDevice>> devices = CameraDevices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.back(), VirtualCamera::Default());
  EXPECT_TRUE(devices.back()->isVirtual());
  EXPECT_NE(devices.back()->localizedName().find("Virtual"), std::string::npos);
  for (const auto& device : devices) EXPECT_EQ(device->position(), 0) << device->uniqueID();
  // The exact list is known only on a machine without capture nodes; where there are some, they
  // come before the virtual camera and the first is the default.
  if (V4L2Camera::Scan().empty()) {
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_EQ(DefaultCameraDevice(), VirtualCamera::Default());
  }
}

TEST(VirtualCameraTest, PresetsRatesAndSwitches) {
  std::shared_ptr<VirtualCamera> camera = VirtualCamera::Create("vc-test", "Virtual");
  CameraSize size;
  ASSERT_TRUE(camera->sizeForPreset(kPresetHigh, &size));
  EXPECT_EQ(size.width, 1920);
  EXPECT_TRUE(camera->supportsPreset(kPreset960x540));
  EXPECT_FALSE(camera->supportsPreset("352x288"));
  EXPECT_TRUE(camera->supportsFrameRate(30));
  EXPECT_FALSE(camera->supportsFrameRate(120));

  int error = 0;
  auto on_frame = [](std::shared_ptr<SampleBuffer>) {};
  camera->SetDenied(true);
  EXPECT_EQ(camera->authorizationStatus(), kCameraAuthorizationDenied);
  EXPECT_EQ(camera->Open({640, 480}, 30, on_frame, nullptr, &error), nullptr);
  EXPECT_EQ(error, -EACCES);
  // Denial is lifted before the unplug so that -ENODEV can only come from the missing device.
  camera->SetDenied(false);
  camera->Unplug();
  EXPECT_FALSE(camera->isConnected());
  EXPECT_EQ(camera->Open({640, 480}, 30, on_frame, nullptr, &error), nullptr);
  EXPECT_EQ(error, -ENODEV);
  camera->Plug();
  EXPECT_NE(camera->Open({640, 480}, 30, on_frame, nullptr, &error), nullptr);
  EXPECT_EQ(camera->OpenStreams(), 0);  // the stream was dropped at once

  std::shared_ptr<PixelBuffer> picture = Nv12(320, 240);
  picture->Lock(0);
  // The four bytes of the counter all differ and its top bit is set, so a lost or swapped byte
  // would show when it is read back.
  VirtualCamera::Draw(*picture, 0xA5C30F01u);
  picture->Unlock(0);
  uint32_t counter = 0;
  ASSERT_TRUE(VirtualCamera::ReadCounter(*picture, &counter));
  EXPECT_EQ(counter, 0xA5C30F01u);
}

}  // namespace camera_convert_test
}  // namespace zomirel::platform::capture
