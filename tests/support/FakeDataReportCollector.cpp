/*
 * Runs a small TCP server on one thread that cuts byte streams into request frames, records them
 * and sends replies, next to helpers that build such frames, replies and cache files by hand.
 * While it runs, the server thread owns the sockets; other threads change them by posting
 * functions through OnServer, which writes to the wake pipe so that poll returns. Replies,
 * recorded frames and counters are shared under mutex_, and changed_ announces new frames and
 * finished work. Received bytes gather per client until TakeFrames finds a whole frame.
 */
#include "tests/support/FakeDataReportCollector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "basic/utils/zog_pb.h"
#include "platform/ThreadName.h"

namespace zomirel::test {
namespace {

constexpr uint8_t kStart = 0x28;
constexpr uint8_t kEnd = 0x29;
constexpr size_t kFakeDataReportCollectorFrameOverhead = 10;
// Far above anything the engine sends: a larger length means a broken stream.
constexpr uint64_t kMaxPartLength = 1 << 20;
constexpr size_t kReplyBodyCapacity = 4096;
// How long OnServer waits for posted work before it reports failure.
constexpr std::chrono::seconds kServerWorkLimit{10};

uint32_t FakeDataReportCollectorBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBigEndian32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

// send may take just part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of a SIGPIPE that would end the test
// process.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeCollectorReplyBody(const CollectorReplyFields& fields) {
  std::vector<uint8_t> storage(kReplyBodyCapacity);
  PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  // The test is on presence, not on the value: a field set to 0 is still handed to the encoder.
  auto number = [&out](uint32_t field, const std::optional<uint64_t>& value) {
    if (value) PbEncoder_WriteUInt64Field(&out, field, *value);
  };
  auto text = [&out](uint32_t field, const std::optional<std::string>& value) {
    if (value) {
      PbEncoder_WriteBytesField(&out, field, value->data(), static_cast<uint32_t>(value->size()));
    }
  };
  number(1, fields.module_id);
  text(2, fields.stream_id);
  number(3, fields.result);
  text(4, fields.err_info);
  number(5, fields.is_long_conn);
  number(6, fields.report_interval_s);
  number(7, fields.log_flag);
  number(8, fields.send_interval_ms);
  number(9, fields.resend_times);
  // The encoder moved `position` past what it wrote; the rest of the scratch capacity is cut off.
  storage.resize(out.position);
  return storage;
}

// A reply has one length where a request has two. A three-byte body gives nine bytes: start, 00 00
// 00 03, the body, end. A `declared_length` of 5 with the same body makes a frame whose length
// lies, for testing how a reader copes.
std::vector<uint8_t> FrameCollectorReply(const std::vector<uint8_t>& body,
                                         std::optional<uint32_t> declared_length) {
  std::vector<uint8_t> frame{kStart};
  PutBigEndian32(&frame, declared_length.value_or(static_cast<uint32_t>(body.size())));
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(kEnd);
  return frame;
}

std::vector<uint8_t> NormalCollectorReply() {
  CollectorReplyFields fields;
  fields.result = 0;
  fields.is_long_conn = 1;
  return FrameCollectorReply(EncodeCollectorReplyBody(fields));
}

namespace {

constexpr uint8_t kRingMagic[4] = {'D', 'R', 'Q', 'R'};

uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t ReadBE64(const uint8_t* p) { return (uint64_t{ReadBE32(p)} << 32) | ReadBE32(p + 4); }

void WriteBE(uint8_t* p, uint64_t value, int bytes) {
  // Fills from the last byte back, taking the low eight bits each time: 0x0102 in four bytes
  // becomes 00 00 01 02.
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

}  // namespace

std::vector<uint8_t> DataReportCacheRecords(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> records;
  for (const auto& packet : packets) {
    uint8_t length[4];
    WriteBE(length, packet.size(), 4);
    records.insert(records.end(), length, length + 4);
    records.insert(records.end(), packet.begin(), packet.end());
  }
  return records;
}

// `size` must exceed the 32 header bytes, and `records` must fit the area behind them, or later
// bytes overwrite earlier ones. With size 40 the area holds 8 bytes; four bytes of records from
// head 6 land at area offsets 6, 7, 0 and 1, which are file offsets 38, 39, 32 and 33.
std::vector<uint8_t> DataReportRingFile(size_t size, uint64_t head, const std::vector<uint8_t>& records) {
  std::vector<uint8_t> file(size, 0);
  std::copy(kRingMagic, kRingMagic + 4, file.begin());
  WriteBE(file.data() + 4, 1, 4);
  WriteBE(file.data() + 8, head, 8);
  WriteBE(file.data() + 16, records.size(), 8);
  const size_t capacity = size - kDataReportCacheHeaderBytes;
  for (size_t i = 0; i < records.size(); ++i) file[kDataReportCacheHeaderBytes + (head + i) % capacity] = records[i];
  return file;
}

std::vector<uint8_t> DataReportRingRecords(const std::vector<uint8_t>& file) {
  // A file of exactly 32 bytes is refused as well, so the capacity used as a divisor below is at
  // least 1.
  if (file.size() <= kDataReportCacheHeaderBytes || !std::equal(kRingMagic, kRingMagic + 4, file.begin())) {
    ADD_FAILURE() << "the send cache file has no ring header";
    return {};
  }
  const uint64_t head = ReadBE64(file.data() + 8);
  const uint64_t used = ReadBE64(file.data() + 16);
  const size_t capacity = file.size() - kDataReportCacheHeaderBytes;
  // `head` is an index and must lie below the capacity, while `used` is a count and may equal it
  // when the ring is full.
  if (ReadBE32(file.data() + 4) != 1 || head >= capacity || used > capacity) {
    ADD_FAILURE() << "the send cache file's header does not fit it";
    return {};
  }
  std::vector<uint8_t> records;
  for (uint64_t i = 0; i < used; ++i) records.push_back(file[kDataReportCacheHeaderBytes + (head + i) % capacity]);
  return records;
}

std::vector<uint8_t> MakeDataReportFrame(int32_t command_id, const std::string& token,
                                         size_t padding) {
  // The 64 extra bytes leave room for the tags, the lengths and the command id around the token;
  // the body below does the same for its padding.
  std::vector<uint8_t> head(64 + token.size());
  PbBuffer head_out{head.data(), static_cast<uint32_t>(head.size()), 0};
  // Going through int64_t extends the sign, so -1 is written as 64 one bits, the way protobuf
  // encodes a negative int32.
  PbEncoder_WriteUInt64Field(&head_out, 9, static_cast<uint64_t>(static_cast<int64_t>(command_id)));
  PbEncoder_WriteBytesField(&head_out, 11, token.data(), static_cast<uint32_t>(token.size()));
  head.resize(head_out.position);

  const std::string key = "pad";
  const std::string value(padding, 'p');
  std::vector<uint8_t> body(64 + padding);
  PbBuffer body_out{body.data(), static_cast<uint32_t>(body.size()), 0};
  // Marks where the entry began, so that EndSubMessage can finish it once its two fields are
  // written.
  uint32_t start = 0;
  PbEncoder_BeginSubMessage(&body_out, 1, &start);
  PbEncoder_WriteBytesField(&body_out, 1, key.data(), static_cast<uint32_t>(key.size()));
  PbEncoder_WriteBytesField(&body_out, 2, value.data(), static_cast<uint32_t>(value.size()));
  PbEncoder_EndSubMessage(&body_out, start);
  body.resize(body_out.position);

  std::vector<uint8_t> frame{kStart};
  PutBigEndian32(&frame, static_cast<uint32_t>(head.size()));
  PutBigEndian32(&frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(kEnd);
  return frame;
}

// If the pipe or the listener fails, port_ stays 0, ok() reports false and no thread starts.
// Listening comes before the thread, so a client can connect as soon as the constructor returns.
FakeDataReportCollector::FakeDataReportCollector() : standing_reply_(NormalCollectorReply()) {
  int pipe_fds[2];
  // Non-blocking, because Serve drains the pipe with reads until one fails; a blocking read would
  // hang there once the pipe is empty.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  if (!Listen(0)) return;
  thread_ = std::thread([this] { Serve(); });
}

// The flag is set before the wake-up byte, so the woken thread finds it. Sockets and pipe are
// closed after the join, since until then the server thread may still be polling them.
FakeDataReportCollector::~FakeDataReportCollector() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (wake_write_ >= 0) {
    const char byte = 1;
    (void)!write(wake_write_, &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  CloseClients();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

// Port 0 lets the system choose, and getsockname then tells which port it was; ComeUp passes the
// remembered number to get the same one back.
bool FakeDataReportCollector::Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  // Without this, binding the same port again in ComeUp could fail while connections closed by
  // GoDown linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  return true;
}

void FakeDataReportCollector::CloseClients() {
  for (Client& client : clients_) close(client.fd);
  clients_.clear();
}

// Each piece of work gets a ticket, its place in the count of everything posted. The queue runs in
// order, so the third item is done once work_done_ reaches 3, even if other threads posted more
// meanwhile. Work must not call this itself: the server thread would be waiting for its own
// progress until the time limit.
bool FakeDataReportCollector::OnServer(std::function<void()> work) {
  if (!thread_.joinable()) return false;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
    ticket = ++work_posted_;
  }
  const char byte = 1;
  (void)!write(wake_write_, &byte, 1);
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kServerWorkLimit, [&] { return work_done_ >= ticket; });
}

// Runs on the server thread because clients_ and listen_fd_ are used there without a lock. port_
// is kept for ComeUp.
bool FakeDataReportCollector::GoDown() {
  bool ok = true;
  const bool ran = OnServer([this, &ok] {
    CloseClients();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    ok = true;
  });
  return ran && ok;
}

bool FakeDataReportCollector::ComeUp() {
  bool ok = false;
  // Coming up while already listening counts as success and leaves the socket alone.
  const bool ran = OnServer([this, &ok] { ok = listen_fd_ >= 0 || Listen(port_); });
  return ran && ok;
}

bool FakeDataReportCollector::DropConnections() {
  return OnServer([this] { CloseClients(); });
}

void FakeDataReportCollector::SetStandingReply(std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_reply_ = std::move(reply);
}

void FakeDataReportCollector::ScriptReplies(std::vector<std::vector<uint8_t>> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces replies still waiting from an earlier call instead of adding to them.
  scripted_.assign(replies.begin(), replies.end());
}

std::vector<CollectedFrame> FakeDataReportCollector::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

bool FakeDataReportCollector::WaitForFrames(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // changed_ also fires for finished work and broken streams, so the count is tested again at each
  // wake-up.
  return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
}

int FakeDataReportCollector::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

size_t FakeDataReportCollector::RepliesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_sent_;
}

bool FakeDataReportCollector::StreamCorrupted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return corrupted_;
}

