/*
 * Runs the poster against a local HTTPS server and checks that a request ends in one completion,
 * on the worker thread, with the right code and body. Completions are filed under a slot number; a
 * test waits for its slot and then reads back what was recorded. Several tests let the poster
 * leave its scope before counting, because its destructor joins the worker and no late second call
 * can then slip by. The rest covers the idle limit, posting from a completion, shutdown and
 * certificate checks.
 */
#include "platform/HttpsPoster.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadName.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/TestHome.h"

namespace zomirel::platform {
namespace https_poster_test {

using namespace std::chrono_literals;
using test::FakeHttpsRequest;
using test::FakeHttpsResponse;
using test::FakeHttpsServer;

// Waits return as soon as their condition holds, so this bound is only used up when something has
// gone wrong. It must stay well above the 1 s idle limits set below.
constexpr auto kLimit = 30s;

// The initial code -1 is neither kHttpsResponded (0) nor kHttpsFailed (1), so an outcome that was
// not filled in cannot pass for a result.
struct Outcome {
  int code = -1;
  std::string body;
  std::thread::id thread;
  std::string thread_name;
};

// Collects completions from the worker thread.
class Outcomes {
 public:
  // The callback keeps a pointer to this object, which must therefore outlive the poster's worker.
  // The thread id and name are taken inside the callback, so they describe the thread that
  // delivered the completion.
  HttpsCompletion Completion(int slot) {
    return [this, slot](int code, std::vector<uint8_t> body) {
      Outcome outcome{code, std::string(body.begin(), body.end()), std::this_thread::get_id(),
                      CurrentThreadName()};
      std::lock_guard<std::mutex> lock(mutex_);
      // Appending instead of overwriting makes a duplicate completion visible as a second entry.
      calls_[slot].push_back(outcome);
      changed_.notify_all();
    };
  }
  // True means that at least one completion came; it does not rule out another one later.
  bool WaitFor(int slot, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !calls_[slot].empty(); });
  }
  // Returns a copy made under the lock, so a test can inspect it while the worker is still
  // recording.
  std::vector<Outcome> Calls(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[slot];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Outcome>> calls_;
};

FakeHttpsResponse Echo(const FakeHttpsRequest& request) {
  return FakeHttpsResponse{200, request.body, {}, false, 0, 1};
}

class HttpsPosterTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that is not up.
    ASSERT_TRUE(server_.Start(home_.root()));
    server_.Route("/echo", Echo);
  }
  HttpsPosterOptions Trusting(int64_t idle_ms = 60000) const {
    return HttpsPosterOptions{server_.ca_file(), idle_ms};
  }
  void Post(HttpsPoster* poster, const std::string& target, const std::string& body,
            HttpsCompletion done, const HttpsHeaders& headers = {}) {
    // The body only has to live until Post returns, since the poster copies the bytes; completions
    // can thus post from temporaries.
    poster->Post(server_.Url(target), headers, reinterpret_cast<const uint8_t*>(body.data()),
                 body.size(), std::move(done));
  }

  FakeHttpsServer server_;
  Outcomes outcomes_;
};

TEST_F(HttpsPosterTest, ServerErrorWithBodyIsAResponseOffTheCallersThread) {
  server_.Route("/report", [](const FakeHttpsRequest&) {
    return FakeHttpsResponse{500, "server says no", {}, false, 0, 1};
  });
  {
    HttpsPoster poster(Trusting());
    Post(&poster, "/report", "payload", outcomes_.Completion(0));
    ASSERT_TRUE(outcomes_.WaitFor(0));
  }
  const auto calls = outcomes_.Calls(0);
  ASSERT_EQ(calls.size(), 1u);
  // Status 500 still counts as a response: a POST completion reports only whether an answer
  // arrived and does not carry the HTTP status.
  EXPECT_EQ(calls[0].code, kHttpsResponded);
  EXPECT_EQ(calls[0].body, "server says no");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[0].thread_name, HttpsPoster::kThreadName);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "payload");
  // Nothing may make the server wait for a 100-continue.
  EXPECT_EQ(requests[0].HeaderCount("Expect"), 0);
}

