#include "basic/utils/zog_time_util.h"

#include <atomic>
#include <mutex>

#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kPtsConfigKey = "__TS_CONFIG_KEY__";
constexpr const char* kUtcConfigKey = "__UTC_CONFIG_KEY__";

// A run within this time of the last chosen start continues its stamps.
constexpr uint64_t kPtsContinueWindowMs = 36000000;  // 10 hours
// Stamps never continue to this age.
constexpr uint64_t kPtsCapMs = 3888000000;  // 45 days
constexpr uint64_t kFreshStartPts = 100;
// The server estimate is trusted while this close to the local clock.
constexpr int64_t kServerUtcToleranceMs = 600000;

std::mutex g_appstart_mutex;
std::atomic<uint64_t> g_appstart_tick{0};
std::atomic<bool> g_appstart_warned{false};

// Choosing the start pts and recording the server time share this mutex;
// recording the server time stamps a pts, which may choose the start.
std::recursive_mutex g_pts_mutex;
// Published last, with release: a reader that sees a non-zero start pts also
// sees its base tick.
std::atomic<uint64_t> g_start_pts{0};
std::atomic<uint64_t> g_base_tick{0};
// Published last, with release, after the other two.
std::atomic<uint64_t> g_server_utc{0};
std::atomic<uint32_t> g_pts_at_server{0};
std::atomic<uint64_t> g_server_day_start{0};

uint64_t ChooseStartPts(uint64_t last_pts, uint64_t last_utc, uint64_t current_utc) {
  if (current_utc > last_utc + kPtsContinueWindowMs) return kFreshStartPts;
  // A clock set back continues from the saved stamp unchanged.
  const uint64_t elapsed = current_utc > last_utc ? current_utc - last_utc : 0;
  if (last_pts >= kPtsCapMs || elapsed >= kPtsCapMs - last_pts) return kFreshStartPts;
  const uint64_t candidate = last_pts + elapsed;
  // 0 means "not chosen yet"; choosing it would repeat the choice on every call.
  return candidate != 0 ? candidate : kFreshStartPts;
}

uint64_t init_start_pts() {
  uint64_t last_pts = 0;
  uint64_t last_utc = 0;
  zog_load_pts_config(&last_pts, &last_utc);

  uint64_t chosen = 0;
  uint64_t chosen_utc = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(g_pts_mutex);
    const uint64_t existing = g_start_pts.load(std::memory_order_acquire);
    if (existing != 0) return existing;
    const uint64_t base_tick = zof_gettickcount();
    chosen_utc = zof_getutctick();
    ZOC_LOGW("[generatePts_ms]init_start_pts last ts:%llu,last utc:%llu,current utc:%llu",
             static_cast<unsigned long long>(last_pts), static_cast<unsigned long long>(last_utc),
             static_cast<unsigned long long>(chosen_utc));
    chosen = ChooseStartPts(last_pts, last_utc, chosen_utc);
    g_base_tick.store(base_tick, std::memory_order_relaxed);
    g_start_pts.store(chosen, std::memory_order_release);
  }
  zog_save_pts_config(chosen, chosen_utc);
  return chosen;
}

}  // namespace

uint64_t zof_getticks() { return static_cast<uint64_t>(zomirel::platform::MonotonicNanos()); }

uint64_t zof_gettickcount() { return zof_getticks() / 1000000; }

uint64_t zof_getutctick() { return static_cast<uint64_t>(zomirel::platform::UtcMicros() / 1000); }

int64_t zof_gettickspan(uint64_t earlier_tick) {
  return static_cast<int64_t>(zof_gettickcount() - earlier_tick);
}

void zof_set_appstart_tick() {
  if (g_appstart_tick.load(std::memory_order_acquire) != 0) return;
  std::lock_guard<std::mutex> lock(g_appstart_mutex);
  if (g_appstart_tick.load(std::memory_order_relaxed) == 0) {
    g_appstart_tick.store(zof_gettickcount(), std::memory_order_release);
  }
}

uint32_t zof_gettickcount_appstart(uint64_t tick) {
  const uint64_t start = g_appstart_tick.load(std::memory_order_acquire);
  if (start == 0 && !g_appstart_warned.exchange(true)) {
    ZOC_LOGE("[Live][Serious-Error]zof_gettickcount_appstart g_appStartTicketCount=0");
  }
  if (start <= tick) return static_cast<uint32_t>(tick - start);
  if (!g_appstart_warned.exchange(true)) {
    ZOC_LOGE("[Live][Serious-Error]zof_gettickcount_appstart ts[%llu] >= g_appStartTicketCount[%llu]",
             static_cast<unsigned long long>(tick), static_cast<unsigned long long>(start));
  }
  return static_cast<uint32_t>(tick);
}

