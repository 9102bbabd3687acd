/*
 * Starts and stops the core's threads and UDP channel, sets up and clears a session on them, and
 * moves work between threads. The constructor brings up what lasts for the core's life; Init then
 * clears the previous session and fills the members in a task on the work thread. RunOnWork and
 * PostTimer wrap their bodies so that these run with a live core or not at all. Signaling packets
 * go from the channel callback to the work thread, where the client takes them. Uninit leaves
 * threads and channel running, so another Init may follow, while Shutdown is final because closed_
 * stays set.
 */
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <condition_variable>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatus.h"
#include "basic/utils/ZoCLogUploader.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_pb.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/statistics/QumoDataReportManager.h"

namespace zomirel {

// No shared pointer owns the core yet, so shared_from_this and RunOnWork cannot work in here.
// Whatever needs the core as its listener, such as the channel, is therefore connected in Init.
QumoNetworkImpl::QumoNetworkImpl(uint32_t terminal_type, uint32_t sdk_version,
                                 QumoNetworkServices services)
    : terminal_type_(terminal_type),
      sdk_version_(sdk_version),
      services_(std::move(services)),
      app_ids_(PlayConfigAppIds::FromServiceConfig()) {
  // The values the core writes straight to the store (quality, RTT, loss)
  // are kept for the core's whole life; its status module records under the
  // same id only while an up stream exists.
  ZoCStatus::startRecord(kStatusId);
  work_looper_ = std::make_shared<IOLooper>("QumoWorkThread", false);
  net_looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
  up_looper_ = std::make_shared<IOLooper>("QumoUpThread", false);

  // A factory that was not supplied leaves its pointer null, so later uses must test it, as Init
  // does with transcoding_.
  if (services_.make_speed_test) speed_test_ = services_.make_speed_test(net_looper_);
  if (services_.make_ping_tool) ping_tool_ = services_.make_ping_tool();
  if (services_.make_mix_template) mix_template_ = services_.make_mix_template();

  work_looper_->Start();
  up_looper_->Start();
  net_looper_->Start();

  channel_ = std::make_shared<QumoUDPChannel>(net_looper_, false);
  channel_->Start();

  if (services_.make_transcoding) transcoding_ = services_.make_transcoding();

  LogUploader()->tryUploadLog();
  QumoEnv::PrepareDNS();
  if (services_.audio_statistics) {
    QumoDataReportManager::GetInstance().SetAudioStatisticsSource(services_.audio_statistics);
  }
  QumoDataReportManager::GetInstance().start();
}

QumoNetworkImpl::~QumoNetworkImpl() {
  Shutdown();
  QumoDataReportManager::GetInstance().stop();
  ZoCStatus::stopRecord(kStatusId);
}

void QumoNetworkImpl::Shutdown() {
  // The owner's call comes first and the destructor's second; the exchange lets the teardown run
  // once.
  if (closed_.exchange(true)) return;
  // The speed test's socket lives on the network thread, which ends only
  // once every socket on it is gone; the facade that could start another
  // test is gone already. Stopped now, let go once the work thread (whose
  // leave-room stops it too) has ended.
  if (std::shared_ptr<QumoSpeedTest> speed_test = speed_test_) speed_test->Stop();
  // The client goes on the thread it runs on, after the tasks queued before;
  // stopping the work looper runs them all and joins it. A timer still
  // waiting would hold the looper until it fires, so the core's own go now.
  auto release = [this] {
    CancelRoomTimers();
    CancelTimer(&status_task_);
    CancelTimer(&keep_alive_task_);
    CancelTimer(&signal_task_);
    signaling_.reset();
    ReleaseUpStreams();
    ClearDownStreams(false);
  };
  if (work_looper_->IsCurrentThread()) {
    release();
  } else {
    // Posted straight to the looper because closed_ is already set and RunOnWork would skip the
    // body. In the destructor a weak pointer could not be locked either. The bare this stays valid
    // since Stop below runs the task and joins the thread before Shutdown goes on.
    work_looper_->PostTask(ZOC_FROM_HERE, release);
  }
  work_looper_->Stop();
  speed_test_.reset();
  signaling_.reset();
  // The channel works on the network looper, so it is closed before that thread is stopped and
  // joined.
  channel_->Close();
  net_looper_->Stop();
  // Streams the network thread made after the work thread let go.
  ClearDownStreams(false);
  ReleaseUpStreams();
  up_looper_->Stop();
  transcoding_.reset();
  if (ping_tool_) ping_tool_->Stop();
  // Nothing of this run numbers under its key any more.
  token_store_.Release();
}

ZoCKeyPointReportModule* QumoNetworkImpl::KeyPoints() const {
  return services_.key_points != nullptr ? services_.key_points
                                         : ZoCKeyPointReportModule::getInstance();
}

ZoCLogUploader* QumoNetworkImpl::LogUploader() const {
  return services_.log_uploader != nullptr ? services_.log_uploader : ZoCLogUploader::GetInstance();
}

// On the work thread the body runs inside the call; elsewhere the call returns before it has run.
// closed_ is read when the task runs, not when it is queued, so a body queued before Shutdown can
// still be skipped. A caller that waits for its body must allow for that.
void QumoNetworkImpl::RunOnWork(const Location& location,
                                std::function<void(QumoNetworkImpl&)> body) {
  std::weak_ptr<QumoNetworkImpl> weak = weak_from_this();
  auto task = [weak, body = std::move(body)] {
    std::shared_ptr<QumoNetworkImpl> self = weak.lock();
    if (self && !self->closed_.load()) body(*self);
  };
  work_looper_->RunOrPostTask(location, std::move(task));
}

uint32_t QumoNetworkImpl::PostTimer(const Location& location, uint32_t period_ms, bool repeat,
                                    std::function<void(QumoNetworkImpl&)> body) {
  std::weak_ptr<QumoNetworkImpl> weak = weak_from_this();
  auto task = [weak, body = std::move(body)] {
    std::shared_ptr<QumoNetworkImpl> self = weak.lock();
    if (!self || self->closed_.load()) {
      // With the core gone or closed, the timer id kept in it is out of reach, so a repeating task
      // ends itself through the looper it is running on. Otherwise it would keep firing for
      // nothing.
      if (std::shared_ptr<IOLooper> looper = IOLooperManager::GetCurrent()) {
        looper->CancelCurrentPeriodTask();
      }
      return;
    }
    body(*self);
  };
  const int32_t id = work_looper_->PostPeriodTask(location, static_cast<int32_t>(period_ms),
                                                  std::move(task), repeat);
  // Any id that is not positive becomes 0, the value CancelTimer takes as no timer.
  return id > 0 ? static_cast<uint32_t>(id) : 0;
}

// Takes the address of the id so that it can be zeroed: cancelling twice, or cancelling a timer
// that was not started, does nothing.
void QumoNetworkImpl::CancelTimer(uint32_t* id) {
  if (*id != 0) work_looper_->CancelPeriodTask(static_cast<int32_t>(*id));
  *id = 0;
}

void QumoNetworkImpl::EndKeyPoint(int32_t key, int32_t code) {
  if (IsReentry()) return;
  KeyPoints()->tagKeyPointEnd(key, code);
}

// ---------------------------------------------------------------------------
// Init and Uninit

int32_t QumoNetworkImpl::Init(std::weak_ptr<QumoNetworkListener> listener,
                              const NetworkInitParam& param) {
  // Queued ahead of the init task below, so the old session is cleared first. This also releases
  // the token store's lock, which TakeKeptToken takes again.
  Uninit();
  ZOC_LOGI("QumoNetwork: Init");
  // Set on the caller's thread, possibly before the init task has run. Packets arriving in between
  // find no signaling client and are dropped in OnRecvPb.
  channel_->SetListener(std::weak_ptr<QumoUDPChannelListener>(shared_from_this()));
  RunOnWork(ZOC_FROM_HERE, [listener, param](QumoNetworkImpl& self) {
    self.listener_ = listener;
    std::weak_ptr<QumoNetworkImpl> weak = self.weak_from_this();
    // The sinks hold the core weakly, so an encoder that keeps one does not keep the core alive.
    self.video_sink_ =
        std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(weak, &QumoNetworkImpl::onVideoEnc);
    self.audio_sink_ = std::make_shared<ZoWeakMemberCallback<EncodedAudioPacket>>(
        weak, &QumoNetworkImpl::onAudioEnc);
    if (self.transcoding_)
      self.transcoding_->SetSDKInfo(param.sdkAppId, param.userId, param.userSig);
    self.LogUploader()->setSDKInfo(static_cast<int32_t>(param.sdkAppId), param.userId);

    self.signaling_ =
        QumoSignaling::Create(self.work_looper_, self.net_looper_, self.channel_,
                              std::weak_ptr<QumoSignalingListener>(self.shared_from_this()));
    self.signaling_->setKeyPointModule(self.KeyPoints());
    self.MakeUserListManager();

    const TokenRecord token = self.TakeKeptToken(param);
    self.last_token_ = token;
    self.user_id_ = param.userId;
    self.user_sig_ = param.userSig;
    ZOC_LOGI("QumoNetwork: init sdkappid:%u, usr:%s last token size %u", param.sdkAppId,
             Text(param.userId), static_cast<uint32_t>(param.lastToken.size()));
    self.state_ = kStateIdle;

    QumoLoginInfo login{param.sdkAppId, param.userId, param.userSig};
    ClientInfo client;
    client.uint32_terminal_type = self.terminal_type_;
    client.uint32_sdk_version = self.sdk_version_;
    client.uint32_param3 = 3;
    client.uint32_param4 = 1;
    self.signaling_->Init(login, client, token,
                          std::weak_ptr<QumoMsgChannelListener>(self.shared_from_this()));
    self.StartStatusCollection();

    self.sdk_app_id_ = param.sdkAppId;
    self.play_config_.sdk_app_id = param.sdkAppId;
    self.play_config_.terminal_type = self.terminal_type_;
    self.ApplyPlayConfig(true);
  });
  // Off the work thread this returns before the task has run, so 0 says nothing about its outcome.
  return 0;
}

void QumoNetworkImpl::Uninit() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: Unint");
    self.role_change_pending_ = 0;
    self.role_change_ms_ = 0;
    self.CleanAllInfo();
    self.reentry_flag_ = true;
    self.CancelTimer(&self.status_task_);
    self.CancelTimer(&self.signal_task_);
    self.signal_key_.clear();
    // What this run reserved is on disk: another run may take the record.
    self.token_store_.Release();
    // With the lock released another run may replace the record, so this run no longer knows which
    // key is on disk.
    self.stored_key_.clear();
    self.tiny_id_ = 0;
    self.identifier_.clear();
    // Null on the first Init, when nothing has been made yet. Init makes both sinks together, so
    // this test covers the audio sink too. They are unregistered while they still exist.
    if (self.video_sink_) {
      for (uint32_t type : {kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo, kStreamAudio}) {
        self.RegisterEncodeSink(type, false);
      }
    }
    self.video_sink_.reset();
    self.audio_sink_.reset();
    if (self.signaling_) {
      self.signaling_->Uninit();
      self.signaling_.reset();
    }
    if (self.user_list_) {
      self.user_list_->clear();
      self.user_list_->stop();
      self.user_list_.reset();
    }
    ZOC_LOGI("QumoNetwork: Uninit statu[%d->%d] ", self.state_.load(), kStateIdle);
    self.state_ = kStateIdle;
  });
}