TEST_F(HttpsPosterTest, BodiesArriveWholeWithTheirLength) {
  // The explicit length 4 keeps the bytes after the NUL; built from the literal alone, the string
  // would end after "a".
  const std::string with_nul("a\0b\xff", 4);
  // 307200 bytes cannot fit in one TLS record, which holds at most 16 KiB, so this body has to
  // cross in many pieces.
  const std::string large(300 * 1024, 'q');
  const std::vector<std::string> bodies = {"", with_nul, large};
  {
    HttpsPoster poster(Trusting());
    for (size_t i = 0; i < bodies.size(); ++i) {
      Post(&poster, "/echo", bodies[i], outcomes_.Completion(static_cast<int>(i)));
    }
    for (size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(outcomes_.WaitFor(static_cast<int>(i)));
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto calls = outcomes_.Calls(static_cast<int>(i));
    ASSERT_EQ(calls.size(), 1u) << i;
    EXPECT_EQ(calls[0].code, kHttpsResponded) << i;
    EXPECT_EQ(calls[0].body, bodies[i]) << i;
  }
  for (const FakeHttpsRequest& request : server_.Requests()) {
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
  }
}

TEST_F(HttpsPosterTest, HeaderMapEntriesArriveAndContentTypeReplacesTheDefault) {
  {
    HttpsPoster poster(Trusting());
    Post(&poster, "/echo", "x", outcomes_.Completion(0),
         {{"Content-Type", "application/octet-stream"}, {"X-Qumo-Sign", "abc=="}});
    Post(&poster, "/echo", "y", outcomes_.Completion(1));
    ASSERT_TRUE(outcomes_.WaitFor(0));
    ASSERT_TRUE(outcomes_.WaitFor(1));
  }
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests may be in flight together, so the server can record them in either order; the
  // body tells which is which.
  if (requests[0].body != "x") std::swap(requests[0], requests[1]);
  EXPECT_EQ(requests[0].HeaderCount("Content-Type"), 1);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].Header("X-Qumo-Sign"), "abc==");
  EXPECT_EQ(requests[1].HeaderCount("X-Qumo-Sign"), 0);
}

TEST_F(HttpsPosterTest, HeaderWithLineBreakIsRefused) {
  {
    HttpsPoster poster(Trusting());
    Post(&poster, "/echo", "x", outcomes_.Completion(0),
         {{"X-Name", "value\r\nX-Injected: 1"}});
    ASSERT_TRUE(outcomes_.WaitFor(0));
  }
  const auto calls = outcomes_.Calls(0);
  ASSERT_EQ(calls.size(), 1u);
  // The worker's Start rejects the header before curl is handed the request, so the refusal comes
  // as an ordinary failed completion and the server sees nothing.
  EXPECT_EQ(calls[0].code, kHttpsFailed);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpsPosterTest, SilentServerFailsAfterTheIdleTimeOut) {
  server_.Route("/silent", [](const FakeHttpsRequest&) {
    FakeHttpsResponse response;
    response.silent = true;
    return response;
  });
  // 1000 ms becomes a low-speed time of (1000 + 999) / 1000 = 1 second, so the transfer fails once
  // it has stayed below one byte per second for that long.
  HttpsPoster poster(Trusting(1000));
  Post(&poster, "/silent", "hello", outcomes_.Completion(0));
  ASSERT_TRUE(outcomes_.WaitFor(0));
  const auto calls = outcomes_.Calls(0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, kHttpsFailed);
  EXPECT_TRUE(calls[0].body.empty());
  // One recorded request shows that the failure came from the silence after delivery, and that the
  // request was not sent again.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpsPosterTest, SlowButSteadyResponseOutlastsTheIdleTimeOut) {
  // Some byte arrives every 150 ms for about 3.5 s in all: a 1 s idle limit
  // must not cut it, as a total cap would.
  const std::string body(24, 'z');
  server_.Route("/slow", [body](const FakeHttpsRequest&) {
    FakeHttpsResponse response{200, body, {}, false, 150, 1};
    return response;
  });
  // One byte per 150 ms is more than six a second, above the limit of one byte per second, so the
  // idle timer does not fire.
  HttpsPoster poster(Trusting(1000));
  Post(&poster, "/slow", "", outcomes_.Completion(0));
  ASSERT_TRUE(outcomes_.WaitFor(0));
  const auto calls = outcomes_.Calls(0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, kHttpsResponded);
  EXPECT_EQ(calls[0].body, body);
}

TEST_F(HttpsPosterTest, BackToBackRequestsEachCompleteOnce) {
  {
    HttpsPoster poster(Trusting());
    Post(&poster, "/echo", "first", outcomes_.Completion(0));
    Post(&poster, "/echo", "second", outcomes_.Completion(1));
    // Both waits belong inside the scope, because the destructor fails whatever is still pending.
    ASSERT_TRUE(outcomes_.WaitFor(0));
    ASSERT_TRUE(outcomes_.WaitFor(1));
  }  // joined: no completion can follow
  const auto first = outcomes_.Calls(0);
  const auto second = outcomes_.Calls(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].body, "first");
  EXPECT_EQ(second[0].body, "second");
}

