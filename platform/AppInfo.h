// The application's name and bundle id, as the application declares them.
#pragma once

#include <string>

namespace zomirel::platform {

// Both default to the process name until the application sets them; setting
// an empty text goes back to the default.
std::string ApplicationName();
void SetApplicationName(const std::string& name);
std::string BundleId();
void SetBundleId(const std::string& bundle_id);

// The kernel's name of this process (/proc/self/comm, else the name it was
// started under).
std::string ProcessName();

}  // namespace zomirel::platform
