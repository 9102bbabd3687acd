/*
 * Lays a statistics text and an optional event log over a video view. Texts and geometry take
 * separate paths. setStatus and setLog store their value under text_mutex_ and post one refresh,
 * and refreshTexts hands the main-thread text panels only what changed. addToSuperview subscribes
 * to the parent's frame changes, which lead back to layout. Posted work and the observer hold the
 * panel weakly, so it must be owned by a shared_ptr.
 */
#include "api/qumo/QumoDashBoardLayoutView.h"

#include <algorithm>
#include <cmath>

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadIdentity.h"

namespace zomirel::api {

std::shared_ptr<QumoDashBoardLayoutView> QumoDashBoardLayoutView::initWithFrame(int width_px, int height_px,
                                                                                double scale, bool logEnabled) {
  auto view = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, width_px, height_px, scale);
  return std::shared_ptr<QumoDashBoardLayoutView>(new QumoDashBoardLayoutView(std::move(view), logEnabled));
}

QumoDashBoardLayoutView::QumoDashBoardLayoutView(std::shared_ptr<platform::View> view, bool logEnabled)
    : view_(std::move(view)) {
  status_view_ = createTextView();
  if (logEnabled) log_view_ = createTextView();
}

QumoDashBoardLayoutView::~QumoDashBoardLayoutView() { stopFollowingParent(); }

std::unique_ptr<platform::TextPanel> QumoDashBoardLayoutView::createTextView() {
  auto panel = platform::TextPanel::Create(view_);
  panel->SetTextColor(kTextColor);
  return panel;
}

void QumoDashBoardLayoutView::addToSuperview(const std::shared_ptr<platform::View>& parent) {
  if (!parent) return;
  // A repeated call with the same parent keeps the subscription and only raises the panel and lays
  // it out again.
  if (view_->superview() != parent) followParent(parent);
  parent->AddSubview(view_, platform::View::Place::kAbove);
  layout();
}

void QumoDashBoardLayoutView::removeFromSuperview() {
  stopFollowingParent();
  view_->RemoveFromSuperview();
}

void QumoDashBoardLayoutView::followParent(const std::shared_ptr<platform::View>& parent) {
  stopFollowingParent();
  std::weak_ptr<QumoDashBoardLayoutView> weak = weak_from_this();
  // Used only to compare addresses and never dereferenced, so the observer doesn't keep the parent
  // alive.
  const platform::View* watched = parent.get();
  parent_observer_ = platform::NotificationCenter::Default().AddObserver(
      platform::kViewGlobalFrameDidChangeNotification, [weak, watched](const platform::Notification& notification) {
        // The pointer form of any_cast gives null for another type instead of throwing, so foreign
        // notifications are ignored.
        const auto* sender = std::any_cast<const platform::View*>(&notification.object);
        if (sender == nullptr || *sender != watched) return;
        auto relayout = [weak] {
          if (auto self = weak.lock()) self->layout();
        };
        if (platform::IsMainThread()) {
          relayout();
        } else {
          platform::DispatchQueue::MainQueue()->Async(relayout);
        }
      });
}

void QumoDashBoardLayoutView::stopFollowingParent() {
  if (parent_observer_ == 0) return;
  platform::NotificationCenter::Default().RemoveObserver(parent_observer_);
  parent_observer_ = 0;
}

void QumoDashBoardLayoutView::setStatus(const std::string& status) {
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    if (status == status_) return;
    status_ = status;
  }
  scheduleRefresh();
}

std::string QumoDashBoardLayoutView::status() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return status_;
}

void QumoDashBoardLayoutView::setLog(std::shared_ptr<QumoDashBoardLog> log) {
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    // The same log has grown: the view still has to catch up with it.
    log_ = std::move(log);
  }
  scheduleRefresh();
}

std::shared_ptr<QumoDashBoardLog> QumoDashBoardLayoutView::log() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return log_;
}

