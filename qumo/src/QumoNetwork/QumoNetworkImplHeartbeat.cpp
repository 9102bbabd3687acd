// The heartbeat that keeps the room alive: the 500 ms tick with its send
// figures, the replies' RTT and loss that feed the QoS controller and the
// status values, the network quality level, the timeout that re-enters the
// room, and the switch to the low-performance mode.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <algorithm>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatus.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"

namespace zomirel {
namespace {

// Event ids of the event recorder.
constexpr uint32_t kEventHeartBeatTimeout = 5005;
constexpr uint32_t kEventLowPerformance = 4010;
constexpr int32_t kErrHeartBeatTimeout = 5005;
// Key-point local quality keys.
constexpr int32_t kQualityRtt = 40017;
constexpr int32_t kQualityUpLoss = 40019;
// Network quality of a lost connection.
constexpr uint32_t kQualityDown = 6;
// Loss statistics key of audio; video uses its stream type.
constexpr int32_t kLossKeyAudio = 1;
constexpr uint32_t kStreamBig = 2;
// CPU levels that count as overload, in percent.
constexpr uint32_t kCpuOverload = 84;
constexpr uint32_t kCpu2Overload = 66;

// Encoder status keys read per stream type, and the audio value the
// heartbeat carries.
constexpr int kStatusEncodeFps = 4001;
constexpr int kStatusConfiguredKbps = 4002;
constexpr int kStatusEncoderKind = 4005;
constexpr int kStatusAudioValue = 14015;
// Encoder kind 2 is announced as 1, every other as 2.
constexpr uint32_t kHardwareEncoderStatus = 2;

uint32_t StatusU32(int key) {
  return static_cast<uint32_t>(ZoCStatus::intValueForID(QumoNetworkImpl::kStatusId, key));
}

uint32_t StatusU32(int key, uint32_t stream_type) {
  return static_cast<uint32_t>(ZoCStatus::intValueForID(QumoNetworkImpl::kStatusId, key,
                                                        static_cast<uint16_t>(stream_type)));
}

// The frame rate is kept as a double and the cast drops its fraction, so 14.9 is sent as 14.
uint32_t EncodeFps(uint32_t stream_type) {
  return static_cast<uint32_t>(ZoCStatus::doubleValueForID(
      QumoNetworkImpl::kStatusId, kStatusEncodeFps, static_cast<uint16_t>(stream_type)));
}

}  // namespace

// Cancels the running timer first, so a second call never leaves two ticks going. The miss and
// unanswered counts start again from 0, while last_reply_ms_ keeps its value: misses are still
// measured from the last accepted reply.
void QumoNetworkImpl::StartHeartBeat() {
  CancelTimer(&heartbeat_task_);
  miss_count_ = 0;
  unanswered_ = 0;
  SetStatus(kStatusNetQuality, 1);
  // CheckRequestVideoTimeout is called next to OnHeartBeatTimer and not from inside it, so it runs
  // on each tick even when the heartbeat part returns early.
  heartbeat_task_ = PostTimer(ZOC_FROM_HERE, kHeartBeatPeriodMs, true, [](QumoNetworkImpl& self) {
    self.OnHeartBeatTimer();
    self.CheckRequestVideoTimeout();
  });
}

// The quality level is updated before the state check, so it keeps following the age of the last
// reply outside the room too. Everything after that check happens in the room only.
void QumoNetworkImpl::OnHeartBeatTimer() {
  UpdateNetworkQuality();
  if (state_ != kStateInRoom) return;
  const uint64_t now = zof_gettickcount();
  // A tick is a miss once the last accepted reply is older than kMissAfterMs. The count holds
  // consecutive misses, because onRequestHeartBeat sets it back to 0. With a limit of 8, the
  // timeout comes on the eighth such tick, about 4 s after the replies became overdue.
  if (now - last_reply_ms_ > kMissAfterMs) {
    miss_count_ += 1;
    if (miss_count_ >= miss_limit_) {
      OnHeartBeatTimeout();
      return;
    }
  }
  ReportUpLinkAsks();
  // A reply takes less than a period on any path a call runs on: each
  // heartbeat sent a tick or more ago without one was lost, or its reply was.
  if (qos_ && unanswered_ != 0) qos_->onHeartBeatsUnanswered(unanswered_);
  bool video_blocked = false;
  // The unanswered count was reported before this send and is raised only after it, so the
  // heartbeat going out now is never counted as lost. Without signaling the rest of the tick is
  // skipped as well.
  if (!SendHeartBeat(&video_blocked)) return;
  ++unanswered_;

  if (!low_perf_applied_) {
    const bool overloaded = video_blocked || StatusU32(kStatusCpu) > kCpuOverload ||
                            StatusU32(kStatusCpu2) > kCpu2Overload;
    // Only an unbroken run of overloaded ticks leads to the mode switch; one tick without overload
    // starts the count again at 0. A CPU value exactly at its threshold does not count as
    // overload.
    low_perf_count_ = overloaded ? low_perf_count_ + 1 : 0;
    if (low_perf_count_ >= kLowPerformanceTicks) LowPerformance();
  }
  const uint32_t net_type = StatusU32(kStatusNetType);
  // A type of 0 is passed over without being remembered, so going from 1 to 0 and back to 1 asks
  // for no ability change, while going from 1 to 2 does.
  if (net_type != 0 && net_type != last_net_type_) {
    last_net_type_ = net_type;
    RequestChangeAbility();
  }
  SendStatusReport(false);
  CheckSelfState();
}

// Gathers the figures of the up and down streams and sends them as one heartbeat. It returns false
// only when there is no signaling. video_blocked is only ever set to true here, so the caller must
// set it to false beforehand.
bool QumoNetworkImpl::SendHeartBeat(bool* video_blocked) {
  if (!signaling_) return false;
  std::vector<HeartBeatVideo> video;
  for (uint32_t type : {kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    std::shared_ptr<QumoUpStream> stream = UpStream(type);
    if (!stream) continue;
    HeartBeatVideo record;
    record.uint32_stream_type = type;
    record.msg_encode.uint32_codec_fps = EncodeFps(type);
    record.msg_encode.uint32_bitrate = stream->GetVideoBitrate();
    record.msg_encode.uint32_enc_mode =
        StatusU32(kStatusEncoderKind, type) == kHardwareEncoderStatus ? 1 : 2;
    // The call needs somewhere to put the total, but the heartbeat carries only the other three
    // rates.
    uint32_t total = 0;
    HeartBeatSendStat& resend = record.msg_resend;
    stream->GetVideoSendStat(&total, &resend.uint32_rate2, &resend.uint32_rate3,
                             &resend.uint32_rate4);
    video.push_back(record);
  }
  HeartBeatAudio audio;
  if (std::shared_ptr<QumoUpStream> stream = UpStream(kStreamAudio)) {
    audio.msg_encode.uint32_bitrate = stream->GetAudioBitrate();
    audio.msg_encode.uint32_param2 = StatusU32(kStatusAudioValue);
    uint32_t total = 0;
    HeartBeatSendStat& send = audio.msg_send;
    stream->GetAudioSendStat(&total, &send.uint32_rate2, &send.uint32_rate3, &send.uint32_rate4);
  }
  HeartBeatNetwork network;
  network.uint32_send_bitrate = channel_->GetSendBitrate(1, false);
  network.uint32_recv_bitrate = channel_->GetRecvBitrate(1, false);
  // Audio and video of all down streams are added into one received and expected pair, so the
  // heartbeat reports the down link as a whole.
  for (const auto& [key, entry] : DownStreams()) {
    uint32_t received = 0;
    uint32_t needed = 0;
    if (key.uint32_stream_type == kStreamAudio) {
      entry.stream->GetAudioLossStat(&received, &needed);
    } else {
      entry.stream->GetVideoLossStat(&received, &needed);
    }
    network.uint32_down_recv_pkg += received;
    network.uint32_down_expect_pkg += needed;
    // Once the low-performance mode is on, the answer would no longer be used, so the streams are
    // not asked.
    if (!low_perf_applied_ && entry.stream->IsVideoBlocked()) *video_blocked = true;
  }
  uint32_t recv_rate = receive_rate_.Rate();
  uint32_t cpu = StatusU32(kStatusCpu);
  signaling_->requestHeartBeat(video, audio, network, recv_rate, cpu);
  return true;
}

// Declares the connection lost and steps to the retry. The miss count is cleared first, so the
// next attempt does not inherit it. The quality set here lies outside the 1 to 5 that
// UpdateNetworkQuality gives, which tells a lost connection from a merely bad one.
void QumoNetworkImpl::OnHeartBeatTimeout() {
  mirel::monitor::OnlineLog(kZoLogError, "QumoNetwork: HeartBeat timeout");
  ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventHeartBeatTimeout,
                                           ZoCEventRecorder::kNoParam, ZoCEventRecorder::kNoParam,
                                           "", ZoCEventRecorder::kNoStreamType);
  miss_count_ = 0;
  if (auto listener = Listener()) listener->onConnectionLost();
  SetStatus(kStatusNetQuality, kQualityDown);
  KeyPoints()->setErrorCode(kErrHeartBeatTimeout);
  // Only a plain entry is relabelled; a reason already recorded for some other cause is kept.
  if (room_.entry_reason == kReasonEnter) room_.entry_reason = kReasonHeartBeatTimeout;
  StepToRetry(kRetryDelayMs);
  if (ping_tool_) ping_tool_->SignalTimeOut();
}

// Takes in a reply in two stages: the RTT and the reset of the miss counts apply to any accepted
// reply, the loss figures only if the reply counted packets. A rejected reply changes nothing, so
// the misses go on adding up towards the timeout.
void QumoNetworkImpl::onRequestHeartBeat(int32_t code, const std::string& /*msg*/, uint32_t rtt_ms,
                                         const ACC_C2S_Rsp_HeartBeat* reply) {
  if (reply == nullptr) {
    ZOC_LOGE("QumoNetwork: onRequestHeartBeat error para null");
    return;
  }
  if (code != 0) {
    ZOC_LOGI("QumoNetwork: onRequestHeartBeat error %d", code);
    return;
  }
  if (state_ < kStateInRoom) {
    ZOC_LOGI("QumoNetwork: onRequestHeartBeat, but statu[%d] error!!!", state_.load());
    return;
  }
  const uint64_t now = zof_gettickcount();
  last_reply_ms_ = now;
  miss_count_ = 0;
  unanswered_ = 0;
  if (services_.set_audio_rtt) services_.set_audio_rtt(rtt_ms);
  SetStatus(kStatusRtt, rtt_ms);
  KeyPoints()->setLocalQuality(kQualityRtt, rtt_ms, 0);
  rtt_ = rtt_ms;
  for (const auto& [key, entry] : DownStreams()) entry.stream->SetHeartBeatInfo(rtt_ms);

  const uint32_t expected = reply->uint32_expect_pkg;
  const uint32_t real = reply->uint32_real_pkg;
  if (expected == 0 && qos_) qos_->onIdleRtt(rtt_ms);
  // With nothing expected the loss would divide by zero, and more received than expected would
  // make it negative before the unsigned cast. In both cases up_loss_ and the loss status keep
  // their earlier values.
  if (expected == 0 || real > expected) return;

  // The percentage is cut, not rounded: 2 of 3 packets received gives 33.
  const uint32_t loss = static_cast<uint32_t>(
      (1.0f - static_cast<float>(real) / static_cast<float>(expected)) * 100.0f);
  SetStatus(kStatusUpLoss, loss);
  KeyPoints()->setLocalQuality(kQualityUpLoss, loss, 0);

  if (UpStream(kStreamAudio)) {
    const HeartBeatAudioStat& stat = reply->msg_audio_stat;
    uint32_t lost = 0;
    if (stat.expect < stat.real) {
      ZOC_LOGE("QumoNetwork: invalid AudioStatInfo, audioPkgRecv = %u audioPkgNeed = %u",
               stat.real, stat.expect);
    } else {
      lost = stat.expect - stat.real;
    }
    RecordLossStat(lost, stat.expect, stat.final_loss, kLossKeyAudio);
    // Read back after recording, since the entry may still hold a worse reply from the same
    // window. The lost, expected and final loss values shown are therefore the window's worst,
    // while fec and arq come from this reply.
    const LossStat& kept = loss_stats_[kLossKeyAudio];
    status_module_.SetStatusValue(kStatusAudioLost, static_cast<int64_t>(kept.lost));
    status_module_.SetStatusValue(kStatusAudioExpected, static_cast<int64_t>(kept.expected));
    status_module_.SetStatusValue(kStatusAudioFinalLoss, static_cast<int64_t>(kept.final_loss));
    status_module_.SetStatusValue(kStatusAudioFec, static_cast<int64_t>(stat.fec));
    status_module_.SetStatusValue(kStatusAudioArq, static_cast<int64_t>(stat.arq));
  }

  uint32_t big_loss = 0;
  for (const Video& stat : reply->rpt_msg_video_stat) {
    uint32_t lost = 0;
    if (stat.expect < stat.real) {
      ZOC_LOGE(
          "QumoNetwork: invalid VideoStatInfo, streamType = %u videoPkgNeed = %u "
          "videoPkgRecv = %u",
          stat.type, stat.expect, stat.real);
    } else {
      lost = stat.expect - stat.real;
    }
    const int32_t key = static_cast<int32_t>(stat.type);
    RecordLossStat(lost, stat.expect, stat.final_loss, key);
    const LossStat& kept = loss_stats_[key];
    const uint16_t type = static_cast<uint16_t>(stat.type);
    SetStatus(kStatusVideoLost, type, kept.lost);
    SetStatus(kStatusVideoExpected, type, kept.expected);
    SetStatus(kStatusVideoFinalLoss, type, kept.final_loss);
    SetStatus(kStatusVideoFec, type, stat.fec);
    SetStatus(kStatusVideoArq, type, stat.arq);
    ZoCStatus::setValue(static_cast<double>(stat.fps), kStatusId, kStatusVideoFps, type);
    // Stays 0 when the reply has no record of this type.
    if (stat.type == kStreamBig) big_loss = stat.final_loss;
  }

  if (qos_) {
    std::array<uint32_t, 12> figures = QosFigures();
    figures[10] = channel_->GetSendBitrate(1, true);
    figures[11] = channel_->GetSendBitrate(2, false);
    qos_->SetStrategyValue9(reply->msg_qos_value9.uint32_value);
    qos_->SetStrategyValue10(reply->msg_qos_value10.uint32_value);
    qos_->onNetworkStatus(loss, big_loss, rtt_ms, expected, now, figures);
  }
  // Kept for UpdateNetworkQuality, which reads it on the following ticks.
  up_loss_ = loss;
}

// The streams give running totals, so each tick reports the difference from the last one: totals
// of 1000 and then 1040 packets count as 40 sent.
void QumoNetworkImpl::ReportUpLinkAsks() {
  uint32_t sent = 0;
  uint32_t asked = 0;
  uint32_t runs = 0;
  for (uint32_t type : {kStreamBigVideo, kStreamSubVideo}) {
    std::shared_ptr<QumoUpStream> stream = UpStream(type);
    if (!stream) {
      // Forgetting the counts makes a stream that appears later start afresh.
      ask_counts_.erase(type);
      continue;
    }
    uint32_t s = 0;
    uint32_t a = 0;
    uint32_t r = 0;
    stream->GetVideoAskCounts(&s, &a, &r);
    AskCounts& last = ask_counts_[type];
    // A new stream counts from 0: its first tick only starts the count.
    if (last.stream.lock() == stream) {
      // Unsigned subtraction stays right when a counter wraps: from 4294967290 to 10 is 16.
      sent += s - last.sent;
      asked += a - last.asked;
      runs += r - last.runs;
    }
    last = AskCounts{stream, s, a, r};
  }
  if (qos_) qos_->onUpLinkAsks(sent, asked, runs, channel_->GetSendBitrate(1, true));
}

// Collects the up link's figures by fixed position: big and sub video are summed, the small stream
// is left out, and audio has its own places. Places without a stream stay 0, and the caller fills
// 10 and 11.
std::array<uint32_t, 12> QumoNetworkImpl::QosFigures() {
  std::array<uint32_t, 12> figures{};
  figures[0] = EncodeFps(kStreamBigVideo);
  for (uint32_t type : {kStreamBigVideo, kStreamSubVideo}) {
    std::shared_ptr<QumoUpStream> stream = UpStream(type);
    if (!stream) continue;
    // The configured rate stands in while RPS is off: the encoder then
    // holds it, and the measured rate lags the QoS decisions.
    figures[2] +=
        rps_enabled_ ? stream->GetVideoBitrate() : StatusU32(kStatusConfiguredKbps, type) * 1024u;
    uint32_t total = 0;
    uint32_t media = 0;
    uint32_t fec = 0;
    uint32_t resend = 0;
    stream->GetVideoSendStat(&total, &media, &fec, &resend);
    figures[4] += media;
    figures[5] += fec;
    figures[6] += resend;
  }
  if (std::shared_ptr<QumoUpStream> stream = UpStream(kStreamAudio)) {
    figures[3] = stream->GetAudioBitrate();
    uint32_t total = 0;
    stream->GetAudioSendStat(&total, &figures[7], &figures[8], &figures[9]);
  }
  return figures;
}

// Keeps the worst loss per key within a window. The percentage is rounded here, so 1 lost of 200
// counts as 1. With 4 percent and then 10 and 2 in one window, the 10 percent record stays.
void QumoNetworkImpl::RecordLossStat(uint32_t lost, uint32_t expected, uint32_t final_loss,
                                     int32_t key) {
  const uint32_t percent =
      expected == 0 ? 0
                    : static_cast<uint32_t>(
                          static_cast<float>(lost) * 100.0f / static_cast<float>(expected) + 0.5f);
  const uint64_t now = zof_gettickcount();
  auto found = loss_stats_.find(key);
  if (found == loss_stats_.end()) {
    loss_stats_[key] = LossStat{lost, expected, final_loss, percent, now};
    return;
  }
  LossStat& kept = found->second;
  if (now - kept.time_ms <= kLossWindowMs) {
    // The window's start time is carried over, so a worse value does not prolong the window.
    if (percent > kept.percent) kept = LossStat{lost, expected, final_loss, percent, kept.time_ms};
    return;
  }
  // The window is over: the newest figures replace the kept ones even if they are better.
  kept = LossStat{lost, expected, final_loss, percent, now};
}

void QumoNetworkImpl::UpdateNetworkQuality() {
  const uint64_t now = zof_gettickcount();
  // Half seconds since the last reply, with 100 ms added so that a tick firing slightly early
  // still reaches the next step: 900 ms gives 1000 / 500 = 2, and 2400 ms gives 5.
  const int64_t age =
      (static_cast<int64_t>(now) + 100 - static_cast<int64_t>(last_reply_ms_)) / 500;
  age_level_ = static_cast<uint32_t>(std::clamp<int64_t>(age, 1, 5));
  const uint32_t a = age_level_;
  const uint32_t loss = up_loss_;
  const uint32_t rtt = rtt_;
  uint32_t level = 1;
  // Tested from the worst level down, so the worst single figure decides: no loss and a fresh
  // reply with an RTT of 210 ms still give level 3.
  if (loss > 50 || a == 5 || rtt > 500) {
    level = 5;
  } else if (loss > 30 || a == 4 || rtt > 350) {
    level = 4;
  } else if (loss > 20 || a == 3 || rtt > 200) {
    level = 3;
  } else if (loss > 10 || a == 2 || rtt > 100) {
    level = 2;
  }
  SetStatus(kStatusNetQuality, level);
}

void QumoNetworkImpl::LowPerformance() {
  // Returns without marking the mode as applied, so the tick calls again for as long as the
  // overload lasts.
  if (!low_perf_allowed_) return;
  if (rps_support_ == 1) {
    rps_support_ = 0;
    mirel::monitor::OnlineLog(kZoLogInfo, "QumoNetwork: LowPerformance, support rps 1->0");
    RequestChangeAbility();
    const std::string status = ZoCStatus::stringValueForID(kStatusId, 10003).value_or("");
    ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventLowPerformance, 1,
                                             ZoCEventRecorder::kNoParam, status,
                                             ZoCEventRecorder::kNoStreamType);
  }
  play_config_.cpu_frame_factor = room_.performance_mode == 1 ? 0 : 3;
  ApplyPlayConfig(true);
  // Ends the overload counting in the tick and the blocked-video check in SendHeartBeat.
  low_perf_applied_ = true;
}

void QumoNetworkImpl::setHeartBeatTimeoutSec(uint32_t seconds) {
  RunOnWork(ZOC_FROM_HERE, [seconds](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: setHeartBeatTimeoutSec:%u", seconds);
    // Values outside 2 to 9 leave the earlier limit in place. The seconds become a number of
    // ticks: 5 s gives 5000 / 500 = 10 misses, counted from when a reply is overdue.
    if (seconds >= 2 && seconds <= 9) self.miss_limit_ = seconds * 1000 / kHeartBeatPeriodMs;
  });
}

}  // namespace zomirel
