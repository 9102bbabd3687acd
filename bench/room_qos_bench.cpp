// Two room cores in one room of the loopback service, the first sending
// video and audio through the relay to the second, with the QoS controller
// the product composes (MakeRoomServices) steering the sender. The sender's
// path to the service has a bottleneck stepped from 3 Mbit/s to 600 kbit/s
// and back; a second run adds random loss on every path. A table of network
// conditions (bursts, jitter, a slower link, heavy loss) follows, each on a
// steady link for the whole call. The bench plays the application's
// encoder: each frame is as large as the controller's latest bitrate for the
// big stream allows, and a receiver's key-frame request starts a new group
// of pictures at the next frame (at most one a second). Time is a fake clock moved in
// steps, so a run takes less than its own time. Each step is settled in
// turns (every thread has run what fell due and every datagram has been
// taken): first the timers the step made due on every thread but the
// rooms' work threads, which still read the time before the step; then the
// work threads' timers; then what the network delivers at that time, taken
// by the other threads while the work threads wait, and only then by the
// work threads. The two work threads take each of these turns one after
// the other, the sender's first: the clients share what the process keeps
// once (the status store, the events the first status report takes). The
// paths hand it on in an order that does not hang on thread timing (what a
// client sent at one time of the clock goes on its path in an order its
// datagrams decide, whichever of its threads sent first, and what reaches
// a client at one time is given to it media first); the receiver's buffer
// plays its round last. So a work thread reads what the others counted
// (the bytes sent, the losses seen) at the same point of every run, and
// runs of one seed give the same figures.
//
// Per second it prints, as CSV: the capacity, the controller's video target
// and the FEC it asked for, what the sender put on its path (every byte:
// parity, resends, audio, signaling through the path), the share of that
// the link lost or dropped, the bottleneck's queue, the share of the frames
// sent that second that reached the receiver whole, and the median and 95th
// percentile of the delay they gained over the paths' own 50 ms (the
// bottleneck's transmission and queue, the sender's pacing, waits for
// parity and resends). The reference is the link: its capacity, against
// which the sent rate is set, and its propagation delay, against which the
// delays are. Under each run it splits the steady frames' added delay into
// the queue ahead of a frame, its own passage to the relay, repairs on the
// way down and the receiver's hold, from the relay's view of every datagram.
// Where gnuplot is on the PATH each run is also drawn as a PNG in the
// current folder.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/NetworkConditions.h"
#include "bench/TappedVideo.h"
#include "qumo/src/DownStream/AudioEngine.h"
#include "qumo/src/DownStream/QumoDownStream.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoQosControl.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "qumo/src/UpStream/QumoUpStream.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "tests/service/LoopbackRoomRig.h"
#include "service/NetworkSimulator.h"
#include "tests/service/RecordingVideoJitterBuffer.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LooperSync.h"
#include "tests/support/QuietWait.h"
#include "tests/support/TestHome.h"

namespace zomirel::bench {
namespace {

// The bench's clock moves in steps this long: every timer and datagram due
// inside a step is served at its end, so the step is kept well under the
// paths' delay and the clients' own timers (a 20 ms step served a 25 ms
// path at 40 ms). A smoke run, whose figures mean nothing, takes 20 ms steps.
int64_t StepMs() { return SmokeOr<int64_t>(5, 20); }
constexpr int64_t kAudioMs = 20;
constexpr int64_t kFrameMs = 40;
constexpr int64_t kPathDelayMs = 25;
constexpr int64_t kBucketMs = 100;
// The application's big stream: 720p at 25 frames a second, up to 2.6
// Mbit/s, a key frame every two seconds three times the size of the others.
constexpr uint32_t kConfiguredKbps = 2400;
constexpr uint32_t kGopFrames = 50;
constexpr uint32_t kKeyFrameWeight = 3;
constexpr size_t kAudioBytes = 80;  // 32 kbit/s in 20 ms packets
constexpr uint64_t kAudioBps = 32000;
constexpr int64_t kSettleAfterStepMs = 2000;
constexpr uint64_t kHighBps = 3000000;
constexpr uint64_t kLowBps = 600000;
// The longest the bottleneck lets a datagram wait before it drops at the
// tail, as a home router's buffer of a few hundred milliseconds.
constexpr int64_t kQueueMs = 300;
// The sent rate must stay under the capacity after the drop (the media rate
// at 80 % of it after the rise) for this long to count as having got there.
constexpr int64_t kStaysMs = 3000;
// The least time between two key frames the encoder makes on request.
constexpr int64_t kKeyFrameGapMs = 1000;
// The goal for the steady frames' p95 added delay.
constexpr double kDelayGoalMs = 200;

struct Phase {
  int64_t ms;
  uint64_t capacity_bps;
};

// The clock the clients read: the bench's fake clock, except that the
// threads made to wait read it no later than the time they were held at.
// A step moves the clock with the rooms' work threads held, settles what
// the other threads made due (their timers, and what they handed to the
// work threads, run at the time before the step there), then lets the work
// threads on to the new time. Every thread's timers run as one thread
// would take them, not in the order the threads happen to wake: what the
// work thread reads of the others (the sent bytes its heartbeat reports,
// the losses a down stream counted) is the same on every run of a seed.
class StagedClock final : public platform::ClockSource {
 public:
  explicit StagedClock(test::FakeClock& clock) : clock_(clock) {
    previous_ = platform::SetClockSourceForTesting(this);
  }
  ~StagedClock() override { platform::SetClockSourceForTesting(previous_); }
  StagedClock(const StagedClock&) = delete;
  StagedClock& operator=(const StagedClock&) = delete;

  // Called on a thread: from now on it is held whenever the clock holds.
  static void HoldThisThread() { held_thread_ = true; }
  // The held threads stay at the time of now until Release.
  void Hold() {
    held_utc_micros_.store(clock_.UtcMicros());
    held_nanos_.store(clock_.MonotonicNanos());
  }
  void Release() {
    held_nanos_.store(INT64_MAX);
    held_utc_micros_.store(INT64_MAX);
  }

  int64_t MonotonicNanos() override {
    const int64_t now = clock_.MonotonicNanos();
    return held_thread_ ? std::min(now, held_nanos_.load()) : now;
  }
  int64_t UtcMicros() override {
    const int64_t now = clock_.UtcMicros();
    return held_thread_ ? std::min(now, held_utc_micros_.load()) : now;
  }
  int32_t UtcOffsetSeconds(int64_t utc_seconds) override {
    return clock_.UtcOffsetSeconds(utc_seconds);
  }
  bool LocalTime(int64_t utc_seconds, struct tm* out) override {
    return clock_.LocalTime(utc_seconds, out);
  }
  bool LocalTimeToUtc(const struct tm& local, int64_t* utc_seconds) override {
    return clock_.LocalTimeToUtc(local, utc_seconds);
  }

 private:
  test::FakeClock& clock_;
  platform::ClockSource* previous_ = nullptr;
  std::atomic<int64_t> held_nanos_{INT64_MAX};
  std::atomic<int64_t> held_utc_micros_{INT64_MAX};
  static inline thread_local bool held_thread_ = false;
};

// The receiver's audio: counted, not played.
class CountingAudioEngine : public AudioEngine {
 public:
  void PushRemoteAudioPacket(const std::string&, const EncodedAudioPacket&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++packets_;
  }
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, RemoteAudioJitterInfo* info) override {
    *info = RemoteAudioJitterInfo();
  }
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}
  uint64_t packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t packets_ = 0;
};

