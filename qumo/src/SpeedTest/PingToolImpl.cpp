/*
 * Sends ICMP echoes to a list of targets and to the default gateway, matches the replies and turns
 * the counts into a quality report. Requests, socket reads and periodic tasks run on one looper
 * thread, so records, task ids and the shared buffer need no lock. A cycle sends a few echoes per
 * tick until each target has had its tries, waits for late replies, then reports and resets the
 * records. A reply must pass identifier, sender and sequence checks before it changes a record.
 * Triggers and report requests have an effect only between start and stop.
 */
#include "qumo/src/SpeedTest/PingToolImpl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/networks/zog_gateway_util.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ServiceConfig.h"

namespace zomirel {

namespace {

constexpr const char* kTag = "PingTool:";
// Fits the default packet size without growing: 1400 payload bytes plus the slack of 28 make 1428.
constexpr size_t kInitialBuffer = 1428;
// A reply carries an IPv4 header in front on a raw socket.
constexpr size_t kBufferSlack = 28;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Most significant byte first, the order in which BuildEcho writes the send time.
uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | at[i];
  return v;
}

// The preset text is also what a zeroed address prints, so the first gateway found is logged as a
// change from 0.0.0.0.
std::string DottedText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

// Blocks until the lookup ends. PreparePingRecords calls it on the looper, so a slow name server
// holds up sends and reads meanwhile.
int SystemResolve(const std::string& name, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    ZOC_LOGW("%s parse host %s error", kTag, name.c_str());
    return -1;
  }
  int code = 0;
  // Only the first result is looked at: a name whose first address is IPv6 fails with -2, and the
  // caller leaves that target out.
  if (result->ai_family != AF_INET) {
    ZOC_LOGW("%s parse host ipv6 %s error", kTag, name.c_str());
    code = -2;
  } else if (result->ai_addrlen > sizeof(sockaddr_in)) {
    ZOC_LOGW("%s parse host %s len > sizeof(sockaddr_in)", kTag, name.c_str());
    code = -3;
  } else {
    std::memcpy(out, result->ai_addr, result->ai_addrlen);
  }
  freeaddrinfo(result);
  return code;
}

}  // namespace

// Clears the counts of a cycle but keeps name, address, identifier and limits, so the record can
// serve the next cycle. The next echo carries sequence 1 again.
void PingToolImpl::PingRecord::Reset() {
  sequence = 0;
  received = 0;
  sent = 0;
  attempts = 0;
  maxRtt = 0;
  avgRtt = 0;
  sendTime = 0;
  answered.clear();
}

std::shared_ptr<PingToolImpl> PingToolImpl::Create() { return Create(Options()); }

// The object has to be owned by a shared_ptr before any work is posted, because tasks reach it
// through weak_from_this.
std::shared_ptr<PingToolImpl> PingToolImpl::Create(Options options) {
  std::shared_ptr<PingToolImpl> tool(new PingToolImpl(std::move(options)));
  tool->Init();
  return tool;
}

PingToolImpl::PingToolImpl(Options options) : options_(std::move(options)) {
  if (!options_.open_socket) options_.open_socket = [] { return platform::IcmpSocket::Open(); };
  if (!options_.default_gateway) options_.default_gateway = zog_get_default_gateway;
  if (!options_.resolve) options_.resolve = SystemResolve;
  if (!options_.send_report) {
    options_.send_report = [](const report::QualityTestResultReqBody& body) {
      if (ZoCKeyPointReportModule* module = ZoCKeyPointReportModule::getInstance()) {
        module->sendPingReport(body);
      }
    };
  }
  if (!options_.online_log) {
    options_.online_log = [](uint32_t level, const std::string& text) {
      mirel::monitor::OnlineLog(level, text.c_str());
    };
  }
  // The flag, not an empty list, decides: a caller may ask for no default targets at all and the
  // configuration is then not read.
  if (!options_.default_targets_given) {
    options_.default_targets =
        platform::ServiceConfig::Current()->GetStringList("ping.default_targets");
  }
  targets_ = options_.default_targets;
  buffer_.resize(kInitialBuffer);
  gatewayRecord_ = std::make_shared<PingRecord>();
  // The gateway has the fixed identifier 1024; targets are numbered from 1025 up.
  gatewayRecord_->icmpId = kGatewayId;
  gatewayRecord_->address.sin_family = AF_INET;
}

void PingToolImpl::Init() {
  looper_ = std::make_shared<IOLooper>(kLooperName, true);
  looper_->Start();
  CreateSocket();
}

