/*
 * Drives a client's signaling: it finds an access server through information servers, enters a
 * room there, and re-sends tracked requests until they are answered or run out of tries. enterroom
 * collects information servers and asks them for access servers; the first list received leads to
 * requestEnterRoom, and a successful answer sets current_acc_, the target for room commands.
 * Incoming frames are sorted by sender address and passed to the protocol process, whose results
 * go on to the listener. Requests wait in pending_ or serial_, lists shared with that process, and
 * timers find them by sequence. Init must come before enterroom.
 */
#include "qumo/src/Signaling/QumoSignaling.h"

#include <algorithm>
#include <system_error>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Basic/ECDHKey.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"

namespace zomirel {
namespace {

// Commands whose retry or time-out the send queue treats apart.
enum : uint32_t {
  kCmdEnterRoom = 0x2001,
  kCmdVideoSeat = 0x2005,
  kCmdChangeAbility = 0x2007,
  kCmdVideoData = 0x2009,
  kCmdQuitRoom = 0x200D,
  kCmdStatusReport = 0x2011,
  kCmdCloseVideo = 0x2013,
  kCmdSetVideoReceive = 0x2015,
  kCmdConnectOtherRoom = 0x2017,
  kCmdDisconnectOtherRoom = 0x2019,
  kCmdCustomJson = 0x201B,
  kCmdChangeRole = 0x201D,
  kCmdStartPublishCdn = 0x2021,
  kCmdStopPublishCdn = 0x2023,
  kCmdStartMcuMix = 0x2025,
  kCmdStopMcuMix = 0x2027,
  kCmdStartPublishing = 0x2029,
  kCmdStopPublishing = 0x202B,
};

// Where the local member's events are announced.
constexpr const char* kLocalStatusId = "18446744073709551615";
constexpr uint32_t kEventAccessList = 5002;

// Lets unsigned values match the %d in the log formats.
int I(uint32_t value) { return static_cast<int>(value); }

uint64_t NowUtcMs() { return zof_getutctick(); }

// The size is passed explicitly, so zero bytes inside a key are kept.
ZoCopyOnWriteBuffer BytesOf(const std::string& bytes) {
  return ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Linear search by sequence. Null entries are stepped over before compare, which would log an
// error for them. *at is written only when a task is found, so a caller may use the iterator only
// after checking the returned pointer.
std::shared_ptr<QumoSignalSendTask> FindTask(QumoSignalTaskList& list, uint32_t sequence,
                                             QumoSignalTaskList::iterator* at) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it != nullptr && compare(*it, sequence)) {
      *at = it;
      return *it;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<QumoSignaling> QumoSignaling::Create(
    std::weak_ptr<IOLooper> work_looper, std::weak_ptr<IOLooper> net_looper,
    std::weak_ptr<QumoUDPChannel> room_channel, std::weak_ptr<QumoSignalingListener> listener) {
  // The object must live in a shared_ptr: Init and NewInfoChannel call shared_from_this, and the
  // posting helpers take weak_from_this, so a client made any other way could not register itself
  // or run posted work.
  return std::make_shared<QumoSignaling>(ConstructionKey{}, std::move(work_looper),
                                         std::move(net_looper), std::move(room_channel),
                                         std::move(listener));
}

// Both lists exist from the start and are held by shared_ptr, because Init hands the same two
// lists to the protocol process. That process is made only in Init, which is why the request
// methods test process_ first.
QumoSignaling::QumoSignaling(ConstructionKey, std::weak_ptr<IOLooper> work_looper,
                             std::weak_ptr<IOLooper> net_looper,
                             std::weak_ptr<QumoUDPChannel> room_channel,
                             std::weak_ptr<QumoSignalingListener> listener)
    : listener_(std::move(listener)),
      work_looper_(std::move(work_looper)),
      net_looper_(std::move(net_looper)),
      pending_(std::make_shared<QumoSignalTaskList>()),
      serial_(std::make_shared<QumoSignalTaskList>()),
      room_channel_(std::move(room_channel)) {}

// The lists are emptied rather than just released, since the protocol process was given the same
// ones. ReapResolvers(true) then waits for each lookup thread, so destruction can take as long as
// a host lookup that is still running.
QumoSignaling::~QumoSignaling() {
  CloseInfoChannels();
  pending_->clear();
  serial_->clear();
  ReapResolvers(true);
}

// A module set in key_points_ wins; otherwise the one from getInstance() is used.
ZoCKeyPointReportModule* QumoSignaling::KeyPoints() const {
  return key_points_ != nullptr ? key_points_ : ZoCKeyPointReportModule::getInstance();
}

// Builds the protocol process with this object as its listener and with the two shared task lists,
// so tasks queued here can be found and changed there. The token is stored now and judged later:
// enterroom decides whether it can still be used.
int QumoSignaling::Init(const QumoLoginInfo& login, const ClientInfo& client_info,
                        const TokenRecord& token,
                        std::weak_ptr<QumoMsgChannelListener> msg_listener) {
  std::shared_ptr<QumoProtocolProcessListener> self = shared_from_this();
  process_ = QumoProtocolProcess::Create(self, pending_, serial_, work_looper_);
  if (key_points_ != nullptr) process_->setKeyPointModule(key_points_);
  process_->setBasicInfo(login.sdkappid, login.identifier, login.user_sig, client_info);
  process_->setMsgChannelListener(std::move(msg_listener));
  last_token_ = token;
  return 0;
}

// Closes each channel before letting go of it and leaves both pointers empty, so a second call
// does nothing. onSendToServer treats an empty pointer as a missing channel and logs the packet
// instead of sending it.
void QumoSignaling::CloseInfoChannels() {
  for (std::shared_ptr<QumoUDPChannel>* channel : {&info_channel_v4_, &info_channel_v6_}) {
    if (*channel) {
      (*channel)->Close();
      channel->reset();
    }
  }
}

// Only the information channels go; process_, the task lists and the resolver threads stay as they
// are.
void QumoSignaling::Uninit() { CloseInfoChannels(); }

// Lasts for one entry: the next enterroom takes the key-agreement path whatever the token looks
// like, and then clears the flag.
int QumoSignaling::SetForceTokenInvalid() {
  force_token_invalid_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Posting on the work looper

bool QumoSignaling::PostNow(const char* location, std::function<void(QumoSignaling&)> body) {
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper) return false;
  // Only a weak pointer goes into the task, so queued work does not keep the client alive; if the
  // client is gone when the task runs, body is skipped. Bodies get the client as an argument and
  // should use that instead of capturing this. A result of true means the task was handed to the
  // looper, not that body ran.
  std::weak_ptr<QumoSignaling> weak = weak_from_this();
  looper->PostTask(Location(location, __FILE__, __LINE__), [weak, body = std::move(body)] {
    if (std::shared_ptr<QumoSignaling> self = weak.lock()) body(*self);
  });
  return true;
}

// Follows the same lifetime rule as PostNow. The looper's return value decides the result: above
// zero counts as scheduled, anything else as failure.
bool QumoSignaling::PostDelayed(const char* location, int32_t delay_ms,
                                std::function<void(QumoSignaling&)> body) {
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper) return false;
  std::weak_ptr<QumoSignaling> weak = weak_from_this();
  return looper->PostPeriodTask(
             Location(location, __FILE__, __LINE__), delay_ms,
             [weak, body = std::move(body)] {
               if (std::shared_ptr<QumoSignaling> self = weak.lock()) body(*self);
             },
             false) > 0;
}

// Destination and context are captured by value, because callers pass temporaries or erase the
// task right after this call. Posting also keeps handleTimeout, which calls the listener and may
// queue new tasks, away from the list iterator that the tick methods still hold for their erase.
void QumoSignaling::PostTimeoutReport(const char* location, uint32_t command,
                                      const Wn_Server& destination,
                                      const QumoSignalSendTask::RetryInfo& context) {
  PostNow(location, [command, destination, context](QumoSignaling& self) {
    self.handleTimeout(command, destination, context);
  });
}

// ---------------------------------------------------------------------------
// Room entry

int QumoSignaling::enterroom(const EnterRoomParam& param) {
  // The result is -1 without Init, 2 when the stored token is reused and 1 when a new key
  // agreement is started.
  if (!process_) {
    ZOC_LOGE("Signal: enterroom before Init, ignored");
    return -1;
  }
  // Dividing gives seconds, the unit in which the expiry check below adds its margin.
  const uint64_t now_s = NowUtcMs() / 1000;

  // Whatever is left from an earlier entry is dropped first. Emptied task lists end the old retry
  // timers at their next tick, an empty acc_servers_ lets information servers be asked again, and
  // the reset current_acc_ lets onRequestEnterRoom accept a new server.
  pending_->clear();
  serial_->clear();
  public_key_.Clear();
  current_acc_ = Wn_Server();
  next_acc_index_ = 0;
  acc_servers_.clear();
  info_servers_.clear();
  process_->reset();

  statis_.entry_start = NowUtcMs();
  statis_.list_request_start = statis_.entry_start;
  param_ = param;

  // Default addresses go in first and so take the low positions in info_servers_.
  // batchRequestAccIP derives its stagger from the position, so this order decides who is asked
  // early.
  prepareDefaultInfoIp();
  prepareDNSInfoIp();

  CloseInfoChannels();
  info_channel_v4_ = NewInfoChannel();
  info_channel_v6_ = NewInfoChannel();

  process_->setTinyId(last_token_.uint64_tinyid);
  // Allows one access-list report to the listener for this entry, good or bad.
  acc_list_reported_ = false;

  const TokenRecord& token = last_token_;
  // A token is reused only if each of these tests holds. The margin is added to the current time:
  // if it were 60 and the expiry 1000, second 940 would still pass and 941 would not. A forced
  // refusal, a token from another environment, an empty key or token, or a zero id or key length
  // leads to a new key agreement.
  const bool reusable = now_s + kTokenMarginSeconds <= token.uint64_expire_time &&
                        !force_token_invalid_ && token.uint64_tinyid != 0 &&
                        !token.bytes_key.empty() && !token.bytes_token.empty() &&
                        token.uint32_key_len != 0 && token.uint32_env == QumoEnv::getEnv();
  if (reusable) {
    // The token step reports at once and replaces the stored record with
    // the one it reports, so work from a copy.
    const TokenRecord record = token;
    QumoInfoServerProtocol::requestToken(*process_, record);
    SetInfoChannelKeys(BytesOf(record.bytes_key), record.uint32_key_len);
    batchRequestAccIP(InfoServerEntry::kDefaultAddress);
    return 2;
  }

  ZOC_LOGI("Signal: enterroom, Token is expired, expired:%d, ForceTokenInvalid:%d",
           now_s + kTokenMarginSeconds > token.uint64_expire_time ? 1 : 0,
           force_token_invalid_ ? 1 : 0);
  force_token_invalid_ = false;
  ZoCopyOnWriteBuffer key;
  // A failed agreement leaves no key; the channels then refuse to send
  // rather than send in clear.
  GetECDHShareKey(&key, &public_key_);
  // The channels need the key before the batch starts, because an entry at position 0 is requested
  // inside that call. public_key_, an output of the agreement above, is passed along with the
  // address requests.
  SetInfoChannelKeys(key, ECDHKey::kAgreedKeyTagLength);
  batchRequestAccIP(InfoServerEntry::kDefaultAddress);
  return 1;
}

// Yields null when the network looper is gone; SetInfoChannelKeys skips such a channel and
// onSendToServer logs the packet instead of sending it. Encryption is switched on here although no
// key is set yet; the caller supplies it through SetInfoChannelKeys.
std::shared_ptr<QumoUDPChannel> QumoSignaling::NewInfoChannel() {
  std::shared_ptr<IOLooper> looper = net_looper_.lock();
  if (!looper) {
    ZOC_LOGE("Signal: no network looper, information channel not made");
    return nullptr;
  }
  auto channel = std::make_shared<QumoUDPChannel>(looper, false);
  channel->Start();
  std::shared_ptr<QumoUDPChannelListener> self = shared_from_this();
  channel->SetListener(self);
  channel->SetEncrypt(true);
  return channel;
}

void QumoSignaling::SetInfoChannelKeys(const ZoCopyOnWriteBuffer& key, uint32_t length_value) {
  if (info_channel_v4_) info_channel_v4_->SetEncryptKey(key, length_value);
  if (info_channel_v6_) info_channel_v6_->SetEncryptKey(key, length_value);
}

// The port is ignored because requests replace it with a signaling port and may move it on between
// re-sends, so an answer or a time-out can carry another port than the stored entry. The pointer
// goes into info_servers_ and holds only until that vector changes.
InfoServerEntry* QumoSignaling::FindInfoEntry(const Wn_Server& server) {
  for (InfoServerEntry& entry : info_servers_) {
    if (Wn_Server::compareWithoutPort(entry, server)) return &entry;
  }
  return nullptr;
}

// Keeps a server from entering info_servers_ twice, for instance when the host lookup returns an
// address that is already listed.
bool QumoSignaling::HasInfoEntry(const Wn_Server& server) const {
  return std::any_of(
      info_servers_.begin(), info_servers_.end(),
      [&server](const InfoServerEntry& entry) { return Wn_Server::compare(entry, server); });
}

void QumoSignaling::prepareDefaultInfoIp() {
  for (const Wn_Server& server : QumoEnv::getSignalDefaultIp()) {
    if (!HasInfoEntry(server)) info_servers_.emplace_back(server, InfoServerEntry::kDefaultAddress);
  }
}

// Works in two steps: addresses that QumoEnv already holds are added at once, and a fresh lookup
// runs on its own thread, with its result posted back to the work looper. The return value is 0
// even when the thread cannot be started, so it says nothing about the lookup.
int QumoSignaling::prepareDNSInfoIp() {
  const std::vector<Wn_Server> resolved = QumoEnv::getResolvedSignalIps();
  if (!resolved.empty()) {
    bool all_v6 = true;
    for (const Wn_Server& server : resolved) {
      if (server.family == Wn_Server::kFamilyIPv4) all_v6 = false;
      if (HasInfoEntry(server)) continue;
      info_servers_.emplace_back(server, InfoServerEntry::kHostAddress);
      ZOC_LOGI("Signal: prepareInfoServerIP byHost: %s ahead", server.ToString().c_str());
    }
    // One IPv4 address is enough to hold the host-name entries back; they are then asked once the
    // default addresses have failed, apart from the single one that batchRequestAccIP may start
    // early. A purely IPv6 result is asked without waiting for that.
    if (all_v6) batchRequestAccIP(InfoServerEntry::kHostAddress);
  }

  // Joins the lookup threads that have finished, so repeated entries do not pile them up.
  ReapResolvers(false);
  const std::string host = QumoEnv::getSignalHostName();
  // Shared between the thread and its ResolverRun, so ReapResolvers can tell whether a join would
  // have to wait for the lookup.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<QumoSignaling> weak = weak_from_this();
  std::weak_ptr<IOLooper> work = work_looper_;
  try {
    // Only resolves and posts: the client itself is never touched here, so
    // its destructor can wait for this thread.
    std::thread thread([weak, work, host, done] {
      std::vector<Wn_Server> found;
      const int rc = QumoEnv::resolveHost(host, AF_UNSPEC, SOCK_DGRAM, &found);
      if (rc != 0 || found.empty()) {
        ZOC_LOGI("Signal: getHostByName error");
      } else if (std::shared_ptr<IOLooper> looper = work.lock()) {
        // The addresses are copied into the task, and the client is locked only there, on the work
        // looper, where info_servers_ is used.
        looper->PostTask(Location("prepareDNSInfoIp", __FILE__, __LINE__), [weak, found] {
          if (std::shared_ptr<QumoSignaling> self = weak.lock()) self->AddResolvedAddresses(found);
        });
      }
      // Stored after the lookup and the post, so once it is seen as true, a join has next to
      // nothing left to wait for.
      done->store(true);
    });
    // Protects resolvers_ only; the new thread may already be running, or even be done, by now.
    std::lock_guard<std::mutex> lock(resolvers_mutex_);
    resolvers_.push_back(ResolverRun{std::move(thread), done});
  } catch (const std::system_error&) {
    ZOC_LOGE("Signal: thread constructor failed, host-name addresses not resolved");
  }
  return 0;
}

// Threads are moved out under the lock and joined after it is released, so a slow join does not
// hold up other users of resolvers_. With all set, unfinished lookups are waited for as well;
// otherwise only threads whose done flag is set are taken.
void QumoSignaling::ReapResolvers(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(resolvers_mutex_);
    for (auto it = resolvers_.begin(); it != resolvers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = resolvers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : finished) {
    if (thread.joinable()) thread.join();
  }
}

// IPv4 addresses past kMaxResolvedIPv4 are left out, while IPv6 ones have no such limit. An IPv4
// address that is already listed still uses up a place, because it is counted before the duplicate
// check: if the limit were 2, a result of A, B, C with A known would add just B.
void QumoSignaling::AddResolvedAddresses(const std::vector<Wn_Server>& servers) {
  bool all_v6 = true;
  int ipv4_taken = 0;
  for (const Wn_Server& server : servers) {
    if (server.family == Wn_Server::kFamilyIPv4) {
      all_v6 = false;
      if (ipv4_taken >= kMaxResolvedIPv4) continue;
      ++ipv4_taken;
    }
    ZOC_LOGI("Signal: prepareInfoServerIP byHost: %s", server.ToString().c_str());
    if (!HasInfoEntry(server)) info_servers_.emplace_back(server, InfoServerEntry::kHostAddress);
  }
  if (all_v6) batchRequestAccIP(InfoServerEntry::kHostAddress);
}

// Starts address requests for the entries of one kind, spread over time so that an early answer
// spares the rest: a body that runs after acc_servers_ has been filled does nothing. Without
// signaling ports no request is made.
void QumoSignaling::batchRequestAccIP(uint32_t kind) {
  const std::vector<uint32_t> ports = QumoEnv::getSignalPorts();
  if (ports.empty()) return;
  const uint32_t default_count = QumoEnv::getDefaultIpCount();
  size_t counter = 0;
  uint32_t seq = 0;
  bool host_started = false;

  // More entries than the default count means that host-name ones are present. The first one that
  // has not failed is asked beside the defaults after kHostEntryDelayMs, which gives a second
  // route while the defaults are still being tried.
  if (kind == InfoServerEntry::kDefaultAddress && info_servers_.size() > default_count) {
    for (InfoServerEntry& entry : info_servers_) {
      if (entry.type != 0 || entry.kind != InfoServerEntry::kHostAddress ||
          entry.state == InfoServerEntry::kFailed || !acc_servers_.empty()) {
        continue;
      }
      Wn_Server server = entry.server();
      // The counter runs on through both loops, so ports are dealt out in turn. With ports 8000
      // and 8080, a host-name entry started here takes 8000, the first default address 8080 and
      // the second 8000 again.
      server.port = ports[counter++ % ports.size()];
      PostDelayed("batchRequestAccIP", kHostEntryDelayMs, [server, ports](QumoSignaling& self) {
        if (self.acc_servers_.empty())
          self.requestACCIPFromServer(server, ports, kInfoRetriesShort);
      });
      // Marks the entry as asked, so a later host-name batch passes over it.
      entry.host_request_mark = 1;
      host_started = true;
      break;
    }
  }

  for (size_t i = 0; i < info_servers_.size(); ++i) {
    const InfoServerEntry& entry = info_servers_[i];
    if (!acc_servers_.empty() || entry.type != 0 || entry.kind != kind ||
        entry.state == InfoServerEntry::kFailed ||
        (kind == InfoServerEntry::kHostAddress && entry.host_request_mark != 0)) {
      continue;
    }
    // Counts default addresses only, so it reaches default_count at the last of them when the list
    // holds as many as getDefaultIpCount says.
    if (kind == InfoServerEntry::kDefaultAddress) ++seq;
    Wn_Server server = entry.server();
    server.port = ports[counter++ % ports.size()];
    // The last default address gets the short count when a host-name entry
    // is asked beside it.
    const uint32_t retries =
        (seq == default_count && host_started) ? kInfoRetriesShort : kInfoRetries;
    auto body = [server, ports, retries](QumoSignaling& self) {
      // A server late in the stagger is not asked once a list is known.
      if (self.acc_servers_.empty()) self.requestACCIPFromServer(server, ports, retries);
    };
    // The delay follows the position in info_servers_, not the rank within the batch: a host-name
    // entry at position 3 waits 3 * kInfoStaggerMs even when it is the first one asked here.
    // Position 0 runs directly, without a trip through the looper.
    if (i == 0) {
      body(*this);
    } else {
      PostDelayed("batchRequestAccIP", static_cast<int32_t>(kInfoStaggerMs * i), body);
    }
  }
}

void QumoSignaling::requestACCIPFromServer(const Wn_Server& server,
                                           const std::vector<uint32_t>& ports,
                                           uint32_t retry_count) {
  if (!process_) return;
  // The start is tagged for a first entry only; a re-entry leaves this key point alone.
  if (param_.reenter == 0) KeyPoints()->tagKeyPointStart(ZoCKeyPointReportModule::kAccIpCmd);
  QumoInfoServerProtocol::requestACCIPandSign(*process_, param_, server, public_key_, ports,
                                              retry_count);
}

// Picks the next access server with type 0, going on from where the last call stopped. With types
// 0, 1, 0, the first call takes index 0, the second skips index 1 and takes index 2, and the third
// returns -1. The index is stored before the request is made, so a time-out that comes back here
// moves on to another entry.
int QumoSignaling::requestEnterRoom() {
  for (size_t i = static_cast<size_t>(std::max(next_acc_index_, 0)); i < acc_servers_.size(); ++i) {
    if (acc_servers_[i].type != 0) continue;
    next_acc_index_ = static_cast<int32_t>(i + 1);
    if (process_) process_->requestEnterRoom(param_, acc_servers_[i]);
    return 0;
  }
  next_acc_index_ = static_cast<int32_t>(acc_servers_.size());
  return -1;
}

// Re-entries are left out, so only the list request of a first entry shows up as an event.
void QumoSignaling::RecordListEvent(bool success) {
  if (param_.reenter != 0) return;
  ZoCEventRecorder::GetInstance().AddEvent(kLocalStatusId, kEventAccessList, success ? 1 : 0,
                                           ZoCEventRecorder::kNoParam, "",
                                           ZoCEventRecorder::kNoStreamType);
}

void QumoSignaling::onRequestToken(int32_t code, const std::string& msg,
                                   std::shared_ptr<TokenRecord> record) {
  // Taken before any hop to the work looper, so time spent in its queue is not counted as part of
  // the token step.
  const uint64_t received = NowUtcMs();
  auto rest = [code, msg, record, received](QumoSignaling& self) {
    self.statis_.token_received = received;
    // The key of the new token replaces the current one in both channels, and with public_key_
    // cleared, later address requests are handed an empty public key. A failed request changes
    // neither the stored token nor the channel keys.
    if (code == 0 && record) {
      self.public_key_.Clear();
      self.last_token_ = *record;
      self.SetInfoChannelKeys(BytesOf(record->bytes_key), record->uint32_key_len);
    }
    if (auto listener = self.Listener()) listener->onRequestToken(code, msg, record.get());
  };
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  // On the work looper the rest runs at once, which is why last_token_ can change in the middle of
  // enterroom; from another thread it is posted. With the looper gone it also runs in place.
  if (looper && !looper->IsCurrentThread()) {
    PostNow("onRequestToken", rest);
  } else {
    rest(*this);
  }
}

void QumoSignaling::onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                                   const Wn_Server& from) {
  InfoServerEntry* source = FindInfoEntry(from);

  // One answer is enough: the first non-empty list fills acc_servers_, and a later one only marks
  // its own source as answered and adds an event.
  if (code == 0 && reply != nullptr && !reply->rpt_servers.empty()) {
    if (source != nullptr) source->state = InfoServerEntry::kAnswered;
    RecordListEvent(true);
    if (!acc_servers_.empty()) return;

    statis_.list_received = NowUtcMs();
    const int count = static_cast<int>(reply->rpt_servers.size());
    for (int i = 0; i < count; ++i) {
      const Wn_Server& offered = reply->rpt_servers[static_cast<size_t>(i)];
      // One offered server can become two entries, IPv6 ahead of IPv4. Two offers with both
      // addresses give v6, v4, v6, v4, and requestEnterRoom goes through them in that order.
      if (!offered.ipv6.empty()) {
        Wn_Server v6;
        v6.ipv6 = offered.ipv6;
        v6.port = offered.port;
        v6.type = offered.type;
        v6.family = Wn_Server::kFamilyIPv6;
        acc_servers_.push_back(v6);
      }
      if (offered.ip != 0) {
        Wn_Server v4;
        v4.ip = offered.ip;
        v4.port = offered.port;
        v4.type = offered.type;
        v4.family = Wn_Server::kFamilyIPv4;
        acc_servers_.push_back(v4);
      }
      ZOC_LOGI("Signal: onRequestACCIP SUCC, size:%d, ACC ip(%d), %s", count, i,
               offered.ToString().c_str());
    }
    process_->setAccessType(reply->uint32_type);
    // Posted as a task of its own rather than called here, which keeps the enter request apart
    // from the handling of this reply. The access type is set before the post, so it is in place
    // when the request is built.
    PostNow("onRequestACCIP", [](QumoSignaling& self) {
      self.KeyPoints()->tagKeyPointStart(ZoCKeyPointReportModule::kEnterRoomCmd);
      self.requestEnterRoom();
    });
    if (!acc_list_reported_) {
      acc_list_reported_ = true;
      if (auto listener = Listener()) listener->onRequestACCIP(0, msg, reply, from);
    }
    return;
  }

  if (source != nullptr) source->state = InfoServerEntry::kFailed;
  if (!acc_servers_.empty()) return;
  // all_of is true for an empty list, so with no information servers at all the failure is
  // reported rather than waited out.
  const bool all_failed = std::all_of(
      info_servers_.begin(), info_servers_.end(),
      [](const InfoServerEntry& entry) { return entry.state == InfoServerEntry::kFailed; });
  if (!all_failed) {
    // Take defaults D1 and D2 and a host-name entry H. When D1 times out, D2 is still awaited.
    // When D2 times out too, the defaults are used up and H is asked, unless that was already
    // done. Only the time-out of H leaves all entries failed and reaches the report below. A code
    // other than the time-out skips this waiting and fails all entries together.
    if (code != kErrAccIpTimeout) {
      // A refusal holds for every server: the entry fails now.
      for (InfoServerEntry& entry : info_servers_) entry.state = InfoServerEntry::kFailed;
    } else {
      const bool defaults_failed =
          source != nullptr && source->kind == InfoServerEntry::kDefaultAddress &&
          std::all_of(info_servers_.begin(), info_servers_.end(), [](const InfoServerEntry& e) {
            return e.kind != InfoServerEntry::kDefaultAddress ||
                   e.state == InfoServerEntry::kFailed;
          });
      if (defaults_failed) {
        ZOC_LOGE("Signal: onRequestACCIP default IP Faild, Request by Host IP");
        batchRequestAccIP(InfoServerEntry::kHostAddress);
        KeyPoints()->setErrorCode(kErrDefaultAddressesFailed);
      }
      // The other servers are still being asked.
      return;
    }
  }

  statis_.list_received = NowUtcMs();
  ZOC_LOGE("Signal: onRequestACCIP Error");
  RecordListEvent(false);
  // Failures can come in more than once, for example from requests still running after a refusal;
  // the flag keeps the listener at one report per entry.
  if (!acc_list_reported_) {
    acc_list_reported_ = true;
    if (auto listener = Listener()) listener->onRequestACCIP(code, msg, reply, from);
  }
}

void QumoSignaling::onRequestEnterRoom(int32_t code, const std::string& msg,
                                       const ACC_C2S_Rsp_EnterRoom* reply, const Wn_Server& from) {
  // An answer from an address outside the current access list, such as one left over from an
  // earlier entry, is ignored.
  const bool known =
      std::any_of(acc_servers_.begin(), acc_servers_.end(),
                  [&from](const Wn_Server& server) { return Wn_Server::compare(server, from); });
  if (!known) return;

  // The first server to accept becomes current_acc_, which onSendPacket and onSendTask use from
  // now on.
  if (code == 0 && reply != nullptr && !current_acc_.usable()) {
    current_acc_ = from;
    statis_.enter_room_result = NowUtcMs();
    ZOC_LOGI("Signal: EnterRoom Succ, target ACC IP: %s, %s", from.ToString().c_str(),
             statis_.ToString().c_str());
    if (auto listener = Listener()) listener->onRequestEnterRoom(0, msg, reply, from);
    return;
  }
  // A time-out moves on to the next access server without telling the listener, who hears of it
  // only when no server is left. A refusal with another code is reported at once, and the
  // remaining servers are not tried.
  if (code == kErrEnterRoomTimeout && requestEnterRoom() == 0) return;

  statis_.enter_room_result = NowUtcMs();
  ZOC_LOGE("Signal: EnterRoom Error, %s", statis_.ToString().c_str());
  if (auto listener = Listener()) listener->onRequestEnterRoom(code, msg, reply, from);
}

// ---------------------------------------------------------------------------
// Receiving

void QumoSignaling::OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                             uint64_t receive_ms) {
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper) return;
  // The frame moves to the work looper, where the server lists and the protocol process are used.
  // Frame, address and receive time are captured by value, as the caller's references may be gone
  // when the task runs; the time stays that of arrival, not of handling.
  std::weak_ptr<QumoSignaling> weak = weak_from_this();
  looper->PostTask(Location("OnRecvPb", __FILE__, __LINE__), [weak, frame, from, receive_ms] {
    if (std::shared_ptr<QumoSignaling> self = weak.lock()) {
      self->OnRecvPacket(frame, from, receive_ms);
    }
  });
}

