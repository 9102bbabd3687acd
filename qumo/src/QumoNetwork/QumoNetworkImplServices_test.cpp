// The speed-test hooks and the encoded-data processing hooks of the room
// core, against the loopback service with fakes for the speed test, the
// video jitter buffers and the audio engine.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/SpeedTest/QumoSpeedTestResult.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/NetworkListenerRecorder.h"
#include "tests/service/PushedRoomTest.h"

namespace zomirel {
namespace qumo_network_impl_services_test {

using test::LoopbackRoomRig;

// Checks the core from both ends: fakes stand in for the speed test, the video jitter buffers and
// the audio engine, and record what the core hands them. CoreServicesTest plugs them in through
// ConfigureServices, and the tests then call the public network interface and read the records
// back. The fakes guard their records with a mutex and return copies, since the core may call them
// from other threads. Work that the core posts is awaited with Sync or WaitUntil before a test
// looks at its effects.
class FakeSpeedTest : public QumoSpeedTest {
 public:
  void SetListener(std::weak_ptr<QumoSpeedTestListener> listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
  }
  void Start(const SpeedTestParam& param) override {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(param);
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
  }
  // A result as the test would report it from its own thread.
  void Report(const std::string& ip, uint32_t finished, uint32_t total) {
    std::shared_ptr<QumoSpeedTestListener> listener;
    {
      // The lock ends before the listener is called, so a listener that calls back into this fake
      // does not deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      listener = listener_.lock();
    }
    QumoSpeedTestResult result;
    result.ip = ip;
    result.rtt = 42;
    if (listener) listener->onNetworkTestCallback(result, finished, total);
  }
  std::vector<SpeedTestParam> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  int stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<QumoSpeedTestListener> listener_;
  std::vector<SpeedTestParam> starts_;
  int stops_ = 0;
};

// Keeps the encoded-data hooks it is given, nothing else.
class HookedJitterBuffer : public ZoIVideoJitterBuffer {
 public:
  // The listener stays weak here as well: a strong reference would keep the adapter alive, and the
  // tests' expired() checks could not succeed.
  struct Hook {
    std::weak_ptr<ZoEncodedDataListener> listener;
    std::string user_id;
  };
  bool Start(const std::string&, uint32_t, std::weak_ptr<ZoVideoFrameListener>) override {
    return true;
  }
  void Stop() override {}
  bool PushFrame(const ZoSVideoFrame&) override { return true; }
  void GetLastFrameInfo(uint32_t*, uint64_t*, uint64_t*) override {}
  void SetHWCacheFrameCount(uint32_t, uint32_t) override {}
  void SetCacheTime(float) override {}
  void SetAheadMs(uint32_t) override {}
  void SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener> listener,
                              const std::string& user_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hooks are appended and never replaced, so a larger count proves that a new installation took
    // place and back() is the latest one.
    hooks_.push_back({std::move(listener), user_id});
  }
  void SetAVSyncPlayAudioSource(const std::string&) override {}
  void SetExtraDelayFrames(uint32_t) override {}
  Figures GetFigures() override { return {}; }
  uint32_t GetCacheDurationMs() override { return 0; }
  uint32_t GetCachedFrameCount() override { return 0; }
  uint32_t GetOutOfOrderCount() override { return 0; }
  std::vector<Hook> hooks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hooks_;
  }

 private:
  std::mutex mutex_;
  std::vector<Hook> hooks_;
};

// Records the audio hooks in two lists, one for remote streams and one for the local side, and
// ignores every other call. As in the jitter buffer fake, the callbacks are kept weakly so that
// recording does not affect the adapter's lifetime.
class HookedAudioEngine : public AudioEngine {
 public:
  struct Hook {
    std::string stream_id;
    std::weak_ptr<AudioCodecDataProcessingCallback> callback;
    std::string user_id;
  };
  void PushRemoteAudioPacket(const std::string&, const EncodedAudioPacket&) override {}
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, RemoteAudioJitterInfo*) override {}
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}
  void SetRemoteAudioCodecDataProcessingCallback(
      const std::string& stream_id, std::weak_ptr<AudioCodecDataProcessingCallback> callback,
      const std::string& user_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_.push_back({stream_id, std::move(callback), user_id});
  }
  void SetLocalAudioCodecDataProcessingCallback(
      std::weak_ptr<AudioCodecDataProcessingCallback> callback,
      const std::string& user_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The local hook belongs to no remote stream, so its stream id is left empty to fit the shared
    // Hook type.
    local_.push_back({"", std::move(callback), user_id});
  }
  std::vector<Hook> remote() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
  }
  std::vector<Hook> local() {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
  }

 private:
  std::mutex mutex_;
  std::vector<Hook> remote_;
  std::vector<Hook> local_;
};