void FakeDataReportCollector::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_delay_ = delay;
}

// An empty scripted reply is used up like any other, which leaves exactly one frame unanswered.
std::vector<uint8_t> FakeDataReportCollector::NextReplyLocked() {
  if (scripted_.empty()) return standing_reply_;
  std::vector<uint8_t> reply = std::move(scripted_.front());
  scripted_.pop_front();
  return reply;
}

// Works from the front of `pending`: true means the rest is an incomplete frame or nothing, so
// keep it and read more. Several frames received at once are handled in one call, in order.
bool FakeDataReportCollector::TakeFrames(Client* client) {
  std::vector<uint8_t>& in = client->pending;
  for (;;) {
    if (in.empty()) return true;
    if (in[0] != kStart) return false;
    // Start byte and both lengths take nine bytes; before that the total cannot be known.
    if (in.size() < 9) return true;
    const uint64_t head = FakeDataReportCollectorBigEndian32(in.data() + 1);
    const uint64_t body = FakeDataReportCollectorBigEndian32(in.data() + 5);
    // Checked before waiting for the whole frame: a garbage length of 2 GiB would otherwise look
    // like a frame still on its way, and the broken stream would go unnoticed.
    if (head > kMaxPartLength || body > kMaxPartLength) return false;
    const uint64_t total = head + body + kFakeDataReportCollectorFrameOverhead;
    if (in.size() < total) return true;
    if (in[total - 1] != kEnd) return false;
    CollectedFrame frame;
    frame.bytes.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(total));
    frame.packet = ParseDataReportPacket(frame.bytes, false);
    frame.connection = client->number;
    // `bytes` already holds a copy, so the front can go; the next frame, if there is one, then
    // starts at index 0.
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(total));
    // Good framing around unreadable content also breaks the stream, and such a frame is not
    // recorded.
    if (!frame.packet.valid) return false;
    // The reply is chosen as the frame becomes visible: a test that sees the
    // frame and scripts the next reply cannot have it sent for this one.
    std::vector<uint8_t> reply;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(std::move(frame));
      reply = NextReplyLocked();
      delay = reply_delay_;
    }
    changed_.notify_all();
    if (reply.empty()) continue;
    // The lock is released by now, so tests can read frames and script replies during the delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (SendAll(client->fd, reply)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++replies_sent_;
    }
  }
}

