// Encoding and decoding a data-report message (head and key/value entries,
// about 425 bytes) with our wire coder, beside libprotobuf's CodedOutputStream
// and CodedInputStream doing the same fields in the same order. The two
// encodings are compared byte for byte before anything is timed.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "basic/datareport/zo_dr_base.h"
#include "basic/utils/zog_pb.h"
#include "bench/RatioBench.h"

namespace {

using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using zomirel::CZoDataReportBase;

// Checks two encoders and two decoders against each other on one fixed Report, then times them in
// pairs. Each encoder fills a head buffer and a body buffer; each decoder reads both back into a
// Sink, whose totals stand for the decoded content. The main function needs the steps in order:
// the encoded sizes feed the decoders, and a mismatch in bytes or totals ends the program before
// any timing, since a ratio between coders doing different work would mean nothing.
constexpr uint32_t kBodyEntryField = 1;
constexpr uint32_t kBufferBytes = 2048;

// The first eleven members are head fields 1 to 11 in this order, as EncodeReference numbers them;
// the entries make up the body. The text lengths set how much work is timed, and none may exceed
// the 256 bytes of Sink::text.
struct Report {
  uint32_t version = 2;
  int32_t platform = 3;
  std::string sdk = "4.2.1.1234";
  uint32_t field4 = 1;
  std::string field5 = "zomirel-client";
  std::string stream = "room8848-user1234-main";
  int32_t module = 17;
  uint32_t status = 1;
  int32_t command = 10023;
  uint64_t time = 1765650000123ull;
  std::string token = "a-43-character-long-token-for-the-session00";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"str_stream_url", "rtmp://push.example.invalid/live/room8848-user1234-main"},
      {"int_bitrate_kbps", "1800"},
      {"int_fps", "30"},
      {"int_width", "1280"},
      {"int_height", "720"},
      {"str_codec", "h264-high"},
      {"int_rtt_ms", "48"},
      {"int_loss_permille", "12"},
      {"str_network", "wifi-5ghz"},
      {"int_cpu_percent", "37"},
      {"str_os_version", "debian-12.8-bookworm"}};
};

