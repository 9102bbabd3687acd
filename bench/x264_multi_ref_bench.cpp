// The project's x264 with its multi-reference mode on (acknowledgements two
// frames late, unacknowledged references allowed on three frames of four,
// the reference SEI) beside the same source built without the extension,
// on the same frames with the same settings: superfast, one thread, no
// B-frames, 16 references, VBV. Encode time per frame at 640x360 and
// 1280x720, min/median/max over alternating rounds; bits per frame and PSNR
// of both. The mode predicts each frame from one chosen reference, so the
// stock build also runs with one reference, the like-for-like cost of the
// extension. Debian's libx264 through libavcodec runs too, for orientation
// only (its build and defaults differ). The goal is ours within 1.1x.
// One more line sets ours with the long-term slot count changed every ten
// frames (11, 7, 9 slots in turn) beside ours with it fixed: the change
// should cost nothing measurable per frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <qumo_x264/qumo_x264.h>

#include "bench/RatioBench.h"
#include "tests/x264/StockX264Encoder.h"
#include "tests/x264/X264TestRun.h"

namespace zomirel::bench {
namespace {

using test::X264EncodedFrame;
using test::X264RunSettings;

constexpr int kAckLag = 2;
constexpr int kSlotCounts[] = {11, 7, 9};

class MultiRefX264 {
 public:
  explicit MultiRefX264(const X264RunSettings& settings) : settings_(settings) {
    x264_param_t param;
    x264_param_default_preset(&param, settings.preset, "zerolatency");
    test::x264_run::Apply(settings, &param);
    x264_param_apply_profile(&param, "high");
    encoder_ = x264_encoder_open(&param);
    x264_multi_ref_param_t block{};
    block.SEIEnable = 1;
    block.iIframeSizeScale = 1.0f;
    block.iBitrateAdjust = 1;
    block.bMultiRefMode = 1;
    block.bVarietyRef = 1;
    block.iVarietyRefNumber = 1;
    block.max_long_term_size = 9;
    block.iLongtermInterval = 7;
    ok_ = encoder_ && x264_encoder_set_multi_ref_param(encoder_, block) == 0;
  }
  ~MultiRefX264() {
    if (encoder_) x264_encoder_close(encoder_);
  }
  bool ok() const { return ok_; }
  // Asks for the next of kSlotCounts every `frames` frames; 0 never.
  void ChangeSlotCountEvery(int frames) { change_every_ = frames; }

  bool Encode(const std::vector<uint8_t>& i420, X264EncodedFrame* out) {
    if (change_every_ > 0 && id_ > 0 && id_ % change_every_ == 0) {
      const int turn = id_ / change_every_ % static_cast<int>(std::size(kSlotCounts));
      x264_encoder_set_long_term_length(encoder_, kSlotCounts[turn], 7);
    }
    if (id_ >= kAckLag) x264_encoder_set_ref_frame_id(encoder_, id_ - kAckLag);
    x264_encoder_allow_unacked_ref(encoder_, id_ % 4 != 3);
    x264_picture_t in, pic_out;
    x264_picture_init(&in);
    test::x264_run::Fill(i420, settings_.width, settings_.height, id_, id_ == 0 ? X264_TYPE_IDR : X264_TYPE_P, &in);
    in.i_frame_id = id_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(encoder_, &nals, &count, &in, &pic_out) <= 0) return false;
    test::x264_run::Collect(nals, count, pic_out, settings_.width, settings_.height, out);
    return true;
  }

