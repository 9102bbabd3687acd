// The one connection to the X server that screen and window capture share:
// opened on first use (XInitThreads first) on the display named by
// SetDisplayName, or $DISPLAY; every Xlib call on it is made under Lock().
// On opening it redirects the root's children through Composite (automatic
// mode, so the server still paints the screen) so that each top-level window
// keeps its own pixmap and a covered window can still be read.
//
// Without a display, Shared() answers null and logs why once per display
// name; capture then fails with that log line, never a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct _XDisplay;

namespace zomirel::platform::capture {

class XDisplayConnection {
 public:
  // The connection of the process, or null when no display can be opened.
  static std::shared_ptr<XDisplayConnection> Shared();
  // Replaces the display the shared connection uses (empty: $DISPLAY); the
  // old connection closes once its last user lets go.
  static void SetDisplayName(const std::string& name);

  ~XDisplayConnection();
  XDisplayConnection(const XDisplayConnection&) = delete;
  XDisplayConnection& operator=(const XDisplayConnection&) = delete;

  _XDisplay* display() const { return display_; }
  unsigned long root() const { return root_; }
  const std::string& name() const { return name_; }
  bool hasShm() const { return has_shm_; }
  bool hasComposite() const { return has_composite_; }
  bool hasXFixes() const { return has_xfixes_; }
  bool hasRandR() const { return has_randr_; }

  // The serial number the next request will carry: how many requests the
  // connection has sent so far.
  unsigned long NextRequestSerial() const;

  // Held around every use of display().
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock<std::recursive_mutex>(mutex_); }

  // Runs `calls` (under the lock) and answers whether the server reported an
  // error for any of them (the round trip is made here).
  template <typename Calls>
  bool Trapped(Calls&& calls) {
    std::unique_lock<std::recursive_mutex> lock = Lock();
    BeginTrap();
    calls();
    return EndTrap();
  }

 private:
  XDisplayConnection(_XDisplay* display, std::string name);
  void BeginTrap();
  bool EndTrap();

  _XDisplay* const display_;
  const std::string name_;
  unsigned long root_ = 0;
  bool has_shm_ = false;
  bool has_composite_ = false;
  bool has_xfixes_ = false;
  bool has_randr_ = false;
  mutable std::recursive_mutex mutex_;
};

}  // namespace zomirel::platform::capture
