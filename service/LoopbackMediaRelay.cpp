#include "service/LoopbackMediaRelay.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <tuple>

#include "platform/Clock.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "service/MediaPacket.h"
#include "service/SignalMirrorCodec.h"
#include "service/UdpServerSocket.h"

namespace zomirel::test {
namespace {

constexpr uint32_t kArqRequest = 0x200F;
constexpr uint32_t kIFrameRequest = 0x200B;
constexpr uint32_t kIFramePush = 0x2104;
constexpr uint32_t kArqPush = 0x2106;

bool RelayedStreamType(uint32_t type) { return type == 1 || type == 2 || type == 3 || type == 7; }

// The form-3 packet with its packet type turned into a resent copy's.
std::string AsCopy(std::string v3) {
  v3[UdtPackHelper::kPacketTypeOffset] = static_cast<char>(UdtPackHelper::kTypeCopy >> 8);
  v3[UdtPackHelper::kPacketTypeOffset + 1] = static_cast<char>(UdtPackHelper::kTypeCopy & 0xFF);
  return v3;
}

// FNV-1a, to spread places over a step.
uint64_t HeldSlotHash(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return hash;
}

uint64_t HeldBigEndian(const std::string& plain, size_t offset, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && offset + i < plain.size(); ++i) {
    value = value << 8 | static_cast<uint8_t>(plain[offset + i]);
  }
  return value;
}

// Where a member's datagram goes among those of the same time while the
// paths are held: media by stream type, then originals before resent
// copies, each by packet number; signaling by command, then by body (the
// head holds a sequence number the sending threads drew in the order they
// ran). The order never depends on which of a member's threads reached the
// socket first (a resend answered on one and paced media on another, two
// down streams asking at once), so that the loss a path draws for each
// datagram is the same in every run of a seed.
struct HeldOrder {
  int64_t now = 0;
  uint32_t kind = 0;
  uint32_t detail = 0;
  uint64_t packet = 0;
  std::string tie;
  bool operator<(const HeldOrder& o) const {
    return std::tie(now, kind, detail, packet, tie) <
           std::tie(o.now, o.kind, o.detail, o.packet, o.tie);
  }
};

HeldOrder HeldDatagramOrder(const std::string& plain, int64_t now) {
  uint32_t stream_type = 0;
  const auto kind = ParseUdpPacket(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                   nullptr, nullptr, nullptr, &stream_type);
  if (kind != kUdpPacketSignalFrame) {
    const uint64_t type = HeldBigEndian(plain, UdtPackHelper::kPacketTypeOffset, 2);
    const uint64_t number = HeldBigEndian(plain, UdtPackHelper::kPacketNumberOffset, 4);
    return {now, 0, stream_type, type << 32 | number, plain};
  }
  std::string head_bytes;
  std::string body_bytes;
  ACCHead head;
  if (!SplitFrame(plain, &head_bytes, &body_bytes) || !MirrorDecodeHead(head_bytes, &head)) {
    return {now, 1, 0, 0, plain};
  }
  return {now, 1, head.req_head.uint32_cmd, 0, body_bytes + head_bytes};
}

// Signaling of one step goes in among the member's media of that step at a
// place `slot` picks, as a datagram sent at some moment inside the step
// would: always behind the media, a heartbeat would find a full queue
// every time the sender overruns its link, and always ahead of it, never.
std::vector<size_t> HeldInterleaved(const std::vector<std::pair<HeldOrder, size_t>>& group) {
  std::vector<size_t> media;
  std::vector<std::pair<uint64_t, size_t>> signals;
  for (const auto& [key, i] : group) {
    if (key.kind == 0) {
      media.push_back(i);
    } else {
      signals.push_back({key.packet, i});
    }
  }
  std::vector<std::vector<size_t>> before(media.size() + 1);
  for (const auto& [hash, i] : signals) before[hash % before.size()].push_back(i);
  std::vector<size_t> out;
  for (size_t m = 0; m <= media.size(); ++m) {
    out.insert(out.end(), before[m].begin(), before[m].end());
    if (m < media.size()) out.push_back(media[m]);
  }
  return out;
}

}  // namespace

