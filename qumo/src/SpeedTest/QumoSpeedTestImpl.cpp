/*
 * Runs one network speed test at a time and reports its figures. Start() claims the run and hands
 * it to the worker thread, which asks the server over HTTPS for a test plan, then sends UDP probes
 * to each listed access point in turn and blocks until its replies are in or time runs out.
 * Replies arrive through OnRecvUDT(), which updates the same per-point state under mutex_ and
 * wakes the worker through cond_. Finished points go to the listener one by one and to the server
 * as one closing report, whose response frees the object for the next Start().
 */
#include "qumo/src/SpeedTest/QumoSpeedTestImpl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "basic/utils/JsonValue.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ServiceConfig.h"

namespace zomirel {

namespace {

constexpr uint8_t kStart = 0x02;
constexpr uint8_t kEnd = 0x03;
// Offsets from the start of a packet. The key offset holds only when the extension is empty, as in
// the probes built here; ParseReply() shifts everything after the extension length by its size.
constexpr size_t kExtensionLengthAt = 40;
constexpr size_t kKeyLengthAt = 42;
constexpr size_t kKeyAt = 44;

// Big-endian, keeping just the low 16 bits: 0x12345 is written as 0x23 0x45.
void QumoSpeedTestImplPut16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
// Most significant byte first: the shift runs 24, 16, 8, 0, so 0x01020304 becomes 01 02 03 04.
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t QumoSpeedTestImplGet16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
// The top byte is widened to unsigned before its shift, because a value of 0x80 or more moved up
// by 24 would not fit a signed int. The lower bytes fit as they are.
uint32_t Get32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (at[1] << 16) | (at[2] << 8) | at[3];
}

JsonValue Obj() { return JsonValue(JsonValue::Members{}); }
// The value has to fit int32_t to be written unchanged, as the loss rates of 0 to 10000 do.
JsonValue I(int64_t v) { return JsonValue(static_cast<int32_t>(v)); }

// Whether `v` is the number 0, whatever kind of number the reply wrote.
bool IsZero(const JsonValue& v) {
  // A value that is not a number, such as the string "0", does not count as zero, so a reply
  // carrying one is refused.
  switch (v.type) {
    case JsonValue::kInt: return v.AsInt() == 0;
    case JsonValue::kUInt64: return v.AsUInt64() == 0;
    case JsonValue::kDouble: return v.AsDouble() == 0;
    case JsonValue::kFloat: return v.AsFloat() == 0;
    default: return false;
  }
}

// A reply's count, id or duration: refused (with a log line naming the
// field) unless it is a number an unsigned 64-bit field can hold.
bool ReadUnsigned(const JsonValue& v, const char* name, uint64_t* out) {
  // 2^64, exactly representable as a double.
  constexpr double kLimit = 18446744073709551616.0;
  // Declared ahead of the switch because C++ forbids jumping to a later case label past an
  // initialised variable.
  double d = 0;
  switch (v.type) {
    case JsonValue::kUInt64:
      *out = v.AsUInt64();
      return true;
    case JsonValue::kInt:
      // A negative integer leaves the switch for the out-of-range log below; *out is written only
      // on success.
      if (v.AsInt() >= 0) {
        *out = static_cast<uint64_t>(v.AsInt());
        return true;
      }
      break;
    case JsonValue::kDouble:
    case JsonValue::kFloat:
      // Both kinds share one range check, since a float widens to double exactly. Fractions are
      // cut off, so 2.7 reads as 2, and the upper limit matters because converting a larger double
      // to uint64_t is undefined.
      d = v.type == JsonValue::kDouble ? v.AsDouble() : static_cast<double>(v.AsFloat());
      // Written so that NaN fails too.
      if (d >= 0 && d < kLimit) {
        *out = static_cast<uint64_t>(d);
        return true;
      }
      break;
    default:
      ZOC_LOGE("[QumoSpeedTest] %s is not a number", name);
      return false;
  }
  ZOC_LOGE("[QumoSpeedTest] %s out of range", name);
  return false;
}

// Compares only family, port and address, not the whole storage, whose other bytes may differ for
// the same peer. Both sides are in network byte order, so nothing needs converting.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  // Reached for two addresses with no family set, which is what MakeDestination() returns for an
  // unparsable IP. Such a point therefore matches no sender.
  return false;
}

}  // namespace

