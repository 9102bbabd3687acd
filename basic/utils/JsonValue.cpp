#include "basic/utils/JsonValue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

// Numbers are printed into a scratch of this size; the longest "%f" form of a
// double (309 integer digits, sign, point and six decimals) fits with room.
constexpr size_t kNumberScratch = 500;

const JsonValue& NullValue() {
  static const JsonValue null_value;
  return null_value;
}

std::string_view TextOf(const char* name) { return name ? std::string_view(name) : std::string_view(); }

// C++ leaves out-of-range float-to-integer conversions undefined; these
// saturate instead, and NaN becomes 0.
int32_t TruncateToInt32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// Negative numbers take their 64-bit two's complement, as a negative integer does.
uint64_t ConvertToUInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  if (d >= 0) return static_cast<uint64_t>(d);
  if (d >= -9223372036854775808.0) return static_cast<uint64_t>(static_cast<int64_t>(d));
  return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
}

bool IsNumberType(uint32_t type) {
  return type == JsonValue::kInt || type == JsonValue::kFloat || type == JsonValue::kDouble;
}

// ---- writing ----

// Text is gathered in a buffer and handed to the output string in pieces, so
// the many one-byte writes cost no string bookkeeping each.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  ~TextSink() { Flush(); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void Put(char c) {
    if (used_ == sizeof(buffer_)) Flush();
    buffer_[used_++] = c;
  }
  void Put(std::string_view text) {
    if (text.size() > sizeof(buffer_) - used_) {
      Flush();
      if (text.size() > sizeof(buffer_) / 2) {
        out_.append(text);
        return;
      }
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  // Room for `bytes` to be written in place; Commit says where they ended.
  char* Scratch(size_t bytes) {
    if (bytes > sizeof(buffer_) - used_) Flush();
    return buffer_ + used_;
  }
  void Commit(const char* end) { used_ = static_cast<size_t>(end - buffer_); }

 private:
  void Flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }

  std::string& out_;
  char buffer_[8192];
  size_t used_ = 0;
};

// The letter written after a backslash for each byte that is escaped, 0 for
// the bytes written as they are.
constexpr std::array<char, 256> kEscapeLetters = [] {
  std::array<char, 256> letters{};
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  letters['"'] = '"';
  letters['/'] = '/';
  letters['\\'] = '\\';
  return letters;
}();

void PutEscaped(TextSink& sink, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char letter = kEscapeLetters[static_cast<unsigned char>(text[i])];
    if (letter == 0) continue;
    sink.Put(text.substr(plain, i - plain));
    sink.Put('\\');
    sink.Put(letter);
    plain = i + 1;
  }
  sink.Put(text.substr(plain));
}

template <typename Int>
void PutInteger(TextSink& sink, Int value) {
  char* scratch = sink.Scratch(kNumberScratch);
  auto result = std::to_chars(scratch, scratch + kNumberScratch, value);
  if (result.ec == std::errc()) sink.Commit(result.ptr);
}

// The "%f" form: fixed, six decimals, independent of the process locale.
// A NaN or an infinity has no JSON form and would make the whole text
// unreadable, here and at any peer, so it goes out as null.
void PutFixed(TextSink& sink, double value) {
  if (!std::isfinite(value)) {
    sink.Put("null");
    return;
  }
  char* scratch = sink.Scratch(kNumberScratch);
  auto result = std::to_chars(scratch, scratch + kNumberScratch, value, std::chars_format::fixed, 6);
  if (result.ec == std::errc()) sink.Commit(result.ptr);
}

// A new line and the blanks of `depth` levels; nothing in the compact form.
void PutBreak(TextSink& sink, int indent, int depth) {
  if (indent <= 0) return;
  sink.Put('\n');
  for (int i = 0; i < indent * depth; ++i) sink.Put(' ');
}

