/*
 * Exercises the environment selection against an in-memory configuration and name service, so that
 * no real name server is needed. The fixture resets the process-wide state around each test and
 * installs FakeNames as the resolver. The tests switch environments, wait for the resolver thread
 * to go idle and then read the resolved list. Holding a host keeps its lookup under way, which
 * makes the races between a switch and a late answer repeatable.
 */
#include "qumo/src/Signaling/QumoEnv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/ServiceConfig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_env_test {

using namespace std::chrono_literals;

// The IPv4 addresses differ between environments, so a mix-up shows, and each list is as long as
// getDefaultIpCount expects.
constexpr char kEnvironments[] = R"({"signaling": {"environments": {
  "release": {"host": "release.test", "addresses": ["127.0.0.11", "127.0.0.12"]},
  "debug":   {"host": "debug.test",   "addresses": ["::1", "127.0.0.21"]},
  "uat":     {"host": "uat.test",     "addresses": ["::1", "::2", "127.0.0.31"]},
  "ccc":     {"host": "ccc.test",     "addresses": ["127.0.0.41", "127.0.0.42"]}
}}})";

sockaddr_storage V4(const char* text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  inet_pton(AF_INET, text, &v4->sin_addr);
  return storage;
}

sockaddr_storage V6(const char* text) {
  sockaddr_storage storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  v6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &v6->sin6_addr);
  return storage;
}

// Gives the address as Wn_Server keeps it: the raw network-order value.
uint32_t V4Stored(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

std::string V6Bytes(const char* text) {
  in6_addr address{};
  inet_pton(AF_INET6, text, &address);
  return std::string(reinterpret_cast<const char*>(&address), sizeof(address));
}

// A name service in memory: per host, the addresses it answers with. A host
// can be held so that its lookup stays under way until released.
class FakeNames {
 public:
  void Add(const std::string& host, std::vector<sockaddr_storage> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[host] = std::move(addresses);
  }
  void Hold(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(host);
  }
  void Release(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(host);
    }
    // The resolver thread sleeps on this condition while its host is held, so it has to be woken
    // to look again.
    cv_.notify_all();
  }
  // True once `host` was asked for and is being held.
  bool WaitUntilHeld(const std::string& host) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_.count(host) != 0; });
  }
  int Calls(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A host that was not asked for yet reads as 0.
    return calls_[host];
  }

  // The returned function keeps a pointer to this object and runs on the resolver thread, so that
  // thread must be stopped before the object goes away.
  QumoEnv::Resolver AsResolver() {
    return
        [this](const std::string& host, int, int, bool hint, std::vector<sockaddr_storage>* out) {
          std::unique_lock<std::mutex> lock(mutex_);
          // resolveHost may ask twice for one lookup, with and without the hint; counting the
          // hinted call alone makes Calls equal the number of lookups.
          if (hint) ++calls_[host];
          // A host that is not held is added and removed again without the lock being released, so
          // WaitUntilHeld sees only lookups that are really blocked.
          waiting_.insert(host);
          cv_.notify_all();
          cv_.wait(lock, [&] { return held_.count(host) == 0; });
          waiting_.erase(host);
          const auto found = table_.find(host);
          if (found == table_.end()) return EAI_NONAME;
          *out = found->second;
          return 0;
        };
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<sockaddr_storage>> table_;
  std::set<std::string> held_;
  std::set<std::string> waiting_;
  std::map<std::string, int> calls_;
};

class QumoEnvTest : public ::testing::Test {
 protected:
  // The reset comes first, so a resolver thread left from earlier work is joined before the
  // replacements are installed.
  void SetUp() override {
    QumoEnv::ResetForTesting();
    QumoEnv::SetServiceConfig(platform::ServiceConfig::FromText(kEnvironments));
    names_.Add("release.test", {V4("127.0.1.1")});
    // The second IPv4 address is listed twice on purpose: three answers must become two resolved
    // entries.
    names_.Add("debug.test", {V6("::1"), V4("127.0.2.1"), V4("127.0.2.1")});
    QumoEnv::SetResolver(names_.AsResolver());
  }
  void TearDown() override {
    // Joining the resolver thread has to come first, because it may still be using names_ and
    // clock_, which are destroyed after this.
    QumoEnv::ResetForTesting();
    QumoEnv::SetResolver(nullptr);
    QumoEnv::SetServiceConfig(nullptr);
  }