// Widens with the sign, as protobuf does for int32: 3 stays 3 and takes one varint byte, while -1
// becomes 64 set bits and takes ten.
uint64_t Signed(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Ours: the data-report encoder itself. Head and body go to separate buffers
// as the report channel sends them; the returned size covers both.
uint32_t EncodeOurs(const Report& r, uint8_t* head_bytes, uint8_t* body_bytes) {
  PbBuffer head{head_bytes, kBufferBytes, 0};
  PbBuffer body{body_bytes, kBufferBytes, 0};
  if (!CZoDataReportBase::EncodeReportHead(&head, r.version, r.platform, r.sdk, r.field4, r.field5,
                                           r.stream, r.module, r.status, r.command, r.time,
                                           r.token)) {
    // Zero stands for failure, and main treats a zero size as a mismatch.
    return 0;
  }
  for (const auto& [key, value] : r.entries) {
    if (!CZoDataReportBase::EncodeReportBody(&body, kBodyEntryField, key, value)) return 0;
  }
  return head.position + body.position;
}

void WriteBytes(CodedOutputStream* out, uint32_t field, const std::string& text) {
  // The low three bits hold wire type 2, length-delimited, and the rest the field number: field 3
  // gives 3 * 8 + 2 = 26.
  out->WriteTag(field << 3 | 2);
  out->WriteVarint32(static_cast<uint32_t>(text.size()));
  out->WriteRaw(text.data(), static_cast<int>(text.size()));
}

uint32_t EncodeReference(const Report& r, uint8_t* head_bytes, uint8_t* body_bytes) {
  int head_size = 0;
  {
    ArrayOutputStream array(head_bytes, kBufferBytes);
    CodedOutputStream out(&array);
    // Shifting alone leaves wire type 0, a varint, so field 1 has tag 8.
    out.WriteTag(1 << 3);
    out.WriteVarint64(r.version);
    out.WriteTag(2 << 3);
    out.WriteVarint64(Signed(r.platform));
    WriteBytes(&out, 3, r.sdk);
    out.WriteTag(4 << 3);
    out.WriteVarint64(r.field4);
    WriteBytes(&out, 5, r.field5);
    WriteBytes(&out, 6, r.stream);
    out.WriteTag(7 << 3);
    out.WriteVarint64(Signed(r.module));
    out.WriteTag(8 << 3);
    out.WriteVarint64(r.status);
    out.WriteTag(9 << 3);
    out.WriteVarint64(Signed(r.command));
    out.WriteTag(10 << 3);
    out.WriteVarint64(r.time);
    WriteBytes(&out, 11, r.token);
    // Flushes what the coder still holds into the array, so that head_bytes is complete before the
    // streams go out of scope and the count is kept.
    out.Trim();
    head_size = static_cast<int>(out.ByteCount());
  }
  ArrayOutputStream array(body_bytes, kBufferBytes);
  CodedOutputStream out(&array);
  for (const auto& [key, value] : r.entries) {
    // The length goes ahead of the content, so it is worked out first. The 2 covers the one-byte
    // tags of key and value: "int_fps" with "30" gives 2 + 1 + 7 + 1 + 2 = 13.
    const size_t entry = 2 + CodedOutputStream::VarintSize32(static_cast<uint32_t>(key.size())) +
                         key.size() +
                         CodedOutputStream::VarintSize32(static_cast<uint32_t>(value.size())) +
                         value.size();
    out.WriteTag(kBodyEntryField << 3 | 2);
    out.WriteVarint32(static_cast<uint32_t>(entry));
    WriteBytes(&out, 1, key);
    WriteBytes(&out, 2, value);
  }
  out.Trim();
  return static_cast<uint32_t>(head_size + out.ByteCount());
}

// What a decoder hands on: every varint summed, every text copied out.
struct Sink {
  uint64_t sum = 0;
  uint64_t text_bytes = 0;
  // Scratch space that each text overwrites; only the byte total outlives the next read.
  char text[256];
};

// Reads fields until the buffer ends. With nested_entries set, a length-delimited field is taken
// as a key/value message and decoded by a recursive call with the flag off, so nesting stops at
// one level and the texts inside are copied out.
bool DecodeOursMessage(PbBuffer* in, Sink* sink, bool nested_entries) {
  for (;;) {
    uint32_t field = 0, wire = 0;
    bool end = false;
    // A failed tag read is either the regular end of the message or an error, and the end flag
    // tells them apart.
    if (!PbDecoder_ReadTag(in, &field, &wire, &end)) return end;
    if (wire == kPbWireVarint) {
      uint64_t v = 0;
      if (!PbDecoder_ReadUInt64(in, &v)) return false;
      sink->sum += v;
    } else if (wire == kPbWireLengthDelimited && nested_entries) {
      PbBuffer entry;
      if (!PbDecoder_ReadSubMessage(in, &entry) || !DecodeOursMessage(&entry, sink, false)) {
        return false;
      }
    } else if (wire == kPbWireLengthDelimited) {
      uint32_t length = 0;
      if (!PbDecoder_ReadBytes(in, sink->text, sizeof(sink->text), &length)) return false;
      sink->text_bytes += length;
    } else if (!PbDecoder_SkipField(in, wire)) {
      return false;
    }
  }
}

bool DecodeOurs(uint8_t* head, uint32_t head_size, uint8_t* body, uint32_t body_size, Sink* sink) {
  PbBuffer h{head, head_size, 0};
  PbBuffer b{body, body_size, 0};
  return DecodeOursMessage(&h, sink, false) && DecodeOursMessage(&b, sink, true);
}

bool DecodeReferenceMessage(CodedInputStream* in, Sink* sink, bool nested_entries) {
  for (;;) {
    const uint32_t tag = in->ReadTag();
    // The tag reads as 0 at the end of the input or of the pushed limit, which is how a nested
    // entry ends.
    if (tag == 0) return true;
    const uint32_t wire = tag & 7;
    if (wire == 0) {
      uint64_t v = 0;
      if (!in->ReadVarint64(&v)) return false;
      sink->sum += v;
    } else if (wire == 2 && nested_entries) {
      uint32_t length = 0;
      if (!in->ReadVarint32(&length)) return false;
      // The limit makes the recursive call stop at the end of this entry; popping it afterwards
      // lets the loop go on to the next one. On failure it is not popped, as the whole decode is
      // given up.
      const CodedInputStream::Limit limit = in->PushLimit(static_cast<int>(length));
      if (!DecodeReferenceMessage(in, sink, false)) return false;
      in->PopLimit(limit);
    } else if (wire == 2) {
      uint32_t length = 0;
      if (!in->ReadVarint32(&length) || length > sizeof(sink->text) ||
          !in->ReadRaw(sink->text, static_cast<int>(length))) {
        return false;
      }
      sink->text_bytes += length;
    } else {
      // Other wire types fail here, whereas our decoder skips them; the report holds only varints
      // and length-delimited fields, so both do the same work on it.
      return false;
    }
  }
}

bool DecodeReference(const uint8_t* head, uint32_t head_size, const uint8_t* body,
                     uint32_t body_size, Sink* sink) {
  CodedInputStream h(head, static_cast<int>(head_size));
  CodedInputStream b(body, static_cast<int>(body_size));
  return DecodeReferenceMessage(&h, sink, false) && DecodeReferenceMessage(&b, sink, true);
}

}  // namespace

