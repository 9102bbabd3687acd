// The user defaults file may be left half-written by another program or
// edited by hand. Reading it must give the keys it holds or, when it is not
// a JSON object, move it aside untouched and start empty; a later write must
// keep every key the file held.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/JsonText.h"
#include "platform/LogSink.h"
#include "platform/UserDefaults.h"

namespace {

using zomirel::platform::JsonText;
using zomirel::platform::UserDefaults;

std::string g_root;

void Check(bool condition) {
  if (!condition) std::abort();
}

void RemoveRoot() {
  std::error_code ignored;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-ins' lines would only flood the output.
  zomirel::platform::SetLogSink([](int32_t, const char*, int32_t, const char*, const char*) {});
  char folder[] = "/tmp/qumo-user-defaults-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  g_root = folder;
  std::atexit(RemoveRoot);
  setenv("XDG_CONFIG_HOME", folder, 1);
  mkdir((g_root + "/qumo").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string path = UserDefaults::FilePath();
  const std::string bad = path + ".bad";
  Check(path == g_root + "/qumo/defaults.json");
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  unlink(bad.c_str());

  JsonText document;
  const bool usable = JsonText::Parse(text, &document) && document.IsObject();
  UserDefaults& defaults = UserDefaults::Standard();
  defaults.GetUInt64("a", 7);
  defaults.GetUInt32("a", 7);
  defaults.GetString("a", "fallback");
  defaults.GetStringMap("a");
  if (!usable) {
    // Moved aside as it was.
    Check(access(path.c_str(), F_OK) != 0);
    Check(ReadFile(bad) == text);
  }

  Check(defaults.SetString("fuzz-key", "value"));
  Check(defaults.GetString("fuzz-key") == "value");
  if (usable) {
    for (const auto& [name, value] : *document.GetObject()) Check(defaults.Has(name));
  }
  unlink(path.c_str());
  unlink(bad.c_str());
  return 0;
}
