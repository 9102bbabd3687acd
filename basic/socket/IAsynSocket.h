// The asynchronous socket as its owners hold it. Nothing is queued: a send
// goes to the system at once or fails with a code, and a TCP owner sends
// again after OnSendEvent.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "basic/socket/IAsynSocketListener.h"

namespace zomirel {

class IOLooper;

namespace platform {
class SocketSystem;
}

enum : int32_t {
  kAsynSocketTCP = 0,
  kAsynSocketUDP = 1,
};

// Results of sends and receives; 0 or more is a byte count.
enum : int64_t {
  kAsynSocketInterrupted = -1,
  kAsynSocketWouldBlock = -2,  // also: not connected
  kAsynSocketError = -3,
  kAsynSocketReset = -4,
};

class IAsynSocket {
 public:
  explicit IAsynSocket(int32_t type) : type_(type) {}
  virtual ~IAsynSocket() = default;
  IAsynSocket(const IAsynSocket&) = delete;
  IAsynSocket& operator=(const IAsynSocket&) = delete;

  virtual int32_t GetType() { return type_; }
  // The calling thread's current system error number, and its text.
  virtual int32_t GetLastError();
  virtual std::string GetLastErrorString();
  virtual bool Connected() = 0;
  virtual void SetListener(std::weak_ptr<IAsynSocketListener> listener) = 0;
  // -1 when closed.
  virtual int GetFd() = 0;
  // Starts connecting; a time-out of 0 or less means none.
  virtual bool Connect(const std::string& host, uint16_t port, int timeout_ms) = 0;
  // To `destination`, or without one to the connected peer.
  virtual int64_t SendData(const uint8_t* data, size_t length,
                           const sockaddr_storage* destination) = 0;
  virtual bool Close() = 0;

 protected:
  int32_t type_;
};

// A socket of `type` (kAsynSocketTCP, kAsynSocketUDP) and address family
// (AF_INET, AF_INET6) whose events run on `looper`; without a live looper the
// socket runs one of its own. `bypass_proxy` keeps the socket off a
// process-wide proxy. `system` replaces the real system calls (tests).
std::shared_ptr<IAsynSocket> CreateAsynSocket(int32_t type, uint8_t family,
                                              std::weak_ptr<IOLooper> looper, bool bypass_proxy,
                                              std::shared_ptr<platform::SocketSystem> system = nullptr);

}  // namespace zomirel
