/*
 * Receives one member's audio or video stream: raw datagrams go in, and audio packets for the
 * audio engine or whole video frames for the jitter buffer come out. Video packets wait in a
 * locked list and are drained in batches on the looper, while audio packets skip the list. There a
 * packet is parsed, counted, shown to the retransmission recovery and given to the joiner; the
 * finished frames pass through the reference finder to the jitter buffer, whose notices trim the
 * earlier stages or ask for a key frame. SetCommonInfo has to run before Start, because the stream
 * type picks the road and the member id is the key for registrations and status. Work posted to
 * the looper holds the stream weakly, so a late task finds it gone and does nothing. The joiner,
 * the packet list and the recovery pointer each have their own mutex, as they are also reached
 * from outside the looper.
 */
#include "qumo/src/DownStream/QumoDownStream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_time_util.h"
#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

// The other types handled here are 2, 3 and 7, which take the video road; type 0 means
// SetCommonInfo has not set one yet, and such a stream accepts no packets.
constexpr uint32_t kQumoDownStreamAudioStreamType = 1;

// Status keys of a video stream (key2 = the stream type) and of the audio stream.
enum DownStatusKey : int32_t {
  kAvgCacheMs = 6101,
  kAvgCachedFrames = 6102,
  kMaxCachedFrames = 6103,
  kCacheMs = 6104,
  kCachedFrames = 6105,
  kDecoderFrames = 6106,
  kAvPlayInterval = 6107,
  kAvRecvInterval = 6108,
  kAvgFrameDelay = 17024,
  kAllPacketsKbps = 17001,
  kFramesOutKbps = 17002,
  kFrameRate = 17003,
  kTotal = 17004,
  kOriginLoss = 17005,
  kFecPercent = 17006,
  kFecRebuilt = 17007,
  kRequested = 17008,
  kRequestedRetransmitted = 17009,
  kFinalLoss = 17010,
  kLossPercent = 17011,
  kRefDistance = 17012,
  kDroppedFrames = 17013,
  kDownVideoFecRate = 17017,
  kDownVideoResendRate = 17018,
  kAudioRate1 = 18001,
  kAudioRate2 = 18002,
  kAudioLoss = 18008,
  // Read rather than written here: CollectStatus takes it as the target spacing against which the
  // next audio arrivals are measured.
  kAudioExpectedInterval = 18016,
  kAudioFecRate = 18024,
  kDownAudioResendRate = 18025,
  kAudioMaxDeviation = 16003,
};

constexpr int32_t kQualityFirstPacket = 40027;
constexpr int32_t kQualityCacheMs = 40016;
constexpr int32_t kQualityLossPercent = 40020;
constexpr int32_t kQualityFramesOut = 40004;

// Limits for IsVideoBlocked. The first is exclusive, so 30 frames are needed to pass it; the other
// two are inclusive and must both be reached.
constexpr uint32_t kBlockedFrames = 29;
constexpr uint32_t kBlockedCacheMs = 3000;
constexpr uint32_t kBlockedFramesLongCache = 20;

// Kinds 11 to 13 carry a reference frame index that OnCompleteFrame turns into a distance, and
// their acknowledgements are sent back to the sender's side.
bool IsRpsKind(uint32_t kind) { return kind >= 11 && kind <= 13; }

bool IsKnownKind(uint32_t kind) { return (kind >= 1 && kind <= 3) || IsRpsKind(kind); }

// How many raw packets of its frame part were numbered before this one (0
// when its head cannot be read: nothing is assumed lost).
uint32_t IndexInFrame(const MediaDatagram& m) {
  RtpPackHead rtp;
  // A FEC packet has no place among the raw ones, and an index at or above raw_count contradicts
  // its own head; either would make the recovery assume losses that never happened, so both give
  // 0.
  if (UdtPkgParser::ReadRtpPackHead(m.payload, m.payload_length, &rtp) != UdtPkgParser::kOk ||
      rtp.is_fec || rtp.index >= rtp.raw_count) {
    return 0;
  }
  return rtp.index;
}

}  // namespace

int64_t QumoDownStream::Now() { return static_cast<int64_t>(zof_gettickcount()); }

// arq_ is built from looper_, not from the parameter, which has already been moved from; looper_
// must therefore stay declared ahead of arq_ in the class. Listeners cannot be attached here,
// since weak_from_this() is still empty during construction; Start does that.
QumoDownStream::QumoDownStream(const std::string& tag, std::shared_ptr<IOLooper> looper,
                               std::shared_ptr<ZoIVideoJitterBuffer> jitter_buffer,
                               std::shared_ptr<AudioEngine> audio)
    : looper_(std::move(looper)),
      arq_(std::make_shared<QumoARQRecover>(looper_)),
      joiner_(std::make_unique<QumoPkgJoiner>()),
      ref_finder_(this),
      jitter_buffer_(std::move(jitter_buffer)),
      audio_(std::move(audio)),
      tag_(tag) {
  ZOC_LOGE("QumoDownStream %p", static_cast<void*>(this));
}

// Repeats the stopping of the jitter buffer and the recovery, so that a stream destroyed without
// Stop still ends them and leaves zeros instead of its last figures in the status table.
QumoDownStream::~QumoDownStream() {
  if (jitter_buffer_) jitter_buffer_->Stop();
  if (auto a = arq()) a->Stop();
  WriteStatus(true);
  ZOC_LOGE("Delete QumoDownStream: %p tinyId = %s_%d", static_cast<void*>(this), member_id_.c_str(),
           static_cast<int>(stream_type_.load()));
  std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
  cache_.clear();
  // The period tasks find the stream gone and cancel themselves.
}

void QumoDownStream::SetListener(std::weak_ptr<QumoDownStreamListener> listener) {
  listener_ = std::move(listener);
}

// The id goes to each part that needs it, and its decimal text becomes member_id_, the key used
// for the audio engine, the sink registry and the status table. A later call changes the key but
// does not move a registration Start has already made.
void QumoDownStream::SetCommonInfo(uint32_t stream_type, uint64_t tiny_id) {
  stream_type_ = stream_type;
  tiny_id_ = tiny_id;
  member_id_ = std::to_string(tiny_id);
  ref_finder_.SetTinyId(tiny_id);
  {
    std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
    joiner_->SetTinyId(tiny_id);
  }
  status_.SetID(member_id_);
  ZOC_LOGE("Create QumoDownStream: %p tinyId = %s_%d", static_cast<void*>(this),
           member_id_.c_str(), static_cast<int>(stream_type));
}

