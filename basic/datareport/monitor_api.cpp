#include "basic/datareport/monitor_api.h"

namespace {

constexpr const char kSdkVersion[] = "8.5.10021";
constexpr int32_t kSdkId = 13;

}  // namespace

const char* zomirel_sdk_version() { return kSdkVersion; }

int32_t zomirel_sdk_id() { return kSdkId; }
