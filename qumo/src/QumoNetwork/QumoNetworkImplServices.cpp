// Two small services of the room core: the network speed test, whose
// results go to the callback given with its start (and nowhere else), and
// the encoded-data processing hooks that let the application see and
// rewrite encoded media on its way in and out.
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/SpeedTest/QumoSpeedTestResult.h"

namespace zomirel {

// Passes speed-test requests and encoded-data hooks from the application on to helper objects. A
// start stores its callback weakly, and results come back through onNetworkTestCallback, which
// looks that callback up under speed_callback_mutex_. Encoded media goes through one adapter
// guarded by adapter_mutex_: the first listener creates it, and a posted task then installs weak
// references to it on the down streams and the audio engine.
int32_t QumoNetworkImpl::StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id,
                                        const std::string& user_sig,
                                        std::weak_ptr<QumoNetworkListener> callback) {
  SpeedTestParam param;
  param.sdkAppId = sdk_app_id;
  param.userId = user_id;
  param.userSig = user_sig;
  param.terminalType = terminal_type_;
  param.sdkVersion = sdk_version_;
  if (!speed_test_) return 0;
  {
    std::lock_guard<std::mutex> lock(speed_callback_mutex_);
    speed_callback_ = std::move(callback);
  }
  // The callback is already stored at this point, so a result reported as soon as the test starts
  // can find it.
  speed_test_->SetListener(SpeedTestListener());
  speed_test_->Start(param);
  return 0;
}

int32_t QumoNetworkImpl::StopSpeedTest() {
  if (speed_test_) speed_test_->Stop();
  return 0;
}

// Takes a strong reference under the mutex but calls it after the mutex is released, so the
// callback may itself start a new test, which locks the same mutex.
void QumoNetworkImpl::onNetworkTestCallback(const QumoSpeedTestResult& result, uint32_t finished,
                                            uint32_t total) {
  std::shared_ptr<QumoNetworkListener> callback;
  {
    std::lock_guard<std::mutex> lock(speed_callback_mutex_);
    callback = speed_callback_.lock();
  }
  if (callback) callback->onNetworkTestCallback(result, finished, total);
}

// Null while no listener is set; the returned reference keeps the adapter alive for as long as the
// caller holds it.
std::shared_ptr<ZoEncodedDataProcessingAdapter> QumoNetworkImpl::encoded_data_adapter() const {
  std::lock_guard<std::mutex> lock(adapter_mutex_);
  return adapter_;
}

void QumoNetworkImpl::setEncodedDataProcessingListener(
    const std::shared_ptr<ZoIEncodedDataProcessingListener>& listener) {
  ZOC_LOGI("setEncodedDataProcessingListener %p", static_cast<void*>(listener.get()));
  std::shared_ptr<ZoEncodedDataProcessingAdapter> made;
  {
    std::lock_guard<std::mutex> lock(adapter_mutex_);
    if (!listener) {
      // The media paths hold the adapter weakly: their hooks stop with it.
      if (adapter_) adapter_->SetListener({});
      // A thread that has already locked its weak reference can keep the adapter alive past this
      // reset, which is why its listener is cleared first.
      adapter_.reset();
      return;
    }
    // The installed hooks already lead to this adapter, so swapping its listener is enough and no
    // task is posted.
    if (adapter_) {
      adapter_->SetListener(listener);
      return;
    }
    made = ZoEncodedDataProcessingAdapter::Create();
    if (!made) return;
    made->SetListener(listener);
    adapter_ = made;
  }
  // Posted outside adapter_mutex_, because the task takes that mutex again through
  // encoded_data_adapter(). The weak capture keeps a queued task from prolonging the life of an
  // adapter removed in the meantime.
  RunOnWork(ZOC_FROM_HERE, [weak = std::weak_ptr<ZoEncodedDataProcessingAdapter>(made)](
                               QumoNetworkImpl& self) {
    std::vector<AVUserInfo> users;
    {
      // The users are copied so that user_mutex_ is not held while streams and the audio engine
      // are called.
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      users.reserve(self.av_users_.size());
      for (const AVUserEntry& entry : self.av_users_) users.push_back(entry.info);
    }
    self.RefreshDownStreamDataHooks(users);
    if (self.services_.audio_engine) {
      self.services_.audio_engine->SetLocalAudioCodecDataProcessingCallback(
          std::weak_ptr<AudioCodecDataProcessingCallback>(weak.lock()), std::string());
    }
  });
}

void QumoNetworkImpl::RefreshDownStreamDataHooks(const std::vector<AVUserInfo>& users) {
  // Read once for the whole pass. When it is null, the hooks are still set, with an empty weak
  // pointer and the user's id, which clears any earlier adapter.
  const std::shared_ptr<ZoEncodedDataProcessingAdapter> adapter = encoded_data_adapter();
  const DownStreamMap streams = DownStreams();
  for (const AVUserInfo& user : users) {
    for (uint32_t type : {kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
      auto found = streams.find(StreamKey{user.tinyId, type});
      if (found == streams.end() || !found->second.stream) continue;
      found->second.stream->SetVideoCodecDataProcessingCallbackParams(
          std::weak_ptr<ZoEncodedDataListener>(adapter), user.userId);
    }
    // Audio is hooked by the user's string id without looking for a down stream, unlike video
    // above.
    if (services_.audio_engine) {
      services_.audio_engine->SetRemoteAudioCodecDataProcessingCallback(
          user.strTinyId, std::weak_ptr<AudioCodecDataProcessingCallback>(adapter), user.userId);
    }
  }
}

}  // namespace zomirel
