/*
 * Reads JSON text into a tree of JsonText values and writes such a tree back as text. Parse runs a
 * recursive-descent Parser over the text, each step moving one shared position forward and
 * stopping at the first failure; Write walks the tree recursively and appends to a string. Both
 * build their result in a local and hand it over only on success, so a failed call leaves the
 * caller's output untouched. Reading and writing share one UTF-8 check. Object members live in a
 * sorted map, so they are written in name order, not in the order they were read.
 */
#include "platform/JsonText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zomirel::platform {
namespace {

// Length of the valid UTF-8 sequence at `text[pos]`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  // The caller must pass a pos inside the text, since the lead byte is read without a check.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Smallest code point that needs this length; a lower result is an overlong form. C0 80 decodes
  // to 0, which is below 0x80, so it is refused.
  uint32_t min = 0;
  uint32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is never read past
  // it.
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Expects a code point that is no surrogate and at most U+10FFFF; ParseString sees to that before
// calling. For example, 0x1F600 takes the last branch and becomes F0 9F 98 80.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Holds the state of one parse. The position and error are never reset, so each text needs a new
// Parser, and the text must outlive it because only a view is kept. Apart from ParseDocument and
// error, the methods expect the position to be at the start of what they parse and leave it just
// past that on success.
class Parser {
 public:
  Parser(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  bool ParseDocument(JsonText* out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    // Without this check, text such as "1 2" would be accepted as the value 1.
    if (pos_ != text_.size()) return Fail("unexpected text after the value");
    return true;
  }

  // The offset counts bytes and is simply where parsing stopped, so a failing method must leave
  // the position where the report should point.
  std::string error() const { return error_ + " at offset " + std::to_string(pos_); }

 private:
  bool Fail(const char* why) {
    // The first reason is kept, as it is the one closest to the cause.
    if (error_.empty()) error_ = why;
    return false;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Consume(std::string_view word) {
    // substr shortens the piece at the end of the text, so a cut-off word compares unequal instead
    // of reading too far. On a mismatch the position stays put.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Picks the parser by the first character. Depth counts the arrays and objects already open
  // around this value, so only '{' and '[' raise it, and scalars are accepted at the deepest
  // level.
  bool ParseValue(JsonText* out, int depth) {
    if (AtEnd()) return Fail("unexpected end of text");
    switch (Peek()) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string value;
        if (!ParseString(&value)) return false;
        *out = JsonText::String(std::move(value));
        return true;
      }
      case 't':
        if (!Consume("true")) return Fail("invalid literal");
        *out = JsonText::Bool(true);
        return true;
      case 'f':
        if (!Consume("false")) return Fail("invalid literal");
        *out = JsonText::Bool(false);
        return true;
      case 'n':
        if (!Consume("null")) return Fail("invalid literal");
        *out = JsonText::Null();
        return true;
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ParseNumber(out);
        return Fail("unexpected character");
    }
  }

  bool ParseObject(JsonText* out, int depth) {
    // With a maximum of 1, "[1]" passes and "[[1]]" fails at the second bracket. The limit also
    // bounds how deep the recursion can use the stack.
    if (depth > max_depth_) return Fail("nesting too deep");
    ++pos_;  // '{'
    JsonText::Object members;
    SkipSpace();
    // The empty object is handled before the loop, because the loop insists on a member name. That
    // is also what refuses a trailing comma: after "," a "}" is not a name.
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      *out = JsonText::MakeObject(std::move(members));
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Fail("expected a member name");
      std::string name;
      if (!ParseString(&name)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("expected ':'");
      ++pos_;
      SkipSpace();
      JsonText value;
      if (!ParseValue(&value, depth)) return false;
      if (!members.emplace(std::move(name), std::move(value)).second) {
        return Fail("duplicate member name");
      }
      SkipSpace();
      if (AtEnd()) return Fail("unterminated object");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        *out = JsonText::MakeObject(std::move(members));
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(JsonText* out, int depth) {
    if (depth > max_depth_) return Fail("nesting too deep");
    ++pos_;  // '['
    JsonText::Array items;
    SkipSpace();
    // As with objects, the empty case comes first; inside the loop a "]" where a value is due is
    // an error, which refuses "[1,]".
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      *out = JsonText::MakeArray(std::move(items));
      return true;
    }
    for (;;) {
      SkipSpace();
      JsonText value;
      if (!ParseValue(&value, depth)) return false;
      items.push_back(std::move(value));
      SkipSpace();
      if (AtEnd()) return Fail("unterminated array");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        *out = JsonText::MakeArray(std::move(items));
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool ParseHex4(uint32_t* out) {
    if (pos_ + 4 > text_.size()) return Fail("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("invalid \\u escape");
      }
    }
    *out = value;
    return true;
  }

  // Appends the decoded text to out, which callers pass in empty. On failure out may hold the part
  // decoded so far, and callers drop it.
  bool ParseString(std::string* out) {
    ++pos_;  // '"'
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      // Taken as unsigned so that UTF-8 bytes from 0x80 up are not negative where char is signed,
      // which would make them look like control characters below.
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("control character in string");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("unterminated string");
        const char escape = text_[pos_++];
        switch (escape) {
          case '"': out->push_back('"'); break;
          case '\\': out->push_back('\\'); break;
          case '/': out->push_back('/'); break;
          case 'b': out->push_back('\b'); break;
          case 'f': out->push_back('\f'); break;
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case 'u': {
            uint32_t code = 0;
            if (!ParseHex4(&code)) return false;
            // A low surrogate is valid only as the second half of a pair, and that half is
            // consumed below, so one met here stands alone.
            if (code >= 0xDC00 && code <= 0xDFFF) return Fail("unpaired low surrogate");
            if (code >= 0xD800 && code <= 0xDBFF) {
              uint32_t low = 0;
              if (!Consume("\\u")) return Fail("unpaired high surrogate");
              if (!ParseHex4(&low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return Fail("unpaired high surrogate");
              // Each half carries ten bits of the offset above 0x10000. For D83D DE00 that is
              // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            AppendUtf8(code, out);
            break;
          }
          default:
            // Steps back so that the reported offset is that of the bad escape character.
            --pos_;
            return Fail("invalid escape");
        }
        continue;
      }
      const size_t length = Utf8SequenceLength(text_, pos_);
      if (length == 0) return Fail("invalid UTF-8");
      // Copies the whole sequence at once, so the next round starts at a lead byte again.
      out->append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  // Walks the JSON number grammar first and converts afterwards, because from_chars alone would
  // take forms that JSON forbids, such as leading zeros. Whether a fraction or exponent was seen
  // decides if an integer conversion is tried.
  bool ParseNumber(JsonText* out) {
    const size_t start = pos_;
    bool integral = true;
    if (Peek() == '-') ++pos_;
    if (AtEnd()) return Fail("invalid number");
    // A leading zero ends the integer part. In "01" the 1 is left unread, and the caller then
    // fails on it.
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Fail("invalid number");
    }
    if (!AtEnd() && Peek() == '.') {
      integral = false;
      ++pos_;
      if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("invalid number");
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("invalid number");
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      // The sign selects the type: -5 becomes kInt and 5 becomes kUInt. "-0" becomes kInt holding
      // 0, which still compares equal to a kUInt 0.
      if (*first == '-') {
        int64_t value = 0;
        const auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc() && result.ptr == last) {
          *out = JsonText::Int(value);
          return true;
        }
      } else {
        uint64_t value = 0;
        const auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc() && result.ptr == last) {
          *out = JsonText::UInt(value);
          return true;
        }
      }
      // Beyond 64 bits: kept as a double.
    }
    // Reached by fractions, exponents and integers that overflowed above. 18446744073709551616,
    // one past the unsigned maximum, lands here and loses exactness, while 1e400 does not fit a
    // double and fails.
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value)) {
      return Fail("number out of range");
    }
    *out = JsonText::Double(value);
    return true;
  }

  std::string_view text_;
  int max_depth_;
  size_t pos_ = 0;
  std::string error_;
};

bool WriteString(std::string_view text, std::string* out) {
  // Checking the whole string first lets the loop below work byte by byte and copy multi-byte
  // sequences unchanged.
  if (!JsonText::IsValidUtf8(text)) return false;
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
  return true;
}

// Starts a new line with two spaces per level, or does nothing in compact mode, so callers need
// not test the mode themselves.
void Indent(bool pretty, int depth, std::string* out) {
  if (!pretty) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

// Appends to out as it goes, so after a false return out holds incomplete text; Write passes a
// scratch string for that reason. A failure in a nested value ends the whole walk.
bool WriteValue(const JsonText& value, bool pretty, int depth, std::string* out) {
  switch (value.type()) {
    case JsonText::Type::kNull:
      out->append("null");
      return true;
    case JsonText::Type::kBool: {
      bool b = false;
      value.GetBool(&b);
      out->append(b ? "true" : "false");
      return true;
    }
    case JsonText::Type::kInt:
    case JsonText::Type::kUInt:
    case JsonText::Type::kDouble: {
      char buffer[64];
      std::to_chars_result result;
      int64_t i = 0;
      uint64_t u = 0;
      double d = 0;
      if (value.type() == JsonText::Type::kInt) {
        value.GetInt64(&i);
        result = std::to_chars(buffer, buffer + sizeof(buffer), i);
      } else if (value.type() == JsonText::Type::kUInt) {
        value.GetUInt64(&u);
        result = std::to_chars(buffer, buffer + sizeof(buffer), u);
      } else {
        value.GetDouble(&d);
        // JSON has no spelling for infinity or NaN.
        if (!std::isfinite(d)) return false;
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, and 64 bytes are ample for it.
        result = std::to_chars(buffer, buffer + sizeof(buffer), d);
      }
      if (result.ec != std::errc()) return false;
      std::string_view digits(buffer, static_cast<size_t>(result.ptr - buffer));
      out->append(digits);
      // Keep a double a double when it is read back.
      if (value.type() == JsonText::Type::kDouble &&
          digits.find_first_of(".eE") == std::string_view::npos) {
        // A double 3 comes out as "3", which would be read back as kUInt, so it becomes "3.0".
        // Text such as "1e+30" already has an exponent and is left as it is.
        out->append(".0");
      }
      return true;
    }
    case JsonText::Type::kString:
      return WriteString(*value.GetString(), out);
    case JsonText::Type::kArray: {
      const JsonText::Array& items = *value.GetArray();
      out->push_back('[');
      bool first = true;
      for (const JsonText& item : items) {
        if (!first) out->push_back(',');
        first = false;
        Indent(pretty, depth + 1, out);
        if (!WriteValue(item, pretty, depth + 1, out)) return false;
      }
      // Puts the closing bracket on its own line at the outer level. An empty array skips this and
      // stays "[]" even when pretty.
      if (!items.empty()) Indent(pretty, depth, out);
      out->push_back(']');
      return true;
    }
    case JsonText::Type::kObject: {
      const JsonText::Object& members = *value.GetObject();
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out->push_back(',');
        first = false;
        Indent(pretty, depth + 1, out);
        if (!WriteString(name, out)) return false;
        out->append(pretty ? ": " : ":");
        if (!WriteValue(member, pretty, depth + 1, out)) return false;
      }
      if (!members.empty()) Indent(pretty, depth, out);
      out->push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

// Written by hand because unique_ptr cannot be copied. Cloning the containers copies their
// elements through this same constructor, so the whole tree is duplicated and shares nothing with
// the source.
JsonText::JsonText(const JsonText& other)
    : type_(other.type_),
      bool_(other.bool_),
      int_(other.int_),
      uint_(other.uint_),
      double_(other.double_),
      string_(other.string_),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr),
      object_(other.object_ ? std::make_unique<Object>(*other.object_) : nullptr) {}

JsonText& JsonText::operator=(const JsonText& other) {
  if (this != &other) {
    // The copy is finished before the old contents are released, so a value may be assigned from
    // one of its own members or items. If copying throws, this value is unchanged.
    JsonText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// This and the factories below start from a null value and set the type together with the one
// field that belongs to it. The other fields keep their defaults, and the accessors rely on type
// and field agreeing.
JsonText JsonText::Bool(bool value) {
  JsonText v;
  v.type_ = Type::kBool;
  v.bool_ = value;
  return v;
}

JsonText JsonText::Int(int64_t value) {
  JsonText v;
  v.type_ = Type::kInt;
  v.int_ = value;
  return v;
}

JsonText JsonText::UInt(uint64_t value) {
  JsonText v;
  v.type_ = Type::kUInt;
  v.uint_ = value;
  return v;
}

JsonText JsonText::Double(double value) {
  JsonText v;
  v.type_ = Type::kDouble;
  v.double_ = value;
  return v;
}

JsonText JsonText::String(std::string value) {
  JsonText v;
  v.type_ = Type::kString;
  v.string_ = std::move(value);
  return v;
}

JsonText JsonText::MakeArray(Array items) {
  JsonText v;
  v.type_ = Type::kArray;
  v.array_ = std::make_unique<Array>(std::move(items));
  return v;
}

JsonText JsonText::MakeObject(Object members) {
  JsonText v;
  v.type_ = Type::kObject;
  v.object_ = std::make_unique<Object>(std::move(members));
  return v;
}

// Both out and error may be null; with a null out the call only checks the text. Error is written
// only on failure, so it is no sign of success by itself.
bool JsonText::Parse(std::string_view text, JsonText* out, std::string* error, int max_depth) {
  Parser parser(text, max_depth);
  JsonText value;
  if (!parser.ParseDocument(&value)) {
    if (error != nullptr) *error = parser.error();
    return false;
  }
  if (out != nullptr) *out = std::move(value);
  return true;
}

bool JsonText::Write(std::string* out, bool pretty) const {
  if (out == nullptr) return false;
  std::string text;
  if (!WriteValue(*this, pretty, 0, &text)) return false;
  *out = std::move(text);
  return true;
}

bool JsonText::GetBool(bool* out) const {
  if (type_ != Type::kBool) return false;
  *out = bool_;
  return true;
}

bool JsonText::GetInt64(int64_t* out) const {
  if (type_ == Type::kInt) {
    *out = int_;
    return true;
  }
  // An unsigned value is converted only up to 9223372036854775807; one more would not fit int64_t
  // and gives false.
  if (type_ == Type::kUInt && uint_ <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(uint_);
    return true;
  }
  return false;
}

bool JsonText::GetUInt64(uint64_t* out) const {
  if (type_ == Type::kUInt) {
    *out = uint_;
    return true;
  }
  if (type_ == Type::kInt && int_ >= 0) {
    *out = static_cast<uint64_t>(int_);
    return true;
  }
  return false;
}

// Integers are accepted too, but those of magnitude above 2^53 may be rounded, so use the integer
// reads where exactness matters.
bool JsonText::GetDouble(double* out) const {
  switch (type_) {
    case Type::kInt: *out = static_cast<double>(int_); return true;
    case Type::kUInt: *out = static_cast<double>(uint_); return true;
    case Type::kDouble: *out = double_; return true;
    default: return false;
  }
}

const std::string* JsonText::GetString() const {
  return type_ == Type::kString ? &string_ : nullptr;
}

// Only MakeArray and MakeObject fill these pointers, so null answers for the other types without a
// look at the type. The value keeps ownership of what is returned.
const JsonText::Array* JsonText::GetArray() const { return array_.get(); }
JsonText::Array* JsonText::GetArray() { return array_.get(); }
const JsonText::Object* JsonText::GetObject() const { return object_.get(); }
JsonText::Object* JsonText::GetObject() { return object_.get(); }

// Gives null both for a value that is no object and for a missing name. The result points into the
// map and is valid until that member is removed or this value is destroyed or assigned to.
const JsonText* JsonText::Find(const std::string& name) const {
  if (!object_) return nullptr;
  auto it = object_->find(name);
  return it == object_->end() ? nullptr : &it->second;
}

bool JsonText::operator==(const JsonText& other) const {
  // Integers are compared by number, since the same one can be stored either way: Int(5) equals
  // UInt(5). The unsigned reading serves when neither side is negative, the signed one when both
  // fit int64_t. Int(-1) and UInt(18446744073709551615) share neither, so they differ. An integer
  // never equals a double, not even 5 and 5.0.
  if (type_ == Type::kInt || type_ == Type::kUInt) {
    uint64_t a = 0;
    uint64_t b = 0;
    int64_t c = 0;
    int64_t d = 0;
    if (GetUInt64(&a) && other.GetUInt64(&b)) return a == b;
    if (GetInt64(&c) && other.GetInt64(&d)) return c == d;
    return false;
  }
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::kNull: return true;
    case Type::kBool: return bool_ == other.bool_;
    // Plain floating-point comparison, so a NaN is not equal even to itself.
    case Type::kDouble: return double_ == other.double_;
    case Type::kString: return string_ == other.string_;
    case Type::kArray: return *array_ == *other.array_;
    case Type::kObject: return *object_ == *other.object_;
    default: return false;
  }
}

// Moves by whole sequences, so a stray continuation byte is met as a lead byte and refused. Empty
// text is valid.
bool JsonText::IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace zomirel::platform
