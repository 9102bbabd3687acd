// The room core's cloud requests: mixing several members into one output
// stream (by the access server's MCU commands, or by the web transcoding
// client when the room's entry did not offer them), relaying the local
// stream to a CDN address, and publishing it under a stream id. Requests
// made before the room is entered are remembered and sent after the entry.
#include <functional>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

namespace zomirel {

namespace {

// Recorded through KeyPoints() when a mix layout or a stream id is rejected before anything is
// sent. The listener gets kErrMixFailed or kErrStartPublishingFailed for the same event.
constexpr int32_t kKeyErrorMix = -4004;
constexpr int32_t kKeyErrorPublishing = -4002;
// A relay operation is tagged twice with its id: in the request phase when it is sent and in the
// result phase when the answer comes.
constexpr int32_t kKeyRelayStart = 33001;
constexpr int32_t kKeyRelayStop = 33002;
constexpr uint32_t kPhaseRequest = 1;
constexpr uint32_t kPhaseResult = 2;
constexpr const char* kRelayStreamName = "main";
// Goes with code 0 when ResumeCloudRequests reports a result itself, without an answer from the
// service.
constexpr const char* kSentBeforeEntry = "Send to server successfully";
constexpr const char* kNoRunningMix =
    "stopLiveMixTranscoding error, should call startMixTranscoding before";

// A mix user's stream and input types as the API layer gives them, and the
// input types the MCU request carries.
constexpr uint32_t kUserSubStream = 2;
constexpr uint32_t kUserInputAudioOnly = 2;
constexpr uint32_t kUserInputPureAudio = 3;
constexpr int32_t kMcuInputVideo = 0;
constexpr int32_t kMcuInputAudio = 4;
constexpr int32_t kMcuInputSubOnly = 5;

// Used in error texts: whatever is not the big video stream counts as "aux".
const char* TypeName(uint32_t stream_type) {
  return stream_type == QumoNetworkImpl::kStreamBigVideo ? "main" : "aux";
}

// Compares plain ASCII ranges, so unlike isalnum the result does not depend on the locale:
// "room-1_a" passes, while a dot, a space or a byte of a UTF-8 sequence does not.
bool IsStreamIdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

}  // namespace

// The core as the listener of the adapters that call back on threads of
// their own and hold their listener weakly: the transcoding adapter, the
// template manager and the speed test.
class QumoNetworkImpl::ServiceBridge final : public QumoTranscodingListener,
                                             public QumoMixTemplateListener,
                                             public QumoSpeedTestListener {
 public:
  // Weak, because the core owns this object through bridge_; a strong pointer back would keep both
  // alive for good.
  explicit ServiceBridge(std::weak_ptr<QumoNetworkImpl> core) : core_(std::move(core)) {}
  virtual ~ServiceBridge() = default;

  void onStreamPublished(int32_t code, const std::string& msg) override {
    Call([&](QumoNetworkImpl& core) { core.onStreamPublished(code, msg); });
  }
  void onStreamUnpublished(int32_t code, const std::string& msg) override {
    Call([&](QumoNetworkImpl& core) { core.onStreamUnpublished(code, msg); });
  }
  void onTranscodingUpdated(int32_t code, const std::string& msg) override {
    Call([&](QumoNetworkImpl& core) { core.onTranscodingUpdated(code, msg); });
  }
  void onCancelTranscoding(int32_t code, const std::string& msg) override {
    Call([&](QumoNetworkImpl& core) { core.onCancelTranscoding(code, msg); });
  }
  void onStartPublishing(int32_t code, const std::string& msg) override {
    Call([&](QumoNetworkImpl& core) { core.onStartPublishing(code, msg); });
  }
  void onStopPublishing(int32_t code, const std::string& msg) override {
    Call([&](QumoNetworkImpl& core) { core.onStopPublishing(code, msg); });
  }
  // The core's method takes a pointer because null means cancel there. A configuration that
  // arrives here is a reference, so this path cannot cancel a mix.
  void setMixTranscodingConfigInternal(const QumoTranscodingConfigInternal& config) override {
    Call([&](QumoNetworkImpl& core) { core.setMixTranscodingConfigInternal(&config); });
  }
  void onNetworkTestCallback(const QumoSpeedTestResult& result, uint32_t finished,
                             uint32_t total) override {
    Call([&](QumoNetworkImpl& core) { core.onNetworkTestCallback(result, finished, total); });
  }

 private:
  // lock() holds the core for the length of the call; if the core is gone or closed, the callback
  // is dropped. The body runs before Call returns, which is why the methods above can capture
  // their arguments by reference.
  void Call(const std::function<void(QumoNetworkImpl&)>& body) {
    std::shared_ptr<QumoNetworkImpl> core = core_.lock();
    if (core && !core->closed_.load()) body(*core);
  }

  std::weak_ptr<QumoNetworkImpl> core_;
};

// Made on first use, under the lock so that two threads get the same object. weak_from_this() is
// empty until a shared_ptr owns the core, so this must not be called from the constructor: the
// bridge would then drop every callback.
std::shared_ptr<QumoNetworkImpl::ServiceBridge> QumoNetworkImpl::Bridge() {
  std::lock_guard<std::mutex> lock(bridge_mutex_);
  if (!bridge_) bridge_ = std::make_shared<ServiceBridge>(weak_from_this());
  return bridge_;
}

// The weak pointer stays valid after this call because bridge_ keeps the object; the shared
// pointer returned by Bridge() ends here. SpeedTestListener relies on the same.
std::weak_ptr<QumoMixTemplateListener> QumoNetworkImpl::MixTemplateListener() {
  return std::static_pointer_cast<QumoMixTemplateListener>(Bridge());
}

std::weak_ptr<QumoSpeedTestListener> QumoNetworkImpl::SpeedTestListener() {
  return std::static_pointer_cast<QumoSpeedTestListener>(Bridge());
}

// ---------------------------------------------------------------------------
// Results passed to the API layer

void QumoNetworkImpl::onStreamPublished(int32_t code, const std::string& msg) {
  // Listener() returns a shared pointer, which holds the listener during the call; with none set
  // the result is dropped. The five methods after this one work the same way.
  if (auto listener = Listener()) listener->onStreamPublished(code, msg);
}

void QumoNetworkImpl::onStreamUnpublished(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onStreamUnpublished(code, msg);
}

void QumoNetworkImpl::onTranscodingUpdated(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onTranscodingUpdated(code, msg);
}

void QumoNetworkImpl::onCancelTranscoding(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onCancelTranscoding(code, msg);
}

void QumoNetworkImpl::onStartPublishing(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onStartPublishing(code, msg);
}

void QumoNetworkImpl::onStopPublishing(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onStopPublishing(code, msg);
}

// ---------------------------------------------------------------------------
// Shared helpers

uint64_t QumoNetworkImpl::NextRequestTime() {
  const uint64_t now = zof_getutctick();
  // Keeps the times strictly increasing, also for two requests in one tick or after the clock was
  // set back. With the last time at 1000, a clock of 1000 or 990 gives 1001, and a clock of 1005
  // gives 1005.
  last_request_time_ = now > last_request_time_ ? now : last_request_time_ + 1;
  return last_request_time_;
}

// The MD5 of room, user and stream, for example of "123_u1_main" for room 123, user u1 and the big
// video. A text room id is preferred over the number. Equal inputs give equal ids, which lets
// startPublishing recognise a mix running on its own session and lets stopPublishing name a
// session nobody stored.
std::string QumoNetworkImpl::GetMCUSessionId(uint32_t stream_type) const {
  const std::string room =
      room_.str_room_id.empty() ? std::to_string(room_.room_id) : room_.str_room_id;
  const std::string text =
      room + "_" + user_id_ + (stream_type == kStreamBigVideo ? "_main" : "_aux");
  ZOC_LOGI("mcu sessionId:%s", text.c_str());
  return zog_md5_hex(text);
}

// On false, startPublishing and startPublishCDNStream keep their request for ResumeCloudRequests.
// True includes a set signaling_, so callers use it without another test.
bool QumoNetworkImpl::IsAnchorInRoom() const {
  return signaling_ && entry_count_ != 0 && role_.load() == kRoleAnchor;
}

// Returns a copy, because the lock ends with the call and another thread may replace the
// configuration right after.
QumoTranscodingConfigInternal QumoNetworkImpl::stored_mix_config() const {
  std::lock_guard<std::mutex> lock(mix_config_mutex_);
  return mix_config_;
}

// ---------------------------------------------------------------------------
// Cloud mixing

bool QumoNetworkImpl::checkMixTranscodingConfig(const QumoTranscodingConfigInternal* config,
                                                std::string* error) {
  // Null stands for a cancel and has no layout to check.
  if (config == nullptr) return true;
  const uint32_t width = config->videoWidth;
  const uint32_t height = config->videoHeight;
  for (const QumoMixUserInternal& user : config->mixUsers) {
    // Without a picture the rectangle does not matter.
    if (user.pureAudio) continue;
    const uint32_t x = static_cast<uint32_t>(user.x);
    const uint32_t y = static_cast<uint32_t>(user.y);
    const uint32_t w = static_cast<uint32_t>(user.width);
    const uint32_t h = static_cast<uint32_t>(user.height);
    // The signs are tested on the original values, since a negative one turns huge as unsigned.
    // Once they hold, the sum of two such values cannot wrap. For a 1280*720 output, x 640 with
    // width 640 ends at 1280 and fits; x 641 does not.
    const bool inside = user.x >= 0 && user.y >= 0 && user.width >= 0 && user.height >= 0 &&
                        x <= width && y + h <= height && x + w <= width && y <= height;
    if (inside) continue;
    if (error != nullptr) {
      *error = "checkMixTranscodingConfig layout param error, mix user:" + user.userId + " rect(" +
               std::to_string(user.x) + "," + std::to_string(user.y) + "," +
               std::to_string(user.width) + "," + std::to_string(user.height) +
               "), out video resolution(" + std::to_string(width) + "*" +
               std::to_string(height) + ")";
    }
    return false;
  }
  return true;
}

// Null cancels, a mode below 2 goes straight to the mixer, and mode 2 or above goes through the
// templates. The layout is checked for modes 1 and 3 before anything is stored, so a rejected
// configuration leaves the stored one and a running mix as they were.
void QumoNetworkImpl::setMixTranscodingConfig(const QumoTranscodingConfigInternal* config) {
  if (config != nullptr && (config->mode == 1 || config->mode == 3)) {
    std::string error;
    if (!checkMixTranscodingConfig(config, &error)) {
      onTranscodingUpdated(kErrMixFailed, error);
      KeyPoints()->setErrorCode(kKeyErrorMix);
      ZOC_LOGI("QumoNetwork::setMixTranscodingConfig false,m_mcuMix:%d,errInfo:%s",
               mcu_mix_.load(), error.c_str());
      return;
    }
  }
  if (config == nullptr) {
    {
      std::lock_guard<std::mutex> lock(mix_config_mutex_);
      mix_config_ = QumoTranscodingConfigInternal();
    }
    setMixTranscodingConfigInternal(nullptr);
    // The templates get an empty configuration as well, because the mix being cancelled may have
    // come from them.
    RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
      self.ApplyTemplates(QumoTranscodingConfigInternal(), false);
    });
    return;
  }
  {
    // Stored before it is applied: MixByTemplate reads the mode from here, and ResumeCloudRequests
    // applies the configuration again after an entry.
    std::lock_guard<std::mutex> lock(mix_config_mutex_);
    mix_config_ = *config;
  }
  if (config->mode < 2) {
    setMixTranscodingConfigInternal(config);
    return;
  }
  // Copied into the task, as the caller's object may be gone when it runs. What the templates make
  // of it can come back through ServiceBridge::setMixTranscodingConfigInternal.
  RunOnWork(ZOC_FROM_HERE, [copy = *config](QumoNetworkImpl& self) {
    self.ApplyTemplates(copy, true);
  });
}

