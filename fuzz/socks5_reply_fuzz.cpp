// A SOCKS5 proxy, or anyone who takes its place, answers the method choice,
// the authentication and the CONNECT or UDP ASSOCIATE request, and relays
// datagrams with their SOCKS5 header. Every answer runs through the real
// sockets on a real looper; only the system calls are replaced, by local
// socket pairs that keep message boundaries, so nothing leaves the process.
//
// Input: one byte (bit 0: UDP association rather than a TCP connection;
// bit 1: with user name and password), then records of one kind byte
// (bit 0: a datagram from the relay, else a message on the proxy
// connection), two bytes of big-endian length and the bytes. A datagram
// starts with the four address bytes and two port bytes it comes from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basic/socket/asyn_socks5_socket.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "platform/SocketSystem.h"

namespace {

using namespace zomirel;

constexpr auto kWaitLimit = std::chrono::seconds(5);

void Check(bool condition) {
  if (!condition) std::abort();
}

// Stream sockets become sequenced-packet pairs and datagram sockets datagram
// pairs; the far ends are the proxy's and the relay's.
class PairSystem final : public platform::SocketSystem {
 public:
  ~PairSystem() override {
    for (int fd : far_ends_) close(fd);
  }
  int OpenSocket(int /*family*/, int type) override {
    int pair[2];
    const int kind = type == SOCK_STREAM ? SOCK_SEQPACKET : SOCK_DGRAM;
    if (socketpair(AF_UNIX, kind | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    far_ends_.push_back(pair[1]);
    if (type == SOCK_STREAM) {
      proxy_ = pair[1];
      stream_ = pair[0];
    } else {
      relay_ = pair[1];
      datagram_ = pair[0];
    }
    changed_.notify_all();
    return pair[0];
  }
  int Resolve(const std::string&, uint16_t port, std::vector<platform::ResolvedAddress>* out,
              std::string*) override {
    platform::ResolvedAddress address;
    address.family = AF_INET;
    Loopback(port, &address.address);
    address.length = sizeof(sockaddr_in);
    out->push_back(address);
    return 0;
  }
  int Connect(int, const sockaddr*, socklen_t) override { return 0; }
  int Bind(int, const sockaddr*, socklen_t) override { return 0; }
  int SetOption(int, int, int, const void*, socklen_t) override { return 0; }
  int GetLocalName(int, sockaddr* address, socklen_t* length) override {
    sockaddr_storage local = {};
    Loopback(40000, &local);
    std::memcpy(address, &local, std::min<size_t>(*length, sizeof(sockaddr_in)));
    *length = sizeof(sockaddr_in);
    return 0;
  }
  ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr*,
                 socklen_t) override {
    return SocketSystem::Send(fd, data, length, flags);
  }
  ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                   socklen_t* from_length) override {
    const ssize_t n = SocketSystem::Recv(fd, buffer, length, flags);
    if (n >= 0 && from != nullptr && from_length != nullptr) {
      sockaddr_storage sender = {};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!senders_.empty()) {
          sender = senders_.front();
          senders_.pop_front();
        }
      }
      std::memcpy(from, &sender, std::min<size_t>(*from_length, sizeof(sockaddr_in)));
      *from_length = sizeof(sockaddr_in);
    }
    return n;
  }

  // The proxy's end once the socket to it exists, or -1 after the limit.
  int WaitForProxy() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWaitLimit, [this] { return proxy_ >= 0; });
    return proxy_;
  }
  int stream() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
  }
  int datagram() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagram_;
  }
  int relay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relay_;
  }
  void QueueSender(const uint8_t* address_and_port) {
    sockaddr_storage sender = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sender);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, address_and_port, 4);
    std::memcpy(&v4->sin_port, address_and_port + 4, 2);
    std::lock_guard<std::mutex> lock(mutex_);
    senders_.push_back(sender);
  }

 private:
  static void Loopback(uint16_t port, sockaddr_storage* out) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> far_ends_;
  std::deque<sockaddr_storage> senders_;
  int proxy_ = -1;
  int stream_ = -1;
  int relay_ = -1;
  int datagram_ = -1;
};

class Owner final : public IAsynSocketListener {
 public:
  void OnConnect(int, bool) override {}
  void OnSendEvent(int) override {}
  void OnRecvData(int, const uint8_t* data, int64_t length, const sockaddr_storage*) override {
    Check(length >= 0);
    // Every byte handed on must be readable.
    volatile uint8_t sum = 0;
    for (int64_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  }
  void OnClose(int, int) override {}
};

// Waits until the looper has run everything posted before this call.
void Sync(IOLooper& looper) {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ran = std::make_shared<bool>(false);
  looper.PostTask(ZOC_FROM_HERE, [done, ran] {
    std::lock_guard<std::mutex> lock(done->first);
    *ran = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->first);
  Check(done->second.wait_for(lock, kWaitLimit, [&] { return *ran; }));
}

// Until the socket has read everything sent to `fd`'s far end.
void WaitUntilRead(IOLooper& looper, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    int waiting = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) break;
    Check(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  Sync(looper);
}

// Reads off whatever the socket sent, so that its sends never block.
void Drain(int fd) {
  uint8_t scratch[2048];
  while (fd >= 0 && recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const bool udp = (data[0] & 1) != 0;
  const bool credentials = (data[0] & 2) != 0;
  // A looper per input, stopped before the input ends: none outlives the
  // run into the process's exit.
  auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
  Check(looper->Start());
  auto system = std::make_shared<PairSystem>();
  auto owner = std::make_shared<Owner>();
  auto socket = std::make_shared<AsynSocks5Socket>(
      udp ? kAsynSocketUDP : kAsynSocketTCP, AF_INET, looper, "127.0.0.1", 1080,
      credentials ? "user" : "", credentials ? "password" : "", system);
  socket->SetListener(owner);
  if (!socket->Connect("127.0.0.1", 9, 0)) {
    socket.reset();
    looper->Stop();
    return 0;
  }
  const int proxy = system->WaitForProxy();
  Check(proxy >= 0);
  // The method choice goes out once the connection stands.
  // libFuzzer's alarm for slow inputs interrupts the wait; that is no failure.
  pollfd wait_for_hello{proxy, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait_for_hello, 1, 5000);
  } while (ready < 0 && errno == EINTR);
  Check(ready == 1);

  size_t i = 1;
  while (i + 3 <= size) {
    const bool datagram = (data[i] & 1) != 0;
    size_t length = (size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    if (length > size - i) length = size - i;
    const uint8_t* bytes = data + i;
    i += length;
    Drain(proxy);
    if (!datagram) {
      if (length == 0) continue;
      send(proxy, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      WaitUntilRead(*looper, system->stream());
    } else if (udp && length >= 6 && system->relay() >= 0) {
      system->QueueSender(bytes);
      send(system->relay(), bytes + 6, length - 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      WaitUntilRead(*looper, system->datagram());
    }
  }
  socket->Close();
  Sync(*looper);
  socket.reset();
  Sync(*looper);
  Check(looper->Stop());
  return 0;
}
