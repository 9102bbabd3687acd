/*
 * Lists monitors and windows, finds and raises the windows of a process, and copies screen or
 * window pixels into BGRA buffers, all over the shared X connection. Without a connection the
 * public methods give an empty answer, except TopLevelOf, which hands its argument back. A window
 * can vanish between two requests, so questions about single windows run inside Trapped; the
 * property and tree helpers neither lock nor trap and rely on their callers for both. Screen
 * pictures go through a reusable shared-memory segment with XGetImage as the fallback, while
 * window pictures come from the Composite pixmap of the enclosing top-level window.
 */
#include "platform/capture/XWindowServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/LogSink.h"
#include "platform/capture/XDisplayConnection.h"

namespace zomirel::platform::capture {

namespace {

// Copies a 32-bit ZPixmap picture into a new BGRA buffer, alpha opaque.
std::shared_ptr<PixelBuffer> BufferFromXImage(const XImage* image) {
  // Takes null as well, so a failed grab can be handed in unchecked. Pictures of other depths,
  // such as 16 bits per pixel, are refused rather than converted.
  if (!image || image->bits_per_pixel != 32 || image->width <= 0 || image->height <= 0) return nullptr;
  std::shared_ptr<PixelBuffer> out = PixelBuffer::Create(image->width, image->height, kPixelFormat_32BGRA);
  if (!out) return nullptr;
  out->Lock(0);
  const size_t stride = out->BytesPerRowOfPlane(0);
  for (int row = 0; row < image->height; ++row) {
    // Rows are bytes_per_line apart, which may exceed width x 4, and the destination has a stride
    // of its own, so each row is located separately.
    const uint32_t* src =
        reinterpret_cast<const uint32_t*>(image->data + static_cast<ptrdiff_t>(row) * image->bytes_per_line);
    uint32_t* dst = reinterpret_cast<uint32_t*>(out->BaseAddressOfPlane(0) + row * stride);
    // The top byte of a 24-bit-deep pixel is padding with no defined value. 0x00336699 becomes
    // 0xFF336699, which lies in little-endian memory as 99 66 33 FF: blue, green, red, alpha.
    for (int col = 0; col < image->width; ++col) dst[col] = src[col] | 0xFF000000u;
  }
  out->Unlock(0);
  return out;
}

// The root-coordinate rectangle of a window's inside, with the attributes
// the list reports.
bool WindowRect(Display* display, Window root, Window window, CaptureRect* rect, XWindowAttributes* attributes) {
  if (!XGetWindowAttributes(display, window, attributes)) return false;
  int x = 0, y = 0;
  Window child = 0;
  // The x and y in the attributes are relative to the parent, which is the frame once a window
  // manager has reparented the window, so the inside's origin is translated to the root instead.
  XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
  *rect = {x, y, attributes->width, attributes->height};
  return true;
}

// A window's property of one 32-bit CARDINAL, such as _NET_WM_PID; false
// when the window has none or it is of another shape.
bool CardinalProperty(Display* display, Window window, const char* name, uint32_t* value) {
  // With True the atom is looked up but not created; if the server has never heard of the name, no
  // window can carry the property.
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  // Success alone proves little: a missing property or one of another type also returns Success,
  // with the type or count showing the difference. Hence all the checks before the value is read.
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1) {
    // Format-32 items come as longs whatever their width.
    *value = static_cast<uint32_t>(*reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFul);
    found = true;
  }
  if (data) XFree(data);
  return found;
}

// A compositing window manager's opacity of a window, 0 to 1; 1 when the
// window sets none.
double WindowOpacity(Display* display, Window window) {
  uint32_t value = 0;
  if (!CardinalProperty(display, window, "_NET_WM_WINDOW_OPACITY", &value)) return 1.0;
  // The full 32-bit range maps to 0 to 1, so 0xFFFFFFFF gives 1.0 and 0x80000000 about 0.5.
  return static_cast<double>(value) / 4294967295.0;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME when that is missing or empty. The
// length of 1024 counts 32-bit units, so at most 4096 bytes of a title are read.
std::string WindowName(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  if (name.empty()) {
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) && plain) name = plain;
    if (plain) XFree(plain);
  }
  return name;
}