void QumoDownStream::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  key_points_ = module;
  ref_finder_.SetKeyPointModule(module);
}

// Falls back to the process-wide instance while no module has been set, so callers can use the
// result without a check.
ZoCKeyPointReportModule* QumoDownStream::key_points() {
  ZoCKeyPointReportModule* m = key_points_.load();
  return m != nullptr ? m : ZoCKeyPointReportModule::getInstance();
}

// The shared pointer keeps the listener alive for the length of the caller's call; it is null once
// the owner has let go, hence the test at each use.
std::shared_ptr<QumoDownStreamListener> QumoDownStream::listener() { return listener_.lock(); }

// Hands out a copy under the lock because cleanPkgJoinner swaps the object. A caller that took the
// old one can finish with it, as its copy keeps it alive.
std::shared_ptr<QumoARQRecover> QumoDownStream::arq() {
  std::lock_guard<std::mutex> lock(arq_mutex_);
  return arq_;
}

// Attaches the stream as listener of its own parts for video, or registers it to receive requests
// for missing audio numbers. Both need a shared_ptr to own the stream already: weak_from_this()
// would be empty otherwise and shared_from_this() would throw.
void QumoDownStream::Start() {
  if (IsVideo()) {
    std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
    joiner_->SetListener(weak_from_this());
    if (auto a = arq()) a->SetListener(weak_from_this());
    if (jitter_buffer_) jitter_buffer_->Start(member_id_, stream_type_, weak_from_this());
  } else if (stream_type_ == kQumoDownStreamAudioStreamType) {
    // Converted to the sink type before the type is erased to void, so that a cast back to that
    // type finds the right address; with several base classes the stream's own pointer may differ
    // from it.
    std::shared_ptr<QumoAudioARQRequestSink> sink = shared_from_this();
    SinkManager::GetInstance().Reg(SINK_AUDIO_SEND_ARQ_REQUEST, std::weak_ptr<void>(sink),
                                   member_id_, kQumoDownStreamAudioStreamType, 0);
    sink_registered_ = true;
  }
}

// Ends the sources of new work first and zeroes the status after them. The registration flag makes
// a second call, or one without Start, skip the unregistering.
void QumoDownStream::Stop() {
  if (IsVideo()) {
    if (jitter_buffer_) jitter_buffer_->Stop();
  } else if (sink_registered_) {
    SinkManager::GetInstance().Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, member_id_, kQumoDownStreamAudioStreamType);
    sink_registered_ = false;
  }
  if (auto a = arq()) a->Stop();
  WriteStatus(true);
  CancelPeriodTasks();
}

void QumoDownStream::SetHeartBeatInfo(uint32_t rtt_ms) {
  // Taken on the looper, behind what the work thread handed over before it
  // (a retransmission reply): a request round then reads the round trip of
  // the moment its cause came, not whichever the work thread has reached
  // meanwhile.
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, rtt_ms] {
    auto self = weak.lock();
    if (!self) return;
    // The retransmission recovery refuses (and logs) what cannot be a round
    // trip; the request rule of this stream keeps the last believable one.
    if (rtt_ms != 0 && rtt_ms <= QumoARQRecover::kMaxRttMs) self->rtt_ = rtt_ms;
    if (auto a = self->arq()) a->SetRTT(rtt_ms);
  });
}

// Read at each use, so a change takes effect with the next packet or request; what the recovery
// has already gathered is not cleared when video_arq is turned off.
void QumoDownStream::SetVideoFlags(bool audio_arq, bool video_arq) {
  audio_arq_ = audio_arq;
  video_arq_ = video_arq;
}

// ---- packet road ----

void QumoDownStream::ReceiveUdtPkg(const ZoCopyOnWriteBuffer& packet, uint64_t tick_ms) {
  // Audio is not batched: each packet is handled at once on the looper, or posted there as a task
  // of its own.
  if (stream_type_ == kQumoDownStreamAudioStreamType) {
    ReceiveUdtPkgInternal(packet, tick_ms);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
  // A full list refuses the newest packet, which bounds the memory when the looper falls behind.
  // The packet has not been counted yet, so to the loss figures and the recovery it looks like one
  // that never arrived.
  if (cache_.size() >= kMaxCachedPackets) return;
  cache_.emplace_back(packet, tick_ms);
  EnsurePeriodTasks();
  PostDrainLocked();
}

// Call with cache_mutex_ held, since it guards drain_posted_. One task serves all packets that
// come before it runs: if five arrive in that time, the first posts the drain and the other four
// only join the list.
void QumoDownStream::PostDrainLocked() {
  if (drain_posted_) return;
  drain_posted_ = true;
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->PostTask(ZOC_FROM_HERE, [weak] {
    if (auto self = weak.lock()) self->ProcessCache();
  });
}

// Runs under cache_mutex_ with each queued video packet, but posts only while joiner_task_ is
// negative, the mark for no task. The joiner needs this clearing by time because groups whose
// packets stop coming would otherwise stay.
void QumoDownStream::EnsurePeriodTasks() {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  if (joiner_task_ < 0) {
    // The looper is captured as a raw pointer so that the task can cancel itself when the stream
    // is gone; by then there is no looper_ member left to reach it through.
    joiner_task_ = looper_->PostPeriodTask(ZOC_FROM_HERE, kJoinerPeriodMs, [weak, looper = looper_.get()] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::recursive_mutex> lock(self->joiner_mutex_);
        self->joiner_->ClearTimeoutGroups();
      } else {
        looper->CancelCurrentPeriodTask();
      }
    }, true);
  }
}

// Going back to -1 lets EnsurePeriodTasks post a new task should another video packet be queued.
void QumoDownStream::CancelPeriodTasks() {
  std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
  if (joiner_task_ >= 0) looper_->CancelPeriodTask(joiner_task_);
  joiner_task_ = -1;
}

