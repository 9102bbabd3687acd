/*
 * Carries one stream of encoded audio or video to the sender. SendAudioFrame and SendVideoFrame
 * watch the backlog and hand a task to the looper; the task turns an audio packet into one
 * datagram or lets the splitter cut a video frame, whose datagrams come back through
 * OnSplitterPacket. pending_ ties both sides together: it counts waiting tasks and decides when
 * frames are dropped. A shared_ptr has to own the object, since tasks and splitter reach it
 * through weak_from_this, and Init has to come before video, as it creates the splitter. Datagram
 * numbers come from a limited range, and a callback tells when it runs low.
 */
#include "qumo/src/UpStream/QumoUpStream.h"

#include <algorithm>
#include <cstring>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"

namespace zomirel {

namespace {

constexpr uint8_t kAudioStreamType = 1;
constexpr uint8_t kAudioFrameType = 1;
constexpr uint32_t kAudioStream = 1;
constexpr uint32_t kNoParam = 0xFFFFFFFFu;
// The datagram's size field is 16 bits.
constexpr uint64_t kMaxDatagramSize = 0xFFFF;

// Status keys of a video stream (key2 = stream type) and of the audio stream.
enum StatusKey : int32_t {
  kVideoTotalRate = 13001,
  kVideoEncodedRate = 13002,
  kVideoFecPercent = 13004,
  kVideoResentCount = 13005,
  kVideoResendRate = 13008,
  kVideoFecRate = 13017,
  kAudioTotalRate = 14001,
  kAudioFecPercent = 14006,
  kAudioResentCount = 14007,
  kAudioResendRate = 14008,
  kAudioEncodedRate = 14016,
};

// The one clock behind the meters' Update and Rate and the estimator; times taken from different
// clocks could not be compared.
int64_t QumoUpStreamNow() { return static_cast<int64_t>(zof_gettickcount()); }

}  // namespace

QumoUpStream::QumoUpStream(std::shared_ptr<IOLooper> looper,
                           std::shared_ptr<QumoUDPChannel> channel)
    : looper_(looper), sender_(std::make_shared<QumoPkgSender>(looper, std::move(channel))) {
  status_.SetID(kStatusId);
}

// The zeros are written while the status ID is still set, so the stream does not leave its last
// rates standing.
QumoUpStream::~QumoUpStream() {
  WriteStatus(true);
  splitter_.reset();
  sender_.reset();
  status_.ClearID();
}

// Decides whether Init makes a splitter and which status keys are written; a type not named here
// is reported under the audio keys.
bool QumoUpStream::IsVideo() const {
  return stream_type_ == 2 || stream_type_ == 3 || stream_type_ == 7;
}

// Must not run before a shared_ptr owns the object: weak_from_this would be empty and the splitter
// would have no listener. pack_helper_ writes audio datagrams only; for video the splitter has a
// helper of its own.
void QumoUpStream::Init(uint32_t stream_type, uint64_t tiny_id, uint32_t room_id,
                        uint32_t location_id) {
  stream_type_ = stream_type;
  pack_helper_.Init(tiny_id, room_id, location_id);
  if (IsVideo()) {
    // A stream kept across a room entry only takes the new identity: a new
    // splitter would number its datagrams from the start again.
    if (!splitter_) {
      splitter_ = std::make_shared<QumoPkgSplitter>();
      splitter_->SetListener(weak_from_this());
    }
    splitter_->InitPackHelper(tiny_id, room_id, location_id);
    std::lock_guard<std::mutex> lock(estimator_mutex_);
    estimator_.SetUserInfo(kStatusId, static_cast<int32_t>(stream_type), true);
  }
}

// Takes one off without going below zero. A failed exchange loads the current count into value, so
// the test is made anew: if the count fell from 1 to 0 meanwhile, nothing is subtracted.
void QumoUpStream::DecrementPending() {
  int32_t value = pending_.load();
  while (value > 0 && !pending_.compare_exchange_weak(value, value - 1)) {
  }
}

// Drops the packet when more than kAudioBacklogLimit tasks wait. There is no drop mode as for
// video; the next packet is judged afresh.
void QumoUpStream::SendAudioFrame(const EncodedAudioPacket& packet) {
  if (pending_.load() > kAudioBacklogLimit) return;
  if (!first_audio_sent_.exchange(true)) {
    ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventFirstAudio, kNoParam, kNoParam, "",
                                             0);
  }
  // Counted before the task is handed over. If the task ran first, its decrement would find zero
  // and do nothing, and the count would stay one too high.
  ++pending_;
  std::weak_ptr<QumoUpStream> weak = weak_from_this();
  // The packet is captured by value because the caller's reference may be gone by then. The weak
  // pointer lets a task left in the queue end quietly once the stream is destroyed.
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, packet] {
    if (std::shared_ptr<QumoUpStream> self = weak.lock()) self->SendAudioFrameTask(packet);
  });
}

