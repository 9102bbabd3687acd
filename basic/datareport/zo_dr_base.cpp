/*
 * Collects report data key by key, encodes it as protobuf-style fields, frames it as bytes and
 * hands it to a channel, then reads a framed reply and turns its fields into timing and retry
 * settings. Values accumulate in a map of common values and in records keyed by token and command
 * id; reporting moves one record out, encodes its head and body into separate buffers, and joins
 * them in a frame. Common values, records and the channel pointer each have their own lock, and
 * channel calls are made on a copied pointer with the channel lock released. A record needs at
 * least one ordinary value and a non-negative module id before it is reported.
 */
#include "basic/datareport/zo_dr_base.h"

#include "basic/datareport/zo_dr_tcp_channel.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

constexpr uint32_t kHeadVersion = 1;
// Sent as head field 4 in each packet; a change here alters the head image that the tests compare
// text for text.
constexpr uint32_t kHeadField4 = 0;
// The body is a run of embedded messages that share this field number, so a reader sees a repeated
// entry. Inside each one, field 1 holds the key and field 2 the value.
constexpr uint32_t kBodyEntryField = 1;
constexpr uint32_t kEntryKeyField = 1;
constexpr uint32_t kEntryValueField = 2;
// One of the two values of head field 8: 2 when the record's report_status is on, 1 when it is
// off.
constexpr uint32_t kStatusFlagReport = 2;
constexpr uint32_t kStatusFlagPlain = 1;
constexpr uint32_t kZoDrBaseFrameOverhead = 10;  // start, two lengths, end
// Largest buffer for a reply's text field. The text is read merely to get past it, so a longer one
// makes the whole reply fail to decode.
constexpr uint32_t kReplyTextCapacity = 511;

// atoi without its undefined overflow: leading blanks, a sign, digits, the
// result saturated to the 64-bit range.
int64_t LeadingInteger(const char* text) {
  // Text with no leading number gives 0, and whatever follows the digits is ignored: "8MAC" gives
  // 8 and "3x" gives 3.
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  // The pointer steps past either sign, but only '-' sets the flag. A second sign is not a digit,
  // so "--5" gives 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Testing before the multiplication keeps the arithmetic from overflowing. With
    // 922337203685477580 collected, a digit 7 still fits and gives exactly the maximum, while a
    // digit 8 saturates.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  // The collected value lies between 0 and the 64-bit maximum, so negating it cannot overflow.
  return negative ? -value : value;
}

// Saturates a second time, now to 32 bits, where a plain cast would keep just the low bits.
// "99999999999999999999" stops at the 64-bit maximum first and then becomes 2147483647.
int32_t LeadingInt32(const char* text) {
  const int64_t value = LeadingInteger(text);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Compares two lower-case letters and nothing more: "nope" counts as no, while "No", "0" and
// "false" do not. The second character is looked at only after an 'n', so an empty string is never
// read past its terminator.
bool BeginsWithNo(const char* value) { return value[0] == 'n' && value[1] == 'o'; }

// A reply value read as the signed number the collector meant, kept within
// [low, high]; `fallback` for a negative one.
uint32_t ClampReplyValue(uint64_t raw, uint32_t low, uint32_t high, uint32_t fallback) {
  // The unsigned varint is reinterpreted as signed, so 2^64 - 1 becomes -1 and yields the
  // fallback. The bounds are widened to the same signed type to keep the comparisons signed; 2^40
  // against a high of 10000 gives 10000.
  const auto value = static_cast<int64_t>(raw);
  if (value < 0) return fallback;
  if (value < static_cast<int64_t>(low)) return low;
  if (value > static_cast<int64_t>(high)) return high;
  return static_cast<uint32_t>(value);
}

// Splits at `separator`; a trailing empty piece is dropped.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      // Nothing is left to add when the text ended on a separator, so "b=2&" gives one piece and
      // "a=" split at '=' gives just "a". Empty pieces at the front or in the middle are kept.
      if (start < text.size()) pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Requires a non-empty `from`, because an empty one matches at each position and the loop would
// not end.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text->find(from, pos)) != std::string::npos) {
    text->replace(pos, from.size(), to);
    // Continuing behind the inserted text keeps a replacement from being scanned again, so the
    // loop ends even when `to` contains `from`.
    pos += to.size();
  }
}

