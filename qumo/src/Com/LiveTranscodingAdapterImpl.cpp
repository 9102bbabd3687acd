/*
 * Starts and cancels cloud mixing by sending JSON over HTTPS from a worker thread, with retries,
 * and tells the listener how it ended. Public calls raise mixTaskIndex under mMutex, wake the
 * worker and, to start or stop, post a task carrying that index as its generation. StartTask and
 * StopTask lead through startMixStream and cancelMixStream to RunRequest, which blocks the worker
 * until a reply, a timeout or a newer index ends the request. Shared state is guarded by mMutex,
 * which is released before listener calls because a listener may call back into the adapter.
 */
#include "qumo/src/Com/LiveTranscodingAdapterImpl.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/zog_logger.h"
#include "platform/ServiceConfig.h"
#include "qumo/src/Com/MixTemplateMgrImpl.h"
#include "qumo/src/Signaling/QumoEnv.h"

namespace zomirel {

namespace {

constexpr uint32_t kInfoLevel = 1;

// Outcome of one send, shared by the waiting worker and the HTTPS callback. Shared ownership keeps
// it alive for a callback that comes after the wait; ended then tells that callback to drop its
// reply. The fields are used under mMutex.
struct Attempt {
  bool replied = false;
  bool ended = false;
  int code = 0;
  std::string body;
};

// Moves a service code below the base whatever its sign: -505 and 505 both become kServiceCodeBase
// - 505.
int32_t ServiceCode(int32_t c) { return LiveTranscodingAdapterImpl::kServiceCodeBase - std::abs(c); }

}  // namespace

// The tasks and callbacks use weak_from_this(), which works only on an object owned by a
// shared_ptr, so instances are made through this function.
std::shared_ptr<LiveTranscodingAdapterImpl> LiveTranscodingAdapterImpl::Create(Options options) {
  return std::shared_ptr<LiveTranscodingAdapterImpl>(new LiveTranscodingAdapterImpl(std::move(options)));
}

LiveTranscodingAdapterImpl::LiveTranscodingAdapterImpl(Options options) : options_(std::move(options)) {
  if (!options_.endpoints_given) {
    options_.endpoints = MixEndpoints::FromServiceConfig(*platform::ServiceConfig::Current());
  }
  if (!options_.wait) {
    options_.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cond, WaitKind,
                       int64_t ms, const std::function<bool()>& wake) {
      // The condition is tested before sleeping as well as after each wake-up, so a reply or a
      // newer index that arrives before the wait starts is not missed.
      cond.wait_for(lock, std::chrono::milliseconds(ms), wake);
    };
  }
  if (options_.sdk_version.empty()) options_.sdk_version = zomirel_sdk_version();
  if (!options_.online_log) {
    options_.online_log = [](uint32_t level, const std::string& message, const std::string& text) {
      mirel::monitor::OnlineLog(level, message.c_str(), text.c_str());
    };
  }
  mWorker = WorkerThread::Create();
  mHttps = std::make_unique<ZoCHttpsSendRecv>(options_.https);
}

LiveTranscodingAdapterImpl::~LiveTranscodingAdapterImpl() {
  ZOC_LOGI("retryAddPublishUrlInner ~LiveTranscodingAdapter");
  {
    // The flag is set before resetInfo() wakes the waiters, so a wait that ends now finds it. The
    // lock is dropped first because resetInfo() takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mMutex);
    mIsDestroying = true;
  }
  resetInfo();
  mWorker->StopAndDetach();
}

void LiveTranscodingAdapterImpl::SetSDKInfo(uint32_t sdk_app_id, const std::string& user_id,
                                            const std::string& user_sig) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSdkAppId = sdk_app_id;
  mUserId = user_id;
  mUserSig = user_sig;
}

void LiveTranscodingAdapterImpl::SetListener(std::weak_ptr<QumoTranscodingListener> listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListener = std::move(listener);
}

void LiveTranscodingAdapterImpl::SetStreamId(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStreamId = stream_id;
}

