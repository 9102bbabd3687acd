/*
 * Builds debug panels over video views and fills them with statistics and event logs. Views, ids
 * and stream types are only recorded until showDebugView creates the panels on the main thread;
 * updateStatus and the append methods then give them text. data_mutex_ guards the maps and
 * pointers, while the level and the RPS switch are atomics. Statistics texts are made outside the
 * lock, and panels dropped by delLocal, delRemote or stop are moved out under it and detached
 * afterwards. updateStatus takes its members from log_msg_dic_, so a remote panel gets statistics
 * only after a first event was logged for that member.
 */
#include "api/qumo/QumoDashBoard.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "platform/ThreadIdentity.h"

// A macro rather than a function, so that __LINE__ and __FUNCTION__ name the place of the call.
#define QUMO_DASHBOARD_LOG(level, ...) \
  zof_logger_print((level), "QumoDashBoard", __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zomirel::api {

namespace {

std::string DashboardFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a string of that size. A
// format error or an empty result gives an empty string.
std::string DashboardFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // second pass.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  // The extra byte is for the terminator, which lands in the string's own null slot. "%d%%" with
  // 42 measures 3, so the string holds 3 characters and 4 bytes are written.
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

// Reads of the status store for one id.
class DashboardStatusReader {
 public:
  // Keeps a reference, not a copy: the id must be a named string that outlives the reader, as in
  // both status text methods. A temporary would leave id_ dangling.
  explicit DashboardStatusReader(const std::string& id) : id_(id) {}
  long long Int(uint32_t key, uint32_t key2 = 0) const {
    return static_cast<long long>(
        ZoCStatusStore::GetInstance().GetIntValue(id_.c_str(), ZoCStatusStore::MakeKey(key, key2)));
  }
  // The cast cuts the fraction off instead of rounding, so 14.9 is shown as 14.
  long long Double(uint32_t key, uint32_t key2 = 0) const {
    return static_cast<long long>(
        ZoCStatusStore::GetInstance().GetDoubleValue(id_.c_str(), ZoCStatusStore::MakeKey(key, key2)));
  }
  std::string Text(uint32_t key, uint32_t key2 = 0) const {
    return ZoCStatusStore::GetInstance().GetStringValue(id_.c_str(), ZoCStatusStore::MakeKey(key, key2));
  }
  // Width in the upper bits, height in the low 16.
  long long Width(uint32_t key, uint32_t key2) const { return Int(key, key2) >> 16; }
  // Both sides come from one packed value: 41943400 is 640 * 65536 + 360, so Width gives 640 and
  // Height gives 360.
  long long Height(uint32_t key, uint32_t key2) const { return Int(key, key2) & 0xFFFF; }

 private:
  const std::string& id_;
};

const char* QosDirection(long long value) {
  switch (value) {
    case 0:
      return "HOLD";
    case 1:
      return "UP";
    case 2:
      return "DOWN";
    default:
      return "ERR";
  }
}

const char* StreamLabel(uint32_t streamType) {
  switch (streamType) {
    case 2:
      return "B";
    case 3:
      return "S";
    case 7:
      return "Sub";
    case 1:
      return "A";
    default:
      return "u";
  }
}

constexpr uint32_t kDashboardSubStream = 7;

// Panels travel with the work, so they leave their views even when the
// dashboard is gone by the time the main queue runs.
void RemoveDashboardPanelsOnMain(std::vector<std::shared_ptr<QumoDashBoardLayoutView>> panels) {
  if (panels.empty()) return;
  // The lambda owns the panels, which keeps them alive until they have left their views, whether
  // it runs here or later on the main queue.
  auto remove = [panels = std::move(panels)] {
    for (const auto& panel : panels) panel->removeFromSuperview();
  };
  if (platform::IsMainThread()) {
    remove();
  } else {
    platform::DispatchQueue::MainQueue()->Async(std::move(remove));
  }
}

}  // namespace

std::shared_ptr<QumoDashBoard> QumoDashBoard::Create(const std::string& sdkVersion) {
  // The constructor is private, so std::make_shared can't reach it. Shared ownership is required,
  // because runInMainThread relies on weak_from_this.
  return std::shared_ptr<QumoDashBoard>(new QumoDashBoard(sdkVersion));
}

QumoDashBoard::QumoDashBoard(const std::string& sdkVersion)
    : local_log_msg_(std::make_shared<QumoDashBoardLog>("mirel sdk version: " + sdkVersion)) {}

QumoDashBoard::~QumoDashBoard() = default;

// A block may run after the caller has returned, so it must capture by value, and it is dropped
// silently if the dashboard is gone by then. On the main thread it runs before this call returns,
// so callers must not hold data_mutex_ when the block locks it.
void QumoDashBoard::runInMainThread(std::function<void(QumoDashBoard&)> block) {
  if (!block) return;
  if (platform::IsMainThread()) {
    block(*this);
    return;
  }
  std::weak_ptr<QumoDashBoard> weak = weak_from_this();
  platform::DispatchQueue::MainQueue()->Async([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void QumoDashBoard::setUserId(const std::string& userId) {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  user_id_ = userId;
}

std::string QumoDashBoard::userId() const {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  return user_id_;
}

// Held weakly: the dashboard doesn't keep the preview alive, and showPanelsLocked skips the local
// panel once the view is gone.
void QumoDashBoard::addLocalWithParentView(const std::shared_ptr<platform::View>& view) {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  local_preview_contain_view_ = view;
}

void QumoDashBoard::delLocal() {
  std::shared_ptr<QumoDashBoardLayoutView> old;
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    local_log_msg_.reset();
    local_preview_contain_view_.reset();
    // The panel is only taken out here. Its view is touched after the lock is released, and on the
    // main thread.
    old = std::move(local_dashboard_);
  }
  if (old) RemoveDashboardPanelsOnMain({std::move(old)});
}

void QumoDashBoard::addRemote(const std::string& userId, const std::shared_ptr<platform::View>& view,
                              const std::optional<std::string>& tinyId) {
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    // A missing argument keeps the value from an earlier call, so the view and the id can arrive
    // in separate calls.
    if (view) preview_contain_view_dic_[userId] = view;
    if (tinyId) user_id_dic_[userId] = *tinyId;
  }
  // Repeats the current level so that a new view gets its panel. The lock is released first
  // because on the main thread the block runs inside this call and takes it again.
  showDebugView(debug_type_.load());
}

void QumoDashBoard::setRemote(const std::string& userId, uint32_t streamType) {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  user_stream_type_dic_[userId] = streamType;
}

void QumoDashBoard::delRemote(const std::string& userId, uint32_t streamType) {
  // The maps hold one entry per member, not per stream, so ending the sub stream must not wipe
  // what the member's other stream still uses.
  if (streamType == kDashboardSubStream) return;
  std::shared_ptr<QumoDashBoardLayoutView> panel;
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    margin_dic_.erase(userId);
    log_msg_dic_.erase(userId);
    user_stream_type_dic_.erase(userId);
    preview_contain_view_dic_.erase(userId);
    user_id_dic_.erase(userId);
    auto it = remote_dashboard_dict_.find(userId);
    if (it != remote_dashboard_dict_.end()) {
      panel = std::move(it->second);
      remote_dashboard_dict_.erase(it);
    }
  }
  if (panel) RemoveDashboardPanelsOnMain({std::move(panel)});
}

void QumoDashBoard::appendLocalLog(const std::string& text) {
  QUMO_DASHBOARD_LOG(kZoLogError, "event:%s", text.c_str());
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  // After delLocal the log starts again with this text alone.
  if (!local_log_msg_) local_log_msg_ = std::make_shared<QumoDashBoardLog>();
  local_log_msg_->append(text);
  // Passed on even though it is the same object as before: the call is what schedules the refresh
  // that picks up the new line.
  if (local_dashboard_) local_dashboard_->setLog(local_log_msg_);
}

void QumoDashBoard::appendRemoteLog(const std::optional<std::string>& userId, const std::string& text) {
  QUMO_DASHBOARD_LOG(kZoLogError, "event:%s", text.c_str());
  // Without a user there is no log to file the text under, so it goes to the logger alone.
  if (!userId) return;
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  // Creating this entry also puts the member on the list that updateStatus walks.
  auto& log = log_msg_dic_[*userId];
  if (!log) log = std::make_shared<QumoDashBoardLog>();
  log->append(text);
  auto panel = remote_dashboard_dict_.find(*userId);
  if (panel != remote_dashboard_dict_.end()) panel->second->setLog(log);
}

QumoDashBoard::CpuLoad QumoDashBoard::cpuLoad() const {
  CpuSource source;
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    // Copied so that the source runs without the lock; it may be slow or call back into the
    // dashboard.
    source = cpu_source_;
  }
  if (source) return source();
  // The system figures are scaled by 100 and cut to whole percent: 0.375 becomes 37.
  return {static_cast<int64_t>(ZoCSystemUtil::getAppCpuUsage() * 100),
          static_cast<int64_t>(ZoCSystemUtil::getSysCpuUsage() * 100)};
}

void QumoDashBoard::setCpuSource(CpuSource source) {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  cpu_source_ = std::move(source);
}

// Takes no lock of its own, but userId and cpuLoad each do, so it must be called without
// data_mutex_ held.
std::string QumoDashBoard::localStatusText() const {
  const std::string id(kLocalStatusId);
  const DashboardStatusReader s(id);
  const CpuLoad cpu = cpuLoad();
  const std::string user = userId();
  // The RPS switch decides which entry of the store supplies the first bitrate figure in the BIT
  // line.
  const long long bitrate = enable_rps_.load() ? s.Int(13002, 2) : s.Int(4002, 2);
  // The arguments must stay in the order of the placeholders. The format attribute checks their
  // types, but two swapped numbers would pass unnoticed. The temporary behind s.Text lives until
  // the whole call ends, so its c_str stays valid.
  return DashboardFormat(
      "LOCAL:(%s)  RTT: %lldms\nSEND: %lldkbps  LOSS: %lld-%lld-%lld-%lld|%lld-%lld-%lld-%lld|%lld%%\n"
      "BIT: %lld|%lld|%lldkbps  RES: %lldx%lld  FPS: %lld-%lld\nFEC: %lld%%|%lld%%  ARQ: %lld|%lldkbps RPS: %lld\n"
      "CPU: %lld%%|%lld%%  QOS: %s|%lldkbps|%lld-%lld\nSVR: %s",
      user.c_str(), s.Int(12002), s.Int(12001), s.Int(13011, 2), s.Int(13012, 2), s.Int(13013, 2),
      s.Int(13010, 2), s.Int(14011), s.Int(14012), s.Int(14013), s.Int(14010), s.Int(12003), bitrate,
      s.Int(13002, 3), s.Int(14002), s.Width(4003, 2), s.Height(4003, 2), s.Double(4001, 2), s.Double(13014, 2),
      s.Int(13004, 2), s.Int(14006), s.Int(13008, 2), s.Int(14008), s.Int(13007, 2),
      static_cast<long long>(cpu.app), static_cast<long long>(cpu.sys), QosDirection(s.Int(15009, 2)),
      s.Int(15002, 2), s.Int(15010, 2), s.Int(15005, 2), s.Text(10001).c_str());
}

std::string QumoDashBoard::remoteStatusText(const std::string& statusId, uint32_t streamType,
                                            const std::string& userId) const {
  const std::string local_id(kLocalStatusId);
  // The RTT is read from the local entry; the other store values in this text come from the
  // member's own entry.
  const DashboardStatusReader local(local_id);
  const DashboardStatusReader s(statusId);
  // Only the low 16 bits select the stream in the store keys, so 0x10002 reads the entries of type
  // 2. Values read without t use a second key of 0.
  const uint32_t t = streamType & 0xFFFF;
  const CpuLoad cpu = cpuLoad();
  return DashboardFormat(
      "REMOTE:(%s)%s  RTT: %lldms\nRECV: %lldkbps  LOSS: %lld-%lld-%lld%%|%lld-%lld-%lld%%|%lld%%\n"
      "BIT: %lld|%lldkbps  RES: %lldx%lld  FPS: %lld-%lld\n"
      "FEC: %lld-%lld-%lld%%|%lld-%lld-%lld%%    ARQ: %lld-%lld|%lld-%lld\n"
      "CPU: %lld%%|%lld%%   RPS: %lld   LFR: %lld   DERR: %lld\n"
      "JIT: %lld,%lld|%lld,%lld|%lld  p2pDelay:%lld  ADROP: %lld\nQUALITY: %lld   LEN: %lld",
      userId.c_str(), StreamLabel(streamType), local.Int(12002), s.Int(18001) + s.Int(17001, t), s.Int(17010, t),
      s.Int(17005, t), s.Int(17011, t), s.Int(18013), s.Int(18007), s.Int(18014), s.Int(16002), s.Int(17002, t),
      s.Int(18002), s.Width(5003, t), s.Height(5003, t), s.Double(6002, t), s.Double(17003, t), s.Int(17007, t),
      s.Int(17005, t), s.Int(17006, t), s.Int(18009), s.Int(18007), s.Int(18008), s.Int(17009, t), s.Int(17008, t),
      s.Int(18012), s.Int(18010), static_cast<long long>(cpu.app), static_cast<long long>(cpu.sys),
      s.Int(17012, t), s.Int(17013, t), s.Int(17014, t), s.Int(2007), s.Int(6104, t), s.Int(6105, t),
      s.Int(6106, t), s.Int(2021), s.Int(18042), s.Int(18015), s.Int(18023), s.Int(18016));
}

void QumoDashBoard::updateStatus() {
  // Made before the lock is taken, because localStatusText locks data_mutex_ itself.
  const std::string local = localStatusText();
  struct Remote {
    std::string userId;
    std::string statusId;
    uint32_t streamType = 0;
  };
  // A copy taken under the lock: appends on other threads may add members
  // while the texts are made.
  std::vector<Remote> remotes;
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    if (local_dashboard_) local_dashboard_->setStatus(local);
    for (const auto& [userId, log] : log_msg_dic_) {
      // Type 0 stands until setRemote has named one; StreamLabel then shows "u".
      Remote remote{userId, "", 0};
      if (auto id = user_id_dic_.find(userId); id != user_id_dic_.end()) remote.statusId = id->second;
      if (auto type = user_stream_type_dic_.find(userId); type != user_stream_type_dic_.end()) {
        remote.streamType = type->second;
      }
      remotes.push_back(std::move(remote));
    }
  }
  for (const auto& remote : remotes) {
    const std::string text = remoteStatusText(remote.statusId, remote.streamType, remote.userId);
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    // Looked up again because the lock was released while the text was made, and the panel may
    // have been removed or replaced meanwhile.
    if (auto panel = remote_dashboard_dict_.find(remote.userId); panel != remote_dashboard_dict_.end()) {
      panel->second->setStatus(text);
    }
  }
}

