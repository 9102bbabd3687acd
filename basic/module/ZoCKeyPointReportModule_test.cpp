/*
 * Tests the key point module by driving a stay in a room through its public calls and reading back
 * what it collected or sent. Collection tests look at a copy of the body; report tests decrypt a
 * queued or posted packet and walk its protobuf fields by number. Time comes from a fake clock
 * that the tests advance by hand, so recorded times and gaps can be compared exactly. The fixtures
 * build on each other: the base one has a key but no endpoint, so packets stay queued, and the
 * sending one can add a local HTTPS server and a cache file. Tests that need a clean stay or a
 * restart replace the module within the test.
 */
#include "basic/module/ZoCKeyPointReportModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/module/ZoCSSOPacketCodec.h"
#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_pb.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataReportChannel.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_key_point_report_module_test {

using report::quality_statistics;
using Module = ZoCKeyPointReportModule;

// A key for tests only; the real one comes from the service configuration.
constexpr const char* kTestKeyHex = "00112233445566778899aabbccddeeff";

// Builds the service configuration from JSON text. An empty URL leaves the formal_url entry out
// altogether, which is how most tests keep the module from posting.
std::shared_ptr<const platform::ServiceConfig> Config(const std::string& formal_url = "",
                                                      const std::string& key = kTestKeyHex) {
  std::string text = R"({"quality_report": {"key_hex": ")" + key + "\"";
  if (!formal_url.empty()) text += R"(, "formal_url": ")" + formal_url + "\"";
  text += "}}";
  return platform::ServiceConfig::FromText(text);
}

// ---- reading what the module sends ----

struct PbField {
  // ParsePb fills either varint or bytes, depending on the wire type read; the other one keeps its
  // default.
  uint32_t number = 0;
  uint64_t varint = 0;
  std::string bytes;
};

// Splits one message level into fields in wire order. Nested messages stay as raw bytes, and the
// caller parses them again with Nested when it needs them.
std::vector<PbField> ParsePb(const std::string& data) {
  std::vector<PbField> fields;
  // PbBuffer holds a mutable pointer, hence the const_cast; the data is only read here.
  PbBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(data.data())),
              static_cast<uint32_t>(data.size()), 0};
  while (in.position < in.size) {
    uint32_t number = 0;
    uint32_t wire = 0;
    bool end = false;
    // An unreadable tag ends the loop, and the fields read up to then are returned.
    if (!PbDecoder_ReadTag(&in, &number, &wire, &end)) break;
    PbField field;
    field.number = number;
    if (wire == kPbWireVarint) {
      EXPECT_TRUE(PbDecoder_ReadUInt64(&in, &field.varint));
    } else if (wire == kPbWireLengthDelimited) {
      PbBuffer sub;
      EXPECT_TRUE(PbDecoder_ReadSubMessage(&in, &sub));
      // The bytes are copied out of the input, so a field stays valid after the string it was
      // parsed from is gone.
      field.bytes.assign(reinterpret_cast<const char*>(sub.data), sub.size);
    } else {
      // The length of a field of another wire type is not known here, so the rest of the message
      // cannot be parsed.
      ADD_FAILURE() << "unexpected wire type " << wire;
      break;
    }
    fields.push_back(field);
  }
  return fields;
}

// Keeps the wire order, which the test of the repeated error codes relies on.
std::vector<PbField> All(const std::vector<PbField>& fields, uint32_t number) {
  std::vector<PbField> out;
  for (const PbField& f : fields) {
    if (f.number == number) out.push_back(f);
  }
  return out;
}

bool Has(const std::vector<PbField>& fields, uint32_t number) {
  return !All(fields, number).empty();
}

// Expects the field exactly once, so a missing or a repeated field fails the test. The failure is
// not fatal: an empty field is returned for a missing one, and the caller goes on without reading
// past an empty list.
PbField One(const std::vector<PbField>& fields, uint32_t number) {
  const std::vector<PbField> found = All(fields, number);
  EXPECT_EQ(1u, found.size()) << "field " << number;
  return found.empty() ? PbField{} : found.front();
}

// A missing message fails inside One and then parses as an empty field list.
std::vector<PbField> Nested(const std::vector<PbField>& fields, uint32_t number) {
  return ParsePb(One(fields, number).bytes);
}

// A packet taken apart: seq, app_id and command come from the decrypted head, envelope from the
// message behind it, and body_type and body from the wrapper inside the envelope.
struct SentPacket {
  uint32_t seq = 0;
  uint32_t app_id = 0;
  std::string command;
  std::vector<PbField> envelope;
  uint32_t body_type = 0;
  std::vector<PbField> body;
};

// Reverses the module's packing: the total length is in the first 4 bytes, the encrypted part
// starts at byte 18, and the decrypted text is a head followed by a body block. Any mismatch adds
// a failure and returns what was read so far.
SentPacket OpenPacket(const std::string& packet) {
  SentPacket sent;
  ZoCSSOPacketCodec::Key key{};
  EXPECT_TRUE(ZoCSSOPacketCodec::KeyFromHex(kTestKeyHex, &key));
  // The size test has to come first: it guards the 4-byte read, and it keeps the unsigned size() -
  // 18 further down from wrapping.
  if (packet.size() < 18 || ZoCByteStream::GetUInt32BE(packet.data()) != packet.size()) {
    ADD_FAILURE() << "not a request packet";
    return sent;
  }
  // The plain text gets as much room as the whole packet, 18 bytes more than the encrypted input.
  std::vector<uint8_t> plain(packet.size());
  uint32_t length = static_cast<uint32_t>(plain.size());
  if (!zof_tea16_decrypt(reinterpret_cast<const uint8_t*>(packet.data()) + 18,
                         static_cast<uint32_t>(packet.size() - 18), key.data(), plain.data(),
                         &length)) {
    ADD_FAILURE() << "packet does not decrypt";
    return sent;
  }
  // The first word is the length of the head, so the body block starts at offset head.
  const uint32_t head = ZoCByteStream::GetUInt32BE(plain.data());
  sent.seq = ZoCByteStream::GetUInt32BE(plain.data() + 4);
  sent.app_id = ZoCByteStream::GetUInt32BE(plain.data() + 8);
  // The stored lengths include their own 4 bytes. The 22 characters of AVQualityReportSvc.C2S are
  // stored as 26, and 26 - 4 gives back 22.
  const uint32_t command_length = ZoCByteStream::GetUInt32BE(plain.data() + 32) - 4;
  sent.command.assign(reinterpret_cast<const char*>(plain.data() + 36), command_length);
  // The body block counts its length the same way, so the envelope starts 4 bytes after head and
  // is 4 bytes shorter than the stored number.
  const uint32_t body_length = ZoCByteStream::GetUInt32BE(plain.data() + head) - 4;
  sent.envelope = ParsePb(std::string(reinterpret_cast<const char*>(plain.data() + head + 4),
                                      body_length));
  // Field 6 of the envelope wraps the report: its field 1 is the body type and its field 2 the
  // encoded body.
  const std::vector<PbField> wrapped = Nested(sent.envelope, 6);
  sent.body_type = static_cast<uint32_t>(One(wrapped, 1).varint);
  sent.body = ParsePb(One(wrapped, 2).bytes);
  return sent;
}

// Copies by size, since packets are binary and may hold zero bytes.
std::string Text(const ZoCopyOnWriteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.cdata()), b.size());
}

// Polls a condition that another thread brings about, such as the poster's answer. It runs on the
// real steady clock, so advancing the fake clock neither shortens nor lengthens the wait.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns at once
  // whatever the limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- fixture ----

class KeyPointTest : public test::TestWithHome {
 protected:
  // Gives the module a key but no endpoint, so a report is built and then stays in the pending
  // list, where OnlyPending finds it.
  KeyPointTest() {
    module_ = std::make_unique<Module>();
    module_->setServiceConfig(Config());
  }

  // Each call returns a new copy of the body, or null when there is none. Later calls on the
  // module do not show in a copy taken earlier, so the tests fetch it again after each step.
  std::shared_ptr<report::ReqBody> Body() { return module_->CopyBodyForTesting(); }

  // A stay that entered the room and is ready to be reported.
  void EnterRoom() {
    // The entry takes 10 ms, which later sums such as 2010 and 310 include.
    module_->tagKeyPointStart(Module::kEnterRoom);
    clock_.AdvanceMs(10);
    module_->tagKeyPointEnd(Module::kEnterRoom, 0);
  }

