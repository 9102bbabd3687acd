// Two clients in one room of the loopback service, the first sending video
// and audio through the relay to the second, over simulated paths of 25 ms
// each way (a round trip of 50 ms between a client and the service). The
// first tables vary random loss on the paths and how the service answers
// retransmission requests, the sender told no target rate (as without an
// encode configuration); the last runs the conditions of real networks with
// the sender told its target as the QoS would: bursty loss (a Gilbert-Elliott
// chain), jitter, a bottleneck link, heavy loss, reordering alone, and key
// frames of 1 MB and 4 MB. For each row: the share of video frames delivered
// whole, the frames that needed FEC or a retransmission, the audio packets
// delivered, the delay added from the sender's up stream to the receiver's
// down stream (median, 95th and 99th percentile, on the real clock, the
// loopers' waits included), resends and parity per raw packet, and the
// datagrams the kernel dropped for full socket buffers. The reference is the
// path itself: the 50 ms a datagram takes from sender to receiver, against
// which the delays are set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"
#include "basic/utils/zog_time_util.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/NetworkConditions.h"
#include "bench/TappedVideo.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "tests/service/MediaRelayRig.h"
#include "tests/support/TestHome.h"

namespace zomirel::bench {
namespace {

constexpr uint64_t kSender = 1001;
constexpr uint64_t kReceiver = 1002;
constexpr int64_t kPathDelayMs = 25;
constexpr int64_t kFrameMs = 40;
// A smoke run sends half a second of media per row and waits less after it.
const int kFrames = SmokeOr(250, 12);             // 10 s at 25 frames a second
const uint32_t kGop = SmokeOr(50u, 6u);          // a key frame every 2 s
const int kTrailingFrames = SmokeOr(10, 2);       // keep the stream going past the counted frames
constexpr uint32_t kFecPercent = 30;
const int64_t kDrainMs = SmokeOr<int64_t>(2500, 300);
constexpr int64_t kKeyFrameGapMs = 1000;
// The receiver plays its video through the product's real-time jitter
// buffer, which clears what the down stream holds behind a played frame;
// `--no-playout` records frames without playing them, as before.
bool g_play_out = true;
// `--trace`: how the lost packets of each slow frame, and of the first frame
// of each run that never came whole, came back or did not.
bool g_trace = false;

// The big stream's datagrams as the relay saw them, for `--trace`: for each
// media packet (by the sender's number) when the sender put it on its path
// (a resend marked), when it reached the relay, when the relay asked the
// sender for it, when the receiver's requests for it reached the relay
// (served from the store or not held) and when copies of it left the
// receiver's path; for each frame when its path had handed over enough to
// rebuild it.
class RepairTrace {
 public:
  void Tap(const test::LoopbackMediaRelay::MediaTapEvent& e) {
    using Event = test::LoopbackMediaRelay::MediaTapEvent;
    if (e.datagram == nullptr) {
      if (e.stream_type != 2) return;
      std::lock_guard<std::mutex> lock(mutex_);
      Packet& p = packets_[e.number];
      if (e.point == Event::kAsked) p.asked.push_back(e.now);
      if (e.point == Event::kRequested || e.point == Event::kServed) {
        p.requested.emplace_back(e.now, e.point == Event::kServed);
      }
      return;
    }
    TappedVideo t;
    if (!ReadTappedVideo(*e.datagram, &t)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Frame& f = frames_[t.media.control.timestamp];
    Part& part = f.parts[t.rtp.part_index];
    part.raw_count = t.rtp.raw_count;
    if (t.rtp.is_fec) {
      if (e.point == Event::kDelivered) part.parity_down.push_back(e.now);
      return;
    }
    f.numbers.insert(t.media.packet_number);
    Packet& p = packets_[t.media.packet_number];
    if (e.point == Event::kSent) p.sent.emplace_back(e.now, t.resent);
    if (e.point == Event::kArrived && p.arrived < 0) p.arrived = e.now;
    if (e.point == Event::kDelivered) {
      p.delivered.emplace_back(e.now, t.resent);
      part.media_down.emplace(t.rtp.index, e.now);
    }
  }

  // When the receiver's path had handed over enough of the frame to rebuild
  // every part (-1: never), and the story of each of its media packets that
  // did not come once, first time, each way; times from `from_ms`.
  std::string Describe(uint32_t timestamp, int64_t from_ms,
                       const std::map<uint32_t, std::vector<int64_t>>& receiver_asked,
                       int64_t* rebuilt_ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *rebuilt_ms = -1;
    const auto found = frames_.find(timestamp);
    if (found == frames_.end()) return {};
    const Frame& f = found->second;
    int64_t done = 0;
    for (const auto& [index, part] : f.parts) {
      std::vector<int64_t> times = part.parity_down;
      for (const auto& [i, at] : part.media_down) times.push_back(at);
      if (part.raw_count == 0 || times.size() < part.raw_count || done < 0) {
        done = -1;
        continue;
      }
      std::sort(times.begin(), times.end());
      done = std::max(done, times[part.raw_count - 1]);
    }
    *rebuilt_ms = done < 0 ? -1 : done - from_ms;
    std::string out;
    const auto at = [from_ms](int64_t t) { return std::to_string(t - from_ms); };
    for (const uint32_t n : f.numbers) {
      const Packet& p = packets_.at(n);
      if (p.sent.size() == 1 && p.delivered.size() == 1 && !p.delivered[0].second) continue;
      out += "\n         #" + std::to_string(n) + " sent";
      for (const auto& [t, r] : p.sent) out += " " + at(t) + (r ? "r" : "");
      out += p.arrived < 0 ? "; never at relay" : "; at relay " + at(p.arrived);
      if (!p.asked.empty()) {
        out += "; relay asked";
        for (const int64_t t : p.asked) out += " " + at(t);
      }
      if (const auto asked = receiver_asked.find(n); asked != receiver_asked.end()) {
        out += "; receiver sent";
        for (const int64_t t : asked->second) out += " " + at(t);
      }
      if (!p.requested.empty()) {
        out += "; relay got";
        for (const auto& [t, served] : p.requested) out += " " + at(t) + (served ? "s" : "-");
      }
      out += "; down";
      for (const auto& [t, r] : p.delivered) out += " " + at(t) + (r ? "r" : "");
    }
    return out;
  }

 private:
  struct Packet {
    std::vector<std::pair<int64_t, bool>> sent;  // (time, a resend)
    int64_t arrived = -1;
    std::vector<int64_t> asked;
    std::vector<std::pair<int64_t, bool>> requested;  // (time, served from the store)
    std::vector<std::pair<int64_t, bool>> delivered;  // (time, a resend)
  };
  struct Part {
    uint32_t raw_count = 0;
    std::map<uint32_t, int64_t> media_down;  // first arrival by index
    std::vector<int64_t> parity_down;
  };
  struct Frame {
    std::set<uint32_t> numbers;
    std::map<uint32_t, Part> parts;
  };
  mutable std::mutex mutex_;
  std::map<uint32_t, Frame> frames_;
  std::map<uint32_t, Packet> packets_;
};

// One network condition: the path of every client (each way), where its
// loss applies, the frames and what the sender is told it sends.
struct Condition {
  const char* name = "";
  test::NetworkSimulatorConfig path;
  // Loss on the paths to the service too, not only from it.
  bool both_ways = true;
  size_t key_bytes = 25000;
  uint32_t gop = 0;  // 0: kGop
  // The target the QoS would give the sender (bits per second); 0: none.
  uint32_t target_bps = 0;
};

struct Row {
  bool started = false;  // the rig came up
  int whole = 0;
  int fec = 0;
  int arq = 0;
  int unknown = 0;
  int audio = 0;
  double median_ms = 0;
  double p95_ms = 0;
  double p99_ms = 0;
  double key_max_ms = 0;  // the slowest whole key frame
  double resent_per_raw = 0;
  double parity_per_raw = 0;
  int64_t kernel_drops = -1;  // -1: not known
  uint64_t resent_from_store = 0;
  uint64_t asked_of_sender = 0;
  uint64_t arq_requests = 0;
  int key_frames_asked = 0;
  // Whole frames the receiver's buffer refused: a later one had played.
  int refused = 0;
  // The delays of the whole frames by how they were made whole: every
  // original packet came; parity rebuilt one; a resend completed it.
  std::vector<double> clean_ms, fec_ms, arq_ms;
  // Frames that did not arrive whole, by their index.
  std::vector<int> missed;
  std::string trace;
};

// Frame `i` of a stream whose current GOP is `gop`, started at frame
// `gop_start` (a key frame every kGop frames, and at once when the receiver
// asked for one, as the encoder does).
ZoSVideoFrame MakeFrame(uint32_t i, uint32_t pts, uint32_t gop, uint32_t gop_start,
                        size_t key_bytes) {
  ZoSVideoFrame f;
  const bool key = i == gop_start;
  std::mt19937 rng(i);
  // About 1 Mbit/s: 25 kB key frames (unless larger asked for), 3-6 kB
  // between them.
  std::vector<uint8_t> bytes(key ? key_bytes : 3000 + rng() % 3000);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  std::memcpy(bytes.data(), &i, sizeof(i));
  f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  f.streamType = 2;
  f.frameType = key ? 0 : 1;
  f.frameKind = 1;
  f.gopIndex = gop;
  f.gopFrameIndex = i - gop_start;
  f.refFrameIndex = key ? 0 : f.gopFrameIndex - 1;
  f.pts = pts + i * static_cast<uint32_t>(kFrameMs);
  return f;
}

EncodedAudioPacket MakeAudio(uint16_t i, uint32_t pts) {
  EncodedAudioPacket a;
  a.timestamp = pts + i * 20u;
  a.sequence_number = i;
  std::string payload(120, static_cast<char>(i));
  a.payload = ZoCopyOnWriteBuffer(payload.data(), payload.size());
  return a;
}

// Datagrams the kernel dropped for a full receive buffer, machine-wide
// (Udp RcvbufErrors); -1 when it cannot be read.
int64_t KernelUdpDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  std::string line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stoll(value);
  }
  return -1;
}

// `relay`: how the service answers retransmission requests.
Row RunAt(const Condition& c, test::LoopbackMediaRelay::Options relay_options, uint32_t seed) {
  Row row;
  test::NetworkSimulatorConfig up = c.path, down = c.path;
  if (!c.both_ways) {
    up.loss = 0;
    up.bursty = false;
  }
  up.delay_ms = down.delay_ms = kPathDelayMs;
  up.seed = seed;
  down.seed = seed + 1000;
  const uint32_t gop_length = c.gop != 0 ? c.gop : kGop;
  const int64_t drops_before = KernelUdpDrops();
  test::MediaRelayRig rig(relay_options);
  if (!rig.Start(up, down, {kSender, kReceiver})) {
    std::fprintf(stderr, "the rig did not start\n");
    return row;
  }
  row.started = true;
  auto trace = std::make_shared<RepairTrace>();
  if (g_trace) {
    rig.relay().SetMediaTap(
        [trace](const test::LoopbackMediaRelay::MediaTapEvent& e) { trace->Tap(e); });
  }
  test::MediaClientRig& sender = rig.client(0);
  test::MediaClientRig& receiver = rig.client(1);
  sender.SetVideoTarget(c.target_bps);
  sender.Publish({1, 2}, kFecPercent);
  if (g_play_out) receiver.PlayVideoThrough(std::make_shared<ZoCRTCVideoJitterBuffer>());
  receiver.Receive(kSender, {1, 2}, static_cast<uint32_t>(2 * kPathDelayMs));

  std::vector<ZoSVideoFrame> sent;
  std::vector<int64_t> sent_ms;
  const uint32_t pts = static_cast<uint32_t>(generatePts_ms());
  const auto start = std::chrono::steady_clock::now();
  uint32_t gop = 0;
  uint32_t gop_start = 0;
  int64_t last_key_ms = 0;
  bool key_wanted = false;
  std::vector<bool> is_key;
  for (int i = 0; i < kFrames + kTrailingFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kFrameMs));
    const int64_t now = static_cast<int64_t>(zof_gettickcount());
    // The encoder makes a key frame at most once a second; a request inside
    // that gap waits for its end.
    key_wanted = sender.TakeKeyFrameRequest() || key_wanted;
    const bool asked = key_wanted && now - last_key_ms >= kKeyFrameGapMs;
    if (i == 0 || asked || static_cast<uint32_t>(i) - gop_start >= gop_length) {
      ++gop;
      gop_start = static_cast<uint32_t>(i);
      last_key_ms = now;
      if (asked) ++row.key_frames_asked;
      key_wanted = false;
    }
    const ZoSVideoFrame frame =
        MakeFrame(static_cast<uint32_t>(i), pts, gop, gop_start, c.key_bytes);
    if (i < kFrames) {
      is_key.push_back(frame.frameType == 0);
      sent.push_back(frame);
      sent_ms.push_back(static_cast<int64_t>(zof_gettickcount()));
    }
    sender.SendVideo(frame);
    sender.SendAudio(MakeAudio(static_cast<uint16_t>(2 * i), pts));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kFrameMs + kFrameMs / 2));
    sender.SendAudio(MakeAudio(static_cast<uint16_t>(2 * i + 1), pts));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kDrainMs));

  const auto frames = receiver.Frames();
  const auto packets = receiver.VideoPackets();
  std::map<uint32_t, const test::MediaClientRig::ReceivedFrame*> by_number;
  for (const auto& f : frames) {
    uint32_t number = 0;
    if (f.refused) ++row.refused;
    if (!f.refused && f.frame.data.size() >= sizeof(number)) {
      std::memcpy(&number, f.frame.data.cdata(), sizeof(number));
      by_number.emplace(number, &f);
    }
  }
  std::vector<double> delays;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto found = by_number.find(static_cast<uint32_t>(i));
    if (found == by_number.end() || found->second->frame.data.size() != sent[i].data.size() ||
        std::memcmp(found->second->frame.data.cdata(), sent[i].data.cdata(),
                    sent[i].data.size()) != 0) {
      row.missed.push_back(static_cast<int>(i));
      continue;
    }
    const ZoSVideoFrame& got = found->second->frame;
    ++row.whole;
    const double delay = static_cast<double>(found->second->arrival_ms - sent_ms[i]);
    delays.push_back(delay);
    if (is_key[i]) row.key_max_ms = std::max(row.key_max_ms, delay);
    const auto p = packets.find(got.pts);
    if (p == packets.end()) {
      ++row.unknown;
    } else if (p->second.originals.size() < p->second.raw_count) {
      if (p->second.originals.size() + p->second.resent.size() >= p->second.raw_count) {
        ++row.arq;
        row.arq_ms.push_back(delay);
      } else {
        ++row.fec;
        row.fec_ms.push_back(delay);
      }
    } else {
      row.clean_ms.push_back(delay);
    }
  }
  const auto audio = receiver.AudioPackets();
  for (int i = 0; i < 2 * kFrames; ++i) row.audio += audio.count(static_cast<uint16_t>(i)) ? 1 : 0;
  row.median_ms = Percentile(delays, 0.5);
  row.p95_ms = Percentile(delays, 0.95);
  row.p99_ms = Percentile(delays, 0.99);
  if (g_trace) {
    const auto receiver_asked = receiver.VideoArqTimes();
    // Times from the frame's hand-over to the sender's up stream; the
    // receiver's hold is the time from the rebuild to the frame's arrival.
    const auto describe = [&](size_t i, const std::string& what, const std::string& detail) {
      int64_t rebuilt = -1;
      const std::string story = trace->Describe(UdtPackHelper::ServerTimestamp(sent[i].pts),
                                                sent_ms[i], receiver_asked, &rebuilt);
      row.trace += "       " + what + " " + std::to_string(i) + (is_key[i] ? " (key)" : "") + detail +
                   ", rebuildable at " + std::to_string(rebuilt) + story + "\n";
    };
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto found = by_number.find(static_cast<uint32_t>(i));
      if (found == by_number.end()) continue;
      const double delay = static_cast<double>(found->second->arrival_ms - sent_ms[i]);
      if (delay < row.p95_ms) continue;
      describe(i, "frame", ": " + std::to_string(static_cast<int>(delay)) + " ms");
    }
    // The first frame of each run that never came whole.
    for (size_t m = 0; m < row.missed.size(); ++m) {
      const int i = row.missed[m];
      if (m > 0 && row.missed[m - 1] == i - 1) continue;
      describe(static_cast<size_t>(i), "missed frame", "");
    }
  }
  const auto relay = rig.relay().stats();
  row.resent_from_store = relay.resent_from_store;
  row.asked_of_sender = relay.asked_of_sender;
  row.arq_requests = receiver.counters().arq_requests;
  if (const auto video = sender.up(2)) {
    // Resends as the receiver got them, from the service's store or the sender.
    const double raw = static_cast<double>(std::max<uint64_t>(video->GetRawPkgNumber(), 1));
    row.resent_per_raw = static_cast<double>(receiver.counters().video_resent_in) / raw;
    row.parity_per_raw = static_cast<double>(video->GetFecPkgNumber()) / raw;
  }
  rig.Stop();
  const int64_t drops_after = KernelUdpDrops();
  if (drops_before >= 0 && drops_after >= 0) row.kernel_drops = drops_after - drops_before;
  return row;
}


