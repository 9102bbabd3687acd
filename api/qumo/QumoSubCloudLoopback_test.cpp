// A sub cloud beside the shared engine, both with the real room core behind
// their facades, against the loopback service over loopback UDP, on the fake
// clock: the engine in one room, its sub cloud in another with a second
// client.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "api/qumo/QumoSubCloud.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCLogUploader.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/DownStream/AudioEngine.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "service/LoopbackRoomDirectory.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/RecordingVideoJitterBuffer.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_sub_cloud_loopback_test {

using test::FakeClock;
using test::LoopbackRoomRig;
using testkit::CallLog;
using testkit::Settle;

// Picks the room entries out of the requests the service has recorded.
constexpr uint32_t kCmdEnterRoom = 0x2001;
// The service's rooms: the engine's and the sub cloud's (with bob).
constexpr uint32_t kRoomA = 4321;
// The room numbers come from the service's scripted replies and differ from the room ids the
// clients ask for.
constexpr uint32_t kRoomB = 4322;
constexpr uint32_t kLocation = 77;
// Bounds every wait, counted on the fake clock: at most 100 steps of 100 ms for an entry, or 500
// steps of 20 ms in RunUntil.
constexpr int64_t kLimitMs = 10000;

// An empty buffer is answered without reading its data pointer, which may then not be usable.
std::string Text(const ZoCopyOnWriteBuffer& bytes) {
  return bytes.size() == 0 ? std::string()
                           : std::string(reinterpret_cast<const char*>(bytes.cdata()), static_cast<size_t>(bytes.size()));
}

// Remote audio as a room core hands it to the audio engine, by sender.
class ReceivedAudio : public AudioEngine {
 public:
  // Payloads go into a set, so repeated or reordered packets do not matter to the checks; the test
  // asks only whether a sound arrived.
  void PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_[user_id].insert(Text(packet.payload));
  }
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, RemoteAudioJitterInfo*) override {}
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}
  // Senders are keyed by the decimal text of their tiny id. A copy is returned, so the caller can
  // go through it without the lock.
  std::set<std::string> From(uint64_t tiny_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = payloads_.find(std::to_string(tiny_id));
    return it == payloads_.end() ? std::set<std::string>() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> payloads_;
};

// Remote video as a room core hands it to its jitter buffers, by sender
// and stream.
class ReceivedVideo {
 public:
  // A second buffer for the same sender and stream replaces the first, and From then sees only the
  // frames of the newer one.
  std::shared_ptr<ZoIVideoJitterBuffer> Make(uint64_t tiny_id, uint32_t type) {
    auto buffer = std::make_shared<test::RecordingVideoJitterBuffer>();
    std::lock_guard<std::mutex> lock(mutex_);
    buffers_[{tiny_id, type}] = buffer;
    return buffer;
  }
  // The lock covers only the lookup; the shared pointer keeps the buffer alive while its frames
  // are read afterwards. A sender without a buffer gives an empty list.
  std::vector<std::string> From(uint64_t tiny_id, uint32_t type) const {
    std::shared_ptr<test::RecordingVideoJitterBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = buffers_.find({tiny_id, type});
      if (it != buffers_.end()) buffer = it->second;
    }
    std::vector<std::string> frames;
    if (!buffer) return frames;
    for (const ZoSVideoFrame& frame : buffer->Frames()) frames.push_back(Text(frame.data));
    return frames;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<uint64_t, uint32_t>, std::shared_ptr<test::RecordingVideoJitterBuffer>> buffers_;
};

// Writes delegate calls down as text that the test can count. One instance listens to the engine
// and another to the sub cloud, which shows whose room an event belongs to.
class MemberResults : public QumoImplementing<MemberResults, QumoCloudDelegate>, public CallLog {
 public:
  // Only a negative result keeps its number: -5 becomes "onEnterRoom:-5", while any other result
  // is plain "onEnterRoom".
  void onEnterRoom(int64_t result) override { Add(result < 0 ? "onEnterRoom:" + std::to_string(result) : "onEnterRoom"); }
  void onRemoteUserEnterRoom(const std::string& userId) override { Add("onRemoteUserEnterRoom:" + userId); }
  void onUserAudioAvailable(const std::string& userId, bool available) override {
    // The flag prints as 1 or 0, hence "audio:bob,1" below.
    Add("audio:" + userId + "," + std::to_string(available));
  }
};

