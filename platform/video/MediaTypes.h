// Values the video stand-ins share: media times, attachment values and the
// results their calls answer with. Time values count `value` units of
// 1/`timescale` seconds, as the platform's media times do.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zomirel::platform {

struct MediaTime {
  enum Flags : uint32_t {
    kValid = 1,
    kHasBeenRounded = 2,
    kPositiveInfinity = 4,
    kNegativeInfinity = 8,
    kIndefinite = 16,
  };

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;

  static MediaTime Make(int64_t value, int32_t timescale) {
    if (timescale <= 0) return Invalid();
    return MediaTime{value, timescale, kValid};
  }
  static MediaTime Invalid() { return MediaTime{}; }
  static MediaTime Indefinite() { return MediaTime{0, 0, kValid | kIndefinite}; }

  bool IsValid() const { return (flags & kValid) != 0; }
  bool IsIndefinite() const { return IsValid() && (flags & kIndefinite) != 0; }
  // A number of seconds only for a valid, definite time; otherwise 0 (NaN
  // would travel silently through arithmetic).
  double Seconds() const {
    if (!IsValid() || IsIndefinite() || timescale <= 0) return 0.0;
    return static_cast<double>(value) / timescale;
  }
};

// A span of media time; an invalid start means "open" (the whole clip).
struct MediaTimeRange {
  MediaTime start = MediaTime::Invalid();
  MediaTime duration = MediaTime::Invalid();

  static MediaTimeRange Invalid() { return MediaTimeRange{}; }
  bool IsValid() const { return start.IsValid() && duration.IsValid(); }
  // Start inclusive, end exclusive, compared exactly across time scales.
  bool Contains(const MediaTime& time) const {
    if (!IsValid() || !time.IsValid() || time.IsIndefinite()) return false;
    const __int128 t = static_cast<__int128>(time.value) * start.timescale * duration.timescale;
    const __int128 from = static_cast<__int128>(start.value) * time.timescale * duration.timescale;
    const __int128 length = static_cast<__int128>(duration.value) * time.timescale * start.timescale;
    return t >= from && t < from + length;
  }
};

// An attachment or property value: flags, integers, real numbers, text,
// lists of numbers (data-rate limits) or nested dictionaries.
struct MediaValue;
using MediaDictionary = std::map<std::string, MediaValue>;
struct MediaValue {
  std::variant<bool, int64_t, double, std::string, std::vector<double>, MediaDictionary> v;

  MediaValue() : v(false) {}
  MediaValue(bool b) : v(b) {}
  MediaValue(int i) : v(static_cast<int64_t>(i)) {}
  MediaValue(int64_t i) : v(i) {}
  MediaValue(uint32_t i) : v(static_cast<int64_t>(i)) {}
  MediaValue(double d) : v(d) {}
  MediaValue(const char* s) : v(std::string(s)) {}
  MediaValue(std::string s) : v(std::move(s)) {}
  MediaValue(std::vector<double> list) : v(std::move(list)) {}
  MediaValue(MediaDictionary d) : v(std::move(d)) {}

  const bool* AsBool() const { return std::get_if<bool>(&v); }
  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const std::vector<double>* AsList() const { return std::get_if<std::vector<double>>(&v); }
  // Integers and reals both answer as a number; anything else is false.
  bool AsNumber(double* out) const {
    if (auto* i = std::get_if<int64_t>(&v)) {
      *out = static_cast<double>(*i);
      return true;
    }
    if (auto* d = std::get_if<double>(&v)) {
      *out = *d;
      return true;
    }
    return false;
  }
};

// Results of the media-object calls (0 success; the platform's numbering).
enum MediaStatus : int32_t {
  kMediaSuccess = 0,
  kMediaInvalidArgument = -6661,
  kMediaAllocationFailed = -6662,
  kMediaUnsupported = -6663,
  kMediaInvalidPixelFormat = -6680,
  kMediaInvalidSize = -6681,
  kMediaNotLocked = -6690,
};

// Four-character codes as the platform writes them ('avc1').
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

}  // namespace zomirel::platform