// The object has to be owned by a shared_ptr: the tasks and callbacks reach it through
// weak_from_this(), which would be empty otherwise and turn them into no-ops.
std::shared_ptr<QumoSpeedTestImpl> QumoSpeedTestImpl::Create(std::shared_ptr<IOLooper> looper,
                                                             Options options) {
  return std::shared_ptr<QumoSpeedTestImpl>(new QumoSpeedTestImpl(std::move(looper), std::move(options)));
}

QumoSpeedTestImpl::QumoSpeedTestImpl(std::shared_ptr<IOLooper> looper, Options options)
    : options_(std::move(options)) {
  // A URL given in the options wins; the configured one is only the fallback.
  if (options_.url.empty()) options_.url = platform::ServiceConfig::Current()->GetString("speedtest.url");
  channel_ = std::make_shared<QumoUDPChannel>(std::move(looper), false);
  channel_->Start();
  https_ = std::make_unique<ZoCHttpsSendRecv>(options_.https);
  worker_ = WorkerThread::Create();
}

// Worker tasks hold a strong reference while they run, so the last one may be released on the
// worker itself. The destructor can then be running on that very thread, where waiting for it to
// end would never return.
QumoSpeedTestImpl::~QumoSpeedTestImpl() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cond_.notify_all();
  channel_->Close();
  worker_->StopAndDetach();
}

// The counter is shared by all instances and numbers the HTTPS requests, starting at 1. Probes
// have their own sequence, which restarts at 1 for each access point.
uint32_t QumoSpeedTestImpl::NextSeqNo() {
  static std::atomic<uint32_t> seq{1};
  return seq.fetch_add(1);
}

void QumoSpeedTestImpl::SetListener(std::weak_ptr<QumoSpeedTestListener> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

void QumoSpeedTestImpl::Start(const SpeedTestParam& param) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check and the claim happen under one lock, so of two simultaneous callers just one
    // starts a test.
    if (running_) {
      ZOC_LOGI("[QumoSpeedTest] start ignore when is running");
      return;
    }
    running_ = true;
    param_ = param;
    // With the old entries gone, late replies to an earlier test find no access point and are
    // dropped.
    accessPoints_.clear();
  }
  // Done here rather than in the constructor, where no shared_ptr owns the object yet and
  // weak_from_this() would be empty.
  channel_->SetListener(weak_from_this());
  std::weak_ptr<QumoSpeedTestImpl> weak = weak_from_this();
  worker_->PostTask([weak] {
    if (auto self = weak.lock()) self->RunTest();
  });
}

// Only clears the flag and cuts short a wait in progress; it does not wait for the worker. The
// worker leaves its loops at the next check of running_, and the points already finished are still
// reported to the server.
void QumoSpeedTestImpl::Stop() {
  ZOC_LOGI("[QumoSpeedTest] stop");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cond_.notify_all();
}

bool QumoSpeedTestImpl::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int64_t QumoSpeedTestImpl::NowMs() { return static_cast<int64_t>(zof_gettickcount()); }

// The end time of the wait in progress, or -1 once WaitUntil() has returned.
int64_t QumoSpeedTestImpl::WaitingUntilMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_until_ms_;
}

// Call with mutex_ held through `lock`; it is released only while sleeping, so `wake` always sees
// consistent state. The result tells whether `wake` holds, not whether time ran out, and a time
// already past still gets `wake` checked.
bool QumoSpeedTestImpl::WaitUntil(std::unique_lock<std::mutex>& lock, int64_t until_ms,
                                  const std::function<bool()>& wake) {
  for (;;) {
    if (wake()) break;
    const int64_t left = until_ms - NowMs();
    if (left <= 0) break;
    waiting_until_ms_ = until_ms;
    // Sleeps in slices of at most kClockPollMs and then reads NowMs() again, so that clock, not
    // the condition variable's own, decides when the wait is over.
    cond_.wait_for(lock, std::chrono::milliseconds(std::min(left, kClockPollMs)));
  }
  waiting_until_ms_ = -1;
  return wake();
}

