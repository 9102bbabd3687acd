// The compression session over the project's x264. Frames are encoded on the
// session's own serial queue; x264 copies each picture while encoding it, so
// the pixel buffer is locked only for that call.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <qumo_x264/qumo_x264.h>

#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"
#include "platform/video/CompressionSession.h"
#include "platform/video/X264Settings.h"

namespace zomirel::platform {

namespace {

// Frames a caller may have queued before EncodeFrame waits, as the
// platform's session pushes back on a producer that runs ahead.
constexpr int kMaxQueuedFrames = 3;
constexpr int64_t kMicrosPerSecond = 1000000;

bool IsNv12(uint32_t format) {
  return format == kPixelFormat_420YpCbCr8BiPlanarFullRange || format == kPixelFormat_420YpCbCr8BiPlanarVideoRange;
}
bool IsI420(uint32_t format) {
  return format == kPixelFormat_420YpCbCr8PlanarFullRange || format == kPixelFormat_420YpCbCr8Planar;
}
bool IsRgb32(uint32_t format) { return format == kPixelFormat_32BGRA || format == kPixelFormat_32ARGB; }
// RGB input counts as video range here because Rgb32ToI420 writes video-range samples. RGB frames
// and video-range YUV frames can therefore share one open encoder, while a full-range frame makes
// PrepareEncoder open another.
bool IsFullRange(uint32_t format) {
  return format == kPixelFormat_420YpCbCr8BiPlanarFullRange || format == kPixelFormat_420YpCbCr8PlanarFullRange;
}

// BT.601 video range, chroma averaged over each 2 x 2 block.
void Rgb32ToI420(const uint8_t* src, size_t stride, bool bgra, int width, int height, std::vector<uint8_t>* out) {
  const size_t y_size = static_cast<size_t>(width) * height;
  // A 2 x 2 block of pixels shares one sample in each chroma plane. At 640 x 360 luma takes 230400
  // bytes and each chroma plane 57600, so V starts at byte 288000. The session factory admits only
  // even sizes, so the divisions leave nothing over.
  const size_t c_size = y_size / 4;
  out->resize(y_size + 2 * c_size);
  uint8_t* y_plane = out->data();
  uint8_t* u_plane = y_plane + y_size;
  uint8_t* v_plane = u_plane + c_size;
  // Byte offsets inside a pixel: BGRA keeps red at 2 and blue at 0, while ARGB starts with alpha
  // and keeps red at 1 and blue at 3.
  const int r_at = bgra ? 2 : 1, g_at = bgra ? 1 : 2, b_at = bgra ? 0 : 3;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + y * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + x * 4;
      // The added 128 rounds the division by 256. White gives (220 * 255 + 128) >> 8 = 219, plus
      // 16 is 235; black gives 16, so the result stays within video range and the cast cannot
      // wrap.
      y_plane[y * width + x] = static_cast<uint8_t>(((66 * p[r_at] + 129 * p[g_at] + 25 * p[b_at] + 128) >> 8) + 16);
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      int r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = src + (2 * y + dy) * stride + (2 * x + dx) * 4;
          r += p[r_at];
          g += p[g_at];
          b += p[b_at];
        }
      }
      r /= 4, g /= 4, b /= 4;
      // The weights of each chroma line add up to zero, so a grey pixel lands exactly on 128. Pure
      // blue gives (112 * 255 + 128) >> 8 = 112 and a U of 240.
      u_plane[y * (width / 2) + x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      v_plane[y * (width / 2) + x] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

// Callers' threads check a frame and queue it; one serial queue owns x264 and runs EncodeOnQueue,
// PrepareEncoder and EncodeAndDeliver, which calls back. Settings cross over under mutex_, and the
// queue picks them up before the next frame. Calls that need encoder or pass state run on the
// queue with Sync, so they take their turn behind frames already queued.
class X264CompressionSession final : public CompressionSession {
 public:
  X264CompressionSession(int width, int height, CompressionOutputCallback callback)
      : width_(width), height_(height), callback_(std::move(callback)) {}

  // Kept out of the constructor so that the factory can return an error when no queue can be made.
  // It must succeed before any frame is queued.
  bool Start() {
    queue_ = DispatchQueue::CreateSerial("com.qumo.compression.session");
    return queue_ != nullptr;
  }

  ~X264CompressionSession() override {
    Invalidate();
    // Queued tasks hold a bare this, so the session gives up its queue here, before the members
    // those tasks use are destroyed.
    queue_.reset();
  }

  // Works on a copy and stores it only when every property was accepted, so a refusal leaves the
  // settings as they were. The queue reads them when a frame's turn comes, so frames already
  // waiting are encoded with the new values too.
  int32_t SetProperties(const MediaDictionary& properties) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (invalid_) return kVTInvalidSessionErr;
    X264Settings next = settings_;
    for (const auto& [key, value] : properties) {
      if (!next.Apply(key, value)) {
        PLATFORM_LOGE("compression session: property %s refused", key.c_str());
        return kVTPropertyNotSupportedErr;
      }
    }
    settings_ = next;
    settings_changed_ = true;
    return 0;
  }

  int32_t CopySupportedPropertyDictionary(MediaDictionary* out) override {
    if (!out) return kVTParameterErr;
    out->clear();
    for (const auto& key : X264Settings::SupportedKeys()) (*out)[key] = MediaDictionary{};
    return 0;
  }

  // Tries the settings out by filling parameters that are then dropped. x264 cannot be opened yet,
  // because the colour range depends on the pixel format of the first frame.
  int32_t PrepareToEncodeFrames() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (invalid_) return kVTInvalidSessionErr;
    x264_param_t param;
    return settings_.Fill(width_, height_, &param) ? 0 : kVTParameterErr;
  }