void LiveTranscodingAdapterImpl::OnEnterRoom(const std::string& room_id, const std::string& private_map_key) {
  QumoTranscodingConfigInternal pending;
  bool restart = false;
  {
    // The pending flag and the configuration are copied under one lock, and the restart happens
    // after it, since setLiveMixTranscoding() locks mMutex itself. StartTask tests mbInitRoomInfo
    // and sets the flag under the same mutex, so a configuration arriving during entry is caught
    // by one side or the other.
    std::lock_guard<std::mutex> lock(mMutex);
    mRoomId = room_id;
    mPrivateMapKey = private_map_key;
    mbInitRoomInfo = true;
    restart = mPendingConfig;
    pending = mMixConfig;
  }
  if (restart) setLiveMixTranscoding(pending);
}

// Call this after changing, under mMutex, the state that a wait tests; otherwise the woken thread
// sees nothing new and sleeps on.
void LiveTranscodingAdapterImpl::Wake() { mCond.notify_all(); }

void LiveTranscodingAdapterImpl::setLiveMixTranscoding(const QumoTranscodingConfigInternal& config) {
  uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    retryStartMixCnt = 0;
    retryCancelMixCnt = 0;
    // The new index makes older work stale: if two calls take 5 and 6 before the worker gets to
    // them, the task with 5 finds 6 and returns, and only the latest configuration is sent.
    generation = ++mixTaskIndex;
    mConfigText = MixTemplateMgrImpl::ConfigToString(config);
  }
  Wake();
  ZOC_LOGI("setLiveMixTranscoding()");
  // The queued task holds a weak pointer, so it does not keep the adapter alive and does nothing
  // once the adapter is gone. The configuration is copied into the task because the caller's
  // reference may not last.
  std::weak_ptr<LiveTranscodingAdapterImpl> weak = weak_from_this();
  mWorker->PostTask([weak, config, generation] {
    if (auto self = weak.lock()) self->StartTask(config, generation);
  });
}

void LiveTranscodingAdapterImpl::stopLiveMixTranscoding() {
  uint32_t generation = 0;
  {
    // Raising the index here also ends a start that is still waiting for its reply or its next
    // retry, so the stop task gets its turn on the worker sooner.
    std::lock_guard<std::mutex> lock(mMutex);
    retryStartMixCnt = 0;
    retryCancelMixCnt = 0;
    generation = ++mixTaskIndex;
  }
  ZOC_LOGI("stopLiveMixTranscoding()");
  Wake();
  std::weak_ptr<LiveTranscodingAdapterImpl> weak = weak_from_this();
  mWorker->PostTask([weak, generation] {
    if (auto self = weak.lock()) self->StopTask(generation);
  });
}

// Ends waiting requests and makes queued starts stale. With mbInitRoomInfo false, a later start is
// held until OnEnterRoom(). The stream id is cleared and has to be set again, while the SDK
// values, room id and last session stay.
void LiveTranscodingAdapterImpl::resetInfo() {
  ZOC_LOGI("LiveTranscodingAdapter::resetInfo()");
  {
    std::lock_guard<std::mutex> lock(mMutex);
    retryStartMixCnt = 0;
    retryCancelMixCnt = 0;
    mStreamId.clear();
    ++mixTaskIndex;
    mbInitRoomInfo = false;
  }
  Wake();
}

std::string LiveTranscodingAdapterImpl::lastSessionIdForTesting() {
  std::lock_guard<std::mutex> lock(mMutex);
  return last_session_id;
}

// The caller must hold mMutex, as this reads the members without locking. The copy lets the URL
// and JSON be built after the lock is released. mAppId and mBizId come from the last configuration
// that passed the checks in StartTask.
MixRoomValues LiveTranscodingAdapterImpl::RoomValues() {
  MixRoomValues room;
  room.sdkAppId = mSdkAppId;
  room.userSig = mUserSig;
  room.privateMapKey = mPrivateMapKey;
  room.roomId = mRoomId;
  room.userId = mUserId;
  room.streamId = mStreamId;
  room.appId = mAppId;
  room.bizId = mBizId;
  room.lastSessionId = last_session_id;
  return room;
}

