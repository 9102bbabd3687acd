/*
 * Checks the cipher at three levels: single blocks against known answers, whole texts through a
 * round trip, and malformed or undersized input that must be turned down. Encrypt drives the
 * public encryptor, while ChainPadded repeats its chaining over a stream the test lays out itself,
 * so that a bad head or tail can be reached behind a correct chain. Both use the same fixed key,
 * so their results can go straight to the decryptor.
 */
#include "basic/module/zog_tea16.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/FakeClock.h"

namespace zog_tea16_test {

// A key for tests only; the real one comes from the service configuration.
const uint8_t kKey[kTea16KeySize] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain) {
  // 64 spare bytes exceed the 17 the encryptor asks for, and the resize then trims the buffer to
  // the length it reported.
  std::vector<uint8_t> out(plain.size() + 64);
  uint32_t length = static_cast<uint32_t>(out.size());
  zof_tea16_encrypt(plain.data(), static_cast<uint32_t>(plain.size()), kKey, out.data(), &length);
  out.resize(length);
  return out;
}

// Chains a hand-made padded stream, to build cipher texts the encryptor would
// never produce.
std::vector<uint8_t> ChainPadded(const std::vector<uint8_t>& padded) {
  // The stream's length must be a multiple of 8, since the loop reads and writes whole blocks.
  std::vector<uint8_t> out(padded.size());
  uint8_t prev_cipher[8] = {};
  uint8_t prev_mixed[8] = {};
  for (size_t off = 0; off < padded.size(); off += 8) {
    uint8_t mixed[8];
    uint8_t enc[8];
    for (int i = 0; i < 8; ++i) mixed[i] = padded[off + i] ^ prev_cipher[i];
    zof_tea16_encrypt_block(mixed, kKey, enc);
    for (int i = 0; i < 8; ++i) out[off + i] = enc[i] ^ prev_mixed[i];
    std::memcpy(prev_cipher, &out[off], 8);
    std::memcpy(prev_mixed, mixed, 8);
  }
  return out;
}

TEST(Tea16Test, BlockMatchesKnownAnswersAndInverts) {
  struct Case {
    uint8_t key[16];
    uint8_t plain[8];
    uint8_t cipher[8];
  };
  // Worked out by hand from the 16-cycle TEA rounds.
  const Case cases[] = {
      {{0}, {0}, {0xa8, 0x89, 0xf7, 0x98, 0x18, 0x2d, 0x80, 0x83}},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
        0x0f},
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       {0x9b, 0x38, 0x75, 0x7c, 0x61, 0xd7, 0x74, 0x1b}},
  };
  // The inverse is fed the computed block rather than the expected one, so it tests the round trip
  // separately from the known answer.
  for (const Case& c : cases) {
    uint8_t out[8];
    zof_tea16_encrypt_block(c.plain, c.key, out);
    EXPECT_EQ(0, std::memcmp(out, c.cipher, 8));
    uint8_t back[8];
    zof_tea16_decrypt_block(out, c.key, back);
    EXPECT_EQ(0, std::memcmp(back, c.plain, 8));
  }
}

TEST(Tea16Test, PaddingAndLengthsFollowThePlaintextLength) {
  struct Case {
    uint32_t n;
    uint32_t pad;
    uint32_t cipher_length;
  };
  // The lengths cover both ends of the pad range: 6 + 10 = 16 needs none, 7 + 10 = 17 needs 7 to
  // reach 24, and 276 + 10 = 286 needs 2 to reach 288.
  for (const Case& c : {Case{6, 0, 16}, Case{7, 7, 24}, Case{0, 6, 16}, Case{14, 0, 24},
                        Case{276, 2, 288}}) {
    std::vector<uint8_t> plain(c.n);
    for (uint32_t i = 0; i < c.n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> cipher = Encrypt(plain);
    ASSERT_EQ(c.cipher_length, cipher.size()) << c.n;

    uint8_t first[8];
    // The chain values start at zero, so the first cipher block deciphers on its own and shows the
    // head byte directly.
    zof_tea16_decrypt_block(cipher.data(), kKey, first);
    EXPECT_EQ(c.pad, first[0] & 7u) << c.n;

    // The extra byte gives the empty plaintext a real buffer and makes the reported length, not
    // the capacity, decide the final size.
    std::vector<uint8_t> back(c.n + 1);
    uint32_t back_length = static_cast<uint32_t>(back.size());
    ASSERT_TRUE(zof_tea16_decrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), kKey,
                                  back.data(), &back_length))
        << c.n;
    back.resize(back_length);
    EXPECT_EQ(plain, back);
  }
}

