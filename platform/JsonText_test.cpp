/*
 * Exercises JsonText from the outside: values are built by hand or parsed from text, written out,
 * parsed again and compared with ==. A round trip only proves that writer and parser agree with
 * each other, so other tests pin exact output text, exact numeric limits and the bytes that
 * escapes decode to. Failing calls are checked for what they leave behind as well as for their
 * result: the target value and the output string must keep their earlier contents.
 */
#include "platform/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zomirel::platform {
namespace json_text_test {

using namespace std::string_literals;

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function that has
// a result. After a failed parse the caller therefore carries on with whatever `value` holds.
JsonText ParseOrFail(std::string_view text) {
  JsonText value;
  std::string error;
  EXPECT_TRUE(JsonText::Parse(text, &value, &error)) << text << ": " << error;
  return value;
}

TEST(JsonTextTest, NamesAndStringsWithAwkwardBytesRoundTrip) {
  // The entry with an embedded NUL needs the `s` suffix; as a plain literal it would be cut at the
  // NUL when converted to std::string. The last entry is a backslash followed by text, which must
  // not turn into the letter A on the way back.
  const std::string awkward[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\x01\x02\b\f\n\r\t\x1f\x7f",
      "nul\0inside"s,
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa7",
      "\\u0041 stays text",
  };
  JsonText::Object members;
  JsonText::Array items;
  for (const std::string& text : awkward) {
    members.emplace(text, JsonText::String(text));
    items.push_back(JsonText::String(text));
  }
  JsonText document = JsonText::MakeObject(std::move(members));
  // Added after the awkward names; none of them is "list", so no member is displaced.
  document.GetObject()->emplace("list", JsonText::MakeArray(std::move(items)));

  for (bool pretty : {false, true}) {
    std::string text;
    ASSERT_TRUE(document.Write(&text, pretty));
    // Nothing below 0x20 may appear raw in JSON text, except layout.
    for (char c : text) {
      // Without the cast, a platform with signed char would see UTF-8 bytes such as 0xc3 as
      // negative and count them as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        EXPECT_TRUE(pretty && c == '\n');
      }
    }
    JsonText back = ParseOrFail(text);
    EXPECT_TRUE(back == document) << text;
    for (const std::string& name : awkward) {
      const JsonText* member = back.Find(name);
      ASSERT_NE(nullptr, member);
      EXPECT_EQ(name, *member->GetString());
    }
  }
}

TEST(JsonTextTest, WritesShortEscapesAndLowercaseHex) {
  std::string text;
  ASSERT_TRUE(JsonText::String("a\"\\\n\x01\0"s).Write(&text));
  EXPECT_EQ(R"("a\"\\\n\u0001\u0000")", text);
}

TEST(JsonTextTest, NumbersKeepTheirExactValueAndKind) {
  JsonText value = ParseOrFail(
      "[18446744073709551615, -9223372036854775808, 0, -0, 18446744073709551616, 0.1, 1E2,"
      " -2.5e-3, 5.0]");
  const JsonText::Array& items = *value.GetArray();
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  // 2^64-1 fits only the unsigned getter and -2^63 only the signed one, so each must refuse the
  // other's value instead of wrapping it.
  ASSERT_TRUE(items[0].GetUInt64(&u));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), u);
  EXPECT_FALSE(items[0].GetInt64(&i));
  ASSERT_TRUE(items[1].GetInt64(&i));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), i);
  EXPECT_FALSE(items[1].GetUInt64(&u));
  EXPECT_TRUE(items[2].GetUInt64(&u));
  // `i` still holds the int64 minimum from the element before, so reading 0 shows that -0 was
  // really stored through the pointer.
  EXPECT_TRUE(items[3].GetInt64(&i));
  EXPECT_EQ(0, i);
  EXPECT_EQ(JsonText::Type::kDouble, items[4].type());  // past 64 bits
  // 1E2 and 5.0 are whole numbers, yet count as doubles: a fraction or exponent in the spelling
  // decides the kind.
  for (size_t k = 5; k < items.size(); ++k) EXPECT_EQ(JsonText::Type::kDouble, items[k].type());
  ASSERT_TRUE(items[5].GetDouble(&d));
  EXPECT_EQ(0.1, d);
  ASSERT_TRUE(items[6].GetDouble(&d));
  EXPECT_EQ(100.0, d);

  // Written and read again, every number comes back identical, doubles
  // without a fraction included.
  std::string text;
  ASSERT_TRUE(value.Write(&text));
  EXPECT_TRUE(ParseOrFail(text) == value) << text;
  // Written as a bare 5 it would come back as an integer and lose its kind.
  EXPECT_NE(std::string::npos, text.find("5.0")) << text;
}