// The application's class name (WM_CLASS holds instance, then class).
std::string WindowOwner(Display* display, Window window) {
  // Zeroed so that the frees at the end see null pointers when the window has no class hint. Both
  // strings are separate allocations that the caller must free.
  XClassHint hint{};
  std::string owner;
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class && hint.res_class[0] != '\0') {
      owner = hint.res_class;
    } else if (hint.res_name) {
      owner = hint.res_name;
    }
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return owner;
}

// Answers 0 when the window names no process. IconOfProcess and ActivateProcess turn away a pid of
// 0 or less, so such windows never match there.
int32_t WindowPid(Display* display, Window window) {
  uint32_t pid = 0;
  return CardinalProperty(display, window, "_NET_WM_PID", &pid) ? static_cast<int32_t>(pid) : 0;
}

// The largest picture of a window's _NET_WM_ICON, which lists pictures as
// width, height, then width x height ARGB pixels, one per 32-bit item.
std::shared_ptr<PixelBuffer> LargestIconOf(Display* display, Window window) {
  const Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", True);
  if (icon_atom == None) return nullptr;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Up to 4M items: a 1024 x 1024 icon and the smaller ones before it.
  if (XGetWindowProperty(display, window, icon_atom, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      !data || type != XA_CARDINAL || format != 32) {
    if (data) XFree(data);
    return nullptr;
  }
  // Format-32 items come as longs whatever their width.
  const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
  // Index of the first pixel of the largest picture so far, just past its width and height.
  size_t best = 0;
  unsigned long best_width = 0, best_height = 0;
  // For a property with a 16 x 16 and then a 32 x 32 picture, `at` goes 0, 258 (2 + 256), 1284
  // (258 + 2 + 1024), where the list ends; `best` is first 2, then 260.
  for (size_t at = 0; at + 2 <= count;) {
    const unsigned long width = items[at] & 0xFFFFFFFFul;
    const unsigned long height = items[at + 1] & 0xFFFFFFFFul;
    // A size that claims more than the property holds ends the list.
    if (width == 0 || height == 0 || width > 4096 || height > 4096 || width * height > count - at - 2) break;
    // Strictly larger, so of two pictures with the same area the earlier one is kept.
    if (width * height > best_width * best_height) {
      best = at + 2;
      best_width = width;
      best_height = height;
    }
    at += 2 + width * height;
  }
  std::shared_ptr<PixelBuffer> icon;
  if (best_width > 0) {
    icon = PixelBuffer::Create(static_cast<int>(best_width), static_cast<int>(best_height), kPixelFormat_32BGRA);
  }
  if (icon && icon->Lock(0) == kMediaSuccess) {
    for (unsigned long row = 0; row < best_height; ++row) {
      uint8_t* out = icon->BaseAddressOfPlane(0) + icon->BytesPerRowOfPlane(0) * row;
      for (unsigned long column = 0; column < best_width; ++column) {
        // Shifts put the bytes in B, G, R, A order whatever the host's byte order: 0x80FF0000 is
        // stored as 00 00 FF 80. The icon's own alpha is kept, unlike in screen pictures.
        const unsigned long argb = items[best + row * best_width + column];
        out[column * 4 + 0] = static_cast<uint8_t>(argb);
        out[column * 4 + 1] = static_cast<uint8_t>(argb >> 8);
        out[column * 4 + 2] = static_cast<uint8_t>(argb >> 16);
        out[column * 4 + 3] = static_cast<uint8_t>(argb >> 24);
      }
    }
    icon->Unlock(0);
  } else {
    icon = nullptr;
  }
  // The pixels were read straight out of the property, so it can be freed only after the copy.
  XFree(data);
  return icon;
}

// Bottom to top.
std::vector<Window> StackingOrder(Display* display, Window root) {
  // Takes the window manager's list of client windows when there is one, otherwise the root's
  // children. The first gives clients that may sit inside frames, the second the frames themselves
  // along with override-redirect windows, so callers that need the stacked window go through
  // TopLevelWindowOf.
  std::vector<Window> windows;
  const Atom stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", True);
  if (stacking != None) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, stacking, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == XA_WINDOW && format == 32) {
      const unsigned long* ids = reinterpret_cast<const unsigned long*>(data);
      windows.assign(ids, ids + count);
    }
    if (data) XFree(data);
    // An empty or unreadable list falls through to the query of the window tree.
    if (!windows.empty()) return windows;
  }
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) && children) {
    windows.assign(children, children + count);
  }
  if (children) XFree(children);
  return windows;
}

