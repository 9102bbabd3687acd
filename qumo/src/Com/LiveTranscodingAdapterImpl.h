// The cloud mix client: validates a mixing configuration, runs each start
// or cancel as a task on a worker thread of its own, retries on a fixed
// schedule, and reports every outcome to the transcoding listener and the
// online log. A newer request, a stop or a reset ends the running task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/networks/ZoCHttpsSendRecv.h"
#include "basic/thread/WorkerThread.h"
#include "qumo/src/Com/LiveTranscodingAdapter.h"
#include "qumo/src/Com/LiveTranscodingRequest.h"

namespace zomirel {

class LiveTranscodingAdapterImpl final : public LiveTranscodingAdapter,
                                         public std::enable_shared_from_this<LiveTranscodingAdapterImpl> {
 public:
  enum class WaitKind { kReply, kRetryDelay };
  // Waits on the adapter's condition under its lock for at most `ms`, or
  // until `wake` answers true.
  using Waiter = std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                                    WaitKind kind, int64_t ms, const std::function<bool()>& wake)>;

  struct Options {
    // From the service configuration when `endpoints_given` is false.
    MixEndpoints endpoints;
    bool endpoints_given = false;
    platform::HttpsPosterOptions https;
    Waiter wait;  // a plain timed wait when empty
    std::function<void(uint32_t level, const std::string& message, const std::string& text)> online_log;
    // Named in the result report's online-log line; the engine's own
    // (zomirel_sdk_version) when empty.
    std::string sdk_version;
  };

  static constexpr int32_t kCodeTimeout = -3322;
  static constexpr int32_t kCodeInvalid = -3324;
  static constexpr int32_t kServiceCodeBase = -300000;
  static constexpr int32_t kMaxRetries = 10;
  static constexpr int64_t kReplyWaitMs = 5000;
  static constexpr size_t kMaxMixUsers = 16;

  static std::shared_ptr<LiveTranscodingAdapterImpl> Create(Options options);
  ~LiveTranscodingAdapterImpl() override;

  void SetSDKInfo(uint32_t sdk_app_id, const std::string& user_id, const std::string& user_sig) override;
  void SetListener(std::weak_ptr<QumoTranscodingListener> listener) override;
  void SetStreamId(const std::string& stream_id) override;
  void OnEnterRoom(const std::string& room_id, const std::string& private_map_key) override;
  void setLiveMixTranscoding(const QumoTranscodingConfigInternal& config) override;
  void stopLiveMixTranscoding() override;
  void resetInfo() override;

  // 0, or -1 when the users cannot be mixed; sorts and renumbers them.
  static int32_t CheckMixUserParam(std::vector<QumoMixUserInternal>* users);
  static int64_t GetRetryDelayMs(int32_t k);
  static bool CheckRetry(int code, const std::string& reply, bool start, bool pure_audio_single);

  std::string lastSessionIdForTesting();

 private:
  enum class Kind { kStart, kCancel };

  explicit LiveTranscodingAdapterImpl(Options options);
  void StartTask(QumoTranscodingConfigInternal config, uint32_t generation);
  void StopTask(uint32_t generation);
  void startMixStream(uint32_t generation);
  void cancelMixStream(uint32_t generation);
  // Runs the attempts of one request; false when it ended without an outcome.
  void RunRequest(Kind kind, uint32_t generation, const std::string& url, const std::string& body,
                  bool pure_audio_single, const std::string& session_id, std::string* report);
  int32_t ParseResponse(int code, const std::string& reply, Kind kind);
  void Report(Kind kind, int32_t code, const std::string& message);
  void ReportPublished(int32_t code, const std::string& message);
  void ReportResult(const std::string& request, const std::string& result);
  void Wake();
  MixRoomValues RoomValues();

  Options options_;
  std::mutex mMutex;
  std::condition_variable mCond;
  std::string mRoomId;
  std::string mUserId;
  std::string mStreamId;
  uint32_t mSdkAppId = 0;
  uint32_t mBizId = 0;
  uint32_t mAppId = 0;
  std::string mUserSig;
  std::string mPrivateMapKey;
  QumoTranscodingConfigInternal mMixConfig;
  std::string last_session_id;
  std::weak_ptr<QumoTranscodingListener> mListener;
  std::shared_ptr<WorkerThread> mWorker;
  std::unique_ptr<ZoCHttpsSendRecv> mHttps;
  bool mbInitRoomInfo = false;
  bool mPendingConfig = false;
  bool mIsDestroying = false;
  int32_t retryStartMixCnt = 0;
  int32_t retryCancelMixCnt = 0;
  uint32_t mixTaskIndex = 0;
  std::string mConfigText;
  std::string mCancelJson;
};

}  // namespace zomirel
