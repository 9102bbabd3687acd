/*
 * Sends finished media and FEC datagrams to the UDP channel and answers requests to send lost ones
 * again. SendUdtPkg keeps a copy of each media datagram while the cache is on, then sends audio at
 * once and video through a token-bucket pacer. Requests are served from the cache as far as a
 * resend budget allows; video resends that find no room can wait in deferred_ for a timer. Pacing,
 * the two caches, the request history and the deferred resends each have their own mutex.
 * history_mutex_ may be held while deferred_mutex_ or pace_mutex_ is taken, so never take them the
 * other way round. Timer tasks hold weak pointers, so the sender must be owned by a shared_ptr.
 */
#include "qumo/src/UpStream/QumoPkgSender.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/UDT/UdtPackHelper.h"

namespace zomirel {

namespace {

// Room for the channel's encryption tag without a reallocation.
constexpr uint64_t kSendCopySlack = 50;
// Windows of the video resend policy.
constexpr uint64_t kKeyRefusalWindowMs = 20000;
// For this long after a budget refusal, packets that were already resent must pass the stricter
// usage test in OnVideoARQRequest.
constexpr uint64_t kRefusalWindowMs = 10000;
// Entries older than this are removed at the end of a video request that reaches the budget step.
constexpr uint64_t kHistoryLifetimeMs = 1000;

// Signed, because a negative tokens_ms_ marks a pacer that has not run yet.
int64_t Now() { return static_cast<int64_t>(zof_gettickcount()); }

ZoCopyOnWriteBuffer CopyOf(const uint8_t* bytes, uint32_t size) {
  return ZoCopyOnWriteBuffer(bytes, size, static_cast<uint64_t>(size) + kSendCopySlack);
}

}  // namespace

QumoPkgSender::QumoPkgSender(std::shared_ptr<IOLooper> looper,
                             std::shared_ptr<QumoUDPChannel> channel)
    : looper_(looper), channel_(std::move(channel)) {}

// Only the cleaning task is cancelled by id. The pacing, deferred and second-copy tasks may still
// fire later, but their weak pointers no longer lock and they do nothing.
QumoPkgSender::~QumoPkgSender() {
  const int32_t id = clean_task_id_.exchange(-1);
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (id >= 0 && looper) looper->CancelPeriodTask(id);
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    audio_cache_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(video_mutex_);
    video_cache_.clear();
  }
  std::lock_guard<std::mutex> lock(history_mutex_);
  history_.clear();
}

// Audio passes by the pacer. Video leaves at once only if nothing is waiting and the tokens cover
// it; otherwise it is queued, with urgent resends in front of first transmissions. The channel is
// used without a test here, so callers check it first.
void QumoPkgSender::Send(bool audio, const ZoCopyOnWriteBuffer& datagram,
                         uint32_t packet_number, bool urgent) {
  if (audio) {
    channel_->Send(datagram, packet_number, 0, nullptr);
    return;
  }
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(pace_mutex_);
    RefillLocked(now);
    const double size = static_cast<double>(datagram.size());
    // A waiting queue holds back even a datagram that the tokens would cover, so that it cannot
    // overtake earlier ones.
    if (!paced_.empty() || tokens_ < size) {
      if (urgent) {
        paced_.push_front(Paced{datagram, packet_number});
      } else {
        paced_.push_back(Paced{datagram, packet_number});
      }
      SchedulePacerLocked();
      return;
    }
    tokens_ -= size;
  }
  // Called after the lock is released, so that a slow channel does not hold up other users of the
  // pacer.
  channel_->Send(datagram, packet_number, 0, nullptr);
}

void QumoPkgSender::RefillLocked(int64_t now) {
  // The time that has passed is paid at the rate set by the previous call: at 100 bytes per ms, 5
  // ms add 500 bytes, up to the burst limit. The first call only sets the clock and the rate.
  if (tokens_ms_ >= 0 && now > tokens_ms_) {
    tokens_ += pace_bytes_per_ms_ * static_cast<double>(now - tokens_ms_);
    tokens_ = std::min(tokens_, static_cast<double>(kPacingBurstBytes));
  }
  tokens_ms_ = now;
  // The rate from now on; read here so that it follows the target.
  pace_bytes_per_ms_ = static_cast<double>(PacingRateBps()) / 8000.0;
}