uint64_t generatePts_ms() {
  const uint64_t now = zof_gettickcount();
  uint64_t start = g_start_pts.load(std::memory_order_acquire);
  if (start == 0) start = init_start_pts();
  const uint64_t base = g_base_tick.load(std::memory_order_relaxed);
  return now > base ? start + (now - base) : start + 1;
}

void zof_prepare_pts() { (void)generatePts_ms(); }

uint64_t zof_get_day_start_ms(uint64_t utc_ms) {
  const int64_t midnight =
      zomirel::platform::LocalMidnightUtcSeconds(static_cast<int64_t>(utc_ms / 1000));
  if (midnight < 0) {
    ZOC_LOGE("no local midnight for utc %llu", static_cast<unsigned long long>(utc_ms));
    return 0;
  }
  return static_cast<uint64_t>(midnight) * 1000;
}

void zof_set_server_utc_time(uint64_t server_utc_ms) {
  std::lock_guard<std::recursive_mutex> lock(g_pts_mutex);
  if (g_server_utc.load(std::memory_order_relaxed) != 0) return;
  g_pts_at_server.store(static_cast<uint32_t>(generatePts_ms()), std::memory_order_relaxed);
  g_server_day_start.store(zof_get_day_start_ms(server_utc_ms), std::memory_order_relaxed);
  g_server_utc.store(server_utc_ms, std::memory_order_release);
}

uint64_t zof_pts_to_server_utc(uint64_t pts) {
  const uint64_t server_utc = g_server_utc.load(std::memory_order_acquire);
  if (server_utc == 0) return pts;
  return pts - g_pts_at_server.load(std::memory_order_relaxed) + server_utc;
}

int32_t zof_pts_to_server_day_ms(uint32_t pts) {
  const uint64_t server_utc = g_server_utc.load(std::memory_order_acquire);
  if (server_utc == 0) return 0;
  const uint32_t since_server = pts - g_pts_at_server.load(std::memory_order_relaxed);
  const uint32_t day_ms = since_server + static_cast<uint32_t>(server_utc) -
                          static_cast<uint32_t>(g_server_day_start.load(std::memory_order_relaxed));
  return static_cast<int32_t>(day_ms);
}

uint64_t zof_get_server_utc_time() {
  const uint64_t now = zof_getutctick();
  const uint64_t server_utc = g_server_utc.load(std::memory_order_acquire);
  if (server_utc == 0) return now;
  const uint64_t estimate =
      generatePts_ms() - g_pts_at_server.load(std::memory_order_relaxed) + server_utc;
  const int32_t drift = static_cast<int32_t>(static_cast<uint32_t>(estimate - now));
  if (drift > -kServerUtcToleranceMs && drift < kServerUtcToleranceMs) return estimate;
  return now;
}

void zog_load_pts_config(uint64_t* start_pts, uint64_t* utc_ms) {
  auto& defaults = zomirel::platform::UserDefaults::Standard();
  if (start_pts != nullptr) *start_pts = defaults.GetUInt64(kPtsConfigKey, 0);
  if (utc_ms != nullptr) *utc_ms = defaults.GetUInt64(kUtcConfigKey, 0);
}

void zog_save_pts_config(uint64_t start_pts, uint64_t utc_ms) {
  // The first stamp may be taken on an audio or video thread, which must not
  // wait for the file's fsync: the store's writer thread writes the pair.
  auto& defaults = zomirel::platform::UserDefaults::Standard();
  if (!defaults.SetUInt64Deferred({{kPtsConfigKey, start_pts}, {kUtcConfigKey, utc_ms}})) {
    ZOC_LOGE("cannot save the pts configuration");
  }
}

void zof_reset_time_state_for_testing() {
  std::lock_guard<std::recursive_mutex> lock(g_pts_mutex);
  g_start_pts.store(0);
  g_base_tick.store(0);
  g_server_utc.store(0);
  g_pts_at_server.store(0);
  g_server_day_start.store(0);
  g_appstart_tick.store(0);
  g_appstart_warned.store(false);
}
