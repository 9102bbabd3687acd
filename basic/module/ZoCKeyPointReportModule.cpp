/*
 * Collects the times, quality figures and errors of one room stay into a single report body, then
 * packs and posts it over HTTPS. Tag and set calls fill the body and the running averages; the end
 * of a stay completes and encodes the body, clears what was collected and queues the packet.
 * Packets leave one at a time, the next after the answer to the last, and undelivered ones are
 * mirrored in a memory-mapped file from which a later run can load them. Nested calls take the
 * module's mutex again, so it has to be recursive.
 */
#include "basic/module/ZoCKeyPointReportModule.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCSSOPacketCodec.h"
#include "basic/module/report/QualityReportReq.h"
#include "basic/networks/ZoCHttpsSendRecv.h"
#include "basic/utils/ZoCByteStream.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

// The element of `list` that belongs to a remote user, added with that user's
// info when it is not there yet.
template <typename Element, typename Matches, typename MakeUser>
typename std::vector<Element>::iterator FindOrAddUserElement(std::vector<Element>* list,
                                                             const Matches& matches,
                                                             const MakeUser& make_user) {
  // The caller's matcher sees the user info alone and decides what makes two elements the same
  // user.
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const Element& e) { return matches(e.user_info()); });
  if (it != list->end()) return it;
  Element element;
  element.set_user_info(make_user());
  list->push_back(element);
  // Taken after push_back, which may move the elements; iterators and pointers into the list from
  // before the call are void from here on.
  return list->end() - 1;
}

using report::quality_statistics;

// Service configuration keys.
constexpr const char* kConfigKeyHex = "quality_report.key_hex";
// env_ is looked at for each post: 0 takes this URL, any other value the test one. A packet left
// from earlier therefore goes where env_ points at the time of sending.
constexpr const char* kConfigFormalUrl = "quality_report.formal_url";
constexpr const char* kConfigTestUrl = "quality_report.test_url";

// Request packet values the quality-report service expects.
constexpr uint32_t kOuterKind = 2000;
constexpr uint8_t kOuterFlag = 2;
constexpr uint8_t kOuterTag = 30;
constexpr const char* kServiceCommand = "AVQualityReportSvc.C2S";
// The request counter returns to 0 when its next value would reach this limit, so in normal
// counting 0x7ffffffe is the last number used.
constexpr uint32_t kRequestCounterWrap = 0x7fffffff;

// Size of the buffer for a report body and of a second one for its envelope. A message that does
// not fit is logged and dropped, not cut.
constexpr uint32_t kEncodeBufferBytes = 1024;
// Online-log level of the network-test text.
constexpr uint32_t kOnlineLogInfo = 2;
// Checked before a packet is appended: with 31 waiting, the oldest is dropped and the list holds
// 31 again afterwards.
constexpr size_t kMaxPendingBeforeAppend = 30;
// A post that has had no answer for this long counts as lost, and its packet goes back to the
// front of the queue.
constexpr uint64_t kPostGiveUpMs = 70000;
// Both the size asked for when the cache file is opened and the step in which it grows.
constexpr uint64_t kCacheFileStep = 512;
constexpr uint32_t kCacheRecordPrefix = 4;
constexpr size_t kMaxErrorCodes = 10;

// Statistic keys kept under the local tiny id.
constexpr uint32_t kStatAppCpu = 40001200;
constexpr uint32_t kStatSysCpu = 40001300;
// This key and the four after it are local keys times 100: setLocalQuality files 40017 under
// 4001700, and CompleteBody reads it back here as the round-trip time. Changing one side alone
// would lose the figure.
constexpr uint32_t kStatRtt = 4001700;
constexpr uint32_t kStatMemory = 4001800;
constexpr uint32_t kStatUpLoss = 4001900;
constexpr uint32_t kStatJitter = 4005500;
constexpr uint32_t kStatGatewayRtt = 4005600;
constexpr uint32_t kStatTaskCost = 5000400;

// Error codes that mark the hardware coders as failed.
constexpr int32_t kErrorHwEncode = 1103;
constexpr int32_t kErrorHwDecode = 2106;

// Remote user state bits.
constexpr uint32_t kBitBigVideo = 0x01;
constexpr uint32_t kBitSmallVideo = 0x02;
constexpr uint32_t kBitSubVideo = 0x04;
constexpr uint32_t kBitAudio = 0x08;
// The muted bits stand beside the bits for having a stream: 0x08 is audio that can be heard, 0x48
// audio that is there but muted.
constexpr uint32_t kBitBigVideoMuted = 0x10;
constexpr uint32_t kBitSubVideoMuted = 0x20;
constexpr uint32_t kBitAudioMuted = 0x40;

// Stands in render_gap for a picture that never came and must not be read as a length of time.
// collectQualityStatistics both sets it and tests for it.
constexpr uint32_t kNoPicture = 0xFFFFFFFFu;
constexpr uint64_t kRenderGapGiveUpMs = 5001;
// Count and time have to be met together, so neither a quick burst of zero samples nor a single
// late one marks a black screen while the stream runs.
constexpr uint32_t kLiveBlackZeros = 30;
constexpr uint64_t kLiveBlackMs = 30000;
// Compared with greater-than at the end of a stay, so it takes 15 zeros, and more than 15000 ms
// since the last nonzero rate.
constexpr uint32_t kFinalBlackZeros = 14;
constexpr uint64_t kFinalBlackMs = 15000;
// Also compared with greater-than: five zero levels in a row are needed, at least 10000 ms after
// the last nonzero one.
constexpr uint32_t kSilentZeros = 4;
constexpr uint64_t kSilentMs = 10000;
constexpr uint32_t kSilentPlayTimeMs = 10000;

// What the quality state holds, per tiny id and stream type.
enum QualityValue : uint32_t {
  // These numbers become part of the state key. A missing entry reads as 0, so a time of 0 means
  // that it was not taken and a mark of 0 that it is not set.
  kStartTime = 1,
  kNotExpected,
  kLastFpsTime,
  kZeroFpsCount,
  kBlackMark,
  kReceiveTime,
  kCombineTime,
  kDecodeTime,
  kLastPlayLevelTime,
  kZeroPlayLevelCount,
  kSilentMark,
  kLocalVideoMark,
  kLocalAudioMark,
  kLastCaptureLevelTime,
  kZeroCaptureLevelCount,
  kLocalSilentMark,
};

// Marks and levels of the local user are filed under tiny id 0, while the local averages go under
// the real tiny id.
constexpr uint64_t kLocalSide = 0;

// Packs both numbers into one key: value 5 of stream type 2 becomes 5002. Stream types have to
// stay below 1000, or two pairs would share a key.
uint32_t StateKey(uint32_t what, uint32_t stream_type) { return what * 1000 + stream_type; }

// Tiny ids come as decimal text; anything else, or a number past 64 bits,
// is not an id.
bool ParseTinyId(const std::string& text, uint64_t* id) {
  // The digits are checked first because from_chars stops quietly at the first other character. A
  // number such as 18446744073709551616, one past the range, is refused through the error code.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
  return ec == std::errc() && end == text.data() + text.size();
}

// Sequence numbers of report bodies. The process-wide rand() is not ours to
// re-seed: other code draws from it.
uint32_t NextReportSeq() {
  // The generator is seeded once, at the first call, and has a lock of its own. The mask keeps 31
  // bits, so results lie between 0 and 2147483647.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(generator() & 0x7fffffffu);
}

// Milliseconds between two ticks, or 0 when the earlier one was not taken or does not lie before
// `now`. From 1000 to 1250 gives 250. Without the second test, a later `earlier` would wrap to a
// huge number.
uint32_t Delta(uint64_t now, uint64_t earlier) {
  return earlier != 0 && earlier < now ? static_cast<uint32_t>(now - earlier) : 0;
}

// The fields of a quality element that survive ClearTimingFields.
#define ZOC_QUALITY_KEPT_FIELDS(X)                                                            \
  X(video_avg_fps) X(video_width) X(video_height) X(video_avg_bitrate) X(video_block_time)    \
  X(video_play_time) X(audio_quality) X(audio_block_time) X(audio_play_time)                 \
  X(audio_play_db) X(video_quality) X(video_cache_time) X(audio_cache_time)                  \
  X(net_down_loss) X(stream_type) X(video_decoder_type) X(video_block_count)                 \
  X(audio_block_count) X(audio_avg_bitrate) X(video_hw_decode_succeed)                       \
  X(video_black_screen_strict) X(video_black_screen_subjective) X(audio_silent_strict)       \
  X(audio_avg_recv_bitrate) X(audio_is_inbandfec_decode) X(audio_inbandfec_recover_rate)     \
  X(audio_small_block_count) X(audio_medium_block_count) X(audio_big_block_count)            \
  X(audio_small_block_time) X(audio_medium_block_time) X(audio_big_block_time)               \
  X(video_feeling_block_time) X(audio_avg_play_energy)