// Holds one reply while it is decoded. The initial values stand for absent fields: a reply without
// field 5 asks for the connection to close, an interval of 0 selects the default interval, and the
// resend limit starts at 30.
struct Reply {
  uint64_t module_id = 0;
  uint64_t result = 0;
  uint64_t is_long_conn = 0;
  uint64_t report_interval_s = 0;
  uint64_t log_flag = 0;
  uint64_t send_interval_ms = 0;
  uint64_t resend_times = CZoDataReportBase::kDefaultResendTimes;
};

// The wire type is checked first, so a known field number carrying another encoding fails before
// its bytes are taken for a varint.
bool ReadVarintField(PbBuffer* in, uint32_t wire_type, uint64_t* value) {
  return wire_type == kPbWireVarint && PbDecoder_ReadUInt64(in, value);
}

// Consumes a text field and throws the text away; the read is needed to bring the position to the
// next tag.
bool ReadTextField(PbBuffer* in, uint32_t wire_type) {
  uint8_t text[kReplyTextCapacity];
  uint32_t length = 0;
  return wire_type == kPbWireLengthDelimited &&
         PbDecoder_ReadBytes(in, text, kReplyTextCapacity, &length);
}

// False, after logging which field failed, for a reply to be dropped.
bool DecodeReply(uint8_t* body, uint32_t length, Reply* reply) {
  // The position starts at 0 and each successful read advances it. Fields may come in whatever
  // order, and a repeated number overwrites the earlier value.
  PbBuffer in{body, length, 0};
  for (;;) {
    uint32_t field = 0;
    uint32_t wire_type = 0;
    bool end = false;
    // A failed tag read means either that the body is used up or that the tag is malformed. `end`
    // tells them apart, so a clean end returns true and a bad tag returns false.
    if (!PbDecoder_ReadTag(&in, &field, &wire_type, &end)) return end;
    switch (field) {
      case 1:
        if (!ReadVarintField(&in, wire_type, &reply->module_id)) {
          ZOC_LOGE("【DR】failed decode moudleID");
          return false;
        }
        break;
      case 2:
        if (!ReadTextField(&in, wire_type)) {
          ZOC_LOGE("【DR】failed decode streamID");
          return false;
        }
        break;
      case 3:
        if (!ReadVarintField(&in, wire_type, &reply->result)) {
          ZOC_LOGE("【DR】failed decode result");
          return false;
        }
        break;
      case 4:
        if (!ReadTextField(&in, wire_type)) {
          ZOC_LOGE("【DR】failed decode errInfo");
          return false;
        }
        break;
      case 5:
        if (!ReadVarintField(&in, wire_type, &reply->is_long_conn)) {
          ZOC_LOGE("【DR】failed decode islongconn");
          return false;
        }
        break;
      case 6:
        if (!ReadVarintField(&in, wire_type, &reply->report_interval_s)) {
          ZOC_LOGE("【DR】failed decode report interval");
          return false;
        }
        break;
      case 7:
        if (!ReadVarintField(&in, wire_type, &reply->log_flag)) {
          ZOC_LOGE("【DR】failed decode log_flag");
          return false;
        }
        break;
      case 8:
        if (!ReadVarintField(&in, wire_type, &reply->send_interval_ms)) {
          ZOC_LOGE("【DR】failed decode send interval");
          return false;
        }
        break;
      case 9:
        if (!ReadVarintField(&in, wire_type, &reply->resend_times)) {
          ZOC_LOGE("【DR】failed decode resend times");
          return false;
        }
        break;
      default:
        // Unknown fields are stepped over so that a reply may carry more than is handled here. A
        // wire type that cannot be skipped, such as a group, drops the reply without a log line.
        if (!PbDecoder_SkipField(&in, wire_type)) return false;
        break;
    }
  }
}

}  // namespace

// Initialisation of a function-local static is thread-safe in C++, so threads that race for the
// first call get the same keeper.
CZoDataReportBase& CZoDataReportBase::GetInstance() {
  // Never destroyed: reports may come from threads that outlive main.
  static CZoDataReportBase* instance = new CZoDataReportBase();
  return *instance;
}

CZoDataReportBase::CZoDataReportBase(std::shared_ptr<IDataReportChannel> channel)
    : mChannel(std::move(channel)) {}

CZoDataReportBase::~CZoDataReportBase() = default;

// A call already under way keeps using the channel it copied from Channel(); later calls see the
// new one.
void CZoDataReportBase::SetChannel(std::shared_ptr<IDataReportChannel> channel) {
  std::lock_guard<std::mutex> lock(mChannelLock);
  mChannel = std::move(channel);
}

