// The zip format's traditional password encipherment. The system's minizip
// writes enciphered entries that no reader accepts and refuses to decipher
// at all, so ZoCZipArchive does it here and hands minizip finished bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zomirel {

class ZoCZipCrypto {
 public:
  // Every enciphered entry starts with this many bytes of header.
  static constexpr size_t kHeaderBytes = 12;

  // Keys made from the password; one object per entry.
  explicit ZoCZipCrypto(const std::string& password);

  // The enciphered header of an entry: ten random bytes and the two check
  // bytes (`check` is the entry's CRC-32, whose top byte readers compare).
  std::array<uint8_t, kHeaderBytes> MakeHeader(uint32_t check);
  // Deciphers a header read from an archive; true when its last byte is
  // `check_byte`, i.e. the password is (very probably) right.
  bool OpenHeader(const uint8_t* header, uint8_t check_byte);

  void Encrypt(uint8_t* data, size_t size);
  void Decrypt(uint8_t* data, size_t size);

 private:
  void Update(uint8_t plain);
  uint8_t KeyStreamByte() const;

  uint32_t keys_[3];
};

}  // namespace zomirel