// Checks the users and orders them in place by zOrder, lowest first. At most kMaxMixUsers - 1
// users are accepted. Nothing is changed when it returns -1.
int32_t LiveTranscodingAdapterImpl::CheckMixUserParam(std::vector<QumoMixUserInternal>* users) {
  if (users->empty() || users->size() >= kMaxMixUsers) {
    ZOC_LOGE("error: config or config.mixUser can't be null");
    return -1;
  }
  std::vector<int32_t> used;
  for (const QumoMixUserInternal& u : *users) {
    // Audio-only users take no part in the layer checks, so they may have an empty id or share a
    // zOrder with another user.
    if (u.pureAudio) continue;
    // Read as signed, so a huge unsigned value turns negative and fails the range check, which
    // accepts 0 to 16.
    const int32_t z = static_cast<int32_t>(u.zOrder);
    if (u.userId.empty()) {
      ZOC_LOGE("error : userId invalid!userId.empty()==true");
      return -1;
    }
    if (z < 0 || z > 16) {
      ZOC_LOGE("error : zOrder invalid!zOrder = %d.must between 1 and 16!", z);
      return -1;
    }
    for (int32_t seen : used) {
      if (seen == z) {
        ZOC_LOGE("error : zOrder can't be the same! zOrder = %d", z);
        return -1;
      }
    }
    used.push_back(z);
  }
  if (users->size() == 1) return 0;
  auto& list = *users;
  // Neighbours are swapped only when strictly out of order, so equal values, possible with
  // audio-only users, keep their given order. For 7, 3, 12 the first pass swaps 7 and 3 and the
  // list is sorted.
  for (size_t pass = 0; pass + 1 < list.size(); ++pass) {
    for (size_t i = 0; i + 1 < list.size() - pass; ++i) {
      if (static_cast<int32_t>(list[i].zOrder) > static_cast<int32_t>(list[i + 1].zOrder)) {
        std::swap(list[i], list[i + 1]);
      }
    }
  }
  for (size_t i = 0; i + 1 < list.size(); ++i) list[i].zOrder = static_cast<uint32_t>(i + 1);
  return 0;
}

// k is the number of the retry about to happen, and RunRequest starts at 1. Retries 1 and 2 wait
// 1000 ms, 3 to 5 wait 2000 ms, and from 6 on it is 5000 ms.
int64_t LiveTranscodingAdapterImpl::GetRetryDelayMs(int32_t k) {
  static constexpr int64_t kDelays[] = {1000, 1000, 1000, 2000, 2000, 2000, 5000, 5000, 5000, 5000, 5000};
  if (k < 0) return kDelays[0];
  if (k > 10) return 5000;
  return kDelays[k];
}

// True asks for another attempt; whether one is left is for RunRequest to decide. A transport
// error, an empty reply or one that is not a JSON object is retried for both kinds of request.
bool LiveTranscodingAdapterImpl::CheckRetry(int code, const std::string& reply, bool start,
                                            bool pure_audio_single) {
  if (code != 0 || reply.empty()) return true;
  const JsonValue root = JsonValue::Parse(reply);
  if (root.type != JsonValue::kObject) return true;
  // Stays 0 when the reply has neither field, which counts as no reason to retry. When both are
  // present, "code" wins.
  int32_t service = 0;
  if (root.HasMember("code")) {
    service = root["code"].AsInt();
  } else if (root.HasMember("ErrorCode")) {
    service = root["ErrorCode"].AsInt();
  }
  // Once the service has answered a cancel with a JSON object, that answer is final, whatever code
  // it carries.
  if (!start) return false;
  switch (service) {
    case -505:
    case -41:
    case -28:
    case -10017:
    case -507:
      return true;
    case -5:
    case -4:
    case -3:
      // These three codes are worth another try only for a mix of one user without video; for
      // other mixes they go to the listener at once.
      return pure_audio_single;
    default:
      return false;
  }
}

void LiveTranscodingAdapterImpl::Report(Kind kind, int32_t code, const std::string& message) {
  std::shared_ptr<QumoTranscodingListener> listener;
  {
    // The lock covers only the step from weak to strong pointer. The strong pointer keeps the
    // listener alive during the call, and the free mutex lets it start or stop mixing from inside
    // the callback.
    std::lock_guard<std::mutex> lock(mMutex);
    listener = mListener.lock();
  }
  if (!listener) return;
  if (kind == Kind::kStart) {
    listener->onTranscodingUpdated(code, message);
  } else {
    listener->onCancelTranscoding(code, message);
  }
}

