/*
 * Sorts media packets into groups, one per frame part, and turns finished groups into frames for
 * the listener. ReceiveUdtPkg checks the heads before it looks up or opens a group, so a packet
 * refused there leaves groups_ unchanged; when the packet it adds makes the part readable, Deliver
 * joins the parts and RemoveFrame drops their groups. groups_ holds unfinished parts and also
 * finished parts of split frames that wait for the rest. delivered_ holds the keys of finished
 * parts and shrinks only in ClearTimeoutGroups, so the owner has to call that from time to time.
 * No lock guards this state.
 */
#include "qumo/src/DownStream/QumoPkgJoiner.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"

namespace zomirel {

QumoPkgJoiner::QumoPkgJoiner() = default;
QumoPkgJoiner::~QumoPkgJoiner() = default;

void QumoPkgJoiner::SetListener(std::weak_ptr<QumoPkgJoinerListener> listener) {
  listener_ = std::move(listener);
}

void QumoPkgJoiner::ReceiveUdtPkg(uint64_t arrival_ms, bool form3, uint32_t packet_number,
                                  const uint8_t* contrl_head, const uint8_t* body,
                                  uint32_t length) {
  if (body == nullptr || length == 0) {
    ZOC_LOGE("invalid params");
    return;
  }
  if (contrl_head == nullptr) {
    ZOC_LOGE("invalid pContrlPkgHead");
    return;
  }
  ContrlPkgHead control;
  UdtPkgParser::ReadContrlPkgHead(contrl_head, UdtPackHelper::kContrlPkgHeadLength, form3,
                                  &control);
  const uint64_t timestamp = control.timestamp;
  if (packet_number == 0 || timestamp == 0) {
    uint32_t raw_bytes = 0;
    std::memcpy(&raw_bytes, contrl_head, sizeof(raw_bytes));
    ZOC_LOGI(" frame error! pts %lu, origin:%lu, seq:%lu, udtv3:%d",
             static_cast<unsigned long>(timestamp), static_cast<unsigned long>(raw_bytes),
             static_cast<unsigned long>(packet_number), form3 ? 1 : 0);
  }
  // Has to come before the counts are read from body[1] and body[2], which a shorter body may not
  // hold.
  if (length < UdtPackHelper::kRtpPackHeadLength) {
    ZOC_LOGE("invalid pkg size, before parse RtpPackHead");
    return;
  }
  const uint32_t raw_count = body[1];
  const uint32_t fec_count = body[2];
  // A part without raw packets can never be put together.
  if (raw_count > UdtPkgParser::kMaxRawCount || fec_count > UdtPkgParser::kMaxFecCount ||
      raw_count == 0) {
    ZOC_LOGE("invalid udt pkg, nRawPkgCnt[%d], nFecPkgCnt[%d]!!!!!!!!", static_cast<int>(raw_count),
             static_cast<int>(fec_count));
    return;
  }
  // Zero raw packets were refused above, so the division is defined. The cast cuts the fraction: 3
  // FEC to 10 raw gives 30, 1 to 3 gives 33.
  fec_ratio_ = static_cast<uint32_t>(fec_count * 100.0 / raw_count);

  RtpPackHead rtp;
  const auto result = UdtPkgParser::ReadRtpPackHead(body, length, &rtp);
  if (result == UdtPkgParser::kNoPayload) {
    ZOC_LOGE("invalid pkg size, after parse RtpPackHead!!!");
    return;
  }
  if (result != UdtPkgParser::kOk) {
    ZOC_LOGE("invalid pkg size, after parse PkgExtHead!!!");
    return;
  }
  const uint32_t kind = rtp.is_fec ? UdtPkgGroup::kFec : UdtPkgGroup::kRaw;
  const uint32_t index = rtp.is_fec ? rtp.fec_index : rtp.index;
  // Refused before a group is opened for it.
  if (rtp.is_fec && index >= fec_count) {
    ZOC_LOGE("FEC PKG: invalid nPkgIndex[%d] nPkgCnt[%d]", static_cast<int>(index),
             static_cast<int>(fec_count));
    return;
  }

  // The part index places the part among its frame's parts; one at or past
  // the count has no place there.
  if (rtp.part_count >= 2 && rtp.part_index >= rtp.part_count) {
    ZOC_LOGE("UDT PKG: invalid split item, nPartIndex[%d] nPartCnt[%d]",
             static_cast<int>(rtp.part_index), static_cast<int>(rtp.part_count));
    return;
  }

  const PartKey key{timestamp, rtp.gop_index, rtp.frame_index, rtp.part_index, rtp.part_count};
  // A straggler stops here, before a group is looked up; otherwise it could open a new group for a
  // part already handed on, which might linger until the timeout.
  if (delivered_.count(key) != 0) return;

  UdtPkgGroup* group = nullptr;
  for (auto& g : groups_) {
    if (g->IsSamePart(rtp.part_count, rtp.part_index, rtp.frame_index, rtp.gop_index, timestamp)) {
      group = g.get();
      break;
    }
  }
  if (group != nullptr &&
      (group->raw_count() != raw_count || group->fec_count() != fec_count)) {
    // Slots are placed by the counts of the part's first packet; a packet
    // that disagrees would land in the wrong one.
    ZOC_LOGE("UDT PKG: invalid pkg counts, nRawPkgCnt[%d], nFecPkgCnt[%d], group[%d, %d]",
             static_cast<int>(raw_count), static_cast<int>(fec_count),
             static_cast<int>(group->raw_count()), static_cast<int>(group->fec_count()));
    return;
  }
  const bool created = group == nullptr;
  // The first packet to arrive, raw or FEC, fixes the part's payload length and counts for the
  // packets that follow.
  if (created) {
    UdtPkgGroup::Params params;
    params.payload_length = rtp.payload_length;
    params.part_count = rtp.part_count;
    params.part_index = rtp.part_index;
    params.generator = rtp.generator;
    params.timestamp = timestamp;
    params.stream_type = control.stream_type;
    params.frame_type = control.frame_type;
    params.frame_index = rtp.frame_index;
    params.gop_index = rtp.gop_index;
    params.raw_count = raw_count;
    params.fec_count = fec_count;
    params.arrival_ms = arrival_ms;
    groups_.push_back(std::make_unique<UdtPkgGroup>(params, &codec_));
    group = groups_.back().get();
  }
  if (!group->AddUdtPkg(kind, packet_number, index, rtp.payload, rtp.payload_length, form3)) {
    // The new group is the last in the list, so a refused first packet takes its empty group away
    // again.
    if (created) groups_.pop_back();
    return;
  }

  ZoSVideoFrame frame;
  if (!group->GetVideoFrame(&frame)) {
    if (group->complete()) {
      // Complete but unusable: nothing later can mend it.
      delivered_[key] = zof_gettickcount();
      groups_.remove_if([group](const auto& g) { return g.get() == group; });
    }
    return;
  }
  Deliver(*group, std::move(frame));
}

// Records the part as finished, reports its rebuilt packets and hands the frame on once every part
// is in. `group` lives in groups_, and the RemoveFrame at the end destroys it, so nothing may
// touch it after that.
void QumoPkgJoiner::Deliver(UdtPkgGroup& group, ZoSVideoFrame frame) {
  const uint64_t timestamp = frame.pts;
  const uint32_t gop_index = frame.gopIndex;
  const uint32_t frame_index = static_cast<uint32_t>(frame.gopFrameIndex);
  const uint32_t part_count = group.part_count();
  // Built from the frame, this key has to equal the one ReceiveUdtPkg builds from the packet, or
  // stragglers would not be found.
  delivered_[PartKey{timestamp, gop_index, frame_index, group.part_index(), part_count}] =
      zof_gettickcount();

  std::vector<uint64_t> recovered;
  group.GetRecoveredSeqs(&recovered);
  auto listener = listener_.lock();
  // Reported per part, before the check for missing parts, so a split frame still waiting does not
  // hold back the news.
  if (!recovered.empty() && listener) listener->OnFecRecoveredPkgs(recovered);

  if (part_count >= 2) {
    std::vector<ZoSVideoFrame> parts(part_count);
    std::vector<bool> present(part_count, false);
    parts[group.part_index()] = frame;
    present[group.part_index()] = true;
    for (uint32_t i = 0; i < part_count; ++i) {
      if (present[i]) continue;
      // Finished parts stayed in groups_ when their own Deliver returned early, so their bytes are
      // read again here.
      for (auto& g : groups_) {
        if (g->IsSamePart(part_count, i, frame_index, gop_index, timestamp) &&
            g->GetVideoFrame(&parts[i])) {
          present[i] = true;
          break;
        }
      }
      // The missing part's completion will deliver the frame.
      if (!present[i]) return;
    }
    uint64_t size = 0;
    for (const auto& p : parts) size += p.data.size();
    ZoCopyOnWriteBuffer joined(parts[0].data.cdata(), parts[0].data.size(), size);
    uint64_t arrival = parts[0].arrivalTimeMs;
    for (uint32_t i = 1; i < part_count; ++i) {
      joined.AppendData(parts[i].data);
      arrival = std::min(arrival, parts[i].arrivalTimeMs);
    }
    // Only the bytes and the earliest arrival time are replaced; the other fields stay those of
    // the part that finished last.
    frame.data = std::move(joined);
    frame.arrivalTimeMs = arrival;
  }

  ++frames_since_query_;
  if (listener) listener->OnNetworkReceiveVideoFrame(frame);
  RemoveFrame(part_count, frame_index, gop_index, timestamp);
}

void QumoPkgJoiner::RemoveFrame(uint32_t part_count, uint32_t frame_index, uint32_t gop_index,
                                uint64_t timestamp) {
  groups_.remove_if([&](const auto& g) {
    return g->IsSameFrame(part_count, frame_index, gop_index, timestamp);
  });
}

bool QumoPkgJoiner::KeyFrameUnderWay(uint32_t gop_index) const {
  return std::any_of(groups_.begin(), groups_.end(), [gop_index](const auto& g) {
    return !g->complete() && g->gop_index() == gop_index &&
           ZoSVideoFrame::IsKeyFrameType(g->frame_type());
  });
}

void QumoPkgJoiner::ClearTimeoutGroups() {
  // Both ages use the local tick count, not arrival_ms. Adding the timeout to the stored tick
  // avoids an unsigned subtraction that could wrap, and the strict comparison keeps an entry at
  // exactly 5000 ms and drops it at 5001.
  const uint64_t now = zof_gettickcount();
  groups_.remove_if([now](const auto& g) { return now > g->creation_tick() + kGroupTimeoutMs; });
  for (auto it = delivered_.begin(); it != delivered_.end();) {
    if (now > it->second + kGroupTimeoutMs) {
      it = delivered_.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t QumoPkgJoiner::GetFrameRate() {
  const uint64_t now = zof_gettickcount();
  uint32_t rate = kDefaultFrameRate;
  if (last_query_ms_ != 0 && now > last_query_ms_) {
    // For example, 3 frames in 500 ms give 3 * 1000 / 500 = 6; the 1000ULL makes the product 64
    // bits wide.
    rate = static_cast<uint32_t>(frames_since_query_ * 1000ULL / (now - last_query_ms_));
  }
  // A new interval starts here even when the default was returned, so two callers would take
  // frames from each other's count.
  frames_since_query_ = 0;
  last_query_ms_ = now;
  return rate;
}

}  // namespace zomirel
