/*
 * Runs AsynBaseSocket and the sockets from CreateAsynSocket against loopback peers, checking
 * callbacks, their threads, return codes and the closing of descriptors. The fixture supplies a
 * started looper, a listener that records callbacks under a lock, and a system layer that can
 * inject failures. A test drives the socket from its own thread, waits for a recorded event or
 * syncs the looper, then compares the record. LooperPause holds the looper thread where events
 * must pile up or a close must be deferred. Two tests run in a child process, where a fatal signal
 * or a looper that never ends shows up as a failed result.
 */
#include "basic/socket/asyn_socket_base.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "basic/socket/AsynSocket.h"
#include "basic/socket/IAsynSocket.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EventCounter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace asyn_socket_base_test {

using namespace std::chrono_literals;
using test::EventCounter;
using test::LogCapture;
using test::LoopbackTcpServer;
using test::LoopbackUdpPeer;
using test::SyncLooper;

// What a listener heard, in order, with the thread each call came on.
struct Heard {
  std::string kind;  // "connect", "send", "recv", "close"
  int fd = -1;
  int value = 0;  // success for connect, code for close
  std::string data;
  // Stays zeroed when the callback passed no sender, so an ss_family of 0 means that none was
  // given.
  sockaddr_storage from = {};
  std::string thread;
};

// Callbacks come on the looper thread or, for a UDP connect, on the caller's, while the test reads
// from its own. heard_ is therefore touched only under mutex_.
class RecordingListener : public IAsynSocketListener {
 public:
  void OnConnect(int socketId, bool success) override {
    Add({"connect", socketId, success ? 1 : 0, "", {}, platform::CurrentThreadName()});
  }
  void OnSendEvent(int socketId) override {
    Add({"send", socketId, 0, "", {}, platform::CurrentThreadName()});
  }
  void OnRecvData(int socketId, const uint8_t* data, int64_t length,
                  const sockaddr_storage* from) override {
    // Copied by length instead of as a C string, so zero bytes in the payload survive and the
    // record does not depend on the caller's buffer after this call.
    Heard h{"recv", socketId, 0, std::string(reinterpret_cast<const char*>(data), length), {}, ""};
    if (from != nullptr) h.from = *from;
    h.thread = platform::CurrentThreadName();
    Add(h);
    if (on_recv) on_recv();
  }
  void OnClose(int socketId, int errCode) override {
    Add({"close", socketId, errCode, "", {}, platform::CurrentThreadName()});
  }

  // Hands out a copy, so a caller can walk it without the lock while further callbacks are being
  // added.
  std::vector<Heard> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // Keeps the order of arrival. The result is empty when nothing of that kind has come, so wait or
  // check the count before indexing into it.
  std::vector<Heard> Of(const std::string& kind) const {
    std::vector<Heard> found;
    for (const Heard& h : All()) {
      if (h.kind == kind) found.push_back(h);
    }
    return found;
  }
  // Joins the kinds in order of arrival, for instance "connect,send,close". One comparison then
  // checks order, number and the absence of anything unexpected.
  std::string Kinds() const {
    std::string kinds;
    for (const Heard& h : All()) kinds += (kinds.empty() ? "" : ",") + h.kind;
    return kinds;
  }
  std::string Received() const {
    std::string all;
    // A stream may split a payload at any point, so the pieces are joined before a test compares
    // them.
    for (const Heard& h : Of("recv")) all += h.data;
    return all;
  }
  // Counts from the start of the record, not from the moment of the call: an event heard earlier
  // satisfies it at once. To wait for a second send event, ask for n = 2. Returns false after ten
  // seconds without enough events.
  bool WaitFor(const std::string& kind, size_t n = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      size_t count = 0;
      for (const Heard& h : heard_) count += h.kind == kind;
      return count >= n;
    });
  }
  // Sums the payload over the recv events, because five bytes on a stream may arrive as two and
  // three. Waiting for one recv event could return too early.
  bool WaitForBytes(size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      size_t bytes = 0;
      for (const Heard& h : heard_) bytes += h.kind == "recv" ? h.data.size() : 0;
      return bytes >= n;
    });
  }

  // Runs on the looper thread inside OnRecvData.
  std::function<void()> on_recv;

 private:
  void Add(const Heard& h) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(h);
    // Both waits share this condition variable with different predicates, so each waiter has to be
    // woken to check its own.
    cv_.notify_all();
  }
  // Mutable, as the const readers and waits have to lock it too.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Heard> heard_;
};

// The real system, with failures a test asks for.
class ScriptedSystem : public platform::SocketSystem {
 public:
  int OpenSocket(int family, int type) override {
    // Each failed call uses up one count. With open_failures at 2, two calls return -1 with EMFILE
    // and the third reaches the real system.
    if (open_failures.load() > 0) {
      --open_failures;
      errno = EMFILE;
      return -1;
    }
    return SocketSystem::OpenSocket(family, type);
  }
  int Resolve(const std::string& host, uint16_t port, std::vector<platform::ResolvedAddress>* out,
              std::string* error_text) override {
    // A resolver set by a test replaces the real lookup entirely, so it can give answers that
    // would be hard to provoke otherwise.
    if (resolver) return resolver(host, port, out, error_text);
    return SocketSystem::Resolve(host, port, out, error_text);
  }
  ssize_t Send(int fd, const void* data, size_t length, int flags) override {
    ++send_calls;
    // The exchange takes the scripted error and clears it in one step, so one Send fails and those
    // after it go through. The failed call is still counted in send_calls.
    if (const int err = send_errno.exchange(0)) {
      errno = err;
      return -1;
    }
    return SocketSystem::Send(fd, data, length, flags);
  }
  ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                 socklen_t to_length) override {
    ++send_calls;
    // Kept so that a test can check that the address length fits the address family.
    last_sendto_length = to_length;
    return SocketSystem::SendTo(fd, data, length, flags, to, to_length);
  }

  int CloseSocket(int fd) override {
    {
      // The lock covers just the record and is dropped before the real close. An entry therefore
      // appears slightly before the descriptor is gone.
      std::lock_guard<std::mutex> lock(close_mutex);
      closes.push_back({fd, platform::CurrentThreadName()});
    }
    return SocketSystem::CloseSocket(fd);
  }
  std::vector<std::pair<int, std::string>> Closes() {
    std::lock_guard<std::mutex> lock(close_mutex);
    return closes;
  }

  std::mutex close_mutex;
  std::vector<std::pair<int, std::string>> closes;  // descriptor, closing thread
  // Atomic because a test sets and reads these from its own thread while the looper may be inside
  // a socket call.
  std::atomic<int> open_failures{0};
  std::atomic<int> send_errno{0};
  std::atomic<int> send_calls{0};
  std::atomic<socklen_t> last_sendto_length{0};
  // Not guarded by a lock: set it before the Connect that is to use it.
  std::function<int(const std::string&, uint16_t, std::vector<platform::ResolvedAddress>*,
                    std::string*)>
      resolver;
};

