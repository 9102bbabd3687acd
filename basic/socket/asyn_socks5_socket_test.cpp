/*
 * Drives proxied sockets against a fake SOCKS5 proxy and compares three records: the bytes the
 * proxy saw, the events a recording listener got, and the captured log. The fixture's Make sets
 * the process-wide proxy, creates a socket through the factory and attaches the listener; TearDown
 * undoes this in order. Events usually arrive on the looper thread, so tests wait for one before
 * reading it, and sync with the looper before claiming that nothing happened. Tests that move time
 * install the fake clock and restart the looper before they make a socket.
 */
#include "basic/socket/asyn_socks5_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basic/socket/AsynSocket.h"
#include "basic/socket/AsynTcpSocks5Socket.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadName.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeSocks5Proxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/LooperSync.h"
#include "tests/support/RecordingSocketListener.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace asyn_socks5_socket_test {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeSocks5Proxy;
using test::Hex;
using test::RecordingSocketListener;
using Session = FakeSocks5Proxy::Session;

// Version 5, then a count of three methods: none (0), GSSAPI (1) and user name with password (2).
// The same greeting is expected even when no credentials are set.
const std::string kGreeting = Bytes({0x05, 0x03, 0x00, 0x01, 0x02});

// High byte first, as on the wire: 8080 is 0x1F90 and gives 1F 90.
std::string PortBytes(uint16_t port) { return Bytes({port >> 8, port & 0xFF}); }

// Takes dotted IPv4 text; names are not resolved. The port is given in host order and stored in
// network order.
sockaddr_storage V4(const char* host, uint16_t port) {
  sockaddr_storage address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  v4->sin_family = AF_INET;
  inet_pton(AF_INET, host, &v4->sin_addr);
  v4->sin_port = htons(port);
  return address;
}

// Returns 0 when the descriptor has no readable local address; a bound socket has a nonzero port,
// so callers can test for it.
uint16_t LocalPortOf(int fd) {
  sockaddr_storage local = {};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return test::PortOf(local);
}

// Gives text for IPv4 only; another family yields an empty string, which then fails the comparison
// in the test.
std::string HostOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof(text));
  }
  return text;
}

// Used as a wait predicate, so it is also called before the first session exists; the empty check
// has to come before back().
bool HasRequest(const std::vector<Session>& sessions) {
  return !sessions.empty() && !sessions.back().request.empty();
}

class Socks5SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { StartLooper(); }
  void TearDown() override {
    // The sockets go first, while their looper still runs. The proxy setting outlives the fixture,
    // so it is cleared to keep it from reaching the next test.
    sockets_.clear();
    if (looper_) looper_->Stop();
    SetSocks5Proxy("", 0, "", "");
  }
  // After a FakeClock is installed (in clock_, which outlives the looper):
  // the looper reads the clock it starts with.
  void StartLooper() {
    // SetUp has already started a looper on the earlier clock, so a second call replaces it. Call
    // this before making sockets, since they stay tied to the looper they were created with.
    if (looper_) looper_->Stop();
    looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
    ASSERT_TRUE(looper_->Start());
  }

  // The proxy must be set before CreateAsynSocket, because a socket takes the setting in force
  // when it is created. The reference kept in sockets_ means that a test dropping its own pointer
  // does not destroy the socket; tests call Close() where the connection has to end early.
  std::shared_ptr<IAsynSocket> Make(int32_t type, const FakeSocks5Proxy& proxy,
                                    const std::string& user = "",
                                    const std::string& password = "") {
    SetSocks5Proxy(proxy.host(), proxy.port(), user, password);
    auto socket = CreateAsynSocket(type, AF_INET, looper_, false);
    socket->SetListener(listener_);
    sockets_.push_back(socket);
    return socket;
  }

  // A UDP socket whose association succeeded.
  std::shared_ptr<IAsynSocket> Associated(const FakeSocks5Proxy& proxy) {
    auto socket = Make(kAsynSocketUDP, proxy);
    EXPECT_TRUE(socket->Connect("198.51.100.1", 9, 0));
    EXPECT_TRUE(listener_->WaitFor("connect"));
    EXPECT_EQ(1, listener_->Of("connect").at(0).value);
    return socket;
  }

  // The socket's recent log lines, for a failure message.
  std::string RecentLog() const {
    const std::vector<test::CapturedLine> lines = logs_.Lines();
    std::string text;
    // Starts at the 80th line from the end. The comparison guards the unsigned subtraction: 100
    // lines start at index 20, but 3 - 80 would wrap to a huge index.
    for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) {
      text += "\n  " + lines[i].text;
    }
    return text;
  }

  // No line of the log holds `secret`.
  void ExpectNotLogged(const std::string& secret) {
    for (const test::CapturedLine& line : logs_.Lines()) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }

  test::LogCapture logs_;
  std::optional<test::FakeClock> clock_;
  std::shared_ptr<IOLooper> looper_;
  // Proxied sockets hold the listener weakly, so this is the reference that keeps it alive. Table
  // tests replace it for each case, which starts the event record afresh and drops late events
  // from the previous case's socket.
  std::shared_ptr<RecordingSocketListener> listener_ = std::make_shared<RecordingSocketListener>();
  std::vector<std::shared_ptr<IAsynSocket>> sockets_;
};