// Returns 2 for an access server, 1 for an information server and 0 for a stranger. The access
// list is searched first, so an address in both lists counts as an access server. Information
// servers are matched without the port, since requests rotate it, but the port must then be a
// signaling port or kQueryConfigPort.
int QumoSignaling::classifySender(const Wn_Server& sender) const {
  for (const Wn_Server& server : acc_servers_) {
    if (Wn_Server::compare(server, sender)) return 2;
  }
  const std::vector<uint32_t>& ports = QumoEnv::getSignalPorts();
  const bool signal_port = sender.port == kQueryConfigPort ||
                           std::find(ports.begin(), ports.end(), sender.port) != ports.end();
  if (!signal_port) return 0;
  for (const InfoServerEntry& entry : info_servers_) {
    if (Wn_Server::compareWithoutPort(entry, sender)) return 1;
  }
  return 0;
}

int QumoSignaling::OnRecvPacket(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                                uint64_t receive_ms) {
  if (!process_) return 0;
  const Wn_Server sender = Wn_Server::FromSockAddr(from, 0);
  // Frames from unknown senders are dropped without a log line, and the result is 0 either way.
  switch (classifySender(sender)) {
    case 2:
      process_->incommingFromACC(frame, sender, receive_ms);
      break;
    case 1:
      QumoInfoServerProtocol::incommingFromSignal(*process_, frame, sender);
      break;
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The send queue

void QumoSignaling::onSendToServer(const ZoCopyOnWriteBuffer& packet, const Wn_Server& destination,
                                   const bool& info_channel, uint32_t value) {
  // Information requests have a channel for each address family, picked by whether ipv6 is empty;
  // other packets share the room channel, which this object holds only weakly. A packet without a
  // channel or a usable destination is logged and dropped, and the caller is not told: a tracked
  // task then just runs through its re-sends to the time-out.
  std::shared_ptr<QumoUDPChannel> channel;
  if (info_channel) {
    channel = destination.ipv6.empty() ? info_channel_v4_ : info_channel_v6_;
  } else {
    channel = room_channel_.lock();
  }
  if (channel && destination.usable()) {
    const sockaddr_storage address = destination.ToSockAddr();
    channel->Send(packet, 0, value, &address);
    return;
  }
  ZOC_LOGE("Signal: onSendToServer Error, chanel is Delete(%d). sever:%s", channel ? 0 : 1,
           destination.ToString().c_str());
}

// For these three commands a newer request replaces the one still waiting. One erase is enough,
// because onSendTaskToServer calls this before it appends, so earlier duplicates are already gone.
// The replaced task gets no time-out report; its timer finds nothing at the next tick and stops.
void QumoSignaling::dropPendingOfCmd(uint32_t command) {
  if (command != kCmdChangeAbility && command != kCmdSetVideoReceive &&
      command != kCmdStartPublishCdn) {
    return;
  }
  for (auto it = pending_->begin(); it != pending_->end(); ++it) {
    if (*it != nullptr && compareCmd(*it, command)) {
      pending_->erase(it);
      return;
    }
  }
}

// Settles the retry values, makes the first send and puts the task in one of the two lists. Tasks
// in pending_ run side by side, while those in serial_ wait for the one at the head.
void QumoSignaling::onSendTaskToServer(std::shared_ptr<QumoSignalSendTask> task) {
  if (!task) return;
  const uint32_t command = task->command_id();
  dropPendingOfCmd(command);

  uint32_t count = task->retry_count();
  uint32_t interval = task->retry_interval_ms();
  // The protocol process may change count and interval for this command; SetPacket is then called
  // with the task's own frame just to store the new values. The last argument is 0 for a first
  // send, while the ticks pass the tries left.
  if (process_) process_->getRetryParam(command, count, interval, 0);
  if (count != task->retry_count() || interval != task->retry_interval_ms()) {
    task->SetPacket(task->sequence(), task->packet(), count, interval);
  }

  // NextServer moves the port on as a side effect, so it is called once and the result is reused
  // for the send, the log and the report.
  const Wn_Server destination = task->NextServer();
  const QumoSignalSendTask::RetryInfo context = task->GetRetryInfo();
  if (!destination.usable()) {
    ZOC_LOGE("Signal: onSendTaskToServer ERROR: seq:%d, cmd:0x%x, %s", I(task->sequence()), command,
             destination.ToString().c_str());
    // Nothing is queued for an unusable destination; the requester hears of it as a time-out,
    // through the same path as a request that ran out of tries.
    PostTimeoutReport("onSendTaskToServer", command, destination, context);
    return;
  }

  const bool info = IsInfoCommand(command);
  if (context.context != QumoProtocolProcess::kSerialTask) {
    onSendToServer(task->packet(), destination, info, 0);
    // Checked before appending, so the list holds up to the bound itself.
    if (pending_->size() >= kMaxPendingTasks) pending_->pop_front();
    // Appended before the timer is started, because the timer finds its task only through this
    // list. A task popped to make room gets no time-out report, and its own timer stops at its
    // next tick.
    pending_->push_back(task);
    retrySend(task);
    return;
  }
  // An empty list means no serial request is under way, so this one is sent and timed at once.
  // While a head exists, new tasks are only appended and SerialTick sends them later; a timer for
  // a waiting task would use up its tries before its turn.
  if (serial_->empty()) {
    onSendToServer(task->packet(), destination, info, 0);
    serial_->push_back(task);
    retrySerialSend(task);
    ZOC_LOGI("mcu Signal: SendSerialTask: seq:%d cmd:0x%x", I(task->sequence()), command);
  } else {
    // Sent when it reaches the head.
    serial_->push_back(task);
  }
}

// The timer carries the sequence, not the task, so taking a task out of pending_ is all that is
// needed to end its re-sends. FindTask returns the first match, so tasks waiting at the same time
// must have different sequences.
void QumoSignaling::retrySend(const std::shared_ptr<QumoSignalSendTask>& task) {
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper || !task) return;
  const uint32_t sequence = task->sequence();
  std::weak_ptr<QumoSignaling> weak = weak_from_this();
  looper->PostPeriodTask(
      Location("retrySend", __FILE__, __LINE__), static_cast<int32_t>(task->retry_interval_ms()),
      [weak, sequence] {
        std::shared_ptr<QumoSignaling> self = weak.lock();
        // With the client gone, no tick method is left to look after the timer, so it cancels
        // itself through the looper it runs on.
        if (!self) {
          if (std::shared_ptr<IOLooper> current = IOLooperManager::GetCurrent()) {
            current->CancelCurrentPeriodTask();
          }
          return;
        }
        self->RetryTick(sequence);
      },
      false);
}

// Same scheme as retrySend, but the tick looks in serial_, and it is started only for the task at
// the head.
void QumoSignaling::retrySerialSend(const std::shared_ptr<QumoSignalSendTask>& task) {
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper || !task) return;
  const uint32_t sequence = task->sequence();
  std::weak_ptr<QumoSignaling> weak = weak_from_this();
  looper->PostPeriodTask(
      Location("retrySerialSend", __FILE__, __LINE__),
      static_cast<int32_t>(task->retry_interval_ms()),
      [weak, sequence] {
        std::shared_ptr<QumoSignaling> self = weak.lock();
        if (!self) {
          if (std::shared_ptr<IOLooper> current = IOLooperManager::GetCurrent()) {
            current->CancelCurrentPeriodTask();
          }
          return;
        }
        self->SerialTick(sequence);
      },
      false);
}