void QumoUpStream::SendAudioFrameTask(const EncodedAudioPacket& packet) {
  DecrementPending();
  const uint64_t payload_size = packet.payload.size();
  const uint64_t size = payload_size + UdtPackHelper::kAudioOverhead;
  // The size is narrowed to 16 bits further down, where 65536 would become 0, so the limit is
  // tested on the 64-bit sum.
  if (size > kMaxDatagramSize) {
    ZOC_LOGE("QumoUpStream: audio packet too large, seq[%u] size[%llu]",
             static_cast<unsigned>(packet.sequence_number),
             static_cast<unsigned long long>(payload_size));
    return;
  }
  // With no number left the packet is dropped, but the low notice still gets its chance to go out.
  if (pack_helper_.SeqLeft() == 0) {
    CheckSeqLeft();
    return;
  }
  const bool media = packet.frame_type == EncodedAudioPacket::kMediaFrame;
  const uint16_t type = media ? UdtPackHelper::kTypeMedia : UdtPackHelper::kTypeFec;
  std::vector<uint8_t> datagram(size, 0);
  uint8_t* p = UdtPackHelper::WriteStx(datagram.data());
  p = pack_helper_.WriteUdtHead(p, static_cast<uint16_t>(size), type, packet.sequence_number);
  p = UdtPackHelper::WriteContrlPkgHead(p, UdtPackHelper::ServerTimestamp(packet.timestamp),
                                        kAudioStreamType, kAudioFrameType);
  if (payload_size > 0) std::memcpy(p, packet.payload.cdata(), payload_size);
  p += payload_size;
  UdtPackHelper::WriteEtx(p);
  sender_->SendUdtPkg(0, true, media, packet.sequence_number, datagram.data(),
                      static_cast<uint32_t>(size));
  // FEC packets are left out, so this meter shows the encoded rate alone, without heads or
  // redundancy.
  if (media) audio_meter_.Update(payload_size, QumoUpStreamNow());
  CheckSeqLeft();
}

// Uses two marks for the backlog: at kVideoDropStart frames begin to be dropped, and they pass
// again once the count is down to kVideoDropEnd. Runs on the caller's thread; the cutting is left
// to the task.
void QumoUpStream::SendVideoFrame(const ZoSVideoFrame& frame) {
  if (!first_video_sent_.exchange(true)) {
    ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventFirstVideo, kNoParam, kNoParam, "",
                                             frame.streamType);
    if (frame.streamType == 2) {
      ZoCKeyPointReportModule::getInstance()->tagKeyPointStart(
          ZoCKeyPointReportModule::kSendFirstVideo);
    }
  }
  if (drop_mode_.load()) {
    if (pending_.load() > kVideoDropEnd) return;
    drop_mode_.store(false);
  }
  if (pending_.load() >= kVideoDropStart) {
    // Later frames may refer to the dropped ones, so a frame that stands alone is needed. It is
    // asked for once per drop phase, as the frames after this one return at the check above.
    RequestKeyFrame();
    drop_mode_.store(true);
    return;
  }
  ++pending_;
  std::weak_ptr<QumoUpStream> weak = weak_from_this();
  looper_->RunOrPostTask(ZOC_FROM_HERE, [weak, frame] {
    if (std::shared_ptr<QumoUpStream> self = weak.lock()) self->SendVideoFrameTask(frame);
  });
}

// Tries the sink found last time and looks it up again only when that one is gone. The lock covers
// the remembered handle and is released before OnRequestIFrame, so the encoder's code never runs
// under it.
void QumoUpStream::RequestKeyFrame() {
  std::shared_ptr<void> sink;
  {
    std::lock_guard<std::mutex> lock(control_sink_mutex_);
    std::shared_ptr<SinkManager::ISink> handle = control_sink_.lock();
    if (handle) sink = handle->Lock();
    if (!sink) {
      std::weak_ptr<SinkManager::ISink> found;
      uint64_t extra = 0;
      if (SinkManager::GetInstance().QuerySink(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId,
                                               kKeyFrameStreamKey, &found, &extra)) {
        control_sink_ = found;
        if (std::shared_ptr<SinkManager::ISink> h = found.lock()) sink = h->Lock();
      }
    }
  }
  if (!sink) {
    ZOC_LOGW("QumoUpStream: no video encoder to ask for a key frame, stream[%u]", stream_type_);
    return;
  }
  // A void pointer carries no type: the cast holds only if the sink kept under SINK_VIDEO_RPS_CTRL
  // was stored as a pointer to this very interface.
  static_cast<ZoIVideoRpsCtrlSink*>(sink.get())->OnRequestIFrame();
}