  // Argument, format and size errors are returned at once and reach no callback. A frame that is
  // accepted has its later encoding errors reported through the callback instead.
  int32_t EncodeFrame(const std::shared_ptr<PixelBuffer>& image, MediaTime presentation_time, MediaTime duration,
                      const MediaDictionary* frame_properties, int64_t source_frame_refcon,
                      uint32_t* info_flags_out) override {
    if (info_flags_out) *info_flags_out = kVTEncodeInfo_Asynchronous;
    if (!image || !presentation_time.IsValid() || presentation_time.IsIndefinite()) return kVTParameterErr;
    const uint32_t format = image->format();
    if (!IsNv12(format) && !IsI420(format) && !IsRgb32(format)) {
      PLATFORM_LOGE("compression session: pixel format 0x%08x cannot be encoded", format);
      return kVTPixelTransferNotSupportedErr;
    }
    if (image->width() != width_ || image->height() != height_) {
      PLATFORM_LOGE("compression session: frame %dx%d for a %dx%d session", image->width(), image->height(), width_,
                    height_);
      return kVTPixelTransferNotSupportedErr;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (invalid_) return kVTInvalidSessionErr;
      // Properties passed with a frame are merged into the session's settings, all or none, and
      // stay in force for the frames after it.
      if (frame_properties) {
        X264Settings next = settings_;
        for (const auto& [key, value] : *frame_properties) {
          if (!next.Apply(key, value)) return kVTPropertyNotSupportedErr;
        }
        settings_ = next;
        settings_changed_ = true;
      }
      // A caller on the session's queue, such as the output callback, must not wait: the slot it
      // waits for is released by that same queue, which would then never move on.
      if (!queue_->IsCurrent()) {
        room_.wait(lock, [this] { return invalid_ || queued_ < kMaxQueuedFrames; });
        if (invalid_) return kVTInvalidSessionErr;
      }
      // Counts the frame being encoded as well as those waiting, since the task lowers it only
      // after EncodeOnQueue returns. With three counted, a fourth caller waits until one finishes
      // or the session is invalidated.
      ++queued_;
    }
    Frame frame{image, presentation_time, duration, source_frame_refcon};
    queue_->Async([this, frame] {
      EncodeOnQueue(frame);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --queued_;
      }
      room_.notify_all();
    });
    return 0;
  }

  int32_t CompleteFrames() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (invalid_) return kVTInvalidSessionErr;
    }
    int32_t status = 0;
    // The queue is serial, so this block runs after every frame queued before it. What is left
    // then is only what x264 itself holds back, and each null picture draws out more of it.
    queue_->Sync([this, &status] {
      if (!encoder_ || invalid_) return;
      // Read before the loop, which brings the count down to zero. With nothing held back the
      // encoder stays open and the key-frame interval runs on across the call.
      const bool delayed = x264_encoder_delayed_frames(encoder_) > 0;
      while (!invalid_ && encoder_ && x264_encoder_delayed_frames(encoder_) > 0) {
        if (!EncodeAndDeliver(nullptr)) {
          status = kVTVideoEncoderMalfunctionErr;
          break;
        }
      }
      // x264 treats a flush as the end of its stream; the next frame opens a
      // new one (which starts with a key frame).
      if (delayed) CloseEncoder();
    });
    return status;
  }

  void Invalidate() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (invalid_) return;
      // Set under the mutex so that a producer in EncodeFrame cannot miss it between testing its
      // condition and going to sleep.
      invalid_ = true;
    }
    room_.notify_all();
    // There is no queue when Start failed and the half-made session is being destroyed.
    if (!queue_) return;
    // From the output callback the encoder is still in use: the task that
    // called back closes it when the callback returns.
    if (queue_->IsCurrent()) return;
    // Waits its turn behind the tasks already queued. Those that start after invalid_ was set
    // return without encoding or calling back.
    queue_->Sync([this] { CloseEncoder(); });
  }

  int32_t BeginPass(uint32_t /*flags*/) override {
    if (invalid_) return kVTInvalidSessionErr;
    std::string storage;
    {
      // The settings belong to the mutex and the pass state to the queue, so the path is copied
      // here and handed over inside the block.
      std::lock_guard<std::mutex> lock(mutex_);
      storage = settings_.multipass_storage;
    }
    if (storage.empty()) return kVTParameterErr;
    int32_t status = 0;
    queue_->Sync([&] {
      // Refuses to nest passes, and refuses another once a pass has ended without asking for more.
      // The first pass is always allowed.
      if (pass_ != 0 || (passes_ended_ > 0 && !further_pass_)) {
        status = kVTParameterErr;
        return;
      }
      // x264 reads or writes its statistics from open to close, so every pass
      // opens it afresh.
      CloseEncoder();
      pass_ = passes_ended_ == 0 ? 1 : 2;
      stats_path_ = storage;
      pass_frames_ = 0;
      if (pass_ == 1) {
        // Start and end begin at opposite extremes so that the first frame replaces both. The
        // second pass keeps the values of the first.
        clip_start_us_ = INT64_MAX;
        clip_end_us_ = INT64_MIN;
      }
    });
    // Checked again because another thread may have invalidated the session while this one waited
    // for the queue.
    return invalid_ ? kVTInvalidSessionErr : status;
  }

  int32_t EndPass(bool* further_pass_requested) override {
    if (further_pass_requested) *further_pass_requested = false;
    if (invalid_) return kVTInvalidSessionErr;
    int32_t status = 0;
    queue_->Sync([&] {
      if (pass_ == 0) {
        status = kVTParameterErr;
        return;
      }
      while (!invalid_ && encoder_ && x264_encoder_delayed_frames(encoder_) > 0) {
        if (!EncodeAndDeliver(nullptr)) {
          status = kVTVideoEncoderMalfunctionErr;
          break;
        }
      }
      // Closing x264 is what puts its statistics file in place.
      CloseEncoder();
      // Only a first pass that was flushed without error and held at least one frame leads to
      // another. After an empty first pass BeginPass refuses, since a pass has ended and none was
      // asked for.
      further_pass_ = status == 0 && pass_ == 1 && pass_frames_ > 0;
      pass_ = 0;
      ++passes_ended_;
    });
    if (invalid_) return kVTInvalidSessionErr;
    if (further_pass_requested) *further_pass_requested = status == 0 && further_pass_;
    return status;
  }

  int32_t GetTimeRangesForNextPass(std::vector<MediaTimeRange>* ranges) override {
    if (!ranges) return kVTParameterErr;
    ranges->clear();
    if (invalid_) return kVTInvalidSessionErr;
    int32_t status = 0;
    queue_->Sync([&] {
      if (pass_ != 0 || !further_pass_) {
        status = kVTParameterErr;
        return;
      }
      // The second pass runs over the whole clip: x264's statistics need
      // every frame of it again.
      ranges->push_back({MediaTime::Make(clip_start_us_, kMicrosPerSecond),
                         MediaTime::Make(clip_end_us_ - clip_start_us_, kMicrosPerSecond)});
    });
    return status;
  }

 private:
  // What travels with a frame from EncodeFrame to its callback. The shared pointer keeps the
  // pixels alive while the frame waits in the queue.
  struct Frame {
    std::shared_ptr<PixelBuffer> image;
    MediaTime pts;
    MediaTime duration;
    int64_t refcon = 0;
  };

  void EncodeOnQueue(const Frame& frame) {
    if (invalid_) return;
    if (!PrepareEncoder(frame.image->format())) {
      callback_(frame.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
      // The callback may have invalidated the session. Invalidate leaves the encoder open when
      // called on this queue, so it is closed here once the callback is back.
      if (invalid_) CloseEncoder();
      return;
    }
    x264_picture_t picture;
    x264_picture_init(&picture);
    std::vector<uint8_t> converted;
    PixelBuffer& image = *frame.image;
    if (image.Lock(kPixelBufferLock_ReadOnly) != 0) {
      callback_(frame.refcon, kVTPixelTransferNotSupportedErr, 0, nullptr);
      return;
    }
    const uint32_t format = image.format();
    if (IsRgb32(format)) {
      Rgb32ToI420(image.BaseAddressOfPlane(0), image.BytesPerRowOfPlane(0), format == kPixelFormat_32BGRA, width_,
                  height_, &converted);
      picture.img.i_csp = X264_CSP_I420;
      picture.img.i_plane = 3;
      picture.img.plane[0] = converted.data();
      // The planes are packed without row padding, in the layout Rgb32ToI420 writes. The vector
      // must outlive the encode call below, which reads from it.
      picture.img.plane[1] = converted.data() + width_ * height_;
      picture.img.plane[2] = picture.img.plane[1] + width_ * height_ / 4;
      picture.img.i_stride[0] = width_;
      picture.img.i_stride[1] = picture.img.i_stride[2] = width_ / 2;
    } else {
      picture.img.i_csp = IsNv12(format) ? X264_CSP_NV12 : X264_CSP_I420;
      picture.img.i_plane = static_cast<int>(image.PlaneCount());
      for (size_t i = 0; i < image.PlaneCount(); ++i) {
        picture.img.plane[i] = image.BaseAddressOfPlane(i);
        picture.img.i_stride[i] = static_cast<int>(image.BytesPerRowOfPlane(i));
      }
    }
    // The product is formed in 128 bits, as a large time value times a million can exceed 64. A
    // time of 1005/15000 becomes 67000; fractions of a microsecond are cut off, so 5/15000 becomes
    // 333.
    const int64_t pts_us = static_cast<int64_t>(
        static_cast<__int128>(frame.pts.value) * kMicrosPerSecond / frame.pts.timescale);
    picture.i_pts = pts_us;
    if (pass_ != 0) NoteFrameOfPass(pts_us, frame.duration);
    // x264 may hand frames back later and in another order, so the number goes along in opaque and
    // finds the frame's refcon and duration again. Numbers start at 1, so a null opaque matches no
    // entry.
    const uint64_t id = ++last_frame_id_;
    pending_[id] = frame;
    // The waiting entry needs only times and refcon. Dropping its image lets go of the pixel
    // buffer even when x264 holds the frame back for long.
    pending_[id].image.reset();
    picture.opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    const bool ok = EncodeAndDeliver(&picture);
    image.Unlock(kPixelBufferLock_ReadOnly);
    if (!ok && !invalid_) {
      pending_.erase(id);
      callback_(frame.refcon, kVTVideoEncoderMalfunctionErr, 0, nullptr);
    }
    if (invalid_) CloseEncoder();
  }

  // Opens x264 on the first frame (whose pixel format fixes the colour range)
  // and again after a structural change; rate and key-frame changes are
  // applied to the open encoder.
  bool PrepareEncoder(uint32_t format) {
    X264Settings settings;
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settings = settings_;
      changed = settings_changed_;
      settings_changed_ = false;
    }
    // Comes from the frame and not from a property, so it is set on the local copy before any
    // comparison with open_settings_.
    settings.full_range = IsFullRange(format);
    if (encoder_ && changed) {
      if (NeedsReopen(open_settings_, settings)) {
        CloseEncoder();
      } else {
        x264_param_t param;
        // Starting from the encoder's current parameters leaves everything not assigned below as
        // it was opened.
        x264_encoder_parameters(encoder_, &param);
        // The rate is given in thousandths so that fractions survive: 29.97 becomes 29970 / 1000.
        param.i_fps_num = static_cast<uint32_t>(std::llround(settings.Fps() * 1000));
        param.i_fps_den = 1000;
        param.i_keyint_max = settings.KeyframeInterval();
        // x264 counts in kilobits, so 800000 bits per second becomes 800. The lower bound of 1
        // keeps a rate under 1000 from becoming 0.
        param.rc.i_bitrate = static_cast<int>(std::max<int64_t>(1, settings.BitrateBps(width_, height_) / 1000));
        settings.Vbv(width_, height_, &param.rc.i_vbv_max_bitrate, &param.rc.i_vbv_buffer_size);
        if (x264_encoder_reconfig(encoder_, &param) < 0) {
          PLATFORM_LOGW("compression session: x264 kept its rate settings");
        }
        open_settings_ = settings;
      }
    }
    if (encoder_ && open_settings_.full_range != settings.full_range) CloseEncoder();
    if (encoder_) return true;
    x264_param_t param;
    if (!settings.Fill(width_, height_, &param)) return false;
    if (pass_ == 1) {
      param.rc.b_stat_write = 1;
      // The parameters take a bare pointer into stats_path_. BeginPass closes the encoder before
      // it assigns a new path, so the string does not change under an open one.
      param.rc.psz_stat_out = stats_path_.data();
    } else if (pass_ == 2) {
      param.rc.b_stat_read = 1;
      param.rc.psz_stat_in = stats_path_.data();
    }
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) {
      PLATFORM_LOGE("compression session: x264 refused to open %dx%d", width_, height_);
      return false;
    }
    open_settings_ = settings;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return false;
    FormatDescription::ParameterSets sets;
    for (int i = 0; i < count; ++i) {
      // Keeps only the sequence (7) and picture (8) parameter sets; x264 also returns an SEI unit
      // among its headers.
      if (nals[i].i_type != 7 && nals[i].i_type != 8) continue;
      // Each payload starts with its 4-byte length.
      sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    // Puts the sequence set before the picture set. The low five bits of the first byte are the
    // unit type, so 0x67 gives 7 and 0x68 gives 8.
    std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return (a[0] & 0x1f) < (b[0] & 0x1f); });
    format_ = FormatDescription::CreateFromH264ParameterSets(sets, 4);
    return format_ != nullptr;
  }

  void NoteFrameOfPass(int64_t pts_us, const MediaTime& duration) {
    ++pass_frames_;
    int64_t length_us = 0;
    if (duration.IsValid() && !duration.IsIndefinite() && duration.timescale > 0 && duration.value > 0) {
      length_us = static_cast<int64_t>(static_cast<__int128>(duration.value) * kMicrosPerSecond / duration.timescale);
    }
    // Also reached by a duration shorter than a microsecond, which was cut to 0. One frame at the
    // expected rate stands in: 66666 at 15 frames per second.
    if (length_us <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      length_us = static_cast<int64_t>(kMicrosPerSecond / settings_.Fps());
    }
    clip_start_us_ = std::min(clip_start_us_, pts_us);
    clip_end_us_ = std::max(clip_end_us_, pts_us + std::max<int64_t>(1, length_us));
  }

  // Lists the settings that the reconfiguration in PrepareEncoder does not carry over. A new
  // setting needs a place either here or there, or it will not reach an encoder that is already
  // open. The colour range is compared separately, for every frame.
  static bool NeedsReopen(const X264Settings& a, const X264Settings& b) {
    return a.real_time != b.real_time || a.temporal_compression != b.temporal_compression ||
           a.frame_reordering != b.frame_reordering || a.profile_level != b.profile_level ||
           a.entropy_mode != b.entropy_mode || a.max_frame_delay != b.max_frame_delay;
  }

  // Feeds one picture, or null to flush, and delivers at most one sample. The sample may belong to
  // an earlier frame than the picture passed in. False means x264 failed and nothing was
  // delivered; a picture merely held back counts as success.
  bool EncodeAndDeliver(x264_picture_t* picture) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, picture, &out);
    if (size < 0) return false;
    if (size == 0) return true;
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    for (int i = 0; i < count; ++i) {
      // Parameter sets travel in the format description and delimiters (9) are dropped, so the
      // sample holds the remaining units, each still behind its length.
      if (nals[i].i_type == 7 || nals[i].i_type == 8 || nals[i].i_type == 9) continue;
      bytes.insert(bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    const uint64_t id = reinterpret_cast<uintptr_t>(out.opaque);
    Frame frame;
    if (auto it = pending_.find(id); it != pending_.end()) {
      frame = it->second;
      pending_.erase(it);
    }
    SampleTimingInfo timing;
    timing.duration = frame.duration;
    timing.presentation_time = MediaTime::Make(out.i_pts, kMicrosPerSecond);
    timing.decode_time = MediaTime::Make(out.i_dts, kMicrosPerSecond);
    auto sample = SampleBuffer::CreateWithBlockBuffer(BlockBuffer::CreateOwning(std::move(bytes)), format_, timing);
    auto attachments = sample->GetSampleAttachmentsArray(true);
    (*attachments)[0][kSampleAttachmentKey_NotSync] = MediaValue(!out.b_keyframe);
    (*attachments)[0][kSampleAttachmentKey_DependsOnOthers] = MediaValue(!out.b_keyframe);
    // Runs on the session's queue with mutex_ free, so the callback may call EncodeFrame or
    // Invalidate.
    callback_(frame.refcon, 0, kVTEncodeInfo_Asynchronous, std::move(sample));
    return true;
  }

  // Discards the entries of frames x264 still holds. To have those delivered, flush first with
  // EncodeAndDeliver(nullptr), as CompleteFrames and EndPass do.
  void CloseEncoder() {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
    pending_.clear();
  }

  const int width_;
  const int height_;
  const CompressionOutputCallback callback_;

  // Guards settings_, settings_changed_ and queued_. It also covers the write of invalid_, which
  // is atomic because the queue's tasks read it without the lock.
  std::mutex mutex_;
  std::condition_variable room_;
  X264Settings settings_;
  bool settings_changed_ = false;
  int queued_ = 0;
  std::atomic<bool> invalid_{false};

  // The session queue's own.
  x264_t* encoder_ = nullptr;
  // The settings the encoder now runs with, against which PrepareEncoder judges whether a change
  // needs a new one.
  X264Settings open_settings_;
  std::shared_ptr<FormatDescription> format_;
  uint64_t last_frame_id_ = 0;
  std::map<uint64_t, Frame> pending_;
  // Passes: 0 outside one, 1 the first (writing statistics), 2 the next
  // (reading them). Within a pass x264 is opened once; frames after a
  // CompleteFrames would start its statistics again.
  int pass_ = 0;
  int passes_ended_ = 0;
  bool further_pass_ = false;
  std::string stats_path_;
  int64_t pass_frames_ = 0;
  int64_t clip_start_us_ = INT64_MAX;
  int64_t clip_end_us_ = INT64_MIN;

  std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace

int32_t CreateX264CompressionSession(int width, int height, uint32_t codec_type,
                                     const MediaDictionary& /*encoder_settings*/,
                                     CompressionOutputCallback callback, std::shared_ptr<CompressionSession>* out) {
  if (!out || !callback) return kVTParameterErr;
  // Cleared first, so a refused codec or size, or a failed start, leaves the caller with an empty
  // pointer.
  out->reset();
  if (codec_type != kVideoCodecType_H264) return kVTCouldNotFindVideoEncoderErr;
  // Both sides must be even because the chroma planes have half the width and half the height.
  if (width < 16 || height < 16 || (width & 1) || (height & 1)) return kVTParameterErr;
  auto session = std::make_shared<X264CompressionSession>(width, height, std::move(callback));
  if (!session->Start()) return kVTAllocationFailedErr;
  *out = std::move(session);
  return 0;
}

CompressionSessionFactory DefaultCompressionSessionFactory() { return CreateX264CompressionSession; }

}  // namespace zomirel::platform
