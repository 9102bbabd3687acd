/*
 * Checks P-256 key agreement from both ends: two key pairs swap compressed points and must reach
 * the same 32-byte X, and one pair must answer malformed peer bytes with the decode error.
 * Generate has to come first, because a new object holds no key pair to export.
 */
#include "platform/EcdhP256.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel::platform {
namespace ecdh_p256_test {

using Result = EcdhP256::Result;

TEST(EcdhP256Test, TwoPartiesDeriveTheSameXFromEachOthersCompressedKeys) {
  EcdhP256 client, server;
  ASSERT_EQ(client.Generate(), Result::kOk);
  ASSERT_EQ(server.Generate(), Result::kOk);
  std::vector<uint8_t> client_point, server_point;
  size_t native = 0;
  ASSERT_EQ(client.CompressedPublicKey(&client_point, &native), Result::kOk);
  // 65 is the prefix 0x04 plus 32 bytes each of X and Y; compression keeps X and one prefix byte,
  // hence 33.
  EXPECT_EQ(native, 65u);  // the key's own form is uncompressed
  ASSERT_EQ(server.CompressedPublicKey(&server_point), Result::kOk);
  ASSERT_EQ(client_point.size(), EcdhP256::kCompressedPointLength);
  EXPECT_TRUE(client_point[0] == 0x02 || client_point[0] == 0x03);

  std::vector<uint8_t> at_client, at_server;
  ASSERT_EQ(client.SharedSecret(server_point.data(), server_point.size(), &at_client),
            Result::kOk);
  ASSERT_EQ(server.SharedSecret(client_point.data(), client_point.size(), &at_server),
            Result::kOk);
  EXPECT_EQ(at_client.size(), EcdhP256::kSharedSecretLength);
  EXPECT_EQ(at_client, at_server);
}

TEST(EcdhP256Test, RefusesPointsOffTheCurveAndNeedsAKeyPair) {
  EcdhP256 key;
  std::vector<uint8_t> out;
  EXPECT_EQ(key.CompressedPublicKey(&out), Result::kNoPublicKey);
  ASSERT_EQ(key.Generate(), Result::kOk);

  std::vector<uint8_t> point;
  ASSERT_EQ(key.CompressedPublicKey(&point), Result::kOk);
  std::vector<uint8_t> wrong_prefix = point;
  wrong_prefix[0] = 0x05;
  // SEC1 writes the point at infinity as one lone zero byte, so 33 zeros encode nothing.
  const std::vector<uint8_t> zeros(33, 0);
  const std::vector<uint8_t> cut(point.begin(), point.begin() + 20);
  for (const auto& bad : {wrong_prefix, zeros, cut}) {
    EXPECT_EQ(key.SharedSecret(bad.data(), bad.size(), &out), Result::kDecodePeer);
  }
  EXPECT_EQ(key.SharedSecret(nullptr, 0, &out), Result::kDecodePeer);
}

}  // namespace
}  // namespace zomirel::platform
