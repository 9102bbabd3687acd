// Writes the seed corpus of every fuzz target into <folder>/<target>/, from
// the same kinds of input the unit tests build: the engine's own writers,
// the stand-in peers' encoders and hand-made protocol answers. Run again
// after a format changes:
//   build/test/fuzz/make_fuzz_seeds fuzz/corpus
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AacTestPackets.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/module/zog_tea16.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBlockCodec.h"
#include "basic/utils/ZoCLogBuffer.h"
#include "basic/utils/ZoCZipArchive.h"
#include "basic/datareport/DataReportTCPChannelImpl.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_pb.h"
#include "modules/libAecmaec/DebugDump.h"
#include "platform/Directories.h"
#include "platform/JsonText.h"
#include "qumo/src/SpeedTest/PingToolImpl.h"
#include "qumo/src/SpeedTest/QumoSpeedTestImpl.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Transport/QumoDatagramCipher.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "tests/service/FakeSpeedTestAccessPoint.h"
#include "service/InfoServerMirrorCodec.h"
#include "service/SignalMirrorCodec.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/FakeDataReportCollector.h"
#include "basic/jitterbuffer/testing/H264TestStream.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "videoencoder/ZoCVideoEncoder.h"

namespace {

namespace fs = std::filesystem;
using namespace zomirel;
using Bytes = std::string;

// Set by main from its argument before the first generator runs, and read only in Seed(). A
// generator called earlier would write relative to the working directory.
fs::path g_out;

// Every generator ends here. The file is truncated on opening, so a second seed with the same
// target and name replaces the first, and names must differ within a target. A repeated run
// refreshes the files it still writes, but one whose name has gone from the code stays in the
// corpus folder until it is deleted by hand.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path folder = g_out / target;
  fs::create_directories(folder);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Binary mode keeps the bytes as they are, which matters since most seeds are not text.
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

Bytes Of(const std::vector<uint8_t>& bytes) { return Bytes(bytes.begin(), bytes.end()); }
Bytes Of(const ZoCopyOnWriteBuffer& buffer) {
  return Bytes(reinterpret_cast<const char*>(buffer.cdata()), buffer.size());
}
// A literal's bytes, NULs included.
template <size_t N>
Bytes Raw(const char (&text)[N]) {
  // N counts the NUL the compiler puts behind a literal, so N - 1 leaves it out: Raw("\x1f\x90")
  // has N = 3 and gives two bytes. The length comes from the type, so a zero byte inside does not
  // end the text as it would with the constructor that takes only a char pointer.
  return Bytes(text, N - 1);
}
// Only the low eight bits survive: Byte(300) gives 0x2C. Wider values have to be split by the
// caller, as BigEndian16 does.
Bytes Byte(int value) { return Bytes(1, static_cast<char>(value)); }
// Anything above 65535 loses its upper bits without notice: 0x12345 becomes 0x23 0x45. Records
// that carry their length this way must therefore stay below 64 KiB.
Bytes BigEndian16(size_t value) { return Byte(static_cast<int>(value >> 8)) + Byte(static_cast<int>(value & 0xFF)); }

// ---------------------------------------------------------------- JSON

void JsonSeeds() {
  const char* texts[] = {
      R"({"b":1,"a":"x","ab":true})",
      R"({ "a" : [ 1 , [ 2 ] , { "b" : "c" } ] , "d" : { } })",
      R"({"a":[1,null,2],"b":"  x  ","c":tru e,"d":NuLL})",
      R"({"n":3000000000,"m":-3000000000,"e":1e3,"f":-2.5e1,"u":18446744073709551615})",
      R"(["a,b","[{","]}","\\",null," ","\u4e2d\uD83D\uDE00\u00e9"])",
      R"({"s":"\"\/\\\b\f\n\r\t\u0041","a\"b\\":{"k":[[],{}]}})",
      R"({"cfg":{"list":[1,-2,3.5e1,"a\u00e9\"b",true,null,{"k":[[],{}]}],"big":18446744073709551615},"s":"x\\"})",
      "[,,1,,]",
      R"({"a":"x"junk"b":2})",
  };
  // The names follow the position in the array, so a text put in the middle renames all those
  // behind it; adding at the end keeps the existing seeds stable. The zero byte in front is even,
  // which makes the target read the rest as text instead of building a value from it.
  int n = 0;
  for (const char* text : texts) Seed("json_value_fuzz", "text" + std::to_string(n++), Byte(0) + text);
  // The writer's own output, read back.
  JsonValue::Members inner;
  // Above 4294967295, so the writer and the reader must both carry it in 64 bits.
  inner["u"] = uint64_t{5000000000};
  // Both the quotes and the backslash in the name need escaping when written, and the blanks at
  // the ends of the value must survive being read back.
  inner["name with \"quotes\" and \\"] = "  blanks at both ends  ";
  JsonValue::Members members;
  members["list"] = JsonValue(JsonValue::Elements{JsonValue(1), JsonValue("a,b]"), JsonValue(), JsonValue(inner)});
  members["d"] = 0.1;
  members["t"] = true;
  Seed("json_value_fuzz", "written", Byte(0) + JsonValue(members).ToString());
  // Values built from bytes (odd first byte): strings with every kind of byte.
  Seed("json_value_fuzz", "built0", Byte(1) + Raw("\x06\x03\x05\x03" "a\"b\x03\x10 x\\y["));
  // A hex escape takes in every hex digit that follows it. Here `{` is none, so the literal needs
  // no break, while the one above is split in front of its `a`, which would otherwise become part
  // of the number.
  Seed("json_value_fuzz", "built1", Byte(1) + Raw("\x05\x04\x03\x08{\"}]\t\n\x01\x02\x06\x02"));

  // These go to a target whose whole input is the text, so no selector byte is put in front.
  const char* strict[] = {
      R"({"datareport":{"host":"","fallback_addresses":["127.0.0.1"],"port":20166}})",
      R"({"a":[1,-1,1.5,-0.0,1e-7,18446744073709551615,-9223372036854775808],"b":null,"c":false})",
      R"(["\u0000\u001f\ud83d\ude00\u00e9\"\\\/\b\f\n\r\t"])",
      "{\n  \"nested\": {\n    \"deep\": [[[[]]]]\n  }\n}\n",
      R"({"m":{"k1":"v1","k2":"v2"},"u":42})",
  };
  // Counting starts again at text0. This does not touch the texts written above, since they lie in
  // another target's folder.
  n = 0;
  for (const char* text : strict) Seed("json_text_fuzz", "text" + std::to_string(n++), text);
}

