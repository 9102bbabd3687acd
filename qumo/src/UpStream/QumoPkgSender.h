// Puts the media datagrams of one up stream on the wire through the UDP
// channel: media packets get optional redundant copies and stay two seconds
// in a resend cache, and the service's retransmission requests are answered
// from that cache within a bit-rate budget. Audio and video have separate
// caches, budgets and rates; an audio up stream uses only the audio half, a
// video up stream only the video half.
//
// Audio datagrams leave at once. Video datagrams are paced: a burst of up to
// kPacingBurstBytes leaves at once, the rest at kPacingFactor times the
// target (the measured rate without one; at least kMinPacingBps), so that a
// large
// key frame neither overruns the receiver's socket buffer nor a slower link,
// and an audio packet never waits behind a whole video frame. Resends go
// ahead of what waits.
//
// SendUdtPkg and the cache clean-up run on "QumoUpThread"; the
// retransmission answers and the statistics come from the room core's work
// thread. Always owned through a shared pointer (the clean-up task holds it
// weakly).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "basic/utils/BitrateCounter.h"
#include "basic/utils/RateStatistics.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

class IOLooper;
class QumoUDPChannel;

class QumoPkgSender : public std::enable_shared_from_this<QumoPkgSender> {
 public:
  static constexpr uint64_t kCacheLifetimeMs = 2000;
  static constexpr int32_t kCleanPeriodMs = 500;
  static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
  // Loss at which resends of important packets go out twice.
  static constexpr uint32_t kHighLossPercent = 41;
  static constexpr float kResendHeadroom = 0.5f;
  // Before the first QoS decision nothing is known of the path: the sender
  // runs at the configured rate, which may already be above what the path
  // carries, and resends at half of it would add to the same queue.
  static constexpr float kStartResendShare = 0.3f;
  static constexpr double kPacingFactor = 2.5;
  static constexpr uint64_t kMinPacingBps = 1000000;
  static constexpr uint64_t kPacingBurstBytes = 64 * 1024;
  // Once the budget follows the rate it paces resends instead of dropping
  // them: a video resend it (or the policy of the answer) holds back waits
  // up to kDeferredResendMs for room, checked every kDeferredCheckMs.
  static constexpr uint64_t kDeferredResendMs = 500;
  static constexpr int32_t kDeferredCheckMs = 10;
  // Video resends go at the budget's rate, at most this much of it at once
  // (or one resend, when that is more).
  static constexpr uint64_t kResendBurstMs = 100;
  // On a path that loses packets in runs (a fade, a burst of cross traffic)
  // a resend often meets a run as well, and a resend lost costs a frame a
  // second round of asking, which the service starts only once a receiver
  // asks again. While the service's asks of the last kRunWindow runs came
  // kRunResendMeanRun or more in a row on average (independent loss of
  // 10 % gives 1.1, of 30 % 1.4), from kRunMinRuns runs on, every video
  // resend goes a second time kRunResendGapMs later, past the run the first
  // copy may meet, while the budget is under kRunResendUsage used (the
  // long runs of a full queue leave it busier than that).
  static constexpr size_t kRunWindow = 16;
  static constexpr size_t kRunMinRuns = 8;
  static constexpr double kRunResendMeanRun = 2.0;
  static constexpr int32_t kRunResendGapMs = 15;
  static constexpr float kRunResendUsage = 0.4f;

  QumoPkgSender(std::shared_ptr<IOLooper> looper, std::shared_ptr<QumoUDPChannel> channel);
  ~QumoPkgSender();
  QumoPkgSender(const QumoPkgSender&) = delete;
  QumoPkgSender& operator=(const QumoPkgSender&) = delete;

  // Sends one datagram (packet type 1009 or 1011 as written) and, for media
  // packets, keeps a copy marked 1013. is_media: raw video packets and audio
  // media frames; parity packets are never copied or stored.
  void SendUdtPkg(uint32_t frame_class, bool is_audio, bool is_media, uint32_t packet_number,
                  const uint8_t* bytes, uint32_t size);

  // Resends what is cached; the numbers not served because they are not
  // cached (or the cache is off) go to `not_served`.
  void OnAudioARQRequest(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* not_served);
  void OnVideoARQRequest(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* not_served);

