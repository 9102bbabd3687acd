/*
 * Keeps the two declared names in one process-wide state, where an empty text means unset and the
 * getter returns the process name instead. Getters and setters hold the state's mutex, and getters
 * return copies, so a later set does not change a string already handed out.
 */
#include "platform/AppInfo.h"

#include <errno.h>

#include <fstream>
#include <mutex>

namespace zomirel::platform {
namespace {

struct AppInfoState {
  std::mutex mutex;
  std::string name;
  std::string bundle_id;
  // The process name the two stand-ins fall back to, read once: they are
  // asked for every data report.
  std::string process_name;
};

// State's mutex held.
const std::string& StartupProcessName(AppInfoState& state) {
  // An empty result is not remembered: the next call asks again.
  if (state.process_name.empty()) state.process_name = ProcessName();
  return state.process_name;
}

AppInfoState& State() {
  static AppInfoState state;
  return state;
}

}  // namespace

std::string ProcessName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  // getline drops the newline that ends the kernel's text.
  if (std::getline(in, name) && !name.empty()) {
    return name;
  }
  // Used when the file cannot be read or gives an empty name.
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

std::string ApplicationName() {
  AppInfoState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.name.empty() ? StartupProcessName(state) : state.name;
}

void SetApplicationName(const std::string& name) {
  AppInfoState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.name = name;
}

std::string BundleId() {
  AppInfoState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.bundle_id.empty() ? StartupProcessName(state) : state.bundle_id;
}

void SetBundleId(const std::string& bundle_id) {
  AppInfoState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.bundle_id = bundle_id;
}

}  // namespace zomirel::platform
