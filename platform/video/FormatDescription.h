// Format descriptions: what a sample's bytes are. A video format made from
// H.264 or HEVC parameter sets keeps them (in index order) with the size the
// sequence parameter set gives and the length of the NAL-unit length prefix
// of the samples; one made from an image buffer gives the buffer's pixel
// format and size; an audio one gives the stream's basic description.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/video/MediaTypes.h"

namespace zomirel::platform {

class PixelBuffer;

enum VideoCodecType : uint32_t {
  kVideoCodecType_H264 = FourCC("avc1"),
  kVideoCodecType_HEVC = FourCC("hvc1"),
};

// What one audio stream's bytes are, as the platform's basic stream
// description gives it: packets of frames of one sample per channel.
struct AudioStreamBasicDescription {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
};

inline constexpr uint32_t kAudioFormatLinearPCM = FourCC("lpcm");
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 2;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 4;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 8;

class FormatDescription {
 public:
  using ParameterSets = std::vector<std::vector<uint8_t>>;

  // H.264: at least one SPS (NAL type 7) and one PPS (type 8), every set
  // non-empty and of a parameter-set type; the size comes from the first SPS.
  // `nal_length_size` 1, 2 or 4. Null with `*status` set otherwise.
  static std::shared_ptr<FormatDescription> CreateFromH264ParameterSets(const ParameterSets& sets,
                                                                        int nal_length_size,
                                                                        int32_t* status = nullptr);
  // HEVC: VPS (32), SPS (33) and PPS (34) each at least once; the size is not
  // parsed here and reads 0 x 0.
  static std::shared_ptr<FormatDescription> CreateFromHEVCParameterSets(const ParameterSets& sets,
                                                                        int nal_length_size,
                                                                        int32_t* status = nullptr);
  static std::shared_ptr<FormatDescription> CreateForImageBuffer(const PixelBuffer& image);
  // Null for a description without a positive sample rate, a channel or a
  // format id.
  static std::shared_ptr<FormatDescription> CreateForAudio(const AudioStreamBasicDescription& description);

  uint32_t codec_type() const { return codec_type_; }  // the pixel format for an image description
  bool IsImage() const { return image_; }
  // Null unless this describes audio.
  const AudioStreamBasicDescription* GetStreamBasicDescription() const { return audio_ ? &asbd_ : nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  int nal_length_size() const { return nal_length_size_; }
  size_t ParameterSetCount() const { return parameter_sets_.size(); }
  // Null for an index out of range.
  const std::vector<uint8_t>* ParameterSetAtIndex(size_t index) const;

  // The coded size an H.264 sequence parameter set (NAL header included)
  // gives after cropping; false for a set it cannot read.
  static bool ReadH264SpsSize(const std::vector<uint8_t>& sps, int* width, int* height);

 private:
  FormatDescription() = default;
  uint32_t codec_type_ = 0;
  bool image_ = false;
  bool audio_ = false;
  AudioStreamBasicDescription asbd_;
  int width_ = 0;
  int height_ = 0;
  int nal_length_size_ = 0;
  ParameterSets parameter_sets_;
};

}  // namespace zomirel::platform
