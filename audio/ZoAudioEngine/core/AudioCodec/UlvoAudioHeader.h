// The audio packet header: a compact big-endian header in front of every
// encoded audio packet (media, end of stream, FEC, media with a piggy-backed
// FEC packet) followed by one or more payloads.
//
// The writer builds version 3 (and, for old peers, version 2) into a caller's
// buffer; the reader parses versions 0 to 3 in place and hands out the
// payloads as pointers into the packet. Neither allocates, and the reader
// never reads outside the length it is given.
#pragma once

#include <cstdint>

namespace zomirel::audio {

// Byte 2 flags of version 3.
inline constexpr uint8_t kUlvoFlagExtension = 0x80;
inline constexpr uint8_t kUlvoFlagOneBytePrefix = 0x40;
inline constexpr uint8_t kUlvoFlagFrameCode = 0x20;
inline constexpr uint8_t kUlvoFlagCodec = 0x10;
inline constexpr uint8_t kUlvoFlagTwoBytePrefix = 0x08;
inline constexpr uint8_t kUlvoFlagSeq = 0x04;
inline constexpr uint8_t kUlvoFlagTimestamp = 0x02;
inline constexpr uint8_t kUlvoFlagWord = 0x01;

// Packet subtypes (byte 0, high nibble).
inline constexpr uint8_t kUlvoSubtypeMedia = 0;
inline constexpr uint8_t kUlvoSubtypeControl = 1;
inline constexpr uint8_t kUlvoSubtypeFec = 2;
inline constexpr uint8_t kUlvoSubtypeMixed = 5;

// Control values carried by control packets.
inline constexpr uint32_t kUlvoControlEos = 1;
inline constexpr uint32_t kUlvoControlMedia = 2;

// Codec codes of the codec byte.
inline constexpr uint8_t kUlvoCodecAac = 11;
inline constexpr uint8_t kUlvoCodecOpus = 14;

// Rate codes of the codec byte.
inline constexpr uint8_t kUlvoRate8000 = 0;
inline constexpr uint8_t kUlvoRate16000 = 2;
inline constexpr uint8_t kUlvoRate24000 = 4;
inline constexpr uint8_t kUlvoRate32000 = 6;
inline constexpr uint8_t kUlvoRate48000 = 7;

inline constexpr uint32_t kUlvoMagic = 0x12345678;

// Result codes of the reader and writer.
inline constexpr int32_t kUlvoNoRoom = -1;
inline constexpr int32_t kUlvoBadFormat = -2;
inline constexpr int32_t kUlvoBadVersion = -3;
inline constexpr int32_t kUlvoBadControl = -4;
inline constexpr int32_t kUlvoNoRoomForTlv = -5;
inline constexpr int32_t kUlvoBadExtension = -6;

// TLV types of the extension block.
inline constexpr uint16_t kUlvoTlvEnergy = 0x1001;
inline constexpr uint16_t kUlvoTlv8002 = 0x8002;
inline constexpr uint16_t kUlvoTlv8003 = 0x8003;

struct UlvoAudioHeaderDesc {
  uint32_t size = sizeof(UlvoAudioHeaderDesc);
  uint8_t flags = 0;
  uint8_t subtype = 0;
  uint32_t flag01_value = 0;
  uint32_t timestamp = 0;
  uint8_t channels = 1;
  uint8_t rate_code = 0;
  uint8_t codec = 0;
  uint8_t frame_code = 0;
  uint16_t seq = 0;
  uint8_t has_energy = 0;
  uint16_t energy = 0;
  // Entries of TLV 0x8002 (8 bytes each, at most 6) and, when the first
  // 16-bit entry is non-zero, as many 2-byte entries of TLV 0x8003.
  uint8_t tlv_entry_count = 0;
  uint8_t tlv8002_data[48] = {};
  uint8_t tlv8003_data[16] = {};
};

struct UlvoAudioHeaderWriter {
  // Writes the header (subtype, version 3, flags, extension, optional
  // fields and TLVs) and leaves the writer at the payload area. Returns 0, or
  // -1 when the buffer cannot hold the fixed part and optional fields.
  // A TLV without room sets status -5.
  int32_t Begin(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap);
  // Version 2 for peers that still speak it: version-2 field order and
  // flags (0x80 word, 0x10 timestamp, 0x08 4-byte timestamp, 0x04 codec byte,
  // 0x02 frame code, 0x40 prefixed payloads, 0x20 two-byte prefixes).
  int32_t BeginV2(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap);
  // Length prefix of the current mode and the bytes; -1 (status too) and
  // nothing written when they do not fit or a one-byte prefix cannot hold
  // the length.
  int32_t AppendPayload(const uint8_t* data, int32_t len);
  // Writes the terminator and the packet length; returns status. Without
  // room for the terminator: out length 0 and -1.
  int32_t Finish(int32_t* out_len);

