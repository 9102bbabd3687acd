// The audio backend's configuration file ($XDG_CONFIG_HOME/qumo/audio.json),
// which a user edits by hand, and the WAV file it may name as the virtual
// microphone's input. The input is the configuration text, then a zero
// byte, then the bytes of that WAV file. Files the configuration names are
// kept inside the scratch folder (any "input" path reads the fuzzed WAV
// file, any "record" path writes beside it) and a PulseAudio backend is
// never made, so nothing outside this process is reached. A backend is
// made or the reason is said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/FuzzScratchHome.h"
#include "platform/JsonText.h"
#include "platform/audiohw/AudioBackend.h"
#include "platform/audiohw/AudioBackendConfig.h"

namespace {

using zomirel::platform::JsonText;

const std::string* g_root = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Points the file names of a parsed configuration into the scratch folder;
// false for a configuration naming the PulseAudio backend.
bool KeepLocal(JsonText* root) {
  const JsonText* backend = root->Find("backend");
  if (backend != nullptr && backend->IsString() && *backend->GetString() == "pulse") return false;
  JsonText::Object* members = root->GetObject();
  auto found = members->find("virtual");
  if (found == members->end()) return true;
  JsonText::Object* config = found->second.GetObject();
  if (config == nullptr) return true;
  auto input = config->find("input");
  if (input != config->end() && input->second.IsString()) {
    const std::string& name = *input->second.GetString();
    if (!name.empty() && name != "tone" && name != "noise" && name != "silence") {
      input->second = JsonText::String(*g_root + "/input.wav");
    }
  }
  auto record = config->find("record");
  if (record != config->end() && record->second.IsString() && !record->second.GetString()->empty()) {
    record->second = JsonText::String(*g_root + "/record.wav");
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &fuzz_support::MakeScratchHome("audio-config-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel::platform::audiohw;
  if (size > 1 << 16) return 0;
  const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t textSize = split != nullptr ? static_cast<size_t>(split - data) : size;
  std::string text(reinterpret_cast<const char*>(data), textSize);
  {
    std::ofstream wav(*g_root + "/input.wav", std::ios::binary | std::ios::trunc);
    if (split != nullptr) {
      wav.write(reinterpret_cast<const char*>(split + 1), static_cast<std::streamsize>(size - textSize - 1));
    }
  }
  JsonText root;
  if (JsonText::Parse(text, &root) && root.IsObject()) {
    if (!KeepLocal(&root)) return 0;
    text.clear();
    Check(root.Write(&text));
  }
  std::string error;
  std::shared_ptr<AudioBackend> backend = CreateBackendFromConfigText(text, &error);
  Check(backend != nullptr || !error.empty());
  return 0;
}
