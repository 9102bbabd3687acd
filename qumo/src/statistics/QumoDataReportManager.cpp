/*
 * Builds status reports out of figures that other parts leave in a status store, keyed by user id
 * and number. The two report builders lock once and call the smaller builders, which lock again,
 * so the mutex has to be recursive. Building is not a pure read: block figures, the gateway ping
 * and the raw task costs are set back to zero in the store as they are read, so a second report
 * straight after the first differs. Events arrive from the recorder through OnEventMsg, wait in a
 * bounded list while the manager is started, and leave with a main report.
 */
#include "qumo/src/statistics/QumoDataReportManager.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/module/audio_status_mapper.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

// Status keys read for the report.
enum : int32_t {
  // The two addresses are read as strings, the other keys of this list as integers.
  kAccIp = 10001,
  kClientIp = 10002,
  kAppCpu = 11001,
  kSystemCpu = 11002,
  kAppMemory = 11003,
  kBackground = 11004,
  kNetType = 11006,
  kTaskCost = 11007,
  kSendRate = 12001,
  kRtt = 12002,
  kUpLoss = 12003,
  kPingGateway = 12008,
  kRecvRate = 16001,
  kDownLoss = 16002,
  kJitter = 16003,
  kPlayCost = 18029,
  kCaptureCost = 14018,
  kCaptureEnergy = 14019,
  // The two video keys of this group are combined with a stream type before they are read; the two
  // audio keys are read as they stand.
  kQosVideoBitrate = 15002,
  kQosVideoFec = 15005,
  kQosAudioBitrate = 15007,
  kQosAudioFec = 15008,
};

// Key points mirrored from the report.
enum : int32_t {
  kKpAppMemory = 40018,
  kKpPlayCost = 40032,
  kKpCaptureFps = 40034,
  kKpCodecBitrate = 40035,
  kKpJitter = 40055,
  kKpPingGateway = 40056,
  // This one goes out through setReportValue, while the others in this list go through
  // setLocalQuality.
  kKpTaskCost = 50004,
};

// A remote user's audio key points and the status keys that feed them, in
// the order they are mirrored.
constexpr std::pair<int32_t, int32_t> kRemoteAudioKeyPoints[] = {
    {40009, 18030}, {40010, 18028}, {40067, 18043}, {40015, 2008},  {40031, 18002},
    {40051, 18001}, {40008, 18031}, {40041, 18032}, {40007, 18023}, {40020, 18014},
    {40057, 18033}, {40058, 18034}, {40059, 18035}, {40060, 18036}, {40061, 18037},
    {40062, 18038}, {40063, 18039}, {40064, 18040},
};

// The video stream types of a batch's bits, in report order.
constexpr std::pair<uint32_t, uint32_t> kVideoBits[] = {
    {7, QumoDataReportManager::kBitSubVideo},
    {3, QumoDataReportManager::kBitSmallVideo},
    {2, QumoDataReportManager::kBitBigVideo},
};

// Rates are published in kbit/s and reported in bit/s, in 32-bit arithmetic.
uint32_t Times1000(uint32_t value) { return value * 1000u; }

// Copies only the fields that are present, so an absent one stays absent in the report. The
// identifier is still the recorder's status id here; TakeEvents swaps it for the user's name when
// the event goes out.
Event_Msg ToReportEvent(const EventMsg& e) {
  Event_Msg out;
  if (e.has_identifier()) out.set_identifier(e.identifier());
  if (e.has_tinyid()) out.set_tinyid(e.tinyid());
  if (e.has_videoStreamType()) out.set_videoStreamType(e.videoStreamType());
  if (e.has_eventId()) out.set_eventId(e.eventId());
  if (e.has_param1()) out.set_param1(e.param1());
  if (e.has_param2()) out.set_param2(e.param2());
  if (e.has_eventJson()) out.set_eventJson(e.eventJson());
  return out;
}

}  // namespace

// The first caller creates the instance, and C++ guarantees that this happens once even with
// several threads. It is never deleted, so code still running at process exit does not find it
// destroyed.
QumoDataReportManager& QumoDataReportManager::GetInstance() {
  static QumoDataReportManager* instance = new QumoDataReportManager();
  return *instance;
}