// The application's encoder as the up streams reach it: a key-frame request
// is noted and followed at the next frame, at most once per kKeyFrameGapMs.
class KeyFrameRequests : public ZoIVideoRpsCtrlSink {
 public:
  void OnRequestIFrame() override {
    if (logging) std::fprintf(stderr, "%" PRIu64 " bench: encoder asked for a key frame\n",
                              static_cast<uint64_t>(zof_gettickcount()));
    wanted_.store(true);
  }
  static inline std::atomic<bool> logging{false};
  bool Take() { return wanted_.exchange(false); }

 private:
  std::atomic<bool> wanted_{false};
};

// The receiver's video jitter buffer is the product's real-time one, which
// plays frames out and reports them to the down stream as in a call. Its
// thread takes one round per step of the bench's clock, and only then: the
// bench starts the round once the step has settled and waits for it to end,
// so that the round never runs beside the room's threads. End lets the
// thread go for good before the buffer is stopped.
class BufferRounds {
 public:
  // A round is a few microseconds of work; one that has not ended after
  // this is stuck, and the bench stops waiting for rounds.
  static constexpr std::chrono::seconds kRoundWait{10};

  void Pause(uint32_t period_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    period_ms_ = period_ms;
    done_ = started_;
    looping_ = true;
    changed_.notify_all();
    const uint64_t seen = started_;
    changed_.wait(lock, [&] { return ended_ || started_ != seen; });
  }
  // The bench's clock moved `ms`: one round of the buffer, waited for, once
  // the period it asked to wait has passed; nothing while no buffer loops.
  void Step(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!looping_ || ended_) return;
    since_ms_ += ms;
    if (since_ms_ < static_cast<int64_t>(period_ms_)) return;
    since_ms_ = 0;
    ++started_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kRoundWait, [&] { return done_ == started_; })) {
      std::fprintf(stderr, "the video buffer's round did not end: the rounds stop here\n");
      ended_ = true;
      changed_.notify_all();
    }
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t started_ = 0;
  uint64_t done_ = 0;
  bool looping_ = false;
  bool ended_ = false;
  uint32_t period_ms_ = 0;
  int64_t since_ms_ = 0;
};

// The controller MakeRoomServices makes, with what the core gives it at each
// heartbeat written down on the way (`--trace` prints it).
class TracedQos : public QumoQosControl {
 public:
  explicit TracedQos(std::shared_ptr<QumoQosControl> real) : real_(std::move(real)) {}
  void SetStatusId(const std::string& id) override { real_->SetStatusId(id); }
  void setEstimateMode(bool pure_audio) override { real_->setEstimateMode(pure_audio); }
  void setTargetFps(uint32_t fps) override { real_->setTargetFps(fps); }
  void setTargetBitrate(uint32_t bps) override { real_->setTargetBitrate(bps); }
  void setAudioEncBitrate(uint32_t min_bps, uint32_t max_bps) override {
    real_->setAudioEncBitrate(min_bps, max_bps);
  }
  void onMemberSizeChanged(uint32_t count) override { real_->onMemberSizeChanged(count); }
  void muteLocalAudio(bool mute) override { real_->muteLocalAudio(mute); }
  void selectQosStragy(uint32_t scene) override { real_->selectQosStragy(scene); }
  void setTargetResolution(uint32_t width, uint32_t height) override {
    real_->setTargetResolution(width, height);
  }
  void setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) override {
    real_->setStreamBitrates(kbps_by_type);
  }
  void setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) override {
    real_->setSmallStreamBitrate(bps, width, height);
  }
  void onRpsChanged(bool enabled) override { real_->onRpsChanged(enabled); }
  void SetStrategyValue9(uint32_t value) override {
    value9_ = value;
    real_->SetStrategyValue9(value);
  }
  void SetStrategyValue10(uint32_t value) override { real_->SetStrategyValue10(value); }
  void onIdleRtt(uint32_t rtt_ms) override { real_->onIdleRtt(rtt_ms); }
  void onHeartBeatsUnanswered(uint32_t count) override { real_->onHeartBeatsUnanswered(count); }
  void onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs, uint32_t send_bps) override {
    real_->onUpLinkAsks(sent, asked, runs, send_bps);
  }
  void onNetworkStatus(uint32_t loss, uint32_t big_loss, uint32_t rtt, uint32_t expected,
                       uint64_t time_ms, const std::array<uint32_t, 12>& f) override {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "%" PRIu64 ",%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u", time_ms, loss, big_loss, rtt,
                  expected, value9_, f[2], f[4], f[5], f[6], f[7], f[10]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    real_->onNetworkStatus(loss, big_loss, rtt, expected, time_ms, f);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::shared_ptr<QumoQosControl> real_;
  uint32_t value9_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The fields of the listener record's latest big-stream decision.
struct Decision {
  uint32_t kbps = 0;
  uint32_t fec = 0;
  uint32_t arq_bps = 0;
};

bool ParseVideoDecision(const std::string& line, Decision* out) {
  std::vector<uint32_t> fields;
  const char* at = std::strchr(line.c_str(), '(');
  if (at == nullptr) return false;
  ++at;
  while (*at != '\0' && *at != ')') {
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    fields.push_back(static_cast<uint32_t>(value));
    at = *end == ',' ? end + 1 : end;
  }
  // fps, bitrate, fec, arq, rps, total, type, width, height, gop
  if (fields.size() != 10 || fields[6] != 2) return false;
  out->kbps = fields[1];
  out->fec = fields[2];
  out->arq_bps = fields[3];
  return true;
}

// Where a frame's time goes, from the relay's view of the big stream's
// datagrams: when its first and its last media packet reached the relay,
// and when the receiver's path had handed over enough of it to rebuild it
// (every media packet, or as many media and parity packets as it has media
// packets, in every part), by the frame's time stamp.
class FrameTrace {
 public:
  struct Times {
    int64_t up_first = -1;
    int64_t up_done = -1;
    int64_t down_done = -1;
    // Media packets that came to the relay, or to the receiver, first as a
    // resend.
    int up_resent = 0;
    int down_resent = 0;
  };

  void Tap(const test::LoopbackMediaRelay::MediaTapEvent& e) {
    using Event = test::LoopbackMediaRelay::MediaTapEvent;
    if (e.point == Event::kServed) return;
    if (e.point == Event::kAsked || e.point == Event::kRequested) {
      if (e.stream_type != 2) return;
      std::lock_guard<std::mutex> lock(mutex_);
      Packet& p = packets_[e.number];
      (e.point == Event::kAsked ? p.asked : p.requested).push_back(e.now);
      return;
    }
    TappedVideo tapped;
    if (!ReadTappedVideo(*e.datagram, &tapped)) return;
    const MediaDatagram& m = tapped.media;
    const RtpPackHead& rtp = tapped.rtp;
    const bool resent = tapped.resent;
    std::lock_guard<std::mutex> lock(mutex_);
    Frame& f = frames_[m.control.timestamp];
    if (!rtp.is_fec && e.point != Event::kDelivered) {
      // The relay numbers what it passes on afresh; the sender's numbers
      // are those on the way up.
      f.numbers.insert(m.packet_number);
      Packet& p = packets_[m.packet_number];
      if (e.point == Event::kSent) p.sent.push_back({e.now, resent});
      if (e.point == Event::kArrived && p.arrived < 0) p.arrived = e.now;
    }
    if (e.point == Event::kSent) return;
    const bool up = e.point == Event::kArrived;
    f.parts = std::max<uint32_t>(rtp.part_count, 1);
    Part& part = f.part[rtp.part_index];
    part.raw_count = m.payload[1];
    Side& side = up ? part.up : part.down;
    const uint32_t index = rtp.is_fec ? 1000 + rtp.fec_index : rtp.index;
    if (!side.got.emplace(index, e.now).second) return;
    if (!rtp.is_fec && resent) ++(up ? f.up_resent : f.down_resent);
  }

  // The way up of each media packet of the frame that needed a resend:
  // when the sender sent it (r: a resend), when the relay asked for it,
  // when the receiver's requests for it reached the relay before it did,
  // when it reached the relay; times from `start_ms`.
  std::string ResentUp(uint32_t timestamp, int64_t start_ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = frames_.find(timestamp);
    if (found == frames_.end()) return {};
    std::string out;
    for (uint32_t n : found->second.numbers) {
      const auto p = packets_.find(n);
      if (p == packets_.end() || p->second.sent.size() < 2) continue;
      out += " [";
      out += std::to_string(n);
      out += " sent";
      for (const auto& [at, resent] : p->second.sent) {
        out += ' ';
        out += std::to_string(at - start_ms);
        if (resent) out += 'r';
      }
      out += "; asked";
      for (int64_t at : p->second.asked) (out += ' ') += std::to_string(at - start_ms);
      out += "; receiver asked";
      for (int64_t at : p->second.requested) (out += ' ') += std::to_string(at - start_ms);
      out += "; arrived ";
      out += std::to_string(p->second.arrived - start_ms);
      out += ']';
    }
    return out;
  }

  // -1 for what never happened.
  Times Of(uint32_t timestamp) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Times t;
    const auto found = frames_.find(timestamp);
    if (found == frames_.end()) return t;
    const Frame& f = found->second;
    t.up_resent = f.up_resent;
    t.down_resent = f.down_resent;
    if (f.part.size() != f.parts) return t;
    int64_t up_done = 0, down_done = 0;
    for (const auto& [index, part] : f.part) {
      for (const auto& [i, at] : part.up.got) {
        if (t.up_first < 0 || at < t.up_first) t.up_first = at;
      }
      const int64_t up = part.up.MediaDoneMs(part.raw_count);
      const int64_t down = part.down.RebuiltMs(part.raw_count);
      up_done = up < 0 || up_done < 0 ? -1 : std::max(up_done, up);
      down_done = down < 0 || down_done < 0 ? -1 : std::max(down_done, down);
    }
    t.up_done = up_done;
    t.down_done = down_done;
    return t;
  }

 private:
  struct Side {
    // Media index (parity from 1000 on) → first arrival.
    std::map<uint32_t, int64_t> got;
    int64_t MediaDoneMs(uint32_t raw_count) const {
      int64_t done = 0;
      for (uint32_t i = 0; i < raw_count; ++i) {
        const auto found = got.find(i);
        if (found == got.end()) return -1;
        done = std::max(done, found->second);
      }
      return done;
    }
    int64_t RebuiltMs(uint32_t raw_count) const {
      std::vector<int64_t> times;
      for (const auto& [i, at] : got) times.push_back(at);
      if (times.size() < raw_count || raw_count == 0) return -1;
      std::sort(times.begin(), times.end());
      const int64_t any = times[raw_count - 1];
      const int64_t media = MediaDoneMs(raw_count);
      return media < 0 ? any : std::min(any, media);
    }
  };
  struct Part {
    uint32_t raw_count = 0;
    Side up;
    Side down;
  };
  struct Packet {
    std::vector<std::pair<int64_t, bool>> sent;
    std::vector<int64_t> asked;
    // When the receiver's requests for it reached the relay without it.
    std::vector<int64_t> requested;
    int64_t arrived = -1;
  };
  struct Frame {
    std::set<uint32_t> numbers;
    uint32_t parts = 1;
    std::map<uint32_t, Part> part;
    int up_resent = 0;
    int down_resent = 0;
  };
  mutable std::mutex mutex_;
  std::map<uint32_t, Frame> frames_;
  std::map<uint32_t, Packet> packets_;
};