int IntOption(int fd, int level, int name) {
  // Stays at -1 if the call fails, which matches none of the values the tests expect.
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(0, getsockopt(fd, level, name, &value, &length));
  return value;
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Holds the looper thread inside a task until released, so that the system
// can gather events that the loop then finds together.
class LooperPause {
 public:
  explicit LooperPause(IOLooper& looper) {
    // The task keeps its own copy of the shared future, so its wait does not reach into this
    // object, which may be gone right after Release.
    std::shared_future<void> released = release_.get_future().share();
    looper.PostTask(ZOC_FROM_HERE, [this, released] {
      entered_.Notify();
      released.wait();
    });
    // The constructor returns once the task has begun, so whatever the test does next finds the
    // looper thread occupied.
    EXPECT_TRUE(entered_.WaitFor(1));
  }
  // Ends the pause when the scope is left, also when a failed ASSERT returns early.
  ~LooperPause() { Release(); }
  void Release() {
    // A promise throws when its value is set a second time, and the destructor calls Release again
    // after an explicit call.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  EventCounter entered_;
  std::promise<void> release_;
  bool released_ = false;
};

// Sockets from Make share one looper and system, and report to the listener_ in place at that
// moment. Tests that loop over cases put in a new listener_ before calling Make, so each round
// starts with an empty record.
class AsynSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is part of the checks: tests compare it with the thread name in each record to tell
    // a callback on the looper from one on the caller's thread.
    looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
    ASSERT_TRUE(looper_->Start());
    listener_ = std::make_shared<RecordingListener>();
    system_ = std::make_shared<ScriptedSystem>();
  }
  void TearDown() override {
    // Sockets close their descriptors in work on the looper, so they have to be dropped while it
    // is still running.
    sockets_.clear();
    looper_->Stop();
  }

  // Type 0 is TCP and 1 is UDP. The reference kept in sockets_ holds the socket until TearDown,
  // even after the test's own pointer is gone, so a test about destruction cannot use Make.
  std::shared_ptr<AsynBaseSocket> Make(uint32_t type, uint32_t family = AF_INET) {
    auto socket = std::make_shared<AsynBaseSocket>(type, family, looper_, system_);
    socket->SetListener(listener_);
    sockets_.push_back(socket);
    return socket;
  }
  // A TCP socket connected to `server`, with the accepted end in `*peer`.
  std::shared_ptr<AsynBaseSocket> Connected(LoopbackTcpServer& server, int* peer) {
    // A host that begins with a colon, such as ::1, selects IPv6; other hosts are taken as IPv4.
    auto socket = Make(0, server.host()[0] == ':' ? AF_INET6 : AF_INET);
    EXPECT_TRUE(socket->Connect(server.host(), server.port(), 3000));
    *peer = server.Accept();
    EXPECT_GE(*peer, 0);
    // Waits for the send event and not just for the connect, so the first one is already on
    // record. A test that later waits for two knows the second is new.
    EXPECT_TRUE(listener_->WaitFor("send"));
    return socket;
  }

  // Declared before the looper and the sockets, so it is destroyed after those members.
  LogCapture logs_;
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<RecordingListener> listener_;
  std::shared_ptr<ScriptedSystem> system_;
  std::vector<std::shared_ptr<AsynBaseSocket>> sockets_;
};

// Closes a raw descriptor when the scope ends, also after a failed ASSERT. Negative numbers are
// skipped, so the result of a failed Accept may be passed in.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ----------------------------------------------------------------- UDP

TEST_F(AsynSocketTest, UdpConnectReportsAtOnceAndDatagramsArriveWithTheirSender) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    // Has to come before Make, which hands the current listener_ to the socket.
    listener_ = std::make_shared<RecordingListener>();
    LoopbackUdpPeer peer(family);
    ASSERT_TRUE(peer.ok());
    auto socket = Make(1, family);
    const int fd = static_cast<int>(socket->GetFd());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(CloseOnExec(fd));

    // No peer is named here, so the send below passes its destination along.
    ASSERT_TRUE(socket->Connect("", 0, 0));
    // Before Connect returned, on the caller's thread.
    ASSERT_EQ("connect", listener_->Kinds());
    EXPECT_EQ(fd, listener_->All()[0].fd);
    EXPECT_EQ(1, listener_->All()[0].value);
    EXPECT_EQ(platform::CurrentThreadName(), listener_->All()[0].thread);
    EXPECT_TRUE(socket->Connected());
    EXPECT_EQ(AsynBaseSocket::kStateConnected, socket->GetState());

    const sockaddr_storage to = peer.address();
    const std::string ping = "ping";
    EXPECT_EQ(4, socket->SendData(reinterpret_cast<const uint8_t*>(ping.data()), 4, &to));
    std::string got;
    sockaddr_storage sender = {};
    ASSERT_TRUE(peer.Receive(&got, &sender));
    EXPECT_EQ("ping", got);
    // The peer reports the source port it really saw, which must agree with what the socket says
    // about itself.
    EXPECT_EQ(socket->LocalPort(), test::PortOf(sender));

    ASSERT_TRUE(peer.SendTo("pong", sender));
    ASSERT_TRUE(listener_->WaitFor("recv"));
    const Heard heard = listener_->Of("recv")[0];
    EXPECT_EQ("pong", heard.data);
    EXPECT_EQ(fd, heard.fd);
    EXPECT_EQ(family, heard.from.ss_family);
    EXPECT_EQ(peer.port(), test::PortOf(heard.from));
    // Unlike the connect report above, received data comes on the looper thread.
    EXPECT_EQ("QumoNetThread", heard.thread);
  }
}

