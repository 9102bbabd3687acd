// A scripted TCP socket for owners of an IAsynSocket: connects and sends
// answer what the test sets, and every call is recorded. It produces no
// events; the test calls the owner's listener itself.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "basic/socket/IAsynSocket.h"

namespace zomirel::test {

class FakeAsynSocket final : public IAsynSocket {
 public:
  // What SendData answers when nothing is scripted: every byte taken.
  static constexpr int64_t kTakeAll = INT64_MAX;

  FakeAsynSocket() : IAsynSocket(kAsynSocketTCP) {}

  // Connect answers `started`; with `connected_at_once` the socket reports
  // being connected right after a started connect.
  void SetConnectBehaviour(bool started, bool connected_at_once);
  void SetConnected(bool connected);
  // Answers of the next sends in order: a byte count (capped at the length
  // asked for) or a negative code. Afterwards `fallback` answers.
  void ScriptSends(std::vector<int64_t> results, int64_t fallback = kTakeAll);

  struct ConnectCall {
    std::string host;
    uint16_t port = 0;
    int timeout_ms = 0;
  };
  std::vector<ConnectCall> Connects() const;
  // Bytes taken by successful sends, in order, as one stream.
  std::vector<uint8_t> Taken() const;
  int SendCalls() const;
  int CloseCalls() const;

  bool Connected() override;
  void SetListener(std::weak_ptr<IAsynSocketListener> listener) override;
  int GetFd() override;
  bool Connect(const std::string& host, uint16_t port, int timeout_ms) override;
  int64_t SendData(const uint8_t* data, size_t length, const sockaddr_storage* destination) override;
  bool Close() override;

  std::weak_ptr<IAsynSocketListener> listener() const;

 private:
  static constexpr int kOpenFd = 1000;

  mutable std::mutex mutex_;
  bool connect_started_ = true;
  bool connected_at_once_ = false;
  bool connected_ = false;
  bool open_ = false;
  std::deque<int64_t> scripted_sends_;
  int64_t send_fallback_ = kTakeAll;
  std::vector<ConnectCall> connects_;
  std::vector<uint8_t> taken_;
  int send_calls_ = 0;
  int close_calls_ = 0;
  std::weak_ptr<IAsynSocketListener> listener_;
};

}  // namespace zomirel::test