LoopbackMediaRelay::LoopbackMediaRelay(LoopbackService& service,
                                       std::shared_ptr<LoopbackRoomState> rooms,
                                       size_t socket_index)
    : LoopbackMediaRelay(service, std::move(rooms), socket_index, Options()) {}

LoopbackMediaRelay::LoopbackMediaRelay(LoopbackService& service,
                                       std::shared_ptr<LoopbackRoomState> rooms,
                                       size_t socket_index, Options options)
    : service_(service),
      rooms_(std::move(rooms)),
      socket_index_(socket_index),
      options_(options) {}

LoopbackMediaRelay::~LoopbackMediaRelay() { Stop(); }

void LoopbackMediaRelay::Start(bool frames) {
  Stop();
  service_.SetMediaHandler(
      [this](const LoopbackService::Datagram& datagram, LoopbackService::Reply&) {
        OnMedia(datagram);
      });
  if (frames) {
    service_.SetFrameHandler(
        [this](const LoopbackService::Datagram& datagram, LoopbackService::Reply&) {
          TakeFrame(datagram);
        });
  }
  if (options_.pump_thread) {
    {
      std::lock_guard<std::mutex> lock(pump_mutex_);
      stop_ = false;
    }
    pump_ = std::thread([this] { PumpLoop(); });
  }
}

void LoopbackMediaRelay::Stop() {
  {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    stop_ = true;
  }
  pump_cv_.notify_all();
  if (pump_.joinable()) pump_.join();
}

void LoopbackMediaRelay::PumpLoop() {
  std::unique_lock<std::mutex> lock(pump_mutex_);
  while (!stop_) {
    // Idle until something is on a path; then every millisecond.
    pump_cv_.wait(lock, [this] { return stop_ || in_flight_.load(); });
    if (stop_) break;
    pump_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    Pump();
    lock.lock();
  }
}

void LoopbackMediaRelay::SetPaths(const NetworkSimulatorConfig& up,
                                  const NetworkSimulatorConfig& down) {
  std::lock_guard<std::mutex> lock(mutex_);
  up_config_ = up;
  down_config_ = down;
}

void LoopbackMediaRelay::SetUpRateBps(uint64_t rate_bps) {
  std::lock_guard<std::mutex> lock(mutex_);
  up_config_.rate_bps = rate_bps;
  for (auto& [key, path] : paths_) path.up->SetRateBps(rate_bps);
}

int64_t LoopbackMediaRelay::NowMs() { return platform::MonotonicNanos() / 1000000; }

LoopbackMediaRelay::Path& LoopbackMediaRelay::PathOf(const sockaddr_storage& address) {
  const std::string key = AddressText(address);
  auto found = paths_.find(key);
  if (found != paths_.end()) return found->second;
  Path& path = paths_[key];
  NetworkSimulatorConfig up = up_config_;
  NetworkSimulatorConfig down = down_config_;
  // A member's paths are seeded from its place among the members by tiny
  // id (the order they entered in), not from the order the paths were made
  // in: two members that start sending at once reach the relay in either
  // order, and their losses must not swap between runs.
  uint64_t index = paths_made_;
  if (const auto member = rooms_->MemberAt(address)) {
    index = 0;
    for (const auto& other : rooms_->Members()) {
      if (other.tiny_id < member->tiny_id) ++index;
    }
  }
  up.seed += static_cast<uint32_t>(2 * index);
  down.seed += static_cast<uint32_t>(2 * index + 1);
  ++paths_made_;
  path.up = std::make_unique<NetworkSimulator>(up);
  path.down = std::make_unique<NetworkSimulator>(down);
  path.address = address;
  by_age_.push_back(&path);
  return path;
}

