// The signaling client's room entry against the loopback service over real
// loopback UDP: key agreement or token reuse, the information servers in
// their stagger, the access-server list, and the enter-room request.
#include "qumo/src/Signaling/QumoSignaling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "platform/UserDefaults.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/QumoTokenStore.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "service/InfoServerMirrorCodec.h"
#include "service/ServiceDatagramCipher.h"
#include "tests/service/SignalingClientRig.h"
#include "service/UdpServerSocket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_signaling_test {

using test::FakeClock;
using test::LogCapture;
using test::LoopbackInfoServer;
using test::SignalingClientRig;

// Runs a signaling client in a rig with loopback information and access servers, and checks both
// the callbacks it reports and the requests that reach the servers. The fixture tests start the
// rig, may tell servers to drop, refuse or stay silent, begin an entry, and then wait for a
// callback or move the fake clock. Datagrams travel in real time while timers follow the fake
// clock, so tests wait for what is due before they advance. Client state is read through OnWork,
// on the client's own thread. One further test uses the token store without a rig.
constexpr uint32_t kAccIpReq = 0x3001;
constexpr uint32_t kEnterRoom = 0x2001;

// Writes two lowercase digits per byte, so 0xAB becomes "ab". The loop variable is unsigned
// because a negative char would give a negative index into the digit table.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xF]);
  }
  return text;
}

// No captured line carries any of `secrets`.
void ExpectNotLogged(const LogCapture& log, const std::vector<std::string>& secrets) {
  for (const test::CapturedLine& line : log.Lines()) {
    for (const std::string& secret : secrets) {
      // An empty string is found at position 0 of any line, so an empty secret would report every
      // line as a leak.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(std::string::npos, line.text.find(secret)) << "logged: " << line.text;
    }
  }
}

// Holds the clock and the rig that runs on it. Tests that need several rigs reset the old one
// before starting the next.
class QumoSignalingTest : public ::testing::Test {
 protected:
  void StartRig(SignalingClientRig::Options options = {}, const TokenRecord& token = {}) {
    // The new rig is built before the assignment releases the old one. Without a reset beforehand,
    // two rigs would exist at the same time.
    rig_ = std::make_unique<SignalingClientRig>(clock_, options);
    ASSERT_TRUE(rig_->Start(token));
  }
  void TearDown() override { rig_.reset(); }

  // A token the information server knows, valid for `valid_s` more seconds.
  TokenRecord KnownToken(int64_t valid_s, uint32_t env = QumoEnv::kDebug) {
    TokenRecord token;
    token.uint32_sdkappid = SignalingClientRig::kAppId;
    token.str_identifier = SignalingClientRig::kUserId;
    token.uint32_key_len = LoopbackInfoServer::kIssuedKeyLength;
    token.uint64_tinyid = 144115188075855999ull;
    // The expiry is in whole seconds. With the clock at 5000000 ms and 60 s of validity it is 5000
    // + 60 = 5060.
    token.uint64_expire_time = static_cast<uint64_t>(clock_.UtcMs() / 1000 + valid_s);
    token.bytes_key = std::string("0123456789abcdef");
    // The lifetime is part of the text, so tokens made with different lifetimes can be told apart.
    token.bytes_token = "stored-token-" + std::to_string(valid_s);
    token.uint32_env = env;
    return token;
  }

  test::ScopedTestHome home_;
  FakeClock clock_;
  // Declared after the clock it is given, so it is also destroyed before it.
  std::unique_ptr<SignalingClientRig> rig_;
};

TEST_F(QumoSignalingTest, KeyAgreementEntryReportsTokenOneListAndEntersTheFirstAccessServer) {
  SignalingClientRig::Options options;
  options.access_servers = 2;
  StartRig(options);
  // A server of another type comes first in the list; room entry uses type
  // 0 only.
  Wn_Server other_type = rig_->access(1).Announced();
  other_type.type = 1;
  // The server of the other type is running too. A client that simply took the first entry would
  // reach access(1), and the check for no requests there would fail.
  rig_->AnnounceAccessServers({other_type, rig_->access(0).Announced()});
  LogCapture log;

  // The return value tells the two ways in: 1 goes with an entry that agrees a new key, 2 with one
  // that reuses the token it holds.
  EXPECT_EQ(1, rig_->EnterRoom());
  ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom("));

  // The list request carried the client's public key, and its body was
  // sealed with the key agreed from it.
  const auto received = rig_->info().service().Received();
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received[0].agreed_key);
  EXPECT_TRUE(received[0].decrypted);
  EXPECT_NE(received[0].wire, received[0].plain);
  const auto requests = rig_->info().Requests();
  // One request is enough for both the token and the server list, which are reported separately
  // below.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(kAccIpReq, requests[0].head.uint32_sub_cmd);
  EXPECT_EQ(33u, requests[0].head.bytes_public_key.size());
  EXPECT_TRUE(requests[0].head.bytes_token.empty());
  EXPECT_TRUE(requests[0].body_read);
  EXPECT_EQ(SignalingClientRig::kUserSig, requests[0].acc_ip.bytes_user_sig);
  EXPECT_EQ(rig_->default_hosts()[0], requests[0].host);

  // The comparison covers the order as well: the token is reported before the list, and the list
  // before the room entry that needs both.
  EXPECT_EQ((std::vector<std::string>{"Token(0,OK,rec)", "ACCIP(0,OK,rec)", "EnterRoom(0,OK,rec)"}),
            rig_->recorder().Calls());

  // The issued token: what the server keeps for it, for this environment.
  const auto tokens = rig_->recorder().Tokens();
  ASSERT_EQ(1u, tokens.size());
  const TokenRecord& token = tokens[0];
  const auto issued = rig_->info().FindToken(token.bytes_token);
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->key, token.bytes_key);
  EXPECT_EQ(16u, token.bytes_key.size());
  EXPECT_EQ(LoopbackInfoServer::kIssuedKeyLength, token.uint32_key_len);
  EXPECT_EQ(issued->tiny_id, token.uint64_tinyid);
  EXPECT_EQ(static_cast<uint32_t>(QumoEnv::kDebug), token.uint32_env);
  // Exact equality works because nothing in this test moves the fake clock between the issue and
  // this check. 86400 s is one day.
  EXPECT_EQ(static_cast<uint64_t>(clock_.UtcMs() / 1000 + 86400), token.uint64_expire_time);

  // Enter room went to the first access server of type 0 only, with the
  // signature and the token, sealed with the issued key.
  const auto enters = rig_->access(0).RequestsOf(kEnterRoom);
  ASSERT_EQ(1u, enters.size());
  EXPECT_TRUE(enters[0].decrypted);
  EXPECT_EQ(SignalingClientRig::kAccessSignature, enters[0].head.req_head.bytes_signature);
  EXPECT_EQ(token.bytes_token, enters[0].head.req_head.bytes_token);
  EXPECT_TRUE(rig_->access(1).Requests().empty());

  const Wn_Server first = rig_->access(0).Announced();
  rig_->OnWork([&](QumoSignaling& client) {
    EXPECT_TRUE(Wn_Server::compare(first, client.currentAccessServer()));
    // Both entries stay in the client's list. The type matters when a server is chosen, not when
    // the list is stored.
    EXPECT_EQ(2u, client.accessServers().size());
    // The information channels now use the issued key: the entry's own key
    // pair is gone.
    EXPECT_EQ(token, client.lastToken());
  });
  EXPECT_TRUE(log.Contains("Signal: EnterRoom Succ, target ACC IP: " + first.ToString() +
                           ", signal statis:(token:0 getip:0 enterroom:0 all:0)"));
  // The key is looked for both raw and as hex, since a log line could carry either form.
  ExpectNotLogged(log, {token.bytes_token, Hex(token.bytes_key), token.bytes_key,
                        SignalingClientRig::kUserSig});
}

