// The room core's encode configuration and QoS decisions: the encoder
// configuration of each local video stream type and the audio encoder's
// limits give the QoS controller its targets, the Ability announced with
// ChangeAbility and the big stream's RPS switch; every QoS decision, local
// or pushed by the server, becomes send settings of the up streams, status
// values and listener reports.
#include <algorithm>
#include <cstdio>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/ZoVideoConfig.h"

namespace zomirel {

namespace {

// kStatusQosFps and kStatusQosSize have two writers: FlushVideoEncodeConfig sets them from the
// configuration for the small and sub streams, and ReportVideoQosStatus sets them from each QoS
// decision.
enum : int32_t {
  kStatusScene = 15001,
  kStatusQosBitrate = 15002,
  kStatusQosFps = 15003,
  kStatusQosSize = 15004,
  kStatusQosFec = 15005,
  kStatusQosRpsNearest = 15006,
  kStatusQosAudioBitrate = 15007,
  kStatusQosAudioFec = 15008,
  kStatusQosTrend = 15009,
  kStatusQosLastFec = 15010,
};

constexpr uint32_t kEventScene = 6001;
constexpr uint32_t kAudioCodec = 3;
constexpr uint32_t kAudioInterval = 20;
constexpr uint32_t kVideoEncoder = 3;
constexpr uint32_t kQosType = 300;
// Sent as a stream's bits in the Ability when the big stream is not up.
constexpr uint32_t kUnknownBits = 0xFFFFFFFF;
constexpr uint32_t kDefaultFps = 15;

// Bounds of a server QoS push. Past them a value is no link's: cut with a
// log line. The video bound keeps (fec + 100) × bitrate inside 32 bits.
constexpr uint32_t kMaxPushVideoBps = 12u * 1024u * 1024u;
constexpr uint32_t kMaxPushAudioBps = 512000;
// With this bound the largest product is (200 + 100) × 12,582,912 = 3,774,873,600, still below
// 2^32. Raising this or the video bound means redoing that sum, because onReceiveQosPush
// multiplies in 32 bits.
constexpr uint32_t kMaxPushFecPercent = 200;
constexpr uint32_t kMaxPushFps = 120;

// Oversized values are cut, not refused, so the rest of the push still applies. Zero passes
// through unchanged, and callers test for it themselves.
uint32_t PushBounded(uint32_t value, uint32_t bound, const char* what, uint32_t stream_type) {
  if (value <= bound) return value;
  ZOC_LOGW("QumoNetwork: recv qos push type[%u] %s %u out of range, cut to %u", stream_type, what,
           value, bound);
  return bound;
}

}  // namespace

// Preference 2 gives 2 while the local side decides, and 102 once qos_control_mode_ is nonzero, so
// one number carries both settings.
uint32_t QumoNetworkImpl::SceneCode() const {
  return qos_control_mode_ != 0 ? quality_preference_ + 100 : quality_preference_;
}

void QumoNetworkImpl::RaiseSceneEvent(uint32_t param2) {
  ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventScene, SceneCode(), param2, "",
                                           ZoCEventRecorder::kNoStreamType);
}

// Indexing creates a default entry when the type is absent. Elsewhere an entry's presence is read
// as "this stream has a configuration", so code that must tell the difference uses find() instead.
StreamEncodeInfo& QumoNetworkImpl::EncodeEntry(int32_t stream_type) {
  return encode_table_[stream_type];
}