// The messages offer no way to unset a field, so the element is rebuilt
// without the timing fields (recv_pkg_from_start, combine_frame_from_recv,
// decode_frame_from_combine, render_gap) that a stream nobody could expect a
// picture of must not show.
void ClearTimingFields(quality_statistics* q) {
  // A field survives only when it is listed in ZOC_QUALITY_KEPT_FIELDS. Whoever adds a field to
  // the element has to add it there too, or it is lost here without notice.
  quality_statistics kept;
  if (q->has_user_info()) kept.set_user_info(q->user_info());
#define ZOC_COPY_FIELD(name) \
  if (q->has_##name()) kept.set_##name(q->name());
  ZOC_QUALITY_KEPT_FIELDS(ZOC_COPY_FIELD)
#undef ZOC_COPY_FIELD
  *q = kept;
}

using QualitySetter = void (quality_statistics::*)(const uint32_t&);

// One table row: the report key, the setter for its field, and whether the setter gets the running
// average instead of the newest value. As the setters are member pointers of one type, a single
// call serves all rows.
struct QualityField {
  int32_t key;
  QualitySetter set;
  bool average;
};

#define ZOC_PLAIN(key, name) QualityField{key, &quality_statistics::set_##name, false}
#define ZOC_AVERAGE(key, name) QualityField{key, &quality_statistics::set_##name, true}

// Remote audio keys that store a value or a running average as they come.
const QualityField kAudioFields[] = {
    ZOC_AVERAGE(40007, audio_quality),          ZOC_PLAIN(40008, audio_block_time),
    ZOC_PLAIN(40015, audio_cache_time),         ZOC_AVERAGE(40020, net_down_loss),
    ZOC_AVERAGE(40031, audio_avg_bitrate),      ZOC_PLAIN(40041, audio_block_count),
    ZOC_AVERAGE(40051, audio_avg_recv_bitrate), ZOC_PLAIN(40057, audio_is_inbandfec_decode),
    ZOC_PLAIN(40058, audio_inbandfec_recover_rate), ZOC_PLAIN(40059, audio_small_block_count),
    ZOC_PLAIN(40060, audio_medium_block_count), ZOC_PLAIN(40061, audio_big_block_count),
    ZOC_PLAIN(40062, audio_small_block_time),   ZOC_PLAIN(40063, audio_medium_block_time),
    ZOC_PLAIN(40064, audio_big_block_time),     ZOC_AVERAGE(40067, audio_avg_play_energy),
};

// The same for remote video keys.
const QualityField kVideoFields[] = {
    ZOC_PLAIN(40002, video_width),         ZOC_PLAIN(40003, video_height),
    ZOC_AVERAGE(40004, video_avg_bitrate), ZOC_PLAIN(40011, video_quality),
    ZOC_AVERAGE(40016, video_cache_time),  ZOC_AVERAGE(40020, net_down_loss),
};

#undef ZOC_PLAIN
#undef ZOC_AVERAGE

// Null tells the caller that the key has no row, so it goes on to its own switch.
const QualityField* FindField(const QualityField* begin, const QualityField* end, int32_t key) {
  const QualityField* it =
      std::find_if(begin, end, [key](const QualityField& f) { return f.key == key; });
  return it == end ? nullptr : it;
}

// Keys of a remote stream taken even when the user's state bits say the
// stream is not there.
bool AlwaysTakenRemoteKey(int32_t key) {
  // Keys 40021, 40022 and 40027 to 40029 form one chain of times. If one were dropped while the
  // state bits are not set, the steps after it would have nothing to measure from.
  switch (key) {
    case 40002: case 40003: case 40021: case 40022: case 40026:
    case 40027: case 40028: case 40029: case 40038:
      return true;
    default:
      return false;
  }
}

// Local keys an audience member still reports.
bool AudienceLocalKey(int32_t key) {
  switch (key) {
    case 40017: case 40018: case 40019: case 40033: case 40039:
    case 40055: case 40056: case 40066:
      return true;
    default:
      return false;
  }
}

// Big and small video pass on either of their bits, as one can stand for the other in the report.
// The video mute bits are not looked at, whereas audio with its mute bit set, as in 0x48, does not
// pass.
bool StreamPasses(uint32_t stream_type, uint32_t bits) {
  switch (stream_type) {
    case ZoCKeyPointReportModule::kStreamBigVideo:
    case ZoCKeyPointReportModule::kStreamSmallVideo:
      return (bits & (kBitBigVideo | kBitSmallVideo)) != 0;
    case ZoCKeyPointReportModule::kStreamSubVideo:
      return (bits & kBitSubVideo) != 0;
    case ZoCKeyPointReportModule::kStreamAudio:
      return (bits & kBitAudio) != 0 && (bits & kBitAudioMuted) == 0;
    default:
      return false;
  }
}

// A field that was never set counts as 0. The value is cut to 32 bits, and the sum wraps there.
uint32_t AddTo(bool present, uint32_t current, uint64_t value) {
  return (present ? current : 0) + static_cast<uint32_t>(value);
}

}  // namespace

// Created before main, as callers anywhere may record from the start.
static ZoCKeyPointReportModule* const g_key_point_module = new ZoCKeyPointReportModule();

// The instance is made once and not deleted here, so callers may keep the pointer.
ZoCKeyPointReportModule* ZoCKeyPointReportModule::getInstance() { return g_key_point_module; }

ZoCKeyPointReportModule::ZoCKeyPointReportModule() = default;

ZoCKeyPointReportModule::~ZoCKeyPointReportModule() {
  std::shared_ptr<ZoCHttpsSendRecv> poster;
  {
    // closing_ is set in the same locked step that takes the poster away. Otherwise an answer
    // arriving in between could run sendCacheReport, which would create a new poster.
    std::lock_guard<ZoCMutex> lock(mutex_);
    closing_ = true;
    poster.swap(poster_);
  }
  // Outside the lock: the poster completes what is in flight on its thread,
  // and that answer takes the lock (and is ignored, the module is closing).
  poster.reset();
  std::lock_guard<ZoCMutex> lock(mutex_);
  CloseMmapFile(cache_file_);
}

void ZoCKeyPointReportModule::setServiceConfig(
    std::shared_ptr<const platform::ServiceConfig> config) {
  // The flag keeps the message about a missing URL from being logged at each try; a new
  // configuration gets to log it once more.
  std::lock_guard<ZoCMutex> lock(mutex_);
  config_ = std::move(config);
  reported_missing_url_ = false;
}

void ZoCKeyPointReportModule::setHttpsOptions(platform::HttpsPosterOptions options) {
  // The options are used when the first post creates the poster. Setting them later has no effect,
  // because that poster is kept until the module is destroyed.
  std::lock_guard<ZoCMutex> lock(mutex_);
  https_options_ = std::move(options);
  has_https_options_ = true;
}

// ---------------------------------------------------------------- collection

report::ReqBody& ZoCKeyPointReportModule::Body() {
  // Made on demand, so values may arrive before a room is entered. Whether a stay is being
  // recorded is told by EntryStarted, not by the body being there.
  if (!body_) body_ = std::make_shared<report::ReqBody>();
  return *body_;
}

report::path_enter_room* ZoCKeyPointReportModule::EnterPath(bool create) {
  // With `create` false the path is not added just because someone asked for it; null then means
  // that it was never begun. CompleteBody goes by the path's presence.
  report::ReqBody& body = Body();
  if (!body.has_path_enter_room() && !create) return nullptr;
  return body.mutable_path_enter_room();
}

report::path_exit_room* ZoCKeyPointReportModule::ExitPath(bool create) {
  report::ReqBody& body = Body();
  if (!body.has_path_exit_room() && !create) return nullptr;
  return body.mutable_path_exit_room();
}

// sendEndReport decides by this and EntryEnded: not started keeps the body and sends nothing,
// started without an end discards it, started and ended sends it.
bool ZoCKeyPointReportModule::EntryStarted() {
  return body_ && body_->has_path_enter_room() && body_->path_enter_room().has_start_time();
}

bool ZoCKeyPointReportModule::EntryEnded() {
  return body_ && body_->has_path_enter_room() && body_->path_enter_room().has_end_time();
}

void ZoCKeyPointReportModule::setEnv(int32_t env) { env_ = env; }

void ZoCKeyPointReportModule::setBasicInfo(const ZoSKeyPointBasicInfo& info) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  os_type_ = info.os_type;
  sdk_app_id_ = info.sdk_app_id;
  framework_ = info.framework;
  scene_ = info.scene;
  device_name_ = info.device_name;
  os_version_ = info.os_version;
  sdk_version_ = info.sdk_version;
  package_name_ = info.package_name;
}

void ZoCKeyPointReportModule::setUserInfo(const std::string& identifier, uint64_t tiny_id) {
  // Local averages are filed under the tiny id in force when a sample arrives. CompleteBody looks
  // under the id of that later moment, so the id has to be set before the samples come.
  std::lock_guard<ZoCMutex> lock(mutex_);
  identifier_ = identifier;
  tiny_id_ = tiny_id;
}