// Returns text that the callers parse back into their request body. Each call uses up a sequence
// number.
std::string QumoSpeedTestImpl::HeadJson(uint32_t cmd) const {
  JsonValue head = Obj();
  head["Cmd"] = I(cmd);
  head["SeqNo"] = I(NextSeqNo());
  head["SdkAppId"] = I(param_.sdkAppId);
  head["UserId"] = JsonValue(param_.userId);
  head["UserSig"] = JsonValue(param_.userSig);
  return head.ToString();
}

void QumoSpeedTestImpl::RunTest() {
  ZOC_LOGI("[QumoSpeedTest] start sdkAppID: %lu, userID: %s,terminalType: %d, sdkVerion: %lu",
           static_cast<unsigned long>(param_.sdkAppId), param_.userId.c_str(),
           static_cast<int>(param_.terminalType), static_cast<unsigned long>(param_.sdkVersion));
  RequestSpeedTestIPList();
}

void QumoSpeedTestImpl::RequestSpeedTestIPList() {
  JsonValue body = Obj();
  body["ReqHead"] = JsonValue::Parse(HeadJson(kCmdRequest));
  JsonValue req = Obj();
  req["TerminalType"] = I(param_.terminalType);
  req["SdkVersion"] = I(param_.sdkVersion);
  body["ReqBody"] = req;
  const std::string text = body.ToString();
  std::weak_ptr<QumoSpeedTestImpl> weak = weak_from_this();
  std::shared_ptr<WorkerThread> worker = worker_;
  const int result = https_->SendHttps(
      ZoCopyOnWriteBuffer(text.data(), text.size()), options_.url,
      [weak, worker](int code, ZoCopyOnWriteBuffer reply) {
        std::string reply_text(reinterpret_cast<const char*>(reply.cdata()), reply.size());
        worker->PostTask([weak, code, reply_text] {
          auto self = weak.lock();
          if (!self) return;
          ZOC_LOGI("[QumoSpeedTest] RequestSpeedTestIPList response result: %d", code);
          // Runs on the worker because HandleTestResponse() blocks for the whole test. It returns
          // an empty string on failure, and the report is sent even then, since the response to it
          // is what clears running_.
          self->ReportSpeedTestResult(self->HandleTestResponse(code, reply_text));
        });
      });
  ZOC_LOGI("[QumoSpeedTest] RequestSpeedTestIPList request result: %d", result);
}

void QumoSpeedTestImpl::ReportSpeedTestResult(const std::string& results) {
  JsonValue req = JsonValue::Parse(results);
  // The empty string of a failed test does not parse to an object, so the report then carries just
  // the terminal type and SDK version.
  if (req.type != JsonValue::kObject) req = Obj();
  req["TerminalType"] = I(param_.terminalType);
  req["SdkVersion"] = I(param_.sdkVersion);
  JsonValue body = Obj();
  body["ReqHead"] = JsonValue::Parse(HeadJson(kCmdReport));
  body["ReqBody"] = req;
  const std::string text = body.ToString();
  std::weak_ptr<QumoSpeedTestImpl> weak = weak_from_this();
  std::shared_ptr<WorkerThread> worker = worker_;
  const int result = https_->SendHttps(
      ZoCopyOnWriteBuffer(text.data(), text.size()), options_.url,
      [weak, worker](int code, ZoCopyOnWriteBuffer) {
        worker->PostTask([weak, code] {
          auto self = weak.lock();
          if (!self) return;
          ZOC_LOGI("[QumoSpeedTest] ReportSpeedTestResult response result: %d", code);
          std::lock_guard<std::mutex> lock(self->mutex_);
          // Cleared whatever the response code. Unless Stop() came first, Start() is ignored until
          // this point, not just until the last probe.
          self->running_ = false;
        });
      });
  ZOC_LOGI("[QumoSpeedTest] ReportSpeedTestResult request result: %d", result);
}

