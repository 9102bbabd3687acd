/*
 * Checks the fake HTTPS server from outside by sending real POSTs through HttpsPoster. One exact
 * route and two nested prefix routes compete for four targets, and each answer's text shows which
 * route won. Answers arrive in callbacks, so the test waits on a condition variable before it
 * compares them with the table and then inspects what the server recorded.
 */
#include "tests/support/FakeHttpsServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HttpsPoster.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {
namespace fake_https_server_test {

using namespace std::chrono_literals;

FakeHttpsResponse Say(const std::string& text) {
  FakeHttpsResponse response;
  response.body = text;
  return response;
}

TEST(FakeHttpsServerTest, RoutesExactThenLongestPrefixAndRecordsTheTarget) {
  ScopedTestHome home;
  FakeHttpsServer server;
  ASSERT_TRUE(server.Start(home.root()));
  server.Route("/files", [](const FakeHttpsRequest&) { return Say("exact"); });
  server.RoutePrefix("/files/", [](const FakeHttpsRequest&) { return Say("short"); });
  server.RoutePrefix("/files/v2/", [](const FakeHttpsRequest& r) { return Say("long " + r.path); });

  struct Case {
    std::string target;
    std::string body;
  };
  // "/files?sig=1" matches the exact route because the query is left out of matching.
  // "/files/v2/a/b" fits both prefixes and the longer one must win.
  const std::vector<Case> cases = {
      {"/files?sig=1", "exact"},
      {"/files/a", "short"},
      {"/files/v2/a/b", "long /files/v2/a/b"},
      {"/nowhere", "no route"},
  };
  std::mutex mutex;
  std::condition_variable done;
  // Keyed by target, so the targets must differ: a duplicate would overwrite its twin and the wait
  // for cases.size() entries would time out. Declared outside the block because the callbacks hold
  // references to it.
  std::map<std::string, std::string> answers;
  {
    platform::HttpsPoster poster(platform::HttpsPosterOptions{server.ca_file(), 60000});
    for (const Case& c : cases) {
      poster.Post(server.Url(c.target), {}, nullptr, 0,
                  [&, target = c.target](int code, std::vector<uint8_t> body) {
                    std::lock_guard<std::mutex> lock(mutex);
                    answers[target] = std::to_string(code) + " " +
                                      std::string(body.begin(), body.end());
                    done.notify_all();
                  });
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 30s, [&] { return answers.size() == cases.size(); }));
  }
  // The leading 0 is the poster's code, not the HTTP status: "/nowhere" is answered with 404 and
  // still expects "0 no route".
  for (const Case& c : cases) EXPECT_EQ(answers[c.target], "0 " + c.body) << c.target;

  // Without this flag the loop would pass even if the request had never been recorded.
  bool seen = false;
  for (const FakeHttpsRequest& r : server.Requests()) {
    if (r.target == "/files?sig=1") {
      seen = true;
      EXPECT_EQ(r.path, "/files");
      EXPECT_EQ(r.method, "POST");
    }
  }
  EXPECT_TRUE(seen);
  server.Stop();
  server.Stop();  // idempotent
}

}  // namespace
}  // namespace zomirel::test