  static bool Idle() { return QumoEnv::WaitForResolverIdle(10s); }

  // A test's fake clock: the resolver thread reads it until TearDown stops it.
  std::optional<test::FakeClock> clock_;
  FakeNames names_;
};

TEST_F(QumoEnvTest, CodesSelectNameHostAndDefaultAddressesFromTheConfiguration) {
  struct Case {
    uint32_t code;
    uint32_t env;
    const char* name;
    const char* host;
    // Expected family of each default address in order: 30 marks an IPv6 entry and 2 an IPv4 one,
    // and the length doubles as the expected count.
    std::vector<uint8_t> families;
  };
  const Case cases[] = {
      {1, 1, "Debug", "debug.test", {30, 2}},    {2, 2, "UAT", "uat.test", {30, 30, 2}},
      {3, 3, "CCC", "ccc.test", {2, 2}},         {0, 0, "Release", "release.test", {2, 2}},
      {5, 0, "Release", "release.test", {2, 2}},
  };
  // The cases run in sequence on the same process state, so UAT's count of 3 must fall back to 2
  // for the case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    QumoEnv::setEnv(c.code);
    EXPECT_EQ(c.env, QumoEnv::getEnv());
    EXPECT_EQ(c.name, QumoEnv::getEnvName());
    EXPECT_EQ(c.host, QumoEnv::getSignalHostName());
    EXPECT_EQ(c.families.size(), QumoEnv::getDefaultIpCount());
    const auto servers = QumoEnv::getSignalDefaultIp();
    ASSERT_EQ(c.families.size(), servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(c.families[i], servers[i].family);
      EXPECT_EQ(8000u, servers[i].port);
      EXPECT_EQ(0u, servers[i].type);
      EXPECT_EQ(c.families[i] == Wn_Server::kFamilyIPv6 ? 16u : 0u, servers[i].ipv6.size());
    }
  }
  QumoEnv::setEnv(2);
  const auto uat = QumoEnv::getSignalDefaultIp();
  // Position matters here: "::2" is the second configured entry and the IPv4 address the third.
  EXPECT_EQ(V6Bytes("::2"), uat[1].ipv6);
  EXPECT_EQ(V4Stored("127.0.0.31"), uat[2].ip);
  EXPECT_EQ((std::vector<uint32_t>{8000, 8080, 16285}), QumoEnv::getSignalPorts());
}

// Steps the clock through 64 seconds. Two calls within one second must agree, and over the whole
// run both addresses must have come first at least once.
TEST_F(QumoEnvTest, ReleaseOrderIsDrawnPerWallClockSecond) {
  test::FakeClock& clock = clock_.emplace();
  QumoEnv::setEnv(0);
  const uint32_t first = V4Stored("127.0.0.11");
  std::set<uint32_t> leaders;
  for (int second = 0; second < 64; ++second) {
    // The draw is seeded with whole seconds, so a step of 1000 ms changes the seed by exactly one.
    clock.SetUtcMs(test::FakeClock::kStartUtcMs + second * 1000);
    const auto once = QumoEnv::getSignalDefaultIp();
    const auto again = QumoEnv::getSignalDefaultIp();
    ASSERT_EQ(2u, once.size());
    EXPECT_EQ(once[0].ip, again[0].ip);
    EXPECT_NE(once[0].ip, once[1].ip);
    leaders.insert(once[0].ip);
  }
  EXPECT_EQ(2u, leaders.size());
  EXPECT_TRUE(leaders.count(first));
  // Other environments keep the configured order.
  QumoEnv::setEnv(3);
  EXPECT_EQ(V4Stored("127.0.0.41"), QumoEnv::getSignalDefaultIp()[0].ip);
}