// One tick re-sends the frame, picks the next delay and lowers the count. A count of 5 means up to
// 6 sends, the first from onSendTaskToServer and 5 from here; the tick after those finds 0 and
// reports the time-out.
void QumoSignaling::RetryTick(uint32_t sequence) {
  QumoSignalTaskList::iterator at;
  std::shared_ptr<QumoSignalSendTask> task = FindTask(*pending_, sequence, &at);
  // Answered, replaced or dropped: the timer ends.
  if (!task) return;
  const uint32_t command = task->command_id();
  if (task->retry_count() == 0) {
    PostTimeoutReport("operator()", command, task->NextServer(), task->GetRetryInfo());
    pending_->erase(at);
    return;
  }

  const Wn_Server destination = task->NextServer();
  // A re-send keeps the sequence, so the head and with it the IV stay the
  // same, and a different body under the same key and IV would break
  // AES-GCM: the first packet goes again unchanged.
  onSendToServer(task->packet(), destination, IsInfoCommand(command), 0);

  const uint32_t left = task->retry_count();
  uint32_t interval = task->retry_interval_ms();
  // Later tries are spaced wider. With 5 tries at 500 ms, room entry waits 500 after the re-send
  // with 5 left, then 1000 from 4 left on; 1000 no longer equals 500, so it stays. A seat request
  // doubles with 2 left and again with 1, because the changed interval is stored: 500 becomes
  // 1000, then 2000. The protocol process may still change these values below.
  switch (command) {
    case kCmdEnterRoom:
    case kCmdConnectOtherRoom:
    case kCmdDisconnectOtherRoom:
    case kCmdAccIpReq:
      if (interval == 500) interval = left <= 4 ? 1000 : 500;
      break;
    case kCmdVideoSeat:
      if (left <= 2) interval *= 2;
      break;
    case kCmdStartPublishCdn:
      if (interval == 100) interval = left <= 4 ? 200 : 100;
      break;
    default:
      break;
  }
  // The protocol process has the last word on the interval. A change it makes to the count lands
  // in scratch and is ignored, as the tries left are kept by this method.
  uint32_t scratch = left;
  if (process_) process_->getRetryParam(command, scratch, interval, left);
  ZOC_LOGI("Signal:  retrySend: seq:%d cmd:0x%x, %s, retry:%d,delay:%d", I(sequence), command,
           destination.ToString().c_str(), I(left), I(interval));
  if (interval != task->retry_interval_ms()) {
    task->SetPacket(task->sequence(), task->packet(), left, interval);
  }
  // Runs the same timer again after the new interval; returning without this call, as the branches
  // above do, ends the re-sends.
  if (std::shared_ptr<IOLooper> looper = work_looper_.lock()) {
    looper->PostCurrentPeriodTask(static_cast<int32_t>(interval), false);
  }
  // Comes after SetPacket, which writes the old count back. The value of left is not 0 here, so
  // the subtraction cannot wrap.
  task->set_retry_count(left - 1);
}

