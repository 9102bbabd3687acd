// The decode path of a received stream beside FFmpeg called bare: one 720p
// H.264 clip of the project's own encoder, decoded frame after frame through
// the decoder facade, its queue, the hardware decoder and the decompression
// session into pooled NV12 pictures, against libavcodec's H.264 decoder with
// the same single decoding thread handing out its own pictures. Goal: ours
// within 1.05x. Then the pixel-buffer utilities at 1080p beside libyuv
// called directly on the same buffers: NV12 to BGRA, BGRA to NV12 and I420
// to NV12, each within 1.5x.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "bench/BareH264Decoder.h"
#include "bench/RatioBench.h"
#include "platform/video/testing/H264Clip.h"
#include "videodecoder/ZoCVideoDecoder.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::bench {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Tallies the decoder's answers under one mutex, because they arrive on the decoding side while
// the bench thread waits. A failed frame still counts as answered, so a decode error ends up in
// the printed failure tally rather than leaving WaitFor one answer short.
class CountingDelegate : public ZoIVideoDecoderDelegate {
 public:
  void onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>&, int64_t, uint64_t, uint64_t, uint64_t, uint8_t,
                     uint64_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++answered;
    // The comparison yields 0 or 1, so any non-zero code adds exactly one failure.
    failed += errorCode != 0;
    // Only the last answer of a round wakes the waiter, which would
    // otherwise take turns with the decoding thread on the pinned cores.
    if (answered == waiting_for) cv.notify_all();
  }
  // Takes an absolute total, not a number of further answers. The target is stored under the same
  // lock that guards the counter: either the answers are already in and the predicate passes at
  // once, or the counter still has to step through the target and triggers the single notify. Only
  // one waiter at a time fits, since there is one target field.
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    waiting_for = count;
    cv.wait(lock, [&] { return answered >= count; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int64_t answered = 0;
  int64_t failed = 0;
  int64_t waiting_for = -1;
};

// Writes a repeatable pattern over whole rows, stride padding included. The sum wraps modulo 256
// in the cast: plane 1, row 2, column 10 gives 70 + 6 + 50 = 126, while plane 0, row 0, column 40
// gives 280, stored as 24.
std::shared_ptr<platform::PixelBuffer> Filled(int w, int h, uint32_t format) {
  auto image = platform::PixelBuffer::Create(w, h, format);
  image->Lock(0);
  for (size_t p = 0; p < image->PlaneCount(); ++p) {
    uint8_t* base = image->BaseAddressOfPlane(p);
    for (int row = 0; row < image->HeightOfPlane(p); ++row) {
      for (size_t col = 0; col < image->BytesPerRowOfPlane(p); ++col) {
        base[row * image->BytesPerRowOfPlane(p) + col] = static_cast<uint8_t>(col * 7 + row * 3 + p * 50);
      }
    }
  }
  image->Unlock(0);
  return image;
}

// libyuv takes strides as int, while the pixel buffer reports them as size_t.
int Stride(platform::PixelBuffer& b, size_t plane) { return static_cast<int>(b.BytesPerRowOfPlane(plane)); }

void DecodeComparison() {
  const auto clip = test::MakeH264Clip(kWidth, kHeight, SmokeOr(60, 3), 30);
  // Leaving here also protects the index arithmetic below, where a modulo by an empty clip's size
  // would divide by zero.
  if (clip.empty()) {
    std::printf("ERROR OCCURRED: the clip was not encoded\n");
    return;
  }
  auto queue = platform::DispatchQueue::CreateSerial(ZoCVideoDecoder::kQueueLabel);
  auto delegate = std::make_shared<CountingDelegate>();
  auto facade = ZoCVideoDecoder::initBy(ZoCVideoDecoder::kHardwareDecoder, false, queue);
  // Has to agree with the stream type stamped on each frame below; both are 2.
  facade->setStreamType(2);
  facade->updateUserID("bench");
  facade->setDelegate(delegate);
  facade->start(false);
  // On a serial queue an empty synchronous block returns only after the blocks queued before it,
  // so work that start put there is over before timing begins.
  queue->Sync([] {});
  // Frames are wrapped before the comparison, which keeps their construction out of the measured
  // time.
  std::vector<ZoSVideoFrame> frames;
  for (size_t i = 0; i < clip.size(); ++i) {
    ZoSVideoFrame f;
    f.streamType = 2;
    f.frameType = clip[i].key ? ZoSVideoFrame::kIdrFrameType : ZoSVideoFrame::kPFrameType;
    f.data = ZoCopyOnWriteBuffer(clip[i].bytes.data(), clip[i].bytes.size());
    frames.push_back(f);
  }
  BareH264Decoder bare;
  auto bare_queue = platform::DispatchQueue::CreateSerial("bench.bareDecode");
  // Each side keeps its own position across calls, so both walk the clip in order however the
  // calls are interleaved. After the last frame the index wraps to the first, which must be a key
  // frame for decoding to pick up again.
  size_t next_ours = 0, next_bare = 0;
  uint32_t pts = 0;
  std::printf("H.264 %dx%d, %zu frames of the project's x264 (key frame every 30), one decoding thread each\n", kWidth,
              kHeight, clip.size());
  const Ratio decode = Compare(
      "720p decode into NV12 via the facade (ns/frame)", SmokeOr(7, 1), static_cast<int64_t>(clip.size()),
      [&](int64_t ops) {
        // The previous call waited for all its answers, so the count stands still here and the
        // target is exact: 120 answered plus 60 operations waits for 240 - 60 = 180. This relies
        // on one answer per pushed frame.
        const int64_t target = delegate->answered + ops;
        for (int64_t i = 0; i < ops; ++i) {
          ZoSVideoFrame f = frames[next_ours++ % frames.size()];
          // Stamps keep climbing by 40 when the clip wraps, so a repeated frame never carries an
          // old time: the first push gets 40, the second 80. Only the local copy is stamped, not
          // the stored frame.
          f.pts = f.dts = pts += 40;
          facade->pushVideoFrame(f);
        }
        delegate->WaitFor(target);
      },
      [&](int64_t ops) {
        // On a queue of its own, as ours decodes on the facade's: on the
        // main thread, which made the clip, the same decoder ran up to twice
        // as slow.
        bare_queue->Sync([&] {
          for (int64_t i = 0; i < ops; ++i) bare.Decode(clip[next_bare++ % clip.size()].bytes);
        });
      });
  // The ratio's sides are nanoseconds per frame, so 1e9 divided by them is frames per second:
  // 4,000,000 ns gives 250 fps.
  std::printf("  fps: ours %.1f, libavcodec bare %.1f; %lld of %lld answers failed; goal 1.05x %s\n",
              1e9 / decode.ours, 1e9 / decode.reference, static_cast<long long>(delegate->failed),
              static_cast<long long>(delegate->answered), decode.ratio() <= 1.05 ? "met" : "NOT met");
  facade->stop();
  // Drains what stop may have queued before the locals go out of scope.
  queue->Sync([] {});
}

void ConversionComparison() {
  const int w = 1920, h = 1080;
  auto nv12 = Filled(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  auto i420 = Filled(w, h, platform::kPixelFormat_420YpCbCr8Planar);
  auto bgra = Filled(w, h, platform::kPixelFormat_32BGRA);
  // Outputs are filled as well, so their memory has been written once before the first timed
  // conversion.
  auto out_bgra = Filled(w, h, platform::kPixelFormat_32BGRA);
  auto out_nv12 = Filled(w, h, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // Scratch chroma planes for the BGRA reference, which has no direct NV12 step here. Each holds
  // one byte per 2x2 block of pixels: 960 * 540 = 518,400 bytes.
  std::vector<uint8_t> u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
  const auto goal = [](const Ratio& r) { return r.ratio() <= 1.5 ? "met" : "NOT met"; };
  std::printf("1080p pixel-buffer conversions beside libyuv on the same buffers (goal 1.5x)\n");
  const Ratio to_bgra = Compare(
      "NV12 to BGRA (ns/frame)", SmokeOr(9, 1), SmokeOr<int64_t>(20, 1),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCVideoUtils::copyPixelBuffer(nv12.get(), out_bgra.get());
      },
      [&](int64_t ops) {
        // Plane addresses are read only between Lock and Unlock. The reference locks once around
        // the loop, so that cost is spread over all operations of the call.
        nv12->Lock(0);
        out_bgra->Lock(0);
        for (int64_t i = 0; i < ops; ++i) {
          // libyuv's ARGB lies in memory as B, G, R, A, which is the layout of the BGRA buffer.
          // The JPEG constants are the full-range matrix and match the full-range NV12 source; a
          // video-range matrix would be different arithmetic.
          libyuv::NV12ToARGBMatrix(nv12->BaseAddressOfPlane(0), Stride(*nv12, 0), nv12->BaseAddressOfPlane(1),
                                   Stride(*nv12, 1), out_bgra->BaseAddressOfPlane(0), Stride(*out_bgra, 0),
                                   &libyuv::kYuvJPEGConstants, w, h);
        }
        out_bgra->Unlock(0);
        nv12->Unlock(0);
      });
  std::printf("  goal %s\n", goal(to_bgra));
  const Ratio to_nv12 = Compare(
      "BGRA to NV12 (ns/frame)", SmokeOr(9, 1), SmokeOr<int64_t>(20, 1),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCVideoUtils::copyPixelBuffer(bgra.get(), out_nv12.get());
      },
      [&](int64_t ops) {
        bgra->Lock(0);
        out_nv12->Lock(0);
        for (int64_t i = 0; i < ops; ++i) {
          // The J variant produces full-range YUV, as the output format asks. Luma goes straight
          // to its final plane, and chroma lands in the two scratch planes with a stride of 960.
          libyuv::ARGBToJ420(bgra->BaseAddressOfPlane(0), Stride(*bgra, 0), out_nv12->BaseAddressOfPlane(0),
                             Stride(*out_nv12, 0), u.data(), w / 2, v.data(), w / 2, w, h);
          // Interleaves the scratch planes into U, V, U, V order: 960 pairs fill 1920 bytes in
          // each of 540 rows.
          libyuv::MergeUVPlane(u.data(), w / 2, v.data(), w / 2, out_nv12->BaseAddressOfPlane(1), Stride(*out_nv12, 1),
                               w / 2, h / 2);
        }
        out_nv12->Unlock(0);
        bgra->Unlock(0);
      });
  std::printf("  goal %s\n", goal(to_nv12));
  // Both formats hold the same samples, so this is a luma copy plus chroma interleaving with no
  // colour arithmetic. The output buffer is the one the previous comparison wrote, and its old
  // content does not matter.
  const Ratio planar = Compare(
      "I420 to NV12 (ns/frame)", SmokeOr(9, 1), SmokeOr<int64_t>(40, 1),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) ZoCVideoUtils::copyI420BufferToNv12(i420.get(), out_nv12.get());
      },
      [&](int64_t ops) {
        i420->Lock(0);
        out_nv12->Lock(0);
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::I420ToNV12(i420->BaseAddressOfPlane(0), Stride(*i420, 0), i420->BaseAddressOfPlane(1),
                             Stride(*i420, 1), i420->BaseAddressOfPlane(2), Stride(*i420, 2),
                             out_nv12->BaseAddressOfPlane(0), Stride(*out_nv12, 0), out_nv12->BaseAddressOfPlane(1),
                             Stride(*out_nv12, 1), w, h);
        }
        out_nv12->Unlock(0);
        i420->Unlock(0);
      });
  std::printf("  goal %s\n", goal(planar));
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  // Both loggers are silenced before any decoder exists, so log output neither mixes with the
  // results nor adds to the timings.
  zoclogger_SetLevel(kZoLogNone);
  av_log_set_level(AV_LOG_QUIET);
  zomirel::bench::DecodeComparison();
  zomirel::bench::ConversionComparison();
  return 0;
}