void ZoCKeyPointReportModule::setRole(uint32_t role) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // The old role's elements are closed; later values open new ones.
  if (role_ != 0 && role_ != role) collectQualityStatistics(false);
  role_ = role;
}

void ZoCKeyPointReportModule::setRoomId(const std::string& room_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  room_id_ = room_id;
}

void ZoCKeyPointReportModule::setAccAddr(uint32_t ip, uint32_t port) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  acc_ip_ = ip;
  acc_port_ = port;
}

void ZoCKeyPointReportModule::setCpuUsage(uint32_t app_cpu, uint32_t sys_cpu) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  addStatSample(tiny_id_, kStatAppCpu, app_cpu);
  addStatSample(tiny_id_, kStatSysCpu, sys_cpu);
}

void ZoCKeyPointReportModule::setReportValue(int32_t key, uint32_t value) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  report::ReqBody& body = Body();
  report::basic_info* info = body.mutable_basic_info();
  switch (key) {
    case kReportInBackground:
      // The start time is not cleared on the return to the foreground. Key 40022 needs it to tell
      // whether the switch fell between the request for a picture and its arrival.
      in_background_ = value != 0;
      if (value == 1) background_start_ = zof_gettickcount();
      break;
    case kReportClientIp:
      body.set_clientIP(value);
      break;
    case kReportValue50003:
      body.set_report_value_50003(value);
      break;
    case kReportTaskCost:
      info->set_task_cost(addStatSample(tiny_id_, kStatTaskCost, value));
      break;
    default:
      break;
  }
}

void ZoCKeyPointReportModule::setErrorCode(int32_t code) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // The two flags below are raised even when all ten places for codes are taken, since the coder
  // results in the report depend on them.
  if (error_codes_.size() < kMaxErrorCodes) error_codes_.insert(code);
  if (code == kErrorHwEncode) hw_encode_failed_ = true;
  if (code == kErrorHwDecode) hw_decode_failed_ = true;
}

void ZoCKeyPointReportModule::addRemoteUser(const std::string& user_id, uint64_t tiny_id,
                                            uint32_t state_bits, bool track) {
  // A further call for the same user replaces the name and the state bits. Quality values need the
  // user in remote_users_, the first-packet and first-frame points in tracked_users_. Passing
  // `track` as false does not end tracking that an earlier call began.
  std::lock_guard<ZoCMutex> lock(mutex_);
  const std::string key = std::to_string(tiny_id);
  remote_users_[key] = {user_id, state_bits};
  if (track) tracked_users_[key] = user_id;
}

void ZoCKeyPointReportModule::removeRemoteUser(uint64_t tiny_id) {
  // What was already collected about the user stays for the report; later values and points for
  // this id are dropped until it is added again.
  std::lock_guard<ZoCMutex> lock(mutex_);
  const std::string key = std::to_string(tiny_id);
  remote_users_.erase(key);
  tracked_users_.erase(key);
}

// Notes when a step begins. A field is written while it is still unset, so a repeated tag keeps
// the first time. kEnterRoom differs in that it closes the stay before it first.
void ZoCKeyPointReportModule::tagKeyPointStart(int32_t key) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // The previous stay's report goes out (or is discarded) before a new one.
  if (key == kEnterRoom) sendEndReport();
  // sendEndReport may just have dropped the body. If no entry had started it kept the body, so
  // steps tagged ahead of the entry, such as kInitAudio, still count for the new stay.
  Body();
  const uint64_t now = zof_gettickcount();
  switch (key) {
    case kEnterRoom: {
      report::path_enter_room* p = EnterPath(true);
      if (!p->has_start_time()) p->set_start_time(now);
      break;
    }
    case kInitAudio: {
      report::path_enter_room* p = EnterPath(true);
      if (!p->has_init_audio_start()) p->set_init_audio_start(now);
      break;
    }
    case kInitCamera: {
      report::path_enter_room* p = EnterPath(true);
      if (!p->has_init_camera_start()) p->set_init_camera_start(now);
      break;
    }
    case kTokenCmd:
    case kAccIpCmd:
    case kEnterRoomCmd: {
      // Commands count between the start and the end of an entry. Outside that span the tag is
      // dropped, and no entry path is opened for it.
      report::path_enter_room* p = EnterPath(false);
      if (p == nullptr || !EntryStarted() || EntryEnded()) break;
      if (key == kTokenCmd && !p->has_token_cmd_start()) p->set_token_cmd_start(now);
      if (key == kAccIpCmd && !p->has_acc_ip_cmd_start()) p->set_acc_ip_cmd_start(now);
      if (key == kEnterRoomCmd && !p->has_enter_room_cmd_start()) {
        p->set_enter_room_cmd_start(now);
      }
      break;
    }
    case kSendFirstVideo: {
      report::path_enter_room* p = EnterPath(true);
      if (EntryStarted() && !p->has_send_first_video()) p->set_send_first_video(now);
      break;
    }
    case kRecvUserList: {
      report::path_enter_room* p = EnterPath(true);
      if (EntryStarted() && !p->has_recv_userlist()) p->set_recv_userlist(now);
      break;
    }
    case kExitRoom: {
      report::path_exit_room* x = ExitPath(true);
      if (EntryStarted() && !x->has_start_time()) {
        x->set_start_time(now);
        // Length of the stay in milliseconds: entered at 1000 and leaving at 61000 gives 60000. It
        // waits outside the body until CompleteBody writes it to basic_info.
        joining_duration_ = static_cast<uint32_t>(now - body_->path_enter_room().start_time());
      }
      break;
    }
    case kExitRoomCmd: {
      report::path_exit_room* x = ExitPath(true);
      if (EntryStarted() && !x->has_exit_room_cmd_start()) x->set_exit_room_cmd_start(now);
      break;
    }
    case kUninitAudio: {
      report::path_exit_room* x = ExitPath(true);
      if (!x->has_uninit_audio_start()) x->set_uninit_audio_start(now);
      break;
    }
    case kUninitVideo: {
      report::path_exit_room* x = ExitPath(true);
      if (!x->has_uninit_video_start()) x->set_uninit_video_start(now);
      break;
    }
    default:
      break;
  }
}

// The three entry commands need their start to have been tagged, while the audio, camera and
// uninit steps take an end without one. Two ends lead to a report: a failed entry, and the answer
// to the exit command.
void ZoCKeyPointReportModule::tagKeyPointEnd(int32_t key, int32_t err) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  Body();
  const uint64_t now = zof_gettickcount();
  switch (key) {
    case kEnterRoom: {
      // Also makes sure that p is not null below, because an entry with a start time has its path.
      if (!EntryStarted() || EntryEnded()) break;
      report::path_enter_room* p = EnterPath(false);
      p->set_end_time(now);
      p->set_end_ret(err);
      if (err == 0) break;  // a good entry is reported when the stay ends
      // The step that failed tells more than the overall code.
      if (p->has_acc_ip_cmd_ret() && p->acc_ip_cmd_ret() != 0) {
        // Asked first, so it wins: with `err` 5, an address result of -3 and a room result of 7,
        // the report carries -3.
        p->set_end_ret(p->acc_ip_cmd_ret());
      } else if (p->has_enter_room_cmd_ret() && p->enter_room_cmd_ret() != 0) {
        p->set_end_ret(p->enter_room_cmd_ret());
      }
      // p leads into the body that sendEndReport gives up, so nothing after this call may use it.
      sendEndReport();
      break;
    }
    case kInitAudio: {
      report::path_enter_room* p = EnterPath(true);
      if (p->has_init_audio_end()) break;
      p->set_init_audio_end(now);
      p->set_audio_ret(err);
      break;
    }
    case kInitCamera: {
      report::path_enter_room* p = EnterPath(true);
      if (p->has_init_camera_end()) break;
      p->set_init_camera_end(now);
      p->set_camera_ret(err);
      break;
    }
    case kTokenCmd:
    case kAccIpCmd:
    case kEnterRoomCmd: {
      report::path_enter_room* p = EnterPath(false);
      if (p == nullptr || !EntryStarted() || EntryEnded()) break;
      if (key == kTokenCmd && p->has_token_cmd_start()) {
        p->set_token_cmd_end(now);
        p->set_token_cmd_ret(err);
      } else if (key == kAccIpCmd && p->has_acc_ip_cmd_start()) {
        p->set_acc_ip_cmd_end(now);
        p->set_acc_ip_cmd_ret(err);
      } else if (key == kEnterRoomCmd && p->has_enter_room_cmd_start()) {
        p->set_enter_room_cmd_end(now);
        p->set_enter_room_cmd_ret(err);
      }
      break;
    }
    case kExitRoomCmd: {
      report::path_exit_room* x = ExitPath(true);
      // A second answer, or an exit without a started entry, changes no times and sends nothing.
      if (x->has_exit_room_cmd_end() || !EntryStarted()) break;
      x->set_exit_room_cmd_end(now);
      x->set_exit_room_cmd_ret(err);
      x->set_end_time(now);
      // end_ret says just whether it failed; the command's own code is in exit_room_cmd_ret. Both
      // have to be written before the next call encodes the body.
      x->set_end_ret(err != 0 ? 1 : 0);
      sendEndReport();
      break;
    }
    case kUninitAudio: {
      report::path_exit_room* x = ExitPath(true);
      if (x->has_uninit_audio_end()) break;
      x->set_uninit_audio_end(now);
      x->set_uninit_audio_ret(err);
      break;
    }
    case kUninitVideo: {
      report::path_exit_room* x = ExitPath(true);
      if (x->has_uninit_video_end()) break;
      x->set_uninit_video_end(now);
      x->set_uninit_video_ret(err);
      break;
    }
    default:
      break;
  }
}

