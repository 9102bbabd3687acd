/*
 * Answers small questions about values handed in, and keeps one piece of shared state: the
 * application version, guarded by a mutex. Both the string and its mutex are function-local
 * statics, built on first use, so a call made during another file's static initialisation still
 * finds them ready. The machine check passes the platform's machine name to the variant that takes
 * a name, which does the parsing.
 */
#include "api/common/ZoCCommonHelper.h"

#include <charconv>
#include <mutex>
#include <string_view>

#include "basic/datareport/ZoDRApi.h"
#include "platform/SystemInfo.h"

namespace zomirel::api {
namespace {

std::mutex& AppVersionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& AppVersion() {
  static std::string version;
  return version;
}

bool IsKnownSampleRate(int32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

}  // namespace

bool ZoCCommonHelper::copyField(platform::MediaDictionary* dst, const std::string& dstKey,
                                const platform::MediaDictionary& src, const std::string& srcKey) {
  if (dst == nullptr) return false;
  auto found = src.find(srcKey);
  if (found == src.end()) return false;
  (*dst)[dstKey] = found->second;
  return true;
}

bool ZoCCommonHelper::isSuitableMachine(int32_t minimum) {
  return isSuitableMachineNamed(platform::MachineName(), minimum);
}

bool ZoCCommonHelper::isSuitableMachineNamed(const std::string& machine, int32_t minimum) {
  static constexpr std::string_view kPhone = "iPhone";
  const size_t phone = machine.find(kPhone);
  // The npos test has to come before the addition below. Seven is one character more than the
  // prefix, so a bare "iPhone" counts as suitable.
  if (phone == std::string::npos || machine.size() < 7) return true;
  const size_t start = phone + kPhone.size();
  const size_t comma = machine.find(',', start);
  const size_t end = comma == std::string::npos ? machine.size() : comma;
  // Digits that do not read as a number count as generation 0.
  int32_t generation = 0;
  // For "iPhone10,3" start is 6 and end is 8, so 10 is read and compared as a number; compared as
  // text it would rank below "7".
  std::from_chars(machine.data() + start, machine.data() + end, generation);
  return generation >= minimum;
}

int32_t ZoCCommonHelper::convSampleRateEnum(int32_t rate) { return IsKnownSampleRate(rate) ? rate : 48000; }

int32_t ZoCCommonHelper::convSampleRateValue(int32_t rate) { return IsKnownSampleRate(rate) ? rate : 44100; }

void ZoCCommonHelper::setAppVersion(const std::string& version) {
  // Called before the lock is taken, so the mutex is not held while the report code runs.
  ZoDRApi::SetAppVersion(version);
  std::lock_guard<std::mutex> lock(AppVersionMutex());
  AppVersion() = version;
}

std::string ZoCCommonHelper::getAppVersion() {
  std::lock_guard<std::mutex> lock(AppVersionMutex());
  return AppVersion();
}

}  // namespace zomirel::api
