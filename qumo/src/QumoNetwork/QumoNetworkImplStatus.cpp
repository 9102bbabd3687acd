// The room core's status collection (every second, from Init) and its
// status report (a step of the heartbeat, every few ticks while in the
// room): one main report about the own user, then the remote users it
// receives, at most eight per message.
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/statistics/QumoDataReportManager.h"

namespace zomirel {

namespace {

// The four sent keys are written through status_module_, the others straight into the store: the
// receive rate and total under kStatusId, the last three under a remote user's tiny-id text.
enum : int32_t {
  kStatusSendRate = 12001,
  kStatusTotalSent = 12004,
  kStatusAudioSent = 12006,
  kStatusOtherSent = 12007,
  kStatusRecvRate = 16001,
  kStatusTotalReceived = 16004,
  kStatusDownLoss = 16002,
  kStatusVideoReceived = 16005,
  kStatusAudioReceived = 16006,
};

// Turns the server's interval into ticks in onRequestStatusReport, so it has to match the period
// at which the heartbeat really runs.
constexpr uint32_t kHeartBeatMs = 500;

// An unknown type yields 0, so OR-ing the result into a user's bits changes nothing.
uint32_t ReportBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case 1:
      return QumoDataReportManager::kBitAudio;
    case 2:
      return QumoDataReportManager::kBitBigVideo;
    case 3:
      return QumoDataReportManager::kBitSmallVideo;
    case 7:
      return QumoDataReportManager::kBitSubVideo;
    default:
      return 0;
  }
}

}  // namespace

// The old timer is cancelled first, so a second call replaces the collection instead of running
// two side by side.
void QumoNetworkImpl::StartStatusCollection() {
  CancelTimer(&status_task_);
  status_task_ = PostTimer(ZOC_FROM_HERE, kStatusCollectPeriodMs, true,
                           [](QumoNetworkImpl& self) { self.CollectStatus(); });
}

std::string QumoNetworkImpl::GetStrRoomNum() const {
  return room_.str_room_id.empty() ? std::to_string(room_.room_id) : room_.str_room_id;
}

// Nothing needed counts as no loss, which also keeps the division from a zero divisor. The
// fraction is cut off, not rounded: 3 needed and 2 received give 33.3, reported as 33.
uint32_t QumoNetworkImpl::DownLossPercent(int32_t needed, int32_t received) {
  if (needed <= 0) return 0;
  if (received > needed) {
    // More than needed arrived (duplicates, late copies): no loss rather than
    // a negative percentage.
    ZOC_LOGE("DataReport Error: downLoss(totalNeedPkgs=%d, totalRecvPkgs=%d)", needed, received);
    return 0;
  }
  const float loss = static_cast<float>(needed - received) * 100.0f / static_cast<float>(needed);
  return static_cast<uint32_t>(loss);
}

void QumoNetworkImpl::CollectStatus() {
  ZoCStatusStore& store = ZoCStatusStore::GetInstance();
  if (channel_) {
    uint32_t send_kbps = 0;
    uint32_t recv_kbps = 0;
    uint64_t total_sent = 0;
    uint64_t total_received = 0;
    channel_->GetBitrateStat(&send_kbps, &recv_kbps, &total_sent, &total_received);
    const uint64_t audio_sent = channel_->GetAudioSendBytes();
    // Read after its audio part: bytes that go out between the two reads then end up in the
    // remainder below, where the opposite order could make the unsigned subtraction wrap.
    const uint64_t sent = channel_->GetSendBytes();
    status_module_.SetStatusValue(kStatusSendRate, send_kbps);
    status_module_.SetStatusValue(kStatusTotalSent, static_cast<int64_t>(sent));
    status_module_.SetStatusValue(kStatusAudioSent, static_cast<int64_t>(audio_sent));
    status_module_.SetStatusValue(kStatusOtherSent, static_cast<int64_t>(sent - audio_sent));
    store.SetIntValue(kStatusId, kStatusRecvRate, recv_kbps);
    store.SetIntValue(kStatusId, kStatusTotalReceived, static_cast<int64_t>(total_received));
  }
  for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) stream->CollectStatus();
  }

  // The loop works on local copies of both lists, so users or streams that come and go meanwhile
  // can't upset the iteration.
  const DownStreamMap streams = DownStreams();
  const std::vector<AVUserEntry> users = AVUserList();
  for (const AVUserEntry& user : users) {
    // Packets are added up over the user's streams before the percentage is taken, so a busy
    // stream weighs more. Audio with 90 of 100 and video with 300 of 300 give 390 of 400, stored
    // as 2 percent.
    int32_t need = 0;
    int32_t recv = 0;
    uint64_t audio_bytes = 0;
    uint64_t video_bytes = 0;
    for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
      auto it = streams.find(StreamKey{user.info.tinyId, type});
      if (it == streams.end() || !it->second.stream) continue;
      QumoDownStream& stream = *it->second.stream;
      stream.CollectStatus();
      uint32_t received = 0;
      uint32_t needed = 0;
      if (type == kStreamAudio) {
        uint32_t first = 0;
        uint32_t second = 0;
        stream.GetAudioStatusBitrates(&first, &second);
        stream.GetAudioLossStat(&received, &needed);
        audio_bytes += stream.GetTotalRecvBytes();
      } else {
        uint32_t packets = 0;
        uint32_t frames = 0;
        stream.GetRecvBitrate(&packets, &frames);
        stream.GetVideoLossStat(&received, &needed);
        video_bytes += stream.GetTotalRecvBytes();
      }
      need += static_cast<int32_t>(needed);
      recv += static_cast<int32_t>(received);
    }
    const char* id = user.info.strTinyId.c_str();
    // Written for a user without any down stream too: the zeros then replace what an earlier round
    // stored.
    store.SetIntValue(id, kStatusAudioReceived, static_cast<int64_t>(audio_bytes));
    store.SetIntValue(id, kStatusVideoReceived, static_cast<int64_t>(video_bytes));
    store.SetIntValue(id, kStatusDownLoss, DownLossPercent(need, recv));
  }
}