void QumoDashBoard::showDebugView(int64_t level) {
  // Stored before the block runs, so an addRemote from another thread already repeats the new
  // level. The block uses its own copy of the level, not the stored one.
  debug_type_.store(level);
  runInMainThread([level](QumoDashBoard& self) {
    std::lock_guard<ZoCMutex> lock(self.data_mutex_);
    if (level >= 1) {
      self.showPanelsLocked(level);
    } else {
      self.hidePanelsLocked();
    }
  });
}

int64_t QumoDashBoard::debugType() const { return debug_type_.load(); }

QumoEdgeInsets QumoDashBoard::marginLocked(const std::string& userId) const {
  auto it = margin_dic_.find(userId);
  return it == margin_dic_.end() ? QumoEdgeInsets{} : it->second;
}

void QumoDashBoard::showPanelsLocked(int64_t level) {
  // Only exactly 2 turns the logs on; 1 or 3 shows statistics alone.
  const bool log_enabled = level == 2;
  // The panel comes in by reference, so one created here is stored straight into local_dashboard_
  // or the map. An existing panel is reused and keeps its texts.
  auto show = [&](const std::shared_ptr<platform::View>& container, std::shared_ptr<QumoDashBoardLayoutView>& panel,
                  const std::string& marginKey, const std::shared_ptr<QumoDashBoardLog>& log) {
    if (!panel) {
      panel = QumoDashBoardLayoutView::initWithFrame(container->width(), container->height(), container->scale(),
                                                     log_enabled);
      // Stored margins are applied only at creation; setDebugViewMargin passes later changes to a
      // living panel itself.
      panel->setMargin(marginLocked(marginKey));
    }
    // Repeated on every show: it brings the panel back on top and moves it when addRemote has
    // supplied another view.
    panel->addToSuperview(container);
    panel->setLogEnabled(log_enabled);
    if (log) panel->setLog(log);
  };
  if (auto container = local_preview_contain_view_.lock()) {
    show(container, local_dashboard_, user_id_, local_log_msg_);
  }
  for (const auto& [userId, weakView] : preview_contain_view_dic_) {
    auto container = weakView.lock();
    if (!container) continue;
    std::shared_ptr<QumoDashBoardLog> log;
    if (auto it = log_msg_dic_.find(userId); it != log_msg_dic_.end()) log = it->second;
    // The index operator adds an empty entry for a new member, which show fills at once. It comes
    // after the container check, so no null panel stays in the map.
    show(container, remote_dashboard_dict_[userId], userId, log);
  }
}