// A socket's family is fixed when it is made, so reaching ::1 from an IPv4 socket takes a new
// descriptor. The close log, the kernel's own answer, GetFamily and the connect callback must each
// reflect the change.
TEST_F(AsynSocketTest, UdpConnectToIPv6LoopbackMovesAnIPv4SocketToANewDescriptor) {
  LoopbackUdpPeer peer(AF_INET6);
  ASSERT_TRUE(peer.ok());
  auto socket = Make(1, AF_INET);
  const int old_fd = static_cast<int>(socket->GetFd());

  ASSERT_TRUE(socket->Connect("::1", peer.port(), 0));
  const int new_fd = static_cast<int>(socket->GetFd());
  // The number may come back; the descriptor behind it is a new one.
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "AsynBaseSocket::Close done |fd:" + std::to_string(old_fd) + "|type:UDP|"));
  // Asks the kernel for the family, independent of what the object remembers.
  EXPECT_EQ(AF_INET6, IntOption(new_fd, SOL_SOCKET, SO_DOMAIN));
  EXPECT_EQ(static_cast<uint32_t>(AF_INET6), socket->GetFamily());
  EXPECT_TRUE(CloseOnExec(new_fd));
  EXPECT_EQ("::1", socket->RemoteHost());
  EXPECT_EQ(peer.port(), socket->RemotePort());
  ASSERT_EQ(1u, listener_->Of("connect").size());
  EXPECT_EQ(new_fd, listener_->Of("connect")[0].fd);

  EXPECT_EQ(3, socket->SendData(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr));
  // With no address given, the send goes to the peer from Connect. The length must be that of an
  // IPv6 address, 28 bytes on Linux, and not the 128 of sockaddr_storage.
  EXPECT_EQ(static_cast<socklen_t>(sizeof(sockaddr_in6)), system_->last_sendto_length.load());
  std::string got;
  ASSERT_TRUE(peer.Receive(&got, nullptr));
  EXPECT_EQ("abc", got);
}

// Reading zero bytes means end of stream on TCP, but on UDP it is a valid empty datagram. The loop
// has to step over it and go on to the next one.
TEST_F(AsynSocketTest, UdpEmptyDatagramIsSkippedNotTakenForAClose) {
  LoopbackUdpPeer peer;
  auto socket = Make(1);
  ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 0));
  // Borrows the peer's loopback address and swaps in the socket's port, which gives the address
  // the peer must send to.
  sockaddr_storage local = peer.address();
  reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(socket->LocalPort());
  {
    // With the loop held, both datagrams are queued before it reads, so the empty one is met
    // first.
    LooperPause pause(*looper_);
    ASSERT_TRUE(peer.SendTo("", local));
    ASSERT_TRUE(peer.SendTo("after", local));
  }
  ASSERT_TRUE(listener_->WaitFor("recv"));
  // Lets the looper catch up, so that a close reported by mistake would be in the record compared
  // below.
  ASSERT_TRUE(SyncLooper(*looper_));
  EXPECT_EQ("connect,recv", listener_->Kinds());
  EXPECT_EQ("after", listener_->Received());
  EXPECT_TRUE(socket->Connected());
  EXPECT_GE(socket->GetFd(), 0);
}

// UDP does not look names up: even localhost is refused. Connect returns false without a callback,
// and the socket stays unconnected.
TEST_F(AsynSocketTest, UdpHostMustBeNumeric) {
  auto socket = Make(1);
  EXPECT_FALSE(socket->Connect("localhost", 9, 0));
  EXPECT_FALSE(socket->Connect("not.an.address", 9, 0));
  EXPECT_TRUE(listener_->All().empty());
  EXPECT_FALSE(socket->Connected());

  // Connected first, so the refusal below is about the host and is not the -2 that a send gets on
  // an unconnected socket.
  ASSERT_TRUE(socket->Connect("", 0, 0));
  const int before = system_->send_calls.load();
  EXPECT_EQ(-3, socket->SendTo(reinterpret_cast<const uint8_t*>("x"), 1, "localhost", 9));
  // The unchanged counter shows that the host was refused before any system call.
  EXPECT_EQ(before, system_->send_calls.load());
}

// Linux refuses a send to a broadcast address unless SO_BROADCAST is set. The plain socket shows
// that the option stays off for an ordinary peer.
TEST_F(AsynSocketTest, UdpLimitedBroadcastPeerEnablesBroadcast) {
  auto plain = Make(1);
  ASSERT_TRUE(plain->Connect("127.0.0.1", 9, 0));
  EXPECT_EQ(0, IntOption(static_cast<int>(plain->GetFd()), SOL_SOCKET, SO_BROADCAST));

  auto broadcast = Make(1);
  ASSERT_TRUE(broadcast->Connect("255.255.255.255", 9, 0));
  EXPECT_TRUE(broadcast->Connected());
  EXPECT_EQ(1, IntOption(static_cast<int>(broadcast->GetFd()), SOL_SOCKET, SO_BROADCAST));
}

// The second Connect keeps the descriptor and returns true, but logs an error. Its report comes
// through the looper and not before the return as the first did, so the test has to wait for two
// connect events before it reads index 1.
TEST_F(AsynSocketTest, ConnectOnAConnectedSocketReportsAgainFromTheLooper) {
  LoopbackUdpPeer peer;
  auto socket = Make(1);
  ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 0));
  const int fd = static_cast<int>(socket->GetFd());
  ASSERT_TRUE(socket->Connect("", 0, 0));
  ASSERT_TRUE(listener_->WaitFor("connect", 2));
  const Heard again = listener_->Of("connect")[1];
  EXPECT_EQ(fd, again.fd);
  EXPECT_EQ(1, again.value);
  EXPECT_EQ("QumoNetThread", again.thread);
  EXPECT_EQ(fd, socket->GetFd());
  EXPECT_EQ(1, logs_.CountPrefix(kZoLogError, "AsynBaseSocket socket connect status error |fd:" +
                                                  std::to_string(fd) + "|type:UDP|connected_:1|"));
}

// ----------------------------------------------------------------- TCP