// Returns a shared copy, which keeps the channel alive for the caller even if SetChannel replaces
// it in the meantime.
std::shared_ptr<IDataReportChannel> CZoDataReportBase::Channel() {
  std::lock_guard<std::mutex> lock(mChannelLock);
  return mChannel;
}

// A later value for the same key replaces the earlier one. "platform" and "sdk_version" do not
// enter the common map, so they travel in the head and not as body entries.
void CZoDataReportBase::SetCommonValue(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  std::lock_guard<ZoCMutex> lock(mCommonLock);
  const std::string name(key);
  if (name == "platform") {
    mPlatform = LeadingInt32(value);
  } else if (name == "sdk_version") {
    mSdkVersion = value;
  } else {
    mCommonValues[name] = value;
  }
}

void CZoDataReportBase::SetEventValue(const char* token, int32_t command_id, const char* key,
                                      const char* value) {
  // Checked before the lookup, because the map access below builds a string from the token and
  // creates a record when none exists.
  if (token == nullptr || key == nullptr || value == nullptr) return;
  std::lock_guard<ZoCMutex> lock(mRecordsLock);
  // Creates a record with its default values on first use: module id -1, common values on, status
  // off, time 0. The reference is used only while the lock is held, since reporting may erase the
  // record.
  ReportEventRecord& record = mEventRecords[token][command_id];
  const std::string name(key);
  // The named keys set members and stay out of mValues. They therefore become no body entries and
  // do not count as data when the record is reported.
  if (name == "u32_module_id") {
    record.mModuleId = LeadingInt32(value);
  } else if (name == "str_stream_url") {
    record.mStreamUrl = value;
  } else if (name == "report_common") {
    record.mReportCommon = !BeginsWithNo(value);
  } else if (name == "report_status") {
    record.mReportStatus = !BeginsWithNo(value);
  } else if (name == "report_datatime") {
    record.mReportTime = static_cast<uint32_t>(LeadingInt32(value));
  } else {
    record.mValues[name] = value;
  }
}

// Takes the record out under the lock and does the encoding, sending and reading after releasing
// it, so slow channel calls do not block threads that fill other records. The record is gone even
// when a check below refuses it; a retry must fill it again.
void CZoDataReportBase::ReportEvtGenaral(const char* token, int32_t command_id, bool reliable) {
  if (token == nullptr || command_id == 0) return;
  ReportEventRecord record;
  {
    std::lock_guard<ZoCMutex> lock(mRecordsLock);
    auto outer = mEventRecords.find(token);
    if (outer != mEventRecords.end()) {
      auto inner = outer->second.find(command_id);
      if (inner != outer->second.end()) {
        record = std::move(inner->second);
        outer->second.erase(inner);
      }
      // Drops a token once its last command is gone; otherwise a caller that uses a fresh token
      // per event would make the outer map grow without end.
      if (outer->second.empty()) mEventRecords.erase(outer);
    }
  }
  // Covers a record that was never filled as well, since the lookup then leaves the default record
  // with its empty value map.
  if (record.mValues.empty()) {
    ZOC_LOGE("【DR】 no data to report!");
    return;
  }
  // A new record starts with -1, so this catches an id that was never set as well as a negative
  // one; 0 passes.
  if (record.mModuleId < 0) {
    ZOC_LOGE("【DR】 invalid mModuleId, mModuleId may not be set!");
    return;
  }
  record.mCommandId = command_id;
  record.mToken = token;
  record.mReliable = reliable;
  BuildPacket(record);
  // The reply read here answers an earlier packet as often as this one; its
  // settings apply whichever it is.
  RecvResponse();
}

