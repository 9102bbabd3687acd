// A fixture for room-core tests whose service pushes to the client: the
// loopback room rig on a fake clock, its enter-room reply naming one room,
// and a pusher that speaks for the access server of that room.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/NetworkListenerRecorder.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {

class PushedRoomTest : public TestWithHome {
 protected:
  static constexpr uint32_t kRoomNum = 4321;
  static constexpr uint32_t kLocation = 77;
  static constexpr std::chrono::seconds kWait{10};

  // True once `done` holds, false after kWait.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // What a fixture gives the core in place of its own services.
  virtual void ConfigureServices(QumoNetworkServices& /*services*/) {}

  void SetUp() override {
    rig_ = std::make_unique<LoopbackRoomRig>(clock_);
    rig_->SetServicesHook([this](QumoNetworkServices& services) { ConfigureServices(services); });
    ASSERT_TRUE(rig_->Start());
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = kRoomNum;
    reply.uint32_locationid = kLocation;
    rig_->access().SetEnterRoomReply(reply);
    ASSERT_TRUE(rig_->Init());
    pusher_ = std::make_unique<LoopbackRoomPusher>(rig_->access(), kRoomNum, kLocation);
  }
  void TearDown() override {
    pusher_.reset();
    rig_.reset();
  }
  std::shared_ptr<QumoNetworkImpl> core() { return rig_->network()->impl(); }
  QumoNetwork& net() { return *rig_->network(); }
  NetworkListenerRecorder& listener() { return *rig_->listener(); }
  // Until the work thread has run what was posted to it.
  bool Sync() {
    return rig_->OnWork([](QumoNetworkImpl&) {});
  }
  // A value read on the work thread.
  template <typename T>
  T Read(std::function<T(QumoNetworkImpl&)> read) {
    T value{};
    EXPECT_TRUE(rig_->OnWork([&](QumoNetworkImpl& core) { value = read(core); }));
    return value;
  }

  FakeClock clock_;
  LogCapture log_;
  std::unique_ptr<LoopbackRoomRig> rig_;
  std::unique_ptr<LoopbackRoomPusher> pusher_;
};

}  // namespace zomirel::test