// Takes the frame by value because appendSEIBuffer may change it. That step comes first, so
// whatever it adds is also split, metered and seen by the estimator.
void QumoUpStream::SendVideoFrameTask(ZoSVideoFrame frame) {
  DecrementPending();
  sei_.appendSEIBuffer(&frame);
  if (splitter_) splitter_->SplitVideoFrame(frame);
  const int64_t now = QumoUpStreamNow();
  video_meter_.Update(frame.data.size(), now);
  {
    std::lock_guard<std::mutex> lock(estimator_mutex_);
    estimator_.InputFrame(static_cast<uint64_t>(now), frame.frameType, frame.data.cdata(),
                          frame.data.size());
  }
  CheckSeqLeft();
}

void QumoUpStream::OnSplitterPacket(uint32_t frame_class, uint32_t kind, uint32_t packet_number,
                                    const uint8_t* bytes, uint32_t size) {
  sender_->SendUdtPkg(frame_class, false, kind == QumoPkgSplitterListener::kRaw, packet_number,
                      bytes, size);
}

// Only the part above 100 percent goes to the sender, 30 for 130; the test keeps the unsigned
// subtraction from wrapping. The FEC packets themselves arrive ready-made through SendAudioFrame.
void QumoUpStream::SetAudioFecRatio(uint32_t percent) {
  audio_fec_percent_.store(percent);
  sender_->SetAudioRedundancy(percent > 100 ? percent - 100 : 0);
}

// Shares the percentage between two means: up to 100 the splitter makes parity, and the rest
// becomes redundancy in the sender. 60 gives 60 and 0, 130 gives 100 and 30.
void QumoUpStream::SetVideoFecRatio(uint32_t percent) {
  video_fec_percent_.store(percent);
  const uint32_t redundancy = percent > 100 ? percent - 100 : 0;
  video_redundancy_.store(redundancy);
  if (splitter_) {
    const int fec = static_cast<int>(std::min<uint32_t>(percent, 100));
    splitter_->SetFecParams(fec, fec, 1, 1, 400, 400);
  }
  sender_->SetVideoRedundancy(redundancy);
}

void QumoUpStream::SetArqEnabled(bool audio_on, bool video_on) {
  sender_->SetArqEnabled(audio_on, video_on);
}

void QumoUpStream::SetVideoSendTarget(uint32_t target_bps) {
  sender_->SetVideoSendTarget(target_bps);
}

void QumoUpStream::SetResendLimits(uint32_t audio_limit, uint32_t video_limit,
                                   uint32_t uplink_loss) {
  sender_->SetResendLimits(audio_limit, video_limit, uplink_loss);
}

uint32_t QumoUpStream::GetAudioBitrate() { return audio_meter_.Rate(QumoUpStreamNow()); }

uint32_t QumoUpStream::GetVideoBitrate() { return video_meter_.Rate(QumoUpStreamNow()); }

void QumoUpStream::GetAudioSendStat(uint32_t* total, uint32_t* media, uint32_t* fec,
                                    uint32_t* resend) {
  sender_->GetAudioSendStat(total, media, fec, resend);
}

void QumoUpStream::GetVideoSendStat(uint32_t* total, uint32_t* media, uint32_t* fec,
                                    uint32_t* resend) {
  sender_->GetVideoSendStat(total, media, fec, resend);
}

void QumoUpStream::GetResendCounts(uint32_t* audio, uint32_t* video) {
  sender_->GetResendCounts(audio, video);
}

void QumoUpStream::GetVideoAskCounts(uint32_t* sent, uint32_t* asked, uint32_t* runs) {
  sender_->GetVideoAskCounts(sent, asked, runs);
}

void QumoUpStream::OnAudioARQRequest(const std::vector<uint32_t>& numbers,
                                     std::vector<uint32_t>* not_served) {
  sender_->OnAudioARQRequest(numbers, not_served);
}

void QumoUpStream::OnVideoARQRequest(const std::vector<uint32_t>& numbers,
                                     std::vector<uint32_t>* not_served) {
  sender_->OnVideoARQRequest(numbers, not_served);
}

void QumoUpStream::SendSEIMessage(const ZoCopyOnWriteBuffer& payload, int32_t repeat_count) {
  sei_.sendSEIMessage(payload, repeat_count);
}

// Sets both numberings, though a stream uses one of them: audio that of pack_helper_, video that
// of the splitter. The getters choose by stream type.
void QumoUpStream::SetPacketSeq(uint64_t seq) {
  if (splitter_) splitter_->SetPacketSeq(seq);
  pack_helper_.SetSeq(seq);
}