// Encodes head and body into separate buffers, because the frame needs both lengths before the
// first byte of either part. Each part has its own limit of kEncodeBufferSize bytes.
bool CZoDataReportBase::BuildPacket(const ReportEventRecord& record) {
  int32_t platform = 0;
  std::string sdk_version;
  {
    // Copying the two head values keeps this lock short and gives the head a platform and version
    // taken at the same moment.
    std::lock_guard<ZoCMutex> lock(mCommonLock);
    platform = mPlatform;
    sdk_version = mSdkVersion;
  }
  std::vector<uint8_t> head_storage(kEncodeBufferSize);
  std::vector<uint8_t> body_storage(kEncodeBufferSize);
  PbBuffer head{head_storage.data(), kEncodeBufferSize, 0};
  PbBuffer body{body_storage.data(), kEncodeBufferSize, 0};

  // A time set through "report_datatime" is already in seconds; the clock reading is divided by
  // 1000 to match. A set value of 0 cannot be told from an unset one and means the current time.
  const uint64_t report_time =
      record.mReportTime != 0 ? record.mReportTime : zof_getutctick() / 1000;
  if (!EncodeReportHead(&head, kHeadVersion, platform, sdk_version, kHeadField4, mHeadField5,
                        GetStreamNameFromUrl(record.mStreamUrl), record.mModuleId,
                        record.mReportStatus ? kStatusFlagReport : kStatusFlagPlain,
                        record.mCommandId, report_time, record.mToken)) {
    ZOC_LOGE("【DR】head of command %d does not fit %u bytes, record dropped", record.mCommandId,
             kEncodeBufferSize);
    return false;
  }

  // A record cut short would reach the collector as a different event, so a
  // record that does not fit is dropped whole.
  bool fits = true;
  // The lock covers the whole walk, as SetCommonValue may insert into the map from another thread.
  // The map's key order decides the order of the entries.
  if (record.mReportCommon) {
    std::lock_guard<ZoCMutex> lock(mCommonLock);
    for (const auto& [key, value] : mCommonValues) {
      if (!(fits = EncodeReportBody(&body, kBodyEntryField, key, value))) break;
    }
  } else {
    // With common values off, the stream URL takes their place as the first entry. With them on,
    // the URL appears only as the stream name in head field 6.
    fits = EncodeReportBody(&body, kBodyEntryField, "str_stream_url", record.mStreamUrl);
  }
  for (auto it = record.mValues.begin(); fits && it != record.mValues.end(); ++it) {
    fits = EncodeReportBody(&body, kBodyEntryField, it->first, it->second);
  }
  if (!fits) {
    ZOC_LOGE("【DR】body of command %d does not fit %u bytes, record dropped", record.mCommandId,
             kEncodeBufferSize);
    return false;
  }
  // The positions are the numbers of bytes written, so just the used part of each buffer is sent.
  return SendPacket(head.data, head.position, body.data, body.position, record.mReliable);
}

// Builds start byte, 4-byte head length, 4-byte body length (both big-endian), head, body and end
// byte. A head of 2 bytes and a body of 1 give 13 bytes: the head at offset 9, the body at 11, the
// end byte at 12.
bool CZoDataReportBase::SendPacket(const uint8_t* head, uint32_t head_length, const uint8_t* body,
                                   uint32_t body_length, bool reliable) {
  // Added in 64 bits, since two 32-bit lengths could wrap to a small total and the copies below
  // would run past the allocation.
  const uint64_t total = uint64_t{head_length} + body_length + kZoDrBaseFrameOverhead;
  if (total > std::numeric_limits<uint32_t>::max()) {
    ZOC_LOGE("【DR】malloc %d Bytes failed!", static_cast<int>(total));
    return false;
  }
  // The non-throwing form reports a failed allocation as null, so the packet is dropped with a log
  // line and no exception reaches the reporting caller.
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[total]);
  if (!packet) {
    ZOC_LOGE("【DR】malloc %d Bytes failed!", static_cast<int>(total));
    return false;
  }
  uint8_t* p = packet.get();
  p[0] = kStartByte;
  ZoCByteStream::PutUInt32BE(p + 1, head_length);
  ZoCByteStream::PutUInt32BE(p + 5, body_length);
  // memcpy must not be given a null pointer even for zero bytes, so an empty part is skipped.
  if (head_length > 0) memcpy(p + 9, head, head_length);
  if (body_length > 0) memcpy(p + 9 + head_length, body, body_length);
  p[total - 1] = kEndByte;

  std::shared_ptr<IDataReportChannel> channel = Channel();
  // Keepers other than the process-wide one stay without a channel until SetChannel is called, so
  // they never start the TCP channel.
  if (!channel && this == &GetInstance()) {
    // The process-wide keeper starts the TCP channel with its first report;
    // making the channel installs it here.
    CZoDataReportNetThread::GetInstance();
    channel = Channel();
  }
  if (!channel) {
    ZOC_LOGE("【DR】no data-report channel, packet of %u bytes dropped",
             static_cast<uint32_t>(total));
    return false;
  }
  // Ownership of the packet passes to the channel here; `p` must not be used after this call.
  return channel->SendPacket(std::move(packet), static_cast<uint32_t>(total), reliable);
}

