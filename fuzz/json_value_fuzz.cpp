// The engine's JSON reader takes text from servers and from stored files.
// Whatever it accepts must stay inside the text, and whatever the writer
// makes of the result must read back to the same text. The second half of
// the input, when the first byte asks for it, builds a value directly, so
// that names and strings the reader would never produce (quotes, blanks at
// their ends, brackets, any byte) go through the writer and back as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "basic/utils/JsonValue.h"

namespace {

using zomirel::JsonValue;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Takes numbers and strings off the front of the input; zeros once it is
// used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t remaining_bytes() const { return size_; }
  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  template <typename T>
  T Number() {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | Byte());
    return value;
  }
  int InRange(int low, int high) { return low + Byte() % (high - low + 1); }
  bool Bool() { return (Byte() & 1) != 0; }
  std::string String(size_t limit) {
    const size_t length = std::min<size_t>(Byte() % (limit + 1), size_);
    std::string text(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A value of strings, names, integers, bools, nulls, arrays and objects: the
// types that come back from the text as the same type.
JsonValue Build(Reader& in, int depth) {
  switch (in.InRange(0, depth < 6 ? 6 : 3)) {
    case 0: return JsonValue();
    case 1: return JsonValue(in.Bool());
    case 2: return JsonValue(in.Number<int32_t>());
    case 3: return JsonValue(in.String(64));
    case 4:
      // Values in the 32-bit range come back as integers, so only larger ones.
      return JsonValue(in.Number<uint64_t>() | (uint64_t{1} << 31));
    case 5: {
      JsonValue::Elements elements;
      const int count = in.InRange(0, 6);
      for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) elements.push_back(Build(in, depth + 1));
      return JsonValue(std::move(elements));
    }
    default: {
      JsonValue::Members members;
      const int count = in.InRange(0, 6);
      for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        std::string name = in.String(24);
        members[name] = Build(in, depth + 1);
      }
      return JsonValue(std::move(members));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // In a block of exactly the input's size, so a read past the text trips
  // the address sanitizer.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  const JsonValue parsed = JsonValue::Parse(std::string_view(text.get(), size));
  Check(parsed.type == JsonValue::kNull || parsed.type == JsonValue::kObject ||
        parsed.type == JsonValue::kArray);
  const std::string written = parsed.ValueToString();
  Check(JsonValue::Parse(written).ValueToString() == written || parsed.type == JsonValue::kNull);

  // One value taken from the input and written: the text must read back to
  // an equal value, and to the same text.
  if (size > 0 && data[0] % 2 == 1) {
    Reader in(data + 1, size - 1);
    JsonValue built = Build(in, 0);
    JsonValue root = built;
    if (built.type != JsonValue::kObject && built.type != JsonValue::kArray) {
      root = JsonValue(JsonValue::Elements{built});
    }
    const std::string out = root.ToString();
    const JsonValue back = JsonValue::Parse(out);
    Check(back == root);
    Check(back.ToString() == out);
  }
  return 0;
}