TEST_F(AsynSocketTest, TcpConnectGivesOnConnectThenOneSendEventThenCarriesData) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    listener_ = std::make_shared<RecordingListener>();
    LoopbackTcpServer server(family);
    ASSERT_TRUE(server.ok());
    auto socket = Make(0, family);
    const int fd = static_cast<int>(socket->GetFd());
    EXPECT_TRUE(CloseOnExec(fd));
    // With TCP_NODELAY set, small writes are not held back to be merged with later ones.
    EXPECT_EQ(1, IntOption(fd, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, IntOption(fd, SOL_SOCKET, SO_KEEPALIVE));

    ASSERT_TRUE(socket->Connect(server.host(), server.port(), 3000));
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    FdCloser closer(peer);
    ASSERT_TRUE(listener_->WaitFor("send"));
    // An idle connection stays writable, so a socket that kept watching for that would report send
    // again. Two passes of the looper give such a repeat time to appear.
    ASSERT_TRUE(SyncLooper(*looper_));
    ASSERT_TRUE(SyncLooper(*looper_));
    EXPECT_EQ("connect,send", listener_->Kinds());
    for (const Heard& h : listener_->All()) {
      EXPECT_EQ(fd, h.fd);
      EXPECT_EQ("QumoNetThread", h.thread);
    }
    EXPECT_EQ(1, listener_->Of("connect")[0].value);
    EXPECT_TRUE(socket->Connected());
    EXPECT_EQ(server.host(), socket->RemoteHost());
    EXPECT_EQ(server.port(), socket->RemotePort());

    EXPECT_EQ(5, socket->SendData(reinterpret_cast<const uint8_t*>("hello"), 5, nullptr));
    std::string got;
    ASSERT_TRUE(test::ReadExactly(peer, 5, &got));
    EXPECT_EQ("hello", got);
    ASSERT_EQ(5, send(peer, "world", 5, MSG_NOSIGNAL));
    ASSERT_TRUE(listener_->WaitForBytes(5));
    EXPECT_EQ("world", listener_->Received());
    const Heard recv = listener_->Of("recv")[0];
    // A stream has no sender per piece.
    EXPECT_EQ(0, recv.from.ss_family);
  }
}

TEST_F(AsynSocketTest, TcpPeerCloseGivesOnCloseMinusFourWithTheOldDescriptor) {
  LoopbackTcpServer server;
  int peer = -1;
  auto socket = Connected(server, &peer);
  const int fd = static_cast<int>(socket->GetFd());
  // Closing with nothing left unread ends the stream in the orderly way, which the socket reports
  // as -4.
  close(peer);
  ASSERT_TRUE(listener_->WaitFor("close"));
  const Heard closed = listener_->Of("close")[0];
  EXPECT_EQ(fd, closed.fd);
  EXPECT_EQ(-4, closed.value);
  // Read right after the callback was heard, with no looper sync between. The socket must
  // therefore have reset its own state before it called OnClose, and the old number is known from
  // the callback alone.
  EXPECT_EQ(-1, socket->GetFd());
  EXPECT_FALSE(socket->Connected());
  EXPECT_EQ(AsynBaseSocket::kStateIdle, socket->GetState());
  EXPECT_EQ(-2, socket->SendData(reinterpret_cast<const uint8_t*>("x"), 1, nullptr));
}

TEST_F(AsynSocketTest, ReplyFollowedByACloseIsReadBeforeTheClose) {
  LoopbackTcpServer server;
  int peer = -1;
  auto socket = Connected(server, &peer);
  const int fd = static_cast<int>(socket->GetFd());
  {
    // The reply and the end of the stream reach the loop in one event.
    LooperPause pause(*looper_);
    ASSERT_EQ(5, send(peer, "reply", 5, MSG_NOSIGNAL));
    close(peer);
  }
  ASSERT_TRUE(listener_->WaitFor("close"));
  // The order matters: acting on the end of the stream first would lose the reply.
  EXPECT_EQ("connect,send,recv,close", listener_->Kinds());
  EXPECT_EQ("reply", listener_->Received());
  EXPECT_EQ(fd, listener_->Of("close")[0].fd);
  EXPECT_EQ(-4, listener_->Of("close")[0].value);
}

// The queue hands the reset over with the end-of-file event, so the read may
// find either the reset (-3) or a plain end (-4).
TEST_F(AsynSocketTest, TcpResetByThePeerClosesTheSocketOnce) {
  LoopbackTcpServer server;
  int peer = -1;
  auto socket = Connected(server, &peer);
  const int fd = static_cast<int>(socket->GetFd());
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end.
  linger abort_on_close = {1, 0};
  ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)));
  close(peer);
  ASSERT_TRUE(listener_->WaitFor("close"));
  // One more pass, so that a second close for the same reset would show up in the exact list
  // below.
  ASSERT_TRUE(SyncLooper(*looper_));
  EXPECT_EQ("connect,send,close", listener_->Kinds());
  EXPECT_EQ(fd, listener_->Of("close")[0].fd);
  EXPECT_TRUE(listener_->Of("close")[0].value == -3 || listener_->Of("close")[0].value == -4);
  EXPECT_EQ(-1, socket->GetFd());
}

TEST_F(AsynSocketTest, RefusedConnectReportsFailureThenClose) {
  // A bound TCP socket that does not listen refuses connections.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FdCloser closer(bound);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname reads it back below. Keeping the
  // socket bound holds the port for the length of the test.
  ASSERT_EQ(0, bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length));

  auto socket = Make(0);
  const int fd = static_cast<int>(socket->GetFd());
  // True means just that the attempt has begun; the refusal comes later through the listener.
  ASSERT_TRUE(socket->Connect("127.0.0.1", ntohs(address.sin_port), 3000));
  ASSERT_TRUE(listener_->WaitFor("close"));
  ASSERT_TRUE(SyncLooper(*looper_));
  // A refusal gives a connect with value 0, then a close with -3 that carries the original
  // descriptor. No send event comes between them.
  EXPECT_EQ("connect,close", listener_->Kinds());
  EXPECT_EQ(0, listener_->Of("connect")[0].value);
  EXPECT_EQ(fd, listener_->Of("close")[0].fd);
  EXPECT_EQ(-3, listener_->Of("close")[0].value);
  EXPECT_EQ(-1, socket->GetFd());
}

