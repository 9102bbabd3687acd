/*
 * Builds and reads the two packet forms of the quality-report service. EncodeRequest lays out the
 * inner head and body in a plain stream, enciphers it with key_ and appends a clear outer head and
 * the cipher text to the output. DecodeResponse goes the other way, checking the clear lengths
 * before it deciphers and then reading the inner fields in order. String prefixes count their own
 * bytes, but the total length counts itself only in requests.
 */
#include "basic/module/ZoCSSOPacketCodec.h"

#include <cstdio>
#include <vector>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

// Outer head: total length, kind, flag, empty-field prefix, tag, text prefix.
constexpr uint32_t kOuterHeadBytes = 18;
// A length prefix counts itself.
constexpr uint32_t kPrefix32 = 4;
constexpr uint32_t kPrefix16 = 2;
// Inner head without its strings: head length, seq, app id, the 16-byte
// field, five 32-bit prefixes and one 16-bit prefix.
constexpr uint32_t kInnerHeadFixed = 4 + 4 + 4 + 16 + 5 * kPrefix32 + kPrefix16;
// Room for the cipher text to outgrow the plain text.
constexpr uint32_t kCipherSlack = 50;
// Total length 4, value 4, two single bytes and the text prefix 4 make 14.
constexpr uint32_t kReplyMinBytes = 14;
// Bytes after the total-length field that are not outer text or cipher text.
constexpr uint32_t kReplyFixedAfterLength = 10;
constexpr uint32_t kReplyPlainSlack = 128;

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sets the length field from the text itself, so what the caller left there does not matter here.
// "abc" is written with prefix 7, an empty string as the bare prefix 4.
void WritePrefixed32(ZoCByteStream& stream, const std::string& text, uint32_t* length_field) {
  *length_field = static_cast<uint32_t>(text.size());
  stream.WriteUInt32BE(*length_field + kPrefix32);
  stream.WriteBytes(text.data(), *length_field);
}

// Reads a self-counting 32-bit prefix and what it announces, taking at most
// the bytes that are left; a prefix below 4 announces nothing.
void ReadPrefixed32(ZoCByteStream& stream, uint32_t* length, std::string* text) {
  *length = stream.ReadUInt32BE();
  const uint32_t want = *length >= kPrefix32 ? *length - kPrefix32 : 0;
  const uint32_t take = want < stream.Length() ? want : stream.Length();
  // The length keeps the prefix as read, even when fewer bytes were left and the text is shorter
  // than announced.
  text->assign(reinterpret_cast<const char*>(stream.Data()), take);
  stream.Skip(take);
}

}  // namespace

