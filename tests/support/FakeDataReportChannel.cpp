/*
 * Reads framed data-report packets back into fields and entries, and keeps them for tests to look
 * at. SendPacket has ParseDataReportPacket take a packet apart outside the lock, appends the
 * result to packets_ under mutex_ and signals sent_, on which WaitForPackets sleeps. Packets that
 * do not parse are stored too, with valid left false. ScopedDataReportChannel puts such a channel
 * into the CZoDataReportBase instance and takes it out again.
 */
#include "tests/support/FakeDataReportChannel.h"

#include "basic/datareport/zo_dr_base.h"
#include "basic/utils/zog_pb.h"

namespace zomirel::test {
namespace {

// One start byte, two four-byte lengths and one end byte: 1 + 4 + 4 + 1.
constexpr size_t kFrameOverhead = 10;
constexpr uint32_t kTextCapacity = 16384;

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool ReadText(PbBuffer* in, std::string* out) {
  std::vector<char> text(kTextCapacity);
  uint32_t length = 0;
  if (!PbDecoder_ReadBytes(in, text.data(), kTextCapacity, &length)) return false;
  out->assign(text.data(), length);
  return true;
}

bool ReadHead(std::vector<uint8_t> bytes, DataReportPacket* packet) {
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  uint32_t field = 0;
  uint32_t wire = 0;
  bool end = false;
  while (PbDecoder_ReadTag(&in, &field, &wire, &end)) {
    if (wire == kPbWireVarint) {
      uint64_t value = 0;
      if (!PbDecoder_ReadUInt64(&in, &value)) return false;
      // A field number that comes twice keeps its last value.
      packet->head_numbers[field] = value;
    } else if (wire == kPbWireLengthDelimited) {
      if (!ReadText(&in, &packet->head_texts[field])) return false;
    } else {
      return false;
    }
  }
  // The loop stops at the end of the input and also on a tag that cannot be read; `end` tells the
  // two apart.
  return end;
}

bool ReadBody(std::vector<uint8_t> bytes, DataReportPacket* packet) {
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  uint32_t field = 0;
  uint32_t wire = 0;
  bool end = false;
  while (PbDecoder_ReadTag(&in, &field, &wire, &end)) {
    PbBuffer entry;
    if (field != 1 || wire != kPbWireLengthDelimited || !PbDecoder_ReadSubMessage(&in, &entry)) {
      return false;
    }
    std::string key;
    std::string value;
    uint32_t inner = 0;
    bool inner_end = false;
    while (PbDecoder_ReadTag(&entry, &inner, &wire, &inner_end)) {
      std::string text;
      if (wire != kPbWireLengthDelimited || !ReadText(&entry, &text)) return false;
      // Inner fields other than 1 and 2 must still be text, but are dropped. A missing key or
      // value stays an empty string.
      if (inner == 1) key = text;
      if (inner == 2) value = text;
    }
    if (!inner_end) return false;
    packet->entries.emplace_back(key, value);
  }
  return end;
}

}  // namespace

std::optional<std::string> DataReportPacket::Value(const std::string& key) const {
  for (const auto& [name, value] : entries) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// An absent field gives 0, the same as a field sent as 0; look in head_numbers to tell them apart.
uint64_t DataReportPacket::HeadNumber(uint32_t field) const {
  auto it = head_numbers.find(field);
  return it != head_numbers.end() ? it->second : 0;
}

std::string DataReportPacket::HeadText(uint32_t field) const {
  auto it = head_texts.find(field);
  return it != head_texts.end() ? it->second : std::string();
}

DataReportPacket ParseDataReportPacket(const std::vector<uint8_t>& bytes, bool reliable) {
  DataReportPacket packet;
  packet.reliable = reliable;
  if (bytes.size() < kFrameOverhead || bytes.front() != CZoDataReportBase::kStartByte ||
      bytes.back() != CZoDataReportBase::kEndByte) {
    return packet;
  }
  // Held in 64 bits so that the sum below cannot wrap: two lengths near 4 GiB would otherwise add
  // up to a small number that might match the size.
  const uint64_t head_length = BigEndian32(bytes.data() + 1);
  const uint64_t body_length = BigEndian32(bytes.data() + 5);
  if (head_length + body_length + kFrameOverhead != bytes.size()) return packet;
  // The head starts at offset 9, after the start byte and both lengths. With head 5 and body 7 the
  // packet is 22 bytes: head at 9 to 13, body at 14 to 20, end byte at 21.
  packet.head.assign(bytes.begin() + 9, bytes.begin() + 9 + static_cast<ptrdiff_t>(head_length));
  packet.body.assign(bytes.begin() + 9 + static_cast<ptrdiff_t>(head_length), bytes.end() - 1);
  packet.valid = ReadHead(packet.head, &packet) && ReadBody(packet.body, &packet);
  return packet;
}

// A malformed packet still returns true, so tests must check `valid` on the stored one.
bool FakeDataReportChannel::SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length,
                                       bool reliable) {
  if (!data || length == 0) return false;
  DataReportPacket packet =
      ParseDataReportPacket(std::vector<uint8_t>(data.get(), data.get() + length), reliable);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));
  }
  sent_.notify_all();
  return true;
}

std::vector<DataReportPacket> FakeDataReportChannel::Packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

bool FakeDataReportChannel::WaitForPackets(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return sent_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
}

void FakeDataReportChannel::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
}

ScopedDataReportChannel::ScopedDataReportChannel()
    : channel_(std::make_shared<FakeDataReportChannel>()) {
  CZoDataReportBase::GetInstance().SetChannel(channel_);
}

ScopedDataReportChannel::~ScopedDataReportChannel() {
  CZoDataReportBase::GetInstance().SetChannel(nullptr);
}

}  // namespace zomirel::test
