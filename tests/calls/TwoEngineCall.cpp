/*
 * Runs a call between a member, started as its own process, and a receiver engine in this process,
 * joined by a demo service on loopback, and measures how long pictures and beeps take to get
 * across. RunTwoEngineCall drives the order: service and configuration, then the member, then the
 * receiver, and the measured span once a picture can be read. Meanwhile the render and playout
 * callbacks and the relay's tap record into collectors, each under its own lock. AnalyseVideo and
 * AnalyseAudio turn the records into delays after the teardown. Their arithmetic needs camera
 * stamps, beeps, relay events and callbacks to share the monotonic clock, in milliseconds.
 */
#include "tests/calls/TwoEngineCall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "bench/TappedVideo.h"
#include "platform/ServiceConfig.h"
#include "platform/audiohw/VirtualAudioSignal.h"
#include "platform/capture/VirtualCamera.h"
#include "platform/gl/View.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoStatistics.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "service/QumoDemoService.h"
#include "tests/service/FakePingTool.h"
#include "tests/support/TestHome.h"

extern char** environ;

namespace zomirel::test {
namespace {

using Clock = std::chrono::steady_clock;
using platform::audiohw::ClockBeeps;
using platform::capture::VirtualCamera;

constexpr uint32_t kRoom = 7301;
// The member gets this name through --user and the receiver's callbacks filter by it, so both
// sides must keep using the one constant.
constexpr char kMember[] = "member";
constexpr char kReceiver[] = "receiver";
constexpr int kViewWidth = 640;
constexpr int kViewHeight = 480;
constexpr int kPlayRate = 48000;
// At kPlayRate this asks for 480 / 48000 s, or 10 ms, of sound per playout callback.
constexpr int kPlaySamplesPerCall = 480;
// A beep heard later than this is taken for lost: below the
// ClockBeeps::kTones × kPeriodMs after which its pitch comes again.
constexpr double kBeepSearchMs = 1200;
// Bounded waits of the run's steps (slow under the sanitizers).
constexpr auto kStartLimit = std::chrono::seconds(60);
// How long past the span a statistics report with the jitter buffer's delay
// is waited for (three of its periods).
constexpr auto kStatisticsGrace = std::chrono::seconds(6);
// Bounds the wait for onExitRoom; when it runs out, the teardown goes on all the same.
constexpr auto kExitLimit = std::chrono::seconds(10);

// The steady clock is used because stamps made in the member process are subtracted from these
// times: on Linux it is the system-wide monotonic clock, which a change of the wall clock does not
// move.
double NowMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// ---- the member process ----

class MemberProcess {
 public:
  // Covers the early returns of RunTwoEngineCall. After an explicit Stop it does nothing, as pid_
  // is -1 by then.
  ~MemberProcess() { Stop(); }

  // Standard output comes back through a pipe for WaitFor, standard error goes to a file in
  // `base`, which must exist already (MakeHome). On failure `*why` is set and neither a process
  // nor a descriptor is left behind.
  bool Start(const std::string& program, const std::string& base, const std::vector<std::string>& args,
             std::string* why) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the member; the copy that adddup2 makes as its
    // standard output does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
      *why = "no pipe";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string err = base + "/member.log.err";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Dropped here and set again below, so that the member does not see two values of one name.
      // Other XDG_ variables, such as XDG_RUNTIME_DIR, are dropped without a replacement.
      if (name == "HOME" || name.rfind("XDG_", 0) == 0 || name == VirtualCamera::kCounterVariable) continue;
      env_text.push_back(entry);
    }
    env_text.push_back("HOME=" + base);
    env_text.push_back("XDG_CONFIG_HOME=" + base + "/config");
    env_text.push_back("XDG_DATA_HOME=" + base + "/data");
    env_text.push_back("XDG_CACHE_HOME=" + base + "/cache");
    env_text.push_back("XDG_DOCUMENTS_DIR=" + base + "/documents");
    // StampAge reads the picture stamps as capture times, so the member's camera is told to draw
    // the clock.
    env_text.push_back(std::string(VirtualCamera::kCounterVariable) + "=clock");
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete: a later push_back could move the strings and
    // leave them dangling. The same holds for argv_text below.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the read in WaitFor would not see the end of
    // output when the member exits.
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      pid_ = -1;
      *why = "cannot start " + program + ": " + std::strerror(spawned);
      return false;
    }
    out_ = out[0];
    return true;
  }

  // Waits (bounded) for a line of the member's standard output.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // The search covers everything said so far, so a line that came earlier, or that was split
    // between two reads, is found too.
    while (said_.find(line) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A wait of at most 200 ms at a time; a timeout or an interrupted poll goes back to the
      // check of the remaining time.
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200))) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof(buffer));
      // End of output or a read error: with out_ at -1, later calls fail at once unless the line
      // was already said.
      if (n <= 0) {
        close(out_);
        out_ = -1;
        return said_.find(line) != std::string::npos;
      }
      said_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // SIGTERM, then SIGKILL after a while; false when it needed the SIGKILL.
  // The member leaves in about a second, under the sanitizers too; on a
  // machine with many times more runnable threads than cores the same exit
  // has taken over 20 s, so only a minute counts as a hang.
  bool Stop() {
    // Closing the read end first also frees a member blocked on writing to a full pipe, since
    // WaitFor stops reading once it has its line.
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      int status = 0;
      // WNOHANG keeps the loop bounded, and a successful call also reaps the process, after which
      // pid_ must not be signalled again because the system may reuse the number.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    // A blocking wait is fine here because SIGKILL cannot be caught or ignored; it reaps the
    // process.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
};

