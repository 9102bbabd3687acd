// The JSON texts the public API takes from the application and passes on,
// past the JSON reader itself: the experimental command interface with its
// commands (setVideoEncodeParamEx among them), the business information of
// a room entry, the other room's parameter, and the room core's custom
// command context with the service's result added. One engine on recording
// fakes lives for the whole run; the first byte picks the entry, the rest
// is the text. Every entry returns, logs hide secrets, and what the room
// core answers for a custom command is its context with the result added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/JsonValue.h"
#include "fuzz/FuzzScratchHome.h"
#include "platform/JsonText.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

namespace {

using zomirel::api::QumoEngine;

zomirel::api::testkit::LocalMediaRig* g_rig = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

// No secret member of a text that parses is shown; text that does not
// parse is scanned to its end.
void CheckRedacted(const std::string& text) {
  const std::string shown = QumoEngine::RedactedJson(text);
  zomirel::platform::JsonText parsed;
  if (!zomirel::platform::JsonText::Parse(text, &parsed)) return;
  for (const char* key : {"\"sign\":\"", "\"userSig\":\"", "\"privateMapKey\":\""}) {
    for (size_t at = shown.find(key); at != std::string::npos; at = shown.find(key, at + 1)) {
      Check(shown.compare(at + std::strlen(key), 4, "***\"") == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::MakeScratchHome("api-json-fuzz");
  g_rig = new zomirel::api::testkit::LocalMediaRig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel;
  if (size < 1 || size > QumoEngine::kExperimentalJsonMaxBytes + 2) return 0;
  QumoEngine& engine = *g_rig->engine;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      engine.callExperimentalAPI(text);
      CheckRedacted(text);
      break;
    case 1: {
      std::string bizInfo = text;
      std::string groupId;
      QumoEngine::extractBizInfoAndProcess(&bizInfo, "strGroupId", &groupId);
      std::string other = text;
      QumoEngine::extractBizInfoAndProcess(&other, "other", nullptr);
      Check(other == text);
      break;
    }
    case 2: {
      const int64_t role = (data[0] & 4) != 0 ? api::QumoRoleAudience : api::QumoRoleAnchor;
      engine.asyncRun([role](QumoEngine& e) { e.setCurrentRole(role); });
      engine.connectOtherRoom(text);
      break;
    }
    case 3: {
      // The context and the service's result, split at the first zero byte.
      const size_t split = text.find('\0');
      const std::string context = text.substr(0, split);
      const std::string result = split == std::string::npos ? std::string() : text.substr(split + 1);
      const std::string answer = QumoNetworkImpl::AddResultData(context, result);
      if (JsonValue::Parse(context).type != JsonValue::kObject) {
        Check(answer == context);
      } else {
        Check(JsonValue::Parse(answer).type == JsonValue::kObject);
      }
      break;
    }
  }
  api::testkit::Settle(engine);
  return 0;
}