void PrintHeader(const char* first) {
  std::printf("%-26s %5s %8s %6s %6s %8s %7s %7s %7s %8s %7s %7s %6s %6s %6s %5s %6s %8s\n", first,
              "seed", "whole %", "by FEC", "by ARQ", "audio %", "p50 ms", "p95 ms", "p99 ms",
              "p95/ref", "resent", "parity", "asked", "stored", "upward", "keys", "kdrops",
              "key max");
}

void PrintRow(const std::string& label, uint32_t seed, const Row& r) {
  const double ref = static_cast<double>(2 * kPathDelayMs);
  std::printf(
      "%-26s %5u %7.1f%% %6d %6d %7.1f%% %7.1f %7.1f %7.1f %8.2f %6.2f%% %6.2f%% %6llu %6llu "
      "%6llu %5d %6lld %8.0f\n",
      label.c_str(), seed, 100.0 * r.whole / kFrames, r.fec, r.arq,
      100.0 * r.audio / (2 * kFrames), r.median_ms, r.p95_ms, r.p99_ms, r.p95_ms / ref,
      100.0 * r.resent_per_raw, 100.0 * r.parity_per_raw,
      static_cast<unsigned long long>(r.arq_requests),
      static_cast<unsigned long long>(r.resent_from_store),
      static_cast<unsigned long long>(r.asked_of_sender), r.key_frames_asked,
      static_cast<long long>(r.kernel_drops), r.key_max_ms);
  // Where the time of the slowest twentieth goes: each way of becoming
  // whole, its share of the frames and its own spread.
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>*>{"whole as sent", &r.clean_ms},
                                {"rebuilt by parity", &r.fec_ms},
                                {"completed by a resend", &r.arq_ms}}) {
    const double p95 = r.p95_ms;
    const auto above = std::count_if(v->begin(), v->end(), [p95](double d) { return d >= p95; });
    std::printf("       %-22s %4zu frames: median %5.0f ms, p95 %5.0f ms, max %5.0f ms; %3ld at or above the p95\n",
                name, v->size(), Percentile(*v, 0.5), Percentile(*v, 0.95), Percentile(*v, 1.0),
                static_cast<long>(above));
  }
  if (r.unknown > 0) std::printf("       (%d whole frames without a packet record)\n", r.unknown);
  if (r.refused > 0) std::printf("       (%d whole frames refused by the buffer: too late)\n", r.refused);
  std::printf("%s", r.trace.c_str());
  if (!r.missed.empty()) {
    std::printf("       (not whole: frames");
    for (size_t m = 0; m < r.missed.size() && m < 12; ++m) std::printf(" %d", r.missed[m]);
    std::printf("%s)\n", r.missed.size() > 12 ? " ..." : "");
  }
  std::fflush(stdout);
}

