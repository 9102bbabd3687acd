/*
 * Turns length-prefixed H.264 or HEVC samples into full-range NV12 pictures through FFmpeg's
 * libavcodec. Create opens the codec and stores the parameter sets; DecodeFrame rewrites a sample
 * to start codes, sends it under an input number and collects the pictures that are ready. That
 * number leads a picture back to its waiting frame, whose reference and times go to the callback.
 * The mutex guards the decoder state, while callbacks run on the calling thread after it is
 * unlocked. Invalidate takes the decoder away, after which DecodeFrame answers
 * kVTInvalidSessionErr.
 */
#include "platform/video/DecompressionSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <libyuv/convert_from.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

namespace zomirel::platform {

// A frame handed to the decoder and waiting for its picture. Named outside
// the file's anonymous namespace because the session's decoder holds a queue
// of them.
struct DecompressionPendingFrame {
  std::shared_ptr<void> ref;
  MediaTime pts;
  MediaTime duration;
};

namespace {

using PendingFrame = DecompressionPendingFrame;

// Shared by the whole process and read when a session is created, so switching it leaves open
// sessions as they are.
std::atomic<bool> g_hevc_supported{true};

// Frames that gave no picture after this many later inputs are answered as
// dropped: a low-delay decoder holds none back that long.
constexpr size_t kMaxPendingFrames = 16;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
// A remote SPS may claim any size: nothing past 8K is allocated.
constexpr int64_t kMaxDecodePixels = int64_t{8192} * 4320;

// An outcome collected under the lock and delivered after it; a null image reaches the callback
// with the dropped flag.
struct Answer {
  PendingFrame frame;
  int32_t status = 0;
  std::shared_ptr<PixelBuffer> image;
};

// Video range (Y 16..235, C 16..240) to full range.
struct RangeTables {
  std::array<uint8_t, 256> luma{};
  std::array<uint8_t, 256> chroma{};
  RangeTables() {
    for (int v = 0; v < 256; ++v) {
      // Stretches 219 luma steps to 255: 16 gives 0, 126 gives 110 * 255 / 219 = 128 and 235 gives
      // 255. Codes outside the range overshoot (0 gives -18), so the clamp has to come before the
      // narrowing to a byte.
      luma[v] = static_cast<uint8_t>(std::clamp((v - 16) * 255 / 219, 0, 255));
      // Chroma is stretched around its neutral 128, which stays put: 240 gives 128 + 127 = 255 and
      // 16 gives 128 - 127 = 1.
      chroma[v] = static_cast<uint8_t>(std::clamp(128 + (v - 128) * 127 / 112, 0, 255));
    }
  }
};

const RangeTables& Tables() {
  static const RangeTables tables;
  return tables;
}

}  // namespace

// The FFmpeg state of one session. Its methods take no lock themselves; the session calls them
// with its mutex held.
struct DecompressionSession::Decoder {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> parameter_sets;  // Annex-B
  bool sent_parameter_sets = false;
  int nal_length_size = 4;
  int64_t next_input = 0;
  // Keyed by input number, so begin() is the frame that has waited longest; Receive and
  // AnswerStale rely on that order.
  std::map<int64_t, PendingFrame> pending;
  std::vector<uint8_t> annex_b;
  std::shared_ptr<PixelBufferPool> pool;

  // FFmpeg's free functions accept null pointers, so Create can drop a decoder that was only
  // partly allocated.
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }

  // Sends `bytes` as one packet numbered `input`; the bytes are copied into a
  // buffer with FFmpeg's zeroed padding behind them.
  int Send(const std::vector<uint8_t>& bytes, int64_t input) {
    if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return AVERROR(ENOMEM);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // The decoder passes a packet's pts on to its picture. With the input number there, Receive
    // finds the right frame even when two samples carry the same presentation time.
    packet->pts = input;
    packet->dts = input;
    const int sent = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    return sent;
  }

