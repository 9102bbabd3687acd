/*
 * Writes noteworthy lines to the local log and reports them as online-log events, within rate
 * limits. OnlineLog limits by message text and OnlineLogWithLimit by subcode; a line that passes
 * goes to PrintLocalLog and then to OnlineLogInterval, which sends it if an id is set and
 * otherwise queues it. Init sets the identity and flushes that queue. The shared MonitorState is
 * guarded by its lock; what is needed is copied out under it, so that logging, reporting and the
 * status store are called after its release.
 */
#include "basic/datareport/monitor_api.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "basic/datareport/zo_dr_api.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace {

constexpr char kSdkVersion[] = "8.5.10021";
constexpr int32_t kSdkId = 13;

}  // namespace

const char* zomirel_sdk_version() { return kSdkVersion; }

int32_t zomirel_sdk_id() { return kSdkId; }

namespace mirel::monitor {
namespace {

constexpr size_t kPendingLimit = 30;
constexpr uint32_t kRepeatLimit = 20;
constexpr size_t kMessageTableCapacity = 100;
// Decay step of the message table, and the least cooling time of a subcode
// that has used up its reports.
constexpr uint64_t kSlowIntervalMs = 600000;
constexpr uint32_t kCountMax = std::numeric_limits<uint32_t>::max();
constexpr char kTooFrequentNotice[] = " [Report too frequently. Stop reporting.]";

constexpr uint32_t kLevelError = 3;
constexpr uint32_t kLevelWarning = 4;

// Limits of the audio engine's event, warning and error codes; they replace
// whatever the caller passes for these subcodes.
struct SubcodeLimit {
  int32_t subcode;
  uint32_t cooling_ms;
  uint32_t limit_count;
};
constexpr SubcodeLimit kBuiltInLimits[] = {
    {10035, 10000, 50}, {10002, 1000, 50},  {10003, 1000, 50},  {10057, 1000, 50},
    {10058, 1000, 50},  {10006, 5000, 10},  {10030, 5000, 10},  {10036, 10000, 50},
    {10007, 1000, 50},  {10008, 1000, 50},  {10040, 10000, 50}, {10038, 10000, 50},
    {10039, 10000, 50}, {10037, 10000, 50}, {10041, 10000, 50}, {-10001, 10000, 50},
    {-10003, 5000, 50}, {10013, 5000, 50},  {10050, 5000, 50},  {10031, 5000, 50},
};

const SubcodeLimit* FindBuiltInLimit(int32_t subcode) {
  for (const SubcodeLimit& limit : kBuiltInLimits) {
    if (limit.subcode == subcode) return &limit;
  }
  return nullptr;
}

struct PendingLine {
  uint32_t level = 0;
  std::string msg;
  std::string more_msg;
  uint32_t subcode = 0;
  uint64_t time = 0;  // UTC ms
};

// count is the decayed number of reports, from 1 to 20; last_tick is moved by refused copies as
// well.
struct MessageEntry {
  uint32_t count = 0;
  uint64_t last_tick = 0;
};

// reported counts the lines let through and total all calls; suppressed notes that a line was held
// off since the last report.
struct SubcodeEntry {
  uint32_t reported = 0;
  uint64_t last_report_tick = 0;
  uint32_t total = 0;
  bool suppressed = false;
};

// The members below lock are read and changed with lock held. status_ids lists the users whose
// status records Reset must stop.
struct MonitorState {
  zomirel::ZoCMutex lock{true};
  std::string id;  // empty until Init
  uint32_t sdkappid = 0;
  std::string room_id;
  std::deque<PendingLine> pending;
  std::set<std::string> status_ids;
  std::map<std::string, MessageEntry> messages;
  std::map<int32_t, SubcodeEntry> subcodes;
};

MonitorState& State() {
  // Never destroyed: lines may come from threads that outlive main.
  static MonitorState* state = new MonitorState();
  return *state;
}

// Made before main, so that lines written by static initialisers find it.
[[maybe_unused]] const bool g_state_created = (State(), true);

std::atomic<bool> g_online_log_enabled{true};

// Stops at the maximum, since wrapping to 0 would make a spent subcode look fresh.
uint32_t SaturatedIncrement(uint32_t value) { return value == kCountMax ? value : value + 1; }

// Callers read now before taking the lock, so another thread may have stored a later tick. That
// gives 0, as with 100 and 150, and not the huge number of an unsigned subtraction.
uint64_t Elapsed(uint64_t now, uint64_t since) { return std::max(now, since) - since; }

// Keeps the table bounded: drops the half that was reported least.
void EvictLeastCounted(std::map<std::string, MessageEntry>* messages) {
  std::vector<std::pair<uint32_t, const std::string*>> by_count;
  by_count.reserve(messages->size());
  for (const auto& [text, entry] : *messages) by_count.emplace_back(entry.count, &text);
  const size_t evicted = std::min(kMessageTableCapacity / 2, by_count.size());
  // Only the first half has to be in order: with 100 entries the 50 lowest counts come to the
  // front.
  std::partial_sort(by_count.begin(), by_count.begin() + evicted, by_count.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  // Copied first, so that erase is not handed a reference to the very key it destroys.
  std::vector<std::string> keys;
  keys.reserve(evicted);
  for (size_t i = 0; i < evicted; ++i) keys.push_back(*by_count[i].second);
  for (const std::string& key : keys) messages->erase(key);
}

// Leaves pending lines and the on/off switch as they are, so lines waiting for an identity survive
// Init and UnInit.
void Reset() {
  MonitorState& state = State();
  std::set<std::string> ids;
  {
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    ids.swap(state.status_ids);
    state.id.clear();
    state.room_id.clear();
    state.sdkappid = 0;
    state.messages.clear();
    state.subcodes.clear();
  }
  for (const std::string& id : ids) zomirel::ZoCStatusStore::GetInstance().StopRecord(id.c_str());
}

const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

void Init(const char* id, uint32_t sdkappid, const char* room_id) {
  ZOC_LOGI("mirel::monitor Init");
  if (id == nullptr) {
    ZOC_LOGE("mirel::monitor::Init failed. id is null");
    return;
  }
  // Has to run before the new identity is set, or it would wipe it again. A line written in
  // between finds no id and is queued for the flush at the end, which in turn needs the id in
  // place.
  Reset();
  MonitorState& state = State();
  {
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    state.id = id;
    state.sdkappid = sdkappid;
    state.room_id = room_id != nullptr ? room_id : "";
    state.status_ids.insert(state.id);
  }
  zomirel::ZoCStatusStore::GetInstance().StartRecord(id);
  FlushPendingLogs();
}

void UnInit() {
  ZOC_LOGI("mirel::monitor UnInit");
  Reset();
}

void EnableOnlineLog(bool enable) {
  ZOC_LOGI("mirel::monitor enable online log: %s", enable ? "true" : "false");
  g_online_log_enabled.store(enable);
}

void OnlineLog(uint32_t level, const char* msg, const char* more_msg, uint32_t subcode,
               const char* prefix) {
  if (msg == nullptr) return;
  const uint64_t now = zof_gettickcount();
  std::string more = more_msg != nullptr ? more_msg : "";
  MonitorState& state = State();
  {
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    auto it = state.messages.find(msg);
    if (it == state.messages.end()) {
      if (state.messages.size() >= kMessageTableCapacity) EvictLeastCounted(&state.messages);
      state.messages.emplace(msg, MessageEntry{1, now});
    } else {
      MessageEntry& entry = it->second;
      // Two reports are given back per full 600000 ms: a count of 20 becomes 20 + 1 - 2 = 19 after
      // 600000 ms, while 599999 ms divide to 0 and give nothing.
      const uint64_t decay = 2 * (Elapsed(now, entry.last_tick) / kSlowIntervalMs);
      const uint32_t count =
          entry.count > decay ? static_cast<uint32_t>(entry.count + 1 - decay) : 1;
      entry.count = count;
      // Set before the refusal below, so a text at its limit that keeps coming less than 600000 ms
      // apart gets no decay and stays refused.
      entry.last_tick = now;
      if (count > kRepeatLimit) {
        // Held at 20, so that refused copies do not lengthen the recovery.
        entry.count = kRepeatLimit;
        return;
      }
      if (count == kRepeatLimit) more += kTooFrequentNotice;
    }
  }
  // The local copy is written even when reporting is switched off, as only OnlineLogInterval looks
  // at the switch.
  PrintLocalLog(level, msg, NullIfEmpty(more), prefix);
  OnlineLogInterval(level, msg, NullIfEmpty(more), subcode, 0);
}

void OnlineLogWithLimit(uint32_t level, int32_t subcode, const char* msg, const char* more_msg,
                        uint32_t cooling_time, uint32_t limit_count) {
  if (msg == nullptr) return;
  const uint64_t now = zof_gettickcount();
  std::string more = more_msg != nullptr ? more_msg : "";
  MonitorState& state = State();
  {
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    auto it = state.subcodes.find(subcode);
    if (it == state.subcodes.end()) {
      // The first line of a subcode passes without a look at the limits.
      state.subcodes.emplace(subcode, SubcodeEntry{1, now, 1, false});
    } else {
      SubcodeEntry& entry = it->second;
      entry.total = SaturatedIncrement(entry.total);
      uint32_t limit = limit_count != 0 ? limit_count : kCountMax;
      uint64_t cooling = cooling_time;
      if (const SubcodeLimit* built_in = FindBuiltInLimit(subcode)) {
        cooling = built_in->cooling_ms;
        limit = built_in->limit_count;
      }
      // With the limit spent, a caller's cooling_time under 600000 raises the wait to 600000.
      // Subcode 10006, called each second with 0, reports at seconds 0, 5 and so on up to 45,
      // which is 10 lines, and next at 645.
      if (entry.reported >= limit && kSlowIntervalMs > cooling_time) cooling = kSlowIntervalMs;
      // Measured from the last line let through, so refused calls do not extend the wait.
      if (Elapsed(now, entry.last_report_tick) < cooling) {
        entry.suppressed = true;
        return;
      }
      entry.reported = SaturatedIncrement(entry.reported);
      entry.last_report_tick = now;
      if (entry.suppressed) {
        entry.suppressed = false;
        // total covers every call since the entry was made, not just those held off: if calls 1
        // and 6 are reported, the second report says 6.
        more += " [report_count:" + std::to_string(entry.total) + "]";
      }
    }
  }
  PrintLocalLog(level, msg, NullIfEmpty(more), nullptr);
  OnlineLogInterval(level, msg, NullIfEmpty(more), static_cast<uint32_t>(subcode), 0);
}

void OnlineLogInterval(uint32_t level, const char* msg, const char* more_msg, uint32_t subcode,
                       uint64_t time) {
  if (!g_online_log_enabled.load()) return;
  MonitorState& state = State();
  std::unique_lock<zomirel::ZoCMutex> lock(state.lock);
  if (!state.id.empty()) {
    const std::string id = state.id;
    const std::string room_id = state.room_id;
    const uint32_t sdkappid = state.sdkappid;
    lock.unlock();
    zoReportOnlineLog(id.c_str(), sdkappid, room_id.c_str(), static_cast<int32_t>(level), msg,
                      more_msg, static_cast<int32_t>(subcode), time);
    return;
  }
  std::vector<PendingLine> dropped;
  // Room is made by giving up the oldest lines; they are kept aside and logged after the unlock.
  while (state.pending.size() >= kPendingLimit) {
    dropped.push_back(std::move(state.pending.front()));
    state.pending.pop_front();
  }
  // Copies the texts, as the caller's pointers may be gone by the flush, and stamps the arrival
  // time, so that a late line still tells when it was written.
  state.pending.push_back(PendingLine{level, msg != nullptr ? msg : "",
                                      more_msg != nullptr ? more_msg : "", subcode,
                                      time != 0 ? time : zof_getutctick()});
  lock.unlock();
  for (const PendingLine& line : dropped) {
    ZOC_LOGW("monitor -> drop OnlineLog: [level:%d][msg:%s][more_msg:%s][subcode:%d]",
             static_cast<int>(line.level), line.msg.c_str(), line.more_msg.c_str(),
             static_cast<int>(line.subcode));
  }
}

void PrintLocalLog(uint32_t level, const char* msg, const char* more_msg, const char* prefix) {
  std::string text;
  if (prefix != nullptr && prefix[0] != '\0') {
    text = prefix;
    text += ' ';
  }
  if (msg != nullptr) text += msg;
  if (more_msg != nullptr && more_msg[0] != '\0') {
    text += ' ';
    text += more_msg;
  }
  int32_t log_level = kZoLogInfo;
  if (level == kLevelError) log_level = kZoLogError;
  if (level == kLevelWarning) log_level = kZoLogWarning;
  // The text goes in as an argument to "%s", so a percent sign in a message is printed and not
  // read as a format.
  zof_logger_print(log_level, __FILE__, __LINE__, "PrintLocalLog", "%s", text.c_str());
}

void FlushPendingLogs() {
  MonitorState& state = State();
  std::string id;
  std::string room_id;
  uint32_t sdkappid = 0;
  {
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    id = state.id;
    room_id = state.room_id;
    sdkappid = state.sdkappid;
  }
  if (id.empty()) return;
  for (;;) {
    PendingLine line;
    {
      // Lines are taken one at a time, with the lock released for each report; lines queued before
      // the loop ends are sent by it too.
      std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
      if (state.pending.empty()) return;
      line = std::move(state.pending.front());
      state.pending.pop_front();
    }
    zoReportOnlineLog(id.c_str(), sdkappid, room_id.c_str(), static_cast<int32_t>(line.level),
                      line.msg.c_str(), line.more_msg.c_str(), static_cast<int32_t>(line.subcode),
                      line.time);
  }
}

void SetStatus(uint32_t key, int32_t value, const char* remote_user_id) {
  MonitorState& state = State();
  std::string target;
  bool newly_seen = false;
  {
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    target = state.id;
    if (remote_user_id != nullptr) {
      target = remote_user_id;
      // An id already in the set, such as the local one after Init, is not new, so its record is
      // not started again.
      if (!target.empty()) newly_seen = state.status_ids.insert(target).second;
    }
  }
  if (target.empty()) return;
  zomirel::ZoCStatusStore& store = zomirel::ZoCStatusStore::GetInstance();
  if (newly_seen) store.StartRecord(target.c_str());
  store.SetIntValue(target.c_str(), static_cast<int32_t>(key), value);
}

int32_t GetStatus(uint32_t key, const char* remote_user_id) {
  std::string target;
  if (remote_user_id != nullptr) {
    target = remote_user_id;
  } else {
    MonitorState& state = State();
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    target = state.id;
  }
  if (target.empty()) return 0;
  return static_cast<int32_t>(zomirel::ZoCStatusStore::GetInstance().GetIntValue(
      target.c_str(), static_cast<int32_t>(key)));
}

void ResetForTesting() {
  Reset();
  MonitorState& state = State();
  {
    // Reset keeps pending lines, so they are dropped here; otherwise the next test's Init would
    // send them.
    std::lock_guard<zomirel::ZoCMutex> lock(state.lock);
    state.pending.clear();
  }
  g_online_log_enabled.store(true);
}

}  // namespace mirel::monitor