QumoDataReportManager::QumoDataReportManager() : QumoDataReportManager(Dependencies()) {}

// The deleter is empty because self_ points back at the object that contains it; a deleting one
// would destroy the manager a second time from its own destructor. The pointers in deps are
// borrowed and must outlive the manager.
QumoDataReportManager::QumoDataReportManager(Dependencies deps)
    : deps_(std::move(deps)), self_(this, [](ZoCEventRecorderListener*) {}) {}

QumoDataReportManager::~QumoDataReportManager() {
  // The recorder holds us weakly: once this goes, it skips us.
  self_.reset();
}

// The choice is made on each call rather than at construction, so a manager with null dependencies
// touches the process-wide store only when it needs it.
ZoCStatusStore& QumoDataReportManager::Store() const {
  return deps_.store != nullptr ? *deps_.store : ZoCStatusStore::GetInstance();
}

ZoCKeyPointReportModule& QumoDataReportManager::KeyPoints() const {
  return deps_.key_points != nullptr ? *deps_.key_points : *ZoCKeyPointReportModule::getInstance();
}

ZoCEventRecorder& QumoDataReportManager::Events() const {
  return deps_.events != nullptr ? *deps_.events : ZoCEventRecorder::GetInstance();
}

// Takes the lock because report builders call the source while they hold it; a swap therefore
// waits until a running build has finished.
void QumoDataReportManager::SetAudioStatisticsSource(
    std::function<std::shared_ptr<const StatusBucket>()> source) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  deps_.audio_statistics = std::move(source);
}

// Runs the source under the mutex, which both ways in, BuildAudioStat and ReportAudioKeyPoints,
// already hold. A source must not wait for another thread that needs this manager.
std::shared_ptr<const StatusBucket> QumoDataReportManager::AudioStatistics() const {
  if (!deps_.audio_statistics) return nullptr;
  return deps_.audio_statistics();
}

// Brings the engine's snapshot into the store, so that the Int calls that follow read engine
// figures and published ones alike. With no snapshot the store is left as it was.
void QumoDataReportManager::CopyAudioStatistics(const std::string& id, bool up) {
  auto bucket = AudioStatistics();
  if (!bucket) return;
  if (up) {
    CopyLocalAudioStatusToStore(id.c_str(), bucket.get(), Store());
  } else {
    CopyRemoteAudioStatusToStore(id.c_str(), bucket.get(), Store());
  }
}

// The cast wraps a negative value: -1 comes out as 4294967295.
uint32_t QumoDataReportManager::Int(const std::string& id, int32_t key) const {
  return static_cast<uint32_t>(Store().GetIntValue(id.c_str(), key));
}

uint32_t QumoDataReportManager::VideoInt(const std::string& id, uint32_t key,
                                         uint32_t stream_type) const {
  return Int(id, ZoCStatusStore::MakeKey(key, stream_type));
}

// Drops the fraction, so 29.7 frames per second are reported as 29. The step through int64_t keeps
// a negative value defined, since converting a negative double such as -1.0 straight to an
// unsigned type is undefined in C++.
uint32_t QumoDataReportManager::VideoDouble(const std::string& id, uint32_t key,
                                            uint32_t stream_type) const {
  const double value = Store().GetDoubleValue(id.c_str(), ZoCStatusStore::MakeKey(key, stream_type));
  return static_cast<uint32_t>(static_cast<int64_t>(value));
}

uint32_t QumoDataReportManager::TakeInt(const std::string& id, int32_t key) {
  const uint32_t value = Int(id, key);
  Store().SetDoubleValue(id.c_str(), key, 0.0);
  return value;
}

// The fields change under one lock, and a report holds that lock while it is built, so no report
// mixes old and new values.
void QumoDataReportManager::SetRoomInfo(uint32_t terminal_type, const std::string& device_name,
                                        const std::string& os_version, uint32_t sdk_app_id,
                                        const std::string& sdk_version) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  terminal_type_ = terminal_type;
  device_name_ = device_name;
  os_version_ = os_version;
  sdk_app_id_ = sdk_app_id;
  sdk_version_ = sdk_version;
}

