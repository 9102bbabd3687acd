/*
 * Exercises the dispatcher through listeners that record what reaches them: routing and
 * formatting, the length cut, registration and purging, re-entry from a callback, and concurrent
 * use. Except for the process instance, each test builds its own dispatcher, so registries do not
 * mix. The tests hold listeners in shared_ptrs because the dispatcher keeps only weak ones;
 * dropping the last shared_ptr is how a listener is made to expire.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zomirel::audio {
namespace audio_event_dispatcher_test {

// Compared field by field, so a whole sequence of reports can be checked in one EXPECT_EQ.
struct Report {
  std::string kind, id;
  int32_t code;
  std::string message, params;
  bool operator==(const Report& o) const {
    return kind == o.kind && id == o.id && code == o.code && message == o.message && params == o.params;
  }
};

// Only the third extra slot is overridden, so a call routed to another slot leaves `extra` empty.
// The mutex covers the list because several threads may report to one listener at once.
class RecordingListener final : public ZoCAudioEventCallback {
 public:
  void OnEvent(const std::string& id, int32_t code, const std::string& message, const std::string& params) override {
    Record("event", id, code, message, params);
  }
  void OnError(const std::string& id, int32_t code, const std::string& message, const std::string& params) override {
    Record("error", id, code, message, params);
  }
  void OnWarning(const std::string& id, int32_t code, const std::string& message,
                 const std::string& params) override {
    Record("warning", id, code, message, params);
  }
  void OnExtra3(void* a, void* b, void* c) override { extra = {a, b, c}; }

  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  std::function<void()> during_call;
  std::vector<void*> extra;

 private:
  void Record(const char* kind, const std::string& id, int32_t code, const std::string& message,
              const std::string& params) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      list.push_back({kind, id, code, message, params});
    }
    // Runs after the lock is released: the hook may dispatch again, which re-enters Record on this
    // thread, and a std::mutex must not be locked twice by one thread. The current report is
    // already in the list, so an outer report comes before the inner one it causes.
    if (during_call) during_call();
  }
  std::mutex mutex;
  std::vector<Report> list;
};

TEST(AudioEventDispatcherTest, RoutesEachKindWithFormattedParameters) {
  AudioEventDispatcher dispatcher;
  auto listener = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(listener);
  dispatcher.DispatchEvent("u1", 2026, "first frame", "uid:%s delay:%d", "bob", 120);
  dispatcher.DispatchError("u2", -1005, "open failed", "err=%d", -3);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // An empty format skips vsnprintf and leaves the zeroed buffer, giving empty parameters.
  dispatcher.DispatchWarning("u3", 1103, "underrun", "");
#pragma GCC diagnostic pop
  // Null id, message and format arrive as empty strings.
  dispatcher.DispatchEvent(nullptr, 7, nullptr, nullptr);
  EXPECT_EQ(listener->reports(), (std::vector<Report>{
                                     {"event", "u1", 2026, "first frame", "uid:bob delay:120"},
                                     {"error", "u2", -1005, "open failed", "err=-3"},
                                     {"warning", "u3", 1103, "underrun", ""},
                                     {"event", "", 7, "", ""},
                                 }));
}

TEST(AudioEventDispatcherTest, ReadyMadeTextIsNeverReadAsAFormat) {
  AudioEventDispatcher dispatcher;
  auto listener = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(listener);
  // No arguments accompany these conversions, so reading the text as a format would be undefined;
  // it must come back unchanged.
  const std::string text = "volume 100% %s%s%n %d";
  dispatcher.DispatchEventText("id", 1, "m", text.c_str());
  dispatcher.DispatchErrorText("id", 2, "m", text.c_str());
  dispatcher.DispatchWarningText("id", 3, "m", nullptr);
  const auto reports = listener->reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].params, text);
  EXPECT_EQ(reports[1].kind, "error");
  EXPECT_EQ(reports[1].params, text);
  EXPECT_EQ(reports[2].kind, "warning");
  EXPECT_EQ(reports[2].params, "");
}

TEST(AudioEventDispatcherTest, ParameterTextIsCutAt4095Characters) {
  AudioEventDispatcher dispatcher;
  auto listener = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(listener);
  std::string long_text(5000, 'a');
  // A repeating alphabet rather than one letter, so text that is shifted or taken from the wrong
  // end fails the comparison too.
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
  dispatcher.DispatchEvent("id", 1, "m", "%s", long_text.c_str());
  dispatcher.DispatchEventText("id", 1, "m", long_text.c_str());
  // Fills the 4096-byte buffer exactly, terminator included, so nothing is lost.
  const std::string exact(4095, 'x');
  dispatcher.DispatchEvent("id", 1, "m", "%s", exact.c_str());
  const auto reports = listener->reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].params, long_text.substr(0, 4095));
  EXPECT_EQ(reports[1].params, long_text.substr(0, 4095));
  EXPECT_EQ(reports[2].params, exact);
}

TEST(AudioEventDispatcherTest, ListenerIsRegisteredOnceAndDeadOnesArePurged) {
  AudioEventDispatcher dispatcher;
  auto a = std::make_shared<RecordingListener>();
  auto b = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(a);
  dispatcher.AddCallback(a);
  dispatcher.AddCallback(b);
  dispatcher.AddCallback(std::weak_ptr<ZoCAudioEventCallback>());
  EXPECT_EQ(dispatcher.callback_count(), 2u);

  std::weak_ptr<RecordingListener> a_watch = a;
  a.reset();
  EXPECT_TRUE(a_watch.expired());
  dispatcher.AddCallback(a_watch);  // expired: ignored
  // Adding does not purge, so the expired entry of `a` is still counted beside that of `b`.
  EXPECT_EQ(dispatcher.callback_count(), 2u);

  // Collecting listeners for this report drops the expired entry, which takes the count from 2 to
  // 1.
  dispatcher.DispatchWarning("id", 5, "m", "x");
  EXPECT_EQ(dispatcher.callback_count(), 1u);
  EXPECT_EQ(b->reports().size(), 1u);

  // A report with nobody listening returns at once.
  b.reset();
  // Collecting comes before the check for no listeners, so the last expired entry goes even though
  // nothing is delivered.
  dispatcher.DispatchEvent("id", 6, "m", "%d", 1);
  EXPECT_EQ(dispatcher.callback_count(), 0u);
}

TEST(AudioEventDispatcherTest, RemoveTakesTheGivenOrElseTheFirstExpiredEntry) {
  AudioEventDispatcher dispatcher;
  auto a = std::make_shared<RecordingListener>();
  auto b = std::make_shared<RecordingListener>();
  auto c = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(a);
  dispatcher.AddCallback(b);
  dispatcher.AddCallback(c);
  dispatcher.RemoveCallback(b);
  EXPECT_EQ(dispatcher.callback_count(), 2u);

  std::weak_ptr<ZoCAudioEventCallback> gone = a;
  a.reset();
  // The registry now holds `a`, expired, and `c`, alive; the expired argument takes out the former
  // and leaves `c` registered.
  dispatcher.RemoveCallback(gone);
  EXPECT_EQ(dispatcher.callback_count(), 1u);
  dispatcher.DispatchEvent("id", 1, "m", "p");
  EXPECT_TRUE(b->reports().empty());
  EXPECT_EQ(c->reports().size(), 1u);
}

TEST(AudioEventDispatcherTest, ListenersMayReportAndRegisterFromTheirCallback) {
  AudioEventDispatcher dispatcher;
  auto outer = std::make_shared<RecordingListener>();
  auto late = std::make_shared<RecordingListener>();
  int depth = 0;
  outer->during_call = [&] {
    // The hook also runs for the inner report; without the depth check, each warning would raise
    // another without end.
    if (depth++ > 0) return;
    dispatcher.AddCallback(late);
    dispatcher.DispatchWarning("inner", 2, "m", "again");
  };
  dispatcher.AddCallback(outer);
  dispatcher.DispatchEvent("outer", 1, "m", "first");
  // The outer report was collected before `late` registered; the inner one
  // reaches both.
  ASSERT_EQ(outer->reports().size(), 2u);
  ASSERT_EQ(late->reports().size(), 1u);
  EXPECT_EQ(late->reports()[0].id, "inner");
}

TEST(AudioEventDispatcherTest, ExtraSlotsPassTheirArgumentsUnchanged) {
  AudioEventDispatcher dispatcher;
  auto listener = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(listener);
  int x = 0, y = 0, z = 0;
  dispatcher.DispatchExtra1(&x, &y, &z);
  EXPECT_TRUE(listener->extra.empty());
  dispatcher.DispatchExtra3(&x, &y, &z);
  EXPECT_EQ(listener->extra, (std::vector<void*>{&x, &y, &z}));
}

TEST(AudioEventDispatcherTest, ConcurrentReportsAndListenersComingAndGoing) {
  AudioEventDispatcher dispatcher;
  auto steady = std::make_shared<RecordingListener>();
  dispatcher.AddCallback(steady);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      auto transient = std::make_shared<RecordingListener>();
      dispatcher.AddCallback(transient);
      dispatcher.RemoveCallback(transient);
      // This second add leaves an entry whose listener dies at the end of the iteration, so
      // reporters can meet expired entries as well as live ones.
      dispatcher.AddCallback(transient);
    }  // dropped while registered: purged by a later report
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop variable changes and goes out of scope while the
    // threads may still run.
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) dispatcher.DispatchEvent("id", t, "m", "%d", i);
    });
  }
  // The reporters are joined before `stop` is set, so churn is not told to end until the last
  // report is out.
  for (auto& r : reporters) r.join();
  stop = true;
  churn.join();
  // 3 threads with 300 reports each: the steady listener misses none and gets none twice.
  EXPECT_EQ(steady->reports().size(), 900u);
}

TEST(AudioEventDispatcherTest, ProcessInstanceIsCreatedOnceAndCanBeDestroyed) {
  AudioEventDispatcher* first = AudioEventDispatcher::GetInstance();
  EXPECT_EQ(AudioEventDispatcher::GetInstance(), first);
  auto listener = std::make_shared<RecordingListener>();
  first->AddCallback(listener);
  AudioEventDispatcher::DestroyInstance();
  AudioEventDispatcher::DestroyInstance();  // nothing left: no-op
  AudioEventDispatcher* second = AudioEventDispatcher::GetInstance();
  // The listener is still alive, so a surviving registry would count it. Comparing addresses would
  // prove nothing, as the allocator may reuse the old one.
  EXPECT_EQ(second->callback_count(), 0u);
}

}  // namespace
}  // namespace zomirel::audio
