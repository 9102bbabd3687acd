// Compression sessions: frames in, compressed samples out through a callback
// on the session's own thread (never on the caller's, so never under a lock
// the caller holds while submitting). The default session encodes H.264 with
// the project's x264; tests install a session of their own through the
// factory a user of sessions takes.
//
// Properties and their meaning here (values as the platform gives them):
//   MaxKeyFrameInterval (frames), MaxKeyFrameIntervalDuration (seconds): the
//     key-frame distance is the smaller of the two.
//   RealTime: no look-ahead and no frame threads, so a frame comes out before
//     the next one goes in.
//   AllowTemporalCompression false: every frame a key frame.
//   AllowFrameReordering: B-frames.
//   ProfileLevel: "H264_Baseline_AutoLevel", "H264_Main_AutoLevel",
//     "H264_High_AutoLevel".
//   ExpectedFrameRate (frames per second), AverageBitRate (bits per second).
//   DataRateLimits [bytes, seconds]: the rate-control buffer. Sessions always
//     run with one so that bit-rate changes apply at once; without a limit it
//     is a loose one of twice the average rate over two seconds.
//   MaxFrameDelayCount: frames the session may hold back.
//   H264EntropyMode: "CAVLC" or "CABAC".
//   MultiPassStorage: the path of a MultiPassStorage; listed as supported, so
//     the session encodes in passes between BeginPass and EndPass (x264's
//     two-pass rate control: the first pass writes statistics, the next one
//     reads them). Ending a first pass that encoded frames asks for one more
//     pass over the whole clip; a second pass is the last.
// Samples are length-prefixed (4 bytes, big-endian); the parameter sets are in
// each sample's format description.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/video/MediaTypes.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::platform {

inline constexpr char kVTCompressionPropertyKey_MaxKeyFrameInterval[] = "MaxKeyFrameInterval";
inline constexpr char kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration[] = "MaxKeyFrameIntervalDuration";
inline constexpr char kVTCompressionPropertyKey_RealTime[] = "RealTime";
inline constexpr char kVTCompressionPropertyKey_AllowTemporalCompression[] = "AllowTemporalCompression";
inline constexpr char kVTCompressionPropertyKey_AllowFrameReordering[] = "AllowFrameReordering";
inline constexpr char kVTCompressionPropertyKey_ProfileLevel[] = "ProfileLevel";
inline constexpr char kVTCompressionPropertyKey_ExpectedFrameRate[] = "ExpectedFrameRate";
inline constexpr char kVTCompressionPropertyKey_AverageBitRate[] = "AverageBitRate";
inline constexpr char kVTCompressionPropertyKey_DataRateLimits[] = "DataRateLimits";
inline constexpr char kVTCompressionPropertyKey_MaxFrameDelayCount[] = "MaxFrameDelayCount";
inline constexpr char kVTCompressionPropertyKey_H264EntropyMode[] = "H264EntropyMode";
inline constexpr char kVTCompressionPropertyKey_MultiPassStorage[] = "MultiPassStorage";

inline constexpr char kVTProfileLevel_H264_Baseline_AutoLevel[] = "H264_Baseline_AutoLevel";
inline constexpr char kVTProfileLevel_H264_Main_AutoLevel[] = "H264_Main_AutoLevel";
inline constexpr char kVTProfileLevel_H264_High_AutoLevel[] = "H264_High_AutoLevel";
inline constexpr char kVTH264EntropyMode_CAVLC[] = "CAVLC";
inline constexpr char kVTH264EntropyMode_CABAC[] = "CABAC";

inline constexpr char kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder[] =
    "EnableHardwareAcceleratedVideoEncoder";

// Session results (0 success).
enum VTStatus : int32_t {
  kVTParameterErr = -12902,
  kVTInvalidSessionErr = -12903,
  kVTAllocationFailedErr = -12904,
  kVTPixelTransferNotSupportedErr = -12905,
  kVTCouldNotFindVideoEncoderErr = -12908,
  kVTPropertyNotSupportedErr = -12900,
  kVTVideoEncoderMalfunctionErr = -12912,
  kVTVideoEncoderNotAvailableNowErr = -12915,
};

// Info flags of an encoded frame.
inline constexpr uint32_t kVTEncodeInfo_Asynchronous = 1;
inline constexpr uint32_t kVTEncodeInfo_FrameDropped = 2;

// BeginPass flag: no pass follows this one.
inline constexpr uint32_t kVTCompressionSessionBeginFinalPass = 1;

// (frame's reference value, status, info flags, sample or null).
using CompressionOutputCallback =
    std::function<void(int64_t source_frame_refcon, int32_t status, uint32_t info_flags,
                       std::shared_ptr<SampleBuffer> sample)>;

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;

  // Every property first; an unknown key or a value of the wrong kind fails
  // the call, and no property of it applies.
  virtual int32_t SetProperties(const MediaDictionary& properties) = 0;
  virtual int32_t SetProperty(const std::string& key, const MediaValue& value) {
    return SetProperties(MediaDictionary{{key, value}});
  }
  virtual int32_t CopySupportedPropertyDictionary(MediaDictionary* out) = 0;
  virtual int32_t PrepareToEncodeFrames() = 0;
  // Queues one frame. `frame_properties` (may be null) take effect from this
  // frame on. May wait while the session holds too many frames.
  virtual int32_t EncodeFrame(const std::shared_ptr<PixelBuffer>& image, MediaTime presentation_time,
                              MediaTime duration, const MediaDictionary* frame_properties,
                              int64_t source_frame_refcon, uint32_t* info_flags_out) = 0;
  // Returns when every frame submitted so far has been delivered.
  virtual int32_t CompleteFrames() = 0;
  // Drops what is pending; no callback runs after it returns (except the one
  // that called it, which finishes). Later calls answer kVTInvalidSessionErr.
  virtual void Invalidate() = 0;

  // Multi-pass encoding (needs MultiPassStorage set first). BeginPass opens a
  // pass; EndPass delivers what is pending, closes it and says whether the
  // session wants a further pass, whose ranges GetTimeRangesForNextPass
  // names. A session without multi-pass answers kVTPropertyNotSupportedErr.
  virtual int32_t BeginPass(uint32_t /*flags*/) { return kVTPropertyNotSupportedErr; }
  virtual int32_t EndPass(bool* /*further_pass_requested*/) { return kVTPropertyNotSupportedErr; }
  virtual int32_t GetTimeRangesForNextPass(std::vector<MediaTimeRange>* /*ranges*/) {
    return kVTPropertyNotSupportedErr;
  }
};

using CompressionSessionFactory =
    std::function<int32_t(int width, int height, uint32_t codec_type, const MediaDictionary& encoder_settings,
                          CompressionOutputCallback callback, std::shared_ptr<CompressionSession>* out)>;

// The project's session over x264: H.264 only (kVTCouldNotFindVideoEncoderErr
// for any other codec), even sizes from 16 x 16.
int32_t CreateX264CompressionSession(int width, int height, uint32_t codec_type,
                                     const MediaDictionary& encoder_settings,
                                     CompressionOutputCallback callback, std::shared_ptr<CompressionSession>* out);

// The factory products use unless told otherwise.
CompressionSessionFactory DefaultCompressionSessionFactory();

}  // namespace zomirel::platform