void QumoDataReportManager::start() {
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    ZOC_LOGI("QumoDataReportManager::start");
    // Only the first start drops leftover events; a later one must keep what the running cores
    // have queued.
    if (start_count_ < 1) events_.clear();
    ++start_count_;
  }
  // Called after the lock is released. The recorder calls back into OnEventMsg, which takes this
  // mutex, so holding it here could make two threads wait for each other if the recorder locks as
  // well.
  Events().AddEventListener(kOwnStatusId, self_);
}

// Decides and clears under the lock, but talks to the recorder afterwards, from copies of the keys
// and the count.
void QumoDataReportManager::stop() {
  std::vector<std::string> unregister;
  int32_t count = 0;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    ZOC_LOGI("QumoDataReportManager::stop");
    const int32_t before = start_count_;
    --start_count_;
    // True for the last stop and also for one without a start. The count is put back to 0 rather
    // than left at -1, so the next start still counts as the first.
    if (before < 2) {
      start_count_ = 0;
      // The keys are saved before users_ is cleared, as they are needed to remove the listeners
      // below.
      for (const auto& [key, user] : users_) unregister.push_back(key);
      users_.clear();
      user_counts_.clear();
      events_.clear();
    }
    count = start_count_;
  }
  if (count < 1) {
    Events().RemoveEventListener(kOwnStatusId, self_);
    for (const auto& key : unregister) Events().RemoveEventListener(key, self_);
  }
}

// A user may be added several times. Each call raises the count, and the name given last is the
// one reported. The decimal text of the id is the key shared by the recorder, the store and the
// batches.
void QumoDataReportManager::AddUser(const std::string& user_id, uint64_t tiny_id) {
  const std::string key = std::to_string(tiny_id);
  Events().AddEventListener(key, self_);
  std::lock_guard<ZoCMutex> lock(mutex_);
  users_[key] = user_id;
  user_counts_[tiny_id] += 1;
}

void QumoDataReportManager::RemoveUser(uint64_t tiny_id) {
  const std::string key = std::to_string(tiny_id);
  bool gone = false;
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    // For an id that was never added, operator[] creates a 0 that drops to -1; the branch below
    // erases it again, so no stray entry stays.
    const int32_t count = --user_counts_[tiny_id];
    if (count < 1) {
      user_counts_.erase(tiny_id);
      users_.erase(key);
      gone = true;
    }
  }
  if (gone) Events().RemoveEventListener(key, self_);
}

void QumoDataReportManager::OnEventMsg(EventMsg msg) { OnEvent(ToReportEvent(msg)); }

// Events that arrive before the first start or after the last stop are dropped here, whatever the
// recorder still delivers.
void QumoDataReportManager::OnEvent(const Event_Msg& event) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (start_count_ <= 0) return;
  events_.push_back(event);
  // The check follows the push, so the list rests at 499 entries at most: the 500th push removes
  // the oldest one.
  if (events_.size() >= kMaxEvents) events_.pop_front();
}

// Takes no lock itself and reads the room fields, so the caller must hold the mutex. Both report
// builders do.
void QumoDataReportManager::FillHeader(StatusReport* out, uint32_t room_num,
                                       const std::string& str_room_num,
                                       const std::string& user_id, uint64_t tiny_id) {
  out->set_sdkVersion(sdk_version_);
  out->set_roomNum(room_num);
  out->set_strRoomNum(str_room_num);
  out->set_datetime(zof_get_server_utc_time());
  UserInfo user;
  user.set_identifier(user_id);
  user.set_tinyid(tiny_id);
  out->set_userInfo(user);
  out->set_deviceInfo(BuildDeviceInfo());
}

// Needs the caller's lock, like FillHeader. An address not yet known is left out instead of being
// sent as an empty string. Both come from the own user's entry, in a down-stream report too.
void QumoDataReportManager::FillAddresses(StatusReport* out) {
  const std::string acc = Store().GetStringValue(own_id_.c_str(), kAccIp);
  if (!acc.empty()) out->set_accIP(acc);
  const std::string client = Store().GetStringValue(own_id_.c_str(), kClientIp);
  if (!client.empty()) out->set_clientIP(client);
}