// Marks what it is shown with its name and rewrites local video.
class MarkingListener : public ZoIEncodedDataProcessingListener {
 public:
  explicit MarkingListener(std::string name) : name_(std::move(name)) {}
  bool ProcessLocalVideo(ZoSEncodedData& data) override {
    Note("local video", data);
    // For the name "local" this gives a 17-character marker plus 100 filler bytes, 117 in all,
    // against 110 in the original frame of the sending test. The replacement therefore differs in
    // size as well as in content.
    const std::string out = "<" + name_ + "-rewritten>" + std::string(100, 'w');
    data.processed->SetData(out.data(), out.size());
    // The rewrite is handed over through data.processed, not through the return value, which is
    // false here just as it is for the points that change nothing.
    return false;
  }
  bool ProcessRemoteVideo(ZoSEncodedData& data) override { return Note("remote video", data); }
  bool ProcessLocalAudio(ZoSEncodedData& data) override { return Note("local audio", data); }
  bool ProcessRemoteAudio(ZoSEncodedData& data) override { return Note("remote audio", data); }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // Builds one line from the point, the user and the stream type, such as "remote video bob 0",
  // with "-" in place of a null user id. The result is false in every case, so the callers can
  // return it directly.
  bool Note(const char* point, const ZoSEncodedData& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::string(point) + " " + (data.userId ? data.userId : "-") + " " +
                    std::to_string(data.streamType));
    return false;
  }
  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class CoreServicesTest : public test::PushedRoomTest {
 protected:
  // The audio engine is given the same number as text, which is why the hook test looks for stream
  // id "5001".
  static constexpr uint64_t kBob = 5001;

  void ConfigureServices(QumoNetworkServices& services) override {
    // The factory hands out the fixture's own object, so the test and the core share one fake and
    // the test can inspect it directly.
    services.make_speed_test = [this](std::shared_ptr<IOLooper>) { return speed_; };
    services.audio_engine = audio_;
    services.make_video_jitter_buffer = [this](uint64_t, uint32_t type) {
      auto buffer = std::make_shared<HookedJitterBuffer>();
      std::lock_guard<std::mutex> lock(buffers_mutex_);
      // Only the buffer made for type 2 is kept for inspection, and a later one of that type would
      // replace it. Buffers of other types are still created and returned, so their streams work
      // as usual.
      if (type == 2) big_ = buffer;
      return buffer;
    };
  }
  std::shared_ptr<HookedJitterBuffer> big() {
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    return big_;
  }
  // Bob with audio and big video in the room, both received.
  void EnterWithBob() {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.receive_mode = 1;
    ASSERT_TRUE(rig_->EnterRoomAndWait(params));
    ASSERT_TRUE(pusher_->PushUserList(1, {UserAccount{kBob, "bob", 0, 0x09}}));
    // Streams are set up asynchronously after the push. The wait ends once Bob has exactly two
    // down streams and the big video buffer has recorded a first hook, so tests can read
    // hooks().back() right away.
    ASSERT_TRUE(WaitUntil([this] {
      size_t n = 0;
      for (const auto& [key, entry] : core()->DownStreams()) n += key.uint64_tinyid == kBob;
      return n == 2 && big() != nullptr && !big()->hooks().empty();
    }));
    // The user list's task installs the entered member's hooks after it has
    // made the streams: let it end before a test sets a listener, or it may
    // install that listener's adapter a second time.
    Sync();
  }
  // Runs an empty task on the core's work context and waits for it, so that tasks posted earlier
  // have finished when it returns. Hooks that a stream passes on to another thread are not
  // covered; those need WaitUntil.
  void Sync() { ASSERT_TRUE(rig_->OnWork([](QumoNetworkImpl&) {})); }

  std::shared_ptr<FakeSpeedTest> speed_ = std::make_shared<FakeSpeedTest>();
  std::shared_ptr<HookedAudioEngine> audio_ = std::make_shared<HookedAudioEngine>();
  std::mutex buffers_mutex_;
  std::shared_ptr<HookedJitterBuffer> big_;
};

