// The software encoder (the codec's copies, frame queue, encoder thread,
// posted tasks and output) beside x264 driven directly with the same
// parameters on the same I420 frames, with reference-picture selection on
// and off: one frame handed over and its access unit held, frame after
// frame. Pacing is off on our side, so both run as fast as they can. The
// goals: ours within 1.1x of x264, and 1280x720 at 30 fps or more on one core.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <qumo_x264/qumo_x264.h>

#include "bench/RatioBench.h"
#include "videoencoder/ZoCSoftwareVideoCodec.h"

namespace zomirel::bench {
namespace {

constexpr uint32_t kFps = 30;

std::vector<std::vector<uint8_t>> MakeFrames(int width, int height, int count) {
  std::vector<std::vector<uint8_t>> frames;
  const size_t luma = static_cast<size_t>(width) * height;
  for (int n = 0; n < count; ++n) {
    std::vector<uint8_t> f(luma * 3 / 2);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // A moving gradient with some texture, like a panning camera.
        f[row * width + col] = static_cast<uint8_t>((col + 3 * n) / 3 + row / 2 + ((col * row + n) % 7) * 3);
      }
    }
    for (size_t i = luma; i < f.size(); ++i) f[i] = static_cast<uint8_t>(128 + ((i + n) % 17));
    frames.push_back(std::move(f));
  }
  return frames;
}

ZoSVideoEncoderParam Record(int width, int height, bool rps) {
  ZoSVideoEncoderParam param;
  param.width = static_cast<uint32_t>(width);
  param.height = static_cast<uint32_t>(height);
  param.fps = kFps;
  param.gop = 2;
  param.profile = 3;
  param.rateControl = 1;
  param.realTime = true;
  param.annexB = true;
  param.enableNalCallback = true;
  param.enableRPS = rps;
  param.rpsMode = 1;
  param.streamType = 2;
  return param;
}

// Counts the codec's frames and, under reference-picture selection,
// acknowledges each at once, as a receiver on a short path would.
class Receiver : public ZoISoftwareVideoEncoderListener {
 public:
  void onEncodeNAL(const tagZoSNALPacket* packet, int32_t /*errorCode*/) override {
    if (packet && rps && codec) codec->setRPSRefBitmap(static_cast<uint32_t>(packet->frameIndex), 0x8000, 0);
    std::lock_guard<std::mutex> lock(mutex);
    if (packet && packet->nalType != 1) ++intra;
    if (packet) bytes += packet->nalData.size();
    ++delivered;
    cv.notify_all();
  }
  void onEncodeFinished(int32_t, uint64_t, uint64_t) override {}
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return delivered >= count; });
  }
  ZoCSoftwareVideoCodec* codec = nullptr;
  bool rps = false;
  std::mutex mutex;
  std::condition_variable cv;
  int64_t delivered = 0;
  int64_t intra = 0;  // IDR and I frames
  int64_t bytes = 0;
};

