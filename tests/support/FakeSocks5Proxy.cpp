/*
 * Acts as a SOCKS5 proxy on loopback for tests, with one thread that polls a TCP listener, a UDP
 * relay socket and the client connections. Each connection walks through greeting, optional
 * password check and request, and each step is recorded in its session. CONNECT streams are
 * recorded rather than forwarded, while UDP datagrams are relayed to and from loopback
 * destinations. Test threads read the records, wait for changes and inject bytes; mutex_ guards
 * what they share with the loop, and Notify wakes the waiters.
 */
#include "tests/support/FakeSocks5Proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace zomirel::test {

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kCommandUdpAssociate = 0x03;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back in network
// order. On failure the result is -1 and *port is left untouched.
int BoundLoopback(int type, uint16_t* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Port(uint16_t port) {
  // High byte first, as on the wire: 8080 is 0x1F90 and becomes 0x1F, 0x90.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Version, code, reserved, IPv4 127.0.0.1 and `port`.
std::string Reply(uint8_t code, uint16_t port) {
  // The brace list keeps the zero bytes; building the string from a C literal would stop at the
  // first one.
  return std::string{static_cast<char>(kVersion), static_cast<char>(code), 0, 1, 127, 0, 0, 1} +
         Port(port);
}

}  // namespace

FakeSocks5Proxy::FakeSocks5Proxy() : FakeSocks5Proxy(Options{}) {}

FakeSocks5Proxy::FakeSocks5Proxy(Options options) : options_(std::move(options)) {
  listen_fd_ = BoundLoopback(SOCK_STREAM, &port_);
  if (listen_fd_ >= 0 && listen(listen_fd_, 16) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  relay_fd_ = BoundLoopback(SOCK_DGRAM, &relay_port_);
  if (!ok() || pipe2(wake_, O_CLOEXEC) != 0) {
    // Both ends stay -1 when setup fails, which tells the destructor that there is no pipe to
    // write to or close. No thread is started then.
    wake_[0] = wake_[1] = -1;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

// The flag is set before the byte is written, so the loop sees it when poll wakes. Descriptors are
// closed only after the join, when the loop can no longer use them.
FakeSocks5Proxy::~FakeSocks5Proxy() {
  stop_.store(true);
  if (wake_[1] >= 0) {
    const char byte = 1;
    (void)write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (auto& [fd, connection] : connections_) close(fd);
  for (int fd : {listen_fd_, relay_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FakeSocks5Proxy::Notify() { changed_.notify_all(); }

std::vector<FakeSocks5Proxy::Session> FakeSocks5Proxy::Sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

// The predicate runs with mutex_ held, so it must judge by its argument and not call Sessions() or
// another method that locks. Returns the predicate's last result, false if the limit passes first.
bool FakeSocks5Proxy::WaitUntil(const std::function<bool(const std::vector<Session>&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(sessions_); });
}

std::vector<std::string> FakeSocks5Proxy::Relayed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relayed_;
}

bool FakeSocks5Proxy::WaitForRelayed(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return relayed_.size() >= n; });
}

uint16_t FakeSocks5Proxy::client_udp_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_udp_port_;
}

// Goes to the most recently accepted connection, and fails once that one has closed even if older
// ones are open. Holding the lock keeps the loop from closing the descriptor during the send.
bool FakeSocks5Proxy::SendToClient(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return newest_fd_ >= 0 && SendAll(newest_fd_, bytes);
}

bool FakeSocks5Proxy::SendFromRelay(const std::string& datagram) {
  // client_udp_port() takes mutex_ itself, so it must be called without the lock. The datagram
  // goes out as given: the caller supplies any SOCKS5 UDP header.
  uint16_t port = client_udp_port();
  if (port == 0) return false;
  const sockaddr_in to = Loopback(port);
  return sendto(relay_fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(datagram.size());
}

void FakeSocks5Proxy::DropConnections() {
  // The loop thread sees the end and closes them; descriptors are closed
  // only there, under the lock, so none is reused under our feet.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [fd, connection] : connections_) shutdown(fd, SHUT_RDWR);
}

void FakeSocks5Proxy::Run() {
  while (!stop_.load()) {
    // Fixed order: 0 is the wake pipe, 1 the listener, 2 the relay, and connections start at 3.
    // The code below relies on these indexes.
    std::vector<pollfd> polled = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0},
                                  {relay_fd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [fd, connection] : connections_) polled.push_back({fd, POLLIN, 0});
    }
    if (poll(polled.data(), polled.size(), -1) < 0) continue;
    if (stop_.load()) break;
    if (polled[1].revents & POLLIN) Accept();
    if (polled[2].revents & POLLIN) ReadRelay();
    for (size_t i = 3; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      const int fd = polled[i].fd;
      // Reading the map without the lock is fine here, since only this thread changes it while the
      // loop runs. Accept came earlier in the round, so a descriptor closed below cannot be reused
      // by a new connection until the next poll.
      auto it = connections_.find(fd);
      if (it == connections_.end()) continue;
      if (!ReadFrom(it->second)) {
        // Close and erase happen under one lock, so SendToClient and DropConnections never see a
        // descriptor that is already closed.
        std::lock_guard<std::mutex> lock(mutex_);
        if (newest_fd_ == fd) newest_fd_ = -1;
        close(fd);
        connections_.erase(fd);
      }
    }
  }
}

void FakeSocks5Proxy::Accept() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Connection connection;
  connection.fd = fd;
  // An index rather than a pointer, because sessions_ may reallocate as it grows. The session
  // stays readable after its connection is gone.
  connection.session = sessions_.size();
  sessions_.emplace_back();
  connections_[fd] = connection;
  newest_fd_ = fd;
  Notify();
}

bool FakeSocks5Proxy::ReadFrom(Connection& connection) {
  char buffer[4096];
  const ssize_t n = recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  // 0 is an orderly end, also after DropConnections; a negative result is an error. Both end the
  // session.
  if (n <= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[connection.session].client_closed = true;
    Notify();
    return false;
  }
  connection.input.append(buffer, static_cast<size_t>(n));
  return Process(connection);
}

// Consumes as many whole messages as the input holds, one per pass, since a single read may carry
// a partial message or several. Returns true to wait for more bytes and false to have Run close
// the connection. The lock is taken anew on each pass, and a waiter woken by Notify sees all
// changes of that pass together.
bool FakeSocks5Proxy::Process(Connection& connection) {
  std::string& in = connection.input;
  for (;;) {
    std::lock_guard<std::mutex> lock(mutex_);
    Session& session = sessions_[connection.session];
    switch (connection.state) {
      case State::kGreeting: {
        // The second byte counts the offered methods: 05 01 00 offers one and is 2 + 1 = 3 bytes
        // long.
        if (in.size() < 2 || in.size() < size_t{2} + static_cast<uint8_t>(in[1])) return true;
        const size_t size = 2 + static_cast<uint8_t>(in[1]);
        session.greeting = in.substr(0, size);
        in.erase(0, size);
        Notify();
        SendAll(connection.fd, std::string{static_cast<char>(kVersion),
                                           static_cast<char>(options_.method)});
        // The configured method is sent whatever the client offered. 0x00 skips authentication,
        // 0x02 asks for a user name and password, and after any other value further input is
        // discarded.
        if (options_.method == 0x00) {
          connection.state = State::kRequest;
        } else if (options_.method == 0x02) {
          connection.state = State::kAuth;
        } else {
          connection.state = State::kIdle;
        }
        continue;
      }
      case State::kAuth: {
        if (in.size() < 2) return true;
        const size_t user_size = static_cast<uint8_t>(in[1]);
        // The password length sits behind the user name. For "ab" and "xyz" it is in[4], and the
        // whole message is 3 + 2 + 3 = 8 bytes.
        if (in.size() < 3 + user_size) return true;
        const size_t password_size = static_cast<uint8_t>(in[2 + user_size]);
        const size_t size = 3 + user_size + password_size;
        if (in.size() < size) return true;
        session.auth = in.substr(0, size);
        const bool accepted = in.substr(2, user_size) == options_.user_name &&
                              in.substr(3 + user_size, password_size) == options_.password;
        in.erase(0, size);
        Notify();
        SendAll(connection.fd, std::string{0x01, static_cast<char>(accepted ? 0x00 : 0x01)});
        if (!accepted) {
          // Set here too, although the proxy is the side that closes after refusing the password.
          session.client_closed = true;
          return false;
        }
        connection.state = State::kRequest;
        continue;
      }
      case State::kRequest: {
        // Five bytes are enough to know the length, because for a domain name in[4] holds its
        // size.
        if (in.size() < 5) return true;
        size_t size = 0;
        // Four header bytes, the address and two port bytes: IPv4 gives 4 + 4 + 2 = 10, IPv6 4 +
        // 16 + 2 = 22, and "localhost" 7 + 9 = 16. An unknown type has no known length, so the
        // connection ends without a reply.
        switch (in[3]) {
          case 0x01:
            size = 10;
            break;
          case 0x03:
            size = 7 + static_cast<uint8_t>(in[4]);
            break;
          case 0x04:
            size = 22;
            break;
          default:
            return false;
        }
        if (in.size() < size) return true;
        session.request = in.substr(0, size);
        const uint8_t command = static_cast<uint8_t>(in[1]);
        const uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(in[size - 2]) << 8) |
                                                    static_cast<uint8_t>(in[size - 1]));
        in.erase(0, size);
        // ReadRelay recognises the client by this port, so the client must announce its real UDP
        // port; while it is 0 the relay drops everything.
        if (command == kCommandUdpAssociate) client_udp_port_ = port;
        Notify();
        connection.state = command == kCommandConnect ? State::kStream : State::kIdle;
        // The request is recorded but the client is left waiting, with the connection still open.
        if (!options_.answer_requests) continue;
        // A custom reply is built with mutex_ held, so the callback must not call methods that
        // lock. The default names the relay port for UDP ASSOCIATE and the listener's port
        // otherwise.
        std::string reply = options_.reply ? options_.reply(relay_port_)
                                           : Reply(options_.reply_code, command == kCommandUdpAssociate
                                                                            ? relay_port_
                                                                            : port_);
        // Joined to the reply so that both go out in one buffer, and the client may receive stream
        // data in the same read as the reply.
        if (command == kCommandConnect) reply += options_.after_reply;
        SendAll(connection.fd, reply);
        continue;
      }
      case State::kStream:
        if (in.empty()) return true;
        session.stream += in;
        in.clear();
        Notify();
        return true;
      case State::kIdle:
        in.clear();
        return true;
    }
  }
}