// Used when StartTask refuses a configuration before anything is sent; the outcome of a request
// goes through Report() instead.
void LiveTranscodingAdapterImpl::ReportPublished(int32_t code, const std::string& message) {
  std::shared_ptr<QumoTranscodingListener> listener;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    listener = mListener.lock();
  }
  if (listener) listener->onStreamPublished(code, message);
}

void LiveTranscodingAdapterImpl::ReportResult(const std::string& request, const std::string& result) {
  // Posted rather than logged directly, so the report runs as a later task of the worker, and with
  // a weak pointer it is dropped if the adapter is gone by then.
  std::weak_ptr<LiveTranscodingAdapterImpl> weak = weak_from_this();
  mWorker->PostTask([weak, request, result] {
    auto self = weak.lock();
    if (!self) return;
    uint32_t sdk_app_id = 0;
    std::string user_id;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      sdk_app_id = self->mSdkAppId;
      user_id = self->mUserId;
    }
    // Missing SDK values are only logged here; the report is still sent.
    if (sdk_app_id == 0 || user_id.empty()) {
      ZOC_LOGE("mSdkAppId:%d, self->mUserId:%s", static_cast<int32_t>(sdk_app_id), user_id.c_str());
    }
    self->options_.online_log(kInfoLevel, "LiveTranscodingOptResult",
                              "LiveMixReportSubCode sdkver:" + self->options_.sdk_version + " " +
                                  "strRequest[[" + request + "]]  " + "strRespone[[" + result + "]]");
  });
}

// Turns the last reply of a request into a listener call. CheckRetry asks for another attempt in
// the first three cases below, so they get here only when no retries are left.
int32_t LiveTranscodingAdapterImpl::ParseResponse(int code, const std::string& reply, Kind kind) {
  if (code != 0) {
    Report(kind, kCodeTimeout, "http post return error\xEF\xBC\x8C retcode:" + std::to_string(code));
    return -1;
  }
  if (reply.empty()) {
    Report(kind, kCodeInvalid, "recv message nil");
    return -1;
  }
  const JsonValue root = JsonValue::Parse(reply);
  if (root.type != JsonValue::kObject) {
    Report(kind, kCodeInvalid, "recv message can't parse");
    return -1;
  }
  const MixReply parsed = LiveTranscodingRequest::ParseReply(reply);
  if (!root.HasMember("code") && !root.HasMember("ErrorCode")) return -1;
  const bool first_shape = root.HasMember("code");
  if (parsed.code == 0) {
    // Replies of the "code" form are reported with the text "success", those of the "ErrorCode"
    // form with an empty text.
    Report(kind, 0, first_shape ? "success" : "");
    return 0;
  }
  Report(kind, ServiceCode(parsed.code), parsed.message);
  return -1;
}