void QumoPkgSender::SchedulePacerLocked() {
  // At most one pacing task is pending. If the looper is gone or refuses the task, the flag stays
  // false and the next queued datagram tries again.
  if (pacer_posted_ || paced_.empty()) return;
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (!looper) return;
  // The wait is what the first datagram still lacks: 900 missing bytes at 100 bytes per ms give 9
  // ms. It is at least 1 ms, and the rate is taken as at least 1 so that the division cannot be by
  // zero.
  const double missing = static_cast<double>(paced_.front().datagram.size()) - tokens_;
  const auto wait = static_cast<int32_t>(
      std::max(1.0, std::ceil(missing / std::max(pace_bytes_per_ms_, 1.0))));
  std::weak_ptr<QumoPkgSender> weak = weak_from_this();
  const int32_t id = looper->PostPeriodTask(
      ZOC_FROM_HERE, wait,
      [weak] {
        if (std::shared_ptr<QumoPkgSender> self = weak.lock()) self->DrainPaced();
      },
      false);
  pacer_posted_ = id >= 0;
}

void QumoPkgSender::DrainPaced() {
  std::vector<Paced> out;
  {
    std::lock_guard<std::mutex> lock(pace_mutex_);
    // Must be cleared before SchedulePacerLocked below, which would otherwise return at once and
    // leave the rest of the queue without a task.
    pacer_posted_ = false;
    const int64_t now = Now();
    RefillLocked(now);
    // Stops at the first datagram that does not fit instead of looking for a smaller one, which
    // keeps the order.
    while (!paced_.empty() &&
           tokens_ >= static_cast<double>(paced_.front().datagram.size())) {
      tokens_ -= static_cast<double>(paced_.front().datagram.size());
      out.push_back(std::move(paced_.front()));
      paced_.pop_front();
    }
    SchedulePacerLocked();
  }
  if (!channel_) return;
  for (const Paced& p : out) channel_->Send(p.datagram, p.packet_number, 0, nullptr);
}

uint64_t QumoPkgSender::LiveVideoRate() {
  // The target is what the network is believed to carry (a controller that
  // overshoots it must not get half its overshoot again for resends); the
  // measured rate of first transmissions stands in only without one.
  const uint64_t target = video_target_.load();
  if (target != 0) return target;
  uint32_t media = 0;
  uint32_t fec = 0;
  GetVideoSendStat(nullptr, &media, &fec, nullptr);
  // Widened first, so that the sum of two 32-bit rates cannot overflow.
  return static_cast<uint64_t>(media) + fec;
}

uint64_t QumoPkgSender::PacingRateBps() {
  const uint64_t live = LiveVideoRate();
  // The floor keeps the queue moving when there is no target and nothing has been measured yet,
  // where the live rate is 0.
  return std::max<uint64_t>(kMinPacingBps,
                            static_cast<uint64_t>(static_cast<double>(live) * kPacingFactor));
}

size_t QumoPkgSender::PacedCount() {
  std::lock_guard<std::mutex> lock(pace_mutex_);
  return paced_.size();
}

