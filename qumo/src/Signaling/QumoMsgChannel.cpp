/*
 * Numbers outgoing messages and passes incoming ones to a weakly held listener. Pushes and send
 * results go through RunOnLooper; there OnPush filters repeats, asks checkMsg for a decision,
 * delivers or holds the message and re-arms one check timer per command id and sender. Both a
 * delivery and that timer lead into deliverPending, which releases held messages that are next in
 * line or expired. The receive maps have no lock and rely on the looper, while the send numbers
 * and the listener each have a mutex.
 */
#include "qumo/src/Signaling/QumoMsgChannel.h"

#include <algorithm>
#include <utility>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

std::mt19937 SeededGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937(seed);
}

}  // namespace

QumoMsgChannel::QumoMsgChannel(std::weak_ptr<IOLooper> looper)
    : looper_(std::move(looper)), random_(SeededGenerator()) {}

QumoMsgChannel::~QumoMsgChannel() {
  // Nothing else runs on the receive side once the last reference is gone.
  if (auto looper = looper_.lock()) {
    for (const auto& [key, id] : check_tasks_) looper->CancelPeriodTask(id);
  }
}

void QumoMsgChannel::setListener(std::weak_ptr<QumoMsgChannelListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

std::shared_ptr<QumoMsgChannelListener> QumoMsgChannel::Listener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  // The mutex is released before the caller uses the result, so a callback may call setListener
  // without deadlock.
  return listener_.lock();
}

uint32_t QumoMsgChannel::NextSeq(uint32_t cmd_id) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  auto it = send_seqs_.find(cmd_id);
  if (it != send_seqs_.end()) return ++it->second;
  const uint32_t first = (random_() >> 1) & 0x7FFFFFFFu;
  send_seqs_.emplace(cmd_id, first);
  return first;
}