// Parents come before their children in the list because mkdir makes one level at a time; the
// folder that holds `base` must exist.
bool MakeHome(const std::string& base, std::string* why) {
  for (const char* dir : {"", "/config", "/config/qumo", "/data", "/cache", "/documents"}) {
    const std::string path = base + dir;
    // An existing folder is accepted. The chmod sets 0700 on it as well, and undoes what the umask
    // may have taken from a new one.
    if ((mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) || chmod(path.c_str(), 0700) != 0) {
      *why = "cannot make " + path;
      return false;
    }
  }
  return true;
}

// ---- what the receiver sees ----

struct Shown {
  double at_ms = 0;
  // Its low 32 bits are the key under which FrameTimes keeps the same picture at the relay.
  uint64_t timestamp = 0;
  bool readable = false;
  // Meaningful only when `readable` is true.
  uint32_t stamp = 0;
};

// Notes when each big-stream picture of the member was drawn and which stamp it carries. Frames of
// other users or streams are ignored.
class Renderer : public api::QumoImplementing<Renderer, api::QumoVideoRenderDelegate> {
 public:
  void onRenderVideoFrame(std::shared_ptr<const api::QumoVideoFrame> frame, const std::string& userId,
                          int64_t streamType) override {
    // Taken before the stamp is read and the lock is waited for, so that neither adds to the
    // measured delay.
    const double now = NowMs();
    if (!frame || userId != kMember || streamType != api::QumoVideoStreamTypeBig) return;
    Shown shown;
    shown.at_ms = now;
    shown.timestamp = frame->timestamp;
    const auto w = static_cast<int>(frame->width);
    const auto h = static_cast<int>(frame->height);
    // In I420 the luma plane comes first, so width × height bytes are enough for the stamp. A
    // frame that fails the test is still recorded, as unreadable.
    if (frame->pixelFormat == api::QumoVideoPixelFormat_I420 && frame->data &&
        frame->data->size() >= static_cast<size_t>(w) * static_cast<size_t>(h)) {
      shown.readable = ReadPictureStamp(frame->data->data(), w, h, w, &shown.stamp);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(shown);
  }
  // Returns a copy, so the caller can go through it while drawing continues.
  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

// Joins the mixed playout into one run of samples and remembers when each callback came, from
// which PlayoutRecording gets the time of a sample.
class Playout : public api::QumoImplementing<Playout, api::QumoAudioFrameDelegate> {
 public:
  void onMixedPlayAudioFrame(std::shared_ptr<const api::QumoAudioFrame> frame) override {
    const double now = NowMs();
    if (!frame || frame->channels < 1) return;
    // Samples per channel: 960 bytes of mono 16-bit sound give 480, and the same bytes in stereo
    // give 240.
    const size_t count = frame->data.size() / sizeof(int16_t) / static_cast<size_t>(frame->channels);
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = static_cast<double>(frame->sampleRate);
    // Pushed before the samples are added, so that the index is that of the chunk's first sample.
    chunks_.push_back({samples_.size(), now});
    for (size_t i = 0; i < count; ++i) {
      int16_t v = 0;
      // Only the first channel is kept. The copy avoids reading an int16_t through a byte pointer
      // that may not be aligned for it.
      std::memcpy(&v, frame->data.data() + i * static_cast<size_t>(frame->channels) * sizeof(int16_t), sizeof(v));
      samples_.push_back(static_cast<float>(v) / 32768.0f);
    }
  }
  PlayoutRecording recording() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {rate_, samples_, chunks_};
  }

 private:
  std::mutex mutex_;
  double rate_ = kPlayRate;
  std::vector<float> samples_;
  std::vector<std::pair<size_t, double>> chunks_;
};

// The engine's delegate: lets the run wait for entering and leaving, attaches the view and
// renderer once the member has video, and collects jitter buffer delays while `measuring` is set.
class Receiver : public api::QumoImplementing<Receiver, api::QumoCloudDelegate> {
 public:
  Receiver(std::shared_ptr<platform::View> view, std::shared_ptr<Renderer> renderer)
      : view_(std::move(view)), renderer_(std::move(renderer)) {}
  // Weak, so that the receiver does not keep the engine alive when finish lets go of it.
  std::weak_ptr<api::QumoCloud> engine;