TEST_F(CoreServicesTest, SpeedTestResultsReachOnlyTheCallbackGivenWithTheStart) {
  auto callback = std::make_shared<test::NetworkListenerRecorder>();
  EXPECT_EQ(rig_->network()->StartSpeedTest(1400000009, "tester", "tester-sig", callback), 0);
  // No wait is needed, because StartSpeedTest calls the speed test directly on the caller's
  // thread.
  ASSERT_EQ(speed_->starts().size(), 1u);
  const SpeedTestParam param = speed_->starts()[0];
  EXPECT_EQ(param.sdkAppId, 1400000009u);
  EXPECT_EQ(param.userId, "tester");
  EXPECT_EQ(param.userSig, "tester-sig");
  // StartSpeedTest does not fill this field, so it keeps its default.
  EXPECT_EQ(param.text4, "");
  EXPECT_EQ(param.terminalType, LoopbackRoomRig::kTerminalType);
  EXPECT_EQ(param.sdkVersion, QumoNetwork::PackSdkVersion(8, 5, 851));

  speed_->Report("10.0.0.1", 1, 3);
  EXPECT_EQ(callback->Lines(), (std::vector<std::string>{"onNetworkTestCallback(10.0.0.1,42,1,3)"}));
  // The room's general listener is a recorder too; a count of zero shows that the result was not
  // also sent there.
  EXPECT_EQ(rig_->listener()->Count("onNetworkTestCallback("), 0u);

  // A new start replaces the callback.
  auto second = std::make_shared<test::NetworkListenerRecorder>();
  // The first test is not stopped in between: a start alone is enough to redirect later results.
  rig_->network()->StartSpeedTest(1400000009, "tester", "tester-sig", second);
  speed_->Report("10.0.0.2", 2, 3);
  EXPECT_EQ(callback->Count("onNetworkTestCallback("), 1u);
  EXPECT_EQ(second->Count("onNetworkTestCallback(10.0.0.2,42,2,3)"), 1u);

  // Gone callback: the result goes nowhere.
  second.reset();
  speed_->Report("10.0.0.3", 3, 3);
  EXPECT_EQ(callback->Count("onNetworkTestCallback("), 1u);
  EXPECT_EQ(rig_->listener()->Count("onNetworkTestCallback("), 0u);

  // Comparing with a count taken just before the call keeps the check independent of any earlier
  // stops.
  const int stops = speed_->stops();
  EXPECT_EQ(rig_->network()->StopSpeedTest(), 0);
  EXPECT_EQ(speed_->stops(), stops + 1);
}

