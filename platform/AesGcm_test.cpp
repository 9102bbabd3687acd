#include "platform/AesGcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel::platform {
namespace {

using Direction = AesGcmContext::Direction;

const std::string kKey(32, 'k');
const std::string kIv(12, 'i');

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(AesGcmContextTest, SealsAndOpensWithEachKeySizeAndRefusesOthers) {
  const std::string plain = "the body";
  for (size_t key_bytes : {16u, 24u, 32u}) {
    SCOPED_TRACE(key_bytes);
    auto seal = AesGcmContext::Create(Direction::kEncrypt);
    ASSERT_TRUE(seal);
    ASSERT_TRUE(seal->SelectCipher(key_bytes));
    ASSERT_TRUE(seal->SetIvLength(kIv.size()));
    ASSERT_TRUE(seal->SetKeyAndIv(U8(kKey), U8(kIv)));
    std::vector<uint8_t> cipher(plain.size() + 16);
    size_t written = 0, tail = 0;
    ASSERT_TRUE(seal->Update(U8(plain), plain.size(), cipher.data(), &written));
    ASSERT_TRUE(seal->Final(cipher.data() + written, &tail));
    ASSERT_EQ(written + tail, plain.size());
    uint8_t tag[8];
    ASSERT_TRUE(seal->GetTag(tag, sizeof(tag)));
    // Tags are read on encryption and set on decryption only.
    EXPECT_FALSE(seal->SetTag(tag, sizeof(tag)));

    for (bool tamper : {false, true}) {
      auto open = AesGcmContext::Create(Direction::kDecrypt);
      ASSERT_TRUE(open->SelectCipher(key_bytes));
      ASSERT_TRUE(open->SetIvLength(kIv.size()));
      ASSERT_TRUE(open->SetKeyAndIv(U8(kKey), U8(kIv)));
      std::vector<uint8_t> back(plain.size() + 16);
      size_t got = 0, got_tail = 0;
      ASSERT_TRUE(open->Update(cipher.data(), plain.size(), back.data(), &got));
      uint8_t expected_tag[8];
      std::copy(tag, tag + 8, expected_tag);
      if (tamper) expected_tag[0] ^= 1;
      ASSERT_TRUE(open->SetTag(expected_tag, sizeof(expected_tag)));
      EXPECT_FALSE(open->GetTag(expected_tag, sizeof(expected_tag)));
      EXPECT_EQ(open->Final(back.data() + got, &got_tail), !tamper);
      if (!tamper) {
        EXPECT_EQ(std::string(back.begin(), back.begin() + got), plain);
      }
    }
  }
  auto other = AesGcmContext::Create(Direction::kEncrypt);
  EXPECT_FALSE(other->SelectCipher(20));
  // Nothing works before a cipher is selected.
  EXPECT_FALSE(other->SetIvLength(12));
  EXPECT_FALSE(other->SetKeyAndIv(U8(kKey), U8(kIv)));
  uint8_t tag[16];
  EXPECT_FALSE(other->GetTag(tag, 17));
}

}  // namespace
}  // namespace zomirel::platform
