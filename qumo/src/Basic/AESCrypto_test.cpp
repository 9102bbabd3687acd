/*
 * Checks AESCrypto from the outside: a known GCM result, refusal of altered input, the three key
 * sizes, refused setups and missing arguments. Each test builds its own cipher, so no state passes
 * between them. Bytes, Str and Unhex convert between strings and buffers so that results can be
 * compared as plain strings. The setup test also reads the log, because result 15 alone does not
 * tell a missing context from failed authentication.
 */
#include "qumo/src/Basic/AESCrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zomirel {
namespace aes_crypto_test {

// Passes the size explicitly, so zero bytes inside the string are kept.
ZoCopyOnWriteBuffer Bytes(const std::string& s) { return ZoCopyOnWriteBuffer(s.data(), s.size()); }

// An empty buffer is answered without passing its pointer to std::string.
std::string Str(const ZoCopyOnWriteBuffer& b) {
  return b.empty() ? std::string()
                   : std::string(reinterpret_cast<const char*>(b.cdata()), b.size());
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Writing i + 1 < size() avoids size() - 1, which would wrap for an empty string; a last
  // unpaired digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

const uint32_t kMode = 1;
const uint32_t kKeySize16 = 16;

TEST(AESCryptoTest, MatchesTheGcmReferenceVectorWithATruncatedTag) {
  // AES-128-GCM, zero key, zero 96-bit IV, one zero block.
  const ZoCopyOnWriteBuffer key = Bytes(std::string(16, '\0'));
  const std::string iv(12, '\0');
  const std::string plain(16, '\0');
  const uint32_t tag_length = 8;
  AESCrypto crypto(key, kMode, kKeySize16, tag_length);

  ZoCopyOnWriteBuffer cipher, tag;
  ASSERT_EQ(crypto.EncryptByAES(reinterpret_cast<const uint8_t*>(plain.data()), 16,
                                reinterpret_cast<const uint8_t*>(iv.data()), 12, &cipher, &tag),
            kAesOk);
  EXPECT_EQ(Str(cipher), Unhex("0388dace60b6a392f328c2b971b2fe78"));
  // A shorter GCM tag is the leading part of the full 16 bytes, so 8 bytes are expected here.
  EXPECT_EQ(Str(tag), Unhex("ab6e47d42cec13bd"));
  EXPECT_EQ(crypto.GetTagLength(), 8u);
  EXPECT_EQ(crypto.GetKey(), key);

  ZoCopyOnWriteBuffer back;
  ASSERT_EQ(crypto.DecryptByAES(cipher.cdata(), 16, reinterpret_cast<const uint8_t*>(iv.data()), 12,
                                tag.cdata(), 8, &back),
            kAesOk);
  EXPECT_EQ(Str(back), plain);
}

TEST(AESCryptoTest, DecryptionRefusesATamperedCiphertextOrTagOrAnotherTagLength) {
  // 21 bytes with key size 16: a key longer than the size is accepted, and the extra bytes are not
  // used.
  const ZoCopyOnWriteBuffer key = Bytes("0123456789abcdefEXTRA");
  AESCrypto crypto(key, kMode, kKeySize16, 8);
  const std::string iv = "twelve bytes";
  const auto* ivp = reinterpret_cast<const uint8_t*>(iv.data());
  const std::string plain = "a body of some length";
  ZoCopyOnWriteBuffer cipher, tag, out;
  ASSERT_EQ(crypto.EncryptByAES(reinterpret_cast<const uint8_t*>(plain.data()),
                                static_cast<uint32_t>(plain.size()), ivp, 12, &cipher, &tag),
            kAesOk);
  // GCM does not pad, so 21 bytes of text give 21 bytes of ciphertext, not 32.
  ASSERT_EQ(cipher.size(), plain.size());

  std::string bad_cipher = Str(cipher);
  bad_cipher[3] ^= 1;
  EXPECT_EQ(
      crypto.DecryptByAES(reinterpret_cast<const uint8_t*>(bad_cipher.data()),
                          static_cast<uint32_t>(bad_cipher.size()), ivp, 12, tag.cdata(), 8, &out),
      kAesNoContextOrAuthFailed);
  std::string bad_tag = Str(tag);
  // Byte 7 is the last of the 8-byte tag, so a comparison that stopped early would miss this
  // change.
  bad_tag[7] ^= 0x80;
  EXPECT_EQ(crypto.DecryptByAES(cipher.cdata(), static_cast<uint32_t>(cipher.size()), ivp, 12,
                                reinterpret_cast<const uint8_t*>(bad_tag.data()), 8, &out),
            kAesNoContextOrAuthFailed);
  // Differs from the first IV in its last byte only and is still 12 bytes long, so the refusal
  // comes from authentication and not from the length.
  const std::string other_iv = "twelve bytez";
  EXPECT_EQ(crypto.DecryptByAES(cipher.cdata(), static_cast<uint32_t>(cipher.size()),
                                reinterpret_cast<const uint8_t*>(other_iv.data()), 12, tag.cdata(),
                                8, &out),
            kAesNoContextOrAuthFailed);
  // The first 4 tag bytes are correct, yet a length other than the 8 given at construction is
  // refused as an argument error.
  EXPECT_EQ(crypto.DecryptByAES(cipher.cdata(), static_cast<uint32_t>(cipher.size()), ivp, 12,
                                tag.cdata(), 4, &out),
            kAesBadArgument);
  // All four refused calls were given the same buffer, so this shows that none of them left
  // plaintext in it.
  EXPECT_TRUE(out.empty());
}

TEST(AESCryptoTest, LongerKeysSelectAes192And256) {
  const std::string key_text(32, 'k');
  const std::string iv(12, 'i');
  const std::string plain = "payload";
  std::vector<std::string> ciphers;
  // Sizes are in bytes: 16, 24 and 32 select 128, 192 and 256 bits. The 32-byte key text is long
  // enough for each.
  for (uint32_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    AESCrypto crypto(Bytes(key_text), kMode, size, 16);
    ZoCopyOnWriteBuffer cipher, tag, back;
    ASSERT_EQ(crypto.EncryptByAES(reinterpret_cast<const uint8_t*>(plain.data()), 7,
                                  reinterpret_cast<const uint8_t*>(iv.data()), 12, &cipher, &tag),
              kAesOk);
    EXPECT_EQ(tag.size(), 16u);
    ASSERT_EQ(crypto.DecryptByAES(cipher.cdata(), 7, reinterpret_cast<const uint8_t*>(iv.data()),
                                  12, tag.cdata(), 16, &back),
              kAesOk);
    EXPECT_EQ(Str(back), plain);
    // Ciphertext and tag are joined so that the comparison below covers the whole output.
    ciphers.push_back(Str(cipher) + Str(tag));
  }
  // Same key bytes, three different ciphers.
  EXPECT_NE(ciphers[0], ciphers[1]);
  EXPECT_NE(ciphers[1], ciphers[2]);
}

TEST(AESCryptoTest, BadSetupLeavesNoContextAndEveryCallFailsWith15) {
  struct Case {
    const char* name;
    std::string key;
    uint32_t mode;
    uint32_t size;
    const char* log;
  };
  // Each row breaks one thing. Size 33 comes with a 40-byte key so that key length is not the
  // cause, and size 20 passes the range and length checks and fails only when the cipher is
  // initialised.
  const std::vector<Case> cases = {
      {"mode 2", std::string(16, 'k'), 2, 16, "input optMode err:2"},
      {"size 0", std::string(16, 'k'), 1, 0, "input bitLength err:0"},
      {"size 33", std::string(40, 'k'), 1, 33, "input bitLength err:33"},
      {"key shorter than 16", std::string(15, 'k'), 1, 16, "input key length err:16 15"},
      {"size 20 has no cipher", std::string(20, 'k'), 1, 20, "EVP_EncryptInit_ex ctx_Enc err"},
  };
  const std::string iv(12, 'i');
  const std::string plain = "payload";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the cipher, since the setup messages are logged by the constructor.
    test::LogCapture log;
    AESCrypto crypto(Bytes(c.key), c.mode, c.size, 8);
    EXPECT_TRUE(log.Has(4, c.log));
    ZoCopyOnWriteBuffer cipher, tag;
    // These arguments are valid, so the failure can only come from the missing context.
    EXPECT_EQ(crypto.EncryptByAES(reinterpret_cast<const uint8_t*>(plain.data()), 7,
                                  reinterpret_cast<const uint8_t*>(iv.data()), 12, &cipher, &tag),
              kAesNoContextOrAuthFailed);
    EXPECT_TRUE(log.Has(4, "ctx_ == nullptr, check optMode & bitLength & key"));
  }
}

TEST(AESCryptoTest, MissingArgumentsAnswerOne) {
  // The setup is valid, so the answers below come from the arguments; each call leaves out one
  // thing.
  AESCrypto crypto(Bytes(std::string(16, 'k')), kMode, kKeySize16, 8);
  const uint8_t data[4] = {1, 2, 3, 4};
  ZoCopyOnWriteBuffer cipher, tag;
  EXPECT_EQ(crypto.EncryptByAES(nullptr, 4, data, 4, &cipher, &tag), kAesBadArgument);
  EXPECT_EQ(crypto.EncryptByAES(data, 0, data, 4, &cipher, &tag), kAesBadArgument);
  EXPECT_EQ(crypto.EncryptByAES(data, 4, nullptr, 4, &cipher, &tag), kAesBadArgument);
  EXPECT_EQ(crypto.EncryptByAES(data, 4, data, 0, &cipher, &tag), kAesBadArgument);
  // The tag length matches the 8 of the setup, which leaves the null tag as the only fault.
  EXPECT_EQ(crypto.DecryptByAES(data, 4, data, 4, nullptr, 8, &cipher), kAesBadArgument);
}

}  // namespace
}  // namespace zomirel