 private:
  X264RunSettings settings_;
  x264_t* encoder_ = nullptr;
  bool ok_ = false;
  int id_ = 0;
  int change_every_ = 0;
};

// Debian's libx264 through libavcodec with the nearest settings it takes.
class LibavcodecX264 {
 public:
  explicit LibavcodecX264(const X264RunSettings& s) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return;
    context_ = avcodec_alloc_context3(codec);
    context_->width = s.width;
    context_->height = s.height;
    context_->time_base = AVRational{1, s.fps};
    context_->framerate = AVRational{s.fps, 1};
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->bit_rate = int64_t{s.bitrate_kbps} * 1000;
    context_->rc_max_rate = context_->bit_rate;
    context_->rc_buffer_size = static_cast<int>(context_->bit_rate);
    context_->refs = s.refs;
    context_->max_b_frames = 0;
    context_->thread_count = 1;
    context_->gop_size = 1 << 30;
    av_opt_set(context_->priv_data, "preset", s.preset, 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      avcodec_free_context(&context_);
      return;
    }
    frame_ = av_frame_alloc();
    frame_->width = s.width;
    frame_->height = s.height;
    frame_->format = AV_PIX_FMT_YUV420P;
    packet_ = av_packet_alloc();
  }
  ~LibavcodecX264() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return context_ != nullptr; }
  size_t Encode(const std::vector<uint8_t>& i420) {
    const size_t luma = static_cast<size_t>(context_->width) * context_->height;
    frame_->data[0] = const_cast<uint8_t*>(i420.data());
    frame_->data[1] = const_cast<uint8_t*>(i420.data() + luma);
    frame_->data[2] = const_cast<uint8_t*>(i420.data() + luma + luma / 4);
    frame_->linesize[0] = context_->width;
    frame_->linesize[1] = frame_->linesize[2] = context_->width / 2;
    frame_->pts = pts_++;
    size_t bytes = 0;
    if (avcodec_send_frame(context_, frame_) < 0) return 0;
    while (avcodec_receive_packet(context_, packet_) == 0) {
      bytes += static_cast<size_t>(packet_->size);
      av_packet_unref(packet_);
    }
    return bytes;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
};

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sse = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sse += d * d;
  }
  return sse == 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sse);
}

struct Quality {
  double bits_per_frame = 0;
  double psnr = 0;
};

template <typename EncodeFn>
Quality Measure(const std::vector<std::vector<uint8_t>>& frames, EncodeFn encode) {
  Quality q;
  X264EncodedFrame out;
  for (const auto& frame : frames) {
    if (!encode(frame, &out)) return {};
    q.bits_per_frame += 8.0 * static_cast<double>(out.bytes.size());
    q.psnr += Psnr(frame, out.recon);
  }
  q.bits_per_frame /= static_cast<double>(frames.size());
  q.psnr /= static_cast<double>(frames.size());
  return q;
}

// Frame by frame in turns (the order swapped each frame), per-round sums set
// side by side: the slot-count change is far smaller than the noise of a
// shared machine, which rounds of whole runs would let through unpaired.
Ratio CompareFrameByFrame(const char* name, int rounds, int frames, const std::function<void(int)>& ours,
                          const std::function<void(int)>& reference) {
  rounds = SmokeOr(rounds, 1);
  // A fresh encoder's first frames (the IDR, the slots filling) are not
  // what is measured.
  for (int i = 0; i < frames; ++i) {
    ours(i);
    reference(i);
  }
  std::vector<double> a, b, pairs;
  for (int round = 0; round < rounds; ++round) {
    double ours_ns = 0, reference_ns = 0;
    for (int i = 0; i < frames; ++i) {
      const bool ours_first = (i + round) % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool run_ours = (side == 0) == ours_first;
        const auto start = std::chrono::steady_clock::now();
        run_ours ? ours(i) : reference(i);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        (run_ours ? ours_ns : reference_ns) += ns;
      }
    }
    a.push_back(ours_ns / frames);
    b.push_back(reference_ns / frames);
    pairs.push_back(a.back() / b.back());
  }
  Ratio r{Median(a), Median(b), Median(pairs), *std::min_element(pairs.begin(), pairs.end()),
          *std::max_element(pairs.begin(), pairs.end())};
  PrintRatio(name, r);
  return r;
}