void QumoSignaling::SerialTick(uint32_t sequence) {
  // While tries are left, this re-sends and sets the timer again as RetryTick does, but without
  // the per-command delays. Once the count is 0, it removes the task and starts the one behind it.
  QumoSignalTaskList::iterator at;
  std::shared_ptr<QumoSignalSendTask> task = FindTask(*serial_, sequence, &at);
  if (!task) return;
  const uint32_t command = task->command_id();
  const Wn_Server destination = task->NextServer();

  if (task->retry_count() != 0) {
    const uint32_t left = task->retry_count();
    uint32_t interval = task->retry_interval_ms();
    uint32_t scratch = left;
    if (process_) process_->getRetryParam(command, scratch, interval, left);
    onSendToServer(task->packet(), destination, IsInfoCommand(command), 0);
    ZOC_LOGI("mcu Signal:  retrySend: seq:%d cmd:0x%x, %s, retry:%d,delay:%d", I(sequence), command,
             destination.ToString().c_str(), I(left), I(interval));
    if (interval != task->retry_interval_ms()) {
      task->SetPacket(task->sequence(), task->packet(), left, interval);
    }
    if (std::shared_ptr<IOLooper> looper = work_looper_.lock()) {
      looper->PostCurrentPeriodTask(static_cast<int32_t>(interval), false);
    }
    task->set_retry_count(left - 1);
    return;
  }

  // Here a task is removed on the tick that finds its count at 0, answered or not; only the
  // time-out report depends on the mark.
  const QumoSignalSendTask::RetryInfo context = task->GetRetryInfo();
  // An answered task was marked by the protocol process; only an unanswered
  // one timed out.
  if (context.context != QumoProtocolProcess::kSerialAnswered) {
    PostTimeoutReport("operator()", command, destination, context);
  }
  serial_->erase(at);
  if (serial_->empty()) return;
  std::shared_ptr<QumoSignalSendTask> next = serial_->front();
  onSendToServer(next->packet(), destination, IsInfoCommand(next->command_id()), 0);
  // The next task has waited in the list without a timer, so its re-sends are started here, after
  // its first send.
  retrySerialSend(next);
}

