// Every 2 s while in a room: the figures of the local and remote streams and
// of the connection, read from the status store, and a network quality level
// per user, for the delegate's onStatistics and onNetworkQuality.
#include <algorithm>
#include <cmath>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

using CloudMethod = QumoCloudDelegate::Method;

constexpr int64_t kStatisticsIntervalMs = 2000;
// How far the timer may drift from its interval, in milliseconds.
constexpr int64_t kStatisticsLeewayMs = 100;
// The global queue of utility quality of service.
constexpr int kStatisticsQueuePriority = -1;
// Internal stream type numbers. They are combined with a status key to select one stream's figure,
// and are turned into the public type before the application sees them.
constexpr int32_t kStatsBigVideo = 2;
constexpr int32_t kStatsSmallVideo = 3;
constexpr int32_t kStatsSubVideo = 7;

// Status keys.
constexpr int32_t kKeyRtt = 12002;
constexpr int32_t kKeyUpLoss = 12003;
constexpr int32_t kKeySentBytes = 12004;
constexpr int32_t kKeyLocalQuality = 12005;
// Read for the local user, as the total of the connection, whereas the loss key below is read once
// for each remote member.
constexpr int32_t kKeyReceivedBytes = 16004;
constexpr int32_t kKeyMemberDownLoss = 16002;
// Both size keys hold width and height in one number, the width in the upper 16 bits.
constexpr int32_t kKeyEncodeSize = 4003;
constexpr int32_t kKeyEncodeFps = 1001;
constexpr int32_t kKeyEncodeVideoBitrate = 13001;
constexpr int32_t kKeyLocalAudioSampleRate = 14003;
constexpr int32_t kKeyLocalAudioBitrate = 14002;
constexpr int32_t kKeyVideoLoss = 17011;
constexpr int32_t kKeyAudioLoss = 18014;
constexpr int32_t kKeyRecvSize = 5003;
constexpr int32_t kKeyRecvFps = 17003;
constexpr int32_t kKeyRecvVideoBitrate = 17002;
constexpr int32_t kKeyRecvAudioSampleRate = 18003;
constexpr int32_t kKeyRecvAudioBitrate = 18002;
constexpr int32_t kKeyJitterBufferDelay = 2007;
constexpr int32_t kKeyPoint2PointDelay = 18042;
// Stall and play time go together as the two sides of a rate; the video pair below works the same
// way, but per stream.
constexpr int32_t kKeyAudioBlockTime = 18031;
constexpr int32_t kKeyAudioPlayTime = 18030;
constexpr int32_t kKeyVideoBlockTime = 6006;
constexpr int32_t kKeyVideoRenderTime = 6012;

// For figures kept once per user, such as the round trip or the audio bitrate.
uint32_t StatusU32(const std::string& id, int32_t key) {
  return static_cast<uint32_t>(ZoCStatusStore::GetInstance().GetIntValue(id.c_str(), key));
}

// For figures kept per video stream: the stream type is folded into the key, so each stream of a
// user has its own entry.
uint32_t StatusU32(const std::string& id, int32_t key, int32_t type) {
  return StatusU32(id, ZoCStatusStore::MakeKey(static_cast<uint32_t>(key), static_cast<uint32_t>(type)));
}

// Frame rates are stored as doubles and shown as the nearest whole number, so 14.6 becomes 15.
uint32_t StatusRoundedFps(const std::string& id, int32_t key, int32_t type) {
  const double fps = ZoCStatusStore::GetInstance().GetDoubleValue(
      id.c_str(), ZoCStatusStore::MakeKey(static_cast<uint32_t>(key), static_cast<uint32_t>(type)));
  // The test comes before the rounding, because a NaN or an infinity has no integer value to round
  // to. Those and negative rates give 0.
  return std::isfinite(fps) && fps > 0 ? static_cast<uint32_t>(std::lround(fps)) : 0;
}

// Stall time against the time it is counted in, as a percentage rounded up
// from .1.
uint32_t BlockRate(uint32_t blockMs, uint32_t totalMs) {
  // Nothing has been played yet, so there is no rate and no division by zero.
  if (totalMs == 0) return 0;
  // 50 ms of 2000 is 2.5, plus 0.9 is 3.4, which is cut to 3; 1 ms of 2000 gives 0.95 and so 0.
  // Multiplying by a double keeps long stall times from overflowing 32 bits.
  return static_cast<uint32_t>(blockMs * 100.0 / totalMs + 0.9);
}

