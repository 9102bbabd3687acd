/*
 * Turns a channel's callbacks into records that a test copies out or waits for. The three receive
 * callbacks each build a Delivery and hand it to Add, while status reports go to a list of their
 * own. One mutex guards both lists, and one condition variable tells waiters that either has
 * grown.
 */
#include "tests/service/ChannelRecorder.h"

namespace zomirel::test {
namespace {

// Copies the payload, so a record does not depend on what later happens to the channel's buffer.
std::string Bytes(const ZoCopyOnWriteBuffer& buffer) {
  if (buffer.empty()) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}

}  // namespace

void ChannelRecorder::OnStatus(uint32_t status, uint32_t reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.emplace_back(status, reason);
  }
  // Notified after the lock is released, so a woken waiter need not block on it again. All are
  // woken because waiters for statuses and for deliveries share cv_.
  cv_.notify_all();
}

void ChannelRecorder::OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                               uint64_t receive_ms) {
  Add(Delivery{Call::kPb, Bytes(frame), from, 0, 0, receive_ms});
}

void ChannelRecorder::OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from,
                                uint64_t tiny_id, uint32_t stream_type, uint64_t receive_ms) {
  Add(Delivery{Call::kUdt, Bytes(packet), from, tiny_id, stream_type, receive_ms});
}

void ChannelRecorder::OnRecv(const ZoCopyOnWriteBuffer& datagram, const sockaddr_storage& from,
                             uint64_t receive_ms) {
  Add(Delivery{Call::kOther, Bytes(datagram), from, 0, 0, receive_ms});
}

void ChannelRecorder::Add(Delivery delivery) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(std::move(delivery));
  }
  cv_.notify_all();
}

std::vector<std::pair<uint32_t, uint32_t>> ChannelRecorder::Statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::vector<ChannelRecorder::Delivery> ChannelRecorder::Deliveries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

// `count` is the total since construction, not the number of new arrivals. The predicate is tested
// before sleeping, so datagrams already recorded satisfy it at once.
bool ChannelRecorder::WaitForDeliveries(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
}

bool ChannelRecorder::WaitForStatuses(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return statuses_.size() >= count; });
}

}  // namespace zomirel::test
