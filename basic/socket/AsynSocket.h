// The plain asynchronous socket: forwards to one core socket.
#pragma once

#include <memory>

#include "basic/socket/IAsynSocket.h"

namespace zomirel {

// A declaration is enough here, because the header only holds a shared pointer to it.
class AsynBaseSocket;

class AsynSocket : public IAsynSocket {
 public:
  AsynSocket(int32_t type, std::shared_ptr<AsynBaseSocket> base);
  ~AsynSocket() override;

  bool Connected() override;
  void SetListener(std::weak_ptr<IAsynSocketListener> listener) override;
  int GetFd() override;
  bool Connect(const std::string& host, uint16_t port, int timeout_ms) override;
  int64_t SendData(const uint8_t* data, size_t length,
                   const sockaddr_storage* destination) override;
  bool Close() override;

  // Returns a reference to the member, so a caller that may outlive this object has to copy the
  // pointer.
  const std::shared_ptr<AsynBaseSocket>& base() const { return base_; }

 private:
  // Shared ownership: base() lets others keep the core socket alive.
  std::shared_ptr<AsynBaseSocket> base_;
};

}  // namespace zomirel