struct SentFrame {
  int64_t sent_ms = 0;
  std::string bytes;
};

struct Second {
  int64_t t = 0;
  uint64_t capacity = 0;
  uint32_t target_bps = 0;
  uint32_t fec = 0;
  uint64_t sent_bps = 0;
  double loss = 0;
  int64_t queue_ms = 0;
  int frames = 0;
  int whole = 0;
  double median_ms = 0;
  double p95_ms = 0;
};

struct RunResult {
  bool ok = false;
  std::vector<Second> seconds;
  // From the step, until the sent rate fell under the capacity for good / the
  // media the encoders make (video target and audio) rose to 80 % of it; -1
  // when it never did.
  int64_t fall_ms = -1;
  int64_t regain_ms = -1;
  // From the rise, until everything on the wire (media, parity, copies and
  // resends, as the fall is measured) rose to 80 % of the capacity for good.
  int64_t regain_sent_ms = -1;
  // Over the frames sent outside the two seconds after each step (and the
  // first two of the call).
  int steady_frames = 0;
  int steady_whole = 0;
  double steady_p95_ms = 0;
  double steady_median_ms = 0;
  // The added delay of every steady frame that came whole.
  std::vector<double> steady_delays;
  uint64_t audio_packets = 0;
  // Frames the receiver's buffer refused (whole but too late: a later one
  // had played), and frames it played.
  uint64_t refused = 0;
  uint64_t played = 0;
  // What the controller was given at each heartbeat.
  std::vector<std::string> qos_inputs;
  // The big stream's decisions as they reached the application.
  std::vector<std::string> decisions;
  // Where the slow frames (above the steady p95) were sent.
  std::vector<std::pair<int64_t, double>> slow;
  // The sent rate per 100 ms over the 4 s after each step, (ms, bit/s).
  std::vector<std::pair<int64_t, uint64_t>> after_steps;
  // Where the steady frames' added delay went (FrameTrace), as printed.
  std::vector<std::string> breakdown;
  std::vector<std::string> slow_breakdown;
};