AVUserInfo QumoNetworkImpl::LocalMixRecord() const {
  AVUserInfo local;
  local.tinyId = tiny_id_.load();
  local.strTinyId = std::to_string(local.tinyId);
  local.userId = user_id_;
  // The templates place the audio, the big and the sub stream; the small
  // stream never goes into a mix.
  local.videoState = 0;
  // The bits follow the up streams that exist at this moment: audio and sub video without big
  // video give kAudio | kSubVideo.
  if (UpStream(kStreamAudio)) local.videoState |= AVUserInfo::kAudio;
  if (UpStream(kStreamBigVideo)) local.videoState |= AVUserInfo::kBigVideo;
  if (UpStream(kStreamSubVideo)) local.videoState |= AVUserInfo::kSubVideo;
  return local;
}

// True while the stored mode is 2 or above, the modes the templates handle. The lock ends with the
// return, so the two update methods below call mix_template_ without holding it.
bool QumoNetworkImpl::MixByTemplate() const {
  if (!mix_template_) return false;
  std::lock_guard<std::mutex> lock(mix_config_mutex_);
  return mix_config_.mode >= 2;
}

void QumoNetworkImpl::UpdateLocalMixState() {
  if (!MixByTemplate()) return;
  mix_template_->UpdateLocalStreamState(LocalMixRecord());
}

