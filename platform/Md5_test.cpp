/*
 * Compares digests with known hexadecimal values and checks how arguments are judged. Hex turns
 * the raw 16 bytes into the lowercase text used in the table. The remaining test covers zero bytes
 * inside the input and null pointers for the data and the result.
 */
#include "platform/Md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zomirel::platform {
namespace md5_test {

std::string Hex(const Md5Digest& digest) {
  std::string out;
  // Two hex digits and the terminator.
  char pair[3];
  for (uint8_t byte : digest) {
    // The zero padding matters: the digest of "a" starts with byte 12, which must print as "0c"
    // and not "c".
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    out += pair;
  }
  return out;
}

TEST(Md5Test, MatchesTheReferenceVectors) {
  const struct {
    const char* input;
    const char* digest;
  } kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& vector : kVectors) {
    const std::string input = vector.input;
    Md5Digest digest;
    ASSERT_TRUE(Md5(input.data(), input.size(), &digest)) << input;
    EXPECT_EQ(vector.digest, Hex(digest)) << input;
  }
}

TEST(Md5Test, HashesEmbeddedZeroBytesAndRejectsBadArguments) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the zero and hold just "a".
  const std::string with_zero("a\0b", 3);
  const std::string without("ab");
  Md5Digest a, b;
  ASSERT_TRUE(Md5(with_zero.data(), with_zero.size(), &a));
  ASSERT_TRUE(Md5(without.data(), without.size(), &b));
  EXPECT_NE(a, b);

  Md5Digest empty;
  // Null data is accepted when the size is zero and gives the digest of the empty input, while the
  // same null with a size of 4 is refused.
  EXPECT_TRUE(Md5(nullptr, 0, &empty));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(empty));
  EXPECT_FALSE(Md5(nullptr, 4, &empty));
  EXPECT_FALSE(Md5("abc", 3, nullptr));
}

}  // namespace
}  // namespace zomirel::platform