void LoopbackMediaRelay::OnMedia(const LoopbackService::Datagram& datagram) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto member = rooms_->MemberAt(datagram.from);
  // Media counts only from a member, and only as its key opens it.
  const bool keyed = service_.ClientKey(datagram.from).has_value();
  if (!member || (keyed && !datagram.decrypted)) {
    ++stats_.refused;
    return;
  }
  ++stats_.received;
  Upload(datagram.from, datagram.plain, now);
  if (!held_.load()) PumpLocked(now);
}

bool LoopbackMediaRelay::TakeFrame(const LoopbackService::Datagram& datagram) {
  std::string head_bytes;
  std::string body_bytes;
  ACCHead head;
  if (!SplitFrame(datagram.plain, &head_bytes, &body_bytes) ||
      !MirrorDecodeHead(head_bytes, &head) || head.uint32_type != ACCHead::kTypeRequest) {
    return false;
  }
  const uint32_t command = head.req_head.uint32_cmd;
  if (command != kArqRequest && command != kIFrameRequest) return false;
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rooms_->MemberAt(datagram.from)) {
    // Not in a room: the access server answers it as any other request.
    return false;
  }
  Upload(datagram.from, datagram.plain, now);
  if (!held_.load()) PumpLocked(now);
  return true;
}

bool LoopbackMediaRelay::CarryAnswered(const sockaddr_storage& from,
                                       const std::string& request_plain,
                                       std::string answer_frame) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rooms_->MemberAt(from)) return false;
  carried_[{AddressText(from), request_plain}].emplace_back(now, std::move(answer_frame));
  Upload(from, request_plain, now);
  if (!held_.load()) PumpLocked(now);
  return true;
}

void LoopbackMediaRelay::Upload(const sockaddr_storage& from, std::string plain, int64_t now) {
  if (held_.load()) {
    held_uploads_.push_back({from, std::move(plain), now});
    return;
  }
  if (tap_) tap_({MediaTapEvent::kSent, &plain, 0, 0, now});
  PathOf(from).up->Submit(std::move(plain), now);
}

bool LoopbackMediaRelay::Download(const LoopbackRoomState::Member& to, std::string plain,
                                  int64_t now) {
  return PathOf(to.address).down->Submit(std::move(plain), now);
}

void LoopbackMediaRelay::DownloadMedia(const LoopbackRoomState::Member& to, std::string v2,
                                       const std::string& sender_key, bool parity, int64_t now) {
  // An address keeps its key: a client with a new key comes from a new
  // socket. So the key now is the key the datagram will be sealed with.
  if (!numbering_.Renumber(KeyAt(to.address), sender_key, &v2)) return;
  MediaDatagram media;
  const bool read = !parity && UdtPkgParser::ReadMediaDatagram(reinterpret_cast<const uint8_t*>(v2.data()),
                                                               v2.size(), &media) == UdtPkgParser::kMediaOk;
  if (!Download(to, std::move(v2), now) && read) {
    lost_on_way_to_[to.tiny_id].insert(media.control.timestamp);
  }
}

std::string LoopbackMediaRelay::KeyAt(const sockaddr_storage& address) const {
  const auto key = service_.ClientKey(address);
  return key ? key->key : std::string();
}

void LoopbackMediaRelay::Pump() {
  if (held_.load()) return;
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  PumpLocked(now);
}

void LoopbackMediaRelay::HoldPaths(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.store(held);
  if (!held) SubmitHeldLocked();
}

size_t LoopbackMediaRelay::ReleaseDue() {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  SubmitHeldLocked();
  return PumpLocked(now);
}