void ZoCKeyPointReportModule::tagKeyPointVideo(const std::string& tiny_id_text, uint32_t key) {
  TagRemotePoint(tiny_id_text, key, true);
}

void ZoCKeyPointReportModule::tagKeyPointAudio(const std::string& tiny_id_text, uint32_t key) {
  TagRemotePoint(tiny_id_text, key, false);
}

void ZoCKeyPointReportModule::TagRemotePoint(const std::string& tiny_id_text, uint32_t key,
                                             bool video) {
  uint64_t tiny_id = 0;
  if (!ParseTinyId(tiny_id_text, &tiny_id)) return;
  std::lock_guard<ZoCMutex> lock(mutex_);
  // The lookup goes by the text as it came, while addRemoteUser makes its keys with
  // std::to_string. "007" parses as 7 but does not match the key "7", and so is dropped.
  if (tracked_users_.find(tiny_id_text) == tracked_users_.end()) return;

  report::ReqBody& body = Body();
  const auto remote = remote_users_.find(tiny_id_text);
  auto make_user = [&] {
    report::UserInfo user;
    user.set_tinyid(tiny_id);
    user.set_role(role_);
    if (remote != remote_users_.end()) user.set_identifier(remote->second.first);
    return user;
  };
  auto matches = [&](const report::UserInfo& user) {
    // The role is part of the match: a user received under two local roles gets an element for
    // each.
    return user.tinyid() == tiny_id && user.role() == role_;
  };
  const uint64_t now = zof_gettickcount();

  if (video) {
    auto it = FindOrAddUserElement(body.mutable_path_recv_video(), matches, make_user);
    // A second first packet before the first picture makes the measurement
    // void (0), and the later points are then never set.
    const bool valid = it->has_recv_first_udt() && it->recv_first_udt() != 0;
    switch (key) {
      case kVideoRecvFirstPacket:
        if (!it->has_recv_first_udt()) {
          it->set_recv_first_udt(now);
        } else if (!it->has_render_first_frame()) {
          // Packets tagged at 100 and 130 with no picture in between set the time to 0, and a
          // frame combined at 150 is then not noted. Once a picture was rendered, another packet
          // tag changes nothing.
          it->set_recv_first_udt(0);
        }
        break;
      case kVideoCombineFirstFrame:
        if (!it->has_combine_first_frame() && valid) it->set_combine_first_frame(now);
        break;
      case kVideoDecodeFirstFrame:
        if (!it->has_decode_first_frame() && valid) it->set_decode_first_frame(now);
        break;
      case kVideoRenderFirstFrame:
        if (!it->has_render_first_frame() && valid) it->set_render_first_frame(now);
        break;
      default:
        break;
    }
    return;
  }

  auto it = FindOrAddUserElement(body.mutable_path_recv_audio(), matches, make_user);
  // The same rule as for video, with the first played frame in the place of the first picture.
  const bool valid = it->has_recv_first_udt() && it->recv_first_udt() != 0;
  switch (key) {
    case kAudioRecvFirstPacket:
      if (!it->has_recv_first_udt()) {
        it->set_recv_first_udt(now);
      } else if (!it->has_play_first_frame_time()) {
        it->set_recv_first_udt(0);
      }
      break;
    case kAudioPlayFirstFrame:
      if (!it->has_play_first_frame_time() && valid) it->set_play_first_frame_time(now);
      break;
    default:
      break;
  }
}

void ZoCKeyPointReportModule::tagKeyPointPublishCDN(uint32_t seq, int32_t key, uint32_t phase,
                                                    uint64_t time, uint32_t result) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  std::vector<report::path_publish_cdn>* list =
      Body().mutable_path_publish_cdn()->mutable_path_publish_cdn_info();
  auto it = std::find_if(list->begin(), list->end(), [seq](const report::path_publish_cdn& e) {
    return e.has_uint32_seq() && e.uint32_seq() == seq;
  });
  if (it == list->end()) {
    report::path_publish_cdn element;
    element.set_uint32_seq(seq);
    list->push_back(element);
    it = list->end() - 1;
  }
  // Comes after the lookup, so a key of another kind still leaves an element that holds the seq
  // alone.
  if (key != kPublishCdnStart && key != kPublishCdnStop) return;
  // Phase 1 is the beginning of the operation, any other value its end with the result. Both write
  // the operation type, so it is known even when one of the two never arrives.
  if (phase == 1) {
    it->set_uint64_start_time(time);
  } else {
    it->set_uint64_end_time(time);
    it->set_int32_end_ret(static_cast<int32_t>(result));
  }
  it->set_uint32_optype(key == kPublishCdnStart ? 1 : 2);
}

// Adds a sample and returns the average so far, cut to a whole number: 10, 20 and 25 return 10, 15
// and 18. Sum and count last until ResetAfterReport clears them.
uint32_t ZoCKeyPointReportModule::addStatSample(uint64_t tiny_id, uint32_t key, uint32_t value) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  auto& entry = statistics_[tiny_id][key];
  entry.first += value;
  entry.second += 1;
  return static_cast<uint32_t>(entry.first / entry.second);
}

uint32_t ZoCKeyPointReportModule::getStatAverage(uint64_t tiny_id, uint32_t key) {
  // The answer 0 also stands for no samples at all, which CompleteBody uses to leave such figures
  // out.
  std::lock_guard<ZoCMutex> lock(mutex_);
  const auto user = statistics_.find(tiny_id);
  if (user == statistics_.end()) return 0;
  const auto entry = user->second.find(key);
  if (entry == user->second.end() || entry->second.second == 0) return 0;
  return static_cast<uint32_t>(entry->second.first / entry->second.second);
}

// ---------------------------------------------------------- quality statistics

uint64_t ZoCKeyPointReportModule::QState(uint64_t tiny_id, uint32_t what,
                                         uint32_t stream_type) const {
  // Looks up with find, as the index operator would add an entry for the user and HasQState would
  // then answer true for someone never observed.
  const auto user = quality_state_.find(tiny_id);
  if (user == quality_state_.end()) return 0;
  const auto value = user->second.find(StateKey(what, stream_type));
  return value == user->second.end() ? 0 : value->second;
}

void ZoCKeyPointReportModule::SetQState(uint64_t tiny_id, uint32_t what, uint32_t stream_type,
                                        uint64_t value) {
  quality_state_[tiny_id][StateKey(what, stream_type)] = value;
}

bool ZoCKeyPointReportModule::HasQState(uint64_t tiny_id) const {
  return quality_state_.find(tiny_id) != quality_state_.end();
}

// Tiny id, role and stream type together make an element. The pointer leads into a vector, so it
// is void once an element is added or erased.
report::quality_statistics* ZoCKeyPointReportModule::FindQuality(uint64_t tiny_id, uint32_t role,
                                                                 uint32_t stream_type) {
  if (!body_) return nullptr;
  for (quality_statistics& q : *body_->mutable_quality_statistics()) {
    if (q.user_info().tinyid() == tiny_id && q.user_info().role() == role &&
        q.has_stream_type() && q.stream_type() == stream_type) {
      return &q;
    }
  }
  return nullptr;
}

void ZoCKeyPointReportModule::setRemoteQuality(const std::string& tiny_id_text, int32_t key,
                                               uint64_t value, uint32_t stream_type) {
  uint64_t tiny_id = 0;
  if (!ParseTinyId(tiny_id_text, &tiny_id)) return;
  std::lock_guard<ZoCMutex> lock(mutex_);
  const auto remote = remote_users_.find(tiny_id_text);
  // A value has to pass three checks before an element is made for it: the id parses, the user is
  // known, and the stream is there by its state bits or the key is taken regardless.
  if (remote == remote_users_.end()) return;
  const uint32_t bits = remote->second.second;
  if (!StreamPasses(stream_type, bits) && !AlwaysTakenRemoteKey(key)) return;

  quality_statistics* q = FindQuality(tiny_id, role_, stream_type);
  if (q == nullptr) {
    quality_statistics element;
    report::UserInfo user;
    user.set_tinyid(tiny_id);
    user.set_role(role_);
    user.set_identifier(remote->second.first);
    element.set_user_info(user);
    element.set_stream_type(stream_type);
    Body().add_quality_statistics(element);
    // Fetched after the append, which may have moved the whole list.
    q = &Body().mutable_quality_statistics()->back();
  }
  if (stream_type == kStreamAudio) {
    ApplyRemoteAudio(q, tiny_id, key, value);
  } else {
    ApplyRemoteVideo(q, tiny_id, key, value, stream_type, bits);
  }
}