// Lookup errors are answered by Connect itself with false. Nothing follows on the listener, and
// the socket stays idle.
TEST_F(AsynSocketTest, TcpHostThatDoesNotResolveFailsWithoutACallback) {
  auto socket = Make(0);
  // Names under .invalid are reserved and do not resolve, so this lookup fails on any properly set
  // up resolver.
  EXPECT_FALSE(socket->Connect("qumo-test.invalid", 80, 1000));
  EXPECT_TRUE(logs_.Has(kZoLogError, "GetAddrInfo failed! host:qumo-test.invalid, port:80"));
  EXPECT_EQ(1, logs_.CountPrefix(kZoLogError, "GetAddrInfo failed|info:"));

  // A resolver answer without a family is refused as well.
  system_->resolver = [](const std::string&, uint16_t, std::vector<platform::ResolvedAddress>* out,
                         std::string*) {
    // A return of 0 with one entry looks like success; just the missing family gives it away.
    out->push_back(platform::ResolvedAddress{});
    return 0;
  };
  EXPECT_FALSE(socket->Connect("peer.example", 80, 1000));
  EXPECT_TRUE(logs_.Has(kZoLogError, "GetAddrInfo failed with AF_UNSPEC family! host:peer.example, port:80"));

  ASSERT_TRUE(SyncLooper(*looper_));
  EXPECT_TRUE(listener_->All().empty());
  EXPECT_EQ(AsynBaseSocket::kStateIdle, socket->GetState());
}

TEST_F(AsynSocketTest, TcpConnectTimesOutOnceAgainstASilentPeer) {
  // A looper of its own, made after the clock it reads.
  test::FakeClock clock;
  auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
  ASSERT_TRUE(looper->Start());
  test::SilentTcpPeer silent;
  ASSERT_TRUE(silent.ok());
  {
    // Lives in an inner scope so that the socket is gone before its looper is stopped.
    auto socket = std::make_shared<AsynBaseSocket>(0, AF_INET, looper, system_);
    socket->SetListener(listener_);
    const int fd = static_cast<int>(socket->GetFd());
    ASSERT_TRUE(socket->Connect("127.0.0.1", silent.port(), 3000));

    // Walks up to the edge of the 3000 ms limit: nothing may be reported at 2999, and one more
    // millisecond sets the timeout off.
    clock.AdvanceMs(2999);
    ASSERT_TRUE(SyncLooper(*looper));
    EXPECT_TRUE(listener_->All().empty());
    clock.AdvanceMs(1);
    ASSERT_TRUE(listener_->WaitFor("connect"));
    // Passes three more full timeouts. A timer that stayed armed would add a second report.
    for (int i = 0; i < 3; ++i) {
      clock.AdvanceMs(3000);
      ASSERT_TRUE(SyncLooper(*looper));
    }
    // A timeout gives the failed connect alone, while a refusal is followed by a close.
    ASSERT_EQ("connect", listener_->Kinds());
    EXPECT_EQ(fd, listener_->All()[0].fd);
    EXPECT_EQ(0, listener_->All()[0].value);
    // The half-open descriptor is closed; a later Connect starts afresh.
    EXPECT_EQ(-1, socket->GetFd());
    EXPECT_EQ(AsynBaseSocket::kStateIdle, socket->GetState());
    EXPECT_TRUE(logs_.Has(kZoLogError, "AsynBaseSocket socket connect timeout|fd:" +
                                           std::to_string(fd) + "|type:TCP|"));
    LoopbackTcpServer server;
    ASSERT_TRUE(socket->Connect(server.host(), server.port(), 3000));
    EXPECT_GE(socket->GetFd(), 0);
    EXPECT_TRUE(socket->Close());
  }
  EXPECT_TRUE(looper->Stop());
}

TEST_F(AsynSocketTest, ErrorEventDuringConnectReportsFailureThenClose) {
  test::SilentTcpPeer silent;
  ASSERT_TRUE(silent.ok());
  auto socket = Make(0);
  const int fd = static_cast<int>(socket->GetFd());
  ASSERT_TRUE(socket->Connect("127.0.0.1", silent.port(), 0));
  // The silent peer leaves the connect pending, so this injected error is what ends it. It runs on
  // the looper thread, where real socket events are handled. The outcome must match that of a real
  // refusal: connect with 0, then close with -3.
  ASSERT_TRUE(test::RunOnLooper(*looper_, [&] { socket->HandleError(ECONNREFUSED); }));
  EXPECT_EQ("connect,close", listener_->Kinds());
  EXPECT_EQ(0, listener_->Of("connect")[0].value);
  EXPECT_EQ(fd, listener_->Of("close")[0].fd);
  EXPECT_EQ(-3, listener_->Of("close")[0].value);
  EXPECT_EQ(AsynBaseSocket::kStateIdle, socket->GetState());
  EXPECT_EQ(-1, socket->GetFd());
}

// Events still in flight for a socket that closed meanwhile are ignored.
TEST_F(AsynSocketTest, EventsOfAClosedSocketAreIgnored) {
  for (uint32_t type : {0u, 1u}) {
    auto socket = Make(type);
    ASSERT_TRUE(socket->Close());
    // Calls the handlers directly on a socket that is already closed, which stands for events the
    // loop had picked up before the close. None may reach the listener.
    ASSERT_TRUE(test::RunOnLooper(*looper_, [&] {
      socket->HandleReadEvent();
      socket->HandleWriteEvent();
      socket->HandleError(ECONNRESET);
      socket->HandleEof();
    }));
  }
  EXPECT_TRUE(listener_->All().empty());
}

TEST_F(AsynSocketTest, SendWhileNotConnectedIsMinusTwoWithoutASystemCall) {
  auto tcp = Make(0);
  auto udp = Make(1);
  for (auto& socket : {tcp, udp}) {
    EXPECT_EQ(-2, socket->SendData(reinterpret_cast<const uint8_t*>("x"), 1, nullptr));
  }
  // The counter covers both Send and SendTo, so zero rules out a system call for TCP as well as
  // UDP.
  EXPECT_EQ(0, system_->send_calls.load());
}