// CPU use as the statistics print it: percent, truncated.
uint32_t CpuPercent(float fraction) {
  // A fraction of 0.237 becomes 23. What is not finite or not positive is sorted out before the
  // cast, which is undefined for a NaN.
  const float percent = fraction * 100.0f;
  return std::isfinite(percent) && percent > 0 ? static_cast<uint32_t>(percent) : 0;
}

// What one round needs to know of a member, copied on the engine queue so that the timer queue
// never touches the room's user list.
struct MemberStatsStreams {
  std::string userId;
  // The key of the member's figures in the status store; userId is what the application gets to
  // see.
  std::string tinyId;
  bool big = false;
  bool small = false;
  bool sub = false;
  bool audio = false;
  // The stream whose figures stand for the member's main video. It stays at the big stream when
  // the member has no renderer.
  int32_t mainType = kStatsBigVideo;
};

}  // namespace

// Reads the status store only and needs no engine, so the timer queue and the engine queue can
// both call it.
std::shared_ptr<QumoLocalStatistics> QumoEngine::localStatistics(int32_t streamType) {
  const std::string id(kLocalUserId);
  auto stats = std::make_shared<QumoLocalStatistics>();
  const uint32_t size = StatusU32(id, kKeyEncodeSize, streamType);
  // A 1280x720 picture is stored as 1280 * 65536 + 720 = 83886800; the shift gives back 1280 and
  // the mask 720.
  stats->width = size >> 16;
  stats->height = size & 0xFFFF;
  // The small stream's encoder is fed at the big stream's rate.
  stats->frameRate = StatusRoundedFps(id, kKeyEncodeFps, streamType == kStatsSmallVideo ? kStatsBigVideo : streamType);
  stats->videoBitrate = StatusU32(id, kKeyEncodeVideoBitrate, streamType);
  // Audio figures are not kept per stream, so each local entry of a round repeats them.
  stats->audioSampleRate = StatusU32(id, kKeyLocalAudioSampleRate);
  stats->audioBitrate = StatusU32(id, kKeyLocalAudioBitrate);
  stats->streamType = QumoStreamTypeFromInternal(streamType);
  return stats;
}

// Works from the status store alone, like its local counterpart. The caller fills in the userId,
// since only the tinyId is known here.
std::shared_ptr<QumoRemoteStatistics> QumoEngine::remoteStatistics(int32_t streamType, const std::string& tinyId) {
  auto stats = std::make_shared<QumoRemoteStatistics>();
  // The worse of video and audio loss. Neither key carries a stream type, so a member's main and
  // sub entries draw on the same two figures.
  stats->finalLoss = std::max(StatusU32(tinyId, kKeyVideoLoss), StatusU32(tinyId, kKeyAudioLoss));
  const uint32_t size = StatusU32(tinyId, kKeyRecvSize, streamType);
  stats->width = size >> 16;
  stats->height = size & 0xFFFF;
  stats->frameRate = StatusRoundedFps(tinyId, kKeyRecvFps, streamType);
  stats->videoBitrate = StatusU32(tinyId, kKeyRecvVideoBitrate, streamType);
  stats->audioSampleRate = StatusU32(tinyId, kKeyRecvAudioSampleRate);
  stats->audioBitrate = StatusU32(tinyId, kKeyRecvAudioBitrate);
  stats->jitterBufferDelay = StatusU32(tinyId, kKeyJitterBufferDelay);
  stats->point2PointDelay = StatusU32(tinyId, kKeyPoint2PointDelay);
  stats->streamType = QumoStreamTypeFromInternal(streamType);
  stats->audioTotalBlockTime = StatusU32(tinyId, kKeyAudioBlockTime);
  stats->audioBlockRate = BlockRate(stats->audioTotalBlockTime, StatusU32(tinyId, kKeyAudioPlayTime));
  stats->videoTotalBlockTime = StatusU32(tinyId, kKeyVideoBlockTime, streamType);
  // The stall time is per stream here and has to be divided by the render time of that same
  // stream.
  stats->videoBlockRate = BlockRate(stats->videoTotalBlockTime, StatusU32(tinyId, kKeyVideoRenderTime, streamType));
  return stats;
}