void QumoNetworkImpl::UpdateRemoteMixState() {
  if (!MixByTemplate()) return;
  // Filled under user_mutex_ and passed on after its release, because the template manager can
  // call back into the core.
  std::vector<AVUserInfo> users;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    users.reserve(av_users_.size());
    for (const AVUserEntry& entry : av_users_) {
      // Only what is published and also received can be mixed.
      const VideoReceive receive = GetVideoReceive(entry, entry.info.videoState, entry.recvFlags);
      AVUserInfo user = entry.info;
      // A member who publishes audio and big video but is received with audio alone is left with
      // kAudio.
      user.videoState &= receive.uint32_recv_flags;
      users.push_back(std::move(user));
    }
  }
  mix_template_->UpdateRemoteStreamState(users);
}

void QumoNetworkImpl::ApplyTemplates(const QumoTranscodingConfigInternal& config,
                                     bool with_users) {
  if (!mix_template_) return;
  AVUserInfo local;
  std::vector<AVUserInfo> users;
  // False comes with a cancel: the templates then get an empty local record and no users.
  // user_mutex_ is released at the end of this block, before the template manager is called.
  if (with_users) {
    local = LocalMixRecord();
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    users.reserve(av_users_.size());
    for (const AVUserEntry& entry : av_users_) users.push_back(entry.info);
  }
  mix_template_->SetMixTranscodingConfig(config, local, users);
}