TEST(Tea16Test, EncryptNeedsRoomForTheWorstCase) {
  const std::vector<uint8_t> plain(6, 0x55);
  std::vector<uint8_t> out(22, 0xEE);
  uint32_t length = 22;  // one short of 6 + 17
  zof_tea16_encrypt(plain.data(), 6, kKey, out.data(), &length);
  // The encryptor returns nothing, so an unchanged length and untouched bytes are the signs of a
  // refusal.
  EXPECT_EQ(22u, length);
  EXPECT_EQ(std::vector<uint8_t>(22, 0xEE), out);
  length = 23;
  out.resize(23);
  zof_tea16_encrypt(plain.data(), 6, kKey, out.data(), &length);
  // The capacity test uses the worst case, though the text itself takes only 16 of the 23 bytes.
  EXPECT_EQ(16u, length);
}

TEST(Tea16Test, DecryptRejectsMalformedCipherTexts) {
  // 20 + 10 = 30 takes 2 pad bytes, hence 32.
  const std::vector<uint8_t> good = Encrypt(std::vector<uint8_t>(20, 0x33));
  ASSERT_EQ(32u, good.size());

  std::vector<uint8_t> tampered = good;
  tampered.back() ^= 0x01;  // scrambles the zero tail

  std::vector<uint8_t> pad_too_long(16, 0);
  pad_too_long[0] = 7;  // 7 pad bytes leave -1 bytes of plaintext in 16

  // A zero head means pad 0, so 16 bytes hold 6 of text and the tail starts at index 9; only its
  // last byte is wrong.
  std::vector<uint8_t> tail_not_zero(16, 0);
  tail_not_zero[15] = 1;

  struct Case {
    const char* what;
    std::vector<uint8_t> cipher;
  };
  // The first three cases fail the length test before a block is deciphered; the others have a
  // valid length and fail on the head or the tail.
  const Case cases[] = {
      {"eight bytes", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"not a multiple of eight", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"empty", {}},
      {"tampered last block", tampered},
      {"pad beyond the text", ChainPadded(pad_too_long)},
      {"tail not zero", ChainPadded(tail_not_zero)},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    uint32_t length = sizeof(out);
    EXPECT_FALSE(zof_tea16_decrypt(c.cipher.data(), static_cast<uint32_t>(c.cipher.size()), kKey,
                                   out, &length))
        << c.what;
  }

  // 19 bytes are one short of the 20-byte plaintext.
  uint8_t small[19];
  uint32_t length = sizeof(small);
  EXPECT_FALSE(zof_tea16_decrypt(good.data(), 32, kKey, small, &length)) << "capacity below n";
}

TEST(Tea16Test, PaddingComesFromAPrivateGeneratorAndVaries) {
  zomirel::test::FakeClock clock;  // one wall-clock second for every call
  // The 77 bits are five in the head byte plus 72 in seven pad and two salt bytes.
  const std::vector<uint8_t> plain(7, 0x42);  // pad 7: 77 random bits

  std::srand(1234);
  const int expected = std::rand();
  // Reseeding makes the next rand() equal `expected`, unless the encryption in between draws from
  // it.
  std::srand(1234);
  const std::vector<uint8_t> first = Encrypt(plain);
  EXPECT_EQ(expected, std::rand()) << "the process-wide generator was touched";

  // With the same seed as before the first call, padding taken from rand() would repeat and the
  // two cipher texts would match.
  std::srand(1234);
  const std::vector<uint8_t> second = Encrypt(plain);
  EXPECT_NE(first, second) << "equal plaintexts gave equal cipher texts";
}

}  // namespace
