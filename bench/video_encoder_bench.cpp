// The hardware-encoder path (encoder, queue, compression session, output
// thread, access-unit assembly) beside x264 driven directly with the same
// parameters on the same frames: encode time per frame with frames pushed as
// fast as the encoder takes them, and the time from handing over one frame to
// holding its access unit, one frame at a time. The goal is ours within 1.1x.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <qumo_x264/qumo_x264.h>

#include "bench/RatioBench.h"
#include "platform/video/CompressionSession.h"
#include "platform/video/X264Settings.h"
#include "videoencoder/ZoCHWVideoEncoder.h"

namespace zomirel::bench {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 15;

// Counts finished access units as the encoder delivers them, so the bench thread can wait for
// output rather than for the push calls to return.
class CountingSink : public ZoIVideoEncoderDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t /*errorCode*/) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++delivered;
    bytes += packet->nalData.size();
    cv.notify_all();
  }
  // Waits for a running total. The predicate is tested before sleeping, so packets delivered
  // before the call count too.
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return delivered >= count; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int64_t delivered = 0;
  uint64_t bytes = 0;
};

// Builds all pictures before timing, and both encoders read the same ones. The gradient shifts
// three columns per frame, and the modulo term adds texture: at row 2, column 3, frame 0 gives 1 +
// 1 + 18 = 20 and frame 1 gives 2 + 1 + 0 = 3.
std::vector<std::shared_ptr<platform::SampleBuffer>> MakeFrames(int count) {
  std::vector<std::shared_ptr<platform::SampleBuffer>> frames;
  for (int n = 0; n < count; ++n) {
    auto image = platform::PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    image->Lock(0);
    for (size_t p = 0; p < 2; ++p) {
      uint8_t* base = image->BaseAddressOfPlane(p);
      for (int row = 0; row < image->HeightOfPlane(p); ++row) {
        for (size_t col = 0; col < image->BytesPerRowOfPlane(p); ++col) {
          // A moving gradient with some texture, like a panning camera.
          base[row * image->BytesPerRowOfPlane(p) + col] =
              static_cast<uint8_t>((col + 3 * n) / 3 + row / 2 + ((col * row + n) % 7) * 3);
        }
      }
    }
    image->Unlock(0);
    frames.push_back(platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{}));
  }
  return frames;
}

// The parameters the hardware encoder gives its session for this record.
platform::X264Settings SessionSettings() {
  using namespace platform;
  X264Settings s;
  const int64_t kbps = 1762;
  // At 15 fps the limit of 15 frames and the limit of one second below describe the same key-frame
  // distance; changing the frame rate constant moves only this one.
  s.Apply(kVTCompressionPropertyKey_MaxKeyFrameInterval, int64_t{kFps});
  s.Apply(kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, int64_t{1});
  s.Apply(kVTCompressionPropertyKey_RealTime, true);
  // Without reordering there are no B-frames, so a frame need not wait for a later one to be
  // coded.
  s.Apply(kVTCompressionPropertyKey_AllowFrameReordering, false);
  s.Apply(kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_High_AutoLevel);
  s.Apply(kVTCompressionPropertyKey_ExpectedFrameRate, int64_t{kFps});
  s.Apply(kVTCompressionPropertyKey_AverageBitRate, kbps * 1024);
  // The pair is bytes and seconds. 1762 * 1024 is 1,804,288 bits per second; integer division by 6
  // gives 300,714 bytes in one second, about 4/3 of the average rate. The bit rate must stay a
  // compile-time constant, since a run-time integer would be a narrowing conversion inside these
  // braces.
  s.Apply(kVTCompressionPropertyKey_DataRateLimits, std::vector<double>{kbps * 1024 / 6, 1.0});
  s.Apply(kVTCompressionPropertyKey_MaxFrameDelayCount, int64_t{5});
  s.Apply(kVTCompressionPropertyKey_H264EntropyMode, kVTH264EntropyMode_CABAC);
  // Matches the full-range pixel format MakeFrames creates.
  s.full_range = true;
  return s;
}