// Takes the whole list in one swap and handles it without the lock, so the receiving thread is not
// held up by parsing. It must run on the looper to keep the packets in order.
// ReceiveVideoARQResponse calls it directly as well; the drain posted earlier then finds an empty
// list and does nothing.
void QumoDownStream::ProcessCache() {
  std::list<Cached> taken;
  {
    std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
    taken.swap(cache_);
    // Cleared under the same lock as the swap: a packet queued after it sees false and posts a new
    // drain. Cleared any later, that packet could be left waiting with no task to fetch it.
    drain_posted_ = false;
  }
  if (taken.size() >= kBusyCacheLog) {
    ZOC_LOGI("down stream [%d] recv cacheList :%d", static_cast<int>(stream_type_.load()),
             static_cast<int>(taken.size()));
  }
  for (const auto& [packet, tick] : taken) ReceiveUdtPkgInternal(packet, tick);
  // The gaps the batch left are asked for now, not at the request task's
  // next run.
  if (video_arq_ && !taken.empty()) arq()->RequestDue();
}

void QumoDownStream::ReceiveUdtPkgInternal(const ZoCopyOnWriteBuffer& packet, uint64_t tick_ms) {
  // Batches from ProcessCache are already on the looper and run in place, in order. An audio
  // packet from another thread is posted, with the buffer captured by value so that it outlives
  // the caller's reference.
  if (looper_->IsCurrentThread()) {
    ProcessUdtPkg(packet, tick_ms);
    return;
  }
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->PostTask(ZOC_FROM_HERE, [weak, packet, tick_ms] {
    if (auto self = weak.lock()) self->ProcessUdtPkg(packet, tick_ms);
  });
}

void QumoDownStream::ProcessUdtPkg(const ZoCopyOnWriteBuffer& packet, uint64_t tick_ms) {
  const size_t size = packet.size();
  // Counted before parsing, so malformed datagrams and those of another stream type are part of
  // the total too.
  total_bytes_.fetch_add(size + kPacketOverhead, std::memory_order_relaxed);
  MediaDatagram m;
  switch (UdtPkgParser::ReadMediaDatagram(packet.cdata(), size, &m)) {
    case UdtPkgParser::kMediaOk:
      break;
    case UdtPkgParser::kMediaEmpty:
      ZOC_LOGE("invalid udt pkg, null buffer!!!");
      return;
    case UdtPkgParser::kMediaNoStxEtx:
      ZOC_LOGE("invalid udt pkg, before parse STX ETX");
      return;
    case UdtPkgParser::kMediaShortHeadV2:
      ZOC_LOGE("invalid pkg size, before parse UdtPkgHeadV2!!!");
      return;
    case UdtPkgParser::kMediaShortHeadV3:
      ZOC_LOGE("invalid pkg size, before parse UdtPkgHeadV3!!!");
      return;
    case UdtPkgParser::kMediaBadStxEtx:
      ZOC_LOGE("invalid udt pkg, STX[%d] ETX[%d]!!!", packet.cdata()[0], packet.cdata()[size - 1]);
      return;
    case UdtPkgParser::kMediaShortBuffer:
      ZOC_LOGE("invalid pkg size, nBufLen[%d] nUdtPkgSize[%d]!!!", static_cast<int>(size),
               static_cast<int>(m.total_length));
      return;
    case UdtPkgParser::kMediaNoContrlHead:
      ZOC_LOGE("invalid pkg size, before parse ContrlPkgHead!!!");
      return;
    case UdtPkgParser::kMediaNoPayload:
      ZOC_LOGE("invalid pkg size, after parse ContrlPkgHead!!!");
      return;
  }
  const uint32_t type = stream_type_;
  // Dropped without a log line: either this stream has no type yet or the packet belongs to
  // another stream of the member.
  if (type == 0 || type != m.control.stream_type) return;
  if (type == 2 || type == 3 || type == 7) {
    ProcessVideoPkg(m, tick_ms, size);
  } else if (type == kQumoDownStreamAudioStreamType) {
    ProcessAudioPkg(m, tick_ms, size);
  } else {
    ZOC_LOGE("invalid stream type, nStreamType[%d]!!!", static_cast<int>(type));
  }
}

void QumoDownStream::ProcessAudioPkg(const MediaDatagram& m, uint64_t tick_ms, size_t size) {
  // Loss is counted on the datagram's sequence, whereas the audio engine and the request logic
  // below work on packet_number; the two must not be mixed.
  audio_loss_.AddSeq(m.sequence);
  uint32_t frame_type = kAudioOther;
  const int64_t now = Now();
  if (IsRegularType(m.packet_type)) {
    frame_type = kAudioMedia;
    std::lock_guard<std::mutex> lock(jitter_mutex_);
    // Keeps the largest distance between the real and the expected spacing, early or late. With 20
    // ms expected, a gap of 65 ms gives 45 and a gap of 5 ms gives 15, so 45 stays. The first
    // packet has no predecessor and only sets the tick. Retransmitted and FEC packets are left
    // out, as their timing says nothing about the regular spacing.
    if (last_audio_tick_ != 0) {
      const uint32_t d = static_cast<uint32_t>(tick_ms - last_audio_tick_);
      const int64_t diff = static_cast<int64_t>(d) - static_cast<int64_t>(expected_interval_);
      const uint32_t deviation = static_cast<uint32_t>(diff < 0 ? -diff : diff);
      if (deviation > max_deviation_) max_deviation_ = deviation;
    }
    last_audio_tick_ = tick_ms;
  } else if (IsRetransmittedType(m.packet_type)) {
    frame_type = kAudioRetransmitted;
    audio_resend_rate_.UpdateWithOverhead(size, now);
  } else if (m.packet_type == kFecType) {
    frame_type = kAudioFec;
    audio_fec_rate_.UpdateWithOverhead(size, now);
  }
  EncodedAudioPacket out;
  out.timestamp = m.control.timestamp;
  // Cut to 16 bits, so packet number 65537 becomes 1; the request logic below is given this
  // wrapped number as well.
  out.sequence_number = static_cast<uint16_t>(m.packet_number);
  out.stream_format = kAudioStreamFormat;
  out.codec_format = 0;
  out.packet_type = 0;
  out.frame_type = frame_type;
  out.payload = ZoCopyOnWriteBuffer(m.payload, m.payload_length);
  out.has_header = 1;
  if (audio_) audio_->PushRemoteAudioPacket(member_id_, out);
  if (frame_type == kAudioMedia || frame_type == kAudioRetransmitted) {
    // Fed even while audio requests are off, so that its picture of the stream is current when
    // they are turned on. FEC packets are kept from it.
    const std::vector<uint32_t> head =
        audio_head_.OnMedia(out.sequence_number, static_cast<uint64_t>(now), rtt_.load());
    if (audio_arq_ && !head.empty()) {
      if (auto l = listener()) l->OnSendAudioARQRequest(tag_, head);
    }
  }
  // Any parsed packet counts as the first, whatever its type, and cleanPkgJoinner does not rearm
  // the flag, so the point is tagged once in the stream's life.
  if (!first_packet_) {
    first_packet_ = true;
    key_points()->tagKeyPointAudio(member_id_, ZoCKeyPointReportModule::kAudioRecvFirstPacket);
  }
}

