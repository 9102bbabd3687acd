/*
 * Exercises an engine that is already in a room as it switches rooms, connects to and disconnects
 * from another one, and enters again with a receive mode. The fixture sets the delegate and enters
 * room 123; a test then calls the engine, runs Settle, and reads two records: the answers given to
 * the delegate and the calls that reached the network and the renders. Refused requests must show
 * up in the first record and leave no trace in the second. The isNumericRoom test needs no engine
 * and stands outside the fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_other_rooms_test {

using testkit::EngineInRoom;
using testkit::Member;
using testkit::Settle;
using test::LogCapture;

// Flattens callbacks into strings, so that one vector comparison checks the callback's name, its
// code, its text, the number of answers and their order.
class RoomAnswers : public QumoImplementing<RoomAnswers, QumoCloudDelegate>, public testkit::CallLog {
 public:
  void onSwitchRoom(int32_t code, const std::string& msg) override {
    Add("onSwitchRoom:" + std::to_string(code) + ":" + msg);
  }
  // An empty user id leaves two colons side by side, as in "onConnectOtherRoom::-3330:...", which
  // the audience test relies on.
  void onConnectOtherRoom(const std::string& userId, int32_t code, const std::string& msg) override {
    Add("onConnectOtherRoom:" + userId + ":" + std::to_string(code) + ":" + msg);
  }
  void onDisconnectOtherRoom(int32_t code, const std::string& msg) override {
    Add("onDisconnectOtherRoom:" + std::to_string(code) + ":" + msg);
  }
};

class QumoEngineOtherRoomsTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    room_.engine->setDelegate(answers_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may assume the
    // engine is in the room.
    ASSERT_TRUE(room_.Enter());
  }
  QumoEngine& engine() { return *room_.engine; }
  // Room 123 with two members whose modules are playing.
  void TwoMembers() {
    constexpr uint32_t kAudioAndVideo = AVUserInfo::kAudio | AVUserInfo::kBigVideo;
    ASSERT_TRUE(room_.Enters(Member("bob", 11, kAudioAndVideo)));
    ASSERT_TRUE(room_.Enters(Member("carol", 12, kAudioAndVideo)));
    ASSERT_EQ(engine().roomInfo().allUsers().size(), 2u);
    // Entering the members has already left calls in the log. Clearing it lets a test count exact
    // stops, or demand that no render was touched.
    room_.calls->Clear();
  }
  void BecomeAudience() {
    // The role is changed in a task on the engine, so Settle has to follow before a test makes a
    // request that depends on the role.
    engine().asyncRun([](QumoEngine& e) { e.setCurrentRole(QumoRoleAudience); });
    Settle(engine());
  }
  // A missing string and an empty one are different inputs here; the refused cases try both.
  QumoSwitchRoomConfig To(uint32_t roomId, std::optional<std::string> strRoomId = std::nullopt) {
    QumoSwitchRoomConfig config;
    config.roomId = roomId;
    config.strRoomId = std::move(strRoomId);
    return config;
  }

  EngineInRoom room_;
  std::shared_ptr<RoomAnswers> answers_ = std::make_shared<RoomAnswers>();
};

// The largest id is excluded because the engine stores it as its room id while it is in a string
// room.
TEST(QumoEngineNumericRoomTest, OnlyZeroAndTheLargestIdAreNotNumeric) {
  for (uint32_t id : {0u, 4294967295u}) EXPECT_FALSE(QumoEngine::isNumericRoom(id)) << id;
  for (uint32_t id : {1u, 123u, 4294967294u}) EXPECT_TRUE(QumoEngine::isNumericRoom(id)) << id;
}

TEST_F(QumoEngineOtherRoomsTest, SwitchingToAStringRoomDropsTheMembersAndSendsRoomZeroWithTheString) {
  TwoMembers();
  auto config = To(0, "abc");
  config.userSig = "new-sig";
  config.privateMapKey = "";
  engine().switchRoom(config);
  Settle(engine());
  EXPECT_TRUE(engine().roomInfo().allUsers().empty());
  // Their main modules (named by tiny id) and their sub modules stop.
  EXPECT_EQ(room_.Count("render:11.stop"), 1u);
  EXPECT_EQ(room_.Count("render:12.stop"), 1u);
  // Sub modules carry no tiny id in their name here, so the two members' stops fall under the same
  // text and add up to 2.
  EXPECT_EQ(room_.Count("render:.stop"), 2u);
  // The engine holds 4294967295 for a string room, while the request to the network below carries
  // 0.
  EXPECT_EQ(engine().roomInfo().roomId, 4294967295u);
  EXPECT_EQ(engine().param()->roomId, 4294967295u);
  EXPECT_EQ(engine().strRoomId(), "abc");
  // The new signature replaces the stored one; an empty key keeps the old.
  EXPECT_EQ(engine().param()->userSig, "new-sig");
  // The fields are room id, string id, signature and key. The empty key is sent as given, which
  // leaves the trailing comma.
  EXPECT_EQ(room_.Matching("net.SwitchRoom"), std::vector<std::string>{"net.SwitchRoom:0,abc,new-sig,"});

  // And back to a numeric room: the string id is forgotten.
  engine().switchRoom(To(77));
  Settle(engine());
  EXPECT_EQ(engine().roomInfo().roomId, 77u);
  EXPECT_EQ(engine().param()->roomId, 77u);
  EXPECT_EQ(engine().strRoomId(), "");
  // The request carries just what the config held: 77 and three empty fields, not the signature
  // stored by the switch before.
  EXPECT_EQ(room_.Matching("net.SwitchRoom").back(), "net.SwitchRoom:77,,,");
  EXPECT_TRUE(answers_->Calls().empty()) << "the core answers the switch";
}

TEST_F(QumoEngineOtherRoomsTest, RefusedSwitchesChangeNothing) {
  TwoMembers();
  struct Case {
    QumoSwitchRoomConfig config;
    const char* answer;
  };
  // Three forms of an unusable room id share one error. Room 123 is the current room, so it is
  // answered with code 0, yet without a request to the network.
  const Case cases[] = {
      {To(0), "onSwitchRoom:-3301:Invalid room id"},
      {To(0, ""), "onSwitchRoom:-3301:Invalid room id"},
      {To(4294967295u), "onSwitchRoom:-3301:Invalid room id"},
      {To(123), "onSwitchRoom:0:Switch room to the same one"},
  };
  for (const Case& c : cases) {
    answers_->Clear();
    engine().switchRoom(c.config);
    Settle(engine());
    EXPECT_EQ(answers_->Calls(), std::vector<std::string>{c.answer});
  }
  // Checked once after the loop, since a change made by any of the four cases would still show
  // here.
  EXPECT_EQ(engine().roomInfo().allUsers().size(), 2u);
  EXPECT_EQ(engine().param()->roomId, 123u);
  EXPECT_TRUE(room_.Matching("net.SwitchRoom").empty());
  EXPECT_TRUE(room_.Matching("render:").empty());
}

TEST_F(QumoEngineOtherRoomsTest, SwitchingToTheSameStringRoomIsAnsweredAtOnce) {
  engine().switchRoom(To(0, "abc"));
  Settle(engine());
  engine().switchRoom(To(0, "abc"));
  Settle(engine());
  // The first switch adds no answer of the engine's own, so the single entry belongs to the second
  // call, and the network saw one request for two calls.
  EXPECT_EQ(answers_->Calls(), std::vector<std::string>{"onSwitchRoom:0:Switch room to the same one"});
  EXPECT_EQ(room_.Matching("net.SwitchRoom").size(), 1u);
}

TEST_F(QumoEngineOtherRoomsTest, AnAnchorsCrossRoomRequestsGoToTheCoreWithCredentialsOutOfTheLog) {
  LogCapture capture;
  // Both secrets end in the same text, so one search of the log below covers the two of them.
  const std::string param = R"({"roomId":9,"userId":"u2","sign":"secret-5c1e","privateMapKey":"key-5c1e"})";
  engine().connectOtherRoom(param);
  // A missing parameter is logged as (null) but sends nothing: the network list below holds one
  // connect for two calls.
  engine().connectOtherRoom(std::nullopt);
  engine().disconnectOtherRoom();
  Settle(engine());
  EXPECT_EQ(room_.Matching("net."),
            (std::vector<std::string>{"net.ConnectOtherRoom:" + param, "net.DisconnectOtherRoom"}));
  // The logged keys are in alphabetical order, unlike those in param: the log gets a rebuilt text
  // with masked values, while the network gets the original string.
  EXPECT_TRUE(capture.Contains(R"(connectOtherRoom param:{"privateMapKey":"***","roomId":9,"sign":"***","userId":"u2"})"));
  EXPECT_TRUE(capture.Contains("connectOtherRoom param:(null)"));
  EXPECT_FALSE(capture.Contains("5c1e"));
  EXPECT_TRUE(answers_->Calls().empty());
}

TEST_F(QumoEngineOtherRoomsTest, AnAudienceMembersCrossRoomRequestsAreRefused) {
  BecomeAudience();
  struct Case {
    std::string param;
    const char* answer;
  };
  // The answer names the user taken from the JSON. A user id that is not a string, or text that
  // does not parse, gives an empty name, and the refusal is still delivered.
  const Case cases[] = {
      {R"({"userId":"u2"})", "onConnectOtherRoom:u2:-3330:ignore connect other room,for role audience"},
      {R"({"userId":7})", "onConnectOtherRoom::-3330:ignore connect other room,for role audience"},
      {"not json", "onConnectOtherRoom::-3330:ignore connect other room,for role audience"},
  };
  for (const Case& c : cases) {
    answers_->Clear();
    engine().connectOtherRoom(c.param);
    Settle(engine());
    EXPECT_EQ(answers_->Calls(), std::vector<std::string>{c.answer}) << c.param;
  }
  answers_->Clear();
  engine().disconnectOtherRoom();
  Settle(engine());
  EXPECT_EQ(answers_->Calls(),
            std::vector<std::string>{"onDisconnectOtherRoom:-3330:ignore disconnect other room,for role audience"});
  EXPECT_TRUE(room_.Matching("net.").empty());
}

TEST_F(QumoEngineOtherRoomsTest, ReceiveModeReachesTheNextEntry) {
  struct Case {
    bool audio;
    bool video;
    uint32_t mode;
  };
  // The modes are 1 for both kinds, 2 for audio alone, 3 for video alone and 4 for neither. The
  // mode is read from the entry request, so the test leaves and enters again for each case.
  for (const Case c : {Case{true, true, 1}, Case{true, false, 2}, Case{false, true, 3}, Case{false, false, 4}}) {
    engine().setDefaultStreamRecvMode(c.audio, c.video);
    engine().exitRoom();
    Settle(engine());
    ASSERT_TRUE(room_.Enter());
    // Calling back() on an empty vector is undefined, so the test must stop here if no entry was
    // recorded.
    ASSERT_FALSE(room_.network->Entries().empty());
    EXPECT_EQ(room_.network->Entries().back().receive_mode, c.mode) << c.audio << "," << c.video;
  }
}

}  // namespace qumo_engine_other_rooms_test
}  // namespace zomirel::api