// Turns an expired request into the same callback its answer would have used, with an error code
// and no reply, so the listener needs one path for both. Commands that set key_point_code also
// leave that code in the key-point module at the end; the others only reach the listener.
void QumoSignaling::handleTimeout(uint32_t command, const Wn_Server& destination,
                                  const QumoSignalSendTask::RetryInfo& context) {
  const std::string text = kTimeoutText;
  int32_t key_point_code = 0;
  switch (command) {
    case kCmdEnterRoom:
      ZOC_LOGE("Signal: Request EnterRoom Timeout. Error");
      // This may go on to the next access server instead of failing the entry; the key-point code
      // is set in both cases.
      onRequestEnterRoom(kErrEnterRoomTimeout, text, nullptr, destination);
      key_point_code = kErrEnterRoomTimeout;
      break;
    case kCmdVideoSeat:
      ZOC_LOGE("Signal: Request Video Seat Timeout. Error");
      // For this command, first holds the seat type, which the callback hands on to the listener.
      onRequestVideoSeat(-3309, text, static_cast<uint32_t>(context.first));
      break;
    case kCmdChangeAbility:
      ZOC_LOGE("Signal: Request Change Ability Timeout. Error");
      onRequestChangeAbility(-3311, text, nullptr);
      key_point_code = -3311;
      break;
    case kCmdVideoData:
      ZOC_LOGE("Signal: Request Video Data Timeout. Error");
      onRequestVideoData(-3310, text);
      break;
    case kCmdQuitRoom:
      ZOC_LOGE("Signal: Request quit room Timeout. Error");
      onRequestQuitRoom(-3325, text);
      break;
    case kCmdStatusReport:
      ZOC_LOGE("Signal: Request Status Report Timeout. Error");
      onRequestStatusReport(-3312, text, nullptr);
      break;
    case kCmdCloseVideo:
      ZOC_LOGE("Signal: Request cloase video Timeout. Error");
      onRequestCloseVideo(-3313, text);
      break;
    case kCmdSetVideoReceive:
      ZOC_LOGE("Signal: Request set video recveive Timeout. Error");
      onRequestSetVideoReceive(-3314, text);
      break;
    case kCmdConnectOtherRoom:
      ZOC_LOGE("Signal: Request conn room Timeout. Error");
      // The context string stored in the task goes back with the result, here and for custom JSON,
      // so the listener can tell which request it belongs to.
      onRequestConnectOtherRoom(context.context, -3326, text);
      key_point_code = -3326;
      break;
    case kCmdDisconnectOtherRoom:
      ZOC_LOGE("Signal: Request disconn room Timeout. Error");
      onRequestDisconnectOtherRoom(-3327, text);
      break;
    case kCmdCustomJson:
      ZOC_LOGE("Signal: Request send json cmd Timeout. Error");
      onRequestSendCustomJsonCMD(-3332, "", context.context);
      break;
    case kCmdChangeRole:
      ZOC_LOGE("Signal: Request change role Timeout. Error");
      onRequestChangeRole(-3327, text);
      key_point_code = -3327;
      break;
    case kCmdStartPublishCdn:
      ZOC_LOGE("Signal: Request start publish cdn Timeout. Error");
      onRequestStartPublishCDN(-3321, text);
      key_point_code = -3321;
      break;
    case kCmdStopPublishCdn:
      ZOC_LOGE("Signal: Request stop publish cdn Timeout. Error");
      onRequestStopPublishCDN(-3321, text);
      key_point_code = -3321;
      break;
    case kCmdStartMcuMix:
      ZOC_LOGE("Signal: Request start mcu mix Timeout. Error");
      onRequestStartMCUMix(-3322, text);
      key_point_code = -3322;
      break;
    case kCmdStopMcuMix:
      ZOC_LOGE("Signal: Request stop mcu mix Timeout. Error");
      onRequestStopMCUMix(-3322, text);
      key_point_code = -3322;
      break;
    case kCmdStartPublishing:
      ZOC_LOGE("signal: Request start publishing Timeout. Error");
      onRequestStartPublishing(-3333, text);
      key_point_code = -3333;
      break;
    case kCmdStopPublishing:
      ZOC_LOGE("Signal: Request stop publishing Timeout. Error");
      onRequestStopPublishing(-3335, text);
      key_point_code = -3335;
      break;
    case kCmdAccIpReq:
      ZOC_LOGE("Signal: Request ACC IP Timeout. Error, from:%s", destination.ToString().c_str());
      // The destination names the information server that stayed silent; onRequestACCIP looks it
      // up without the port and marks that entry as failed.
      onRequestACCIP(kErrAccIpTimeout, text, nullptr, destination);
      key_point_code = kErrAccIpTimeout;
      break;
    case kCmdQueryConfigReq:
      ZOC_LOGE("Signal: Request Query Config Timeout. Error, from:%s",
               destination.ToString().c_str());
      onRequestQueryConfig(kErrQueryConfigTimeout, text, nullptr, destination);
      break;
    default:
      // A command without a case of its own is only logged; no callback reports it.
      ZOC_LOGE("Signal: handleTimeout cmd 0x%x Timeout. Error", command);
      break;
  }
  if (key_point_code != 0) KeyPoints()->setErrorCode(key_point_code);
}