  // The end of kExitRoomCmd is what finishes the stay and queues its report; a start of kExitRoom
  // alone does not.
  void LeaveRoom(int32_t err = 0) {
    module_->tagKeyPointStart(Module::kExitRoomCmd);
    clock_.AdvanceMs(5);
    module_->tagKeyPointEnd(Module::kExitRoomCmd, err);
  }

  // Expects exactly one queued packet and opens it. With none queued it returns an empty packet,
  // so the checks that follow fail instead of crashing.
  SentPacket OnlyPending() {
    const std::vector<ZoCopyOnWriteBuffer> pending = module_->PendingForTesting();
    EXPECT_EQ(1u, pending.size());
    return pending.empty() ? SentPacket{} : OpenPacket(Text(pending.front()));
  }

  // Reads the same monotonic milliseconds that the module stamps its key points with, so the two
  // can be compared for equality.
  uint64_t Now() const { return static_cast<uint64_t>(clock_.MonotonicMs()); }

  // Declared before module_, so the fake clock is in place when the module is created and outlives
  // it on destruction.
  test::FakeClock clock_;
  std::unique_ptr<Module> module_;
};

// ================================================================ collection

TEST_F(KeyPointTest, EntryStepsNeedTheirStartAndRecordTheFirstTime) {
  module_->tagKeyPointStart(Module::kAccIpCmd);  // before the entry: nothing, no path
  // A step before the entry does create the body, but no entry path in it.
  ASSERT_TRUE(Body());
  EXPECT_FALSE(Body()->has_path_enter_room());

  module_->tagKeyPointStart(Module::kInitAudio);  // creates the path, only its own field
  ASSERT_TRUE(Body()->has_path_enter_room());
  EXPECT_TRUE(Body()->path_enter_room().has_init_audio_start());
  EXPECT_FALSE(Body()->path_enter_room().has_start_time());

  const uint64_t entered = Now();
  // The path made by kInitAudio has no start_time yet, so this start does not count as a second
  // entry and the body is kept. A second kEnterRoom start would discard it.
  module_->tagKeyPointStart(Module::kEnterRoom);
  EXPECT_EQ(entered, Body()->path_enter_room().start_time());
  EXPECT_TRUE(Body()->path_enter_room().has_init_audio_start()) << "kept by the entry";
  clock_.AdvanceMs(100);
  module_->tagKeyPointStart(Module::kInitCamera);
  module_->tagKeyPointStart(Module::kInitCamera);
  clock_.AdvanceMs(100);
  module_->tagKeyPointStart(Module::kInitCamera);  // first wins
  // Two starts came at +100 ms and one at +200 ms, and the value stays at +100.
  EXPECT_EQ(entered + 100, Body()->path_enter_room().init_camera_start());

  module_->tagKeyPointEnd(Module::kTokenCmd, 7);  // end before start
  EXPECT_FALSE(Body()->path_enter_room().has_token_cmd_end());
  module_->tagKeyPointStart(Module::kTokenCmd);
  module_->tagKeyPointEnd(Module::kTokenCmd, 7);
  clock_.AdvanceMs(30);
  module_->tagKeyPointEnd(Module::kTokenCmd, 8);  // every end overwrites
  EXPECT_EQ(Now(), Body()->path_enter_room().token_cmd_end());
  EXPECT_EQ(8, Body()->path_enter_room().token_cmd_ret());

  module_->tagKeyPointEnd(Module::kInitAudio, -3);
  // The end of kInitAudio keeps its first result, unlike kTokenCmd above, where the later 8
  // replaced the 7.
  module_->tagKeyPointEnd(Module::kInitAudio, 0);  // once
  EXPECT_EQ(-3, Body()->path_enter_room().audio_ret());

  module_->tagKeyPointEnd(Module::kEnterRoom, 0);  // a good entry sends nothing
  EXPECT_TRUE(module_->PendingForTesting().empty());
  module_->tagKeyPointStart(Module::kEnterRoomCmd);  // entry over: no more steps
  EXPECT_FALSE(Body()->path_enter_room().has_enter_room_cmd_start());

  clock_.AdvanceMs(1000);
  module_->tagKeyPointStart(Module::kExitRoom);
  ASSERT_TRUE(Body()->has_path_exit_room());
  EXPECT_EQ(Now(), Body()->path_exit_room().start_time());
}

TEST_F(KeyPointTest, FailedEntryIsReportedAtOnceWithTheFailingStepsCode) {
  module_->setUserInfo("alice", 4242);
  module_->tagKeyPointStart(Module::kEnterRoom);
  module_->tagKeyPointStart(Module::kAccIpCmd);
  module_->tagKeyPointEnd(Module::kAccIpCmd, -3307);
  // The entry ends with -1, but the report's end_ret carries -3307, the code of the step that
  // failed. A failed entry has no exit to wait for, so its report is queued here.
  module_->tagKeyPointEnd(Module::kEnterRoom, -1);

  EXPECT_FALSE(Body()) << "the stay's body goes with the report";
  const SentPacket sent = OnlyPending();
  EXPECT_EQ(1001u, sent.body_type);
  const std::vector<PbField> enter = Nested(sent.body, 9);
  // A negative int32 travels as a varint sign-extended to 64 bits, so the expected number is 2^64
  // - 3307. Widening through uint32_t would give 2^32 - 3307 and not match.
  EXPECT_EQ(static_cast<uint64_t>(int64_t{-3307}), One(enter, 20).varint);  // end_ret
  EXPECT_EQ(static_cast<uint64_t>(int64_t{-3307}), One(enter, 18).varint);
  const std::vector<PbField> user = Nested(sent.body, 2);
  EXPECT_EQ("alice", One(user, 1).bytes);
  EXPECT_EQ(4242u, One(user, 2).varint);
}

TEST_F(KeyPointTest, FailedEntryFallsBackToEnterRoomCommandThenOwnCode) {
  struct Case {
    int32_t acc_ret;  // 0: step not run
    int32_t enter_ret;
    int32_t err;
    int32_t expected;
  };
  // The order of choice for end_ret is the code of kAccIpCmd, then that of kEnterRoomCmd, then the
  // code passed with the end itself. With -5 and -6 both set, -5 wins; with neither, -9 is taken.
  for (const Case& c : {Case{0, -3308, -1, -3308}, Case{-5, -6, -1, -5}, Case{0, 0, -9, -9}}) {
    // Each case gets a new module, since OnlyPending expects a single packet in the list.
    module_ = std::make_unique<Module>();
    module_->setServiceConfig(Config());
    module_->tagKeyPointStart(Module::kEnterRoom);
    if (c.acc_ret != 0) {
      module_->tagKeyPointStart(Module::kAccIpCmd);
      module_->tagKeyPointEnd(Module::kAccIpCmd, c.acc_ret);
    }
    if (c.enter_ret != 0) {
      module_->tagKeyPointStart(Module::kEnterRoomCmd);
      module_->tagKeyPointEnd(Module::kEnterRoomCmd, c.enter_ret);
    }
    module_->tagKeyPointEnd(Module::kEnterRoom, c.err);
    const std::vector<PbField> enter = Nested(OnlyPending().body, 9);
    EXPECT_EQ(static_cast<uint64_t>(int64_t{c.expected}), One(enter, 20).varint) << c.expected;
  }
}

TEST_F(KeyPointTest, ExitCommandEndsTheStayWithItsResult) {
  EnterRoom();
  clock_.AdvanceMs(2000);
  // With the 10 ms of EnterRoom this start lies 2010 ms after the entry start. The 5 ms spent in
  // LeaveRoom come later and do not enter joining_duration.
  module_->tagKeyPointStart(Module::kExitRoom);
  LeaveRoom(5);

  const SentPacket sent = OnlyPending();
  const std::vector<PbField> exit = Nested(sent.body, 10);
  EXPECT_EQ(5u, One(exit, 11).varint);  // exit_room_cmd_ret
  EXPECT_EQ(1u, One(exit, 12).varint);  // end_ret
  EXPECT_TRUE(Has(exit, 8));
  // joining_duration: entry start to exit start.
  EXPECT_EQ(2010u, One(Nested(sent.body, 3), 14).varint);
}

