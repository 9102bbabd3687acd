// Where the engine's own configuration files live.
#pragma once

#include <string>

namespace zomirel::platform {

// "$XDG_CONFIG_HOME/qumo", read from the environment on every call;
// XDG_CONFIG_HOME falls back to "$HOME/.config" when unset, empty or relative.
// Empty when no home folder is known.
std::string QumoConfigDir();

// Creates `dir` and any missing parents with mode 0700. True when it exists
// as a folder afterwards.
bool EnsurePrivateDir(const std::string& dir);

}  // namespace zomirel::platform