TEST_F(CoreServicesTest, ListenerIsInstalledOnTheStreamsOfTheRoomOnce) {
  // A failed ASSERT inside the helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(EnterWithBob());
  // Before any listener the stream names its sender but holds no hook.
  ASSERT_FALSE(big()->hooks().empty());
  EXPECT_EQ(big()->hooks().back().user_id, "bob");
  // An empty weak pointer counts as expired, so this holds although no adapter has ever existed.
  EXPECT_TRUE(big()->hooks().back().listener.expired());

  const size_t before = big()->hooks().size();
  auto first = std::make_shared<MarkingListener>("first");
  rig_->network()->setEncodedDataProcessingListener(first);
  Sync();
  // The stream hands the hook to its buffer on the member's thread.
  auto hooked = [this] {
    const auto hooks = big()->hooks();
    return !hooks.empty() && !hooks.back().listener.expired();
  };
  // Both conditions matter: the count shows that a further hook arrived, and the live reference
  // shows that it leads to an adapter rather than to nothing.
  ASSERT_TRUE(WaitUntil([&] { return big()->hooks().size() > before && hooked(); }));
  // Baseline for the third listener below, whose installation has to push the count beyond this
  // value.
  const size_t installed = big()->hooks().size();
  // This strong reference keeps the adapter alive and serves as its identity when the second
  // listener is set.
  std::shared_ptr<ZoEncodedDataListener> video = big()->hooks().back().listener.lock();
  ASSERT_TRUE(video);
  EXPECT_EQ(big()->hooks().back().user_id, "bob");
  ASSERT_FALSE(audio_->local().empty());
  EXPECT_EQ(audio_->local().back().user_id, "");
  EXPECT_FALSE(audio_->local().back().callback.expired());
  bool bob_audio = false;
  // Bob may also have an earlier entry without an adapter, so the loop searches for one that
  // matches his ids and is still live instead of relying on position.
  for (const auto& hook : audio_->remote()) {
    if (hook.stream_id == "5001" && hook.user_id == "bob" && !hook.callback.expired()) {
      bob_audio = true;
    }
  }
  EXPECT_TRUE(bob_audio);

  ZoCopyOnWriteBuffer frame(std::string("frame").data(), 5);
  video->OnRemoteVideoData(frame, 2, "bob");
  // The frame went in with type 2 but the listener sees 0, and the 7 used further down arrives as
  // 2: the adapter translates stream types for the application.
  EXPECT_EQ(first->seen(), (std::vector<std::string>{"remote video bob 0"}));

  // Another listener takes the same hooks: the stream still leads to the
  // adapter it was given, no new one is made and installed.
  auto second = std::make_shared<MarkingListener>("second");
  rig_->network()->setEncodedDataProcessingListener(second);
  Sync();
  // Equal pointers prove that the adapter itself was kept and only the listener behind it changed.
  EXPECT_EQ(big()->hooks().back().listener.lock(), video);
  video->OnRemoteVideoData(frame, 2, "bob");
  // Still one entry, so the replaced listener no longer sees frames.
  EXPECT_EQ(first->seen().size(), 1u);
  EXPECT_EQ(second->seen().size(), 1u);
  // Must be released before the removal is checked. While this reference lives, the adapter lives
  // too, and the expired() checks below would fail even though the core had dropped it.
  video.reset();

  // Removed: the hooks the streams hold lead nowhere.
  rig_->network()->setEncodedDataProcessingListener(nullptr);
  Sync();
  EXPECT_TRUE(big()->hooks().back().listener.expired());
  EXPECT_TRUE(audio_->local().back().callback.expired());

  // Set again: a new adapter, installed anew.
  auto third = std::make_shared<MarkingListener>("third");
  rig_->network()->setEncodedDataProcessingListener(third);
  Sync();
  // The last recorded hook has expired with the old adapter, so hooked() can only become true
  // again once the new adapter has reached the buffer.
  ASSERT_TRUE(WaitUntil([&] { return big()->hooks().size() > installed && hooked(); }));
  video = big()->hooks().back().listener.lock();
  ASSERT_TRUE(video);
  video->OnRemoteVideoData(frame, 7, "bob");
  EXPECT_EQ(third->seen(), (std::vector<std::string>{"remote video bob 2"}));
}

TEST_F(CoreServicesTest, LocalVideoIsRewrittenBeforeItIsSent) {
  auto listener = std::make_shared<MarkingListener>("local");
  // Set before the room is entered and before any up stream exists, so the test also shows that
  // the listener applies to streams added later.
  rig_->network()->setEncodedDataProcessingListener(listener);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  rig_->network()->AddUpStream({2});
  Sync();
  ZoSVideoFrame frame;
  frame.streamType = 2;
  frame.frameKind = 1;
  frame.frameType = 0;
  frame.pts = 1000;
  // The readable marker lets the test search received packets for it, and the filler differs from
  // the rewritten frame's, so the two payloads cannot be confused.
  const std::string original = "<original>" + std::string(100, 'o');
  frame.data = ZoCopyOnWriteBuffer(original.data(), original.size());
  rig_->network()->pushVideo(frame);
  // The caller's frame keeps its bytes; the copy sent carries the new ones.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data.cdata()), frame.data.size()),
            original);
  // Looks through the packets the loopback service has received, counting only those it could
  // decrypt and that hold the whole marker.
  auto sent = [this](const std::string& marker) {
    for (const auto& d : rig_->access().service().Received()) {
      if (d.decrypted && d.plain.find(marker) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return sent("<local-rewritten>"); }));
  // Checked only after the rewritten frame has arrived; earlier, the absence of the original would
  // prove nothing.
  EXPECT_FALSE(sent("<original>"));
  // Exactly one entry means the single frame was shown once. Local video carries no user id, hence
  // the "-", and type 2 is again reported as 0.
  EXPECT_EQ(listener->seen(), (std::vector<std::string>{"local video - 0"}));
}

}  // namespace
}  // namespace zomirel
