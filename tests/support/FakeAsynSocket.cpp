/*
 * Plays the socket's side of a connection from state the test sets, with one mutex guarding
 * script, flags and records. Connect and SetConnected decide whether SendData reaches the script
 * at all, and Close drops the connection but keeps the records. Getters return copies, so a test
 * can inspect them while other threads go on calling.
 */
#include "tests/support/FakeAsynSocket.h"

#include <algorithm>
#include <utility>

namespace zomirel::test {

void FakeAsynSocket::SetConnectBehaviour(bool started, bool connected_at_once) {
  std::lock_guard<std::mutex> lock(mutex_);
  connect_started_ = started;
  connected_at_once_ = connected_at_once;
}

void FakeAsynSocket::SetConnected(bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = connected;
  // Losing the connection leaves the descriptor open; Close is what makes GetFd answer -1.
  if (connected) open_ = true;
}

void FakeAsynSocket::ScriptSends(std::vector<int64_t> results, int64_t fallback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces answers not yet used instead of adding to them.
  scripted_sends_.assign(results.begin(), results.end());
  send_fallback_ = fallback;
}

std::vector<FakeAsynSocket::ConnectCall> FakeAsynSocket::Connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

std::vector<uint8_t> FakeAsynSocket::Taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

int FakeAsynSocket::SendCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_calls_;
}

int FakeAsynSocket::CloseCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_calls_;
}

bool FakeAsynSocket::Connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void FakeAsynSocket::SetListener(std::weak_ptr<IAsynSocketListener> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

std::weak_ptr<IAsynSocketListener> FakeAsynSocket::listener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_;
}

int FakeAsynSocket::GetFd() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ ? kOpenFd : -1;
}

bool FakeAsynSocket::Connect(const std::string& host, uint16_t port, int timeout_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the outcome is decided, so refused attempts are listed too.
  connects_.push_back({host, port, timeout_ms});
  if (!connect_started_) return false;
  open_ = true;
  // By default this leaves the socket open but unconnected, until the test calls
  // SetConnected(true).
  connected_ = connected_at_once_;
  return true;
}

int64_t FakeAsynSocket::SendData(const uint8_t* data, size_t length,
                                 const sockaddr_storage* /*destination*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts sends that would block as well; those use up no scripted answer.
  ++send_calls_;
  // As the real socket: nothing goes out before the connection stands.
  if (!connected_) return kAsynSocketWouldBlock;
  int64_t result = send_fallback_;
  if (!scripted_sends_.empty()) {
    result = scripted_sends_.front();
    scripted_sends_.pop_front();
  }
  if (result < 0) return result;
  // An answer of 3 for 10 bytes takes the first 3; kTakeAll is cut to 10.
  const size_t taken = std::min<size_t>(length, static_cast<size_t>(result));
  taken_.insert(taken_.end(), data, data + taken);
  return static_cast<int64_t>(taken);
}

bool FakeAsynSocket::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++close_calls_;
  connected_ = false;
  open_ = false;
  return true;
}

}  // namespace zomirel::test
