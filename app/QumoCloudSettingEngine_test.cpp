#include "app/QumoCloudSettingEngine.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <mutex>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "platform/capture/VirtualCamera.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TestHome.h"

namespace qumo_cloud_setting_engine_test {

using zomirel::api::QumoEngine;
using zomirel::api::testkit::CallLog;
using zomirel::api::testkit::FakeTestVolumes;

// The settings window's engine over an engine with a recording camera
// module, two cameras (the second the default) and a recording evaluator.
class CloudSettingEngineTest : public zomirel::test::TestWithHome {
 protected:
  void SetUp() override {
    zomirel::platform::DispatchQueue::DrainMainQueue();
    auto services = zomirel::api::testkit::RecordingServices(calls_);
    services.camera_sources.camera_list = [this] { return cameras_; };
    services.camera_sources.default_camera = [this] { return cameras_[1]; };
    engine_ = QumoEngine::Create(std::move(services));
    ASSERT_NE(engine_, nullptr);
    engine_->setDeviceTestVolumes(volumes_);
    zomirel::api::testkit::Settle(*engine_);
    calls_->Clear();
  }
  void Settle() { zomirel::api::testkit::Settle(*engine_); }

  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::vector<std::shared_ptr<zomirel::platform::capture::CameraDevice>> cameras_{
      zomirel::platform::capture::VirtualCamera::Create("cam-a", "Camera A"),
      zomirel::platform::capture::VirtualCamera::Create("cam-b", "Camera B")};
  std::shared_ptr<FakeTestVolumes> volumes_ = std::make_shared<FakeTestVolumes>(calls_);
  std::shared_ptr<QumoEngine> engine_;
};

TEST_F(CloudSettingEngineTest, CamerasAreListedAndChosenThroughTheEngine) {
  QumoCloudSettingEngine settings(engine_);
  const auto cameras = settings.devices(QumoDeviceKind::camera);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].deviceId, "cam-b");
  EXPECT_EQ(cameras[0].deviceName, "Camera B");
  EXPECT_EQ(cameras[1].deviceId, "cam-a");

  settings.setCurrentDevice(QumoDeviceKind::camera, "cam-a");
  Settle();
  EXPECT_EQ(calls_->StartingWith("capture2.setCurrentCamera"),
            (std::vector<std::string>{"capture2.setCurrentCamera:cam-a"}));
  EXPECT_EQ(settings.currentDevice(QumoDeviceKind::camera).deviceName, "Camera A");
  // This engine has no audio engine: no microphones and volume 0.
  EXPECT_TRUE(settings.devices(QumoDeviceKind::mic).empty());
  EXPECT_EQ(settings.deviceVolume(QumoDeviceKind::speaker), 0);
}

TEST_F(CloudSettingEngineTest, MicTestLevelsReachTheWindowsCallbackUntilStopped) {
  QumoCloudSettingEngine settings(engine_);
  std::vector<int32_t> levels;
  settings.startMicDeviceTest(300, [&levels](int32_t volume) { levels.push_back(volume); });
  Settle();
  ASSERT_TRUE(volumes_->TickMic(64));
  Settle();
  settings.stopMicDeviceTest();
  Settle();
  EXPECT_FALSE(volumes_->TickMic(10));
  EXPECT_EQ(levels, (std::vector<int32_t>{64}));
  EXPECT_EQ(calls_->StartingWith("capture2.").size(), 2u);  // the capture test bit set and cleared
}

TEST_F(CloudSettingEngineTest, RemoteStreamPreferenceReachesTheEngine) {
  QumoCloudSettingEngine settings(engine_);
  settings.setPriorRemoteVideoStreamType(1);
  Settle();
  EXPECT_EQ(engine_->remotePriorStreamType(), 3);
}

TEST_F(CloudSettingEngineTest, CameraTestDrawsIntoOneSurfaceOverThePreviewArea) {
  QUMO_REQUIRE_QT_APP();
  QWidget area;
  area.resize(320, 180);
  area.show();
  QumoCloudSettingEngine settings(engine_);
  settings.startCameraDeviceTest(&area);
  Settle();
  settings.startCameraDeviceTest(&area);
  Settle();
  EXPECT_EQ(area.findChildren<QWidget*>().size(), 1u) << "one surface, made once";
  EXPECT_EQ(calls_->StartingWith("capture2.addRenderView"),
            (std::vector<std::string>{"capture2.addRenderView:view", "capture2.addRenderView:view"}));
  EXPECT_EQ(calls_->StartingWith("capture2.startVideoTest").size(), 2u);
  settings.stopCameraDeviceTest();
  Settle();
  EXPECT_EQ(calls_->StartingWith("capture2.stopVideoTest").size(), 1u);
}

}  // namespace qumo_cloud_setting_engine_test