TEST_F(KeyPointTest, IncompleteEntryIsDiscardedAtTheNextEntry) {
  test::LogCapture log;
  // Set before the discarded entry, so that finding 42 in the final report shows which state
  // outlives the body.
  module_->setErrorCode(42);
  module_->tagKeyPointStart(Module::kEnterRoom);
  clock_.AdvanceMs(100);
  module_->tagKeyPointStart(Module::kEnterRoom);  // the last entry never ended
  EXPECT_EQ(1, log.Count(kZoLogWarning, "enter room not complete! discard key point report"));
  EXPECT_TRUE(module_->PendingForTesting().empty());
  ASSERT_TRUE(Body());
  EXPECT_EQ(Now(), Body()->path_enter_room().start_time()) << "a fresh body for the new entry";

  // Only the body went: the stay's other state is still there.
  module_->tagKeyPointEnd(Module::kEnterRoom, 0);
  LeaveRoom();
  EXPECT_EQ(42u, One(OnlyPending().body, 17).varint);
}

TEST_F(KeyPointTest, RemoteFirstVideoPointsNeedATrackedDecimalId) {
  module_->addRemoteUser("bob", 77, 0x01, true);
  module_->addRemoteUser("carol", 78, 0x01, false);
  module_->setRole(Module::kRoleAnchor);
  // None of these may match: 78 is a known user but was added without tracking, 0077 and -77 are
  // not the plain decimal form of a tracked id, and the last number exceeds 64 bits.
  for (const char* ignored : {"12a", "", "78", "0077", "-77", "99999999999999999999999"}) {
    module_->tagKeyPointVideo(ignored, Module::kVideoRecvFirstPacket);
  }
  // Holds both when there is no body at all and when the body has no video path; the test leaves
  // open which of the two it is.
  EXPECT_FALSE(Body() && !Body()->path_recv_video().empty());

  const uint64_t first = Now();
  module_->tagKeyPointVideo("77", Module::kVideoRecvFirstPacket);
  clock_.AdvanceMs(10);
  module_->tagKeyPointVideo("77", Module::kVideoCombineFirstFrame);
  module_->tagKeyPointVideo("77", Module::kVideoDecodeFirstFrame);
  clock_.AdvanceMs(10);
  module_->tagKeyPointVideo("77", Module::kVideoRenderFirstFrame);
  module_->tagKeyPointVideo("77", Module::kVideoRecvFirstPacket);  // after the picture: kept
  ASSERT_EQ(1u, Body()->path_recv_video().size());
  // Taken by value on purpose: Body() returns a temporary copy that dies at the end of the
  // statement, and a reference into it would dangle.
  const report::path_recv_video v = Body()->path_recv_video()[0];
  EXPECT_EQ(first, v.recv_first_udt());
  EXPECT_EQ(first + 10, v.combine_first_frame());
  EXPECT_EQ(first + 20, v.render_first_frame());
  EXPECT_EQ("bob", v.user_info().identifier());
  EXPECT_EQ(20u, v.user_info().role());

  // After a role change the same user gets an element of the new role.
  module_->setRole(Module::kRoleAudience);
  // A null id through the proxy has to return without crashing.
  ZoCKeyPointReportProxy::tagKeyPointVideo(nullptr, 32001);
  module_->tagKeyPointVideo("77", Module::kVideoRecvFirstPacket);
  ASSERT_EQ(2u, Body()->path_recv_video().size());
  EXPECT_EQ(21u, Body()->path_recv_video()[1].user_info().role());
}

TEST_F(KeyPointTest, SecondFirstPacketBeforeThePictureVoidsTheMeasurement) {
  // State bits 0x09 are 0x01 for big video and 0x08 for audio, so both kinds of key point can be
  // tagged for this user.
  module_->addRemoteUser("bob", 77, 0x09, true);
  module_->tagKeyPointVideo("77", Module::kVideoRecvFirstPacket);
  // A repeated first packet before the picture makes the start ambiguous. The field is set to 0
  // but stays present, and the later points of this user are no longer recorded.
  module_->tagKeyPointVideo("77", Module::kVideoRecvFirstPacket);
  for (uint32_t key : {Module::kVideoCombineFirstFrame, Module::kVideoDecodeFirstFrame,
                       Module::kVideoRenderFirstFrame}) {
    module_->tagKeyPointVideo("77", key);
  }
  const report::path_recv_video v = Body()->path_recv_video()[0];
  EXPECT_TRUE(v.has_recv_first_udt());
  EXPECT_EQ(0u, v.recv_first_udt());
  EXPECT_FALSE(v.has_combine_first_frame());
  EXPECT_FALSE(v.has_decode_first_frame());
  EXPECT_FALSE(v.has_render_first_frame());

  // The same rule for audio, where kAudioPlayFirstFrame takes the place of the picture.
  module_->tagKeyPointAudio("77", Module::kAudioRecvFirstPacket);
  module_->tagKeyPointAudio("77", Module::kAudioRecvFirstPacket);
  module_->tagKeyPointAudio("77", Module::kAudioPlayFirstFrame);
  const report::path_recv_audio a = Body()->path_recv_audio()[0];
  EXPECT_EQ(0u, a.recv_first_udt());
  EXPECT_FALSE(a.has_play_first_frame_time());
}

TEST_F(KeyPointTest, ReportValuesErrorCodesAndCdnOperations) {
  module_->setReportValue(Module::kReportClientIp, 0x0A000001);
  module_->setReportValue(Module::kReportValue50003, 9);
  module_->setReportValue(Module::kReportTaskCost, 10);
  module_->setReportValue(Module::kReportTaskCost, 21);
  EXPECT_EQ(0x0A000001u, Body()->clientIP());
  EXPECT_EQ(9u, Body()->report_value_50003());
  // Task costs are averaged in whole numbers: (10 + 21) / 2 = 15.
  EXPECT_EQ(15u, Body()->basic_info().task_cost());

  for (int32_t code = 1; code <= 10; ++code) module_->setErrorCode(code);
  module_->setErrorCode(1103);  // the eleventh is not kept but still counts
  // Phase 1 sets the start time and phase 2 the end time and result. The equal seq 4 joins both
  // calls in one element.
  module_->tagKeyPointPublishCDN(4, Module::kPublishCdnStart, 1, 500, 0);
  module_->tagKeyPointPublishCDN(4, Module::kPublishCdnStart, 2, 900, 3);
  // An unknown key still opens an element for its seq, but leaves the operation type unset.
  module_->tagKeyPointPublishCDN(5, 12345, 1, 1, 1);
  module_->setLocalQuality(40036, 1, Module::kStreamBigVideo);  // local_statistics exists
  const auto cdn = Body()->path_publish_cdn().path_publish_cdn_info();
  ASSERT_EQ(2u, cdn.size());
  EXPECT_EQ(500u, cdn[0].uint64_start_time());
  EXPECT_EQ(900u, cdn[0].uint64_end_time());
  EXPECT_EQ(3, cdn[0].int32_end_ret());
  EXPECT_EQ(1u, cdn[0].uint32_optype());
  EXPECT_FALSE(cdn[1].has_uint32_optype());

  EnterRoom();
  LeaveRoom();
  const SentPacket sent = OnlyPending();
  std::vector<uint64_t> codes;
  for (const PbField& f : All(sent.body, 17)) codes.push_back(f.varint);
  // The codes come out in ascending order without 1103, whose only trace in the report is the
  // hardware encoder mark checked next.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), codes);
  EXPECT_EQ(0u, One(Nested(sent.body, 18), 12).varint) << "hardware encoder failed";
}

TEST_F(KeyPointTest, BackgroundStartStaysAtTheFirstCall) {
  module_->addRemoteUser("bob", 77, 0x01, false);
  module_->setRole(Module::kRoleAnchor);
  module_->setReportValue(Module::kReportInBackground, 1);
  const uint64_t background = Now();
  clock_.AdvanceMs(50);
  module_->setRemoteQuality("77", 40021, 0, Module::kStreamBigVideo);
  const uint64_t requested = Now();
  clock_.AdvanceMs(50);
  // A foreground call that moved the background start past the request
  // would leave the gap unmeasured.
  module_->setReportValue(Module::kReportInBackground, 0);
  clock_.AdvanceMs(200);
  module_->setRemoteQuality("77", 40022, 0, Module::kStreamBigVideo);
  ASSERT_LT(background, requested);
  // The request came at 50 ms and the picture at 300 ms, which makes 250. Had the background start
  // moved to the foreground call at 100 ms, it would lie between the two.
  EXPECT_EQ(250u, Body()->quality_statistics()[0].render_gap());
}

TEST_F(KeyPointTest, AveragesAreWholeNumberedAndPerKey) {
  // An average without samples is 0, so callers need no check for an unknown user or key.
  EXPECT_EQ(0u, module_->getStatAverage(1, 5));
  EXPECT_EQ(3u, module_->addStatSample(1, 5, 3));
  EXPECT_EQ(2u, module_->addStatSample(1, 5, 2));  // 5 / 2
  EXPECT_EQ(2u, module_->getStatAverage(1, 5));
  EXPECT_EQ(0u, module_->getStatAverage(2, 5));
  EXPECT_EQ(0u, module_->getStatAverage(1, 6));
}

