// The encoded-data adapter between the media hooks and the application's
// listener: what the listener sees, when its bytes replace the unit, and
// that a listener change waits for a call in progress.
#include "qumo/src/QumoNetwork/ZoEncodedDataProcessingAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zomirel {
namespace zo_encoded_data_processing_adapter_test {

// Takes the length from the buffer, since the bytes carry no terminator.
std::string Text(const ZoCopyOnWriteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}

ZoCopyOnWriteBuffer Bytes(const std::string& text) {
  return ZoCopyOnWriteBuffer(text.data(), text.size());
}

// Answers every call with `answer` after writing `write` (when set), and
// keeps what it was shown.
class ScriptedListener : public ZoIEncodedDataProcessingListener {
 public:
  // Holds copies of what one call showed, because the data the listener gets is valid only during
  // that call.
  struct Seen {
    std::string point;
    std::optional<std::string> user;
    // The adapter gives 0, 1 or 2, so a 99 left in place would show that the field was never
    // filled.
    uint64_t stream = 99;
    std::string source;
  };

  bool answer = false;
  std::optional<std::string> write;
  std::vector<Seen> seen;

  bool ProcessLocalVideo(ZoSEncodedData& data) override { return Handle("local video", data); }
  bool ProcessRemoteVideo(ZoSEncodedData& data) override { return Handle("remote video", data); }
  bool ProcessLocalAudio(ZoSEncodedData& data) override { return Handle("local audio", data); }
  bool ProcessRemoteAudio(ZoSEncodedData& data) override { return Handle("remote audio", data); }

 private:
  // The shared body of the four callbacks; the point name proves which of them the adapter chose.
  bool Handle(const char* point, ZoSEncodedData& data) {
    Seen s;
    s.point = point;
    // Leaves user unset for a null id, which keeps null apart from an empty string.
    if (data.userId != nullptr) s.user = data.userId;
    s.stream = data.streamType;
    s.source.assign(reinterpret_cast<const char*>(data.source->data()), data.source->size());
    seen.push_back(s);
    // Checked before writing, so bytes left over from another unit would be noticed.
    EXPECT_TRUE(data.processed->empty());
    if (write) data.processed->SetData(write->data(), write->size());
    return answer;
  }
};

// Each of the four points, called on the adapter.
using Call = bool (*)(ZoEncodedDataProcessingAdapter&, ZoCopyOnWriteBuffer&);
// Wraps the hooks in one signature, so a test can run the same steps at all four points. The names
// must match the strings that ScriptedListener records. Stream type 2 maps to code 0.
const std::vector<std::pair<const char*, Call>> kPoints = {
    {"local video",
     [](ZoEncodedDataProcessingAdapter& a, ZoCopyOnWriteBuffer& b) {
       return a.OnLocalVideoData(b, 2);
     }},
    {"remote video",
     [](ZoEncodedDataProcessingAdapter& a, ZoCopyOnWriteBuffer& b) {
       return a.OnRemoteVideoData(b, 2, "bob");
     }},
    {"local audio",
     [](ZoEncodedDataProcessingAdapter& a, ZoCopyOnWriteBuffer& b) {
       return a.OnLocalAudioData(b);
     }},
    {"remote audio",
     [](ZoEncodedDataProcessingAdapter& a, ZoCopyOnWriteBuffer& b) {
       return a.OnRemoteAudioData(b, "bob");
     }},
};

// Runs four answer and write pairs at four points, 16 combinations, each with a new adapter and
// listener so that nothing carries over.
TEST(ZoEncodedDataProcessingAdapter, ProcessedBytesReplaceTheUnitWhenTheListenerAsks) {
  struct Case {
    bool answer;
    std::optional<std::string> write;
    bool replaced;
    std::string after;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, true, ""},  // true with nothing written empties it
      {false, "rewritten", true, "rewritten"},
      {true, "rewritten", true, "rewritten"},
      {false, std::nullopt, false, "original"},
  };
  for (const auto& [name, call] : kPoints) {
    for (const Case& c : cases) {
      auto adapter = ZoEncodedDataProcessingAdapter::Create();
      ASSERT_TRUE(adapter);
      auto listener = std::make_shared<ScriptedListener>();
      listener->answer = c.answer;
      listener->write = c.write;
      adapter->SetListener(listener);
      ZoCopyOnWriteBuffer unit = Bytes("original");
      // Another handle on the same bytes keeps them: only the unit changes.
      const ZoCopyOnWriteBuffer other = unit;
      // The hook's return value must agree with what happened to the unit: false is expected only
      // in the case where the bytes stay "original".
      EXPECT_EQ(call(*adapter, unit), c.replaced) << name;
      EXPECT_EQ(Text(unit), c.after) << name;
      EXPECT_EQ(Text(other), "original") << name;
      // Stops the test if there was no call, since seen[0] is read next.
      ASSERT_EQ(listener->seen.size(), 1u) << name;
      EXPECT_EQ(listener->seen[0].point, name);
      EXPECT_EQ(listener->seen[0].source, "original") << name;
    }
  }
}