// A media datagram is copied, marked as a copy and cached, then the original bytes are sent,
// followed by redundant copies if they are configured. FEC datagrams are sent and counted but not
// cached, so they cannot be asked for again.
void QumoPkgSender::SendUdtPkg(uint32_t frame_class, bool is_audio, bool is_media,
                               uint32_t packet_number, const uint8_t* bytes, uint32_t size) {
  // The packet type occupies offsets 7 and 8, so at least 9 bytes are needed for the rewrite
  // below.
  if (bytes == nullptr || size <= UdtPackHelper::kPacketTypeOffset + 1) return;
  const int64_t now = Now();
  Rates& rates = is_audio ? audio_rates_ : video_rates_;

  // Every copy after the first transmission says it is one.
  ZoCopyOnWriteBuffer stored;
  if (is_media) {
    stored = CopyOf(bytes, size);
    UdtPackHelper::SetPacketType(&stored[0], UdtPackHelper::kTypeCopy);
    // Held before it goes out: a request for it may come back before
    // this call returns.
    const uint64_t store_ms = static_cast<uint64_t>(now);
    // With the cache off nothing is held for requests, but the marked copy is still used for the
    // redundant sends.
    if (is_audio && audio_cache_on_.load()) {
      std::lock_guard<std::mutex> lock(audio_mutex_);
      audio_cache_[packet_number] = AudioEntry{store_ms, stored};
    } else if (!is_audio && video_cache_on_.load()) {
      std::lock_guard<std::mutex> lock(video_mutex_);
      video_cache_[packet_number] = VideoEntry{store_ms, frame_class, stored};
      // This total is what GetVideoAskCounts reports as sent; FEC datagrams and redundant copies
      // are not in it.
      video_cached_.fetch_add(1);
    }
    if (!is_audio) NoteVideoMedia(frame_class, packet_number);
  }

  // Without a channel the datagram is still cached, but nothing is sent or counted in the rates.
  if (channel_) {
    Send(is_audio, CopyOf(bytes, size), packet_number);
    if (is_media) {
      rates.media.UpdateWithOverhead(size, now);
      const uint32_t redundancy = is_audio ? audio_redundancy_.load() : video_redundancy_.load();
      uint32_t extra = 0;
      // At 50 each even packet number gets one extra copy, so half the packets are doubled. From
      // 100 on, every packet gets the whole hundreds: 100 gives one copy, 250 gives two. Other
      // values below 100 give none.
      if (redundancy == 50) {
        extra = packet_number % 2 == 0 ? 1 : 0;
      } else if (redundancy >= 100) {
        extra = redundancy / 100;
      }
      for (uint32_t i = 0; i < extra; ++i) {
        Send(is_audio, stored, packet_number);
        // Redundant copies count as media and not as resends, and they do not use the resend
        // budget.
        rates.media.UpdateWithOverhead(size, now);
        rates.total.UpdateWithOverhead(size, now);
      }
    } else {
      rates.fec.UpdateWithOverhead(size, now);
    }
    rates.total.UpdateWithOverhead(size, now);
  }

  StartCleanTask();
}

void QumoPkgSender::StartCleanTask() {
  // This runs for every datagram, so the usual case has to end here.
  if (clean_task_id_.load() >= 0) return;
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (!looper) return;
  // Both pointers are weak so that the task keeps neither object alive. If the sender is gone when
  // it runs, it cancels itself through the looper.
  std::weak_ptr<QumoPkgSender> weak = weak_from_this();
  std::weak_ptr<IOLooper> weak_looper = looper;
  const int32_t id = looper->PostPeriodTask(
      ZOC_FROM_HERE, kCleanPeriodMs,
      [weak, weak_looper] {
        if (std::shared_ptr<QumoPkgSender> self = weak.lock()) {
          self->CleanCache();
        } else if (std::shared_ptr<IOLooper> l = weak_looper.lock()) {
          l->CancelCurrentPeriodTask();
        }
      },
      true);
  // A refused task (-1) leaves the id unset, so the next datagram tries again.
  if (id >= 0) clean_task_id_.store(id);
}

void QumoPkgSender::CleanCache() {
  const uint64_t now = zof_gettickcount();
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    // The age test adds to the stored time instead of subtracting from now: another thread may
    // store an entry after now was read, and an unsigned difference would then wrap and delete it.
    for (auto it = audio_cache_.begin(); it != audio_cache_.end();) {
      it = now > it->second.store_ms + kCacheLifetimeMs ? audio_cache_.erase(it) : std::next(it);
    }
  }
  std::lock_guard<std::mutex> lock(video_mutex_);
  for (auto it = video_cache_.begin(); it != video_cache_.end();) {
    it = now > it->second.store_ms + kCacheLifetimeMs ? video_cache_.erase(it) : std::next(it);
  }
}