void ZoCKeyPointReportModule::ApplyRemoteAudio(quality_statistics* q, uint64_t tiny_id,
                                               int32_t key, uint64_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  // With the role in the key, averages start anew when the local role changes: key 40007 under
  // role 20 is filed as 4000720.
  const uint32_t stat_key = static_cast<uint32_t>(key) * 100 + role_;
  if (const QualityField* f = FindField(std::begin(kAudioFields), std::end(kAudioFields), key)) {
    (q->*(f->set))(f->average ? addStatSample(tiny_id, stat_key, v) : v);
    return;
  }
  const uint64_t now = zof_gettickcount();
  switch (key) {
    case 40009:
      q->set_audio_play_time(v);
      // A stream that plays and never stalls then reports a block time of 0 instead of none.
      if (!q->has_audio_block_time()) q->set_audio_block_time(0);
      break;
    case 40010:
      q->set_audio_play_db(addStatSample(tiny_id, stat_key, v));
      // Counts zero levels in a row. A nonzero level sets the count back and notes the time;
      // collectQualityStatistics needs both to call the stream silent.
      if (v == 0) {
        SetQState(tiny_id, kZeroPlayLevelCount, kStreamAudio,
                  QState(tiny_id, kZeroPlayLevelCount, kStreamAudio) + 1);
      } else {
        SetQState(tiny_id, kLastPlayLevelTime, kStreamAudio, now);
        SetQState(tiny_id, kZeroPlayLevelCount, kStreamAudio, 0);
      }
      break;
    default:
      break;
  }
}

void ZoCKeyPointReportModule::ApplyRemoteVideo(quality_statistics* q, uint64_t tiny_id,
                                               int32_t key, uint64_t value, uint32_t type,
                                               uint32_t bits) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint32_t stat_key = static_cast<uint32_t>(key) * 100 + role_;
  if (const QualityField* f = FindField(std::begin(kVideoFields), std::end(kVideoFields), key)) {
    (q->*(f->set))(f->average ? addStatSample(tiny_id, stat_key, v) : v);
    return;
  }
  const uint64_t now = zof_gettickcount();
  switch (key) {
    case 40001:
      // In the background a rate does not enter the average and a zero is not counted, so time
      // spent there does not look like a black screen. A nonzero rate still ends a run of zeros.
      if (!in_background_) q->set_video_avg_fps(addStatSample(tiny_id, stat_key, v));
      if (v != 0) {
        SetQState(tiny_id, kLastFpsTime, type, now);
        SetQState(tiny_id, kZeroFpsCount, type, 0);
      } else if (!in_background_) {
        const uint64_t zeros = QState(tiny_id, kZeroFpsCount, type) + 1;
        SetQState(tiny_id, kZeroFpsCount, type, zeros);
        // With 30 zeros and the last nonzero rate at 100000, the mark is set at 130001 but not yet
        // at 130000. It stays until the state is cleared after the report, even if pictures come
        // back.
        if (zeros >= kLiveBlackZeros && now - QState(tiny_id, kLastFpsTime, type) > kLiveBlackMs) {
          SetQState(tiny_id, kBlackMark, type, 1);
        }
      }
      break;
    case 40005:
      q->set_video_block_time(AddTo(q->has_video_block_time(), q->video_block_time(), v));
      // A block time of 0 adds nothing and is not counted as a stall.
      if (v != 0) q->set_video_block_count(AddTo(q->has_video_block_count(), q->video_block_count(), 1));
      break;
    case 40006:
      q->set_video_play_time(AddTo(q->has_video_play_time(), q->video_play_time(), v));
      if (!q->has_video_block_time()) q->set_video_block_time(0);
      break;
    case 40021: {
      if (q->has_render_gap()) break;
      // The moment the picture was asked for, from which the render gap is measured. Once there is
      // a gap, further requests are ignored.
      SetQState(tiny_id, kStartTime, type, now);
      if (type == kStreamBigVideo || type == kStreamSmallVideo) {
        // A request for the small stream starts the big one's clock too, so that values arriving
        // for the big stream find a start time.
        SetQState(tiny_id, kStartTime, kStreamBigVideo, now);
        if (in_background_) break;
        // A big stream that is there and not muted leaves the mark alone: bits 0x01 stop here,
        // while 0x11 goes on to set it.
        if ((bits & kBitBigVideo) != 0 && (bits & kBitBigVideoMuted) == 0) break;
        // The sender has no big video to give: no picture is expected.
        SetQState(tiny_id, kNotExpected, kStreamBigVideo, 1);
        SetQState(tiny_id, kNotExpected, kStreamSmallVideo, 1);
      } else if (type == kStreamSubVideo) {
        if (in_background_) break;
        if ((bits & kBitSubVideo) != 0 && (bits & kBitSubVideoMuted) == 0) break;
        SetQState(tiny_id, kNotExpected, kStreamSubVideo, 1);
      }
      break;
    }
    case 40022: {
      if (q->has_render_gap()) break;
      const uint64_t start = QState(tiny_id, kStartTime, type);
      const uint64_t not_expected = QState(tiny_id, kNotExpected, type);
      // Time spent in the background says nothing about the stream.
      const bool background_ok = background_start_ <= start || background_start_ >= now;
      // Asked for at 1000 and shown at 1800 gives a gap of 800. With a switch to the background at
      // 1200, the stream is marked as not expected instead, and collectQualityStatistics later
      // takes its timing fields out.
      if (start != 0 && not_expected == 0 && background_ok) {
        q->set_render_gap(static_cast<uint32_t>(now - start));
      } else {
        SetQState(tiny_id, kNotExpected, type, 1);
      }
      // Steps not tagged before the picture came are closed with 0. As they now count as set, a
      // late 40027, 40028 or 40029 can no longer fill them.
      if (!q->has_recv_pkg_from_start()) q->set_recv_pkg_from_start(0);
      if (!q->has_combine_frame_from_recv()) q->set_combine_frame_from_recv(0);
      if (!q->has_decode_frame_from_combine()) q->set_decode_frame_from_combine(0);
      q->set_video_block_count(0);
      break;
    }
    case 40026:
      // Decoder types are gathered as bits: 1 and later 2 give 3, which shows that both were in
      // use.
      q->set_video_decoder_type((q->has_video_decoder_type() ? q->video_decoder_type() : 0) | v);
      if (v == 1) q->set_video_hw_decode_succeed(1);
      break;
    case 40027:
      if (q->has_recv_pkg_from_start()) break;
      // First link of a chain in which each step is measured from the one before: asked at 1000,
      // received at 1200, combined at 1250 and decoded at 1290 give 200, 50 and 40. The first tag
      // of a step counts, and a missing predecessor gives 0.
      q->set_recv_pkg_from_start(Delta(now, QState(tiny_id, kStartTime, type)));
      SetQState(tiny_id, kReceiveTime, type, now);
      break;
    case 40028:
      if (q->has_combine_frame_from_recv()) break;
      q->set_combine_frame_from_recv(Delta(now, QState(tiny_id, kReceiveTime, type)));
      SetQState(tiny_id, kCombineTime, type, now);
      break;
    case 40029: {
      if (q->has_decode_frame_from_combine()) break;
      // A nonzero value is itself the time of decoding and has to come from the same tick clock as
      // the stored times; 0 means now.
      const uint64_t t = value != 0 ? value : now;
      q->set_decode_frame_from_combine(Delta(t, QState(tiny_id, kCombineTime, type)));
      SetQState(tiny_id, kDecodeTime, type, t);
      break;
    }
    case 40038:
      // The big stream replaces the small one.
      if (type == kStreamBigVideo && body_) {
        std::vector<quality_statistics>* list = body_->mutable_quality_statistics();
        const uint32_t role = role_;
        // q leads into this list, and the erase may shift the elements behind it, so q must not be
        // used after this point.
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [&](const quality_statistics& e) {
                                     return e.user_info().tinyid() == tiny_id &&
                                            e.user_info().role() == role && e.has_stream_type() &&
                                            e.stream_type() == kStreamSmallVideo;
                                   }),
                    list->end());
      }
      break;
    case 40065:
      q->set_video_feeling_block_time(
          AddTo(q->has_video_feeling_block_time(), q->video_feeling_block_time(), v));
      break;
    default:
      break;
  }
}