  void SetArqEnabled(bool audio_on, bool video_on);
  // Limits in bits per second; the up-link loss in percent.
  void SetResendLimits(uint32_t audio_limit, uint32_t video_limit, uint32_t uplink_loss);
  uint32_t video_resend_limit() const { return video_limit_.load(); }
  // From the first call on, the video budget follows the live sending rate:
  // with a target (what the QoS has the stream send) and a resend limit,
  // both from the same decision, the limit; with a target and no limit, at
  // least kResendHeadroom of the target; while the target is 0, at least
  // kStartResendShare of the video rate measured over the last second, so
  // that a missing or stale configuration never starves resends.
  void SetVideoSendTarget(uint32_t target_bps);
  uint32_t video_send_target() const { return video_target_.load(); }
  // The video budget's maximum now (bits per second).
  uint32_t VideoResendBudget();
  // Whether the budget's rate has room for `size` bytes now, taken from it
  // when it has. Under deferred_mutex_.
  bool TakeResendCreditLocked(size_t size, uint64_t now);
  // The target, or without one the measured rate of first transmissions.
  uint64_t LiveVideoRate();
  // The rate video datagrams are paced at now (bits per second).
  uint64_t PacingRateBps();
  // Video datagrams waiting for the pacer.
  size_t PacedCount();
  // Video resends waiting for room in the budget.
  size_t DeferredCount();
  // Extra copies of media packets in percent: 50 copies every packet with an
  // even number once, n × 100 copies every packet n times.
  void SetAudioRedundancy(uint32_t percent) { audio_redundancy_.store(percent); }
  void SetVideoRedundancy(uint32_t percent) { video_redundancy_.store(percent); }

  // Bits per second over the last second; null outputs are skipped.
  void GetAudioSendStat(uint32_t* total, uint32_t* media, uint32_t* fec, uint32_t* resend);
  void GetVideoSendStat(uint32_t* total, uint32_t* media, uint32_t* fec, uint32_t* resend);
  void GetResendCounts(uint32_t* audio, uint32_t* video);
  // Video media packets sent and cached since the start, and how many of
  // them the service has asked for (each counted at its first request):
  // between two readings, the share of what was sent that the up path lost.
  // `runs`: how many runs of consecutive numbers those asked packets made
  // (a packet asked for whose predecessor was not starts one), so that
  // asked / runs is the mean length of the up path's losses in a row.
  void GetVideoAskCounts(uint32_t* sent, uint32_t* asked, uint32_t* runs = nullptr);
  // Whether the latest runs of asked packets are long enough on average for
  // resends to go twice (kRunResendMeanRun).
  bool LossInRuns();

  // Drops cache entries older than two seconds (the clean-up task's work).
  void CleanCache();
  size_t CachedCount(bool audio);
  int32_t clean_task_id() const { return clean_task_id_.load(); }

 private:
  struct AudioEntry {
    uint64_t store_ms = 0;
    ZoCopyOnWriteBuffer datagram;
  };
  struct VideoEntry {
    uint64_t store_ms = 0;
    uint32_t frame_class = 0;
    ZoCopyOnWriteBuffer datagram;
    bool asked = false;
  };
  struct History {
    uint64_t time_ms = 0;
    uint32_t state = 0;
  };
  struct Rates {
    RateStatistics total{1000, 8000.0f};
    RateStatistics media{1000, 8000.0f};
    RateStatistics fec{1000, 8000.0f};
    RateStatistics resend{1000, 8000.0f};
  };

