/*
 * Compares digests of the empty string and "abc" with their published values, which also exercises
 * Sha256Hex.
 */
#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace zomirel::platform {
namespace sha256_test {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  for (const Case& c : {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                        Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}) {
    Sha256Digest digest;
    ASSERT_TRUE(Sha256(c.input.data(), c.input.size(), &digest));
    EXPECT_EQ(Sha256Hex(digest), c.hex);
  }
  Sha256Digest digest;
  // A null pointer with a non-zero size is refused before the crypto library is called.
  EXPECT_FALSE(Sha256(nullptr, 3, &digest));
}

}  // namespace sha256_test
}  // namespace zomirel::platform
