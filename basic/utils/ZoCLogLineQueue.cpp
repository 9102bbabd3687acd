#include "basic/utils/ZoCLogLineQueue.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

// Lines the holder takes out at a time: small batches free room in a full
// queue often, so that callers waiting for it wait for a few lines' store.
constexpr size_t kBatch = 4;

}  // namespace

// Records of a 4-byte head (the length, the top bit set for a fatal line)
// and the line, each starting at a multiple of 4; one that would run past
// the end starts over at 0 behind a skip mark. The holder reads records
// without the lock: pushes only ever write past the tail.
class ZoCLogLineQueue::Ring {
 public:
  bool Fits(uint64_t length) const {
    const uint64_t need = RecordSize(length);
    return tail_ - head_ + Padding(need) + need <= kBytes;
  }
  static bool EverFits(uint64_t length) { return RecordSize(length) <= kBytes; }
  // The caller checked Fits.
  void Push(const char* text, uint32_t length, bool fatal) {
    const uint64_t need = RecordSize(length);
    const uint64_t padding = Padding(need);
    if (padding > 0) {
      StoreHead(tail_ % kBytes, kSkipMark);
      tail_ += padding;
    }
    const uint64_t at = tail_ % kBytes;
    StoreHead(at, length | (fatal ? kFatalBit : 0));
    memcpy(bytes_.get() + at + kRecordHead, text, length);
    tail_ += need;
  }
  uint64_t Head() const { return head_; }
  uint64_t Tail() const { return tail_; }
  // The record at `*at` (from head up to tail); moves `*at` past it.
  Line Read(uint64_t* at) const {
    uint32_t head = LoadHead(*at % kBytes);
    if (head == kSkipMark) {
      *at += kBytes - *at % kBytes;
      head = LoadHead(0);
    }
    Line line;
    line.text = reinterpret_cast<const char*>(bytes_.get() + *at % kBytes + kRecordHead);
    line.length = head & ~kFatalBit;
    line.fatal = (head & kFatalBit) != 0;
    *at += RecordSize(line.length);
    return line;
  }
  void DropUpTo(uint64_t at) { head_ = at; }

 private:
  static constexpr uint64_t kRecordHead = 4;
  static constexpr uint32_t kSkipMark = 0xFFFFFFFFu;
  static constexpr uint32_t kFatalBit = 0x80000000u;

  static uint64_t RecordSize(uint64_t length) { return (kRecordHead + length + 3) & ~uint64_t{3}; }
  uint64_t Padding(uint64_t need) const {
    const uint64_t at = tail_ % kBytes;
    return at + need > kBytes ? kBytes - at : 0;
  }
  void StoreHead(uint64_t at, uint32_t head) { memcpy(bytes_.get() + at, &head, sizeof(head)); }
  uint32_t LoadHead(uint64_t at) const {
    uint32_t head = 0;
    memcpy(&head, bytes_.get() + at, sizeof(head));
    return head;
  }

