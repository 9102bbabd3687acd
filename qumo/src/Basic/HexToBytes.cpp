#include "qumo/src/Basic/HexToBytes.h"

#include <cstdint>

namespace zomirel {
namespace {

uint8_t Nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

void HexToBytes(char* text, size_t length) {
  if (text == nullptr || length < 2) return;
  // Byte i is written at i after characters 2i and 2i+1 were read, so the
  // in-place write never overtakes the reading.
  for (size_t i = 0; i < length / 2; ++i) {
    const uint8_t value =
        static_cast<uint8_t>((Nibble(text[2 * i]) << 4) | Nibble(text[2 * i + 1]));
    text[i] = static_cast<char>(value);
  }
}

}  // namespace zomirel