void QumoDownStream::ProcessVideoPkg(const MediaDatagram& m, uint64_t tick_ms, size_t size) {
  video_loss_.AddSeq(m.sequence);
  const int64_t now = Now();
  // The packet's place in its frame is read only for the stream's first.
  auto to_arq = [&](QumoARQRecover::Arrival how) {
    if (!video_arq_) return;
    const auto list = arq();
    // Once the recovery has started, the RTP head is not parsed again for this. For the first
    // packet the index tells how many came before it: an index of 3 means that three earlier
    // packets of that part may be missing.
    list->ReceiveUdtPkg(m.packet_number, how, list->Started() ? 0 : IndexInFrame(m));
  };
  if (IsRegularType(m.packet_type)) {
    net_stat_.AddReceivedPacket(m.packet_number);
    to_arq(QumoARQRecover::Arrival::kRegular);
  } else if (IsRetransmittedType(m.packet_type)) {
    net_stat_.AddRetransmittedPacket(m.packet_number);
    video_resend_rate_.UpdateWithOverhead(size, now);
    to_arq(QumoARQRecover::Arrival::kResent);
  } else if (m.packet_type == kFecType) {
    // A FEC packet adds to the rates and goes on to the joiner, but the recovery does not hear of
    // it; it learns of the packets rebuilt with it through OnFecRecoveredPkgs.
    video_fec_rate_.UpdateWithOverhead(size, now);
  }
  all_rate_.UpdateWithOverhead(size, now);
  // The recovery and the counters have seen the packet before the joiner gets it, so whatever the
  // joiner calls back finds them up to date. The mutex has to be recursive, because a frame
  // delivered from inside this call can come back through KeyFrameUnderWay.
  std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
  joiner_->ReceiveUdtPkg(tick_ms, m.form3, m.packet_number, m.contrl_head, m.payload,
                         m.payload_length);
  if (!first_packet_) {
    first_packet_ = true;
    key_points()->setRemoteQuality(member_id_, kQualityFirstPacket, 0, stream_type_);
    if (stream_type_ == 2) {
      key_points()->tagKeyPointVideo(member_id_, ZoCKeyPointReportModule::kVideoRecvFirstPacket);
    }
  }
}

// ---- retransmission ----

std::vector<uint32_t> QumoDownStream::WithoutCached(const std::vector<uint32_t>& seqs) {
  // Numbers that have reached this side but still wait in the list; the recovery has not seen them
  // and would ask for them needlessly. If 10, 11 and 12 are wanted and 11 is waiting, 10 and 12
  // remain. Only regular and retransmitted packets of this stream type count as having come.
  std::vector<uint32_t> come;
  {
    std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
    for (const auto& [packet, tick] : cache_) {
      MediaDatagram m;
      if (UdtPkgParser::ReadMediaDatagram(packet.cdata(), packet.size(), &m) ==
              UdtPkgParser::kMediaOk &&
          m.control.stream_type == stream_type_ &&
          (IsRegularType(m.packet_type) || IsRetransmittedType(m.packet_type))) {
        come.push_back(m.packet_number);
      }
    }
  }
  if (come.empty()) return seqs;
  std::vector<uint32_t> out;
  out.reserve(seqs.size());
  for (uint32_t s : seqs) {
    if (std::find(come.begin(), come.end(), s) == come.end()) out.push_back(s);
  }
  return out;
}

// Sends the first request for a set of missing numbers, unless they are already waiting in the
// list or the verdict below is against it. The verdict is kept for OnRepeatedVideoARQRequest.
void QumoDownStream::OnSendVideoARQRequest(const std::vector<uint32_t>& all) {
  if (!video_arq_ || all.empty()) return;
  const std::vector<uint32_t> seqs = WithoutCached(all);
  if (seqs.empty()) return;
  uint32_t fps = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
    fps = joiner_->GetFrameRate();
  }
  // Both conditions must hold: at a high frame rate with a long round trip the request is dropped,
  // while either one alone lets it through.
  video_request_dropped_ = fps >= kArqMinFrameRate && rtt_ > kArqMaxRttMs;
  if (video_request_dropped_) return;
  // Counted after the verdict, so dropped requests stay out of the figures. The repeated ones are
  // not counted again, which keeps one entry for each number asked for.
  for (uint32_t s : seqs) net_stat_.AddRequestedPacket(s);
  if (auto l = listener()) l->OnSendVideoARQRequest(tag_, seqs);
}

void QumoDownStream::OnRepeatedVideoARQRequest(const std::vector<uint32_t>& seqs) {
  // Part of the request just sent, so under its verdict; the frame rate is
  // not read again, as reading it restarts the joiner's count.
  if (!video_arq_ || seqs.empty() || video_request_dropped_) return;
  const std::vector<uint32_t> wanted = WithoutCached(seqs);
  if (wanted.empty()) return;
  if (auto l = listener()) l->OnSendVideoARQRequest(tag_, wanted);
}

// Returns true only when a key frame was really asked for, so the caller can tell whether the
// failure has been dealt with.
bool QumoDownStream::OnVideoRepairFailed() {
  // A key frame helps only where whole frames wait behind the lost one; with
  // reference-picture selection the sender goes on from an acknowledged
  // frame instead, and under a congestion nothing after it is whole either.
  if (ref_finder_.rps_mode() || ref_finder_.HeldCount() < kRepairFailedHeldFrames) return false;
  ZOC_LOGW("QumoDownStream: repair of a video packet failed, request key frame");
  RequestVideoKeyFrame();
  return true;
}