// The returned 0 says nothing about what the posted work does. The lambda copies quality, so the
// caller's reference need not outlive the call.
int32_t QumoNetworkImpl::SetVideoQuality(uint32_t qos_control, const uint32_t& quality) {
  RunOnWork(ZOC_FROM_HERE, [qos_control, quality](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: SetVideoQuality QosControl:%d, quality:%d", qos_control, quality);
    if (quality == self.quality_preference_ && qos_control == self.qos_control_mode_) return;
    self.quality_preference_ = quality;
    self.qos_control_mode_ = qos_control;
    // EnableRps reads both fields set just above, so it has to come after them. It only logs a
    // warning while the big stream has no configuration.
    self.EnableRps(kStreamBigVideo);
    if (self.qos_) {
      // Any nonzero qos_control selects the server scene and the preference is then ignored for
      // the strategy; with 0 the preference itself picks it.
      self.qos_->selectQosStragy(qos_control != 0 ? kSceneServer : quality);
      self.UpdateQosTargets();
    }
    ZoCStatusStore::GetInstance().SetIntValue(kStatusId, kStatusScene, self.SceneCode());
    self.RaiseSceneEvent(self.room_.app_scene);
    self.RequestChangeAbility();
  });
  return 0;
}

int32_t QumoNetworkImpl::FlushVideoEncodeConfig(const uint32_t& stream_type,
                                                const _QumoEncodeConfigParam& config) {
  RunOnWork(ZOC_FROM_HERE, [stream_type, config](QumoNetworkImpl& self) {
    const int32_t t = static_cast<int32_t>(stream_type);
    auto found = self.encode_table_.find(t);
    // An equal configuration stops here, so a repeated call triggers no new targets, events or
    // Ability request.
    if (found != self.encode_table_.end() && found->second.config.SameEncoding(config)) return;
    ZOC_LOGI(
        "QumoNetwork: set video encode config:stream:%d br:%u minBr:%u fps:%u width:%u "
        "height:%u,codecMode:%u, enableAdjustRes:%d",
        t, config.br, config.minBr, config.fps, config.width, config.height, config.codecMode,
        config.enableAdjustRes ? 1 : 0);
    if (stream_type == kStreamBigVideo) {
      self.big_stream_adjust_res_ = config.enableAdjustRes;
      // The event carries the new codecMode as its second parameter. room_.app_scene is only
      // compared here, not updated.
      if (config.codecMode != self.room_.app_scene) self.RaiseSceneEvent(config.codecMode);
    }
    // Only config is replaced. The entry's serverRpsMode and the last reported QoS values survive
    // a reconfiguration, so an RPS mode the server pushed earlier stays in force.
    StreamEncodeInfo& entry = self.EncodeEntry(t);
    entry.config = config;
    // A floor above the target is no floor.
    if (entry.config.minBr > entry.config.br) entry.config.minBr = 0;
    // The entry must be stored first, because both calls look it up in encode_table_. For types
    // other than the big stream, EnableRps returns without effect.
    self.EnableRps(t);
    self.UpdateQosTargets();
    if (stream_type == kStreamSmallVideo || stream_type == kStreamSubVideo) {
      self.status_module_.SetStatusValue(kStatusQosFps, t, config.fps);
      // Width sits in the upper 16 bits and height in the lower: 640 × 360 becomes 41,943,400.
      // Both must stay below 65,536 to remain separable.
      self.status_module_.SetStatusValue(kStatusQosSize, t, (config.width << 16) | config.height);
    }
    self.RequestChangeAbility();
  });
  return 0;
}

int32_t QumoNetworkImpl::SetAudioEncodeConfig(const QumoAudioEncodeConfig& config) {
  RunOnWork(ZOC_FROM_HERE, [config](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: set audio encode config:br_min:%u br_max:%u", config.br_min,
             config.br_max);
    self.audio_encode_ = config;
    self.RequestChangeAbility();
    // Only the QoS controller receives br_min; the Ability announces br_max alone.
    if (self.qos_) self.qos_->setAudioEncBitrate(config.br_min, config.br_max);
  });
  return 0;
}

void QumoNetworkImpl::SetAllowSwitchToHighPerformanceMode(int allow) {
  RunOnWork(ZOC_FROM_HERE, [allow](QumoNetworkImpl& self) {
    self.low_perf_allowed_ = allow != 0;
    ZOC_LOGI("QumoNetwork: allow_switch_to_high_performanceMode_ %d", allow);
  });
}

