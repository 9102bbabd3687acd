// The platform layer's strict JSON reader takes the service configuration
// and the user defaults from files a user or another program may have
// written. What it accepts must write out, compact and indented, and read
// back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/JsonText.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zomirel::platform::JsonText;
  if (size > 1 << 16) return 0;
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  JsonText value;
  std::string error;
  if (!JsonText::Parse(std::string_view(text.get(), size), &value, &error)) {
    Check(!error.empty());
    return 0;
  }
  for (bool pretty : {false, true}) {
    std::string written;
    Check(value.Write(&written, pretty));
    JsonText back;
    Check(JsonText::Parse(written, &back));
    Check(back == value);
    std::string again;
    Check(back.Write(&again, pretty) && again == written);
  }
  return 0;
}