  std::shared_ptr<PixelBuffer> ToNv12(int32_t* status) {
    const bool eight_bit_420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
    // 4:2:0 has one chroma sample per 2 x 2 luma block; with odd sizes refused, the halved loops
    // below cover the picture exactly.
    if (!eight_bit_420 || frame->width <= 0 || frame->height <= 0 || (frame->width & 1) || (frame->height & 1)) {
      *status = kVTVideoDecoderUnsupportedDataFormatErr;
      return nullptr;
    }
    if (!pool || pool->width() != frame->width || pool->height() != frame->height) {
      pool = PixelBufferPool::Create(frame->width, frame->height, kPixelFormat_420YpCbCr8BiPlanarFullRange);
    }
    std::shared_ptr<PixelBuffer> image = pool ? pool->CreatePixelBuffer() : nullptr;
    if (!image) {
      *status = kVTAllocationFailedErr;
      return nullptr;
    }
    // Full range is signalled either by the older YUVJ format or by color_range beside plain
    // YUV420P. Anything else, an unspecified range included, is converted as video range.
    const bool full = frame->format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
    const RangeTables& t = Tables();
    image->Lock(0);
    uint8_t* y_plane = image->BaseAddressOfPlane(0);
    uint8_t* uv_plane = image->BaseAddressOfPlane(1);
    const size_t y_stride = image->BytesPerRowOfPlane(0);
    const size_t uv_stride = image->BytesPerRowOfPlane(1);
    const int w = frame->width;
    if (full) {
      libyuv::I420ToNV12(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                         frame->linesize[2], y_plane, static_cast<int>(y_stride), uv_plane, static_cast<int>(uv_stride),
                         w, frame->height);
      image->Unlock(0);
      *status = 0;
      return image;
    }
    for (int y = 0; y < frame->height; ++y) {
      const uint8_t* src = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
      uint8_t* dst = y_plane + y * y_stride;
      for (int x = 0; x < w; ++x) dst[x] = t.luma[src[x]];
    }
    for (int y = 0; y < frame->height / 2; ++y) {
      const uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
      const uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
      uint8_t* dst = uv_plane + y * uv_stride;
      // NV12 interleaves chroma as U then V: for w = 4 a row is u0 v0 u1 v1, as many bytes as a
      // luma row.
      for (int x = 0; x < w / 2; ++x) {
        dst[2 * x] = t.chroma[u[x]];
        dst[2 * x + 1] = t.chroma[v[x]];
      }
    }
    image->Unlock(0);
    *status = 0;
    return image;
  }

  // Takes every picture the decoder has ready.
  void Receive(std::vector<Answer>* answers) {
    for (;;) {
      // EAGAIN means the decoder wants more input, EOF that a drain has finished.
      const int got = avcodec_receive_frame(context, frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) {
        // A failure the decoder cannot tie to a frame: the oldest waiting one.
        if (pending.empty()) return;
        // Each error uses up one waiting frame, so repeated errors end the loop once none is left.
        answers->push_back(Answer{pending.begin()->second, kVTVideoDecoderBadDataErr, nullptr});
        pending.erase(pending.begin());
        continue;
      }
      const int64_t input = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
      auto it = pending.find(input);
      // A number that is no longer waiting belongs to a frame already answered; its late picture
      // is discarded so that the frame gets no second answer.
      if (it != pending.end()) {
        Answer answer{it->second, 0, nullptr};
        pending.erase(it);
        answer.image = ToNv12(&answer.status);
        answers->push_back(std::move(answer));
      }
      av_frame_unref(frame);
    }
  }

  void AnswerStale(std::vector<Answer>* answers) {
    while (pending.size() > kMaxPendingFrames) {
      answers->push_back(Answer{pending.begin()->second, kVTVideoDecoderBadDataErr, nullptr});
      pending.erase(pending.begin());
    }
  }
};

bool DecompressionSession::IsHardwareDecodeSupported(uint32_t codec_type) {
  return codec_type == kVideoCodecType_H264 || (codec_type == kVideoCodecType_HEVC && g_hevc_supported.load());
}

void DecompressionSession::SetHevcSupportedForTesting(bool supported) { g_hevc_supported.store(supported); }

int32_t DecompressionSession::Create(const std::shared_ptr<FormatDescription>& format,
                                     const MediaDictionary& destination_attributes, DecompressionOutputCallback callback,
                                     std::shared_ptr<DecompressionSession>* out) {
  if (out == nullptr || !format || !callback || format->IsImage()) return kVTParameterErr;
  *out = nullptr;
  if (!IsHardwareDecodeSupported(format->codec_type())) return kVTCouldNotFindVideoDecoderErr;
  auto wanted = destination_attributes.find(kCVPixelBufferPixelFormatTypeKey);
  double pixel_format = 0;
  // A missing key is accepted; a key that is present must be a number naming the one format ToNv12
  // produces.
  if (wanted != destination_attributes.end() &&
      (!wanted->second.AsNumber(&pixel_format) ||
       static_cast<uint32_t>(pixel_format) != kPixelFormat_420YpCbCr8BiPlanarFullRange)) {
    return kVTPixelTransferNotSupportedErr;
  }
  const AVCodec* codec =
      avcodec_find_decoder(format->codec_type() == kVideoCodecType_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (codec == nullptr) return kVTCouldNotFindVideoDecoderErr;
  auto decoder = std::make_unique<Decoder>();
  decoder->context = avcodec_alloc_context3(codec);
  decoder->packet = av_packet_alloc();
  decoder->frame = av_frame_alloc();
  if (!decoder->context || !decoder->packet || !decoder->frame) return kVTAllocationFailedErr;
  // Frame threading would hold pictures back, so one thread is used together with the low-delay
  // flag.
  decoder->context->thread_count = 1;
  decoder->context->max_pixels = kMaxDecodePixels;
  decoder->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(decoder->context, codec, nullptr) < 0) return kVTCouldNotFindVideoDecoderErr;
  decoder->nal_length_size = format->nal_length_size();
  for (size_t i = 0; i < format->ParameterSetCount(); ++i) {
    const std::vector<uint8_t>* set = format->ParameterSetAtIndex(i);
    decoder->parameter_sets.insert(decoder->parameter_sets.end(), std::begin(kStartCode), std::end(kStartCode));
    decoder->parameter_sets.insert(decoder->parameter_sets.end(), set->begin(), set->end());
  }
  std::shared_ptr<DecompressionSession> session(new DecompressionSession());
  session->decoder_ = std::move(decoder);
  session->callback_ = std::move(callback);
  *out = std::move(session);
  return 0;
}

