// Which engine this is: asked by the data report, the log uploader and the
// API layer.
#pragma once

#include <cstdint>

// "8.5.10021"; a static text, safe from any thread at any time.
const char* zomirel_sdk_version();
// 13.
int32_t zomirel_sdk_id();