// `indent` 0 writes the compact form; more writes each member and element
// on a line of its own, `indent` blanks deeper than its container.
void WriteValue(const JsonValue& value, TextSink& sink, int indent = 0, int depth = 0) {
  switch (value.type) {
    case JsonValue::kNull: sink.Put("null"); break;
    case JsonValue::kString:
      sink.Put('"');
      PutEscaped(sink, value.string_value);
      sink.Put('"');
      break;
    case JsonValue::kInt: PutInteger(sink, value.int_value); break;
    case JsonValue::kFloat: PutFixed(sink, static_cast<double>(value.float_value)); break;
    case JsonValue::kDouble: PutFixed(sink, value.double_value); break;
    case JsonValue::kObject: {
      sink.Put('{');
      bool first = true;
      for (const auto& [name, member] : value.members) {
        if (!first) sink.Put(',');
        first = false;
        PutBreak(sink, indent, depth + 1);
        sink.Put('"');
        PutEscaped(sink, name);
        sink.Put(indent > 0 ? "\": " : "\":");
        WriteValue(member, sink, indent, depth + 1);
      }
      if (!first) PutBreak(sink, indent, depth);
      sink.Put('}');
      break;
    }
    case JsonValue::kArray: {
      sink.Put('[');
      bool first = true;
      for (const JsonValue& element : value.elements) {
        if (!first) sink.Put(',');
        first = false;
        PutBreak(sink, indent, depth + 1);
        WriteValue(element, sink, indent, depth + 1);
      }
      if (!first) PutBreak(sink, indent, depth);
      sink.Put(']');
      break;
    }
    case JsonValue::kBool: sink.Put(value.bool_value ? "true" : "false"); break;
    case JsonValue::kUInt64: PutInteger(sink, value.uint64_value); break;
    default: break;
  }
}

// ---- parsing ----

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A member name's quotes count when no backslash stands right before them.
size_t FindBareQuote(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) return i;
  }
  return std::string_view::npos;
}

// Position of the quote that closes the string whose opening quote is at
// text[open]; inside a string a backslash takes the character after it.
size_t FindStringEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i : std::string_view::npos;
}

// Where a bracket closes, and how many commas stand directly inside it: an
// array holds at most one element more, so its sequence is sized once.
struct Span {
  const char* close;
  size_t commas;
};
using CloseMap = std::unordered_map<const char*, Span>;

struct ParseState {
  int depth = 0;
  bool too_deep = false;
  // Where inner brackets close, by the address of their opener, as found by
  // the scan of an enclosing value; each level is then scanned only once.
  CloseMap closes;
};

// FindMatchingClose's scan. With `closes`, it also notes where each inner
// bracket (down to the depth limit) closes, and `commas` takes the count of
// those directly inside the outer bracket (0 when it does not close).
size_t ScanForClose(std::string_view text, CloseMap* closes, size_t* commas = nullptr) {
  if (commas) *commas = 0;
  if (text.size() < 2) return 1;
  struct Open {
    size_t at;
    size_t commas;
  };
  std::vector<Open> open{{0, 0}};
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ',') {
      ++open.back().commas;
      continue;
    }
    // Strings are skipped as the parser reads them, so a bracket, a quote or
    // a backslash inside one never counts.
    if (c == '"' && text[i - 1] != '\\') {
      size_t end = FindStringEnd(text, i);
      if (end == std::string_view::npos) return text.size();
      i = end;
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back({i, 0});
    } else if (c == ']' || c == '}') {
      const Open opener = open.back();
      if (text[opener.at] != (c == ']' ? '[' : '{')) return JsonValue::kNoMatch;
      open.pop_back();
      if (open.empty()) {
        if (commas) *commas = opener.commas;
        return i;
      }
      if (closes && open.size() < static_cast<size_t>(JsonValue::kMaxDepth)) {
        (*closes)[text.data() + opener.at] = Span{text.data() + i, opener.commas};
      }
    }
  }
  return text.size();
}

