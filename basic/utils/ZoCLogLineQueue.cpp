#include "basic/utils/ZoCLogLineQueue.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

// Records of a 4-byte head (the length, the top bit set for a fatal line)
// and the line, each starting at a multiple of 4; one that would run past
// the end starts over at 0 behind a skip mark. Pushes (under the queue's
// lock) only ever write past the tail and publish a record by moving the
// tail; the holder reads records up to the tail it saw without the lock and
// hands their room back by moving the head, so it never waits for callers.
class ZoCLogLineQueue::Ring {
 public:
  // The storage is zeroed here, on the thread that builds the queue (the
  // appender's open), so that no log call pays for a page's first touch.
  explicit Ring(uint64_t bytes) : size_(bytes & ~uint64_t{3}), bytes_(new uint8_t[size_]()) {}

  bool Fits(uint64_t length) const {
    const uint64_t need = RecordSize(length);
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    return tail - head_.load(std::memory_order_acquire) + Padding(tail, need) + need <= size_;
  }
  // The caller checked Fits.
  void Push(const char* text, uint32_t length, bool fatal) {
    const uint64_t need = RecordSize(length);
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t padding = Padding(tail, need);
    if (padding > 0) {
      StoreHead(tail % size_, kSkipMark);
      tail += padding;
    }
    const uint64_t at = tail % size_;
    StoreHead(at, length | (fatal ? kFatalBit : 0));
    memcpy(bytes_.get() + at + kRecordHead, text, length);
    tail_.store(tail + need, std::memory_order_release);
  }
  // Written only by the holder; others read it with acquire.
  uint64_t Head(std::memory_order order = std::memory_order_relaxed) const {
    return head_.load(order);
  }
  // Every record before it is whole.
  uint64_t Tail() const { return tail_.load(std::memory_order_acquire); }
  // The record at `*at` (from head up to tail); moves `*at` past it.
  Line Read(uint64_t* at) const {
    uint32_t head = LoadHead(*at % size_);
    if (head == kSkipMark) {
      *at += size_ - *at % size_;
      head = LoadHead(0);
    }
    Line line;
    line.text = reinterpret_cast<const char*>(bytes_.get() + *at % size_ + kRecordHead);
    line.length = head & ~kFatalBit;
    line.fatal = (head & kFatalBit) != 0;
    *at += RecordSize(line.length);
    return line;
  }
  // The holder is done with the records before `at`.
  void DropUpTo(uint64_t at) { head_.store(at, std::memory_order_release); }

 private:
  static constexpr uint64_t kRecordHead = 4;
  static constexpr uint32_t kSkipMark = 0xFFFFFFFFu;
  static constexpr uint32_t kFatalBit = 0x80000000u;

  static uint64_t RecordSize(uint64_t length) { return (kRecordHead + length + 3) & ~uint64_t{3}; }
  uint64_t Padding(uint64_t tail, uint64_t need) const {
    const uint64_t at = tail % size_;
    return at + need > size_ ? size_ - at : 0;
  }
  void StoreHead(uint64_t at, uint32_t head) { memcpy(bytes_.get() + at, &head, sizeof(head)); }
  uint32_t LoadHead(uint64_t at) const {
    uint32_t head = 0;
    memcpy(&head, bytes_.get() + at, sizeof(head));
    return head;
  }

  const uint64_t size_;
  const std::unique_ptr<uint8_t[]> bytes_;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
};

ZoCLogLineQueue::ZoCLogLineQueue(Store store, WakeRelay wake_relay, int64_t fatal_wait_ms, uint64_t bytes,
                                 uint64_t wake_bytes)
    : store_(std::move(store)),
      wake_relay_(std::move(wake_relay)),
      fatal_wait_ms_(fatal_wait_ms),
      wake_bytes_(wake_bytes),
      ring_(std::make_unique<Ring>(bytes)) {}

ZoCLogLineQueue::~ZoCLogLineQueue() = default;

uint64_t ZoCLogLineQueue::Accepted() {
  std::lock_guard<ZoCMutex> guard(lock_);
  return accepted_;
}

uint64_t ZoCLogLineQueue::Stored() { return stored_.load(); }

uint64_t ZoCLogLineQueue::QueuedBytes() const {
  const uint64_t head = ring_->Head(std::memory_order_acquire);
  return ring_->Tail() - head;
}

void ZoCLogLineQueue::NotifyChangedLocked() {
  if (change_waiters_.load() > 0) changed_.notify_all();
}

void ZoCLogLineQueue::NotifyChanged() {
  // Waiters count themselves in under the lock before they look at stored_,
  // and stored_ was raised before this looks at them: either a waiter sees
  // the new count or it is counted here and woken under the lock.
  if (change_waiters_.load() == 0) return;
  std::lock_guard<ZoCMutex> guard(lock_);
  changed_.notify_all();
}

bool ZoCLogLineQueue::TakeRoleLocked() {
  if (role_ != Role::kIdle) return false;
  role_ = Role::kActive;
  return true;
}