// Each call cancels the waiting timer and starts a new one, so a burst of configuration changes
// ends in one request, kAbilityDelayMs after the last. The Ability is built when the timer fires
// and therefore holds the newest settings.
void QumoNetworkImpl::RequestChangeAbility() {
  CancelTimer(&ability_task_);
  ability_task_ = PostTimer(Location("RequestChangeAbility", __FILE__, __LINE__), kAbilityDelayMs,
                            false, [](QumoNetworkImpl& self) {
                              // Cleared before the early return, so a later RequestChangeAbility
                              // does not try to cancel a timer that has already fired.
                              self.ability_task_ = 0;
                              if (!self.signaling_ || self.state_ != kStateInRoom) {
                                // Outside the room the request is remembered rather than sent;
                                // ResumeEncodeConfig picks it up.
                                self.ability_pending_ = true;
                                return;
                              }
                              Ability ability;
                              self.BuildAbility(&ability);
                              self.signaling_->requestChangeAbility(ability, self.last_net_type_);
                              mirel::monitor::OnlineLog(kZoLogInfo,
                                                        "QumoNetwork: RequestChangeAbility",
                                                        Ability::ToString(ability).c_str());
                            });
}

void QumoNetworkImpl::ResumeEncodeConfig() {
  UpdateQosTargets();
  if (ability_pending_) {
    // Cleared before asking again. If the room is still not entered when the timer fires, the
    // callback sets the flag once more and the request is not lost.
    ability_pending_ = false;
    RequestChangeAbility();
  }
}

// Recomputes every target from the table, so it can be called after any change and in any order
// relative to other streams. A stream counts towards the bitrates only if it has both an entry and
// an up stream.
void QumoNetworkImpl::UpdateQosTargets() {
  if (!qos_) return;
  auto configured = [this](uint32_t type) -> const StreamEncodeInfo* {
    auto it = encode_table_.find(static_cast<int32_t>(type));
    if (it == encode_table_.end() || !UpStream(type)) return nullptr;
    return &it->second;
  };
  const StreamEncodeInfo* big = configured(kStreamBigVideo);
  const StreamEncodeInfo* sub = configured(kStreamSubVideo);
  const StreamEncodeInfo* small = configured(kStreamSmallVideo);
  // Configured rates are scaled by 1024 here: big 800 and sub 300 give 1,126,400. The small stream
  // is left out of the sum and handed over separately below.
  qos_->setTargetBitrate((big ? big->config.br * 1024u : 0u) + (sub ? sub->config.br * 1024u : 0u));
  // Unlike the bitrates, frame rate and resolution follow the big stream's entry even when that
  // stream is not up; the defaults apply only without an entry.
  auto big_entry = encode_table_.find(kStreamBigVideo);
  if (big_entry != encode_table_.end()) {
    qos_->setTargetFps(big_entry->second.config.fps);
    qos_->setTargetResolution(big_entry->second.config.width, big_entry->second.config.height);
  } else {
    qos_->setTargetFps(kDefaultFps);
    qos_->setTargetResolution(StreamEncodeInfo::kDefaultWidth, StreamEncodeInfo::kDefaultHeight);
  }
  // These per-stream rates stay in the configuration's unit, without the factor 1024 used for the
  // total and for the small stream.
  qos_->setStreamBitrates({{kStreamBigVideo, big ? big->config.br : 0},
                           {kStreamSubVideo, sub ? sub->config.br : 0}});
  qos_->setSmallStreamBitrate(small ? small->config.br * 1024u : 0, small ? small->config.width : 0,
                              small ? small->config.height : 0);
}

