/*
 * Encrypts and decrypts byte strings of varying length by chaining 16-cycle TEA over eight-byte
 * blocks. Encryption frames the plaintext as a head byte, padding, two salt bytes, the text and
 * seven zero bytes, then runs that stream through the chain. Decryption undoes the chain into a
 * scratch buffer and copies the text out only after the pad count, capacity and zero tail have
 * passed. Both directions carry the previous cipher block and the previous mixed block, starting
 * from zero; the random generator is the only state kept between calls.
 */
#include "basic/module/zog_tea16.h"

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr uint32_t kCycles = 16;
constexpr uint32_t kHeadBytes = 1;   // pad count in the low three bits
constexpr uint32_t kSaltBytes = 2;
constexpr uint32_t kZeroTail = 7;
// 1 + 2 + 7 = 10 bytes; with up to 7 pad bytes this makes the 17 of kTea16MaxOverhead, so the two
// must change together.
constexpr uint32_t kFraming = kHeadBytes + kSaltBytes + kZeroTail;

uint32_t Load(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Store(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The padding acts as the chain's starting value, so it must differ between
// packets even within one second and must not disturb (or be predicted from)
// the process-wide rand() that other code seeds as it likes.
uint8_t RandomByte() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  // Drawing a number changes the generator's state, so concurrent encryptions take turns.
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint8_t>(generator());
}

void Xor8(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  for (uint32_t i = 0; i < kTea16BlockSize; ++i) out[i] = a[i] ^ b[i];
}

}  // namespace

void zof_tea16_encrypt_block(const uint8_t in[kTea16BlockSize], const uint8_t key[kTea16KeySize],
                             uint8_t out[kTea16BlockSize]) {
  // Both words are loaded before anything is stored, so `out` may be the same buffer as `in`.
  uint32_t y = Load(in);
  uint32_t z = Load(in + 4);
  const uint32_t k0 = Load(key), k1 = Load(key + 4), k2 = Load(key + 8), k3 = Load(key + 12);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kCycles; ++i) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  Store(out, y);
  Store(out + 4, z);
}

void zof_tea16_decrypt_block(const uint8_t in[kTea16BlockSize], const uint8_t key[kTea16KeySize],
                             uint8_t out[kTea16BlockSize]) {
  uint32_t y = Load(in);
  uint32_t z = Load(in + 4);
  const uint32_t k0 = Load(key), k1 = Load(key + 4), k2 = Load(key + 8), k3 = Load(key + 12);
  // Starts at the sum encryption ended with and undoes each cycle backwards: z first, because it
  // was mixed last and from the new y.
  uint32_t sum = kDelta * kCycles;
  for (uint32_t i = 0; i < kCycles; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  Store(out, y);
  Store(out + 4, z);
}

void zof_tea16_encrypt(const uint8_t* in, uint32_t in_len, const uint8_t key[kTea16KeySize],
                       uint8_t* out, uint32_t* out_len) {
  if (out_len == nullptr || out == nullptr || (in == nullptr && in_len != 0)) return;
  // The 64-bit sum cannot wrap for a length near 2^32, and passing it keeps the 32-bit `total`
  // below from wrapping too.
  if (uint64_t{*out_len} < uint64_t{in_len} + kTea16MaxOverhead) return;

  // For 7 bytes, 17 % 8 = 1 gives pad 7 and total 24; for 6 bytes, 16 % 8 = 0 gives 8, which the
  // outer % 8 turns into 0.
  const uint32_t pad = (8 - (in_len + kFraming) % 8) % 8;
  const uint32_t total = in_len + kFraming + pad;

  std::vector<uint8_t> stream(total, 0);
  uint32_t at = 0;
  stream[at++] = static_cast<uint8_t>((RandomByte() & 0xF8u) | pad);
  for (uint32_t i = 0; i < pad + kSaltBytes; ++i) stream[at++] = RandomByte();
  if (in_len != 0) std::memcpy(stream.data() + at, in, in_len);
  // The last seven bytes stay zero: the receiver checks them.

  uint8_t prev_cipher[kTea16BlockSize] = {};
  uint8_t prev_plain[kTea16BlockSize] = {};
  for (uint32_t off = 0; off < total; off += kTea16BlockSize) {
    uint8_t mixed[kTea16BlockSize];
    uint8_t enciphered[kTea16BlockSize];
    // `prev_plain` holds the mixed block, not the raw plaintext; decryption relies on the same
    // choice.
    Xor8(stream.data() + off, prev_cipher, mixed);
    zof_tea16_encrypt_block(mixed, key, enciphered);
    Xor8(enciphered, prev_plain, out + off);
    std::memcpy(prev_cipher, out + off, kTea16BlockSize);
    std::memcpy(prev_plain, mixed, kTea16BlockSize);
  }
  *out_len = total;
}

bool zof_tea16_decrypt(const uint8_t* in, uint32_t in_len, const uint8_t key[kTea16KeySize],
                       uint8_t* out, uint32_t* out_len) {
  if (in == nullptr || out_len == nullptr) return false;
  if (in_len < 2 * kTea16BlockSize || in_len % kTea16BlockSize != 0) return false;

  std::vector<uint8_t> stream(in_len);
  uint8_t prev_cipher[kTea16BlockSize] = {};
  uint8_t prev_plain[kTea16BlockSize] = {};
  for (uint32_t off = 0; off < in_len; off += kTea16BlockSize) {
    uint8_t mixed[kTea16BlockSize];
    uint8_t deciphered[kTea16BlockSize];
    // Runs the encryption step in reverse: removing the previous mixed block exposes the raw
    // cipher output, and deciphering that gives this block's mixed value.
    Xor8(in + off, prev_plain, mixed);
    zof_tea16_decrypt_block(mixed, key, deciphered);
    Xor8(deciphered, prev_cipher, stream.data() + off);
    std::memcpy(prev_cipher, in + off, kTea16BlockSize);
    std::memcpy(prev_plain, deciphered, kTea16BlockSize);
  }

  const uint32_t pad = stream[0] & 7u;
  // Without this test, 16 bytes with pad 7 would need 17 and `n` would wrap to a huge length.
  if (in_len < pad + kFraming) return false;
  const uint32_t n = in_len - pad - kFraming;
  if (*out_len < n || (out == nullptr && n != 0)) return false;
  for (uint32_t i = in_len - kZeroTail; i < in_len; ++i) {
    if (stream[i] != 0) return false;
  }
  if (n != 0) std::memcpy(out, stream.data() + kHeadBytes + pad + kSaltBytes, n);
  *out_len = n;
  return true;
}