// The root's child that holds `window` (the window itself when it is one).
Window TopLevelWindowOf(Display* display, Window root, Window window) {
  // Climbs from parent to parent until the next step would be the root: for a client in a frame
  // the first round moves to the frame, and the second sees the root as parent and returns the
  // frame. The depth limit bounds the number of round trips; when it is reached or a query fails,
  // the window asked about is returned.
  Window current = window;
  for (int depth = 0; depth < 64; ++depth) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, current, &root_return, &parent, &children, &count)) return window;
    if (children) XFree(children);
    if (parent == root || parent == 0) return current;
    current = parent;
  }
  return window;
}

// Draws the pointer into a screen picture that starts at (x, y) of the root.
void DrawCursor(Display* display, PixelBuffer& picture, int x, int y) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  // The cursor's x and y are those of its hot spot in root coordinates. With the pointer at 500, a
  // hot spot 4 pixels in and a picture starting at 300, the image's left edge falls on column 196.
  const int left = cursor->x - cursor->xhot - x;
  const int top = cursor->y - cursor->yhot - y;
  picture.Lock(0);
  const size_t stride = picture.BytesPerRowOfPlane(0);
  for (int row = 0; row < cursor->height; ++row) {
    const int py = top + row;
    // The cursor may hang over any edge of the picture, so rows and columns outside it are skipped
    // one by one.
    if (py < 0 || py >= picture.height()) continue;
    uint8_t* line = picture.BaseAddressOfPlane(0) + py * stride;
    for (int col = 0; col < cursor->width; ++col) {
      const int px = left + col;
      if (px < 0 || px >= picture.width()) continue;
      // Premultiplied ARGB in a long per pixel.
      const uint32_t argb = static_cast<uint32_t>(cursor->pixels[row * cursor->width + col]);
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* p = line + px * 4;
      for (int c = 0; c < 3; ++c) {
        const uint32_t s = (argb >> (8 * c)) & 0xFF;
        // Source-over blending; the colour is premultiplied, so only the background is scaled.
        // With s = 64, alpha = 128 and a background of 200 this gives 64 + 200 x 127 / 255 = 64 +
        // 99 = 163.
        p[c] = static_cast<uint8_t>(s + p[c] * (255 - alpha) / 255);
      }
      p[3] = 0xFF;
    }
  }
  picture.Unlock(0);
  XFree(cursor);
}

// One shared-memory picture of the last size asked for, kept between grabs.
struct ShmGrabber {
  // The XImage keeps a pointer to this struct, so it has to live as long as the image does.
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  Display* display = nullptr;
  int width = 0;
  int height = 0;

  // A connection that was replaced may be closed already: its server let
  // the segment go with it.
  void Release(bool same_display) {
    if (!image) return;
    // The server is told to detach first, then the image header goes, and our own mapping last,
    // because the image still points into it.
    if (same_display) XShmDetach(display, &info);
    XDestroyImage(image);
    shmdt(info.shmaddr);
    image = nullptr;
  }
  bool Prepare(XDisplayConnection& connection, int w, int h) {
    // Repeated grabs of one size reuse the segment; a change of size or connection builds a new
    // one.
    if (image && display == connection.display() && width == w && height == h) return true;
    Release(display == connection.display());
    display = connection.display();
    const int screen = DefaultScreen(display);
    image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                            &info, w, h);
    if (!image) return false;
    // Sized from the row length Xlib chose: 1920 x 1080 at 32 bits is 7680 x 1080 = 8294400 bytes.
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
    if (info.shmid < 0) {
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    // Marked for removal at once: it goes when both sides let go, even after a crash.
    shmctl(info.shmid, IPC_RMID, nullptr);
    // The server refuses the attach with an asynchronous error, for instance when it runs on
    // another machine and cannot see the segment, so only a trap can tell. A failed shmat
    // short-circuits and the server is never asked.
    if (info.shmaddr == reinterpret_cast<char*>(-1) || connection.Trapped([&] { XShmAttach(display, &info); })) {
      if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
      // Cleared so that the image does not go on pointing at memory that is no longer mapped.
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    // Recorded only on success. After a failure `image` is null, so the next call starts afresh
    // whatever these hold.
    width = w;
    height = h;
    return true;
  }
};

// Has no lock of its own: ImageOfScreen, its one user, holds the connection's lock from Prepare
// until the pixels are copied out.
ShmGrabber g_shm_grabber;

}  // namespace

