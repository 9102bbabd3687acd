// What the device layer's tests share: a manual-clock virtual backend with
// the standard device set and a home of the test's own, installed for the
// test's lifetime, and a recorder of the audio events that the device layer
// raises.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCAudioEventCallback.h"
#include "platform/audiohw/VirtualAudioBackend.h"
#include "tests/support/TestHome.h"

namespace zomirel::audio::device_testing {

struct RecordedAudioEvent {
  int level;  // 0 event, 1 warning, 2 error
  int32_t code;
  std::string message;
};

class AudioEventRecorder final : public ZoCAudioEventCallback {
 public:
  void OnEvent(const std::string&, int32_t code, const std::string& message, const std::string&) override {
    Add(0, code, message);
  }
  void OnWarning(const std::string&, int32_t code, const std::string& message, const std::string&) override {
    Add(1, code, message);
  }
  void OnError(const std::string&, int32_t code, const std::string& message, const std::string&) override {
    Add(2, code, message);
  }
  std::vector<RecordedAudioEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<RecordedAudioEvent> WithCode(int32_t code) const {
    std::vector<RecordedAudioEvent> found;
    for (const auto& e : events()) {
      if (e.code == code) found.push_back(e);
    }
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void Add(int level, int32_t code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({level, code, message});
  }
  mutable std::mutex mutex_;
  std::vector<RecordedAudioEvent> events_;
};

// The loopback keeps the real output to restore in the user defaults: each
// test has a home of its own.
class VirtualHardwareTest : public ::testing::Test {
 protected:
  VirtualHardwareTest()
      : backend_(std::make_shared<platform::audiohw::VirtualAudioBackend>(platform::audiohw::VirtualClock::kManual)),
        previous_(platform::audiohw::InstallBackend(backend_)),
        devices_(backend_->AddStandardDevices()),
        events_(std::make_shared<AudioEventRecorder>()) {
    AudioEventDispatcher::GetInstance()->AddCallback(events_);
  }
  ~VirtualHardwareTest() override {
    AudioEventDispatcher::GetInstance()->RemoveCallback(events_);
    platform::audiohw::InstallBackend(previous_);
  }

  zomirel::test::ScopedTestHome home_;
  std::shared_ptr<platform::audiohw::VirtualAudioBackend> backend_;
  std::shared_ptr<platform::audiohw::AudioBackend> previous_;
  platform::audiohw::StandardVirtualDevices devices_;
  std::shared_ptr<AudioEventRecorder> events_;
};

}  // namespace zomirel::audio::device_testing
