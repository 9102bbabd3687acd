// The mixing service's reply as the transcoding adapter reads it to decide
// whether to ask again: any text the service, or whatever answers in its
// place, sends back. The head bytes give the transport's code and the kind
// of request; only a reply to a start may ask for a retry once the transport
// succeeded and the reply is a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "basic/utils/JsonValue.h"
#include "qumo/src/Com/LiveTranscodingAdapterImpl.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zomirel::LiveTranscodingAdapterImpl;
  if (size < 2 || size > 1 << 16) return 0;
  const int code = static_cast<int8_t>(data[0]) / 64;
  const bool start = (data[1] & 1) != 0;
  const bool pureAudio = (data[1] & 2) != 0;
  const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool retry = LiveTranscodingAdapterImpl::CheckRetry(code, reply, start, pureAudio);
  if (code != 0 || reply.empty()) Check(retry);
  // A stop is never asked again once the service answered with an object.
  if (code == 0 && !start && zomirel::JsonValue::Parse(reply).type == zomirel::JsonValue::kObject) Check(!retry);
  return 0;
}