// ======================================================= quality statistics

class KeyPointQualityTest : public KeyPointTest {
 protected:
  // The role is part of what identifies a quality element, so it is set before the first value
  // arrives; Element looks for this role by default.
  KeyPointQualityTest() { module_->setRole(Module::kRoleAnchor); }

  // Finds the element of one user, stream type and role in a fresh copy of the body, or returns
  // null. The pointer refers into body_ and dies with the next call, which replaces that copy, so
  // it must not be kept across calls.
  const quality_statistics* Element(uint64_t tiny_id, uint32_t type, uint32_t role = 20) {
    body_ = Body();
    if (!body_) return nullptr;
    for (const quality_statistics& q : body_->quality_statistics()) {
      if (q.user_info().tinyid() == tiny_id && q.stream_type() == type &&
          q.user_info().role() == role) {
        return &q;
      }
    }
    return nullptr;
  }

  // Owns the copy that the last pointer returned by Element refers to.
  std::shared_ptr<report::ReqBody> body_;
};

TEST_F(KeyPointQualityTest, StateBitsFilterAllButTheAlwaysTakenKeys) {
  module_->addRemoteUser("muted", 5, 0x08 | 0x40, false);  // audio, muted
  module_->addRemoteUser("audio-only", 6, 0x08, false);
  module_->setRemoteQuality("5", 40007, 80, Module::kStreamAudio);
  EXPECT_EQ(nullptr, Element(5, Module::kStreamAudio));
  // User 6 has only the audio bit, yet this video width is stored because its key bypasses the
  // state filter. The bitrate sent below for the same stream is dropped.
  module_->setRemoteQuality("6", 40002, 640, Module::kStreamBigVideo);  // always taken
  ASSERT_NE(nullptr, Element(6, Module::kStreamBigVideo));
  EXPECT_EQ(640u, Element(6, Module::kStreamBigVideo)->video_width());
  module_->setRemoteQuality("6", 40004, 640, Module::kStreamBigVideo);  // filtered
  EXPECT_FALSE(Element(6, Module::kStreamBigVideo)->has_video_avg_bitrate());
  module_->setRemoteQuality("7", 40007, 1, Module::kStreamAudio);  // unknown user
  module_->setRemoteQuality("6x", 40007, 1, Module::kStreamAudio);
  // Only the width of user 6 opened an element; a muted stream, an unknown user and an unreadable
  // id open none.
  EXPECT_EQ(1u, Body()->quality_statistics().size());

  module_->setRemoteQuality("6", 40007, 10, Module::kStreamAudio);
  ZoCKeyPointReportProxy::setRemoteQuality(nullptr, 40007, 1, 1);
  module_->setRemoteQuality("6", 40007, 21, Module::kStreamAudio);
  // The average is (10 + 21) / 2 = 15, so the call with a null id in between added no sample.
  EXPECT_EQ(15u, Element(6, Module::kStreamAudio)->audio_quality());
  EXPECT_EQ("audio-only", Element(6, Module::kStreamAudio)->user_info().identifier());
}

TEST_F(KeyPointQualityTest, BlockTimesAddUpAndPlayTimesSetAMissingBlockTime) {
  module_->addRemoteUser("u", 9, 0x01 | 0x08, false);
  // A block time of 0 is not a block: the sum is 150, but only 100 and 50 are counted, which gives
  // 2.
  for (uint64_t v : {100u, 0u, 50u}) module_->setRemoteQuality("9", 40005, v, 2);
  module_->setRemoteQuality("9", 40065, 7, 2);
  module_->setRemoteQuality("9", 40065, 8, 2);
  const quality_statistics* video = Element(9, 2);
  EXPECT_EQ(150u, video->video_block_time());
  EXPECT_EQ(2u, video->video_block_count());
  EXPECT_EQ(15u, video->video_feeling_block_time());

  // A play time arriving first sets the absent block time to 0, so the report can tell a stream
  // that played without a block from one with no data.
  module_->setRemoteQuality("9", 40009, 3000, Module::kStreamAudio);
  const quality_statistics* audio = Element(9, 1);
  ASSERT_TRUE(audio->has_audio_block_time());
  EXPECT_EQ(0u, audio->audio_block_time());
  std::vector<uint8_t> bytes(256);
  PbBuffer out{bytes.data(), 256, 0};
  ASSERT_TRUE(audio->Encode(&out));
  // position is the number of bytes Encode wrote; the rest of the buffer is cut off before
  // parsing.
  const std::vector<PbField> fields = ParsePb(std::string(bytes.begin(), bytes.begin() + out.position));
  EXPECT_EQ(0u, One(fields, 9).varint) << "a zero block time still goes out";

  module_->setRemoteQuality("9", 40006, 1000, 2);
  module_->setRemoteQuality("9", 40026, 2, 2);
  module_->setRemoteQuality("9", 40026, 1, 2);
  EXPECT_EQ(1000u, Element(9, 2)->video_play_time());
  // Decoder types gather instead of replacing each other: 2 and then 1 give 3.
  EXPECT_EQ(3u, Element(9, 2)->video_decoder_type());
  EXPECT_EQ(1u, Element(9, 2)->video_hw_decode_succeed());
}

TEST_F(KeyPointQualityTest, FirstPictureMeasuresTheRenderGapAndTheSteps) {
  module_->addRemoteUser("u", 9, 0x01, false);
  module_->setRemoteQuality("9", 40021, 0, 2);
  clock_.AdvanceMs(100);
  module_->setRemoteQuality("9", 40027, 0, 2);
  clock_.AdvanceMs(40);
  module_->setRemoteQuality("9", 40028, 0, 2);
  // The step is computed from the tick passed as the value, not from the time of the call, so 25
  // ms result although the clock has not moved.
  module_->setRemoteQuality("9", 40029, Now() + 25, 2);  // the decoder's own tick
  clock_.AdvanceMs(60);
  module_->setRemoteQuality("9", 40022, 0, 2);
  // This repeat comes 200 ms after the request; if it were taken, recv_pkg_from_start would be 200
  // instead of 100.
  module_->setRemoteQuality("9", 40027, 0, 2);  // once
  const quality_statistics* q = Element(9, 2);
  EXPECT_EQ(100u, q->recv_pkg_from_start());
  EXPECT_EQ(40u, q->combine_frame_from_recv());
  EXPECT_EQ(25u, q->decode_frame_from_combine());
  EXPECT_EQ(200u, q->render_gap());
  EXPECT_EQ(0u, q->video_block_count());
}

TEST_F(KeyPointQualityTest, MutedBigVideoMarksTheStreamNotExpected) {
  module_->addRemoteUser("u", 9, 0x01 | 0x10, false);  // big video, muted
  module_->setRemoteQuality("9", 40004, 800, 2);
  module_->setRemoteQuality("9", 40021, 0, 2);
  clock_.AdvanceMs(100);
  module_->setRemoteQuality("9", 40027, 0, 2);
  // The picture arrives while the stream is muted, so no render gap is stored, although the first
  // packet step was.
  module_->setRemoteQuality("9", 40022, 0, 2);
  EXPECT_FALSE(Element(9, 2)->has_render_gap());
  EXPECT_TRUE(Element(9, 2)->has_recv_pkg_from_start());

  clock_.AdvanceMs(10000);
  // For a stream that was not expected, the final collection removes the step times and sets the
  // strict black mark to 0 and the subjective one to 1.
  module_->collectQualityStatistics(true);
  const quality_statistics* q = Element(9, 2);
  ASSERT_NE(nullptr, q);
  EXPECT_FALSE(q->has_recv_pkg_from_start());
  EXPECT_FALSE(q->has_combine_frame_from_recv());
  EXPECT_FALSE(q->has_decode_frame_from_combine());
  EXPECT_FALSE(q->has_render_gap());
  EXPECT_EQ(0u, q->video_black_screen_strict());
  EXPECT_EQ(1u, q->video_black_screen_subjective());
  EXPECT_EQ(800u, q->video_avg_bitrate()) << "other fields survive the clearing";
  EXPECT_EQ("u", q->user_info().identifier());
}

