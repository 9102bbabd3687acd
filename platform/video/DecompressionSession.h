// Decompression sessions: H.264 or HEVC samples in, pictures out through a
// callback. The session decodes on the caller's thread with one decoder
// thread, so each picture is handed out before DecodeFrame returns (a picture
// the stream's own reordering holds back comes with a later call, or with
// WaitForAsynchronousFrames). Every accepted frame is answered exactly once:
// with a picture, or with an error status and no picture.
//
// Samples are length-prefixed as the format description says; the parameter
// sets come from the description and go to the decoder before the first
// sample. Pictures are full-range NV12 ('420f'): video-range 4:2:0 is
// expanded to full range; 4:2:2, 4:4:4 or more than 8 bits a sample are
// answered kVTVideoDecoderUnsupportedDataFormatErr.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/video/CompressionSession.h"
#include "platform/video/FormatDescription.h"
#include "platform/video/MediaTypes.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::platform {

inline constexpr char kCVPixelBufferPixelFormatTypeKey[] = "PixelFormatType";
inline constexpr char kVTVideoDecoderSpecification_EnableHardwareAcceleratedVideoDecoder[] =
    "EnableHardwareAcceleratedVideoDecoder";

enum VTDecodeStatus : int32_t {
  kVTCouldNotFindVideoDecoderErr = -12906,
  kVTVideoDecoderBadDataErr = -12909,
  kVTVideoDecoderUnsupportedDataFormatErr = -12910,
  kVTVideoDecoderMalfunctionErr = -12911,
};

// Info flag of an answer: the frame gave no picture.
inline constexpr uint32_t kVTDecodeInfo_FrameDropped = 2;

// (the frame's reference, status, info flags, picture or null, its pts, its
// duration).
using DecompressionOutputCallback =
    std::function<void(const std::shared_ptr<void>& frame_ref, int32_t status, uint32_t info_flags,
                       const std::shared_ptr<PixelBuffer>& image, MediaTime pts, MediaTime duration)>;

class DecompressionSession {
 public:
  // An H.264 or HEVC description with its parameter sets; the destination
  // may ask for '420f' only. kVTCouldNotFindVideoDecoderErr for another
  // codec, or HEVC while it is switched off.
  static int32_t Create(const std::shared_ptr<FormatDescription>& format, const MediaDictionary& destination_attributes,
                        DecompressionOutputCallback callback, std::shared_ptr<DecompressionSession>* out);
  // H.264 always; HEVC unless a test switched it off.
  static bool IsHardwareDecodeSupported(uint32_t codec_type);
  static void SetHevcSupportedForTesting(bool supported);

  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  // 0 when the frame was taken (its answer comes through the callback);
  // otherwise no answer comes: kVTInvalidSessionErr after Invalidate,
  // kVTVideoDecoderBadDataErr for a sample the decoder or the length prefixes
  // refuse, kVTParameterErr for a sample without bytes.
  int32_t DecodeFrame(const std::shared_ptr<SampleBuffer>& sample, uint32_t flags, std::shared_ptr<void> frame_ref,
                      uint32_t* info_flags_out);
  // Hands out every picture still held, then answers frames that gave none.
  void WaitForAsynchronousFrames();
  // Later calls answer kVTInvalidSessionErr; pending frames are not answered.
  void Invalidate();

 private:
  struct Decoder;
  DecompressionSession() = default;

  std::mutex mutex_;
  std::unique_ptr<Decoder> decoder_;
  DecompressionOutputCallback callback_;
};

}  // namespace zomirel::platform