// Holds the mutex from the first field to the last, so users, events and room data cannot change
// halfway. FillHeader has to run before UpdateTaskCost, because it reads the task cost that
// UpdateTaskCost then overwrites.
void QumoDataReportManager::BuildMainReport(StatusReport* out, const Batch& batch,
                                            uint32_t room_num, const std::string& str_room_num,
                                            const std::string& user_id, uint64_t tiny_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  FillHeader(out, room_num, str_room_num, user_id, tiny_id);
  out->set_upStreamInfo(BuildUpStreamInfo(batch));
  // The addresses go in before the events, so that the events are measured
  // against the report as it is sent.
  FillAddresses(out);
  // Events come last because they are measured against what is already in the report; a field
  // added after them could push it over the capacity.
  TakeEvents(out, batch, user_id, tiny_id);
  UpdateTaskCost(batch);
}

// Leaves the event list and the task cost alone, so that only the main report consumes them. It
// does use up the block figures of the users it names and the gateway ping.
void QumoDataReportManager::BuildDownStreamReport(StatusReport* out, const Batch& batch,
                                                  uint32_t room_num,
                                                  const std::string& str_room_num,
                                                  const std::string& user_id, uint64_t tiny_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  FillHeader(out, room_num, str_room_num, user_id, tiny_id);
  for (const auto& info : BuildDownStreamInfos(batch)) out->add_downStreamInfo(info);
  FillAddresses(out);
}

// Reads from the own user's entry. The task cost is the one stored by the previous UpdateTaskCost,
// so it lags one main report behind.
DeviceInfo QumoDataReportManager::BuildDeviceInfo() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  DeviceInfo info;
  info.set_terminalType(terminal_type_);
  info.set_deviceName(device_name_);
  info.set_osVersion(os_version_);
  info.set_netType(Int(own_id_, kNetType));
  info.set_appCpu(Int(own_id_, kAppCpu));
  info.set_systemCpu(Int(own_id_, kSystemCpu));
  const uint32_t memory = Int(own_id_, kAppMemory);
  info.set_appMemory(Times1000(memory));
  // The key point gets the raw figure and the report the scaled one: 300 in the store gives 300
  // here and 300000 there.
  KeyPoints().setLocalQuality(kKpAppMemory, memory, 0);
  info.set_background(Int(own_id_, kBackground));
  info.set_taskCost(Int(own_id_, kTaskCost));
  // A cost of zero leaves the field absent, here and for the capture cost below.
  if (const uint32_t play = Int(own_id_, kPlayCost); play != 0) info.set_playCost(play);
  if (const uint32_t capture = Int(own_id_, kCaptureCost); capture != 0) {
    info.set_captureCost(capture);
  }
  return info;
}

// Finds the largest single cost since the last call and stores it for the next report's device
// info. With 15, 40 and 25 in the store the result is 40. It is a maximum, not a sum.
void QumoDataReportManager::UpdateTaskCost(const Batch& batch) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  uint32_t largest = 0;
  // Each cost is cleared once read, otherwise an old peak would win in the periods that follow.
  auto take = [&](const std::string& id, int32_t key) {
    largest = std::max(largest, Int(id, key));
    Store().SetIntValue(id.c_str(), key, 0);
  };
  take(own_id_, ZoCStatusStore::MakeKey(8001, 2));
  take(own_id_, ZoCStatusStore::MakeKey(8002, 2));
  take(own_id_, 8005);
  for (const auto& [key, bits] : batch) {
    // The own user's costs were taken above, under other keys.
    if (key == own_id_) continue;
    for (uint32_t type : {2u, 7u}) {
      take(key, ZoCStatusStore::MakeKey(8003, type));
      take(key, ZoCStatusStore::MakeKey(8004, type));
    }
  }
  // Written even when it is 0, so a quiet period replaces the previous peak.
  Store().SetIntValue(own_id_.c_str(), kTaskCost, largest);
  KeyPoints().setReportValue(kKpTaskCost, largest);
}