void QumoNetworkImpl::setMixTranscodingConfigInternal(
    const QumoTranscodingConfigInternal* config) {
  if (mcu_mix_.load() == 0) {
    if (!transcoding_) return;
    // Set ahead of the request, so that its result finds the bridge in place.
    transcoding_->SetListener(std::static_pointer_cast<QumoTranscodingListener>(Bridge()));
    if (config != nullptr) {
      transcoding_->setLiveMixTranscoding(*config);
    } else {
      transcoding_->stopLiveMixTranscoding();
    }
    return;
  }
  // Kept apart from the copy: the task does not get the pointer whose null value meant cancel, and
  // an empty configuration does not tell the two cases apart.
  const bool cancel = config == nullptr;
  QumoTranscodingConfigInternal copy = cancel ? QumoTranscodingConfigInternal() : *config;
  RunOnWork(ZOC_FROM_HERE, [copy = std::move(copy), cancel](QumoNetworkImpl& self) {
    self.RunMcuMix(copy, cancel);
  });
}

// Needs signaling_ and a session id in running_mix_; the callers check both. The id is cleared
// last because the request and the log read it. mixing_wanted_ is left to the caller: a cancel
// clears it, while a switch to another output goes on to start a new mix.
void QumoNetworkImpl::StopRunningMix(const char* log_tag) {
  running_mix_.uint64_request_time = NextRequestTime();
  signaling_->requestStopMCUMix(running_mix_);
  mirel::monitor::OnlineLog(kZoLogInfo, log_tag, Wn_StopMcuMixReq::ToString(running_mix_).c_str());
  running_mix_.uint64_session_id.clear();
}