TEST_F(KeyPointQualityTest, BigStreamWithoutPictureIsBlackAndGivesWayToTheSmallOne) {
  for (bool with_small : {false, true}) {
    module_ = std::make_unique<Module>();
    module_->setRole(Module::kRoleAnchor);
    module_->addRemoteUser("u", 9, 0x03, false);
    module_->setRemoteQuality("9", 40004, 800, 2);
    if (with_small) module_->setRemoteQuality("9", 40004, 300, 3);
    module_->setRemoteQuality("9", 40021, 0, with_small ? 3 : 2);  // 3 starts both
    // The limit itself does not count as missing: after exactly 5000 ms without a picture the
    // element stays and gets no render gap.
    clock_.AdvanceMs(5000);
    module_->collectQualityStatistics(true);
    ASSERT_NE(nullptr, Element(9, 2)) << "5000 ms is not yet a missing picture";
    EXPECT_FALSE(Element(9, 2)->has_render_gap());

    // Gives the second round its own request, 6000 ms before the collection and so past the limit.
    module_->setRemoteQuality("9", 40021, 0, with_small ? 3 : 2);
    clock_.AdvanceMs(6000);
    module_->collectQualityStatistics(true);
    // With a small stream present, the big one without a picture is removed, so that one stream
    // stands for the user. Without it the big one stays, with a render gap of 0xFFFFFFFF and both
    // black marks set.
    if (with_small) {
      EXPECT_EQ(nullptr, Element(9, 2));
      EXPECT_NE(nullptr, Element(9, 3));
    } else {
      ASSERT_NE(nullptr, Element(9, 2));
      EXPECT_EQ(0xFFFFFFFFu, Element(9, 2)->render_gap());
      EXPECT_EQ(1u, Element(9, 2)->video_black_screen_strict());
      EXPECT_EQ(1u, Element(9, 2)->video_black_screen_subjective());
    }
  }
}

TEST_F(KeyPointQualityTest, RenderGapIsNotMeasuredAcrossTimeInTheBackground) {
  enum When { kNever, kBeforeRequest, kBetween, kAtPicture };
  struct Case {
    When background;
    bool measured;
  };
  // The request is at 100 ms and the picture at 400 ms. Only a background start strictly between
  // them, here at 200 ms, voids the gap; one at 0 or exactly at 400 leaves the 300 ms measured.
  for (const Case& c : {Case{kNever, true}, Case{kBeforeRequest, true}, Case{kBetween, false},
                        Case{kAtPicture, true}}) {
    module_ = std::make_unique<Module>();
    module_->setRole(Module::kRoleAnchor);
    module_->addRemoteUser("u", 9, 0x01, false);
    auto background = [&] {
      module_->setReportValue(Module::kReportInBackground, 1);
      // In the kAtPicture case the module is still in the background when the picture arrives.
      if (c.background != kAtPicture) module_->setReportValue(Module::kReportInBackground, 0);
    };
    if (c.background == kBeforeRequest) background();
    clock_.AdvanceMs(100);
    module_->setRemoteQuality("9", 40021, 0, 2);
    clock_.AdvanceMs(100);
    if (c.background == kBetween) background();
    clock_.AdvanceMs(200);
    if (c.background == kAtPicture) background();
    module_->setRemoteQuality("9", 40022, 0, 2);
    const quality_statistics* q = Element(9, 2);
    EXPECT_EQ(c.measured, q->has_render_gap()) << c.background;
    if (c.measured) {
      EXPECT_EQ(300u, q->render_gap()) << c.background;
    }
    EXPECT_EQ(0u, q->recv_pkg_from_start()) << c.background;
  }
}

TEST_F(KeyPointQualityTest, ZeroFrameRatesSetTheBlackMark) {
  module_->addRemoteUser("u", 9, 0x01, false);
  module_->setRemoteQuality("9", 40001, 15, 2);
  for (int i = 1; i <= 30; ++i) {
    clock_.AdvanceMs(1000);
    module_->setRemoteQuality("9", 40001, 0, 2);
  }
  module_->collectQualityStatistics(false);
  // Thirty zeros, one per second, are just not enough for a collection during the stay; the count
  // and the time must go beyond this point.
  EXPECT_EQ(0u, Element(9, 2)->video_black_screen_strict()) << "30 zeros in 30000 ms";
  clock_.AdvanceMs(1000);
  module_->setRemoteQuality("9", 40001, 0, 2);
  module_->collectQualityStatistics(false);
  EXPECT_EQ(1u, Element(9, 2)->video_black_screen_strict()) << "the 31st zero";
  EXPECT_EQ(0u, Element(9, 2)->video_avg_fps());  // 15 over 32 samples

  // At the end of the stay 15 zeros over more than 15 s suffice; 14 do not.
  for (int zeros : {14, 15}) {
    module_ = std::make_unique<Module>();
    module_->setRole(Module::kRoleAnchor);
    module_->addRemoteUser("u", 9, 0x01, false);
    module_->setRemoteQuality("9", 40001, 15, 2);
    // With the 15000 ms below, the collection comes 16000 ms after the last rate that was not
    // zero. The zeros share one tick, so only their number differs between the two runs.
    clock_.AdvanceMs(1000);
    for (int i = 0; i < zeros; ++i) module_->setRemoteQuality("9", 40001, 0, 2);
    clock_.AdvanceMs(15000);
    module_->collectQualityStatistics(true);
    EXPECT_EQ(zeros == 15 ? 1u : 0u, Element(9, 2)->video_black_screen_strict()) << zeros;
  }
}

TEST_F(KeyPointQualityTest, BackgroundFrameRatesAreNotCounted) {
  module_->addRemoteUser("u", 9, 0x01, false);
  module_->setReportValue(Module::kReportInBackground, 1);
  // Forty zeros over 40 s would set the mark in the foreground. In the background they are kept
  // out of both the black mark and the average.
  for (int i = 0; i < 40; ++i) {
    clock_.AdvanceMs(1000);
    module_->setRemoteQuality("9", 40001, 0, 2);
  }
  module_->collectQualityStatistics(true);
  EXPECT_EQ(0u, Element(9, 2)->video_black_screen_strict());
  EXPECT_FALSE(Element(9, 2)->has_video_avg_fps());
}

TEST_F(KeyPointQualityTest, BigStreamReplacesTheSmallOneAndRoleChangeOpensNewElements) {
  module_->addRemoteUser("u", 9, 0x03, false);
  module_->setRemoteQuality("9", 40004, 300, 3);
  module_->setRemoteQuality("9", 40038, 0, 3);  // only type 2 removes
  ASSERT_NE(nullptr, Element(9, 3));
  // Once the big stream is back, the small one's element is dropped, since the two show the same
  // user.
  module_->setRemoteQuality("9", 40038, 0, 2);
  EXPECT_EQ(nullptr, Element(9, 3));

  module_->setRemoteQuality("9", 40004, 800, 2);
  module_->setRemoteQuality("9", 40021, 0, 2);
  module_->setRole(Module::kRoleAudience);  // closes the old role's elements
  module_->setRemoteQuality("9", 40004, 900, 2);
  ASSERT_NE(nullptr, Element(9, 2, 21));
  // A new role starts its own average; one shared with the old role would give (800 + 900) / 2 =
  // 850.
  EXPECT_EQ(900u, Element(9, 2, 21)->video_avg_bitrate()) << "averages run per role";
  // The old element's start was closed: with a bitrate and no start it goes.
  module_->collectQualityStatistics(true);
  EXPECT_EQ(nullptr, Element(9, 2, 20));
}

TEST_F(KeyPointQualityTest, RemoteAudioSilence) {
  module_->addRemoteUser("u", 9, 0x08, false);
  module_->setRemoteQuality("9", 40010, 30, 1);
  clock_.AdvanceMs(5000);
  // Five zero levels are enough in number, so the two collections differ only in the time since
  // the level of 30: 5000 ms gives no silence, 10000 ms does.
  for (int i = 0; i < 5; ++i) module_->setRemoteQuality("9", 40010, 0, 1);
  module_->collectQualityStatistics(true);
  EXPECT_EQ(0u, Element(9, 1)->audio_silent_strict()) << "5 s since the last level";
  clock_.AdvanceMs(5000);
  module_->collectQualityStatistics(true);
  EXPECT_EQ(1u, Element(9, 1)->audio_silent_strict());

  module_->addRemoteUser("v", 10, 0x08, false);
  module_->setRemoteQuality("10", 40010, 0, 1);  // a zero average and long play
  // A second way to the silent mark: an average level of 0 with 10000 ms of play time, which needs
  // no final collection.
  module_->setRemoteQuality("10", 40009, 10000, 1);
  module_->collectQualityStatistics(false);
  EXPECT_EQ(1u, Element(10, 1)->audio_silent_strict());
}