void LiveTranscodingAdapterImpl::StartTask(QumoTranscodingConfigInternal config, uint32_t generation) {
  std::string config_text;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mIsDestroying) return;
    // Checked when the task runs, not when it is posted, because newer calls may have come while
    // it was queued.
    if (generation != mixTaskIndex) {
      ZOC_LOGI("index:%d, cdnTaskIndex:%d", static_cast<int32_t>(generation), static_cast<int32_t>(mixTaskIndex));
      return;
    }
    config_text = mConfigText;
  }
  if (config.appId == 0 || config.bizId == 0 || config.mixUsers.empty()) {
    ZOC_LOGE(
        "setLiveMixTranscoding error: param invalid, appId:%d, bizId:%d, videoWidth:%d, videoHeight:%d, "
        "videoBitrate:%d, videoFramerate:%d, videoGOP:%d,                 audioSampleRate:%d, audioBitrate:%d, "
        "audioChannels:%d, mixUsersVector_cnt:%d",
        static_cast<int32_t>(config.appId), static_cast<int32_t>(config.bizId), static_cast<int32_t>(config.videoWidth),
        static_cast<int32_t>(config.videoHeight), static_cast<int32_t>(config.videoBitrate),
        static_cast<int32_t>(config.videoFramerate), static_cast<int32_t>(config.videoGOP),
        static_cast<int32_t>(config.audioSampleRate), static_cast<int32_t>(config.audioBitrate),
        static_cast<int32_t>(config.audioChannels), static_cast<int32_t>(config.mixUsers.size()));
    ReportPublished(kCodeInvalid, "setLiveMixTranscoding failure, param is invalid");
    ReportResult(config_text, "setLiveMixTranscoding failure,appId|bizId param is invalid");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mMixConfig = config;
  }
  // CheckMixUserParam reorders the list it gets, so it works on a copy, which replaces the stored
  // users only after the check has passed.
  std::vector<QumoMixUserInternal> users = config.mixUsers;
  if (CheckMixUserParam(&users) != 0) {
    ZOC_LOGE("error: CheckMixUserParam ret invalid cnt:%d", static_cast<int32_t>(config.mixUsers.size()));
    ReportPublished(kCodeInvalid, "mixUsersArray is invalid");
    ReportResult(config_text, "mixUsersArray is invalid");
    return;
  }
  bool entered = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mMixConfig.mixUsers = users;
    mPendingConfig = false;
    mBizId = config.bizId;
    mAppId = config.appId;
    entered = mbInitRoomInfo;
    // Outside a room the configuration stays in mMixConfig with this flag set, and OnEnterRoom()
    // submits it again.
    if (!entered) mPendingConfig = true;
  }
  if (!entered) {
    ZOC_LOGE("not enterRoom status");
    ReportResult(config_text, "not enterRoom status");
    return;
  }
  startMixStream(generation);
}

void LiveTranscodingAdapterImpl::startMixStream(uint32_t generation) {
  QumoTranscodingConfigInternal config;
  MixRoomValues room;
  uint32_t current = 0;
  std::string config_text;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Gives this request its full number of retries. The canvas is normalised in the stored
    // configuration, so a later cancel is built from the same values.
    retryStartMixCnt = kMaxRetries;
    LiveTranscodingRequest::NormaliseCanvas(&mMixConfig);
    config = mMixConfig;
    room = RoomValues();
    current = mixTaskIndex;
    config_text = mConfigText;
  }
  static std::mt19937 random{std::random_device{}()};
  const std::string url = LiveTranscodingRequest::MakeRequestUrl(options_.endpoints, QumoEnv::getEnv(), room,
                                                                 static_cast<uint32_t>(random() % 10000));
  std::string session_id;
  const uint32_t timestamp = LiveTranscodingRequest::GetTimestampSec();
  const std::string body = LiveTranscodingRequest::BuildStartMixJson(
      room, options_.endpoints, config, timestamp, LiveTranscodingRequest::NextEventId(), &session_id);
  // Passed down to CheckRetry, which accepts three more service codes as retryable for such a mix.
  const bool pure_audio_single = !LiveTranscodingRequest::HasVideo(config) && config.mixUsers.size() < 2;
  // A running mix with another session id is cancelled before the new one starts. That cancel runs
  // its own retries on this thread, so the start is sent only after it ends. It carries the index
  // read above, so a newer call made before that read does not count as overtaking it.
  if (!room.lastSessionId.empty() && room.lastSessionId != session_id) cancelMixStream(current);
  options_.online_log(kInfoLevel, "startMixStream", "json:" + body);
  std::string report = LiveTranscodingRequest::BuildMixSummary(room, config, generation);
  RunRequest(Kind::kStart, generation, url, body, pure_audio_single, session_id, &report);
}

