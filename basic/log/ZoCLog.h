// The face through which the engine starts and configures logging: level,
// console copy, compression, log directory and hook, and the slicing or
// copying of the current log file for the log uploader.
//
// The facade starts once, on init or on the first call that needs it, and
// then keeps the appender open in asynchronous mode in its log directory.
// All methods may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace platform {
struct Notification;
}

// Posted after the log directory changed, with user info "Old" and "New".
constexpr char kZoCLogPathChangedNotification[] = "ZoCLogPathChangedNotification";
// Posted by the application when it is about to stop being the active one;
// the facade then writes its buffered lines out.
constexpr char kZoAppWillResignActiveNotification[] = "NSApplicationWillResignActiveNotification";
// The facade's name prefix for log and cache files.
constexpr char kZoCLogNamePrefix[] = "Mirel";

class ZoCLog {
 public:
  // The optional media player takes the engine's log level through this;
  // the player module registers it when it is linked in.
  using PlayerLogLevelReceiver = void (*)(int32_t level);

  static void init();
  // Sends the platform stand-ins' lines through the engine's log call (they
  // go to standard error until then). init does it; so may anything that
  // reads log lines before the facade starts.
  static void routePlatformLog();

  static void setLevel(int32_t level);
  // The last level given to setLevel; 0 before any.
  static int32_t getLevel();
  static void setConsoleEnabled(bool enabled);
  // Stores the hook without starting the facade.
  static void setLogHook(ZoLogHook hook);

  // Moves logging to `path` (the default directory for none). A path that
  // names something other than a directory is refused with an error line.
  // Files already written stay where they are.
  static void setLogPath(const std::optional<std::string>& path);
  // Empty until the facade has a log path.
  static std::string getLogPath();
  static void setLogCompressEnable(bool enabled);

  // Renames (slice) or copies the current log file to the same name with
  // `name` before its extension, then reopens the appender. Returns the new
  // path, or the empty text for an empty name or when nothing was there to
  // slice; `result` gets 0 or -1.
  static std::string sliceLogFile(const std::string& name, int32_t* result);
  static std::string copyLogFile(const std::string& name, int32_t* result);
  // The log file the appender last wrote to.
  static std::string getLogFilePath();

  // "<documents>/log".
  static std::string defaultLogPath();

  static void registerPlayerLogLevelReceiver(PlayerLogLevelReceiver receiver);

  void onAppWillResignActive(const platform::Notification& notification);

 private:
  ZoCLog() = default;
};

}  // namespace zomirel
