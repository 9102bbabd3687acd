/*
 * Drives QumoEngine's snapshot, background-state and watermark calls against fake modules that
 * record what reaches them. A request travels from the caller to the engine queue, on to a module,
 * and its answer comes back through the main queue, so a test first settles the engine and then
 * drains the main queue before it looks at an answer. The fake camera keeps a snapshot block until
 * the test takes it, which lets a test answer late, twice or not at all. Remote members are
 * covered with an engine that has entered a room.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCStatusModule.h"
#include "platform/DispatchQueue.h"
#include "platform/image/Image.h"
#include "platform/video/PixelBuffer.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_snapshot_test {

using testkit::LocalEvents;
using testkit::LocalMediaRig;
using testkit::Settle;

// What the application's blocks received, on the delegate (main) queue.
struct Answers {
  std::vector<std::shared_ptr<platform::PixelBuffer>> images;
  int calls = 0;
  // The block keeps a raw pointer to this struct, so an Answers must outlive its requests,
  // including abandoned ones: those are still answered with null when their last holder lets go.
  QumoSnapshotBlock Block() {
    return [this](std::shared_ptr<platform::PixelBuffer> image) {
      ++calls;
      images.push_back(std::move(image));
    };
  }
};

// The pixels don't matter; the tests that use it only tell a picture from null.
std::shared_ptr<platform::PixelBuffer> APicture() {
  return platform::PixelBuffer::Create(8, 4, platform::kPixelFormat_32BGRA);
}

class QumoEngineSnapshotTest : public test::TestWithHome {
 protected:
  QumoEngine& engine() { return *rig_.engine; }
  // The order matters: work on the engine queue is what posts answers to the main queue, so
  // draining main first could miss them.
  void Drain() {
    Settle(engine());
    platform::DispatchQueue::DrainMainQueue();
  }
  LocalMediaRig rig_;
};

TEST_F(QumoEngineSnapshotTest, LocalStreamTypesPickTheCameraOrTheScreen) {
  struct Case {
    int64_t streamType;
    uint32_t source;
    const char* call;
  };
  // The small stream has no module of its own and goes to the camera like the big one, and the
  // source number is passed through unchanged.
  for (const Case c : {Case{QumoVideoStreamTypeBig, 1, "capture2.snapshotFrom:1"},
                       Case{QumoVideoStreamTypeSmall, 1, "capture2.snapshotFrom:1"},
                       Case{QumoVideoStreamTypeBig, 0, "capture2.snapshotFrom:0"},
                       Case{QumoVideoStreamTypeSub, 1, "screen.snapshotFrom:1"}}) {
    rig_.calls->Clear();
    Answers answers;
    engine().snapshotVideo("", c.streamType, c.source, answers.Block());
    Settle(engine());
    // Adding both counts shows that the other module was not asked as well; the next check then
    // names the one that was.
    EXPECT_EQ(rig_.Calls("capture2.snapshotFrom").size() + rig_.Calls("screen.snapshotFrom").size(), 1u);
    EXPECT_EQ(rig_.Count(c.call), 1u) << c.streamType << "/" << c.source;
    // For the sub stream the camera holds nothing, so this is skipped and the null expected below
    // comes from the screen's side.
    if (auto pending = rig_.camera->TakeSnapshot()) pending(APicture());
    platform::DispatchQueue::DrainMainQueue();
    ASSERT_EQ(answers.calls, 1) << c.call;
    EXPECT_EQ(answers.images[0] != nullptr, c.streamType != QumoVideoStreamTypeSub) << c.call;
  }
  // The short form takes the picture from the view.
  rig_.calls->Clear();
  Answers answers;
  engine().snapshotVideo("", QumoVideoStreamTypeBig, answers.Block());
  Drain();
  EXPECT_EQ(rig_.Count("capture2.snapshotFrom:1"), 1u);
  // Let go of unanswered, while the answers are still here to take it.
  EXPECT_TRUE(rig_.camera->TakeSnapshot());
  platform::DispatchQueue::DrainMainQueue();
  // The block taken above was a temporary holding the last reference to the request, so its end
  // queued the null answer that is counted here.
  EXPECT_EQ(answers.calls, 1);
}

TEST_F(QumoEngineSnapshotTest, ANullBlockIsOnlyLoggedAndEveryRequestIsAnsweredOnceWhateverGoesFirst) {
  // The engine returns before it queues any work, so no module hears of the request.
  engine().snapshotVideo("", QumoVideoStreamTypeBig, 0, nullptr);
  Drain();
  EXPECT_TRUE(rig_.Calls("capture2.snapshotFrom").empty());

  // The module answers after the engine went: the picture still comes, once.
  Answers late;
  engine().snapshotVideo("", QumoVideoStreamTypeBig, 0, late.Block());
  Settle(engine());
  // Taking the block out of the fake keeps the request alive independently of the camera and the
  // engine, both of which may go before it is answered.
  auto pending = rig_.camera->TakeSnapshot();
  ASSERT_TRUE(pending);
  // The module lets go of a request without answering it (it went): null.
  Answers dropped;
  engine().snapshotVideo("", QumoVideoStreamTypeBig, 0, dropped.Block());
  Settle(engine());
  {
    // Leaving this scope destroys the last copy of the block, and the destructor of the shared
    // answer queues null.
    QumoSnapshotBlock taken = rig_.camera->TakeSnapshot();
    ASSERT_TRUE(taken);
  }
  platform::DispatchQueue::DrainMainQueue();
  ASSERT_EQ(dropped.calls, 1);
  EXPECT_EQ(dropped.images[0], nullptr);
  rig_.engine->exitRoom();
  Settle(*rig_.engine);
  // The pending request holds its own reference to the delegate queue, so it can still deliver
  // once the engine is gone.
  rig_.engine.reset();
  pending(APicture());
  // The first call moved the application's block out, so this one finds none and returns. Clearing
  // pending then runs the destructor, a third attempt that ends the same way.
  pending(APicture());
  pending = nullptr;
  platform::DispatchQueue::DrainMainQueue();
  ASSERT_EQ(late.calls, 1);
  EXPECT_NE(late.images[0], nullptr);
  EXPECT_EQ(dropped.calls, 1);
}

using QumoEngineRemoteSnapshotTest = test::TestWithHome;

// A remote request is routed by member and stream type; a member without the wanted module and an
// unknown user both give null, still exactly once.
TEST_F(QumoEngineRemoteSnapshotTest, TheMemberModuleOfTheStreamTypeOrNull) {
  testkit::EngineInRoom room;
  ASSERT_TRUE(room.Enter());
  ASSERT_TRUE(room.Enters(testkit::Member("bob", 77, 0)));
  auto bob = room.User("bob");
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(bob->render(), nullptr);
  // The member's main module carries the big and the small stream; the
  // fake answers with a picture as wide as twice its stream type.
  struct Case {
    const char* user;
    int64_t streamType;
    int width;  // 0: null
  };
  const int mainWidth = bob->render()->streamType() * 2;
  // Without a sub module the width is 0, which turns the sub-stream case below into one that
  // expects null.
  const int subWidth = bob->subRender() ? bob->subRender()->streamType() * 2 : 0;
  for (const Case c : {Case{"bob", QumoVideoStreamTypeBig, mainWidth}, Case{"bob", QumoVideoStreamTypeSmall, mainWidth},
                       Case{"bob", QumoVideoStreamTypeSub, subWidth}, Case{"nobody", QumoVideoStreamTypeBig, 0}}) {
    Answers answers;
    room.engine->snapshotVideo(c.user, c.streamType, answers.Block());
    Settle(*room.engine);
    platform::DispatchQueue::DrainMainQueue();
    ASSERT_EQ(answers.calls, 1) << c.user << "/" << c.streamType;
    if (c.width == 0) {
      EXPECT_EQ(answers.images[0], nullptr) << c.user << "/" << c.streamType;
    } else {
      ASSERT_NE(answers.images[0], nullptr) << c.user << "/" << c.streamType;
      EXPECT_EQ(answers.images[0]->width(), c.width) << c.user << "/" << c.streamType;
    }
  }
}

// The event and the status value are recorded in or out of a room, while the camera module is told
// only when the engine is in one.
TEST_F(QumoEngineSnapshotTest, BackgroundOutsideARoomOnlyRecordsTheState) {
  auto events = LocalEvents::Listen();
  engine().onAppEnterBackground(nullptr);
  Settle(engine());
  EXPECT_TRUE(rig_.Calls("capture2.notifyAppStateInBackground").empty());
  EXPECT_EQ(events->Of(QumoEngine::kEventAppBackground),
            (std::vector<std::string>{"2001:1:-:0"}))
      << "the second parameter is -1, which the recorder keeps as none";
  EXPECT_EQ(engine().selfStatusModule()->GetIntValue(QumoEngine::kStatusAppBackground), 1);

  // Sets the state directly on the engine's queue, which is enough to open the path to the camera
  // without a real room entry.
  rig_.OnQueue([](QumoEngine& e) { e.setRoomState(QumoEngine::kInRoom); });
  engine().onAppEnterForeground(nullptr);
  engine().handleAppStateChangeToBackground(true);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture2.notifyAppStateInBackground"),
            (std::vector<std::string>{"capture2.notifyAppStateInBackground:NO",
                                      "capture2.notifyAppStateInBackground:YES"}));
  // One event from outside the room plus the foreground and background calls just made: 1 + 2 = 3.
  EXPECT_EQ(events->Of(QumoEngine::kEventAppBackground).size(), 3u);
  EXPECT_EQ(engine().selfStatusModule()->GetIntValue(QumoEngine::kStatusAppBackground), 1);
  rig_.OnQueue([](QumoEngine& e) { e.setRoomState(QumoEngine::kNotInRoom); });
}

TEST_F(QumoEngineSnapshotTest, WatermarksGoToTheScreenForTheSubStreamElseToTheCamera) {
  // 2 x 2 pixels at 4 bytes each make the 16 bytes given.
  auto image = platform::Image::FromBgra(2, 2, std::vector<uint8_t>(16, 0xFF));
  engine().setWatermark(image, QumoVideoStreamTypeSmall, QumoRect{0.1, 0.2, 0.3, 0.4});
  // A null image is still handed on, after its rectangle, and not dropped by the engine.
  engine().setWatermark(nullptr, QumoVideoStreamTypeSub, QumoRect{0.5, 0.5, 0.25, 0.25});
  Settle(engine());
  // The name matches as a prefix, so the list holds both the rectangle and the image call and also
  // fixes their order: rectangle first.
  EXPECT_EQ(rig_.Calls("capture2.setWatermark"),
            (std::vector<std::string>{"capture2.setWatermarkNormalization:0.1,0.2,0.3,0.4",
                                      "capture2.setWatermark:image"}));
  EXPECT_EQ(rig_.Calls("screen.setWatermark"),
            (std::vector<std::string>{"screen.setWatermarkNormalization:0.5,0.5,0.25,0.25",
                                      "screen.setWatermark:null"}));
}

}  // namespace qumo_engine_snapshot_test
}  // namespace zomirel::api