TEST_F(AsynSocketTest, FullTcpSendIsMinusTwoAndASendEventFollowsWhenThereIsRoom) {
  LoopbackTcpServer server;
  int peer = -1;
  auto socket = Connected(server, &peer);
  FdCloser closer(peer);
  // At 65536 bytes a chunk, the 4096 rounds below stop at 256 MiB, so the loop ends even if the
  // buffers never fill.
  const std::vector<uint8_t> chunk(65536, 0x5a);
  int64_t result = 0;
  size_t sent = 0;
  // The peer reads nothing: the buffers fill within a few megabytes.
  for (int i = 0; i < 4096; ++i) {
    result = socket->SendData(chunk.data(), chunk.size(), nullptr);
    if (result < 0) break;
    // A send may take fewer bytes than asked for, so the result is added and not the chunk size.
    // ReadExactly below would otherwise wait for bytes that were never sent.
    sent += static_cast<size_t>(result);
  }
  ASSERT_EQ(-2, result);
  EXPECT_TRUE(socket->Connected());
  // The one event so far is from connecting; the full buffer must not have caused another.
  EXPECT_EQ(1u, listener_->Of("send").size());

  std::string drained;
  ASSERT_TRUE(test::ReadExactly(peer, sent, &drained, 30s));
  // Room appears as the peer reads, and the socket then reports that it can send again. With the
  // buffers drained, a whole chunk is accepted at once.
  ASSERT_TRUE(listener_->WaitFor("send", 2));
  EXPECT_EQ(static_cast<int64_t>(chunk.size()), socket->SendData(chunk.data(), chunk.size(), nullptr));
}

TEST_F(AsynSocketTest, SendErrorsMapToTheirCodes) {
  // EINTR and EAGAIN leave the connection up, while EPIPE and ECONNRESET end it. These codes
  // belong to sending: a reset gives -4 here, whereas on the reading side -4 stands for an orderly
  // end.
  struct Case {
    int err;
    int64_t code;
    bool still_connected;
  } const cases[] = {
      {EINTR, -1, true},
      {EAGAIN, -2, true},
      {EPIPE, -3, false},
      {ECONNRESET, -4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    listener_ = std::make_shared<RecordingListener>();
    LoopbackTcpServer server;
    int peer = -1;
    auto socket = Connected(server, &peer);
    FdCloser closer(peer);
    // Set after the connection is up, so that the next SendData is the call that uses up the
    // scripted error.
    system_->send_errno = c.err;
    EXPECT_EQ(c.code, socket->SendData(reinterpret_cast<const uint8_t*>("x"), 1, nullptr));
    EXPECT_EQ(c.still_connected, socket->Connected());
    if (c.still_connected) {
      // The socket asked for a write event and hears when it may send again.
      EXPECT_TRUE(listener_->WaitFor("send", 2));
    } else {
      // The connection is gone, so the answer is now the general -2 for an unconnected socket and
      // no longer the code of the error.
      EXPECT_EQ(-2, socket->SendData(reinterpret_cast<const uint8_t*>("x"), 1, nullptr));
    }
  }
}

// Without MSG_NOSIGNAL the second send to a closed peer ends the process.
// Forked tests start their threads inside the child; the fixture would start
// one in the parent first.
TEST(AsynSocketChildTest, SendingToAClosedPeerRaisesNoSignal) {
  // Each step has an exit code of its own, so a failure tells which one went wrong.
  test::ChildResult result = test::RunInChild(
      [] {
        auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
        if (!looper->Start()) return 1;
        LoopbackTcpServer server;
        auto listener = std::make_shared<RecordingListener>();
        auto socket = std::make_shared<AsynBaseSocket>(0, AF_INET, looper);
        socket->SetListener(listener);
        if (!socket->Connect(server.host(), server.port(), 3000)) return 2;
        const int peer = server.Accept();
        if (peer < 0 || !listener->WaitFor("send")) return 3;
        int64_t result = 0;
        {
          // Keep the loop from noticing the close: the sends must meet it.
          // The first send draws a reset from the closed peer; the one after
          // that fails with EPIPE, which raises the signal unless suppressed.
          LooperPause pause(*looper);
          close(peer);
          // How many sends pass before the reset arrives depends on timing, so it tries again
          // after a millisecond, at most 1000 times.
          for (int i = 0; i < 1000 && result >= 0; ++i) {
            result = socket->SendData(reinterpret_cast<const uint8_t*>("x"), 1, nullptr);
            if (result >= 0) std::this_thread::sleep_for(1ms);
          }
        }
        // -3 is the code for EPIPE, which proves that the send met the case that could raise the
        // signal.
        if (result != -3) return 4;
        socket->Close();
        return looper->Stop() ? 0 : 5;
      },
      30s);
  // A process ended by SIGPIPE would report that signal here.
  EXPECT_EQ(0, result.signal);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

// ----------------------------------------------------------------- lifecycle

// While the loop is busy, a Close from another thread forgets the number at
// once but leaves the descriptor open: a socket made meanwhile cannot get the
// same number while the loop may still act on it. The loop lets go of it and
// closes it in one task.
TEST_F(AsynSocketTest, CloseFromAnotherThreadClosesOnTheLooperAfterItsQueuedWork) {
  for (uint32_t type : {0u, 1u}) {
    SCOPED_TRACE(type);
    test::SilentTcpPeer silent;
    LoopbackUdpPeer peer;
    ASSERT_TRUE(silent.ok());
    auto socket = Make(type);
    // The silent peer leaves the TCP socket still connecting when it is closed, while the UDP one
    // is connected at once. The close must work the same way from both states.
    ASSERT_TRUE(socket->Connect("127.0.0.1", type == 0 ? silent.port() : peer.port(), 0));
    // Lets the work queued by Connect finish, so that it cannot disturb the counts taken next.
    ASSERT_TRUE(SyncLooper(*looper_));
    const int fd = static_cast<int>(socket->GetFd());
    // Closes and log lines add up over both rounds, so each round compares with its own starting
    // counts.
    const size_t closes_before = system_->Closes().size();
    const int removals_before = logs_.CountPrefix(kZoLogInfo, "remove event dispatcher :");
    {
      LooperPause pause(*looper_);
      EXPECT_TRUE(socket->Close());
      EXPECT_EQ(-1, socket->GetFd());
      EXPECT_FALSE(socket->Connected());
      EXPECT_EQ(closes_before, system_->Closes().size());
      // fcntl returns -1 for a number that is not open, so this probes the descriptor without
      // changing it.
      EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "still open while the loop is busy";
      auto other = Make(1);
      // The system does not give out a number that is still in use, so the new socket must get a
      // different one.
      EXPECT_NE(fd, static_cast<int>(other->GetFd()));
    }
    // The pause ended with the scope above, so the looper can now run the deferred close.
    ASSERT_TRUE(SyncLooper(*looper_));
    const auto closes = system_->Closes();
    ASSERT_EQ(closes_before + 1, closes.size());
    EXPECT_EQ(fd, closes.back().first);
    EXPECT_EQ("QumoNetThread", closes.back().second);
    EXPECT_EQ(1, logs_.CountPrefix(kZoLogInfo, "remove event dispatcher :") - removals_before);
    // A close asked for by the owner is not reported through OnClose; that callback is for ends
    // the socket did not choose.
    EXPECT_TRUE(listener_->Of("close").empty());
  }
}

// A socket dropped by its owner off the loop closes there too.
TEST_F(AsynSocketTest, DestroyedSocketClosesItsDescriptorOnTheLooper) {
  LoopbackUdpPeer peer;
  int fd = -1;
  {
    // Made directly, because the reference that Make keeps would hold the socket alive past this
    // scope.
    auto socket = std::make_shared<AsynBaseSocket>(1, AF_INET, looper_, system_);
    ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 0));
    fd = static_cast<int>(socket->GetFd());
    ASSERT_TRUE(SyncLooper(*looper_));
  }
  ASSERT_TRUE(SyncLooper(*looper_));
  const auto closes = system_->Closes();
  // One entry in total: destruction closes the descriptor once, and on the looper thread.
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(fd, closes[0].first);
  EXPECT_EQ("QumoNetThread", closes[0].second);
}

