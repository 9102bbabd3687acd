// For tests: the system calls of a real UDP channel with every datagram it
// sends kept instead of put on the network, so a test sees the exact bytes
// the channel would send, synchronously and without a peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "platform/SocketSystem.h"
#include "qumo/src/Transport/QumoUDPChannel.h"

namespace zomirel::test {

class RecordingSocketSystem : public platform::SocketSystem {
 public:
  ssize_t SendTo(int /*fd*/, const void* data, size_t length, int /*flags*/, const sockaddr* /*to*/,
                 socklen_t /*to_length*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(static_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  ssize_t Send(int fd, const void* data, size_t length, int flags) override {
    return SendTo(fd, data, length, flags, nullptr, 0);
  }

  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// An opened channel on `looper` whose default destination is a loopback port
// nobody reads; what it sends lands in `system`.
inline std::shared_ptr<QumoUDPChannel> MakeRecordingChannel(
    const std::shared_ptr<IOLooper>& looper, const std::shared_ptr<RecordingSocketSystem>& system) {
  auto channel = std::make_shared<QumoUDPChannel>(looper, true, system);
  sockaddr_storage to = {};
  auto& in = reinterpret_cast<sockaddr_in&>(to);
  in.sin_family = AF_INET;
  in.sin_port = htons(9);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  channel->SetDefaultToAddr(to);
  channel->Start();
  return channel;
}

}  // namespace zomirel::test
