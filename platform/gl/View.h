// The surface a render view draws into. In the application it is an X11
// window that the windowing glue made (its id, its size in device pixels and
// its scale); in tests it is an off-screen pbuffer or framebuffer object of
// the same size. Size, scale and destruction are announced through the
// default notification centre with the view as the notification's object
// (a `const View*`), as the platform's views do.
//
// Views can hold children, each placed above or below a sibling; the order
// is the stacking order, bottom first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zomirel::platform {

// Posted after the size in device pixels changed.
inline constexpr char kViewGlobalFrameDidChangeNotification[] = "ViewGlobalFrameDidChangeNotification";
// Posted after the scale (device pixels per point) changed.
inline constexpr char kViewDidChangeBackingPropertiesNotification[] = "ViewDidChangeBackingPropertiesNotification";
// Posted once, when the view is destroyed or its window goes away.
inline constexpr char kViewWillBeDestroyedNotification[] = "ViewWillBeDestroyedNotification";

class View;

// Gives `surface` the size of `container` whenever the container's size
// changes, for as long as both live. Returns the notification observer's
// token (0 when none could be added); removing the observer from the
// default notification centre ends it.
uint64_t FollowContainerSize(const std::shared_ptr<View>& container, const std::shared_ptr<View>& surface);

class View : public std::enable_shared_from_this<View> {
 public:
  enum class Kind {
    kWindow,       // an X11 window of the application
    kPbuffer,      // off-screen: an EGL pbuffer of the view's size
    kFramebuffer,  // off-screen: a framebuffer object in the drawing context
  };
  enum class Place { kAbove, kBelow };

  // Sizes below 0 count as 0; a scale that is not positive counts as 1.
  static std::shared_ptr<View> CreateWindow(uint64_t x11_window, int width_px, int height_px, double scale);
  static std::shared_ptr<View> CreateOffscreen(Kind kind, int width_px, int height_px, double scale = 1.0);

  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Kind kind() const { return kind_; }
  uint64_t native_window() const { return native_window_; }
  int width() const;
  int height() const;
  double scale() const;
  bool destroyed() const;

  // Each posts its notification when something changed, on the caller's
  // thread, after the new value is in place.
  void SetSize(int width_px, int height_px);
  void SetScale(double scale);
  // Later calls do nothing. Children are destroyed with their parent.
  void Destroy();

  // Places `child` directly above or below `sibling` (null: at the top or
  // bottom). False when the sibling is not a child of this view, the child
  // is this view or one of its ancestors; a child that has a parent leaves it
  // first.
  bool AddSubview(const std::shared_ptr<View>& child, Place place, const std::shared_ptr<View>& sibling = nullptr);
  void RemoveFromSuperview();
  std::vector<std::shared_ptr<View>> subviews() const;  // bottom first
  std::shared_ptr<View> superview() const;

 private:
  View(Kind kind, uint64_t native_window, int width_px, int height_px, double scale);
  bool IsAncestorOf(const View* view) const;

  const Kind kind_;
  const uint64_t native_window_;
  mutable std::mutex mutex_;
  int width_ = 0;
  int height_ = 0;
  double scale_ = 1.0;
  bool destroyed_ = false;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
};

}  // namespace zomirel::platform
