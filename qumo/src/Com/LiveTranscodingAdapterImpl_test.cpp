/*
 * Tests the cloud mix client at two levels: its static rules by direct calls, and the whole path
 * from a configuration to the listener against a fake HTTPS server. The fixture scripts the
 * server's replies and replaces the adapter's waiting with a hook that notes retry delays instead
 * of sleeping them. Requests run on a worker thread, so the tests wait for a listener event, a log
 * line or a recorded delay before they check what the server received. One mutex in a shared
 * record guards the data that the server's handler, the hooks and the test all touch.
 */
#include "qumo/src/Com/LiveTranscodingAdapterImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/JsonValue.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"
#include "tests/support/WaitUntil.h"

namespace zomirel {
namespace live_transcoding_adapter_impl_test {

using namespace std::chrono_literals;

// How long anything the adapter's worker does in real time is waited for:
// a request and its reply take milliseconds, but several seconds have been
// seen on a loaded machine.
constexpr std::chrono::milliseconds kLimit = 60s;

// The z-order is taken as a signed number so that a test can pass -1, which the cast turns into
// 4294967295, far beyond the accepted layers.
QumoMixUserInternal User(const std::string& id, int32_t z, bool pure_audio = false) {
  QumoMixUserInternal u;
  u.userId = id;
  u.zOrder = static_cast<uint32_t>(z);
  u.pureAudio = pure_audio;
  u.width = 320;
  u.height = 180;
  return u;
}

// Video users are sorted by z-order and renumbered from 1, except that the last keeps its own
// number: a at 3, b at 1 and c at 9 come back as b 1, a 2, c 9.
TEST(LiveTranscodingAdapterRules, MixUserChecksSortAndRenumber) {
  std::vector<QumoMixUserInternal> users = {User("a", 3), User("b", 1), User("c", 9)};
  ASSERT_EQ(LiveTranscodingAdapterImpl::CheckMixUserParam(&users), 0);
  EXPECT_EQ(users[0].userId, "b");
  EXPECT_EQ(users[1].userId, "a");
  EXPECT_EQ(users[2].userId, "c");
  EXPECT_EQ(users[0].zOrder, 1u);
  EXPECT_EQ(users[1].zOrder, 2u);
  EXPECT_EQ(users[2].zOrder, 9u);

  // A video user at 17 or -1 is refused, and so are two video users on layer 2. Audio-only users
  // are exempt from both rules, so 40 and a second 2 pass. An empty list or an empty user id is
  // refused. Sixteen entries fail while fifteen pass, which makes kMaxMixUsers the first count
  // that is too large.
  struct Case {
    std::vector<QumoMixUserInternal> users;
    int32_t want;
  } cases[] = {
      {{User("a", 12)}, 0},
      {{User("a", 17), User("b", 1)}, -1},
      {{User("a", -1), User("b", 1)}, -1},
      {{User("a", 0), User("b", 1)}, 0},
      {{User("a", 2), User("b", 2)}, -1},
      {{User("a", 2), User("b", 2, true), User("c", 40, true)}, 0},
      {{User("", 2), User("b", 3)}, -1},
      {{}, -1},
      {std::vector<QumoMixUserInternal>(16, User("x", 0, true)), -1},
      {std::vector<QumoMixUserInternal>(15, User("x", 0, true)), 0},
  };
  // The cases are not const because the check sorts and renumbers the list it is given.
  for (Case& k : cases) {
    EXPECT_EQ(LiveTranscodingAdapterImpl::CheckMixUserParam(&k.users), k.want) << k.users.size();
  }
  // A lone user is also the last one, so it keeps 12 and is not renumbered to 1.
  std::vector<QumoMixUserInternal> single = {User("a", 12)};
  LiveTranscodingAdapterImpl::CheckMixUserParam(&single);
  EXPECT_EQ(single[0].zOrder, 12u);
}

TEST(LiveTranscodingAdapterRules, RetryDelaysAndDecisions) {
  // Indexes 0 to 2 give one second, 3 to 5 two seconds, and 6 onwards five. Index 11 lies past
  // kMaxRetries and shows that the schedule stays on its last step.
  const int64_t want[] = {1000, 1000, 1000, 2000, 2000, 2000, 5000, 5000, 5000, 5000, 5000, 5000};
  for (int32_t k = 0; k <= 11; ++k) EXPECT_EQ(LiveTranscodingAdapterImpl::GetRetryDelayMs(k), want[k]) << k;
  // A transport error, an empty reply and text that is not JSON are retried for starts and cancels
  // alike. The codes -505 and -10017 are retried for a start, but -505 is final for a cancel. The
  // code -4 is retried just for a start with a single audio-only input. In the last case both
  // names are present and "code" wins, so 0 means success and the -505 is ignored.
  struct Case {
    int code;
    const char* reply;
    bool start;
    bool single;
    bool want;
  } cases[] = {
      {1, "", true, false, true},          {0, "", false, false, true},
      {0, "nonsense", false, false, true}, {0, R"({"code":-505})", true, false, true},
      {0, R"({"ErrorCode":-10017})", true, false, true}, {0, R"({"code":-505})", false, false, false},
      {0, R"({"code":-4})", true, true, true},   {0, R"({"code":-4})", true, false, false},
      {0, R"({"code":-10002})", true, true, false}, {0, R"({"code":0})", true, false, false},
      {0, R"({"code":0,"ErrorCode":-505})", true, false, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(LiveTranscodingAdapterImpl::CheckRetry(k.code, k.reply, k.start, k.single), k.want) << k.reply;
  }
}

// Turns each callback into one line, such as "updated 0 success", so that a test can compare the
// callback, code and message at once. Callbacks arrive from the adapter's worker while the test
// reads, hence the lock around the list and the copy that Events returns.
class RecordingTranscodingListener final : public QumoTranscodingListener {
 public:
  void onStreamPublished(int32_t code, const std::string& msg) override { Add("published", code, msg); }
  void onStreamUnpublished(int32_t code, const std::string& msg) override { Add("unpublished", code, msg); }
  void onTranscodingUpdated(int32_t code, const std::string& msg) override { Add("updated", code, msg); }
  void onCancelTranscoding(int32_t code, const std::string& msg) override { Add("cancel", code, msg); }
  void onStartPublishing(int32_t code, const std::string& msg) override { Add("startpub", code, msg); }
  void onStopPublishing(int32_t code, const std::string& msg) override { Add("stoppub", code, msg); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Counts events since the listener was created, not since the call. A test that waits again must
  // therefore ask for a higher total or install a new listener.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return events.size() >= count; });
  }

 private:
  void Add(const char* what, int32_t code, const std::string& msg) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string(what) + " " + std::to_string(code) + " " + msg);
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
};

class LiveTranscodingAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(home.root()));
    server.RoutePrefix("/v3/liveinterface/", [this](const test::FakeHttpsRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      test::FakeHttpsResponse out;
      // Requests take the scripted replies in order of arrival and the fallback after that: with
      // one entry in `replies`, the second request already gets the fallback.
      const size_t index = served++;
      out.body = index < replies.size() ? replies[index] : fallback;
      out.silent = silent;
      (void)r;
      return out;
    });
  }
  // The listener and sdk_version are read here, so a test changes them before this call or uses
  // SetListener. The two flags, the replies and the fallback are read while requests run.
  void Make() {
    LiveTranscodingAdapterImpl::Options options;
    options.endpoints.productionBase = server.Url("/v3/liveinterface/");
    // Both bases point to the fake server, so the environment in force cannot send a request
    // elsewhere.
    options.endpoints.testBase = options.endpoints.productionBase;
    options.endpoints.pushDomainSuffix = ".push.test";
    options.endpoints_given = true;
    options.https.ca_file = server.ca_file();
    options.sdk_version = sdk_version;
    // Replies are waited for in real time (briefly when the server stays
    // silent; a reply on a loaded machine has taken over 10 s); retry delays
    // are recorded and not slept, unless a test holds them.
    // The adapter's worker may run a last task after the test is over: the
    // hooks keep what they record alive themselves.
    options.wait = [r = record](std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                                LiveTranscodingAdapterImpl::WaitKind kind, int64_t ms,
                                const std::function<bool()>& wake) {
      // With a silent server, eleven attempts at 50 ms end in about half a second; the adapter's
      // own 5000 ms would make them last 55 seconds.
      if (kind == LiveTranscodingAdapterImpl::WaitKind::kReply) {
        cond.wait_for(lock, r->silent ? 50ms : kLimit, wake);
        return;
      }
      {
        // The adapter's lock is already held here, and the record's mutex is taken inside it. Code
        // that holds the record's mutex must not call into the adapter, or the two threads could
        // block each other.
        std::lock_guard<std::mutex> guard(r->mutex);
        r->delays.push_back(ms);
      }
      // Waiting on the condition releases the adapter's lock, which lets the test hand over a
      // newer configuration during the delay.
      if (r->hold_delays) cond.wait_for(lock, kLimit, wake);
    };
    options.online_log = [r = record](uint32_t, const std::string& message, const std::string& text) {
      std::lock_guard<std::mutex> lock(r->mutex);
      r->online.push_back(message + "|" + text);
    };
    adapter = LiveTranscodingAdapterImpl::Create(options);
    adapter->SetSDKInfo(1400, "alice", "s+g/1=");
    // The adapter keeps a weak pointer, so the fixture's member is what keeps the listener alive.
    adapter->SetListener(listener);
  }
  void TearDown() override {
    // The adapter goes before the server, so that its requests still have a server to talk to
    // while it shuts down.
    adapter.reset();
    server.Stop();
  }
  // alice comes first in the list but has the higher z-order, so a request that shows bob first
  // proves that the users were sorted.
  QumoTranscodingConfigInternal Config() {
    QumoTranscodingConfigInternal c;
    c.appId = 77;
    c.bizId = 55;
    c.videoWidth = 640;
    c.videoHeight = 360;
    c.mixUsers = {User("alice", 3), User("bob", 1)};
    return c;
  }
  // The online-log lines once there are `count` of them (bounded wait).
  std::vector<std::string> Online(size_t count) {
    // The result of the wait is not checked here: after a timeout the caller gets fewer lines, and
    // its own size check fails.
    test::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return online.size() >= count;
        },
        kLimit);
    std::lock_guard<std::mutex> lock(mutex);
    return online;
  }
  std::vector<int64_t> Delays() {
    std::lock_guard<std::mutex> lock(mutex);
    return delays;
  }

  struct Record {
    std::mutex mutex;
    std::atomic<bool> silent{false};
    std::atomic<bool> hold_delays{false};
    std::vector<int64_t> delays;
    std::vector<std::string> online;
  };

  test::ScopedTestHome home;
  test::FakeHttpsServer server;
  // Has to stay above the references below. Members are initialised in the order of declaration,
  // and the references bind to fields of this object.
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::mutex& mutex = record->mutex;
  std::atomic<bool>& silent = record->silent;
  std::atomic<bool>& hold_delays = record->hold_delays;
  std::vector<int64_t>& delays = record->delays;
  std::vector<std::string>& online = record->online;
  std::vector<std::string> replies;
  std::string fallback = R"({"code":0,"message":"ok"})";
  std::string sdk_version = "7.0";
  size_t served = 0;
  std::shared_ptr<RecordingTranscodingListener> listener = std::make_shared<RecordingTranscodingListener>();
  std::shared_ptr<LiveTranscodingAdapterImpl> adapter;
};