std::vector<DisplayInfo> XWindowServer::Displays() {
  std::vector<DisplayInfo> displays;
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return displays;
  auto lock = connection->Lock();
  Display* display = connection->display();
  if (connection->hasRandR()) {
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, connection->root(), True, &count);
    for (int i = 0; i < count && monitors; ++i) {
      DisplayInfo info;
      // A monitor is known by the id of its first output, or by its position counted from 1 when
      // it has none.
      info.id = monitors[i].noutput > 0 ? static_cast<int64_t>(monitors[i].outputs[0]) : i + 1;
      info.bounds = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      char* name = XGetAtomName(display, monitors[i].name);
      if (name) {
        info.name = name;
        XFree(name);
      }
      displays.push_back(info);
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (displays.empty()) {
    // A server without monitors to report: its one screen.
    const int screen = DefaultScreen(display);
    displays.push_back({1, {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)}, "screen"});
  }
  return displays;
}

// Lists the displays afresh on each call, so a changed layout is seen at once. `bounds` is left
// untouched when no display has the id.
bool XWindowServer::DisplayBounds(int64_t id, CaptureRect* bounds) {
  for (const DisplayInfo& d : Displays()) {
    if (d.id == id) {
      *bounds = d.bounds;
      return true;
    }
  }
  return false;
}

std::vector<WindowInfo> XWindowServer::Windows(bool on_screen_only) {
  std::vector<WindowInfo> windows;
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return windows;
  auto lock = connection->Lock();
  Display* display = connection->display();
  std::vector<Window> order = StackingOrder(display, connection->root());
  // Stacking order is bottom first; the result is topmost first, the order ImageOfWindows expects.
  std::reverse(order.begin(), order.end());
  for (Window window : order) {
    WindowInfo info;
    XWindowAttributes attributes{};
    // A window may go between the list and the question.
    bool ok = false;
    const bool failed =
        connection->Trapped([&] { ok = WindowRect(display, connection->root(), window, &info.bounds, &attributes); });
    // Either sign means the window is gone, and it is left out of the list instead of failing the
    // whole call.
    if (failed || !ok) continue;
    // IsViewable requires the window and all its ancestors to be mapped, so a mapped window inside
    // an unmapped frame does not count as on screen.
    const bool viewable = attributes.map_state == IsViewable;
    // Tested before the properties are read, which saves several round trips for each window left
    // out.
    if (on_screen_only && !viewable) continue;
    info.id = window;
    info.on_screen = viewable;
    info.layer = attributes.override_redirect == True ? kOverrideRedirectLayer : 0;
    info.store_type = static_cast<uint64_t>(attributes.backing_store);
    // Input-only windows have no pixels, so they are reported as 0.
    info.sharing_state = attributes.c_class == InputOutput ? 1 : 0;
    // The outcome is ignored on purpose: a window that vanishes here stays in the list with
    // whatever could be read, such as an empty name and an alpha of 1.
    connection->Trapped([&] {
      info.name = WindowName(display, window);
      info.owner_name = WindowOwner(display, window);
      info.owner_pid = WindowPid(display, window);
      info.alpha = WindowOpacity(display, window);
    });
    windows.push_back(std::move(info));
  }
  return windows;
}

bool XWindowServer::WindowExists(uint64_t id) {
  if (id == 0) return false;
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return false;
  auto lock = connection->Lock();
  XWindowAttributes attributes;
  bool got = false;
  // An unknown id makes the server send an error; the trap turns that into a plain false.
  const bool failed = connection->Trapped(
      [&] { got = XGetWindowAttributes(connection->display(), static_cast<Window>(id), &attributes) != 0; });
  return !failed && got;
}