// Moves to the looper because the sink may be called on any thread, while the listener's other
// requests are sent from there. The numbers are copied into the task, as the caller's vector may
// be gone when it runs.
void QumoDownStream::OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) {
  if (!audio_arq_ || seqs.empty()) return;
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, seqs] {
    auto self = weak.lock();
    if (!self) return;
    if (auto l = self->listener()) l->OnSendAudioARQRequest(self->tag_, seqs);
  });
}

void QumoDownStream::ReceiveVideoARQResponse(const std::vector<uint32_t>& seqs) {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, seqs] {
    auto self = weak.lock();
    if (!self) return;
    // The resent copies left the server before this reply: what came
    // before it is handed over first, so that a number still missing after
    // it is known lost again.
    self->ProcessCache();
    auto a = self->arq();
    size_t never_sent = 0;
    for (uint32_t s : seqs) {
      // Numbers past the newest one seen cannot be losses of this stream, so they must not touch
      // the recovery's list. They are only counted, and one log line covers the whole reply.
      if (a->IsBeyondNewest(s)) {
        ++never_sent;
      } else {
        a->RemoveLoss(s);
      }
    }
    if (never_sent != 0) {
      ZOC_LOGW("QumoDownStream: arq reply for %zu numbers never sent, ignored", never_sent);
    }
    if (self->video_arq_) a->RequestDue();
  });
}

// Narrows the joiner's 64-bit numbers to the 32-bit packet numbers used by the counters and the
// recovery. The rebuilt count is kept even with video requests off, since GetVideoStatisticInfo
// subtracts it from the original loss.
void QumoDownStream::OnFecRecoveredPkgs(const std::vector<uint64_t>& seqs) {
  auto a = arq();
  for (uint64_t s : seqs) {
    const uint32_t seq = static_cast<uint32_t>(s);
    net_stat_.AddFecRebuiltPacket(seq);
    if (video_arq_) a->ReceiveUdtPkg(seq, QumoARQRecover::Arrival::kRebuilt);
  }
}

// Starts reception afresh without ending the stream. Waiting packets are dropped at once on the
// calling thread; the rest is replaced on the looper, where packets are processed, so no packet
// meets a half-replaced set. The counters, the reference finder and the jitter buffer are left as
// they are.
void QumoDownStream::cleanPkgJoinner() {
  {
    std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
    cache_.clear();
  }
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->arq_mutex_);
      if (self->arq_) {
        // The old recovery is stopped before its successor takes over, so the two do not ask side
        // by side. The new one knows nothing, so it is given the listener and the last believable
        // round trip here instead of waiting for the next heartbeat.
        self->arq_->Stop();
        self->arq_ = std::make_shared<QumoARQRecover>(self->looper_);
        self->arq_->SetListener(weak);
        self->arq_->SetRTT(self->rtt_);
      }
    }
    // Prepared outside the lock; only the swap needs it. The id is taken from the old joiner, so
    // it has to be read before the move replaces that object.
    auto joiner = std::make_unique<QumoPkgJoiner>();
    joiner->SetListener(weak);
    {
      std::lock_guard<std::recursive_mutex> lock(self->joiner_mutex_);
      joiner->SetTinyId(self->joiner_->GetTinyId());
      self->joiner_ = std::move(joiner);
    }
    self->audio_head_.Reset();
    if (self->audio_) self->audio_->ResetRemoteAudioStatus(self->member_id_);
  });
}

// ---- statistics ----

void QumoDownStream::GetRecvBitrate(uint32_t* all_packets, uint32_t* frames_out) {
  // One reading of the clock serves both rates, so they refer to the same moment. Either pointer
  // may be null when its figure is not wanted.
  const int64_t now = Now();
  if (all_packets != nullptr) *all_packets = all_rate_.Rate(now);
  if (frames_out != nullptr) *frames_out = frames_out_rate_.Rate(now);
}

void QumoDownStream::GetAudioStatusBitrates(uint32_t* first, uint32_t* second) {
  // The status table holds these rates in units of 1024, so a stored 64 is returned as 65536.
  if (first != nullptr) *first = static_cast<uint32_t>(status_.GetIntValue(kAudioRate1) * 1024);
  if (second != nullptr) *second = static_cast<uint32_t>(status_.GetIntValue(kAudioRate2) * 1024);
}

void QumoDownStream::GetAudioStatisticInfo(uint32_t* loss, uint32_t* fec_ratio) {
  if (loss != nullptr) *loss = static_cast<uint32_t>(status_.GetIntValue(kAudioLoss));
  if (fec_ratio != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
    *fec_ratio = joiner_->GetFecRatio();
  }
}

void QumoDownStream::GetVideoStatisticInfo(uint32_t* total, uint32_t* loss_percent,
                                           uint32_t* origin_loss, uint32_t* final_loss,
                                           uint32_t* fec_rebuilt, uint32_t* arq_repaired,
                                           uint32_t* requested,
                                           uint32_t* requested_retransmitted) {
  uint32_t t = 0, origin = 0, fec = 0, repaired = 0, req = 0, req_re = 0;
  net_stat_.GetStat(&t, &origin, &fec, &repaired, &req, &req_re);
  // Widened to a signed type before subtracting, as unsigned arithmetic would wrap to a huge loss.
  // With 20 lost, 12 rebuilt and 5 resent, 3 remain; with 10 resent the result is -2, which is
  // logged and reported as 0.
  int64_t final_value = static_cast<int64_t>(origin) - fec - repaired;
  if (final_value < 0) {
    ZOC_LOGE(
        "invalid video statistic info, nPkgsTotal[%d] nPkgsLossOrigin[%d] nPkgsFECRecover[%d] "
        "nPkgsARQRecover[%d]",
        static_cast<int>(t), static_cast<int>(origin), static_cast<int>(fec),
        static_cast<int>(repaired));
    final_value = 0;
  }
  uint32_t percent = 0;
  // Rounded down: 7 lost of 300 is 2.33 and gives 2. A total of zero skips the division and leaves
  // 0.
  if (t >= 1) percent = static_cast<uint32_t>(static_cast<float>(origin * 100.0 / t));
  if (total != nullptr) *total = t;
  if (loss_percent != nullptr) *loss_percent = percent;
  if (origin_loss != nullptr) *origin_loss = origin;
  if (final_loss != nullptr) *final_loss = static_cast<uint32_t>(final_value);
  if (fec_rebuilt != nullptr) *fec_rebuilt = fec;
  if (arq_repaired != nullptr) *arq_repaired = repaired;
  if (requested != nullptr) *requested = req;
  if (requested_retransmitted != nullptr) *requested_retransmitted = req_re;
}