// Before the entry this remembers or forgets the wish to mix. In the room a cancel stops the
// running mix, and anything else becomes a start request with one input per mix user, the output
// settings and a session id that names the output.
void QumoNetworkImpl::RunMcuMix(const QumoTranscodingConfigInternal& config, bool cancel) {
  if (!signaling_ || entry_count_ == 0) {
    // Kept for the entry: the stored configuration is applied then.
    if (!config.mixUsers.empty()) {
      mixing_wanted_ = true;
      return;
    }
    // A cancel forgets a configuration given earlier, so that the entry
    // does not start a mix nobody wants any more.
    mixing_wanted_ = false;
    if (config.streamId.empty() && running_mix_.uint64_session_id.empty()) {
      onCancelTranscoding(kErrMixFailed, kNoRunningMix);
    }
    return;
  }

  if (cancel) {
    // An empty session id means that no mix is running; the cancel is then reported as failed and
    // nothing is sent.
    if (!running_mix_.uint64_session_id.empty()) {
      StopRunningMix("stopMcuMix");
      mixing_wanted_ = false;
    } else {
      onCancelTranscoding(kErrMixFailed, kNoRunningMix);
      ZOC_LOGI("QumoNetwork: stop mcu mix error! no output streamid");
    }
    return;
  }

  const std::string room_text =
      room_.str_room_id.empty() ? std::to_string(room_.room_id) : room_.str_room_id;
  // Tells which own stream names the output when no streamId is given. Big video wins in either
  // order: a sub entry sets "aux", a later big entry overwrites it with "main", and a sub entry
  // after a big one changes nothing. It stays empty if the local user is not in the mix.
  std::string local_output;
  Wn_StartMcuMixReq request;
  size_t own_count = 0;
  size_t local_sub_index = 0;
  bool local_sub_found = false;
  for (size_t i = 0; i < config.mixUsers.size(); ++i) {
    const QumoMixUserInternal& user = config.mixUsers[i];
    Wn_McuMixInputStream input;
    // A mix user without a room of its own is taken to be in the current room.
    input.str_roomid = user.roomID.empty() ? room_text : user.roomID;
    input.str_userid = user.userId;
    const bool sub = user.streamType == kUserSubStream;
    input.stream_type = sub ? 1 : 0;
    input.image_width = static_cast<uint32_t>(user.width);
    input.image_height = static_cast<uint32_t>(user.height);
    input.location_x = static_cast<uint32_t>(user.x);
    input.location_y = static_cast<uint32_t>(user.y);
    input.image_zorder = user.zOrder;
    // An explicit inputType wins over pureAudio: 3 is sent as 4 and 2 as 5. Other values leave the
    // choice to pureAudio, which gives 4 when set and 0 when not.
    if (user.inputType == kUserInputPureAudio) {
      input.input_type = kMcuInputAudio;
    } else if (user.inputType == kUserInputAudioOnly) {
      input.input_type = kMcuInputSubOnly;
    } else {
      input.input_type = user.pureAudio ? kMcuInputAudio : kMcuInputVideo;
    }
    request.rpt_msg_input_stream.push_back(std::move(input));

    if (user.userId != user_id_) continue;
    ++own_count;
    if (config.streamId.empty()) {
      if (!sub) {
        local_output = "main";
      } else if (local_output.empty()) {
        local_output = "aux";
      }
    }
    if (sub && user.inputType == 0) {
      local_sub_index = i;
      local_sub_found = true;
    }
  }
  // With two entries of the local user, a sub entry whose inputType is 0 is changed after the
  // loop, when the count is known. Big and sub video without pureAudio go out as 0 and 5, while a
  // sub entry on its own keeps the 0.
  if (own_count == 2 && local_sub_found) {
    request.rpt_msg_input_stream[local_sub_index].input_type = kMcuInputSubOnly;
  }

  Wn_McuMixOutputStream& output = request.msg_output_stream;
  output.output_stream_width = config.videoWidth;
  output.output_stream_height = config.videoHeight;
  output.output_stream_framerate = config.videoFramerate;
  output.output_stream_bitrate_kbps = config.videoBitrate;
  output.output_stream_gop = config.videoGOP;
  output.output_stream_background_color = config.backgroundColor;
  output.output_stream_background_image = config.backgroundImage;
  output.output_stream_audio_samplerate = config.audioSampleRate;
  output.output_stream_audio_bitrate_kbps = config.audioBitrate;
  output.output_stream_audio_channels = config.audioChannels;
  output.output_stream_id = config.streamId;
  output.uint32_param14 = 2;

  // An output is custom when its id is given and differs from both published ids; that id is then
  // the session id too. Otherwise the session is that of the sub stream if the id equals
  // custom_aux_stream_id_, or if no id is given and the local user mixes in the sub stream alone.
  // The remaining cases use the session of the big stream.
  const bool custom_output = !config.streamId.empty() &&
                             config.streamId != custom_main_stream_id_ &&
                             config.streamId != custom_aux_stream_id_;
  output.output_stream_type = custom_output ? 1 : 0;
  if (custom_output) {
    request.output_session_id = config.streamId;
  } else if ((!config.streamId.empty() && config.streamId == custom_aux_stream_id_) ||
             local_output == "aux") {
    request.output_session_id = GetMCUSessionId(kStreamSubVideo);
  } else {
    request.output_session_id = GetMCUSessionId(kStreamBigVideo);
  }

  // running_mix_ holds a single session. Without this stop, a start under another id would
  // overwrite the old one below, and the earlier mix could no longer be stopped. With an equal id
  // the start goes out directly.
  if (!running_mix_.uint64_session_id.empty() &&
      running_mix_.uint64_session_id != request.output_session_id) {
    StopRunningMix("stopMcuMix auto");
  }
  // Taken after the stop above, so the start carries the later time of the two.
  request.uint64_request_time = NextRequestTime();
  signaling_->requestStartMCUMix(request);
  mirel::monitor::OnlineLog(kZoLogInfo, "startMcuMix",
                            Wn_StartMcuMixReq::ToString(request).c_str());
  // Recorded when the request is sent, not when it is answered, so a cancel right behind it
  // already finds a session to stop.
  running_mix_.uint64_session_id = request.output_session_id;
  running_mix_.output_stream_type = custom_output ? 1 : 0;
  mixing_wanted_ = true;
}

