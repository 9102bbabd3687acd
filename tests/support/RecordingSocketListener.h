// Records what an asynchronous socket tells its owner, in order, with the
// thread each call came on, and lets a test wait for it with a time limit.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "basic/socket/IAsynSocketListener.h"

namespace zomirel::test {

struct SocketEvent {
  std::string kind;  // "connect", "send", "recv", "close"
  int fd = -1;
  int value = 0;  // success for connect, code for close
  std::string data;
  sockaddr_storage from = {};
  std::string thread;
};

class RecordingSocketListener : public IAsynSocketListener {
 public:
  void OnConnect(int socketId, bool success) override;
  void OnSendEvent(int socketId) override;
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override;
  void OnClose(int socketId, int errCode) override;

  std::vector<SocketEvent> All() const;
  std::vector<SocketEvent> Of(const std::string& kind) const;
  // "connect,send,recv": the kinds in order.
  std::string Kinds() const;
  // Every received byte, in order.
  std::string Received() const;
  bool WaitFor(const std::string& kind, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void Add(SocketEvent event);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<SocketEvent> events_;
};

}  // namespace zomirel::test