void ZoCKeyPointReportModule::setLocalQuality(int32_t key, uint32_t value, uint32_t stream_type) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (role_ == kRoleAudience && !AudienceLocalKey(key)) return;
  report::ReqBody& body = Body();
  report::local_statistics* local = body.mutable_local_statistics();
  report::basic_info* info = body.mutable_basic_info();
  const uint64_t now = zof_gettickcount();
  const uint32_t stat_key = static_cast<uint32_t>(key) * 100;
  // Samples go under the local tiny id. Figures kept per stream add the stream type to the key, so
  // that big and sub video do not share one average.
  auto average = [&](uint32_t k) { return addStatSample(tiny_id_, k, value); };
  // The marks are set by keys 40050 and 40046 with a nonzero value. Until then capture figures of
  // that stream are dropped, so those keys have to come first.
  const bool audio_mark = QState(kLocalSide, kLocalAudioMark, stream_type) != 0;
  const bool video_mark = QState(kLocalSide, kLocalVideoMark, stream_type) != 0;
  const bool big = stream_type == kStreamBigVideo;
  const bool sub = stream_type == kStreamSubVideo;

  switch (key) {
    case 40023:
      local->set_echo_time((local->has_echo_time() ? local->echo_time() : 0) + value);
      break;
    case 40024:
      if (!audio_mark) break;
      local->set_audio_capture_db(average(stat_key));
      if (value != 0) {
        SetQState(kLocalSide, kLastCaptureLevelTime, stream_type, now);
        SetQState(kLocalSide, kZeroCaptureLevelCount, stream_type, 0);
      } else {
        // Zeros in a row are counted as for remote audio, but filed under the local side.
        SetQState(kLocalSide, kZeroCaptureLevelCount, stream_type,
                  QState(kLocalSide, kZeroCaptureLevelCount, stream_type) + 1);
      }
      break;
    case 40025:
      if (value != 0 && audio_mark) info->set_audio_capture_cost(average(stat_key));
      break;
    case 40032:
      if (value != 0) info->set_audio_play_cost(average(stat_key));
      break;
    case 40033:
      local->set_volume_type(value);
      break;
    case 40034:
      if (!video_mark) break;
      if (big) local->set_big_avg_capture_fps(average(stat_key + stream_type));
      if (sub) local->set_sub_avg_capture_fps(average(stat_key + stream_type));
      break;
    case 40035:
      if (!video_mark) break;
      if (big) local->set_big_avg_bitrate(average(stat_key + stream_type));
      if (sub) local->set_sub_avg_bitrate(average(stat_key + stream_type));
      break;
    case 40036:
      if (big) {
        // The encoder types are joined as bits, as with the remote decoder types.
        local->set_big_encoder_type((local->has_big_encoder_type() ? local->big_encoder_type() : 0) |
                                    value);
      }
      if (sub) {
        local->set_sub_encoder_type((local->has_sub_encoder_type() ? local->sub_encoder_type() : 0) |
                                    value);
      }
      if (value == 1) local->set_video_hw_encode_succeed(1);
      break;
    case 40037:
      if (big) local->set_big_encoder_res(value);
      if (sub) local->set_sub_encoder_res(value);
      break;
    case 40039:
      info->set_network_type(value);
      break;
    case 40046:
      SetQState(kLocalSide, kLocalVideoMark, stream_type, value);
      break;
    case 40050:
      SetQState(kLocalSide, kLocalAudioMark, stream_type, value);
      break;
    case 40066:
      if (audio_mark) local->set_audio_avg_capture_energy(average(stat_key));
      break;
    default:
      // Figures that feed basic_info when the report is completed (40017
      // rtt, 40018 memory, 40019 up loss, 40055 jitter, 40056 gateway rtt).
      average(stat_key);
      break;
  }
}