  void onEnterRoom(int64_t result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entered_ = result;
    cv_.notify_all();
  }
  void onExitRoom(int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    cv_.notify_all();
  }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    auto cloud = engine.lock();
    if (userId != kMember || !available || !cloud) return;
    cloud->startRemoteView(userId, view_);
    cloud->setRemoteVideoRenderDelegate(userId, renderer_, api::QumoVideoPixelFormat_I420,
                                        api::QumoVideoBufferType_NSData);
  }
  void onStatistics(std::shared_ptr<const api::QumoStatistics> statistics) override {
    // Reports outside the measured span are dropped here. Zero delays within it are kept, which is
    // why has_delay in RunTwoEngineCall looks for a positive one.
    if (!statistics || !measuring.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& remote : statistics->remoteStatistics) {
      if (remote && remote->userId == kMember && remote->streamType == api::QumoVideoStreamTypeBig) {
        jitter_.push_back(remote->jitterBufferDelay);
      }
    }
  }

  // Empty when the limit passes without an answer; otherwise the engine's result, which the caller
  // takes as a failure when negative.
  std::optional<int64_t> WaitEntered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return entered_.has_value(); });
    return entered_;
  }
  bool WaitExited(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return exited_; });
  }
  std::vector<double> jitter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jitter_;
  }
  std::atomic<bool> measuring{false};

 private:
  std::shared_ptr<platform::View> view_;
  std::shared_ptr<Renderer> renderer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int64_t> entered_;
  bool exited_ = false;
  std::vector<double> jitter_;
};

// ---- where a frame's time goes, at the relay ----

class FrameTimes {
 public:
  struct Times {
    // When the picture's first packet was seen on the member's up path; -1 stands for not seen, as
    // it does for delivered_ms.
    double first_sent_ms = -1;
    double delivered_ms = -1;  // enough of every part handed to the receiver
    bool resent = false;       // a media packet came as a resend either way
  };

  // Called by the relay for its media events. Sent events give a picture its start, delivered ones
  // fill in its parts, and Of puts the two together later.
  void Tap(const LoopbackMediaRelay::MediaTapEvent& e) {
    using Event = LoopbackMediaRelay::MediaTapEvent;
    if (e.point != Event::kSent && e.point != Event::kDelivered) return;
    bench::TappedVideo tapped;
    if (e.datagram == nullptr || !bench::ReadTappedVideo(*e.datagram, &tapped)) return;
    // The relay's clock is the engine clock, the monotonic one here.
    const double at = static_cast<double>(e.now);
    const MediaDatagram& m = tapped.media;
    std::lock_guard<std::mutex> lock(mutex_);
    Frame& f = frames_[m.control.timestamp];
    if (tapped.resent && !tapped.rtp.is_fec) f.resent = true;
    if (e.point == Event::kSent) {
      // The earliest packet counts: sends at 1030, 1028 and 1035 leave 1028.
      if (f.first_sent < 0 || at < f.first_sent) f.first_sent = at;
      return;
    }
    Part& part = f.parts[tapped.rtp.part_index];
    part.raw_count = m.payload[1];
    // Parity packets are numbered from 1000 so that they do not share a key with media packets of
    // the same part.
    const uint32_t index = tapped.rtp.is_fec ? 1000 + tapped.rtp.fec_index : tapped.rtp.index;
    // emplace keeps the first delivery, so a second copy of a packet does not make the part look
    // later than it was.
    part.got.emplace(index, at);
    f.part_count = std::max<uint32_t>(tapped.rtp.part_count, 1);
  }

  // Pictures the member put on its up path first between `from_ms` and
  // `to_ms` (relay clock), by their time stamps.
  std::vector<uint32_t> SentBetween(double from_ms, double to_ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> sent;
    for (const auto& [timestamp, f] : frames_) {
      // A picture known only from deliveries still has first_sent at -1 and falls outside a span
      // of real clock times.
      if (f.first_sent >= from_ms && f.first_sent <= to_ms) sent.push_back(timestamp);
    }
    return sent;
  }

