/*
 * Runs a private Xvfb child process for tests and draws known windows on it over a separate Xlib
 * connection. The server object forks Xvfb, reads the display number from a pipe and keeps it as
 * the name that XTestWindows opens. A start that fails leaves a reason in failure_ and an empty
 * display name. Window methods end in XSync, so a second connection, such as the capture under
 * test, sees their effect once they return. Destroy an XTestWindows before its server, because its
 * destructor still sends requests.
 */
#include "tests/support/XvfbServer.h"

// Before Xlib, whose macros (None, Bool) would break the test framework it includes.
#include "tests/support/TestHome.h"
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
// clang-format on

namespace zomirel::test {

namespace {

// A loaded machine may take many seconds to start a server.
constexpr int kXvfbStartLimitMs = 60000;
// Time the server gets to leave after SIGTERM before SIGKILL follows.
constexpr int kXvfbStopLimitMs = 5000;

// Looks in fixed folders rather than PATH and takes the first executable match; an empty string
// means none was found.
std::string FindXvfb() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string candidate = std::string(dir) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
  const std::string program = FindXvfb();
  if (program.empty()) {
    failure_ = "no Xvfb program (scripts/setup installs xvfb)";
    return;
  }
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/qumo-xvfb-XXXXXX";
  if (!mkdtemp(pattern)) {
    failure_ = "cannot make a temporary folder";
    return;
  }
  // From here on a non-empty log_ tells the destructor that the folder exists, even if a later
  // step fails.
  log_ = std::string(pattern) + "/xvfb.log";
  int fds[2];
  // Close-on-exec on both ends keeps the pipe out of other programs the test process may start; a
  // stray write end would hide the end of file from the loop below.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Everything the child needs is made before the fork.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The descriptor number the server is told to write its display number to; the child copies the
  // pipe's write end onto it.
  const int child_fd = 3;
  std::vector<std::string> args = {program,     "-displayfd", std::to_string(child_fd),
                                   "-screen",   "0",          screen,
                                   "-nolisten", "tcp",        "+extension",
                                   "Composite", "+extension", "RANDR",
                                   "-noreset"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A log that cannot be opened is not fatal: the server then keeps the test's own stdout and
  // stderr.
  const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    if (log_fd >= 0) close(log_fd);
    return;
  }
  if (pid == 0) {
    // Linux ties this signal to the thread that called fork, so that thread must live as long as
    // the server is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal would come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    // dup2 clears close-on-exec on the copy the server writes to.
    dup2(fds[1], child_fd);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which then sees the pipe close without a number.
    _exit(127);
  }
  // With the parent's write end closed, read reports end of file as soon as the child is gone,
  // instead of waiting out the whole limit.
  close(fds[1]);
  if (log_fd >= 0) close(log_fd);
  pid_ = pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXvfbStartLimitMs);
  // Polls in slices of 100 ms so that the deadline is checked even while the server is silent.
  // Reading byte by byte stops at the newline: "99" and a newline give number "99" and display
  // ":99".
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;  // the server ended, or wrote its line and closed
    if (c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  // The child may be hung or already dead. Until waitpid collects it its pid cannot be reused, so
  // the kill cannot hit another process. Resetting pid_ keeps the destructor from waiting again;
  // log_ stays set so that the destructor removes the folder.
  if (number.empty()) {
    failure_ = "Xvfb gave no display number: " + ReadFile(log_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
  // Only a failed start needs the log; the server keeps writing to the
  // unlinked file.
  std::remove(log_.c_str());
  // Cutting log_ at its last slash gives the temporary folder, which rmdir removes only because
  // the log is already gone.
  rmdir(log_.substr(0, log_.rfind('/')).c_str());
  log_.clear();
}

XvfbServer& XvfbServer::Process() {
  // Never destroyed: connections that static objects hold may still be open
  // when the process ends, and a server that went first would make Xlib end
  // the process with an error. The server dies with the process.
  static XvfbServer* server = new XvfbServer();
  return *server;
}

// Asks with SIGTERM first, so that the server can remove its own lock file and socket, and checks
// every 20 ms whether it has ended. Past the limit it uses SIGKILL and waits, so no zombie stays
// behind.
XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXvfbStopLimitMs);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!log_.empty()) {
    std::remove(log_.c_str());
    rmdir(log_.substr(0, log_.rfind('/')).c_str());
  }
}

