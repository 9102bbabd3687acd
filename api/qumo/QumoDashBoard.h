// The engine's debug overlay. While the application has it on, every video
// view the engine renders into (the local preview and each remote member's
// view) carries a panel: live statistics of that stream, read from the
// process-wide status store once per status-collection cycle, and at level 2
// the scrolling event log of that member.
//
// The engine tells the dashboard which view belongs to whom, feeds it event
// lines and asks it to refresh. Calls come from the engine queue and the
// main thread; whatever touches views runs on the main thread, so appends
// and `updateStatus` may run on any thread. Event logs outlive hiding and
// `stop`; they go with `delLocal` and `delRemote`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/qumo/QumoDashBoardLayoutView.h"
#include "api/qumo/QumoDashBoardLog.h"
#include "api/qumo/QumoEngine.h"
#include "basic/thread/ZoCMutex.h"
#include "platform/gl/View.h"

namespace zomirel::api {

class QumoDashBoard : public ZoIDashboardLog, public std::enable_shared_from_this<QumoDashBoard> {
 public:
  // The id the local member's statistics are filed under.
  static constexpr const char* kLocalStatusId = "18446744073709551615";

  // CPU load of this process and of the machine, in whole percent.
  struct CpuLoad {
    int64_t app = 0;
    int64_t sys = 0;
  };
  using CpuSource = std::function<CpuLoad()>;

  // The local log starts with "mirel sdk version: <sdkVersion>".
  static std::shared_ptr<QumoDashBoard> Create(const std::string& sdkVersion);
  ~QumoDashBoard() override;
  QumoDashBoard(const QumoDashBoard&) = delete;
  QumoDashBoard& operator=(const QumoDashBoard&) = delete;

  void setUserId(const std::string& userId);
  std::string userId() const;
  // The panel comes at the next showDebugView.
  void addLocalWithParentView(const std::shared_ptr<platform::View>& view);
  // Forgets the local log and the preview; the panel goes on the main thread.
  void delLocal();
  // Either of view and tinyId may be missing; shows the panel at once when
  // the overlay is on.
  void addRemote(const std::string& userId, const std::shared_ptr<platform::View>& view,
                 const std::optional<std::string>& tinyId);
  void setRemote(const std::string& userId, uint32_t streamType);
  // Forgets everything of the member, except for the sub stream (7), which
  // leaves it in place.
  void delRemote(const std::string& userId, uint32_t streamType);

  void appendLocalLog(const std::string& text) override;
  void appendRemoteLog(const std::optional<std::string>& userId, const std::string& text) override;

  // Statistics texts of the local panel and of every member that has an
  // event log, from the status store.
  void updateStatus();
  // 0 hides, 1 shows statistics, 2 statistics and event logs.
  void showDebugView(int64_t level);
  int64_t debugType() const;
  void setDebugViewMargin(const std::string& userId, const QumoEdgeInsets& margin);
  // Removes every panel and forgets views, ids, margins and stream types.
  void stop();

  bool enableRPS() const;
  void setEnableRPS(bool enable);
  std::shared_ptr<platform::View> localPreviewContainView() const;
  void setLocalPreviewContainView(const std::shared_ptr<platform::View>& view);

  // The panels as they stand, for the engine's own checks and for tests.
  std::shared_ptr<QumoDashBoardLayoutView> localDashboard() const;
  std::shared_ptr<QumoDashBoardLayoutView> remoteDashboard(const std::string& userId) const;
  // The event log texts; nullopt when there is none.
  std::optional<std::string> localLogMsg() const;
  std::optional<std::string> remoteLogMsg(const std::string& userId) const;

  // The statistics texts as updateStatus writes them.
  std::string localStatusText() const;
  std::string remoteStatusText(const std::string& statusId, uint32_t streamType, const std::string& userId) const;
  void setCpuSource(CpuSource source);

  // At once on the main thread, else posted to the main queue holding the
  // dashboard weakly.
  void runInMainThread(std::function<void(QumoDashBoard&)> block);

 private:
  explicit QumoDashBoard(const std::string& sdkVersion);
  // Main thread, under the lock.
  void showPanelsLocked(int64_t level);
  void hidePanelsLocked();
  QumoEdgeInsets marginLocked(const std::string& userId) const;
  CpuLoad cpuLoad() const;

  mutable ZoCMutex data_mutex_{false};
  std::string user_id_;
  std::atomic<int64_t> debug_type_{0};
  std::atomic<bool> enable_rps_{true};
  std::weak_ptr<platform::View> local_preview_contain_view_;
  std::shared_ptr<QumoDashBoardLayoutView> local_dashboard_;
  std::shared_ptr<QumoDashBoardLog> local_log_msg_;
  std::map<std::string, std::weak_ptr<platform::View>> preview_contain_view_dic_;
  std::map<std::string, std::shared_ptr<QumoDashBoardLayoutView>> remote_dashboard_dict_;
  std::map<std::string, std::shared_ptr<QumoDashBoardLog>> log_msg_dic_;
  std::map<std::string, QumoEdgeInsets> margin_dic_;
  std::map<std::string, std::string> user_id_dic_;
  std::map<std::string, uint32_t> user_stream_type_dic_;
  CpuSource cpu_source_;
};

}  // namespace zomirel::api