void QumoDownStream::GetAudioLossStat(uint32_t* received, uint32_t* needed) {
  audio_loss_.Get(received, needed);
}

void QumoDownStream::GetVideoLossStat(uint32_t* received, uint32_t* needed) {
  video_loss_.Get(received, needed);
}

// Video figures are all written by WriteStatus; the audio ones are written here, because
// WriteStatus only zeroes them.
void QumoDownStream::CollectStatus() {
  if (IsVideo()) {
    WriteStatus(false);
  } else if (stream_type_ == kQumoDownStreamAudioStreamType) {
    audio_loss_.Snapshot();
    const int64_t now = Now();
    status_.SetStatusValue(kAudioFecRate, static_cast<int64_t>(audio_fec_rate_.Rate(now)));
    status_.SetStatusValue(kDownAudioResendRate, static_cast<int64_t>(audio_resend_rate_.Rate(now)));
    std::lock_guard<std::mutex> lock(jitter_mutex_);
    // The new target applies to the packets that follow. Writing the largest deviation and
    // clearing it under the same lock makes each value cover the time since the previous
    // collection, with no arrival lost in between.
    expected_interval_ = static_cast<uint32_t>(status_.GetIntValue(kAudioExpectedInterval));
    status_.SetStatusValue(kAudioMaxDeviation, static_cast<int64_t>(max_deviation_));
    max_deviation_ = 0;
  }
}

// With zero set, as on Stop and destruction, it overwrites the figures so that a stream that has
// ended does not look alive. Without it, a video stream's current figures are gathered and
// written, and an audio stream is left alone.
void QumoDownStream::WriteStatus(bool zero) {
  const int32_t t = static_cast<int32_t>(stream_type_.load());
  if (t == static_cast<int32_t>(kQumoDownStreamAudioStreamType)) {
    if (zero) {
      status_.SetStatusValue(kAudioFecRate, int64_t{0});
      status_.SetStatusValue(kDownAudioResendRate, int64_t{0});
      status_.SetStatusValue(kAudioRate2, int64_t{0});
    }
    return;
  }
  if (t != 2 && t != 3 && t != 7) return;
  if (zero) {
    for (int32_t k : {kAvgCacheMs, kAvgCachedFrames, kMaxCachedFrames, kCacheMs, kCachedFrames,
                      kDecoderFrames, kAvPlayInterval, kAvRecvInterval, kLossPercent,
                      kAllPacketsKbps, kFramesOutKbps, kTotal, kOriginLoss, kFinalLoss,
                      kFecPercent, kFecRebuilt, kRequested, kRequestedRetransmitted,
                      kDroppedFrames, kDownVideoFecRate, kDownVideoResendRate}) {
      status_.SetStatusValue(k, t, int64_t{0});
    }
    // Kept out of the loop because the frame rate is stored as a double, both here and in the
    // normal path, while the loop writes integers.
    status_.SetStatusValue(kFrameRate, t, 0.0);
    return;
  }
  video_loss_.Snapshot();
  uint32_t total = 0, percent = 0, origin = 0, final_loss = 0, fec = 0, repaired = 0, req = 0,
           req_re = 0;
  GetVideoStatisticInfo(&total, &percent, &origin, &final_loss, &fec, &repaired, &req, &req_re);
  uint32_t all = 0, frames_out = 0;
  GetRecvBitrate(&all, &frames_out);
  const int64_t now = Now();
  const uint32_t fec_rate = video_fec_rate_.Rate(now);
  const uint32_t resend_rate = video_resend_rate_.Rate(now);
  const uint32_t d = ref_finder_.GetDropCount();
  uint32_t dropped = d;
  if (jitter_buffer_) {
    // Frames dropped by the reference finder never reach the jitter buffer, so it is told their
    // number. The reported total adds its own out-of-order count: 3 and 2 give 5. Without a jitter
    // buffer only the finder's count is reported.
    jitter_buffer_->SetExtraDelayFrames(d);
    dropped = d + jitter_buffer_->GetOutOfOrderCount();
    const ZoIVideoJitterBuffer::Figures f = jitter_buffer_->GetFigures();
    status_.SetStatusValue(kAvgCacheMs, t, static_cast<int64_t>(f.average_cache_ms));
    status_.SetStatusValue(kAvgCachedFrames, t, static_cast<int64_t>(f.average_cached_frames));
    status_.SetStatusValue(kMaxCachedFrames, t, static_cast<int64_t>(f.max_cached_frames));
    status_.SetStatusValue(kAvgFrameDelay, t, static_cast<int64_t>(f.average_frame_delay));
    status_.SetStatusValue(kCacheMs, t, static_cast<int64_t>(f.cache_ms));
    status_.SetStatusValue(kCachedFrames, t, static_cast<int64_t>(f.cached_frames));
    status_.SetStatusValue(kDecoderFrames, t, static_cast<int64_t>(f.decoder_frames));
    status_.SetStatusValue(kAvPlayInterval, t, static_cast<int64_t>(f.av_play_interval));
    status_.SetStatusValue(kAvRecvInterval, t, static_cast<int64_t>(f.av_recv_interval));
    key_points()->setRemoteQuality(member_id_, kQualityCacheMs, f.cache_ms, t);
  }
  status_.SetStatusValue(kLossPercent, t, static_cast<int64_t>(percent));
  // Whole units of 1024, rounded down: 1536000 becomes 1500, and anything below 1024 shows as 0.
  status_.SetStatusValue(kAllPacketsKbps, t, static_cast<int64_t>(all / 1024));
  status_.SetStatusValue(kFramesOutKbps, t, static_cast<int64_t>(frames_out / 1024));
  uint32_t frame_rate = 0, fec_percent = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
    // Reading the frame rate restarts the joiner's count, so it is taken once into a local; a
    // second read right after it would cover almost no time.
    frame_rate = joiner_->GetFrameRate();
    fec_percent = joiner_->GetFecRatio();
  }
  status_.SetStatusValue(kFrameRate, t, static_cast<double>(frame_rate));
  status_.SetStatusValue(kTotal, t, static_cast<int64_t>(total));
  status_.SetStatusValue(kOriginLoss, t, static_cast<int64_t>(origin));
  status_.SetStatusValue(kFinalLoss, t, static_cast<int64_t>(final_loss));
  status_.SetStatusValue(kFecPercent, t, static_cast<int64_t>(fec_percent));
  status_.SetStatusValue(kFecRebuilt, t, static_cast<int64_t>(fec));
  status_.SetStatusValue(kRequested, t, static_cast<int64_t>(req));
  status_.SetStatusValue(kRequestedRetransmitted, t, static_cast<int64_t>(req_re));
  status_.SetStatusValue(kDroppedFrames, t, static_cast<int64_t>(dropped));
  status_.SetStatusValue(kDownVideoFecRate, t, static_cast<int64_t>(fec_rate));
  status_.SetStatusValue(kDownVideoResendRate, t, static_cast<int64_t>(resend_rate));
  key_points()->setRemoteQuality(member_id_, kQualityLossPercent, percent, t);
  // The quality report gets the undivided rate, unlike the status value kFramesOutKbps above.
  key_points()->setRemoteQuality(member_id_, kQualityFramesOut, frames_out, t);
}