// ---------------------------------------------------------------- factory

TEST_F(Socks5SocketTest, FactoryProxiesOnlyWithAProxySetAndNoBypass) {
  struct Case {
    const char* host;
    uint32_t port;
    bool bypass;
    bool proxied;
  };
  // Only the last row has a host, a nonzero port and no bypass; each of the others lacks at least
  // one of these.
  const Case cases[] = {
      {"", 0, false, false},          {"", 1080, false, false},
      {"127.0.0.1", 0, false, false}, {"127.0.0.1", 1080, true, false},
      {"127.0.0.1", 1080, false, true},
  };
  for (const Case& c : cases) {
    SetSocks5Proxy(c.host, c.port, "", "");
    for (int32_t type : {kAsynSocketTCP, kAsynSocketUDP}) {
      auto socket = CreateAsynSocket(type, AF_INET, looper_, c.bypass);
      ASSERT_NE(socket, nullptr);
      EXPECT_EQ(socket->GetType(), type);
      // Both casts are checked, so a socket of some third kind would fail in either direction.
      EXPECT_EQ(dynamic_cast<AsynSocks5Socket*>(socket.get()) != nullptr, c.proxied)
          << c.host << ":" << c.port << " bypass " << c.bypass << " type " << type;
      EXPECT_EQ(dynamic_cast<AsynSocket*>(socket.get()) != nullptr, !c.proxied);
    }
  }
}

// ---------------------------------------------------------------- TCP

TEST_F(Socks5SocketTest, TcpWithoutAuthenticationSendsTheRequestAtOnceAndCarriesTheStream) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto socket = Make(kAsynSocketTCP, proxy);
  // Before Connect there is no tunnel to write to, and the call answers -2.
  EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("x"), 1, nullptr), -2);
  ASSERT_TRUE(socket->Connect("10.1.2.3", 8080, 5000));
  ASSERT_TRUE(listener_->WaitFor("connect"));

  const Session session = proxy.Sessions().at(0);
  EXPECT_EQ(Hex(session.greeting), Hex(kGreeting));
  EXPECT_EQ(session.auth, "");
  // Version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), the four address bytes,
  // then port 8080 as 1F 90.
  EXPECT_EQ(Hex(session.request), Hex(Bytes({0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x1F, 0x90})));
  const test::SocketEvent connect = listener_->Of("connect").at(0);
  EXPECT_EQ(connect.value, 1);
  EXPECT_EQ(connect.fd, socket->GetFd());
  // The event comes from the looper thread. Its name has 13 characters and so fits in the 15 the
  // kernel keeps.
  EXPECT_EQ(connect.thread, "QumoNetThread");
  EXPECT_TRUE(socket->Connected());

  EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("hello"), 5, nullptr), 5);
  ASSERT_TRUE(proxy.WaitUntil([](const auto& s) { return s.at(0).stream == "hello"; }));
  ASSERT_TRUE(proxy.SendToClient("world"));
  ASSERT_TRUE(listener_->WaitForBytes(5));
  EXPECT_EQ(listener_->Received(), "world");
  EXPECT_EQ(listener_->Of("recv").at(0).fd, socket->GetFd());

  // Connected already: reported again at once, on the caller's thread.
  ASSERT_TRUE(socket->Connect("10.1.2.3", 8080, 5000));
  // There is no wait here: the second event has to be recorded before Connect returns. The proxy
  // still counts one session, so no new connection was opened.
  ASSERT_EQ(listener_->Of("connect").size(), 2u);
  EXPECT_EQ(listener_->Of("connect")[1].thread, platform::CurrentThreadName());
  EXPECT_EQ(proxy.Sessions().size(), 1u);
}

