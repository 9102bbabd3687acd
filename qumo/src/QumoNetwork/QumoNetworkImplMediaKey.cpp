// The datagram sequence numbers of the up streams under the channel key: the
// sequence is part of each media datagram's AES-GCM nonce, so the streams
// that share a key number their datagrams in disjoint stretches drawn from
// the key's allocator, which travels with the key in the token record. A key
// whose numbers run out is replaced by a new key agreement.
#include <utility>

#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"

namespace zomirel {

namespace {

constexpr uint32_t kSeqStreamTypes[] = {1, 2, 3, 7};

}  // namespace

bool QumoNetworkImpl::StoredTokenUsable(const TokenRecord& token) {
  switch (MediaSeqAllocator::Check(token.bytes_seq_state)) {
    case MediaSeqAllocator::StateCheck::kUsable:
      return true;
    case MediaSeqAllocator::StateCheck::kMissing:
      ZOC_LOGI("QumoNetwork: stored token has no media sequence state, a new key is agreed");
      return false;
    case MediaSeqAllocator::StateCheck::kCorrupt:
      ZOC_LOGW("QumoNetwork: stored token's media sequence state is corrupt, discarded; a new "
               "key is agreed");
      return false;
    case MediaSeqAllocator::StateCheck::kUsedUp:
      ZOC_LOGI("QumoNetwork: stored token's media sequence numbers are used up, a new key is "
               "agreed");
      return false;
  }
  return false;
}

std::vector<QumoNetworkImpl::SeqMove> QumoNetworkImpl::AdoptSeqAllocator(TokenRecord* record) {
  if (seq_allocator_ && record->bytes_key == seq_key_) {
    // The same key again: its state may also have been stored by another
    // run; what either of them drew stays taken.
    MediaSeqAllocator stored;
    if (MediaSeqAllocator::Restore(record->bytes_seq_state, &stored)) seq_allocator_->Absorb(stored);
    record->bytes_seq_state = seq_allocator_->State();
    return {};
  }
  MediaSeqAllocator allocator;
  if (!MediaSeqAllocator::Restore(record->bytes_seq_state, &allocator)) {
    allocator = MediaSeqAllocator::Fresh();
  }
  // What the streams numbered under the previous key may still go out under
  // this one: a frame already on its way, a resend from the cache.
  for (uint32_t type : kSeqStreamTypes) {
    const uint64_t end = saved_counters_[kSeqEndRow][type];
    if (end == 0) continue;
    const uint64_t span = MediaSeqAllocator::kSlotSize;
    allocator.Reserve(MediaSeqAllocator::Range{end > span ? end - span : 0, end});
    saved_counters_[kSeqEndRow][type] = 0;
  }
  seq_allocator_ = allocator;
  seq_key_ = record->bytes_key;
  rekey_pending_ = false;

  std::vector<SeqMove> moves;
  for (uint32_t type : kSeqStreamTypes) {
    std::shared_ptr<QumoUpStream> stream = UpStream(type);
    MediaSeqAllocator::Range range;
    bool drawn = false;
    if (stream && TakeSeqRange(type, &range, &drawn)) moves.emplace_back(stream, range);
  }
  record->bytes_seq_state = seq_allocator_->State();
  return moves;
}

bool QumoNetworkImpl::TakeSeqRange(uint32_t type, MediaSeqAllocator::Range* range, bool* drawn) {
  *drawn = false;
  const uint64_t next = saved_counters_[0][type];
  const uint64_t end = saved_counters_[kSeqEndRow][type];
  if (end > next && end - next >= QumoUpStream::kSeqLowMark) {
    *range = MediaSeqAllocator::Range{next, end};
    return true;
  }
  if (!seq_allocator_ || !seq_allocator_->Draw(range)) return false;
  saved_counters_[0][type] = range->start;
  saved_counters_[kSeqEndRow][type] = range->end;
  *drawn = true;
  return true;
}

void QumoNetworkImpl::AssignSeqRange(uint32_t type, const std::shared_ptr<QumoUpStream>& stream) {
  std::weak_ptr<QumoNetworkImpl> weak = weak_from_this();
  stream->SetSeqLowCallback([weak, type] {
    if (std::shared_ptr<QumoNetworkImpl> self = weak.lock()) {
      self->RunOnWork(ZOC_FROM_HERE, [type](QumoNetworkImpl& core) { core.OnSeqRangeLow(type); });
    }
  });
  MediaSeqAllocator::Range range;
  bool drawn = false;
  if (!TakeSeqRange(type, &range, &drawn)) {
    // Nothing is sent until a key with numbers left gives the stream some.
    stream->SetPacketSeqRange(0, 0);
    if (seq_allocator_) ReplaceMediaKey();
    return;
  }
  if (drawn) PublishToken();
  stream->SetPacketSeqRange(range.start, range.end);
}

ZoCopyOnWriteBuffer QumoNetworkImpl::EncodeToken(const TokenRecord& record) {
  uint8_t bytes[kTokenBufferBytes];
  PbBuffer out{bytes, kTokenBufferBytes, 0};
  if (!TokenRecord::Encode(record, &out)) {
    ZOC_LOGE("QumoNetwork: token record over %u bytes, not handed out", kTokenBufferBytes);
    return ZoCopyOnWriteBuffer();
  }
  return ZoCopyOnWriteBuffer(bytes, out.position);
}

void QumoNetworkImpl::PublishToken() {
  if (!seq_allocator_ || last_token_.bytes_key != seq_key_) return;
  last_token_.bytes_seq_state = seq_allocator_->State();
  if (auto listener = Listener()) {
    listener->onRequestToken(0, "", last_token_.uint64_tinyid, EncodeToken(last_token_));
  }
}

void QumoNetworkImpl::OnSeqRangeLow(uint32_t type) {
  // A stream given a new stretch since it called has nothing to report.
  std::shared_ptr<QumoUpStream> stream = UpStream(type);
  if (!stream || stream->GetPacketSeqLeft() >= QumoUpStream::kSeqLowMark) return;
  ReplaceMediaKey();
}

void QumoNetworkImpl::ReplaceMediaKey() {
  if (rekey_pending_) return;
  rekey_pending_ = true;
  ZOC_LOGW("QumoNetwork: media sequence numbers of the channel key run out, a new key is agreed");
  if (signaling_) signaling_->SetForceTokenInvalid();
  if (state_ == kStateInRoom) StepToRetry(0);
}

}  // namespace zomirel
