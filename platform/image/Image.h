// A still picture as the engine keeps it: BGRA bytes, first row first,
// rows packed, with the scale of the screen it was made for. Pictures are
// decoded from files; a widget the application wants shown is rendered by
// the application into one of these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zomirel::platform {

struct Image {
  int width = 0;
  int height = 0;
  double scale = 1.0;
  std::vector<uint8_t> bgra;

  // The largest picture decoded: no side over kMaxSide (what a filter can
  // hold as one texture) and at most kMaxPixels in all (128 MB as BGRA).
  // A file declaring more is refused before anything is decoded, so a small
  // file cannot ask for gigabytes.
  static constexpr int kMaxSide = 8192;
  static constexpr int64_t kMaxPixels = int64_t{8192} * 4096;
  // The largest file read; no picture within the limits needs more.
  static constexpr int64_t kMaxFileBytes = int64_t{256} * 1024 * 1024;

  enum class DecodeError { kNone, kUnreadable, kUnknownFormat, kTooLarge, kCorrupt };

  // Null for a file that cannot be read or decoded (logged, and the reason
  // in `error` when given); PNG, JPEG, BMP and TIFF are known.
  static std::shared_ptr<Image> ContentsOfFile(const std::string& path, DecodeError* error = nullptr);
  // The same from a file's bytes already in memory.
  static std::shared_ptr<Image> FromEncodedBytes(const std::vector<uint8_t>& bytes, DecodeError* error = nullptr);
  static std::shared_ptr<Image> FromBgra(int width, int height, std::vector<uint8_t> bgra, double scale = 1.0);

  // The picture stretched to `width` x `height`, filtered; null for a size
  // of zero.
  std::shared_ptr<Image> Scaled(int width, int height) const;
};

}  // namespace zomirel::platform