TEST_F(Socks5SocketTest, UserNameAndPasswordAreSentBeforeTheRequestAndNeverLogged) {
  struct Case {
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"ab", "cd"},
      {"operator", "s3cr3t-Pa55word"},
      {std::string(255, 'u'), std::string(255, 'p')},  // the most RFC 1929 allows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.size());
    listener_ = std::make_shared<RecordingSocketListener>();
    FakeSocks5Proxy::Options options;
    // Makes the proxy choose the user name and password method from the greeting.
    options.method = 0x02;
    options.user_name = c.user;
    options.password = c.password;
    FakeSocks5Proxy proxy(options);
    ASSERT_TRUE(proxy.ok());
    auto socket = Make(kAsynSocketTCP, proxy, c.user, c.password);
    ASSERT_TRUE(socket->Connect("192.0.2.7", 443, 5000));
    ASSERT_TRUE(listener_->WaitFor("connect"));
    EXPECT_EQ(listener_->Of("connect")[0].value, 1);

    const Session session = proxy.Sessions().at(0);
    // The RFC 1929 message is version 1, a length byte and the user name, then a length byte and
    // the password. For "ab" and "cd" that is 01 02 61 62 02 63 64, seven bytes, or 3 + 2 + 2.
    const std::string expected = Bytes({0x01, static_cast<int>(c.user.size())}) + c.user +
                                 Bytes({static_cast<int>(c.password.size())}) + c.password;
    EXPECT_EQ(Hex(session.auth), Hex(expected));
    EXPECT_EQ(session.auth.size(), 3 + c.user.size() + c.password.size());
    // Port 443 is 0x01BB, hence the last two bytes.
    EXPECT_EQ(Hex(session.request),
              Hex(Bytes({0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x01, 0xBB})));
    // sockets_ still holds this socket, so leaving the loop body would not end the connection to a
    // proxy that is about to go.
    socket->Close();
  }
  // The password "cd" is not searched for, since two such letters can turn up in unrelated log
  // text.
  ExpectNotLogged("s3cr3t-Pa55word");
  ExpectNotLogged(std::string(255, 'p'));
}

TEST_F(Socks5SocketTest, FailedAuthenticationReportsFailureAndSendsNoRequest) {
  FakeSocks5Proxy::Options options;
  options.method = 0x02;
  options.user_name = "alice";
  options.password = "right-password";
  FakeSocks5Proxy proxy(options);
  ASSERT_TRUE(proxy.ok());
  auto socket = Make(kAsynSocketTCP, proxy, "alice", "wrong-password");
  // With time-out 0 no timer is armed for TCP, so the failure reported below can only come from
  // the refusal.
  ASSERT_TRUE(socket->Connect("192.0.2.7", 80, 0));
  ASSERT_TRUE(listener_->WaitFor("connect"));
  EXPECT_EQ(listener_->Of("connect")[0].value, 0);
  // The proxy ends the connection after refusing.
  ASSERT_TRUE(listener_->WaitFor("close"));
  // Fixes both the order and the count: one failed connect, then one close, with nothing in
  // between.
  EXPECT_EQ(listener_->Kinds(), "connect,close");
  EXPECT_EQ(proxy.Sessions().at(0).request, "");
  EXPECT_FALSE(socket->Connected());
  ExpectNotLogged("wrong-password");
}