size_t QumoPkgSender::CachedCount(bool audio) {
  if (audio) {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return audio_cache_.size();
  }
  std::lock_guard<std::mutex> lock(video_mutex_);
  return video_cache_.size();
}

// Counts one resend in the rates, the total and the budget, then sends it as urgent. It does not
// ask the budget itself: the caller must have done so and must have checked the channel.
void QumoPkgSender::Resend(bool audio, const ZoCopyOnWriteBuffer& datagram,
                           uint32_t packet_number, uint64_t now) {
  Rates& rates = audio ? audio_rates_ : video_rates_;
  (audio ? audio_resent_ : video_resent_).fetch_add(1);
  const uint64_t size = datagram.size();
  rates.total.UpdateWithOverhead(size, static_cast<int64_t>(now));
  rates.resend.UpdateWithOverhead(size, static_cast<int64_t>(now));
  (audio ? audio_budget_ : video_budget_).Update(static_cast<int64_t>(size));
  Send(audio, datagram, packet_number, true);
}

void QumoPkgSender::OnAudioARQRequest(const std::vector<uint32_t>& numbers,
                                      std::vector<uint32_t>* not_served) {
  std::map<uint32_t, AudioEntry> snapshot;
  {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    // The whole map is copied so that the lock is not held while datagrams are sent.
    snapshot = audio_cache_;
  }
  if (!audio_cache_on_.load()) {
    if (not_served != nullptr) not_served->insert(not_served->end(), numbers.begin(), numbers.end());
    return;
  }
  const uint64_t now = zof_gettickcount();
  const uint32_t loss = uplink_loss_.load();
  for (uint32_t number : numbers) {
    auto it = snapshot.find(number);
    if (it == snapshot.end()) {
      // Only numbers without a stored datagram are reported back. One refused by the budget below
      // is skipped without being reported.
      if (not_served != nullptr) not_served->push_back(number);
      continue;
    }
    const ZoCopyOnWriteBuffer& datagram = it->second.datagram;
    float usage = 0.0f;
    if (!audio_budget_.CanSend(datagram.size(), &usage) || !channel_) continue;
    Resend(true, datagram, number, now);
    // The second copy is asked for too: the usage was read before the first.
    if (loss >= kHighLossPercent && usage < 0.3f && audio_budget_.CanSend(datagram.size(), nullptr)) {
      // High loss and a budget that was less than 30 percent used lead to a second copy right
      // after the first.
      Resend(true, datagram, number, now);
    }
  }
}