void ZoCKeyPointReportModule::collectQualityStatistics(bool final) {
  // Judges the collected elements in place. With `final` false, at a change of role, the start
  // times are cleared so that requests of the old role do not run on. With `final` true the zero
  // counts are also turned into silence and black-screen marks.
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (!body_) return;
  const uint64_t now = zof_gettickcount();
  std::vector<quality_statistics>* list = body_->mutable_quality_statistics();

  // The loop head does not step forward: after an erase the next element has moved to index i and
  // is looked at there. For the same reason q is fetched anew in each round.
  for (size_t i = 0; i < list->size();) {
    quality_statistics* q = &(*list)[i];
    const uint64_t tiny_id = q->user_info().tinyid();
    const uint32_t type = q->stream_type();

    if (type == kStreamAudio) {
      if (final && HasQState(tiny_id) &&
          QState(tiny_id, kZeroPlayLevelCount, type) > kSilentZeros &&
          now >= QState(tiny_id, kLastPlayLevelTime, type) + kSilentMs) {
        SetQState(tiny_id, kSilentMark, type, 1);
      }
      // Silent either by the mark or by the figures alone, that is, an average level of 0 over at
      // least 10000 ms of play time. If neither holds, the field is written as 0.
      uint32_t silent = 0;
      if (QState(tiny_id, kSilentMark, type) != 0) {
        silent = 1;
      } else if (q->has_audio_play_db() && q->audio_play_db() == 0 && q->has_audio_play_time() &&
                 q->audio_play_time() >= kSilentPlayTimeMs) {
        silent = 1;
      }
      q->set_audio_silent_strict(silent);
      ++i;
      continue;
    }
    if (type != kStreamBigVideo && type != kStreamSmallVideo && type != kStreamSubVideo) {
      ++i;
      continue;
    }

    if (HasQState(tiny_id)) {
      const uint64_t start = QState(tiny_id, kStartTime, type);
      const uint64_t not_expected = QState(tiny_id, kNotExpected, type);
      if (!final) SetQState(tiny_id, kStartTime, type, 0);

      // A missing picture is held against the stream only if one was expected and data did arrive.
      // Asked for at 10000 and without a gap, the stream is given up at 15001, while at 15000 it
      // is still left open.
      if (not_expected == 0 && q->has_video_avg_bitrate() && q->video_avg_bitrate() != 0) {
        if (start != 0 && now - start >= kRenderGapGiveUpMs && !q->has_render_gap()) {
          q->set_render_gap(kNoPicture);
        } else if (start == 0) {
          // Data but never requested in this role: nothing to judge.
          list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
      } else {
        ClearTimingFields(q);
      }

      if (final && QState(tiny_id, kZeroFpsCount, type) > kFinalBlackZeros &&
          now - QState(tiny_id, kLastFpsTime, type) > kFinalBlackMs) {
        SetQState(tiny_id, kBlackMark, type, 1);
      }
      const bool no_picture = q->has_render_gap() && q->render_gap() == kNoPicture;
      // The || binds tighter than the ?:, so either the mark or a picture that never came gives 1.
      const uint32_t strict = QState(tiny_id, kBlackMark, type) != 0 || no_picture ? 1 : 0;
      q->set_video_black_screen_strict(strict);
      // The subjective value also counts a picture that is still awaited. Asked for at 10000 and
      // judged at 12000 without a gap, a stream with no black mark gets strict 0 and subjective 1.
      if (start != 0) {
        q->set_video_black_screen_subjective(!q->has_render_gap() || strict == 1 ? 1 : 0);
      }
    }

    // Overrides a success noted by key 40026: a decoder failure at any time in the stay sets the
    // result to 0.
    if (hw_decode_failed_) q->set_video_hw_decode_succeed(0);

    if (q->has_render_gap() && q->render_gap() == kNoPicture && type == kStreamBigVideo) {
      const uint32_t role = q->user_info().role();
      const bool has_small = std::any_of(list->begin(), list->end(), [&](const quality_statistics& e) {
        return e.user_info().tinyid() == tiny_id && e.user_info().role() == role &&
               e.has_stream_type() && e.stream_type() == kStreamSmallVideo;
      });
      // The small stream stands for this user; the big one never showed.
      if (has_small) {
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }

  if (body_->has_local_statistics() && body_->local_statistics().has_audio_capture_db()) {
    // The same measure as for remote audio: five zeros in a row, and 10000 ms since the last
    // nonzero level. If there was no such level, that time reads as 0.
    const bool silent = QState(kLocalSide, kZeroCaptureLevelCount, kStreamAudio) > kSilentZeros &&
                        now >= QState(kLocalSide, kLastCaptureLevelTime, kStreamAudio) + kSilentMs;
    if (silent) SetQState(kLocalSide, kLocalSilentMark, kStreamAudio, 1);
    body_->mutable_local_statistics()->set_audio_silent_strict(silent ? 1 : 0);
  }
}

// ----------------------------------------------------------------- sending

std::string ZoCKeyPointReportModule::ConfigString(const char* key) {
  // Without an injected configuration the current file is asked each time,
  // so an edited file is seen on the next report.
  std::shared_ptr<const platform::ServiceConfig> config =
      config_ ? config_ : platform::ServiceConfig::Current();
  // No configuration at all gives an empty text, on which sendCacheReport leaves its packets
  // pending.
  return config ? config->GetString(key) : std::string();
}

void ZoCKeyPointReportModule::CompleteBody(report::ReqBody& body) {
  // `body` has to be the very object body_ holds, because collectQualityStatistics below works on
  // body_ and not on the argument.
  body.set_sdk_appid(sdk_app_id_);
  if (!body.has_user_info()) {
    report::UserInfo user;
    user.set_role(role_);
    user.set_tinyid(tiny_id_);
    user.set_identifier(identifier_);
    body.set_user_info(user);
  }
  body.mutable_user_info()->set_identifier(identifier_);
  body.mutable_user_info()->set_tinyid(tiny_id_);

  body.set_room_id(room_id_);
  report::basic_info* info = body.mutable_basic_info();
  info->set_os_type(static_cast<int32_t>(os_type_));
  info->set_os_version(os_version_);
  info->set_device_name(device_name_);
  info->set_sdk_version(sdk_version_);
  info->set_package_name(package_name_);
  info->set_framework(framework_);
  info->set_scene(scene_);
  info->set_joining_duration(joining_duration_);
  // Averages that are left out when they are 0. Up loss is kept out of the table and written in
  // any case, so a stay without losses still shows the figure.
  const struct {
    uint32_t key;
    void (report::basic_info::*set)(const uint32_t&);
  } averages[] = {
      {kStatAppCpu, &report::basic_info::set_app_cpu},
      {kStatSysCpu, &report::basic_info::set_sys_cpu},
      {kStatRtt, &report::basic_info::set_rtt},
      {kStatMemory, &report::basic_info::set_memory},
      {kStatJitter, &report::basic_info::set_jitter},
      {kStatGatewayRtt, &report::basic_info::set_gateway_rtt},
  };
  for (const auto& a : averages) {
    const uint32_t average = getStatAverage(tiny_id_, a.key);
    if (average != 0) (info->*(a.set))(average);
  }
  info->set_up_loss(getStatAverage(tiny_id_, kStatUpLoss));

  if (hw_encode_failed_ && body.has_local_statistics()) {
    body.mutable_local_statistics()->set_video_hw_encode_succeed(0);
  }
  // Has to run while the averages and the quality state are still there, that is, before
  // ResetAfterReport, and before the body is encoded.
  collectQualityStatistics(true);

  if (body.has_path_enter_room()) {
    // The received streams get the time of entering, so their points can be set against it.
    const uint64_t entered = body.path_enter_room().start_time();
    for (report::path_recv_video& v : *body.mutable_path_recv_video()) v.set_start_enter_time(entered);
    for (report::path_recv_audio& a : *body.mutable_path_recv_audio()) a.set_start_enter_room(entered);
  }
  for (int32_t code : error_codes_) body.add_error_code(code);
  body.set_accIP(acc_ip_);
  body.set_accPort(acc_port_);
  body.set_timestamp(zof_getutctick());
  body.set_seq(NextReportSeq());
}

void ZoCKeyPointReportModule::ResetAfterReport() {
  // The application id, tiny id and role go as well, so callers have to set them again for the
  // next stay. The identifier, room id, device texts, configuration and queued packets are kept.
  statistics_.clear();
  quality_state_.clear();
  body_.reset();
  background_start_ = 0;
  in_background_ = false;
  error_codes_.clear();
  sdk_app_id_ = 0;
  role_ = 0;
  acc_ip_ = 0;
  acc_port_ = 0;
  tiny_id_ = 0;
  scene_ = 0;
  joining_duration_ = 0;
  framework_ = 1;
  hw_encode_failed_ = false;
  hw_decode_failed_ = false;
  remote_users_.clear();
  tracked_users_.clear();
}

void ZoCKeyPointReportModule::sendEndReport() {
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    if (!EntryStarted()) {
      // Nothing of a stay to report.
    } else if (!EntryEnded()) {
      body_.reset();
      ZOC_LOGW("enter room not complete! discard key point report");
    } else {
      // This second reference keeps the body alive when ResetAfterReport drops body_; its
      // timestamp and seq are still read after that.
      std::shared_ptr<report::ReqBody> body = body_;
      CompleteBody(*body);

      std::vector<uint8_t> encoded(kEncodeBufferBytes);
      // The buffer only points into `encoded`, which therefore has to live until QueueReport is
      // done.
      PbBuffer buffer{encoded.data(), kEncodeBufferBytes, 0};
      const bool fits = body->Encode(&buffer);
      ZOC_LOGI("keypoint:%s", body->ToString().c_str());
      const uint32_t app_id = sdk_app_id_;
      const uint64_t tiny_id = tiny_id_;
      // The packet is built after the reset, so its own application id is 0;
      // the envelope carries the real one.
      ResetAfterReport();
      if (fits) {
        QueueReport(report::QualityReportBody::kReqBody, app_id, tiny_id,
                    static_cast<uint32_t>(body->timestamp()), body->seq(), buffer);
      } else {
        // A cut report would be taken for a whole one by the service.
        ZOC_LOGE("SSO REPORT: key point report exceeds its %u-byte buffer, not sent",
                 kEncodeBufferBytes);
      }
    }
  }
  // Runs even when no report was queued, which gives packets from earlier failures another try.
  sendCacheReport();
}

void ZoCKeyPointReportModule::sendPingReport(const report::QualityTestResultReqBody& ping) {
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    // Filled in on a copy, as the caller's message is const. The body of the stay is not touched
    // and nothing is reset, so a network test may run in the middle of a stay.
    report::QualityTestResultReqBody body = ping;
    body.set_sdk_appid(sdk_app_id_);
    report::UserInfo user;
    user.set_role(role_);
    user.set_tinyid(tiny_id_);
    user.set_identifier(identifier_);
    body.set_user_info(user);
    body.set_timestamp(zof_getutctick());
    body.set_seq(NextReportSeq());

    std::vector<uint8_t> encoded(kEncodeBufferBytes);
    PbBuffer buffer{encoded.data(), kEncodeBufferBytes, 0};
    const bool fits = body.Encode(&buffer);
    mirel::monitor::OnlineLog(kOnlineLogInfo, body.ToString().c_str(), nullptr, 0, nullptr);
    if (fits) {
      QueueReport(report::QualityReportBody::kQualityTestResultReqBody, sdk_app_id_, tiny_id_,
                  static_cast<uint32_t>(body.timestamp()), body.seq(), buffer);
    } else {
      ZOC_LOGE("SSO REPORT: network test report exceeds its %u-byte buffer, not sent",
               kEncodeBufferBytes);
    }
  }
  sendCacheReport();
}

void ZoCKeyPointReportModule::QueueReport(uint32_t body_type, uint32_t app_id, uint64_t tiny_id,
                                          uint32_t timestamp, uint32_t seq,
                                          const PbBuffer& encoded) {
  // The lock has to be held by the caller, because Enqueue changes pending_ without taking it. The
  // encoded body is wrapped with its type, ids and seq, encoded again and then built into the
  // packet to post.
  report::QualityReportReq envelope;
  envelope.sdk_appid = app_id;
  envelope.tinyid = tiny_id;
  envelope.timestamp = timestamp;
  envelope.seq = seq;
  envelope.body.body_type = body_type;
  envelope.body.body_data.SetData(encoded.data, encoded.position);

  // The envelope gets the same 1024 bytes as the body inside it, so a body that just fitted can
  // still be refused here.
  std::vector<uint8_t> bytes(kEncodeBufferBytes);
  PbBuffer buffer{bytes.data(), kEncodeBufferBytes, 0};
  if (!envelope.Encode(&buffer)) {
    ZOC_LOGE("SSO REPORT: report envelope exceeds its %u-byte buffer, not sent",
             kEncodeBufferBytes);
    return;
  }
  ZoCopyOnWriteBuffer packet;
  if (!buildSSORequest(ZoCopyOnWriteBuffer(bytes.data(), buffer.position), &packet)) return;
  Enqueue(packet);
}

void ZoCKeyPointReportModule::Enqueue(const ZoCopyOnWriteBuffer& packet) {
  if (pending_.size() > kMaxPendingBeforeAppend) {
    ZOC_LOGE("SSO REPORT: too many report items(%d)", static_cast<int>(pending_.size()));
    pending_.pop_front();
  }
  pending_.push_back(packet);
  // Written before the packet is posted, so with an open cache file a crash from here on does not
  // lose it.
  writeEventsToFile();
}

bool ZoCKeyPointReportModule::buildSSORequest(const ZoCopyOnWriteBuffer& envelope,
                                              ZoCopyOnWriteBuffer* out) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  ZoCSSOPacketCodec::Key key{};
  // Comes before the counter is touched: without a valid key no request number is used up.
  if (!ZoCSSOPacketCodec::KeyFromHex(ConfigString(kConfigKeyHex), &key)) {
    ZOC_LOGE("SSO REPORT: no valid %s in the service configuration, report not sent",
             kConfigKeyHex);
    return false;
  }

  SSORequestInfo info;
  info.outer_kind = kOuterKind;
  info.outer_flag = kOuterFlag;
  info.outer_tag = kOuterTag;
  info.seq = request_counter_;
  request_counter_ = request_counter_ + 1 >= kRequestCounterWrap ? 0 : request_counter_ + 1;
  info.app_id = sdk_app_id_;
  // The application id goes into the request twice, as a number and as big-endian bytes at the
  // start of field16.
  ZoCByteStream::PutUInt32BE(info.field16.data(), sdk_app_id_);
  info.head2 = kServiceCommand;
  info.head2_length = static_cast<uint32_t>(info.head2.size());
  // Copied with an explicit length, as the encoded bytes may contain zeros that would end a plain
  // C string.
  info.body.assign(reinterpret_cast<const char*>(envelope.cdata()), envelope.size());

  ZoCByteStream stream;
  // Any result but 0 is a failure. `out` is then left as it was, though the request number is
  // spent.
  if (ZoCSSOPacketCodec(key).EncodeRequest(info, stream) != 0) return false;
  out->AppendData(stream.Data(), stream.Length());
  return true;
}