TEST_F(KeyPointQualityTest, DecoderFailureClearsHardwareDecodeEverywhere) {
  module_->addRemoteUser("u", 9, 0x03, false);
  module_->setRemoteQuality("9", 40026, 1, 2);
  module_->setRemoteQuality("9", 40026, 1, 3);
  // The decoder code overrides the success that both streams noted earlier; the collection sets
  // their marks back to 0.
  module_->setErrorCode(2106);
  module_->collectQualityStatistics(true);
  EXPECT_EQ(0u, Element(9, 2)->video_hw_decode_succeed());
  EXPECT_EQ(0u, Element(9, 3)->video_hw_decode_succeed());
}

TEST_F(KeyPointQualityTest, LocalValuesFollowTheMarksAndTheAudienceFilter) {
  module_->setLocalQuality(40034, 30, Module::kStreamBigVideo);  // no video mark yet
  // Key 40046 sets the capture mark that frame rates depend on, separately for each stream type.
  // The 30 sent before it is no sample: counted in, the average would be 80 / 3 = 26 instead of
  // 25.
  module_->setLocalQuality(40046, 1, Module::kStreamBigVideo);
  module_->setLocalQuality(40034, 30, Module::kStreamBigVideo);
  module_->setLocalQuality(40034, 20, Module::kStreamBigVideo);
  module_->setLocalQuality(40034, 99, Module::kStreamSubVideo);  // no mark for sub
  module_->setLocalQuality(40036, 2, Module::kStreamSubVideo);
  module_->setLocalQuality(40036, 4, Module::kStreamSubVideo);
  module_->setLocalQuality(40023, 5, 1);
  module_->setLocalQuality(40023, 6, 1);
  module_->setLocalQuality(40039, 3, 0);
  module_->setLocalQuality(40032, 0, 1);  // zero costs are not samples
  // A sampled zero would halve this cost to 4.
  module_->setLocalQuality(40032, 8, 1);
  body_ = Body();
  const report::local_statistics& local = body_->local_statistics();
  EXPECT_EQ(25u, local.big_avg_capture_fps());
  EXPECT_FALSE(local.has_sub_avg_capture_fps());
  EXPECT_EQ(6u, local.sub_encoder_type());
  EXPECT_FALSE(local.has_video_hw_encode_succeed());
  EXPECT_EQ(11u, local.echo_time());
  EXPECT_EQ(3u, body_->basic_info().network_type());
  EXPECT_EQ(8u, body_->basic_info().audio_play_cost());

  module_->setUserInfo("me", 1);
  module_->setRole(Module::kRoleAudience);
  // As the audience filter drops this key, the audio mark is not set, and the level of 50 that
  // follows finds no mark either.
  module_->setLocalQuality(40050, 1, 1);  // not an audience key
  module_->setLocalQuality(40024, 50, 1);
  module_->setLocalQuality(40017, 120, 0);
  module_->setLocalQuality(40017, 80, 0);
  EXPECT_FALSE(Body()->local_statistics().has_audio_capture_db());
  // Keys the audience may send are still averaged, under the own tiny id 1: (120 + 80) / 2 = 100.
  EXPECT_EQ(100u, module_->getStatAverage(1, 4001700));
}

TEST_F(KeyPointQualityTest, LocalCaptureSilenceCountsOnlyWithTheAudioMark) {
  struct Case {
    int zeros_before_mark;
    int zeros;
    uint32_t silent;
  };
  // Silence needs five zero levels after the mark. The third case has nine in total, but the five
  // before the mark do not count and the remaining four are too few.
  for (const Case& c : {Case{0, 5, 1}, Case{0, 4, 0}, Case{5, 4, 0}}) {
    module_ = std::make_unique<Module>();
    module_->setRole(Module::kRoleAnchor);
    for (int i = 0; i < c.zeros_before_mark; ++i) module_->setLocalQuality(40024, 0, 1);
    // There may be no body at all here, as in the cases without zeros before the mark, so the
    // pointer is tested first.
    EXPECT_FALSE(Body() && Body()->local_statistics().has_audio_capture_db());
    module_->setLocalQuality(40050, 1, 1);
    module_->setLocalQuality(40024, 40, 1);
    clock_.AdvanceMs(12000);
    for (int i = 0; i < c.zeros; ++i) module_->setLocalQuality(40024, 0, 1);
    module_->collectQualityStatistics(true);
    EXPECT_EQ(c.silent, Body()->local_statistics().audio_silent_strict())
        << c.zeros_before_mark << "/" << c.zeros;
  }
}

TEST_F(KeyPointQualityTest, ReportCarriesAveragesOfTheStay) {
  module_->setUserInfo("me", 1);
  module_->setBasicInfo({12, 1400000001, 1, 0, "dev", "os", "8.5", "pkg"});
  // Both processor values are averaged over the stay: (10 + 20) / 2 = 15 for the application and
  // (40 + 60) / 2 = 50 for the system.
  module_->setCpuUsage(10, 40);
  module_->setCpuUsage(20, 60);
  module_->setLocalQuality(40017, 90, 0);
  module_->setLocalQuality(40018, 0, 0);
  module_->addRemoteUser("bob", 77, 0x09, true);
  EnterRoom();
  clock_.AdvanceMs(300);
  module_->tagKeyPointVideo("77", Module::kVideoRecvFirstPacket);
  module_->tagKeyPointAudio("77", Module::kAudioRecvFirstPacket);
  LeaveRoom();
  const SentPacket sent = OnlyPending();
  const uint64_t entered = One(Nested(sent.body, 9), 1).varint;
  // The first video and audio elements repeat the entry's start time, so each can be read without
  // the entry path.
  EXPECT_EQ(entered, One(Nested(sent.body, 11), 6).varint) << "start_enter_time";
  EXPECT_EQ(entered, One(Nested(sent.body, 15), 2).varint) << "start_enter_room";
  // 10 ms of entry and the 300 ms after it put the first packet at 310 ms.
  EXPECT_EQ(entered + 310, One(Nested(sent.body, 11), 2).varint);
  EXPECT_EQ(1400000001u, One(sent.body, 1).varint);
  const std::vector<PbField> info = Nested(sent.body, 3);
  EXPECT_EQ(15u, One(info, 6).varint);
  EXPECT_EQ(50u, One(info, 7).varint);
  EXPECT_EQ(90u, One(info, 8).varint);
  EXPECT_FALSE(Has(info, 9)) << "a zero memory average stays out";
  EXPECT_EQ(0u, One(info, 10).varint) << "up_loss always";
  EXPECT_EQ(12u, One(info, 2).varint);
  EXPECT_EQ("dev", One(info, 3).bytes);
  EXPECT_EQ(0u, sent.app_id) << "built after the reset";
  // The envelope still names the application, although the head of the same packet carries 0.
  EXPECT_EQ(1400000001u, One(sent.envelope, 1).varint);
  EXPECT_EQ(1u, One(sent.envelope, 2).varint);
}

// ================================================================== sending

class KeyPointSendTest : public KeyPointTest {
 protected:
  std::string CachePath() const { return home_.documents() + "/ssoreport.txt"; }
  std::string CacheBytes() const { return test::ReadFile(CachePath()); }

  // Starts the fake service; every request gets `status` unless `silent`.
  void StartServer(int status = 200, bool silent = false) {
    server_ = std::make_unique<test::FakeHttpsServer>();
    // ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(server_->Start(home_.root()));
    server_->RoutePrefix("/", [status, silent](const test::FakeHttpsRequest&) {
      test::FakeHttpsResponse response;
      response.status = status;
      response.silent = silent;
      response.body = "ignored";
      return response;
    });
    // Configures the module that module_ holds at this moment, so a test that replaces the module
    // must do so before calling StartServer.
    UseServer(*module_);
  }

  void UseServer(Module& module) {
    // Points a module at the fake server and makes it trust the server's own root certificate.
    // This has to happen before the first post, because the poster takes its options when it is
    // created.
    module.setServiceConfig(Config(server_->Url("")));
    platform::HttpsPosterOptions options;
    options.ca_file = server_->ca_file();
    module.setHttpsOptions(options);
  }

  // Queues one key point report, body type 1001.
  void ReportOneStay() {
    module_->setBasicInfo({12, 1400000001, 1, 0, "dev", "os", "8.5", "pkg"});
    EnterRoom();
    LeaveRoom();
  }