// A scan from an inner bracket would repeat what the enclosing scan saw from
// there on, as both start outside a string, so its noted closer is the answer;
// one lying past the end of `text` means the text ends first.
size_t CloseOf(std::string_view text, ParseState& state, size_t* commas) {
  auto noted = state.closes.find(text.data());
  if (noted == state.closes.end()) return ScanForClose(text, &state.closes, commas);
  size_t at = static_cast<size_t>(noted->second.close - text.data());
  *commas = at < text.size() ? noted->second.commas : 0;
  state.closes.erase(noted);
  return std::min(at, text.size());
}

// Counts one bracket level for the life of an object or array parse.
class DepthScope {
 public:
  explicit DepthScope(ParseState& state) : state_(state) {
    entered_ = state_.depth < JsonValue::kMaxDepth;
    if (entered_) {
      ++state_.depth;
    } else {
      state_.too_deep = true;
    }
  }
  ~DepthScope() {
    if (entered_) --state_.depth;
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool entered() const { return entered_; }

 private:
  ParseState& state_;
  bool entered_ = false;
};

JsonValue ParseValueIn(std::string_view& text, bool& error, ParseState& state);
JsonValue ParseStringIn(std::string_view& text, bool& error);
std::string DecodeString(std::string_view raw);

JsonValue ParseObjectIn(std::string_view text, ParseState& state) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return JsonValue();
  DepthScope scope(state);
  if (!scope.entered()) return JsonValue();

  // The map and each member's place are made before what goes in them, so a
  // later walk of the value meets its memory in the order it was made.
  JsonValue object{JsonValue::Members()};
  JsonValue::Members& members = object.members.get();
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    size_t open = FindBareQuote(rest, 0);
    if (open == std::string_view::npos) return JsonValue();
    size_t close = FindStringEnd(rest, open);
    if (close == std::string_view::npos) return JsonValue();
    size_t colon = rest.find(':', close + 1);
    if (colon == std::string_view::npos) return JsonValue();
    // Names are decoded as string values are, so any name the writer
    // escapes (quotes and backslashes included) comes back the same.
    std::string name = DecodeString(rest.substr(open + 1, close - open - 1));

    rest.remove_prefix(colon + 1);
    // A repeated name takes the later value whole, not merged into the old one.
    auto found = members.find(name);
    if (found != members.end()) members.erase(found);
    JsonValue& slot = members.emplace(std::move(name), JsonValue()).first->second;
    bool error = false;
    JsonValue value = ParseValueIn(rest, error, state);
    if (error || state.too_deep) return JsonValue();
    swap(slot, value);
  }
  if (members.empty()) object.members.clear();
  return object;
}