// Levels are tried from best to worst and need both limits to hold, so the worse figure decides:
// loss 5 with a round trip of 250 misses Excellent and Good and ends as Poor. A lost connection
// overrides both figures. The loss is in whole percent.
int64_t QumoEngine::calcNetworkQuality(uint32_t loss, uint32_t rtt, bool connectLost) {
  if (connectLost) return QumoQuality_Down;
  if (loss <= 10 && rtt <= 100) return QumoQuality_Excellent;
  if (loss <= 20 && rtt <= 200) return QumoQuality_Good;
  if (loss <= 30 && rtt <= 350) return QumoQuality_Poor;
  if (loss <= 50 && rtt <= 500) return QumoQuality_Bad;
  return QumoQuality_Vbad;
}

// Used to rate speed-test results on the engine queue, where connect_lost_ is read directly. The
// statistics round passes its own copy of the flag instead.
int64_t QumoEngine::calcNetworkQualityWithLoss(uint32_t loss, uint32_t rtt) const {
  return calcNetworkQuality(loss, rtt, connect_lost_);
}

void QumoEngine::tryStartStatistics() {
  auto delegate = currentDelegate();
  // Without a delegate that takes at least one of the two callbacks, the timer would gather
  // figures for nobody.
  const bool wanted = delegate && (delegate->implements(CloudMethod::onStatistics) ||
                                   delegate->implements(CloudMethod::onNetworkQuality));
  if (wanted && room_state_ == kInRoom) startStatistics();
}

void QumoEngine::startStatistics() {
  QUMO_ENGINE_LOG(kZoLogInfo, "QumoEngine startStatistics");
  // A running timer is kept, so repeated starts do not produce a second series of callbacks.
  if (statistic_timer_) return;
  // Fetched once and kept after a stop, so the next start uses it again.
  if (!statistic_timer_queue_) statistic_timer_queue_ = platform::DispatchQueue::GetGlobalQueue(kStatisticsQueuePriority);
  statistic_timer_ = platform::DispatchTimer::Create(statistic_timer_queue_);
  // The engine owns the timer; a strong pointer in its handler would close a cycle and keep the
  // engine alive.
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  statistic_timer_->Start(0, kStatisticsIntervalMs, kStatisticsLeewayMs, [weak] {
    if (auto engine = weak.lock()) engine->onStatisticsTimer();
  });
}

void QumoEngine::stopStatistics() {
  QUMO_ENGINE_LOG(kZoLogInfo, "QumoEngine stopStatistics. self:%p", static_cast<void*>(this));
  if (!statistic_timer_) return;
  statistic_timer_->Cancel();
  // startStatistics takes an existing timer for a running one, so the cancelled one must be let go
  // or statistics could not start again.
  statistic_timer_.reset();
}

