/*
 * Drives the manager over a fake engine that writes each call down as text, so the tests can
 * compare exact call sequences as well as session counts. Three tests run on one thread and cover
 * the last session's stop, repeated or unknown sessions, and the release of a whole session. The
 * last one lets several threads start and release the same members, then replays the recorded
 * calls to check their order.
 */
#include "audio/ZoAudioEngine/core/AudioPlayManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace audio_play_manager_test {

// Each call becomes one string, such as "start 7 rt" for a real-time start of member 7 or "stop 7"
// for its stop.
class RecordingPlayControl : public RemoteAudioPlayControl {
 public:
  void StartRemoteAudio(const std::string& tiny_id, bool is_realtime) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("start " + tiny_id + (is_realtime ? " rt" : ""));
  }
  void StopRemoteAudio(const std::string& tiny_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("stop " + tiny_id);
  }
  // Empties the record as it returns it, so each expectation sees only the calls made since the
  // previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls;
};

class AudioPlayManagerTest : public ::testing::Test {
 protected:
  // Declared before manager_, which is constructed from it; the fixture keeps its own pointer to
  // read the calls back.
  std::shared_ptr<RecordingPlayControl> engine_ = std::make_shared<RecordingPlayControl>();
  AudioPlayManager manager_{engine_};
};

TEST_F(AudioPlayManagerTest, AMemberStopsInTheEngineWhenItsLastSessionStops) {
  test::LogCapture log;
  manager_.StartRemoteAudio("7", true, 1);
  manager_.StartRemoteAudio("7", true, 2);
  // Every start reaches the engine, which keeps the jitter buffer it has.
  EXPECT_EQ(engine_->Take(), (std::vector<std::string>{"start 7 rt", "start 7 rt"}));
  manager_.StopRemoteAudio("7", 1);
  EXPECT_TRUE(engine_->Take().empty());
  EXPECT_TRUE(log.Contains("Ignore StopRemoteAudio.because the same user is playing in other session. tiny_id:7, "
                           "session_id:1"));
  EXPECT_EQ(manager_.SessionCount("7"), 1u);
  manager_.StopRemoteAudio("7", 2);
  EXPECT_EQ(engine_->Take(), (std::vector<std::string>{"stop 7"}));
  EXPECT_EQ(manager_.SessionCount("7"), 0u);
}

// Sessions are held in a set, so two starts by session 3 need only one stop, although both starts
// reach the engine.
TEST_F(AudioPlayManagerTest, RepeatedStartsAndUnknownStopsCountOnce) {
  manager_.StartRemoteAudio("9", false, 3);
  manager_.StartRemoteAudio("9", false, 3);
  EXPECT_EQ(manager_.SessionCount("9"), 1u);
  manager_.StopRemoteAudio("9", 3);
  // Never started: the engine is asked once and finds nothing.
  manager_.StopRemoteAudio("11", 3);
  EXPECT_EQ(engine_->Take(), (std::vector<std::string>{"start 9", "start 9", "stop 9", "stop 11"}));
  EXPECT_EQ(manager_.SessionCount("11"), 0u);
}

TEST_F(AudioPlayManagerTest, ASessionGoingReleasesOnlyTheMembersNoOtherSessionPlays) {
  manager_.StartRemoteAudio("7", true, 1);
  manager_.StartRemoteAudio("7", true, 2);
  manager_.StartRemoteAudio("8", true, 1);
  // Drops the three start calls, leaving only what the release causes.
  engine_->Take();
  test::LogCapture log;
  manager_.StopRemoteAudioBySessionId(1);
  // Member 7 is still held by session 2, so releasing session 1 stops member 8 alone.
  EXPECT_EQ(engine_->Take(), (std::vector<std::string>{"stop 8"}));
  EXPECT_TRUE(log.Contains("StopRemoteAudio. tiny_id:8"));
  EXPECT_EQ(manager_.SessionCount("7"), 1u);
  EXPECT_EQ(manager_.SessionCount("8"), 0u);
  manager_.StopRemoteAudioBySessionId(2);
  EXPECT_EQ(engine_->Take(), (std::vector<std::string>{"stop 7"}));
}

// Room instances on their own queues: a member is stopped in the engine
// only after a start, never twice in a row, and is stopped at the end.
TEST_F(AudioPlayManagerTest, SessionsOnSeveralThreadsNeverStopAMemberTwice) {
  constexpr int kSessions = 4;
  constexpr int kMembers = 20;
  std::vector<std::thread> rooms;
  for (int session = 1; session <= kSessions; ++session) {
    // Each room starts all 20 members before it releases them, but rooms may overlap or run one
    // after another. A member may therefore be stopped and started again several times, and only
    // the order of its calls is fixed.
    rooms.emplace_back([this, session] {
      for (int member = 0; member < kMembers; ++member) {
        manager_.StartRemoteAudio(std::to_string(member), true, static_cast<uint64_t>(session));
      }
      manager_.StopRemoteAudioBySessionId(static_cast<uint64_t>(session));
    });
  }
  for (auto& room : rooms) room.join();
  // Read after all the joins, so the record is complete. The manager calls the engine under its
  // own lock, which makes the recorded order the order in which the sessions changed.
  const std::vector<std::string> calls = engine_->Take();
  for (int member = 0; member < kMembers; ++member) {
    SCOPED_TRACE(member);
    const std::string id = std::to_string(member);
    std::string last;
    for (const auto& call : calls) {
      // The whole string is compared, so "stop 1" does not match the calls of member 11.
      if (call == "stop " + id) {
        EXPECT_EQ(last, "start");
        last = "stop";
      } else if (call == "start " + id + " rt") {
        last = "start";
      }
    }
    // Whichever room releases a member last finds its set empty, so the final call is a stop under
    // any interleaving.
    EXPECT_EQ(last, "stop");
    EXPECT_EQ(manager_.SessionCount(id), 0u);
  }
}

}  // namespace audio_play_manager_test
}  // namespace zomirel::audio