// The reference side: one x264 encoder called on the caller's thread, with no queue or delegate
// between the frame and its access unit.
class DirectX264 {
 public:
  DirectX264() {
    x264_param_t param;
    // The settings must be complete before the encoder is opened, as x264 takes its configuration
    // from this structure at that point.
    SessionSettings().Fill(kWidth, kHeight, &param);
    encoder_ = x264_encoder_open(&param);
  }
  ~DirectX264() { x264_encoder_close(encoder_); }
  // Returns the access unit's size in bytes, or 0 both when x264 puts nothing out and when it
  // reports an error with a negative value. The picture stays locked until the encode call
  // returns, because x264 reads the planes during it.
  size_t Encode(const platform::SampleBuffer& frame) {
    auto& image = *frame.GetImageBuffer();
    image.Lock(platform::kPixelBufferLock_ReadOnly);
    x264_picture_t in, out;
    // Sets the defaults, including automatic frame type; the structure is otherwise uninitialised,
    // and only the fields below are filled in.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int p = 0; p < 2; ++p) {
      in.img.plane[p] = image.BaseAddressOfPlane(p);
      in.img.i_stride[p] = static_cast<int>(image.BytesPerRowOfPlane(p));
    }
    // Counts frames rather than milliseconds and keeps rising when the same pictures come round
    // again, since x264 expects increasing stamps.
    in.i_pts = pts_++;
    x264_nal_t* nals;
    int count;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    image.Unlock(platform::kPixelBufferLock_ReadOnly);
    return size > 0 ? static_cast<size_t>(size) : 0;
  }

 private:
  x264_t* encoder_ = nullptr;
  int64_t pts_ = 0;
};

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel;
  using namespace zomirel::bench;
  // Thirty pictures are two seconds at 15 fps; both sides then start over from the first.
  const auto frames = MakeFrames(SmokeOr(30, 2));

  auto sink = std::make_shared<CountingSink>();
  auto encoder = std::make_shared<ZoCHWVideoEncoder>();
  encoder->setDelegate(sink);
  // These fields and SessionSettings describe the same encoding by two routes, so a change to one
  // needs the matching change in the other or the ratio compares different work.
  ZoSVideoEncoderParam param;
  param.width = kWidth;
  param.height = kHeight;
  param.fps = kFps;
  param.gop = 1;
  param.profile = 3;
  param.rateControl = 1;
  param.realTime = true;
  param.annexB = true;
  param.streamType = 2;
  // Stops before any push, since the waits below depend on packets that an encoder which did not
  // start would not deliver.
  if (encoder->startWith(&param) != 0) {
    std::printf("ERROR OCCURRED: the encoder did not start\n");
    return 1;
  }
  DirectX264 direct;
  size_t next_ours = 0, next_direct = 0;
  uint64_t ts = 0;

  std::printf("H.264 %dx%d at %d fps, GOP 1 s, real time, High profile, 1762 kbps (same parameters both sides)\n",
              kWidth, kHeight, kFps);
  const Ratio throughput = Compare(
      "encode, frames pushed back to back (ns/frame)", SmokeOr(7, 1), SmokeOr<int64_t>(60, 1),
      [&](int64_t ops) {
        // Ends the measurement when the last packet has reached the sink, so the whole pipeline is
        // timed and not just the pushes. It needs one packet per frame. The stamps advance by 66,
        // close to the 66.7 ms between frames at 15 fps.
        const int64_t target = sink->delivered + ops;
        for (int64_t i = 0; i < ops; ++i) encoder->pushSampleBuffer(frames[next_ours++ % frames.size()], ts += 66);
        encoder->finishPushSampleBuffer();
        sink->WaitFor(target);
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) direct.Encode(*frames[next_direct++ % frames.size()]);
      });
  std::printf("  fps: ours %.1f, x264 direct %.1f\n", 1e9 / throughput.ours, 1e9 / throughput.reference);

  const Ratio latency = Compare(
      "one frame in, its access unit out (ns/frame)", SmokeOr(7, 1), SmokeOr<int64_t>(30, 1),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          // Read before the push, because the packet may arrive before WaitFor is entered; reading
          // it afterwards could then ask for one packet too many. With a single frame in flight,
          // the hand-overs between threads are paid on every frame.
          const int64_t target = sink->delivered + 1;
          encoder->pushSampleBuffer(frames[next_ours++ % frames.size()], ts += 66);
          sink->WaitFor(target);
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) direct.Encode(*frames[next_direct++ % frames.size()]);
      });
  // Nanoseconds to milliseconds: 9,500,000 against 8,000,000 prints 1.50 ms.
  std::printf("  added latency per frame: %.2f ms\n", (latency.ours - latency.reference) / 1e6);
  encoder->stop();
  return 0;
}