  std::unique_ptr<uint8_t[]> bytes_ = std::make_unique<uint8_t[]>(kBytes);
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

ZoCLogLineQueue::ZoCLogLineQueue(Store store, OfferRelay offer_relay, int64_t room_wait_ms,
                                 int64_t fatal_wait_ms)
    : store_(std::move(store)),
      offer_relay_(std::move(offer_relay)),
      room_wait_ms_(room_wait_ms),
      fatal_wait_ms_(fatal_wait_ms),
      ring_(std::make_unique<Ring>()) {}

ZoCLogLineQueue::~ZoCLogLineQueue() = default;

uint64_t ZoCLogLineQueue::Accepted() {
  std::lock_guard<ZoCMutex> guard(lock_);
  return accepted_;
}

uint64_t ZoCLogLineQueue::Stored() {
  std::lock_guard<ZoCMutex> guard(lock_);
  return stored_;
}

void ZoCLogLineQueue::NotifyChangedLocked() {
  if (change_waiters_ > 0) changed_.notify_all();
}

bool ZoCLogLineQueue::TakeRoleLocked(bool on_relay_thread) {
  if (role_ == Role::kIdle) {
    role_ = Role::kActive;
    return true;
  }
  if (role_ == Role::kRelayWanted &&
      (on_relay_thread || !relay_running_.load(std::memory_order_acquire))) {
    role_ = Role::kRelayTaken;
    return true;
  }
  return false;
}

void ZoCLogLineQueue::Combine(uint64_t through, bool on_relay_thread) {
  std::unique_lock<ZoCMutex> lock(lock_);
  // Taken over from a holder that is still storing: it steps back after its
  // current batch.
  ++change_waiters_;
  changed_.wait(lock, [this] { return role_ != Role::kRelayTaken; });
  --change_waiters_;
  uint64_t stored_here = 0;
  for (;;) {
    if (role_ == Role::kRelayTaken) {
      role_ = Role::kActive;
      NotifyChangedLocked();
      return;
    }
    Line batch[kBatch];
    size_t count = 0;
    uint64_t end = ring_->Head();
    const uint64_t tail = ring_->Tail();
    while (count < kBatch && end != tail) batch[count++] = ring_->Read(&end);
    const Drops drops = drops_;
    drops_ = Drops();
    if (count == 0 && drops.count == 0) {
      role_ = Role::kIdle;
      NotifyChangedLocked();
      return;
    }
    lock.unlock();
    store_(batch, count, drops);
    lock.lock();
    ring_->DropUpTo(end);
    stored_ += count;
    stored_here += count;
    if (role_ == Role::kActive && !on_relay_thread && stored_here >= kShare && stored_ >= through) {
      role_ = Role::kRelayWanted;
      if (offer_relay_) offer_relay_();
    }
    if (room_waiters_ > 0 && count > 0) room_.notify_all();
    NotifyChangedLocked();
  }
}

bool ZoCLogLineQueue::Accept(const char* text, uint32_t length, bool fatal,
                             bool on_relay_thread) {
  if (text == nullptr || length == 0) return false;
  std::unique_lock<ZoCMutex> lock(lock_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(room_wait_ms_);
  while (!ring_->Fits(length)) {
    if (TakeRoleLocked(on_relay_thread)) {
      lock.unlock();
      Combine(0, on_relay_thread);
      lock.lock();
      continue;
    }
    bool timed_out = on_relay_thread || !Ring::EverFits(length);
    if (!timed_out) {
      ++room_waiters_;
      timed_out = room_.wait_until(lock, deadline) == std::cv_status::timeout;
      --room_waiters_;
    }
    if (timed_out && !ring_->Fits(length)) {
      const int64_t now = static_cast<int64_t>(zof_getutctick());
      if (drops_.count++ == 0) drops_.first_ms = now;
      drops_.last_ms = now;
      return false;
    }
  }
  ring_->Push(text, length, fatal);
  const uint64_t number = ++accepted_;
  bool combine = TakeRoleLocked(on_relay_thread);
  if (fatal && !combine) combine = WaitStoredLocked(lock, number, on_relay_thread);
  lock.unlock();
  if (combine) Combine(fatal ? number : 0, on_relay_thread);
  return true;
}

bool ZoCLogLineQueue::WaitStoredLocked(std::unique_lock<ZoCMutex>& lock, uint64_t number,
                                       bool on_relay_thread) {
  // The relay thread may hold the role itself.
  if (on_relay_thread) return false;
  const auto stored_by =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(fatal_wait_ms_);
  bool taken = false;
  ++change_waiters_;
  while (stored_ < number && !(taken = TakeRoleLocked(false)) &&
         changed_.wait_until(lock, stored_by) == std::cv_status::no_timeout) {
  }
  --change_waiters_;
  return taken;
}

void ZoCLogLineQueue::StoreAccepted(bool on_relay_thread) {
  std::unique_lock<ZoCMutex> lock(lock_);
  const uint64_t number = accepted_;
  const bool combine = WaitStoredLocked(lock, number, on_relay_thread);
  lock.unlock();
  if (combine) Combine(number, false);
}

void ZoCLogLineQueue::TakeOfferedRole() {
  {
    std::lock_guard<ZoCMutex> guard(lock_);
    // An idle role stays with the callers, who store their own lines at once.
    if (role_ != Role::kRelayWanted || !TakeRoleLocked(true)) return;
  }
  Combine(0, true);
}

void ZoCLogLineQueue::StoreAll() {
  {
    std::unique_lock<ZoCMutex> lock(lock_);
    ++change_waiters_;
    changed_.wait(lock, [this] { return role_ == Role::kIdle; });
    --change_waiters_;
    role_ = Role::kActive;
  }
  Combine(UINT64_MAX, false);
}

}  // namespace zomirel
