/*
 * Checks the way of an event from the class call through the process-wide recorder to a listener.
 * With the proxy's own adapter as listener, the outcome is read from the data reports that the
 * fixture returns through Packets(); with a collecting listener, the event message itself is
 * examined. Since the recorder is shared by the whole process, ids must not be reused between
 * tests, and a listener added by hand is removed again.
 */
#include "basic/module/ZoCEventRecorderProxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderAdapt.h"
#include "tests/support/DataReportFixture.h"

namespace zomirel {
namespace zo_c_event_recorder_proxy_test {

using test::DataReportPacket;

constexpr const char* kStreamUrl = "rtmp://push.example.com/live/stream_9";

// Rows with an empty text are combinations that have no description. The fallbacks differ by
// event: 1003 with an unlisted parameter still gets a text, while 2002 with 6 gets none. The row
// with 4294967295 makes sure that sizes are printed as unsigned numbers.
TEST(EventDescriptionTest, Table) {
  struct Case {
    uint32_t event_id;
    uint32_t param1;
    uint32_t param2;
    const char* text;
  };
  const Case cases[] = {
      {1001, 0, 0, "headset off"},
      {1001, 3, 0, "headset on"},
      {1002, 0, 0, "blutooth disconnect"},
      {1002, 1, 0, "blutooth connected"},
      {1003, 0, 0, "no network"},
      {1003, 1, 0, "wifi network"},
      {1003, 2, 0, "4G network"},
      {1003, 3, 0, "3G network"},
      {1003, 4, 0, "2G network"},
      {1003, 5, 0, "wire network"},
      {1003, 9, 0, "unknow network"},
      {2001, 0, 0, "switch to foreground"},
      {2001, 1, 0, "switch to background"},
      {2002, 0, 0, ""},
      {2002, 1, 0, "no network access permission"},
      {2002, 2, 0, "no read permission"},
      {2002, 3, 0, "no write permission"},
      {2002, 4, 0, "no audio permisssion"},
      {2002, 5, 0, "no video permisssion"},
      {2002, 6, 0, ""},
      {3001, 0, 0, "normal audio record"},
      {3001, 1, 0, "send mute audio data"},
      {3001, 2, 0, "pause send audio data"},
      {3001, 3, 0, "unmute audio stream"},
      {3001, 4, 0, ""},
      {3002, 0, 0, "play normal"},
      {3002, 7, 0, "play mute"},
      {3003, 10, 0, "audio format: aac"},
      {3003, 11, 0, "audio format: opus"},
      {3003, 0, 0, ""},
      {4001, 77, 0, "open camera succ"},
      {4002, 0, 0, "open camera fail"},
      {4003, 1280, 720, "video resolution change: width:1280, height:720"},
      {4003, 4294967295u, 0, "video resolution change: width:4294967295, height:0"},
      {4004, 0, 0, "soft encoder"},
      {4004, 1, 0, "hardware encoder"},
      {4005, 0, 0, "soft decoder"},
      {4005, 1, 0, "hardware decoder"},
      {4006, 0, 0, "unmute video stream"},
      {4006, 1, 0, "mute video stream"},
      {4006, 2, 0, "start video capture"},
      {4006, 3, 0, "stop video capture"},
      {4006, 4, 0, ""},
      {4007, 640, 360, "user set video resolution: width:640, height:360"},
      {4008, 15, 0, "user set video fps:15"},
      {4009, 900, 0, "user set video bitrate:900"},
      {5002, 1, 0, ""},
      {0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The id and first parameter are added to the failure message, as the loop gives no other hint
    // which row failed.
    EXPECT_EQ(ZoCEventRecorderAdapt::Description(c.event_id, c.param1, c.param2), c.text)
        << c.event_id << "/" << c.param1;
  }
}

// Keeps the messages it hears so that a test can look at their fields afterwards.
class CollectingListener : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(msg));
  }
  // Hands out a copy made under the lock, so the caller can walk through it while further events
  // arrive.
  std::vector<EventMsg> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EventMsg> events_;
};