TEST_F(Socks5SocketTest, CredentialsTooLongForTheirLengthByteAreRefused) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  // A length byte holds at most 255, and 256 would be cut to 0. One pair exceeds it in the user
  // name, the other in the password.
  for (const auto& [user, password] :
       {std::pair{std::string(256, 'u'), std::string("pw")},
        std::pair{std::string("user"), std::string(256, 'q')}}) {
    auto socket = Make(kAsynSocketTCP, proxy, user, password);
    // The refusal is the return value of Connect itself, so no event has to be awaited.
    EXPECT_FALSE(socket->Connect("192.0.2.7", 80, 1000));
    auto udp = Make(kAsynSocketUDP, proxy, user, password);
    EXPECT_FALSE(udp->Connect("192.0.2.7", 80, 1000));
    EXPECT_EQ(udp->GetFd(), -1) << "the datagram socket is closed again";
  }
  // Lets work already queued on the looper run before the test claims that the proxy saw no
  // session.
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_TRUE(proxy.Sessions().empty());
  EXPECT_TRUE(logs_.Contains("AsynTcpSocks5Socket user name or password too long"));
  ExpectNotLogged(std::string(256, 'q'));
}

TEST_F(Socks5SocketTest, TargetsOtherThanIPv4GoAsNamesOrIPv6Addresses) {
  struct Case {
    const char* host;
    std::string address;  // address type and address
  };
  // A name is sent unresolved as type 3 with a length byte, here 15 for "db.example.test". An IPv6
  // address is type 4 and 16 bytes, so the "::" is written out as zeros.
  const Case cases[] = {
      {"db.example.test", Bytes({0x03, 15}) + "db.example.test"},
      {"2001:db8::1", Bytes({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    FakeSocks5Proxy proxy;
    ASSERT_TRUE(proxy.ok());
    auto socket = Make(kAsynSocketTCP, proxy);
    ASSERT_TRUE(socket->Connect(c.host, 5432, 5000));
    // Waits for the request on the proxy's side, because these cases check what was sent and not
    // how the connect ended.
    ASSERT_TRUE(proxy.WaitUntil(HasRequest));
    EXPECT_EQ(Hex(proxy.Sessions()[0].request),
              Hex(Bytes({0x05, 0x01, 0x00}) + c.address + PortBytes(5432)));
    socket->Close();
  }
  FakeSocks5Proxy proxy;
  auto socket = Make(kAsynSocketTCP, proxy);
  // A name of 256 characters does not fit its length byte and an empty one names no target, so
  // Connect returns false for both.
  EXPECT_FALSE(socket->Connect(std::string(256, 'n'), 80, 1000));
  EXPECT_FALSE(socket->Connect("", 80, 1000));
}

TEST_F(Socks5SocketTest, ConnectReplies) {
  struct Case {
    const char* name;
    std::string reply;
    bool success;
  };
  // The length of a reply depends on its address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 1 + 4 +
  // 2 = 11 for the name "host", and 4 + 16 + 2 = 22 for IPv6. The cut reply has 9 of its 10 bytes.
  // In the refused one the second byte, the reply code, is not 0.
  const Case cases[] = {
      {"full IPv4", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}), true},
      {"name", Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80}), true},
      {"IPv6", Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 80}), true},
      {"refused", Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false},
      {"unknown address type", Bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), false},
      // A stream must not take the rest of a cut reply for data.
      {"cut IPv4", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingSocketListener>();
    FakeSocks5Proxy::Options options;
    const std::string reply = c.reply;
    options.reply = [reply](uint16_t) { return reply; };
    FakeSocks5Proxy proxy(options);
    ASSERT_TRUE(proxy.ok());
    auto socket = Make(kAsynSocketTCP, proxy);
    // Time-out 0 arms no timer, so a failing case has to fail on the reply itself.
    ASSERT_TRUE(socket->Connect("192.0.2.1", 80, 0));
    ASSERT_TRUE(listener_->WaitFor("connect"));
    EXPECT_EQ(listener_->Of("connect")[0].value, c.success ? 1 : 0);
    EXPECT_EQ(socket->Connected(), c.success);
    socket->Close();
  }
}