TEST_F(HttpsPosterTest, CompletionMayPostAgainWithoutDeadlock) {
  HttpsPoster poster(Trusting());
  // Post locks the poster's mutex to queue the request, so delivering completions under that mutex
  // would hang here. The wake-up sent while the worker is outside its poll is not lost: curl makes
  // the next poll return at once.
  Post(&poster, "/echo", "one", [&](int code, std::vector<uint8_t>) {
    // Runs on the worker without any lock of the poster held.
    Post(&poster, "/echo", "two", outcomes_.Completion(1));
    outcomes_.Completion(0)(code, {});
  });
  ASSERT_TRUE(outcomes_.WaitFor(0));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  EXPECT_EQ(outcomes_.Calls(1).at(0).body, "two");
}

TEST_F(HttpsPosterTest, ShutdownFailsPendingRequestsOnceEach) {
  server_.Route("/silent", [](const FakeHttpsRequest&) {
    FakeHttpsResponse response;
    response.silent = true;
    return response;
  });
  {
    HttpsPoster poster(Trusting());
    Post(&poster, "/silent", "in flight", [&](int code, std::vector<uint8_t> body) {
      // Posting from a completion during shutdown still gets its one answer.
      Post(&poster, "/echo", "late", outcomes_.Completion(1));
      outcomes_.Completion(0)(code, std::move(body));
    });
    // Waiting for the server to see the request makes sure it is in flight, not merely queued,
    // when the poster goes. The worker then fails it, its completion queues "late", and the
    // worker's closing loop fails that one too before the thread ends.
    ASSERT_TRUE(server_.WaitForRequests(1, kLimit));
  }
  const auto in_flight = outcomes_.Calls(0);
  const auto late = outcomes_.Calls(1);
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].code, kHttpsFailed);
  EXPECT_NE(in_flight[0].thread, std::this_thread::get_id());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].code, kHttpsFailed);
}

// Whether any thread of this process carries the worker's name.
bool WorkerThreadAlive() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; the name then stays empty and matches
    // nothing.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps at most 15 characters of a thread name; the worker's has 11, so comparing
    // for equality works.
    if (name == HttpsPoster::kThreadName) found = true;
  }
  closedir(tasks);
  return found;
}

TEST_F(HttpsPosterTest, PosterDestroyedInItsOwnCompletionEndsItsThread) {
  auto poster = std::make_unique<HttpsPoster>(Trusting());
  std::atomic<bool> destroyed{false};
  Post(poster.get(), "/echo", "bye", [&](int, std::vector<uint8_t>) {
    // This runs the destructor on the worker itself, which cannot join itself. The thread goes to
    // the reaper, and its own reference to the shared state lets it finish its loop after the
    // poster is gone.
    poster.reset();
    destroyed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // The flag is set while the worker is still inside its completion, so the thread's end has to be
  // awaited as well. The test has no handle to join, hence the polling.
  while ((!destroyed || WorkerThreadAlive()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(WorkerThreadAlive());
}

TEST(HttpsPosterTlsTest, CertificatesAreVerified) {
  struct Case {
    const char* name;
    std::vector<std::string> certificate_hosts;
    // When false, the poster is not given the server's CA file, so the certificate chain cannot be
    // verified.
    bool trust_test_root;
    bool plain_http;
    int expected;
  };
  // Each later case changes one condition of the first, so a failure points at the host name, the
  // trusted root or the scheme.
  const Case cases[] = {
      {"trusted root, right host", {"127.0.0.1"}, true, false, kHttpsResponded},
      {"trusted root, wrong host", {"wrong.example"}, true, false, kHttpsFailed},
      {"root not trusted", {"127.0.0.1"}, false, false, kHttpsFailed},
      {"not https", {"127.0.0.1"}, true, true, kHttpsFailed},
  };
  for (const Case& c : cases) {
    test::ScopedTestHome home;
    FakeHttpsServer server(FakeHttpsServer::Options{c.certificate_hosts});
    ASSERT_TRUE(server.Start(home.root())) << c.name;
    server.Route("/echo", Echo);
    Outcomes outcomes;
    {
      HttpsPoster poster(HttpsPosterOptions{c.trust_test_root ? server.ca_file() : "", 60000});
      std::string url = server.Url("/echo");
      // Replaces the five characters "https" and leaves host, port and path alone, so only the
      // scheme check in Start can refuse it.
      if (c.plain_http) url.replace(0, 5, "http");
      const std::string body = "secret";
      poster.Post(url, {}, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                  outcomes.Completion(0));
      ASSERT_TRUE(outcomes.WaitFor(0)) << c.name;
    }
    const auto calls = outcomes.Calls(0);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].code, c.expected) << c.name;
    if (c.expected == kHttpsFailed) {
      EXPECT_TRUE(calls[0].body.empty()) << c.name;
      // The body never reached a server that could not be verified.
      EXPECT_TRUE(server.Requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zomirel::platform