TEST_F(AsynSocketTest, CloseTwiceAnswersTrueAndTheSecondLogsNothing) {
  auto socket = Make(1);
  ASSERT_TRUE(socket->Connect("127.0.0.1", 9, 0));
  const int fd = static_cast<int>(socket->GetFd());
  EXPECT_TRUE(socket->Close());
  EXPECT_TRUE(socket->Close());
  EXPECT_EQ(-1, socket->GetFd());
  EXPECT_FALSE(socket->Connected());
  EXPECT_EQ(1, logs_.CountPrefix(kZoLogInfo, "AsynBaseSocket::Close done |"));
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "AsynBaseSocket::Close done |fd:" + std::to_string(fd) + "|type:UDP|"));
  ASSERT_TRUE(SyncLooper(*looper_));
  EXPECT_TRUE(listener_->Of("close").empty());

  // A closed socket connects again on a new descriptor.
  LoopbackUdpPeer peer;
  ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 0));
  EXPECT_GE(socket->GetFd(), 0);
  EXPECT_EQ(1, socket->SendData(reinterpret_cast<const uint8_t*>("y"), 1, nullptr));
  std::string got;
  ASSERT_TRUE(peer.Receive(&got, nullptr));
  EXPECT_EQ("y", got);
}

// The real system, except that a descriptor it closes keeps its number: the
// number is moved onto a placeholder in one step (dup3) instead of being freed,
// and the next socket made is moved onto it. Another thread of the process can
// then never take the number in between, so a test can hand a new socket the
// very number a dropped one had.
class NumberKeepingSystem : public platform::SocketSystem {
 public:
  // The placeholder needs no use of its own; it just has to be an open descriptor that can sit on
  // a number.
  NumberKeepingSystem() : placeholder_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~NumberKeepingSystem() override {
    if (placeholder_ >= 0) ::close(placeholder_);
  }
  bool ok() const { return placeholder_ >= 0; }

  int CloseSocket(int fd) override {
    if (::dup3(placeholder_, fd, O_CLOEXEC) != fd) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Added after dup3 has succeeded, so when Keeps answers true the socket's descriptor under
    // that number is already gone.
    kept_.push_back(fd);
    return 0;
  }
  int OpenSocket(int family, int type) override {
    const int made = SocketSystem::OpenSocket(family, type);
    std::lock_guard<std::mutex> lock(mutex_);
    // Until a close has left a number behind, this acts like the real system.
    if (made < 0 || kept_.empty()) return made;
    const int number = kept_.back();
    kept_.pop_back();
    // If a socket is made as 12 while 9 is kept, it is copied onto 9 and 12 is closed, so one
    // descriptor refers to it. A second one left open would keep the socket alive after 9 is
    // closed. O_CLOEXEC is passed again because a copied descriptor does not inherit that flag.
    const bool moved = ::dup3(made, number, O_CLOEXEC) == number;
    ::close(made);
    return moved ? number : -1;
  }
  bool Keeps(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(kept_.begin(), kept_.end(), fd) != kept_.end();
  }

 private:
  const int placeholder_;
  std::mutex mutex_;
  std::vector<int> kept_;
};

// A socket destroyed without Close leaves nothing that holds the looper or
// its descriptor number: a new socket under the same number registers, sends
// and hears its peer, and the looper then stops. In a child, so that a looper
// that never ends fails.
TEST(AsynSocketChildTest, SocketDestroyedWithoutCloseLeavesNoEntryBehind) {
  test::ChildResult result = test::RunInChild(
      [] {
        auto system = std::make_shared<NumberKeepingSystem>();
        if (!system->ok()) return 9;
        auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
        if (!looper->Start()) return 1;
        LoopbackUdpPeer peer;
        auto first = std::make_shared<AsynBaseSocket>(1, AF_INET, looper, system);
        // The sync lets the looper finish the work queued by Connect before the number is noted
        // and the socket dropped.
        if (!first->Connect("127.0.0.1", peer.port(), 0) || !SyncLooper(*looper)) return 2;
        const int number = static_cast<int>(first->GetFd());
        first.reset();
        // The looper may still hold the socket for an event it is serving;
        // it leaves and closes once that reference is gone. Bounded by time,
        // not by rounds: a loaded machine can take more rounds than any fixed
        // count before the looper lets go.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!system->Keeps(number) && std::chrono::steady_clock::now() < deadline) {
          SyncLooper(*looper);
        }
        // The wait stops after 20 seconds, inside the child's limit of 30, so a socket that is
        // never released ends with this code and not as a timeout.
        if (!system->Keeps(number)) return 10;

        auto listener = std::make_shared<RecordingListener>();
        auto second = std::make_shared<AsynBaseSocket>(1, AF_INET, looper, system);
        second->SetListener(listener);
        // The same number is the point of the test: an entry left by the first socket would be
        // found under it when the second registers.
        if (second->GetFd() != number) return 3;
        if (!second->Connect("127.0.0.1", peer.port(), 0)) return 4;
        if (second->SendData(reinterpret_cast<const uint8_t*>("hi"), 2, nullptr) != 2) return 5;
        std::string got;
        sockaddr_storage sender = {};
        if (!peer.Receive(&got, &sender) || !peer.SendTo("back", sender)) return 6;
        // Hearing the reply shows that the second socket was really registered with the loop and
        // not mistaken for the first.
        if (!listener->WaitFor("recv") || listener->Received() != "back") return 7;
        // Dropped without Close as well. Stop must still return; if it hangs, the child runs into
        // its time limit.
        second.reset();
        return looper->Stop() ? 0 : 8;
      },
      30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.exit_code);
}

