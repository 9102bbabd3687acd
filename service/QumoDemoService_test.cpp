/*
 * Checks the demo service through real loopback sockets: the tests call Start, then compare what
 * the service reports with the configuration text parsed back, the configuration reply or the
 * error text. The services stop in their destructors, so their ports are held only within a test.
 * The fixed signaling ports must be free on some of the 127.0.0.x addresses for the runs to start.
 */
#include "service/QumoDemoService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/ServiceConfig.h"
#include "service/UdpServerSocket.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {
namespace qumo_demo_service_test {

class QumoDemoServiceTest : public TestWithHome {
 protected:
  // WriteConfig makes this folder with a single mkdir, so home_.config() must exist beforehand.
  std::string ConfigDir() const { return home_.config() + "/qumo"; }
};

TEST_F(QumoDemoServiceTest, WritesAConfigurationNamingItsOwnLoopbackAddressAndKeysForItsOwnerOnly) {
  QumoDemoService service;
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  EXPECT_EQ(service.host().rfind("127.0.0.", 0), 0u) << service.host();
  ASSERT_TRUE(service.WriteConfig(ConfigDir(), &error)) << error;

  struct stat file = {};
  ASSERT_EQ(stat((ConfigDir() + "/service.json").c_str(), &file), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat dir = {};
  ASSERT_EQ(stat(ConfigDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // Read back as the engine and the demo read it.
  const auto config = platform::ServiceConfig::FromText(ReadFile(ConfigDir() + "/service.json"));
  EXPECT_EQ(config->GetString("signaling.server_public_key"), service.info().PublicKeyHex());
  for (const char* env : {"release", "debug", "uat", "ccc"}) {
    const std::string key = std::string("signaling.environments.") + env;
    EXPECT_EQ(config->GetString(key + ".host"), service.host()) << env;
    EXPECT_EQ(config->GetStringList(key + ".addresses"), std::vector<std::string>{service.host()}) << env;
  }
  EXPECT_EQ(config->GetInt("demo.sdkAppId"), service.sdk_app_id());
  EXPECT_TRUE(config->Has("demo.userSigKeyMask"));
  EXPECT_TRUE(config->Has("demo.livePlayHost"));
  // The access server the list reply announces sits on the same address.
  EXPECT_NE(service.access_port(), 0);
  // The text compared has the form 127.0.0.x:port, so address and port are both held against what
  // the service reports.
  EXPECT_EQ(AddressText(service.access().Address()), service.host() + ":" + std::to_string(service.access_port()));
}

// The configuration reply gives the members' jitter buffers the service's
// cache range (its floor as set, its own by default), unless told to leave
// them their own.
TEST_F(QumoDemoServiceTest, TheConfigurationReplyGivesTheCacheRangeUnlessLeftOut) {
  struct Case {
    bool given;
    uint32_t floor_ms;
    uint32_t want_floor_ms;
  };
  // A floor of 0 means the service's own 80 ms, and 60 passes through as 60; without cache_config
  // the floor is ignored and both ends of the range stay 0.
  for (const Case c : {Case{true, 0, QumoDemoService::kCacheMinMs}, Case{true, 60, 60}, Case{false, 0, 0},
                       Case{false, 60, 0}}) {
    QumoDemoService::Options options;
    options.cache_config = c.given;
    options.cache_min_ms = c.floor_ms;
    QumoDemoService service(options);
    std::string error;
    ASSERT_TRUE(service.Start(&error)) << error;
    const QueryConfigRsp reply = service.info().QueryConfigReply();
    EXPECT_EQ(reply.msg_cache.audio_min_cache, c.want_floor_ms) << c.given << " " << c.floor_ms;
    EXPECT_EQ(reply.msg_cache.max_cache, c.given ? QumoDemoService::kCacheMaxMs : 0u);
  }
}

TEST_F(QumoDemoServiceTest, EveryRunHasKeysOfItsOwn) {
  QumoDemoService first;
  QumoDemoService second;
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  ASSERT_TRUE(second.Start(&error)) << error;
  // Both runs are alive together and need the same fixed ports, so the second cannot settle on the
  // first's address: if it draws that one, the bind fails and it draws again.
  EXPECT_NE(first.host(), second.host());
  EXPECT_NE(first.info().PublicKeyHex(), second.info().PublicKeyHex());
  const auto a = platform::ServiceConfig::FromText(first.ConfigText());
  const auto b = platform::ServiceConfig::FromText(second.ConfigText());
  // With -1 as the fallback on both sides, two missing masks would compare equal and fail the
  // check.
  EXPECT_NE(a->GetInt("demo.userSigKeyMask", -1), b->GetInt("demo.userSigKeyMask", -1));
  EXPECT_NE(first.ConfigText(), second.ConfigText());
}

TEST_F(QumoDemoServiceTest, RefusesAnAddressItCannotServeOnWithTheReason) {
  // Another program holds one of the fixed ports on this address.
  UdpServerSocket holder;
  ASSERT_TRUE(holder.Bind("127.0.0.77", 16285, [](UdpServerSocket&, const std::string&, const sockaddr_storage&) {}));
  struct Case {
    std::string host;
    std::string reason;
  };
  // Only the first case gets as far as binding, and its message names the address; the other three
  // are turned away by the loopback check before a socket is opened.
  for (const Case& c : {Case{"127.0.0.77", "127.0.0.77"}, Case{"10.1.2.3", "loopback"},
                        Case{"localhost", "loopback"}, Case{"::1", "loopback"}}) {
    QumoDemoService::Options options;
    options.host = c.host;
    QumoDemoService service(options);
    std::string error;
    EXPECT_FALSE(service.Start(&error)) << c.host;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.host << ": " << error;
  }
}

}  // namespace qumo_demo_service_test
}  // namespace zomirel::test
