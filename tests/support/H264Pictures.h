// Annex-B access units through libavcodec's H.264 decoder, for tests that
// check what an encoder made.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> luma;  // width x height, rows without padding
};

// The pictures in output order; a unit the decoder refuses stands as a
// picture of -1 x -1 in its place. Empty when no decoder opens.
std::vector<DecodedPicture> DecodeH264AnnexB(const std::vector<std::vector<uint8_t>>& units);

}  // namespace zomirel::test