// Rows of one condition over every seed, and the spread over them.
bool RunRows(const std::string& label, const Condition& c,
             test::LoopbackMediaRelay::Options options, const std::vector<uint32_t>& seeds) {
  bool started = true;
  std::vector<double> wholes, p95s, p99s;
  for (const uint32_t seed : seeds) {
    const Row r = RunAt(c, options, seed);
    started = started && r.started;
    wholes.push_back(100.0 * r.whole / kFrames);
    p95s.push_back(r.p95_ms);
    p99s.push_back(r.p99_ms);
    PrintRow(label, seed, r);
  }
  if (seeds.size() > 1) {
    std::printf(
        "       over %zu seeds (min / median / max): whole %.1f / %.1f / %.1f %%, p95 %.1f / %.1f / "
        "%.1f ms, p99 %.1f / %.1f / %.1f ms\n",
        seeds.size(), Percentile(wholes, 0), Percentile(wholes, 0.5), Percentile(wholes, 1),
        Percentile(p95s, 0), Percentile(p95s, 0.5), Percentile(p95s, 1), Percentile(p99s, 0),
        Percentile(p99s, 0.5), Percentile(p99s, 1));
  }
  return started;
}

// The conditions of real networks, the sender told its target (about
// 1 Mbit/s of video and 30 % parity) as the QoS would tell it.
std::vector<Condition> Conditions() {
  constexpr uint32_t kTarget = 1300000;
  std::vector<Condition> list;
  for (const NetworkCondition& n : LossyConditions()) {
    Condition c;
    c.target_bps = kTarget;
    c.name = n.name;
    c.path = n.path;
    c.path.rate_bps = n.bottleneck_bps;
    list.push_back(c);
    if (Smoke()) return list;
  }
  Condition c;
  c.target_bps = kTarget;
  c.name = "reordering 5 % by 20 ms";
  c.path.loss = 0;
  c.path.reorder = 0.05;
  c.path.reorder_ms = 20;
  list.push_back(c);
  c = Condition();
  c.name = "1 MB key frames every 5 s";
  c.key_bytes = 1000000;
  c.gop = 125;
  c.target_bps = 3300000;
  list.push_back(c);
  c.name = "one 4 MB key frame";
  c.key_bytes = 4000000;
  c.gop = 100000;
  c.target_bps = 5400000;
  list.push_back(c);
  return list;
}

}  // namespace
}  // namespace zomirel::bench