// Works out the switch afresh from the entry, the control mode and the preference. Callers must
// update those first. The listener and the QoS controller are told on every call, even when the
// result has not changed.
void QumoNetworkImpl::EnableRps(int stream_type) {
  auto it = encode_table_.find(stream_type);
  if (it == encode_table_.end()) {
    ZOC_LOGW("QumoNetwork: EnableRps recv qos push type[%d], but have not set video encode info ???",
             stream_type);
    return;
  }
  if (stream_type != static_cast<int>(kStreamBigVideo)) return;
  bool rps = false;
  // codecMode 1 or a server RPS mode of 0 forces RPS off. Otherwise a nonzero control mode turns
  // it on, and local control turns it on unless the preference is 3.
  if (it->second.config.codecMode != 1 && it->second.serverRpsMode != 0) {
    rps = qos_control_mode_ != 0 ? true : quality_preference_ != 3;
  }
  if (auto listener = Listener()) listener->onVideoConfigChanged(ZoVideoConfig{kStreamBigVideo, rps});
  if (qos_) qos_->onRpsChanged(rps);
  rps_enabled_ = rps;
}

void QumoNetworkImpl::BuildAbility(Ability* ability) const {
  // A br_max of 0 means no limit was configured, so the default is announced, in the audio limit
  // and the audio description alike.
  const uint32_t bits = audio_encode_.br_max != 0 ? audio_encode_.br_max : kDefaultAudioBits;
  ALimit alimit;
  alimit.codec = kAudioCodec;
  alimit.sample = audio_encode_.sample_rate;
  alimit.interval = kAudioInterval;
  alimit.bits = bits;
  alimit.channel = audio_encode_.channels;
  alimit.inbandfec = 0;
  ability->rpt_msg_alimit = {alimit};
  ability->msg_vlimit.rps = rps_support_;
  ability->msg_vlimit.enc = kVideoEncoder;
  ability->msg_vlimit.supportAdjustRes = big_stream_adjust_res_ ? 1 : 0;
  SpeciA& a = ability->msg_speci.msg_specia;
  a.codec = kAudioCodec;
  a.sample = audio_encode_.sample_rate;
  a.interval = kAudioInterval;
  a.bits = bits;
  a.channel = audio_encode_.channels;
  // The announced scene is one below the preference, so 3 goes out as 2, while SceneCode reports
  // the 3.
  ability->msg_speci.scene = quality_preference_ - 1;
  ability->msg_speci.qos_type = kQosType;
  const bool big_up = UpStream(kStreamBigVideo) != nullptr;
  // Emptied first so that a reused Ability does not keep streams from an earlier build.
  ability->msg_speci.rpt_msg_speciv.clear();
  for (const auto& [type, entry] : encode_table_) {
    const _QumoEncodeConfigParam& c = entry.config;
    // An entry can exist without a full configuration, so incomplete ones are not announced.
    if (c.fps == 0 || c.width == 0 || c.height == 0) continue;
    bool listed = true;
    if (type == static_cast<int32_t>(kStreamSubVideo)) listed = UpStream(kStreamSubVideo) != nullptr;
    if (type == static_cast<int32_t>(kStreamSmallVideo)) {
      listed = UpStream(kStreamSmallVideo) != nullptr;
    }
    // The big stream may be announced before it is up, provided its configuration was set through
    // the API. Sub and small streams must be up; types without a rule here are listed as they are.
    if (type == static_cast<int32_t>(kStreamBigVideo)) listed = big_up || c.setByAPI;
    if (!listed) continue;
    SpeciV v;
    v.type = static_cast<uint32_t>(type);
    // This depends on the big stream, not on the entry's own: a sub stream up on its own is listed
    // with kUnknownBits.
    v.bits = big_up ? c.br * 1024u : kUnknownBits;
    v.fps = c.fps;
    v.w = c.width;
    v.h = c.height;
    v.minBits = c.minBr * 1024u;
    ability->msg_speci.rpt_msg_speciv.push_back(v);
  }
}