DecompressionSession::~DecompressionSession() = default;

// Decodes on the calling thread: the callbacks that are due, possibly for earlier frames too, run
// before it returns. A sample that is refused is reported by the return value alone and gets no
// callback.
int32_t DecompressionSession::DecodeFrame(const std::shared_ptr<SampleBuffer>& sample, uint32_t /*flags*/,
                                          std::shared_ptr<void> frame_ref, uint32_t* info_flags_out) {
  if (info_flags_out != nullptr) *info_flags_out = 0;
  std::vector<Answer> answers;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoder_) return kVTInvalidSessionErr;
    const std::shared_ptr<BlockBuffer>& block = sample ? sample->GetDataBuffer() : nullptr;
    if (!block || block->DataLength() == 0) return kVTParameterErr;
    Decoder& d = *decoder_;
    // Length prefixes back to start codes; a length past the end is bad data.
    d.annex_b.clear();
    const uint8_t* data = block->Data();
    const size_t size = block->DataLength();
    const size_t prefix = static_cast<size_t>(d.nal_length_size);
    for (size_t at = 0; at < size;) {
      if (size - at < prefix) return kVTVideoDecoderBadDataErr;
      size_t length = 0;
      // Big-endian: with a 4-byte prefix, 00 00 00 02 65 88 gives length 2 and is rewritten as 00
      // 00 00 01 65 88.
      for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data[at + i];
      at += prefix;
      if (length == 0 || length > size - at) return kVTVideoDecoderBadDataErr;
      d.annex_b.insert(d.annex_b.end(), std::begin(kStartCode), std::end(kStartCode));
      d.annex_b.insert(d.annex_b.end(), data + at, data + at + length);
      at += length;
    }
    // The decoder takes no packet without a picture: the parameter sets ride
    // in front of the first sample.
    if (!d.sent_parameter_sets) {
      d.annex_b.insert(d.annex_b.begin(), d.parameter_sets.begin(), d.parameter_sets.end());
      d.sent_parameter_sets = true;
    }
    const int64_t input = d.next_input++;
    if (d.Send(d.annex_b, input) < 0) {
      result = kVTVideoDecoderBadDataErr;
    } else {
      // Registered before Receive, which may already bring this frame's picture.
      d.pending[input] = PendingFrame{std::move(frame_ref), sample->GetPresentationTimeStamp(), sample->GetDuration()};
    }
    d.Receive(&answers);
    d.AnswerStale(&answers);
  }
  // Outside the lock: the receiver may release the session from its callback.
  for (const Answer& a : answers) {
    callback_(a.frame.ref, a.status, a.image ? 0 : kVTDecodeInfo_FrameDropped, a.image, a.frame.pts, a.frame.duration);
  }
  return result;
}

// The null packet tells FFmpeg that input has ended, which brings out the pictures it still holds.
// Frames left without one are then answered as failed, so none stays waiting.
void DecompressionSession::WaitForAsynchronousFrames() {
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decoder_) return;
    Decoder& d = *decoder_;
    if (avcodec_send_packet(d.context, nullptr) >= 0) d.Receive(&answers);
    // A drained decoder takes no further packets until it is flushed; this lets DecodeFrame go on
    // with the same session.
    avcodec_flush_buffers(d.context);
    for (auto& [input, frame] : d.pending) answers.push_back(Answer{std::move(frame), kVTVideoDecoderBadDataErr, nullptr});
    d.pending.clear();
  }
  for (const Answer& a : answers) {
    callback_(a.frame.ref, a.status, a.image ? 0 : kVTDecodeInfo_FrameDropped, a.image, a.frame.pts, a.frame.duration);
  }
}

void DecompressionSession::Invalidate() {
  // Declared before the lock and so destroyed after the unlock: the codec is freed without keeping
  // other callers waiting on the mutex.
  std::unique_ptr<Decoder> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  gone = std::move(decoder_);
}

}  // namespace zomirel::platform