// Works in two steps. Under video_mutex_ it collects the stored datagrams and updates the loss-run
// statistics; under history_mutex_ it decides for each one whether to send it now, send it twice,
// or defer it. The history lock is held to the end, so two requests are not decided at the same
// time.
void QumoPkgSender::OnVideoARQRequest(const std::vector<uint32_t>& numbers,
                                      std::vector<uint32_t>* not_served) {
  if (!video_cache_on_.load()) {
    if (not_served != nullptr) not_served->insert(not_served->end(), numbers.begin(), numbers.end());
    return;
  }
  // Being a map, this also removes duplicates: a number that appears twice in one request is
  // answered once.
  std::map<uint32_t, VideoEntry> wanted;
  bool in_runs = false;
  {
    std::lock_guard<std::mutex> lock(video_mutex_);
    std::vector<uint32_t> first_asks;
    for (uint32_t number : numbers) {
      auto it = video_cache_.find(number);
      if (it != video_cache_.end()) {
        // Only the first request for a stored datagram enters the loss statistics, so repeated
        // requests do not make the runs look longer.
        if (!it->second.asked) {
          it->second.asked = true;
          video_asked_.fetch_add(1);
          first_asks.push_back(number);
        }
        wanted[number] = it->second;
      } else if (not_served != nullptr) {
        not_served->push_back(number);
      }
    }
    // Marked all first: a run asked for in one request, in any order, is
    // one run. Taken in order, a packet that extends a run extends the
    // latest one.
    std::sort(first_asks.begin(), first_asks.end());
    // A packet starts a new run unless the one before it has been asked for too. A request for 7,
    // 5 and 6 with 4 not asked is sorted to 5, 6, 7: 5 opens a run, and 6 and 7 extend it to
    // length 3.
    for (uint32_t number : first_asks) {
      const auto before = video_cache_.find(number - 1);
      if (before == video_cache_.end() || !before->second.asked) {
        video_ask_runs_.fetch_add(1);
        recent_runs_.push_back(1);
        if (recent_runs_.size() > kRunWindow) recent_runs_.pop_front();
      } else if (!recent_runs_.empty()) {
        ++recent_runs_.back();
      }
    }
    in_runs = LossInRunsLocked();
  }

  std::lock_guard<std::mutex> lock(history_mutex_);
  const uint64_t now = zof_gettickcount();
  const uint32_t loss = uplink_loss_.load();
  // Set again on each request, since the live rate it may depend on changes between requests.
  if (follow_rate_.load()) video_budget_.SetMaxRate(VideoResendBudget());
  std::vector<std::pair<uint32_t, ZoCopyOnWriteBuffer>> second_copies;
  for (const auto& [number, entry] : wanted) {
    const auto found = history_.find(number);
    // State 1 is given only by a resend further down. A refusal writes back the kept value, so
    // outside the key-frame window it clears the mark and the next request is judged like a first
    // one.
    const uint32_t h = found != history_.end() ? found->second.state : 0;
    const uint32_t c = entry.frame_class;
    const bool after_key_refusal = now < last_key_refusal_ms_ + kKeyRefusalWindowMs;
    // A packet that was already refused or resent once stays marked only
    // while a key-frame refusal is recent.
    const History kept{now, (h == 1 && after_key_refusal) ? 1u : 0u};

    float usage = 0.0f;
    if (!video_budget_.CanSend(entry.datagram.size(), &usage)) {
      history_[number] = kept;
      last_refusal_ms_ = now;
      // A refused packet of class 0 starts the 20 s in which the lower threshold of 0.3 applies.
      if (c == 0) last_key_refusal_ms_ = now;
      Defer(number, entry.datagram, now, true);
      continue;
    }
    const float threshold = after_key_refusal ? 0.3f : 0.5f;
    bool send = true;
    // Class 0 packets and first requests pass this test whatever the usage. For others, a recent
    // refusal and usage above the threshold hold back all but class 1 up to 0.75: at usage 0.6, 4
    // s after a refusal, a packet already resent goes out again if it is class 1 and is deferred
    // if it is class 2.
    if (usage > threshold && c != 0 && h != 0 &&
        (now <= last_refusal_ms_ + kRefusalWindowMs || after_key_refusal)) {
      send = c == 1 && usage <= 0.75f;
    }
    if (!send) {
      history_[number] = kept;
      // Passing false tells Defer that the budget had room, so the packet is kept even if it is
      // older than the latest key frame.
      Defer(number, entry.datagram, now, false);
      continue;
    }
    if (!channel_) continue;
    // The window alone lets a second's worth go at once when it has been
    // empty a while, onto a link that may have just had no room for it.
    const size_t size = entry.datagram.size();
    // A true answer also spends the credit, so this must be the last test before a send; the
    // second copy asks, and pays, again.
    const auto paced = [this, size, now] {
      if (!follow_rate_.load()) return true;
      std::lock_guard<std::mutex> lock(deferred_mutex_);
      return TakeResendCreditLocked(size, now);
    };
    if (!paced()) {
      // A lack of credit defers the packet but does not count as a refusal: the two refusal times
      // stay as they are.
      history_[number] = kept;
      Defer(number, entry.datagram, now, true);
      continue;
    }
    Resend(false, entry.datagram, number, now);
    history_[number] = History{now, 1};
    // The packet may still be waiting from an earlier request, and without this the timer would
    // send it once more.
    Undefer(number);
    // The usage was read before the first copy, while CanSend asks again with that copy counted.
    // Because paced() comes last, no credit is spent when another condition fails.
    if (loss >= kHighLossPercent && ((c == 0 && usage < 0.4f) || (c == 1 && usage < 0.2f)) &&
        video_budget_.CanSend(entry.datagram.size(), nullptr) && paced()) {
      Resend(false, entry.datagram, number, now);
    } else if (in_runs && usage < kRunResendUsage) {
      // When losses come in runs, the second copy is sent later by a task instead of directly
      // behind the first.
      second_copies.emplace_back(number, entry.datagram);
    }
  }
  if (!second_copies.empty()) PostSecondCopies(std::move(second_copies));
  for (auto it = history_.begin(); it != history_.end();) {
    it = now > it->second.time_ms + kHistoryLifetimeMs ? history_.erase(it) : std::next(it);
  }
}