  // Queues one ping report, body type 1002, without any room entry; the queue and cache tests use
  // it as the shortest way to a packet.
  void Ping(const std::string& dest) {
    report::QualityTestResultReqBody body;
    report::PingResult result;
    result.set_ping_dest(dest);
    result.set_avg_rtt(20);
    body.add_ping_result(result);
    module_->sendPingReport(body);
  }

  ~KeyPointSendTest() override {
    module_.reset();  // before the server, so nothing waits on it
    if (server_) server_->Stop();
  }

  std::unique_ptr<test::FakeHttpsServer> server_;
};

TEST_F(KeyPointSendTest, SuccessfulStayIsPostedOnceAndLeavesTheCacheEmpty) {
  StartServer();
  module_->loadCacheFile(CachePath());
  ReportOneStay();

  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  // The server having seen the request does not mean the module has handled the answer. The list
  // and the file are settled only once nothing is in flight.
  ASSERT_TRUE(WaitUntil([&] { return !module_->InFlightForTesting(); }));
  const std::vector<test::FakeHttpsRequest> requests = server_->Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  const SentPacket sent = OpenPacket(requests[0].body);
  EXPECT_EQ("AVQualityReportSvc.C2S", sent.command);
  EXPECT_EQ(1001u, sent.body_type);
  EXPECT_EQ(0u, sent.app_id);
  EXPECT_EQ(1400000001u, One(sent.envelope, 1).varint);

  const std::string cache = CacheBytes();
  ASSERT_EQ(512u, cache.size());
  // An empty list leaves the file at its 512 bytes, all zero: a first record length of 0 means no
  // records.
  EXPECT_EQ(std::string(512, '\0'), cache);
  EXPECT_TRUE(module_->PendingForTesting().empty());
}

TEST_F(KeyPointSendTest, HttpErrorStatusCountsAsDelivered) {
  // Any HTTP answer ends the post, whatever its status; only a post without an answer brings the
  // packet back.
  StartServer(503);
  module_->loadCacheFile(CachePath());
  ReportOneStay();
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return !module_->InFlightForTesting(); }));
  EXPECT_TRUE(module_->PendingForTesting().empty());
  EXPECT_EQ(std::string(512, '\0'), CacheBytes());
}

TEST_F(KeyPointSendTest, FailedPostPutsThePacketBackInFront) {
  test::LogCapture log;
  // Nothing listens on port 1: the post fails at once.
  module_->setServiceConfig(Config("https://127.0.0.1:1"));
  module_->loadCacheFile(CachePath());
  Ping("first");
  ASSERT_TRUE(WaitUntil([&] { return log.Has(kZoLogError, "SSO REPORT: response timeout!"); }));
  ASSERT_FALSE(module_->InFlightForTesting());
  Ping("second");  // its post fails too, behind the first
  ASSERT_TRUE(WaitUntil([&] { return log.Count(kZoLogError, "SSO REPORT: response timeout!") == 2; }));
  std::vector<ZoCopyOnWriteBuffer> pending = module_->PendingForTesting();
  ASSERT_EQ(2u, pending.size());
  EXPECT_EQ(0u, OpenPacket(Text(pending[0])).seq) << "the older packet stays first";
  EXPECT_EQ(1u, OpenPacket(Text(pending[1])).seq);

  // The file lists them in the same order.
  const std::string cache = CacheBytes();
  // Each record is a 4-byte length followed by the packet, so the first packet starts at offset 4.
  EXPECT_EQ(Text(pending[0]), cache.substr(4, pending[0].size()));
}

TEST_F(KeyPointSendTest, UnansweredPostIsRetriedAfter70SecondsAndLateAnswersAreIgnored) {
  test::LogCapture log;
  // The server takes the request and stays silent, which keeps the post in flight while the fake
  // clock moves on.
  StartServer(200, /*silent=*/true);
  module_->loadCacheFile(CachePath());
  Ping("a");
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(20)));
  const std::string first = server_->Requests()[0].body;
  // While in flight the packet stays in the file, ahead of later ones.
  Ping("b");
  const std::vector<ZoCopyOnWriteBuffer> pending = module_->PendingForTesting();
  ASSERT_EQ(1u, pending.size());
  const std::string cache = CacheBytes();
  EXPECT_EQ(first.size(), ZoCByteStream::GetUInt32BE(cache.data()));
  EXPECT_EQ(first, cache.substr(4, first.size()));
  // Two length prefixes and the first packet come before the second one's bytes, hence 8 +
  // first.size().
  EXPECT_EQ(Text(pending[0]), cache.substr(8 + first.size(), pending[0].size()));

  clock_.AdvanceMs(10000);
  module_->sendCacheReport();
  EXPECT_TRUE(log.Has(kZoLogWarning, "SSO REPORT: sso req haven't response!"));
  // 10000 + 59999 = 69999 ms after the post, one short of the limit, so nothing is sent again.
  clock_.AdvanceMs(59999);
  module_->sendCacheReport();
  EXPECT_EQ(1u, server_->Requests().size());

  clock_.AdvanceMs(1);  // 70 s after the post
  module_->sendCacheReport();
  EXPECT_TRUE(log.Has(kZoLogError, "SSO REPORT: send event timeout"));
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(20)));
  EXPECT_EQ(first, server_->Requests()[1].body) << "the same packet again";
  // The waiting packet is still the only one in the list, as the retried one went straight back in
  // flight.
  EXPECT_EQ(1u, module_->PendingForTesting().size());
  EXPECT_TRUE(module_->InFlightForTesting());

  // An answer for the first post (number 1) no longer counts.
  module_->onSendResult(0, 1);
  EXPECT_TRUE(module_->InFlightForTesting());
  EXPECT_TRUE(log.Contains("answer to an earlier post ignored"));
  EXPECT_EQ(first, CacheBytes().substr(4, first.size()));
}

TEST_F(KeyPointSendTest, PendingListKeepsTheNewest31) {
  test::LogCapture log;
  module_->loadCacheFile(CachePath());  // no endpoint: nothing is posted
  // The packets get the numbers 0 to 30. The next one, number 31, pushes out number 0, which
  // leaves 1 to 31.
  for (int i = 0; i < 31; ++i) Ping("p");
  EXPECT_EQ(31u, module_->PendingForTesting().size());
  EXPECT_FALSE(log.CountPrefix(kZoLogError, "SSO REPORT: too many report items"));
  Ping("p");
  EXPECT_TRUE(log.Has(kZoLogError, "SSO REPORT: too many report items(31)"));
  const std::vector<ZoCopyOnWriteBuffer> pending = module_->PendingForTesting();
  ASSERT_EQ(31u, pending.size());
  EXPECT_EQ(1u, OpenPacket(Text(pending.front())).seq);
  EXPECT_EQ(31u, OpenPacket(Text(pending.back())).seq);
  EXPECT_TRUE(log.Contains("no quality_report.formal_url in the service configuration"));
}

// A cache file with records of the given sizes (bytes i % 251) and the rest
// up to `size` as given.
std::string CacheFile(const std::vector<uint32_t>& records, size_t size) {
  // Each record is written as the module stores it, a big-endian length followed by its bytes.
  std::string file;
  for (uint32_t length : records) {
    std::string prefix(4, '\0');
    ZoCByteStream::PutUInt32BE(prefix.data(), length);
    file += prefix;
    // The length shifts the pattern: a record of 100 starts with byte 100 and one of 300 with byte
    // 49, so a mixed-up record shows in the comparison.
    for (uint32_t i = 0; i < length; ++i) file += static_cast<char>((i + length) % 251);
  }
  // Records of 100 and 300 take 4 + 100 + 4 + 300 = 408 bytes. The zeros from there on read as a
  // length of 0 and end the list.
  file.resize(size, '\0');
  return file;
}