// Arrival times (ms after `t0`) and ports of the list requests, by host.
using Schedule = std::map<std::string, std::vector<std::pair<int64_t, uint32_t>>>;

// Groups the list requests by host, in the order the server recorded them. Hosts that were never
// asked have no entry, so comparing whole maps also catches a request to an unexpected host and a
// host that was left out.
Schedule InfoSchedule(const LoopbackInfoServer& info, int64_t t0) {
  Schedule schedule;
  for (const auto& request : info.Requests()) {
    if (request.head.uint32_sub_cmd != kAccIpReq) continue;
    schedule[request.host].emplace_back(request.arrival_ms - t0, request.port);
  }
  return schedule;
}

size_t Count(const Schedule& schedule, int64_t until) {
  size_t count = 0;
  for (const auto& [host, arrivals] : schedule) {
    // The limit is inclusive. For the first case below, 0 gives 1 request, 100 gives 2 and 500
    // gives 3.
    for (const auto& arrival : arrivals) count += arrival.first <= until ? 1 : 0;
  }
  return count;
}

// Each server is sent its requests at growing gaps, moving to the next port each time. The failure
// may be reported only once the last request of the slowest server has waited out its 1000 ms: in
// the first case that request leaves at 4100, so the report comes at 5100. In the second case the
// last one leaves at 4000, which gives 5000.
TEST_F(QumoSignalingTest, ListRequestsAreStaggeredRotatePortsAndFailOnlyWhenEveryServerTimedOut) {
  struct Case {
    const char* name;
    size_t name_hosts;
    // Per host: default 0, default 1, then the host-name address.
    std::vector<std::vector<std::pair<int64_t, uint32_t>>> expected;
    // Milliseconds after the entry at which the failure is first seen. The clock moves in steps of
    // 100, so this is a multiple of 100.
    int64_t reported_at;
  };
  const std::vector<Case> cases = {
      {"two default addresses",
       0,
       {{{0, 8000}, {500, 8080}, {1000, 16285}, {2000, 8000}, {3000, 8080}, {4000, 16285}},
        {{100, 8080}, {600, 16285}, {1100, 8000}, {2100, 8080}, {3100, 16285}, {4100, 8000}}},
       5100},
      // The host-name entry known before the entry is asked after 500 ms
      // with 2 retries on the first port; the last default address gets 2
      // retries instead of 5.
      {"a cached host-name address beside them",
       1,
       {{{0, 8080}, {500, 16285}, {1000, 8000}, {2000, 8080}, {3000, 16285}, {4000, 8000}},
        {{100, 16285}, {600, 8000}, {1600, 8080}},
        {{500, 8000}, {1000, 8080}, {2000, 16285}}},
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingClientRig::Options options;
    options.name_hosts = c.name_hosts;
    options.names_resolved_early = true;
    StartRig(options);
    // Each case expects 12 requests in total, so a count of 1000 leaves all of them unanswered.
    // Dropped requests are still recorded.
    rig_->info().DropNext(kAccIpReq, 1000);
    std::vector<std::string> hosts = rig_->default_hosts();
    // Default addresses come first and host names after them, the same order as the rows of
    // c.expected, which are matched by index.
    hosts.insert(hosts.end(), rig_->name_hosts().begin(), rig_->name_hosts().end());
    Schedule expected;
    for (size_t i = 0; i < hosts.size(); ++i) expected[hosts[i]] = c.expected[i];

    const int64_t t0 = rig_->NowMs();
    EXPECT_EQ(1, rig_->EnterRoom());
    // The first request must arrive while the clock still reads t0. If time moved first, its
    // recorded arrival would be late and the exact schedule would not match.
    EXPECT_TRUE(rig_->info().WaitForRequests(Count(expected, 0)));
    int64_t reported_at = -1;
    // Runs beyond the latest expected report at 5100, so that a further request or a second report
    // would show up in the comparisons below.
    rig_->AdvanceMs(6000, 100, [&] {
      const int64_t now = rig_->NowMs() - t0;
      // Every request due by now has arrived before time moves on.
      EXPECT_TRUE(rig_->info().WaitForRequests(Count(expected, now))) << now;
      // Only the first step with a callback is kept; -1 remains if none ever comes.
      if (reported_at < 0 && !rig_->recorder().Calls().empty()) reported_at = now;
    });
    EXPECT_EQ(expected, InfoSchedule(rig_->info(), t0));
    EXPECT_EQ(std::vector<std::string>{"ACCIP(-3307,Request Timeout,null)"},
              rig_->recorder().Calls());
    EXPECT_EQ(c.reported_at, reported_at);
    // Ends this rig before the next case builds its own.
    rig_.reset();
  }
}

// Gives one client a series of stored records and looks at the first request after each. No list
// request is answered, so no new token is issued and a token callback can only come from reuse.
// The limit is inclusive: 60 s of validity is accepted, 59 s is not.
TEST_F(QumoSignalingTest, StoredTokenIsReusedOnlyWhenValidForAMinuteOfThisEnvironment) {
  StartRig();
  rig_->info().DropNext(kAccIpReq, 1000);
  const TokenRecord valid = KnownToken(60);
  // The server must know the token's key to open the request body, which body_read checks in the
  // reuse case.
  rig_->info().AddToken(valid.bytes_token,
                        {valid.bytes_key, valid.uint64_tinyid, valid.uint64_expire_time});
  struct Case {
    const char* name;
    TokenRecord token;
    int expected;
    const char* log_line;
  };
  // Copies the valid record and changes a single field, so each of these cases is turned down for
  // that field alone.
  auto with = [&](auto change) {
    TokenRecord token = valid;
    change(token);
    return token;
  };
  // A record of another environment is refused although its date is good, which is why its log
  // line says expired:0. A null log line means that the text is not checked for that case.
  const std::vector<Case> cases = {
      {"valid for 60 s more", valid, 2, nullptr},
      {"expires in 59 s", KnownToken(59), 1,
       "Signal: enterroom, Token is expired, expired:1, ForceTokenInvalid:0"},
      {"of another environment", KnownToken(3600, QumoEnv::kRelease), 1,
       "Signal: enterroom, Token is expired, expired:0, ForceTokenInvalid:0"},
      {"without tiny id", with([](TokenRecord& t) { t.uint64_tinyid = 0; }), 1, nullptr},
      {"without key", with([](TokenRecord& t) { t.bytes_key.clear(); }), 1, nullptr},
      {"without token text", with([](TokenRecord& t) { t.bytes_token.clear(); }), 1, nullptr},
      {"with key length value 0", with([](TokenRecord& t) { t.uint32_key_len = 0; }), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_TRUE(rig_->Init(c.token));
    // Requests pile up over the cases, so the count before the entry is also the index of the
    // entry's first request. The clock stands still here, so no re-send gets in between.
    const size_t before = rig_->info().Requests().size();
    const size_t tokens_before = rig_->recorder().Tokens().size();
    EXPECT_EQ(c.expected, rig_->EnterRoom());
    ASSERT_TRUE(rig_->info().WaitForRequests(before + 1));
    const auto request = rig_->info().Requests()[before];
    if (c.expected == 2) {
      // The list request goes with the token instead of a public key, sealed
      // with the token's key, and the stored record is reported at once.
      EXPECT_EQ(c.token.bytes_token, request.head.bytes_token);
      EXPECT_TRUE(request.head.bytes_public_key.empty());
      EXPECT_TRUE(request.body_read);
      EXPECT_TRUE(request.acc_ip.bytes_user_sig.empty());
      const auto tokens = rig_->recorder().Tokens();
      ASSERT_EQ(tokens_before + 1, tokens.size());
      EXPECT_EQ(c.token, tokens.back());
      EXPECT_EQ(0, log.CountPrefix(2, "Signal: enterroom, Token is expired"));
    } else {
      EXPECT_EQ(33u, request.head.bytes_public_key.size());
      EXPECT_TRUE(request.head.bytes_token.empty());
      EXPECT_TRUE(request.body_read);
      // Without a reply there is no issued token, and the refused record must not be reported in
      // its place.
      EXPECT_EQ(tokens_before, rig_->recorder().Tokens().size());
      if (c.log_line != nullptr) {
        EXPECT_TRUE(log.Has(2, c.log_line));
      }
    }
  }
}

TEST_F(QumoSignalingTest, ForceFlagMakesOneEntryAgreeANewKeyEvenWithAValidToken) {
  StartRig();
  rig_->info().DropNext(kAccIpReq, 1000);
  const TokenRecord token = KnownToken(3600);
  ASSERT_TRUE(rig_->Init(token));
  LogCapture log;
  // Set after Init and before the entry, on the client's thread.
  rig_->OnWork([](QumoSignaling& client) { EXPECT_EQ(0, client.SetForceTokenInvalid()); });
  EXPECT_EQ(1, rig_->EnterRoom());
  // expired:0 shows that the token's date was fine and the flag alone caused the new key
  // agreement.
  EXPECT_TRUE(log.Has(2, "Signal: enterroom, Token is expired, expired:0, ForceTokenInvalid:1"));
  // The flag served one entry.
  EXPECT_EQ(2, rig_->EnterRoom());
}

TEST_F(QumoSignalingTest, IssuedTokenIsStoredOwnerOnlyNeverLoggedAndReusedByTheNextRun) {
  // Created before the rig so that lines written during start-up are searched as well.
  LogCapture log;
  StartRig();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const auto tokens = rig_->recorder().Tokens();
  ASSERT_EQ(1u, tokens.size());
  const TokenRecord issued = tokens[0];

  QumoTokenStore store;
  ASSERT_TRUE(store.Acquire());
  ASSERT_TRUE(store.Save(issued));
  const std::string path = platform::UserDefaults::FilePath();
  struct stat file {};
  ASSERT_EQ(0, stat(path.c_str(), &file));
  // The mask leaves only the permission bits; st_mode also holds the file type. 0600 lets the
  // owner read and write and gives nobody else access.
  EXPECT_EQ(0600u, file.st_mode & 0777);

  // The next run reads it back and enters without a key agreement.
  TokenRecord loaded;
  ASSERT_TRUE(store.Load(&loaded));
  EXPECT_EQ(issued, loaded);
  // The client gets the record read back from the store, not the one in memory, so the entry below
  // depends on the saved form being complete.
  ASSERT_TRUE(rig_->Init(loaded));
  const size_t before = rig_->info().Requests().size();
  EXPECT_EQ(2, rig_->EnterRoom());
  // The first entry already recorded this same call. Waiting for two of them keeps the wait from
  // being met by the old one.
  ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom(0,OK,rec)", 2));
  const auto request = rig_->info().Requests()[before];
  EXPECT_EQ(issued.bytes_token, request.head.bytes_token);
  EXPECT_TRUE(request.head.bytes_public_key.empty());

  std::vector<std::string> secrets;
  // Gathered after both entries, so that every token reported in either run is searched for.
  for (const TokenRecord& token : rig_->recorder().Tokens()) {
    secrets.push_back(token.bytes_token);
    secrets.push_back(token.bytes_key);
    secrets.push_back(Hex(token.bytes_key));
  }
  ExpectNotLogged(log, secrets);

  EXPECT_TRUE(store.Clear());
  TokenRecord none;
  EXPECT_FALSE(store.Load(&none));
  // After Clear, a failed load must leave the caller's record in its default state.
  EXPECT_EQ(TokenRecord(), none);
}

// Load must refuse each malformed value and leave the record at its defaults, with no partly
// decoded fields.
TEST(QumoTokenStoreTest, MalformedStoredRecordIsIgnored) {
  test::ScopedTestHome home;
  QumoTokenStore store;
  ASSERT_TRUE(store.Acquire());
  auto& defaults = platform::UserDefaults::Standard();
  // A text where bytes belong, a cut field, more than a record may hold.
  ASSERT_TRUE(defaults.SetString(QumoTokenStore::kDefaultsKey, "3205"));
  TokenRecord record;
  EXPECT_FALSE(store.Load(&record));
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{0x32, 0x05}, std::vector<uint8_t>{0x12, 0x05, 0x61},
        std::vector<uint8_t>(QumoTokenStore::kMaxEncodedBytes + 1, 0x08)}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(defaults.SetBytes(QumoTokenStore::kDefaultsKey, bytes));
    EXPECT_FALSE(store.Load(&record));
    // The same record is passed to every attempt, so anything an earlier failure left in it would
    // show here.
    EXPECT_EQ(TokenRecord(), record);
  }
}