// Takes the dispatcher out and stops the looper before the socket closes, so the looper never
// polls a closed descriptor. An empty weak_ptr is passed because weak_from_this has already
// expired in a destructor; the descriptor tells which entry is meant.
PingToolImpl::~PingToolImpl() {
  if (registered_ && socket_) {
    looper_->RemoveIODispatcher(std::weak_ptr<ZoCIOEventDispatcher>(), socket_->fd());
  }
  looper_->Stop();
  if (socket_) {
    ZOC_LOGI("%s close icmp socket fd:%d datagram:%d", kTag, socket_->fd(), socket_->datagram() ? 1 : 0);
  }
  socket_.reset();
}

// On failure socket_ stays null, and DoStart, SendPing and RecvResponse each return early on that.
void PingToolImpl::CreateSocket() {
  socket_ = options_.open_socket();
  if (!socket_) {
    ZOC_LOGE("%s create icmp socket error fd:%d", kTag, -1);
    return;
  }
  ZOC_LOGI("%s create icmp socket fd:%d datagram:%d", kTag, socket_->fd(), socket_->datagram() ? 1 : 0);
}

// The old descriptor must be unregistered while the socket still exists, since its number is
// needed for the removal. If no new socket opens, registered_ stays false and nothing is left to
// remove later.
void PingToolImpl::ResetSocket() {
  if (registered_ && socket_) {
    looper_->RemoveIODispatcher(weak_from_this(), socket_->fd());
    registered_ = false;
  }
  socket_.reset();
  CreateSocket();
  if (socket_) {
    AddEventFlag(kZoIOEventRead, false);
    looper_->AddIODispatcher(weak_from_this());
    registered_ = true;
  }
}

int64_t PingToolImpl::GetFd() { return socket_ ? socket_->fd() : -1; }

void PingToolImpl::HandleError(int32_t error) { ZOC_LOGW("%sHandleError:%d", kTag, error); }

void PingToolImpl::HandleReadEvent() { RecvResponse(); }

// The task holds only a weak pointer, so queued work does not keep the tool alive and turns into a
// no-op once it is gone. With always_queue the work waits its turn even when the caller is already
// on the looper thread.
void PingToolImpl::Run(std::function<void(PingToolImpl&)> work, bool always_queue) {
  std::weak_ptr<PingToolImpl> weak = weak_from_this();
  auto task = [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  };
  if (always_queue) {
    looper_->PostTask(ZOC_FROM_HERE, std::move(task));
  } else {
    looper_->RunOrPostTask(ZOC_FROM_HERE, std::move(task));
  }
}

void PingToolImpl::Start() {
  Run([](PingToolImpl& self) { self.DoStart(); }, false);
}

void PingToolImpl::Stop() {
  Run([](PingToolImpl& self) { self.DoStop(); }, false);
}

void PingToolImpl::SetPingPolicy(const PingPolicy& policy) {
  Run([policy](PingToolImpl& self) { self.DoSetPingPolicy(policy); }, true);
}

void PingToolImpl::SignalTimeOut() {
  Run([](PingToolImpl& self) {
        self.Trigger((self.flags_ & kFlagSignalTimeout) != 0, "%s start timeout ping",
                     "%s ignore timeout ping when is pinging %d");
      },
      false);
}

void PingToolImpl::NetworkBecomeWorse() {
  Run([](PingToolImpl& self) {
        self.Trigger((self.flags_ & kFlagWeakNetwork) != 0, "%s start weak net ping",
                     "%s ignore weak net ping when is pinging %d");
      },
      false);
}

void PingToolImpl::ReceiveServerPush() {
  Run([](PingToolImpl& self) {
        // A push needs no flag of its own: any policy other than 0 lets it start a cycle, while
        // the time-out needs bit 2 and the weak network bit 4.
        self.Trigger(self.flags_ != 0, "%s start push ping", "%s ignore push ping when is pinging %d");
      },
      false);
}

void PingToolImpl::ReportPingResult() {
  Run([](PingToolImpl& self) {
        if (!self.started_) return;
        ZOC_LOGI("%s ReportPingResult", kTag);
        self.DoReportPingResult();
      },
      false);
}

