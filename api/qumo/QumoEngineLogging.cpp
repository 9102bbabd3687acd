// Log controls, the log delegate, API lines and dashboard lines.
#include <cstdarg>
#include <ctime>
#include <mutex>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/datareport/monitor_api.h"
#include "basic/log/ZoCLog.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"

namespace zomirel::api {

namespace {

constexpr uint32_t kApiOnlineLogLevel = 1;

// The log delegate is shared by every engine. The hook runs for every line
// on every thread, so each thread keeps its own copy of the weak reference
// and takes the lock only after the delegate changed.
std::mutex g_log_delegate_mutex;
// Held weakly, so that setting a log delegate does not extend its life.
std::weak_ptr<QumoLogDelegate> g_log_delegate;
// Starts at 1 while a thread's copy starts at 0, so the first line on any thread fetches the
// delegate.
std::atomic<uint64_t> g_log_delegate_generation{1};

struct ThreadLogDelegate {
  uint64_t generation = 0;
  std::weak_ptr<QumoLogDelegate> delegate;
  // Set while this thread is inside the delegate: a line the delegate logs
  // itself is not handed back to it.
  bool delivering = false;
};
thread_local ThreadLogDelegate t_log_delegate;

// Runs on the thread that logs. It refreshes that thread's copy if the generation moved, then
// calls the delegate directly with the engine's module name in place of the file.
void LogDelegateHook(int32_t level, const char* /*file*/, const char* text) {
  ThreadLogDelegate& local = t_log_delegate;
  if (local.delivering) return;
  // The acquire pairs with the release in setLogDelegate. While nothing has changed, this load is
  // the whole cost of the check and no lock is taken.
  const uint64_t generation = g_log_delegate_generation.load(std::memory_order_acquire);
  if (generation != local.generation) {
    std::lock_guard<std::mutex> lock(g_log_delegate_mutex);
    local.delegate = g_log_delegate;
    // Read again under the lock, because the delegate may have changed since the first load. The
    // stored number then matches the delegate just copied, and relaxed order is enough as the
    // mutex does the ordering.
    local.generation = g_log_delegate_generation.load(std::memory_order_relaxed);
  }
  // The strong reference keeps the delegate alive for the length of the call, even if its owner
  // drops it meanwhile.
  auto delegate = local.delegate.lock();
  if (!delegate || !delegate->implements(QumoLogDelegate::Method::onLog)) return;
  local.delivering = true;
  delegate->onLog(text ? text : "", level, QumoEngine::kModuleName);
  local.delivering = false;
}

std::string ApiPrefix(const void* engine) { return StringFormat("(%p) qumo_api", engine); }

}  // namespace

// ---- class methods ----

void QumoCloud::setLogLevel(int64_t level) {
  // The range is checked on the 64-bit value before it is narrowed. Otherwise 4294967297 would
  // turn into 1 and pass as a known level.
  if (level < kZoLogVerbose || level > kZoLogFatal) {
    QUMO_ENGINE_LOG(kZoLogError, "setLogLevel: unknown level %lld, ignored", static_cast<long long>(level));
    return;
  }
  ZoCLog::setLevel(static_cast<int32_t>(level));
  QUMO_ENGINE_LOG(kZoLogInfo, "setLogLevel:%d", static_cast<int32_t>(level));
}

void QumoCloud::setConsoleEnabled(bool enabled) {
  ZoCLog::setConsoleEnabled(enabled);
  QUMO_ENGINE_LOG(kZoLogInfo, "setConsoleEnabled:%d", enabled);
}

void QumoCloud::setLogCompressEnabled(bool enabled) {
  ZoCLog::setLogCompressEnable(enabled);
  QUMO_ENGINE_LOG(kZoLogInfo, "setLogCompressEnabled:%d", enabled);
}

void QumoCloud::setLogDirPath(const std::string& path) {
  // Logged before the switch, so the line is issued while the old directory is still in force.
  QUMO_ENGINE_LOG(kZoLogInfo, "setLogDirPath:%s", path.c_str());
  ZoCLog::setLogPath(path);
}

void QumoCloud::setLogDelegate(std::weak_ptr<QumoLogDelegate> delegate) {
  // Held until the method returns, so the delegate cannot vanish before the hook is set and the
  // last line is logged.
  const auto strong = delegate.lock();
  {
    std::lock_guard<std::mutex> lock(g_log_delegate_mutex);
    // A delegate that has already expired counts as none: an empty reference is stored and the
    // hook is removed below.
    g_log_delegate = strong ? std::move(delegate) : std::weak_ptr<QumoLogDelegate>();
    // Raised inside the lock, so a thread that refreshes under the same lock gets the delegate and
    // the number that belong together.
    g_log_delegate_generation.fetch_add(1, std::memory_order_release);
  }
  // The hook is set after the delegate is stored, so the line below is already delivered to a new
  // delegate. After a removal nobody hears it.
  ZoCLog::setLogHook(strong ? &LogDelegateHook : nullptr);
  QUMO_ENGINE_LOG(kZoLogInfo, "setLogDelegate:%p", static_cast<void*>(strong.get()));
}

// ---- instance methods ----

void QumoEngine::onLog(const std::string& log, int32_t level, const std::string& /*module*/) {
  // The text is copied because the task runs after the caller has returned. The delegate is looked
  // up at delivery, so the one set at that moment gets the line.
  asyncRunOnDelegateQueue([log, level] {
    std::shared_ptr<QumoLogDelegate> delegate;
    {
      // The lock covers only the lookup. A delegate that calls setLogDelegate from onLog would
      // otherwise block on the same mutex.
      std::lock_guard<std::mutex> lock(g_log_delegate_mutex);
      delegate = g_log_delegate.lock();
    }
    if (delegate && delegate->implements(QumoLogDelegate::Method::onLog)) {
      delegate->onLog(log, level, kModuleName);
    }
  });
}

void QumoEngine::showDebugView(int64_t showType) {
  apiLog(StringFormat("showDebugView showType:%u", static_cast<uint32_t>(showType)));
  asyncRun([showType](QumoEngine& engine) {
    // dash_board_ holds the debug panels. It is a different member from dashboard_, which receives
    // the lines of postDashboardLine.
    if (engine.dash_board_) engine.dash_board_->showDebugView(showType);
  });
}

void QumoEngine::setDebugViewMargin(const std::string& userId, const QumoEdgeInsets& margin) {
  // The line names showDebugView, and the logging tests hold it to that text.
  apiLog(StringFormat("showDebugView userId:%s", userId.c_str()));
  asyncRun([userId, margin](QumoEngine& engine) {
    if (engine.dash_board_) engine.dash_board_->setDebugViewMargin(userId, margin);
  });
}

void QumoEngine::apiLog(const std::string& text, bool toOnlineLog) const {
  const std::string prefix = ApiPrefix(this);
  if (!toOnlineLog) {
    // The text goes through %s, so a percent sign in it is not taken as a format.
    QUMO_ENGINE_LOG(kZoLogInfo, "%s %s", prefix.c_str(), text.c_str());
    return;
  }
  const std::string line = StringFormat("%s self:%p", text.c_str(), static_cast<const void*>(this));
  mirel::monitor::OnlineLog(kApiOnlineLogLevel, line.c_str(), nullptr, 0, prefix.c_str());
}

std::string QumoEngine::DashboardLine(uint64_t utcMs, const std::string& message) {
  const time_t seconds = static_cast<time_t>(utcMs / 1000);
  const uint32_t millis = static_cast<uint32_t>(utcMs - (utcMs / 1000) * 1000);
  struct tm local {};
  platform::LocalTime(seconds, &local);
  char clock[16];
  strftime(clock, sizeof(clock), "%I:%M:%S", &local);
  return StringFormat("[%s.%03u] %s", clock, millis, message.c_str());
}

void QumoEngine::appendDashboardLogForUID(const std::optional<std::string>& userId, int32_t /*errCode*/,
                                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  postDashboardLine(false, userId, format, args);
  va_end(args);
}

void QumoEngine::appendLocalDashboardLog(int32_t /*errCode*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // No user id is passed here, since the local user is looked up only when the line reaches the
  // dashboard.
  postDashboardLine(true, std::nullopt, format, args);
  va_end(args);
}

void QumoEngine::postDashboardLine(bool local, std::optional<std::string> userId, const char* format,
                                   va_list args) {
  // A longer message is cut to 1023 bytes plus the terminator. A null format gives an empty
  // message, and the timed line is still posted.
  char message[1024];
  if (format == nullptr) {
    message[0] = 0;
  } else {
    vsnprintf(message, sizeof(message), format, args);
  }
  // Formatted on the caller's thread: the arguments are gone once the caller returns, and the time
  // shown is that of the call, not of its turn on the queue.
  std::string line = DashboardLine(zof_getutctick(), message);
  // Local or remote is decided against the room parameters of the moment
  // the line reaches the dashboard.
  asyncRun([local, userId = std::move(userId), line = std::move(line)](QumoEngine& engine) {
    if (!engine.dashboard_) return;
    std::optional<std::string> id = userId;
    // A local line that arrives with no room parameters set has no id, so it goes to the remote
    // log without one.
    if (local) id = engine.param_ ? std::optional<std::string>(engine.param_->userId) : std::nullopt;
    if (id && engine.param_ && *id == engine.param_->userId) {
      engine.dashboard_->appendLocalLog(line);
    } else {
      engine.dashboard_->appendRemoteLog(id, line);
    }
  });
}

}  // namespace zomirel::api