void ZoCKeyPointReportModule::sendCacheReport() {
  // Keeps a single post on its way. No timer stands behind it: an answer that never comes is
  // noticed at the next call.
  std::lock_guard<ZoCMutex> lock(mutex_);
  if (closing_) return;
  const uint64_t now = zof_gettickcount();
  if (in_flight_flag_) {
    // Posted at 5000, a packet is waited for up to 74999 and taken back at 75000.
    if (now - sent_tick_ < kPostGiveUpMs) {
      ZOC_LOGW("SSO REPORT: sso req haven't response!");
      return;
    }
    ZOC_LOGE("SSO REPORT: send event timeout");
    // Unanswered is not delivered: the packet is tried again, and a late
    // answer to the old post no longer matches the post in flight.
    pending_.push_front(in_flight_);
    in_flight_.Clear();
    in_flight_flag_ = false;
    sent_tick_ = 0;
  }
  if (pending_.empty()) return;

  const char* url_key = env_ != 0 ? kConfigTestUrl : kConfigFormalUrl;
  const std::string url = ConfigString(url_key);
  if (url.empty()) {
    if (!reported_missing_url_) {
      ZOC_LOGE("SSO REPORT: no %s in the service configuration; reports stay pending", url_key);
      reported_missing_url_ = true;
    }
    return;
  }

  // The packet leaves the queue but is kept here, and with it in the cache file, until it is
  // answered. These fields have to be set before SendHttps, since the answer is checked against
  // them.
  in_flight_ = pending_.front();
  pending_.pop_front();
  in_flight_flag_ = true;
  sent_tick_ = now;
  // The callback carries this number, so an answer is matched to its own post and not to whatever
  // is on its way by then.
  const uint64_t post_id = ++post_id_;
  if (!poster_) {
    poster_ = has_https_options_ ? std::make_shared<ZoCHttpsSendRecv>(https_options_)
                                 : std::make_shared<ZoCHttpsSendRecv>();
  }
  // The module outlives every answer: its destructor waits for the poster.
  poster_->SendHttps(in_flight_, url, [this, post_id](int code, ZoCopyOnWriteBuffer) {
    onSendResult(static_cast<uint32_t>(code), post_id);
  });
}

void ZoCKeyPointReportModule::onSendResult(uint32_t code, uint64_t post_id) {
  {
    std::lock_guard<ZoCMutex> lock(mutex_);
    if (closing_) return;
    // After a timeout the packet is back in the queue and a newer post has a higher number. Taking
    // the old answer as current would remove or requeue a packet that it does not concern.
    if (!in_flight_flag_ || post_id != post_id_) {
      ZOC_LOGW("SSO REPORT: answer to an earlier post ignored");
      return;
    }
    in_flight_flag_ = false;
    sent_tick_ = 0;
    // A negative code arrives as a large unsigned number and so still counts as a failure. The
    // packet returns to the front to keep the order and waits for the next sendCacheReport;
    // retrying at once could loop against a dead server. What is undelivered has not changed, so
    // the file is not rewritten.
    if (code != 0) {
      pending_.push_front(in_flight_);
      in_flight_.Clear();
      ZOC_LOGE("SSO REPORT: response timeout!");
      return;
    }
    // Whatever the service answered, it has the packet.
    in_flight_.Clear();
    // Runs after the flag is down and the packet is cleared, so the delivered packet leaves the
    // file and is not sent again after a restart.
    writeEventsToFile();
  }
  // Posts the next packet; answer by answer, the queue empties itself.
  sendCacheReport();
}

void ZoCKeyPointReportModule::writeEventsToFile() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Without an open file the packets are held in memory alone, and sending works the same.
  if (!cache_file_.is_open() || cache_file_.data() == nullptr) return;

  // The packet in flight stays in the file until it is answered, so a crash
  // meanwhile does not lose it.
  std::vector<const ZoCopyOnWriteBuffer*> records;
  if (in_flight_flag_ && !in_flight_.empty()) records.push_back(&in_flight_);
  for (const ZoCopyOnWriteBuffer& packet : pending_) records.push_back(&packet);

  uint64_t needed = 0;
  for (const ZoCopyOnWriteBuffer* packet : records) needed += packet->size() + kCacheRecordPrefix;
  if (cache_file_.size() < needed) {
    ZOC_LOGW("SSO REPORT:mmap size(%d) is smaller than needed(%d). resize now!",
             static_cast<int>(cache_file_.size()), static_cast<int>(needed));
    // Rounds up to a multiple of 512 above the need: 600 bytes give 1024, and exactly 1024 give
    // 1536.
    const uint64_t grown = (needed + kCacheFileStep) / kCacheFileStep * kCacheFileStep;
    if (!cache_file_.resize(grown)) {
      ZOC_LOGE("SSO REPORT: cache file could not grow to %llu bytes; pending reports kept in "
               "memory only",
               static_cast<unsigned long long>(grown));
      return;
    }
  }

  // Fetched after the growth, as resize may place the mapping at another address.
  uint8_t* data = static_cast<uint8_t*>(cache_file_.data());
  uint64_t at = 0;
  // The file is written anew from its start. A record is its length followed by its bytes, so a
  // packet of 100 bytes takes 104.
  for (const ZoCopyOnWriteBuffer* packet : records) {
    ZoCByteStream::PutUInt32BE(data + at, static_cast<uint32_t>(packet->size()));
    std::memcpy(data + at + kCacheRecordPrefix, packet->cdata(), packet->size());
    at += packet->size() + kCacheRecordPrefix;
  }
  // Wipes what is left of older records. loadCacheFile stops at a length of 0; without the wipe it
  // would take stale bytes for further packets.
  std::memset(data + at, 0, cache_file_.size() - at);
}

void ZoCKeyPointReportModule::loadCacheFile(const std::string& path) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // While a file is open, a further call does nothing, whatever the path; loading again would
  // queue the same packets twice.
  if (cache_file_.is_open()) return;
  if (!OpenMmapFile(path.c_str(), kCacheFileStep, cache_file_)) return;
  const uint8_t* data = static_cast<const uint8_t*>(cache_file_.data());
  const uint64_t size = cache_file_.size();
  if (data == nullptr || size == 0) return;

  uint64_t at = 0;
  // `at` never passes `size`, so the unsigned difference cannot wrap. Fewer than four bytes left
  // cannot hold a length and end the loop.
  while (size - at >= kCacheRecordPrefix) {
    const uint32_t length = ZoCByteStream::GetUInt32BE(data + at);
    if (length == 0) break;
    // In a file of 512 bytes, a record at 104 can hold at most 404 bytes. Without this check a
    // damaged length would lead to a read past the mapping.
    if (length > size - at - kCacheRecordPrefix) {
      ZOC_LOGW("SSO REPORT: cache record at %llu claims %u bytes past the file's end; loading "
               "stops there",
               static_cast<unsigned long long>(at), length);
      break;
    }
    // Loaded packets join the end of the queue and wait there; posting starts with the next
    // sendCacheReport.
    pending_.emplace_back(data + at + kCacheRecordPrefix, length);
    at += kCacheRecordPrefix + length;
  }
}

// ------------------------------------------------------------------- tests

std::shared_ptr<report::ReqBody> ZoCKeyPointReportModule::CopyBodyForTesting() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // A copy, so a test can read it without the lock while the module goes on changing its own.
  return body_ ? std::make_shared<report::ReqBody>(*body_) : nullptr;
}

std::vector<ZoCopyOnWriteBuffer> ZoCKeyPointReportModule::PendingForTesting() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return std::vector<ZoCopyOnWriteBuffer>(pending_.begin(), pending_.end());
}

bool ZoCKeyPointReportModule::InFlightForTesting() {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return in_flight_flag_;
}

bool ZoCKeyPointReportModule::TakeErrorCodeForTesting(int32_t code) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Takes the code out as it answers, so asking again gives false unless the code was set anew.
  return error_codes_.erase(code) != 0;
}

uint64_t ZoCKeyPointReportModule::LocalCaptureMarkForTesting(bool video, uint32_t stream_type) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return QState(kLocalSide, video ? kLocalVideoMark : kLocalAudioMark, stream_type);
}

void ZoCKeyPointReportModule::SetRequestCounterForTesting(uint32_t counter) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Lets a test start next to the wrap: 0x7ffffffe is used once and then followed by 0.
  request_counter_ = counter;
}

uint32_t ZoCKeyPointReportModule::StateBitsForTesting(uint64_t tiny_id) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  const auto it = remote_users_.find(std::to_string(tiny_id));
  // 0 stands for an unknown user as well as for a known one with no bits set.
  return it == remote_users_.end() ? 0 : it->second.second;
}

}  // namespace zomirel