// Follows one accepted start through the URL, the body, the listener and the online log. The
// listener gets "success", while the service's own "ok" appears in the result line alone.
TEST_F(LiveTranscodingAdapterTest, AcceptedStartSendsSortedUsersAndEscapedUrl) {
  test::LogCapture log;
  Make();
  adapter->OnEnterRoom("room9", "k&y");
  adapter->setLiveMixTranscoding(Config());
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Events()[0], "updated 0 success");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v3/liveinterface/set_live_mix_transcoding");
  EXPECT_NE(requests[0].target.find("?sdkappid=1400&random="), std::string::npos);
  EXPECT_NE(requests[0].target.find("&usersig=s%2Bg%2F1%3D&parivMapKey=k%26y"), std::string::npos);
  const JsonValue body = JsonValue::Parse(requests[0].body);
  const JsonValue& inputs = body["input_stream_list"];
  // One canvas and two users make three inputs, with the canvas in front.
  ASSERT_EQ(inputs.ArraySize(), 3u);
  EXPECT_EQ(inputs.At(0)["input_stream_id"].AsString(), "canvas1");
  const JsonValue sei = JsonValue::Parse(body["mix_sei"].AsString());
  EXPECT_EQ(sei["regions"].At(0)["uid"].AsString(), "bob");
  EXPECT_EQ(sei["regions"].At(0)["zorder"].AsInt(), 1);
  EXPECT_EQ(sei["regions"].At(1)["zorder"].AsInt(), 3);  // the last keeps its own
  EXPECT_EQ(body["appid"].AsInt(), 77);
  EXPECT_EQ(adapter->lastSessionIdForTesting(), body["session_id"].AsString());
  // Neither the signature nor the map key reaches a log line.
  EXPECT_FALSE(log.Contains("s+g/1="));
  EXPECT_FALSE(log.Contains("s%2Bg"));
  EXPECT_FALSE(log.Contains("k&y"));
  const std::vector<std::string> online = Online(2);
  ASSERT_EQ(online.size(), 2u);
  // Searching backwards from position 0 can match just at the start of the line, so this checks a
  // prefix.
  EXPECT_EQ(online[0].rfind("startMixStream|json:{", 0), 0u);
  EXPECT_EQ(online[1].rfind("LiveTranscodingOptResult|LiveMixReportSubCode sdkver:7.0 strRequest[[mode:0, appId:77", 0), 0u)
      << online[1];
  EXPECT_NE(online[1].find("]]  strRespone[[task_id:"), std::string::npos);
  EXPECT_NE(online[1].find("[tryHttp:cnt-10]retCode:0, respData:{\"code\":0,\"message\":\"ok\"}]]"), std::string::npos);
}

