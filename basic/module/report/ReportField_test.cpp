// The conventions every report message shares, checked byte for byte through
// a few representative messages, and the decoding loop.
#include "basic/module/report/ReportField.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/module/report/RspBody.h"
#include "basic/module/report/UserInfo.h"
#include "basic/module/report/basic_info.h"
#include "basic/module/report/path_enter_room.h"
#include "basic/module/report/path_recv_video.h"
#include "tests/support/ProtocDecode.h"

namespace zomirel::report {
namespace report_field_test {

using Bytes = std::vector<uint8_t>;
using test::ProtocDecodeRaw;

// Encodes into exactly `capacity` bytes and returns what was written, even on failure. The outcome
// goes to `ok` when given; otherwise only the comparison of the bytes can reveal a failure.
template <typename Message>
Bytes Encoded(const Message& message, uint32_t capacity = 4096, bool* ok = nullptr) {
  Bytes storage(capacity);
  PbBuffer out{storage.data(), capacity, 0};
  const bool encoded = message.Encode(&out);
  if (ok != nullptr) *ok = encoded;
  storage.resize(out.position);
  return storage;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(ReportFieldTest, IntegersWidenByTheirSignedness) {
  path_enter_room enter;
  enter.set_audio_ret(-1);  // field 15, int32
  // 0x78 is field 15 with wire type 0 (15 << 3); the ten bytes after it are the sign-extended
  // 64-bit value.
  EXPECT_EQ(Encoded(enter),
            (Bytes{0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  UserInfo user;
  user.set_role(4294967295u);  // field 3, uint32
  // The 32 bits take five groups of seven: four full ones, then 0x0F for the top four bits.
  EXPECT_EQ(Encoded(user), (Bytes{0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));

  // os_type is held and printed signed but sent as its 32-bit pattern.
  basic_info info;
  info.set_os_type(-1);
  // Tag 0x10 is field 2; five bytes instead of ten show that the sign was not extended.
  EXPECT_EQ(Encoded(info), (Bytes{0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_NE(info.ToString().find(" os_type:-1 "), std::string::npos) << info.ToString();

  UserInfo big;
  big.set_tinyid(0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(ProtocDecodeRaw(Encoded(big)), "2: 18446744073709551615\n");
  EXPECT_EQ(big.ToString(), "UserInfo:(identifier:NULL tinyid:18446744073709551615 role:NULL)");
}

// Presence, not content, decides what goes out: a set empty string takes two bytes, while the
// unset fields write nothing and print NULL.
TEST(ReportFieldTest, PresentEmptyStringIsTagAndZeroLength) {
  UserInfo user;
  user.set_identifier("");
  EXPECT_EQ(Encoded(user), (Bytes{0x0A, 0x00}));
  EXPECT_EQ(user.ToString(), "UserInfo:(identifier: tinyid:NULL role:NULL)");
}

// A path_recv_video holding only a user whose identifier makes the nested
// UserInfo exactly `size` bytes (127 or 128).
path_recv_video WithNestedUserOf(uint32_t size, std::string* identifier) {
  // 'g' bytes do not parse as fields, so protoc shows them as a string.
  *identifier = std::string(size - 2, 'g');  // tag and one length byte inside
  // Size 127 gives a 125-byte identifier and 128 gives 126, so the identifier's own length stays
  // one byte in both cases.
  UserInfo user;
  user.set_identifier(*identifier);
  path_recv_video video;
  video.set_user_info(user);
  return video;
}

// A nested message of 127 bytes keeps the one-byte length 0x7F; at 128 the length becomes 0x80
// 0x01, and the content behind it has to come out intact one byte further on.
TEST(ReportFieldTest, NestedLengthGrowsPastOneByteInOnePass) {
  struct Case {
    uint32_t size;
    Bytes length;
  };
  for (const Case& c : {Case{127, {0x7F}}, Case{128, {0x80, 0x01}}}) {
    std::string identifier;
    const path_recv_video video = WithNestedUserOf(c.size, &identifier);
    // 0x0A is field 1, length-delimited: the tag of the identifier here and also of the nested
    // user around it.
    const Bytes inner = Concat({{0x0A, static_cast<uint8_t>(identifier.size())}, Text(identifier)});
    ASSERT_EQ(inner.size(), c.size);
    EXPECT_EQ(Encoded(video), Concat({{0x0A}, c.length, inner})) << c.size;
    EXPECT_EQ(ProtocDecodeRaw(Encoded(video)), "1 {\n  1: \"" + identifier + "\"\n}\n");
  }
}

TEST(ReportFieldTest, NestedMessageNeedingItsExtraLengthByteDoesNotFit) {
  std::string identifier;
  const path_recv_video video = WithNestedUserOf(128, &identifier);
  // Tag, two length bytes and content, 131 in all. In 130 bytes the content still fits behind a
  // one-byte length, so only the widening of that length can fail.
  const uint32_t whole = 1 + 2 + 128;
  bool ok = true;
  Encoded(video, whole - 1, &ok);
  EXPECT_FALSE(ok);
  const Bytes fitted = Encoded(video, whole, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(fitted.size(), whole);
}

TEST(ReportFieldTest, EncodingStopsAtTheFirstFieldThatDoesNotFitKeepingWhatWasWritten) {
  UserInfo user;
  user.set_identifier("abc");  // 5 bytes
  user.set_tinyid(300);        // 3 bytes
  bool ok = true;
  // Six bytes take the 5-byte identifier and one more; 300 needs a two-byte varint after its tag,
  // which no longer fits.
  const Bytes partial = Encoded(user, 6, &ok);
  EXPECT_FALSE(ok);
  // The whole first field and the tag of the second, which still fitted.
  EXPECT_EQ(partial, (Bytes{0x0A, 0x03, 'a', 'b', 'c', 0x10}));
}

// Each input is decoded into a user that already holds "old" and 7, so the text shows which fields
// were replaced. After a failure, fields read before the error keep their new values.
TEST(ReportFieldTest, DecodingFollowsTheLoopRules) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    std::string text;  // UserInfo after decoding into one holding "old"/7
  };
  const std::string before = "UserInfo:(identifier:old tinyid:7 role:NULL)";
  const std::string long_id(kReportStringScratch, 'x');
  // 0xDC 0x0B is 92 + (11 << 7) = 1500, the longest string accepted; 0xDD makes it 1501, the first
  // refused.
  const Bytes max_string = Concat({{0x0A, 0xDC, 0x0B}, Text(long_id)});  // 1500
  const Bytes too_long = Concat({{0x0A, 0xDD, 0x0B}, Text(long_id + "x")});  // 1501
  // A tag is the field number shifted left by three plus the wire type. Field 4 is unknown to
  // UserInfo: 0x25 is its fixed32 form, 0x21 fixed64, 0x22 bytes, 0x23 and 0x24 the group marks. A
  // tag cut at the end counts as the end of the input and succeeds, while a cut value fails. In
  // the long varint the last byte, 0x1F, also sets bit 32, which is dropped.
  const Case cases[] = {
      {"empty input", {}, true, before},
      {"fields replace", {0x0A, 0x01, 'n', 0x10, 0x09, 0x18, 0x02}, true,
       "UserInfo:(identifier:n tinyid:9 role:2)"},
      {"zero tag ends, rest ignored", {0x10, 0x05, 0x00, 0x18, 0x03}, true,
       "UserInfo:(identifier:old tinyid:5 role:NULL)"},
      {"empty string keeps the old value", {0x0A, 0x00}, true, before},
      {"last of a repeated field wins", {0x10, 0x01, 0x10, 0x02}, true,
       "UserInfo:(identifier:old tinyid:2 role:NULL)"},
      {"string of 1500 bytes", max_string, true,
       "UserInfo:(identifier:" + long_id + " tinyid:7 role:NULL)"},
      {"string of 1501 bytes", too_long, false, before},
      {"unknown fixed32 skipped", {0x25, 1, 2, 3, 4, 0x18, 0x06}, true,
       "UserInfo:(identifier:old tinyid:7 role:6)"},
      {"unknown fixed64 skipped", {0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0x18, 0x06}, true,
       "UserInfo:(identifier:old tinyid:7 role:6)"},
      {"unknown bytes skipped", {0x22, 0x02, 'z', 'z', 0x18, 0x06}, true,
       "UserInfo:(identifier:old tinyid:7 role:6)"},
      {"start group refused", {0x18, 0x06, 0x23}, false,
       "UserInfo:(identifier:old tinyid:7 role:6)"},
      {"end group refused", {0x24}, false, before},
      {"skip past the end", {0x25, 1, 2}, false, before},
      {"value past the end", {0x10, 0x80}, false, before},
      {"string past the end", {0x0A, 0x05, 'a'}, false, before},
      {"tag cut at the end", {0x18, 0x04, 0x80}, true,
       "UserInfo:(identifier:old tinyid:7 role:4)"},
      {"long varint keeps its low 32 bits", {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, true,
       "UserInfo:(identifier:old tinyid:7 role:4294967295)"},
  };
  for (const Case& c : cases) {
    UserInfo user;
    user.set_identifier("old");
    user.set_tinyid(7);
    Bytes input = c.input;
    PbBuffer in{input.data(), static_cast<uint32_t>(input.size()), 0};
    EXPECT_EQ(user.Decode(&in), c.ok) << c.name;
    EXPECT_EQ(user.ToString(), c.text) << c.name;
  }
}

TEST(ReportFieldTest, EncodedMessagesDecodeBack) {
  UserInfo user;
  user.set_identifier("remote-7");
  user.set_tinyid(0x123456789ull);
  user.set_role(21);
  Bytes bytes = Encoded(user);
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  UserInfo back;
  ASSERT_TRUE(back.Decode(&in));
  EXPECT_EQ(back.ToString(), user.ToString());

  // basic_info reads back its texts and os_type; the figures are skipped.
  basic_info info;
  info.set_sdk_version("8.5.10021");
  info.set_os_type(-1);
  info.set_device_name("virt");
  info.set_os_version("12");
  info.set_package_name("app");
  info.set_rtt(40);
  info.set_gateway_rtt(3);
  // Assigning replaces the bytes `in` referred to, so `in` is rebuilt next, with its position back
  // at 0.
  bytes = Encoded(info);
  in = PbBuffer{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  basic_info info_back;
  ASSERT_TRUE(info_back.Decode(&in));
  // Sent as an unsigned 32-bit pattern, so reading it back must restore the sign.
  EXPECT_EQ(info_back.os_type(), -1);
  EXPECT_EQ(info_back.package_name(), "app");
  EXPECT_FALSE(info_back.has_rtt());
  EXPECT_FALSE(info_back.has_gateway_rtt());
}

TEST(ReportFieldTest, ReplyErrorMessageIsLimitedTo1024Bytes) {
  for (const size_t length : {size_t{1024}, size_t{1025}}) {
    const std::string message(length, 'e');
    // A hand-made reply: field 1 = 0, then field 2 with a two-byte length, 0x80 0x08 for 1024 and
    // 0x81 0x08 for 1025.
    Bytes input = Concat({{0x08, 0x00, 0x12, static_cast<uint8_t>(0x80 | (length & 0x7F)),
                           static_cast<uint8_t>(length >> 7)},
                          Text(message)});
    PbBuffer in{input.data(), static_cast<uint32_t>(input.size()), 0};
    RspBody reply;
    EXPECT_EQ(reply.Decode(&in), length == 1024) << length;
    // Field 1 is read before the oversized text fails the decoding, so it stays set in both
    // rounds.
    EXPECT_EQ(reply.result(), 0u);
    EXPECT_TRUE(reply.has_result());
    EXPECT_EQ(reply.has_err_msg(), length == 1024) << length;
  }
  RspBody reply;
  EXPECT_EQ(reply.ToString(), "RspBody:( result:NULL err_msg:NULL)");
}

}  // namespace
}  // namespace zomirel::report