bool RunSize(int width, int height, int bitrate_kbps) {
  X264RunSettings settings;
  settings.width = width;
  settings.height = height;
  settings.fps = 15;
  settings.bitrate_kbps = bitrate_kbps;
  settings.refs = 16;
  X264RunSettings one_ref = settings;
  one_ref.refs = 1;
  const int count = SmokeOr(60, 2);
  std::vector<std::vector<uint8_t>> frames;
  for (int n = 0; n < count; ++n) frames.push_back(test::MakeTestPicture(width, height, n));

  std::printf("\n%dx%d, %d kbps, superfast, one thread, 16 references, %d frames per round\n", width, height,
              bitrate_kbps, count);
  // Quality: a fresh encoder per side over the same frames.
  {
    MultiRefX264 ours(settings);
    auto stock = test::StockX264Encoder::Open(settings);
    auto stock_one = test::StockX264Encoder::Open(one_ref);
    if (!ours.ok() || !stock || !stock_one) {
      std::printf("ERROR OCCURRED: an encoder did not open\n");
      return false;
    }
    int64_t pts = 0, pts_one = 0;
    const Quality a = Measure(frames, [&](const auto& f, X264EncodedFrame* o) { return ours.Encode(f, o); });
    const Quality b = Measure(frames, [&](const auto& f, X264EncodedFrame* o) { return stock->Encode(f, pts++, 0, o); });
    const Quality c =
        Measure(frames, [&](const auto& f, X264EncodedFrame* o) { return stock_one->Encode(f, pts_one++, 0, o); });
    std::printf("  bits/frame: ours %.0f, stock %.0f (%.3fx), stock with 1 reference %.0f\n", a.bits_per_frame,
                b.bits_per_frame, a.bits_per_frame / b.bits_per_frame, c.bits_per_frame);
    std::printf("  PSNR: ours %.2f dB, stock %.2f dB, stock with 1 reference %.2f dB\n", a.psnr, b.psnr, c.psnr);
  }

  // Time: alternating rounds, each side continuing its own encoder.
  MultiRefX264 ours(settings);
  auto stock = test::StockX264Encoder::Open(settings);
  auto stock_one = test::StockX264Encoder::Open(one_ref);
  LibavcodecX264 debian(settings);
  int64_t stock_pts = 0, stock_one_pts = 0;
  X264EncodedFrame out;
  auto run_ours = [&](int64_t ops) {
    for (int64_t i = 0; i < ops; ++i) ours.Encode(frames[static_cast<size_t>(i) % frames.size()], &out);
  };
  auto run_stock = [&](int64_t ops) {
    for (int64_t i = 0; i < ops; ++i) stock->Encode(frames[static_cast<size_t>(i) % frames.size()], stock_pts++, 0, &out);
  };
  auto run_stock_one = [&](int64_t ops) {
    for (int64_t i = 0; i < ops; ++i) {
      stock_one->Encode(frames[static_cast<size_t>(i) % frames.size()], stock_one_pts++, 0, &out);
    }
  };
  const Ratio r = Compare("encode, stock with 16 references (ns/frame)", SmokeOr(9, 1), count, run_ours, run_stock);
  std::printf("  encode ms/frame (median): ours %.3f, stock %.3f   ratio min %.3f median %.3f max %.3f\n",
              r.ours / 1e6, r.reference / 1e6, r.paired_min, r.ratio(), r.paired_max);
  const Ratio r1 = Compare("encode, stock with 1 reference (ns/frame)", SmokeOr(9, 1), count, run_ours, run_stock_one);
  std::printf("  encode ms/frame (median): ours %.3f, stock %.3f   ratio min %.3f median %.3f max %.3f\n",
              r1.ours / 1e6, r1.reference / 1e6, r1.paired_min, r1.ratio(), r1.paired_max);
  MultiRefX264 changing(settings);
  changing.ChangeSlotCountEvery(SmokeOr(10, 1));
  const Ratio rc = CompareFrameByFrame(
      "encode, slot count changed every 10 frames vs fixed (ns/frame)", 9, count,
      [&](int i) { changing.Encode(frames[static_cast<size_t>(i) % frames.size()], &out); },
      [&](int i) { ours.Encode(frames[static_cast<size_t>(i) % frames.size()], &out); });
  std::printf("  slot-count changes: ms/frame (median) changing %.3f, fixed %.3f   ratio min %.3f median %.3f max %.3f\n",
              rc.ours / 1e6, rc.reference / 1e6, rc.paired_min, rc.ratio(), rc.paired_max);
  if (debian.ok()) {
    const double ns = NanosPerOp(
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) debian.Encode(frames[static_cast<size_t>(i) % frames.size()]);
        },
        count);
    std::printf("  Debian libx264 through libavcodec (orientation only): %.3f ms/frame\n", ns / 1e6);
  }
  return true;
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel::bench;
  av_log_set_level(AV_LOG_ERROR);
  bool ok = RunSize(640, 360, 600);
  ok = RunSize(1280, 720, 1500) && ok;
  return ok ? 0 : 1;
}