void QumoDashBoard::hidePanelsLocked() {
  // The logs live in the dashboard's own maps, not in the panels, so
  // dropping the panels keeps them for the next show.
  if (local_dashboard_) local_dashboard_->removeFromSuperview();
  local_dashboard_.reset();
  for (const auto& [userId, panel] : remote_dashboard_dict_) panel->removeFromSuperview();
  remote_dashboard_dict_.clear();
}

void QumoDashBoard::setDebugViewMargin(const std::string& userId, const QumoEdgeInsets& margin) {
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    // Kept as well as applied, so that a panel created later, even after a hide, starts with this
    // margin.
    margin_dic_[userId] = margin;
  }
  runInMainThread([userId, margin](QumoDashBoard& self) {
    std::lock_guard<ZoCMutex> lock(self.data_mutex_);
    // The local panel's margin is filed under the local user id, so setUserId decides which margin
    // it gets.
    if (userId == self.user_id_) {
      if (self.local_dashboard_) self.local_dashboard_->setMargin(margin);
      return;
    }
    if (auto it = self.remote_dashboard_dict_.find(userId); it != self.remote_dashboard_dict_.end()) {
      it->second->setMargin(margin);
    }
  });
}

void QumoDashBoard::stop() {
  std::vector<std::shared_ptr<QumoDashBoardLayoutView>> panels;
  {
    std::lock_guard<ZoCMutex> lock(data_mutex_);
    if (local_dashboard_) panels.push_back(std::move(local_dashboard_));
    for (auto& [userId, panel] : remote_dashboard_dict_) panels.push_back(std::move(panel));
    // The loop leaves null pointers behind, so the map must be emptied under the same lock;
    // updateStatus calls through its entries without a null check.
    remote_dashboard_dict_.clear();
    user_id_dic_.clear();
    margin_dic_.clear();
    preview_contain_view_dic_.clear();
    user_stream_type_dic_.clear();
  }
  // The engine stops the dashboard as it lets go of it.
  RemoveDashboardPanelsOnMain(std::move(panels));
}