// `commas`: the scan's count of commas directly inside, 0 when unknown.
JsonValue ParseArrayIn(std::string_view text, ParseState& state, size_t commas) {
  text = Trim(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return JsonValue();
  DepthScope scope(state);
  if (!scope.entered()) return JsonValue();

  // Sized once: growing a large sequence step by step would move every value
  // into freshly mapped memory several times over.
  JsonValue array{JsonValue::Elements()};
  JsonValue::Elements& elements = array.elements.get();
  if (commas > 0) elements.reserve(commas + 1);
  std::string_view rest = text.substr(1, text.size() - 2);
  while (!rest.empty()) {
    // A string element is read whole, whatever it holds; what follows it up
    // to the element's end is passed over, and a bracket there starts the
    // next element.
    size_t start = 0;
    while (start < rest.size() && IsBlank(rest[start])) ++start;
    if (start < rest.size() && rest[start] == '"') {
      rest.remove_prefix(start);
      bool error = false;
      JsonValue value = ParseStringIn(rest, error);
      if (error) return JsonValue();
      elements.push_back(std::move(value));
      size_t end = rest.find_first_of(",][{");
      if (end == std::string_view::npos) {
        rest = std::string_view();
      } else {
        rest.remove_prefix(rest[end] == ',' || rest[end] == ']' ? end + 1 : end);
      }
      continue;
    }
    size_t stop = rest.find_first_of(",][{");
    bool nested = stop != std::string_view::npos && (rest[stop] == '[' || rest[stop] == '{');
    bool error = false;
    std::string_view item;
    if (!nested) {
      item = rest.substr(0, stop);
      rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop + 1);
    }
    // Empty elements leave no trace, and neither does nested text that does
    // not parse; a written null stays, so an array keeps its positions.
    const bool empty = !nested && Trim(item).empty();
    // A nested value is consumed from the start of what is left, so only
    // blanks may stand before its bracket.
    JsonValue value = nested ? ParseValueIn(rest, error, state) : ParseValueIn(item, error, state);
    if (error || state.too_deep) return JsonValue();
    if (value.type != JsonValue::kNull || (!nested && !empty)) elements.push_back(std::move(value));
  }
  // Commas between empty elements leave no value behind.
  if (elements.empty()) {
    array.elements.clear();
  } else if (elements.size() < elements.capacity() / 2) {
    elements.shrink_to_fit();
  }
  return array;
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Four hex digits at raw[at], as one number.
bool ReadHex4(std::string_view raw, size_t at, uint32_t* code) {
  if (at + 4 > raw.size()) return false;
  uint32_t value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    int digit = HexDigit(raw[k]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *code = value;
  return true;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes the text between a string's quotes.
std::string DecodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 == raw.size()) {
      out += c;
      break;
    }
    char escaped = raw[++i];
    switch (escaped) {
      case '"':
      case '/':
      case '\\': out += escaped; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Four hex digits name a UTF-16 unit; a high surrogate takes the
        // low one escaped right after it. A lone surrogate becomes U+FFFD.
        // Without four digits the backslash and the u are dropped, as for an
        // unknown escape, and what follows stays as text.
        uint32_t code = 0;
        if (!ReadHex4(raw, i + 1, &code)) break;
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' && ReadHex4(raw, i + 3, &low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            code = kReplacementCharacter;
          }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          code = kReplacementCharacter;
        }
        AppendUtf8(out, code);
        break;
      }
      default: break;  // an unknown escape drops both characters
    }
  }
  return out;
}

// A quoted string keeps every byte between its quotes, blanks at its ends too.
JsonValue ParseStringIn(std::string_view& text, bool& error) {
  size_t end = FindStringEnd(text, 0);
  if (end == std::string_view::npos) {
    error = true;
    return JsonValue();
  }
  std::string decoded = DecodeString(text.substr(1, end - 1));
  text.remove_prefix(end + 1);
  return JsonValue(std::move(decoded));
}

JsonValue ParseNumberToken(std::string_view token, bool has_point_or_exponent, bool& error) {
  const char* begin = token.data();
  const char* end = begin + token.size();
  if (has_point_or_exponent) {
    double d = 0;
    auto result = std::from_chars(begin, end, d, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end) {
      error = true;
      return JsonValue();
    }
    return JsonValue(d);
  }
  int64_t i = 0;
  auto result = std::from_chars(begin, end, i);
  if (result.ec == std::errc() && result.ptr == end) {
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
      return JsonValue(static_cast<int32_t>(i));
    }
    return JsonValue(static_cast<uint64_t>(i));
  }
  if (result.ec == std::errc::result_out_of_range) {
    uint64_t u = 0;
    auto again = std::from_chars(begin, end, u);
    if (again.ec == std::errc() && again.ptr == end) return JsonValue(u);
  }
  error = true;
  return JsonValue();
}