// Finds the start byte, checks length and end byte, decodes into a local Reply and applies
// settings last. A reply refused at an earlier step therefore changes no interval and does not
// touch the channel's settings.
int32_t CZoDataReportBase::RecvResponse() {
  std::shared_ptr<IDataReportChannel> channel = Channel();
  // Counts a read as successful only when the full number of bytes arrived; a null channel fails
  // the same way, which gives -1 at the first byte.
  auto read = [&channel](uint8_t* to, uint32_t n) {
    return channel && channel->RecvData(to, n) == n;
  };

  uint8_t byte = 0;
  if (!read(&byte, 1)) {
    ZOC_LOGE("【DR】TCP timeout (4s): Proxy Drop Report");
    return -1;
  }
  // Skips bytes left before the next start byte, so reading can resume in the middle of a stream.
  // The loop also ends when a read fails.
  while (byte != kStartByte && read(&byte, 1)) {
  }
  uint8_t length_bytes[4] = {0, 0, 0, 0};
  uint32_t length = 0;
  if (read(length_bytes, sizeof(length_bytes))) length = ZoCByteStream::GetUInt32BE(length_bytes);
  // A failed length read leaves 0 and is refused here too. The upper bound must be tested before
  // the read below, which fills a fixed array of kMaxReplyBodyLength bytes.
  if (length < 1 || length > kMaxReplyBodyLength) {
    ZOC_LOGE("【DR】body len %d (max 1kB) Network packet receiving abnormal",
             static_cast<int>(length));
    return 0;
  }
  uint8_t body[kMaxReplyBodyLength];
  if (!read(body, length)) {
    ZOC_LOGE("【DR】body len %d ,but read %d", static_cast<int>(length), 0);
    return 0;
  }
  uint8_t end = 0;
  // The end byte is checked before decoding, so a length that does not match the frame is noticed
  // before its contents are used.
  if (!read(&end, 1) || end != kEndByte) {
    ZOC_LOGE("【DR】not ETX_C");
    return 0;
  }
  Reply reply;
  if (!DecodeReply(body, length, &reply)) return 0;

  // Computed in 64 bits and bounded: a reply must not overflow the interval
  // or turn the channel's timing into nonsense.
  const auto interval_s = static_cast<int64_t>(reply.report_interval_s);
  uint32_t interval_ms = kDefaultStatusReportIntervalMs;
  // Zero, absent and negative intervals keep the 5000 ms default. The limit is compared in seconds
  // before multiplying, so 7 gives 7000 ms, while 2^32 + 5 gives 3600000 ms and neither wraps nor
  // overflows.
  if (interval_s >= 1) {
    interval_ms = interval_s > kMaxStatusReportIntervalMs / 1000
                      ? kMaxStatusReportIntervalMs
                      : static_cast<uint32_t>(interval_s * 1000);
  }
  mStatusReportInterval.store(interval_ms);
  // The channel cannot be null at this point, since the reads above succeeded through it. Exactly
  // 1 keeps the connection; an absent field or a 2 asks for it to close.
  if (reply.is_long_conn != 1) channel->RequestClose();
  channel->SetSendInterval(ClampReplyValue(reply.send_interval_ms, 0, kMaxSendIntervalMs, 0));
  channel->SetMaxResendTimes(
      ClampReplyValue(reply.resend_times, 0, kMaxResendTimes, kDefaultResendTimes));
  // Keeps the low 32 bits of the result. A collector result of 0 looks the same to the caller as a
  // malformed reply.
  return static_cast<int32_t>(reply.result);
}

// The path is not remembered here: without a channel the call has no effect, so a channel must be
// installed first.
void CZoDataReportBase::SetFileCache(const char* path) {
  std::shared_ptr<IDataReportChannel> channel = Channel();
  if (channel) channel->SetFileCache(path);
}

