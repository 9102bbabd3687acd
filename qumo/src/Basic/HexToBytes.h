// In-place conversion of hexadecimal key text.
#pragma once

#include <cstddef>

namespace zomirel {

// Turns the first `length` characters of `text` into their length / 2 bytes,
// written over the start of `text`; the caller takes length / 2 bytes.
// Digits of either case count as their value, any other character as 0. A
// length below 2 converts nothing.
void HexToBytes(char* text, size_t length);

}  // namespace zomirel
