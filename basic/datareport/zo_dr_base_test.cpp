/*
 * Tests the record keeper against an in-memory channel that captures sent packets and serves
 * queued reply bytes. Packet tests fill a record, report it, split the captured frame and decode
 * its head and body. Reply tests queue hand-built frames, call RecvResponse and look at the
 * returned result, the status interval and what the channel was told. The fake channel hands out
 * bytes only when a whole read can be met, so an empty or short queue plays the part of a timeout.
 * A fixed clock and captured log lines make times and messages comparable.
 */
#include "basic/datareport/zo_dr_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProtocDecode.h"

namespace zomirel {
namespace zo_dr_base_test {

using Bytes = std::vector<uint8_t>;

// Level the log capture is queried with for lines written through ZOC_LOGE.
constexpr int32_t kError = 4;

// Stands in for the TCP channel: keeps what is sent, answers reads from the
// bytes the test feeds, and records what a reply asked of it.
class FakeChannel final : public IDataReportChannel {
 public:
  struct Sent {
    Bytes bytes;
    bool reliable = false;
  };

  // Copies the bytes, because the packet is owned by the argument and freed when the call returns.
  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable) override {
    if (!data || length == 0) return false;
    sent.push_back({Bytes(data.get(), data.get() + length), reliable});
    return true;
  }
  uint32_t RecvData(uint8_t* buffer, uint32_t n) override {
    // All or nothing: a request larger than the queue takes no bytes and returns 0. Bytes of a
    // truncated reply therefore stay queued, and tests that go on reading must clear them first.
    if (incoming.size() < n) return 0;
    for (uint32_t i = 0; i < n; ++i) {
      buffer[i] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  void RequestClose() override { ++close_requests; }
  void SetSendInterval(uint32_t milliseconds) override {
    send_interval = milliseconds;
    ++setting_calls;
  }
  void SetMaxResendTimes(uint32_t count) override {
    resend_times = count;
    ++setting_calls;
  }
  // A null path is stored as visible text, which tells a call with null apart from no call at all.
  void SetFileCache(const char* path) override { file_cache = path != nullptr ? path : "(null)"; }

  void Feed(const Bytes& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }

  std::vector<Sent> sent;
  std::deque<uint8_t> incoming;
  int close_requests = 0;
  // Counts both setters together, so a single zero proves that a refused reply reached neither.
  int setting_calls = 0;
  // 12345 lies above the caps for both settings, 10000 and 1000, so it cannot come from a reply
  // and shows that the setter was not called.
  uint32_t send_interval = 12345;
  uint32_t resend_times = 12345;
  std::string file_cache;
};

struct Packet {
  Bytes head;
  Bytes body;
};

// Checks the frame and splits it into head and body.
Packet Unframe(const Bytes& bytes) {
  Packet packet;
  EXPECT_GE(bytes.size(), 10u);
  // EXPECT records a failure but lets the function run on, so this return is what keeps a short
  // packet from being indexed below.
  if (bytes.size() < 10) return packet;
  EXPECT_EQ(bytes.front(), 0x28);
  EXPECT_EQ(bytes.back(), 0x29);
  // The top byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by
  // 24 would not fit a signed int. The smaller shifts do fit.
  const uint32_t head_length =
      (uint32_t{bytes[1]} << 24) | (bytes[2] << 16) | (bytes[3] << 8) | bytes[4];
  const uint32_t body_length =
      (uint32_t{bytes[5]} << 24) | (bytes[6] << 16) | (bytes[7] << 8) | bytes[8];
  EXPECT_EQ(bytes.size(), uint64_t{head_length} + body_length + 10);
  // Repeats the expectation as a guard: with wrong lengths the iterators below could point outside
  // the packet.
  if (bytes.size() != uint64_t{head_length} + body_length + 10) return packet;
  // The head starts at offset 9, behind the start byte and two 4-byte lengths; the body runs from
  // there to just before the end byte.
  packet.head.assign(bytes.begin() + 9, bytes.begin() + 9 + head_length);
  packet.body.assign(bytes.begin() + 9 + head_length, bytes.end() - 1);
  return packet;
}

// Head fields through our own reader: varints and texts by field number.
struct Head {
  // Keyed by field number, so a test can ask for one field without depending on the order. A
  // missing field makes at() throw and fails the test.
  std::map<uint32_t, uint64_t> numbers;
  std::map<uint32_t, std::string> texts;
};

Head ReadHead(Bytes bytes) {
  Head head;
  // PbBuffer wants writable data, which is why the bytes are taken by value and not by const
  // reference.
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  uint32_t field = 0;
  uint32_t wire = 0;
  bool end = false;
  while (PbDecoder_ReadTag(&in, &field, &wire, &end)) {
    if (wire == kPbWireVarint) {
      uint64_t v = 0;
      EXPECT_TRUE(PbDecoder_ReadUInt64(&in, &v));
      head.numbers[field] = v;
    } else {
      char text[2048];
      uint32_t n = 0;
      EXPECT_TRUE(PbDecoder_ReadBytes(&in, text, sizeof(text), &n));
      head.texts[field] = std::string(text, n);
    }
  }
  // The loop also stops at a malformed tag; `end` confirms that it stopped because the head was
  // used up.
  EXPECT_TRUE(end);
  return head;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Returns the entries in the order they were encoded, so comparing the vectors checks order as
// well as content.
Entries ReadBody(Bytes bytes) {
  Entries entries;
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  uint32_t field = 0;
  uint32_t wire = 0;
  bool end = false;
  while (PbDecoder_ReadTag(&in, &field, &wire, &end)) {
    EXPECT_EQ(field, 1u);
    PbBuffer entry;
    EXPECT_TRUE(PbDecoder_ReadSubMessage(&in, &entry));
    // Indexed by the entry's field number: 1 is the key, 2 the value, and slot 0 stays empty. A
    // missing key or value shows up as an empty string.
    std::string parts[3];
    uint32_t inner = 0;
    bool inner_end = false;
    while (PbDecoder_ReadTag(&entry, &inner, &wire, &inner_end)) {
      char text[4096];
      uint32_t n = 0;
      EXPECT_TRUE(PbDecoder_ReadBytes(&entry, text, sizeof(text), &n));
      if (inner >= 1 && inner <= 2) parts[inner] = std::string(text, n);
    }
    entries.emplace_back(parts[1], parts[2]);
  }
  return entries;
}

// Gives each test a fresh keeper joined to its own fake channel. The process-wide keeper is left
// out, so records and settings do not carry over between tests.
class DataReportTest : public ::testing::Test {
 protected:
  DataReportTest() : channel_(std::make_shared<FakeChannel>()), keeper_(channel_) {}

  // A record with a module id and the given values.
  void Fill(const std::string& token, int32_t command, const Entries& values) {
    // The module id comes first so that a value in the list can replace it, as the "1005abc" case
    // does. Without an id the report would be refused.
    keeper_.SetEventValue(token.c_str(), command, "u32_module_id", "1004");
    for (const auto& [key, value] : values) {
      keeper_.SetEventValue(token.c_str(), command, key.c_str(), value.c_str());
    }
  }

  Packet OnlyPacket() {
    EXPECT_EQ(channel_->sent.size(), 1u);
    // An empty packet is returned when nothing was sent, so the failed expectation is reported and
    // front() is not called on an empty vector.
    return channel_->sent.empty() ? Packet() : Unframe(channel_->sent.front().bytes);
  }

  // Fixes the time that goes into head field 10; the tests expect 1700000000 unless the record
  // sets its own.
  test::FakeClock clock_;
  // Must be declared before keeper_: members are constructed in declaration order, and keeper_ is
  // built from this pointer.
  std::shared_ptr<FakeChannel> channel_;
  CZoDataReportBase keeper_;
};

// Pins the complete decoded packet. The stream URL shows up only as abc_123 in head field 6,
// because common values are on by default, and the empty "ext" value still gets an entry.
// "event_id" is set before "err_code" but comes after it in the body.
TEST_F(DataReportTest, PacketImage) {
  keeper_.SetCommonValue("platform", "8MAC");
  keeper_.SetCommonValue("sdk_version", zomirel_sdk_version());
  keeper_.SetCommonValue("net_type", "1");
  keeper_.SetCommonValue("app_name", "Qumo:com.example.qumo");
  const std::string token = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  Fill(token, 49999,
       {{"str_stream_url", "rtmp://push.example.com/live/abc_123?x=1"},
        {"event_id", "7"},
        {"err_code", "0"},
        {"ext", ""}});
  keeper_.ReportEvtGenaral(token.c_str(), 49999, true);

  ASSERT_EQ(channel_->sent.size(), 1u);
  EXPECT_TRUE(channel_->sent[0].reliable);
  const Packet packet = OnlyPacket();
  EXPECT_EQ(test::ProtocDecodeRaw(packet.head),
            "1: 1\n"
            "2: 8\n"
            "3: \"8.5.10021\"\n"
            "4: 0\n"
            "5: \"5000\"\n"
            "6: \"abc_123\"\n"
            "7: 1004\n"
            "8: 1\n"
            "9: 49999\n"
            "10: 1700000000\n"
            "11: \"3F2504E0-4F89-41D3-9A0C-0305E82C3301\"\n");
  // Common values in key order, then the record's values in key order.
  EXPECT_EQ(test::ProtocDecodeRaw(packet.body),
            "1 {\n  1: \"app_name\"\n  2: \"Qumo:com.example.qumo\"\n}\n"
            "1 {\n  1: \"net_type\"\n  2: \"1\"\n}\n"
            "1 {\n  1: \"err_code\"\n  2: \"0\"\n}\n"
            "1 {\n  1: \"event_id\"\n  2: \"7\"\n}\n"
            "1 {\n  1: \"ext\"\n  2: \"\"\n}\n");
}

// Checks that the token arrives unchanged in head field 11, and that the generated id has
// upper-case hex groups of 8, 4, 4, 4 and 12 digits.
TEST_F(DataReportTest, TokenOfCreateUUIDTravelsInTheHead) {
  const std::string token = ZoCSystemUtil::createUUID();
  Fill(token, 40003, {{"k", "v"}});
  keeper_.ReportEvtGenaral(token.c_str(), 40003, false);
  const Head head = ReadHead(OnlyPacket().head);
  EXPECT_EQ(head.texts.at(11), token);
  EXPECT_TRUE(
      std::regex_match(head.texts.at(11), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  EXPECT_EQ(head.numbers.at(9), 40003u);
  EXPECT_FALSE(channel_->sent[0].reliable);
}

// The two common values must be missing and the URL must come first. "datatime" is an ordinary
// key, unlike "report_datatime", and sorts ahead of "u32_error_code" although it was set later.
TEST_F(DataReportTest, ReportCommonFalseCarriesOnlyTheStreamUrl) {
  keeper_.SetCommonValue("dev_id", "abc");
  keeper_.SetCommonValue("net_type", "1");
  Fill("t", 40003,
       {{"report_common", "no"},
        {"str_stream_url", "user-42"},
        {"u32_error_code", "5"},
        {"datatime", "x"}});
  keeper_.ReportEvtGenaral("t", 40003, false);
  EXPECT_EQ(ReadBody(OnlyPacket().body),
            (Entries{{"str_stream_url", "user-42"}, {"datatime", "x"}, {"u32_error_code", "5"}}));
}

// Each case changes one special key and compares the head fields for time, status and module.
// "nope" leaves the status flag at 1 because just its first two letters count.
TEST_F(DataReportTest, HeadTimeStatusAndEventKeys) {
  struct Case {
    Entries keys;
    uint64_t time;
    uint64_t status;
    uint64_t module;
  };
  const Case cases[] = {
      {{}, 1700000000, 1, 1004},
      {{{"report_datatime", "1600000000"}}, 1600000000, 1, 1004},
      {{{"report_status", "yes"}}, 1700000000, 2, 1004},
      {{{"report_status", "nope"}}, 1700000000, 1, 1004},
      {{{"u32_module_id", "1005abc"}}, 1700000000, 1, 1005},
  };
  // Starts at 1, since a report with command id 0 is ignored; the number also labels a failed
  // expectation.
  int command = 1;
  for (const Case& c : cases) {
    // OnlyPacket expects exactly one sent packet, so the one from the previous case has to go.
    channel_->sent.clear();
    Fill("t", command, c.keys);
    // The special keys do not count as data; without this ordinary value the records would be
    // refused as empty.
    keeper_.SetEventValue("t", command, "v", "1");
    keeper_.ReportEvtGenaral("t", command, false);
    const Head head = ReadHead(OnlyPacket().head);
    EXPECT_EQ(head.numbers.at(10), c.time) << command;
    EXPECT_EQ(head.numbers.at(8), c.status) << command;
    EXPECT_EQ(head.numbers.at(7), c.module) << command;
    EXPECT_EQ(head.numbers.at(9), static_cast<uint64_t>(command));
    ++command;
  }
}

// The second value for "a" wins, and the calls with a null key or value leave no trace. The map
// holds neither "platform" nor "sdk_version", which go to the head.
TEST_F(DataReportTest, CommonKeys) {
  EXPECT_EQ(keeper_.GetPlatform(), 8);
  keeper_.SetCommonValue("platform", "3x");
  keeper_.SetCommonValue("sdk_version", "1.2");
  keeper_.SetCommonValue("a", "1");
  keeper_.SetCommonValue("a", "2");
  keeper_.SetCommonValue(nullptr, "1");
  keeper_.SetCommonValue("b", nullptr);
  EXPECT_EQ(keeper_.GetPlatform(), 3);
  EXPECT_EQ(keeper_.GetSdkVersion(), "1.2");
  EXPECT_EQ(keeper_.GetCommonValues(), (std::map<std::string, std::string>{{"a", "2"}}));
  // An out-of-range number saturates rather than wrapping.
  keeper_.SetCommonValue("platform", "99999999999999999999");
  EXPECT_EQ(keeper_.GetPlatform(), 2147483647);
}

// Covers the path name, the fallback to the streamname parameter, also with encoded separators,
// and inputs with no name. "abc?streamname=x" gives nothing because a slash is required before the
// fallback is tried.
TEST(DataReportUrlTest, StreamNameFromUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://push.example.com/live/abc?x=1", "abc"},
      {"rtmp://push.example.com/live/?streamname=abc", "abc"},
      {"rtmp://push.example.com/live/?a=1%26streamname%3Dxyz", "xyz"},
      {"rtmp://push.example.com/live/?a=1", ""},
      {"https://room.example.com/room/1400_42", "1400_42"},
      {"abc", ""},
      {"abc?streamname=x", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& [url, name] : cases) {
    EXPECT_EQ(CZoDataReportBase::GetStreamNameFromUrl(url), name) << url;
  }
}

// Shows which pieces are passed over: "a=1=2" has too many parts and "streamname=" too few, so the
// later pair supplies the value. "A=1" does not answer a request for "a".
TEST(DataReportUrlTest, UrlParamValue) {
  struct Case {
    const char* query;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},   {"a=1%26b%3D2", "b", "2"},
      {"a=1=2&a=3", "a", "3"}, {"streamname=&streamname=x", "streamname", "x"},
      {"b=2&", "b", "2"},      {"", "a", ""},
      {"A=1", "a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CZoDataReportBase::GetUrlParamValue(c.query, c.name), c.value) << c.query;
  }
}

// Walks through the refusals in the order the keeper checks them: no record, a record without
// ordinary values, then a record without a module id.
TEST_F(DataReportTest, UnsendableRecordsAreLoggedAndRemoved) {
  test::LogCapture log;
  // Never filled.
  keeper_.ReportEvtGenaral("t", 5, false);
  EXPECT_EQ(log.Count(kError, "【DR】 no data to report!"), 1);
  // Only a module id: the common values do not count as data.
  keeper_.SetCommonValue("dev_id", "x");
  keeper_.SetEventValue("t", 5, "u32_module_id", "1004");
  keeper_.ReportEvtGenaral("t", 5, false);
  EXPECT_EQ(log.Count(kError, "【DR】 no data to report!"), 2);
  // The record went with the failed report, so its module id is gone too.
  keeper_.SetEventValue("t", 5, "k", "v");
  keeper_.ReportEvtGenaral("t", 5, false);
  EXPECT_EQ(log.Count(kError, "【DR】 invalid mModuleId, mModuleId may not be set!"), 1);
  EXPECT_TRUE(channel_->sent.empty());

  // A null token or command id 0 does nothing at all.
  log.Clear();
  // Filling under command id 0 does store a record, so the report below returns because of the id
  // and not for lack of data.
  Fill("u", 0, {{"k", "v"}});
  keeper_.ReportEvtGenaral(nullptr, 5, false);
  keeper_.ReportEvtGenaral("u", 0, false);
  // An empty log also shows that no reply was read, as reading from the empty queue would log a
  // timeout.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(channel_->sent.empty());
}

// Records are reported in another order than they were filled. "t" with command 1 must survive
// both the removal of its sibling command 2 and the report of "u" with the same command.
TEST_F(DataReportTest, RecordsAreKeptPerTokenAndCommand) {
  Fill("t", 1, {{"k", "one"}});
  Fill("t", 2, {{"k", "two"}});
  Fill("u", 1, {{"k", "three"}});
  keeper_.ReportEvtGenaral("t", 2, false);
  keeper_.ReportEvtGenaral("u", 1, false);
  keeper_.ReportEvtGenaral("t", 1, false);
  ASSERT_EQ(channel_->sent.size(), 3u);
  EXPECT_EQ(ReadBody(Unframe(channel_->sent[0].bytes).body), (Entries{{"k", "two"}}));
  EXPECT_EQ(ReadBody(Unframe(channel_->sent[1].bytes).body), (Entries{{"k", "three"}}));
  EXPECT_EQ(ReadBody(Unframe(channel_->sent[2].bytes).body), (Entries{{"k", "one"}}));
}

TEST(DataReportEncodeTest, LongEntryAndOverflow) {
  // An entry over 127 bytes needs a two-byte length in front of it.
  Bytes storage(1024);
  PbBuffer buffer{storage.data(), 1024, 0};
  // 300 bytes of value give the entry 308 bytes of content: 5 for the key field and 303 for the
  // value field.
  const std::string value(300, 'v');
  ASSERT_TRUE(CZoDataReportBase::EncodeReportBody(&buffer, 1, "key", value));
  EXPECT_EQ(test::ProtocDecodeRaw(storage.data(), buffer.position),
            "1 {\n  1: \"key\"\n  2: \"" + value + "\"\n}\n");

  // What does not fit leaves nothing of itself behind.
  const uint32_t before = buffer.position;
  // 300 and 800 bytes together exceed the 1024-byte buffer, so the second entry fails partway and
  // the position must return to where it stood.
  EXPECT_FALSE(CZoDataReportBase::EncodeReportBody(&buffer, 1, "key", std::string(800, 'w')));
  EXPECT_EQ(buffer.position, before);
}

TEST_F(DataReportTest, RecordTooLargeIsDroppedWhole) {
  test::LogCapture log;
  // Either value would fit the 10240-byte body buffer alone, but not both. The failure comes at
  // the second entry, after the first is already encoded, and still nothing may be sent.
  Fill("t", 7, {{"a", std::string(6000, 'a')}, {"b", std::string(6000, 'b')}});
  keeper_.ReportEvtGenaral("t", 7, false);
  EXPECT_TRUE(channel_->sent.empty());
  EXPECT_TRUE(log.Contains("does not fit"));
}

TEST(DataReportChannelTest, WithoutChannelNothingIsSent) {
  // A keeper of its own with no channel; as it is not the process-wide one, sending does not start
  // the TCP channel.
  CZoDataReportBase keeper;
  test::LogCapture log;
  const uint8_t head[] = {8, 1};
  EXPECT_FALSE(keeper.SendPacket(head, 2, head, 2, false));
  EXPECT_EQ(keeper.RecvResponse(), -1);
  EXPECT_TRUE(log.Contains("【DR】TCP timeout (4s): Proxy Drop Report"));

  auto channel = std::make_shared<FakeChannel>();
  keeper.SetChannel(channel);
  keeper.SetFileCache("/tmp/x/datareport.mmap");
  EXPECT_EQ(channel->file_cache, "/tmp/x/datareport.mmap");
  ASSERT_TRUE(keeper.SendPacket(head, 2, head, 1, true));
  // 13 bytes: 0x28, length 2, length 1, the two head bytes, the single body byte and 0x29. Both
  // lengths are big-endian.
  EXPECT_EQ(channel->sent[0].bytes, (Bytes{0x28, 0, 0, 0, 2, 0, 0, 0, 1, 8, 1, 8, 0x29}));
  EXPECT_EQ(&CZoDataReportBase::GetInstance(), &CZoDataReportBase::GetInstance());
}

// ---- replies ----------------------------------------------------------------

Bytes Frame(const Bytes& body, uint32_t length_field) {
  // The length is passed apart from the body so that a test can announce a size the body does not
  // have.
  Bytes bytes{0x28, static_cast<uint8_t>(length_field >> 24),
              static_cast<uint8_t>(length_field >> 16), static_cast<uint8_t>(length_field >> 8),
              static_cast<uint8_t>(length_field)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.push_back(0x29);
  return bytes;
}

Bytes Frame(const Bytes& body) { return Frame(body, static_cast<uint32_t>(body.size())); }

// A reply body from (field, value) varints.
Bytes ReplyBody(const std::vector<std::pair<uint32_t, uint64_t>>& fields) {
  // Starts larger than the 1024-byte reply limit and is cut to the bytes actually written.
  Bytes storage(1100);
  PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  for (const auto& [field, value] : fields)
    EXPECT_TRUE(PbEncoder_WriteUInt64Field(&out, field, value));
  storage.resize(out.position);
  return storage;
}

// Adds a known starting state to the fixture, against which a refused reply can be compared.
class DataReportReplyTest : public DataReportTest {
 protected:
  // Settles known settings so that a refused reply can be seen to change none.
  void SettleSettings() {
    // Field 5 set to 1 keeps the connection, and 9 seconds gives 9000 ms, which differs from the
    // 5000 ms default. A fall back to the default would be noticed.
    channel_->Feed(Frame(ReplyBody({{5, 1}, {6, 9}, {8, 300}, {9, 4}})));
    ASSERT_EQ(keeper_.RecvResponse(), 0);
    ASSERT_EQ(keeper_.GetStatusReportInterval(), 9000u);
    // Cleared after settling, so the counters show only what the reply under test causes.
    channel_->setting_calls = 0;
    channel_->close_requests = 0;
  }
  void ExpectSettingsUnchanged() {
    EXPECT_EQ(keeper_.GetStatusReportInterval(), 9000u);
    EXPECT_EQ(channel_->setting_calls, 0);
    EXPECT_EQ(channel_->close_requests, 0);
  }
};

TEST_F(DataReportReplyTest, FullReplyIsApplied) {
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 5000u);
  Bytes body = ReplyBody({{1, 1004}, {3, 3}, {5, 1}, {6, 7}, {7, 1}, {8, 250}, {9, 12}});
  // Text fields and an unknown field of each skippable kind on the way.
  const Bytes extra{0x12, 3, 'a', 'b', 'c', 0x22, 1,    'e', 0x59, 1, 2,
                    3,    4, 5,   6,   7,   8,    0x65, 1,   2,    3, 4};
  // Placed in front, so the known fields decode correctly only if these are stepped over by their
  // exact size. They are texts in fields 2 and 4, an 8-byte field 11 and a 4-byte field 12.
  body.insert(body.begin(), extra.begin(), extra.end());
  channel_->Feed(Frame(body));
  EXPECT_EQ(keeper_.RecvResponse(), 3);
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 7000u);
  EXPECT_EQ(channel_->close_requests, 0);
  EXPECT_EQ(channel_->send_interval, 250u);
  EXPECT_EQ(channel_->resend_times, 12u);
  // An empty queue shows that the end byte was consumed too, leaving the next read at the start of
  // a new frame.
  EXPECT_TRUE(channel_->incoming.empty());
}

// Settings do not persist from one reply to the next: a field left out goes back to its default
// even though the settled reply had set it.
TEST_F(DataReportReplyTest, MissingFieldsTakeTheirDefaults) {
  SettleSettings();
  // Only a result: interval 5000, the connection closes, send interval 0,
  // resend limit 30.
  channel_->Feed(Frame(ReplyBody({{3, 0}})));
  EXPECT_EQ(keeper_.RecvResponse(), 0);
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 5000u);
  EXPECT_EQ(channel_->close_requests, 1);
  EXPECT_EQ(channel_->send_interval, 0u);
  EXPECT_EQ(channel_->resend_times, 30u);

  channel_->Feed(Frame(ReplyBody({{6, 7}})));
  keeper_.RecvResponse();
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 7000u);
  channel_->Feed(Frame(ReplyBody({{6, 0}, {5, 2}})));
  keeper_.RecvResponse();
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 5000u);
  // Each of the three replies asks for a close: two have no field 5, and the last has a 2 there,
  // where just 1 keeps the connection.
  EXPECT_EQ(channel_->close_requests, 3);
}

// The four bytes in front include an end byte, which has no meaning before a start byte and is
// skipped like the others.
TEST_F(DataReportReplyTest, GarbageBeforeTheStartIsSkipped) {
  channel_->Feed({0x00, 0xFF, 'x', 0x29});
  channel_->Feed(Frame(ReplyBody({{3, 6}, {5, 1}, {6, 20}})));
  EXPECT_EQ(keeper_.RecvResponse(), 6);
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 20000u);
}

TEST_F(DataReportReplyTest, BodyLengthLimits) {
  SettleSettings();
  test::LogCapture log;
  // One below the range, one above it, and the largest 32-bit value. The log prints the length as
  // signed, so the last shows as -1 and the count below matches on the text after the number.
  for (uint32_t length : {0u, 1025u, 0xFFFFFFFFu}) {
    channel_->Feed(Frame(Bytes(length == 0 ? 0 : 4, 0x08), length));
    EXPECT_EQ(keeper_.RecvResponse(), 0) << length;
    // A refused length leaves the body bytes unread; they would otherwise stand in front of the
    // next frame.
    channel_->incoming.clear();
  }
  EXPECT_EQ(log.Matching("(max 1kB) Network packet receiving abnormal").size(), 3u);
  EXPECT_TRUE(log.Has(kError, "【DR】body len 1025 (max 1kB) Network packet receiving abnormal"));
  ExpectSettingsUnchanged();

  // 1024 bytes: a result, then an unknown bytes field filling the rest.
  Bytes body = ReplyBody({{3, 1}, {5, 1}});
  // The 3 bytes taken off are one tag byte and a two-byte length. The varints before it take 4
  // bytes, so the filler is 1017.
  const uint32_t filler = 1024 - static_cast<uint32_t>(body.size()) - 3;
  body.push_back(0x52);
  // The low seven bits go first with the continuation bit set: 1017 is encoded as 0xF9, 0x07.
  body.push_back(static_cast<uint8_t>(0x80 | (filler & 0x7F)));
  body.push_back(static_cast<uint8_t>(filler >> 7));
  body.insert(body.end(), filler, 'f');
  ASSERT_EQ(body.size(), 1024u);
  channel_->Feed(Frame(body));
  EXPECT_EQ(keeper_.RecvResponse(), 1);
}

// Each case must return 0, log the expected line once or nothing at all, and leave the settled
// interval and both counters alone.
TEST_F(DataReportReplyTest, MalformedRepliesChangeNothing) {
  SettleSettings();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;  // empty: dropped without a message
  };
  // Carries an interval of 30 seconds, so a damaged frame that was applied after all would move
  // the interval to 30000 ms.
  const Bytes good = ReplyBody({{3, 1}, {6, 30}, {8, 1}});
  Bytes truncated = Frame(good);
  // Takes off the end byte and two of the six body bytes, so the body read comes up short.
  truncated.resize(truncated.size() - 3);
  Bytes no_end = Frame(good);
  no_end.back() = '!';
  Bytes missing_end = Frame(good);
  missing_end.pop_back();
  // 0xD8, 0x04 is 88 + 4 * 128 = 600. The field fits the 1024-byte body limit but not the 511-byte
  // text buffer.
  Bytes long_text{0x12, 0xD8, 0x04};  // field 2, 600 bytes
  long_text.insert(long_text.end(), 600, 's');
  // The decode cases use cut-off varints, a text length beyond the body, or a known field with the
  // wrong wire type. "report interval" first gives a valid value and then a bad one, so the value
  // already decoded must not be applied either.
  const Case cases[] = {
      {"short body", truncated, "【DR】body len " + std::to_string(good.size()) + " ,but read 0"},
      {"bad end", no_end, "【DR】not ETX_C"},
      {"no end", missing_end, "【DR】not ETX_C"},
      {"moudleID", Frame({0x08, 0x80}), "【DR】failed decode moudleID"},
      {"streamID", Frame(long_text), "【DR】failed decode streamID"},
      {"result", Frame({0x1A, 1, 1}), "【DR】failed decode result"},
      {"errInfo", Frame({0x22, 9, 'a'}), "【DR】failed decode errInfo"},
      {"islongconn", Frame({0x28, 0xFF}), "【DR】failed decode islongconn"},
      {"report interval", Frame({0x30, 0x01, 0x32, 1, 0}), "【DR】failed decode report interval"},
      {"log_flag", Frame({0x38, 0x80, 0x80}), "【DR】failed decode log_flag"},
      {"send interval", Frame({0x40}), "【DR】failed decode send interval"},
      {"resend times", Frame({0x4A, 0}), "【DR】failed decode resend times"},
      {"group field", Frame({0x18, 1, 0x53, 0x54}), ""},
      {"bad tag",
       Frame({0x30, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), ""},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    // Failed reads leave bytes in the queue, which would otherwise run into the next case.
    channel_->incoming.clear();
    channel_->Feed(c.bytes);
    EXPECT_EQ(keeper_.RecvResponse(), 0) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(log.Count(kError, c.message), 1) << c.name;
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.name;
    }
    ExpectSettingsUnchanged();
  }
}

