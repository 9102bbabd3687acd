// Encoding runs shared by the project's x264 and the stock build of the same
// source (StockX264Encoder): the same settings, pictures and output on both
// sides. The helpers are templates over x264's types, with internal linkage,
// because the two builds' headers declare those types differently and a
// source file includes only one of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace zomirel::test {

struct X264RunSettings {
  int width = 176;
  int height = 144;
  int fps = 15;
  int bitrate_kbps = 200;
  int refs = 16;
  const char* preset = "superfast";
};

struct X264EncodedFrame {
  std::vector<uint8_t> bytes;  // Annex B, every unit of the frame
  std::vector<uint8_t> recon;  // the encoder's reconstruction, I420
  int type = 0;                // X264_TYPE_*
  bool keyframe = false;
};

// A picture with moving texture, I420; frames of one index are equal.
std::vector<uint8_t> MakeTestPicture(int width, int height, int index);

// PSNR in dB of two pictures of equal size, 1000 when they are equal and 0
// when their sizes differ.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

namespace x264_run {

// Real-time settings: one thread, no B-frames, no look-ahead, VBV at the
// bitrate, an infinite keyframe interval, Annex B with headers repeated.
template <typename Param>
[[maybe_unused]] static void Apply(const X264RunSettings& s, Param* p) {
  p->i_width = s.width;
  p->i_height = s.height;
  p->i_fps_num = static_cast<uint32_t>(s.fps);
  p->i_fps_den = 1;
  p->i_timebase_num = 1;
  p->i_timebase_den = static_cast<uint32_t>(s.fps);
  p->i_threads = 1;
  p->i_lookahead_threads = 1;
  p->b_sliced_threads = 0;
  p->i_bframe = 0;
  p->rc.i_lookahead = 0;
  p->i_sync_lookahead = 0;
  p->i_frame_reference = s.refs;
  p->i_keyint_max = 1 << 30;  // X264_KEYINT_MAX_INFINITE
  p->rc.i_rc_method = 2;       // X264_RC_ABR
  p->rc.i_bitrate = s.bitrate_kbps;
  p->rc.i_vbv_max_bitrate = s.bitrate_kbps;
  p->rc.i_vbv_buffer_size = s.bitrate_kbps;
  p->b_repeat_headers = 1;
  p->b_annexb = 1;
  p->i_log_level = -1;  // X264_LOG_NONE
}

template <typename Picture>
[[maybe_unused]] static void Fill(const std::vector<uint8_t>& i420, int width, int height, int64_t pts, int type,
                                  Picture* pic) {
  pic->img.i_csp = 0x0002;  // X264_CSP_I420
  pic->img.i_plane = 3;
  const size_t luma = static_cast<size_t>(width) * height;
  pic->img.plane[0] = const_cast<uint8_t*>(i420.data());
  pic->img.plane[1] = const_cast<uint8_t*>(i420.data() + luma);
  pic->img.plane[2] = const_cast<uint8_t*>(i420.data() + luma + luma / 4);
  pic->img.i_stride[0] = width;
  pic->img.i_stride[1] = pic->img.i_stride[2] = width / 2;
  pic->i_pts = pts;
  pic->i_type = type;
}

// The units of one encode call and the reconstruction x264 hands back (NV12
// in its own strides), as I420.
template <typename Nal, typename Picture>
[[maybe_unused]] static void Collect(const Nal* nals, int count, const Picture& out, int width, int height,
                                     X264EncodedFrame* frame) {
  frame->bytes.clear();
  for (int i = 0; i < count; ++i) {
    frame->bytes.insert(frame->bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  frame->type = out.i_type;
  frame->keyframe = out.b_keyframe != 0;
  const size_t luma = static_cast<size_t>(width) * height;
  frame->recon.assign(luma + luma / 2, 0);
  for (int y = 0; y < height; ++y) {
    std::memcpy(frame->recon.data() + static_cast<size_t>(y) * width, out.img.plane[0] + y * out.img.i_stride[0],
                static_cast<size_t>(width));
  }
  uint8_t* u = frame->recon.data() + luma;
  uint8_t* v = u + luma / 4;
  for (int y = 0; y < height / 2; ++y) {
    const uint8_t* row = out.img.plane[1] + y * out.img.i_stride[1];
    for (int x = 0; x < width / 2; ++x) {
      u[y * (width / 2) + x] = row[2 * x];
      v[y * (width / 2) + x] = row[2 * x + 1];
    }
  }
}

}  // namespace x264_run

}  // namespace zomirel::test
