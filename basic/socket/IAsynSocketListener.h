// What the owner of an asynchronous socket hears from it. Every call comes on
// the socket's looper thread, except OnConnect of a UDP Connect, which comes
// on the caller's thread before Connect returns. `socketId` is the socket's
// descriptor (the one it had before it closed, for OnClose).
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace zomirel {

class IAsynSocketListener {
 public:
  virtual ~IAsynSocketListener() = default;

  virtual void OnConnect(int socketId, bool success) = 0;
  // A TCP socket can take data again.
  virtual void OnSendEvent(int socketId) = 0;
  // One UDP datagram, or a piece of the TCP stream of at most 65536 bytes.
  // `data` is valid only during the call. `from` holds the sender of a
  // datagram and is all zero for TCP.
  virtual void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                          const sockaddr_storage* from) = 0;
  // -3 after an error or end-of-file event, -4 when the peer closed.
  virtual void OnClose(int socketId, int errCode) = 0;
};

}  // namespace zomirel