// A bit stands for an occupied slot, not for sound or picture: muted audio keeps its stream and so
// its bit.
uint32_t QumoNetworkImpl::OwnReportBits() const {
  uint32_t bits = 0;
  if (UpStream(kStreamBigVideo)) bits |= QumoDataReportManager::kBitBigVideo;
  if (UpStream(kStreamAudio)) bits |= QumoDataReportManager::kBitAudio;
  if (UpStream(kStreamSubVideo)) bits |= QumoDataReportManager::kBitSubVideo;
  if (UpStream(kStreamSmallVideo)) bits |= QumoDataReportManager::kBitSmallVideo;
  return bits;
}

// The map is sorted by the decimal text of the tiny id, not by its number ("1000" comes before
// "101"), and SendStatusReport picks its users in that order.
std::map<std::string, uint32_t> QumoNetworkImpl::ReportedRemoteBits() const {
  std::map<std::string, uint32_t> bits;
  std::lock_guard<std::recursive_mutex> lock(down_mutex_);
  // Counts streams, not users. From this size on, muted audio streams no longer contribute their
  // bit.
  const bool many = down_streams_.size() >= kManyReportedStreams;
  for (const auto& [key, entry] : down_streams_) {
    // The entry is created before the checks below, so a user whose streams are all skipped stays
    // in the map with 0 bits and still counts toward the user limit.
    uint32_t& user = bits[std::to_string(key.uint64_tinyid)];
    if (!entry.stream) continue;
    if (key.uint32_stream_type == kStreamAudio && many &&
        (entry.sender_state & AVUserInfo::kAudioMuted) != 0) {
      continue;
    }
    user |= ReportBitOf(key.uint32_stream_type);
  }
  return bits;
}

// A forced call counts as a tick but restarts the count only when the report was due anyway. With
// an interval of 4 and one tick counted, a forced report makes it 2, and the regular one still
// follows two ticks later.
void QumoNetworkImpl::SendStatusReport(bool force) {
  report_ticks_ += 1;
  if (!force && report_ticks_ < report_interval_) return;

  const std::map<std::string, uint32_t> remote = ReportedRemoteBits();
  const std::string str_room = GetStrRoomNum();
  const uint32_t room_num = room_num_;
  const uint64_t tiny_id = tiny_id_.load();
  QumoDataReportManager& manager = QumoDataReportManager::GetInstance();

  // The main report is built from the bits of all remote users plus the own ones, whereas the
  // batches below stop at the user limit.
  QumoDataReportManager::Batch batch = remote;
  batch[kStatusId] = OwnReportBits();
  StatusReport main;
  manager.BuildMainReport(&main, batch, room_num, str_room, user_id_, tiny_id);
  if (signaling_) signaling_->requestStatusReport(main);

  batch.clear();
  // The batch is emptied even if its report had no down-stream part and wasn't sent; otherwise the
  // next one would start with old users in it.
  auto send_batch = [&] {
    StatusReport report;
    manager.BuildDownStreamReport(&report, batch, room_num, str_room, user_id_, tiny_id);
    if (report.downStreamInfo_size() > 0 && signaling_) signaling_->requestStatusReport(report);
    batch.clear();
  };
  size_t taken = 0;
  for (const auto& [key, bits] : remote) {
    // Users past the limit are left out of this cycle. Of 20 users, 17 are taken and go out as 8,
    // 8 and, after the loop, 1.
    if (taken++ >= kReportUserLimit) break;
    batch[key] = bits;
    if (batch.size() == kReportBatchSize) send_batch();
  }
  if (!batch.empty()) send_batch();

  if (report_ticks_ >= report_interval_) report_ticks_ = 0;
}

// An error code is only logged; an interval that comes with the reply is still applied.
void QumoNetworkImpl::onRequestStatusReport(int32_t code, const std::string& /*msg*/,
                                            const StatusReportRes* reply) {
  if (code != 0) ZOC_LOGE("QumoNetwork: onRequestStatusReport ret:%d", code);
  uint32_t seconds = 0;
  if (reply == nullptr || !reply->get_reportInterval(&seconds)) return;
  const uint32_t ms = seconds * 1000u;
  const uint32_t ticks = ms / kHeartBeatMs;
  // 5 s are 5000 ms and so 10 ticks. A 0 keeps the current interval, since 0 ticks would make a
  // report due on every heartbeat. If the count is already past a shorter new interval, the next
  // tick reports.
  if (ms >= kHeartBeatMs && ticks != report_interval_) report_interval_ = ticks;
}

}  // namespace zomirel