int main() {
  const Report report;
  std::vector<uint8_t> ours_head(kBufferBytes), ours_body(kBufferBytes);
  std::vector<uint8_t> ref_head(kBufferBytes), ref_body(kBufferBytes);
  const uint32_t ours_size = EncodeOurs(report, ours_head.data(), ours_body.data());
  const uint32_t ref_size = EncodeReference(report, ref_head.data(), ref_body.data());
  // EncodeOurs returns only the sum of both sizes, so the head is encoded once more, writing the
  // same bytes to the same place, to read its size from the position.
  PbBuffer probe{ours_head.data(), kBufferBytes, 0};
  CZoDataReportBase::EncodeReportHead(&probe, report.version, report.platform, report.sdk,
                                      report.field4, report.field5, report.stream, report.module,
                                      report.status, report.command, report.time, report.token);
  const uint32_t head_size = probe.position;
  const uint32_t body_size = ours_size - head_size;
  const bool identical =
      ours_size == ref_size && ours_size != 0 &&
      std::memcmp(ours_head.data(), ref_head.data(), head_size) == 0 &&
      std::memcmp(ours_body.data(), ref_body.data(), body_size) == 0;
  std::printf("data-report message: %u bytes (head %u, body %u); encodings %s\n", ours_size,
              head_size, body_size, identical ? "identical" : "DIFFER");
  if (!identical) return 1;

  // Both decoders see the same values.
  Sink ours_once, ref_once;
  const bool agree =
      DecodeOurs(ours_head.data(), head_size, ours_body.data(), body_size, &ours_once) &&
      DecodeReference(ref_head.data(), head_size, ref_body.data(), body_size, &ref_once) &&
      ours_once.sum == ref_once.sum && ours_once.text_bytes == ref_once.text_bytes;
  std::printf("decoders agree: %s\n", agree ? "yes" : "NO");
  if (!agree) return 1;

  // Collects the encoders' return values, which are printed at the end, so that the compiler
  // cannot drop the timed calls as unused.
  uint64_t guard = 0;
  zomirel::bench::Compare(
      "encode (goal: ratio <= 1.5)", 41, 20000,
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) guard += EncodeOurs(report, ours_head.data(), ours_body.data());
      },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          guard += EncodeReference(report, ref_head.data(), ref_body.data());
        }
      });
  Sink ours_sink, ref_sink;
  bool decoded = true;
  zomirel::bench::Compare(
      "decode (goal: ratio <= 1.2)", 41, 20000,
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          // The &= operator does not short-circuit, so every decode runs in full even after a
          // failure, and one failure is enough to make the exit status 1.
          decoded &= DecodeOurs(ours_head.data(), head_size, ours_body.data(), body_size, &ours_sink);
        }
      },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          decoded &= DecodeReference(ref_head.data(), head_size, ref_body.data(), body_size, &ref_sink);
        }
      });
  std::printf("(check %llu)\n", static_cast<unsigned long long>(guard % 7 + ours_sink.sum % 7 +
                                                               ref_sink.sum % 7));
  return decoded ? 0 : 1;
}