TEST_F(Socks5SocketTest, BytesRightBehindTheReplyReachTheOwner) {
  FakeSocks5Proxy::Options options;
  // Sent straight after the proxy's reply, so it may arrive in the same read; whatever follows the
  // reply belongs to the stream.
  options.after_reply = "220 ready\r\n";
  FakeSocks5Proxy proxy(options);
  ASSERT_TRUE(proxy.ok());
  auto socket = Make(kAsynSocketTCP, proxy);
  ASSERT_TRUE(socket->Connect("192.0.2.1", 25, 5000));
  ASSERT_TRUE(listener_->WaitForBytes(options.after_reply.size()));
  // rfind with position 0 tests for a prefix: the connect event has to come before the first data
  // event.
  EXPECT_EQ(listener_->Kinds().rfind("connect,", 0), 0u) << listener_->Kinds();
  EXPECT_EQ(listener_->Received(), "220 ready\r\n");
}

TEST_F(Socks5SocketTest, UnresolvableProxyFailsTheConnect) {
  // The top-level domain "invalid" is reserved and does not resolve. The sockets are created
  // directly because Make needs a running fake proxy.
  SetSocks5Proxy("proxy.invalid", 1080, "", "");
  auto tcp = CreateAsynSocket(kAsynSocketTCP, AF_INET, looper_, false);
  auto udp = CreateAsynSocket(kAsynSocketUDP, AF_INET, looper_, false);
  tcp->SetListener(listener_);
  udp->SetListener(listener_);
  EXPECT_FALSE(tcp->Connect("192.0.2.1", 80, 1000));
  EXPECT_FALSE(udp->Connect("192.0.2.1", 80, 1000));
  EXPECT_EQ(udp->GetFd(), -1);
  EXPECT_FALSE(udp->Connected());
}

TEST_F(Socks5SocketTest, WithoutALooperTheSocketRunsItsOwn) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  SetSocks5Proxy(proxy.host(), proxy.port(), "", "");
  std::weak_ptr<IAsynSocket> weak;
  {
    // Make is not used here: it would pass the fixture's looper and keep a reference in sockets_,
    // and the socket could then never expire. The empty weak pointer counts as expired, which
    // makes the socket start its own looper.
    auto socket = CreateAsynSocket(kAsynSocketTCP, AF_INET, std::weak_ptr<IOLooper>(), false);
    weak = socket;
    socket->SetListener(listener_);
    ASSERT_TRUE(socket->Connect("192.0.2.1", 80, 5000));
    ASSERT_TRUE(listener_->WaitFor("connect"));
    // The kernel keeps 15 bytes of "AsynBaseSocketThread".
    EXPECT_EQ(listener_->Of("connect")[0].thread, "AsynBaseSocketT");
  }
  // The looper thread may hold the socket a moment longer, inside the call
  // that reported; the last reference stops its looper.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Both conditions are needed. The weak pointer expires before the destructor body runs, while
  // the log line shows that the destructor has got past Close().
  const auto gone = [&] { return weak.expired() && logs_.Contains("AsynSocks5Socket Destruction"); };
  while (!gone() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone());
}

// ---------------------------------------------------------------- time-outs

