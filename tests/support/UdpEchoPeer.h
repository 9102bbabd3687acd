// A UDP echo server on 127.0.0.1 for tests of probes and datagram sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zomirel::test {

class UdpEchoPeer {
 public:
  // Called on the peer's thread for every datagram; true sends it back
  // unchanged. Without a filter everything is echoed.
  using Filter = std::function<bool(const std::string& datagram)>;

  explicit UdpEchoPeer(Filter filter = nullptr);
  // Stops and joins the thread.
  ~UdpEchoPeer();
  UdpEchoPeer(const UdpEchoPeer&) = delete;
  UdpEchoPeer& operator=(const UdpEchoPeer&) = delete;

  // False when the socket could not be set up.
  bool ok() const { return fd_ >= 0; }
  // 127.0.0.1 in network byte order and the bound port in host order.
  uint32_t address() const;
  uint16_t port() const { return port_; }
  // Every datagram received so far, in arrival order.
  std::vector<std::string> Received() const;

 private:
  void Run();

  Filter filter_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace zomirel::test