// Sends once to the current access server and keeps no task, so a lost packet is neither re-sent
// nor reported as a time-out.
void QumoSignaling::onSendPacket(const ZoCopyOnWriteBuffer& packet) {
  onSendToServer(packet, current_acc_, false, 0);
}

// Information tasks keep the destination they were built with; unlike onSendTask, this does not
// fall back to current_acc_.
void QumoSignaling::onSendInfoTask(std::shared_ptr<QumoSignalSendTask> task) {
  onSendTaskToServer(std::move(task));
}

void QumoSignaling::onSendTask(std::shared_ptr<QumoSignalSendTask> task) {
  if (!task) return;
  // Room commands built without a destination go to the current access
  // server.
  const Wn_Server destination = task->NextServer();
  // SetServer stores the whole address in the task, so its re-sends stay with this server even if
  // current_acc_ changes later. If current_acc_ is not usable either, onSendTaskToServer posts a
  // time-out instead of sending.
  if (!destination.usable()) task->SetServer(current_acc_);
  onSendTaskToServer(std::move(task));
}

// ---------------------------------------------------------------------------
// Requests handed to the protocol process

#define QUMO_NEED_PROCESS()                                           \
  do {                                                                \
    if (!process_) {                                                  \
      ZOC_LOGE("Signal: %s before Init, nothing sent", __FUNCTION__); \
      return -1;                                                      \
    }                                                                 \
  } while (0)