void QumoPkgSender::PostSecondCopies(std::vector<std::pair<uint32_t, ZoCopyOnWriteBuffer>> copies) {
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (!looper || !channel_) return;
  std::weak_ptr<QumoPkgSender> weak = weak_from_this();
  looper->PostPeriodTask(
      ZOC_FROM_HERE, kRunResendGapMs,
      [weak, copies = std::move(copies)] {
        std::shared_ptr<QumoPkgSender> self = weak.lock();
        if (!self) return;
        const uint64_t now = zof_gettickcount();
        for (const auto& [number, datagram] : copies) {
          // Budget and credit are asked again because other resends may have used them since the
          // request. The first copy that does not fit ends the batch, and the rest are dropped,
          // not deferred; their first copies have already been sent.
          if (!self->video_budget_.CanSend(datagram.size(), nullptr)) break;
          if (self->follow_rate_.load()) {
            std::lock_guard<std::mutex> lock(self->deferred_mutex_);
            if (!self->TakeResendCreditLocked(datagram.size(), now)) break;
          }
          self->Resend(false, datagram, number, now);
        }
      },
      false);
}

bool QumoPkgSender::LossInRunsLocked() const {
  // With too few runs the mean says little, so the answer is no.
  if (recent_runs_.size() < kRunMinRuns) return false;
  uint64_t asked = 0;
  for (uint32_t run : recent_runs_) asked += run;
  // Compares the mean run length without dividing: runs of 1, 3 and 2 are 6 packets in 3 runs, a
  // mean of 2.
  return static_cast<double>(asked) >= kRunResendMeanRun * static_cast<double>(recent_runs_.size());
}

bool QumoPkgSender::LossInRuns() {
  std::lock_guard<std::mutex> lock(video_mutex_);
  return LossInRunsLocked();
}

void QumoPkgSender::NoteVideoMedia(uint32_t frame_class, uint32_t packet_number) {
  const bool key = frame_class == 0;
  std::lock_guard<std::mutex> lock(deferred_mutex_);
  // Only the step from another class to class 0 moves the start. For packets 10 to 14 with classes
  // 1, 0, 0, 1, 0 it becomes 11, stays there for 12, and becomes 14.
  if (key && !last_media_key_) {
    key_start_ = packet_number;
    key_seen_ = true;
  }
  last_media_key_ = key;
}

bool QumoPkgSender::BeforeKeyFrameLocked(uint32_t number) const {
  // The signed difference keeps the order right when packet numbers wrap: 4294967295 against a key
  // start of 2 gives -3, so it is before the key frame.
  return key_seen_ && static_cast<int32_t>(number - key_start_) < 0;
}

void QumoPkgSender::Defer(uint32_t number, const ZoCopyOnWriteBuffer& datagram, uint64_t now,
                          bool no_room) {
  // Without a send target there is no deferring, and a refused packet is sent only if it is asked
  // for again.
  if (!follow_rate_.load()) return;
  {
    std::lock_guard<std::mutex> lock(deferred_mutex_);
    // When room is short, a packet from before the latest key frame is not worth keeping.
    if (no_room && BeforeKeyFrameLocked(number)) return;
    // Asked again, a resend keeps its first deadline: the receiver asks
    // while its frame may still play, and an answer held back past that
    // only takes room from resends that are still of use.
    deferred_.try_emplace(number, Deferred{now + kDeferredResendMs, datagram});
    // One timer serves all waiting packets. The flag is set under the lock, but the timer is
    // posted after its release, since PostDeferredDrain takes the same mutex when posting fails.
    if (deferred_posted_) return;
    deferred_posted_ = true;
  }
  PostDeferredDrain();
}