// Without a session from a successful start there is nothing to cancel, and the task ends without
// a listener call. The generation is not compared here, so a stop that was overtaken while queued
// still sends its cancel.
void LiveTranscodingAdapterImpl::StopTask(uint32_t generation) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (last_session_id.empty()) {
      ZOC_LOGI("last_session_id == null");
      return;
    }
    if (mIsDestroying) return;
    mPendingConfig = false;
    if (mAppId == 0) {
      ZOC_LOGI("stopLiveMixTranscoding error, appid = 0");
    }
  }
  bool no_app = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Read into a local so that Report(), which locks mMutex itself, can be called after the lock
    // is released.
    no_app = mAppId == 0;
  }
  if (no_app) {
    Report(Kind::kCancel, kCodeInvalid, "stopLiveMixTranscoding error, appid = 0, should call startMixTranscoding before");
    return;
  }
  // Must come before the reset below, because the cancel body is built from mMixConfig.
  cancelMixStream(generation);
  std::lock_guard<std::mutex> lock(mMutex);
  // These five values survive the reset to defaults; they are copied out first because the
  // assignment overwrites them.
  const std::string stream_id = mMixConfig.streamId;
  const std::string image = mMixConfig.backgroundImage;
  const std::string image_url = mMixConfig.backgroundImageUrl;
  const std::string extra = mMixConfig.mixExtraInfo;
  const int32_t mode = mMixConfig.mode;
  mMixConfig = QumoTranscodingConfigInternal();
  mMixConfig.mode = mode;
  mMixConfig.streamId = stream_id;
  mMixConfig.backgroundImage = image;
  mMixConfig.backgroundImageUrl = image_url;
  mMixConfig.mixExtraInfo = extra;
}

// Used for an explicit stop and by startMixStream to replace a session. It blocks until the
// request has ended, and the caller must not hold mMutex.
void LiveTranscodingAdapterImpl::cancelMixStream(uint32_t generation) {
  QumoTranscodingConfigInternal config;
  MixRoomValues room;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    retryCancelMixCnt = kMaxRetries;
    config = mMixConfig;
    room = RoomValues();
  }
  static std::mt19937 random{std::random_device{}()};
  const std::string url = LiveTranscodingRequest::MakeRequestUrl(options_.endpoints, QumoEnv::getEnv(), room,
                                                                 static_cast<uint32_t>(random() % 10000));
  const std::string body = LiveTranscodingRequest::BuildCancelMixJson(
      room, options_.endpoints, config, LiveTranscodingRequest::GetTimestampSec(),
      LiveTranscodingRequest::NextEventId());
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Kept because RunRequest names this text as the request when it reports the final reply.
    mCancelJson = body;
  }
  std::string report;
  RunRequest(Kind::kCancel, generation, url, body, false, std::string(), &report);
  std::lock_guard<std::mutex> lock(mMutex);
  // Cleared whatever the outcome of the request, so a further stop finds no session until another
  // start succeeds.
  last_session_id.clear();
}