// The macro makes a request before Init return -1 and logs the name of the calling method through
// __FUNCTION__. Past that check, process_ does the work and its return value is passed back; the
// outcome of the request itself comes later, through the matching callback.
int QumoSignaling::requestVideoSeat(uint32_t seat_type) {
  QUMO_NEED_PROCESS();
  return process_->requestVideoSeat(seat_type);
}

int QumoSignaling::requestVideo(uint32_t req_assist, const std::vector<VideoReqItem>& list) {
  QUMO_NEED_PROCESS();
  const std::vector<VideoReqItem> copy = list;
  return process_->requestVideo(req_assist, copy);
}

int QumoSignaling::requestChangeAbility(const Ability& ability, uint32_t net_type) {
  QUMO_NEED_PROCESS();
  return process_->requestChangeAbility(ability, net_type);
}

int QumoSignaling::requestIFrame(const std::vector<StreamKey>& list) {
  QUMO_NEED_PROCESS();
  return process_->requestIFrame(list);
}

int QumoSignaling::requestSendRpsAck(const std::vector<RpsAck>& list) {
  QUMO_NEED_PROCESS();
  return process_->requestSendRpsAck(list);
}

int QumoSignaling::requestARQ(const std::vector<ArqReq>& list) {
  QUMO_NEED_PROCESS();
  const std::vector<ArqReq> copy = list;
  return process_->requestARQ(copy);
}

// Both recv_rate and cpu are passed on by reference, so a change the protocol process makes to
// them reaches the caller.
int QumoSignaling::requestHeartBeat(const std::vector<HeartBeatVideo>& video,
                                    const HeartBeatAudio& audio, const HeartBeatNetwork& network,
                                    uint32_t& recv_rate, uint32_t& cpu) {
  QUMO_NEED_PROCESS();
  return process_->requestHeartBeat(video, audio, network, recv_rate, cpu);
}

int QumoSignaling::requestStatusReport(const StatusReport& report) {
  QUMO_NEED_PROCESS();
  return process_->requestStatusReport(report);
}

uint32_t QumoSignaling::sendCustomCmdMsg(uint32_t cmd_id, const std::string& data,
                                         uint32_t reliable, uint32_t ordered) {
  // Zero stands for nothing sent. The macro does not suit this method, because its -1 would turn
  // into 4294967295 in the unsigned result.
  if (!process_) {
    ZOC_LOGE("Signal: sendCustomCmdMsg before Init, nothing sent");
    return 0;
  }
  return process_->sendCustomCmdMsg(cmd_id, data, reliable, ordered);
}

int QumoSignaling::answerARQPush(uint32_t push_seq, const std::vector<ArqRsp>& list) {
  QUMO_NEED_PROCESS();
  return process_->answerARQPush(push_seq, list);
}

int QumoSignaling::requestQuitRoom(uint32_t retry_count, uint32_t retry_interval_ms,
                                   uint32_t reason) {
  KeyPoints()->tagKeyPointStart(ZoCKeyPointReportModule::kExitRoomCmd);
  // With no access server there is no room to leave, so the key point is ended with
  // kQuitWithoutServer and 0 is returned. This test comes before the one for process_, so quitting
  // before Init is not an error.
  if (acc_servers_.empty()) {
    ZOC_LOGE("Signal: requestQuitRoom m_ACCServers empty");
    KeyPoints()->tagKeyPointEnd(ZoCKeyPointReportModule::kExitRoomCmd, kQuitWithoutServer);
    return 0;
  }
  QUMO_NEED_PROCESS();
  // What the protocol process returns here is dropped; the outcome of quitting arrives through
  // onRequestQuitRoom.
  process_->requestQuitRoom(retry_count, retry_interval_ms, reason);
  return 0;
}

int QumoSignaling::requestCloseVideo() {
  QUMO_NEED_PROCESS();
  return process_->requestCloseVideo();
}

int QumoSignaling::requestSetVideoReceive(const std::vector<VideoReceive>& list,
                                          uint32_t retry_count, uint32_t retry_interval_ms) {
  // An empty list counts as done, even before Init.
  if (list.empty()) return 0;
  QUMO_NEED_PROCESS();
  for (const VideoReceive& entry : list) {
    ZOC_LOGI("Signal: requestSetVideoReceive %llu-0x%X",
             static_cast<unsigned long long>(entry.uint64_tinyid), entry.uint32_recv_flags);
  }
  return process_->requestSetVideoReceive(list, retry_count, retry_interval_ms);
}

int QumoSignaling::requestSetVideoReceive(const VideoReceive& entry, uint32_t retry_count,
                                          uint32_t retry_interval_ms) {
  // Wraps the entry in a list, so both overloads share the same checks and log lines.
  return requestSetVideoReceive(std::vector<VideoReceive>{entry}, retry_count, retry_interval_ms);
}

int QumoSignaling::requestConnectOtherRoom(const OtherRoomParam& other) {
  QUMO_NEED_PROCESS();
  return process_->requestConnectOtherRoom(other.room_id, other.user_id, other.sign);
}

int QumoSignaling::requestDisconnectOtherRoom() {
  QUMO_NEED_PROCESS();
  return process_->requestDisconnectOtherRoom();
}

int QumoSignaling::requestChangeRole(uint32_t role) {
  QUMO_NEED_PROCESS();
  return process_->requestChangeRole(role);
}

int QumoSignaling::requestSendCustomJsonCMD(const std::string& json, const std::string& context) {
  QUMO_NEED_PROCESS();
  const std::string copy = json;
  return process_->requestSendCustomJsonCMD(copy, context);
}

