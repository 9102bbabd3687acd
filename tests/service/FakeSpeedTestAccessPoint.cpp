/*
 * Plays the access point's side of a speed test on one UDP socket. OnDatagram parses a probe,
 * records it under the mutex, has Answer send what the script asks for, and only then counts it as
 * answered. Reply writes the key and the fields before it at the offsets OnDatagram reads. The
 * script stays as constructed, so Answer reads it without the lock.
 */
#include "tests/service/FakeSpeedTestAccessPoint.h"

namespace zomirel::test {

namespace {

// Reads big-endian: bytes 02 D5 give 725. The cast to uint8_t keeps a char above 0x7F from being
// sign-extended over the higher bytes. The caller must have checked that d is long enough.
uint32_t Be(const std::string& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
  return v;
}

void PutBe(std::string* d, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) d->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Replies are padded so that they read as media-style datagrams.
constexpr size_t kReplySize = 96;

}  // namespace

FakeSpeedTestAccessPoint::FakeSpeedTestAccessPoint(SpeedTestScript script) : script_(std::move(script)) {}

// The handler given to Open uses this object through `this`, so the socket is stopped before the
// members go.
FakeSpeedTestAccessPoint::~FakeSpeedTestAccessPoint() { socket_.Stop(); }

bool FakeSpeedTestAccessPoint::Open(const std::string& host) {
  return socket_.Open(host, 0, [this](UdpServerSocket& s, const std::string& d, const sockaddr_storage& from) {
    OnDatagram(s, d, from);
  });
}

std::vector<SeenProbe> FakeSpeedTestAccessPoint::Probes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return probes_;
}

size_t FakeSpeedTestAccessPoint::Answered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_;
}

bool FakeSpeedTestAccessPoint::Client(sockaddr_storage* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (have_client_) *out = client_;
  return have_client_;
}

std::string FakeSpeedTestAccessPoint::Reply(uint16_t command, uint32_t sequence, const std::string& key,
                                            uint32_t access_id, uint16_t count, uint32_t extra_wait_ms) {
  std::string d;
  d.push_back(0x02);
  PutBe(&d, 0, 2);  // length, set below
  PutBe(&d, sequence, 4);
  PutBe(&d, command, 2);
  PutBe(&d, 0, 8);
  // 17 bytes are written so far (1 + 2 + 4 + 2 + 8). Zeros up to 40 put the key length at offset
  // 42 and the key at 44.
  d.append(40 - d.size(), '\0');
  PutBe(&d, 0, 2);
  PutBe(&d, key.size(), 2);
  d += key;
  PutBe(&d, access_id, 4);
  PutBe(&d, count, 2);
  if (command == 728) PutBe(&d, extra_wait_ms, 4);
  // The added 1 is the end byte. With a 10-byte key a 726 reply has 60 bytes here, so size is 96:
  // 35 zeros, then 0x03.
  const size_t size = std::max(d.size() + 1, kReplySize);
  d.append(size - 1 - d.size(), '\0');
  d.push_back(0x03);
  d[1] = static_cast<char>(size >> 8);
  d[2] = static_cast<char>(size & 0xFF);
  return d;
}

void FakeSpeedTestAccessPoint::OnDatagram(UdpServerSocket& socket, const std::string& d,
                                          const sockaddr_storage& from) {
  // 57 is the size of a probe with an empty key: 44 bytes before the key, 12 after it and the end
  // byte. The check further down repeats this with the real key length, before anything past
  // offset 43 is read.
  if (d.size() < 57 || d[0] != 0x02) return;
  SeenProbe p;
  p.size = d.size();
  p.sequence = Be(d, 3, 4);
  p.command = static_cast<uint16_t>(Be(d, 7, 2));
  p.tiny_id = (static_cast<uint64_t>(Be(d, 9, 4)) << 32) | Be(d, 13, 4);
  const size_t key_length = Be(d, 42, 2);
  if (d.size() < 57 + key_length) return;
  p.key = d.substr(44, key_length);
  const size_t q = 44 + key_length;
  p.access_id = Be(d, q, 4);
  p.packet_num = static_cast<uint16_t>(Be(d, q + 4, 2));
  p.filler = Be(d, q + 8, 4);
  p.end_marker = d.back() == 0x03;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    probes_.push_back(p);
    client_ = from;
    have_client_ = true;
  }
  // Sent without holding mutex_, so tests can read the records meanwhile. The count goes up
  // afterwards, so a probe seen in Answered() has had its replies handed to the socket.
  Answer(socket, p, from);
  std::lock_guard<std::mutex> lock(mutex_);
  ++answered_;
}

void FakeSpeedTestAccessPoint::Answer(UdpServerSocket& socket, const SeenProbe& p, const sockaddr_storage& from) {
  const std::string key = script_.reply_key.empty() ? p.key : script_.reply_key;
  if (script_.refuse) {
    socket.SendTo(Reply(726, p.sequence, key, p.access_id, 0, 0), from);
    return;
  }
  if (!script_.unacked.count(p.sequence)) {
    const std::string ack = Reply(726, p.sequence, key, p.access_id, static_cast<uint16_t>(p.sequence), 0);
    socket.SendTo(ack, from);
    if (script_.duplicate_acks) socket.SendTo(ack, from);
  }
  // The last probe is the one whose sequence equals the announced number of packets: of 20 probes,
  // only number 20 gets past here.
  if (p.sequence != p.packet_num) return;
  for (uint16_t i = 1; i <= script_.down_total; ++i) {
    // With down_total 5 and 3 in down_lost, packets 1, 2, 4 and 5 go out, each still announcing 5.
    if (script_.down_lost.count(i)) continue;
    socket.SendTo(Reply(728, i, key, p.access_id, script_.down_total, script_.down_extra_wait_ms), from);
  }
  if (script_.send_summary) {
    socket.SendTo(Reply(730, p.sequence, key, p.access_id, script_.summary_count, 0), from);
  }
}

}  // namespace zomirel::test