// XInitThreads has to precede other Xlib calls for Xlib's locking to work. A display that cannot
// be opened leaves display_ null, which ok() reports.
XTestWindows::XTestWindows(const std::string& display_name) {
  XInitThreads();
  display_ = XOpenDisplay(display_name.c_str());
}

XTestWindows::~XTestWindows() {
  // Monitors are the server's: they would outlive this connection.
  if (display_ && !monitors_.empty()) ClearMonitors();
  if (display_) XCloseDisplay(display_);
}

// Xlib chooses the window id on the client side, so 0 means only that there is no connection; a
// request the server refuses reaches Xlib's error handler instead.
uint64_t XTestWindows::Map(const std::string& name, int x, int y, int width, int height, uint32_t rgb,
                           bool override_redirect) {
  if (!display_) return 0;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  attributes.override_redirect = override_redirect ? True : False;
  const Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWOverrideRedirect, &attributes);
  XStoreName(display_, window, name.c_str());
  colours_[window] = rgb;
  XMapRaised(display_, window);
  Paint(window);
  return window;
}

// The frame starts `title` pixels higher so that the client itself lands at (x, y). With y 100,
// height 50 and title 20 the frame is at 80 and 70 high, and the client at 20 inside it is at 100
// of the root.
uint64_t XTestWindows::MapFramed(const std::string& name, int x, int y, int width, int height, uint32_t rgb,
                                 int title) {
  if (!display_) return 0;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x808080;
  const Window frame = XCreateWindow(display_, DefaultRootWindow(display_), x, y - title, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height + title), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel, &attributes);
  attributes.background_pixel = rgb;
  const Window client =
      XCreateWindow(display_, frame, 0, title, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  XStoreName(display_, client, name.c_str());
  // A child of an unmapped frame is not yet visible, so mapping the frame last shows both
  // together.
  XMapWindow(display_, client);
  XMapRaised(display_, frame);
  colours_[client] = rgb;
  frames_[client] = frame;
  clients_.push_back(client);
  PublishStacking();
  Paint(client);
  return client;
}