std::shared_ptr<PixelBuffer> XWindowServer::IconOfProcess(int32_t pid) {
  if (pid <= 0) return nullptr;
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return nullptr;
  auto lock = connection->Lock();
  Display* display = connection->display();
  std::shared_ptr<PixelBuffer> best;
  for (Window window : StackingOrder(display, connection->root())) {
    // The return inside the lambda skips just this window. Each window has its own trap, so one
    // that disappears does not stop the search.
    connection->Trapped([&] {
      if (WindowPid(display, window) != pid) return;
      std::shared_ptr<PixelBuffer> icon = LargestIconOf(display, window);
      // Compares areas across all windows of the process; on a tie the window lower in the stack
      // keeps its icon.
      if (icon && (!best || icon->width() * icon->height() > best->width() * best->height())) best = std::move(icon);
    });
  }
  return best;
}

// Raises all windows of a process, then asks the window manager to make the topmost one active.
// Answers how many were raised without an error, whether or not a window manager acts on the
// request.
int XWindowServer::ActivateProcess(int32_t pid) {
  if (pid <= 0) return 0;
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return 0;
  auto lock = connection->Lock();
  Display* display = connection->display();
  const Window root = connection->root();
  std::vector<Window> mine;
  for (Window window : StackingOrder(display, root)) {
    connection->Trapped([&] {
      if (WindowPid(display, window) == pid) mine.push_back(window);
    });
  }
  // Bottom first, so the last raised, the process's topmost, ends on top.
  int raised = 0;
  for (Window window : mine) {
    // The frame is raised rather than the client, because raising a client would only reorder it
    // among its siblings inside that frame. With A below B, A goes up first and B second, so B is
    // still above A.
    if (!connection->Trapped([&] { XRaiseWindow(display, TopLevelWindowOf(display, root, window)); })) ++raised;
  }
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (!mine.empty() && active != None) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    // `mine` is in stacking order, so its last entry is the process's topmost window.
    event.xclient.window = mine.back();
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked for by a pager-like tool, as a user's choice
    event.xclient.data.l[1] = CurrentTime;
    connection->Trapped([&] {
      // The message goes to the root with the substructure masks because that is where a window
      // manager listens for requests; the target window is named inside the event.
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    });
  }
  XFlush(display);
  return raised;
}

// Falls back to the window itself when its parents cannot be read. Trapped takes the connection's
// lock, so none is taken here.
uint64_t XWindowServer::TopLevelOf(uint64_t window) {
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return window;
  Window top = static_cast<Window>(window);
  connection->Trapped([&] { top = TopLevelWindowOf(connection->display(), connection->root(), top); });
  return top;
}

// Fills x and y with root coordinates. False also covers a pointer that is on another screen of
// the same display.
bool XWindowServer::PointerLocation(int* x, int* y) {
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return false;
  auto lock = connection->Lock();
  Window root = 0, child = 0;
  int win_x = 0, win_y = 0;
  unsigned int mask = 0;
  return XQueryPointer(connection->display(), connection->root(), &root, &child, x, y, &win_x, &win_y, &mask) ==
         True;
}

