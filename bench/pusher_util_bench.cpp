// The push side's pixel work on 720p frames beside libyuv called directly on
// the same frames for the same result: NV12 to I420 and back, BGRA to NV12
// and to I420 (full range), and the capture rotations into a new NV12
// buffer. Ours makes its destination buffer per frame, as its callers get it;
// the reference writes into memory made once.
//
// Goal: each within 1.5x of libyuv.
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "api/common/ZoCPusherUtil.h"
#include "bench/RatioBench.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::bench {
namespace {

using api::ZoCPusherUtil;
using platform::PixelBuffer;

// Times each pixel conversion against the libyuv calls that give the same kind of result. Frame
// makes patterned source buffers, Planes keeps a buffer locked and exposes its plane pointers to
// libyuv, and each Compare call takes our loop first and the reference loop second, with Report
// printing the ratio. Sources, reference destinations and scratch planes are set up outside the
// timed loops. The ratios are only printed: the exit status is 0 whether or not a goal is met.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 9;
constexpr int64_t kOps = 300;

std::shared_ptr<PixelBuffer> Frame(uint32_t format) {
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::Create(kWidth, kHeight, format);
  buffer->Lock(0);
  for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
    for (int y = 0; y < buffer->HeightOfPlane(p); ++y) {
      uint8_t* row = buffer->BaseAddressOfPlane(p) + y * buffer->BytesPerRowOfPlane(p);
      // The pattern varies by column, row and plane and wraps at 256: column 100 of row 0 in plane
      // 0 is 300, stored as 44. The loop covers the whole stride, so any padding is filled too.
      for (size_t x = 0; x < buffer->BytesPerRowOfPlane(p); ++x) row[x] = static_cast<uint8_t>(x * 3 + y + p * 50);
    }
  }
  buffer->Unlock(0);
  return buffer;
}

// The planes of a buffer, read while it stays locked for the run.
struct Planes {
  // Locks for the lifetime of the object, so the pointers in data stay usable until the destructor
  // unlocks. Do not copy a Planes: the copy would unlock a second time without having locked.
  explicit Planes(std::shared_ptr<PixelBuffer> b) : buffer(std::move(b)) {
    buffer->Lock(0);
    for (size_t p = 0; p < buffer->PlaneCount(); ++p) {
      data.push_back(buffer->BaseAddressOfPlane(p));
      stride.push_back(static_cast<int>(buffer->BytesPerRowOfPlane(p)));
    }
  }
  ~Planes() { buffer->Unlock(0); }
  // The shared pointer keeps the buffer alive until after the unlock in the destructor body.
  std::shared_ptr<PixelBuffer> buffer;
  std::vector<uint8_t*> data;
  std::vector<int> stride;
};

void Report(const char* name, const Ratio& r) {
  if (Smoke()) return;
  // The goal is judged on r.ratio(), the median, so a single slow round does not decide it.
  std::printf("  %s: ratio min %.2f median %.2f max %.2f (goal 1.50: %s)\n", name, r.paired_min, r.ratio(),
              r.paired_max, r.ratio() <= 1.5 ? "met" : "NOT met");
}