TEST_F(KeyPointSendTest, CacheFileLayoutLoadingAndGrowth) {
  test::LogCapture log;
  const std::string original = CacheFile({100, 300}, 512);
  ASSERT_TRUE(test::WriteFile(CachePath(), original));
  module_->loadCacheFile(CachePath());
  std::vector<ZoCopyOnWriteBuffer> pending = module_->PendingForTesting();
  ASSERT_EQ(2u, pending.size());
  // Loading takes the bytes as they are; these records are not valid packets and are not
  // decrypted.
  EXPECT_EQ(original.substr(4, 100), Text(pending[0]));
  EXPECT_EQ(original.substr(108, 300), Text(pending[1]));

  module_->writeEventsToFile();
  EXPECT_EQ(original, CacheBytes()) << "records at 0 and 104, zeros from 408";

  Ping("grow");
  pending = module_->PendingForTesting();
  ASSERT_EQ(3u, pending.size());
  const uint64_t needed = 408 + 4 + pending[2].size();
  // These two checks keep the size expected below meaningful. With 600 bytes needed, for example,
  // 600 + 512 = 1112 rounds down to 1024.
  ASSERT_GT(needed, 512u);
  ASSERT_LT(needed, 1024u);
  const std::string cache = CacheBytes();
  EXPECT_EQ(1024u, cache.size()) << "(needed + 512) rounded down to 512";
  EXPECT_TRUE(log.Has(kZoLogWarning, "SSO REPORT:mmap size(512) is smaller than needed(" +
                                         std::to_string(needed) + "). resize now!"));
  EXPECT_EQ(original.substr(0, 408), cache.substr(0, 408));
  EXPECT_EQ(Text(pending[2]), cache.substr(412, pending[2].size()));
  EXPECT_EQ(std::string(cache.size() - needed, '\0'), cache.substr(needed));
}

TEST_F(KeyPointSendTest, BadCacheRecordsEndTheLoadingAndKeepWhatCameBefore) {
  struct Case {
    const char* what;
    std::string file;
    size_t loaded;
  };
  std::string overlong = CacheFile({100, 300}, 512);
  // The second record starts at 104, which leaves 512 - 104 = 408 bytes for its prefix and data.
  ZoCByteStream::PutUInt32BE(overlong.data() + 104, 405);  // 4 + 405 > 408 left
  std::string exact = CacheFile({100, 300}, 512);
  // 4 + 404 = 408 uses up the file to the last byte and still has to load, so the bound includes
  // equality.
  ZoCByteStream::PutUInt32BE(exact.data() + 104, 404);  // ends exactly at the end
  std::string huge = CacheFile({100}, 512);
  // Added in 32 bits, 4 + 0xFFFFFFFF wraps to 3 and would pass a size check; the sum has to be
  // formed more widely or the check turned round.
  ZoCByteStream::PutUInt32BE(huge.data() + 104, 0xFFFFFFFFu);
  // The last case claims 0x01FD = 509 bytes in a file of 6. Its size is given explicitly because
  // the text starts with zero bytes, and the literal is split so that the letters after it are not
  // read as further hex digits.
  const Case cases[] = {
      {"first length 0", CacheFile({}, 512), 0},
      {"second record too long", overlong, 1},
      {"second record fills the file", exact, 2},
      {"length near 2^32", huge, 1},
      {"short file claiming more than it has", std::string("\0\0\x01\xFD" "ab", 6), 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::WriteFile(CachePath(), c.file)) << c.what;
    module_ = std::make_unique<Module>();
    module_->setServiceConfig(Config());
    module_->loadCacheFile(CachePath());
    EXPECT_EQ(c.loaded, module_->PendingForTesting().size()) << c.what;
    // Lets go of the cache file before the next case writes a new one to the same path.
    module_.reset();
  }
}

TEST_F(KeyPointSendTest, RestartSendsWhatThePreviousRunLeftPending) {
  module_->loadCacheFile(CachePath());  // no endpoint in this run
  Ping("one");
  Ping("two");
  const std::vector<ZoCopyOnWriteBuffer> left = module_->PendingForTesting();
  ASSERT_EQ(2u, left.size());
  // The first run has to release the cache file before the new instance opens it.
  module_.reset();

  module_ = std::make_unique<Module>();
  StartServer();
  module_->loadCacheFile(CachePath());
  EXPECT_EQ(0u, server_->Requests().size()) << "loading posts nothing";
  // One call is enough for both packets: the answer to the first post sends the next one.
  module_->sendCacheReport();
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] {
    return !module_->InFlightForTesting() && module_->PendingForTesting().empty();
  }));
  const std::vector<test::FakeHttpsRequest> requests = server_->Requests();
  EXPECT_EQ(Text(left[0]), requests[0].body);
  EXPECT_EQ(Text(left[1]), requests[1].body);
  EXPECT_EQ(std::string(512, '\0'), CacheBytes());
}

TEST_F(KeyPointSendTest, PingReportCarriesTheCurrentApplicationId) {
  test::LogCapture log;
  module_->setBasicInfo({12, 777, 1, 0, "", "", "", ""});
  module_->setUserInfo("me", 55);
  module_->setRole(Module::kRoleAudience);
  // This is the last number used before the wrap: the first ping takes 0x7ffffffe and the second
  // gets 0.
  module_->SetRequestCounterForTesting(0x7ffffffe);
  Ping("8.8.8.8");
  Ping("8.8.4.4");
  const std::vector<ZoCopyOnWriteBuffer> pending = module_->PendingForTesting();
  ASSERT_EQ(2u, pending.size());
  const SentPacket first = OpenPacket(Text(pending[0]));
  EXPECT_EQ(0x7ffffffeu, first.seq);
  EXPECT_EQ(0u, OpenPacket(Text(pending[1])).seq) << "the counter wraps";
  // Nothing is reset by a ping report, so the head carries the application id, unlike that of a
  // report at the end of a stay.
  EXPECT_EQ(777u, first.app_id);
  EXPECT_EQ(1002u, first.body_type);
  EXPECT_EQ(777u, One(first.envelope, 1).varint);
  EXPECT_EQ(55u, One(first.envelope, 2).varint);
  // The envelope holds only the low 32 bits of the UTC milliseconds, hence the cast of the
  // expected value.
  EXPECT_EQ(static_cast<uint32_t>(test::FakeClock::kStartUtcMs), One(first.envelope, 3).varint);
  EXPECT_EQ(One(first.body, 4).varint, One(first.envelope, 4).varint);
  const std::vector<PbField> user = Nested(first.body, 2);
  EXPECT_EQ(21u, One(user, 3).varint);
  EXPECT_EQ("8.8.8.8", One(Nested(first.body, 5), 1).bytes);
  EXPECT_TRUE(log.Contains("QualityTestResultReqBody:("));
}

TEST_F(KeyPointSendTest, PingTextIsReportedAsAnOnlineLogLine) {
  // The monitor's state is shared by the whole process, so it is cleared before use and again
  // below. The second reset comes before the assertions, since a failed ASSERT would skip it.
  mirel::monitor::ResetForTesting();
  test::ScopedDataReportChannel channel;
  mirel::monitor::Init("me", 777, "room-9");
  Ping("8.8.8.8");
  const std::vector<test::DataReportPacket> packets = channel.Packets();
  mirel::monitor::ResetForTesting();
  ASSERT_EQ(1u, packets.size());
  EXPECT_TRUE(packets[0].reliable);
  EXPECT_EQ(40003u, packets[0].HeadNumber(test::DataReportPacket::kCommandIdField));
  const std::optional<std::string> text = packets[0].Value("str_error_msg");
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(0u, text->rfind("QualityTestResultReqBody:(", 0)) << *text;
  EXPECT_NE(std::string::npos, text->find("8.8.8.8")) << *text;
  EXPECT_EQ("", packets[0].Value("str_msg_more").value_or("absent"));
  EXPECT_EQ("0", packets[0].Value("u32_subcode").value_or("absent"));
}

TEST_F(KeyPointSendTest, OversizedReportIsRefusedNotCut) {
  test::LogCapture log;
  module_->setRole(Module::kRoleAnchor);
  // Each identifier has 34 characters, so forty of them take 1360 bytes and overflow the 1024-byte
  // buffer before any other field is counted.
  for (uint64_t id = 1000; id < 1040; ++id) {
    module_->addRemoteUser("a-rather-long-user-identifier-" + std::to_string(id), id, 0x08, false);
    module_->setRemoteQuality(std::to_string(id), 40007, 1, Module::kStreamAudio);
  }
  ReportOneStay();
  EXPECT_TRUE(log.Has(kZoLogError, "SSO REPORT: key point report exceeds its 1024-byte buffer, not sent"));
  EXPECT_TRUE(module_->PendingForTesting().empty());
  EXPECT_FALSE(Body()) << "the stay is over all the same";
}

TEST_F(KeyPointSendTest, NoKeyNoReport) {
  test::LogCapture log;
  // The key is read when the packet is built, so replacing the fixture's configuration before the
  // stay is early enough.
  module_->setServiceConfig(Config("", ""));
  ReportOneStay();
  EXPECT_TRUE(module_->PendingForTesting().empty());
  EXPECT_TRUE(log.Contains("no valid quality_report.key_hex in the service configuration"));
}

}  // namespace
}  // namespace zomirel