TEST_F(LiveTranscodingAdapterTest, ResultReportNamesTheEngineVersionByDefault) {
  sdk_version.clear();
  Make();
  adapter->OnEnterRoom("room9", "");
  adapter->setLiveMixTranscoding(Config());
  ASSERT_TRUE(listener->WaitFor(1));
  const std::vector<std::string> online = Online(2);
  ASSERT_EQ(online.size(), 2u);
  const std::string head = std::string("LiveTranscodingOptResult|LiveMixReportSubCode sdkver:") + zomirel_sdk_version() +
                           " strRequest[[";
  EXPECT_EQ(online[1].rfind(head, 0), 0u) << online[1];
  EXPECT_STRNE(zomirel_sdk_version(), "");
}

// One first attempt and ten retries make eleven requests. The delays recorded are those of retry
// numbers 1 to 10, which is why 1000 appears twice and not three times. The service's -505 is
// reported as -300505, and a failed start leaves no session id behind.
TEST_F(LiveTranscodingAdapterTest, RetriedCodeRunsElevenAttemptsOnTheSchedule) {
  fallback = R"({"code":-505,"message":"busy"})";
  Make();
  adapter->OnEnterRoom("room9", "");
  adapter->setLiveMixTranscoding(Config());
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Events()[0], "updated -300505 busy");
  EXPECT_EQ(server.Requests().size(), 11u);
  EXPECT_EQ(Delays(), (std::vector<int64_t>{1000, 1000, 2000, 2000, 2000, 5000, 5000, 5000, 5000, 5000}));
  EXPECT_EQ(adapter->lastSessionIdForTesting(), "");
}