// Rewrites the whole root property from clients_, and deletes it when no framed client is left.
// Format 32 makes Xlib read an array of longs, whatever their size, hence the copy.
void XTestWindows::PublishStacking() {
  const Atom stacking = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
  if (clients_.empty()) {
    XDeleteProperty(display_, DefaultRootWindow(display_), stacking);
  } else {
    std::vector<unsigned long> ids(clients_.begin(), clients_.end());
    XChangeProperty(display_, DefaultRootWindow(display_), stacking, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  }
  XSync(display_, False);
}

// Clearing fills the window with its background colour and must come before the marker, which it
// would wipe out.
void XTestWindows::Paint(uint64_t window) {
  // Drawn after mapping: the window's own pixmap keeps it from then on.
  XClearWindow(display_, window);
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XSetForeground(display_, gc, 0xFFFFFF);
  XFillRectangle(display_, window, gc, 0, 0, kMarkerSize, kMarkerSize);
  XFreeGC(display_, gc);
  XSync(display_, False);
}

// XClassHint wants mutable strings, so the name is copied first; instance and class share that
// copy.
void XTestWindows::SetOwner(uint64_t window, const std::string& owner, int32_t pid) {
  std::string instance = owner;
  XClassHint hint{};
  hint.res_name = instance.data();
  hint.res_class = instance.data();
  XSetClassHint(display_, window, &hint);
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  const unsigned long value = static_cast<unsigned long>(pid);
  XChangeProperty(display_, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(display_, False);
}

// By convention 0xFFFFFFFF is opaque and 0 fully transparent, so 0x80000000 is about half.
void XTestWindows::SetOpacity(uint64_t window, uint32_t opacity) {
  if (!display_) return;
  const Atom atom = XInternAtom(display_, "_NET_WM_WINDOW_OPACITY", False);
  const unsigned long value = opacity;
  XChangeProperty(display_, window, atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(display_, False);
}

// Items go out as given: nothing checks that a picture's width times height matches the pixels
// after it.
void XTestWindows::SetIcon(uint64_t window, const std::vector<uint32_t>& items) {
  if (!display_) return;
  // Xlib takes format-32 items as longs.
  const std::vector<unsigned long> longs(items.begin(), items.end());
  const Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
  XChangeProperty(display_, window, icon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(longs.size()));
  XSync(display_, False);
}

// Side 2 gives six items: 2, 2 and four times argb.
std::vector<uint32_t> XTestWindows::IconItems(int side, uint32_t argb) {
  std::vector<uint32_t> items{static_cast<uint32_t>(side), static_cast<uint32_t>(side)};
  items.resize(2 + static_cast<size_t>(side) * static_cast<size_t>(side), argb);
  return items;
}

// Replaces the monitors set earlier, then counts the server's active ones to see whether it took
// exactly these. A false result can leave some set; their names are in monitors_, so ClearMonitors
// still removes them.
bool XTestWindows::SetMonitors(const std::vector<std::pair<std::string, std::array<int, 4>>>& monitors) {
  if (!display_) return false;
  ClearMonitors();
  const Window root = DefaultRootWindow(display_);
  XRRScreenResources* resources = XRRGetScreenResources(display_, root);
  if (!resources || resources->noutput < 1) {
    if (resources) XRRFreeScreenResources(resources);
    return false;
  }
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  for (size_t i = 0; i < monitors.size(); ++i) {
    XRRMonitorInfo* info = XRRAllocateMonitor(display_, i == 0 ? 1 : 0);
    if (!info) return false;
    info->name = XInternAtom(display_, monitors[i].first.c_str(), False);
    info->primary = i == 0;
    info->x = monitors[i].second[0];
    info->y = monitors[i].second[1];
    info->width = monitors[i].second[2];
    info->height = monitors[i].second[3];
    // Millimetres at about 96 dots per inch.
    info->mwidth = info->width * 254 / 960;
    // Multiplying first keeps the precision of the integer division: 900 pixels give 238 mm.
    info->mheight = info->height * 254 / 960;
    // Only the first monitor was allocated with room for an output.
    if (i == 0) info->outputs[0] = output;
    XRRSetMonitor(display_, root, info);
    XRRFreeMonitors(info);
    monitors_.push_back(monitors[i].first);
  }
  XSync(display_, False);
  int count = 0;
  XRRMonitorInfo* listed = XRRGetMonitors(display_, root, True, &count);
  if (listed) XRRFreeMonitors(listed);
  return count == static_cast<int>(monitors.size());
}

// Deletes only monitors this object named; interning a name again yields the same atom.
void XTestWindows::ClearMonitors() {
  if (!display_) return;
  const Window root = DefaultRootWindow(display_);
  for (const std::string& name : monitors_) XRRDeleteMonitor(display_, root, XInternAtom(display_, name.c_str(), False));
  monitors_.clear();
  XSync(display_, False);
}

// X takes the position relative to the parent, so a client from MapFramed would move within its
// frame.
void XTestWindows::MoveTo(uint64_t window, int x, int y) {
  XMoveWindow(display_, window, x, y);
  XSync(display_, False);
}

// With no source window the move is unconditional, and the four zeros are ignored.
void XTestWindows::WarpPointer(int x, int y) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

// For a framed client this hides only the client; its frame stays mapped.
void XTestWindows::Unmap(uint64_t window) {
  XUnmapWindow(display_, window);
  XSync(display_, False);
}

// The server need not keep the contents of an unmapped window, so the marker is drawn again.
void XTestWindows::MapAgain(uint64_t window) {
  XMapRaised(display_, window);
  Paint(window);
}

// Restacks the window among its siblings only.
void XTestWindows::Raise(uint64_t window) {
  XRaiseWindow(display_, window);
  XSync(display_, False);
}

// Destroying a frame destroys the client inside it too, so one request is enough. The client
// leaves clients_ before the list is published again, so the new list does not name it.
void XTestWindows::Destroy(uint64_t window) {
  const auto frame = frames_.find(window);
  if (frame != frames_.end()) {
    XDestroyWindow(display_, frame->second);
    frames_.erase(frame);
    std::erase(clients_, window);
    PublishStacking();
  } else {
    XDestroyWindow(display_, window);
  }
  colours_.erase(window);
  XSync(display_, False);
}

}  // namespace zomirel::test