// ---- video frames ----

void QumoDownStream::OnNetworkReceiveVideoFrame(const ZoSVideoFrame& frame) {
  const uint32_t type = stream_type_;
  const bool video_type = frame.streamType == 2 || frame.streamType == 3 || frame.streamType == 7;
  // Three checks on type and kind come before anything else is touched, so a frame of a foreign
  // stream or an unknown kind neither raises the first key frame notice nor reaches the reference
  // finder.
  if (!video_type || frame.streamType != type) {
    ZOC_LOGE("【warning】drop video frame, tinyid[%s], invalid streamType[%d] m_nStreamType[%d]",
             member_id_.c_str(), static_cast<int>(frame.streamType), static_cast<int>(type));
    return;
  }
  if (!IsKnownKind(frame.frameKind)) {
    ZOC_LOGE("【warning】drop video frame, tinyid[%s], invalid profileType[%d]", member_id_.c_str(),
             static_cast<int>(frame.frameKind));
    return;
  }
  // Told once per stream, on arrival, before it is known whether the frame can be decoded or is
  // accepted by the jitter buffer.
  if (!first_key_frame_ && ZoSVideoFrame::IsKeyFrameType(frame.frameType)) {
    first_key_frame_ = true;
    if (auto l = listener()) l->OnRecvFirstIFrame(tag_);
  }
  // Messages found inside the frame become frames of their own and enter the jitter buffer ahead
  // of the picture. They travel with the playout and reach the listener in OnNotifyFrameOut. The
  // picture itself is not pushed here but goes to the reference finder.
  std::vector<ZoSVideoFrame> messages;
  sei_.parseSEIBuffer(&frame, &messages);
  if (jitter_buffer_) {
    for (const ZoSVideoFrame& m : messages) jitter_buffer_->PushFrame(m);
  }
  ref_finder_.checkRefFrame(frame);
}

void QumoDownStream::OnCompleteFrame(const ZoSVideoFrame& frame) {
  if (!jitter_buffer_) return;
  // A refused frame ends here without an acknowledgement; otherwise the sender could go on
  // referring to a frame this side does not have.
  if (!jitter_buffer_->PushFrame(frame)) {
    uint32_t last_gop = 0;
    uint64_t last_index = 0, last_seq = 0;
    jitter_buffer_->GetLastFrameInfo(&last_gop, &last_index, &last_seq);
    ZOC_LOGE(
        "【warning】video frame cann't be added to jitter buffer, tinyid[%s], currFrame[%u:%lld] "
        "lastFrame[%u:%lld] seq[%lld:%lld]",
        member_id_.c_str(), frame.gopIndex, static_cast<long long>(frame.gopFrameIndex), last_gop,
        static_cast<long long>(last_index), static_cast<long long>(frame.firstPktSeq),
        static_cast<long long>(last_seq));
    return;
  }
  uint64_t distance = 0;
  if (IsRpsKind(frame.frameKind)) {
    // The index starts again after 255, so a reference that seems to lie ahead belongs to the
    // round before. Frame 3 referring to 250 gives 3 + 256 - 250 = 9; frame 12 referring to 10
    // gives 2. Other kinds report 0.
    const uint64_t cur =
        frame.gopFrameIndex >= frame.refFrameIndex ? frame.gopFrameIndex : frame.gopFrameIndex + 256;
    distance = cur - frame.refFrameIndex;
  }
  status_.SetStatusValue(kRefDistance, static_cast<int32_t>(stream_type_.load()),
                         static_cast<int64_t>(distance));
  uint32_t gop = 0, index = 0, third = 0;
  uint16_t bitmap = 0;
  // The finder is told of each accepted frame, whatever its kind, but only reference-picture
  // selection kinds send the result on.
  ref_finder_.AckFrame(frame.pid, &gop, &index, &third, &bitmap);
  if (IsRpsKind(frame.frameKind)) {
    if (auto l = listener()) l->OnSendRPSAckInfo(tag_, gop, index, third, bitmap);
  }
}

bool QumoDownStream::KeyFrameUnderWay(uint32_t gop_index) {
  // Asked from the joiner's delivery, which holds the lock already.
  std::lock_guard<std::recursive_mutex> lock(joiner_mutex_);
  return joiner_->KeyFrameUnderWay(gop_index);
}

// Every call goes straight to the listener; nothing here merges or spaces requests that come close
// together.
void QumoDownStream::RequestVideoKeyFrame() {
  if (auto l = listener()) l->OnSendVideoKeyFrameRequest(tag_);
}