// Arguments: `--seeds 7,64,...` runs every row once per seed (one line
// each, and the spread over them); `--first` prints only the first table
// (loss on every path, the service's default behaviour); `--conditions`
// only the table of network conditions; `--loss P` only the rows of P
// percent loss in the loss tables; `--condition NAME` only the row of that
// name in the table of network conditions (and no other table); `--no-playout` and `--trace` as above.
int main(int argc, char** argv) {
  using namespace zomirel::bench;
  zomirel::test::ScopedTestHome home;
  std::vector<uint32_t> seeds = {7};
  bool first_only = false;
  bool conditions_only = false;
  std::string only_condition;
  // A smoke run keeps every table, at one loss rate.
  bool every_rig_started = true;
  std::vector<double> losses = SmokeOr<std::vector<double>>({0.0, 0.05, 0.10, 0.20, 0.30}, {0.10});
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--first") {
      first_only = true;
    } else if (arg == "--conditions") {
      conditions_only = true;
    } else if (arg == "--condition" && i + 1 < argc) {
      only_condition = argv[++i];
      conditions_only = true;
    } else if (arg == "--no-playout") {
      g_play_out = false;
    } else if (arg == "--trace") {
      g_trace = true;
    } else if (arg == "--loss" && i + 1 < argc) {
      losses = {std::stod(argv[++i]) / 100.0};
    } else if (arg == "--seeds" && i + 1 < argc) {
      seeds = SeedList(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seeds N,N,...] [--first | --conditions] [--loss PERCENT] "
                   "[--condition NAME] [--no-playout] [--trace]\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf(
      "Media through the loopback relay: %d video frames (%d ms apart, FEC %u %%) and %d audio "
      "packets,\n%lld ms each way (RTT client-service %lld ms, sender to receiver %lld ms)\n\n",
      kFrames, static_cast<int>(kFrameMs), kFecPercent, 2 * kFrames,
      static_cast<long long>(kPathDelayMs), static_cast<long long>(2 * kPathDelayMs),
      static_cast<long long>(2 * kPathDelayMs));
  struct Table {
    bool both_ways;
    bool confirmed;
    bool gaps_at_once;
    const char* title;
  };
  const Table tables[] = {
      {true, true, true,
       "Random loss on every path (to and from the service), the service asking the sender for a "
       "gap in its numbers at once, the sender told no target:"},
      {false, true, true, "Loss only on the paths from the service to the clients:"},
      {true, true, false,
       "Loss on every path, the service asking the sender only for what a receiver asked for and "
       "its store lacks:"},
      {true, false, true,
       "Loss on every path, the service replying to retransmission requests without status 0 "
       "(receivers ask until the packet arrives):"},
      {true, false, false, "Loss on every path, both of the last two:"},
  };
  const size_t table_count = conditions_only ? 0 : first_only ? 1 : std::size(tables);
  for (size_t t = 0; t < table_count; ++t) {
    const Table& table = tables[t];
    std::printf("%s\n", table.title);
    PrintHeader("loss");
    for (const double loss : losses) {
      zomirel::test::LoopbackMediaRelay::Options options;
      options.confirm_resends = table.confirmed;
      options.ask_gaps_at_once = table.gaps_at_once;
      Condition c;
      c.path.loss = loss;
      c.both_ways = table.both_ways;
      char label[16];
      std::snprintf(label, sizeof(label), "%.0f %%", loss * 100);
      every_rig_started = RunRows(label, c, options, seeds) && every_rig_started;
    }
    std::printf("\n");
  }
  if (!first_only) {
    std::printf(
        "Conditions of real networks on every path, the sender told its target as the QoS would "
        "(1.3 Mbit/s; 3.3 and 5.4 Mbit/s with the large key frames):\n");
    PrintHeader("condition");
    for (const Condition& c : Conditions()) {
      if (!only_condition.empty() && only_condition != c.name) continue;
      every_rig_started =
          RunRows(c.name, c, zomirel::test::LoopbackMediaRelay::Options(), seeds) &&
          every_rig_started;
    }
    std::printf("\n");
  }
  std::printf(
      "\nwhole: frames delivered with every byte; by FEC / by ARQ: whole frames that lost a packet "
      "on the way and were rebuilt from parity / completed by a resend;\np50/p95/p99: added delay "
      "of whole frames, sender's up stream to receiver's down stream; ref: the path delay from "
      "sender to receiver;\nresent / parity: video resends the receiver got and parity packets "
      "sent, per raw packet; asked: retransmission requests of the receiver; stored: packets "
      "resent from the service's store;\nupward: numbers asked of the sender; keys: key frames "
      "sent on the receiver's request; kdrops: datagrams the kernel dropped for a full receive "
      "buffer during the row (machine-wide); key max: the slowest whole key frame (ms)\n");
  // A smoke run is there to see that the whole path still runs.
  return Smoke() && !every_rig_started ? 1 : 0;
}
