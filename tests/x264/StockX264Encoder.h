// x264 built from the same source as the project's, without its encoder
// extension (scripts/x264-build): what the project's x264 must equal while
// the extension is off, and the reference of its benchmark.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/x264/X264TestRun.h"

namespace zomirel::test {

class StockX264Encoder {
 public:
  // Null when x264 refuses the settings.
  static std::unique_ptr<StockX264Encoder> Open(const X264RunSettings& settings);
  ~StockX264Encoder();
  StockX264Encoder(const StockX264Encoder&) = delete;
  StockX264Encoder& operator=(const StockX264Encoder&) = delete;

  // Encodes one I420 picture (type 0 lets x264 choose); false on failure.
  bool Encode(const std::vector<uint8_t>& i420, int64_t pts, int type, X264EncodedFrame* out);

 private:
  explicit StockX264Encoder(const X264RunSettings& settings) : settings_(settings) {}
  X264RunSettings settings_;
  void* handle_ = nullptr;
};

}  // namespace zomirel::test