// Sends one request until it gets a final answer, runs out of retries, is overtaken or the adapter
// is destroyed. The counter holds the retries left, so a request goes out at most kMaxRetries + 1
// times. It ends silently when overtaken or destroyed.
void LiveTranscodingAdapterImpl::RunRequest(Kind kind, uint32_t generation, const std::string& url,
                                            const std::string& body, bool pure_audio_single,
                                            const std::string& session_id, std::string* report) {
  const bool start = kind == Kind::kStart;
  const char* name = start ? "startMixStream" : "cancelMixStream";
  // A reference to the member, not a copy, so the reset to 0 by a public call on another thread is
  // seen here.
  int32_t& counter = start ? retryStartMixCnt : retryCancelMixCnt;
  for (;;) {
    int32_t left = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      left = counter;
    }
    ZOC_LOGI("%s index: %d, retryStartMixCnt:%d, jsonStr: %s", name, static_cast<int32_t>(generation),
             kMaxRetries - left, body.c_str());
    // A new object for each send, so a late reply to an earlier send cannot pass for the answer to
    // this one.
    auto attempt = std::make_shared<Attempt>();
    std::weak_ptr<LiveTranscodingAdapterImpl> weak = weak_from_this();
    mHttps->SendHttps(ZoCopyOnWriteBuffer(body.data(), body.size()), url,
                      [weak, attempt](int code, ZoCopyOnWriteBuffer reply) {
                        auto self = weak.lock();
                        if (!self) return;
                        {
                          std::lock_guard<std::mutex> lock(self->mMutex);
                          // The worker has stopped waiting for this send, so its reply no longer
                          // counts.
                          if (attempt->ended) return;
                          attempt->replied = true;
                          attempt->code = code;
                          attempt->body.assign(reinterpret_cast<const char*>(reply.cdata()), reply.size());
                        }
                        self->Wake();
                      });
    std::unique_lock<std::mutex> lock(mMutex);
    options_.wait(lock, mCond, WaitKind::kReply, kReplyWaitMs,
                  [&] { return attempt->replied || mixTaskIndex != generation || mIsDestroying; });
    // Set while the lock is still held after the wait, so the callback either stored its reply
    // before this or drops it.
    attempt->ended = true;
    // Retries used so far. A start gives up as soon as the index has moved, while a cancel with
    // fewer than two retries used goes on and still handles a reply that is already in.
    const int32_t k_now = kMaxRetries - counter;
    const bool superseded = mixTaskIndex != generation && (start || k_now >= 2);
    if (superseded) {
      ZOC_LOGI(start ? "startMixStream index(%d) != mixTaskIndex(%d)" : "cancelMixStream index(%d) != cdnTaskIndex(%d)",
               static_cast<int32_t>(generation), static_cast<int32_t>(mixTaskIndex));
      return;
    }
    if (mIsDestroying) return;
    if (attempt->replied) {
      *report += " [tryHttp:cnt-" + std::to_string(counter) + "]retCode:" + std::to_string(attempt->code) +
                 ", respData:" + attempt->body;
      const bool retry = CheckRetry(attempt->code, attempt->body, start, pure_audio_single);
      ZOC_LOGI(start ? "startMixStream index: %d, ret: %lu, respData: %s, bRet:%d, retryStartMixCnt:%d"
                     : "cancelMixStream index: %d, ret: %lu, respData: %s, bRet:%d, retryCancelMixCnt:%d",
               static_cast<int32_t>(generation), static_cast<unsigned long>(attempt->code), attempt->body.c_str(),
               retry ? 1 : 0, counter);
      // Final when the reply needs no retry or none is left; in the second case the last failed
      // reply is what the listener hears about.
      if (!(retry && counter > 0)) {
        const int code = attempt->code;
        const std::string reply = attempt->body;
        const std::string request = start ? std::string() : mCancelJson;
        // Set before the listener hears of it, so a stop it makes at once
        // finds the output to cancel.
        if (start && code == 0) {
          // Only a parsed reply with code 0 records the session, which StopTask and the next start
          // rely on to know that a mix is running.
          const MixReply parsed = LiveTranscodingRequest::ParseReply(reply);
          if (parsed.parsed && parsed.code == 0) last_session_id = session_id;
        }
        // ParseResponse reaches Report(), which locks mMutex, so it has to be free here. What is
        // needed from the attempt and mCancelJson was copied above.
        lock.unlock();
        ParseResponse(code, reply, kind);
        std::string config_text;
        {
          std::lock_guard<std::mutex> relock(mMutex);
          config_text = mConfigText;
        }
        // A start is reported with its configuration text, a cancel with its JSON; the report
        // lists the replies of all attempts that got one.
        ReportResult(start ? config_text : request, *report);
        return;
      }
    } else if (counter < 1) {
      lock.unlock();
      Report(kind, kCodeTimeout, "http post time out");
      return;
    }
    --counter;
    // Taken after the decrement, so the first retry gives 1 and the delay for 1.
    const int32_t k = kMaxRetries - counter;
    const int64_t delay = GetRetryDelayMs(k);
    ZOC_LOGI(start ? "startMixStream retry delayTime: %d, retry_cout:%d" : "cancelMixStream retry delayTime: %d, retry_cout:%d",
             static_cast<int32_t>(delay), k);
    // A late reply does not end this pause; only a newer index or destruction does.
    options_.wait(lock, mCond, WaitKind::kRetryDelay, delay,
                  [&] { return mixTaskIndex != generation || mIsDestroying; });
    // Here a cancel stops like a start does, however few retries it has used. Otherwise the lock
    // ends with this pass of the loop, and the next one can take it again.
    if (mixTaskIndex != generation) {
      ZOC_LOGI(start ? "startMixStream index(%d) != mixTaskIndex(%d), mbInitRoomInfo:%d"
                     : "cancelMixStream index(%d) != mixTaskIndex(%d), mbInitRoomInfo:%d",
               static_cast<int32_t>(generation), static_cast<int32_t>(mixTaskIndex), mbInitRoomInfo ? 1 : 0);
      return;
    }
    if (mIsDestroying) return;
  }
}

}  // namespace zomirel