ZoSVideoFrame MakeFrame(uint32_t index, uint32_t gop, uint32_t gop_start, uint32_t kbps) {
  // The average frame of the bitrate; the key frame weighs kKeyFrameWeight
  // of them and the rest of the GOP shares what is left.
  const uint64_t average = uint64_t{kbps} * 1024 * kFrameMs / 8000;
  const bool key = index == gop_start;
  const uint64_t size =
      key ? average * kKeyFrameWeight
          : average * (kGopFrames - kKeyFrameWeight) / (kGopFrames - 1);
  std::string bytes(std::max<uint64_t>(size, 64), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((index * 131 + i * 7) & 0xFF);
  std::memcpy(bytes.data(), &index, sizeof(index));
  ZoSVideoFrame f;
  f.data = ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  f.streamType = 2;
  f.frameType = key ? 0 : 1;
  f.frameKind = 1;
  f.gopIndex = gop;
  f.gopFrameIndex = index - gop_start;
  f.refFrameIndex = key ? 0 : f.gopFrameIndex - 1;
  f.pts = 100000 + index * static_cast<uint32_t>(kFrameMs);
  return f;
}

AVUserInfo Member(uint64_t tiny_id, const std::string& user_id) {
  AVUserInfo user;
  user.tinyId = tiny_id;
  user.userId = user_id;
  user.videoState = 0x09;
  return user;
}

// `path`: the loss, jitter and bursts of every path, each way; its delay and
// rate are the bench's.
RunResult Run(const std::vector<Phase>& phases, const test::NetworkSimulatorConfig& path,
              uint32_t seed, bool play_out) {
  RunResult result;
  auto frame_trace = std::make_shared<FrameTrace>();
  test::FakeClock clock;
  StagedClock staged(clock);
  test::LoopbackRoomRig rig(clock);
  auto bob_audio = std::make_shared<CountingAudioEngine>();
  std::mutex bob_mutex;
  std::shared_ptr<test::RecordingVideoJitterBuffer> bob_buffer;
  BufferRounds rounds;
  std::shared_ptr<TracedQos> traced;
  rig.SetServicesHook([&traced](QumoNetworkServices& services) {
    services.make_qos = [&traced, real = MakeRoomServices().make_qos](const QumoQosSetup& setup) {
      traced = std::make_shared<TracedQos>(real(setup));
      return traced;
    };
  });
  if (!rig.Start() || !rig.Init()) return result;
  auto key_requests = std::make_shared<KeyFrameRequests>();
  std::shared_ptr<ZoIVideoRpsCtrlSink> key_sink = key_requests;
  SinkManager::GetInstance().Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(key_sink),
                                 SinkManager::kLocalMemberId, QumoUpStream::kKeyFrameStreamKey, 0);
  struct Unregister {
    std::shared_ptr<ZoIVideoRpsCtrlSink> sink;
    ~Unregister() {
      SinkManager::GetInstance().Unreg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(sink),
                                       SinkManager::kLocalMemberId,
                                       QumoUpStream::kKeyFrameStreamKey);
    }
  } unregister{key_sink};

  test::NetworkSimulatorConfig up = path, down = path;
  up.delay_ms = down.delay_ms = kPathDelayMs;
  down.rate_bps = 0;
  up.rate_bps = phases.front().capacity_bps;
  up.queue_ms = kQueueMs;
  up.seed = seed;
  down.seed = seed + 1000;
  rig.access().relay().SetPaths(up, down);
  rig.access().relay().SetMediaTap(
      [frame_trace](const test::LoopbackMediaRelay::MediaTapEvent& e) { frame_trace->Tap(e); });
  rig.access().SetMeasuredHeartBeat(true);
  rig.access().SetHeartBeatOnPaths(true);

  // The network type the public API layer publishes from its device
  // collection under the local core's status id: reachable.
  ZoCStatusModule net_type;
  net_type.SetID(QumoNetworkImpl::kStatusId);
  net_type.SetStatusValue(QumoNetworkImpl::kStatusNetType, 1);

  QumoNetwork& alice = *rig.network();
  _QumoEncodeConfigParam big;
  big.br = kConfiguredKbps;
  big.minBr = 0;
  big.fps = static_cast<uint32_t>(1000 / kFrameMs);
  big.width = 1280;
  big.height = 720;
  big.codecMode = 0;
  alice.FlushVideoEncodeConfig(2, big);
  alice.SetVideoQuality(0, 2);
  if (!rig.EnterRoomAndWait()) return result;

  test::SecondRoomClient bob([&](QumoNetworkServices& services) {
    services.audio_engine = bob_audio;
    services.make_video_jitter_buffer = [&](uint64_t, uint32_t) {
      std::shared_ptr<ZoIVideoJitterBuffer> player;
      if (play_out) {
        player = std::make_shared<ZoCRTCVideoJitterBuffer>(
            [&rounds](uint32_t period_ms) { rounds.Pause(period_ms); });
      }
      auto buffer = std::make_shared<test::RecordingVideoJitterBuffer>(player);
      std::lock_guard<std::mutex> lock(bob_mutex);
      bob_buffer = buffer;
      return buffer;
    };
  });
  // Before bob stops its buffer, on every way out.
  struct EndRounds {
    BufferRounds& rounds;
    ~EndRounds() { rounds.End(); }
  } end_rounds{rounds};
  uint64_t alice_id = 0;
  uint64_t bob_id = 0;
  if (!bob.Enter(rig, &alice_id, &bob_id)) return result;
  std::shared_ptr<QumoNetworkImpl> core = alice.impl();
  if (!rig.OnWork([&](QumoNetworkImpl& c) { c.UpdateAVUserList({Member(bob_id, "bob")}); }) ||
      !test::RunOnLooper(*bob.net().impl()->work_looper(), [&] {
        bob.net().impl()->UpdateAVUserList({Member(alice_id, test::LoopbackRoomRig::kUserId)});
      })) {
    return result;
  }
  bob.net().RequestDownStream(alice_id, 2, 1);
  bob.net().RequestDownStream(alice_id, 1, 1);
  alice.AddUpStream({1, 2});
  rig.Settle();
  // From here on the clock moves only in the bench's steps.
  test::LoopbackMediaRelay& relay = rig.access().relay();
  relay.HoldPaths(true);
  const std::vector<std::shared_ptr<IOLooper>> work_loopers = {core->work_looper(),
                                                              bob.net().impl()->work_looper()};
  for (const std::shared_ptr<IOLooper>& looper : work_loopers) {
    if (!looper || !test::RunOnLooper(*looper, [] { StagedClock::HoldThisThread(); })) {
      return result;
    }
  }
  // Every thread of the room but the two work threads, and (for alice's
  // turn) every thread but bob's work thread.
  test::QuietWait but_work;
  test::QuietWait but_bob_work;
  // Every thread but the work threads and the members' down streams.
  test::QuietWait but_work_and_down;
  {
    std::shared_ptr<QumoNetworkImpl> bob_core = bob.net().impl();
    auto others = [&rig, core, bob_core](test::QuietWait::Round& round, bool down) {
      rig.service().ReadWork(round);
      round.Looper("log uploader", rig.uploader().looper());
      for (const auto& [who, c] : {std::pair{"alice", core}, std::pair{"bob", bob_core}}) {
        round.Looper(std::string(who) + " net", c->net_looper());
        round.Looper(std::string(who) + " up", c->up_looper());
        if (!down) continue;
        for (const auto& [tiny_id, looper] : c->down_loopers()) {
          round.Looper(std::string(who) + " down " + std::to_string(tiny_id), looper);
        }
      }
    };
    but_work.Add([others](test::QuietWait::Round& round) { others(round, true); });
    but_work_and_down.Add([others](test::QuietWait::Round& round) { others(round, false); });
    but_bob_work.Add([others, core](test::QuietWait::Round& round) {
      others(round, true);
      round.Looper("alice work", core->work_looper());
    });
  }
  bool gated = true;
  // The two clients share what the process keeps once (the status store,
  // the report manager and the events it sends in the status report, which
  // the first core to report takes, as between an engine and its sub
  // clouds). So their work threads take their turns one after the other,
  // alice's first, never side by side as the scheduler would have them:
  // alice's runs while bob's waits in its gate, then bob's gate opens.
  auto in_turn = [&](test::LooperGate& bob_gate) {
    if (!but_bob_work.Wait()) {
      std::fprintf(stderr, "room_qos_bench: alice's turn did not settle at %.3f s\n",
                   static_cast<double>(clock.MonotonicNanos()) / 1e9);
    }
    bob_gate.Open();
  };
  auto step = [&] {
    rig.Settle();
    staged.Hold();
    clock.AdvanceMs(StepMs());
    rig.Settle();
    {
      // Bob's work thread enters the gate while it still reads the time
      // before the step, with none of the step's timers run.
      test::LooperGate bob_gate(*work_loopers[1]);
      if (!bob_gate.WaitEntered(std::chrono::milliseconds(0))) {
        std::fprintf(stderr, "room_qos_bench: bob's work thread did not enter its gate\n");
      }
      staged.Release();
      in_turn(bob_gate);
    }
    rig.Settle();
    // What the network delivers now is taken by the other threads first;
    // the work threads read what they did (the bytes sent, the losses
    // counted) only once they are done.
    if (gated) {
      std::vector<std::unique_ptr<test::LooperGate>> gates;
      for (const std::shared_ptr<IOLooper>& looper : work_loopers) {
        gates.push_back(std::make_unique<test::LooperGate>(*looper));
      }
      // A down stream takes what its net thread handed it whenever its
      // thread is free: held until the step's datagrams are all handed over,
      // it takes them as one batch, as many on every run (a batch split
      // elsewhere asks for a resend that came in the same step, and the
      // extra request moves every later draw of its path's loss).
      std::vector<std::unique_ptr<test::LooperGate>> down_gates;
      for (const std::shared_ptr<QumoNetworkImpl>& c : {core, bob.net().impl()}) {
        for (const auto& [tiny_id, looper] : c->down_loopers()) {
          if (looper) down_gates.push_back(std::make_unique<test::LooperGate>(*looper));
        }
      }
      gated = std::all_of(gates.begin(), gates.end(), [](const auto& gate) {
        return gate->WaitEntered(std::chrono::milliseconds(0));
      }) && std::all_of(down_gates.begin(), down_gates.end(), [](const auto& gate) {
        return gate->WaitEntered(std::chrono::milliseconds(0));
      });
      if (!gated) {
        // The figures of this run from here on may part from another run's.
        std::fprintf(stderr, "room_qos_bench: a work thread did not enter the gate; stepping as one\n");
      }
      while (gated && relay.ReleaseDue() != 0) {
        if (!but_work_and_down.Wait()) {
          std::fprintf(stderr, "room_qos_bench: the threads did not settle at %.3f s\n",
                       static_cast<double>(clock.MonotonicNanos()) / 1e9);
          break;
        }
      }
      for (auto& gate : down_gates) gate->Open();
      if (gated && !but_work.Wait()) {
        std::fprintf(stderr, "room_qos_bench: the down streams did not settle at %.3f s\n",
                     static_cast<double>(clock.MonotonicNanos()) / 1e9);
      }
      gates[0]->Open();
      in_turn(*gates[1]);
    }
    rig.Settle();
    while (relay.ReleaseDue() != 0) rig.Settle();
    rounds.Step(StepMs());
  };
  const sockaddr_storage alice_address = rig.access().RequestsOf(0x2001).at(0).from;

  Decision decision{kConfiguredKbps, 0};
  size_t decisions_seen = 0;
  std::vector<SentFrame> sent;
  std::vector<int64_t> step_ms;  // times the capacity stepped, from the call's start
  struct Bucket {
    uint64_t bytes = 0;
    uint64_t submitted = 0;
    uint64_t dropped = 0;
    int64_t queue_ms = 0;
    uint32_t target_bps = 0;
    uint32_t fec = 0;
  };
  std::vector<Bucket> buckets;
  test::NetworkSimulator::Stats last = rig.access().relay().UpPathStats(alice_address);
  const int64_t start_ms = rig.NowMs();
  uint32_t frame_index = 0;
  uint32_t gop = 0;
  uint32_t gop_start = 0;
  uint16_t audio_seq = 0;
  int64_t elapsed = 0;
  int64_t last_key_ms = 0;
  bool key_wanted = false;
  for (size_t p = 0; p < phases.size(); ++p) {
    if (p > 0) {
      rig.access().relay().SetUpRateBps(phases[p].capacity_bps);
      step_ms.push_back(elapsed);
    }
    const int64_t phase_end = elapsed + phases[p].ms;
    while (elapsed < phase_end) {
      const std::vector<std::string> lines = rig.listener()->LinesStartingWith("onVideoQosChange(");
      for (; decisions_seen < lines.size(); ++decisions_seen) {
        Decision d;
        if (ParseVideoDecision(lines[decisions_seen], &d)) {
          decision = d;
          result.decisions.push_back(std::to_string(elapsed) + "," + std::to_string(d.kbps) + "," +
                                     std::to_string(d.fec) + "," + std::to_string(d.arq_bps));
        }
      }
      if (elapsed % kFrameMs == 0) {
        key_wanted = key_requests->Take() || key_wanted;
        const bool asked = key_wanted && elapsed - last_key_ms >= kKeyFrameGapMs;
        if (frame_index - gop_start >= kGopFrames || frame_index == 0 || asked) {
          if (KeyFrameRequests::logging) {
            std::fprintf(stderr, "%" PRIu64 " bench: key frame %u (gop %u)%s\n",
                         static_cast<uint64_t>(rig.NowMs()), frame_index, gop + 1,
                         asked ? " as asked" : "");
          }
          ++gop;
          gop_start = frame_index;
          last_key_ms = elapsed;
          key_wanted = false;
        }
        ZoSVideoFrame frame = MakeFrame(frame_index, gop, gop_start, decision.kbps);
        sent.push_back({rig.NowMs(), std::string(reinterpret_cast<const char*>(frame.data.cdata()),
                                                 frame.data.size())});
        alice.pushVideo(frame);
        ++frame_index;
      }
      if (elapsed % kAudioMs == 0) {
        EncodedAudioPacket audio;
        audio.sequence_number = audio_seq;
        audio.timestamp = static_cast<uint32_t>(kAudioMs) * audio_seq;
        std::string payload(kAudioBytes, static_cast<char>(audio_seq));
        audio.payload =
            ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        ++audio_seq;
        core->onAudioEnc(audio);
      }
      step();
      elapsed += StepMs();
      if (elapsed % kBucketMs == 0) {
        const test::NetworkSimulator::Stats now = rig.access().relay().UpPathStats(alice_address);
        Bucket b;
        b.bytes = now.submitted_bytes - last.submitted_bytes;
        b.submitted = now.submitted - last.submitted;
        b.dropped = (now.lost + now.queue_dropped) - (last.lost + last.queue_dropped);
        b.queue_ms = rig.access().relay().UpQueuedMs(alice_address);
        b.target_bps = decision.kbps * 1024;
        b.fec = decision.fec;
        buckets.push_back(b);
        last = now;
      }
    }
  }
  // The last frames get the time to arrive.
  for (int64_t waited = 0; waited < 2000; waited += StepMs()) {
    step();
  }
  const int64_t run_ms = elapsed;

  std::shared_ptr<test::RecordingVideoJitterBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(bob_mutex);
    buffer = bob_buffer;
  }
  std::map<uint32_t, test::RecordingVideoJitterBuffer::ReceivedFrame> received;
  std::vector<uint32_t> wire_ts(sent.size(), 0);
  if (buffer) {
    result.played = buffer->Played();
    for (const auto& r : buffer->Received()) {
      uint32_t index = 0;
      if (r.refused) ++result.refused;
      if (r.refused || r.frame.data.size() < sizeof(index)) continue;
      std::memcpy(&index, r.frame.data.cdata(), sizeof(index));
      received.emplace(index, r);
    }
  }
  // Per frame: whole or not, and its added delay.
  std::vector<int> whole(sent.size(), 0);
  std::vector<double> added(sent.size(), -1);
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto found = received.find(static_cast<uint32_t>(i));
    if (found == received.end()) continue;
    const ZoCopyOnWriteBuffer& got = found->second.frame.data;
    if (got.size() != sent[i].bytes.size() ||
        std::memcmp(got.cdata(), sent[i].bytes.data(), got.size()) != 0) {
      continue;
    }
    whole[i] = 1;
    added[i] = static_cast<double>(found->second.arrival_ms - sent[i].sent_ms - 2 * kPathDelayMs);
    wire_ts[i] = static_cast<uint32_t>(found->second.frame.pts);
  }
  auto steady = [&](int64_t at) {
    if (at < kSettleAfterStepMs) return false;
    for (int64_t s : step_ms) {
      if (at >= s && at < s + kSettleAfterStepMs) return false;
    }
    return true;
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    const int64_t at = sent[i].sent_ms - start_ms;
    if (!steady(at)) continue;
    ++result.steady_frames;
    result.steady_whole += whole[i];
    if (whole[i]) result.steady_delays.push_back(added[i]);
  }
  result.steady_p95_ms = Percentile(result.steady_delays, 0.95);
  result.steady_median_ms = Percentile(result.steady_delays, 0.5);
  for (size_t i = 0; i < sent.size(); ++i) {
    const int64_t at = sent[i].sent_ms - start_ms;
    if (steady(at) && whole[i] && added[i] > result.steady_p95_ms) result.slow.push_back({at, added[i]});
  }
  {
    // Per steady whole frame: the wait before its first packet reached the
    // relay (the sender's pacing, the bottleneck's queue ahead of it), its
    // own passage (its bytes through the bottleneck, repairs on the way up),
    // the repairs on the way down (below zero where parity let the receiver
    // rebuild it before a resend reached the relay), and what the receiver
    // held it for once it could be rebuilt (the packet cache's period, waits
    // for reference frames). Times the trace lacks leave a frame out.
    const char* names[4] = {"queue ahead", "own passage up", "repair down", "held at receiver"};
    std::vector<double> all[4], slow[4];
    int traced = 0, slow_traced = 0, slow_up_resent = 0, slow_down_resent = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      const int64_t at = sent[i].sent_ms - start_ms;
      if (!steady(at) || !whole[i]) continue;
      const FrameTrace::Times t = frame_trace->Of(wire_ts[i]);
      if (t.up_first < 0 || t.up_done < 0 || t.down_done < 0) continue;
      const double parts[4] = {
          static_cast<double>(t.up_first - sent[i].sent_ms - kPathDelayMs),
          static_cast<double>(t.up_done - t.up_first),
          static_cast<double>(t.down_done - t.up_done - kPathDelayMs),
          added[i] - static_cast<double>(t.down_done - sent[i].sent_ms - 2 * kPathDelayMs)};
      ++traced;
      const bool is_slow = added[i] >= kDelayGoalMs;
      for (int k = 0; k < 4; ++k) {
        all[k].push_back(parts[k]);
        if (is_slow) slow[k].push_back(parts[k]);
      }
      if (is_slow) {
        ++slow_traced;
        slow_up_resent += t.up_resent > 0;
        slow_down_resent += t.down_resent > 0;
        char line[160];
        std::snprintf(line, sizeof(line), "%.2f s: %.0f ms = %.0f + %.0f + %.0f + %.0f (resent up %d, down %d)",
                      at / 1000.0, added[i], parts[0], parts[1], parts[2], parts[3], t.up_resent,
                      t.down_resent);
        result.slow_breakdown.push_back(line + frame_trace->ResentUp(wire_ts[i], start_ms));
      }
    }
    for (int k = 0; k < 4; ++k) {
      double slow_sum = 0;
      for (double v : slow[k]) slow_sum += v;
      char line[200];
      std::snprintf(line, sizeof(line),
                    "%-17s median %4.0f ms, p95 %4.0f ms; in the frames at %.0f ms or more: mean "
                    "%4.0f ms",
                    names[k], Percentile(all[k], 0.5), Percentile(all[k], 0.95), kDelayGoalMs,
                    slow[k].empty() ? 0.0 : slow_sum / static_cast<double>(slow[k].size()));
      result.breakdown.push_back(line);
    }
    char line[200];
    std::snprintf(line, sizeof(line),
                  "(%d steady frames traced; of the %d at %.0f ms or more, %d had a media packet "
                  "resent on the way up, %d on the way down)",
                  traced, slow_traced, kDelayGoalMs, slow_up_resent, slow_down_resent);
    result.breakdown.push_back(line);
  }

  auto capacity_at = [&](int64_t at) {
    int64_t end = 0;
    for (const Phase& ph : phases) {
      end += ph.ms;
      if (at < end) return ph.capacity_bps;
    }
    return phases.back().capacity_bps;
  };
  for (int64_t t = 0; t + 1000 <= run_ms; t += 1000) {
    Second s;
    s.t = t / 1000;
    s.capacity = capacity_at(t);
    uint64_t bytes = 0, submitted = 0, dropped = 0;
    for (int64_t b = t / kBucketMs; b < (t + 1000) / kBucketMs && b < static_cast<int64_t>(buckets.size()); ++b) {
      bytes += buckets[b].bytes;
      submitted += buckets[b].submitted;
      dropped += buckets[b].dropped;
      s.queue_ms = std::max(s.queue_ms, buckets[b].queue_ms);
      s.target_bps = buckets[b].target_bps;
      s.fec = buckets[b].fec;
    }
    s.sent_bps = bytes * 8;
    s.loss = submitted ? 100.0 * dropped / submitted : 0;
    std::vector<double> delays;
    for (size_t i = 0; i < sent.size(); ++i) {
      const int64_t at = sent[i].sent_ms - start_ms;
      if (at < t || at >= t + 1000) continue;
      ++s.frames;
      s.whole += whole[i];
      if (whole[i]) delays.push_back(added[i]);
    }
    s.median_ms = Percentile(delays, 0.5);
    s.p95_ms = Percentile(delays, 0.95);
    result.seconds.push_back(s);
  }

  // Step times on the 100 ms buckets, the rate taken over the last 500 ms.
  auto rate_at = [&](size_t b) {
    uint64_t bytes = 0;
    const size_t from = b >= 4 ? b - 4 : 0;
    for (size_t k = from; k <= b; ++k) bytes += buckets[k].bytes;
    return bytes * 8 * 1000 / ((b - from + 1) * kBucketMs);
  };
  for (size_t k = 0; k < step_ms.size(); ++k) {
    const int64_t at = step_ms[k];
    const uint64_t capacity = capacity_at(at);
    const bool down = capacity < capacity_at(at - 1);
    const size_t first = static_cast<size_t>(at / kBucketMs);
    const size_t end = static_cast<size_t>(std::min<int64_t>(
        run_ms, k + 1 < step_ms.size() ? step_ms[k + 1] : run_ms) / kBucketMs);
    // Taken as met once it holds for kStaysMs.
    auto first_held = [&](auto&& holds) -> int64_t {
      for (size_t b = first; b < end; ++b) {
        bool met = true;
        for (size_t c = b; c < end && c < b + kStaysMs / kBucketMs; ++c) met = met && holds(c);
        if (met) return static_cast<int64_t>(b + 1) * kBucketMs - at;
      }
      return -1;
    };
    if (down) {
      result.fall_ms = first_held([&](size_t c) { return rate_at(c) < capacity; });
      continue;
    }
    // Two readings of the rise: the media the encoders make (the video
    // target and the audio; parity and copies sent for a loss the link made
    // are no regain), and the sent rate, read as the fall is.
    result.regain_ms =
        first_held([&](size_t c) { return buckets[c].target_bps + kAudioBps >= capacity * 8 / 10; });
    result.regain_sent_ms = first_held([&](size_t c) { return rate_at(c) >= capacity * 8 / 10; });
  }
  for (int64_t at : step_ms) {
    for (int64_t b = at / kBucketMs; b < (at + 4000) / kBucketMs && b < static_cast<int64_t>(buckets.size()); ++b) {
      result.after_steps.push_back({b * kBucketMs, buckets[b].bytes * 8 * 1000 / kBucketMs});
    }
  }
  result.audio_packets = bob_audio->packets();
  if (traced) {
    for (std::string& line : traced->lines()) {
      // Time from the call's start.
      const size_t comma = line.find(',');
      const int64_t at = std::stoll(line.substr(0, comma)) - start_ms;
      result.qos_inputs.push_back(std::to_string(at) + line.substr(comma));
    }
  }
  result.ok = true;
  return result;
}