// With nothing queued the first read fails, which is the one path that returns -1; a malformed
// reply returns 0.
TEST_F(DataReportReplyTest, NoReplyByte) {
  test::LogCapture log;
  EXPECT_EQ(keeper_.RecvResponse(), -1);
  EXPECT_EQ(log.Count(kError, "【DR】TCP timeout (4s): Proxy Drop Report"), 1);
  EXPECT_EQ(channel_->setting_calls, 0);
}

// Covers values above, exactly at and below the limits. 4294968 seconds times 1000 would leave 704
// ms in 32 bits, so the cap has to be chosen before the product is narrowed.
TEST_F(DataReportReplyTest, ReplyValuesAreComputedIn64BitsAndBounded) {
  struct Case {
    uint64_t interval_s;
    uint64_t send_ms;
    uint64_t resend;
    uint32_t want_interval_ms;
    uint32_t want_send_ms;
    uint32_t want_resend;
  };
  // Reads as a negative number in each of the three fields, and so selects the defaults 5000, 0
  // and 30 rather than the upper limits.
  const uint64_t minus_one = static_cast<uint64_t>(int64_t{-1});
  const Case cases[] = {
      // 2^32 + 5 seconds must not wrap to 5 s, nor 4294968 s overflow to a
      // small product.
      {(1ull << 32) + 5, 100, 5, CZoDataReportBase::kMaxStatusReportIntervalMs, 100, 5},
      {4294968, 0, 0, CZoDataReportBase::kMaxStatusReportIntervalMs, 0, 0},
      {3600, 10000, 1000, 3600000, 10000, 1000},
      {minus_one, minus_one, minus_one, 5000, 0, 30},
      {1, 1ull << 40, 1ull << 40, 1000, CZoDataReportBase::kMaxSendIntervalMs,
       CZoDataReportBase::kMaxResendTimes},
  };
  for (const Case& c : cases) {
    channel_->Feed(Frame(ReplyBody({{5, 1}, {6, c.interval_s}, {8, c.send_ms}, {9, c.resend}})));
    keeper_.RecvResponse();
    EXPECT_EQ(keeper_.GetStatusReportInterval(), c.want_interval_ms) << c.interval_s;
    EXPECT_EQ(channel_->send_interval, c.want_send_ms) << c.send_ms;
    EXPECT_EQ(channel_->resend_times, c.want_resend) << c.resend;
  }
}

// Two replies are waiting, but a report takes just the first: the interval is 11000 and not 22000,
// and the second frame stays queued for a later read.
TEST_F(DataReportReplyTest, ReportReadsOneReplyAfterSending) {
  channel_->Feed(Frame(ReplyBody({{5, 1}, {6, 11}, {9, 2}})));
  channel_->Feed(Frame(ReplyBody({{5, 1}, {6, 22}})));
  Fill("t", 3, {{"k", "v"}});
  keeper_.ReportEvtGenaral("t", 3, false);
  EXPECT_EQ(channel_->sent.size(), 1u);
  EXPECT_EQ(keeper_.GetStatusReportInterval(), 11000u);
  EXPECT_EQ(channel_->resend_times, 2u);
  EXPECT_FALSE(channel_->incoming.empty()) << "only one reply is read per report";
}

}  // namespace
}  // namespace zomirel