void LoopbackMediaRelay::SubmitHeldLocked() {
  std::vector<HeldUpload> held = std::move(held_uploads_);
  held_uploads_.clear();
  // Per member and time: each member's path draws only from its own.
  std::map<std::pair<std::string, int64_t>, std::vector<std::pair<HeldOrder, size_t>>> groups;
  for (size_t i = 0; i < held.size(); ++i) {
    groups[{AddressText(held[i].from), held[i].now}].push_back(
        {HeldDatagramOrder(held[i].plain, held[i].now), i});
  }
  for (auto& [member, group] : groups) {
    std::sort(group.begin(), group.end());
    // The place goes by how many of the command the member sent before,
    // not by the bytes: a heartbeat carries figures (the CPU's) that differ
    // between runs.
    for (auto& [key, i] : group) {
      if (key.kind != 1) continue;
      const uint64_t count = held_signals_[{member.first, key.detail}]++;
      key.packet = HeldSlotHash(std::to_string(key.detail) + "/" + std::to_string(count));
    }
    for (const size_t i : HeldInterleaved(group)) {
      if (tap_) tap_({MediaTapEvent::kSent, &held[i].plain, 0, 0, held[i].now});
      PathOf(held[i].from).up->Submit(std::move(held[i].plain), held[i].now);
    }
  }
}

size_t LoopbackMediaRelay::PumpLocked(int64_t now) {
  // What arrives may send more, on paths that may be due at once: go round
  // until nothing moves.
  size_t released = 0;
  for (bool moved = true; moved;) {
    moved = false;
    // By index: relaying to a member that has sent nothing yet makes its
    // path, which grows by_age_ under these loops.
    for (size_t i = 0; i < by_age_.size(); ++i) {
      Path* path = by_age_[i];
      for (std::string& plain : path->up->Release(now)) {
        moved = true;
        ++released;
        ++stats_.released;
        Arrived(path->address, plain, now);
      }
    }
    for (size_t i = 0; i < by_age_.size(); ++i) {
      Path* path = by_age_[i];
      // Media due at the same time go to the member before frames: a client
      // hands a reply to its media thread by way of its work thread, while
      // media go there directly, so media after a reply in one release would
      // be handled with it or a period later as its threads happen to run.
      std::vector<std::pair<std::string, std::string>> frames;  // head, body
      for (std::string& plain : path->down->Release(now)) {
        moved = true;
        ++released;
        ++stats_.released;
        std::string head;
        std::string body;
        if (SplitFrame(plain, &head, &body)) {
          frames.emplace_back(std::move(head), std::move(body));
          continue;
        }
        if (tap_) tap_({MediaTapEvent::kDelivered, &plain, 0, 0, now});
        if (service_.SendMedia(socket_index_, path->address, plain)) ++path->sent;
      }
      for (const auto& [head, body] : frames) {
        if (service_.SendFrame(socket_index_, path->address, head, body)) ++path->sent;
      }
    }
  }
  PruneStore(now);
  size_t in_flight = 0;
  for (auto& [key, path] : paths_) in_flight += path.up->InFlight() + path.down->InFlight();
  if (in_flight_.exchange(in_flight != 0) != (in_flight != 0) && in_flight != 0) {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    pump_cv_.notify_all();
  }
  return released;
}

void LoopbackMediaRelay::Arrived(const sockaddr_storage& from, const std::string& plain,
                                 int64_t now) {
  // The member may have left while the datagram was on its way.
  const auto member = rooms_->MemberAt(from);
  if (!member) return;
  const auto kind = ParseUdpPacket(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                   nullptr, nullptr, nullptr, nullptr);
  if (kind == kUdpPacketSignalFrame) {
    const auto carried = carried_.find({AddressText(from), plain});
    if (carried != carried_.end()) {
      std::string answer = std::move(carried->second.front().second);
      carried->second.pop_front();
      if (carried->second.empty()) carried_.erase(carried);
      Download(*member, std::move(answer), now);
      return;
    }
    AnswerFeedback(*member, plain, now);
  } else {
    RelayMedia(*member, plain, now);
  }
}