// Returns false if the reply as a whole is unusable, in which case `out` may be partly filled. A
// bad access list entry is merely skipped.
bool QumoSpeedTestImpl::ParseTestResponse(const std::string& body, TestPlan* out) {
  if (body.empty()) return false;
  const JsonValue root = JsonValue::Parse(body);
  if (root.type != JsonValue::kObject) return false;
  const JsonValue& head = root["RspHead"];
  const JsonValue& rsp = root["RspBody"];
  if (head.type != JsonValue::kObject || rsp.type != JsonValue::kObject) return false;
  // FindMissingMember() gives a non-negative result when one of the names is absent, so this
  // refuses incomplete replies before any member is read.
  if (head.FindMissingMember({"Cmd", "SeqNo", "ActionStatus", "ErrorInfo", "ErrorCode"}) >= 0 ||
      rsp.FindMissingMember({"TinyId", "PacketNum", "Interval", "Timeout", "PacketLen", "AccessList"}) >= 0) {
    return false;
  }
  uint64_t cmd = 0;
  if (!ReadUnsigned(head["Cmd"], "Cmd", &cmd) || cmd != kCmdResponse || !IsZero(head["ErrorCode"])) return false;
  uint64_t packet_num = 0;
  uint64_t interval_ms = 0;
  uint64_t packet_len = 0;
  if (!ReadUnsigned(rsp["TinyId"], "TinyId", &out->tinyId) ||
      !ReadUnsigned(rsp["PacketNum"], "PacketNum", &packet_num) ||
      !ReadUnsigned(rsp["Interval"], "Interval", &interval_ms) ||
      !ReadUnsigned(rsp["Timeout"], "Timeout", &out->timeoutMs) ||
      !ReadUnsigned(rsp["PacketLen"], "PacketLen", &packet_len)) {
    return false;
  }
  // The probe carries the packet count in a 16-bit field, and the length likewise.
  out->packetNum = static_cast<uint32_t>(std::min<uint64_t>(packet_num, 0xFFFF));
  // Bounded so that adding it to the current time in HandleTestResponse() cannot overflow.
  out->intervalMs = std::min<uint64_t>(interval_ms, INT32_MAX);
  out->packetLen = static_cast<uint32_t>(std::min<uint64_t>(packet_len, 0xFFFF));
  const JsonValue& list = rsp["AccessList"];
  // Counts the raw entries, skipped ones included. The cap of UINT32_MAX - 1 keeps the id, i + 1,
  // from wrapping to 0.
  out->total = static_cast<uint32_t>(std::min<size_t>(list.ArraySize(), UINT32_MAX - 1));
  out->points.clear();
  for (uint32_t i = 0; i < out->total; ++i) {
    const JsonValue& entry = list.At(i);
    uint64_t port = 0;
    if (entry.type != JsonValue::kObject ||
        entry.FindMissingMember({"SpeedTestKey", "Ip", "Port", "Type"}) >= 0 ||
        entry["SpeedTestKey"].type != JsonValue::kString || entry["Ip"].type != JsonValue::kString ||
        !ReadUnsigned(entry["Port"], "Port", &port)) {
      continue;
    }
    if (port > 0xFFFF) {
      ZOC_LOGE("[QumoSpeedTest] Port out of range");
      continue;
    }
    // The id is the place in the server's list, not a count of usable entries: with the second of
    // three malformed, the ids are 1 and 3 and the total stays 3.
    out->points.push_back({i + 1, entry["SpeedTestKey"].AsString(), entry["Ip"].AsString(),
                           static_cast<uint16_t>(port)});
  }
  return true;
}