TEST_F(Socks5SocketTest, HandshakeTimeOutReportsOnceWhenTheProxyPicksNoUsableMethod) {
  test::FakeClock& clock = clock_.emplace();
  StartLooper();
  FakeSocks5Proxy::Options options;
  // 0xFF is the proxy's answer that none of the offered methods is acceptable.
  options.method = 0xFF;
  FakeSocks5Proxy proxy(options);
  ASSERT_TRUE(proxy.ok());
  auto socket = Make(kAsynSocketTCP, proxy);
  ASSERT_TRUE(socket->Connect("192.0.2.1", 80, 3000));
  // The clock is moved only after the greeting has reached the proxy, so that the time-out strikes
  // in the middle of the handshake.
  ASSERT_TRUE(proxy.WaitUntil([](const auto& s) { return !s.empty() && !s[0].greeting.empty(); }));

  // One millisecond short of the 3000 given to Connect, so nothing may be reported yet; the next
  // step reaches the limit exactly.
  clock.AdvanceMs(2999);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_TRUE(listener_->Of("connect").empty());
  clock.AdvanceMs(1);
  ASSERT_TRUE(listener_->WaitFor("connect"));
  // Three more full periods show that the timer fires once and does not repeat the failure.
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceMs(3000);
    ASSERT_TRUE(test::SyncLooper(*looper_));
  }
  ASSERT_EQ(listener_->Of("connect").size(), 1u);
  EXPECT_EQ(listener_->Of("connect")[0].value, 0);
  EXPECT_EQ(proxy.Sessions()[0].request, "");
  EXPECT_TRUE(logs_.Has(kZoLogError, "AsynTcpSocks5Socket socket connect timeout|fd:" +
                                         std::to_string(socket->GetFd()) + "|type:TCP|"));
}

TEST_F(Socks5SocketTest, TimeOutZeroArmsNoneForTcpAndTenSecondsForUdp) {
  test::FakeClock& clock = clock_.emplace();
  StartLooper();
  FakeSocks5Proxy::Options options;
  // The proxy takes requests but leaves them unanswered, so both sockets stay in the handshake
  // until a timer ends it.
  options.answer_requests = false;
  FakeSocks5Proxy proxy(options);
  ASSERT_TRUE(proxy.ok());

  auto tcp = Make(kAsynSocketTCP, proxy);
  ASSERT_TRUE(tcp->Connect("192.0.2.1", 80, 0));
  ASSERT_TRUE(proxy.WaitUntil(HasRequest));
  // A hundred seconds pass without an event, since 0 means no limit for TCP.
  clock.AdvanceMs(100000);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_TRUE(listener_->All().empty());
  tcp->Close();

  auto udp = Make(kAsynSocketUDP, proxy);
  ASSERT_TRUE(udp->Connect("192.0.2.1", 80, 0));
  // The TCP socket's session is still the first in the list, so the association's request is
  // looked for in the second.
  ASSERT_TRUE(proxy.WaitUntil([](const auto& s) { return s.size() == 2 && !s[1].request.empty(); }));
  // 9999 + 1 reaches kUdpDefaultTimeoutMs, the 10000 ms that replace a time-out of 0.
  clock.AdvanceMs(9999);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_TRUE(listener_->Of("connect").empty());
  clock.AdvanceMs(1);
  ASSERT_TRUE(listener_->WaitFor("connect"));
  EXPECT_EQ(listener_->Of("connect")[0].value, 0);
  // Even a failed association reports the descriptor its control connection had.
  EXPECT_NE(listener_->Of("connect")[0].fd, -1);
  // A failed association closes both of its connections.
  EXPECT_EQ(udp->GetFd(), -1);
  EXPECT_TRUE(proxy.WaitUntil([](const auto& s) { return s[1].client_closed; }));
}

// ---------------------------------------------------------------- UDP

