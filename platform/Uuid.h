// Random (version 4) UUIDs for tokens and device ids.
#pragma once

#include <string>

namespace zomirel::platform {

// 36 characters: upper-case hexadecimal in groups of 8, 4, 4, 4 and 12
// joined by hyphens, version and variant bits set as RFC 4122 asks.
std::string NewUuidString();

}  // namespace zomirel::platform