// Tests the points one after another and returns the access list for the report as JSON text. An
// empty string means that no test was run: the request failed, the test was stopped, or the plan
// was unusable.
std::string QumoSpeedTestImpl::HandleTestResponse(int code, const std::string& body) {
  if (code != 0 || !Running()) return std::string();
  TestPlan plan;
  if (!ParseTestResponse(body, &plan)) return std::string();
  const uint64_t tiny_id = plan.tinyId;
  const uint32_t packet_num = plan.packetNum;
  const uint64_t interval_ms = plan.intervalMs;
  const uint64_t timeout_ms = plan.timeoutMs;
  // Capped for adding to timestamps, while timeout_ms keeps the full value for the round-trip
  // fallback below.
  const int64_t timeout_limit = static_cast<int64_t>(std::min<uint64_t>(timeout_ms, INT32_MAX));
  const uint32_t packet_len = plan.packetLen;
  const uint32_t total = plan.total;

  JsonValue results{JsonValue::Elements{}};
  for (const TestPlan::Point& point : plan.points) {
    if (!Running()) break;
    const uint32_t id = point.id;
    const std::string& ip = point.ip;
    const uint16_t port = point.port;
    const sockaddr_storage address = MakeDestination(ip, port);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The entry must exist before the first probe goes out, as OnRecvUDT() drops replies for ids
      // it does not find.
      AccessPointState& s = accessPoints_[id];
      s = AccessPointState();
      s.ip = ip;
      s.key = point.key;
      s.address = address;
      s.upTotal = packet_num;
      s.deadline = NowMs() + timeout_limit;
    }
    ZOC_LOGI("[QumoSpeedTest] start upload packects(%d) to %s:%d", static_cast<int>(packet_num),
             ip.c_str(), static_cast<int>(port));
    for (uint32_t seq = 1; seq <= packet_num; ++seq) {
      std::string key;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The interval is waited before every probe, the first included. A stop or a failure
        // reported by the access point ends the wait early.
        WaitUntil(lock, NowMs() + static_cast<int64_t>(interval_ms),
                  [&] { return !running_ || accessPoints_[id].done; });
        AccessPointState& s = accessPoints_[id];
        if (!running_ || s.failed) break;
        // Recorded before the packet is sent, so even an immediate ack finds its send time.
        s.sendTimes[seq] = NowMs();
        // Read afresh for each probe because OnRecvUDT() replaces the key with the one in the
        // latest reply.
        key = s.key;
      }
      channel_->Send(BuildProbe(seq, tiny_id, key, id, static_cast<uint16_t>(packet_num), packet_len), 0, 0,
                     &address);
    }
    AccessPointState snapshot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      AccessPointState& s = accessPoints_[id];
      const int64_t now = NowMs();
      // Gives the last probe a full timeout too. With a 1000 ms timeout and 10 probes 100 ms
      // apart, the first deadline has passed when sending ends, so the wait runs until about 2000
      // ms after the start.
      const int64_t until = std::max(s.deadline, now + timeout_limit);
      ZOC_LOGI("[QumoSpeedTest] wait %llu ms for speed test result",
               static_cast<unsigned long long>(until - now));
      const auto wake = [&] { return !running_ || s.done; };
      WaitUntil(lock, until, wake);
      // A 728 may have pushed the deadline on while we waited.
      while (!wake() && NowMs() < s.deadline) WaitUntil(lock, s.deadline, wake);
      // Copied under the lock, so replies still arriving cannot change the figures while they are
      // being worked out.
      snapshot = s;
      // Leaves the loop over the points: a point interrupted by a stop gets no result.
      if (!running_) break;
    }
    // A failed point is left out of the report, and the listener is not told about it.
    if (snapshot.failed) continue;
    // The count from a summary reply takes precedence over the acks, some of which may be lost on
    // the way back. If 18 of 20 probes are reported received but only 15 acks return, the loss is
    // 10%, not 25%.
    const uint32_t up_count = snapshot.upRecv != 0 ? snapshot.upRecv : snapshot.upAck;
    QumoSpeedTestResult result;
    result.ip = snapshot.ip;
    // Nothing to send counts as total loss and avoids dividing by zero. The subtraction is done in
    // double because unsigned values would wrap if the count exceeded the total; 21 of 20 gives
    // -0.05, raised to 0.
    result.upLoss = snapshot.upTotal == 0
                        ? 1.0f
                        : std::max(0.0f, static_cast<float>(static_cast<double>(snapshot.upTotal) - up_count) /
                                             snapshot.upTotal);
    result.downLoss =
        snapshot.downTotal == 0
            ? 1.0f
            : std::max(0.0f, static_cast<float>(static_cast<double>(snapshot.downTotal) - snapshot.downCount) /
                                 snapshot.downTotal);
    // A whole-number average, so 100 ms over 3 acks gives 33. Without a timed ack the server's
    // timeout stands in.
    const uint64_t rtt = snapshot.rttCount != 0 ? snapshot.rttSum / snapshot.rttCount : timeout_ms;
    result.rtt = rtt > 0xFFFFFFFFull ? static_cast<uint32_t>(std::min<uint64_t>(timeout_ms, 0xFFFFFFFFull))
                                     : static_cast<uint32_t>(rtt);
    ZOC_LOGI("[QumoSpeedTest] speed test result ip: %s, upAck: %u, upRecv: %u, upTotal: %u, downCount: %u, "
             "downTotal: %u, rtt: %d",
             snapshot.ip.c_str(), snapshot.upAck, snapshot.upRecv, snapshot.upTotal, snapshot.downCount,
             snapshot.downTotal, static_cast<int>(result.rtt));
    std::shared_ptr<QumoSpeedTestListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The lock covers only fetching the pointer. The callback runs without mutex_, so the
      // listener may call Stop() from it without deadlocking, and the strong reference keeps the
      // listener alive meanwhile.
      listener = listener_.lock();
    }
    if (listener) listener->onNetworkTestCallback(result, id, total);
    JsonValue item = Obj();
    item["Ip"] = JsonValue(snapshot.ip);
    item["SpeedTestKey"] = JsonValue(snapshot.key);
    // The report takes loss in ten-thousandths, cut to a whole number: 0.25 becomes 2500.
    item["UpLostRate"] = I(static_cast<int64_t>(result.upLoss * 10000.0f));
    item["DownLostRate"] = I(static_cast<int64_t>(result.downLoss * 10000.0f));
    item["Rtt"] = JsonValue(static_cast<uint64_t>(result.rtt));
    results.Append(std::move(item));
  }
  JsonValue out = Obj();
  out["AccessList"] = results;
  return out.ToString();
}

