/*
 * Runs the HTTPS sender against a local fake server and checks what reaches the server and what
 * comes back. Callbacks arrive on the poster's thread, so Calls records them under a lock by slot
 * number, and the test thread waits for a slot before it reads it. Tests that count callbacks
 * after a success first let the poster go out of scope, so that nothing is still in flight when
 * they count.
 */
#include "basic/networks/ZoCHttpsSendRecv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeHttpsServer.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_https_send_recv_test {

using namespace std::chrono_literals;
using test::FakeHttpsRequest;
using test::FakeHttpsResponse;

struct Call {
  // Starts at a value that is neither outcome code, so an unset record cannot pass for a result.
  int code = -1;
  ZoCopyOnWriteBuffer body;
  std::thread::id thread;
};

class Calls {
 public:
  ZoCHttpsSendRecv::Callback For(int slot) {
    // The lambda keeps a plain pointer to this object, so Calls must outlive each poster that was
    // given one of its callbacks.
    return [this, slot](int code, ZoCopyOnWriteBuffer body) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_[slot].push_back(Call{code, std::move(body), std::this_thread::get_id()});
      changed_.notify_all();
    };
  }
  bool WaitFor(int slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a callback that ran earlier is not missed; false
    // means 30 seconds passed without one.
    return changed_.wait_for(lock, 30s, [&] { return !calls_[slot].empty(); });
  }
  std::vector<Call> Of(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, which the test can read without the lock.
    return calls_[slot];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Call>> calls_;
};

std::string Text(const ZoCopyOnWriteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}

// The recorder is a fixture member and the posters are locals of the test bodies, so the posters
// are destroyed first.
class ZoCHttpsSendRecvTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(home_.root()));
    server_.Route("/fail", [](const FakeHttpsRequest& request) {
      // Echoes the request body behind a 500 status, so one route shows both that the body arrived
      // and that an error status still counts as a response.
      return FakeHttpsResponse{500, "rejected " + request.body, {}, false, 0, 1};
    });
    server_.Route("/silent", [](const FakeHttpsRequest&) {
      FakeHttpsResponse response;
      response.silent = true;
      return response;
    });
  }
  platform::HttpsPosterOptions Options(int64_t idle_ms = 60000) const {
    return platform::HttpsPosterOptions{server_.ca_file(), idle_ms};
  }

  test::FakeHttpsServer server_;
  Calls calls_;
};

TEST_F(ZoCHttpsSendRecvTest, ErrorStatusGivesZeroAndTheBodyOnAnotherThread) {
  const std::string payload = "report-bytes";
  {
    ZoCHttpsSendRecv poster(Options());
    EXPECT_EQ(poster.SendHttps(ZoCopyOnWriteBuffer(payload.data(), payload.size()),
                               server_.Url("/fail"), calls_.For(0)),
              0);
    // Waiting inside the scope matters: destroying the poster earlier would complete the request
    // as a failure.
    ASSERT_TRUE(calls_.WaitFor(0));
  }
  const auto calls = calls_.Of(0);
  // Exactly one record proves that neither the response nor the shutdown called back a second
  // time.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, ZoCHttpsSendRecv::kResponded);
  EXPECT_EQ(Text(calls[0].body), "rejected report-bytes");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST_F(ZoCHttpsSendRecvTest, HeaderMapAndBodyLengthArrive) {
  const std::string payload(1000, 'b');
  {
    ZoCHttpsSendRecv poster(Options());
    poster.SendHttpsWithHeader({{"X-One", "1"}, {"X-Two", "two"}},
                               ZoCopyOnWriteBuffer(payload.data(), payload.size()),
                               server_.Url("/fail"), calls_.For(0));
    ASSERT_TRUE(calls_.WaitFor(0));
  }
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-One"), "1");
  EXPECT_EQ(requests[0].Header("X-Two"), "two");
  // The length header is checked apart from the body, so a wrong length shows up by itself.
  EXPECT_EQ(requests[0].Header("Content-Length"), "1000");
  EXPECT_EQ(requests[0].body, payload);
}

TEST_F(ZoCHttpsSendRecvTest, FailuresGiveOneAndAnEmptyBody) {
  // The one-second idle time-out ends the request to the silent route well within the 30 seconds
  // WaitFor allows.
  ZoCHttpsSendRecv poster(Options(1000));
  poster.SendHttps(ZoCopyOnWriteBuffer(), server_.Url("/silent"), calls_.For(0));
  // Fails while connecting, whereas the silent route fails after it; both must look the same to
  // the caller.
  poster.SendHttps(ZoCopyOnWriteBuffer(), "https://127.0.0.1:1/nothing-listens", calls_.For(1));
  for (int slot : {0, 1}) {
    ASSERT_TRUE(calls_.WaitFor(slot));
    const auto calls = calls_.Of(slot);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, ZoCHttpsSendRecv::kFailed);
    EXPECT_TRUE(calls[0].body.empty());
  }
}

TEST_F(ZoCHttpsSendRecvTest, BackToBackRequestsCallTheirOwnCallbackOnce) {
  {
    ZoCHttpsSendRecv poster(Options());
    // Different bodies and slots reveal a mix-up: swapped callbacks would leave "rejected b" in
    // slot 0.
    poster.SendHttps(ZoCopyOnWriteBuffer("a", 1), server_.Url("/fail"), calls_.For(0));
    poster.SendHttps(ZoCopyOnWriteBuffer("b", 1), server_.Url("/fail"), calls_.For(1));
    ASSERT_TRUE(calls_.WaitFor(0));
    ASSERT_TRUE(calls_.WaitFor(1));
  }
  ASSERT_EQ(calls_.Of(0).size(), 1u);
  ASSERT_EQ(calls_.Of(1).size(), 1u);
  EXPECT_EQ(Text(calls_.Of(0)[0].body), "rejected a");
  EXPECT_EQ(Text(calls_.Of(1)[0].body), "rejected b");
}

}  // namespace
}  // namespace zomirel