  // Empty when the picture is unknown, was not seen being sent, or lacks packets in some part. One
  // that was sent but had nothing delivered has no parts and part_count 0, passes the checks and
  // returns delivered_ms -1, so callers must test for both.
  std::optional<Times> Of(uint32_t timestamp) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = frames_.find(timestamp);
    if (found == frames_.end()) return std::nullopt;
    const Frame& f = found->second;
    if (f.first_sent < 0 || f.parts.size() != f.part_count) return std::nullopt;
    Times t;
    t.first_sent_ms = f.first_sent;
    t.resent = f.resent;
    for (const auto& [index, part] : f.parts) {
      std::vector<double> times;
      for (const auto& [i, at] : part.got) times.push_back(at);
      std::sort(times.begin(), times.end());
      if (part.raw_count == 0 || times.size() < part.raw_count) return std::nullopt;
      // A part counts as complete at its raw_count-th delivery, media and parity alike: with
      // raw_count 3 and deliveries at 10, 12, 15 and 20 that is 15. The picture is complete when
      // its slowest part is.
      t.delivered_ms = std::max(t.delivered_ms, times[part.raw_count - 1]);
    }
    return t;
  }

 private:
  struct Part {
    uint32_t raw_count = 0;
    std::map<uint32_t, double> got;  // media index (parity 1000+) -> first delivery
  };
  struct Frame {
    double first_sent = -1;
    bool resent = false;
    uint32_t part_count = 0;
    std::map<uint32_t, Part> parts;
  };
  mutable std::mutex mutex_;
  std::map<uint32_t, Frame> frames_;
};

// ---- how lost packets were asked for and came, at the relay ----

class RepairTimes {
 public:
  // Follows packets by kind and number. Sent at 60, asked for at 100 and 130 and resent at 150, a
  // packet gives a first ask of 40, an ask again of 30 and a repair of 90 ms.
  void Tap(const LoopbackMediaRelay::MediaTapEvent& e) {
    using Event = LoopbackMediaRelay::MediaTapEvent;
    const double at = static_cast<double>(e.now);
    if (e.point == Event::kServed || e.point == Event::kRequested) {
      const int kind = KindOf(e.stream_type);
      if (kind < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      Packet& p = packets_[kind][e.number];
      // A number asked again is sent twice in a row: the same ask.
      if (p.last_ask_ms >= 0 && at - p.last_ask_ms < 1) return;
      if (p.last_ask_ms >= 0) {
        ask_again_[kind].push_back(at - p.last_ask_ms);
        // Counted at the second ask only, so this is a number of packets, while ask_again_ gets an
        // interval for each further ask.
        if (p.asks == 1) ++asked_again_[kind];
      }
      if (p.asks == 0) {
        ++asked_[kind];
        // An ask for a packet whose sending was not seen is counted, but has no start to measure
        // from.
        if (p.sent_ms >= 0) first_ask_[kind].push_back(at - p.sent_ms);
      }
      ++p.asks;
      p.last_ask_ms = at;
      return;
    }
    if ((e.point != Event::kSent && e.point != Event::kDelivered) || e.datagram == nullptr) return;
    MediaDatagram m;
    if (UdtPkgParser::ReadMediaDatagram(reinterpret_cast<const uint8_t*>(e.datagram->data()), e.datagram->size(),
                                        &m) != UdtPkgParser::kMediaOk) {
      return;
    }
    const int kind = KindOf(m.control.stream_type);
    if (kind < 0) return;
    const bool resent =
        m.packet_type == UdtPackHelper::kTypeCopy || QumoDownStream::IsRetransmittedType(m.packet_type);
    std::lock_guard<std::mutex> lock(mutex_);
    // On the up path (form 3) a media packet is sent as kTypeMedia.
    if (e.point == Event::kSent && m.packet_type == UdtPackHelper::kTypeMedia) {
      Packet& p = packets_[kind][m.packet_number];
      // Keeps the first sending, so that delays run from when the packet first left the member.
      if (p.sent_ms < 0) p.sent_ms = at;
    } else if (e.point == Event::kDelivered && resent) {
      const auto found = packets_[kind].find(m.packet_number);
      // Counts just the first resend that reaches the receiver after an ask; resends nobody asked
      // for, and further copies, are left out.
      if (found == packets_[kind].end() || found->second.asks == 0 || found->second.repaired) return;
      found->second.repaired = true;
      if (found->second.sent_ms >= 0) repaired_[kind].push_back(at - found->second.sent_ms);
    }
  }

  void Fill(TwoEngineCallResult* result) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int kind = 0; kind < 2; ++kind) {
      TwoEngineCallResult::Repairs& r = result->repairs[kind];
      r.ask_again_ms = ask_again_[kind];
      r.first_ask_ms = first_ask_[kind];
      r.repaired_ms = repaired_[kind];
      r.asked = asked_[kind];
      r.asked_again = asked_again_[kind];
    }
  }

 private:
  struct Packet {
    double sent_ms = -1;
    double last_ask_ms = -1;
    int asks = 0;
    bool repaired = false;
  };
  // Maps stream types 1 and 2 to the array indexes 0 and 1; others give -1, and callers must leave
  // before using it as an index.
  static int KindOf(uint32_t stream_type) { return stream_type == 1 ? 0 : stream_type == 2 ? 1 : -1; }

  mutable std::mutex mutex_;
  std::map<uint32_t, Packet> packets_[2];
  std::vector<double> ask_again_[2];
  std::vector<double> first_ask_[2];
  std::vector<double> repaired_[2];
  uint64_t asked_[2] = {0, 0};
  uint64_t asked_again_[2] = {0, 0};
};