// The sub cloud enters under a user id of its own, so the two connections of one application are
// two members to the service.
std::shared_ptr<QumoParams> Carol(uint32_t roomId, const std::string& userId = "carol") {
  auto params = std::make_shared<QumoParams>();
  params->sdkAppId = LoopbackRoomRig::kAppId;
  params->userId = userId;
  params->userSig = "carol-user-signature";
  params->roomId = roomId;
  params->role = QumoRoleAnchor;
  return params;
}

// Holds what must outlast a single engine: the recorders, the room cores and the objects the cores
// point to. StartEngine and StopEngine frame the test body.
class QumoSubCloudLoopbackTest : public test::TestWithHome {
 protected:
  // The engine, whose first facade is its own and the next its sub
  // cloud's, each over a room core of its own that the rig's waits read.
  void StartEngine(LoopbackRoomRig& rig) {
    // A local copy lets the factories share the log without going through the fixture.
    auto calls = calls_;
    auto services = testkit::RecordingServices(calls);
    services.make_remote_render = [calls]() -> std::shared_ptr<ZoIRemoteRender> {
      return std::make_shared<testkit::FakeRemoteRender>(calls);
    };
    services.make_capture = [this, calls](int32_t type) {
      auto module = std::make_shared<testkit::FakeCapture>(type, calls);
      // Keeps the module of the big stream, so that the test can later hand in encoded frames as
      // the camera would.
      if (type == QumoEngine::kStreamBig) camera_ = module;
      return module;
    };
    services.make_network = [this, &rig](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> {
      // The number of cores made so far selects the slot: 0 for the engine, which asks first, and
      // 1 for the sub cloud. A third request gets no network.
      const size_t index = cores_.size();
      if (index >= kCores) return nullptr;
      QumoNetworkServices room;
      // These two are plain pointers into the fixture's arrays, which therefore have to outlive
      // the core.
      room.key_points = &key_points_[index];
      room.log_uploader = &uploaders_[index];
      room.audio_engine = audio_[index];
      room.make_video_jitter_buffer = [video = video_[index]](uint64_t tiny_id, uint32_t type) {
        return video->Make(tiny_id, type);
      };
      auto network = std::make_shared<QumoNetwork>(LoopbackRoomRig::kTerminalType,
                                                   QumoNetwork::PackSdkVersion(8, 5, 851), room);
      // Held weakly, so that the rig's check for quiet does not keep a finished core alive.
      std::weak_ptr<QumoNetworkImpl> core = network->impl();
      rig.AddQuietPart([core, index](test::QuietWait::Round& round) {
        LoopbackRoomRig::ReadCoreWork(round, "engine" + std::to_string(index), core.lock());
      });
      // Storing the core also moves the next request on to the next slot.
      cores_.push_back(network);
      return std::make_shared<QumoNetworkFacade>(network);
    };
    engine_ = QumoEngine::Create(services);
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(main_results_);
    // Lets the queue take in the delegate before the test goes on.
    Settle(*engine_);
  }
  // The service answers the next entries with `room`.
  static void NextEntriesGo(LoopbackRoomRig& rig, uint32_t room) {
    // The reply stays in force until another one is set, so it has to be set before the entry it
    // is meant for.
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = room;
    reply.uint32_locationid = kLocation;
    rig.access().SetEnterRoomReply(reply);
  }
  static bool EnteredWithin(LoopbackRoomRig& rig, QumoEngine& engine) {
    const int64_t start = rig.NowMs();
    auto state = [&] {
      uint64_t value = 0;
      // The state is read on the engine's queue, where it is changed, rather than from the test's
      // thread.
      engine.syncRun([&](QumoEngine& e) { value = e.roomState(); });
      return value;
    };
    while (state() != QumoEngine::kInRoom && rig.NowMs() - start < kLimitMs) rig.AdvanceMs(100);
    // Asked once more, since the loop also ends when the time is up.
    return state() == QumoEngine::kInRoom;
  }
  // Until `done`, moving the clock on in 20 ms steps; false when it never is.
  bool RunUntil(LoopbackRoomRig& rig, const std::function<bool()>& done) {
    for (int64_t moved = 0; moved < kLimitMs; moved += 20) {
      // Settling first lets queued work show its result, so a condition that already holds costs
      // no fake time.
      Settle(*engine_);
      if (done()) return true;
      rig.AdvanceMs(20, 20);
    }
    // Covers what the last step of the clock brought.
    return done();
  }
  // Takes things down from the outside in: the sub cloud while the engine still exists, then the
  // engine, then the cores, and last the uploaders the cores point to.
  void StopEngine() {
    if (sub_) engine_->destroySubCloud(sub_);
    // The engine has to finish with the sub cloud before the test gives up its own reference.
    Settle(*engine_);
    sub_.reset();
    engine_->destroyClean();
    // Drops the fixture's share of the capture module before the engine's end is awaited.
    camera_.reset();
    ASSERT_TRUE(testkit::ReleaseAndAwaitEnd(engine_));
    for (const auto& core : cores_) {
      // Waits for work still queued in the core; the fixture's reference has kept the core alive
      // for this.
      if (auto work = core->impl()->work_looper()) test::SyncLooper(*work);
    }
    cores_.clear();
    for (auto& uploader : uploaders_) uploader.Stop();
  }

  // One slot each for the engine and its sub cloud; all the arrays below use the same index.
  static constexpr size_t kCores = 2;
  // Declared before the rig and the cores, so that they outlive their loopers.
  FakeClock clock_;
  std::array<ZoCKeyPointReportModule, kCores> key_points_;
  std::array<ZoCLogUploader, kCores> uploaders_;
  std::array<std::shared_ptr<ReceivedAudio>, kCores> audio_ = {std::make_shared<ReceivedAudio>(),
                                                              std::make_shared<ReceivedAudio>()};
  std::array<std::shared_ptr<ReceivedVideo>, kCores> video_ = {std::make_shared<ReceivedVideo>(),
                                                              std::make_shared<ReceivedVideo>()};
  // In order of creation, so index 0 is the engine's core and index 1 the sub cloud's.
  std::vector<std::shared_ptr<QumoNetwork>> cores_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<MemberResults> main_results_ = std::make_shared<MemberResults>();
  std::shared_ptr<MemberResults> sub_results_ = std::make_shared<MemberResults>();
  // Empty until the engine makes its big-stream capture module.
  std::shared_ptr<testkit::FakeCapture> camera_;
  std::shared_ptr<QumoEngine> engine_;
  std::shared_ptr<QumoSubCloud> sub_;
};

// Goes through three stages: both connections enter their rooms, bob's media reaches only the sub
// cloud, and the engine's camera reaches bob only through the sub cloud. At each stage the other
// connection is checked to have stayed silent.
TEST_F(QumoSubCloudLoopbackTest, ASubCloudWatchesAndHearsItsRoomAndCarriesTheMainCameraThere) {
  // Runs whatever is still waiting on the main queue before this test sets anything up.
  platform::DispatchQueue::DrainMainQueue();
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  // Each room's members hear of each other as the service sees them.
  test::LoopbackRoomDirectory directory(rig.access());
  // A failed assertion inside the helper ends only the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(StartEngine(rig));

  NextEntriesGo(rig, kRoomA);
  engine_->enterRoom(Carol(LoopbackRoomRig::kRoomId), QumoAppSceneVideoCall);
  ASSERT_TRUE(EnteredWithin(rig, *engine_));
  // createSubCloud returns the general cloud type, while the test needs engine() of the concrete
  // one.
  sub_ = std::dynamic_pointer_cast<QumoSubCloud>(engine_->createSubCloud());
  ASSERT_NE(sub_, nullptr);
  sub_->setDelegate(sub_results_);
  // No later reply is set, so bob's entry is answered with room B as well.
  NextEntriesGo(rig, kRoomB);
  sub_->enterRoom(Carol(LoopbackRoomRig::kRoomId + 1, "carol-b"), QumoAppSceneVideoCall);
  ASSERT_TRUE(EnteredWithin(rig, *sub_->engine()));
  ASSERT_EQ(cores_.size(), 2u) << "a room core of the sub cloud's own";

  auto bob_video = std::make_shared<ReceivedVideo>();
  test::SecondRoomClient bob([bob_video](QumoNetworkServices& services) {
    // Nothing is expected of the sound bob hears, so no reference to this recorder is kept; his
    // video recorder is shared with the test.
    services.audio_engine = std::make_shared<ReceivedAudio>();
    services.make_video_jitter_buffer = [bob_video](uint64_t tiny_id, uint32_t type) {
      return bob_video->Make(tiny_id, type);
    };
  });
  uint64_t main_id = 0;
  uint64_t bob_id = 0;
  ASSERT_TRUE(bob.Enter(rig, &main_id, &bob_id));
  // The sub cloud's own id in the service: the entry neither the engine's
  // nor bob's.
  uint64_t sub_id = 0;
  // Three members have entered, so leaving out the two known ids finds the sub cloud's.
  for (const auto& entry : rig.access().RequestsOf(kCmdEnterRoom)) {
    const uint64_t id = entry.head.req_head.uint64_tinyid;
    if (id != main_id && id != bob_id) sub_id = id;
  }
  ASSERT_NE(sub_id, 0u);

  // Bob publishes audio and his camera; the service's user list of room B
  // names him to the sub cloud once his media flows.
  bob.net().AddUpStream({1, 2});
  // Counts every frame bob sends, kept or not, so that numbers and key frames run on across the
  // stages below.
  int sent = 0;
  std::vector<std::string> bob_frames;
  std::set<std::string> bob_audio;
  // One frame (a key frame every fifth) and one audio packet, then 40 ms on;
  // only those sent once `counted` are kept.
  auto bob_sends = [&](bool counted) {
    // Frame 7 is the third of the second group of five: 7 % 5 = 2 gives frameType 1, gopFrameIndex
    // 2 and refFrameIndex 1, 1 + 7 / 5 gives gopIndex 2, and pts is 100000 + 280. Frame 5 opens
    // that group with frameType 0 and refers to 0.
    const int i = sent++;
    ZoSVideoFrame frame;
    frame.streamType = 2;
    frame.frameKind = 1;
    frame.frameType = i % 5 == 0 ? 0 : 1;
    frame.gopIndex = static_cast<uint32_t>(1 + i / 5);
    frame.gopFrameIndex = static_cast<uint64_t>(i % 5);
    frame.refFrameIndex = i % 5 == 0 ? 0 : static_cast<uint64_t>(i % 5 - 1);
    frame.pts = static_cast<uint32_t>(100000 + 40 * i);
    // The number in the text makes each payload unique, so a frame can be recognised by its
    // content alone.
    const std::string bytes = "<bob" + std::to_string(i) + ">" + std::string(600, static_cast<char>('a' + i % 20));
    frame.data = ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bob.net().pushVideo(frame);
    EncodedAudioPacket packet;
    packet.sequence_number = static_cast<uint16_t>(i);
    packet.timestamp = static_cast<uint32_t>(40 * i);
    const std::string sound = "<bob-audio" + std::to_string(i) + ">" + std::string(40, 's');
    packet.payload = ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(sound.data()), sound.size());
    bob.net().impl()->onAudioEnc(packet);
    if (counted) {
      bob_frames.push_back(bytes);
      bob_audio.insert(sound);
    }
    // Moves the clock by as much as the timestamps advance per frame.
    rig.AdvanceMs(40, 20);
  };
  // At most 250 rounds of 40 ms, or 10 seconds. These frames are not kept, since the sub cloud may
  // not yet know of bob.
  for (int step = 0; step < 250 && sub_results_->Count("audio:bob,1") == 0; ++step) {
    bob_sends(false);
    Settle(*engine_);
  }
  // Exactly one report is expected, however many packets bob has sent by then.
  ASSERT_EQ(sub_results_->Count("audio:bob,1"), 1u) << ::testing::PrintToString(sub_results_->Calls());
  EXPECT_EQ(sub_results_->Count("onRemoteUserEnterRoom:bob"), 1u);
  // The counterpart of the check above: the event must not leak to the engine's delegate.
  EXPECT_EQ(main_results_->Count("onRemoteUserEnterRoom:bob"), 0u) << "bob is not in the engine's room";
  EXPECT_EQ(calls_->Count("render:" + std::to_string(bob_id) + ".startForRealTimePlay:1"), 1u)
      << "bob plays through a module the sub cloud made";