// A bare token up to the next comma, blanks dropped.
JsonValue ParseScalarIn(std::string_view& text, bool& error) {
  // Most tokens are plain integers with nothing around them; those are read
  // in place, as the general path below would read them.
  size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t sign = digits;
  while (digits < text.size() && IsDigit(text[digits])) ++digits;
  if (digits > sign && (digits == text.size() || text[digits] == ',')) {
    JsonValue value = ParseNumberToken(text.substr(0, digits), false, error);
    text.remove_prefix(digits);
    return value;
  }

  std::string token;
  bool seen_digit = false;
  bool seen_exponent = false;
  bool seen_point = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != ','; ++i) {
    char c = text[i];
    if (IsBlank(c)) continue;
    if (c == '[' || c == '{' || c == ']' || c == '}') {
      error = true;
      return JsonValue();
    }
    if (c == '.') {
      if (!seen_digit) {
        error = true;
        return JsonValue();
      }
      seen_point = true;
    } else if (c == 'e' || c == 'E') {
      bool word = EqualsIgnoringCase(token, "tru") || EqualsIgnoringCase(token, "fals");
      if ((!seen_digit || seen_exponent) && !word) {
        error = true;
        return JsonValue();
      }
      seen_exponent = true;
    } else if (IsDigit(c)) {
      seen_digit = true;
    }
    token += c;
  }
  text.remove_prefix(i);

  if (EqualsIgnoringCase(token, "true")) return JsonValue(true);
  if (EqualsIgnoringCase(token, "false")) return JsonValue(false);
  if (seen_point || seen_exponent) return ParseNumberToken(token, true, error);
  if (EqualsIgnoringCase(token, "null")) return JsonValue();
  return ParseNumberToken(token, false, error);
}

JsonValue ParseValueIn(std::string_view& text, bool& error, ParseState& state) {
  text = Trim(text);
  if (text.empty()) return JsonValue();
  char first = text.front();
  if (first == '"') return ParseStringIn(text, error);
  if (first == '{' || first == '[') {
    if (state.depth >= JsonValue::kMaxDepth) {
      state.too_deep = true;
      error = true;
      return JsonValue();
    }
    size_t commas = 0;
    size_t close = CloseOf(text, state, &commas);
    if (close == JsonValue::kNoMatch) {
      error = true;
      return JsonValue();
    }
    size_t length = std::min(close + 1, text.size());
    std::string_view nested = text.substr(0, length);
    text.remove_prefix(length);
    // Nested text that does not parse is a null value, not an error.
    return first == '{' ? ParseObjectIn(nested, state) : ParseArrayIn(nested, state, commas);
  }
  return ParseScalarIn(text, error);
}

// An outer array is scanned first, as a nested one is by its enclosing value,
// to size its sequence. Its elements are scanned when they are reached: noting
// every bracket of a large text at once would make a large map.
JsonValue ParseOuterArray(std::string_view text, ParseState& state) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return JsonValue();
  size_t commas = 0;
  ScanForClose(text, nullptr, &commas);
  return ParseArrayIn(text, state, commas);
}

}  // namespace

// ---- construction and copying ----

JsonValue::JsonValue(int32_t value)
    : type(kInt),
      int_value(value),
      float_value(static_cast<float>(value)),
      double_value(static_cast<double>(value)),
      uint64_value(static_cast<uint64_t>(static_cast<int64_t>(value))) {}

JsonValue::JsonValue(double value)
    : type(kDouble),
      int_value(TruncateToInt32(value)),
      float_value(static_cast<float>(value)),
      double_value(value),
      uint64_value(ConvertToUInt64(value)) {}

JsonValue::JsonValue(uint64_t value)
    : type(kUInt64),
      int_value(static_cast<int32_t>(static_cast<uint32_t>(value))),
      float_value(static_cast<float>(static_cast<double>(value))),
      double_value(static_cast<double>(value)),
      uint64_value(value) {}

JsonValue::JsonValue(bool value) : type(kBool), bool_value(value) {}

JsonValue::JsonValue(const char* value) : type(kString), string_value(TextOf(value)) {}

JsonValue::JsonValue(std::string_view value) : type(kString), string_value(value) {}

JsonValue::JsonValue(const std::string& value) : type(kString), string_value(value) {}

JsonValue::JsonValue(std::string&& value) : type(kString), string_value(std::move(value)) {}

JsonValue::JsonValue(const Members& value) : type(kObject), members(value) {}

JsonValue::JsonValue(Members&& value) : type(kObject), members(std::move(value)) {}

