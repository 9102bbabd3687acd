// The dashboard's panel over one video view: a strip of statistics and,
// while logging is on, the member's event log below it. The panel is a child
// view of the video's view, as large as it, on top of the video; its texts
// are text panels placed inside it by `layout`.
//
// `setStatus` and `setLog` may be called on any thread: the text panels are
// given their texts on the main queue. Everything else is main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/qumo/QumoDashBoardLog.h"
#include "platform/gl/TextPanel.h"
#include "platform/gl/View.h"
#include "qumo/QumoCloudDef.h"

namespace zomirel::api {

class QumoDashBoardLayoutView : public std::enable_shared_from_this<QumoDashBoardLayoutView> {
 public:
  static constexpr double kStatusHeight = 100;
  static constexpr double kLogGap = 2;
  static constexpr platform::TextPanel::Color kTextColor{1.0, 64.0 / 255, 129.0 / 255, 1.0};

  // A panel as large as `frame` (width and height in device pixels, scale
  // as the parent's), not yet placed in any view.
  static std::shared_ptr<QumoDashBoardLayoutView> initWithFrame(int width_px, int height_px, double scale,
                                                                bool logEnabled);
  ~QumoDashBoardLayoutView();
  QumoDashBoardLayoutView(const QumoDashBoardLayoutView&) = delete;
  QumoDashBoardLayoutView& operator=(const QumoDashBoardLayoutView&) = delete;

  // On top of the parent's other children, as large as the parent.
  void addToSuperview(const std::shared_ptr<platform::View>& parent);
  void removeFromSuperview();
  const std::shared_ptr<platform::View>& view() const { return view_; }

  void setStatus(const std::string& status);
  std::string status() const;
  // The panel shows the log as it grows; the same log again does nothing.
  void setLog(std::shared_ptr<QumoDashBoardLog> log);
  std::shared_ptr<QumoDashBoardLog> log() const;
  void setLogEnabled(bool enabled);
  bool logEnabled() const { return log_view_ != nullptr; }
  void setMargin(const QumoEdgeInsets& margin);
  QumoEdgeInsets margin() const { return margin_; }
  // Follows the parent's size, then places the text panels.
  void layout();

  const platform::TextPanel* statusView() const { return status_view_.get(); }
  const platform::TextPanel* logView() const { return log_view_.get(); }

 private:
  QumoDashBoardLayoutView(std::shared_ptr<platform::View> view, bool logEnabled);
  std::unique_ptr<platform::TextPanel> createTextView();
  // Main queue: hands the texts that changed to the text panels.
  void scheduleRefresh();
  void refreshTexts();
  // Lays the panel out again whenever the parent's size changes.
  void followParent(const std::shared_ptr<platform::View>& parent);
  void stopFollowingParent();

  const std::shared_ptr<platform::View> view_;
  std::unique_ptr<platform::TextPanel> status_view_;
  std::unique_ptr<platform::TextPanel> log_view_;
  QumoEdgeInsets margin_;
  uint64_t parent_observer_ = 0;

  mutable std::mutex text_mutex_;
  std::string status_;
  std::shared_ptr<QumoDashBoardLog> log_;
  std::atomic<bool> refresh_pending_{false};
  // What the text panels show, main thread only.
  std::string shown_status_;
  const QumoDashBoardLog* shown_log_ = nullptr;
  uint64_t shown_log_version_ = 0;
};

}  // namespace zomirel::api