int QumoSignaling::requestQueryConfig(Wn_Server server, uint32_t role) {
  QUMO_NEED_PROCESS();
  // The parameter is a copy, so port and type can be replaced without touching the caller's
  // server. classifySender lets answers from kQueryConfigPort through even if it is not among the
  // signaling ports, provided the address belongs to a known information server.
  server.port = kQueryConfigPort;
  server.type = 0;
  QumoInfoServerProtocol::requestQueryConfig(*process_, server, role, param_.scene,
                                             param_.solution);
  return 0;
}

int QumoSignaling::requestStartPublishCDN(const RelayParam& relay) {
  QUMO_NEED_PROCESS();
  return process_->requestStartPublishCDN(relay);
}

int QumoSignaling::requestStopPublishCDN(const RelayParam& relay) {
  QUMO_NEED_PROCESS();
  return process_->requestStopPublishCDN(relay);
}

int QumoSignaling::requestStartMCUMix(const Wn_StartMcuMixReq& request) {
  QUMO_NEED_PROCESS();
  return process_->requestStartMCUMix(request);
}

int QumoSignaling::requestStopMCUMix(const Wn_StopMcuMixReq& request) {
  QUMO_NEED_PROCESS();
  return process_->requestStopMCUMix(request);
}

int QumoSignaling::requestStartPublishing(const Wn_StartPublishingReq& request) {
  QUMO_NEED_PROCESS();
  return process_->requestStartPublishing(request);
}

int QumoSignaling::requestStopPublishing(const Wn_StopPublishingReq& request) {
  QUMO_NEED_PROCESS();
  return process_->requestStopPublishing(request);
}

int QumoSignaling::requestVideoFullList(uint32_t& last_seq) {
  QUMO_NEED_PROCESS();
  return process_->requestVideoFullList(last_seq);
}

#undef QUMO_NEED_PROCESS

// ---------------------------------------------------------------------------
// Results and pushes passed on to the core

void QumoSignaling::onRequestQueryConfig(int32_t code, const std::string& msg,
                                         const QueryConfigRsp* reply, const Wn_Server& /*from*/) {
  // Like the other result methods from here to the end, this does nothing when Listener() returns
  // null, so late results are dropped once the listener is gone. The answering server's address is
  // not passed on.
  if (auto listener = Listener()) listener->onRequestQueryConfig(code, msg, reply);
}

// Reached on a time-out too, where seat_type comes from the context stored in the task.
void QumoSignaling::onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t seat_type) {
  if (auto listener = Listener()) listener->onRequestVideoSeat(code, msg, seat_type);
}

void QumoSignaling::onRequestVideoData(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestVideoData(code, msg);
}

void QumoSignaling::onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt_ms,
                                       const ACC_C2S_Rsp_HeartBeat* reply) {
  if (auto listener = Listener()) listener->onRequestHeartBeat(code, msg, rtt_ms, reply);
}

void QumoSignaling::onRequestStatusReport(int32_t code, const std::string& msg,
                                          const StatusReportRes* reply) {
  if (auto listener = Listener()) listener->onRequestStatusReport(code, msg, reply);
}

// The reply is null when handleTimeout makes the call, so a listener must look at the code before
// using it.
void QumoSignaling::onRequestChangeAbility(int32_t code, const std::string& msg,
                                           const ACC_C2S_Rsp_ChangeAbility* reply) {
  if (auto listener = Listener()) listener->onRequestChangeAbility(code, msg, reply);
}

void QumoSignaling::onRequestIFrame(int32_t code, const std::string& msg,
                                    const std::vector<StreamKey>& list) {
  if (auto listener = Listener()) listener->onRequestIFrame(code, msg, list);
}

void QumoSignaling::onRequestSendRpsAck(int32_t code, const std::string& msg,
                                        const std::vector<RpsAck>& list) {
  if (auto listener = Listener()) listener->onRequestSendRpsAck(code, msg, list);
}

void QumoSignaling::onRequestQuitRoom(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestQuitRoom(code, msg);
}

void QumoSignaling::onRequestSendMonitorInfo(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestSendMonitorInfo(code, msg);
}

void QumoSignaling::onRequestARQ(int32_t code, const std::string& msg,
                                 const ACC_C2S_Rsp_ARQ* reply) {
  if (auto listener = Listener()) listener->onRequestARQ(code, msg, reply);
}

void QumoSignaling::onReceiveQosPush(int32_t code, const std::string& msg,
                                     const ACC_S2C_Req_QoS_Push* push) {
  if (auto listener = Listener()) listener->onReceiveQosPush(code, msg, push);
}

void QumoSignaling::onReceiveUserListPush(int32_t code, const std::string& msg,
                                          const ACC_S2C_Req_UserList_Push* push) {
  if (auto listener = Listener()) listener->onReceiveUserListPush(code, msg, push);
}

void QumoSignaling::onReceiveRPSACKPush(int32_t code, const std::string& msg,
                                        const std::vector<RpsAck>& acks) {
  if (auto listener = Listener()) listener->onReceiveRPSACKPush(code, msg, acks);
}

void QumoSignaling::onReceiveIFramePush(int32_t code, const std::string& msg,
                                        const std::vector<StreamKey>& requests) {
  if (auto listener = Listener()) listener->onReceiveIFramePush(code, msg, requests);
}

// push_seq goes along so that the listener can name this push when it calls answerARQPush.
void QumoSignaling::onReceiveARQPush(int32_t code, const std::string& msg, uint32_t push_seq,
                                     const ACC_S2C_Req_ARQ_Push* push) {
  if (auto listener = Listener()) listener->onReceiveARQPush(code, msg, push_seq, push);
}

void QumoSignaling::onRequestCloseVideo(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestCloseVideo(code, msg);
}

void QumoSignaling::onRequestSetVideoReceive(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestSetVideoReceive(code, msg);
}

void QumoSignaling::onReceiveIncSyncUserStatusPush(int32_t code, const std::string& msg,
                                                   const SyncUserState* state, uint32_t seq) {
  if (auto listener = Listener()) listener->onReceiveIncSyncUserStatusPush(code, msg, state, seq);
}

void QumoSignaling::onReceiveKickOutPush(const uint32_t& roomnum,
                                         const ACC_S2C_Req_KickOut_Push* push) {
  if (auto listener = Listener()) listener->onReceiveKickOutPush(roomnum, push);
}

void QumoSignaling::onReceiveServerPush(const uint32_t& roomnum,
                                        const ACC_S2C_Req_Server_Push* push) {
  if (auto listener = Listener()) listener->onReceiveServerPush(roomnum, push);
}

void QumoSignaling::onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                              const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestConnectOtherRoom(context, code, msg);
}

void QumoSignaling::onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestDisconnectOtherRoom(code, msg);
}

// On a time-out the result is an empty string, and context is the one stored in the task.
void QumoSignaling::onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                               const std::string& context) {
  if (auto listener = Listener()) listener->onRequestSendCustomJsonCMD(code, result, context);
}

void QumoSignaling::onRequestChangeRole(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestChangeRole(code, msg);
}

void QumoSignaling::onRequestStartPublishCDN(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestStartPublishCDN(code, msg);
}

// Time-outs of starting and stopping both carry -3321, so the method called is what tells them
// apart; the two mixing callbacks share -3322 in the same way.
void QumoSignaling::onRequestStopPublishCDN(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestStopPublishCDN(code, msg);
}

void QumoSignaling::onRequestStartMCUMix(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestStartMCUMix(code, msg);
}

void QumoSignaling::onRequestStopMCUMix(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestStopMCUMix(code, msg);
}

void QumoSignaling::onRequestStartPublishing(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestStartPublishing(code, msg);
}

void QumoSignaling::onRequestStopPublishing(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onRequestStopPublishing(code, msg);
}

void QumoSignaling::onRequestVideoFullList(int32_t code, const ACC_C2S_Rsp_VideoFullList* reply) {
  if (auto listener = Listener()) listener->onRequestVideoFullList(code, reply);
}

}  // namespace zomirel