  // The application asks the sub cloud for bob's camera and sound.
  sub_->muteRemoteVideoStream("bob", false);
  sub_->muteRemoteAudio("bob", false);
  // The two requests are queued, so they are run first and then given time to travel before frames
  // start to count.
  Settle(*engine_);
  rig.AdvanceMs(100, 20);
  // Sent from a key frame on.
  while (sent % 5 != 0) bob_sends(false);
  // Ten frames are two full groups, none of which depends on an earlier frame that was not kept.
  for (int i = 0; i < 10; ++i) bob_sends(true);
  // Looks for each kept payload rather than comparing totals, because frames from before the count
  // may have arrived too.
  ASSERT_TRUE(RunUntil(rig, [&] {
    const auto seen = video_[1]->From(bob_id, 2);
    const auto heard = audio_[1]->From(bob_id);
    const size_t frames = static_cast<size_t>(
        std::count_if(bob_frames.begin(), bob_frames.end(),
                      [&](const std::string& f) { return std::find(seen.begin(), seen.end(), f) != seen.end(); }));
    const size_t sounds = static_cast<size_t>(std::count_if(
        bob_audio.begin(), bob_audio.end(), [&](const std::string& a) { return heard.count(a) != 0; }));
    return frames == bob_frames.size() && sounds == bob_audio.size();
  }));
  // Slot 0 belongs to the engine's own core, which must have received nothing from bob.
  EXPECT_TRUE(video_[0]->From(bob_id, 2).empty()) << "not through the engine's own room";
  EXPECT_TRUE(audio_[0]->From(bob_id).empty());