// An id below 1 (0 or -1) means that no cycle runs. The ignore text is logged for a missing flag
// too, in which case the id printed is below 1. Both texts are format strings: the first takes the
// tag, the second the tag and the id.
void PingToolImpl::Trigger(bool condition, const char* start_text, const char* ignore_text) {
  if (!started_) return;
  if (cycleTaskId_ < 1 && condition) {
    ZOC_LOGI(start_text, kTag);
    StartPingIPListTask();
  } else {
    ZOC_LOGI(ignore_text, kTag, cycleTaskId_);
  }
}

void PingToolImpl::DoStart() {
  if (started_ || !socket_) return;
  ZOC_LOGI("%s start flag:%d", kTag, static_cast<int32_t>(flags_));
  AddEventFlag(kZoIOEventRead, false);
  looper_->AddIODispatcher(weak_from_this());
  registered_ = true;
  // Resolves the names again, so addresses are as fresh as the start and not as old as the last
  // policy.
  PreparePingRecords();
  if (flags_ & kFlagGateway) StartPingGatewayTask();
  if (flags_ & kFlagTimer) StartPingTimer();
  started_ = true;
}

// Reading ends first, then the tasks, then what was counted so far is reported. Echoes still
// unanswered at that point count as lost: two sent and none answered gives a loss of 10000.
void PingToolImpl::DoStop() {
  if (!started_) return;
  ZOC_LOGI("%s stop flag:%d", kTag, static_cast<int32_t>(flags_));
  RemoveEventFlag(kZoIOEventRead | kZoIOEventWrite, false);
  if (registered_ && socket_) looper_->RemoveIODispatcher(weak_from_this(), socket_->fd());
  registered_ = false;
  StopPingGatewayTask();
  StopPingIPListTask();
  StopPingTimer();
  DoReportPingResult();
  started_ = false;
}

void PingToolImpl::DoSetPingPolicy(const PingPolicy& policy) {
  // The whole policy is dropped, targets included, and the one before stays in force.
  if (policy.uint32_policy == kNoPolicy) {
    ZOC_LOGI("%s SetPingPolicy flag:%d invalid", kTag, -1);
    return;
  }
  ZOC_LOGI("%s SetPingPolicy flag:%d ip count:%d", kTag, static_cast<int32_t>(policy.uint32_policy),
           static_cast<int32_t>(policy.rpt_targets.size()));
  // Zero stands for the default in size, interval and count. A size out of range is clamped, for
  // example 8 becomes 16.
  const uint32_t size = policy.uint32_param3 == 0 ? kDefaultPacketSize : policy.uint32_param3;
  packetSize_ = std::clamp(size, kMinPacketSize, kMaxPacketSize);
  flags_ = policy.uint32_policy;
  interval_ = policy.uint32_param4 == 0 ? kDefaultInterval : policy.uint32_param4;
  count_ = policy.uint32_param5 == 0 ? kDefaultCount : policy.uint32_param5;
  // A shorter period is raised to the minimum: 5000 becomes 30000.
  timerPeriod_ = std::max(policy.uint32_param6, kMinTimerPeriod);
  if (!policy.rpt_targets.empty()) targets_ = policy.rpt_targets;
  // Replaces the records even while a cycle runs: counts not yet reported are dropped, and the
  // cycle goes on with the new records at its old tick interval.
  PreparePingRecords();
  if (flags_ & kFlagGateway) {
    StartPingGatewayTask();
  } else {
    StopPingGatewayTask();
  }
  if (flags_ & kFlagTimer) {
    StartPingTimer();
  } else {
    StopPingTimer();
  }
}

void PingToolImpl::PreparePingRecords() {
  records_.clear();
  for (const std::string& name : targets_) {
    auto record = std::make_shared<PingRecord>();
    record->name = name;
    record->interval = interval_;
    record->count = count_;
    record->packetSize = packetSize_;
    // Identifiers keep rising over policies, so a late reply to a replaced record does not land in
    // its successor. A target that fails to resolve uses one up as well.
    const uint32_t id = nextId_++;
    record->icmpId = static_cast<uint16_t>(id);
    if (!ParseHostName(name, &record->address)) continue;
    records_[id] = std::move(record);
  }
  PublishEchoesAwaited();
}

bool PingToolImpl::ParseHostName(const std::string& name, sockaddr_in* out) {
  if (name.empty()) return true;
  return options_.resolve(name, out) == 0;
}

