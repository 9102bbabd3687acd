/*
 * Builds descriptions of H.264, HEVC, audio and image formats through static factories, which fill
 * a private, otherwise empty object. For H.264 the size is found by removing the
 * emulation-prevention bytes from the first SPS and walking its fields bit by bit, since each
 * field's position depends on those before it. The bit reader's methods return false at the end of
 * the data, and that failure passes up until the factory returns null. HEVC sets are checked by
 * NAL type alone, and their size stays 0 x 0.
 */
#include "platform/video/FormatDescription.h"

#include <utility>

#include "platform/video/PixelBuffer.h"

namespace zomirel::platform {

namespace {

// Exp-Golomb reader over an RBSP (emulation-prevention bytes already gone).
class SpsBitReader {
 public:
  explicit SpsBitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Reads from the highest bit of each byte downwards. At the end of the data it leaves *out
  // untouched, which Ue relies on.
  bool Bit(uint32_t* out) {
    if (pos_ >= bytes_.size() * 8) return false;
    *out = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return true;
  }
  bool Bits(int n, uint32_t* out) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t bit;
      if (!Bit(&bit)) return false;
      value = (value << 1) | bit;
    }
    *out = value;
    return true;
  }
  // Counts leading zeros, then reads as many bits after the 1. For 00101 there are two zeros and
  // the rest is 01, giving 3 + 1 = 4. The limit of 31 zeros keeps the shift and the result within
  // 32 bits.
  bool Ue(uint32_t* out) {
    int zeros = 0;
    uint32_t bit = 0;
    while (Bit(&bit) && !bit) {
      if (++zeros > 31) return false;
    }
    // The loop also stops when the data runs out; bit is then still 0, which tells that case from
    // a found 1.
    if (!bit) return false;
    uint32_t rest = 0;
    if (!Bits(zeros, &rest)) return false;
    *out = ((1u << zeros) - 1) + rest;
    return true;
  }
  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  bool Se(int32_t* out) {
    uint32_t code;
    if (!Ue(&code)) return false;
    *out = (code & 1) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Drops a 3 that follows two zero bytes: 00 00 03 01 becomes 00 00 01. The count restarts after
// the dropped byte, so zeros before it don't count towards the next one.
std::vector<uint8_t> StripEmulationPrevention(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

// The list's values are thrown away, but they must be followed to know how many bits the list
// takes. Once next becomes 0, no more deltas are stored: a first delta of -8 gives (8 - 8 + 256) %
// 256 = 0, and the other entries read nothing.
bool SkipScalingList(SpsBitReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta;
      if (!r.Se(&delta)) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

bool ValidNalLengthSize(int n) { return n == 1 || n == 2 || n == 4; }

}  // namespace

// Writes width and height only on success. Fields without a bearing on the size are read into v or
// s just to move past them.
bool FormatDescription::ReadH264SpsSize(const std::vector<uint8_t>& sps, int* width, int* height) {
  if (sps.size() < 4 || (sps[0] & 0x1f) != 7) return false;
  SpsBitReader r(StripEmulationPrevention(sps.data() + 1, sps.size() - 1));
  uint32_t profile, skip, v;
  if (!r.Bits(8, &profile) || !r.Bits(16, &skip) || !r.Ue(&v)) return false;
  uint32_t chroma_format = 1, separate_planes = 0;
  switch (profile) {
    // These profiles carry chroma format, bit depths and scaling lists at this point. Leaving one
    // out would make those bits be read as the fields that follow; other profiles have none of
    // this and keep the default of 1, which is 4:2:0.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      if (!r.Ue(&chroma_format) || chroma_format > 3) return false;
      if (chroma_format == 3 && !r.Bit(&separate_planes)) return false;
      uint32_t scaling;
      if (!r.Ue(&v) || !r.Ue(&v) || !r.Bit(&v) || !r.Bit(&scaling)) return false;
      if (scaling) {
        // 4:4:4 has twelve lists instead of eight. The first six are 4x4 with 16 entries, the
        // others 8x8 with 64.
        for (int i = 0; i < (chroma_format != 3 ? 8 : 12); ++i) {
          uint32_t present;
          if (!r.Bit(&present)) return false;
          if (present && !SkipScalingList(r, i < 6 ? 16 : 64)) return false;
        }
      }
      break;
    }
    default:
      break;
  }
  uint32_t poc_type;
  if (!r.Ue(&v) || !r.Ue(&poc_type)) return false;
  if (poc_type == 0) {
    if (!r.Ue(&v)) return false;
  } else if (poc_type == 1) {
    int32_t s;
    uint32_t cycle;
    if (!r.Bit(&v) || !r.Se(&s) || !r.Se(&s) || !r.Ue(&cycle) || cycle > 255) return false;
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r.Se(&s)) return false;
    }
  }
  uint32_t width_mbs, height_units, frame_mbs_only, cropping;
  if (!r.Ue(&v) || !r.Bit(&v) || !r.Ue(&width_mbs) || !r.Ue(&height_units) || !r.Bit(&frame_mbs_only)) return false;
  // This flag is present only when the stream may hold field-coded macroblocks.
  if (!frame_mbs_only && !r.Bit(&v)) return false;
  if (!r.Bit(&v) || !r.Bit(&cropping)) return false;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (cropping && (!r.Ue(&left) || !r.Ue(&right) || !r.Ue(&top) || !r.Ue(&bottom))) return false;
  // Separately coded colour planes are cropped like monochrome, in units of single luma samples.
  const uint32_t chroma_array = separate_planes ? 0 : chroma_format;
  const int64_t unit_x = (chroma_array == 1 || chroma_array == 2) ? 2 : 1;
  const int64_t unit_y = (chroma_array == 1 ? 2 : 1) * (2 - frame_mbs_only);
  const int64_t w = (static_cast<int64_t>(width_mbs) + 1) * 16 - unit_x * (left + right);
  // With frame_mbs_only 0 the height counts field units, hence the doubling. For 1920x1080
  // progressive 4:2:0, width_mbs is 119 and height_units 67: (67 + 1) * 16 = 1088, less a bottom
  // crop of 4 units of 2 rows, gives 1080.
  const int64_t h = (2 - frame_mbs_only) * (static_cast<int64_t>(height_units) + 1) * 16 - unit_y * (top + bottom);
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

std::shared_ptr<FormatDescription> FormatDescription::CreateFromH264ParameterSets(const ParameterSets& sets,
                                                                                  int nal_length_size,
                                                                                  int32_t* status) {
  const std::vector<uint8_t>* sps = nullptr;
  bool has_pps = false, other = false;
  for (const auto& set : sets) {
    // An empty set gets type -1, which counts as other and so refuses the whole list.
    const int type = set.empty() ? -1 : (set[0] & 0x1f);
    if (type == 7 && !sps) sps = &set;
    has_pps |= type == 8;
    other |= type != 7 && type != 8 && type != 13;  // 13: SPS extension
  }
  int width = 0, height = 0;
  // ReadH264SpsSize stands last because it dereferences sps, which the earlier terms have shown to
  // be set.
  if (!ValidNalLengthSize(nal_length_size) || !sps || !has_pps || other ||
      !ReadH264SpsSize(*sps, &width, &height)) {
    if (status) *status = kMediaInvalidArgument;
    return nullptr;
  }
  std::shared_ptr<FormatDescription> description(new FormatDescription());
  description->codec_type_ = kVideoCodecType_H264;
  description->width_ = width;
  description->height_ = height;
  description->nal_length_size_ = nal_length_size;
  description->parameter_sets_ = sets;
  if (status) *status = kMediaSuccess;
  return description;
}

std::shared_ptr<FormatDescription> FormatDescription::CreateFromHEVCParameterSets(const ParameterSets& sets,
                                                                                  int nal_length_size,
                                                                                  int32_t* status) {
  bool vps = false, sps = false, pps = false, other = false;
  for (const auto& set : sets) {
    // The HEVC header has two bytes, with the type in bits 1 to 6 of the first; a shorter set gets
    // -1 and is refused.
    const int type = set.size() < 2 ? -1 : ((set[0] >> 1) & 0x3f);
    vps |= type == 32;
    sps |= type == 33;
    pps |= type == 34;
    other |= type < 32 || type > 34;
  }
  if (!ValidNalLengthSize(nal_length_size) || !vps || !sps || !pps || other) {
    if (status) *status = kMediaInvalidArgument;
    return nullptr;
  }
  std::shared_ptr<FormatDescription> description(new FormatDescription());
  description->codec_type_ = kVideoCodecType_HEVC;
  description->nal_length_size_ = nal_length_size;
  description->parameter_sets_ = sets;
  if (status) *status = kMediaSuccess;
  return description;
}

std::shared_ptr<FormatDescription> FormatDescription::CreateForAudio(const AudioStreamBasicDescription& description) {
  // The negated comparison also refuses a NaN sample rate, which sample_rate <= 0 would let
  // through.
  if (!(description.sample_rate > 0) || description.channels_per_frame == 0 || description.format_id == 0) {
    return nullptr;
  }
  std::shared_ptr<FormatDescription> format(new FormatDescription());
  format->codec_type_ = description.format_id;
  format->audio_ = true;
  format->asbd_ = description;
  return format;
}

std::shared_ptr<FormatDescription> FormatDescription::CreateForImageBuffer(const PixelBuffer& image) {
  std::shared_ptr<FormatDescription> description(new FormatDescription());
  description->codec_type_ = image.format();
  description->image_ = true;
  description->width_ = image.width();
  description->height_ = image.height();
  return description;
}

// The pointer leads into this description and is valid only as long as the description lives.
const std::vector<uint8_t>* FormatDescription::ParameterSetAtIndex(size_t index) const {
  return index < parameter_sets_.size() ? &parameter_sets_[index] : nullptr;
}

}  // namespace zomirel::platform