void LoopbackMediaRelay::RelayMedia(const LoopbackRoomState::Member& sender,
                                    const std::string& v3, int64_t now) {
  if (tap_) tap_({MediaTapEvent::kArrived, &v3, 0, 0, now});
  const auto* bytes = reinterpret_cast<const uint8_t*>(v3.data());
  UdtDatagramHead head;
  ContrlPkgHead control;
  if (!UdtPkgParser::ReadUdtHead(bytes, v3.size(), &head) ||
      !UdtPkgParser::ReadContrlPkgHead(head.body, head.body_length, true, &control) ||
      head.tiny_id != sender.tiny_id || !RelayedStreamType(control.stream_type)) {
    ++stats_.refused;
    return;
  }
  const auto relayed = RelayAsV2(v3);
  if (!relayed) {
    ++stats_.refused;
    return;
  }
  const std::string sender_key = KeyAt(sender.address);
  const bool parity = head.packet_type == UdtPackHelper::kTypeFec;
  const PacketId id{sender.tiny_id, control.stream_type, head.packet_number};
  bool to_everyone = parity;
  up_counts_[sender.tiny_id].bytes += v3.size();
  if (!parity) {
    SenderStore& store = store_[{sender.tiny_id, control.stream_type}];
    // A packet seen before (a resend, a copy, a duplicate on the path) goes
    // only to the members that asked for it.
    to_everyone = store.packets.emplace(head.packet_number, Stored{now, v3, sender_key}).second;
    if (to_everyone) store.order.emplace_back(now, head.packet_number);
    if (head.packet_type == UdtPackHelper::kTypeMedia) {
      CountUp(sender.tiny_id, control.stream_type, head.packet_number, to_everyone);
    }
    if (options_.ask_gaps_at_once && head.packet_type == UdtPackHelper::kTypeMedia) {
      uint32_t index = 0;
      RtpPackHead rtp;
      if (!store.has_newest && control.stream_type != 1 &&
          UdtPkgParser::ReadRtpPackHead(head.body + UdtPackHelper::kContrlPkgHeadLength,
                                        head.body_length - UdtPackHelper::kContrlPkgHeadLength,
                                        &rtp) == UdtPkgParser::kOk &&
          !rtp.is_fec && rtp.index <= head.packet_number) {
        // (A part cannot begin before a new stream's numbers do.)
        index = rtp.index;
      }
      AskGaps(sender, control.stream_type, store, head.packet_number, index, now);
    }
  }
  // Parity packets are numbered apart from media packets: one never answers
  // a request for the other.
  std::set<std::string> waiting;
  if (!parity) {
    if (auto found = waiting_.find(id); found != waiting_.end()) {
      waiting = std::move(found->second);
      waiting_.erase(found);
    }
    if (auto asked = asked_.find(id); asked != asked_.end()) {
      const int64_t sample = now - asked->second.last_ms;
      auto [rtt, first] = sender_rtt_ms_.emplace(sender.tiny_id, sample);
      if (!first) rtt->second = (7 * rtt->second + sample) / 8;
      asked_.erase(asked);
    }
  }
  const std::string as_copy =
      parity ? std::string() : *RelayAsV2(AsCopy(v3));
  for (const auto& member : rooms_->Others(sender.room_num, sender.tiny_id)) {
    const bool asked = waiting.count(AddressText(member.address)) != 0;
    if (!to_everyone && !asked) continue;
    // A packet a member asked for reaches it marked as resent.
    DownloadMedia(member, asked && !parity ? as_copy : *relayed, sender_key, parity, now);
    ++stats_.relayed;
  }
}

void LoopbackMediaRelay::CountUp(uint64_t tiny_id, uint32_t stream_type, uint32_t number,
                                 bool first_copy) {
  UpCount& count = up_counts_[tiny_id];
  if (first_copy) ++count.received;
  const StreamId stream{tiny_id, stream_type};
  auto newest = counted_newest_.find(stream);
  if (newest == counted_newest_.end()) {
    counted_newest_.emplace(stream, number);
    ++count.expected;
    return;
  }
  // Audio numbers are 16 bits wide and wrap there.
  const uint32_t mask = stream_type == 1 ? 0xFFFFu : 0xFFFFFFFFu;
  const uint32_t step = (number - newest->second) & mask;
  const int32_t ahead = stream_type == 1 ? static_cast<int16_t>(step) : static_cast<int32_t>(step);
  if (ahead <= 0) return;
  // A jump past kMaxGap is a restart: its packets were never sent.
  count.expected += ahead > static_cast<int32_t>(kMaxGap) ? 1u : static_cast<uint32_t>(ahead);
  newest->second = number;
}