// Local and pushed decisions both pass through here. The copy is adjusted in stages: the listener
// sees it after the configuration and floor steps, which run only when there is a listener, while
// the up stream and the status values see it after the performance mode step too.
void QumoNetworkImpl::onVideoQosChange(const VideoQosPara& para) {
  VideoQosPara p = para;
  if (auto listener = Listener()) {
    auto it = encode_table_.find(p.stream_type);
    if (it != encode_table_.end()) {
      const _QumoEncodeConfigParam& c = it->second.config;
      // Only the big stream, with resolution adjustment enabled and a nonzero decided width, keeps
      // the decided size. In every other case the configured size replaces it, and streams other
      // than the big one also take the configured frame rate and lose the RPS mode.
      if (!(p.stream_type == static_cast<int32_t>(kStreamBigVideo) && big_stream_adjust_res_ &&
            p.width != 0)) {
        p.width = c.width;
        p.height = c.height;
        if (p.stream_type != static_cast<int32_t>(kStreamBigVideo)) {
          p.fps = static_cast<int32_t>(c.fps);
          p.rps_nearest_mode = 0;
        }
      }
      // Example: minBr 300, bitrate 200, fec 50 and arq 102,400 make a whole of 102,400 + 307,200
      // = 409,600. The floor is 307,200, so the result is bitrate 300, fec 0 and arq 102,400.
      if (c.minBr != 0 && p.bitrate < c.minBr) {
        // Raised to the floor: FEC goes, and the retransmission budget keeps
        // only what the whole decision exceeded the floor by.
        const float whole = static_cast<float>(p.arq_max_bitrate) +
                            static_cast<float>(p.fec + 100) * static_cast<float>(p.bitrate * 1024u) /
                                100.0f;
        const uint32_t total = static_cast<uint32_t>(whole);
        const uint32_t floor = c.minBr * 1024u;
        p.bitrate = c.minBr;
        // Taking the larger of the two before subtracting keeps the unsigned result at 0 when the
        // whole decision is below the floor.
        p.arq_max_bitrate = (total > floor ? total : floor) - floor;
        p.fec = 0;
      }
    }
    listener->onVideoQosChange(p);
  }
  // In this mode the FEC share moves into the retransmission budget: bitrate 200 with fec 50 adds
  // 102,400 to arq_max_bitrate. It runs after the listener call, so the listener still gets the
  // unfolded split, and the send target below no longer contains parity.
  if (room_.performance_mode == 1) {
    const float folded = static_cast<float>(p.fec) / 100.0f * static_cast<float>(p.bitrate * 1024u) +
                         static_cast<float>(p.arq_max_bitrate);
    p.arq_max_bitrate = static_cast<uint32_t>(folded);
    p.fec = 0;
  }
  if (p.stream_type == 2 || p.stream_type == 3 || p.stream_type == 7) {
    // Without an up stream the settings are dropped, not kept for later, though the decision is
    // still reported as status.
    if (std::shared_ptr<QumoUpStream> stream = UpStream(static_cast<uint32_t>(p.stream_type))) {
      stream->SetVideoFecRatio(p.fec);
      stream->SetArqEnabled(true, true);
      stream->SetResendLimits(0, p.arq_max_bitrate, up_loss_);
      // The rate the decision has the stream send, parity included.
      const uint64_t target = static_cast<uint64_t>(p.bitrate) * 1024u * (100u + p.fec) / 100u;
      // The product is computed in 64 bits and capped to the positive range of a signed 32-bit
      // value. Bitrate 1000 with fec 50 gives 1,536,000.
      stream->SetVideoSendTarget(static_cast<uint32_t>(std::min<uint64_t>(target, 0x7FFFFFFFu)));
    }
  }
  ReportVideoQosStatus(p);
}

void QumoNetworkImpl::ReportVideoQosStatus(const VideoQosPara& p) {
  const int32_t t = p.stream_type;
  // For a type that was never configured this adds a default entry to encode_table_, which then
  // holds the last values for the next comparison.
  StreamEncodeInfo& entry = EncodeEntry(t);
  status_module_.SetStatusValue(kStatusQosBitrate, t, p.bitrate);
  // Relative to the previous report for this stream: 0 for unchanged, 1 for up, 2 for down. A move
  // from 800 to 600 yields 2.
  const uint32_t trend =
      p.bitrate == entry.lastQosBitrate ? 0 : (p.bitrate < entry.lastQosBitrate ? 2 : 1);
  status_module_.SetStatusValue(kStatusQosTrend, t, trend);
  status_module_.SetStatusValue(kStatusQosFec, t, p.fec);
  status_module_.SetStatusValue(kStatusQosLastFec, t, entry.lastQosFec);
  status_module_.SetStatusValue(kStatusQosFps, t, p.fps);
  status_module_.SetStatusValue(kStatusQosSize, t, (p.width << 16) | p.height);
  status_module_.SetStatusValue(kStatusQosRpsNearest, t, p.rps_nearest_mode);
  // Stored last, since the trend and the last FEC value above need the previous decision.
  entry.lastQosBitrate = p.bitrate;
  entry.lastQosFec = p.fec;
}

