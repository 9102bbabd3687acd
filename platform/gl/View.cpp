/*
 * Keeps a tree of views with their pixel size and scale, and announces changes through the
 * notification centre. Each view's own mutex guards its size, scale and destroyed flag, while one
 * shared mutex guards all parent and child links. Notifications are posted after the locks are
 * released, so observers may query the view. Parents own their children; children refer back
 * weakly.
 */
#include "platform/gl/View.h"

#include <algorithm>
#include <any>

#include "platform/NotificationCenter.h"

namespace zomirel::platform {

namespace {
// One lock for every parent-child link, so moving a child between parents
// never takes two view locks in opposite orders.
std::mutex& HierarchyMutex() {
  static std::mutex mutex;
  return mutex;
}

void PostViewNotification(const char* name, const View* view) {
  Notification notification;
  notification.name = name;
  // Stored as const View*, the exact type that observers must ask any_cast for.
  notification.object = view;
  NotificationCenter::Default().Post(notification);
}
}  // namespace

std::shared_ptr<View> View::CreateWindow(uint64_t x11_window, int width_px, int height_px, double scale) {
  return std::shared_ptr<View>(new View(Kind::kWindow, x11_window, width_px, height_px, scale));
}

std::shared_ptr<View> View::CreateOffscreen(Kind kind, int width_px, int height_px, double scale) {
  // A window view needs a native handle, which this call has no way to receive.
  if (kind == Kind::kWindow) return nullptr;
  return std::shared_ptr<View>(new View(kind, 0, width_px, height_px, scale));
}

View::View(Kind kind, uint64_t native_window, int width_px, int height_px, double scale)
    : kind_(kind),
      native_window_(native_window),
      width_(std::max(width_px, 0)),
      height_(std::max(height_px, 0)),
      scale_(scale > 0 ? scale : 1.0) {}

View::~View() = default;

int View::width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int View::height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

double View::scale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scale_;
}

bool View::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

void View::SetSize(int width_px, int height_px) {
  // Clamped before the comparison, so asking for -5 on a view already 0 wide is no change and
  // posts nothing.
  width_px = std::max(width_px, 0);
  height_px = std::max(height_px, 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || (width_ == width_px && height_ == height_px)) return;
    width_ = width_px;
    height_ = height_px;
  }
  // Posted unlocked: an observer that reads width() during the post would lock the same
  // non-recursive mutex again.
  PostViewNotification(kViewGlobalFrameDidChangeNotification, this);
}

void View::SetScale(double scale) {
  // Written as a negation so that NaN is replaced by 1.0 as well.
  if (!(scale > 0)) scale = 1.0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || scale_ == scale) return;
    scale_ = scale;
  }
  PostViewNotification(kViewDidChangeBackingPropertiesNotification, this);
}

void View::Destroy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    // Set before anything else happens, so a repeated or nested call returns early and later size
    // or scale changes are ignored.
    destroyed_ = true;
  }
  // Walks a copy, since each child removes itself from the real list. The copy also keeps a child
  // alive until its own Destroy has finished, and no hierarchy lock is held that the child would
  // need.
  for (const auto& child : subviews()) child->Destroy();
  RemoveFromSuperview();
  PostViewNotification(kViewWillBeDestroyedNotification, this);
}

// The caller must hold the hierarchy lock; superview() would take it again and deadlock. A view
// does not count as its own ancestor.
bool View::IsAncestorOf(const View* view) const {
  for (std::shared_ptr<View> p = view->superview_.lock(); p; p = p->superview_.lock()) {
    if (p.get() == this) return true;
  }
  return false;
}

bool View::AddSubview(const std::shared_ptr<View>& child, Place place, const std::shared_ptr<View>& sibling) {
  if (!child || child.get() == this) return false;
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  // Prevents cycles: if A holds B, adding A to B finds A above B and refuses.
  if (child->IsAncestorOf(this)) return false;
  // Checked before the child leaves its old parent, so a refused call changes nothing.
  if (sibling && (sibling == child || std::find(subviews_.begin(), subviews_.end(), sibling) == subviews_.end())) {
    return false;
  }
  if (std::shared_ptr<View> old = child->superview_.lock()) {
    auto& list = old->subviews_;
    list.erase(std::remove(list.begin(), list.end(), child), list.end());
  }
  // The position is looked up after the removal, which may have shifted this same list. With [a,
  // b, c], placing a above c first leaves [b, c], then inserts at index 2 to give [b, c, a].
  // Without a sibling, kBelow means the front and kAbove the end.
  auto at = subviews_.end();
  if (sibling) {
    at = std::find(subviews_.begin(), subviews_.end(), sibling);
    if (place == Place::kAbove) ++at;
  } else if (place == Place::kBelow) {
    at = subviews_.begin();
  }
  subviews_.insert(at, child);
  child->superview_ = weak_from_this();
  return true;
}

void View::RemoveFromSuperview() {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  // The strong reference keeps the parent, and so the list being edited, alive until the erase is
  // done.
  std::shared_ptr<View> parent = superview_.lock();
  superview_.reset();
  if (!parent) return;
  auto& list = parent->subviews_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const std::shared_ptr<View>& v) { return v.get() == this; }),
             list.end());
}

std::vector<std::shared_ptr<View>> View::subviews() const {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  return subviews_;
}

std::shared_ptr<View> View::superview() const {
  std::lock_guard<std::mutex> lock(HierarchyMutex());
  return superview_.lock();
}

// Copies later size changes only; the surface is not resized at the time of the call. The observer
// holds both views weakly, so registering it extends neither one's life. The returned value is the
// one AddObserver gives.
uint64_t FollowContainerSize(const std::shared_ptr<View>& container, const std::shared_ptr<View>& surface) {
  std::weak_ptr<View> weakContainer = container;
  std::weak_ptr<View> weakSurface = surface;
  return NotificationCenter::Default().AddObserver(
      kViewGlobalFrameDidChangeNotification, [weakContainer, weakSurface](const Notification& note) {
        auto source = weakContainer.lock();
        auto child = weakSurface.lock();
        const View* const* sender = std::any_cast<const View*>(&note.object);
        // The observer is registered by name alone, so it must pick out the container's changes
        // from those of other views, including the one its own SetSize posts for the surface.
        if (!source || !child || sender == nullptr || *sender != source.get()) return;
        child->SetSize(source->width(), source->height());
      });
}

}  // namespace zomirel::platform
