// The service configuration is a file the user keeps. Every dotted path the
// engine asks for, and every path the file itself holds, must answer from
// what the file says without reading outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/JsonText.h"
#include "platform/LogSink.h"
#include "platform/ServiceConfig.h"

namespace {

using zomirel::platform::JsonText;
using zomirel::platform::ServiceConfig;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The keys the engine reads.
const char* const kKnownPaths[] = {
    "signaling.server_public_key", "quality_report.key_hex", "quality_report.formal_url",
    "quality_report.test_url", "log_upload.url", "log_upload.storage_account",
    "log_upload.storage_prefix", "log_upload.storage_domain", "signaling.environments.release.host",
    "signaling.environments.release.addresses", "datareport.host", "datareport.fallback_addresses",
    "datareport.port", "datareport.room_url", "", ".", "a..b", "datareport."};

// Every path of members whose names hold no dot, with its value.
void Collect(const JsonText& value, const std::string& path, int depth,
             std::vector<std::pair<std::string, const JsonText*>>* out) {
  const JsonText::Object* members = value.GetObject();
  if (members == nullptr || depth > 8) return;
  for (const auto& [name, member] : *members) {
    if (name.empty() || name.find('.') != std::string::npos) continue;
    const std::string inner = path.empty() ? name : path + "." + name;
    out->emplace_back(inner, &member);
    Collect(member, inner, depth + 1, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-ins' lines would only flood the output.
  zomirel::platform::SetLogSink([](int32_t, const char*, int32_t, const char*, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto config = ServiceConfig::FromText(text);
  Check(config != nullptr);
  for (const char* path : kKnownPaths) {
    config->Has(path);
    config->GetString(path, "fallback");
    config->GetInt(path, -1);
    config->GetStringList(path);
  }
  JsonText root;
  if (!JsonText::Parse(text, &root) || !root.IsObject()) {
    Check(!config->loaded() && !config->Has("datareport"));
    return 0;
  }
  Check(config->loaded());
  std::vector<std::pair<std::string, const JsonText*>> paths;
  Collect(root, "", 0, &paths);
  for (const auto& [path, value] : paths) {
    Check(config->Has(path));
    if (const std::string* string = value->GetString()) {
      Check(config->GetString(path, "fallback") == *string);
    }
    int64_t number = 0;
    if (value->GetInt64(&number)) Check(config->GetInt(path, -1) == number);
    config->GetStringList(path);
  }
  return 0;
}