void PrintCsv(const RunResult& r, FILE* out) {
  std::fprintf(out,
               "time_s,capacity_bps,target_bps,fec_pct,sent_bps,sent_over_capacity,loss_pct,"
               "queue_ms,frames,whole_pct,median_added_ms,p95_added_ms\n");
  for (const Second& s : r.seconds) {
    std::fprintf(out, "%" PRId64 ",%" PRIu64 ",%u,%u,%" PRIu64 ",%.2f,%.1f,%" PRId64 ",%d,%.1f,%.0f,%.0f\n",
                 s.t, s.capacity, s.target_bps, s.fec, s.sent_bps,
                 static_cast<double>(s.sent_bps) / static_cast<double>(s.capacity), s.loss,
                 s.queue_ms, s.frames, s.frames ? 100.0 * s.whole / s.frames : 0.0, s.median_ms,
                 s.p95_ms);
  }
}

// Draws the run's series where gnuplot is installed; says so once otherwise.
void Plot(const RunResult& r, const std::string& name) {
  static bool told = false;
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
    if (!told) std::printf("(gnuplot is not installed: no PNG drawn)\n");
    told = true;
    return;
  }
  const std::string csv = name + ".csv";
  FILE* file = std::fopen(csv.c_str(), "w");
  if (file == nullptr) return;
  PrintCsv(r, file);
  std::fclose(file);
  FILE* plot = popen("gnuplot", "w");
  if (plot == nullptr) return;
  std::fprintf(plot,
               "set terminal png size 1200,700\nset output '%s.png'\nset datafile separator ','\n"
               "set key autotitle columnhead noenhanced\nset multiplot layout 2,1\n"
               "set ylabel 'kbit/s'\nplot '%s' using 1:($2/1000) with steps, "
               "'' using 1:($3/1000) with lines, '' using 1:($5/1000) with lines\n"
               "set ylabel 'ms / %%'\nplot '%s' using 1:12 with lines, '' using 1:10 with lines, "
               "'' using 1:7 with lines\nunset multiplot\n",
               name.c_str(), csv.c_str(), csv.c_str());
  if (pclose(plot) == 0) std::printf("(drawn: %s.png)\n", name.c_str());
}