void Conversions() {
  std::shared_ptr<PixelBuffer> nv12 = Frame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  std::shared_ptr<PixelBuffer> i420 = Frame(platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  std::shared_ptr<PixelBuffer> bgra = Frame(platform::kPixelFormat_32BGRA);
  Planes refI420(PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8PlanarFullRange));
  Planes refNv12(PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange));
  const int cw = kWidth / 2;
  const int ch = kHeight / 2;
  // Scratch chroma planes of 640 x 360 bytes each, for the reference paths that must go through
  // planar chroma to reach NV12.
  std::vector<uint8_t> u(static_cast<size_t>(cw) * ch), v(u.size());
  // The sources stay locked through all four comparisons, also while our functions work on the
  // same buffers.
  Planes src(nv12);
  Planes srcI420(i420);
  Planes srcBgra(bgra);

  Ratio r = Compare(
      "NV12 720p to I420 (new buffer)", kRounds, kOps,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCPusherUtil::nv12ToI420PixelBuffer(nv12.get());
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::NV12ToI420(src.data[0], src.stride[0], src.data[1], src.stride[1], refI420.data[0],
                             refI420.stride[0], refI420.data[1], refI420.stride[1], refI420.data[2],
                             refI420.stride[2], kWidth, kHeight);
        }
      });
  Report("NV12 to I420", r);

  // Unlike the other conversions, this one writes into a buffer made once, so neither side pays
  // for a new destination.
  std::shared_ptr<PixelBuffer> outNv12 = PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  r = Compare(
      "I420 720p to NV12 (given buffer)", kRounds, kOps,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCVideoUtils::copyI420BufferToNv12(i420.get(), outNv12.get());
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::I420ToNV12(srcI420.data[0], srcI420.stride[0], srcI420.data[1], srcI420.stride[1], srcI420.data[2],
                             srcI420.stride[2], refNv12.data[0], refNv12.stride[0], refNv12.data[1],
                             refNv12.stride[1], kWidth, kHeight);
        }
      });
  Report("I420 to NV12", r);

  r = Compare(
      "BGRA 720p to NV12 full range (new buffer)", kRounds, kOps,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCPusherUtil::newBGRAToNV12PixelBuffer(bgra.get());
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::ARGBToJ420(srcBgra.data[0], srcBgra.stride[0], refNv12.data[0], refNv12.stride[0], u.data(), cw,
                             v.data(), cw, kWidth, kHeight);
          // The call above writes luma straight to its destination but chroma as separate planes;
          // this second pass interleaves them into the UV plane of NV12. The I420 case further
          // down needs no such pass.
          libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, refNv12.data[1], refNv12.stride[1], cw, ch);
        }
      });
  Report("BGRA to NV12", r);

  r = Compare(
      "BGRA 720p to I420 full range (new buffer)", kRounds, kOps,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCPusherUtil::newBGRAToI420PixelBuffer(bgra.get());
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::ARGBToJ420(srcBgra.data[0], srcBgra.stride[0], refI420.data[0], refI420.stride[0], refI420.data[1],
                             refI420.stride[1], refI420.data[2], refI420.stride[2], kWidth, kHeight);
        }
      });
  Report("BGRA to I420", r);
}

void Rotations() {
  std::shared_ptr<PixelBuffer> nv12 = Frame(platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  auto sample = platform::SampleBuffer::CreateForImageBuffer(nv12, {});
  Planes src(nv12);
  const int cw = kWidth / 2;
  const int ch = kHeight / 2;
  std::vector<uint8_t> u(static_cast<size_t>(cw) * ch), v(u.size());
  struct Case {
    const char* name;
    int32_t code;
    libyuv::RotationMode mode;
  };
  // Each code is paired with the libyuv mode for the same turn. The libyuv angles are clockwise,
  // so a quarter counter-clockwise is kRotate270.
  const Case cases[] = {
      {"NV12 720p turned a quarter clockwise (code 2)", 2, libyuv::kRotate90},
      {"NV12 720p turned a quarter counter-clockwise (code 0)", 0, libyuv::kRotate270},
      {"NV12 720p turned half (code 3)", 3, libyuv::kRotate180},
  };
  for (const Case& c : cases) {
    // A quarter turn swaps the sides, so 1280 x 720 becomes 720 x 1280; a half turn keeps them.
    const bool quarter = c.mode != libyuv::kRotate180;
    Planes out(PixelBuffer::Create(quarter ? kHeight : kWidth, quarter ? kWidth : kHeight,
                                   platform::kPixelFormat_420YpCbCr8BiPlanarFullRange));
    // Chroma size after the turn: 360 x 640 for a quarter, 640 x 360 for a half. Both need 230400
    // bytes, so the scratch planes fit every case.
    const int outCw = out.buffer->WidthOfPlane(1);
    const int outCh = out.buffer->HeightOfPlane(1);
    const Ratio r = Compare(
        c.name, kRounds, kOps,
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) ZoCPusherUtil::newSampleBufferByRotate(sample, c.code);
        },
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            // Width and height are those of the source, while the chroma strides are those of the
            // turned picture. The rotated chroma comes out planar and is interleaved by the merge
            // that follows.
            libyuv::NV12ToI420Rotate(src.data[0], src.stride[0], src.data[1], src.stride[1], out.data[0],
                                     out.stride[0], u.data(), outCw, v.data(), outCw, kWidth, kHeight, c.mode);
            libyuv::MergeUVPlane(u.data(), outCw, v.data(), outCw, out.data[1], out.stride[1], outCw, outCh);
          }
        });
    Report(c.name, r);
  }
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  zomirel::bench::Conversions();
  zomirel::bench::Rotations();
  return 0;
}