// The process-wide recorder outlives each test: every test uses ids of its own.
class EventRecorderProxyTest : public test::DataReportTestBase {
 protected:
  ZoCEventRecorder& recorder() { return ZoCEventRecorder::GetInstance(); }
};

// Follows two events through to their packets: one with both parameters and a text, one with an
// absent parameter and a null text.
TEST_F(EventRecorderProxyTest, AdapterReportsTheEventsOfItsStream) {
  ZoCEventRecorderProxy proxy;
  proxy.addEventListener(kStreamUrl, "user_b");
  EXPECT_EQ(proxy.adapter()->StreamUrl(), kStreamUrl);
  EXPECT_EQ(proxy.adapter()->UserId(), "user_b");

  ZoCEventRecorderProxy::addEventMsg(kStreamUrl, 4003, 1280, 720, "{\"fps\":15}", 2);
  ZoCEventRecorderProxy::addEventMsg(kStreamUrl, 1003, ZoCEventRecorder::kNoParam, 0, nullptr, 0);

  const std::vector<DataReportPacket> packets = Packets();
  ASSERT_EQ(packets.size(), 2u);
  const DataReportPacket& first = packets[0];
  EXPECT_EQ(first.HeadNumber(DataReportPacket::kCommandIdField), 40003u);
  // The stream name is expected to be the last path segment of the URL.
  EXPECT_EQ(first.HeadText(DataReportPacket::kStreamNameField), "stream_9");
  EXPECT_EQ(first.Value("str_stream_url"), kStreamUrl);
  EXPECT_EQ(first.Value("u32_error_code"), "4003");
  // The subcode carries the first parameter alone; the second shows up in the description, as the
  // height.
  EXPECT_EQ(first.Value("u32_subcode"), "1280");
  EXPECT_EQ(first.Value("str_userid"), "user_b");
  EXPECT_EQ(first.Value("str_error_msg"), "{\"fps\":15}");
  EXPECT_EQ(first.Value("str_msg_more"), "video resolution change: width:1280, height:720");

  // An absent parameter goes out as 0 and describes as 0.
  const DataReportPacket& second = packets[1];
  EXPECT_EQ(second.Value("u32_error_code"), "1003");
  EXPECT_EQ(second.Value("u32_subcode"), "0");
  EXPECT_EQ(second.Value("str_error_msg"), "");
  EXPECT_EQ(second.Value("str_msg_more"), "no network");
}

// An identifier with neither "rtmp" nor "http" in it is registered all the same, but the adapter
// has no URL to report under and stays quiet.
TEST_F(EventRecorderProxyTest, IdentifierWithoutStreamUrlRegistersButReportsNothing) {
  const std::string id = "proxy-test-tiny-4711";
  ZoCEventRecorderProxy proxy;
  proxy.addEventListener(id.c_str(), nullptr);
  EXPECT_EQ(recorder().ListenerCountForTesting(id), 1u);
  EXPECT_EQ(proxy.adapter()->StreamUrl(), "");
  // The null user id was turned into an empty text on its way in.
  EXPECT_EQ(proxy.adapter()->UserId(), "");

  ZoCEventRecorderProxy::addEventMsg(id.c_str(), 4001, 0, 0, "camera", 0);
  EXPECT_TRUE(Packets().empty());

  // A later stream identifier sets the URL; a plain one leaves it as it was.
  const std::string http_id = "http://pull.example.com/live/s2.flv";
  proxy.addEventListener(http_id.c_str(), "viewer");
  // This call changes the user id but not the URL, so the two values now come from different
  // calls.
  proxy.addEventListener("proxy-test-plain-4712", "viewer2");
  EXPECT_EQ(proxy.adapter()->StreamUrl(), http_id);
  EXPECT_EQ(proxy.adapter()->UserId(), "viewer2");
  // The adapter now reports whatever id it hears, under its stream URL.
  ZoCEventRecorderProxy::addEventMsg(id.c_str(), 4004, 1, 0, "", 0);
  // Exactly one packet: the event sent before the URL was known is not made up for later.
  ASSERT_EQ(Packets().size(), 1u);
  EXPECT_EQ(Packets()[0].Value("str_stream_url"), http_id);
  EXPECT_EQ(Packets()[0].Value("str_msg_more"), "hardware encoder");
}