std::vector<uint32_t> LoopbackMediaRelay::StreamTypesOf(uint64_t tiny_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> types;
  for (auto it = counted_newest_.lower_bound({tiny_id, 0}); it != counted_newest_.end() && it->first.first == tiny_id;
       ++it) {
    types.push_back(it->first.second);
  }
  return types;
}

LoopbackMediaRelay::UpCount LoopbackMediaRelay::UpCountOf(uint64_t tiny_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = up_counts_.find(tiny_id);
  return found == up_counts_.end() ? UpCount() : found->second;
}

std::set<uint32_t> LoopbackMediaRelay::LostOnWayTo(uint64_t tiny_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lost_on_way_to_.find(tiny_id);
  return found == lost_on_way_to_.end() ? std::set<uint32_t>() : found->second;
}

void LoopbackMediaRelay::AskGaps(const LoopbackRoomState::Member& sender, uint32_t stream_type,
                                 SenderStore& store, uint32_t number,
                                 uint32_t sent_before_in_frame, int64_t now) {
  // Audio numbers are 16 bits wide and wrap there.
  const uint32_t mask = stream_type == 1 ? 0xFFFFu : 0xFFFFFFFFu;
  const bool first = !store.has_newest;
  // Before a stream's first packet, the packets of its frame part sent
  // before it are missing as a gap would be.
  const uint32_t newest = first ? (number - sent_before_in_frame - 1) & mask : store.newest;
  const uint32_t step = (number - newest) & mask;
  const int32_t ahead = stream_type == 1 ? static_cast<int16_t>(step) : static_cast<int32_t>(step);
  if (first || ahead > 0) {
    store.has_newest = true;
    store.newest = number;
  }
  if (ahead <= 1 || ahead > static_cast<int32_t>(kMaxGap)) return;
  std::vector<uint32_t> missing;
  for (uint32_t n = (newest + 1) & mask; n != number; n = (n + 1) & mask) {
    if (store.packets.count(n) != 0) continue;
    const PacketId id{sender.tiny_id, stream_type, n};
    if (MarkAsked(id, now)) missing.push_back(n);
  }
  AskSender(sender, stream_type, missing, now);
}

int64_t LoopbackMediaRelay::AskAgainAfterMs(uint64_t tiny_id) const {
  const auto rtt = sender_rtt_ms_.find(tiny_id);
  return rtt == sender_rtt_ms_.end() ? kAskAgainMs
                                     : std::max(kAskAgainMs, rtt->second + kRoundTripMarginMs);
}

bool LoopbackMediaRelay::MarkAsked(const PacketId& id, int64_t now) {
  auto [asked, fresh] = asked_.emplace(id, Asked{now, now});
  if (!fresh && now - asked->second.last_ms < AskAgainAfterMs(std::get<0>(id))) return false;
  asked->second.last_ms = now;
  return true;
}

void LoopbackMediaRelay::AskSender(const LoopbackRoomState::Member& sender, uint32_t stream_type,
                                   const std::vector<uint32_t>& numbers, int64_t now) {
  if (numbers.empty()) return;
  ACC_S2C_Req push;
  push.command = kArqPush;
  ArqReq entry;
  entry.uint64_tinyid = sender.tiny_id;
  entry.uint32_stream_type = stream_type;
  entry.rpt_uint32_seq = numbers;
  push.msg_arq_push.rpt_msg_arq.push_back(entry);
  stats_.asked_of_sender += numbers.size();
  if (tap_) {
    for (uint32_t n : numbers) tap_({MediaTapEvent::kAsked, nullptr, stream_type, n, now});
  }
  Push(sender, kArqPush, MirrorEncodePush(push), now);
}