// Selects events by batch key alone; the stream bits play no part, so a user with bits 0 still
// gets events sent.
void QumoDataReportManager::TakeEvents(StatusReport* report, const Batch& batch,
                                       const std::string& user_id, uint64_t tiny_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  for (auto it = events_.begin(); it != events_.end();) {
    // Events without an identifier, or of users the batch leaves out, are stepped over and stay
    // queued. They do not hold back later ones.
    if (!it->has_identifier() || batch.count(it->identifier()) == 0) {
      ++it;
      continue;
    }
    // Works on a copy. If it does not fit, the queued original keeps its status id and can still
    // be matched against the next batch.
    Event_Msg event = *it;
    // The own events are queued under the placeholder id, which means nothing to a reader of the
    // report, so the caller's real name and id replace it.
    if (event.identifier() == own_id_ || event.identifier() == user_id) {
      event.set_identifier(user_id);
      event.set_tinyid(tiny_id);
    } else if (auto user = users_.find(event.identifier()); user != users_.end()) {
      // The key was made from the id by AddUser, so parsing it gives the same number back. An
      // event whose user is not in users_ goes out with the identifier it came with.
      event.set_tinyid(std::strtoull(user->first.c_str(), nullptr, 10));
      event.set_identifier(user->second);
    }
    // A report never goes out cut short: what does not fit waits for the
    // next one, in its order.
    if (!report->add_eventMsg_ifFits(event, kReportCapacity)) break;
    it = events_.erase(it);
  }
}

// Describes only the own user. Other entries of the batch are ignored, and without an own entry
// the result is empty, network figures included.
UpStreamInfo QumoDataReportManager::BuildUpStreamInfo(const Batch& batch) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  UpStreamInfo info;
  auto own = batch.find(own_id_);
  if (own == batch.end()) return info;
  const uint32_t bits = own->second;
  if (bits & kBitAudio) {
    info.set_audioStat(BuildAudioStat(own_id_, true));
    ReportAudioKeyPoints(own_id_, true);
  }
  for (const auto& [type, bit] : kVideoBits) {
    if (!(bits & bit)) continue;
    info.add_videostat(BuildVideoStat(own_id_, type, true));
    QosStat qos;
    // A stream without a QoS decision gets no entry, so this list can be shorter than the video
    // list. Match the two by stream type, not by position.
    if (BuildQosStat(type, &qos)) info.add_qos(qos);
  }
  info.set_networkStat(BuildNetworkStat(own_id_, true));
  return info;
}

// Gives one entry per batch key in the map's text order, so "1001" comes before "9".
std::vector<DownStreamInfo> QumoDataReportManager::BuildDownStreamInfos(const Batch& batch) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  std::vector<DownStreamInfo> infos;
  bool audio = false;
  for (const auto& [key, bits] : batch) {
    infos.push_back(BuildDownStreamInfo(key, batch));
    if (bits & kBitAudio) audio = true;
  }
  // The play cost belongs to the own device, so it is mirrored once per batch rather than once for
  // each user with audio.
  if (audio) KeyPoints().setLocalQuality(kKpPlayCost, Int(own_id_, kPlayCost), 1);
  return infos;
}

// The user info goes in before the batch is searched, so a key that the batch lacks still gives
// its user, only without statistics.
DownStreamInfo QumoDataReportManager::BuildDownStreamInfo(const std::string& key,
                                                          const Batch& batch) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  DownStreamInfo info;
  info.set_userInfo(BuildUserInfo(key));
  auto entry = batch.find(key);
  if (entry == batch.end()) return info;
  const uint32_t bits = entry->second;
  if (bits & kBitAudio) {
    info.set_audioStat(BuildAudioStat(key, false));
    ReportAudioKeyPoints(key, false);
  }
  for (const auto& [type, bit] : kVideoBits) {
    if (bits & bit) info.add_videostat(BuildVideoStat(key, type, false));
  }
  info.set_networkStat(BuildNetworkStat(key, false));
  return info;
}

UserInfo QumoDataReportManager::BuildUserInfo(const std::string& key) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  UserInfo info;
  auto user = users_.find(key);
  if (user == users_.end()) return info;
  info.set_identifier(user->second);
  info.set_tinyid(std::strtoull(key.c_str(), nullptr, 10));
  return info;
}