  int32_t AddTlv8(uint16_t type, uint8_t value);
  int32_t AddTlv16(uint16_t type, uint16_t value);
  int32_t AddTlv32(uint16_t type, uint32_t value);
  int32_t AddTlv64(uint16_t type, uint64_t value);
  int32_t AddTlvBytes8(uint16_t type, const uint8_t* data, uint8_t len);
  int32_t AddTlvBytes16(uint16_t type, const uint8_t* data, uint16_t len);

  // A whole control packet holding the end-of-stream value 1.
  static int32_t WriteEosPacket(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap,
                                int32_t* out_len);
  // The same in version 2 (flags 0x04, 0x02 and 0x01 cleared).
  static int32_t WriteEosPacketV2(const UlvoAudioHeaderDesc& desc, uint8_t* buf, int32_t cap,
                                  int32_t* out_len);

  uint32_t magic = 0;
  uint8_t flags = 0;
  uint8_t* buffer = nullptr;
  int32_t capacity = 0;
  uint8_t* write_pos = nullptr;
  int32_t remaining = 0;
  int32_t two_byte_prefix = 0;
  int32_t one_byte_prefix = 0;
  int32_t status = 0;

 private:
  bool Put(const uint8_t* bytes, int32_t n);
};

struct UlvoAudioHeaderReader {
  // Parses `data`; the result is also kept in `result`. 0 for a null or
  // empty packet (all-zero context).
  static int32_t Parse(const uint8_t* data, int32_t len, UlvoAudioHeaderReader* reader);
  // 0 with the next payload, 1 when none is left, or a negative error.
  int32_t NextPayload(const uint8_t** out, int32_t* out_len);
  // Steps over one length prefix of the version 3 mode; -2 (and an empty
  // area) when it does not fit.
  int32_t SkipLengthPrefix();

  uint8_t flags = 0;
  uint8_t subtype = 0;
  uint8_t version = 0;
  uint32_t flag01_value = 0;
  uint32_t timestamp = 0;
  uint8_t v2_nibble_lo = 0;
  uint8_t v2_nibble_hi = 0;
  uint8_t channels = 0;
  uint8_t rate_code = 0;
  uint8_t codec = 0;
  uint8_t frame_code = 0;
  uint32_t control_value = 0;
  uint16_t seq = 0;
  uint16_t energy = 0;
  uint8_t tlv_entry_count = 0;
  uint8_t tlv8002_data[48] = {};
  uint8_t tlv8003_data[12] = {};
  uint32_t magic = 0;
  int32_t result = 0;
  const uint8_t* data = nullptr;
  int32_t data_len = 0;
  const uint8_t* payload = nullptr;
  int32_t payload_len = 0;
  uint32_t control_length = 0;

 private:
  int32_t ParseV01(const uint8_t* d, int32_t len);
  int32_t ParseV2(const uint8_t* d, int32_t len);
  int32_t ParseV3(const uint8_t* d, int32_t len);
  int32_t ReadControl(int prefix_bytes);
  int PrefixBytes() const;
  // Version 1 control packets: the first payload's length is given by the
  // control length, later ones by 4-byte prefixes.
  int32_t first_payload_len_ = -1;
};

// Exact packet size of Begin, n AppendPayload calls with `payload_bytes` in
// all, and Finish.
int32_t UlvoAudioHeaderSize(const UlvoAudioHeaderDesc& desc, int32_t payload_count,
                            int32_t payload_bytes);
int32_t UlvoAudioHeaderSizeV2(const UlvoAudioHeaderDesc& desc, int32_t payload_count,
                              int32_t payload_bytes);
int32_t UlvoTlvSize(uint16_t type, int32_t value_len);
int32_t UlvoCountPayloads(const UlvoAudioHeaderReader& reader);

bool IsUlvoMediaPacket(const UlvoAudioHeaderReader& reader);
bool IsUlvoFecPacket(const UlvoAudioHeaderReader& reader);
bool IsUlvoMixedPacket(const UlvoAudioHeaderReader& reader);
bool IsUlvoEosPacket(const UlvoAudioHeaderReader& reader);
void SetUlvoPacketSubtype(uint8_t subtype, uint8_t* buf);

int32_t UlvoRateCodeToHz(uint8_t code);
int64_t UlvoFrameCodeToTicks(uint8_t code);
int64_t UlvoSamplesToTicks(const UlvoAudioHeaderReader& reader, int64_t samples);
int64_t UlvoTicksToSamples(uint8_t rate_code, int64_t ticks);
// The frame-length code a receiver assumes when the header carries none.
uint8_t UlvoDefaultFrameCode(uint8_t codec, uint8_t rate_code);

}  // namespace zomirel::audio