// Lays out a probe as fixed header, key, access id, packet count, zero filler and end mark. An
// overlong key is cut to kMaxKeyLength, and a packet_len too small for the fields is raised to fit
// them, leaving no filler.
ZoCopyOnWriteBuffer QumoSpeedTestImpl::BuildProbe(uint32_t sequence, uint64_t tiny_id,
                                                  const std::string& key, uint32_t access_id,
                                                  uint16_t packet_num, uint32_t packet_len) {
  const size_t key_length = std::min(key.size(), kMaxKeyLength);
  // The writes below need 44 bytes before the key, 12 after it and 1 for the end mark.
  // kProbeOverhead has to cover these 57, or the end mark would overwrite a field in the shortest
  // packet.
  const size_t length = std::max<size_t>(packet_len, key_length + kProbeOverhead);
  std::string bytes(length, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  p[0] = kStart;
  QumoSpeedTestImplPut16(p + 1, static_cast<uint32_t>(std::min<size_t>(length, 0xFFFF)));
  Put32(p + 3, sequence);
  QumoSpeedTestImplPut16(p + 7, kCmdProbe);
  // High half first, so the two writes form one big-endian 64-bit number.
  Put32(p + 9, static_cast<uint32_t>(tiny_id >> 32));
  Put32(p + 13, static_cast<uint32_t>(tiny_id));
  QumoSpeedTestImplPut16(p + kExtensionLengthAt, 0);
  QumoSpeedTestImplPut16(p + kKeyLengthAt, static_cast<uint32_t>(key_length));
  std::memcpy(p + kKeyAt, key.data(), key_length);
  const size_t q = kKeyAt + key_length;
  Put32(p + q, access_id);
  QumoSpeedTestImplPut16(p + q + 4, packet_num);
  QumoSpeedTestImplPut16(p + q + 6, 0);
  // The number of filler bytes, which are already zero from the string's construction. It cannot
  // go below zero because of how length was chosen.
  Put32(p + q + 8, static_cast<uint32_t>(length - key_length - kProbeOverhead));
  p[length - 1] = kEnd;
  return ZoCopyOnWriteBuffer(p, length);
}

// Checks the size before each read that depends on a length taken from the packet. With no
// extension and a 4-byte key, the key starts at 44 and the access id at 48, so 54 bytes are
// needed, or 58 for kCmdDown.
bool QumoSpeedTestImpl::ParseReply(const uint8_t* data, size_t size, Reply* out) {
  // Covers the extension length at 40 and 41 as well as the sequence and command read further
  // down.
  if (size < kKeyLengthAt) return false;
  const size_t extension = QumoSpeedTestImplGet16(data + kExtensionLengthAt);
  const size_t key_length_at = kKeyLengthAt + extension;
  if (size < key_length_at + 2) return false;
  const size_t key_length = QumoSpeedTestImplGet16(data + key_length_at);
  if (key_length > kMaxKeyLength) return false;
  const size_t key_at = key_length_at + 2;
  const size_t q = key_at + key_length;
  if (size < q + 6) return false;
  out->sequence = Get32(data + 3);
  out->command = QumoSpeedTestImplGet16(data + 7);
  out->key.assign(reinterpret_cast<const char*>(data + key_at), key_length);
  out->accessId = Get32(data + q);
  out->count = QumoSpeedTestImplGet16(data + q + 4);
  out->extraWaitMs = 0;
  // Only this command carries the extra wait; for the others it stays 0.
  if (out->command == kCmdDown) {
    if (size < q + 10) return false;
    out->extraWaitMs = Get32(data + q + 6);
  }
  return true;
}

// A colon selects IPv6. If the text does not parse, the family stays unset.
sockaddr_storage QumoSpeedTestImpl::MakeDestination(const std::string& ip, uint16_t port) {
  sockaddr_storage out{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1) {
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
    }
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1) {
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
    }
  }
  return out;
}

