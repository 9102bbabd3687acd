/*
 * Turns each socket callback into a SocketEvent and appends it to one list under a mutex. The
 * thread name is taken inside the callback, so it names the thread that made the call. Readers
 * work on copies of the list, while waiters sleep on a condition variable that each append
 * signals. Nothing removes events, so counts cover the whole recording.
 */
#include "tests/support/RecordingSocketListener.h"

#include "platform/ThreadName.h"

namespace zomirel::test {

void RecordingSocketListener::OnConnect(int socketId, bool success) {
  Add({"connect", socketId, success ? 1 : 0, "", {}, platform::CurrentThreadName()});
}

void RecordingSocketListener::OnSendEvent(int socketId) {
  Add({"send", socketId, 0, "", {}, platform::CurrentThreadName()});
}

void RecordingSocketListener::OnRecvData(int socketId, const uint8_t* data, int64_t length,
                                         const sockaddr_storage* from) {
  SocketEvent event{"recv", socketId, 0, "", {}, platform::CurrentThreadName()};
  // The bytes are copied, so the event does not depend on the caller's buffer afterwards. A length
  // of 0 or less leaves the data empty, but the event is still recorded.
  if (length > 0) event.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  if (from != nullptr) event.from = *from;
  Add(std::move(event));
}

void RecordingSocketListener::OnClose(int socketId, int errCode) {
  Add({"close", socketId, errCode, "", {}, platform::CurrentThreadName()});
}

std::vector<SocketEvent> RecordingSocketListener::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<SocketEvent> RecordingSocketListener::Of(const std::string& kind) const {
  std::vector<SocketEvent> found;
  for (const SocketEvent& event : All()) {
    if (event.kind == kind) found.push_back(event);
  }
  return found;
}

std::string RecordingSocketListener::Kinds() const {
  std::string kinds;
  for (const SocketEvent& event : All()) kinds += (kinds.empty() ? "" : ",") + event.kind;
  return kinds;
}

std::string RecordingSocketListener::Received() const {
  std::string all;
  for (const SocketEvent& event : Of("recv")) all += event.data;
  return all;
}

// Events from before the call count too: with two "recv" already stored, n = 2 returns at once.
// The loop reads events_ directly because All() would lock the mutex this thread already holds.
bool RecordingSocketListener::WaitFor(const std::string& kind, size_t n,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    size_t count = 0;
    for (const SocketEvent& event : events_) count += event.kind == kind;
    return count >= n;
  });
}

bool RecordingSocketListener::WaitForBytes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    size_t bytes = 0;
    for (const SocketEvent& event : events_) bytes += event.kind == "recv" ? event.data.size() : 0;
    return bytes >= n;
  });
}

void RecordingSocketListener::Add(SocketEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
  // Waiters may want different kinds or byte counts, so all are woken and each tests its own
  // condition.
  cv_.notify_all();
}

}  // namespace zomirel::test