// Starts from clean counts, the gateway's too, so a report covers one cycle. The first echoes go
// out one interval after this call, not at once.
void PingToolImpl::StartPingIPListTask() {
  StopPingIPListTask();
  for (auto& [id, record] : records_) record->Reset();
  gatewayRecord_->Reset();
  PublishEchoesAwaited();
  std::weak_ptr<PingToolImpl> weak = weak_from_this();
  cycleTaskId_ = looper_->PostPeriodTask(
      ZOC_FROM_HERE, static_cast<int32_t>(interval_),
      [weak] {
        if (auto self = weak.lock()) self->SendPendingPings();
      },
      true);
  ZOC_LOGI("%s StartPingIPListTask taskid:%d", kTag, cycleTaskId_);
}

void PingToolImpl::StopPingIPListTask() {
  // A cycle in its report delay has a pending report task; left alive, it would report and mark as
  // idle a cycle started afterwards.
  if (reportTaskId_ > 0) looper_->CancelPeriodTask(reportTaskId_);
  reportTaskId_ = -1;
  if (cycleTaskId_ > 0) {
    ZOC_LOGI("%s StopPingIPListTask taskid:%d", kTag, cycleTaskId_);
    looper_->CancelPeriodTask(cycleTaskId_);
    cycleTaskId_ = 0;
  }
}

// One tick. Records are walked in id order and finished ones skipped, so the first four use up
// their count before the fifth gets a turn. With six targets and a count of 2, ticks 1 and 2 serve
// targets 1 to 4 and ticks 3 and 4 serve 5 and 6.
void PingToolImpl::SendPendingPings() {
  uint32_t sent = 0;
  for (auto& [id, record] : records_) {
    if (sent >= kEchoesPerTick) break;
    if (record->attempts >= record->count) continue;
    SendPing(*record);
    ++sent;
  }
  if (sent > 0) return;
  // Nothing was left to send: the ticks end, but cycleTaskId_ keeps its value through the report
  // delay, so Trigger still sees a running cycle and cannot reset the records while late replies
  // come in.
  looper_->CancelPeriodTask(cycleTaskId_);
  std::weak_ptr<PingToolImpl> weak = weak_from_this();
  reportTaskId_ = looper_->PostPeriodTask(
      ZOC_FROM_HERE, static_cast<int32_t>(kReportDelay),
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->reportTaskId_ = -1;
        self->cycleTaskId_ = -1;
        self->DoReportPingResult();
      },
      false);
}

void PingToolImpl::StartPingGatewayTask() {
  StopPingGatewayTask();
  std::weak_ptr<PingToolImpl> weak = weak_from_this();
  gatewayTaskId_ = looper_->PostPeriodTask(
      ZOC_FROM_HERE, static_cast<int32_t>(kGatewayPeriod),
      [weak] {
        if (auto self = weak.lock()) self->PingGateway();
      },
      true);
  ZOC_LOGI("%s StartPingGatewayTask taskid:%d", kTag, gatewayTaskId_);
}

void PingToolImpl::StopPingGatewayTask() {
  if (gatewayTaskId_ > 0) {
    ZOC_LOGI("%s StopPingGatewayTask taskid:%d", kTag, gatewayTaskId_);
    looper_->CancelPeriodTask(gatewayTaskId_);
    gatewayTaskId_ = 0;
  }
}

void PingToolImpl::PingGateway() {
  uint32_t gateway = 0;
  // Without a gateway the tick is skipped and the record keeps its last address.
  if (options_.default_gateway(&gateway) != 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = gateway;
  const std::string old_text = DottedText(gatewayRecord_->address);
  const std::string new_text = DottedText(address);
  if (old_text != new_text) {
    const std::string line = std::string(kTag) + " gateway change from " + old_text + " to " + new_text;
    options_.online_log(2, line);
    ZOC_LOGI("%s", line.c_str());
  }
  // A non-zero count is what lets SendPing through; the gateway is not bound to a number of tries
  // and is pinged until its task is stopped.
  gatewayRecord_->count = 1;
  gatewayRecord_->packetSize = packetSize_;
  gatewayRecord_->icmpId = kGatewayId;
  gatewayRecord_->address = address;
  SendPing(*gatewayRecord_);
}

void PingToolImpl::StartPingTimer() {
  StopPingTimer();
  std::weak_ptr<PingToolImpl> weak = weak_from_this();
  timerTaskId_ = looper_->PostPeriodTask(
      ZOC_FROM_HERE, static_cast<int32_t>(timerPeriod_),
      [weak] {
        auto self = weak.lock();
        // A policy may set up the timer before the tool is started, so each tick checks for that
        // itself.
        if (!self || !self->started_) return;
        if (self->cycleTaskId_ < 1 && (self->flags_ & kFlagTimer)) {
          self->StartPingIPListTask();
        } else {
          ZOC_LOGI("%s ignore timer ping when is pinging %d", kTag, self->cycleTaskId_);
        }
      },
      true);
  ZOC_LOGI("%s StartPingTimer taskid:%d interval:%d", kTag, timerTaskId_,
           static_cast<int32_t>(timerPeriod_));
}

void PingToolImpl::StopPingTimer() {
  if (timerTaskId_ > 0) {
    ZOC_LOGI("%s StopPingTimer taskid:%d", kTag, timerTaskId_);
    looper_->CancelPeriodTask(timerTaskId_);
    timerTaskId_ = 0;
  }
}

// Adds big-endian words, an odd last byte as the high half of one: 01 02 03 gives 0x0102 + 0x0300
// = 0x0402, inverted 0xFBFD. The largest echo, 65515 bytes, cannot overflow the 32-bit sum.
uint16_t PingToolImpl::IcmpChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < size; i += 2) sum += Get16(data + i);
  if (i < size) sum += static_cast<uint32_t>(data[i]) << 8;
  sum = (sum >> 16) + (sum & 0xFFFF);
  // The first fold can itself carry, up to 0x1FFFE, so the carry is added once more.
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