// Polls the client on its thread until `ready` holds; false after 10 s.
bool WaitOnClient(SignalingClientRig& rig, const std::function<bool(QumoSignaling&)>& ready) {
  // Up to 1000 rounds of 10 ms in real time; the fake clock is not moved, so waiting here makes no
  // timer due. The result is read right after OnWork, which therefore has to return only when the
  // check has run.
  for (int i = 0; i < 1000; ++i) {
    bool done = false;
    rig.OnWork([&](QumoSignaling& client) { done = ready(client); });
    if (done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The defaults send until 4100 and have all failed at 5100. The host-name addresses then start
// from their list positions, 100 ms apiece: position 2 at 5300 and position 3 at 5400. The first
// one answers, so the second is never asked.
TEST_F(QumoSignalingTest, WhenEveryDefaultAddressTimesOutTheHostNameAddressesAreAsked) {
  SignalingClientRig::Options options;
  options.name_hosts = 2;
  options.names_resolved_early = false;
  StartRig(options);
  LogCapture log;
  // Silence is set per host because the host-name addresses belong to the same information service
  // and must be able to answer.
  for (const std::string& host : rig_->default_hosts()) rig_->info().SetSilent(host, true);
  rig_->key_points().tagKeyPointStart(ZoCKeyPointReportModule::kEnterRoom);

  const int64_t t0 = rig_->NowMs();
  EXPECT_EQ(1, rig_->EnterRoom());
  // The lookup started by the entry adds both addresses; they wait.
  ASSERT_TRUE(WaitOnClient(*rig_, [](QumoSignaling& c) { return c.infoServers().size() == 4; }));
  const std::string& first_default = rig_->default_hosts()[0];
  const std::string& second_default = rig_->default_hosts()[1];
  const std::string& first_name = rig_->name_hosts()[0];
  Schedule expected = {
      {first_default,
       {{0, 8000}, {500, 8080}, {1000, 16285}, {2000, 8000}, {3000, 8080}, {4000, 16285}}},
      {second_default,
       {{100, 8080}, {600, 16285}, {1100, 8000}, {2100, 8080}, {3100, 16285}, {4100, 8000}}},
      // Positions 2 and 3 of the list: 200 and 300 ms after the switch.
      {first_name, {{5300, 8000}}},
  };
  ASSERT_TRUE(rig_->info().WaitForRequests(1));
  rig_->AdvanceMs(5300, 100, [&] {
    EXPECT_TRUE(rig_->info().WaitForRequests(Count(expected, rig_->NowMs() - t0)));
  });
  EXPECT_EQ(1, log.Count(4, "Signal: onRequestACCIP default IP Faild, Request by Host IP"));
  ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom(0,OK,rec)"));
  // The second host-name address is late in the stagger: the list is known.
  rig_->AdvanceMs(1000);
  // Equality of the whole map proves that the second host name received nothing, since it would
  // appear as an additional key.
  EXPECT_EQ(expected, InfoSchedule(rig_->info(), t0));
  EXPECT_EQ((std::vector<std::string>{"Token(0,OK,rec)", "ACCIP(0,OK,rec)", "EnterRoom(0,OK,rec)"}),
            rig_->recorder().Calls());

  rig_->key_points().tagKeyPointEnd(ZoCKeyPointReportModule::kEnterRoom, 0);
  rig_->key_points().sendEndReport();
  const auto report = log.Matching("keypoint:");
  ASSERT_EQ(1u, report.size());
  // Keeps only the part from the last error_code_list onwards, so that the same digits elsewhere
  // in the report cannot satisfy the checks.
  const std::string codes = report[0].text.substr(report[0].text.rfind("error_code_list:"));
  EXPECT_NE(std::string::npos, codes.find(" -4005")) << codes;
  // The code of the timed-out list request stays in the report even though the entry itself ended
  // with 0.
  EXPECT_NE(std::string::npos, codes.find(" -3307")) << codes;
}

TEST_F(QumoSignalingTest, LateHostNameResultsAreCutToTwoIPv4OrAskedAtOnceWhenAllIPv6) {
  StartRig();
  rig_->info().DropNext(kAccIpReq, 1000);
  {
    LogCapture log;
    rig_->SetResolverAnswer({"127.9.0.1", "127.9.0.2", "127.9.0.3", "127.9.0.4"});
    EXPECT_EQ(1, rig_->EnterRoom());
    // Waits for at least four and checks for exactly four afterwards, so a surplus fails with its
    // count instead of running into the ten-second limit.
    ASSERT_TRUE(WaitOnClient(*rig_, [](QumoSignaling& c) { return c.infoServers().size() >= 4; }));
    rig_->OnWork([](QumoSignaling& client) { EXPECT_EQ(4u, client.infoServers().size()); });
    EXPECT_EQ(2, log.CountPrefix(2, "Signal: prepareInfoServerIP byHost: ip:127.9.0."));
    // With an IPv4 address among them they wait for the defaults to fail.
    rig_->AdvanceMs(300);
    EXPECT_FALSE(log.Contains("server:ip:127.9.0."));
  }
  {
    LogCapture log;
    // IPv6 answers that stay on this machine: ::1 and a mapped loopback address.
    rig_->SetResolverAnswer({"::1", "::ffff:127.9.0.6"});
    EXPECT_EQ(1, rig_->EnterRoom());
    ASSERT_TRUE(WaitOnClient(*rig_, [](QumoSignaling& c) { return c.infoServers().size() == 4; }));
    // With only IPv6 answers there is no wait for the defaults. Position 2 is due at 200 ms and
    // position 3 at 300 ms; at 100 ms only the second default address is.
    const std::vector<std::pair<int64_t, std::string>> due = {
        {100, ""}, {200, "IPv6:::1 "}, {300, "IPv6:::ffff:127.9.0.6 "}};
    for (const auto& [step, needle] : due) {
      rig_->AdvanceMs(100);
      // Matching returns all lines since the capture began, so the IPv6 count builds up over the
      // steps: 0, then 1, then 2.
      const auto asked = log.Matching("Signal: requestACCIPandSign: ");
      size_t v6 = 0;
      for (const auto& line : asked) {
        v6 += line.text.find("IPv6:::1 ") != std::string::npos ||
              line.text.find("IPv6:::ffff:127.9.0.6 ") != std::string::npos;
      }
      EXPECT_EQ(step == 100 ? 0u : step == 200 ? 1u : 2u, v6) << step;
      if (!needle.empty()) {
        EXPECT_TRUE(log.Contains(needle)) << step;
      }
    }
  }
}

// Counts the entries at or before `now`. With the schedule below, 1000 gives 3 and 1900 still
// gives 3.
size_t Due(const std::vector<int64_t>& times, int64_t now) {
  return static_cast<size_t>(
      std::count_if(times.begin(), times.end(), [now](int64_t at) { return at <= now; }));
}

// The first access server never answers. It gets six copies, and 1000 ms after the last one, at
// 5000, the client moves on to the second server, which answers.
TEST_F(QumoSignalingTest, EnterRoomResendsTheSameDatagramOnScheduleThenTriesTheNextAccessServer) {
  SignalingClientRig::Options options;
  options.access_servers = 2;
  StartRig(options);
  rig_->access(0).DropNext(kEnterRoom, test::LoopbackAccessServer::kForever);

  EXPECT_EQ(1, rig_->EnterRoom());
  ASSERT_TRUE(rig_->access(0).WaitForRequestsOf(kEnterRoom, 1));
  // The task that sent it also arms its timer: let it finish first.
  rig_->Settle();
  // Settling did not move the clock, so this is still the time of the first send and the first
  // arrival is at 0.
  const int64_t t0 = rig_->NowMs();
  const std::vector<int64_t> schedule = {0, 500, 1000, 2000, 3000, 4000};
  rig_->AdvanceMs(5000, 100, [&] {
    EXPECT_TRUE(rig_->access(0).WaitForRequestsOf(kEnterRoom, Due(schedule, rig_->NowMs() - t0)));
  });
  ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom("));

  const auto copies = rig_->access(0).RequestsOf(kEnterRoom);
  std::vector<int64_t> arrivals;
  for (const auto& copy : copies) {
    arrivals.push_back(copy.arrival_ms - t0);
    EXPECT_TRUE(copy.decrypted);
    EXPECT_EQ(copies[0].seq(), copy.seq());
    // One sequence, one head, one IV: the body must not change under it, so
    // every copy is the first datagram again, byte for byte.
    EXPECT_EQ(copies[0].wire, copy.wire);
  }
  EXPECT_EQ(schedule, arrivals);

  // The time-out at 5000 ms went to the next access server, not to the core.
  const auto second = rig_->access(1).RequestsOf(kEnterRoom);
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(5000, second[0].arrival_ms - t0);
  EXPECT_EQ((std::vector<std::string>{"Token(0,OK,rec)", "ACCIP(0,OK,rec)", "EnterRoom(0,OK,rec)"}),
            rig_->recorder().Calls());
  const Wn_Server chosen = rig_->access(1).Announced();
  rig_->OnWork([&](QumoSignaling& client) {
    EXPECT_TRUE(Wn_Server::compare(chosen, client.currentAccessServer()));
    // Neither the request that timed out nor the one that was answered may remain pending.
    EXPECT_EQ(0u, client.pendingCount());
  });

  // Answered: nothing is sent again.
  rig_->AdvanceMs(3000);
  EXPECT_EQ(1u, rig_->access(1).RequestsOf(kEnterRoom).size());
  EXPECT_EQ(schedule.size(), rig_->access(0).RequestsOf(kEnterRoom).size());
}

TEST_F(QumoSignalingTest, EnterRoomFailuresReachTheCoreAsTheyCome) {
  struct Case {
    const char* name;
    bool drop;
    int64_t advance_ms;
    const char* call;
  };
  const std::vector<Case> cases = {
      // An error reply is final: the second access server is not tried.
      {"an error reply", false, 0, "EnterRoom(-102005,room is full,null)"},
      {"a time-out with no server left", true, 5000, "EnterRoom(-3308,Request Timeout,null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingClientRig::Options options;
    // The error case has a second server so that leaving it alone means something. The time-out
    // case has one, so the failure has nowhere to go but the core.
    options.access_servers = c.drop ? 1 : 2;
    StartRig(options);
    if (c.drop) {
      rig_->access(0).DropNext(kEnterRoom, test::LoopbackAccessServer::kForever);
    } else {
      rig_->access(0).FailNext(kEnterRoom, -102005, "room is full");
    }
    EXPECT_EQ(1, rig_->EnterRoom());
    ASSERT_TRUE(rig_->access(0).WaitForRequestsOf(kEnterRoom, 1));
    rig_->Settle();
    // The error reply needs no fake time. The time-out needs the full 5000 ms, 4000 until the last
    // copy and 1000 after it.
    rig_->AdvanceMs(c.advance_ms);
    ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom("));
    EXPECT_EQ(c.call, rig_->recorder().Calls().back());
    EXPECT_EQ(1u, rig_->recorder().CallsStartingWith("EnterRoom(").size());
    if (!c.drop) {
      EXPECT_TRUE(rig_->access(1).Requests().empty());
    }
    rig_->OnWork(
        [](QumoSignaling& client) { EXPECT_FALSE(client.currentAccessServer().usable()); });
    rig_.reset();
  }
}

// The second part runs from 1 to 254, which keeps clear of 127.0.x.x, and the last from 2 to 253.
// Drawing at random makes a clash on the fixed port 8000 unlikely.
std::string RandomLoopbackHost() {
  static std::mt19937 draw(std::random_device{}());
  return "127." + std::to_string(1 + draw() % 254) + "." + std::to_string(draw() % 256) + "." +
         std::to_string(2 + draw() % 252);
}

std::optional<size_t> SocketIndex(test::LoopbackService& service, const std::string& host,
                                  uint16_t port) {
  const sockaddr_storage wanted = test::MakeSocketAddress(host, port);
  for (size_t i = 0; i < service.socket_count(); ++i) {
    // Compares the text forms, because the raw storage has bytes beyond the address that need not
    // be equal.
    if (test::AddressText(service.SocketAddress(i)) == test::AddressText(wanted)) return i;
  }
  return std::nullopt;
}

// Sends the same well-formed reply from three places. The two wrong senders go first, so if either
// were accepted, the reported list would name it instead of port 9000.
TEST_F(QumoSignalingTest, InformationFramesAreTakenOnlyFromListedAddressesOnTheirPorts) {
  StartRig();
  const TokenRecord token = KnownToken(3600);
  rig_->info().AddToken(token.bytes_token,
                        {token.bytes_key, token.uint64_tinyid, token.uint64_expire_time});
  ASSERT_TRUE(rig_->Init(token));
  // The server itself stays quiet, so only the replies made by hand below can complete the entry.
  rig_->info().DropNext(kAccIpReq, 1000);
  EXPECT_EQ(2, rig_->EnterRoom());
  ASSERT_TRUE(rig_->info().WaitForRequests(1));
  const auto request = rig_->info().Requests()[0];

  InfoServerHead head;
  // Takes the sequence of the pending request, so that the reply fits it and only the sender's
  // address can be the reason for dropping it.
  head.uint32_seq = request.head.uint32_seq;
  head.uint32_sub_cmd = 0x3002;
  head.uint64_tinyid = token.uint64_tinyid;
  head.bytes_msg = "OK";
  AccIpRsp body;
  body.bytes_sig = SignalingClientRig::kAccessSignature;
  body.rpt_servers = {rig_->access(0).Announced()};
  const std::string head_bytes = test::MirrorEncodeInfoHead(head);
  const std::string body_bytes = test::MirrorEncodeAccIpRsp(body);
  ZoCopyOnWriteBuffer frame;
  ASSERT_TRUE(WriteSignalFrame(
      reinterpret_cast<const uint8_t*>(head_bytes.data()), head_bytes.size(),
      reinterpret_cast<const uint8_t*>(body_bytes.data()), body_bytes.size(), &frame));
  // Sealed with the very key the client holds, so decryption is no reason for refusal either.
  const auto sealed = test::ServiceDatagramCipher::Seal(
      std::string(reinterpret_cast<const char*>(frame.cdata()), frame.size()),
      test::SessionKey{token.bytes_key, LoopbackInfoServer::kIssuedKeyLength});
  ASSERT_TRUE(sealed.has_value());

  // The information server's address on a port of no signaling, and an
  // address that is no information server on a signaling port: both
  // dropped, whatever they carry.
  const std::string& listed = rig_->default_hosts()[0];
  auto ignore = [](test::UdpServerSocket&, const std::string&, const sockaddr_storage&) {};
  test::UdpServerSocket other_port;
  // Port 0 lets the system choose a free port.
  ASSERT_TRUE(other_port.Open(listed, 0, ignore));
  ASSERT_TRUE(other_port.SendTo(*sealed, request.from));
  test::UdpServerSocket other_host;
  ASSERT_TRUE(other_host.Open(RandomLoopbackHost(), 8000, ignore));
  ASSERT_TRUE(other_host.SendTo(*sealed, request.from));
  // The configuration-query port of a listed server is taken.
  const auto query_port = SocketIndex(rig_->info().service(), listed, 9000);
  ASSERT_TRUE(query_port.has_value());
  ASSERT_TRUE(rig_->info().service().SendFrame(*query_port, request.from, head_bytes, body_bytes));

  ASSERT_TRUE(rig_->recorder().WaitFor("ACCIP("));
  const auto lists = rig_->recorder().AccIps();
  // One callback from three replies, and its sender below is the listed address on port 9000.
  ASSERT_EQ(1u, lists.size());
  EXPECT_EQ(0, lists[0].code);
  EXPECT_TRUE(Wn_Server::compare(SignalingClientRig::ServerOf(listed, 9000), lists[0].from));
}

TEST_F(QumoSignalingTest, ConfigurationQueryGoesToPort9000AsTypeZero) {
  StartRig();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const std::string& host = rig_->default_hosts()[0];
  // The server is handed over with port 443, yet the request must arrive on 9000 of the same host.
  Wn_Server server = SignalingClientRig::ServerOf(host, 443);
  server.type = 3;
  rig_->OnWork([&](QumoSignaling& client) {
    EXPECT_EQ(0, client.requestQueryConfig(server, EnterRoomParam::kRoleAnchor));
  });
  ASSERT_TRUE(rig_->recorder().WaitFor("QueryConfig("));
  EXPECT_EQ("QueryConfig(0,OK,rec)", rig_->recorder().Calls().back());
  const auto request = rig_->info().Requests().back();
  EXPECT_EQ(0x3003u, request.head.uint32_sub_cmd);
  EXPECT_EQ(host, request.host);
  EXPECT_EQ(9000, request.port);
  // Sealed with the issued key, like every frame after the token.
  EXPECT_TRUE(request.body_read);
  EXPECT_EQ(EnterRoomParam::kRoleAnchor, request.query_config.uint32_role);

  // Unanswered, it is reported after 3 re-sends 500 ms apart.
  rig_->info().DropNext(0x3003, 10);
  rig_->OnWork([&](QumoSignaling& client) { client.requestQueryConfig(server, 21); });
  // The sends fall at 0, 500, 1000 and 1500 ms and the last one also waits 500, so the report is
  // due at 2000. At 1900 the only call is still the one from the answered query.
  rig_->AdvanceMs(1900);
  EXPECT_EQ(1u, rig_->recorder().CallsStartingWith("QueryConfig(").size());
  rig_->AdvanceMs(100);
  EXPECT_EQ("QueryConfig(-4001,Request Timeout,null)", rig_->recorder().Calls().back());
}

// The kinds are 2 for an access server, 1 for an information server and 0 for anyone else. An
// access server must match in port and type too, while an information server is recognised on each
// of its signaling ports and on the query port.
TEST_F(QumoSignalingTest, SendersAreClassifiedByTheCurrentServerLists) {
  StartRig();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const Wn_Server access = rig_->access(0).Announced();
  Wn_Server access_other_port = access;
  access_other_port.port += 1;
  Wn_Server access_other_type = access;
  access_other_type.type = 1;
  const std::string& host = rig_->default_hosts()[1];
  struct Case {
    const char* name;
    Wn_Server sender;
    int kind;
  };
  const std::vector<Case> cases = {
      {"the access server", access, 2},
      {"the access server's address on another port", access_other_port, 0},
      {"the access server as another type", access_other_type, 0},
      {"an information server on 8000", SignalingClientRig::ServerOf(host, 8000), 1},
      {"an information server on 16285", SignalingClientRig::ServerOf(host, 16285), 1},
      {"an information server on 9000", SignalingClientRig::ServerOf(host, 9000), 1},
      {"an information server on 443", SignalingClientRig::ServerOf(host, 443), 0},
      {"an unknown address on 8000", SignalingClientRig::ServerOf("127.3.2.1", 8000), 0},
  };
  rig_->OnWork([&](QumoSignaling& client) {
    for (const Case& c : cases) EXPECT_EQ(c.kind, client.classifySender(c.sender)) << c.name;
  });
  // A new entry (reusing the token just issued) forgets the access servers
  // of the last one.
  rig_->info().DropNext(kAccIpReq, 1000);
  EXPECT_EQ(2, rig_->EnterRoom());
  rig_->OnWork([&](QumoSignaling& client) { EXPECT_EQ(0, client.classifySender(access)); });
}

// Calls the reply handlers directly once the entry is complete. The late list comes from a listed
// information server, so its lateness is what makes it have no effect; the room reply comes from a
// server the client never chose.
TEST_F(QumoSignalingTest, LaterListsAndRepliesFromUnknownServersChangeNothing) {
  StartRig();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  const auto calls = rig_->recorder().Calls();
  const Wn_Server first = rig_->access(0).Announced();
  rig_->OnWork([&](QumoSignaling& client) {
    AccIpRsp later;
    later.rpt_servers = {SignalingClientRig::ServerOf("127.3.2.1", 7000)};
    client.onRequestACCIP(0, "OK", &later,
                          SignalingClientRig::ServerOf(rig_->default_hosts()[1], 8080));
    ASSERT_EQ(1u, client.accessServers().size());
    EXPECT_TRUE(Wn_Server::compare(first, client.accessServers()[0]));

    ACC_C2S_Rsp_EnterRoom reply;
    client.onRequestEnterRoom(0, "OK", &reply, SignalingClientRig::ServerOf("127.3.2.1", 7000));
    EXPECT_TRUE(Wn_Server::compare(first, client.currentAccessServer()));
  });
  // Lets work posted by the handlers finish, so that a callback still on its way would be seen in
  // the comparison.
  test::SyncLooper(rig_->work_looper());
  EXPECT_EQ(calls, rig_->recorder().Calls());
}

TEST_F(QumoSignalingTest, AServerWithBothFamiliesBecomesTwoAccessServersIPv6First) {
  StartRig();
  // Leaves the entry waiting for its list, so that the reply given by hand below is the first one.
  rig_->info().DropNext(kAccIpReq, 1000);
  EXPECT_EQ(1, rig_->EnterRoom());
  LogCapture log;
  Wn_Server dual = rig_->access(0).Announced();
  // Puts together the 16 bytes of 2001:db8::5 as 4 + 11 + 1. The zeros need an explicit count
  // because a plain literal would end at the first of them.
  dual.ipv6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05";
  dual.family = Wn_Server::kFamilyIPv6;
  rig_->OnWork([&](QumoSignaling& client) {
    AccIpRsp reply;
    reply.rpt_servers = {dual};
    client.onRequestACCIP(0, "OK", &reply,
                          SignalingClientRig::ServerOf(rig_->default_hosts()[0], 8000));
    // The entry is split in two, each half keeping only its own family's address: the IPv6 one has
    // ip 0 and the IPv4 one an empty ipv6.
    ASSERT_EQ(2u, client.accessServers().size());
    EXPECT_EQ(Wn_Server::kFamilyIPv6, client.accessServers()[0].family);
    EXPECT_EQ(0u, client.accessServers()[0].ip);
    EXPECT_EQ(dual.ipv6, client.accessServers()[0].ipv6);
    EXPECT_EQ(Wn_Server::kFamilyIPv4, client.accessServers()[1].family);
    EXPECT_EQ(dual.ip, client.accessServers()[1].ip);
    EXPECT_TRUE(client.accessServers()[1].ipv6.empty());
  });
  test::SyncLooper(rig_->work_looper());
  const auto sent = log.Matching("Signal: requestEnterRoom seq:");
  // Only the first of the two is asked, and its line shows the IPv6 address.
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].text.find("IPv6:2001:db8::5 addr_family:IPv6"));
}

// No entry has been made, so there are no access servers. Both calls still return 0 and leave
// nothing pending; the quit logs a line, while the empty receive list is passed over silently.
TEST_F(QumoSignalingTest, QuitWithoutAccessServersAndAnEmptyReceiveListSendNothing) {
  StartRig();
  LogCapture log;
  rig_->OnWork([](QumoSignaling& client) {
    EXPECT_EQ(0, client.requestQuitRoom(3, 500, 1));
    EXPECT_EQ(0, client.requestSetVideoReceive(std::vector<VideoReceive>{}, 2, 500));
    EXPECT_EQ(0u, client.pendingCount());
  });
  test::SyncLooper(rig_->work_looper());
  EXPECT_TRUE(log.Has(4, "Signal: requestQuitRoom m_ACCServers empty"));
  EXPECT_FALSE(log.Contains("requestSetVideoReceive"));
  EXPECT_FALSE(log.Contains("requestQuitRoom seq:"));
  EXPECT_TRUE(rig_->recorder().Calls().empty());
}

// After Uninit a request is logged as an error and not sent. The token outlives it, which is why
// the next entry returns 2 without an Init.
TEST_F(QumoSignalingTest, UninitClosesTheInformationChannelsUntilTheNextEntry) {
  StartRig();
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  LogCapture log;
  const size_t before = rig_->info().Requests().size();
  rig_->OnWork([&](QumoSignaling& client) {
    client.Uninit();
    client.requestQueryConfig(SignalingClientRig::ServerOf(rig_->default_hosts()[0], 8000), 20);
  });
  EXPECT_EQ(1, log.CountPrefix(4, "Signal: onSendToServer Error, chanel is Delete(1). sever:ip:"));

  // The client stays usable: the next entry opens new channels.
  EXPECT_EQ(2, rig_->EnterRoom());
  ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom(0,OK,rec)", 2));
  const auto requests = rig_->info().Requests();
  // Just one more request than before: the query made after Uninit never reached the server.
  ASSERT_EQ(before + 1, requests.size());
  EXPECT_EQ(kAccIpReq, requests.back().head.uint32_sub_cmd);
}

}  // namespace
}  // namespace zomirel