// Starts from the standard engine services and replaces just the network factory, so the receiver
// otherwise runs as usual.
api::QumoEngineServices LoopbackServices() {
  api::QumoEngineServices services = api::MakeEngineServices();
  services.make_network = [](uint32_t terminal_type, uint32_t sdk_version) {
    QumoNetworkServices room = MakeRoomServices();
    // Nothing leaves loopback: no gateway ping.
    room.make_ping_tool = [] { return std::make_shared<FakePingTool>(); };
    return std::make_shared<api::QumoNetworkFacade>(
        std::make_shared<QumoNetwork>(terminal_type, sdk_version, std::move(room)));
  };
  return services;
}

// Milliseconds from the stamp's capture time to `at_ms`, both on the
// monotonic clock, the stamp's holding only their low 24 bits.
double StampAge(uint32_t stamp, double at_ms) {
  const auto now = static_cast<uint64_t>(at_ms);
  // The masked subtraction survives the wrap of 24 bits, about every 4.7 hours: with the low bits
  // of now at 5 and a stamp of 16777211 it gives 10 ms. Ages beyond one wrap cannot be told apart.
  const uint32_t diff = (static_cast<uint32_t>(now) - (stamp & VirtualCamera::kStampMsMask)) & VirtualCamera::kStampMsMask;
  return static_cast<double>(diff) + (at_ms - static_cast<double>(now));
}

// Matches what was drawn between `from_ms` and `to_ms` with the relay's trace, counts missed
// pictures and splits the delay of the shown ones into stages.
void AnalyseVideo(const std::vector<Shown>& shown, double from_ms, double to_ms, const FrameTimes& trace,
                  TwoEngineCallResult* result) {
  // The first drawing of each picture, by stamp.
  std::map<double, Shown> by_capture;
  std::map<uint32_t, bool> seen;
  for (const Shown& s : shown) {
    if (s.at_ms < from_ms || s.at_ms > to_ms) continue;
    if (!s.readable) {
      ++result->frames_unreadable;
      continue;
    }
    // A picture drawn again has a stamp already seen; counting it would add a delay that is too
    // long.
    if (!seen.emplace(s.stamp, true).second) continue;
    // Keyed by capture time, which puts the pictures in the order they were taken for the loops
    // below.
    by_capture.emplace(s.at_ms - StampAge(s.stamp, s.at_ms), s);
  }
  // The pictures the member sent from the first shown to the last shown
  // one: those never shown are missed (the camera's frames its encoder
  // skipped were never sent, and do not count).
  std::map<uint32_t, bool> shown_timestamps;
  double first_sent = -1;
  double last_sent = -1;
  for (const auto& [capture, s] : by_capture) {
    shown_timestamps[static_cast<uint32_t>(s.timestamp)] = true;
    if (const std::optional<FrameTimes::Times> t = trace.Of(static_cast<uint32_t>(s.timestamp))) {
      // Bounds come from the relay's trace, so a shown picture without a complete trace does not
      // move them.
      if (first_sent < 0) first_sent = t->first_sent_ms;
      last_sent = t->first_sent_ms;
    }
  }
  if (first_sent >= 0) {
    for (uint32_t timestamp : trace.SentBetween(first_sent, last_sent)) {
      if (shown_timestamps.count(timestamp)) continue;
      ++result->frames_missed;
      const std::optional<FrameTimes::Times> t = trace.Of(timestamp);
      // Covers both answers of Of for an undelivered picture: no value when packets are lacking,
      // -1 when nothing arrived.
      if (!t || t->delivered_ms < 0) {
        ++result->missed_never_delivered;
      } else {
        result->missed_delivered_network_ms.push_back(t->delivered_ms - t->first_sent_ms);
        for (const auto& [capture, s] : by_capture) {
          // The unsigned difference tells later from earlier across a wrap of the 32-bit time
          // stamp: 100 - 60 is 40, so later, while 60 - 100 is 4294967256, so earlier.
          if (static_cast<uint32_t>(s.timestamp) - timestamp < 0x80000000u && s.timestamp != timestamp &&
              s.at_ms < t->delivered_ms) {
            ++result->missed_delivered_after_later_shown;
            break;
          }
        }
      }
    }
  }
  for (const auto& [capture, s] : by_capture) {
    ++result->frames_shown;
    result->video_delays_ms.push_back(s.at_ms - capture);
    const std::optional<FrameTimes::Times> t = trace.Of(static_cast<uint32_t>(s.timestamp));
    if (!t || t->delivered_ms < 0) continue;
    // The three stages add up to the video delay: captured at 1000, sent at 1030, delivered at
    // 1075 and shown at 1110 gives 30 + 45 + 35 = 110 ms. Pictures without a full trace appear in
    // video_delays_ms only.
    result->sender_ms.push_back(t->first_sent_ms - capture);
    result->network_ms.push_back(t->delivered_ms - t->first_sent_ms);
    result->receiver_ms.push_back(s.at_ms - t->delivered_ms);
    if (!t->resent) result->receiver_clean_ms.push_back(s.at_ms - t->delivered_ms);
  }
}

