// The server configuration queried beside the room entry: the audio play
// configuration handed to every down stream, the video and audio settings
// handed to the listener, and the log-upload policy.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <string>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/ZoCLogUploader.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"
#include "qumo/src/Signaling/InfoServerMessages.h"

namespace zomirel {
namespace {

// Fallback log-upload policy when the configuration query fails.
constexpr int32_t kFallbackUploadTimes = 10;
constexpr int32_t kFallbackLogSize = 10485760;

}  // namespace

// Puts the role's defaults in force before the server is asked, so streams opened while the query
// is under way already have a usable configuration. The answer arrives in onRequestQueryConfig,
// which overwrites these values. If it reports a failure, the defaults set here stay in use.
void QumoNetworkImpl::requestQueryConfig() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    QumoAudioPlayConfig& config = self.play_config_;
    config.SetRoleDefaults(self.room_.role, self.app_ids_);
    // The status mirrors the video_block in force, so it is set wherever play_config_ changes that
    // field, here and again when the reply is merged.
    SetStatus(kStatusVideoBlock, config.video_block);
    // Copies the defaults into down_play_config_, which later streams start from, and passes them
    // to the streams that already exist.
    self.ApplyPlayConfig(true);
    ZOC_LOGI(
        "QumoNetwork: default config: audio_min_cache[%d], max_cache[%d], cache_frame_count "
        "high[%d], low[%d]",
        config.audio_min_cache, config.max_cache, config.cache_frame_count_high,
        config.cache_frame_count_low);
    // With no signaling object the query is skipped, and the defaults applied above remain the
    // working configuration.
    if (self.signaling_) self.signaling_->requestQueryConfig(self.config_server_, self.room_.role);
  });
}