// Parses into a local key and assigns it only at the end, so a bad digit halfway leaves the
// caller's key as it was. The pair "1e" becomes 1 * 16 + 14 = 30.
bool ZoCSSOPacketCodec::KeyFromHex(std::string_view hex, Key* key) {
  if (key == nullptr || hex.size() != 2 * kTea16KeySize) return false;
  Key parsed{};
  for (uint32_t i = 0; i < kTea16KeySize; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  *key = parsed;
  return true;
}

// Both refusals come before the first write, which keeps `out` unchanged on failure. The record is
// not const because the string length fields are set again while writing.
int32_t ZoCSSOPacketCodec::EncodeRequest(SSORequestInfo& info, ZoCByteStream& out) const {
  // Writing more outer text than there is would read past the string.
  if (info.outer_text_length > info.outer_text.size()) {
    ZOC_LOGE("outer text length %u exceeds its text (%zu bytes)", info.outer_text_length,
             info.outer_text.size());
    return -1;
  }
  // The prefix counts its own two bytes, so the longest string that fits has 65533 bytes.
  if (info.head6.size() > 0xFFFFu - kPrefix16) {
    ZOC_LOGE("head string 6 of %zu bytes does not fit its 16-bit prefix", info.head6.size());
    return -1;
  }

  // Must be taken from the caller's length fields, ahead of the writes that set them again. With
  // only a 22-byte second string this is 50 + 22 = 72; the body and its prefix are not counted.
  const uint32_t head_length = kInnerHeadFixed + info.head1_length + info.head2_length +
                               info.head3_length + info.head4_length + info.head5_length +
                               info.head6_length;
  ZoCByteStream plain;
  plain.WriteUInt32BE(head_length);
  plain.WriteUInt32BE(info.seq);
  plain.WriteUInt32BE(info.app_id);
  plain.WriteBytes(info.field16.data(), static_cast<uint32_t>(info.field16.size()));
  WritePrefixed32(plain, info.head1, &info.head1_length);
  WritePrefixed32(plain, info.head2, &info.head2_length);
  WritePrefixed32(plain, info.head3, &info.head3_length);
  WritePrefixed32(plain, info.head4, &info.head4_length);
  WritePrefixed32(plain, info.head5, &info.head5_length);
  info.head6_length = static_cast<uint16_t>(info.head6.size());
  plain.WriteUInt16BE(static_cast<uint16_t>(info.head6_length + kPrefix16));
  plain.WriteBytes(info.head6.data(), info.head6_length);
  WritePrefixed32(plain, info.body, &info.body_length);

  std::vector<uint8_t> cipher(plain.Length() + kCipherSlack);
  // Passes the buffer's capacity in and holds the cipher text's real length afterwards, which the
  // total below depends on.
  uint32_t cipher_length = static_cast<uint32_t>(cipher.size());
  zof_tea16_encrypt(plain.Data(), plain.Length(), key_.data(), cipher.data(), &cipher_length);

  const uint32_t text_length = info.outer_text_length;
  // Counts its own four bytes: no outer text and 288 cipher bytes give 18 + 0 + 288 = 306.
  out.WriteUInt32BE(kOuterHeadBytes + text_length + cipher_length);
  out.WriteUInt32BE(info.outer_kind);
  out.WriteUInt8(info.outer_flag);
  out.WriteUInt32BE(kPrefix32);  // an empty field
  out.WriteUInt8(info.outer_tag);
  out.WriteUInt32BE(text_length + kPrefix32);
  out.WriteBytes(info.outer_text.data(), text_length);
  out.WriteBytes(cipher.data(), cipher_length);
  return 0;
}

// On -1 `info` may be partly filled and `in` partly consumed, but `body` is written only after
// everything else has succeeded.
int32_t ZoCSSOPacketCodec::DecodeResponse(ZoCByteStream& in, SSOResponseInfo& info,
                                          ZoCByteStream& body) const {
  if (in.Length() < kReplyMinBytes) return -1;
  info.total_length = in.ReadUInt32BE();
  // Compared after the field itself has been read, so a reply's total leaves out its own four
  // bytes.
  if (info.total_length != in.Length()) return -1;

  info.outer_value = in.ReadUInt32BE();
  info.outer_byte1 = in.ReadUInt8();
  info.outer_byte2 = in.ReadUInt8();
  info.outer_text_length = in.ReadUInt32BE();
  // A prefix below 4 cannot count itself.
  if (info.outer_text_length < kPrefix32 || in.Length() < kReplyFixedAfterLength ||
      info.outer_text_length > in.Length() - kReplyFixedAfterLength) {
    return -1;
  }
  const uint32_t text_length = info.outer_text_length - kPrefix32;
  info.outer_text.assign(reinterpret_cast<const char*>(in.Data()), text_length);
  in.Skip(text_length);

  // Cannot wrap, as the check above leaves at least 10. With a two-byte text (prefix 6), 64 cipher
  // bytes and four trailing bytes the total is 80, and 80 - 10 - 6 = 64.
  const uint32_t cipher_length =
      info.total_length - kReplyFixedAfterLength - info.outer_text_length;
  std::vector<uint8_t> plain(cipher_length + kReplyPlainSlack);
  uint32_t plain_length = static_cast<uint32_t>(plain.size());
  const bool ok = zof_tea16_decrypt(in.Data(), cipher_length, key_.data(), plain.data(),
                                    &plain_length);
  // Moves past the cipher text before the result is looked at, so the stream ends up at the same
  // place whether or not deciphering worked. Four bytes stay unread.
  in.Skip(cipher_length);
  // An empty plain text counts as a failure too, since there would be no inner head to read.
  if (!ok || plain_length == 0) {
    std::printf("zof_tea16_decrypt failed! ret [%d] outLen[%d]\n", ok ? 1 : 0,
                ok ? static_cast<int>(plain_length) : 0);
    return -1;
  }

  ZoCByteStream inner;
  inner.AttachForRead(plain.data(), plain_length);
  info.inner_value1 = inner.ReadUInt32BE();
  info.inner_value2 = inner.ReadUInt32BE();
  info.inner_value3 = inner.ReadUInt32BE();
  ReadPrefixed32(inner, &info.text1_length, &info.text1);
  ReadPrefixed32(inner, &info.text2_length, &info.text2);
  ReadPrefixed32(inner, &info.text3_length, &info.text3);
  info.inner_value4 = inner.ReadUInt32BE();
  std::string reply_body;
  ReadPrefixed32(inner, &info.body_length, &reply_body);
  body.WriteBytes(reply_body.data(), static_cast<uint32_t>(reply_body.size()));
  return 0;
}

}  // namespace zomirel