TEST_F(LiveTranscodingAdapterTest, RefusalsAndBadRepliesAreReportedAtOnce) {
  // The reported code is kServiceCodeBase lowered by the size of the service's code, whatever its
  // sign: -10002 gives -310002, and 12 gives -300012. A zero stays 0.
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"code":-10002,"message":"no"})", "updated -310002 no"},
      {R"({"ErrorCode":0})", "updated 0 "},
      {R"({"ErrorCode":12,"ErrorInfo":"bad"})", "updated -300012 bad"},
  };
  for (const Case& k : cases) {
    fallback = k.reply;
    {
      std::lock_guard<std::mutex> lock(mutex);
      served = 0;
    }
    // A new listener for each case starts its count at zero, so WaitFor(1) cannot be met by the
    // previous case's event.
    listener = std::make_shared<RecordingTranscodingListener>();
    Make();
    adapter->OnEnterRoom("room9", "");
    adapter->setLiveMixTranscoding(Config());
    ASSERT_TRUE(listener->WaitFor(1)) << k.reply;
    EXPECT_EQ(listener->Events()[0], k.want);
    adapter.reset();
  }
}

// The same -4 is retried for one audio-only input and final for two: eleven requests for the first
// configuration, then a single one for the second, twelve in all.
TEST_F(LiveTranscodingAdapterTest, AudioOnlySingleInputRetriesMinusFour) {
  fallback = R"({"code":-4})";
  Make();
  adapter->OnEnterRoom("room9", "");
  QumoTranscodingConfigInternal audio = Config();
  audio.videoWidth = audio.videoHeight = 0;
  audio.mixUsers = {User("alice", 1, true)};
  adapter->setLiveMixTranscoding(audio);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(server.Requests().size(), 11u);
  listener = std::make_shared<RecordingTranscodingListener>();
  adapter->SetListener(listener);
  audio.mixUsers.push_back(User("bob", 2, true));
  adapter->setLiveMixTranscoding(audio);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Events()[0], "updated -300004 ");
  EXPECT_EQ(server.Requests().size(), 12u);
}