// Four hops: connection figures on the timer queue, the engine's stream
// flags and member list on the engine queue, the members' figures on the
// timer queue again, the callbacks on the delegate queue.
void QumoEngine::onStatisticsTimer() {
  const std::string local(kLocalUserId);
  // Shared by all four hops without a lock. That works because each hop posts the next one as its
  // last use of the object.
  auto stats = std::make_shared<QumoStatistics>();
  stats->appCpu = CpuPercent(ZoCSystemUtil::getAppCpuUsage());
  stats->systemCpu = CpuPercent(ZoCSystemUtil::getSysCpuUsage());
  stats->rtt = StatusU32(local, kKeyRtt);
  stats->receivedBytes = static_cast<uint64_t>(ZoCStatusStore::GetInstance().GetIntValue(local.c_str(), kKeyReceivedBytes));
  stats->sentBytes = static_cast<uint64_t>(ZoCStatusStore::GetInstance().GetIntValue(local.c_str(), kKeySentBytes));
  stats->upLoss = StatusU32(local, kKeyUpLoss);
  // Raised later to the highest down loss among the members.
  stats->downLoss = 0;
  stats->localStatistics.push_back(localStatistics(kStatsBigVideo));
  auto localQuality = std::make_shared<QumoQualityInfo>();
  // The local level comes ready from the store; only the remote ones are calculated in this round.
  localQuality->quality = StatusU32(local, kKeyLocalQuality);
  std::shared_ptr<QumoDispatchQueue> timerQueue = statistic_timer_queue_;

  asyncRun([stats, localQuality, timerQueue](QumoEngine& engine) {
    // The small and sub streams wait for this hop, because the flags that tell whether they exist
    // belong to the engine queue.
    if (engine.enable_small_video_) stats->localStatistics.push_back(localStatistics(kStatsSmallVideo));
    const auto& types = engine.streams_types_;
    if (std::find(types.begin(), types.end(), kStatsSubVideo) != types.end()) {
      stats->localStatistics.push_back(localStatistics(kStatsSubVideo));
    }
    std::vector<MemberStatsStreams> members;
    for (const auto& user : engine.room_info_.allUsers()) {
      MemberStatsStreams member;
      member.userId = user->userId;
      member.tinyId = user->strTinyId;
      member.big = user->hasBigVideoStream();
      member.small = user->hasSmallVideoStream();
      member.sub = user->hasSubVideoStream();
      member.audio = user->hasAudioStream();
      // The main entry follows the stream the renderer is set to, so that size, frame rate and
      // bitrate are those of the picture shown.
      if (auto render = user->render()) member.mainType = render->streamType();
      members.push_back(std::move(member));
    }
    // Both flags are frozen here and travel with the round, as the timer queue must not read them
    // from the engine.
    const bool connectLost = engine.connect_lost_;
    const bool inRoom = engine.room_state_ == kInRoom;
    std::weak_ptr<QumoEngine> weak = engine.weak_from_this();
    if (!timerQueue) return;
    timerQueue->Async([weak, stats, localQuality, members = std::move(members), connectLost, inRoom] {
      // The engine may have been released while the task was waiting; the round then ends without
      // a callback.
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::shared_ptr<const QumoQualityInfo>> remoteQuality;
      for (const auto& member : members) {
        uint32_t loss = 0;
        // A member who sends sound alone still gets a main entry, which carries the audio figures.
        const bool onlyAudio = !member.big && !member.small && !member.sub && member.audio;
        if (member.big || onlyAudio) {
          auto main = remoteStatistics(member.mainType, member.tinyId);
          main->userId = member.userId;
          loss = main->finalLoss;
          stats->remoteStatistics.push_back(main);
        }
        if (member.sub) {
          auto sub = remoteStatistics(kStatsSubVideo, member.tinyId);
          sub->userId = member.userId;
          // The main stream's loss has priority. The sub stream's counts only when there was no
          // main entry or its loss was 0.
          if (loss == 0) loss = sub->finalLoss;
          stats->remoteStatistics.push_back(sub);
        }
        // The connection's down loss is that of the worst member: 3, 12 and 5 give 12. It stays 0
        // in an empty room.
        stats->downLoss = std::max(stats->downLoss, StatusU32(member.tinyId, kKeyMemberDownLoss));
        auto quality = std::make_shared<QumoQualityInfo>();
        quality->userId = member.userId;
        // The round trip is the local user's own and the same for all members, so only the loss
        // sets them apart. With no loss and 150 ms a member is rated Good.
        quality->quality = calcNetworkQuality(loss, stats->rtt, connectLost);
        remoteQuality.push_back(quality);
      }
      QumoEngine* raw = self.get();
      self->asyncRunOnDelegateQueue([raw, stats, localQuality, remoteQuality, inRoom] {
        // Looked up at the moment of delivery, so a delegate that was exchanged during the round
        // is the one that gets called.
        auto delegate = raw->currentDelegate();
        if (!delegate) return;
        if (delegate->implements(CloudMethod::onStatistics)) {
          // The room state as the engine queue saw it in this round.
          if (!inRoom) return;
          delegate->onStatistics(stats);
        }
        if (delegate->implements(CloudMethod::onNetworkQuality)) delegate->onNetworkQuality(localQuality, remoteQuality);
      });
    });
  });
}

}  // namespace zomirel::api
