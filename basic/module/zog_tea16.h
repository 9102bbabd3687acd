// The block cipher of the quality-report request packet: TEA with 16 cycles
// over 8-byte blocks, chained, with a random head that hides equal plaintexts.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTea16BlockSize = 8;
inline constexpr uint32_t kTea16KeySize = 16;
// A cipher text is at most this much longer than its plaintext.
inline constexpr uint32_t kTea16MaxOverhead = 17;

// One block; key words are read big-endian.
void zof_tea16_encrypt_block(const uint8_t in[kTea16BlockSize], const uint8_t key[kTea16KeySize],
                             uint8_t out[kTea16BlockSize]);
void zof_tea16_decrypt_block(const uint8_t in[kTea16BlockSize], const uint8_t key[kTea16KeySize],
                             uint8_t out[kTea16BlockSize]);

// `*out_len` holds the capacity of `out` on entry. Encryption leaves it
// unchanged (and writes nothing) when the capacity is below in_len + 17;
// otherwise it becomes the cipher text's length, the smallest multiple of 8
// that is at least in_len + 10.
void zof_tea16_encrypt(const uint8_t* in, uint32_t in_len, const uint8_t key[kTea16KeySize],
                       uint8_t* out, uint32_t* out_len);
// False for a length that is not a multiple of 8 or is below 16, for a head
// that claims more padding than the text holds, for a capacity too small for
// the plaintext and for a tail that is not seven zero bytes.
bool zof_tea16_decrypt(const uint8_t* in, uint32_t in_len, const uint8_t key[kTea16KeySize],
                       uint8_t* out, uint32_t* out_len);