void AnalyseAudio(const PlayoutRecording& heard, double from_ms, double to_ms, TwoEngineCallResult* result) {
  const auto period = static_cast<double>(ClockBeeps::kPeriodMs);
  // Beep n starts at n × period on the monotonic clock, so the sending times need no message from
  // the member. With a period of 200 ms and `from_ms` 1050, the first beep is ceil(5.25) = 6, at
  // 1200.
  for (auto beep = static_cast<int64_t>(std::ceil(from_ms / period));
       static_cast<double>(beep) * period <= to_ms; ++beep) {
    const double start = static_cast<double>(beep) * period;
    const double onset = FindBeepOnset(heard, ClockBeeps::FrequencyOf(beep), start, kBeepSearchMs);
    if (onset < 0) {
      ++result->beeps_missed;
      continue;
    }
    ++result->beeps_heard;
    result->audio_delays_ms.push_back(onset - start);
  }
}

}  // namespace

// ---- readers ----

bool ReadPictureStamp(const uint8_t* luma, int width, int height, int stride, uint32_t* stamp) {
  // Any remainder of the division stays unused at the right edge. A picture with cells under 4
  // pixels wide or too few rows is refused, which also keeps `count` below from being 0.
  const int cell_width = width / VirtualCamera::kCounterCells;
  if (cell_width < 4 || height < 2 * VirtualCamera::kCounterRows) return false;
  uint32_t value = 0;
  for (int cell = 0; cell < VirtualCamera::kCounterCells; ++cell) {
    // The middle of the cell, away from its edges that coding blurs.
    int sum = 0;
    int count = 0;
    // The band is drawn across the middle of the camera's picture, whose
    // middle stays the middle when the engine crops it.
    const int middle = height / 2;
    // Takes half the band's rows around the middle and the middle half of the cell: a cell 20
    // pixels wide is read from its pixel 5 to 14.
    for (int y = middle - VirtualCamera::kCounterRows / 4; y < middle + VirtualCamera::kCounterRows / 4; ++y) {
      for (int x = cell * cell_width + cell_width / 4; x < cell * cell_width + cell_width * 3 / 4; ++x) {
        sum += luma[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x)];
        ++count;
      }
    }
    const int mean = sum / count;
    // A mean between the two levels is neither clearly dark nor bright, and one such cell rejects
    // the whole stamp rather than giving a wrong number.
    if (mean > 80 && mean < 176) return false;
    // The leftmost cell is the highest bit: bright, dark, bright reads as 101, or 5.
    value = (value << 1) | (mean >= 176 ? 1u : 0u);
  }
  *stamp = value;
  return true;
}

double PlayoutRecording::TimeOf(size_t index) const {
  if (chunks.empty()) return -1;
  auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                [](size_t i, const std::pair<size_t, double>& c) { return i < c.first; });
  if (after == chunks.begin()) return -1;
  const auto& [first, at] = *std::prev(after);
  // Counts on from the arrival of the chunk holding the sample: with a chunk at index 480 that
  // came at 1010 and a rate of 48000, sample 720 is at 1010 + 240 / 48 = 1015 ms.
  return at + static_cast<double>(index - first) * 1000.0 / rate;
}

size_t PlayoutRecording::IndexAt(double ms) const {
  // The first chunk that starts at or after `ms`, less one chunk.
  auto at = std::lower_bound(chunks.begin(), chunks.end(), ms,
                             [](const std::pair<size_t, double>& c, double t) { return c.second < t; });
  // Nothing came before `ms`, or nothing was recorded, so the search starts at the first sample.
  // Otherwise, with chunks at 10, 20 and 30, 25 gives the chunk of 20.
  if (at == chunks.begin()) return 0;
  return std::prev(at)->first;
}