// ---------------------------------------------------------------------------
// Channel callbacks

void QumoNetworkImpl::OnStatus(uint32_t status, uint32_t reason) {
  if (status == 2) ZOC_LOGE("QumoNetwork: udp channel status UnConnect error:%d!!!", reason);
}

void QumoNetworkImpl::OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                               uint64_t receive_ms) {
  ZoCopyOnWriteBuffer copy(frame.cdata(), frame.size());
  // The task outlives this call, so it carries its own buffer. receive_ms goes along so that the
  // client gets the arrival time, not the time the task happens to run.
  work_looper_->PostTask(ZOC_FROM_HERE, [weak = weak_from_this(), copy, from, receive_ms] {
    std::shared_ptr<QumoNetworkImpl> self = weak.lock();
    if (self && !self->closed_.load() && self->signaling_) {
      self->signaling_->OnRecvPacket(copy, from, receive_ms);
    }
  });
}

// Logs the first unknown packet, then at most one per 5000 ms. After a log at tick 10000, a packet
// at 14999 is skipped and one at 15000 is logged. The separate first flag matters when the tick
// count is still small: at tick 1200 the difference from the initial 0 would suppress the first
// log.
void QumoNetworkImpl::OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) {
  const uint64_t now = zof_gettickcount();
  uint64_t last = last_unknown_log_ms_.load();
  const bool first = !unknown_logged_.exchange(true);
  if (!first && now - last < kUnknownPacketLogIntervalMs) return;
  // When several calls pass the interval test together, only the one that swaps the time logs.
  if (!first && !last_unknown_log_ms_.compare_exchange_strong(last, now)) return;
  if (first) last_unknown_log_ms_.store(now);
  ZOC_LOGE("QumoNetwork: recv unknown udp packet");
}