// The two directions read separate key ranges and fill different fields. The up branch returns
// early, so cache, block and play figures stay absent there.
AudioStat QumoDataReportManager::BuildAudioStat(const std::string& id, bool up) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  CopyAudioStatistics(id, up);
  AudioStat stat;
  if (up) {
    stat.set_bitrate(Times1000(Int(id, 14016)));
    stat.set_totalBitrate(Times1000(Int(id, 14001)));
    stat.set_fecRatio(Int(id, 14006));
    stat.set_fecRecover(Int(id, 14012));
    stat.set_arqRecover(Int(id, 14013));
    stat.set_receivePackets(Int(id, 14009));
    stat.set_originLost(Int(id, 14010));
    stat.set_finalLost(Int(id, 14011));
    stat.set_captureEnergy(Int(id, kCaptureEnergy));
    return stat;
  }
  stat.set_bitrate(Times1000(Int(id, 18002)));
  stat.set_totalBitrate(Times1000(Int(id, 18001)));
  stat.set_fecRatio(Int(id, 18008));
  stat.set_fecRecover(Int(id, 18009));
  stat.set_arqRecover(Int(id, 18012));
  stat.set_receivePackets(Int(id, 18006));
  stat.set_originLost(Int(id, 18007));
  stat.set_finalLost(Int(id, 18013));
  stat.set_cacheMs(Int(id, 2007));
  stat.set_value22(Int(id, 18023));
  // Block figures count per report period.
  stat.set_blockCount(TakeInt(id, 18027));
  stat.set_blockTime(TakeInt(id, 18026));
  stat.set_playEnergy(Int(id, 18043));
  return stat;
}

// Copies the snapshot into the store again, so it also works when called without BuildAudioStat
// before it.
void QumoDataReportManager::ReportAudioKeyPoints(const std::string& id, bool up) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  CopyAudioStatistics(id, up);
  auto bucket = AudioStatistics();
  // Nothing is mirrored unless the engine's own snapshot lists this id; values that merely sit in
  // the store are not enough.
  if (!BucketHasStatusID(id.c_str(), bucket.get())) return;
  if (up) {
    KeyPoints().setLocalQuality(40024, Int(own_id_, 14017), 1);
    KeyPoints().setLocalQuality(40066, Int(own_id_, 14019), 1);
    KeyPoints().setLocalQuality(40025, Int(own_id_, 14018), 1);
    return;
  }
  // The figures go out unscaled: a rate of 24 under 18002 is mirrored as 24, while the audio stat
  // carries 24000.
  for (const auto& [key_point, status_key] : kRemoteAudioKeyPoints) {
    KeyPoints().setRemoteQuality(id, key_point, Int(id, status_key), 1);
  }
}