// Merges the server's answer into play_config_ and passes it on to the down streams, the listener
// and the log uploader. The reply's fields are copied out during the call and the pointer is not
// kept.
void QumoNetworkImpl::onRequestQueryConfig(int32_t code, const std::string& msg,
                                           const QueryConfigRsp* reply) {
  ZOC_LOGE("QumoNetwork: onRequestQueryConfig result[%d], msg[%s]", code, Text(msg));
  // A success code with a null reply counts as a failure too. On this path neither play_config_
  // nor the listener is touched; only the upload policy is set, with automatic upload off.
  if (code != 0 || reply == nullptr) {
    LogUploader()->setServerConfig(false, kFallbackUploadTimes, kFallbackLogSize);
    return;
  }
  const CacheConfig& cache = reply->msg_cache;
  const std::string cache_line =
      "QumoNetwork: onRequestQueryConfig, audio_min_cache:" +
      std::to_string(cache.audio_min_cache) + " max_cache:" + std::to_string(cache.max_cache) +
      " audio_block:" + std::to_string(cache.audio_block) +
      " cache_frame_count high:" + std::to_string(cache.cache_frame_count_high) +
      " low:" + std::to_string(cache.cache_frame_count_low) +
      " video_block:" + std::to_string(cache.video_block) +
      " expired_duration:" + std::to_string(cache.expired_duration) +
      " peak_factor:" + std::to_string(cache.peak_factor) +
      " keep_factor:" + std::to_string(cache.keep_factor) +
      " limit_probability:" + std::to_string(cache.limit_probability);
  mirel::monitor::OnlineLog(kZoLogInfo, cache_line.c_str());

  // These fields are taken from the reply as they are, so a zero sent by the server replaces the
  // role default. Only video_block below is treated differently.
  QumoAudioPlayConfig& config = play_config_;
  config.audio_min_cache = cache.audio_min_cache;
  config.max_cache = cache.max_cache;
  config.cache_frame_count_high = cache.cache_frame_count_high;
  config.cache_frame_count_low = cache.cache_frame_count_low;
  config.audio_block = cache.audio_block;
  config.expired_duration = cache.expired_duration;
  config.peak_factor = cache.peak_factor;
  config.keep_factor = cache.keep_factor;
  config.limit_probability = cache.limit_probability;
  // Zero here means that the server gave no value, so the default from requestQueryConfig
  // survives. A default of N with a reply of 0 stays N, while a nonzero reply replaces it.
  if (cache.video_block != 0) config.video_block = cache.video_block;
  SetStatus(kStatusVideoBlock, config.video_block);
  // Must follow the merge above, because it copies play_config_ into the configuration shared by
  // the streams. Passing true also reaches streams already running; streams made later pick it up
  // in EnsureDownStream.
  ApplyPlayConfig(true);

  // The shared pointer keeps the listener alive across the three calls below. The video and audio
  // settings are not stored in this object, so without a listener they are dropped, and their log
  // lines with them.
  if (std::shared_ptr<QumoNetworkListener> listener = Listener()) {
    const VideoConfig& video = reply->msg_video;
    const std::string video_line =
        std::string("QumoNetwork: onRequestQueryConfig, video config,") +
        " android_hw_vui:" + std::to_string(video.android_hw_vui) +
        " video_max_capture_fps:" + std::to_string(video.video_max_capture_fps) +
        " ios_using_low_complexity_beauty:" + std::to_string(video.ios_using_low_complexity_beauty);
    mirel::monitor::OnlineLog(kZoLogInfo, video_line.c_str());
    // Hands on the merged value and not the reply's own field, so the listener sees the default
    // when the server sent zero.
    listener->onVideoBlockThresholdChanged(config.video_block);
    QumoVideoServerConfig video_config;
    video_config.android_hw_vui = video.android_hw_vui;
    video_config.video_max_capture_fps = video.video_max_capture_fps;
    video_config.ios_using_low_complexity_beauty = video.ios_using_low_complexity_beauty;
    listener->onRecvVideoServerConfig(video_config);

    // The audio settings are copied field by field into the listener's own type, so a setting
    // added to AudioConfig reaches the listener only if it is also copied here.
    const AudioConfig& audio = reply->msg_audio;
    QumoAudioServerConfig a;
    a.audiounit_iobuffer_duration_factor = audio.audiounit_iobuffer_duration_factor;
    a.enable_sync_3A = audio.enable_sync_3A;
    a.aec_level = audio.aec_level;
    a.ans_level = audio.ans_level;
    a.agc_level = audio.agc_level;
    a.enable_opensles = audio.enable_opensles;
    a.enable_auto_restart_device = audio.enable_auto_restart_device;
    a.device_auto_restart_interval = audio.device_auto_restart_interval;
    a.audio_16k_package_strategy = audio.audio_16k_package_strategy;
    a.audio_max_selected_play_streams = audio.audio_max_selected_play_streams;
    a.support_low_latency_samplerate = audio.support_low_latency_samplerate;
    a.low_latency_samplerate_block_time = audio.low_latency_samplerate_block_time;
    a.enable_inbandfec = audio.enable_inbandfec;
    a.enable_inactivate_audio_session = audio.enable_inactivate_audio_session;
    a.disable_blacklist_audio_device = audio.disable_blacklist_audio_device;
    a.enable_audio_device_3A_control = audio.enable_audio_device_3A_control;
    // Built from the copy and not from the reply, so the line shows the values the listener is
    // about to receive.
    const std::string audio_line =
        std::string("QumoNetwork: onRequestQueryConfig, audio config,") +
        " audiounit_iobuffer_duration_factor:" +
        std::to_string(a.audiounit_iobuffer_duration_factor) +
        " enable_sync_3A:" + std::to_string(a.enable_sync_3A) +
        " aec_level:" + std::to_string(a.aec_level) + " ans_level:" + std::to_string(a.ans_level) +
        " agc_level:" + std::to_string(a.agc_level) +
        " enable_opensles:" + std::to_string(a.enable_opensles) +
        " enable_auto_restart_device:" + std::to_string(a.enable_auto_restart_device) +
        " device_auto_restart_interval:" + std::to_string(a.device_auto_restart_interval) +
        " audio_16k_package_strategy:" + std::to_string(a.audio_16k_package_strategy) +
        " audio_max_selected_play_streams:" + std::to_string(a.audio_max_selected_play_streams) +
        " support_low_latency_samplerate:" + std::to_string(a.support_low_latency_samplerate) +
        " low_latency_samplerate_block_time:" +
        std::to_string(a.low_latency_samplerate_block_time) +
        " enable_inactivate_audio_session:" + std::to_string(a.enable_inactivate_audio_session) +
        " enable_inbandfec:" + std::to_string(a.enable_inbandfec) +
        " disable_blacklist_audio_device:" + std::to_string(a.disable_blacklist_audio_device) +
        " enable_audio_device_3A_control:" + std::to_string(a.enable_audio_device_3A_control);
    mirel::monitor::OnlineLog(kZoLogInfo, audio_line.c_str());
    listener->onRecvAudioServerConfig(a);
  }

  // From here on the reply is applied whether or not there is a listener. The online log switch is
  // set after the configuration lines above have been issued, so it governs later lines.
  mirel::monitor::EnableOnlineLog(reply->msg_log_upload.uint32_flag6 != 0);
  const LogUploadConfig& upload = reply->msg_log_upload;
  // Replaces the upload policy with the server's own, through the same call that installs the
  // fallback values on failure.
  LogUploader()->setServerConfig(upload.uint32_auto_upload != 0,
                                 static_cast<int32_t>(upload.uint32_max_upload_times),
                                 static_cast<int32_t>(upload.uint32_max_log_size));
}

}  // namespace zomirel