void ConfigSeeds() {
  // The raw literals join into one JSON object: the brace opened at the start of the first is
  // closed at the end of the last. A section added between them needs its trailing comma inside
  // its own literal.
  Seed("service_config_fuzz", "full",
       R"({"signaling":{"server_public_key":"04ab","environments":{"release":{"host":"info.example.invalid","addresses":["127.0.0.1","::1"]},"debug":{"host":"","addresses":[]}}},)"
       R"("quality_report":{"key_hex":"00112233445566778899aabbccddeeff","formal_url":"https://q.example.invalid/r","test_url":"https://t.example.invalid/r"},)"
       R"("log_upload":{"url":"https://l.example.invalid","storage_account":"acc","storage_prefix":"p","storage_domain":"d.example.invalid"},)"
       R"("datareport":{"host":"dr.example.invalid","fallback_addresses":["127.0.0.1"],"port":20166,"room_url":"https://room.example.invalid/"}})");
  // The same member names as in the full text but with other types: a number for the host, a text
  // where the list belongs and a text for the port. The name with a dot in it is there for readers
  // that look members up by a dotted path.
  Seed("service_config_fuzz", "wrong_types",
       R"({"datareport":{"host":7,"fallback_addresses":"127.0.0.1","port":"x"},"a.b":{"c":1}})");
  // Valid JSON whose root is an array, so parsing succeeds and the search for a section has no
  // object to look in.
  Seed("service_config_fuzz", "not_object", R"(["datareport"])");

  // As the user defaults write their file: indented, with a newline.
  platform::JsonText::Object values;
  values["count"] = platform::JsonText::UInt(5000000000);
  values["name"] = platform::JsonText::String("value");
  platform::JsonText::Object map;
  map["k"] = platform::JsonText::String("v");
  values["map"] = platform::JsonText::MakeObject(map);
  std::string text;
  platform::JsonText::MakeObject(values).Write(&text, true);
  Seed("user_defaults_fuzz", "written", text + "\n");
  // Half the length drops at least the closing brace, which leaves the start of a well-formed file
  // that no longer parses as a whole.
  Seed("user_defaults_fuzz", "torn", text.substr(0, text.size() / 2));
  Seed("user_defaults_fuzz", "empty", "");
}

// ---------------------------------------------------------------- logs

// Blocks as the log buffer flushes them into a file.
Bytes Blocks(bool compress, const std::vector<std::string>& lines) {
  // The window is zeroed because a log buffer takes over whatever block it finds there. It is
  // declared before the buffer, so it also outlives it; the buffer works directly in this memory.
  std::vector<uint8_t> window(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(window.data(), window.size(), compress);
  ZoCGrowBuffer out;
  for (const std::string& line : lines) buffer.Write(line.data(), line.size());
  // Flush closes the block and moves it into `out`, so the result is what a log file would hold,
  // unlike OpenBlock, which never flushes.
  buffer.Flush(out);
  return Bytes(static_cast<const char*>(out.Ptr()), out.Length());
}

// What a crashed run leaves in the cache: a block still open.
Bytes OpenBlock(bool compress, const std::vector<std::string>& lines) {
  // Reads the window itself while the buffer still has its block open, which is why nothing is
  // flushed and why the inner scope ends only after the bytes are copied. The targets pad the rest
  // of their window with zeros, so the seed needs only the used front of it.
  std::vector<uint8_t> window(BUFFER_BLOCK_LENTH, 0);
  {
    ZoCLogBuffer buffer(window.data(), window.size(), compress);
    for (const std::string& line : lines) buffer.Write(line.data(), line.size());
    // The block's extent is its header plus the length the header records at this moment. It must
    // be read after the last Write, since each line may change it.
    size_t used = ZoCLogBlockCodec::kHeaderLen + ZoCLogBlockCodec::Instance().ReadBlockLength(window.data(), window.size());
    // Eight more bytes are taken so that the seed also shows what follows the block, and the cap
    // keeps the copy inside the window when the block reaches its end. The copy is made before the
    // buffer's destructor runs.
    return Bytes(reinterpret_cast<const char*>(window.data()), std::min(used + 8, window.size()));
  }
}

void LogSeeds() {
  // The hour in these time stamps is 18, and the narrow_hours seed below asks for just that hour.
  // If one is changed, the other has to follow.
  const std::vector<std::string> lines = {"[I][2026-12-13 +0.0 18:00:00.000][1, 2][main] first line\n",
                                          "[E][2026-12-13 +0.0 18:00:00.001][1, 2][main] second line\n"};
  // Plain blocks lose their header on flush; the file keeps a whole block
  // when written with EncodePlainBlock.
  std::vector<uint8_t> plain(512, 0);
  // Goes in as the room in `plain` and comes back as the bytes used, so it must start at the
  // vector's full size and the block must be cut to it afterwards.
  size_t plain_size = plain.size();
  ZoCLogBlockCodec::Instance().EncodePlainBlock(lines[0].data(), lines[0].size(), plain.data(), &plain_size);
  const Bytes plain_block(reinterpret_cast<const char*>(plain.data()), plain_size);
  const Bytes deflated = Blocks(true, lines);
  // The target computes begin = 0 % 25 = 0 and end = 0 + 1 + 23 % 24 = 24, so this prefix asks for
  // the whole day and no block is left out because of its hour.
  const Bytes hours = Byte(0) + Byte(23);
  Seed("log_block_fuzz", "plain", hours + plain_block);
  Seed("log_block_fuzz", "deflate", hours + deflated);
  // Stray text between two whole blocks makes the reader find the next block again, and the nine
  // bytes at the end are the start of a block whose remainder never comes.
  Seed("log_block_fuzz", "mixed_with_garbage", hours + deflated + "garbage" + plain_block + deflated.substr(0, 9));
  // Begin is 18 and end is 18 + 1 + 0 = 19, a single hour, which is the one both sample lines
  // carry.
  Seed("log_block_fuzz", "narrow_hours", Byte(18) + Byte(0) + plain_block + deflated);

  // Bit 0 of the first byte sets whether the run that takes over compresses. It is chosen to match
  // the block that follows, so these two seeds show a take-over between runs with the same
  // setting.
  Seed("log_cache_fuzz", "open_plain", Byte(0) + OpenBlock(false, lines));
  Seed("log_cache_fuzz", "open_deflate", Byte(1) + OpenBlock(true, lines));
  Bytes oversized = OpenBlock(false, lines);
  // The header is patched only after OpenBlock has returned, because OpenBlock reads the length
  // from the header to decide how much of the window to copy. Damaging it earlier would change the
  // size of the seed as well.
  oversized[5] = oversized[6] = oversized[7] = static_cast<char>(0xFF);
  Seed("log_cache_fuzz", "oversized_length", Byte(0) + oversized);
}

// ---------------------------------------------------------------- data report

void DataReportSeeds() {
  test::CollectorReplyFields plain;
  plain.result = 0;
  plain.is_long_conn = 1;
  plain.send_interval_ms = 300;
  plain.resend_times = 5;
  plain.report_interval_s = 7;
  plain.stream_id = "stream";
  plain.err_info = "fine";
  test::CollectorReplyFields huge;
  huge.is_long_conn = 1;
  // 2^40 does not fit in 32 bits, so these settings show what happens when a reply's values are
  // narrowed or multiplied into other units.
  huge.send_interval_ms = uint64_t{1} << 40;
  huge.resend_times = uint64_t{1} << 40;
  huge.report_interval_s = uint64_t{1} << 40;
  // Shared by the settings seed and the two-reply seed, so both frames of the latter carry the
  // same fields.
  const std::vector<uint8_t> body = test::EncodeCollectorReplyBody(plain);
  // An even first byte reads replies.
  Seed("datareport_reply_fuzz", "normal", Byte(0) + Of(test::NormalCollectorReply()));
  Seed("datareport_reply_fuzz", "settings", Byte(0) + Of(test::FrameCollectorReply(body)));
  Seed("datareport_reply_fuzz", "huge",
       Byte(0) + Of(test::FrameCollectorReply(test::EncodeCollectorReplyBody(huge))));
  // The five stray bytes come before the first frame, so the reader has to skip to it, and the
  // second frame follows directly without any gap.
  Seed("datareport_reply_fuzz", "two_and_noise",
       Byte(0) + "noise" + Of(test::FrameCollectorReply(body)) + Of(test::FrameCollectorReply(body, 200)));
  Seed("datareport_reply_fuzz", "length_1025",
       Byte(0) + Of(test::FrameCollectorReply(std::vector<uint8_t>(1025, 0x08), 1025)));
  // An odd first byte drives the ring: write 4000, read 100, write 300, read 4095.
  Seed("datareport_reply_fuzz", "ring",
       Byte(1) + Byte((4000 >> 8) << 1 | 1) + Byte(4000 & 0xFF) + Byte(0) + Byte(100) +
           Byte((300 >> 8) << 1 | 1) + Byte(300 & 0xFF) + Byte((4095 >> 8) << 1) + Byte(4095 & 0xFF));
}

// ---------------------------------------------------------------- zip

Bytes Zip(const std::string& password, const std::vector<std::pair<std::string, std::string>>& entries) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal. If no folder can be made, the result is empty and the caller's seed
  // consists of its selector byte alone.
  char folder[] = "/tmp/qumo-fuzz-seeds-XXXXXX";
  if (mkdtemp(folder) == nullptr) return {};
  const fs::path root(folder);
  const fs::path archive = root / "seed.zip";
  ZoCZipArchive zip;
  // An empty password selects the overload without one, so a plain archive is made by passing ""
  // and not by a separate function.
  const bool created = password.empty() ? zip.CreateZipFile2(archive.string())
                                        : zip.CreateZipFile2(archive.string(), password);
  int n = 0;
  for (const auto& [name, content] : entries) {
    // The content goes to disk under a neutral name, file0, file1 and so on, while the entry's own
    // name is used only inside the archive. That is what lets entries be called "../beside/kept"
    // or "dir/" without anything being written to such a path here.
    const fs::path file = root / ("file" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << content;
    if (created) zip.addFileToZip(file.string(), name);
  }
  // Must come before the read below: a zip archive has its directory at the end, so it is complete
  // only once it has been closed.
  zip.CloseZipFile2();
  std::ifstream in(archive, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return bytes;
}

void ZipSeeds() {
  // The sentence occurs twice, so deflate finds a long match and the compressed data holds a back
  // reference, not just literals.
  const std::string text = "a log line that deflates well, a log line that deflates well\n";
  Seed("zip_extract_fuzz", "plain", Byte(0) + Zip("", {{"log/a.xlog", text}, {"b.txt", "b"}}));
  Seed("zip_extract_fuzz", "enciphered", Byte(1) + Zip("secret", {{"a.xlog", text}}));
  // The names climb above the target folder with slashes, start at the root, climb with
  // backslashes, and end in a slash with no content, which marks a directory.
  Seed("zip_extract_fuzz", "escapes", Byte(2) + Zip("", {{"../beside/kept", "x"}, {"/tmp/abs", "y"},
                                                         {"a\\..\\..\\b", "z"}, {"dir/", ""}}));
}

// ---------------------------------------------------------------- quality report

Bytes BigEndian32(uint32_t value) { return BigEndian16(value >> 16) + BigEndian16(value & 0xFFFF); }

void QualityReportSeeds() {
  // The inner fields as the service writes them: three numbers, three
  // prefixed texts, a number and the prefixed body.
  Bytes plain = BigEndian32(11) + BigEndian32(22) + BigEndian32(33);
  // Each prefix counts its own four bytes: "one" is written with 7, the empty text with 4 and
  // "three" with 9. A prefix below 4 can therefore not come from this writer.
  for (const std::string text : {"one", "", "three"}) plain += BigEndian32(text.size() + 4) + text;
  plain += BigEndian32(44) + BigEndian32(10 + 4) + "reply body";
  const Bytes outer = "tx";
  // Odd: the target enciphers and wraps the plain text itself.
  Seed("sso_response_fuzz", "built", Byte(1) + Byte(static_cast<int>(outer.size())) + outer + plain);
  // Even: a whole packet as it comes off the wire.
  const uint8_t key[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                           0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  // Encryption makes the text longer, so the buffer has 17 bytes to spare. The plain text here is
  // 50 bytes (12 for the numbers, 20 for the texts, 18 for the last number and the body), which
  // gives 67.
  std::vector<uint8_t> cipher(plain.size() + 17);
  // Passed in as the room and read back as the length actually written. Everything below uses the
  // returned value, since the rest of the buffer is padding that does not belong to the packet.
  uint32_t cipher_length = static_cast<uint32_t>(cipher.size());
  zof_tea16_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()), key,
                    cipher.data(), &cipher_length);
  // The first number counts what comes after it and not itself: 10 for the second number, two
  // single bytes and the prefix of `outer`, then `outer`, the cipher text and 4 for the trailer.
  // The prefix of `outer` does count itself, so it is 2 + 4 = 6. Any field added to the packet has
  // to be added to the first number too.
  const Bytes packet = BigEndian32(10 + outer.size() + cipher_length + 4) + BigEndian32(2001) + Byte(5) + Byte(6) +
                       BigEndian32(outer.size() + 4) + outer +
                       Bytes(reinterpret_cast<const char*>(cipher.data()), cipher_length) + BigEndian32(0xDEADBEEF);
  Seed("sso_response_fuzz", "packet", Byte(0) + packet);
}

// ---------------------------------------------------------------- SOCKS5

Bytes Record(int kind, const Bytes& bytes) { return Byte(kind) + BigEndian16(bytes.size()) + bytes; }
// One record stands for one piece handed over by the stream, so joining two messages in a single
// Tcp() differs from sending them in two.
Bytes Tcp(const Bytes& bytes) { return Record(0, bytes); }
// A relayed datagram from 127.0.0.1:`port`: its sender, then the SOCKS5 header.
Bytes Relayed(uint16_t port, const Bytes& header_and_payload) {
  // The sender is written as four address bytes and a big-endian port before the payload. The
  // tests of the sender depend on the port, since the address is the same in every relayed record.
  return Record(1, Raw("\x7f\x00\x00\x01") + BigEndian16(port) + header_and_payload);
}

void Socks5Seeds() {
  // The length is given because this constructor would otherwise stop at the zero byte. In SOCKS5
  // the answer is the version, 5, and the chosen method: 0 is no authentication, 2 in the next
  // constant is user name and password.
  const Bytes none("\x05\x00", 2);
  const Bytes password("\x05\x02", 2);
  const Bytes auth_ok("\x01\x00", 2);
  // Version 5, status 0, a reserved byte, address type 1 (IPv4), four address bytes and the port:
  // 0x1F90 is 8080. The UDP seeds below use that port as the relay's.
  const Bytes v4_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
  const Bytes v6_reply = Raw("\x05\x00\x00\x04") + Bytes(15, '\0') + Byte(1) + Raw("\x1f\x90");
  // Address type 3 is a name with one length byte in front; 9 is the length of "localhost" and
  // must change with it.
  const Bytes name_reply = Raw("\x05\x00\x00\x03\x09") + "localhost" + Raw("\x1f\x90");
  Seed("socks5_reply_fuzz", "tcp_none", Byte(0) + Tcp(none) + Tcp(v4_reply));
  // The reply and the first stream bytes arrive in one piece, so a client that reads more than the
  // reply must keep the surplus for its caller.
  Seed("socks5_reply_fuzz", "tcp_data_behind_reply", Byte(0) + Tcp(none) + Tcp(v4_reply + "stream bytes"));
  Seed("socks5_reply_fuzz", "tcp_password", Byte(2) + Tcp(password) + Tcp(auth_ok) + Tcp(v6_reply));
  // The second byte is the status of the password exchange; any value but zero is a refusal, so no
  // connect reply follows.
  Seed("socks5_reply_fuzz", "tcp_auth_refused", Byte(2) + Tcp(password) + Tcp(Raw("\x01\x01")));
  Seed("socks5_reply_fuzz", "tcp_name", Byte(0) + Tcp(none) + Tcp(name_reply));
  Seed("socks5_reply_fuzz", "tcp_refused", Byte(0) + Tcp(none) + Tcp(Raw("\x05\x05\x00\x01\0\0\0\0\0\0")));
  // A UDP header in SOCKS5 starts with two reserved bytes and the fragment number, then the
  // address type, address and port. Unlike the connect reply, it has no version byte.
  const Bytes v4_header("\x00\x00\x00\x01\xc6\x33\x64\x01\x00\x09", 10);
  const Bytes v6_header = Raw("\x00\x00\x00\x04") + Bytes(15, '\0') + Byte(1) + Raw("\x00\x09");
  // The first two datagrams come from port 8080, the one in the relay's reply, with an IPv4 and an
  // IPv6 header. The third has the same valid header but comes from port 9999, so only its sender
  // sets it apart.
  Seed("socks5_reply_fuzz", "udp_v4", Byte(1) + Tcp(none) + Tcp(v4_reply) + Relayed(8080, v4_header + "datagram") +
                                          Relayed(8080, v6_header + "datagram") + Relayed(9999, v4_header + "other"));
  // The last datagram ends right after the address type, so its header promises an IPv4 address
  // that is not there.
  Seed("socks5_reply_fuzz", "udp_name", Byte(3) + Tcp(password) + Tcp(auth_ok) + Tcp(name_reply) +
                                            Relayed(8080, v4_header + "x") + Relayed(8080, Raw("\0\0\0\x01")));
}

// ---------------------------------------------------------------- signaling

Bytes Frame(const ACCHead& head, const Bytes& body) {
  // The head and the body are encoded by the service side's mirror codec and joined by the
  // client's own frame writer, so a seed matches both as long as the two agree.
  const std::string h = test::MirrorEncodeHead(head);
  ZoCopyOnWriteBuffer frame;
  WriteSignalFrame(reinterpret_cast<const uint8_t*>(h.data()), h.size(),
                   reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame);
  return Of(frame);
}

// These three numbers are shared by replies, pushes and the token record, so that messages put
// together in one seed belong to the same application, user and room.
constexpr uint32_t kAppId = 1400000123;
constexpr uint64_t kTinyId = 77;
constexpr uint32_t kRoomNum = 5005;

// The command is written into the head and the body alike, and `fill` runs last, so a caller can
// add a message or override what was set here.
Bytes Reply(uint32_t seq, uint32_t cmd, const std::function<void(ACC_C2S_Rsp&)>& fill = {}) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  head.rsp_head.uint32_seq = seq;
  head.rsp_head.uint32_cmd = cmd;
  head.rsp_head.uint64_tinyid = kTinyId;
  ACC_C2S_Rsp body;
  body.command = cmd;
  body.uint32_sdkappid = kAppId;
  if (fill) fill(body);
  return Frame(head, test::MirrorEncodeReply(body));
}

// Kept apart from Push because the decoder target takes a bare body, while the protocol process
// takes a whole frame with its head.
Bytes PushBody(uint32_t cmd, const std::function<void(ACC_S2C_Req&)>& fill) {
  ACC_S2C_Req body;
  body.command = cmd;
  body.uint32_sdkappid = kAppId;
  if (fill) fill(body);
  return test::MirrorEncodePush(body);
}

Bytes Push(uint32_t seq, uint32_t cmd, const std::function<void(ACC_S2C_Req&)>& fill = {}) {
  ACCHead head;
  head.uint32_type = ACCHead::kTypePush;
  // Filled by position, so the order of the fields in the push head decides what each number
  // means; a field added in the middle would shift those behind it.
  head.push_head = {seq, cmd, kTinyId, 1234, kRoomNum, 9};
  return Frame(head, PushBody(cmd, fill));
}

Bytes InfoFrame(uint32_t seq, uint32_t cmd, const Bytes& body, int32_t result = 0) {
  InfoServerHead head;
  head.uint32_seq = seq;
  head.uint32_sub_cmd = cmd;
  head.uint64_tinyid = kTinyId;
  head.int32_result = result;
  // The text follows from the result: empty on 0, a reason on anything else. A refusal is thus
  // made by passing a result, with an empty body if the service would send none.
  head.bytes_msg = result == 0 ? "" : "refused";
  const std::string h = test::MirrorEncodeInfoHead(head);
  ZoCopyOnWriteBuffer frame;
  WriteSignalFrame(reinterpret_cast<const uint8_t*>(h.data()), h.size(),
                   reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame);
  return Of(frame);
}

AccIpRsp AccessList() {
  AccIpRsp reply;
  reply.bytes_sig = "access-signature";
  Wn_Server v4;
  // The loopback address with its bytes in network order in memory: on a little-endian machine
  // this number is stored as 7F 00 00 01.
  v4.ip = 0x0100007F;
  v4.port = 8000;
  Wn_Server v6;
  v6.ipv6 = Bytes(15, '\0') + Byte(1);
  v6.family = Wn_Server::kFamilyIPv6;
  v6.port = 8001;
  reply.rpt_servers = {v4, v6};
  reply.uint32_groupid = 42;
  // 32 characters while the length below says 16, as the key is written here in hexadecimal with
  // two characters a byte. The token record further down holds 16 raw bytes with the same length.
  reply.bytes_key = "00112233445566778899aabbccddeeff";
  reply.uint32_key_len = 16;
  reply.bytes_token = "token";
  reply.uint32_token_valid = 3600;
  return reply;
}

// Protocol-process records: a flag byte (bit 0 from an information server,
// the rest tenths of a second), the length and the frame.
Bytes Acc(const Bytes& frame, int tenths = 1) { return Byte(tenths << 1) + BigEndian16(frame.size()) + frame; }
// Flag 1 sets bit 0 and leaves the time at zero, so these frames come from an information server
// and the clock does not move.
Bytes Info(const Bytes& frame) { return Byte(1) + BigEndian16(frame.size()) + frame; }

void SignalingSeeds() {
  // Used twice: through Reply() for a whole frame, and directly on a body for the decoder target,
  // so both seeds describe the same entry into the room.
  const auto enter = [](ACC_C2S_Rsp& r) {
    r.msg_enter_room.uint32_roomnum = kRoomNum;
    r.msg_enter_room.uint32_locationid = 9;
  };
  const Bytes entered = Reply(1, 0x2002, enter);
  const Bytes qos = Push(500, 0x2100, [](ACC_S2C_Req& p) { p.msg_qos_push.msg_audio_qos.uint32_bitrate = 777; });
  // A push cut into three parts of one split push.
  std::vector<Bytes> parts;
  // Rounded up so that three slices always cover the frame: 100 bytes give a step of 34 and slices
  // of 34, 34 and 32. Rounding down would give 33 and lose the last byte.
  const size_t step = (qos.size() + 2) / 3;
  for (uint32_t index = 0; index < 3; ++index) {
    const Bytes slice = qos.substr(index * step, step);
    // The three parts share the first number, 8, and give the count, 3, and their own index. Each
    // slice is cut from the complete inner frame, head included, and travels in a push with its
    // own sequence number, so the rejoined bytes form a frame again.
    parts.push_back(Push(10 + index, 0x2300, [&](ACC_S2C_Req& p) { p.msg_sub_packet_push = {8, 3, index, slice}; }));
  }
  const Bytes kick = Push(600, 0x210A, [](ACC_S2C_Req& p) { p.msg_kick_out_push.str_reason = "bye"; });
  const Bytes heartbeat = Reply(2, 0x2004);
  const Bytes seat = Reply(3, 0x2006);
  const Bytes config = InfoFrame(4, kCmdQueryConfigRsp, test::MirrorEncodeQueryConfigRsp(QueryConfigRsp{}));
  const Bytes access = InfoFrame(5, kCmdAccIpRsp, test::MirrorEncodeAccIpRsp(AccessList()));

  Seed("protocol_process_fuzz", "enter_and_pushes", Acc(entered) + Acc(qos) + Acc(kick));
  // The parts arrive as 2, 0, 0, 1: out of order, and with one repeated. A receiver that merely
  // counts arrivals would think the push complete at the third.
  Seed("protocol_process_fuzz", "split_push", Acc(entered) + Acc(parts[2]) + Acc(parts[0]) + Acc(parts[0]) + Acc(parts[1]));
  // 127 is the largest time that fits, since it is shifted left by one into a single byte: 12.7
  // seconds each, 25.4 in all, before the last part comes.
  Seed("protocol_process_fuzz", "split_push_expires", Acc(entered) + Acc(parts[0], 127) + Acc(parts[1], 127) + Acc(parts[2]));
  Seed("protocol_process_fuzz", "replies", Acc(entered) + Acc(heartbeat) + Acc(seat));
  const auto status = [](ACC_C2S_Rsp& r) {
    r.msg_status_report.set_timestamp(1700000000);
    r.msg_status_report.set_reportInterval(5000);
    r.msg_status_report.set_blockInterval(2000);
  };
  Seed("protocol_process_fuzz", "status_report_reply", Acc(entered) + Acc(Reply(6, 0x2012, status)));
  Seed("protocol_process_fuzz", "info_server", Info(config) + Info(access) +
                                                   Info(InfoFrame(5, kCmdAccIpRsp, "", -100533)));

  // The decoders one by one (the first byte picks the reader).
  Seed("info_server_decode_fuzz", "head", Byte(0) + test::MirrorEncodeInfoHead(InfoServerHead{5, kCmdAccIpRsp, "t", 77, -3, "m", "", 30}));
  // The encoder writes into fixed room and counts in `position`. The text is cut to that count
  // afterwards; otherwise the zeros behind the message would be read as further fields.
  Bytes server(256, '\0');
  PbBuffer out{reinterpret_cast<uint8_t*>(server.data()), static_cast<uint32_t>(server.size()), 0};
  Wn_ServerCodec::Encode(AccessList().rpt_servers[1], &out);
  server.resize(out.position);
  Seed("info_server_decode_fuzz", "server", Byte(1) + server);
  // 0x12 is the protobuf tag for field 2 with a length in front (2 * 8 + 2). The length is written
  // as one byte, which is a complete varint only below 128, so a larger server entry would need a
  // second byte.
  Seed("info_server_decode_fuzz", "server_list", Byte(2) + Byte(0x12) + Byte(static_cast<int>(server.size())) + server);
  Seed("info_server_decode_fuzz", "access_list", Byte(3) + test::MirrorEncodeAccIpRsp(AccessList()));
  Seed("info_server_decode_fuzz", "config", Byte(4) + test::MirrorEncodeQueryConfigRsp(QueryConfigRsp{}));
  TokenRecord token;
  token.uint32_sdkappid = kAppId;
  token.str_identifier = "user-1";
  token.uint32_key_len = 16;
  token.uint64_tinyid = kTinyId;
  token.uint64_expire_time = 1800000000;
  token.bytes_key = Bytes(16, 'k');
  token.bytes_token = "token";
  token.rpt_servers = AccessList().rpt_servers;
  // Larger than the 256 bytes above because the record repeats the whole server list besides its
  // own fields.
  Bytes record(1024, '\0');
  PbBuffer record_out{reinterpret_cast<uint8_t*>(record.data()), static_cast<uint32_t>(record.size()), 0};
  TokenRecord::Encode(token, &record_out);
  record.resize(record_out.position);
  Seed("info_server_decode_fuzz", "token_record", Byte(10) + record);

  // Access heads and bodies for the client's decoders: the selector picks
  // the reply code of the same index (see signaling_decode_fuzz.cpp).
  ACCHead head;
  head.uint32_type = ACCHead::kTypeReply;
  head.rsp_head = {1, 0x2002, kTinyId, 0, "", 0x0100007F, 4000};
  ACC_C2S_Rsp enter_body;
  enter_body.command = 0x2002;
  enter(enter_body);
  Seed("signaling_decode_fuzz", "enter_reply", Byte(0) + test::MirrorEncodeReply(enter_body));
  Seed("signaling_decode_fuzz", "head", Byte(0) + test::MirrorEncodeHead(head));
  Seed("signaling_decode_fuzz", "qos_push", Byte(0) + PushBody(0x2100, [](ACC_S2C_Req& p) {
         p.msg_qos_push.msg_audio_qos.uint32_bitrate = 777;
       }));
  ACC_C2S_Rsp status_body;
  status_body.command = 0x2012;
  status(status_body);
  // Index 22 of the reply codes is the status report's.
  Seed("signaling_decode_fuzz", "status_report_reply", Byte(22) + test::MirrorEncodeReply(status_body));
  Seed("signaling_decode_fuzz", "kick_push", Byte(5) + PushBody(0x210A, [](ACC_S2C_Req& p) {
         p.msg_kick_out_push.str_reason = "bye";
       }));

  // Datagrams: a plain signaling frame and the same frame enciphered.
  Seed("udp_packet_fuzz", "frame", entered);
  // A copy, because the cipher rewrites the buffer it is given, and the plain frame is needed
  // unchanged for the other seeds.
  ZoCopyOnWriteBuffer sealed(reinterpret_cast<const uint8_t*>(entered.data()), entered.size());
  const uint8_t key_bytes[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Only a successful call leaves an enciphered datagram in the buffer, so on failure no seed is
  // written under that name.
  if (QumoDatagramCipher::Encrypt(&sealed, ZoCopyOnWriteBuffer(key_bytes, sizeof(key_bytes)), 16)) {
    Seed("udp_packet_fuzz", "sealed", Of(sealed));
  }
  Seed("udp_packet_fuzz", "push", qos);
}


// ---------------------------------------------------------------- audio jitter buffer

// Opus frames of a tone, packed with the packet header, and the 4+1 FEC
// packets they complete; or, without the header, the bare Opus frames.
class JitterBufferStream : public audio::AudioFECEncoderCallback {
 public:
  // Prepares 40 frames of 20 ms: rate / 50 is 960 samples at 48 kHz and 320 at 16 kHz. In these
  // 0.8 seconds a tone of 440 Hz makes exactly 352 turns, so going from frame 39 back to frame 0
  // causes no jump. Must succeed before Next() is called; callers leave out their seeds when it
  // returns false.
  bool Open(int32_t rate, int32_t channels) {
    audio::AudioEncParams params;
    params.sample_rate = rate;
    params.channels = channels;
    params.bitrate = 32000;
    params.frame_len = 20;
    if (encoder_.Open(params) != 0) return false;
    packager_.SetParams(kAudioCodecOpus, rate, channels, 16, 20);
    signal_ = test::SineS16(rate, channels, 440.0, 8000, rate / 50 * 40);
    samples_ = rate / 50;
    channels_ = channels;
    return true;
  }
  // The FEC encoder is handed the stream itself as its callback, so the stream must be owned by a
  // shared pointer. Streams created on the stack skip this call and add no FEC packets.
  static void UseFec(const std::shared_ptr<JitterBufferStream>& self) {
    self->fec_.SetCallback(self);
    self->fec_.SetRatio(4, 1);
  }
  // Appends frame `i` (kind, bytes) and any FEC packets it completed.
  void Next(int i, bool header, Bytes* out, int kind = 0) {
    AudioFrame in;
    // Points into the prepared tone at frame i modulo 40, so any number of frames can be asked
    // for. The size is in bytes, two for each sample: 960 * 2 * 2 = 3840 for stereo at 48 kHz.
    in.SetBuffer(reinterpret_cast<uint8_t*>(signal_.data() + (i % 40) * samples_ * channels_),
                 samples_ * channels_ * 2, false);
    in.samples_per_channel = samples_;
    in.seq_number = static_cast<uint16_t>(i);
    AudioFrame encoded;
    if (encoder_.EncodeOneFrame(in, encoded) != 0) return;
    if (!header) {
      // Bare frames leave here, before the packager and the FEC encoder, both of which work on
      // frames with a header.
      Append(out, kind, encoded.buffer, encoded.data_size);
      return;
    }
    AudioFrame packed;
    if (packager_.PackEncodedFrame(encoded, packed) != 0) return;
    Append(out, kind, packed.buffer, packed.data_size);
    // Set just for the call below, because OnFECPacket has no parameter for the output. The data
    // packet is already appended at this point, so a FEC packet always stands behind the last
    // frame it covers.
    fec_out_ = out;
    fec_.EncodeOneFrame(packed);
    fec_out_ = nullptr;
  }
  // Called from within fec_.EncodeOneFrame. With no output set the packet is dropped, and its
  // record gets kind 1 whatever kind the data frame had.
  void OnFECPacket(AudioFrame& frame) override {
    AudioFrame packed;
    if (fec_out_ != nullptr && packager_.PackFECFrame(frame, packed) == 0) {
      Append(fec_out_, 1, packed.buffer, packed.data_size);
    }
  }
  // A record is the kind, the size with its low byte first, and the bytes: a size of 300 is
  // written as 2C 01. This is the reverse of the order BigEndian16 gives the other targets, and
  // sizes must stay below 65536.
  static void Append(Bytes* out, int kind, const uint8_t* bytes, int32_t n) {
    *out += Byte(kind) + Byte(n & 0xFF) + Byte(n >> 8);
    out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  }

 private:
  audio::OpusEncoderSW encoder_;
  audio::AudioUlvoPackager packager_;
  audio::AudioFECEncoder fec_;
  std::vector<int16_t> signal_;
  int32_t samples_ = 960;
  int32_t channels_ = 2;
  // Borrowed from the caller of Next() and null outside it.
  Bytes* fec_out_ = nullptr;
};

// Seed, network model, pull pattern and stream bytes.
Bytes JitterBufferHead(uint8_t seed, uint8_t model, uint8_t pulls, uint8_t stream) {
  // Seven zero bytes and four chosen ones, so the stream records start at offset 11. A field added
  // to the target's head has to be added here, or every record is read out of step.
  return Bytes(7, '\0') + Byte(seed) + Byte(model) + Byte(pulls) + Byte(stream);
}

void JitterBufferSeeds() {
  const std::string target = "audio_jitter_buffer_fuzz";
  {
    auto tx = std::make_shared<JitterBufferStream>();
    if (tx->Open(48000, 2)) {
      JitterBufferStream::UseFec(tx);
      Bytes body;
      // 24 frames are 480 ms of sound and fill six groups of four. The seeds below share this body
      // and differ only in their heads.
      for (int i = 0; i < 24; ++i) tx->Next(i, true, &body);
      Seed(target, "opus_fec_clean", JitterBufferHead(1, 0x00, 0x2A, 0) + body);
      Seed(target, "opus_fec_lossy_jittery", JitterBufferHead(2, 0x06, 0x00, 0) + body);
      Seed(target, "opus_fec_bursty_duplicated", JitterBufferHead(3, 0x31, 0x15, 0) + body);
      Seed(target, "opus_fec_reordered_drifting", JitterBufferHead(4, 0xC1, 0x09, 0) + body);
      // The same stream into the live buffer.
      Seed(target, "live_opus_fec_lossy", JitterBufferHead(8, 0x06, 0x2A, 0x80) + body);
      Seed(target, "live_opus_fec_reordered", JitterBufferHead(9, 0xC1, 0x15, 0x80) + body);
    }
  }
  {
    JitterBufferStream tx;
    if (tx.Open(48000, 2)) {
      Bytes body;
      // Frame 8 keeps its Opus bytes and only its kind differs; seven more frames follow, so the
      // buffer has to deal with data after the end.
      for (int i = 0; i < 16; ++i) tx.Next(i, true, &body, i == 8 ? 3 : 0);  // end-of-stream at 8
      Seed(target, "opus_end_of_stream", JitterBufferHead(5, 0x01, 0x2A, 0) + body);
    }
  }
  {
    JitterBufferStream tx;
    if (tx.Open(16000, 1)) {
      Bytes body;
      for (int i = 0; i < 16; ++i) tx.Next(i, false, &body);
      // Header-less, 16 kHz (rate index 1), mono.
      Seed(target, "opus_headerless_16k_mono", JitterBufferHead(6, 0x05, 0x2A, 0x13) + body);
    }
  }
  {
    // Twenty AAC frames of 1024 samples each, more than the 16 packets taken below.
    const auto signal = test::SineS16(44100, 2, 440.0, 8000, 1024 * 20);
    const auto aac = audio::testing_aac::EncodeAacPackets(44100, 2, signal);
    uint8_t asc[2];
    audio::BuildAudioSpecificConfig(44100, 2, asc);
    Bytes body;
    // Without a header in the packets the decoder learns the rate and the channels only from these
    // two bytes, so they must precede the first packet.
    JitterBufferStream::Append(&body, 8, asc, 2);  // the configuration first
    for (size_t i = 0; i < aac.size() && i < 16; ++i) {
      JitterBufferStream::Append(&body, 0, aac[i].data(), static_cast<int32_t>(aac[i].size()));
    }
    // Header-less AAC at 44.1 kHz (rate index 4), stereo.
    Seed(target, "aac_headerless_44k1", JitterBufferHead(7, 0x00, 0x2A, 0x69) + body);
    // The last byte is 0x69 with the top bit added, the same bit that sends the Opus seeds to the
    // live buffer.
    Seed(target, "live_aac_headerless_44k1", JitterBufferHead(10, 0x00, 0x2A, 0xE9) + body);
  }
}

// ---------------------------------------------------------------- audio decoders

void AudioDecodeSeeds() {
  // Silent frames of five channels, then four, each in an in-band header
  // that changes the channel count, into the hardware AAC decoder configured
  // for five (the input that crashed its resampler).
  uint8_t asc[2];
  // The configuration says five channels for the whole run, while the packets below state their
  // own count, so the second group contradicts it and the third returns to it.
  audio::BuildAudioSpecificConfig(44100, 5, asc);
  Bytes input = Byte(1) + Bytes(reinterpret_cast<const char*>(asc), 2);
  for (int32_t channels : {5, 4, 5}) {
    const auto frames =
        audio::testing_aac::EncodeAacPackets(44100, channels, std::vector<int16_t>(1024 * 3 * channels, 0));
    for (const auto& raw : frames) {
      const std::vector<uint8_t> packet = audio::testing_aac::InAdts(raw, 4, channels);
      // The length takes one byte in this format, so a larger packet cannot be written and is left
      // out. Frames of silence are small.
      if (packet.size() <= 255) input += Byte(static_cast<int>(packet.size())) + Of(packet);
    }
  }
  Seed("audio_decode_fuzz", "crash-aac-channel-count-change", input);
}

// ---------------------------------------------------------------- network services

Bytes SpeedTestList(const std::vector<std::pair<std::string, uint16_t>>& points) {
  JsonValue head(JsonValue::Members{});
  head["Cmd"] = JsonValue(static_cast<int32_t>(QumoSpeedTestImpl::kCmdResponse));
  head["SeqNo"] = JsonValue(1);
  head["ActionStatus"] = JsonValue("OK");
  head["ErrorInfo"] = JsonValue("");
  head["ErrorCode"] = JsonValue(0);
  JsonValue list(JsonValue::Elements{});
  for (size_t i = 0; i < points.size(); ++i) {
    JsonValue entry(JsonValue::Members{});
    entry["SpeedTestKey"] = JsonValue("key" + std::to_string(i + 1));
    // Taken over as it is, so a text that is no address reaches the parser. The keys count from 1,
    // which ties "key1" to the first entry.
    entry["Ip"] = JsonValue(points[i].first);
    entry["Port"] = JsonValue(static_cast<int32_t>(points[i].second));
    entry["Type"] = JsonValue(1);
    list.Append(std::move(entry));
  }
  JsonValue body(JsonValue::Members{});
  // Needs 57 bits and is odd, so a reader that passes numbers through a double, exact only up to
  // 2^53, would change it.
  body["TinyId"] = JsonValue(uint64_t{81985529216486895});
  body["PacketNum"] = JsonValue(10);
  body["Interval"] = JsonValue(5);
  body["Timeout"] = JsonValue(400);
  body["PacketLen"] = JsonValue(120);
  body["AccessList"] = std::move(list);
  JsonValue root(JsonValue::Members{});
  root["RspHead"] = std::move(head);
  root["RspBody"] = std::move(body);
  return root.ToString();
}

void NetServiceSeeds() {
  const std::string target = "net_service_reply_fuzz";
  using AccessPoint = test::FakeSpeedTestAccessPoint;
  Seed(target, "probe", Byte(0) + Of(QumoSpeedTestImpl::BuildProbe(3, 77, "key1", 1, 10, 120)));
  Seed(target, "ack", Byte(0) + AccessPoint::Reply(QumoSpeedTestImpl::kCmdAck, 3, "key1", 1, 10, 0));
  Seed(target, "down", Byte(0) + AccessPoint::Reply(QumoSpeedTestImpl::kCmdDown, 4, "key1", 1, 10, 250));
  Seed(target, "summary", Byte(0) + AccessPoint::Reply(QumoSpeedTestImpl::kCmdSummary, 5, "key2", 2, 9, 0));
  // One IPv4 entry, one IPv6 entry and one whose address cannot be parsed, so a reader has to cope
  // with a bad entry among good ones.
  Seed(target, "list", Byte(1) + SpeedTestList({{"127.0.0.1", 9000}, {"::1", 9001}, {"not-an-address", 1}}));
  Seed(target, "list_empty", Byte(1) + SpeedTestList({}));
  Seed(target, "mix_code", Byte(2) + R"({"code":0,"message":"success","requestId":"r1"})");
  Seed(target, "mix_error_code", Byte(2) + R"({"ErrorCode":-1005,"ErrorInfo":"no such room"})");
  Seed(target, "log_sign", Byte(3) + R"({"retcode":0,"errmsg":"ok","logkey":"k1","sign":"s1","bucket":"b","path":"/p"})");
  Seed(target, "log_upload",
       Byte(4) + R"({"code":0,"message":"ok","request_id":"r","data":{"source_url":"https://logs.invalid/f.zip"}})");
  Seed(target, "log_report", Byte(5) + R"({"retcode":0,"errmsg":"ok"})");
  std::vector<uint8_t> echo;
  PingToolImpl::BuildEcho(1025, 3, 1000123, 56, &echo);
  // The builder makes an echo request; ICMP marks the reply with type 0 in the first byte.
  echo[0] = 0;  // answered
  Seed(target, "echo_reply_datagram", Byte(6) + Of(echo));
  // 0x45 is IP version 4 with a header of five 32-bit words, that is 20 bytes: this byte and 19
  // zeros. A raw socket delivers the header in front of the ICMP message, a datagram socket does
  // not.
  Bytes ip_header = Byte(0x45) + Bytes(19, '\0');
  Seed(target, "echo_reply_raw", Byte(7) + ip_header + Of(echo));
}

// ---------------------------------------------------------------- machine texts

void SystemTextSeeds() {
  const std::string target = "system_text_fuzz";
  Seed(target, "proc_stat", Byte(0) + "cpu  4705 356 584 3699176 23 23 0 0 0 0\ncpu0 1393 280 290 925076 6 6 0 0 0 0\n");
  // The process name holds a blank and brackets of its own, so the fields can only be counted from
  // the last closing bracket, not from the first one or by splitting at blanks.
  Seed(target, "process_stat",
       Byte(1) + "4242 (qumo (test) app) S 1 4242 4242 0 -1 4194560 1000 0 0 0 1500 250 0 0 20 0 9 0 "
                 "100 1000000 500 18446744073709551615\n");
  Seed(target, "process_status", Byte(2) + "Name:\tqumo\nVmPeak:\t  20000 kB\nVmRSS:\t   12345 kB\nThreads:\t9\n");
  Seed(target, "os_release", Byte(3) + "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n");
  Seed(target, "kernel_release", Byte(4) + "6.1.0-18-amd64");
  Seed(target, "dmi_model", Byte(5) + "  Standard PC (Q35 + ICH9, 2009)  \n");
  // The kernel prints these addresses as hexadecimal numbers of a little-endian machine, so the
  // bytes read from back to front. The first route is the default one, with destination and mask
  // zero; the second has no gateway.
  Seed(target, "route",
       Byte(6) + "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                 "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  Seed(target, "ipv6_route",
       Byte(7) + "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                 "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
                 "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
                 "00000000000000000000000000000000 00000000 00000002 00000000 00000001       lo\n");
}

// ---------------------------------------------------------------- files the engine reads back

Bytes FileBytes(const std::string& path) {
  // A file that cannot be opened gives an empty string, so callers that cut pieces out of the
  // result check its size first.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void FileSeeds() {
  // The engine's own writers put their files in a scratch home.
  char folder[] = "/tmp/qumo-fuzz-seeds-XXXXXX";
  if (mkdtemp(folder) == nullptr) return;
  const std::string home = folder;
  // Set before the first use of the platform's folders, so that the engine's writers put their
  // files into the scratch home and not into the user's own. The values stay in force for the rest
  // of the process.
  setenv("HOME", folder, 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  fs::create_directories(platform::CachesDir());

  std::vector<int16_t> tone(480);
  // A sawtooth of 48 samples, 1 kHz at 48 kHz, from -14000 to 47 * 600 - 14000 = 14200, which
  // stays inside 16 bits.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 48) * 600 - 14000);
  DebugDump_WriteWav(tone.data(), tone.size(), "mono.wav");
  DebugDump_WriteWavHeader(1, 48000, "mono.wav");
  // Closed before the file is read back, so that what was written has reached the disk.
  DebugDump_CloseByName("mono.wav");
  const Bytes mono = FileBytes(platform::CachesDir() + "/mono.wav");
  Seed("wav_reader_fuzz", "mono_48k", mono);
  DebugDump_WriteWav(tone.data(), tone.size(), "stereo.wav");
  DebugDump_WriteWavHeader(2, 16000, "stereo.wav");
  DebugDump_CloseByName("stereo.wav");
  const Bytes stereo = FileBytes(platform::CachesDir() + "/stereo.wav");
  // A plain WAV header has 12 bytes of RIFF and 24 of format, so the data chunk starts at 36. The
  // check also keeps substr from throwing when the file could not be written.
  if (stereo.size() > 36) {
    // A LIST chunk in front of the data chunk, as other writers put one.
    Seed("wav_reader_fuzz", "stereo_16k_list", stereo.substr(0, 36) + "LIST" + Byte(4) + Bytes(3, '\0') + "INFO" +
                                                    stereo.substr(36));
  }

  const std::vector<std::string> lines = {"[I][2026-12-13 +0.0 18:00:00.000][1, 2][main] first line\n",
                                          "[E][2026-12-13 +0.0 18:00:00.001][1, 2][main] second line\n"};
  Seed("log_appender_fuzz", "left_plain", Byte(0) + OpenBlock(false, lines));
  Seed("log_appender_fuzz", "left_deflate", Byte(1) + OpenBlock(true, lines));
  // 3 sets both bits: a compressing run, and a file that ends with the seed instead of being
  // padded to the full window.
  Seed("log_appender_fuzz", "left_deflate_cut_short", Byte(3) + OpenBlock(true, lines));

  // The data-report channel's own records, as it leaves them for the next run.
  const std::string cache = home + "/datareport.mmap";
  {
    DataReportTCPChannelImpl::Dependencies none;
    // No address is ever found, so the channel has nowhere to send its packets and they remain in
    // the cache file.
    none.resolve_addresses = [] { return std::vector<std::string>(); };
    auto channel = DataReportTCPChannelImpl::Create(std::move(none));
    // Must precede the packets, or they would not be recorded in this file.
    channel->SetFileCache(cache.c_str());
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> frame = test::MakeDataReportFrame(1000 + i, "t" + std::to_string(i), 16 * i);
      std::unique_ptr<uint8_t[]> owned(new uint8_t[frame.size()]);
      std::copy(frame.begin(), frame.end(), owned.get());
      // The channel takes over the copy, so each round needs an allocation of its own. The payload
      // sizes are 0, 16 and 32, which puts an empty one among the records.
      channel->SendPacket(std::move(owned), static_cast<uint32_t>(frame.size()), true);
    }
    // Ends the channel before the file is read below, so that nothing changes it in the meantime.
    channel->Shutdown();
  }
  const Bytes records = FileBytes(cache);
  Seed("report_cache_file_fuzz", "three_records", records);
  // The last record half rewritten, as a crash may leave it.
  Bytes torn = records;
  // Overwrites the stretch from one third to one half of the file: with 600 bytes, 200 to 299. The
  // size stays the same, so only the contents show the damage.
  for (size_t i = records.size() / 3; i < records.size() / 2; ++i) torn[i] = static_cast<char>(0xA5);
  Seed("report_cache_file_fuzz", "torn_record", torn);
  // The ring wrapped round the end of the file, a record split there; and a
  // file of the layout before the ring (records from the start, zeros after).
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(test::MakeDataReportFrame(2000 + i, "w" + std::to_string(i), 40));
  const std::vector<uint8_t> ring_records = test::DataReportCacheRecords(frames);
  const size_t ring_size = 512;
  // The records start 40 bytes before the end of the ring's data area. The first carries a payload
  // of 40 plus its framing, so it cannot fit there and continues at the front.
  Seed("report_cache_file_fuzz", "ring_wrapped",
       Of(test::DataReportRingFile(ring_size, ring_size - test::kDataReportCacheHeaderBytes - 40, ring_records)));
  std::vector<uint8_t> legacy = ring_records;
  legacy.resize(1024, 0);
  Seed("report_cache_file_fuzz", "before_the_ring", Of(legacy));

  std::error_code ignored;
  fs::remove_all(home, ignored);
}

// ---------------------------------------------------------------- loss tracking

// One operation of arq_loss_fuzz.cpp: the operation byte and a big-endian value.
Bytes ArqOp(int op, uint32_t value) { return Byte(op) + BigEndian32(value); }

// Operation 0 gives a step from the previous packet number, modulo 2^32, not the number itself. In
// the first seed 1 and then 4 give packets 1 and 5, and 0xFFFFFFFE, which is -2, goes back to 3.
// In the second, -16 from the start and then +30 crosses zero and ends at 14.
void ArqSeeds() {
  const std::string target = "arq_loss_fuzz";
  // Packets 1 and 5 leave 2-4 missing; requests go out, 3 arrives, 4 is
  // reported resent, the frame from 5 is played.
  Seed(target, "gap_requests_and_clear",
       ArqOp(0, 1) + ArqOp(0, 4) + ArqOp(4, 20) + ArqOp(4, 20) + ArqOp(0, 0xFFFFFFFE) + ArqOp(1, 1) +
           ArqOp(4, 40) + ArqOp(4, 40) + ArqOp(2, 0) + ArqOp(4, 20));
  // A high round-trip time, a jump past the gap limit and the number space wrapping.
  Seed(target, "high_rtt_jump_and_wrap",
       ArqOp(3, 400) + ArqOp(0, 0xFFFFFFF0) + ArqOp(0, 30) + ArqOp(4, 255) + ArqOp(0, 5000) + ArqOp(4, 255) +
           ArqOp(4, 255) + ArqOp(0, 0x80000000) + ArqOp(4, 10));
}

}  // namespace

// ---------------------------------------------------------------- video

namespace {

// Collects a copy of every unit the encoder delivers without error. The lock allows for delivery
// from another thread; the reader goes without it, which holds only because the encoder is gone by
// then.
class EncodedUnits : public ZoIVideoEncoderDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (errorCode == 0 && packet) units.push_back(Of(packet->nalData));
  }
  std::mutex mutex;
  std::vector<Bytes> units;
};

// Bars that move with the frame number, so that predicted frames carry data.
std::shared_ptr<platform::SampleBuffer> Bars(int width, int height, int n) {
  auto image = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange);
  image->Lock(0);
  for (size_t plane = 0; plane < image->PlaneCount(); ++plane) {
    uint8_t* base = image->BaseAddressOfPlane(plane);
    for (int row = 0; row < image->HeightOfPlane(plane); ++row) {
      for (size_t col = 0; col < image->BytesPerRowOfPlane(plane); ++col) {
        // Eight shades in bars eight bytes wide, from 16 to 16 + 7 * 28 = 212, shifted by three
        // bytes a frame: in frame 1, column 5 gives (5 + 3) / 8 = 1 and so 44. Rows are reached
        // through the plane's stride, which may exceed the width.
        base[row * image->BytesPerRowOfPlane(plane) + col] = static_cast<uint8_t>(16 + ((col + 3 * n) / 8 % 8) * 28);
      }
    }
  }
  image->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
}

// Access units of the project's own x264, one profile each, and the
// hand-made units of the parser's tests.
void VideoSeeds() {
  for (int32_t profile : {1, 2, 3}) {
    auto sink = std::make_shared<EncodedUnits>();
    {
      // The encoder lives in this inner block, so it is finished and destroyed before the
      // collected units are read.
      auto encoder = ZoCVideoEncoder::encoder(1);
      encoder->setDelegate(sink);
      // Low enough that the QP lands mid-range.
      encoder->setBitrate(24);
      ZoSVideoEncoderParam param;
      param.width = 176;
      param.height = 96;
      param.fps = 15;
      param.gop = 1;
      param.profile = profile;
      param.rateControl = 1;
      param.realTime = true;
      param.annexB = true;
      param.streamType = 2;
      // A profile that does not start is skipped and leaves no seeds; the others still run.
      if (encoder->startWith(&param) != 0) continue;
      for (int i = 0; i < 4; ++i) encoder->pushSampleBuffer(Bars(176, 96, i), 1000 + i * 66);
      // Lets the encoder deliver what it still holds, so the units of the last frames are not
      // lost.
      encoder->finishPushSampleBuffer();
    }
    Bytes all;
    for (size_t i = 0; i < sink->units.size(); ++i) {
      const std::string name = "x264_profile" + std::to_string(profile) + "_" + std::to_string(i);
      Seed("h264_param_parser_fuzz", name, sink->units[i]);
      Seed("nal_unit_fuzz", name, Byte(static_cast<int>(i == 0 ? 0 : 2)) + sink->units[i]);
      // FF FE separates the units and is put only between them, never first or last. It is not a
      // start code, so the target can cut the stream back into units.
      all += (all.empty() ? "" : Raw("\xFF\xFE")) + sink->units[i];
    }
    Seed("h264_param_parser_fuzz", "x264_profile" + std::to_string(profile) + "_stream", all);
    // Both layouts, with and without re-ordering.
    Seed("video_decode_fuzz", "x264_profile" + std::to_string(profile) + "_stream",
         Byte(static_cast<int>(profile - 1)) + all);
    if (profile == 1 && sink->units.size() > 1) {
      const Bytes& key_unit = sink->units[0];
      // Half a key unit followed by an intact second unit, so the decoder meets a predicted frame
      // whose reference is damaged. It needs at least two units, hence the check.
      Seed("video_decode_fuzz", "truncated_key",
           Byte(0) + key_unit.substr(0, key_unit.size() / 2) + Raw("\xFF\xFE") + sink->units[1]);
    }
  }
  test::SliceFields p_slice;
  // In H.264, 0x41 is a reference slice of a picture that is not a key picture, and slice type 5
  // is a P slice in a picture made only of such slices.
  p_slice.header = 0x41;
  p_slice.slice_type = 5;
  p_slice.qp_delta = -2;
  const Bytes key = Of(test::Join({test::Sps({}), test::Pps({}), test::Slice({})}));
  Seed("h264_param_parser_fuzz", "hand_key_then_p", key + Raw("\xFF\xFE") + Of(test::Slice(p_slice)));
  test::SpsFields high;
  high.profile = 100;
  high.scaling_matrix = true;
  test::PpsFields weighted;
  weighted.weighted_pred = true;
  weighted.cabac = true;
  // The weights and CABAC flags repeat those of the picture parameters above. They have to agree:
  // a slice header has no sign of its own for these fields, so a mismatch would shift every later
  // bit.
  test::SliceFields w_slice{.header = 0x41, .slice_type = 5, .weights = true, .cabac = true};
  Seed("h264_param_parser_fuzz", "hand_high_weighted",
       Of(test::Join({test::Sps(high), test::Pps(weighted), test::Slice(w_slice)})));
  // HEVC keeps the unit type in the upper bits of the first byte: 0x40, 0x42 and 0x26 halved are
  // 32, 33 and 19, a video parameter set, a sequence parameter set and a key slice.
  Seed("video_decode_fuzz", "hevc_claimed",
       Byte(8) + Raw("\x00\x00\x00\x01\x40\x01\x0C\x00\x00\x01\x42\x01\x01\x00\x00\x01\x26\x01\xAF"));
  // Two separators and nothing else, so cutting at them yields only units of length zero.
  Seed("video_decode_fuzz", "empty_units", Byte(3) + Raw("\xFF\xFE\xFF\xFE"));
  Seed("nal_unit_fuzz", "hevc_sets", Raw("\x01\x00\x00\x00\x01\x40\x01\x00\x00\x01\x42\x01\x00\x00\x01\x26\x01"));
}

}  // namespace

// Each generator stands alone and writes through Seed(), so the output folder must be set first.
// They return nothing: a generator that cannot build an input leaves that seed out, and the exit
// code is 2 only for a wrong number of arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  zoclogger_SetLevel(kZoLogNone);
  g_out = argv[1];
  JsonSeeds();
  ConfigSeeds();
  LogSeeds();
  DataReportSeeds();
  ZipSeeds();
  QualityReportSeeds();
  Socks5Seeds();
  SignalingSeeds();
  JitterBufferSeeds();
  AudioDecodeSeeds();
  NetServiceSeeds();
  SystemTextSeeds();
  FileSeeds();
  ArqSeeds();
  VideoSeeds();
  return 0;
}
