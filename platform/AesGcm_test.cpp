/*
 * Checks the context by sealing messages and opening them again, with both an intact and an
 * altered tag. The first test walks the full order of calls for each key size and tries steps that
 * must be refused. The second keeps one sealing and one opening context across several messages
 * and compares the sealed bytes with those from SealFresh, which builds a new context each time.
 */
#include "platform/AesGcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel::platform {
namespace aes_gcm_test {

using Direction = AesGcmContext::Direction;

// Long enough for the largest key; the smaller ciphers read just the first 16 or 24 bytes.
const std::string kKey(32, 'k');
const std::string kIv(12, 'i');

// The pointer is valid only while the string lives and is not modified.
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
    // GCM ciphertext is as long as its plaintext, so the eight bytes of text give eight here and
    // the spare 16 stay unused.
    ASSERT_EQ(written + tail, plain.size());
    // An eight-byte tag exercises the shortened form, not the full 16.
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
      // A copy is altered, so the tag from sealing stays intact for both passes.
      std::copy(tag, tag + 8, expected_tag);
      // One flipped bit must be enough to make Final fail.
      if (tamper) expected_tag[0] ^= 1;
      ASSERT_TRUE(open->SetTag(expected_tag, sizeof(expected_tag)));
      EXPECT_FALSE(open->GetTag(expected_tag, sizeof(expected_tag)));
      // Update has already succeeded in both passes; the tag decides the result only here.
      EXPECT_EQ(open->Final(back.data() + got, &got_tail), !tamper);
      if (!tamper) {
        EXPECT_EQ(std::string(back.begin(), back.begin() + got), plain);
      }
    }
  }
  auto other = AesGcmContext::Create(Direction::kEncrypt);
  // 20 lies between two valid key sizes and must not be rounded to either.
  EXPECT_FALSE(other->SelectCipher(20));
  // Nothing works before a cipher is selected.
  EXPECT_FALSE(other->SetIvLength(12));
  EXPECT_FALSE(other->SetKeyAndIv(U8(kKey), U8(kIv)));
  uint8_t tag[16];
  // Refused on two counts: no cipher is selected, and 17 exceeds the 16-byte limit.
  EXPECT_FALSE(other->GetTag(tag, 17));
}

// Seals one message with a context keyed for it alone.
std::vector<uint8_t> SealFresh(const std::string& plain, const std::string& iv) {
  // The result is the ciphertext followed by an eight-byte tag, the layout the next test compares
  // against. EXPECT is used because ASSERT needs a function returning void.
  auto seal = AesGcmContext::Create(Direction::kEncrypt);
  EXPECT_TRUE(seal->SelectCipher(16) && seal->SetIvLength(iv.size()));
  EXPECT_TRUE(seal->SetKeyAndIv(U8(kKey), U8(iv)));
  std::vector<uint8_t> out(plain.size() + 8);
  size_t written = 0, tail = 0;
  EXPECT_TRUE(seal->Update(U8(plain), plain.size(), out.data(), &written));
  EXPECT_TRUE(seal->Final(out.data() + written, &tail));
  EXPECT_TRUE(seal->GetTag(out.data() + plain.size(), 8));
  return out;
}

TEST(AesGcmContextTest, KeyedOnceWithANewIvPerMessageGivesTheBytesOfAFreshContext) {
  auto seal = AesGcmContext::Create(Direction::kEncrypt);
  auto open = AesGcmContext::Create(Direction::kDecrypt);
  for (auto* ctx : {seal.get(), open.get()}) {
    ASSERT_TRUE(ctx->SelectCipher(16));
    ASSERT_TRUE(ctx->SetIvLength(12));
    ASSERT_TRUE(ctx->SetKey(U8(kKey)));
  }
  // A context with no cipher selected refuses an IV.
  EXPECT_FALSE(AesGcmContext::Create(Direction::kEncrypt)->SetIv(U8(kIv)));
  // The third IV repeats the first with another text, so matching bytes show that SetIv clears
  // what earlier messages left behind. Reuse under one key is for this check only; GCM needs a
  // distinct IV for each message sealed.
  const std::vector<std::string> ivs = {"iv number 01", "iv number 02", "iv number 01"};
  const std::vector<std::string> plains = {"first", std::string(1200, 'x'), "third, reused iv"};
  for (size_t i = 0; i < ivs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> expected = SealFresh(plains[i], ivs[i]);
    // Only the IV changes here; the key set before the loop stays in use.
    ASSERT_TRUE(seal->SetIv(U8(ivs[i])));
    std::vector<uint8_t> sealed(plains[i].size() + 8);
    size_t written = 0, tail = 0;
    ASSERT_TRUE(seal->Update(U8(plains[i]), plains[i].size(), sealed.data(), &written));
    ASSERT_TRUE(seal->Final(sealed.data() + written, &tail));
    ASSERT_TRUE(seal->GetTag(sealed.data() + plains[i].size(), 8));
    EXPECT_EQ(sealed, expected);

    // A refused message leaves the context able to open the next one.
    for (bool tamper : {true, false}) {
      std::vector<uint8_t> tag(sealed.end() - 8, sealed.end());
      // The altered tag goes first, so the intact pass must succeed straight after a failure on
      // the same context.
      if (tamper) tag[1] ^= 4;
      ASSERT_TRUE(open->SetIv(U8(ivs[i])));
      std::vector<uint8_t> back(plains[i].size());
      size_t got = 0, got_tail = 0;
      ASSERT_TRUE(open->Update(sealed.data(), plains[i].size(), back.data(), &got));
      ASSERT_TRUE(open->SetTag(tag.data(), tag.size()));
      EXPECT_EQ(open->Final(back.data() + got, &got_tail), !tamper);
      if (!tamper) {
        EXPECT_EQ(std::string(back.begin(), back.end()), plains[i]);
      }
    }
  }
}

}  // namespace
}  // namespace zomirel::platform