TEST_F(Socks5SocketTest, UdpAssociationCarriesDatagramsBothWays) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  test::LoopbackUdpPeer peer;
  ASSERT_TRUE(peer.ok());
  auto socket = Associated(proxy);
  const int udp_fd = socket->GetFd();
  ASSERT_GE(udp_fd, 0);
  const test::SocketEvent connect = listener_->Of("connect")[0];
  EXPECT_NE(connect.fd, udp_fd) << "OnConnect carries the control connection";
  EXPECT_TRUE(socket->Connected());

  const uint16_t local_port = LocalPortOf(udp_fd);
  ASSERT_NE(local_port, 0);
  EXPECT_EQ(Hex(proxy.Sessions().at(0).request),
            Hex(Bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0}) + PortBytes(local_port)));

  const sockaddr_storage to_peer = V4("127.0.0.1", peer.port());
  // The result counts the SOCKS5 header too: 10 bytes for an IPv4 destination plus 3 of payload
  // make 13.
  EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("abc"), 3, &to_peer), 13);
  const sockaddr_storage to_dns = V4("127.0.0.1", 53);
  EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("dns"), 3, &to_dns), 13);
  ASSERT_TRUE(proxy.WaitForRelayed(2));
  // Two reserved bytes, fragment number 0, address type 1, then the destination's address and
  // port, followed by the payload.
  EXPECT_EQ(Hex(proxy.Relayed()[0]),
            Hex(Bytes({0, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(peer.port()) + "abc"));
  EXPECT_EQ(Hex(proxy.Relayed()[1]), Hex(Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x00, 0x35}) + "dns"));

  std::string got;
  sockaddr_storage relay = {};
  // The peer learns the relay's address from this datagram and answers to it, as a real server
  // would.
  ASSERT_TRUE(peer.Receive(&got, &relay));
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(peer.SendTo("xyz!", relay));
  ASSERT_TRUE(listener_->WaitFor("recv"));
  const test::SocketEvent recv = listener_->Of("recv")[0];
  EXPECT_EQ(recv.data, "xyz!");
  // Received data carries the datagram socket's descriptor, unlike the connect event above.
  EXPECT_EQ(recv.fd, udp_fd);
  EXPECT_EQ(HostOf(recv.from), "127.0.0.1");
  EXPECT_EQ(test::PortOf(recv.from), peer.port()) << "the header's sender, not the relay";
}

TEST_F(Socks5SocketTest, OnlyWholeDatagramsFromTheRelayAreTaken) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto socket = Associated(proxy);
  const uint16_t client_port = proxy.client_udp_port();
  ASSERT_NE(client_port, 0);
  const std::string header = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

  // A stranger who knows the port and the header format.
  test::LoopbackUdpPeer stranger;
  // Well formed, but it does not come from the relay's address, so it must not reach the listener.
  ASSERT_TRUE(stranger.SendTo(header + "forged", V4("127.0.0.1", client_port)));
  // Shorter than a header, from the relay itself.
  ASSERT_TRUE(proxy.SendFromRelay(Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x1F})));
  // The valid datagram is sent last, so waiting for it gives the two bad ones time to show up; the
  // count of one then proves that they were dropped.
  ASSERT_TRUE(proxy.SendFromRelay(header + "real"));
  ASSERT_TRUE(listener_->WaitFor("recv"));
  ASSERT_TRUE(test::SyncLooper(*looper_));
  ASSERT_EQ(listener_->Of("recv").size(), 1u);
  EXPECT_EQ(listener_->Of("recv")[0].data, "real");
  // The port comes from the header, 0x1F90, and not from the socket that sent the datagram.
  EXPECT_EQ(test::PortOf(listener_->Of("recv")[0].from), 8080);
}

TEST_F(Socks5SocketTest, UdpAssociateReplies) {
  struct Case {
    const char* name;
    std::function<std::string(uint16_t)> reply;
    bool success;
  };
  const Case cases[] = {
      {"IPv4, 10 bytes",
       [](uint16_t port) { return Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(port); }, true},
      {"IPv4, 9 bytes",
       [](uint16_t port) { return Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(port).substr(0, 1); },
       false},
      {"IPv4, 11 bytes",
       [](uint16_t port) { return Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(port) + "x"; },
       false},
      {"name", [](uint16_t port) { return Bytes({5, 0, 0, 3, 9}) + "127.0.0.1" + PortBytes(port); },
       true},
      {"cut name", [](uint16_t /*port*/) { return Bytes({5, 0, 0, 3, 9}) + "127.0.0.1" + "\x01"; },
       false},
      {"name, 4 bytes", [](uint16_t) { return Bytes({5, 0, 0, 3}); }, false},
      {"unresolvable name",
       [](uint16_t port) { return Bytes({5, 0, 0, 3, 13}) + "relay.invalid" + PortBytes(port); },
       false},
      // The proxy's own address, as many proxies answer.
      {"unspecified address",
       [](uint16_t port) { return Bytes({5, 0, 0, 1, 0, 0, 0, 0}) + PortBytes(port); }, true},
      {"refused", [](uint16_t port) { return Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(port); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingSocketListener>();
    FakeSocks5Proxy::Options options;
    // The reply is a function of a port because the relay's port is not known until the proxy
    // runs; successful cases have to name it for datagrams to arrive.
    options.reply = c.reply;
    FakeSocks5Proxy proxy(options);
    ASSERT_TRUE(proxy.ok());
    auto socket = Make(kAsynSocketUDP, proxy);
    ASSERT_TRUE(socket->Connect("198.51.100.1", 9, 0));
    ASSERT_TRUE(listener_->WaitFor("connect")) << RecentLog();
    EXPECT_EQ(listener_->Of("connect")[0].value, c.success ? 1 : 0);
    EXPECT_EQ(socket->Connected(), c.success);
    if (c.success) {
      // Datagrams reach the relay the reply named.
      const sockaddr_storage to = V4("127.0.0.1", 7);
      // 10 bytes of header and 1 of payload.
      EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("p"), 1, &to), 11);
      EXPECT_TRUE(proxy.WaitForRelayed(1));
    } else {
      // A failed association gives up the datagram socket as well as the control connection, which
      // the proxy sees as closed by the client.
      EXPECT_EQ(socket->GetFd(), -1);
      EXPECT_TRUE(proxy.WaitUntil([](const auto& s) { return s[0].client_closed; }));
    }
  }
}