bool CZoDataReportBase::EncodeReportHead(PbBuffer* buffer, uint32_t head_version, int32_t platform,
                                         const std::string& sdk_version, uint32_t field4,
                                         const std::string& field5, const std::string& stream_name,
                                         int32_t module_id, uint32_t status_flag,
                                         int32_t command_id, uint64_t report_time,
                                         const std::string& token) {
  // Signed values go out as varints of their 64-bit sign extension.
  auto as_varint = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  // -1 becomes 2^64 - 1 this way, the form protobuf uses for negative int32 values; widening
  // through uint32_t would send 4294967295 instead.
  auto bytes = [buffer](uint32_t field, const std::string& text) {
    return PbEncoder_WriteBytesField(buffer, field, text.data(),
                                     static_cast<uint32_t>(text.size()));
  };
  // The && chain runs left to right, which fixes the field order and stops at the first write that
  // fails. Fields already written stay in the buffer, so the caller must discard it on false.
  return PbEncoder_WriteUInt64Field(buffer, 1, head_version) &&
         PbEncoder_WriteUInt64Field(buffer, 2, as_varint(platform)) && bytes(3, sdk_version) &&
         PbEncoder_WriteUInt64Field(buffer, 4, field4) && bytes(5, field5) &&
         bytes(6, stream_name) && PbEncoder_WriteUInt64Field(buffer, 7, as_varint(module_id)) &&
         PbEncoder_WriteUInt64Field(buffer, 8, status_flag) &&
         PbEncoder_WriteUInt64Field(buffer, 9, as_varint(command_id)) &&
         PbEncoder_WriteUInt64Field(buffer, 10, report_time) && bytes(11, token);
}

bool CZoDataReportBase::EncodeReportBody(PbBuffer* buffer, uint32_t field_number,
                                         const std::string& key, const std::string& value) {
  // The encoder takes 32-bit lengths; a larger size would be cut by the casts below and describe a
  // shorter text.
  if (key.size() > std::numeric_limits<uint32_t>::max() ||
      value.size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  // Remembered so that a failure at whichever step below can put the buffer back to the end of the
  // previous entry.
  const uint32_t before = buffer->position;
  uint32_t start = 0;
  const bool ok = PbEncoder_BeginSubMessage(buffer, field_number, &start) &&
                  PbEncoder_WriteBytesField(buffer, kEntryKeyField, key.data(),
                                            static_cast<uint32_t>(key.size())) &&
                  PbEncoder_WriteBytesField(buffer, kEntryValueField, value.data(),
                                            static_cast<uint32_t>(value.size())) &&
                  PbEncoder_EndSubMessage(buffer, start);
  // No half entry stays behind to be mistaken for data.
  if (!ok) buffer->position = before;
  return ok;
}

// Takes the text between the last slash of the path and the '?'. "/live/abc?x=1" gives "abc", and
// "/live/?streamname=abc" has an empty name there and falls back to the query.
std::string CZoDataReportBase::GetStreamNameFromUrl(const std::string& url) {
  size_t end = url.size();
  std::string query;
  const size_t question = url.find('?');
  if (question != std::string::npos) {
    query = url.substr(question + 1);
    end = question;
  }
  // With nothing before the '?', `end - 1` would wrap to the largest size and the search would
  // cover the query as well.
  if (end == 0) return std::string();
  // Searching back from the end of the path ignores slashes inside the query. Without a slash the
  // result is empty, so "abc?streamname=x" does not reach the fallback.
  const size_t slash = url.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  std::string name = url.substr(slash + 1, end - slash - 1);
  if (name.empty() && !query.empty()) name = GetUrlParamValue(query, "streamname");
  return name;
}

std::string CZoDataReportBase::GetUrlParamValue(const std::string& query, const std::string& name) {
  std::string text = query;
  // Just these two escapes are decoded, and before splitting, so encoded separators separate too:
  // "a=1%26streamname%3Dxyz" yields xyz for streamname.
  ReplaceAll(&text, "%26", "&");
  ReplaceAll(&text, "%3D", "=");
  for (const std::string& piece : Split(text, '&')) {
    const std::vector<std::string> parts = Split(piece, '=');
    // Takes the first match that splits into exactly two pieces. In "a=1=2&a=3" the first has
    // three, so the answer is "3"; in "streamname=&streamname=x" the first has one, so the answer
    // is "x". Names are compared case-sensitively.
    if (parts.size() == 2 && parts[0] == name) return parts[1];
  }
  return std::string();
}

int32_t CZoDataReportBase::GetPlatform() {
  std::lock_guard<ZoCMutex> lock(mCommonLock);
  return mPlatform;
}

std::string CZoDataReportBase::GetSdkVersion() {
  std::lock_guard<ZoCMutex> lock(mCommonLock);
  return mSdkVersion;
}

std::map<std::string, std::string> CZoDataReportBase::GetCommonValues() {
  std::lock_guard<ZoCMutex> lock(mCommonLock);
  return mCommonValues;
}

}  // namespace zomirel