bool QumoDashBoard::enableRPS() const { return enable_rps_.load(); }
void QumoDashBoard::setEnableRPS(bool enable) { enable_rps_.store(enable); }

std::shared_ptr<platform::View> QumoDashBoard::localPreviewContainView() const {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  // Gives null when no view was set or the view has since been destroyed.
  return local_preview_contain_view_.lock();
}

void QumoDashBoard::setLocalPreviewContainView(const std::shared_ptr<platform::View>& view) {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  local_preview_contain_view_ = view;
}

std::shared_ptr<QumoDashBoardLayoutView> QumoDashBoard::localDashboard() const {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  return local_dashboard_;
}

std::shared_ptr<QumoDashBoardLayoutView> QumoDashBoard::remoteDashboard(const std::string& userId) const {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  auto it = remote_dashboard_dict_.find(userId);
  return it == remote_dashboard_dict_.end() ? nullptr : it->second;
}

std::optional<std::string> QumoDashBoard::localLogMsg() const {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  if (!local_log_msg_) return std::nullopt;
  return local_log_msg_->text();
}

std::optional<std::string> QumoDashBoard::remoteLogMsg(const std::string& userId) const {
  std::lock_guard<ZoCMutex> lock(data_mutex_);
  auto it = log_msg_dic_.find(userId);
  if (it == log_msg_dic_.end()) return std::nullopt;
  return it->second->text();
}

}  // namespace zomirel::api