// Listens with a collector in place of the adapter, to see the arguments as they reach the
// recorder.
TEST_F(EventRecorderProxyTest, ClassCallHandsTheTextsOver) {
  const std::string id = "proxy-test-class-call";
  auto listener = std::make_shared<CollectingListener>();
  recorder().AddEventListener(id, listener);

  ZoCEventRecorderProxy::addEventMsg(id.c_str(), 3001, 1, 2, nullptr, 1);
  ZoCEventRecorderProxy::addEventMsg(id.c_str(), 3002, 0, 0, "", 0);
  ZoCEventRecorderProxy::addEventMsg(id.c_str(), 3003, 10, 0, "aac", 0);
  // A null and an empty user id are both turned away by the proxy, which is why three events are
  // expected from five calls.
  ZoCEventRecorderProxy::addEventMsg(nullptr, 1, 0, 0, "x", 0);
  ZoCEventRecorderProxy::addEventMsg("", 1, 0, 0, "x", 0);

  const std::vector<EventMsg> events = listener->Events();
  // The recorder outlives the test, so the listener is taken out before the checks; a failing
  // ASSERT would leave the function early.
  recorder().RemoveEventListener(id, listener);
  ASSERT_EQ(events.size(), 3u);
  // A null description arrives as a text that is present and empty, just like the empty one of the
  // second event.
  EXPECT_TRUE(events[0].has_eventJson());
  EXPECT_EQ(events[0].eventJson(), "");
  EXPECT_EQ(events[0].param2(), 2u);
  EXPECT_EQ(events[0].videoStreamType(), 1u);
  EXPECT_TRUE(events[1].has_eventJson());
  // Stream type 0 counts as not given, whereas the 1 of the first event is set.
  EXPECT_FALSE(events[1].has_videoStreamType());
  EXPECT_EQ(events[2].eventJson(), "aac");
}

// The proxy is the sole owner of its adapter. Leaving the inner scope destroys both, and the
// recorder is left with a dead weak reference.
TEST_F(EventRecorderProxyTest, ReleasedProxyStopsReporting) {
  const std::string url = "rtmp://push.example.com/live/gone_stream";
  std::weak_ptr<ZoCEventRecorderAdapt> adapter;
  {
    ZoCEventRecorderProxy proxy;
    proxy.addEventListener(url.c_str(), "u");
    adapter = proxy.adapter();
    ZoCEventRecorderProxy::addEventMsg(url.c_str(), 4002, 0, 0, "", 0);
  }
  // Would fail if the recorder held a strong reference.
  EXPECT_TRUE(adapter.expired());
  ZoCEventRecorderProxy::addEventMsg(url.c_str(), 4002, 0, 0, "", 0);
  // The one packet is from the event inside the scope; the second event finds no live listener.
  EXPECT_EQ(Packets().size(), 1u);
}

// The call returns before it touches the adapter, so even the valid user id "u" is not taken over.
TEST_F(EventRecorderProxyTest, EmptyIdentifierIsIgnored) {
  ZoCEventRecorderProxy proxy;
  proxy.addEventListener(nullptr, "u");
  proxy.addEventListener("", "u");
  EXPECT_EQ(proxy.adapter()->UserId(), "");
  EXPECT_EQ(recorder().ListenerCountForTesting(""), 0u);
}

}  // namespace
}  // namespace zomirel
