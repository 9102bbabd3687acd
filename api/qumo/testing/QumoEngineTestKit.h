// What the engine tests share: services that record what the engine asks of
// them instead of starting the room core or the audio engine, a network
// facade that records its calls and raises the core's reports from a thread
// named as the core's work thread, stand-ins for the capture and effect
// modules, a delegate that records its calls, and bounded waits for the
// engine queue and the main queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineServices.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/DispatchQueue.h"
#include "qumo/QumoCloud.h"

namespace zomirel::api::testkit {

// Calls in order, from any thread.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeCapture : public ZoICaptureAndEnc {
 public:
  FakeCapture(int32_t type, std::shared_ptr<CallLog> log) : type_(type), log_(std::move(log)) {}
  int32_t streamType() const override { return type_; }
  void setID(const std::string& id) override { Add("setID:" + id); }
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate>) override { Add("setNotifyDelegate"); }
  void detachDelegates() override { Add("detachDelegates"); }
  void startPush() override { Add("startPush"); }
  bool isPushing() const override { return false; }
  void stop() override { Add("stop"); }
  void stopCustomCapture() override { Add("stopCustomCapture"); }

 private:
  void Add(const std::string& call) { log_->Add("capture" + std::to_string(type_) + "." + call); }
  int32_t type_;
  std::shared_ptr<CallLog> log_;
};

class FakeEffects : public ZoIAudioEffectControl {
 public:
  explicit FakeEffects(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void setVoiceVolume(int32_t volume) override { log_->Add("effects.setVoiceVolume:" + std::to_string(volume)); }
  void stopAllEffects() override { log_->Add("effects.stopAllEffects"); }

 private:
  std::shared_ptr<CallLog> log_;
};

// A network facade that records each call in `log` ("net.<call>") and keeps
// the records it was handed.
class RecordingNetwork : public ZoINetworkFacade {
 public:
  explicit RecordingNetwork(std::shared_ptr<CallLog> log)
      : log_(std::move(log)), work_(platform::DispatchQueue::CreateSerial("QumoWorkThread")) {}

  void Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener_ = std::move(listener);
      inits_.push_back(param);
    }
    log_->Add("net.Init");
  }
  void Uninit() override { log_->Add("net.Uninit"); }
  void EnterRoom(const QumoParamsInternal& param) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(param);
    }
    log_->Add("net.EnterRoom");
  }
  void ExitRoom() override { log_->Add("net.ExitRoom"); }
  void requestQuitRoom(uint32_t reason) override { log_->Add("net.requestQuitRoom:" + std::to_string(reason)); }
  // Remote streams: "net.RequestDownStream:<tiny id>,<type>,<flag>".
  void RequestDownStream(uint64_t tiny_id, uint32_t type, bool flag) override {
    log_->Add("net.RequestDownStream:" + std::to_string(tiny_id) + "," + std::to_string(type) + "," +
              std::to_string(flag ? 1 : 0));
  }
  void CancelDownStream(uint64_t tiny_id, uint32_t type, bool flag) override {
    log_->Add("net.CancelDownStream:" + std::to_string(tiny_id) + "," + std::to_string(type) + "," +
              std::to_string(flag ? 1 : 0));
  }
  void AddUpStream(const std::vector<uint32_t>& types) override {
    for (uint32_t type : types) log_->Add("net.AddUpStream:" + std::to_string(type));
  }
  void RemoveUpStream(uint32_t type) override { log_->Add("net.RemoveUpStream:" + std::to_string(type)); }
  void RequestKeyFrame(uint64_t tinyId, uint32_t type) override {
    log_->Add("net.RequestKeyFrame:" + std::to_string(tinyId) + "," + std::to_string(type));
  }
  void ReenterRoom(uint32_t delayMs) override { log_->Add("net.ReenterRoom:" + std::to_string(delayMs)); }
  void SetPriorRemoteVideoStreamType(uint32_t type) override {
    log_->Add("net.SetPriorRemoteVideoStreamType:" + std::to_string(type));
  }
  void ChangeRole(uint32_t role) override { log_->Add("net.ChangeRole:" + std::to_string(role)); }

  // Runs `report` on the listener given to Init, on "QumoWorkThread", and
  // waits for it. False when there is no listener (none given, or gone).
  bool Raise(const std::function<void(QumoNetworkListener&)>& report) {
    bool raised = false;
    work_->Sync([&] {
      std::shared_ptr<QumoNetworkListener> listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listener_.lock();
      }
      if (!listener) return;
      report(*listener);
      raised = true;
    });
    return raised;
  }

  std::vector<NetworkInitParam> Inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
  }
  std::vector<QumoParamsInternal> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<platform::DispatchQueue> work_;
  mutable std::mutex mutex_;
  std::weak_ptr<QumoNetworkListener> listener_;
  std::vector<NetworkInitParam> inits_;
  std::vector<QumoParamsInternal> entries_;
};

// Services that make no facade (the engine then skips it), no audio engine,
// and record the rest in `log`.
inline QumoEngineServices RecordingServices(std::shared_ptr<CallLog> log, std::string documents = "/docs") {
  QumoEngineServices services;
  services.make_network = [log](uint32_t terminal, uint32_t version) {
    log->Add("network:" + std::to_string(terminal) + "," + std::to_string(version));
    return std::shared_ptr<ZoINetworkFacade>();
  };
  services.make_capture = [log](int32_t type) {
    log->Add("make_capture:" + std::to_string(type));
    return std::make_shared<FakeCapture>(type, log);
  };
  services.make_audio_effect_manager = [log](std::shared_ptr<QumoDispatchQueue>, std::shared_ptr<QumoDispatchQueue>) {
    log->Add("make_effects");
    return std::make_shared<FakeEffects>(log);
  };
  services.load_report_cache = [log](const std::string& path) { log->Add("load_report_cache:" + path); };
  services.documents_dir = [documents] { return documents; };
  return services;
}

// RecordingServices over the process's audio engine.
inline QumoEngineServices RecordingServicesWithAudioEngine(std::shared_ptr<CallLog> log) {
  QumoEngineServices services = RecordingServices(std::move(log));
  services.audio_engine = [] { return audio::AudioEngine::GetInstance(); };
  return services;
}

// RecordingServices with `network` as the facade.
inline QumoEngineServices RecordingServicesWithNetwork(std::shared_ptr<CallLog> log,
                                                       std::shared_ptr<RecordingNetwork> network) {
  QumoEngineServices services = RecordingServices(log);
  services.make_network = [network](uint32_t, uint32_t) -> std::shared_ptr<ZoINetworkFacade> { return network; };
  return services;
}

// True once `done` holds; false after `limit`. Checks every millisecond.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Everything queued on the engine queue has run, then everything on the
// main queue, then what that queued back on the engine queue.
inline void Settle(QumoEngine& engine) {
  engine.queue()->Sync([] {});
  platform::DispatchQueue::DrainMainQueue();
  engine.queue()->Sync([] {});
}

}  // namespace zomirel::api::testkit