void LoopbackMediaRelay::AnswerFeedback(const LoopbackRoomState::Member& member,
                                        const std::string& frame, int64_t now) {
  std::string head_bytes;
  std::string body_bytes;
  ACCHead head;
  if (!SplitFrame(frame, &head_bytes, &body_bytes) || !MirrorDecodeHead(head_bytes, &head)) {
    return;
  }
  ACC_C2S_Req request;
  request.command = head.req_head.uint32_cmd;
  if (!MirrorDecodeRequest(body_bytes, &request)) return;

  ACC_C2S_Rsp reply;
  reply.command = request.command + 1;
  reply.uint32_sdkappid = request.uint32_sdkappid;
  if (request.command == kArqRequest) {
    ++stats_.arq_requests;
    // What the store lacks, by sender and stream, to be asked of the sender.
    std::map<StreamId, std::vector<uint32_t>> ask;
    for (const ArqReq& wanted : request.msg_arq.rpt_msg_arq) {
      ArqRsp answer;
      answer.uint64_tinyid = wanted.uint64_tinyid;
      answer.uint32_stream_type = wanted.uint32_stream_type;
      const StreamId stream{wanted.uint64_tinyid, wanted.uint32_stream_type};
      const auto stored = store_.find(stream);
      const auto sender = rooms_->Find(member.room_num, wanted.uint64_tinyid);
      for (uint32_t number : wanted.rpt_uint32_seq) {
        const Stored* packet = nullptr;
        if (stored != store_.end()) {
          const auto found = stored->second.packets.find(number);
          if (found != stored->second.packets.end()) packet = &found->second;
        }
        if (packet != nullptr) {
          if (tap_) tap_({MediaTapEvent::kServed, nullptr, wanted.uint32_stream_type, number, now});
          DownloadMedia(member, *RelayAsV2(AsCopy(packet->v3)), packet->sender_key, false, now);
          ++stats_.resent_from_store;
          ++stats_.relayed;
          answer.rpt_msg_seq.push_back(
              ArqSeq{number, options_.confirm_resends ? kArqResent : kArqNotHeld});
          continue;
        }
        answer.rpt_msg_seq.push_back(ArqSeq{number, kArqNotHeld});
        if (tap_) tap_({MediaTapEvent::kRequested, nullptr, wanted.uint32_stream_type, number, now});
        if (!sender) continue;
        const PacketId id{wanted.uint64_tinyid, wanted.uint32_stream_type, number};
        waiting_[id].insert(AddressText(member.address));
        // Members that ask at once make one push; a member asking again (the
        // push or the resend was lost) makes another.
        if (MarkAsked(id, now)) ask[stream].push_back(number);
      }
      reply.msg_arq.rpt_msg_arq.push_back(std::move(answer));
    }
    for (const auto& [stream, numbers] : ask) {
      const auto sender = rooms_->Find(member.room_num, stream.first);
      if (sender) AskSender(*sender, stream.second, numbers, now);
    }
  } else if (request.command == kIFrameRequest) {
    const ACC_C2S_Req_IFrame& asked = request.msg_iframe;
    reply.msg_iframe.uint32_param1 = asked.uint32_type;
    // One push per sender, carrying what was asked of it.
    std::map<uint64_t, ACC_S2C_Req> pushes;
    auto push_for = [&](uint64_t tiny_id) -> ACC_S2C_Req& {
      ACC_S2C_Req& push = pushes[tiny_id];
      push.command = kIFramePush;
      push.msg_iframe_push.uint32_type = asked.uint32_type;
      return push;
    };
    if (asked.uint32_type == ACC_C2S_Req_IFrame::kTypeKeyFrame) {
      for (const StreamKey& key : asked.rpt_msg_iframe) {
        push_for(key.uint64_tinyid).msg_iframe_push.rpt_msg_iframe.push_back(key);
      }
    } else if (asked.uint32_type == ACC_C2S_Req_IFrame::kTypeRpsAck) {
      for (const RpsAck& ack : asked.rpt_msg_rps_ack) {
        push_for(ack.uint64_tinyid).msg_iframe_push.rpt_msg_rps_ack.push_back(ack);
      }
    }
    for (const auto& [tiny_id, push] : pushes) {
      const auto sender = rooms_->Find(member.room_num, tiny_id);
      if (!sender) continue;
      ++(asked.uint32_type == ACC_C2S_Req_IFrame::kTypeKeyFrame ? stats_.key_frame_pushes
                                                               : stats_.rps_ack_pushes);
      Push(*sender, kIFramePush, MirrorEncodePush(push), now);
    }
  } else {
    return;
  }

  ACCHead rsp;
  rsp.uint32_type = ACCHead::kTypeReply;
  rsp.rsp_head.uint32_seq = head.req_head.uint32_seq;
  rsp.rsp_head.uint32_cmd = request.command + 1;
  rsp.rsp_head.uint64_tinyid = head.req_head.uint64_tinyid;
  if (member.address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&member.address);
    rsp.rsp_head.uint32_client_ip = v4->sin_addr.s_addr;
    rsp.rsp_head.uint32_client_port = ntohs(v4->sin_port);
  }
  Download(member, MakeFrame(MirrorEncodeHead(rsp), MirrorEncodeReply(reply)), now);
}