// Copies the part of `rect` that lies on the screen, so the picture can be smaller than asked for
// and then starts at the clipped corner.
std::shared_ptr<PixelBuffer> XWindowServer::ImageOfScreen(const CaptureRect& rect, bool with_cursor) {
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return nullptr;
  auto lock = connection->Lock();
  Display* display = connection->display();
  const int screen = DefaultScreen(display);
  CaptureRect r = rect;
  // Right and bottom are worked out before x and y are clamped, because the width counts from the
  // original corner. On a 1920-wide screen x = -100 and width = 500 give right = 400, then x = 0
  // and width = 400. The server rejects a read of the root that reaches past its edges.
  const int right = std::min(r.x + r.width, DisplayWidth(display, screen));
  const int bottom = std::min(r.y + r.height, DisplayHeight(display, screen));
  r.x = std::max(0, r.x);
  r.y = std::max(0, r.y);
  r.width = right - r.x;
  r.height = bottom - r.y;
  if (r.IsEmpty()) return nullptr;
  std::shared_ptr<PixelBuffer> picture;
  if (connection->hasShm() && g_shm_grabber.Prepare(*connection, r.width, r.height)) {
    bool got = false;
    const bool failed = connection->Trapped(
        [&] { got = XShmGetImage(display, connection->root(), g_shm_grabber.image, r.x, r.y, AllPlanes) == True; });
    // Copied out at once, as the next grab overwrites the shared segment.
    if (got && !failed) picture = BufferFromXImage(g_shm_grabber.image);
  }
  // Reached when shared memory is missing, could not be set up, or its grab failed.
  if (!picture) {
    XImage* image = nullptr;
    connection->Trapped([&] {
      image = XGetImage(display, connection->root(), r.x, r.y, static_cast<unsigned>(r.width),
                        static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    });
    picture = BufferFromXImage(image);
    if (image) XDestroyImage(image);
  }
  // Uses the clipped corner, since that is where the picture's first pixel lies.
  if (picture && with_cursor && connection->hasXFixes()) DrawCursor(display, *picture, r.x, r.y);
  return picture;
}

std::shared_ptr<PixelBuffer> XWindowServer::ImageOfWindow(uint64_t id) {
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  if (!connection) return nullptr;
  auto lock = connection->Lock();
  Display* display = connection->display();
  const Window window = static_cast<Window>(id);
  XWindowAttributes attributes;
  bool got = false;
  if (connection->Trapped([&] { got = XGetWindowAttributes(display, window, &attributes) != 0; }) || !got) {
    return nullptr;
  }
  // A window that is not viewable has no contents to read, so hidden and minimised windows yield
  // null.
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0) return nullptr;
  XImage* image = nullptr;
  if (connection->hasComposite()) {
    // Only the root's children have pixmaps of their own: a window a window
    // manager framed is read out of its frame's.
    Window top = window;
    // Where the client's inside begins within the frame's pixmap: a frame with a 5-pixel left edge
    // and a 28-pixel title bar gives (5, 28). Both stay 0 when the window is its own top level.
    int offset_x = 0, offset_y = 0;
    connection->Trapped([&] {
      top = TopLevelWindowOf(display, connection->root(), window);
      Window child = 0;
      if (top != window) XTranslateCoordinates(display, window, top, 0, 0, &offset_x, &offset_y, &child);
    });
    Pixmap pixmap = 0;
    // The pixmap is named anew for each grab because the server allocates another one when the
    // window is resized. Xlib hands out the id without waiting for the server, so a refusal shows
    // only through the trap.
    const bool failed = connection->Trapped([&] {
      pixmap = XCompositeNameWindowPixmap(display, top);
      image = XGetImage(display, pixmap, offset_x, offset_y, static_cast<unsigned>(attributes.width),
                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    });
    if (pixmap) XFreePixmap(display, pixmap);
    if (failed && image) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  // Also the second attempt when the Composite read above failed.
  if (!image) {
    // Without Composite: what the screen shows of it.
    connection->Trapped([&] {
      image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    });
  }
  std::shared_ptr<PixelBuffer> picture = BufferFromXImage(image);
  if (image) XDestroyImage(image);
  return picture;
}

// Composes the listed windows into one picture of `bounds`. Positions come from the caller's list
// while the pixels are read now, one window after another.
std::shared_ptr<PixelBuffer> XWindowServer::ImageOfWindows(const std::vector<WindowInfo>& front_to_back,
                                                           const CaptureRect& bounds) {
  if (bounds.IsEmpty() || !XDisplayConnection::Shared()) return nullptr;
  std::shared_ptr<PixelBuffer> canvas = PixelBuffer::Create(bounds.width, bounds.height, kPixelFormat_32BGRA);
  if (!canvas) return nullptr;
  canvas->Lock(0);
  for (int row = 0; row < bounds.height; ++row) {
    uint32_t* line = reinterpret_cast<uint32_t*>(canvas->BaseAddressOfPlane(0) + row * canvas->BytesPerRowOfPlane(0));
    // Opaque black, which remains wherever no window covers the area.
    std::fill(line, line + bounds.width, 0xFF000000u);
  }
  canvas->Unlock(0);
  // Walks the list backwards so that nearer windows are painted over those behind them.
  for (auto it = front_to_back.rbegin(); it != front_to_back.rend(); ++it) {
    std::shared_ptr<PixelBuffer> picture = ImageOfWindow(it->id);
    // Root coordinates become canvas coordinates: a window at x = 300 in bounds starting at 100
    // lands on column 200. A window that gives no picture is skipped.
    if (picture) BlitBGRA(*picture, *canvas, it->bounds.x - bounds.x, it->bounds.y - bounds.y);
  }
  return canvas;
}

}  // namespace zomirel::platform::capture