// Each turn runs posted work, then polls the wake pipe, the listener and the clients. A byte in
// the wake pipe cuts the poll short, so work and stopping need not wait for its one-second
// timeout.
void FakeDataReportCollector::Serve() {
  platform::SetCurrentThreadName("FakeDRCollector");
  for (;;) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      // Taken out in one swap so that the work runs without the lock and other threads can go on
      // posting.
      work.swap(work_);
    }
    if (!work.empty()) {
      for (auto& item : work) item();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted after the whole batch has run, so a waiter in OnServer sees the effects of its
        // work.
        work_done_ += work.size();
      }
      changed_.notify_all();
    }

    // Built afresh each turn, since posted work, new connections and dropped clients change the
    // set.
    std::vector<pollfd> fds;
    fds.push_back({wake_read_, POLLIN, 0});
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    const size_t first_client = fds.size();
    for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_read_, drain, sizeof(drain)) > 0) {
      }
    }
    if (listen_fd_ >= 0 && fds[1].revents != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Client client;
        client.fd = fd;
        client.number = ++accepted_;
        // Goes behind the clients already in `fds`, so their indexes below still match; the new
        // one is polled on the next turn.
        clients_.push_back(std::move(client));
        std::lock_guard<std::mutex> lock(mutex_);
        connections_ = accepted_;
      }
    }
    // Walked backwards so that dropping a client keeps the other indexes.
    for (size_t i = fds.size(); i-- > first_client;) {
      if (fds[i].revents == 0) continue;
      // With a listener first_client is 2, so fds[3] belongs to clients_[1]; while down it is 1
      // and fds[3] belongs to clients_[2].
      Client& client = clients_[i - first_client];
      uint8_t buffer[4096];
      // These sockets block, but poll has just reported this one, so recv has data, an end or an
      // error to return.
      const ssize_t n = recv(client.fd, buffer, sizeof(buffer), 0);
      bool drop = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      if (n > 0) {
        client.pending.insert(client.pending.end(), buffer, buffer + n);
        if (!TakeFrames(&client)) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            corrupted_ = true;
          }
          changed_.notify_all();
          drop = true;
        }
      }
      if (drop) {
        close(client.fd);
        clients_.erase(clients_.begin() + static_cast<ptrdiff_t>(i - first_client));
      }
    }
  }
}

}  // namespace zomirel::test
