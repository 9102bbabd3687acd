/*
 * Checks the listener table from both ends. The first test goes through the engine, by typed call
 * and by JSON command, and compares the calls recorded at the network with the refusal lines in
 * the log. The second calls an adapter directly, as the core would, and looks at the bytes and
 * return values, first with the listener alive and then after its release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/qumo/QumoEncodedDataListeners.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/ZoBuffer.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_encoded_data_listeners_test {

using testkit::LocalMediaRig;
using testkit::Settle;
using test::LogCapture;

// Reverses local video; drops remote audio; leaves the rest alone.
class Reverser : public QumoEncodedDataProcessingListener {
 public:
  bool onProcessLocalVideo(QumoEncodedData& data) override {
    seen.push_back("local video " + data.userId + " " + std::to_string(data.streamType));
    data.processed.assign(data.data, data.data + data.size);
    std::reverse(data.processed.begin(), data.processed.end());
    // False although `processed` was filled, so the test can show that the bytes reach the core
    // whatever the return value.
    return false;
  }
  bool onProcessRemoteVideo(QumoEncodedData& data) override {
    seen.push_back("remote video " + data.userId + " " + std::to_string(data.streamType));
    return false;
  }
  bool onProcessLocalAudio(QumoEncodedData&) override { return false; }
  bool onProcessRemoteAudio(QumoEncodedData&) override { return true; }
  std::vector<std::string> seen;
};

class QumoEncodedDataListenersTest : public test::TestWithHome {
 protected:
  QumoEngine& engine() { return *rig_.engine; }
  // Settles the engine before reading, then clears the record, so each call returns only the
  // registrations made since the previous one.
  std::vector<std::string> Registered() {
    Settle(engine());
    auto calls = rig_.Calls("net.SetEncodedDataProcessingListener");
    rig_.calls->Clear();
    return calls;
  }
  void Command(uint64_t handle) {
    engine().callExperimentalAPI(R"({"api":"setEncodedDataProcessingListener","params":{"listener":)" +
                                 std::to_string(handle) + "}}");
  }

  LocalMediaRig rig_;
};

TEST_F(QumoEncodedDataListenersTest, CommandsNameOnlyListenersTheTypedCallRegistered) {
  auto listener = std::make_shared<Reverser>();
  const uint64_t handle = engine().setEncodedDataProcessingListener(listener);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(Registered(), std::vector<std::string>{"net.SetEncodedDataProcessingListener:listener"});
  EXPECT_EQ(engine().setEncodedDataProcessingListener(listener), handle) << "one handle per listener";
  // Discards the record of the repeated registration, which would otherwise show up in the first
  // case below.
  Registered();

  const std::string refused = "setEncodedDataProcessingListener[lack parameter or illegal type]: listener. self:" +
                              test::PointerText(&engine());
  struct Case {
    uint64_t handle;
    std::vector<std::string> registered;
  };
  // A handle in use and 0 both reach the network, the latter as a null listener. The other two
  // numbers must leave the network's current listener alone, so they expect no call.
  const Case cases[] = {
      {handle, {"net.SetEncodedDataProcessingListener:listener"}},
      {0, {"net.SetEncodedDataProcessingListener:null"}},
      {handle + 1, {}},                                   // never issued
      {reinterpret_cast<uintptr_t>(listener.get()), {}},  // an address is no handle
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a refusal logged by an earlier one cannot satisfy the
    // check.
    LogCapture log;
    Command(c.handle);
    EXPECT_EQ(Registered(), c.registered) << c.handle;
    // An empty `registered` also means that the command must be refused: the error line appears
    // exactly when nothing reached the network.
    EXPECT_EQ(log.Has(kZoLogError, refused), c.registered.empty()) << c.handle;
  }

  // A listener the application let go frees its handle.
  listener.reset();
  LogCapture log;
  // The same number was accepted in the table above. It fails now because the test held the only
  // lasting reference, so the entry is pruned during the lookup.
  Command(handle);
  EXPECT_TRUE(Registered().empty());
  EXPECT_TRUE(log.Has(kZoLogError, refused));

  EXPECT_EQ(engine().setEncodedDataProcessingListener(nullptr), 0u);
  EXPECT_EQ(Registered(), std::vector<std::string>{"net.SetEncodedDataProcessingListener:null"});
}

TEST_F(QumoEncodedDataListenersTest, TheCoreSeesWhatTheListenerWritesAndNothingOnceItIsGone) {
  auto listener = std::make_shared<Reverser>();
  const uint64_t handle = QumoEncodedDataListeners::Shared().Issue(listener);
  // Held by the test until the end, so it can still be called after the listener has gone, as a
  // core that kept its adapter would do.
  auto adapter = QumoEncodedDataListeners::Shared().Find(handle);
  ASSERT_NE(adapter, nullptr);

  const uint8_t bytes[] = {1, 2, 3};
  // Plays the core's part for one unit. Both buffers are new for each call, so `out` holds only
  // what that call wrote.
  auto run = [&](bool (ZoIEncodedDataProcessingListener::*method)(ZoSEncodedData&), const char* user,
                 std::vector<uint8_t>* out) {
    ZoBuffer source(bytes, sizeof(bytes));
    ZoBuffer processed;
    ZoSEncodedData unit;
    unit.userId = user;
    unit.streamType = 1;
    unit.source = &source;
    unit.processed = &processed;
    const bool replaced = ((*adapter).*method)(unit);
    out->assign(processed.begin(), processed.end());
    return replaced;
  };
  std::vector<uint8_t> out;
  // The null user id must arrive as an empty string, which is why the entry expected in `seen`
  // below has two spaces: "local video  1".
  EXPECT_FALSE(run(&ZoIEncodedDataProcessingListener::ProcessLocalVideo, nullptr, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 2, 1}));
  // This method writes no output, so the processed buffer must stay empty although the source held
  // three bytes.
  EXPECT_FALSE(run(&ZoIEncodedDataProcessingListener::ProcessRemoteVideo, "bob", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(run(&ZoIEncodedDataProcessingListener::ProcessRemoteAudio, "bob", &out));
  // Two entries for three calls, since the audio methods record nothing.
  EXPECT_EQ(listener->seen, (std::vector<std::string>{"local video  1", "remote video bob 1"}));

  listener.reset();
  // The same call returned true while the listener lived. False now shows that the adapter did not
  // keep it alive.
  EXPECT_FALSE(run(&ZoIEncodedDataProcessingListener::ProcessRemoteAudio, "bob", &out));
  EXPECT_EQ(QumoEncodedDataListeners::Shared().Find(handle), nullptr);
}

}  // namespace qumo_encoded_data_listeners_test
}  // namespace zomirel::api
