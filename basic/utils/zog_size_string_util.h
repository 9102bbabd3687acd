// Video sizes the encoders accept, and printf-style formatting into a string.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

// Width and height become multiples of 16 while the picture keeps its shape as
// closely as one extra 16-pixel step allows. 640x360 and 360x640 are pinned to
// 640x368 and 368x640, the sizes the encoders were tuned for.
void AlignSizeTo16(int64_t width, int64_t height, int64_t* out_width, int64_t* out_height);

// Longest text StringFormat keeps.
inline constexpr size_t kStringFormatMaxChars = 4094;

// printf into a string; anything past kStringFormatMaxChars characters is cut.
// A null format gives the empty string.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zomirel