void QumoDownStream::OnNotifyFrameOut(const ZoSVideoFrame& frame) {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, frame] {
    auto self = weak.lock();
    if (!self) return;
    // Once a frame has left the buffer, what lies before it is of no use: the finder forgets the
    // frames up to it and the recovery stops chasing packets older than its first one. The frame
    // is captured by value, as the reference may not outlive the notice.
    self->ref_finder_.clearTo(frame.pid);
    self->arq()->ClearTo(frame.firstPktSeq);
    self->frames_out_rate_.Update(frame.data.size(), Now());
    // Messages split off on arrival are handed over here, so they reach the listener in step with
    // the pictures around them.
    if (frame.frameType == QumoSEIMessage::kSEIFrameType) {
      if (auto l = self->listener()) l->OnReceiveSEIMessage(self->tag_, frame.data);
    }
  });
}

void QumoDownStream::OnNotifyFrameDrop() {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak] {
    auto self = weak.lock();
    if (!self) return;
    ZOC_LOGW("QumoDownStream : VideoJitterBuffer Drop Frame, Request Key Frame!");
    self->RequestVideoKeyFrame();
  });
}

// Goes further than a dropped frame: the finder's state is cleared too, as it describes frames the
// emptied buffer no longer holds.
void QumoDownStream::OnNotifyJitterReset() {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak] {
    auto self = weak.lock();
    if (!self) return;
    ZOC_LOGW("QumoDownStream : VideoJitterBuffer Reset, Request Key Frame!");
    self->RequestVideoKeyFrame();
    self->ref_finder_.reset();
  });
}

// Without an audio engine info is left untouched, so the caller should fill in its defaults
// beforehand.
void QumoDownStream::GetRemoteAudioJitterInfo(const std::string& user_id,
                                              RemoteAudioJitterInfo* info) {
  if (audio_) audio_->GetRemoteAudioJitterInfo(user_id, info);
}

void QumoDownStream::SetRemoteAudioDelayParam(const std::string& user_id, uint32_t delay_ms) {
  if (audio_) audio_->SetRemoteAudioDelayParam(user_id, delay_ms);
}

// ---- playout configuration ----

bool QumoDownStream::IsVideoBlocked() {
  if (!jitter_buffer_) return false;
  // With 30 frames the video is blocked whatever their duration. With 25 it depends on the time
  // held: 3200 ms is blocked, 2000 ms is not. With 19 it is not, even at 5000 ms.
  const uint32_t frames = jitter_buffer_->GetCachedFrameCount();
  if (frames > kBlockedFrames) return true;
  if (jitter_buffer_->GetCacheDurationMs() < kBlockedCacheMs) return false;
  return frames >= kBlockedFramesLongCache;
}

// Each group of settings is tested on its own; one that fails is not passed on, so the receiver
// keeps its earlier values while the others still apply. The lock covers the whole call, which
// keeps two configurations from being mixed.
void QumoDownStream::SetCommonPlayConfig(const QumoCommonPlayConfig& config) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_ = config;
  if (audio_ && config.audio_block != 0) {
    audio_->SetRemoteAudioBlockThreshold(member_id_, config.audio_block);
  }
  // An upper limit below the lower one would contradict itself, so such a pair is withheld; the
  // defaults 2500 and 300 pass.
  if (audio_ && config.max_cache != 0 && config.max_cache >= config.audio_min_cache) {
    audio_->SetRemoteAudioCacheParams(
        member_id_, RemoteAudioCacheParams{0, config.max_cache, config.audio_min_cache,
                                           config.max_cache});
  }
  // kUnset is the largest 32-bit value, so an expired_duration that was not set fails this test
  // against an ordinary max_cache. The factors are sent as integers and scaled here: a peak factor
  // of 15 becomes 1.5, a limit probability of 950 becomes 0.95.
  if (audio_ && config.expired_duration <= config.max_cache) {
    RemoteAudioNetEQParams p;
    p.expired_extra_duration_ms = config.expired_duration;
    p.peak_factor = static_cast<float>(config.peak_factor / 10.0);
    p.keep_factor = static_cast<float>(config.keep_factor / 10.0);
    p.limit_probability = static_cast<float>(config.limit_probability / 1000.0);
    audio_->SetRemoteAudioNetEQParams(member_id_, p);
  }
  if (jitter_buffer_) {
    // Both switch factors scale both limits, which keeps their ratio: the defaults 8 and 6 stay as
    // they are with factors of 1, and become 16 and 12 if one factor is 2. A factor of 0 makes
    // both limits 0.
    const uint32_t f = config.switch_factor_by_number * config.switch_factor_by_cpu;
    const uint32_t high = config.cache_frame_count_high * f;
    const uint32_t low = f * config.cache_frame_count_low;
    jitter_buffer_->SetHWCacheFrameCount(high, low);
    ZOC_LOGE(
        "QumoDownStream: SetCommonPlayConfig frame: high[%u], low[%u], switch_factor_by_cpu[%u], "
        "switch_factor_by_number[%u] ",
        high, low, config.switch_factor_by_cpu, config.switch_factor_by_number);
    if (config.audio_min_cache != 0) {
      // The jitter buffer takes seconds, so 300 ms is passed as 0.3; a zero leaves its present
      // cache time in force.
      jitter_buffer_->SetCacheTime(static_cast<float>(config.audio_min_cache / 1000.0));
    }
  }
}

// Set on the looper, so the change takes its place among the stream's other tasks instead of
// cutting into one that is running.
void QumoDownStream::SetVideoJitterBufferAheadMs(uint32_t ms) {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, ms] {
    if (auto self = weak.lock(); self && self->jitter_buffer_) self->jitter_buffer_->SetAheadMs(ms);
  });
}

// The encoded data listener is captured weakly, so neither the waiting task nor this stream
// extends its life.
void QumoDownStream::SetVideoCodecDataProcessingCallbackParams(
    std::weak_ptr<ZoEncodedDataListener> listener, const std::string& user_id) {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, listener, user_id] {
    if (auto self = weak.lock(); self && self->jitter_buffer_) {
      self->jitter_buffer_->SetEncodedDataListener(listener, user_id);
    }
  });
}

void QumoDownStream::SetAVSyncPlayAudioSource(const std::string& user_id) {
  std::weak_ptr<QumoDownStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, user_id] {
    if (auto self = weak.lock(); self && self->jitter_buffer_) {
      self->jitter_buffer_->SetAVSyncPlayAudioSource(user_id);
    }
  });
}

}  // namespace zomirel
