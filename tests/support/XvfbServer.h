// A private X server for capture tests: Xvfb on a display number it picks
// itself (-displayfd), so parallel test processes never clash, with
// Composite and RandR, no TCP listener, one 24-bit screen. It dies with the
// test process. Where it cannot start, failure() says why, for the skip.
//
// XTestWindows is the helper client: a connection of its own that maps
// named top-level windows filled with one known colour (and a white 8x8
// marker in the top-left corner, to see orientation), and unmaps, maps,
// raises and destroys them. Each call returns once the server has done it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct _XDisplay;

namespace zomirel::test {

class XvfbServer {
 public:
  static constexpr int kDefaultWidth = 1440;
  static constexpr int kDefaultHeight = 900;

  // Starts the server and waits (at most 10 s) for its display number.
  explicit XvfbServer(int width = kDefaultWidth, int height = kDefaultHeight);
  // One server of the default size for the whole test process, started on
  // first use and stopped when the process exits.
  static XvfbServer& Process();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool started() const { return pid_ > 0 && !display_.empty(); }
  const std::string& failure() const { return failure_; }
  // ":<n>".
  const std::string& display_name() const { return display_; }

 private:
  std::string failure_;
  std::string display_;
  std::string log_;
  pid_t pid_ = -1;
};

class XTestWindows {
 public:
  static constexpr int kMarkerSize = 8;

  explicit XTestWindows(const std::string& display_name);
  ~XTestWindows();
  XTestWindows(const XTestWindows&) = delete;
  XTestWindows& operator=(const XTestWindows&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Maps a window of colour 0xRRGGBB at (x, y) of the root, on top; 0 on failure.
  uint64_t Map(const std::string& name, int x, int y, int width, int height, uint32_t rgb,
               bool override_redirect = false);
  // As a window manager shows a window: the client (returned) inside a frame
  // window of the root's with a grey title bar `title` pixels high above it,
  // and the clients listed bottom to top in the root's
  // _NET_CLIENT_LIST_STACKING (the newest on top). Destroy takes the client.
  uint64_t MapFramed(const std::string& name, int x, int y, int width, int height, uint32_t rgb, int title = 20);
  // WM_CLASS (instance and class `owner`) and _NET_WM_PID, as an
  // application sets them.
  void SetOwner(uint64_t window, const std::string& owner, int32_t pid);
  // _NET_WM_WINDOW_OPACITY as a compositing window manager reads it.
  void SetOpacity(uint64_t window, uint32_t opacity);
  // _NET_WM_ICON as an application writes it: width, height and that many
  // ARGB pixels, picture after picture. IconItems makes one square picture.
  void SetIcon(uint64_t window, const std::vector<uint32_t>& items);
  static std::vector<uint32_t> IconItems(int side, uint32_t argb);
  // Splits the screen into RandR monitors of these rectangles (x, y, width,
  // height), named as given; the first takes the server's own output, so the
  // server reports exactly these. False when the server refuses. Undone by
  // ClearMonitors and by the destructor.
  bool SetMonitors(const std::vector<std::pair<std::string, std::array<int, 4>>>& monitors);
  void ClearMonitors();
  // Moves a top-level window to (x, y) of the root.
  void MoveTo(uint64_t window, int x, int y);
  // Puts the pointer at (x, y) of the root.
  void WarpPointer(int x, int y);
  void Unmap(uint64_t window);
  void MapAgain(uint64_t window);
  void Raise(uint64_t window);
  void Destroy(uint64_t window);

 private:
  void Paint(uint64_t window);
  void PublishStacking();

  _XDisplay* display_ = nullptr;
  std::map<uint64_t, uint32_t> colours_;
  // Framed clients, bottom to top, and their frames.
  std::vector<uint64_t> clients_;
  std::map<uint64_t, uint64_t> frames_;
  std::vector<std::string> monitors_;
};

}  // namespace zomirel::test
