/*
 * Writes and reads the packet header placed in front of encoded audio, with one or more payloads
 * behind it. The writer runs in a fixed order: Begin or BeginV2 lays down the header,
 * AppendPayload adds payloads, and Finish closes the list and reports the length. The reader's
 * Parse picks a routine by version, fills in the fields and leaves payload at the first byte after
 * the header; NextPayload then moves through the rest. Both sides share the helpers for field
 * sizes and prefix widths, so a layout change must be made in the writer, the size functions and
 * the parser together. Multi-byte numbers are big-endian, and the reader's pointers refer into the
 * caller's packet.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"

#include <algorithm>
#include <cstring>

namespace zomirel::audio {
namespace {

// Final byte of an extension length code for a remainder of 1..15.
constexpr uint8_t kExtLengthByte[16] = {0,    0x10, 0x04, 0x14, 0x01, 0x11, 0x05, 0x15,
                                        0x03, 0x13, 0x07, 0x17, 0x0F, 0x1F, 0x3F, 0x7F};

// Weight of the low seven bits of a length code byte: bits 6-4 weigh 1,
// bits 3-2 weigh 2, bits 1-0 weigh 4.
int CodeWeight(uint8_t b) {
  // The weights add up to 3 + 4 + 8 = 15 at most, for 0x7F. As an example, 0x17 has bits 4, 2, 1
  // and 0 set and weighs 1 + 2 + 4 + 4 = 11, matching entry 11 of kExtLengthByte.
  int w = 0;
  for (int bit = 4; bit <= 6; ++bit) w += (b >> bit) & 1;
  for (int bit = 2; bit <= 3; ++bit) w += 2 * ((b >> bit) & 1);
  for (int bit = 0; bit <= 1; ++bit) w += 4 * ((b >> bit) & 1);
  return w;
}

// Each code byte covers up to 15 bytes of extension, rounded up: 15 needs one byte, 16 needs two,
// and an empty extension has no code at all.
int ExtLengthCodeBytes(int e) { return e <= 0 ? 0 : (e + 14) / 15; }

// Total size of the optional fields. The writer and ParseV3 check room for this sum once, so the
// single fields need no check of their own.
int OptionalFieldsV3(uint8_t flags) {
  return ((flags & kUlvoFlagFrameCode) ? 1 : 0) + ((flags & kUlvoFlagCodec) ? 1 : 0) +
         ((flags & kUlvoFlagSeq) ? 2 : 0) + ((flags & kUlvoFlagTimestamp) ? 4 : 0) +
         ((flags & kUlvoFlagWord) ? 4 : 0);
}

// Bit 0x08 counts only together with 0x10, where it chooses a 4-byte timestamp over a 2-byte one.
// Flags 0x9E give 3 + 4 + 4 + 1 + 1 = 13 bytes.
int FixedV2(uint8_t flags) {
  int n = 3;
  if (flags & 0x80) n += 4;
  if (flags & 0x10) n += (flags & 0x08) ? 4 : 2;
  if (flags & 0x04) n += 1;
  if (flags & 0x02) n += 1;
  return n;
}

// The cap of 6 entries matches the largest values the reader stores: 48 bytes at 8 per entry and
// 12 bytes at 2 per entry.
int TlvCount(const UlvoAudioHeaderDesc& d) { return std::min<int>(d.tlv_entry_count, 6); }

// Only the first two bytes decide. ExtensionLength and Begin both ask here, so the announced
// length and the bytes written agree.
bool Has8003(const UlvoAudioHeaderDesc& d) {
  return TlvCount(d) > 0 && (d.tlv8003_data[0] != 0 || d.tlv8003_data[1] != 0);
}

// Must equal what Begin writes: 4 bytes for the energy entry, 3 + 8 per entry for the first array
// and 3 + 2 per entry for the second. With two entries, energy and both arrays it is 4 + 19 + 7 =
// 30.
int ExtensionLength(const UlvoAudioHeaderDesc& d) {
  const int count = TlvCount(d);
  if (count == 0) return d.has_energy ? 4 : 0;
  int e = 3 + 8 * count + (d.has_energy ? 4 : 0);
  if (Has8003(d)) e += 3 + 2 * count;
  return e;
}

// Stereo in the top bit, three bits of rate code, four bits of codec: stereo, rate code 7 and
// codec 9 give 0xF9.
uint8_t CodecByte(const UlvoAudioHeaderDesc& d) {
  return static_cast<uint8_t>((d.channels >= 2 ? 0x80 : 0) | ((d.rate_code & 7) << 4) | (d.codec & 15));
}

void Be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The bytes are widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t Rd32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Effective flags byte and extension length of a version 3 header.
uint8_t EffectiveFlags(const UlvoAudioHeaderDesc& d, int* ext_len) {
  // The extension flag is dropped when there is nothing to put in the extension, as the reader
  // would otherwise take the next field for a length code.
  uint8_t flags = d.flags;
  int e = (flags & kUlvoFlagExtension) ? ExtensionLength(d) : 0;
  if (e == 0) flags &= static_cast<uint8_t>(~kUlvoFlagExtension);
  *ext_len = e;
  return flags;
}

// The two-byte flag wins when both are set.
int PrefixSize(uint8_t flags_v3) {
  if (flags_v3 & kUlvoFlagTwoBytePrefix) return 2;
  if (flags_v3 & kUlvoFlagOneBytePrefix) return 1;
  return 0;
}

// 0x40 turns prefixes on and 0x20 only chooses the width: 0x60 gives two bytes, 0x40 one, and 0x20
// alone none.
int PrefixSizeV2(uint8_t flags_v2) {
  if (!(flags_v2 & 0x40)) return 0;
  return (flags_v2 & 0x20) ? 2 : 1;
}

// Several payloads cannot be told apart without prefixes, so two bytes are assumed if the flags
// ask for none. The extra prefix is the closing zero from Finish: three payloads of 300 bytes in
// total take 300 + 2 * 4 = 308. Below two payloads, two prefixes are counted.
int32_t PayloadAreaSize(int prefix, int32_t n, int32_t payload_bytes) {
  if (n >= 2) {
    if (prefix == 0) prefix = 2;
    return payload_bytes + prefix * (n + 1);
  }
  return payload_bytes + prefix * 2;
}

}  // namespace

// All or nothing: if n does not fit, neither the position nor the remaining count changes.
bool UlvoAudioHeaderWriter::Put(const uint8_t* bytes, int32_t n) {
  if (n > remaining) return false;
  std::memcpy(write_pos, bytes, static_cast<size_t>(n));
  write_pos += n;
  remaining -= n;
  return true;
}

// Restarts the writer and lays down a version 3 header. The length code follows the flags byte
// directly, but the extension itself comes after the optional fields, the order ParseV3 reads them
// in. A lack of room for an extension entry does not fail here: it is kept in status and returned
// by Finish.
int32_t UlvoAudioHeaderWriter::Begin(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap) {
  magic = kUlvoMagic;
  buffer = buf;
  capacity = cap;
  write_pos = buf;
  remaining = cap;
  status = 0;
  int ext_len = 0;
  flags = EffectiveFlags(desc, &ext_len);
  two_byte_prefix = 0;
  one_byte_prefix = 0;

  // Covers everything except the content of the extension, whose entries check their own room.
  const int fixed = 3 + ExtLengthCodeBytes(ext_len) + OptionalFieldsV3(flags);
  if (buf == nullptr || cap < fixed) {
    status = kUlvoNoRoom;
    remaining = 0;
    return status;
  }
  uint8_t head[3] = {static_cast<uint8_t>(desc.subtype << 4), 3, flags};
  Put(head, 3);
  if (ext_len > 0) {
    const int code_bytes = ExtLengthCodeBytes(ext_len);
    uint8_t ff = 0xFF;
    for (int i = 0; i < code_bytes - 1; ++i) Put(&ff, 1);
    // The remainder is 1 to 15, never 0. For a length of 34 there are three code bytes: two 0xFF
    // worth 15 each, then entry 4, which is 0x01.
    uint8_t last = kExtLengthByte[ext_len - 15 * (code_bytes - 1)];
    Put(&last, 1);
  }
  uint8_t tmp[4];
  if (flags & kUlvoFlagFrameCode) Put(&desc.frame_code, 1);
  if (flags & kUlvoFlagCodec) {
    tmp[0] = CodecByte(desc);
    Put(tmp, 1);
  }
  if (flags & kUlvoFlagSeq) {
    Be16(tmp, desc.seq);
    Put(tmp, 2);
  }
  if (flags & kUlvoFlagTimestamp) {
    Be32(tmp, desc.timestamp);
    Put(tmp, 4);
  }
  if (flags & kUlvoFlagWord) {
    Be32(tmp, desc.flag01_value);
    Put(tmp, 4);
  }
  if (ext_len > 0) {
    const int count = TlvCount(desc);
    if (desc.has_energy && AddTlv16(kUlvoTlvEnergy, desc.energy) != 0) status = kUlvoNoRoomForTlv;
    if (count > 0 && AddTlvBytes8(kUlvoTlv8002, desc.tlv8002_data, static_cast<uint8_t>(8 * count)) != 0)
      status = kUlvoNoRoomForTlv;
    if (Has8003(desc) &&
        AddTlvBytes8(kUlvoTlv8003, desc.tlv8003_data, static_cast<uint8_t>(2 * count)) != 0)
      status = kUlvoNoRoomForTlv;
  }
  two_byte_prefix = (flags & kUlvoFlagTwoBytePrefix) ? 1 : 0;
  one_byte_prefix = (!two_byte_prefix && (flags & kUlvoFlagOneBytePrefix)) ? 1 : 0;
  return status == kUlvoNoRoom ? status : 0;
}

// Version 2 has no extension and orders its fields differently: word, timestamp, codec byte, frame
// code. ParseV2 relies on the same order. The flags are written as given, so they must describe
// the wanted fields exactly.
int32_t UlvoAudioHeaderWriter::BeginV2(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap) {
  magic = kUlvoMagic;
  buffer = buf;
  capacity = cap;
  write_pos = buf;
  remaining = cap;
  status = 0;
  flags = desc.flags;
  two_byte_prefix = 0;
  one_byte_prefix = 0;
  if (buf == nullptr || cap < FixedV2(flags)) {
    status = kUlvoNoRoom;
    remaining = 0;
    return status;
  }
  uint8_t head[3] = {static_cast<uint8_t>(desc.subtype << 4), 2, flags};
  Put(head, 3);
  uint8_t tmp[4];
  if (flags & 0x80) {
    Be32(tmp, desc.flag01_value);
    Put(tmp, 4);
  }
  if (flags & 0x10) {
    if (flags & 0x08) {
      Be32(tmp, desc.timestamp);
      Put(tmp, 4);
    } else {
      // The short form keeps only the low 16 bits, so the value wraps every 65536.
      Be16(tmp, static_cast<uint16_t>(desc.timestamp));
      Put(tmp, 2);
    }
  }
  if (flags & 0x04) {
    tmp[0] = CodecByte(desc);
    Put(tmp, 1);
  }
  if (flags & 0x02) Put(&desc.frame_code, 1);
  const int prefix = PrefixSizeV2(flags);
  two_byte_prefix = prefix == 2 ? 1 : 0;
  one_byte_prefix = prefix == 1 ? 1 : 0;
  return 0;
}

// All checks come before the first write, so a refused payload leaves no stray prefix behind, and
// the failure stays in status for Finish to return. Without prefixes the bytes are simply added,
// and the reader will see everything as one payload. With prefixes, an empty payload looks the
// same as the end of the list.
int32_t UlvoAudioHeaderWriter::AppendPayload(const uint8_t* data, int32_t len) {
  const int prefix = two_byte_prefix ? 2 : (one_byte_prefix ? 1 : 0);
  if (magic != kUlvoMagic || len < 0 || (len > 0 && data == nullptr) || prefix + len > remaining ||
      (prefix == 1 && len > 255) || (prefix == 2 && len > 0xFFFF)) {
    status = kUlvoNoRoom;
    return kUlvoNoRoom;
  }
  uint8_t tmp[2];
  if (prefix == 2) {
    Be16(tmp, static_cast<uint16_t>(len));
    Put(tmp, 2);
  } else if (prefix == 1) {
    tmp[0] = static_cast<uint8_t>(len);
    Put(tmp, 1);
  }
  if (len > 0) Put(data, len);
  return 0;
}

// Closes a prefixed list with a zero length, which NextPayload takes as the end. out_len is filled
// in even when an earlier failure is returned, so check the result before using the length.
int32_t UlvoAudioHeaderWriter::Finish(int32_t* out_len) {
  const int prefix = two_byte_prefix ? 2 : (one_byte_prefix ? 1 : 0);
  if (magic != kUlvoMagic || prefix > remaining) {
    if (out_len) *out_len = 0;
    status = kUlvoNoRoom;
    return kUlvoNoRoom;
  }
  uint8_t zeros[2] = {0, 0};
  Put(zeros, prefix);
  if (out_len) *out_len = capacity - remaining;
  return status;
}

// The type is written as given, but the reader derives the value size from it: with bit 15 clear,
// bits 13-12 plus one is the number of bytes. A one-byte value therefore needs both of those bits
// clear.
int32_t UlvoAudioHeaderWriter::AddTlv8(uint16_t type, uint8_t value) {
  uint8_t b[3];
  Be16(b, type);
  b[2] = value;
  if (!Put(b, 3)) return status = kUlvoNoRoom;
  return 0;
}

int32_t UlvoAudioHeaderWriter::AddTlv16(uint16_t type, uint16_t value) {
  uint8_t b[4];
  Be16(b, type);
  Be16(b + 2, value);
  if (!Put(b, 4)) return status = kUlvoNoRoom;
  return 0;
}

int32_t UlvoAudioHeaderWriter::AddTlv32(uint16_t type, uint32_t value) {
  uint8_t b[6];
  Be16(b, type);
  Be32(b + 2, value);
  if (!Put(b, 6)) return status = kUlvoNoRoom;
  return 0;
}

int32_t UlvoAudioHeaderWriter::AddTlv64(uint16_t type, uint64_t value) {
  uint8_t b[10];
  Be16(b, type);
  Be32(b + 2, static_cast<uint32_t>(value >> 32));
  Be32(b + 6, static_cast<uint32_t>(value));
  if (!Put(b, 10)) return status = kUlvoNoRoom;
  return 0;
}

// For types with bit 15 set and bits 13-12 clear, which the reader expects to carry a one-byte
// length. Room for head and value is checked together, so an entry is never half written.
int32_t UlvoAudioHeaderWriter::AddTlvBytes8(uint16_t type, const uint8_t* data, uint8_t len) {
  if (len + 3 > remaining || (len > 0 && data == nullptr)) return status = kUlvoNoRoom;
  uint8_t b[3];
  Be16(b, type);
  b[2] = len;
  Put(b, 3);
  Put(data, len);
  return 0;
}

// The two-byte length form, which the reader expects when bit 15 is set and bits 13-12 are not
// both clear.
int32_t UlvoAudioHeaderWriter::AddTlvBytes16(uint16_t type, const uint8_t* data, uint16_t len) {
  if (len + 4 > remaining || (len > 0 && data == nullptr)) return status = kUlvoNoRoom;
  uint8_t b[4];
  Be16(b, type);
  Be16(b + 2, len);
  Put(b, 4);
  Put(data, len);
  return 0;
}

// Builds a complete control packet with its own writer, from a copy of desc whose subtype is
// replaced. The result of AppendPayload needs no check here, because its failure remains in status
// and comes back from Finish.
int32_t UlvoAudioHeaderWriter::WriteEosPacket(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap,
                                              int32_t* out_len) {
  UlvoAudioHeaderDesc d = desc;
  d.subtype = kUlvoSubtypeControl;
  UlvoAudioHeaderWriter w;
  if (w.Begin(d, buf, cap) == kUlvoNoRoom) {
    if (out_len) *out_len = 0;
    return kUlvoNoRoom;
  }
  uint8_t value[4];
  Be32(value, kUlvoControlEos);
  w.AppendPayload(value, 4);
  return w.Finish(out_len);
}

int32_t UlvoAudioHeaderWriter::WriteEosPacketV2(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap,
                                                int32_t* out_len) {
  UlvoAudioHeaderDesc d = desc;
  d.subtype = kUlvoSubtypeControl;
  // Clears the codec and frame code bits along with bit 0, so neither of those bytes appears in
  // the packet.
  d.flags &= static_cast<uint8_t>(~0x07);
  UlvoAudioHeaderWriter w;
  if (w.BeginV2(d, buf, cap) == kUlvoNoRoom) {
    if (out_len) *out_len = 0;
    return kUlvoNoRoom;
  }
  uint8_t value[4];
  Be32(value, kUlvoControlEos);
  w.AppendPayload(value, 4);
  return w.Finish(out_len);
}

// Total packet size, with payload_bytes being the sum of the payloads without prefixes. With
// sequence number, timestamp, two-byte prefixes and one payload of 100 bytes it is 3 + 6 + 100 + 4
// = 113.
int32_t UlvoAudioHeaderSize(const UlvoAudioHeaderDesc& desc, int32_t payload_count, int32_t payload_bytes) {
  int ext_len = 0;
  const uint8_t flags = EffectiveFlags(desc, &ext_len);
  const int32_t header = 3 + ExtLengthCodeBytes(ext_len) + ext_len + OptionalFieldsV3(flags);
  return header + PayloadAreaSize(PrefixSize(flags), payload_count, payload_bytes);
}

int32_t UlvoAudioHeaderSizeV2(const UlvoAudioHeaderDesc& desc, int32_t payload_count, int32_t payload_bytes) {
  return FixedV2(desc.flags) + PayloadAreaSize(PrefixSizeV2(desc.flags), payload_count, payload_bytes);
}

// Size of a whole entry by the rule ParseV3 applies. value_len is ignored for fixed-size types:
// 0x1000 has size bits 1, so two type bytes and two value bytes make 4.
int32_t UlvoTlvSize(uint16_t type, int32_t value_len) {
  const int s = (type >> 12) & 3;
  if (!(type & 0x8000)) return s + 3;
  return s == 0 ? value_len + 3 : value_len + 4;
}

// ---- reader ----

int32_t UlvoAudioHeaderReader::Parse(const uint8_t* d, int32_t len, UlvoAudioHeaderReader* r) {
  // The reader is reset first, so nothing from an earlier packet survives. Null or empty input
  // counts as success with no fields read. The outcome is also stored in result, which NextPayload
  // returns instead of data if it is not zero.
  if (r == nullptr) return kUlvoBadFormat;
  *r = UlvoAudioHeaderReader();
  r->magic = kUlvoMagic;
  if (d == nullptr || len <= 0) return r->result = 0;
  r->data = d;
  r->data_len = len;
  if (len < 3) return r->result = kUlvoBadFormat;
  r->version = d[1] & 15;
  r->subtype = d[0] >> 4;
  int32_t rc;
  switch (r->version) {
    case 0:
    case 1:
      rc = r->ParseV01(d, len);
      break;
    case 2:
      rc = r->ParseV2(d, len);
      break;
    case 3:
      rc = r->ParseV3(d, len);
      break;
    default:
      rc = kUlvoBadVersion;
      break;
  }
  return r->result = rc;
}

// Versions 0 and 1 have a fixed head of 8 or 10 bytes, differing in the width of the word before
// the timestamp. No flags byte is sent, so the flags and the format fields get constants.
int32_t UlvoAudioHeaderReader::ParseV01(const uint8_t* d, int32_t len) {
  const bool v1 = version == 1;
  const int32_t head = v1 ? 10 : 8;
  if (len < head) return kUlvoBadFormat;
  if (subtype != kUlvoSubtypeMedia && subtype != kUlvoSubtypeControl) return kUlvoBadFormat;
  flags = 0x9E;
  channels = 1;
  rate_code = 0;
  codec = 0;
  frame_code = 1;
  seq = 0;
  if (v1) {
    flag01_value = Rd32(d + 2);
    timestamp = Rd32(d + 6);
  } else {
    flag01_value = Rd16(d + 2);
    timestamp = Rd32(d + 4);
  }
  payload = d + head;
  payload_len = len - head;
  if (subtype == kUlvoSubtypeMedia) return 0;

  // Control: a 4-byte control length, the 4-byte control value, a payload.
  const int64_t limit = static_cast<int64_t>(len) - (head + 4);
  if (limit < 4) return kUlvoBadControl;
  const uint32_t cl = Rd32(d + head);
  // Compared as unsigned, so a length with the top bit set is refused rather than read as
  // negative.
  if (cl < 4 || cl > static_cast<uint64_t>(limit)) return kUlvoBadControl;
  control_length = cl;
  control_value = Rd32(d + head + 4);
  payload = d + head + 8;
  payload_len = len - (head + 8);
  // The control length includes the 4-byte value: with a length of 20, the first payload has 16
  // bytes.
  first_payload_len_ = static_cast<int32_t>(std::min<int64_t>(limit, cl) - 4);
  return 0;
}

int32_t UlvoAudioHeaderReader::ParseV2(const uint8_t* d, int32_t len) {
  flags = d[2];
  v2_nibble_lo = d[0] & 15;
  v2_nibble_hi = d[1] >> 4;
  // This one check covers every fixed field that the flags announce, so the reads below are in
  // range.
  if (len < FixedV2(flags)) return kUlvoBadFormat;
  int32_t pos = 3;
  // Value reported when the packet carries no word.
  flag01_value = 0xFFFFFFFF;
  if (flags & 0x80) {
    flag01_value = Rd32(d + pos);
    pos += 4;
  }
  if (flags & 0x10) {
    if (flags & 0x08) {
      timestamp = Rd32(d + pos);
      pos += 4;
    } else {
      timestamp = Rd16(d + pos);
      pos += 2;
    }
  }
  channels = 1;
  if (flags & 0x04) {
    const uint8_t cb = d[pos++];
    channels = (cb & 0x80) ? 2 : 1;
    rate_code = (cb >> 4) & 7;
    codec = cb & 15;
  }
  if (flags & 0x02) {
    frame_code = d[pos++];
  } else {
    frame_code = UlvoDefaultFrameCode(codec == 15 ? 0 : codec, rate_code);
  }
  seq = 0;
  payload = d + pos;
  payload_len = len - pos;
  if (subtype == kUlvoSubtypeMedia) return 0;
  if (subtype != kUlvoSubtypeControl) return kUlvoBadFormat;
  return ReadControl(PrefixSizeV2(flags));
}

// Works in stages: length code, optional fields, extension entries, then the payload position. A
// damaged extension does not stop the parse, since its total length is known and the payload can
// still be found; the error is returned at the end.
int32_t UlvoAudioHeaderReader::ParseV3(const uint8_t* d, int32_t len) {
  flags = d[2];
  const int opt = OptionalFieldsV3(flags);
  if (len < 3 + opt) return kUlvoBadFormat;
  int32_t pos = 3;
  int32_t ext_len = 0;
  if (flags & kUlvoFlagExtension) {
    // Adds up the code bytes until one has its top bit clear. 0xFF 0xFF 0x01 gives 15 + 15 + 4 =
    // 34.
    for (;;) {
      if (pos >= len) return kUlvoBadFormat;
      const uint8_t b = d[pos++];
      ext_len += CodeWeight(b & 0x7F);
      if (!(b & 0x80)) break;
    }
    // Optional fields and extension must fit together, because the fields lie between the length
    // code and the extension.
    if (len - pos < opt + ext_len) return kUlvoBadFormat;
  }
  if (flags & kUlvoFlagFrameCode) {
    frame_code = d[pos++];
    if (frame_code == 0 || frame_code > 5) return kUlvoBadVersion;
  }
  if (flags & kUlvoFlagCodec) {
    const uint8_t cb = d[pos++];
    channels = (cb & 0x80) ? 2 : 1;
    rate_code = (cb >> 4) & 7;
    codec = cb & 15;
    // Rate codes 1, 3 and 5 have no frequency in UlvoRateCodeToHz.
    if (rate_code == 1 || rate_code == 3 || rate_code == 5 || codec == 15) return kUlvoBadFormat;
  } else {
    channels = 1;
    rate_code = 0;
    codec = 0;
  }
  if (!(flags & kUlvoFlagFrameCode)) frame_code = UlvoDefaultFrameCode(codec, rate_code);
  // Stands for a missing sequence number. A packet can also really carry 0xFFFF, so only the flag
  // tells the two apart.
  seq = 0xFFFF;
  if (flags & kUlvoFlagSeq) {
    seq = Rd16(d + pos);
    pos += 2;
  }
  if (flags & kUlvoFlagTimestamp) {
    timestamp = Rd32(d + pos);
    pos += 4;
  }
  flag01_value = 0xFFFFFFFF;
  if (flags & kUlvoFlagWord) {
    flag01_value = Rd32(d + pos);
    pos += 4;
  }
  int32_t rc = 0;
  if ((flags & kUlvoFlagExtension) && ext_len > 0) {
    const int32_t end = pos + ext_len;
    int32_t p = pos;
    // Each entry must end within the extension, so p can reach end but not pass it. At most 256
    // entries are looked at, and anything after them is skipped without an error.
    for (int n = 0; n < 256 && p != end; ++n) {
      if (end - p < 3) {
        rc = kUlvoBadExtension;
        break;
      }
      const uint16_t type = Rd16(d + p);
      const int s = (type >> 12) & 3;
      int32_t head = 2;
      int32_t value_len = s + 1;
      if (type & 0x8000) {
        if (s == 0) {
          value_len = d[p + 2];
          head = 3;
        } else {
          if (end - p < 4) {
            rc = kUlvoBadExtension;
            break;
          }
          value_len = Rd16(d + p + 2);
          head = 4;
        }
      }
      if (head + value_len > end - p) {
        rc = kUlvoBadExtension;
        break;
      }
      const uint8_t* value = d + p + head;
      if (type == kUlvoTlvEnergy) {
        energy = Rd16(value);
      } else if (type == kUlvoTlv8002) {
        // A value of unsuitable length is passed over, not treated as an error. The entry count
        // comes from this array alone: 16 bytes make 2 entries.
        if (value_len >= 1 && value_len <= 48 && value_len % 8 == 0) {
          std::memcpy(tlv8002_data, value, static_cast<size_t>(value_len));
          tlv_entry_count = static_cast<uint8_t>(value_len / 8);
        }
      } else if (type == kUlvoTlv8003) {
        if (value_len >= 1 && value_len <= 12 && value_len % 2 == 0)
          std::memcpy(tlv8003_data, value, static_cast<size_t>(value_len));
      }
      p += head + value_len;
    }
  }
  payload = d + pos + ext_len;
  payload_len = len - (pos + ext_len);
  if (subtype == kUlvoSubtypeMedia || (subtype >= 2 && subtype <= 5)) return rc;
  if (subtype >= 6) return kUlvoBadFormat;
  const int32_t crc = ReadControl(PrefixSize(flags));
  // A control error takes precedence over an extension error.
  return crc != 0 ? crc : rc;
}

// Only looks at the value and leaves payload where it is, so NextPayload still delivers the
// control bytes in versions 2 and 3. ParseV01, in contrast, steps past them. Without a prefix, the
// whole rest of the packet counts as the control data.
int32_t UlvoAudioHeaderReader::ReadControl(int prefix_bytes) {
  int32_t len;
  if (prefix_bytes == 0) {
    len = payload_len;
  } else {
    if (payload_len < prefix_bytes) {
      control_value = 0;
      return kUlvoBadControl;
    }
    len = prefix_bytes == 2 ? Rd16(payload) : payload[0];
  }
  if (len > payload_len - prefix_bytes || len < 4) {
    control_value = 0;
    return kUlvoBadControl;
  }
  control_value = Rd32(payload + prefix_bytes);
  return 0;
}

int UlvoAudioHeaderReader::PrefixBytes() const {
  if (version == 3) return PrefixSize(flags);
  if (version == 2) return PrefixSizeV2(flags);
  return 0;
}

// Returns 0 with the next payload and 1 at the end. The outputs are cleared first, so they hold
// null and 0 whenever nothing is delivered. Each call moves payload forward, which makes the walk
// a single pass.
int32_t UlvoAudioHeaderReader::NextPayload(const uint8_t** out, int32_t* out_len) {
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (magic != kUlvoMagic) return kUlvoNoRoom;
  if (result != 0) return result;
  if (payload == nullptr || payload_len <= 0) return 1;
  if (version > 3) return kUlvoBadVersion;

  auto take = [&](int32_t skip, int32_t n) {
    if (out) *out = payload + skip;
    if (out_len) *out_len = n;
    payload += skip + n;
    payload_len -= skip + n;
  };
  // Discards the rest, so that a call after the end or after a bad length finds nothing more to
  // read.
  auto empty = [&]() {
    payload += payload_len;
    payload_len = 0;
  };

  if (version <= 1) {
    if (subtype != kUlvoSubtypeControl) {
      take(0, payload_len);
      return 0;
    }
    // Set by ParseV01 for control packets and used once; -1 marks it as spent. Version 0 ends
    // after this payload, while version 1 may continue with payloads behind 4-byte lengths.
    if (first_payload_len_ >= 0) {
      const int32_t n = std::min(first_payload_len_, payload_len);
      first_payload_len_ = -1;
      take(0, n);
      return 0;
    }
    if (version == 0) {
      empty();
      return 1;
    }
    if (payload_len < 4) {
      empty();
      return 1;
    }
    const uint32_t n = Rd32(payload);
    if (n > static_cast<uint32_t>(payload_len - 4)) {
      result = kUlvoBadControl;
      empty();
      return 0;
    }
    take(4, static_cast<int32_t>(n));
    return 0;
  }

  const int prefix = PrefixBytes();
  if (prefix == 0) {
    take(0, payload_len);
    return 0;
  }
  if (payload_len < prefix) {
    empty();
    return kUlvoBadFormat;
  }
  const int32_t n = prefix == 2 ? Rd16(payload) : payload[0];
  // A zero length ends the list, and any bytes after it are ignored. The bytes 00 03 a b c 00 00
  // give one payload of three bytes, then the end.
  if (n == 0) {
    empty();
    return 1;
  }
  if (n > payload_len - prefix) {
    empty();
    return kUlvoBadFormat;
  }
  take(prefix, n);
  return 0;
}

// Steps over one prefix without reading its length. The width comes from the version 3 flag bits.
// If too little is left, the position moves to the end of the data.
int32_t UlvoAudioHeaderReader::SkipLengthPrefix() {
  const int prefix = PrefixSize(flags);
  if (payload_len < prefix) {
    if (payload) payload += std::max(payload_len, 0);
    payload_len = 0;
    return kUlvoBadFormat;
  }
  payload += prefix;
  payload_len -= prefix;
  return 0;
}

// Counts by walking a copy, so the caller's reader keeps its position; payloads already taken are
// not included. Unprefixed packets and failed parses count as 1.
int32_t UlvoCountPayloads(const UlvoAudioHeaderReader& reader) {
  if (reader.magic != kUlvoMagic || reader.result != 0) return 1;
  const int prefix = reader.version == 3   ? PrefixSize(reader.flags)
                     : reader.version == 2 ? PrefixSizeV2(reader.flags)
                                           : 0;
  if (prefix == 0) return 1;
  UlvoAudioHeaderReader copy = reader;
  int32_t count = 0;
  const uint8_t* p;
  int32_t n;
  while (copy.NextPayload(&p, &n) == 0) ++count;
  return count;
}

// A control packet also counts as media when its control value says so. These tests look only at
// parsed fields, not at result.
bool IsUlvoMediaPacket(const UlvoAudioHeaderReader& r) {
  return r.subtype == kUlvoSubtypeMedia || r.subtype == kUlvoSubtypeMixed ||
         (r.subtype == kUlvoSubtypeControl && r.control_value == kUlvoControlMedia);
}
bool IsUlvoFecPacket(const UlvoAudioHeaderReader& r) { return r.subtype == kUlvoSubtypeFec; }
bool IsUlvoMixedPacket(const UlvoAudioHeaderReader& r) { return r.subtype == kUlvoSubtypeMixed; }
bool IsUlvoEosPacket(const UlvoAudioHeaderReader& r) {
  return r.subtype == kUlvoSubtypeControl && r.control_value == kUlvoControlEos;
}

// Replaces the whole first byte, so the low four bits become zero.
void SetUlvoPacketSubtype(uint8_t subtype, uint8_t* buf) {
  if (buf != nullptr) buf[0] = static_cast<uint8_t>(subtype << 4);
}

int32_t UlvoRateCodeToHz(uint8_t code) {
  static constexpr int32_t kRates[8] = {8000, 0, 16000, 0, 24000, 0, 32000, 48000};
  return kRates[code & 7];
}

// 8000 Hz samples last 1250 ticks, which makes 10 million ticks a second; code 1 is thus 20 ms and
// code 2 is 40 ms. Other codes give 0, including 3 to 5, which ParseV3 accepts.
int64_t UlvoFrameCodeToTicks(uint8_t code) {
  if (code == 1) return 200000;
  if (code == 2) return 400000;
  return 0;
}

// Multiplies before dividing to keep precision: at 48 kHz, 960 samples * 625 / 3 gives exactly
// 200000. Other counts are rounded toward zero.
int64_t UlvoSamplesToTicks(const UlvoAudioHeaderReader& reader, int64_t samples) {
  switch (reader.rate_code) {
    case 2:
      return samples * 625;
    case 4:
      return samples * 1250 / 3;
    case 6:
      return samples * 625 / 2;
    case 7:
      return samples * 625 / 3;
    default:
      return samples * 1250;
  }
}

// At 48 kHz, 200000 ticks * 3 / 625 is 960 samples. Since both directions round down, a round trip
// can lose a sample: 1 becomes 208 ticks and then 0. Codes 1, 3 and 5 return the ticks unchanged.
int64_t UlvoTicksToSamples(uint8_t rate_code, int64_t ticks) {
  switch (rate_code) {
    case 1:
    case 3:
    case 5:
      return ticks;
    case 2:
      return ticks / 625;
    case 4:
      return ticks * 3 / 1250;
    case 6:
      return ticks * 2 / 625;
    case 7:
      return ticks * 3 / 625;
    default:
      return ticks / 1250;
  }
}

// Used when a packet carries no frame code: codec 9 counts as 40 ms frames, the others as 20 ms.
uint8_t UlvoDefaultFrameCode(uint8_t codec, uint8_t /*rate_code*/) { return codec == 9 ? 2 : 1; }

}  // namespace zomirel::audio