TEST_F(QumoEnvTest, NothingIsBuiltInWithoutAConfiguration) {
  QumoEnv::SetServiceConfig(platform::ServiceConfig::FromText("{}"));
  QumoEnv::setEnv(1);
  // A missing host reads as an empty text, which resolveHost refuses before it asks the resolver,
  // so the queued job still finishes and Idle succeeds.
  EXPECT_EQ("", QumoEnv::getSignalHostName());
  EXPECT_TRUE(QumoEnv::getSignalDefaultIp().empty());
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(QumoEnv::getResolvedSignalIps().empty());
}

TEST_F(QumoEnvTest, ResolutionFollowsEnvironmentChangesOnly) {
  test::LogCapture log;
  QumoEnv::setEnv(1);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(log.Has(2, "QumoEnv: setEnv qumoEnv Debug"));
  auto resolved = QumoEnv::getResolvedSignalIps();
  // Duplicates are kept once; every address on the first port with type 0.
  ASSERT_EQ(2u, resolved.size());
  EXPECT_EQ(V6Bytes("::1"), resolved[0].ipv6);
  EXPECT_EQ(V4Stored("127.0.2.1"), resolved[1].ip);
  EXPECT_EQ(8000u, resolved[1].port);
  // One change of environment must cause exactly one lookup.
  EXPECT_EQ(1, names_.Calls("debug.test"));

  // The same environment again neither clears nor looks up again.
  QumoEnv::setEnv(1);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(1, names_.Calls("debug.test"));
  EXPECT_EQ(2u, QumoEnv::getResolvedSignalIps().size());

  // An unknown code counts as a change even from release to release.
  QumoEnv::setEnv(0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(1, names_.Calls("release.test"));
  QumoEnv::setEnv(5);
  ASSERT_TRUE(Idle());
  // Code 5 is stored as 0 but differs from the previous 0 as given, so setEnv looks up again and
  // the count goes from 1 to 2.
  EXPECT_EQ(2, names_.Calls("release.test"));
  resolved = QumoEnv::getResolvedSignalIps();
  // The list was cleared before the second lookup.
  ASSERT_EQ(1u, resolved.size());
  EXPECT_EQ(V4Stored("127.0.1.1"), resolved[0].ip);
}

TEST_F(QumoEnvTest, AddressesOfTheOldEnvironmentAreNeverReturnedAfterASwitch) {
  // Environment 0 from the start: resolved as the room core does at set-up.
  ASSERT_TRUE(QumoEnv::PrepareDNS());
  ASSERT_TRUE(Idle());
  ASSERT_EQ(1u, QumoEnv::getResolvedSignalIps().size());

  // Switch while the new lookup is under way: nothing, not the old list.
  names_.Hold("debug.test");
  QumoEnv::setEnv(1);
  // Only once the lookup is known to be blocked does the empty list prove that the old addresses
  // are gone, not merely that nothing has started yet.
  ASSERT_TRUE(names_.WaitUntilHeld("debug.test"));
  EXPECT_TRUE(QumoEnv::getResolvedSignalIps().empty());
  names_.Release("debug.test");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(2u, QumoEnv::getResolvedSignalIps().size());

  // Switch while the old lookup is still under way: its late answer is
  // dropped rather than filed under the new environment.
  names_.Hold("release.test");
  QumoEnv::setEnv(0);
  ASSERT_TRUE(names_.WaitUntilHeld("release.test"));
  // The new host is held before the switch, so its answer cannot arrive and hide a wrongly kept
  // old one.
  names_.Hold("debug.test");
  QumoEnv::setEnv(1);
  names_.Release("release.test");
  // There is one resolver thread, so by the time it is blocked on the new host it has finished
  // with the old answer. The empty list checked next therefore shows that the late result was
  // dropped.
  ASSERT_TRUE(names_.WaitUntilHeld("debug.test"));
  EXPECT_TRUE(QumoEnv::getResolvedSignalIps().empty());
  names_.Release("debug.test");
  ASSERT_TRUE(Idle());
  for (const Wn_Server& server : QumoEnv::getResolvedSignalIps()) {
    EXPECT_NE(V4Stored("127.0.1.1"), server.ip);
  }
  EXPECT_EQ(2u, QumoEnv::getResolvedSignalIps().size());
}

TEST_F(QumoEnvTest, ResolveHostFiltersByFamilyAndRetriesWithoutTheHint) {
  // As glibc answers on a host with only loopback configured: the hint
  // hides every address.
  QumoEnv::SetResolver(
      [](const std::string& host, int, int, bool hint, std::vector<sockaddr_storage>* out) {
        if (host != "loopback.test") return EAI_NONAME;
        if (hint) return EAI_ADDRFAMILY;
        *out = {V4("127.0.0.1"), V6("::1")};
        return 0;
      });
  // Starts with an entry in the list to show that resolveHost clears its output first.
  std::vector<Wn_Server> servers = {Wn_Server()};
  EXPECT_EQ(0, QumoEnv::resolveHost("loopback.test", AF_UNSPEC, SOCK_DGRAM, &servers));
  EXPECT_EQ(2u, servers.size());
  // This resolver ignores the requested family and returns both addresses, so the single result
  // comes from the filter in resolveHost.
  EXPECT_EQ(0, QumoEnv::resolveHost("loopback.test", AF_INET6, SOCK_DGRAM, &servers));
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(Wn_Server::kFamilyIPv6, servers[0].family);
  EXPECT_EQ(EAI_NONAME, QumoEnv::resolveHost("missing.test", AF_UNSPEC, SOCK_DGRAM, &servers));
  // A failed lookup must leave an empty list, not the entry of the call before.
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(EAI_NONAME, QumoEnv::resolveHost("", AF_UNSPEC, SOCK_DGRAM, &servers));
}

TEST_F(QumoEnvTest, SystemResolverFindsLoopbackAddressesWithoutAskingANameServer) {
  QumoEnv::SetResolver(nullptr);
  std::vector<Wn_Server> servers;
  // A numeric text is converted by getaddrinfo itself, with no query sent.
  ASSERT_EQ(0, QumoEnv::resolveHost("127.0.0.1", AF_UNSPEC, SOCK_DGRAM, &servers));
  ASSERT_EQ(1u, servers.size());
  // The bytes 7F 00 00 01 read as a little-endian 32-bit number give 0x0100007F.
  EXPECT_EQ(0x0100007Fu, servers[0].ip);
  ASSERT_EQ(0, QumoEnv::resolveHost("::1", AF_INET6, SOCK_DGRAM, &servers));
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(V6Bytes("::1"), servers[0].ipv6);
}

TEST_F(QumoEnvTest, ToServerTakesOnlyInternetFamilies) {
  Wn_Server server;
  const sockaddr_storage v4 = V4("10.1.2.3");
  ASSERT_TRUE(QumoEnv::toServer(reinterpret_cast<const sockaddr*>(&v4), &server));
  EXPECT_EQ(V4Stored("10.1.2.3"), server.ip);
  EXPECT_EQ(Wn_Server::kFamilyIPv4, server.family);
  EXPECT_TRUE(server.ipv6.empty());

  const sockaddr_storage v6 = V6("fe80::1");
  // The record still holds the IPv4 result, so the zero ip checked next shows that toServer
  // replaces it whole.
  ASSERT_TRUE(QumoEnv::toServer(reinterpret_cast<const sockaddr*>(&v6), &server));
  EXPECT_EQ(0u, server.ip);
  EXPECT_EQ(V6Bytes("fe80::1"), server.ipv6);
  EXPECT_EQ(Wn_Server::kFamilyIPv6, server.family);

  // A local socket address has neither internet family and must be refused.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(QumoEnv::toServer(reinterpret_cast<const sockaddr*>(&local), &server));
}

}  // namespace
}  // namespace zomirel