void PingToolImpl::BuildEcho(uint16_t id, uint16_t sequence, uint64_t send_ms, uint32_t packet_size,
                             std::vector<uint8_t>* out) {
  const uint32_t p = std::clamp(packet_size, kMinPacketSize, kMaxPacketSize);
  const size_t total = p + 8;
  // The vector only grows, so it may be longer than the message; the caller has to work out the
  // length to send.
  if (out->size() < total) out->resize(total);
  uint8_t* at = out->data();
  at[0] = kEchoRequest;
  at[1] = 0;
  // The checksum field is part of the sum and must be zero while the sum is taken, which is why
  // the real value goes in last.
  Put16(at + 2, 0);
  Put16(at + 4, id);
  Put16(at + 6, sequence);
  Put16(at + 8, id);
  for (int i = 0; i < 8; ++i) at[10 + i] = static_cast<uint8_t>(send_ms >> (56 - 8 * i));
  std::memset(at + kEchoHeader, 'X', total - kEchoHeader);
  Put16(at + 2, IcmpChecksum(at, total));
}

// The one buffer serves sending and receiving, so it must hold the largest reply: payload, 8 bytes
// of ICMP header and 20 of IPv4 header.
void PingToolImpl::GrowBuffer() {
  const size_t need = static_cast<size_t>(packetSize_) + kBufferSlack;
  if (buffer_.size() < need) buffer_.resize(need);
}

void PingToolImpl::SendPing(PingRecord& record) {
  if (record.count == 0 || !socket_) return;
  // Counted before the send, so a failing target still reaches its count. The sequence goes up
  // first as well, so the first echo has 1 and 0 is never a valid one.
  ++record.attempts;
  ++record.sequence;
  record.sendTime = zof_gettickcount();
  GrowBuffer();
  BuildEcho(record.icmpId, record.sequence, record.sendTime, record.packetSize, &buffer_);
  const size_t total = std::clamp(record.packetSize, kMinPacketSize, kMaxPacketSize) + 8;
  // An echo the system refused is no loss of the network's.
  if (socket_->SendTo(buffer_.data(), total, record.address) < 0) return;
  ++record.sent;
  PublishEchoesAwaited();
}

void PingToolImpl::PublishEchoesAwaited() {
  // The minimum keeps the unsigned difference from wrapping should replies outnumber the sends
  // counted.
  uint32_t awaited = gatewayRecord_->sent - std::min(gatewayRecord_->received, gatewayRecord_->sent);
  for (const auto& [id, record] : records_) awaited += record->sent - std::min(record->received, record->sent);
  echoesAwaited_.store(awaited, std::memory_order_release);
}

bool PingToolImpl::ReadEchoReply(const uint8_t* datagram, size_t size, size_t offset, EchoReply* out) {
  // The offset is compared first; otherwise size - offset could wrap to a huge value and pass.
  if (offset > size || size - offset < kEchoHeader) return false;
  const uint8_t* message = datagram + offset;
  if (message[0] != kEchoReply) return false;
  out->id = Get16(message + 4);
  out->sequence = Get16(message + 6);
  out->copied_id = Get16(message + 8);
  out->send_ms = Get64(message + 10);
  return true;
}