// ---------------------------------------------------------------------------
// Publishing

void QumoNetworkImpl::startPublishing(const std::string& stream_id, uint32_t stream_type) {
  ZOC_LOGI("startPublishing:%s", stream_id.c_str());
  RunOnWork(ZOC_FROM_HERE, [stream_id, stream_type](QumoNetworkImpl& self) {
    std::string error;
    // Checked before anything is stored, so a bad id does not replace a good one. A single
    // character is enough to reject it: "a.b" fails at the dot.
    if (stream_id.empty()) {
      error = std::string("Empty streamId! Type: ") + TypeName(stream_type);
    } else {
      for (char c : stream_id) {
        if (IsStreamIdChar(c)) continue;
        error = "Invalid streamId: " + stream_id + " type: " + TypeName(stream_type);
        break;
      }
    }
    if (!error.empty()) {
      self.KeyPoints()->setErrorCode(kKeyErrorPublishing);
      self.onStartPublishing(kErrStartPublishingFailed, error);
      return;
    }
    // Stored ahead of the entry check, because ResumeCloudRequests takes the ids from here and
    // RunMcuMix compares outputs with them. The transcoding adapter is told of the main id only.
    if (stream_type == kStreamSubVideo) {
      if (stream_id != self.custom_aux_stream_id_) self.custom_aux_stream_id_ = stream_id;
    } else if (stream_type == kStreamBigVideo && stream_id != self.custom_main_stream_id_) {
      self.custom_main_stream_id_ = stream_id;
      if (self.transcoding_) self.transcoding_->SetStreamId(stream_id);
    }
    if (!self.IsAnchorInRoom()) {
      // The first flag makes ResumeCloudRequests send the request; the second notes that the API
      // layer has not had a result for it yet.
      self.publishing_pending_ = true;
      self.publishing_report_ = true;
      return;
    }
    // A mix without a custom output runs under the same session id as the stream it is named
    // after. It is cancelled through the full call, which also drops the stored configuration and
    // resets the templates.
    if (self.mcu_mix_.load() != 0 &&
        self.GetMCUSessionId(stream_type) == self.running_mix_.uint64_session_id) {
      self.setMixTranscodingConfig(nullptr);
    }
    Wn_StartPublishingReq request;
    request.uint64_request_time = self.NextRequestTime();
    request.str_session_id = self.GetMCUSessionId(stream_type);
    request.str_stream_id = stream_id;
    request.stream_type = stream_type == kStreamBigVideo ? 0 : 1;
    self.signaling_->requestStartPublishing(request);
    mirel::monitor::OnlineLog(kZoLogInfo, Wn_StartPublishingReq::ToString(request).c_str());
  });
}

void QumoNetworkImpl::stopPublishing() {
  ZOC_LOGI("stopPublishing");
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    if (self.IsAnchorInRoom()) {
      Wn_StopPublishingReq request;
      request.uint64_request_time = self.NextRequestTime();
      request.str_session_id = self.GetMCUSessionId(kStreamBigVideo);
      self.signaling_->requestStopPublishing(request);
      mirel::monitor::OnlineLog(kZoLogInfo, Wn_StopPublishingReq::ToString(request).c_str());
      self.custom_main_stream_id_.clear();
      self.custom_aux_stream_id_.clear();
    }
    // Done in any case: before the entry this withdraws a start that is still waiting, so that
    // ResumeCloudRequests does not send it.
    self.publishing_pending_ = false;
    self.publishing_report_ = false;
  });
}

