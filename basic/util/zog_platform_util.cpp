/*
 * Gives the engine small platform services: MD5 digests, a few values kept in user defaults, file
 * paths under the library and caches folders, and throttles for repeated work. Failures of
 * digests, saves and folder lookups are logged here, and callers see them as an empty string or
 * false where there is a return value. The throttle makers return callables that carry their own
 * counters from call to call.
 */
#include "basic/util/zog_platform_util.h"

#include <memory>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Directories.h"
#include "platform/Md5.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kLogConfigKey = "__QUMO_LOG_CONFIG_DISK__";
constexpr const char* kInfoAccIntervalKey = "__INFO_ACC_INTERVAL_KEY__";
constexpr const char* kDataReportCacheName = "/datareport.mmap";

// Logs only the length on failure, so the text itself stays out of the log.
bool Digest(const std::string& text, zomirel::platform::Md5Digest* digest) {
  if (!zomirel::platform::Md5(text.data(), text.size(), digest)) {
    ZOC_LOGE("md5 of %zu bytes failed", text.size());
    return false;
  }
  return true;
}

}  // namespace

std::string zog_md5_hex(const std::string& text) {
  zomirel::platform::Md5Digest digest;
  if (!Digest(text, &digest)) {
    return {};
  }
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High half first: the byte 0xa7 becomes "a" and then "7", two characters for each byte.
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0f];
  }
  return hex;
}

std::string zog_md5_raw(const std::string& text) {
  zomirel::platform::Md5Digest digest;
  if (!Digest(text, &digest)) {
    return {};
  }
  // Built with an explicit length because a digest may contain zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool zog_save_log_config(const std::string& text) {
  if (!zomirel::platform::UserDefaults::Standard().SetString(kLogConfigKey, text)) {
    ZOC_LOGE("saving the log config (%zu bytes) failed", text.size());
    return false;
  }
  return true;
}

std::string zog_load_log_config() {
  return zomirel::platform::UserDefaults::Standard().GetString(kLogConfigKey);
}

// Writes 0 when no value is stored; a null pointer makes the call do nothing.
void zog_load_info_acc_interval(uint32_t* interval) {
  if (interval == nullptr) {
    return;
  }
  *interval = zomirel::platform::UserDefaults::Standard().GetUInt32(kInfoAccIntervalKey, 0);
}

// Zero is not saved and leaves an earlier value in place, so a loaded 0 is not a value saved here.
void zog_save_info_acc_interval(uint32_t interval) {
  if (interval == 0) {
    return;
  }
  if (!zomirel::platform::UserDefaults::Standard().SetUInt32(kInfoAccIntervalKey, interval)) {
    ZOC_LOGE("saving the info acc interval %u failed", interval);
  }
}

std::string zog_get_datareport_cache_path() {
  const std::string library = zomirel::platform::LibraryDir();
  if (library.empty()) {
    ZOC_LOGE("no library folder: HOME is unknown");
    return {};
  }
  return library + kDataReportCacheName;
}

// Joins the name as given, so the caller must rule out separators first, as compressFileToZip
// does. Only the path is built; no file is made.
std::string zog_get_zip_file_path(const std::string& name) {
  const std::string caches = zomirel::platform::CachesDir();
  if (caches.empty()) {
    ZOC_LOGE("no caches folder: HOME is unknown");
    return {};
  }
  return caches + "/" + name + ".zip";
}

void zog_ensure_multithreaded() {
  // Nothing to switch on here: the C library and everything the engine links
  // are thread-safe from the start, whether or not a thread was made yet.
}

// Lets the first call run, then waits out each interval in turn and stays on the last. With {1,
// 5}, a call within 1000 ms of the first run is dropped, the next later one runs, and from then on
// more than 5000 ms must pass between runs. An empty list gives a null block, which must not be
// called.
ZoThrottleBlock MakeBackoffThrottleBlock(const std::vector<double>& intervals_seconds) {
  if (intervals_seconds.empty()) {
    return nullptr;
  }
  struct State {
    std::vector<double> intervals_ms;
    int64_t count = 0;
    bool ran = false;  // until the first run there is no interval to wait
    size_t index = 0;
    uint64_t last_run_tick = 0;
  };
  // Shared so that copies of the returned block use one count and one timer.
  auto state = std::make_shared<State>();
  for (double seconds : intervals_seconds) {
    state->intervals_ms.push_back(seconds * 1000.0);
  }
  // Monotonic ticks, so that setting the wall clock back cannot silence a
  // throttled log for the length of the jump.
  return [state](const ZoThrottleTask& task) {
    // Dropped calls count too, so the task learns how many calls were made in all, not how often
    // it ran.
    ++state->count;
    const uint64_t now = zof_gettickcount();
    if (state->ran) {
      const double elapsed_ms = static_cast<double>(now - state->last_run_tick);
      // A call exactly on the interval is still dropped, and a dropped call does not restart the
      // wait.
      if (elapsed_ms <= state->intervals_ms[state->index]) {
        return;
      }
      if (state->index + 1 < state->intervals_ms.size()) {
        ++state->index;
      }
    }
    state->ran = true;
    state->last_run_tick = now;
    if (task) {
      task(state->count);
    }
  };
}

// With n = 3 the task runs on calls 1, 4 and 7 and receives that number. Values below 1 act as 1,
// which also keeps the remainder from dividing by zero.
ZoThrottleBlock MakeEveryNthBlock(int64_t n) {
  const int64_t every = n < 1 ? 1 : n;
  auto count = std::make_shared<int64_t>(0);
  return [count, every](const ZoThrottleTask& task) {
    ++*count;
    // Counted from the first call, so that n = 1 passes every call.
    if ((*count - 1) % every == 0 && task) {
      task(*count);
    }
  };
}
