// Once a second while in a room: the machine's load and reachability into
// the status store and the key-point report, the members' render load, the
// custom capture rate and the dashboard. A network that comes back makes the
// core enter the room again.
#include <algorithm>
#include <cmath>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

// Serves as the timer's period and as the shortest span over which the custom capture rate is
// worked out.
constexpr int64_t kCollectIntervalMs = 1000;
// The global queue of default priority.
constexpr int kCollectQueuePriority = 0;
constexpr int32_t kKeyCustomCaptureFps = 1001;
constexpr int32_t kCustomCaptureStream = 2;
constexpr int32_t kKeyAppCpu = 11001;
constexpr int32_t kKeySysCpu = 11002;
constexpr int32_t kKeyAppMemory = 11003;
constexpr int32_t kKeyNetworkType = 11006;
constexpr uint32_t kReenterDelayMs = 100;
constexpr uint32_t kEventNetworkSwitch = 1003;
constexpr int32_t kLocalQualityNetworkType = 40039;
constexpr uint32_t kStatusEventNoParam = 0xFFFFFFFFu;

// Turns a fraction into whole percent by truncation, so 0.256 becomes 25. A reading that is NaN or
// infinite becomes 0, since converting it to an integer is undefined.
int64_t LoadPercent(float fraction) {
  const float percent = fraction * 100.0f;
  return std::isfinite(percent) ? static_cast<int64_t>(percent) : 0;
}

}  // namespace

// A call while collecting changes nothing, which keeps the engine to one timer. The start delay is
// 0, so the first sample comes at once and not after a second.
void QumoEngine::startCollectStatus() {
  if (is_collecting_) return;
  status_timer_ = platform::DispatchTimer::Create(platform::DispatchQueue::GetGlobalQueue(kCollectQueuePriority));
  // The engine owns the timer, so a strong pointer in the timer's handler would keep the engine
  // alive in a cycle.
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  status_timer_->Start(0, kCollectIntervalMs, 0, [weak] {
    if (auto engine = weak.lock()) {
      // The handler runs on a global queue and only passes the work on. The sample reads the
      // room's members and engine state, so it goes through asyncRun.
      engine->asyncRun([](QumoEngine& self) { self.collectStatus(); });
    }
  });
  is_collecting_ = true;
}

void QumoEngine::stopCollectStatus() {
  if (!is_collecting_) return;
  status_timer_->Cancel();
  is_collecting_ = false;
}

// The dashboard comes last, after this sample's values have been stored.
void QumoEngine::collectStatus() {
  collectDeviceInfo();
  for (const auto& user : room_info_.allUsers()) {
    if (auto render = user->render()) render->updateLoadInfo();
  }
  collectCustomCaptureFps();
  if (dash_board_) dash_board_->updateStatus();
}

void QumoEngine::collectDeviceInfo() {
  const int32_t network = ZoCSystemUtil::getNetworkType();
  const int64_t sysCpu = LoadPercent(ZoCSystemUtil::getSysCpuUsage());
  const int64_t appCpu = LoadPercent(ZoCSystemUtil::getAppCpuUsage());
  const float memoryMb = ZoCSystemUtil::getAppMemoryUsage();
  // Megabytes become whole kilobytes: 50.5 is stored as 51712.
  const int64_t memoryKb = std::isfinite(memoryMb) ? static_cast<int64_t>(memoryMb * 1024) : 0;
  self_status_module_->SetStatusValue(kKeyNetworkType, static_cast<int64_t>(network));
  self_status_module_->SetStatusValue(kKeyAppCpu, appCpu);
  self_status_module_->SetStatusValue(kKeySysCpu, sysCpu);
  self_status_module_->SetStatusValue(kKeyAppMemory, memoryKb);

  // A type of 1 or more means reachable, and a negative net_type_ means not yet known. Going from
  // 0 to 1 or from 1 to 2 enters the room again, while going from unknown to 1 or from 1 to 0 is
  // only recorded.
  if (network != net_type_) {
    // Reachable again after a known state: the room's connection is stale.
    if (network >= 1 && net_type_ >= 0 && network_) {
      network_->ReenterRoom(kReenterDelayMs);
      resetFeelingBlockReport();
    }
    ZoCEventRecorder::GetInstance().AddEvent(kLocalUserId, kEventNetworkSwitch, static_cast<uint32_t>(network),
                                             kStatusEventNoParam, "", 0);
    const std::string line =
        StringFormat("network switch from:%d to %d. self:%p", net_type_, network, static_cast<void*>(this));
    mirel::monitor::OnlineLog(2, line.c_str(), "1:wifi/2:4G/3:3G/4:2G/5:Cable");
    // Assigned after the log line, which still needs the old type.
    net_type_ = network;
    if (auto* report = ZoCKeyPointReportModule::getInstance()) {
      report->setLocalQuality(kLocalQualityNetworkType, static_cast<uint32_t>(network), 0);
    }
  }
  if (auto* report = ZoCKeyPointReportModule::getInstance()) {
    // A negative load is raised to 0 first, because -1 cast to uint32_t would report 4294967295.
    report->setCpuUsage(static_cast<uint32_t>(std::max<int64_t>(appCpu, 0)),
                        static_cast<uint32_t>(std::max<int64_t>(sysCpu, 0)));
    report->sendCacheReport();
  }
}

void QumoEngine::collectCustomCaptureFps() {
  if (!enable_custom_video_capture_) return;
  const uint64_t now = zof_gettickcount();
  const uint64_t elapsed = now - last_capture_calculate_ts_;
  // Returning early leaves both baselines alone, so the frames counted so far go into the next
  // result. It also keeps the divisor below from being 0. With 30 new frames in 1200 ms the rate
  // is 25.
  if (elapsed < static_cast<uint64_t>(kCollectIntervalMs)) return;
  const uint64_t count = capture_frame_count_.load(std::memory_order_relaxed);
  const double fps = static_cast<double>(count - last_capture_frame_count_) * 1000.0 / static_cast<double>(elapsed);
  last_capture_frame_count_ = count;
  last_capture_calculate_ts_ = now;
  self_status_module_->SetStatusValue(kKeyCustomCaptureFps, kCustomCaptureStream, fps);
}

}  // namespace zomirel::api