void ZoCLogLineQueue::Combine(bool on_relay_thread) {
  uint64_t stored_here = 0;
  // A pass stores what was queued when it began. Chasing each line that
  // comes meanwhile would store them one by one, each with a flush of its
  // own; they wait for the next pass instead, unless they are many, someone
  // waits for them, or nobody else would store them.
  uint64_t pass_end = ring_->Tail();
  for (;;) {
    Drops drops;
    if (drops_pending_.load(std::memory_order_acquire)) {
      std::lock_guard<ZoCMutex> guard(lock_);
      drops = drops_;
      drops_ = Drops();
      drops_pending_.store(false, std::memory_order_relaxed);
    }
    const uint64_t head = ring_->Head();
    if (head == pass_end && drops.count == 0) {
      bool wake = false;
      {
        // Decided under the lock that calls push under, so that no line is
        // left behind unseen by a holder that goes idle.
        std::lock_guard<ZoCMutex> guard(lock_);
        const uint64_t tail = ring_->Tail();
        const bool left = tail != head;
        const bool nobody_else = !on_relay_thread && !relay_running_.load(std::memory_order_acquire);
        if (drops_.count != 0 ||
            (left && (tail - head >= wake_bytes_ || change_waiters_.load() > 0 || nobody_else))) {
          pass_end = tail;
          continue;
        }
        role_ = Role::kIdle;
        relay_woken_ = false;
        if (on_relay_thread) {
          // Lines left for the next pass bring the relay back on its own.
          relay_polling_ = stored_here > 0 || left;
        } else if (left) {
          // Their calls saw a holder and did not ask for the relay.
          relay_woken_ = true;
          wake = true;
        }
        NotifyChangedLocked();
      }
      if (wake && wake_relay_) wake_relay_();
      return;
    }
    // Without the lock: calls only write past the tail, and the room read
    // here becomes theirs again only once the head moves past it.
    Line batch[kBatch];
    size_t count = 0;
    uint64_t end = head;
    while (count < kBatch && end != pass_end) batch[count++] = ring_->Read(&end);
    store_(batch, count, drops);
    ring_->DropUpTo(end);
    stored_.fetch_add(count);
    stored_here += count;
    NotifyChanged();
  }
}

bool ZoCLogLineQueue::Accept(const char* text, uint32_t length, bool fatal, bool on_relay_thread) {
  if (text == nullptr || length == 0) return false;
  std::unique_lock<ZoCMutex> lock(lock_);
  const bool relay = relay_running_.load(std::memory_order_acquire);
  // Without a relay thread nobody else would store: the caller does.
  while (!ring_->Fits(length) && (!relay || on_relay_thread) && TakeRoleLocked()) {
    lock.unlock();
    Combine(on_relay_thread);
    lock.lock();
  }
  if (!ring_->Fits(length)) {
    const int64_t now = static_cast<int64_t>(zof_getutctick());
    if (drops_.count++ == 0) drops_.first_ms = now;
    drops_.last_ms = now;
    drops_pending_.store(true, std::memory_order_release);
    return false;
  }
  ring_->Push(text, length, fatal);
  const uint64_t number = ++accepted_;
  bool combine = false;
  bool wake = false;
  if (!relay || on_relay_thread) {
    combine = TakeRoleLocked();
  } else if (!relay_woken_ && role_ == Role::kIdle &&
             (!relay_polling_ || fatal || ring_->Tail() - ring_->Head() >= wake_bytes_)) {
    // One wake-up per pass: a relay that is storing sees this line anyway,
    // and a polling one comes soon.
    relay_woken_ = true;
    wake = true;
  }
  if (wake || (fatal && !combine)) {
    lock.unlock();
    if (wake && wake_relay_) wake_relay_();
    lock.lock();
  }
  if (fatal && !combine) combine = WaitStoredLocked(lock, number, on_relay_thread);
  lock.unlock();
  if (combine) Combine(on_relay_thread);
  return true;
}

bool ZoCLogLineQueue::WaitStoredLocked(std::unique_lock<ZoCMutex>& lock, uint64_t number, bool on_relay_thread) {
  // The relay thread stores what it waits for itself.
  if (on_relay_thread) return stored_.load() < number && TakeRoleLocked();
  const auto stored_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(fatal_wait_ms_);
  bool taken = false;
  ++change_waiters_;
  while (stored_.load() < number && !(taken = TakeRoleLocked()) &&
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
  if (combine) Combine(on_relay_thread);
}

bool ZoCLogLineQueue::ServeAsRelay() {
  {
    std::lock_guard<ZoCMutex> guard(lock_);
    if (!TakeRoleLocked()) return relay_polling_;
  }
  Combine(true);
  std::lock_guard<ZoCMutex> guard(lock_);
  return relay_polling_;
}

void ZoCLogLineQueue::StoreAll() {
  {
    std::unique_lock<ZoCMutex> lock(lock_);
    ++change_waiters_;
    changed_.wait(lock, [this] { return role_ == Role::kIdle; });
    --change_waiters_;
    role_ = Role::kActive;
  }
  Combine(false);
}

}  // namespace zomirel