TEST_F(Socks5SocketTest, LosingTheControlConnectionEndsTheAssociation) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto socket = Associated(proxy);
  // Read before the drop, because GetFd() gives -1 once the association has ended.
  const int udp_fd = socket->GetFd();
  proxy.DropConnections();
  ASSERT_TRUE(listener_->WaitFor("close"));
  // The close event carries the datagram socket's descriptor, although it was the control
  // connection that was lost.
  EXPECT_EQ(listener_->Of("close")[0].fd, udp_fd);
  EXPECT_FALSE(socket->Connected());
  EXPECT_EQ(socket->GetFd(), -1);
  const sockaddr_storage to = V4("127.0.0.1", 7);
  EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("p"), 1, &to), -2);
}

TEST_F(Socks5SocketTest, DatagramsThatDoNotFitOrNameNoDestinationAreRefused) {
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto socket = Make(kAsynSocketUDP, proxy);
  const sockaddr_storage to = V4("127.0.0.1", 7);
  // The destination is valid, so -2 stands for the missing association; the -3 results below are
  // about the datagram itself.
  EXPECT_EQ(socket->SendData(reinterpret_cast<const uint8_t*>("p"), 1, &to), -2);
  ASSERT_TRUE(socket->Connect("198.51.100.1", 9, 0));
  ASSERT_TRUE(listener_->WaitFor("connect"));
  // Header and payload together may take 6144 bytes. With a 10-byte header that leaves 6134, and
  // this vector has 6135.
  const std::vector<uint8_t> big(6144 - 10 + 1, 0xAB);
  EXPECT_EQ(socket->SendData(big.data(), big.size(), &to), -3);
  // One byte less fits exactly: 6134 + 10 = 6144.
  EXPECT_EQ(socket->SendData(big.data(), big.size() - 1, &to), 6144);
  EXPECT_EQ(socket->SendData(big.data(), 1, nullptr), -3);
}

TEST_F(Socks5SocketTest, LogLinesAboutAnUnconnectedSocketAreRateLimited) {
  test::FakeClock& clock = clock_.emplace();
  StartLooper();
  FakeSocks5Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto socket = Make(kAsynSocketTCP, proxy);
  const std::string line = "AsynSocks5Socket Connected error: |type:0|Connected = false";
  // Three calls at the same instant may leave one line between them.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(socket->Connected());
  // At exactly 10000 ms the line is still held back, and one millisecond more lets it through,
  // which matches the limiter's interval of 10001.
  clock.AdvanceMs(10000);
  EXPECT_FALSE(socket->Connected());
  EXPECT_EQ(logs_.Count(kZoLogInfo, line), 1);
  clock.AdvanceMs(1);
  EXPECT_FALSE(socket->Connected());
  EXPECT_EQ(logs_.Count(kZoLogInfo, line), 2);
}

}  // namespace
}  // namespace zomirel