void QumoPkgSender::Undefer(uint32_t number) {
  std::lock_guard<std::mutex> lock(deferred_mutex_);
  deferred_.erase(number);
}

void QumoPkgSender::PostDeferredDrain() {
  std::shared_ptr<IOLooper> looper = looper_.lock();
  if (looper) {
    std::weak_ptr<QumoPkgSender> weak = weak_from_this();
    const int32_t id = looper->PostPeriodTask(
        ZOC_FROM_HERE, kDeferredCheckMs,
        [weak] {
          if (std::shared_ptr<QumoPkgSender> self = weak.lock()) self->DrainDeferred();
        },
        false);
    if (id >= 0) return;
  }
  // No task will come, so the waiting packets are dropped and the flag is reset. Left set, it
  // would stop every later Defer from posting a timer.
  std::lock_guard<std::mutex> lock(deferred_mutex_);
  deferred_.clear();
  deferred_posted_ = false;
}

// Sends the waiting resends that budget and credit allow now, drops the expired ones, and posts
// itself again while any are left. The packets are chosen under the lock and sent after it.
void QumoPkgSender::DrainDeferred() {
  const uint64_t now = zof_gettickcount();
  std::vector<std::pair<uint32_t, ZoCopyOnWriteBuffer>> due;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(deferred_mutex_);
    video_budget_.SetMaxRate(VideoResendBudget());
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (now > it->second.until_ms) {
        it = deferred_.erase(it);
        continue;
      }
      // The budget as a pacer: what it lets through now, oldest first.
      float usage = 0.0f;
      if (!video_budget_.CanSend(it->second.datagram.size(), &usage) ||
          !TakeResendCreditLocked(it->second.datagram.size(), now)) {
        // If there is no room for a packet from before the key frame, it is dropped and the loop
        // goes on. For a newer one the loop stops, and it waits with those behind it for the next
        // round.
        if (!BeforeKeyFrameLocked(it->first)) break;
        it = deferred_.erase(it);
        continue;
      }
      video_budget_.Update(static_cast<int64_t>(it->second.datagram.size()));
      due.emplace_back(it->first, std::move(it->second.datagram));
      it = deferred_.erase(it);
    }
    more = !deferred_.empty();
    // Set together with the check for leftovers: a Defer that comes after the unlock either sees
    // true and relies on the repost below, or sees false and posts its own timer.
    deferred_posted_ = more;
  }
  // The counters are updated here by hand because Resend would charge the budget a second time.
  for (const auto& [number, datagram] : due) {
    // Counted into the budget above, so that two of them cannot both fit.
    video_resent_.fetch_add(1);
    const uint64_t size = datagram.size();
    video_rates_.total.UpdateWithOverhead(size, static_cast<int64_t>(now));
    video_rates_.resend.UpdateWithOverhead(size, static_cast<int64_t>(now));
    if (channel_) Send(false, datagram, number, true);
  }
  if (more) PostDeferredDrain();
}

size_t QumoPkgSender::DeferredCount() {
  std::lock_guard<std::mutex> lock(deferred_mutex_);
  return deferred_.size();
}

// Switching a cache off does not empty it. Requests are then reported as not served, and
// CleanCache removes the entries as they age.
void QumoPkgSender::SetArqEnabled(bool audio_on, bool video_on) {
  audio_cache_on_.store(audio_on);
  video_cache_on_.store(video_on);
}

void QumoPkgSender::SetResendLimits(uint32_t audio_limit, uint32_t video_limit,
                                    uint32_t uplink_loss) {
  audio_limit_.store(audio_limit);
  video_limit_.store(video_limit);
  audio_budget_.SetMaxRate(audio_limit);
  // Once a send target has been set, this value holds only until the next video request or
  // deferred round computes the budget anew.
  video_budget_.SetMaxRate(video_limit);
  uplink_loss_.store(uplink_loss);
}