void QumoMsgChannel::RunOnLooper(const Location& location,
                                 std::function<void(QumoMsgChannel&)> work) {
  auto looper = looper_.lock();
  if (!looper) {
    ZOC_LOGE("msg recv: no looper, work dropped");
    return;
  }
  // The task holds the channel weakly, so queued work does not prolong its life. The channel must
  // be owned by a shared_ptr, otherwise this pointer is empty and the work is skipped.
  std::weak_ptr<QumoMsgChannel> weak = weak_from_this();
  looper->RunOrPostTask(location, [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void QumoMsgChannel::handleC2SSendCustomCmdMsgAck(uint32_t cmd_id, uint32_t seq, int32_t code,
                                                  const std::string& message) {
  RunOnLooper(ZOC_FROM_HERE, [cmd_id, seq, code, message](QumoMsgChannel& self) {
    if (auto listener = self.Listener()) {
      listener->onSendCustomCmdMsgResult(cmd_id, seq, code, message);
    }
  });
}

void QumoMsgChannel::handleS2CPushMsg(const MsgHead& head, const std::string& data) {
  RunOnLooper(ZOC_FROM_HERE,
              [head, data](QumoMsgChannel& self) { self.OnPush(head, data); });
}

void QumoMsgChannel::OnPush(const MsgHead& head, const std::string& data) {
  const SenderKey key{head.uint32_cmdid, head.uint64_tinyid};
  const uint32_t seq = head.uint32_msgseq;

  auto last = last_delivered_.find(key);
  if (last != last_delivered_.end()) {
    // Signed 64-bit arithmetic keeps a backward jump from wrapping: 699 after 1000 gives -301,
    // which clears, while 305 after 5 gives 300 and does not.
    const int64_t distance = static_cast<int64_t>(seq) - static_cast<int64_t>(last->second);
    if (distance >= static_cast<int64_t>(kWindow) + 1 ||
        distance <= -static_cast<int64_t>(kWindow) - 1) {
      ZOC_LOGW("msg recv: distance between two msgs is larger than %d. clear now!",
               static_cast<int>(kWindow));
      // The state of all senders goes, not just this key's. It must happen before the insert
      // below, so that the current message is remembered.
      held_.clear();
      last_delivered_.clear();
      received_.clear();
    }
  }

  std::set<uint32_t>& window = received_[key];
  if (!window.insert(seq).second) return;
  // The set is sorted, so the smallest number goes, not the earliest arrival.
  if (window.size() > kWindow) window.erase(window.begin());

  ZoSMsgItem item;
  item.cmd_id = head.uint32_cmdid;
  item.seq = seq;
  item.data = data;
  item.recv_time = zof_getutctick();
  item.tiny_id = head.uint64_tinyid;
  item.reliable = head.uint8_reliable != 0;
  item.ordered = head.uint8_ordered != 0;

  cancelCheckTask(key);
  switch (checkMsg(key, item, item.recv_time)) {
    case Decision::kDeliver:
      deliverMsg(key, std::move(item));
      deliverPending(key);
      break;
    case Decision::kHold:
      held_[key][seq] = std::move(item);
      break;
    case Decision::kDrop:
      break;
  }
  postNextCheckTask(key);
}

QumoMsgChannel::Decision QumoMsgChannel::checkMsg(const SenderKey& key, const ZoSMsgItem& item,
                                                  uint64_t now) const {
  if (!item.ordered) return Decision::kDeliver;
  auto last = last_delivered_.find(key);
  if (last == last_delivered_.end()) return Decision::kDeliver;
  if (item.seq == last->second + 1) return Decision::kDeliver;
  // Held messages end here when an unordered one overtakes them: with 5 delivered and 7 held, an
  // unordered 9 makes 7 too old.
  if (item.seq <= last->second) {
    ZOC_LOGW("msg recv: message seq is too old");
    return Decision::kDrop;
  }
  // Adding to recv_time instead of subtracting avoids an unsigned wrap if the clock was set back.
  // A fresh push has now equal to recv_time, so only a held message can expire.
  if (now >= item.recv_time + kExpireMs + 1) {
    ZOC_LOGW("msg recv: message is expired (> %u)", kExpireMs);
    return Decision::kDeliver;
  }
  return Decision::kHold;
}

void QumoMsgChannel::deliverMsg(const SenderKey& key, ZoSMsgItem item) {
  auto last = last_delivered_.find(key);
  if (item.ordered && last != last_delivered_.end()) {
    // checkMsg has already dropped ordered messages at or below the last number, so this does not
    // wrap: 7 after 5 gives 1.
    item.lost_count = item.seq - last->second - 1;
  }
  // Recorded before the callback, so that a push made from inside the listener is judged against
  // the new number. Unordered messages move it as well.
  last_delivered_[key] = item.seq;
  if (auto listener = Listener()) listener->onRecvCustomCmdMsg(item);
}

void QumoMsgChannel::deliverPending(const SenderKey& key) {
  // One message at a time, looked up afresh: the listener may feed the
  // channel again from inside its callback.
  for (;;) {
    auto held = held_.find(key);
    if (held == held_.end()) return;
    const uint64_t now = zof_getutctick();
    bool progressed = false;
    for (auto it = held->second.begin(); it != held->second.end(); ++it) {
      const Decision decision = checkMsg(key, it->second, now);
      if (decision == Decision::kHold) continue;
      ZoSMsgItem item = std::move(it->second);
      // Taken out before delivery, since the callback may change held_ and invalidate these
      // iterators.
      held->second.erase(it);
      if (held->second.empty()) held_.erase(held);
      if (decision == Decision::kDeliver) deliverMsg(key, std::move(item));
      progressed = true;
      break;
    }
    if (!progressed) return;
  }
}

void QumoMsgChannel::postNextCheckTask(const SenderKey& key) {
  auto held = held_.find(key);
  if (held == held_.end() || held->second.empty()) return;
  auto looper = looper_.lock();
  if (!looper) return;
  cancelCheckTask(key);
  // Counted from the lowest held sequence. Expiry starts at 5001 ms, so a check at 5050 ms runs
  // clearly past it.
  const uint64_t due = held->second.begin()->second.recv_time + kCheckDelayMs;
  const uint64_t now = zof_getutctick();
  // Bounded, in case the wall clock was set back since the message came.
  const int32_t delay_ms =
      due > now ? static_cast<int32_t>(std::min<uint64_t>(due - now, kCheckDelayMs)) : 0;
  std::weak_ptr<QumoMsgChannel> weak = weak_from_this();
  const int32_t id = looper->PostPeriodTask(
      ZOC_FROM_HERE, delay_ms,
      [weak, key] {
        auto self = weak.lock();
        if (!self) return;
        // The running task's own id is forgotten first, so that the re-arming below does not try
        // to cancel it.
        self->check_tasks_.erase(key);
        self->deliverPending(key);
        self->postNextCheckTask(key);
      },
      false);
  if (id > 0) check_tasks_[key] = id;
}

void QumoMsgChannel::cancelCheckTask(const SenderKey& key) {
  auto task = check_tasks_.find(key);
  if (task == check_tasks_.end()) return;
  if (auto looper = looper_.lock()) looper->CancelPeriodTask(task->second);
  check_tasks_.erase(task);
}

}  // namespace zomirel