// Each figure is read under a key that combines its number with the stream type, so the streams of
// one user do not mix.
VideoStat QumoDataReportManager::BuildVideoStat(const std::string& id, uint32_t t, bool up) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  VideoStat stat;
  stat.set_streamType(t);
  if (up) {
    stat.set_codecFps(VideoDouble(id, 4001, t));
    // The small stream is scaled from the big one's capture.
    const uint32_t capture = VideoDouble(id, 1001, t == 3 ? 2 : t);
    stat.set_captureFps(capture);
    KeyPoints().setLocalQuality(kKpCaptureFps, capture, t);
    stat.set_receiveFps(VideoDouble(id, 13014, t));
    // Width and height share one integer, the width in the upper 16 bits: (1280 << 16) | 720
    // splits into 1280 and 720.
    const uint32_t size = VideoInt(id, 4003, t);
    stat.set_width(size >> 16);
    stat.set_height(size & 0xFFFF);
    stat.set_rpsInterval(VideoInt(id, 13007, t));
    stat.set_codecBitrate(Times1000(VideoInt(id, 13002, t)));
    // Uses the value just stored in stat, so this key point is in bit/s.
    KeyPoints().setLocalQuality(kKpCodecBitrate, stat.codecBitrate(), t);
    stat.set_totalBitrate(Times1000(VideoInt(id, 13001, t)));
    stat.set_fecTatio(VideoInt(id, 13004, t));
    stat.set_fecRecover(VideoInt(id, 13012, t));
    stat.set_arqRecover(VideoInt(id, 13013, t));
    stat.set_receivePackets(VideoInt(id, 13009, t));
    stat.set_originLost(VideoInt(id, 13010, t));
    stat.set_finalLost(VideoInt(id, 13011, t));
    stat.set_videoQuality(VideoInt(id, 13016, t));
    stat.set_videoFecBitrate(Times1000(VideoInt(id, 13017, t)));
    stat.set_videoArqBitrate(Times1000(VideoInt(id, 13008, t)));
    return stat;
  }
  stat.set_codecFps(VideoDouble(id, 6002, t));
  stat.set_receiveFps(VideoDouble(id, 17003, t));
  const uint32_t size = VideoInt(id, 5003, t);
  stat.set_width(size >> 16);
  stat.set_height(size & 0xFFFF);
  stat.set_codecBitrate(Times1000(VideoInt(id, 17002, t)));
  stat.set_totalBitrate(Times1000(VideoInt(id, 17001, t)));
  stat.set_fecTatio(VideoInt(id, 17006, t));
  stat.set_fecRecover(VideoInt(id, 17007, t));
  stat.set_arqRecover(VideoInt(id, 17009, t));
  stat.set_receivePackets(VideoInt(id, 17004, t));
  stat.set_originLost(VideoInt(id, 17005, t));
  stat.set_finalLost(VideoInt(id, 17010, t));
  stat.set_videoQuality(VideoInt(id, 17019, t));
  // Read and cleared, like the block time below, so the figure covers the time since the last
  // report on this stream.
  stat.set_blockCnt(TakeInt(id, ZoCStatusStore::MakeKey(17015, t)));
  stat.set_cacheMs(VideoInt(id, 6104, t));
  stat.set_decodeFrame(VideoInt(id, 6106, t));
  stat.set_blockTiime(TakeInt(id, ZoCStatusStore::MakeKey(17016, t)));
  return stat;
}

// Returns false and leaves out untouched when there is no video bitrate for this stream.
bool QumoDataReportManager::BuildQosStat(uint32_t t, QosStat* out) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const uint32_t bitrate = VideoInt(own_id_, kQosVideoBitrate, t);
  if (bitrate == 0) return false;
  out->set_videoBitrate(Times1000(bitrate));
  out->set_videoFecRatio(VideoInt(own_id_, kQosVideoFec, t));
  // The value is multiplied by 1000 and then divided by 1024: 2048 becomes 2048000 and then 2000.
  // It has no stream type, so several entries repeat the same audio figures.
  out->set_audioBitrate(Times1000(Int(own_id_, kQosAudioBitrate)) >> 10);
  out->set_audioFecRatio(Int(own_id_, kQosAudioFec));
  out->set_streamType(t);
  return true;
}

// Mixes two sources: rate and round trip always come from the own user's entry, while loss and
// jitter of a down stream come from the remote user's.
NetworkStat QumoDataReportManager::BuildNetworkStat(const std::string& id, bool up) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  NetworkStat stat;
  stat.set_bitrate(Times1000(Int(own_id_, up ? kSendRate : kRecvRate)));
  stat.set_rtt(Int(own_id_, kRtt));
  if (up) {
    stat.set_lost(Int(own_id_, kUpLoss));
  } else {
    stat.set_lost(Int(id, kDownLoss));
    const uint32_t jitter = Int(id, kJitter);
    stat.set_jitter(jitter);
    KeyPoints().setLocalQuality(kKpJitter, jitter, 0);
  }
  // Whichever report part is built first after a ping carries it. In a batch of several users that
  // is the first one; the others leave the field absent.
  if (const uint32_t ping = Int(own_id_, kPingGateway); ping != 0) {
    stat.set_ping_gateway(ping);
    KeyPoints().setLocalQuality(kKpPingGateway, ping, 0);
  }
  // A gateway ping result is reported once.
  Store().SetIntValue(own_id_.c_str(), kPingGateway, 0);
  return stat;
}

size_t QumoDataReportManager::EventCountForTesting() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return events_.size();
}

int32_t QumoDataReportManager::StartCountForTesting() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return start_count_;
}

bool QumoDataReportManager::KnowsUserForTesting(uint64_t tiny_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return users_.count(std::to_string(tiny_id)) != 0;
}

}  // namespace zomirel