// ---------------------------------------------------------------------------
// CDN relay

RelayParam QumoNetworkImpl::MakeRelay() const {
  RelayParam relay;
  relay.uint32_appid = relay_app_id_;
  relay.uint32_bizid = relay_biz_id_;
  relay.str_cdn_url = relay_url_;
  relay.str_stream_name = kRelayStreamName;
  // Callers reuse this tick for the key-point tag, so the tag and the request carry the same time.
  relay.uint64_client_tick = zof_gettickcount();
  return relay;
}

void QumoNetworkImpl::startPublishCDNStream(uint32_t app_id, uint32_t biz_id,
                                            const std::string& url) {
  ZOC_LOGI("startPublishCDNStream, url:%s", url.c_str());
  RunOnWork(ZOC_FROM_HERE, [app_id, biz_id, url](QumoNetworkImpl& self) {
    // Kept even when the request goes out at once: stopPublishCDNStream builds its request from
    // these fields, and FillEntryRelay puts them into an entry request.
    self.relay_app_id_ = app_id;
    self.relay_biz_id_ = biz_id;
    self.relay_url_ = url;
    if (!self.IsAnchorInRoom()) {
      self.relay_pending_ = true;
      self.relay_report_ = true;
      return;
    }
    const RelayParam relay = self.MakeRelay();
    self.cdn_op_number_ += 1;
    self.KeyPoints()->tagKeyPointPublishCDN(self.cdn_op_number_, kKeyRelayStart, kPhaseRequest,
                                            relay.uint64_client_tick, 0);
    self.signaling_->requestStartPublishCDN(relay);
  });
}

void QumoNetworkImpl::stopPublishCDNStream() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    // Logged here, where the stored address is kept.
    ZOC_LOGI("stopPublishCDNStream, url:%s", self.relay_url_.c_str());
    // Unlike the start, the stop asks neither for the anchor role nor for a finished entry; a set
    // signaling_ is enough.
    if (self.signaling_) {
      const RelayParam relay = self.MakeRelay();
      self.cdn_op_number_ += 1;
      self.KeyPoints()->tagKeyPointPublishCDN(self.cdn_op_number_, kKeyRelayStop, kPhaseRequest,
                                              relay.uint64_client_tick, 0);
      self.signaling_->requestStopPublishCDN(relay);
    }
    self.relay_pending_ = false;
    self.relay_report_ = false;
    // Has to come after MakeRelay, which reads these fields; cleared earlier, the stop would go
    // out without its address. From here on FillEntryRelay adds no relay to an entry.
    self.ClearRelayParams();
  });
}

void QumoNetworkImpl::ClearRelayParams() {
  relay_app_id_ = 0;
  relay_biz_id_ = 0;
  relay_url_.clear();
}

// Lets the entry request carry the relay itself. One of the three fields being set is enough, but
// room_.role must be anchor; otherwise request->relay is left as it was.
void QumoNetworkImpl::FillEntryRelay(EnterRoomParam* request) const {
  const bool relay_set = relay_app_id_ != 0 || relay_biz_id_ != 0 || !relay_url_.empty();
  if (!relay_set || room_.role != kRoleAnchor) return;
  request->relay = MakeRelay();
  ZOC_LOGI("QumoNetwork: EnterRoomInternal, publishCDN param url:%s", relay_url_.c_str());
}

// ---------------------------------------------------------------------------
// Results of the signaling client

void QumoNetworkImpl::ReportCloudResult(const char* name, int32_t code, const std::string& msg,
                                        int32_t timeout, int32_t failed,
                                        void (QumoNetworkImpl::*report)(int32_t,
                                                                        const std::string&)) {
  ZOC_LOGI("mcu %s ret:%d, msg:%s", name, code, msg.c_str());
  // Success and the timeout code pass unchanged. Any other code is replaced by failed and moved
  // into the text: code 7 with "busy" is reported as failed with "[7] busy".
  if (code == 0 || code == timeout) {
    (this->*report)(code, msg);
  } else {
    (this->*report)(failed, "[" + std::to_string(code) + "] " + msg);
  }
}

void QumoNetworkImpl::onRequestStartMCUMix(int32_t code, const std::string& msg) {
  ReportCloudResult("onRequestStartMCUMix", code, msg, kErrMixTimeout, kErrMixFailed,
                    &QumoNetworkImpl::onTranscodingUpdated);
}