// Slides a window over the recording until the tone shows up, then goes back for the exact start.
// Returns the onset on the recording's clock, or -1 when the tone is not found within `span_ms`.
double FindBeepOnset(const PlayoutRecording& heard, double frequency, double from_ms, double span_ms) {
  const auto window = static_cast<size_t>(heard.rate / 100);  // 10 ms
  // Quarter-window steps: at 48000 Hz the window is 480 samples and the hop 120, so onsets are
  // found in steps of 2.5 ms.
  const size_t hop = std::max<size_t>(window / 4, 1);
  if (heard.samples.size() < window || heard.rate <= 0) return -1;
  const double w = 2 * M_PI * frequency / heard.rate;
  const double coeff = 2 * std::cos(w);
  // Amplitude of the tone in the window at `start`, or 0 when the tone is
  // not most of the window's power or the window is near silent.
  auto tone = [&](size_t start) {
    // The Goertzel recurrence, which measures one frequency without a full transform; `power`
    // gathers the energy of all frequencies for the comparison below.
    double s1 = 0, s2 = 0, power = 0;
    for (size_t i = 0; i < window; ++i) {
      const double x = heard.samples[start + i];
      power += x * x;
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // Rounding can make the sum slightly negative, and the square root of that would be NaN.
    const double magnitude = std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2));
    const double amplitude = 2 * magnitude / static_cast<double>(window);
    const double mean_square = power / static_cast<double>(window);
    // A sine of amplitude a has mean square a² / 2: at 0.2 that is 0.02, so the window's whole
    // mean square may be at most 0.04.
    if (amplitude < 0.01 || amplitude * amplitude / 2 < 0.5 * mean_square) return 0.0;
    return amplitude;
  };
  const size_t last = heard.samples.size() - window;
  size_t start = heard.IndexAt(from_ms);
  for (; start <= last; start += hop) {
    const double at = heard.TimeOf(start);
    if (at > from_ms + span_ms) return -1;
    // IndexAt starts a chunk early, so windows more than their own 10 ms before `from_ms` are
    // passed over.
    if (at < from_ms - 10 || tone(start) <= 0) continue;
    // The tone's peak over its length; the onset is where the window
    // holding it half full (half the peak) is centred.
    double peak = 0;
    const auto length = static_cast<size_t>(heard.rate * static_cast<double>(ClockBeeps::kLengthMs) / 1000);
    for (size_t s = start; s <= std::min(last, start + length); s += hop) peak = std::max(peak, tone(s));
    size_t onset = start;
    // Goes back up to two windows, 20 ms, since the tone may already be partly in an earlier
    // window; the test keeps the unsigned index from wrapping near the start.
    for (size_t s = start >= 2 * window ? start - 2 * window : 0; s <= start; s += hop) {
      if (tone(s) >= peak / 2) {
        onset = s;
        break;
      }
    }
    // If the tone starts at sample 1000, the 480-sample window from 760 is half full and its
    // centre is 1000.
    return heard.TimeOf(onset + window / 2);
  }
  return -1;
}

// ---- the call ----