void QumoNetworkImpl::onAudioQosChange(const AudioQosPara& para) {
  if (auto listener = Listener()) listener->onAudioQosChange(para);
  if (std::shared_ptr<QumoUpStream> stream = UpStream(kStreamAudio)) {
    // The encoder follows the decision only while the room publishes audio.
    if (services_.set_audio_qos) services_.set_audio_qos(para);
    stream->SetAudioFecRatio(para.fec);
    stream->SetArqEnabled(true, true);
    // The audio budget goes in the first argument, where the video path passes 0, and the video
    // budget goes in the second.
    stream->SetResendLimits(para.arq_max_bitrate, 0, up_loss_);
  }
}

void QumoNetworkImpl::onIdrFpsChanged(uint32_t fps) {
  if (auto listener = Listener()) listener->onIdrFpsChanged(fps);
}

std::string QumoNetworkImpl::VideoQosParaToString(const VideoQosPara& p) {
  char text[320];
  // snprintf cuts the text at the buffer size and terminates it, so extreme values can shorten the
  // line but not overrun it.
  std::snprintf(text, sizeof(text),
                "VideoQosPara:  fps:%d bitrate:%u fec:%u arq_max_bitrate:%u rps_nearest_mode:%u "
                "total_bitrate:%u stream_type:%d width: %u height: %u video_gop: %d",
                p.fps, p.bitrate, p.fec, p.arq_max_bitrate, p.rps_nearest_mode, p.total_bitrate,
                p.stream_type, p.width, p.height, p.video_gop);
  return text;
}