// A target of 0 also turns on rate following; the measured send rate then takes the place of the
// target.
void QumoPkgSender::SetVideoSendTarget(uint32_t target_bps) {
  video_target_.store(target_bps);
  follow_rate_.store(true);
}

// A second token bucket, for video resends, filled at the resend budget: 800000 bits per second
// add 1000 bytes in 10 ms. It returns false without spending anything when the credit is too
// small, and an unlimited budget passes without touching the credit. deferred_mutex_ must be held.
bool QumoPkgSender::TakeResendCreditLocked(size_t size, uint64_t now) {
  const uint32_t limit = VideoResendBudget();
  if (limit == kUnlimited) return true;
  const double budget = limit;
  const auto bytes = static_cast<double>(size);
  if (resend_credit_ms_ == 0) {
    resend_credit_ = budget;  // a full burst to start with; cut below
  } else if (now > resend_credit_ms_) {
    resend_credit_ += budget * static_cast<double>(now - resend_credit_ms_) / 8000.0;
  }
  resend_credit_ms_ = now;
  // The credit is capped at a short burst, but never below the size of this datagram; otherwise
  // one larger than the burst could not be sent at all.
  resend_credit_ = std::min(resend_credit_, std::max(budget * kResendBurstMs / 8000.0, bytes));
  if (resend_credit_ < bytes) return false;
  resend_credit_ -= bytes;
  return true;
}

uint32_t QumoPkgSender::VideoResendBudget() {
  const uint32_t limit = video_limit_.load();
  // Before any target has been set, the configured limit is used as it is, even if it is 0.
  if (!follow_rate_.load()) return limit;
  // A QoS decision gives the target and its resend limit together, the limit
  // taken from the same rate; on a congested link it is cut below half the
  // target on purpose, since resends of what the queue dropped join that
  // queue. Only a target without a limit beside it, or no target, leaves
  // the budget to the live rate.
  if (video_target_.load() != 0 && limit != 0) return limit;
  const uint64_t live = LiveVideoRate();
  const float headroom = video_target_.load() != 0 ? kResendHeadroom : kStartResendShare;
  const auto share = static_cast<uint64_t>(static_cast<double>(live) * headroom);
  // The larger of limit and share is cut to the 32-bit range before the cast, which would
  // otherwise wrap a large rate to a small one.
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(limit, share), kUnlimited));
}

void QumoPkgSender::ReadStat(Rates& rates, uint64_t now, uint32_t* total, uint32_t* media,
                             uint32_t* fec, uint32_t* resend) {
  // One time for all four rates, so that they can be compared; a null pointer leaves that rate
  // out.
  const int64_t t = static_cast<int64_t>(now);
  if (total != nullptr) *total = rates.total.Rate(t);
  if (media != nullptr) *media = rates.media.Rate(t);
  if (fec != nullptr) *fec = rates.fec.Rate(t);
  if (resend != nullptr) *resend = rates.resend.Rate(t);
}

void QumoPkgSender::GetAudioSendStat(uint32_t* total, uint32_t* media, uint32_t* fec,
                                     uint32_t* resend) {
  ReadStat(audio_rates_, zof_gettickcount(), total, media, fec, resend);
}

void QumoPkgSender::GetVideoSendStat(uint32_t* total, uint32_t* media, uint32_t* fec,
                                     uint32_t* resend) {
  ReadStat(video_rates_, zof_gettickcount(), total, media, fec, resend);
}

void QumoPkgSender::GetVideoAskCounts(uint32_t* sent, uint32_t* asked, uint32_t* runs) {
  if (sent != nullptr) *sent = video_cached_.load();
  if (asked != nullptr) *asked = video_asked_.load();
  if (runs != nullptr) *runs = video_ask_runs_.load();
}

// The totals include second copies and, for video, deferred resends, so they can exceed the number
// of packets asked for.
void QumoPkgSender::GetResendCounts(uint32_t* audio, uint32_t* video) {
  if (audio != nullptr) *audio = audio_resent_.load();
  if (video != nullptr) *video = video_resent_.load();
}

}  // namespace zomirel