uint64_t QumoUpStream::GetPacketSeq() const {
  if (stream_type_ == kAudioStream) return pack_helper_.GetSeq();
  return splitter_ ? splitter_->GetPacketSeq() : 0;
}

void QumoUpStream::SetPacketSeqRange(uint64_t next, uint64_t end) {
  if (splitter_) splitter_->SetPacketSeqRange(next, end);
  pack_helper_.SetSeqRange(next, end);
  // Cleared after the new range is in place. Cleared earlier, a check running in between could
  // still see the old range and use up the notice.
  seq_low_told_.store(false);
}

uint64_t QumoUpStream::GetPacketSeqLeft() const {
  if (stream_type_ == kAudioStream) return pack_helper_.SeqLeft();
  return splitter_ ? splitter_->GetPacketSeqLeft() : 0;
}

// Has to be set before the numbers run low, because the single notice per range is spent even when
// no callback is there.
void QumoUpStream::SetSeqLowCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(seq_low_mutex_);
  seq_low_callback_ = std::move(callback);
}

void QumoUpStream::CheckSeqLeft() {
  // The exchange is reached only when numbers are low, so the flag stays unset until then, and of
  // several callers just one goes on.
  if (GetPacketSeqLeft() >= kSeqLowMark || seq_low_told_.exchange(true)) return;
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(seq_low_mutex_);
    // Copied so that it can be called without the lock; the callback may then set a new callback
    // or range itself.
    callback = seq_low_callback_;
  }
  if (callback) callback();
}

// Reaches video only: audio packets bring their own sequence_number, so there is no counter to set
// for them.
void QumoUpStream::SetRawPkgNumber(uint64_t n) {
  if (splitter_) splitter_->SetRawPkgNumber(n);
}

uint64_t QumoUpStream::GetRawPkgNumber() const {
  return splitter_ ? splitter_->GetRawPkgNumber() : 0;
}

void QumoUpStream::SetFecPkgNumber(uint64_t n) {
  if (splitter_) splitter_->SetFecPkgNumber(n);
}

uint64_t QumoUpStream::GetFecPkgNumber() const {
  return splitter_ ? splitter_->GetFecPkgNumber() : 0;
}

void QumoUpStream::CollectStatus() {
  WriteStatus(false);
  if (!IsVideo()) return;
  std::lock_guard<std::mutex> lock(estimator_mutex_);
  estimator_.Report(static_cast<uint64_t>(QumoUpStreamNow()));
}

// With zero set, neither sender nor meters are asked and every value is written as 0, as the
// destructor needs it.
void QumoUpStream::WriteStatus(bool zero) {
  uint32_t total = 0;
  uint32_t fec = 0;
  uint32_t resend = 0;
  uint32_t audio_resent = 0;
  uint32_t video_resent = 0;
  if (!zero && sender_) sender_->GetResendCounts(&audio_resent, &video_resent);
  if (IsVideo()) {
    const int32_t t = static_cast<int32_t>(stream_type_);
    if (!zero && sender_) sender_->GetVideoSendStat(&total, nullptr, &fec, &resend);
    // Rates are divided by 1024 before they are written, so 2048000 becomes 2000; percentages and
    // resend counts go out as they are.
    status_.SetStatusValue(kVideoTotalRate, t, static_cast<int64_t>(total >> 10));
    status_.SetStatusValue(kVideoEncodedRate, t,
                           zero ? int64_t{0} : static_cast<int64_t>(GetVideoBitrate() >> 10));
    status_.SetStatusValue(kVideoFecPercent, t,
                           zero ? int64_t{0} : static_cast<int64_t>(video_fec_percent_.load()));
    status_.SetStatusValue(kVideoResendRate, t, static_cast<int64_t>(resend >> 10));
    status_.SetStatusValue(kVideoResentCount, t, static_cast<int64_t>(video_resent));
    status_.SetStatusValue(kVideoFecRate, t, static_cast<int64_t>(fec >> 10));
  } else {
    if (!zero && sender_) sender_->GetAudioSendStat(&total, nullptr, nullptr, &resend);
    status_.SetStatusValue(kAudioTotalRate, static_cast<int64_t>(total >> 10));
    status_.SetStatusValue(kAudioEncodedRate,
                           zero ? int64_t{0} : static_cast<int64_t>(GetAudioBitrate() >> 10));
    status_.SetStatusValue(kAudioFecPercent,
                           zero ? int64_t{0} : static_cast<int64_t>(audio_fec_percent_.load()));
    status_.SetStatusValue(kAudioResendRate, static_cast<int64_t>(resend >> 10));
    status_.SetStatusValue(kAudioResentCount, static_cast<int64_t>(audio_resent));
  }
}

}  // namespace zomirel