  // The sub cloud unmutes local video: the engine's camera goes to room B,
  // and bob, who asks for the sub cloud's camera, gets it.
  sub_->muteLocalVideo(false);
  // The unmute runs as a task on the engine's queue, so its effect can be checked only after this.
  Settle(*engine_);
  ASSERT_TRUE(engine_->isPublishingInCloud(sub_->engine().get(), QumoEngine::kStreamBig));
  EXPECT_GE(calls_->Count("capture2.startPush"), 1u);
  // Bob has to ask for the stream by the sub cloud's id, since that is the connection it is sent
  // from.
  bob.net().RequestDownStream(sub_id, 2, 1);
  rig.AdvanceMs(100, 20);
  ASSERT_NE(camera_, nullptr);
  // Feeding the module's delegate stands in for the encoder, so the frames take the engine's usual
  // path from there on.
  auto encoded = camera_->Delegate();
  ASSERT_NE(encoded, nullptr);
  std::vector<std::string> camera_frames;
  for (int i = 0; i < 6; ++i) {
    auto packet = std::make_shared<ZoSNALPacket>();
    // The first packet is a key frame and each later one refers to the one before it: packet 3
    // refers to 2 and has pts 200000 + 120.
    packet->nalType = i == 0 ? 0 : 1;
    const std::string bytes = "<camera" + std::to_string(i) + ">" + std::string(700, static_cast<char>('k' + i));
    packet->nalData.assign(bytes.begin(), bytes.end());
    packet->gopIndex = 2;
    packet->gopFrameIndex = static_cast<uint64_t>(i);
    packet->refFrameIndex = i == 0 ? 0 : static_cast<uint64_t>(i - 1);
    packet->pts = static_cast<uint64_t>(200000 + 40 * i);
    packet->dts = packet->pts;
    packet->streamType = 2;
    camera_frames.push_back(bytes);
    encoded->onEncNAL(packet);
    rig.AdvanceMs(40, 20);
  }
  // Waiting for at least as many frames as were sent also makes the comparison below stay within
  // the received list.
  ASSERT_TRUE(RunUntil(rig, [&] { return bob_video->From(sub_id, 2).size() >= camera_frames.size(); }));
  const auto received = bob_video->From(sub_id, 2);
  // Compares position by position, so a lost, swapped or altered frame fails, which a search by
  // content would not show for the order.
  EXPECT_TRUE(std::equal(camera_frames.begin(), camera_frames.end(), received.begin()))
      << "the engine's camera, whole and in order, from the sub cloud's connection";
  EXPECT_TRUE(bob_video->From(main_id, 2).empty()) << "nothing from the engine's own connection";

  // The rig is local to this test and the network factory refers to it, so engine and cores are
  // ended before it goes out of scope.
  StopEngine();
}

}  // namespace qumo_sub_cloud_loopback_test
}  // namespace zomirel::api