TEST(JsonTextTest, AcceptsEscapesWhitespaceAndSurrogatePairs) {
  // The surrogate pair combines as 0x10000 + (0x3c << 10) + 0x3a7 = U+1F3A7, which is f0 9f 8e a7
  // in UTF-8.
  JsonText value = ParseOrFail(" \t\r\n{ \"a\" : [ \"\\ud83c\\udfa7\\/\\u00e9\" , true , null ] } \n");
  const JsonText::Array& items = *value.Find("a")->GetArray();
  EXPECT_EQ("\xf0\x9f\x8e\xa7/\xc3\xa9", *items[0].GetString());
  bool b = false;
  EXPECT_TRUE(items[1].GetBool(&b) && b);
  EXPECT_TRUE(items[2].IsNull());
}

TEST(JsonTextTest, RejectsWhatIsNotStrictJson) {
  // Grouped by kind: structure, number spelling, literals, strings and escapes, then malformed
  // UTF-8. 1e999 is well formed but exceeds the range of a double; c0 af is a two-byte spelling of
  // the slash, and ed a0 80 encodes U+D800.
  const std::string bad[] = {
      "",
      " ",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "// comment\n{}",
      "{} x",
      "{}{}",
      "01",
      "+1",
      ".5",
      "1.",
      "1e",
      "-",
      "1e999",
      "NaN",
      "Infinity",
      "tru",
      "nulls",
      "\"unterminated",
      "\"raw\ttab\"",
      "\"raw\nnewline\"",
      "\"bad escape \\x41\"",
      "\"short \\u12\"",
      "\"lone high \\ud83c\"",
      "\"lone high then text \\ud83cx\"",
      "\"high then high \\ud83c\\ud83c\"",
      "\"lone low \\udfa7\"",
      "\"overlong \xc0\xaf\"",
      "\"encoded surrogate \xed\xa0\x80\"",
      "\"past U+10FFFF \xf4\x90\x80\x80\"",
      "\"cut \xe6\x97\"",
      "\"stray continuation \x80\"",
      "\xef\xbb\xbf{}",  // byte order mark
      "{\"a\":1,\"a\":2}",
      "nul\0"s,
  };
  for (const std::string& text : bad) {
    std::string error;
    JsonText value = JsonText::String("untouched");
    EXPECT_FALSE(JsonText::Parse(text, &value, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ("untouched", *value.GetString()) << text;
  }
}

TEST(JsonTextTest, LimitsNesting) {
  // nested(3) gives [[[]]], so `depth` counts the containers open at the innermost point.
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  // The limit is inclusive. A null target turns Parse into a pure check.
  EXPECT_TRUE(JsonText::Parse(nested(JsonText::kDefaultMaxDepth), nullptr));
  EXPECT_FALSE(JsonText::Parse(nested(JsonText::kDefaultMaxDepth + 1), nullptr));
  // Two objects use up the limit of 2, and the number inside adds no level. In the next line the
  // array is a third level even though it is empty.
  EXPECT_TRUE(JsonText::Parse("{\"a\":{\"b\":1}}", nullptr, nullptr, 2));
  EXPECT_FALSE(JsonText::Parse("{\"a\":{\"b\":[]}}", nullptr, nullptr, 2));
  // Far deeper than any stack would survive when recursing unchecked.
  EXPECT_FALSE(JsonText::Parse(std::string(1000000, '['), nullptr));
}

TEST(JsonTextTest, RefusesToWriteWhatJsonCannotHold) {
  std::string text = "kept";
  // 0xff occurs nowhere in UTF-8, and 0xc3 is a lead byte missing its continuation. The bad value
  // also sits inside an object or array, so output begun for the container must not reach `text`
  // either.
  EXPECT_FALSE(JsonText::String("\xff").Write(&text));
  EXPECT_FALSE(JsonText::MakeObject({{"\xc3", JsonText::Null()}}).Write(&text));
  EXPECT_FALSE(JsonText::Double(std::nan("")).Write(&text));
  EXPECT_FALSE(JsonText::MakeArray({JsonText::Double(INFINITY)}).Write(&text));
  EXPECT_EQ("kept", text);
}

TEST(JsonTextTest, CopiesAreIndependent) {
  JsonText original = JsonText::MakeObject({{"a", JsonText::MakeArray({JsonText::UInt(1)})}});
  JsonText copy = original;
  // The change is made two levels down, so a copy that shared its nested array would show size 2
  // on both sides.
  copy.GetObject()->at("a").GetArray()->push_back(JsonText::UInt(2));
  EXPECT_EQ(1u, original.Find("a")->GetArray()->size());
  EXPECT_EQ(2u, copy.Find("a")->GetArray()->size());
}

}  // namespace
}  // namespace zomirel::platform