void QumoDashBoardLayoutView::scheduleRefresh() {
  // Appends arrive faster than a person reads; one pending refresh joins
  // the log once for all of them.
  if (refresh_pending_.exchange(true)) return;
  std::weak_ptr<QumoDashBoardLayoutView> weak = weak_from_this();
  platform::DispatchQueue::MainQueue()->Async([weak] {
    if (auto self = weak.lock()) self->refreshTexts();
  });
}

void QumoDashBoardLayoutView::refreshTexts() {
  // Cleared before the texts are read: a value stored after the copy then posts a refresh of its
  // own. Cleared afterwards, that value could stay unshown.
  refresh_pending_.store(false);
  std::string status;
  std::shared_ptr<QumoDashBoardLog> log;
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    status = status_;
    log = log_;
  }
  if (status != shown_status_) {
    shown_status_ = status;
    status_view_->SetText(status);
  }
  if (!log_view_) return;
  // Read before the text. If a line is appended in between, the newer text is shown under the
  // older version, and the next refresh just sets it again; the other order could miss that line.
  const uint64_t version = log ? log->version() : 0;
  // Both are compared, since a different log may happen to have the same version.
  if (log.get() == shown_log_ && version == shown_log_version_) return;
  shown_log_ = log.get();
  shown_log_version_ = version;
  log_view_->SetText(log ? log->text() : std::string());
}

void QumoDashBoardLayoutView::setLogEnabled(bool enabled) {
  if (enabled == logEnabled()) return;
  if (!enabled) {
    log_view_.reset();
    return;
  }
  log_view_ = createTextView();
  shown_log_ = nullptr;
  shown_log_version_ = 0;
  // Filled directly, because the text may not have changed since the last refresh and nothing else
  // would bring it into the new view.
  if (auto log = this->log()) {
    shown_log_ = log.get();
    shown_log_version_ = log->version();
    log_view_->SetText(log->text());
  }
  layout();
}

void QumoDashBoardLayoutView::setMargin(const QumoEdgeInsets& margin) {
  margin_ = margin;
  layout();
}

void QumoDashBoardLayoutView::layout() {
  // Sizes are in device pixels here; the division by scale below gives the units used for margins
  // and text frames.
  if (auto parent = view_->superview()) view_->SetSize(parent->width(), parent->height());
  const double width = view_->width() / view_->scale();
  const double height = view_->height() / view_->scale();

  platform::TextPanel::Rect area{0, 0, width, height};
  const QumoEdgeInsets& m = margin_;
  if (!(m == QumoEdgeInsets{})) {
    double top = m.top;
    double left = m.left;
    double bottom = m.bottom;
    double right = m.right;
    // Insets all below 1 are fractions of the panel. In 400 x 800, top 0.5 with left and right
    // 0.25 gives 400, 100 and 100, so the area is {100, 0, 200, 400}. A single inset of 1 or more
    // makes all four plain lengths.
    if (top < 1.0 && left < 1.0 && bottom < 1.0 && right < 1.0) {
      top *= height;
      bottom *= height;
      left *= width;
      right *= width;
    }
    const double x0 = std::floor(left);
    // y counts from the bottom edge, so the bottom inset sets the origin.
    const double y0 = std::floor(bottom);
    const double x1 = std::ceil(width - right);
    const double y1 = std::ceil(height - top);
    area = {x0, y0, x1 - x0, y1 - y0};
  }

  if (!log_view_) {
    status_view_->SetFrame(area);
    status_view_->ScrollTo(0, 0);
    return;
  }
  // The strip takes at most a third of the panel: at height 240 it gets 80, and without margins
  // the log gets 240 - 80 - 2 = 158 below it.
  const double status_height = std::min(kStatusHeight, height / 3);
  status_view_->SetFrame({area.x, area.y + area.height - status_height, area.width, status_height});
  log_view_->SetFrame({area.x, area.y, area.width, area.height - status_height - kLogGap});
}

}  // namespace zomirel::api
