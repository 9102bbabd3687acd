/*
 * Passes each call on to one shared core socket and adds no state or locking of its own, so
 * results and thread rules are those of the core socket.
 */
#include "basic/socket/AsynSocket.h"

#include "basic/socket/asyn_socket_base.h"

namespace zomirel {

// The core socket must not be null: the methods use it unchecked.
AsynSocket::AsynSocket(int32_t type, std::shared_ptr<AsynBaseSocket> base)
    : IAsynSocket(type), base_(std::move(base)) {}

// Does not call Close; the core socket lives on while others share it.
AsynSocket::~AsynSocket() = default;

bool AsynSocket::Connected() { return base_->Connected(); }

void AsynSocket::SetListener(std::weak_ptr<IAsynSocketListener> listener) {
  base_->SetListener(std::move(listener));
}

int AsynSocket::GetFd() { return static_cast<int>(base_->GetFd()); }

bool AsynSocket::Connect(const std::string& host, uint16_t port, int timeout_ms) {
  return base_->Connect(host, port, timeout_ms);
}

int64_t AsynSocket::SendData(const uint8_t* data, size_t length,
                             const sockaddr_storage* destination) {
  return base_->SendData(data, length, destination);
}

bool AsynSocket::Close() { return base_->Close(); }

}  // namespace zomirel
