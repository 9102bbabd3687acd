// What the data-report functions draw from the platform side: the common
// values that are refreshed before every event record, and new tokens. Beneath
// both zo_dr_api and ZoDRApi; it calls neither.
#pragma once

#include <string>
#include <utility>
#include <vector>

// "platform", "dev_type", "net_type", "dev_id", "dev_uuid", "app_name" and
// "sys_version" with their current values, in that order.
std::vector<std::pair<std::string, std::string>> zoPlatformCommonValues();
// Copies the first min(size, 36) characters of a new token into `buffer`,
// without a terminator, and returns the count; 0 for no buffer or size <= 0.
int zoPlatformCreateToken(char* buffer, int size);
