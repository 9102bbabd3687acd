/*
 * Starts the log appender once and keeps it in step with the level, path and compression set
 * through static calls, all of which share one process-wide state. Calls that need a running
 * appender go through init first; its once flag makes later calls pass straight on. Changes to the
 * path or compression flush, close and open the appender again as one sequence under
 * reconfigure_lock, while path_lock is held just long enough to read or write the path. Code that
 * needs both takes reconfigure_lock first.
 */
#include "basic/log/ZoCLog.h"

#include <atomic>
#include <mutex>

#include "basic/utils/ZoCPath.h"
#include "basic/utils/zog_log_appender.h"
#include "basic/utils/zog_log_file.h"
#include "platform/Directories.h"
#include "platform/LogSink.h"
#include "platform/NotificationCenter.h"

namespace zomirel {

namespace {

struct FacadeState {
  // Guards the log path, which every reconfiguration reads and writes.
  std::mutex path_lock;
  // Empty until a path is given or init picks the default; setLogPath reads that as not started
  // yet.
  std::optional<std::string> log_path;
  std::atomic<int32_t> level{0};
  std::atomic<bool> compress{true};
  std::atomic<ZoCLog::PlayerLogLevelReceiver> player{nullptr};
  // One flush-close-open sequence at a time, so that two of them cannot
  // leave the appender open with the other one's settings.
  std::mutex reconfigure_lock;
  std::once_flag started;
};

FacadeState& Facade() {
  static FacadeState state;
  return state;
}

std::string CurrentPath() {
  FacadeState& f = Facade();
  std::lock_guard<std::mutex> guard(f.path_lock);
  return f.log_path.value_or(std::string());
}

// The pointer is loaded once into a local, so a change from another thread cannot turn it null
// between the test and the call.
void PassLevelToPlayer(int32_t level) {
  if (ZoCLog::PlayerLogLevelReceiver receiver = Facade().player.load()) receiver(level);
}

void PlatformLine(int32_t level, const char* file, int32_t line, const char* function,
                  const char* text) {
  // The text goes in as an argument, so a percent sign in it is not read as a conversion.
  zof_logger_print(level, file, line, function, "%s", text);
}

void OpenAppender(const std::string& path, bool compress) {
  zoclog_appender_open(kZoLogAppenderAsync, path.c_str(), kZoCLogNamePrefix, compress);
}

// Flushing first puts the lines buffered so far into the old file, under the old settings.
void ReopenAppender(const std::string& path, bool compress) {
  zoclog_appender_flush();
  zoclog_appender_close();
  OpenAppender(path, compress);
}

}  // namespace

void ZoCLog::routePlatformLog() { platform::SetLogSink(&PlatformLine); }

void ZoCLog::init() {
  routePlatformLog();
  FacadeState& f = Facade();
  std::call_once(f.started, [&f] {
    static ZoCLog shared;
    platform::NotificationCenter::Default().AddObserver(
        kZoAppWillResignActiveNotification,
        [](const platform::Notification& notification) {
          shared.onAppWillResignActive(notification);
        });
    std::string path;
    {
      std::lock_guard<std::mutex> guard(f.path_lock);
      if (!f.log_path) f.log_path = defaultLogPath();
      path = *f.log_path;
    }
    __zoclogger_SetLevel_impl(kZoLogVerbose);
    PassLevelToPlayer(kZoLogVerbose);
    zoclog_appender_set_console(true);
    OpenAppender(path, f.compress.load());
  });
}

void ZoCLog::setLevel(int32_t level) {
  // init comes first: run later, its verbose setting would override the level given here.
  init();
  __zoclogger_SetLevel_impl(level);
  PassLevelToPlayer(level);
  Facade().level.store(level);
}

int32_t ZoCLog::getLevel() { return Facade().level.load(); }

void ZoCLog::setConsoleEnabled(bool enabled) {
  // The start turns the console on, so it has to happen before this choice is applied.
  init();
  zoclog_appender_set_console(enabled);
}

void ZoCLog::setLogHook(ZoLogHook hook) { zof_set_log_hook(hook); }

void ZoCLog::setLogPath(const std::optional<std::string>& path) {
  FacadeState& f = Facade();
  const bool given = path.has_value() && !path->empty();
  if (given) {
    const ZoCPath target(*path);
    if (target.Exists() && !target.IsDirectory()) {
      zof_logger_print(kZoLogError, __FILE__, __LINE__, "+[ZoCLog setLogPath:]",
                       "setLogPath failed, desitnation is not path: %s", path->c_str());
      return;
    }
  }

  std::lock_guard<std::mutex> sequence(f.reconfigure_lock);
  std::string old_path;
  std::string new_path;
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(f.path_lock);
    // Compared as text: with "/a" set, "/a" returns here, while "/a/" counts as a move.
    if (given && f.log_path && *f.log_path == *path) return;
    if (!f.log_path) {
      // Not started yet: init opens the appender there.
      if (given) f.log_path = *path;
      start = true;
    } else {
      old_path = *f.log_path;
      new_path = given ? *path : defaultLogPath();
      f.log_path = new_path;
    }
  }
  if (start) {
    // path_lock is free again by now, since init takes it and a std::mutex cannot be locked twice
    // by one thread.
    init();
    return;
  }

  ReopenAppender(new_path, f.compress.load());
  platform::NotificationCenter::Default().Post(kZoCLogPathChangedNotification,
                                               {{"Old", old_path}, {"New", new_path}});
}

std::string ZoCLog::getLogPath() { return CurrentPath(); }

void ZoCLog::setLogCompressEnable(bool enabled) {
  init();
  FacadeState& f = Facade();
  std::lock_guard<std::mutex> sequence(f.reconfigure_lock);
  // exchange returns the former value, so with compression on from the start, a first call with
  // true changes nothing.
  if (f.compress.exchange(enabled) == enabled) return;
  ReopenAppender(CurrentPath(), enabled);
}

namespace {

std::string CutLogFile(const std::string& name, int32_t* result, bool copy) {
  ZoCLog::init();
  // An empty name returns before the flush and leaves result as it was.
  if (name.empty()) return std::string();
  FacadeState& f = Facade();
  std::lock_guard<std::mutex> sequence(f.reconfigure_lock);
  zoclog_appender_flush();
  const std::string target = copy ? zoclog_appender_copy(name.c_str(), result)
                                  : zoclog_appender_slice(name.c_str(), result);
  // A refused name leaves the appender open; reopening it then would only
  // put an "already opened" note into the log.
  if (!zoclog_appender_is_open()) OpenAppender(CurrentPath(), f.compress.load());
  return target;
}

}  // namespace

std::string ZoCLog::sliceLogFile(const std::string& name, int32_t* result) {
  return CutLogFile(name, result, false);
}

std::string ZoCLog::copyLogFile(const std::string& name, int32_t* result) {
  return CutLogFile(name, result, true);
}

std::string ZoCLog::getLogFilePath() { return zoclogger_GetLogFilePath(); }

std::string ZoCLog::defaultLogPath() {
  const std::string documents = platform::DocumentsDir();
  // No home, no log folder: "/log" would be a folder at the root.
  return documents.empty() ? std::string() : documents + "/log";
}

void ZoCLog::registerPlayerLogLevelReceiver(PlayerLogLevelReceiver receiver) {
  // The current level is not replayed: a receiver registered after the start hears nothing until
  // the next setLevel.
  Facade().player.store(receiver);
}

void ZoCLog::onAppWillResignActive(const platform::Notification& /*notification*/) {
  init();
  zoclog_appender_flush();
}

}  // namespace zomirel