// x264 with the parameters the codec gives it for the same record once it
// runs at its normal rates (the bitrate slot and, in RPS mode, the
// multi-reference block with every frame acknowledged as soon as the codec
// can take it).
class DirectX264 {
 public:
  DirectX264(int width, int height, bool rps) : width_(width), height_(height), rps_(rps) {
    x264_param_t p;
    x264_param_default_preset(&p, "superfast", nullptr);
    const uint32_t base = static_cast<uint32_t>(std::sqrt(static_cast<double>(width * width + height * height)) * 1.2);
    const int slot = static_cast<int>(base / 1.5);
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.i_bitrate = slot;
    p.rc.i_vbv_max_bitrate = slot;
    p.rc.i_vbv_buffer_size = slot;
    p.b_deterministic = 0;
    p.i_csp = X264_CSP_I420;
    p.i_bframe = 0;
    p.b_vfr_input = 0;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000;
    p.b_repeat_headers = 1;
    p.i_log_level = X264_LOG_NONE;
    p.i_level_idc = 41;
    p.b_annexb = 1;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.i_threads = 1;
    x264_param_apply_profile(&p, "high");
    p.i_width = width;
    p.i_height = height;
    if (rps) {
      p.i_frame_reference = 16;
      p.i_keyint_max = p.i_keyint_min = X264_KEYINT_MAX_INFINITE;
    } else {
      p.i_keyint_max = p.i_keyint_min = static_cast<int>(kFps * 2);
    }
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.rc.i_qp_max = 50;
    p.rc.i_qp_constant = 18;
    p.rc.i_qp_min = 1;
    p.rc.f_rf_constant = 18.0f;
    encoder_ = x264_encoder_open(&p);
    if (rps) {
      x264_encoder_set_multi_ref_param(encoder_, ZoCSoftwareVideoCodec::MultiRefBlock(1));
    }
    x264_picture_alloc(&in_, X264_CSP_I420, width, height);
  }
  ~DirectX264() {
    x264_picture_clean(&in_);
    x264_encoder_close(encoder_);
  }
  // Copied into x264's picture as the codec does, and its units gathered
  // into one buffer.
  size_t Encode(const std::vector<uint8_t>& frame) {
    const size_t luma = static_cast<size_t>(width_) * height_;
    for (int r = 0; r < height_; ++r) std::memcpy(in_.img.plane[0] + r * in_.img.i_stride[0], frame.data() + r * width_, width_);
    for (int p = 1; p <= 2; ++p) {
      const uint8_t* src = frame.data() + luma + (p - 1) * (luma / 4);
      for (int r = 0; r < height_ / 2; ++r) {
        std::memcpy(in_.img.plane[p] + r * in_.img.i_stride[p], src + r * (width_ / 2), width_ / 2);
      }
    }
    in_.i_pts = pts_ += 33;
    if (rps_) {
      in_.i_type = id_ == 0 ? X264_TYPE_IDR : X264_TYPE_P;
      in_.i_frame_id = id_;
      // The codec's acknowledgement of frame n reaches x264 before frame
      // n + 2 (through its two task queues); the same here.
      if (id_ > 1) x264_encoder_set_ref_frame_id(encoder_, id_ - 2);
      x264_encoder_allow_unacked_ref(encoder_, id_ % 4 != 3);
    }
    ++id_;
    x264_nal_t* nals;
    int count;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in_, &out);
    if (size <= 0) return 0;
    ++frames;
    bytes += size;
    output_.clear();
    for (int i = 0; i < count; ++i) output_.append(reinterpret_cast<const char*>(nals[i].p_payload), nals[i].i_payload);
    return output_.size();
  }

 private:
  int width_;
  int height_;
  bool rps_;
  x264_t* encoder_ = nullptr;
  x264_picture_t in_{};
  int64_t pts_ = 0;
  int id_ = 0;
  std::string output_;

 public:
  int64_t frames = 0;
  int64_t bytes = 0;
};

void Run(int width, int height, bool rps) {
  const auto frames = MakeFrames(width, height, SmokeOr(30, 2));
  auto receiver = std::make_shared<Receiver>();
  auto codec = std::make_shared<ZoCSoftwareVideoCodec>([](uint32_t) {});
  receiver->codec = codec.get();
  receiver->rps = rps;
  codec->setListener(receiver);
  if (codec->start(Record(width, height, rps)) != 0) {
    std::printf("ERROR OCCURRED: the codec did not start\n");
    return;
  }
  DirectX264 direct(width, height, rps);
  size_t next_ours = 0, next_direct = 0;
  uint64_t pts = 0;
  const auto push = [&](const std::vector<uint8_t>& f) {
    const size_t luma = static_cast<size_t>(width) * height;
    codec->pushFrame(f.data(), width, f.data() + luma, width / 2, f.data() + luma + luma / 4, width / 2, width,
                     height, pts += 34, 0);
  };
  // Past the IDR and I frames of the RPS start, into steady P frames.
  for (int i = 0; i < SmokeOr(20, 2); ++i) {
    const int64_t target = receiver->delivered + 1;
    push(frames[next_ours++ % frames.size()]);
    receiver->WaitFor(target);
  }
  for (int i = 0; i < SmokeOr(20, 2); ++i) direct.Encode(frames[next_direct++ % frames.size()]);

  char name[96];
  std::snprintf(name, sizeof name, "%dx%d RPS %s, ns/frame", width, height, rps ? "on " : "off");
  const Ratio r = Compare(
      name, SmokeOr(7, 1), SmokeOr<int64_t>(40, 1),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          const int64_t target = receiver->delivered + 1;
          push(frames[next_ours++ % frames.size()]);
          receiver->WaitFor(target);
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) direct.Encode(frames[next_direct++ % frames.size()]);
      });
  std::printf("  fps: ours %.1f, x264 direct %.1f; rounds' ratios %.2f..%.2f; our intra frames %lld of %lld\n",
              1e9 / r.ours, 1e9 / r.reference, r.paired_min, r.paired_max, static_cast<long long>(receiver->intra),
              static_cast<long long>(receiver->delivered));
  std::printf("  bytes a frame: ours %lld, x264 direct %lld\n",
              static_cast<long long>(receiver->bytes / std::max<int64_t>(receiver->delivered, 1)),
              static_cast<long long>(direct.bytes / std::max<int64_t>(direct.frames, 1)));
  codec->stop();
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel::bench;
  std::printf("H.264 at %u fps, High, CRF with VBV at the size's bitrate, real time, superfast; "
              "RPS acknowledges every frame at once\n", kFps);
  for (bool rps : {false, true}) {
    Run(640, 360, rps);
    Run(1280, 720, rps);
  }
  return 0;
}