JsonValue::JsonValue(const Elements& value) : type(kArray), elements(value) {}

JsonValue::JsonValue(Elements&& value) : type(kArray), elements(std::move(value)) {}

JsonValue::JsonValue(const JsonValue& other) { AssignContent(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) AssignContent(other);
  return *this;
}

JsonValue::JsonValue(JsonValue&& other) noexcept
    : type(other.type),
      int_value(other.int_value),
      float_value(other.float_value),
      bool_value(other.bool_value),
      double_value(other.double_value),
      uint64_value(other.uint64_value),
      string_value(std::move(other.string_value)),
      members(std::move(other.members)),
      elements(std::move(other.elements)) {}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) AssignContent(std::move(other));
  return *this;
}

JsonValue::~JsonValue() = default;

void swap(JsonValue& a, JsonValue& b) noexcept {
  std::swap(a.type, b.type);
  std::swap(a.int_value, b.int_value);
  std::swap(a.float_value, b.float_value);
  std::swap(a.double_value, b.double_value);
  std::swap(a.uint64_value, b.uint64_value);
  a.string_value.swap(b.string_value);
  a.members.swap(b.members);
  a.elements.swap(b.elements);
  std::swap(a.bool_value, b.bool_value);
}

// `other` may live inside this value's own members or elements; the boxes'
// assignments make the new content before the old (and `other` with them) goes.
void JsonValue::AssignContent(const JsonValue& other) {
  type = other.type;
  switch (other.type) {
    case kString: string_value = other.string_value; break;
    case kInt:
      int_value = other.int_value;
      float_value = static_cast<float>(int_value);
      double_value = static_cast<double>(int_value);
      break;
    case kFloat:
      float_value = other.float_value;
      double_value = other.double_value;
      int_value = TruncateToInt32(static_cast<double>(float_value));
      break;
    case kDouble:
      double_value = other.double_value;
      int_value = TruncateToInt32(double_value);
      float_value = static_cast<float>(double_value);
      break;
    case kObject: members = other.members; break;
    case kArray: elements = other.elements; break;
    case kBool: bool_value = other.bool_value; break;
    case kUInt64: uint64_value = other.uint64_value; break;
    default: break;
  }
}

void JsonValue::AssignContent(JsonValue&& other) {
  switch (other.type) {
    case kString: {
      std::string taken(std::move(other.string_value));
      type = kString;
      string_value.swap(taken);
      break;
    }
    case kObject:
      type = kObject;
      members = std::move(other.members);
      break;
    case kArray:
      type = kArray;
      elements = std::move(other.elements);
      break;
    default: AssignContent(static_cast<const JsonValue&>(other)); break;
  }
}

// ---- access ----

size_t JsonValue::Size() const {
  if (type == kObject) return members.size();
  if (type == kArray) return elements.size();
  return 1;
}

const JsonValue& JsonValue::At(size_t index) const {
  return index < elements.size() ? elements[index] : NullValue();
}

JsonValue& JsonValue::operator[](std::string_view name) {
  auto found = members.find(name);
  if (found != members.end()) return found->second;
  return members.emplace(std::string(name), JsonValue()).first->second;
}

JsonValue& JsonValue::operator[](const char* name) { return (*this)[TextOf(name)]; }

const JsonValue& JsonValue::operator[](std::string_view name) const {
  auto found = members.find(name);
  return found != members.end() ? found->second : NullValue();
}

const JsonValue& JsonValue::operator[](const char* name) const { return (*this)[TextOf(name)]; }

bool JsonValue::HasMember(const Members& members, std::string_view name) {
  return members.find(name) != members.end();
}