void FakeSocks5Proxy::ReadRelay() {
  char buffer[65536];
  sockaddr_storage from = {};
  socklen_t from_length = sizeof(from);
  const ssize_t n = recvfrom(relay_fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0 || from.ss_family != AF_INET) return;
  const auto* sender = reinterpret_cast<const sockaddr_in*>(&from);
  const std::string datagram(buffer, static_cast<size_t>(n));
  // Fetched before the lock below, because client_udp_port() locks mutex_ itself.
  const uint16_t client_port = client_udp_port();
  const bool from_client = client_port != 0 && ntohs(sender->sin_port) == client_port &&
                           sender->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (from_client) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded with its header and before the destination check, so tests also see datagrams
      // that are not passed on.
      relayed_.push_back(datagram);
      Notify();
    }
    // Passed on only to loopback destinations: tests never send elsewhere.
    if (datagram.size() < 10 || datagram[3] != 0x01 || static_cast<uint8_t>(datagram[4]) != 127) {
      return;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    // Address and port are already in network order in the header, so they are copied without
    // conversion. The payload starts after 3 + 1 + 4 + 2 = 10 bytes.
    std::memcpy(&to.sin_addr, datagram.data() + 4, 4);
    std::memcpy(&to.sin_port, datagram.data() + 8, 2);
    sendto(relay_fd_, datagram.data() + 10, datagram.size() - 10, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return;
  }
  if (client_port == 0) return;
  // From a destination: back to the client behind a header naming the sender.
  std::string wrapped = {0, 0, 0, 1};
  // The sender's address and port are copied raw in network order, completing the same 10-byte
  // header that the client uses when sending.
  wrapped.append(reinterpret_cast<const char*>(&sender->sin_addr), 4);
  wrapped.append(reinterpret_cast<const char*>(&sender->sin_port), 2);
  wrapped += datagram;
  const sockaddr_in to = Loopback(client_port);
  sendto(relay_fd_, wrapped.data(), wrapped.size(), MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

}  // namespace zomirel::test