void QumoNetworkImpl::onReceiveQosPush(int32_t code, const std::string& /*msg*/,
                                       const ACC_S2C_Req_QoS_Push* push) {
  if (code != 0) {
    ZOC_LOGE("QumoNetwork: recv qos push:%d", code);
    return;
  }
  if (push == nullptr) {
    ZOC_LOGE("QumoNetwork: recv qos push para null");
    return;
  }
  // An ordered comparison: kStateTokenReceived and every state with a higher value accept pushes,
  // so the numeric order of the states matters here.
  if (state_ < kStateTokenReceived) {
    ZOC_LOGE("QumoNetwork: recv qos push, but statu[%d] error!!!", state_.load());
    return;
  }
  QosPushAudio a = push->msg_audio_qos;
  a.uint32_bitrate = PushBounded(a.uint32_bitrate, kMaxPushAudioBps, "bitrate", kStreamAudio);
  a.uint32_fec = PushBounded(a.uint32_fec, kMaxPushFecPercent, "fec", kStreamAudio);
  a.uint32_arq_max_bitrate =
      PushBounded(a.uint32_arq_max_bitrate, kMaxPushVideoBps, "arq bitrate", kStreamAudio);
  // Bounding leaves 0 as 0, so an absent bitrate or frame length still skips the audio part. The
  // video entries below are handled regardless.
  if (a.uint32_bitrate != 0 && a.uint32_frame_len != 0 && qos_control_mode_ == 1) {
    AudioQosPara audio;
    audio.frame_len = a.uint32_frame_len;
    audio.enc_bitrate = a.uint32_bitrate;
    audio.fec = a.uint32_fec;
    audio.mode = a.uint32_param5;
    audio.arq_max_bitrate = a.uint32_arq_max_bitrate;
    onAudioQosChange(audio);
    // Recorded even when no audio up stream exists and onAudioQosChange therefore changed no send
    // settings.
    status_module_.SetStatusValue(kStatusQosAudioBitrate, a.uint32_bitrate);
    status_module_.SetStatusValue(kStatusQosAudioFec, a.uint32_fec);
  }
  // Each entry is taken by value, so cutting its fields leaves the caller's push untouched. A bad
  // entry is skipped with continue and does not stop those after it.
  for (QosPushVideo v : push->rpt_msg_video_qos) {
    const int32_t t = static_cast<int32_t>(v.uint32_stream_type);
    auto it = encode_table_.find(t);
    if (it == encode_table_.end()) {
      ZOC_LOGW("QumoNetwork: recv qos push type[%d], but have not set video encode info ???", t);
      continue;
    }
    if (it->second.serverRpsMode != v.uint32_rps) {
      const std::string line = "QumoNetwork: rps change from " +
                               std::to_string(it->second.serverRpsMode) + " to " +
                               std::to_string(v.uint32_rps) + " by server";
      mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());
      it->second.serverRpsMode = v.uint32_rps;
    }
    // Must follow the serverRpsMode update it reads. It comes before the mode and bitrate checks,
    // so the server's RPS choice counts even when its rate decision is not used.
    EnableRps(t);
    if (qos_control_mode_ != 1) continue;
    if (v.uint32_bitrate == 0) {
      ZOC_LOGW("QumoNetwork: recv qos push type[%d] bitrate 0, refused", t);
      continue;
    }
    const uint32_t type = v.uint32_stream_type;
    v.uint32_bitrate = PushBounded(v.uint32_bitrate, kMaxPushVideoBps, "bitrate", type);
    v.uint32_fec = PushBounded(v.uint32_fec, kMaxPushFecPercent, "fec", type);
    v.uint32_arq_max_bitrate =
        PushBounded(v.uint32_arq_max_bitrate, kMaxPushVideoBps, "arq bitrate", type);
    v.uint32_fps = PushBounded(v.uint32_fps, kMaxPushFps, "fps", type);
    VideoQosPara p;
    p.fps = static_cast<int32_t>(v.uint32_fps);
    // Pushed rates are in bits per second, while VideoQosPara counts in units of 1024: 1,024,000
    // becomes 1000. arq_max_bitrate stays in bits per second.
    p.bitrate = v.uint32_bitrate >> 10;
    p.fec = v.uint32_fec;
    p.arq_max_bitrate = v.uint32_arq_max_bitrate;
    p.rps_nearest_mode = v.uint32_rps_nearest_mode;
    // Fits in 32 bits only because both values were bounded above. 1,024,000 with fec 50 gives
    // 153,600,000, and so a total_bitrate of 1500.
    const uint32_t whole = (v.uint32_fec + 100) * v.uint32_bitrate;
    p.total_bitrate = static_cast<uint32_t>(static_cast<double>(whole) / 100.0 * (1.0 / 1024.0));
    p.stream_type = t;
    p.width = v.uint32_width;
    p.height = v.uint32_height;
    p.video_gop = 0;
    // Limits logging to frame rate changes. The remembered value is shared by all stream types, so
    // two streams pushed at different rates each log every time.
    if (static_cast<uint32_t>(p.fps) != last_pushed_fps_) {
      last_pushed_fps_ = static_cast<uint32_t>(p.fps);
      ZOC_LOGI("QumoNetwork: onReceiveQosPush, %s", VideoQosParaToString(p).c_str());
    }
    onVideoQosChange(p);
  }
}

void QumoNetworkImpl::onRequestChangeAbility(int32_t code, const std::string& /*msg*/,
                                             const ACC_C2S_Rsp_ChangeAbility* /*reply*/) {
  // A refused Ability is only logged; nothing here requests it again, so the next attempt comes
  // with the next configuration change.
  if (code != 0) ZOC_LOGE("QumoNetwork: onRequestChangeAbility ret:%d", code);
}

}  // namespace zomirel