int32_t JsonValue::FindMissingMember(const Members& members, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!HasMember(members, names[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t JsonValue::FindMissingMember(const Members& members, const char* const* names, int32_t count) {
  if (names == nullptr || count < 1) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (!HasMember(members, TextOf(names[i]))) return i;
  }
  return -1;
}

void JsonValue::Append(const JsonValue& value) {
  // Copied first: `value` may be this value or one of its elements.
  JsonValue copy(value);
  elements.push_back(std::move(copy));
}

void JsonValue::Append(JsonValue&& value) {
  JsonValue taken(std::move(value));
  elements.push_back(std::move(taken));
}

bool JsonValue::Insert(size_t index, const JsonValue& value) {
  if (index > elements.size()) {
    ZOC_LOGW("JsonValue::Insert index %zu past %zu elements", index, elements.size());
    return false;
  }
  // Rebuilt rather than shifted: shifting would assign over the elements and
  // leave stale fields behind in them.
  // Copied first: `value` may be one of the elements about to move.
  JsonValue copy(value);
  Elements rebuilt;
  rebuilt.reserve(elements.size() + 1);
  for (size_t i = 0; i < index; ++i) rebuilt.push_back(std::move(elements[i]));
  rebuilt.push_back(std::move(copy));
  for (size_t i = index; i < elements.size(); ++i) rebuilt.push_back(std::move(elements[i]));
  elements = std::move(rebuilt);
  return true;
}

const JsonValue* JsonValue::Find(const JsonValue& value) const {
  for (const JsonValue& element : elements) {
    if (element == value) return &element;
  }
  return nullptr;
}

bool JsonValue::operator==(const JsonValue& other) const {
  if (type != other.type) {
    if (!IsNumberType(type) || !IsNumberType(other.type)) return false;
    const JsonValue& a = type < other.type ? *this : other;
    const JsonValue& b = type < other.type ? other : *this;
    if (a.type == kInt && b.type == kFloat) return static_cast<float>(a.int_value) == b.float_value;
    if (a.type == kInt) return static_cast<double>(a.int_value) == b.double_value;
    return static_cast<double>(a.float_value) == b.double_value;
  }
  switch (type) {
    case kString: return string_value == other.string_value;
    case kInt: return int_value == other.int_value;
    case kFloat: return float_value == other.float_value;
    case kDouble: return double_value == other.double_value;
    case kObject: return members == other.members;
    case kArray: return elements == other.elements;
    case kBool: return bool_value == other.bool_value;
    case kUInt64: return uint64_value == other.uint64_value;
    default: return true;
  }
}

// ---- writing ----

std::string JsonValue::ToString() const {
  if (type != kObject && type != kArray) return std::string();
  std::string out;
  {
    TextSink sink(out);
    WriteValue(*this, sink);
  }
  return out;
}

std::string JsonValue::ValueToString() const {
  std::string out;
  {
    TextSink sink(out);
    WriteValue(*this, sink);
  }
  return out;
}

std::string JsonValue::ToPrettyString(int indent) const {
  std::string out;
  {
    TextSink sink(out);
    WriteValue(*this, sink, indent < 1 ? 1 : indent);
  }
  return out;
}

// ---- parsing ----

JsonValue JsonValue::Parse(std::string_view text) {
  ParseState state;
  text = Trim(text);
  if (text.empty() || (text.front() != '[' && text.front() != '{')) return JsonValue();
  JsonValue result = text.front() == '[' ? ParseOuterArray(text, state) : ParseObjectIn(text, state);
  if (state.too_deep) return JsonValue();
  return result;
}

JsonValue JsonValue::Parse(const char* text) { return Parse(TextOf(text)); }

JsonValue JsonValue::ParseArray(std::string_view text) {
  ParseState state;
  JsonValue result = ParseOuterArray(text, state);
  if (state.too_deep) return JsonValue();
  return result;
}

JsonValue JsonValue::ParseValue(std::string_view& text, bool* error) {
  ParseState state;
  bool failed = false;
  JsonValue result = ParseValueIn(text, failed, state);
  failed = failed || state.too_deep;
  if (error) *error = failed;
  if (failed) return JsonValue();
  return result;
}

size_t JsonValue::FindMatchingClose(std::string_view text) { return ScanForClose(text, nullptr); }

}  // namespace zomirel
