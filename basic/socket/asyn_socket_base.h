// The core asynchronous socket: a non-blocking TCP or UDP descriptor driven by
// the events of an I/O looper. Its events, its connect time-out and its flag
// changes run on the looper thread; Connect, SendData and Close may be called
// from other threads, and owners serialise Connect and Close with each other.
// Always owned through a shared reference.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/socket/IAsynSocketListener.h"
#include "basic/thread/ZoCIOEventDispatcher.h"
#include "platform/SocketSystem.h"

namespace zomirel {

class IOLooper;

class AsynBaseSocket : public ZoCIOEventDispatcher,
                       public std::enable_shared_from_this<AsynBaseSocket> {
 public:
  static constexpr size_t kReadBufferSize = 65536;
  static constexpr int32_t kRecvBufferSize = 1048576;
  static constexpr int32_t kSendBufferSize = 524288;

  enum State : int32_t {
    kStateIdle = 1,
    kStateConnecting = 2,
    kStateConnected = 3,
  };

  // Makes the descriptor at once. Without a live looper the socket starts
  // one of its own, "AsynBaseSocketThread", and stops it when destroyed.
  AsynBaseSocket(uint32_t type, uint32_t family, std::weak_ptr<IOLooper> looper,
                 std::shared_ptr<platform::SocketSystem> system = nullptr);
  ~AsynBaseSocket() override;

  // False when the host does not give an address: a TCP host that does not
  // resolve, a UDP host that is not a numeric address.
  bool Connect(const std::string& host, uint16_t port, int timeout_ms);
  // Bytes sent, or a negative code (see IAsynSocket.h).
  int64_t SendData(const uint8_t* data, size_t length, const sockaddr_storage* destination);
  // To a numeric address in the socket's current family.
  int64_t SendTo(const uint8_t* data, size_t length, const std::string& host, uint16_t port);
  // Bytes received, or a negative code; a UDP sender goes to `from`, or to
  // the last-source storage without one.
  int64_t RecvData(uint8_t* buffer, size_t length, sockaddr_storage* from);
  // True when the descriptor was closed cleanly or there was none. A socket
  // registered with a running looper leaves it and closes on its thread;
  // called from another thread, the answer is true once that is under way
  // (a failed close is logged there).
  bool Close();

  void SetListener(std::weak_ptr<IAsynSocketListener> listener);
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  uint32_t GetType() const { return type_; }
  int32_t GetState() const { return state_.load(std::memory_order_acquire); }
  uint32_t GetFamily() const { return family_.load(std::memory_order_acquire); }
  int32_t GetLastError();
  std::string GetLastErrorString();

  // The peer set by Connect.
  std::string RemoteHost();
  uint16_t RemotePort();
  // The descriptor's own address; empty or 0 (and logged) on failure.
  std::string LocalHost();
  uint16_t LocalPort();

  // The system's current sizes (stored); -1 when it cannot tell.
  int64_t GetSendBufferSize();
  int64_t GetRecvBufferSize();
  // 0 when the system cannot tell.
  int64_t GetPendingSendBytes();
  int64_t GetReadableBytes();
  bool GetSocketError(uint32_t* error);

  // Looper thread.
  void HandleReadEvent() override;
  void HandleWriteEvent() override;
  void HandleError(int32_t error) override;
  void HandleEof() override;
  int64_t GetFd() override { return fd_.load(std::memory_order_acquire); }

 private:
  bool NewSocket(uint32_t family);
  bool MakeNonblocking();
  bool CloseSocket();
  // Clears the stored descriptor and closes it; with `registered`, leaving
  // the looper and closing run as one task on the looper thread.
  bool ReleaseDescriptor(bool registered);
  std::vector<platform::ResolvedAddress> GetAddrInfo(const std::string& host, uint16_t port);
  bool ParseNumericHost(const std::string& host, uint16_t port, sockaddr_storage* out);
  socklen_t AddressLengthForFamily() const;
  int64_t MapError(int err);
  // Adds the socket to its looper, once per descriptor.
  void Register();
  void CancelTimeoutTask();
  void OnConnectTimeout();
  void DoOnConnect();
  // Changes the event flags on the looper thread, unless the descriptor was
  // replaced before the change got there.
  void ChangeFlagsOnLooper(uint32_t add, uint32_t remove);
  const char* TypeName() const { return type_ == 0 ? "TCP" : "UDP"; }

  std::shared_ptr<IAsynSocketListener> CurrentListener();
  void NotifyConnect(int fd, bool success);
  void NotifySendEvent(int fd);
  void NotifyRecv(int fd, const uint8_t* data, int64_t length, const sockaddr_storage* from);
  void NotifyClose(int fd, int code);

  std::shared_ptr<platform::SocketSystem> system_;
  std::atomic<bool> connected_{false};
  const uint32_t type_;
  std::atomic<int> io_flags_{0};
  int64_t recv_buffer_size_ = kRecvBufferSize;
  int64_t send_buffer_size_ = kSendBufferSize;
  std::atomic<int> fd_{-1};
  sockaddr_storage peer_ = {};
  sockaddr_storage last_source_ = {};
  std::unique_ptr<uint8_t[]> read_buffer_;
  std::weak_ptr<IOLooper> looper_;
  std::shared_ptr<IOLooper> own_looper_;
  std::mutex listener_mutex_;
  std::weak_ptr<IAsynSocketListener> listener_;
  std::atomic<bool> registered_{false};
  std::atomic<int32_t> state_{kStateIdle};
  std::atomic<int32_t> timeout_task_{0};
  std::atomic<uint32_t> family_;
  // Counts descriptors made, so that a flag change meant for a closed one
  // does not reach a new one under the same number.
  std::atomic<uint32_t> generation_{0};
};

}  // namespace zomirel
