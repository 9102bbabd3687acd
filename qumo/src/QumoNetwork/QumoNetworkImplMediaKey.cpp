// The datagram sequence numbers of the up streams under the channel key: the
// sequence is part of each media datagram's AES-GCM nonce, so the streams
// that share a key number their datagrams in disjoint stretches drawn from
// the key's allocator, which travels with the key in the token record. A key
// whose numbers run out is replaced by a new key agreement.
//
// A kept key outlives the run: the record that reserves numbers is on disk
// before the first of them is used, and only the run holding the store's
// lock reads or writes it.
#include <algorithm>
#include <utility>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"

namespace zomirel {

namespace {

constexpr uint32_t kSeqStreamTypes[] = {1, 2, 3, 7};

}  // namespace

bool QumoNetworkImpl::StoredTokenUsable(const TokenRecord& token) {
  switch (MediaSeqAllocator::Check(token.bytes_seq_state)) {
    case MediaSeqAllocator::StateCheck::kUsable:
      break;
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
  if (token.uint32_signal_seq_used == 0) {
    ZOC_LOGI("QumoNetwork: stored token has no request sequence state, a new key is agreed");
    return false;
  }
  if (token.uint32_signal_seq_used > kSignalSeqBudget - kSignalSeqBlock) {
    ZOC_LOGI("QumoNetwork: stored token's request sequences are used up, a new key is agreed");
    return false;
  }
  return true;
}

TokenRecord QumoNetworkImpl::TakeKeptToken(const NetworkInitParam& param) {
  stored_key_.clear();
  // Held for the run, so that it may store the keys it agrees.
  const bool held = token_store_.Acquire();
  if (param.lastToken.empty()) return TokenRecord();
  TokenRecord token;
  std::vector<uint8_t> bytes(param.lastToken.cdata(),
                             param.lastToken.cdata() + param.lastToken.size());
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  if (!TokenRecord::Decode(&token, &in)) return TokenRecord();
  if (!held) {
    ZOC_LOGW("QumoNetwork: the stored token is in use by another run, a new key is agreed");
    return TokenRecord();
  }
  // The token was read before the lock was taken: what is stored now is
  // what the last run of its key reserved.
  TokenRecord stored;
  if (token_store_.Load(&stored)) {
    stored_key_ = stored.bytes_key;
    if (stored.bytes_key != token.bytes_key) {
      ZOC_LOGW("QumoNetwork: another token was stored since this one was read, a new key is "
               "agreed");
      return TokenRecord();
    }
    MediaSeqAllocator mine;
    MediaSeqAllocator theirs;
    if (MediaSeqAllocator::Restore(token.bytes_seq_state, &mine) &&
        MediaSeqAllocator::Restore(stored.bytes_seq_state, &theirs)) {
      mine.Absorb(theirs);
      token.bytes_seq_state = mine.State();
    } else if (MediaSeqAllocator::Check(stored.bytes_seq_state) !=
               MediaSeqAllocator::StateCheck::kUsable) {
      token.bytes_seq_state = stored.bytes_seq_state;
    }
    if (token.uint32_signal_seq_base == stored.uint32_signal_seq_base) {
      token.uint32_signal_seq_used =
          std::max(token.uint32_signal_seq_used, stored.uint32_signal_seq_used);
    } else {
      token.uint32_signal_seq_used = 0;
    }
  }
  if (token.uint32_sdkappid != param.sdkAppId || token.str_identifier != param.userId ||
      !StoredTokenUsable(token) || !StartSignalSeqs(&token, false) || !PersistToken(token)) {
    signal_key_.clear();
    return TokenRecord();
  }
  return token;
}

bool QumoNetworkImpl::PersistToken(const TokenRecord& record) {
  // Without the lock nothing is read or written: a key of this run is then
  // never on disk.
  if (!token_store_.held()) return true;
  if (token_store_.Save(record)) {
    stored_key_ = record.bytes_key;
    return true;
  }
  // What is on disk of this key still covers every number used under it, as
  // long as the ones this record reserves stay unused.
  return stored_key_ != record.bytes_key;
}

bool QumoNetworkImpl::StartSignalSeqs(TokenRecord* record, bool fresh) {
  uint32_t start = 0;
  if (fresh) {
    record->uint32_signal_seq_base = agreement_seq_;
    start = QumoProtocolProcess::peekSeq();
    record->uint32_signal_seq_used = start - agreement_seq_;
  } else {
    start = record->uint32_signal_seq_base + record->uint32_signal_seq_used;
  }
  if (record->uint32_signal_seq_used > kSignalSeqBudget - kSignalSeqBlock) return false;
  record->uint32_signal_seq_used += kSignalSeqBlock;
  signal_key_ = record->bytes_key;
  signal_base_ = record->uint32_signal_seq_base;
  signal_used_ = record->uint32_signal_seq_used;
  QumoProtocolProcess::startSeqAt(start);
  if (signal_task_ == 0) {
    signal_task_ = PostTimer(ZOC_FROM_HERE, kSignalSeqCheckMs, true,
                             [](QumoNetworkImpl& self) { self.CheckSignalSeqs(); });
  }
  return true;
}

void QumoNetworkImpl::CheckSignalSeqs() {
  if (signal_key_.empty() || rekey_pending_) return;
  const uint32_t used = QumoProtocolProcess::peekSeq() - signal_base_;
  if (used + kSignalSeqBlock / 2 < signal_used_) return;
  if (signal_used_ > kSignalSeqBudget - kSignalSeqBlock) {
    ZOC_LOGW("QumoNetwork: request sequences of the channel key run out, a new key is agreed");
    ReplaceMediaKey();
    return;
  }
  const uint32_t reserved = signal_used_ + kSignalSeqBlock;
  if (last_token_.bytes_key == signal_key_) {
    TokenRecord record = last_token_;
    record.uint32_signal_seq_used = reserved;
    if (!PersistToken(record)) {
      ReplaceMediaKey();
      return;
    }
    last_token_ = record;
  }
  signal_used_ = reserved;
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
  // A stretch is used only once the record that reserves it is stored.
  if (!TakeSeqRange(type, &range, &drawn) || (drawn && !PublishToken())) {
    // Nothing is sent until a key with numbers left gives the stream some.
    stream->SetPacketSeqRange(0, 0);
    if (seq_allocator_) ReplaceMediaKey();
    return;
  }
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

bool QumoNetworkImpl::PublishToken() {
  if (!seq_allocator_ || last_token_.bytes_key != seq_key_) return true;
  last_token_.bytes_seq_state = seq_allocator_->State();
  if (!PersistToken(last_token_)) return false;
  if (auto listener = Listener()) {
    listener->onRequestToken(0, "", last_token_.uint64_tinyid, EncodeToken(last_token_));
  }
  return true;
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