TwoEngineCallResult RunTwoEngineCall(const TwoEngineCallOptions& options) {
  TwoEngineCallResult result;
  ScopedTestHome home;
  // The receiver's devices are the virtual ones, its microphone silent.
  if (!WriteFile(home.config() + "/qumo/audio.json",
                 R"({"backend": "virtual", "virtual": {"clock": "real", "input": "silence"}})")) {
    result.error = "cannot write audio.json";
    return result;
  }

  QumoDemoService::Options service_options;
  NetworkSimulatorConfig path;
  path.loss = options.loss;
  path.delay_ms = options.path_delay_ms;
  service_options.up = path;
  service_options.down = path;
  service_options.up.seed = options.seed;
  // A different seed from the up path, so that the two directions, alike in loss and delay, do not
  // repeat the same random sequence.
  service_options.down.seed = options.seed + 1000;
  service_options.cache_config = options.service_cache_config;
  service_options.cache_min_ms = options.service_cache_min_ms;
  QumoDemoService service(service_options);
  std::string why;
  if (!service.Start(&why) || !service.WriteConfig(home.config() + "/qumo", &why)) {
    result.error = "service: " + why;
    return result;
  }
  platform::ServiceConfig::Load();
  auto trace = std::make_shared<FrameTimes>();
  auto repairs = std::make_shared<RepairTimes>();
  // Set before the member starts, so that its first packets are seen. The capture shares ownership
  // of both collectors with the relay.
  service.access().relay().SetMediaTap([trace, repairs](const LoopbackMediaRelay::MediaTapEvent& e) {
    trace->Tap(e);
    repairs->Tap(e);
  });

  const std::string member_base = home.root() + "/member";
  if (!MakeHome(member_base, &why) || !service.WriteConfig(member_base + "/config/qumo", &why) ||
      !WriteFile(member_base + "/config/qumo/audio.json",
                 R"({"backend": "virtual", "virtual": {"clock": "real", "input": "beeps"}})")) {
    result.error = "member home: " + why;
    return result;
  }
  // Declared after `home` and `service`, so on an early return it is destroyed, and the process
  // stopped, before they go.
  MemberProcess member;
  if (!member.Start(options.member_program, member_base,
                    {"--app-id", std::to_string(service.sdk_app_id()), "--room", std::to_string(kRoom), "--user",
                     kMember},
                    &why)) {
    result.error = why;
    return result;
  }
  auto member_log = [&] {
    const std::string log = ReadFile(member_base + "/member.log.err");
    return log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
  };
  if (!member.WaitFor("sending video\n", kStartLimit)) {
    result.error = "the member did not enter or send video: " + member_log();
    return result;
  }

  // Must come before sharedInstance below, so that the shared engine is made with the loopback
  // services.
  api::SetSharedEngineServicesFactory(LoopbackServices);
  auto view = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, kViewWidth, kViewHeight);
  auto renderer = std::make_shared<Renderer>();
  auto playout = std::make_shared<Playout>();
  auto receiver = std::make_shared<Receiver>(view, renderer);
  std::shared_ptr<api::QumoCloud> engine = api::QumoCloud::sharedInstance();
  receiver->engine = engine;
  engine->setDelegateQueue(api::QumoCreateSerialQueue("TwoEngineCallDelegateQueue"));
  engine->setDelegate(receiver);
  api::QumoAudioFrameDelegateFormat format;
  format.sampleRate = kPlayRate;
  format.channels = 1;
  format.samplesPerCall = kPlaySamplesPerCall;
  engine->setMixedPlayAudioFrameDelegateFormat(format);
  engine->setAudioFrameDelegate(playout);
  auto params = std::make_shared<api::QumoParams>();
  params->sdkAppId = service.sdk_app_id();
  params->roomId = kRoom;
  params->userId = kReceiver;
  params->userSig = "two-engine-call";
  engine->enterRoom(params, api::QumoAppSceneVideoCall);

  // Every return from here on must go through this. The engine leaves while the service still
  // runs, then the member stops, and the service goes last.
  auto finish = [&] {
    engine->exitRoom();
    // The delegate stays set until this wait is over, or onExitRoom would have nowhere to arrive.
    receiver->WaitExited(kExitLimit);
    engine->setAudioFrameDelegate(std::weak_ptr<api::QumoAudioFrameDelegate>());
    engine->setDelegate(std::weak_ptr<api::QumoCloudDelegate>());
    engine.reset();
    api::QumoCloud::destroySharedIntance();
    api::SetSharedEngineServicesFactory(nullptr);
    // A forced kill is added to an earlier error rather than replacing it, and makes an otherwise
    // good run fail.
    if (!member.Stop()) result.error += (result.error.empty() ? "" : "; ") + std::string("the member needed SIGKILL");
    service.access().relay().SetMediaTap(nullptr);
    service.Stop();
  };

  const std::optional<int64_t> entered = receiver->WaitEntered(kStartLimit);
  if (!entered || *entered < 0) {
    result.error = "the receiver did not enter (" + std::to_string(entered.value_or(-999999)) + ")";
    finish();
    return result;
  }
  // The first picture read back starts the clock of the run.
  const auto first_until = Clock::now() + kStartLimit;
  double first_ms = -1;
  while (Clock::now() < first_until && first_ms < 0) {
    for (const Shown& s : renderer->shown()) {
      if (s.readable) {
        // The time of the drawing, not of this poll, so the 20 ms steps do not shift the measured
        // span.
        first_ms = s.at_ms;
        break;
      }
    }
    if (first_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (first_ms < 0) {
    const std::vector<Shown> got = renderer->shown();
    result.error = "no picture of the member read back (" + std::to_string(got.size()) + " drawn)";
    finish();
    return result;
  }
  // With a first picture at 50000, a warm-up of 3000 and a span of 10000, pictures and beeps from
  // 53000 to 63000 count, and the recordings are copied no earlier than 64200.
  const double from_ms = first_ms + static_cast<double>(options.warm_up_ms);
  const double to_ms = from_ms + static_cast<double>(options.measure_ms);
  std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(options.warm_up_ms));
  receiver->measuring = true;
  // The last beeps of the span are given their search window to arrive.
  std::this_thread::sleep_until(Clock::now() +
                                std::chrono::milliseconds(options.measure_ms + static_cast<int64_t>(kBeepSearchMs)));
  const std::vector<Shown> shown = renderer->shown();
  const PlayoutRecording heard = playout->recording();
  // Statistics come every 2 s, the first ones perhaps before the remote
  // audio had any; on a loaded machine the span may hold only those. A few
  // more periods are given for one that carries the jitter buffer's delay.
  const auto statistics_until = Clock::now() + kStatisticsGrace;
  auto has_delay = [&] {
    const std::vector<double> got = receiver->jitter();
    return std::any_of(got.begin(), got.end(), [](double ms) { return ms > 0; });
  };
  while (!has_delay() && Clock::now() < statistics_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  receiver->measuring = false;
  result.jitter_buffer_delay_ms = receiver->jitter();
  finish();

  repairs->Fill(&result);
  AnalyseVideo(shown, from_ms, to_ms, *trace, &result);
  AnalyseAudio(heard, from_ms, to_ms, &result);
  // Decided after finish, which may have added an error of its own; the measurements are filled in
  // either way.
  result.ok = result.error.empty();
  return result;
}

}  // namespace zomirel::test