TEST_F(LiveTranscodingAdapterTest, SilentServiceTimesOutAfterElevenAttempts) {
  silent = true;
  Make();
  adapter->OnEnterRoom("room9", "");
  adapter->setLiveMixTranscoding(Config());
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Events()[0], "updated -3322 http post time out");
  // No delay follows the last attempt, so eleven timeouts leave ten entries.
  EXPECT_EQ(Delays().size(), 10u);
}

// A refused configuration is reported through onStreamPublished, not onTranscodingUpdated, and the
// check works before any room has been entered.
TEST_F(LiveTranscodingAdapterTest, InvalidConfigurationsAndRoomEntry) {
  Make();
  QumoTranscodingConfigInternal no_app = Config();
  no_app.appId = 0;
  adapter->setLiveMixTranscoding(no_app);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_EQ(listener->Events()[0], "published -3324 setLiveMixTranscoding failure, param is invalid");
  QumoTranscodingConfigInternal same_z = Config();
  same_z.mixUsers = {User("a", 2), User("b", 2)};
  adapter->setLiveMixTranscoding(same_z);
  ASSERT_TRUE(listener->WaitFor(2));
  EXPECT_EQ(listener->Events()[1], "published -3324 mixUsersArray is invalid");
  // Before room entry the configuration waits, then starts at entry.
  adapter->setLiveMixTranscoding(Config());
  // A request that is not sent leaves no event to wait for, so the test gives the worker a fixed
  // time.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.Requests().empty());
  adapter->OnEnterRoom("room9", "");
  ASSERT_TRUE(listener->WaitFor(3));
  EXPECT_EQ(listener->Events()[2], "updated 0 success");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(LiveTranscodingAdapterTest, StopCancelsOnlyAnAcceptedStart) {
  test::LogCapture log;
  Make();
  adapter->OnEnterRoom("room9", "");
  adapter->stopLiveMixTranscoding();
  // The worker decides that there is nothing to cancel, and the log line is the sole sign that it
  // has done so. The request count means something after this point.
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("last_session_id == null"); }, kLimit));
  EXPECT_TRUE(server.Requests().empty());
  adapter->setLiveMixTranscoding(Config());
  ASSERT_TRUE(listener->WaitFor(1));
  const std::string session = adapter->lastSessionIdForTesting();
  ASSERT_FALSE(session.empty());
  adapter->stopLiveMixTranscoding();
  ASSERT_TRUE(listener->WaitFor(2));
  EXPECT_EQ(listener->Events()[1], "cancel 0 success");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const JsonValue cancel = JsonValue::Parse(requests[1].body);
  EXPECT_EQ(cancel["session_id"].AsString(), session);
  EXPECT_EQ(cancel["input_stream_list"].ArraySize(), 1u);
  // Event ids grow from one request to the next, so the cancel carries a higher one than the start
  // it ends.
  EXPECT_GT(cancel["event_id"].AsInt(), JsonValue::Parse(requests[0].body)["event_id"].AsInt());
  // Polled because the listener's call alone does not show that the stored session id has been
  // cleared yet.
  EXPECT_TRUE(test::WaitUntil([&] { return adapter->lastSessionIdForTesting().empty(); }, kLimit))
      << adapter->lastSessionIdForTesting();
}

TEST_F(LiveTranscodingAdapterTest, NewerConfigurationEndsTheWaitingTask) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    replies = {R"({"code":-505})"};
  }
  // Keeps the first task in its retry delay, so that the newer configuration is certain to find it
  // waiting.
  hold_delays = true;
  Make();
  adapter->OnEnterRoom("room9", "");
  adapter->setLiveMixTranscoding(Config());
  ASSERT_TRUE(server.WaitForRequests(1, kLimit));
  // The recorded delay shows that the first reply has been handled and the task has reached its
  // wait.
  ASSERT_TRUE(test::WaitUntil([&] { return !Delays().empty(); }, kLimit));
  ASSERT_EQ(Delays().size(), 1u);
  QumoTranscodingConfigInternal next = Config();
  // A different output id tells the second start apart from a repeat of the first.
  next.streamId = "other-output";
  adapter->setLiveMixTranscoding(next);
  ASSERT_TRUE(listener->WaitFor(1));
  // The held task ended without a report; only the new start is reported.
  EXPECT_EQ(listener->Events(), (std::vector<std::string>{"updated 0 success"}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(JsonValue::Parse(requests[1].body)["session_id"].AsString(), "other-output");
  EXPECT_EQ(adapter->lastSessionIdForTesting(), "other-output");
}

}  // namespace
}  // namespace zomirel
