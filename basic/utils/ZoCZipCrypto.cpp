/*
 * Runs a stream cipher over three 32-bit keys that the constructor steps through the password.
 * Encrypt and Decrypt XOR each byte with one derived from the keys, then mix the plaintext byte
 * in, so the state depends on all bytes so far. One object therefore handles one entry in one
 * direction: header first, then the data in order.
 */
#include "basic/utils/ZoCZipCrypto.h"

#include <zlib.h>

#include <random>

namespace zomirel {
namespace {

// One step of CRC-32 over a byte, on zlib's table.
uint32_t CrcByte(uint32_t crc, uint8_t byte) {
  static const z_crc_t* const table = get_crc_table();
  return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

}  // namespace

ZoCZipCrypto::ZoCZipCrypto(const std::string& password)
    : keys_{0x12345678u, 0x23456789u, 0x34567890u} {
  for (char c : password) Update(static_cast<uint8_t>(c));
}

// Each key takes in the key updated just before it, so these lines cannot be reordered.
void ZoCZipCrypto::Update(uint8_t plain) {
  keys_[0] = CrcByte(keys_[0], plain);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1u;
  keys_[2] = CrcByte(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

uint8_t ZoCZipCrypto::KeyStreamByte() const {
  const uint32_t temp = (keys_[2] & 0xFFFFu) | 2u;
  return static_cast<uint8_t>((temp * (temp ^ 1u)) >> 8);
}

void ZoCZipCrypto::Encrypt(uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // Kept because the keys advance on plaintext, which the next line overwrites.
    const uint8_t plain = data[i];
    data[i] = plain ^ KeyStreamByte();
    Update(plain);
  }
}

void ZoCZipCrypto::Decrypt(uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    data[i] ^= KeyStreamByte();
    Update(data[i]);
  }
}

std::array<uint8_t, ZoCZipCrypto::kHeaderBytes> ZoCZipCrypto::MakeHeader(uint32_t check) {
  std::array<uint8_t, kHeaderBytes> header;
  // The random bytes keep equal files under one password from enciphering
  // alike; they need not be secret.
  std::random_device random;
  for (size_t i = 0; i < kHeaderBytes - 2; ++i) header[i] = static_cast<uint8_t>(random());
  // A check of 0xAABBCCDD stores 0xBB here and 0xAA last.
  header[kHeaderBytes - 2] = static_cast<uint8_t>(check >> 16);
  header[kHeaderBytes - 1] = static_cast<uint8_t>(check >> 24);
  Encrypt(header.data(), header.size());
  return header;
}

// Works on a copy, but advances the keys even on a mismatch, so another try needs a new object.
bool ZoCZipCrypto::OpenHeader(const uint8_t* header, uint8_t check_byte) {
  uint8_t plain[kHeaderBytes];
  for (size_t i = 0; i < kHeaderBytes; ++i) plain[i] = header[i];
  Decrypt(plain, kHeaderBytes);
  return plain[kHeaderBytes - 1] == check_byte;
}

}  // namespace zomirel