void LoopbackMediaRelay::Push(const LoopbackRoomState::Member& to, uint32_t command,
                              const std::string& body, int64_t now) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypePush;
  head.push_head.uint32_seq = ++push_seq_;
  head.push_head.uint32_cmd = command;
  head.push_head.uint64_tinyid = to.tiny_id;
  head.push_head.uint32_roomnum = to.room_num;
  head.push_head.uint32_locationid = to.location_id;
  Download(to, MakeFrame(MirrorEncodeHead(head), body), now);
}

void LoopbackMediaRelay::PruneStore(int64_t now) {
  for (auto& [stream, store] : store_) {
    while (!store.order.empty() && (store.packets.size() > kStoreLimit ||
                                    now - store.order.front().first > kStoreLifetimeMs)) {
      const auto [stored_ms, number] = store.order.front();
      store.order.pop_front();
      const auto found = store.packets.find(number);
      if (found != store.packets.end() && found->second.stored_ms == stored_ms) {
        store.packets.erase(found);
      }
    }
  }
  for (auto it = carried_.begin(); it != carried_.end();) {
    auto& answers = it->second;
    while (!answers.empty() && now - answers.front().first > kStoreLifetimeMs) answers.pop_front();
    it = answers.empty() ? carried_.erase(it) : std::next(it);
  }
  for (auto it = asked_.begin(); it != asked_.end();) {
    if (now - it->second.first_ms > kStoreLifetimeMs) {
      waiting_.erase(it->first);
      it = asked_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackMediaRelay::SetMediaTap(MediaTap tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

size_t LoopbackMediaRelay::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& [key, path] : paths_) count += path.up->InFlight() + path.down->InFlight();
  return count;
}

LoopbackMediaRelay::Stats LoopbackMediaRelay::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

NetworkSimulator::Stats LoopbackMediaRelay::UpPathStats(const sockaddr_storage& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = paths_.find(AddressText(address));
  return found == paths_.end() ? NetworkSimulator::Stats() : found->second.up->stats();
}

int64_t LoopbackMediaRelay::UpQueuedMs(const sockaddr_storage& address) const {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = paths_.find(AddressText(address));
  return found == paths_.end() ? 0 : found->second.up->QueuedMs(now);
}

uint64_t LoopbackMediaRelay::SentTo(const sockaddr_storage& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = paths_.find(AddressText(address));
  return found == paths_.end() ? 0 : found->second.sent;
}

}  // namespace zomirel::test
