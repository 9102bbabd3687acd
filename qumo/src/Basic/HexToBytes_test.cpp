#include "qumo/src/Basic/HexToBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel {
namespace hex_to_bytes_test {

TEST(HexToBytesTest, ConvertsPairsInPlaceWithNonDigitsAsZero) {
  struct Case {
    std::string text;
    size_t length;
    std::string expected;  // the first length/2 bytes afterwards
  };
  const std::vector<Case> cases = {
      {"0a1B", 4, "\x0a\x1b"},
      {"zaFz", 4, "\x0a\xf0"},
      {"ffEE00", 6, std::string("\xff\xee\x00", 3)},
      {"abc", 3, "\xab"},  // an odd last character is left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    HexToBytes(text.data(), c.length);
    EXPECT_EQ(text.substr(0, c.length / 2), c.expected);
    EXPECT_EQ(text.size(), c.text.size());
  }
  std::string one = "f";
  HexToBytes(one.data(), 1);
  EXPECT_EQ(one, "f");
}

TEST(HexToBytesTest, ConvertsTextsBeyondSixteenBitPositions) {
  // 70,000 bytes: a 16-bit byte counter would wrap and overwrite the start.
  const size_t bytes = 70000;
  std::string text;
  for (size_t i = 0; i < bytes; ++i) text += (i < 65536 ? "11" : "22");
  HexToBytes(text.data(), text.size());
  EXPECT_EQ(static_cast<uint8_t>(text[0]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(text[65535]), 0x11);
  EXPECT_EQ(static_cast<uint8_t>(text[65536]), 0x22);
  EXPECT_EQ(static_cast<uint8_t>(text[bytes - 1]), 0x22);
}

}  // namespace
}  // namespace zomirel