  // Audio goes out at once, video through the pacer; `urgent` (resends) goes
  // ahead of what waits there.
  void Send(bool audio, const ZoCopyOnWriteBuffer& datagram, uint32_t packet_number,
            bool urgent = false);
  // Sends what the pacer lets through now and, when more waits, posts its
  // next run for when it may go.
  void DrainPaced();
  // For each video media packet sent first: notes where the latest key
  // frame began.
  void NoteVideoMedia(uint32_t frame_class, uint32_t packet_number);
  // Whether a packet went out before the latest key frame: the frames after
  // that key frame never refer to it. Under deferred_mutex_.
  bool BeforeKeyFrameLocked(uint32_t number) const;
  // Keeps a held-back video resend for when the budget has room. A packet
  // sent before the latest key frame goes only where there is room at once
  // (`no_room` false: held back by the answer's policy alone): waiting, it
  // would take room from repairs of the frames after that key frame, which
  // never refer to it.
  void Defer(uint32_t number, const ZoCopyOnWriteBuffer& datagram, uint64_t now, bool no_room);
  // A resend that went out on a later request waits no more.
  void Undefer(uint32_t number);
  // Sends the second copies of resends kRunResendGapMs from now, as far as
  // the budget then has room.
  void PostSecondCopies(std::vector<std::pair<uint32_t, ZoCopyOnWriteBuffer>> copies);
  bool LossInRunsLocked() const;
  void PostDeferredDrain();
  void DrainDeferred();
  // Under pace_mutex_: tokens for the time since the last refill.
  void RefillLocked(int64_t now);
  void SchedulePacerLocked();
  void StartCleanTask();
  // One resend: counted, added to the rates and the budget, sent.
  void Resend(bool audio, const ZoCopyOnWriteBuffer& datagram, uint32_t packet_number,
              uint64_t now);
  static void ReadStat(Rates& rates, uint64_t now, uint32_t* total, uint32_t* media,
                       uint32_t* fec, uint32_t* resend);

  std::weak_ptr<IOLooper> looper_;
  std::shared_ptr<QumoUDPChannel> channel_;

  std::mutex audio_mutex_;
  std::map<uint32_t, AudioEntry> audio_cache_;
  std::mutex video_mutex_;
  std::map<uint32_t, VideoEntry> video_cache_;
  std::atomic<bool> audio_cache_on_{true};
  std::atomic<bool> video_cache_on_{true};

  std::atomic<uint32_t> audio_limit_{kUnlimited};
  std::atomic<uint32_t> video_limit_{kUnlimited};
  std::atomic<bool> follow_rate_{false};
  std::atomic<uint32_t> video_target_{0};
  std::atomic<uint32_t> audio_resent_{0};
  std::atomic<uint32_t> video_resent_{0};
  std::atomic<uint32_t> video_cached_{0};
  std::atomic<uint32_t> video_asked_{0};
  std::atomic<uint32_t> video_ask_runs_{0};
  // Under video_mutex_: the lengths of the latest runs of asked packets,
  // oldest first.
  std::deque<uint32_t> recent_runs_;
  BitrateCounter audio_budget_{1000};
  BitrateCounter video_budget_{1000};
  Rates audio_rates_;
  Rates video_rates_;

  std::atomic<int32_t> clean_task_id_{-1};

  // Used only inside the video retransmission answer.
  std::mutex history_mutex_;
  std::map<uint32_t, History> history_;
  uint64_t last_refusal_ms_ = 0;
  uint64_t last_key_refusal_ms_ = 0;

  struct Deferred {
    uint64_t until_ms = 0;
    ZoCopyOnWriteBuffer datagram;
  };
  std::mutex deferred_mutex_;
  std::map<uint32_t, Deferred> deferred_;
  bool deferred_posted_ = false;
  // Under deferred_mutex_: what the budget has earned for video resends, in
  // bytes, and when it was last added to (0: never).
  double resend_credit_ = 0;
  uint64_t resend_credit_ms_ = 0;
  // Under deferred_mutex_: the first packet number of the latest key frame,
  // and whether the last video media packet sent was of a key frame.
  uint32_t key_start_ = 0;
  bool key_seen_ = false;
  bool last_media_key_ = false;

  struct Paced {
    ZoCopyOnWriteBuffer datagram;
    uint32_t packet_number = 0;
  };
  std::mutex pace_mutex_;
  std::deque<Paced> paced_;
  double tokens_ = static_cast<double>(kPacingBurstBytes);
  int64_t tokens_ms_ = -1;
  double pace_bytes_per_ms_ = 0;
  bool pacer_posted_ = false;

  std::atomic<uint32_t> video_redundancy_{0};
  std::atomic<uint32_t> audio_redundancy_{0};
  std::atomic<uint32_t> uplink_loss_{0};
};

}  // namespace zomirel