// One row per condition and seed: the frames of the whole call after its
// first two seconds.
bool RunConditions(const std::vector<uint32_t>& seeds, bool series, bool play_out,
                   const std::string& row) {
  const int64_t call_ms = SmokeOr<int64_t>(20000, 3000);
  std::printf("Conditions of real networks on every path, each way, for %.0f s on a steady link "
              "(the sender's QoS controller in the loop):\n",
              call_ms / 1000.0);
  std::printf("%-24s %5s %9s %10s %10s\n", "condition", "seed", "whole %", "median ms",
              "p95 ms");
  bool ok = true;
  std::vector<NetworkCondition> conditions = LossyConditions();
  if (Smoke()) conditions.resize(1);
  for (const NetworkCondition& c : conditions) {
    if (!row.empty() && std::string(c.name).find(row) == std::string::npos) continue;
    std::vector<double> wholes, p95s;
    // Every seed's steady frames together: one seed's p95 rests on its
    // slowest twenty-odd frames, and a few events decide it.
    std::vector<double> pooled;
    int pooled_frames = 0;
    int pooled_whole = 0;
    for (const uint32_t seed : seeds) {
      const uint64_t capacity = c.bottleneck_bps != 0 ? c.bottleneck_bps : kHighBps;
      const RunResult r = Run({{call_ms, capacity}}, c.path, seed, play_out);
      if (!r.ok) {
        std::printf("%-24s %5u the room did not come up\n", c.name, seed);
        ok = false;
        continue;
      }
      const double whole = r.steady_frames ? 100.0 * r.steady_whole / r.steady_frames : 0;
      if (series) PrintCsv(r, stdout);
      std::printf("%-24s %5u %8.2f%% %10.0f %10.0f  (played %" PRIu64 ", refused late %" PRIu64
                  ")\n",
                  c.name, seed, whole, r.steady_median_ms, r.steady_p95_ms, r.played, r.refused);
      if (series) {
        for (const std::string& line : r.breakdown) std::printf("  %s\n", line.c_str());
        for (const std::string& line : r.slow_breakdown) std::printf("  slow frame %s\n", line.c_str());
        for (const std::string& line : r.qos_inputs) std::printf("  qos input: %s\n", line.c_str());
        for (const std::string& line : r.decisions) std::printf("  qos decision: %s\n", line.c_str());
      }
      std::fflush(stdout);
      wholes.push_back(whole);
      p95s.push_back(r.steady_p95_ms);
      pooled.insert(pooled.end(), r.steady_delays.begin(), r.steady_delays.end());
      pooled_frames += r.steady_frames;
      pooled_whole += r.steady_whole;
    }
    if (wholes.size() > 1) {
      std::printf("%-24s over %zu seeds (min / median / max): whole %.2f / %.2f / %.2f %%, p95 "
                  "added %.0f / %.0f / %.0f ms\n",
                  "", wholes.size(), Percentile(wholes, 0), Percentile(wholes, 0.5),
                  Percentile(wholes, 1), Percentile(p95s, 0), Percentile(p95s, 0.5),
                  Percentile(p95s, 1));
      const auto slow = std::count_if(pooled.begin(), pooled.end(),
                                      [](double d) { return d >= kDelayGoalMs; });
      std::printf("%-24s all %zu seeds' frames together: whole %.2f %%, p95 added %.0f ms, %td "
                  "of %zu whole frames at %.0f ms or more\n",
                  "", wholes.size(), pooled_frames ? 100.0 * pooled_whole / pooled_frames : 0.0,
                  Percentile(pooled, 0.95), slow, pooled.size(), kDelayGoalMs);
    }
  }
  std::printf("\n");
  return ok;
}