// Makes six calls and reads them back by index, so the order of calls and checks must stay the
// same.
TEST(ZoEncodedDataProcessingAdapter, ListenerSeesStreamCodesAndSenders) {
  auto adapter = ZoEncodedDataProcessingAdapter::Create();
  auto listener = std::make_shared<ScriptedListener>();
  adapter->SetListener(listener);
  // One unit can serve all six calls, because this listener answers false and writes nothing.
  ZoCopyOnWriteBuffer unit = Bytes("x");
  adapter->OnRemoteVideoData(unit, 7, "bob");
  adapter->OnRemoteVideoData(unit, 3, "carol");
  adapter->OnRemoteVideoData(unit, 2, "");
  adapter->OnLocalVideoData(unit, 7);
  adapter->OnLocalAudioData(unit);
  adapter->OnRemoteAudioData(unit, "dave");
  ASSERT_EQ(listener->seen.size(), 6u);
  const auto& s = listener->seen;
  EXPECT_EQ(s[0].stream, 2u);
  EXPECT_EQ(s[0].user, "bob");
  EXPECT_EQ(s[1].stream, 1u);
  EXPECT_EQ(s[1].user, "carol");
  EXPECT_EQ(s[2].stream, 0u);
  EXPECT_EQ(s[2].user, std::nullopt);  // an unknown sender
  EXPECT_EQ(s[3].stream, 2u);
  EXPECT_EQ(s[3].user, std::nullopt);  // local media
  EXPECT_EQ(s[4].stream, 0u);
  // Audio has no stream type; Process is given 0 for it.
  EXPECT_EQ(s[5].stream, 0u);
  EXPECT_EQ(s[5].user, "dave");
}

// Covers three ways to have no listener: none was set, it was taken away, and its owner let it go.
TEST(ZoEncodedDataProcessingAdapter, WithoutALiveListenerUnitsPassUntouched) {
  auto adapter = ZoEncodedDataProcessingAdapter::Create();
  ZoCopyOnWriteBuffer unit = Bytes("keep");
  for (const auto& [name, call] : kPoints) EXPECT_FALSE(call(*adapter, unit)) << name;

  auto listener = std::make_shared<ScriptedListener>();
  // A listener that was still reached would now empty the unit, so the final check for "keep"
  // would fail.
  listener->answer = true;
  adapter->SetListener(listener);
  adapter->SetListener({});
  for (const auto& [name, call] : kPoints) EXPECT_FALSE(call(*adapter, unit)) << name;

  // The application let its object go while it was registered.
  adapter->SetListener(listener);
  // This is the last strong reference, since the adapter holds only a weak one, so the object is
  // destroyed here and the adapter finds nothing to call.
  listener.reset();
  for (const auto& [name, call] : kPoints) EXPECT_FALSE(call(*adapter, unit)) << name;
  EXPECT_EQ(Text(unit), "keep");
}

// Blocks in its first call until released.
class BlockingListener : public ScriptedListener {
 public:
  // Runs on the media thread inside the adapter's read lock, so that lock stays held for as long
  // as this waits.
  bool ProcessRemoteVideo(ZoSEncodedData& data) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread see entered and set released. The ten
    // seconds are a limit that keeps a failing test from hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
    return ScriptedListener::ProcessRemoteVideo(data);
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
};

// The order is what matters: the media thread must be inside the listener before the app thread
// asks for the change, or there would be nothing to wait for.
TEST(ZoEncodedDataProcessingAdapter, ListenerChangeWaitsForTheCallInProgress) {
  auto adapter = ZoEncodedDataProcessingAdapter::Create();
  auto first = std::make_shared<BlockingListener>();
  adapter->SetListener(first);
  std::thread media([&] {
    ZoCopyOnWriteBuffer unit = Bytes("frame");
    adapter->OnRemoteVideoData(unit, 2, "bob");
  });
  {
    std::unique_lock<std::mutex> lock(first->mutex);
    // The predicate makes this work even when the media thread has signalled before the wait
    // begins.
    ASSERT_TRUE(first->cv.wait_for(lock, std::chrono::seconds(10), [&] { return first->entered; }));
  }
  std::atomic<bool> changed{false};
  std::thread app([&] {
    adapter->SetListener({});
    // Set after SetListener returns, so true means that the write lock was obtained.
    changed = true;
  });
  // However long we look, the change is not through while the call runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A late start of the app thread cannot make this fail, because changed is then still false.
  EXPECT_FALSE(changed.load());
  {
    std::lock_guard<std::mutex> lock(first->mutex);
    // Set under the mutex, so the blocked listener cannot miss the change between testing its
    // predicate and going to sleep.
    first->released = true;
  }
  first->cv.notify_all();
  // Once the media thread has ended, its read lock is released and the app thread can finish.
  media.join();
  app.join();
  EXPECT_TRUE(changed.load());
  ZoCopyOnWriteBuffer unit = Bytes("after");
  EXPECT_FALSE(adapter->OnRemoteVideoData(unit, 2, "bob"));
  // The count stays at the one blocked call, so the later frame did not reach the old listener.
  EXPECT_EQ(first->seen.size(), 1u);
}

}  // namespace
}  // namespace zomirel