// Call with mutex_ held. Either upstream count may complete the test, but the downstream count
// must match as well; before the first kCmdDown reply both of its numbers are 0 and so already
// match.
void QumoSpeedTestImpl::CheckTestFinished(AccessPointState& s) {
  if ((s.upAck == s.upTotal || s.upRecv == s.upTotal) && s.downCount == s.downTotal) {
    s.done = true;
    cond_.notify_all();
  }
}

// Matches a reply to its access point and updates the counters the worker is waiting on. The
// packet is parsed before mutex_ is taken, so malformed ones never hold up the worker.
void QumoSpeedTestImpl::OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from,
                                  uint64_t, uint32_t, uint64_t) {
  if (packet.size() <= 2) {
    ZOC_LOGE("[QumoSpeedTest] Wrong size");
    return;
  }
  Reply reply;
  if (!ParseReply(packet.cdata(), packet.size(), &reply)) {
    ZOC_LOGW("[QumoSpeedTest] drop reply of %llu bytes", static_cast<unsigned long long>(packet.size()));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Only access points being tested, and only from their own address.
  auto it = accessPoints_.find(reply.accessId);
  if (it == accessPoints_.end() || !SameAddress(it->second.address, from)) return;
  AccessPointState& s = it->second;
  const int64_t now = NowMs();
  switch (reply.command) {
    case kCmdSummary:
      // Overwrites rather than adds, so a repeated summary does no harm.
      s.upRecv = reply.count;
      CheckTestFinished(s);
      break;
    case kCmdAck: {
      // An ack with a count of 0 ends this point as failed. Setting `done` as well releases the
      // worker from either of its waits.
      if (reply.count == 0) {
        s.done = true;
        s.failed = true;
        cond_.notify_all();
        ZOC_LOGE("[QumoSpeedTest]stop test %s when recvCount is 0", s.ip.c_str());
        return;
      }
      // Each probe sent counts once.
      if (reply.sequence == 0 || reply.sequence > s.upTotal) break;
      // The insert fails for a sequence already seen, so a duplicated ack raises neither the count
      // nor the round-trip sum.
      if (!s.acked.insert(reply.sequence).second) break;
      ++s.upAck;
      auto sent = s.sendTimes.find(reply.sequence);
      // An ack for a probe with no recorded send time still counts, but adds no round trip. The
      // time check keeps the difference from going negative before the unsigned cast; sent at 5000
      // and acked at 5040 adds 40.
      if (sent != s.sendTimes.end() && sent->second <= now) {
        s.rttSum += static_cast<uint64_t>(now - sent->second);
        ++s.rttCount;
      }
      CheckTestFinished(s);
      break;
    }
    case kCmdDown:
      ++s.downCount;
      s.downTotal = reply.count;
      // The deadline only ever moves later, so a reply asking for a short wait cannot shorten a
      // longer one.
      s.deadline = std::max(s.deadline, now + static_cast<int64_t>(reply.extraWaitMs));
      CheckTestFinished(s);
      break;
    default:
      break;
  }
  // Kept for the next probe and for the report. Duplicate acks and unknown commands also get here;
  // the failing ack above returns first and leaves the key alone.
  s.key = reply.key;
}

}  // namespace zomirel
