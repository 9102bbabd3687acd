// A data-report collector on the loopback address for tests of the channel:
// it reads the request frames of every connection, decodes their head and
// body, and answers each frame with a scripted reply. It can refuse
// connections for a while (go down) and come back on the same port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeDataReportChannel.h"

namespace zomirel::test {

// One request frame as the collector read it.
struct CollectedFrame {
  std::vector<uint8_t> bytes;  // the whole frame, '(' to ')'
  DataReportPacket packet;     // its head and body read back
  int connection = 0;          // the accepted connection it came on, from 1
};

// Fields of a reply body; a field without a value is left out.
struct CollectorReplyFields {
  std::optional<uint64_t> module_id;
  std::optional<std::string> stream_id;
  std::optional<uint64_t> result;
  std::optional<std::string> err_info;
  std::optional<uint64_t> is_long_conn;
  std::optional<uint64_t> report_interval_s;
  std::optional<uint64_t> log_flag;
  std::optional<uint64_t> send_interval_ms;
  std::optional<uint64_t> resend_times;
};

std::vector<uint8_t> EncodeCollectorReplyBody(const CollectorReplyFields& fields);
// '(' big-endian length, body, ')'; `declared_length` replaces the true
// length when given.
std::vector<uint8_t> FrameCollectorReply(const std::vector<uint8_t>& body,
                                         std::optional<uint32_t> declared_length = std::nullopt);
// The reply a collector normally gives: result 0, keep the connection.
std::vector<uint8_t> NormalCollectorReply();

// A request frame as the record keeper makes one: head with the command id
// (field 9) and the token (field 11), body with one entry "pad" holding
// `padding` bytes.
std::vector<uint8_t> MakeDataReportFrame(int32_t command_id, const std::string& token,
                                         size_t padding = 0);

// The send cache file's records: each packet after its big-endian length.
std::vector<uint8_t> DataReportCacheRecords(const std::vector<std::vector<uint8_t>>& packets);
// A send cache file of `size` bytes: the header ("DRQR", version 1, the
// ring's head offset in the record area and its bytes of records, all
// big-endian), then the 32-byte-on record area holding `records` from
// `head` on, wrapping round.
inline constexpr size_t kDataReportCacheHeaderBytes = 32;
std::vector<uint8_t> DataReportRingFile(size_t size, uint64_t head, const std::vector<uint8_t>& records);
// The records of a send cache file, oldest first, unwrapped; adds a test
// failure and answers nothing when the file has no such header or it does
// not fit the file.
std::vector<uint8_t> DataReportRingRecords(const std::vector<uint8_t>& file);

class FakeDataReportCollector {
 public:
  // Listens on 127.0.0.1 at a port the system picks; the server thread runs
  // until destruction.
  FakeDataReportCollector();
  ~FakeDataReportCollector();
  FakeDataReportCollector(const FakeDataReportCollector&) = delete;
  FakeDataReportCollector& operator=(const FakeDataReportCollector&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  static const char* host() { return "127.0.0.1"; }

  // Each frame is answered with the next scripted reply, or, when none is
  // left, with the standing reply (NormalCollectorReply to begin with). An
  // empty reply sends nothing.
  void SetStandingReply(std::vector<uint8_t> reply);
  void ScriptReplies(std::vector<std::vector<uint8_t>> replies);
  // Real time the server waits before sending each reply, as a slow
  // collector does (nothing else is served meanwhile).
  void SetReplyDelay(std::chrono::milliseconds delay);

  // Stops listening and drops every connection: connects are refused.
  bool GoDown();
  // Listens again on the same port.
  bool ComeUp();
  // Closes the open connections from this end.
  bool DropConnections();

  std::vector<CollectedFrame> Frames() const;
  // True once at least `n` frames came; false when `limit` passed.
  bool WaitForFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int Connections() const;
  size_t RepliesSent() const;
  // True once a connection carried bytes that are not a whole frame where
  // one should start (that connection is dropped).
  bool StreamCorrupted() const;

 private:
  struct Client {
    int fd = -1;
    int number = 0;
    std::vector<uint8_t> pending;
  };

  void Serve();
  // Runs `work` on the server thread and waits for it.
  bool OnServer(std::function<void()> work);
  bool Listen(uint16_t port);
  void CloseClients();
  // Takes the whole frames off the front of the client's bytes; false when
  // the stream is corrupt.
  bool TakeFrames(Client* client);
  // The next scripted reply or the standing one; `mutex_` is held.
  std::vector<uint8_t> NextReplyLocked();

  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::vector<Client> clients_;  // server thread only
  int accepted_ = 0;             // server thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  std::deque<std::function<void()>> work_;
  uint64_t work_done_ = 0;
  uint64_t work_posted_ = 0;
  std::vector<uint8_t> standing_reply_;
  std::deque<std::vector<uint8_t>> scripted_;
  std::chrono::milliseconds reply_delay_{0};
  std::vector<CollectedFrame> frames_;
  int connections_ = 0;
  size_t replies_sent_ = 0;
  bool corrupted_ = false;

  std::thread thread_;
};

}  // namespace zomirel::test