void QumoNetworkImpl::onRequestStopMCUMix(int32_t code, const std::string& msg) {
  ReportCloudResult("onRequestStopMCUMix", code, msg, kErrMixTimeout, kErrMixFailed,
                    &QumoNetworkImpl::onCancelTranscoding);
}

void QumoNetworkImpl::onRequestStartPublishing(int32_t code, const std::string& msg) {
  ReportCloudResult("onRequestStartPublishing", code, msg, kErrStartPublishingTimeout,
                    kErrStartPublishingFailed, &QumoNetworkImpl::onStartPublishing);
}

void QumoNetworkImpl::onRequestStopPublishing(int32_t code, const std::string& msg) {
  ReportCloudResult("onRequestStopPublishing", code, msg, kErrStopPublishingTimeout,
                    kErrStopPublishingFailed, &QumoNetworkImpl::onStopPublishing);
}

void QumoNetworkImpl::onRequestStartPublishCDN(int32_t code, const std::string& msg) {
  // The cast keeps the bits, so -1 is tagged as 4294967295. The listener gets the code as it came,
  // without the mapping of ReportCloudResult.
  KeyPoints()->tagKeyPointPublishCDN(cdn_op_number_, kKeyRelayStart, kPhaseResult,
                                     zof_gettickcount(), static_cast<uint32_t>(code));
  onStreamPublished(code, msg);
}

void QumoNetworkImpl::onRequestStopPublishCDN(int32_t code, const std::string& msg) {
  KeyPoints()->tagKeyPointPublishCDN(cdn_op_number_, kKeyRelayStop, kPhaseResult,
                                     zof_gettickcount(), static_cast<uint32_t>(code));
  onStreamUnpublished(code, msg);
}

// ---------------------------------------------------------------------------
// Entry and exit

void QumoNetworkImpl::ResumeCloudRequests() {
  // A session of an earlier entry no longer counts. Left in place, the first start under another
  // id would send a stop for it.
  running_mix_.uint64_session_id.clear();
  const bool anchor = role_.load() == kRoleAnchor;
  // startPublishing checks IsAnchorInRoom() again in its task, so signaling_ and entry_count_ must
  // be set by now; otherwise the request would go back to pending. The mix and the relay below
  // depend on the same.
  if (publishing_pending_ && anchor) {
    if (!custom_main_stream_id_.empty()) startPublishing(custom_main_stream_id_, kStreamBigVideo);
    if (!custom_aux_stream_id_.empty()) startPublishing(custom_aux_stream_id_, kStreamSubVideo);
    publishing_pending_ = false;
    publishing_report_ = false;
  }
  // mixing_wanted_ stays set, so a later entry starts the mix again until a cancel or
  // ResetCloudRequests clears it. The stored configuration passes through the same checks as a new
  // one.
  if (mixing_wanted_ && anchor) {
    const QumoTranscodingConfigInternal config = stored_mix_config();
    setMixTranscodingConfig(&config);
  }
  if (relay_pending_ && relay_app_id_ != 0 && anchor) {
    startPublishCDNStream(relay_app_id_, relay_biz_id_, relay_url_);
    relay_pending_ = false;
    relay_report_ = false;
  }
  if (role_.load() == kRoleAudience) return;
  // The blocks above clear the report flag of what they send again, and its result comes with the
  // service's answer. A flag still set here is answered at once with code 0.
  if (publishing_report_) {
    publishing_report_ = false;
    onRequestStartPublishing(0, kSentBeforeEntry);
  }
  if (relay_report_) {
    relay_report_ = false;
    onRequestStartPublishCDN(0, kSentBeforeEntry);
  }
}

// Forgets the remembered requests without sending a stop over signaling_, so a mix or a relay that
// has to end must be stopped beforehand. Afterwards ResumeCloudRequests finds nothing to send or
// report.
void QumoNetworkImpl::ResetCloudRequests() {
  {
    std::lock_guard<std::mutex> lock(mix_config_mutex_);
    mix_config_ = QumoTranscodingConfigInternal();
  }
  running_mix_ = Wn_StopMcuMixReq();
  mixing_wanted_ = false;
  custom_main_stream_id_.clear();
  custom_aux_stream_id_.clear();
  ClearRelayParams();
  publishing_pending_ = false;
  relay_pending_ = false;
  publishing_report_ = false;
  relay_report_ = false;
  if (transcoding_) transcoding_->resetInfo();
}

}  // namespace zomirel