PingToolImpl::PingRecord* PingToolImpl::FindRecord(uint32_t id) {
  if (id == kGatewayId) return gatewayRecord_.get();
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.get();
}

void PingToolImpl::RecvResponse() {
  if (!socket_) return;
  GrowBuffer();
  sockaddr_in from{};
  const int got = socket_->RecvFrom(buffer_.data(), buffer_.size(), &from);
  if (got <= 0) {
    const int error = got;
    if (error < 0) ZOC_LOGW("%s CheckSocketError last error:%d", kTag, error);
    // Zero bytes or a broken socket calls for a new one; other errors are only logged and the
    // socket stays.
    if (error == 0 || error == platform::kIcmpReadFailed || error == platform::kIcmpReadReset) {
      ZOC_LOGW("%s ResetSocket when error:%d", kTag, error);
      ResetSocket();
    }
    return;
  }
  const size_t size = static_cast<size_t>(got);
  const size_t at = socket_->MessageOffset(buffer_.data(), size);
  const size_t min_length = at + kEchoHeader;
  if (size < min_length) {
    ZOC_LOGW("%s receive not match min length:%d, receive len:%d", kTag, static_cast<int>(min_length), got);
    return;
  }
  EchoReply reply;
  if (!ReadEchoReply(buffer_.data(), size, at, &reply)) return;
  PingRecord* record = FindRecord(reply.id);
  // A datagram socket may have put its own identifier in the header, so the copy in the payload is
  // tried next.
  if (!record) record = FindRecord(reply.copied_id);
  if (!record) return;
  if (from.sin_addr.s_addr != record->address.sin_addr.s_addr) return;
  const uint16_t sequence = reply.sequence;
  // Sequences run from 1 to the last one sent since the reset; a higher one belongs to an earlier
  // cycle or to nobody.
  if (sequence == 0 || sequence > record->sequence) return;
  const uint64_t send_time = reply.send_ms;
  const uint64_t now = zof_gettickcount();
  // Guards the unsigned subtraction below, as the send time comes out of the packet.
  if (now < send_time) return;
  // Marked as answered only after the other checks, so a rejected packet does not use up the
  // sequence of the true reply.
  if (!record->answered.insert(sequence).second) return;
  const uint32_t rtt = static_cast<uint32_t>(std::min<uint64_t>(now - send_time, UINT32_MAX));
  record->maxRtt = std::max(record->maxRtt, rtt);
  // Running mean in whole milliseconds, taken before received goes up: round trips of 2 and 4 give
  // (2 * 1 + 4) / 2 = 3.
  record->avgRtt = static_cast<uint32_t>(
      (static_cast<uint64_t>(record->avgRtt) * record->received + rtt) / (record->received + 1));
  ++record->received;
  PublishEchoesAwaited();
  if (record == gatewayRecord_.get()) {
    ZoCStatusStore::GetInstance().SetIntValue(ZoCStatusStore::kLocalMemberId, kGatewayRttStatusKey, rtt);
  }
}

// False when nothing was sent, which also avoids dividing by zero. Otherwise the figures are
// handed out and the record is reset, so no echo is reported twice.
bool PingToolImpl::GetPingResult(PingRecord& record, report::PingResult* out) {
  if (record.sent == 0) return false;
  out->set_ping_dest(record.name.empty() ? DottedText(record.address) : record.name);
  out->set_avg_rtt(record.avgRtt);
  out->set_max_rtt(record.maxRtt);
  const uint32_t received = std::min(record.received, record.sent);
  // Loss in units of 0.01 %: 1 reply to 4 echoes gives (1 - 0.25) * 10000 = 7500.
  const double loss = (1.0 - static_cast<double>(received) / record.sent) * 10000.0;
  out->set_loss(static_cast<uint32_t>(std::max(0.0, loss)));
  ZOC_LOGI("%s %s\n", kTag, out->ToString().c_str());
  record.Reset();
  PublishEchoesAwaited();
  return true;
}

// The gateway comes first, then the targets in id order. Records with nothing sent are left out,
// and without any result no report goes out.
void PingToolImpl::DoReportPingResult() {
  report::QualityTestResultReqBody body;
  report::PingResult result;
  if (GetPingResult(*gatewayRecord_, &result)) body.add_ping_result(result);
  for (auto& [id, record] : records_) {
    result.Clear();
    if (GetPingResult(*record, &result)) body.add_ping_result(result);
  }
  if (!body.ping_result().empty()) options_.send_report(body);
}

}  // namespace zomirel