TEST_F(AsynSocketTest, SocketWithoutALooperRunsAndStopsItsOwn) {
  LoopbackTcpServer server;
  {
    // An empty weak pointer gives the socket no looper to use, so it starts one of its own.
    auto socket = CreateAsynSocket(kAsynSocketTCP, AF_INET, std::weak_ptr<IOLooper>(), false);
    socket->SetListener(listener_);
    EXPECT_EQ(kAsynSocketTCP, socket->GetType());
    ASSERT_TRUE(socket->Connect(server.host(), server.port(), 3000));
    const int peer = server.Accept();
    FdCloser closer(peer);
    ASSERT_TRUE(listener_->WaitFor("send"));
    // Linux keeps 15 characters of a thread name, so AsynBaseSocketThread shows up cut to
    // AsynBaseSocketT, while the log line below has the full name.
    EXPECT_EQ("AsynBaseSocketT", listener_->All()[0].thread);
    EXPECT_TRUE(logs_.Has(kZoLogInfo, "IOLooper: looper start work|name:AsynBaseSocketThread"));
    EXPECT_TRUE(socket->Close());
  }
  // The last reference may be the looper's own removal task: then the socket
  // goes on that thread, and its looper ends there without a join.
  for (int i = 0; i < 1000 && !logs_.Has(kZoLogWarning, "IOLooper: looper end:AsynBaseSocketThread");
       ++i) {
    // Polls for up to ten seconds, since there is no handle here to join the socket's own looper.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "IOLooper: looper end:AsynBaseSocketThread"));
}

TEST_F(AsynSocketTest, FailedDescriptorIsMadeAgainByConnect) {
  // The first failure is used up when the socket is made and the second by the first Connect, so
  // the second Connect gets a descriptor.
  system_->open_failures = 2;
  auto socket = Make(1);
  EXPECT_EQ(-1, socket->GetFd());
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "AsynBaseSocket NewSocket done|fd:-1|error:" +
                                        std::to_string(EMFILE) + "|"));
  // Still failing: no descriptor, no claim of a connection.
  EXPECT_FALSE(socket->Connect("", 0, 0));
  EXPECT_TRUE(listener_->All().empty());
  ASSERT_TRUE(socket->Connect("", 0, 0));
  EXPECT_GE(socket->GetFd(), 0);
  EXPECT_EQ("connect", listener_->Kinds());
}

TEST_F(AsynSocketTest, BufferSizesAreAskedForAndWhatTheSystemGaveIsLogged) {
  auto socket = Make(0);
  const int fd = static_cast<int>(socket->GetFd());
  const int64_t recv_size = socket->GetRecvBufferSize();
  const int64_t send_size = socket->GetSendBufferSize();
  // Checks just for a positive size, as the system may grant a different one from what was asked.
  // The log line must then agree with these answers.
  EXPECT_GT(recv_size, 0);
  EXPECT_GT(send_size, 0);
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "AsynBaseSocket NewSocket buffer size|fd:" + std::to_string(fd) +
                                        "|rcvbuf:" + std::to_string(recv_size) +
                                        "|sndbuf:" + std::to_string(send_size) + "|"));
  // Starts at 99 so that the zero expected below can come only from the call.
  uint32_t error = 99;
  EXPECT_TRUE(socket->GetSocketError(&error));
  EXPECT_EQ(0u, error);
  EXPECT_EQ(0, socket->GetReadableBytes());
  EXPECT_EQ(0, socket->GetPendingSendBytes());
}

TEST(IAsynSocketTest, PlainSocketForwardsToItsCore) {
  auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
  ASSERT_TRUE(looper->Start());
  LoopbackUdpPeer peer;
  auto listener = std::make_shared<RecordingListener>();
  {
    auto socket = CreateAsynSocket(kAsynSocketUDP, AF_INET, looper, true);
    // With true as the last argument the factory is expected to return an AsynSocket; the cast
    // gives null for another type.
    auto plain = std::dynamic_pointer_cast<AsynSocket>(socket);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(kAsynSocketUDP, socket->GetType());
    // Both must name the same descriptor, which shows that the outer socket holds none of its own.
    EXPECT_EQ(plain->base()->GetFd(), socket->GetFd());
    socket->SetListener(listener);
    EXPECT_FALSE(socket->Connected());
    ASSERT_TRUE(socket->Connect("127.0.0.1", peer.port(), 0));
    EXPECT_TRUE(socket->Connected());
    EXPECT_EQ("connect", listener->Kinds());
    EXPECT_EQ(2, socket->SendData(reinterpret_cast<const uint8_t*>("ok"), 2, nullptr));
    std::string got;
    ASSERT_TRUE(peer.Receive(&got, nullptr));
    EXPECT_EQ("ok", got);
    errno = ECONNREFUSED;
    EXPECT_EQ(ECONNREFUSED, socket->GetLastError());
    // Set again because the check before it may have changed errno.
    errno = ECONNREFUSED;
    EXPECT_FALSE(socket->GetLastErrorString().empty());
    EXPECT_TRUE(socket->Close());
    EXPECT_EQ(-1, socket->GetFd());
  }
  // The sockets are gone with the scope above, so the looper has to stop cleanly.
  EXPECT_TRUE(looper->Stop());
}

}  // namespace
}  // namespace zomirel