// ---------------------------------------------------------------------------
// Quit on termination

void QumoNetworkImpl::requestQuitRoom(uint32_t reason) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool sent = false;
  };
  // Shared between caller and task, because the wait may time out while the task is still queued
  // and will touch this state later.
  auto done = std::make_shared<Done>();
  RunOnWork(ZOC_FROM_HERE, [reason, done](QumoNetworkImpl& self) {
    mirel::monitor::OnlineLog(kZoLogInfo, "requestQuitRoom");
    if (self.signaling_)
      self.signaling_->requestQuitRoom(kQuitRetries, kQuitRetryIntervalMs, reason);
    std::lock_guard<std::mutex> lock(done->mutex);
    // Set even without a signaling client, so the caller does not wait for a request that will not
    // be sent.
    done->sent = true;
    done->cv.notify_all();
  });
  // RunOnWork has already run the body here; waiting would only block the work thread.
  if (work_looper_->IsCurrentThread()) return;
  std::unique_lock<std::mutex> lock(done->mutex);
  // The predicate covers a task that finished before the wait began. If the core was closed first,
  // the body is skipped and the call waits the full 500 ms before the warning.
  if (!done->cv.wait_for(lock, kQuitWait, [&] { return done->sent; })) {
    ZOC_LOGW("QumoNetwork: requestQuitRoom not sent within %lld ms",
             static_cast<long long>(kQuitWait.count()));
  }
}

}  // namespace zomirel