void LogWithClock(const ZoSLogRecord*, const char* text) {
  std::fprintf(stderr, "%" PRIu64 " %s\n", static_cast<uint64_t>(zof_gettickcount()), text);
}

}  // namespace
}  // namespace zomirel::bench

// Arguments: `--seeds N,N,...` repeats both runs once per seed and gives
// the spread of every figure; `--loss-only` runs only the lossy one;
// `--conditions` only the table of network conditions on a steady link
// (with `--trace`, each run's series too), `--row TEXT` only its rows whose
// name holds TEXT;
// `--trace` also prints what the controller was given at each heartbeat and,
// for each steady frame that gained the goal's delay or more, where its time
// went and how each of its packets lost on the way up came back;
// `--log` writes the warnings and errors of both clients to stderr, each
// with the bench's clock, `--log-info` their information lines too (the
// QoS controller's reasons among them);
// `--no-playout` keeps the received frames in a buffer that plays nothing,
// as the bench did before (nothing is cleared behind played frames).
int main(int argc, char** argv) {
  using namespace zomirel::bench;
  zomirel::test::ScopedTestHome home;
  zoclogger_SetLevel(kZoLogWarning);
  std::vector<uint32_t> seeds = {7};
  bool loss_only = false;
  bool conditions_only = false;
  bool trace = false;
  bool play_out = true;
  std::string row;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seeds" && i + 1 < argc) {
      seeds = SeedList(argv[++i]);
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg == "--loss-only") {
      loss_only = true;
    } else if (arg == "--conditions") {
      conditions_only = true;
    } else if (arg == "--row" && i + 1 < argc) {
      row = argv[++i];
    } else if (arg == "--log" || arg == "--log-info") {
      zoclogger_SetAppender(&LogWithClock);
      if (arg == "--log-info") zoclogger_SetLevel(kZoLogInfo);
      KeyFrameRequests::logging = true;
    } else if (arg == "--no-playout") {
      play_out = false;
    } else {
      std::fprintf(stderr, "usage: %s [--seeds N,N,...] [--loss-only | --conditions [--row TEXT]] "
                   "[--trace] [--log | --log-info] [--no-playout]\n",
                   argv[0]);
      return 2;
    }
  }
  if (conditions_only || Smoke()) {
    const bool ok = RunConditions(seeds, trace, play_out, row);
    if (conditions_only) return ok ? 0 : 1;
  }
  const std::vector<Phase> phases =
      SmokeOr<std::vector<Phase>>({{10000, kHighBps}, {20000, kLowBps}, {20000, kHighBps}},
                                  {{600, kHighBps}, {600, kLowBps}, {600, kHighBps}});
  std::printf(
      "Two clients in one room through the loopback relay, the sender's QoS controller as the "
      "product composes it.\nSender's path: %" PRIu64 " kbit/s for %.1f s, %" PRIu64
      " kbit/s for %.1f s, %" PRIu64 " kbit/s for %.1f s; %" PRId64
      " ms queue; %" PRId64 " ms each way on every path.\nEncoder: up to %u "
      "kbit/s, 25 frames/s, key frame every 2 s; audio 32 kbit/s.\n\n",
      phases[0].capacity_bps / 1000, phases[0].ms / 1000.0, phases[1].capacity_bps / 1000,
      phases[1].ms / 1000.0, phases[2].capacity_bps / 1000, phases[2].ms / 1000.0, kQueueMs,
      kPathDelayMs, kConfiguredKbps);
  bool all_ok = true;
  struct Figures {
    std::vector<double> fall, regain, regain_sent, whole, p95;
  };
  std::map<double, Figures> by_loss;
  const std::vector<double> losses = loss_only ? std::vector<double>{0.10} : std::vector<double>{0.0, 0.10};
  for (const uint32_t seed : seeds) {
    for (const double loss : losses) {
      zomirel::test::NetworkSimulatorConfig path;
      path.loss = loss;
      const RunResult r = Run(phases, path, seed, play_out);
      if (!r.ok) {
        std::printf("the room did not come up (loss %.0f %%, seed %u)\n", loss * 100, seed);
        all_ok = false;
        continue;
      }
      std::printf("-- loss %.0f %% on every path, seed %u\n", loss * 100, seed);
      PrintCsv(r, stdout);
      const double whole_pct = r.steady_frames ? 100.0 * r.steady_whole / r.steady_frames : 0;
      auto took = [](int64_t ms) {
        return ms < 0 ? std::string("never") : std::to_string(ms / 1000.0).substr(0, 4) + " s";
      };
      std::printf(
          "below capacity %s after the drop (goal 2 s); after the rise (goal 10 s) 80 %% "
          "regained by the media (video target + audio) %s, by the sent rate %s\n",
          took(r.fall_ms).c_str(), took(r.regain_ms).c_str(), took(r.regain_sent_ms).c_str());
      std::printf(
          "outside the 2 s after each step: %d frames, %.2f %% whole (goal 99), added delay "
          "median %.0f ms, p95 %.0f ms (goal < 200); receiver got %" PRIu64 " audio packets, "
          "played %" PRIu64 " frames, refused %" PRIu64 " late\n",
          r.steady_frames, whole_pct, r.steady_median_ms, r.steady_p95_ms, r.audio_packets,
          r.played, r.refused);
      std::printf("where the steady frames' added delay went:\n");
      for (const std::string& line : r.breakdown) std::printf("  %s\n", line.c_str());
      if (trace) {
        std::printf("frames at %.0f ms or more (sent at: added = queue ahead + own passage up + "
                    "repair down + held; [a media packet resent on the way up: number, when sent, "
                    "asked by the relay, receiver's requests at the relay, arrived]):\n",
                    kDelayGoalMs);
        for (const std::string& line : r.slow_breakdown) std::printf("  %s\n", line.c_str());
      }
      if (!r.slow.empty()) {
        std::printf("frames slower than the p95, by when they were sent (s, ms):");
        for (size_t i = 0; i < r.slow.size() && i < 24; ++i) {
          std::printf(" %.1f/%.0f", r.slow[i].first / 1000.0, r.slow[i].second);
        }
        std::printf("%s\n", r.slow.size() > 24 ? " ..." : "");
      }
      if (trace) {
        std::printf("qos input: ms,loss,big_loss,rtt,expected,receive_estimate,video_bitrate,"
                    "video_media,video_fec,video_resend,audio_media,send_bitrate\n");
        for (const std::string& line : r.qos_inputs) std::printf("qos input: %s\n", line.c_str());
        std::printf("sent after step: ms,bps");
        for (const auto& [at, bps] : r.after_steps) std::printf(" %" PRId64 ":%" PRIu64, at, bps);
        std::printf("\n");
        std::printf("qos decision: ms,kbps,fec_pct,resend_bps\n");
        for (const std::string& line : r.decisions) std::printf("qos decision: %s\n", line.c_str());
      }
      std::printf("\n");
      Figures& f = by_loss[loss];
      f.fall.push_back(r.fall_ms < 0 ? -1.0 : r.fall_ms / 1000.0);
      f.regain.push_back(r.regain_ms < 0 ? -1.0 : r.regain_ms / 1000.0);
      f.regain_sent.push_back(r.regain_sent_ms < 0 ? -1.0 : r.regain_sent_ms / 1000.0);
      f.whole.push_back(whole_pct);
      f.p95.push_back(r.steady_p95_ms);
      char name[64];
      std::snprintf(name, sizeof(name), "room_qos_loss%.0f_seed%u", loss * 100, seed);
      if (!Smoke()) Plot(r, name);
      std::fflush(stdout);
    }
  }
  if (seeds.size() > 1) {
    for (const auto& [loss, f] : by_loss) {
      auto spread = [](const char* what, const std::vector<double>& v) {
        // A time of -1: the rate never got there in that run.
        const auto never = std::count_if(v.begin(), v.end(), [](double x) { return x < 0; });
        if (never > 0) {
          std::printf("  %-28s never in %ld of %zu runs\n", what, static_cast<long>(never), v.size());
          return;
        }
        std::printf("  %-28s min %7.2f  median %7.2f  max %7.2f\n", what, Percentile(v, 0),
                    Percentile(v, 0.5), Percentile(v, 1));
      };
      std::printf("loss %.0f %%, %zu seeds:\n", loss * 100, f.fall.size());
      spread("below capacity after (s)", f.fall);
      spread("80 % regained, media (s)", f.regain);
      spread("80 % regained, sent (s)", f.regain_sent);
      spread("steady frames whole (%)", f.whole);
      spread("steady p95 added delay (ms)", f.p95);
    }
  }
  return all_ok ? 0 : 1;
}
