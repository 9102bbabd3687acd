#include "platform/capture/CameraHotplug.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/capture/VirtualCamera.h"
#include "tests/support/WaitUntil.h"

namespace zomirel::platform::capture {
namespace camera_hotplug_test {

// The monitor alone: what each udev event becomes.
TEST(CameraHotplugMonitorTest, EventsBecomeNotificationsWithTheCamerasIdAndMediaType) {
  NotificationCenter center;
  std::vector<std::string> posts;
  for (const char* name : {kCameraWasConnectedNotification,
                           kCameraWasDisconnectedNotification}) {
    center.AddObserver(name, [&posts](const Notification& n) {
      const std::string* id = std::any_cast<std::string>(&n.object);
      posts.push_back(n.name + " " + (id ? *id : "?") + " " + n.user_info.at(kCaptureDeviceMediaTypeKey));
    });
  }
  auto plugged = VirtualCamera::Create("v4l2:usb-2:/dev/video6", "Plugged");
  auto present = VirtualCamera::Create("v4l2:usb-1:/dev/video2", "Present");
  CameraHotplugMonitor monitor(
      [plugged](const std::string& devnode) -> std::shared_ptr<CameraDevice> {
        return devnode == "/dev/video6" ? plugged : nullptr;
      },
      center, {present});
  monitor.HandleEvent({"remove", "/dev/video2"});  // known before the monitor started
  monitor.HandleEvent({"add", "/dev/video6"});
  monitor.HandleEvent({"bind", "/dev/video6"});
  monitor.HandleEvent({"remove", "/dev/video6"});
  monitor.HandleEvent({"remove", "/dev/video6"});  // no longer known: not a camera
  monitor.HandleEvent({"add", "/dev/video7"});
  EXPECT_EQ(posts, (std::vector<std::string>{
                       "CaptureDeviceWasDisconnected v4l2:usb-1:/dev/video2 video",
                       "CaptureDeviceWasConnected v4l2:usb-2:/dev/video6 video",
                       "CaptureDeviceWasDisconnected v4l2:usb-2:/dev/video6 video",
                       "CaptureDeviceWasDisconnected /dev/video6 other",
                       "CaptureDeviceWasConnected /dev/video7 other",
                   }));
}

// Threads of this process named `name` now.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// The system's monitor reads on a named thread of its own, which wakes from
// its wait and is joined when the monitor goes, with no event ever arriving.
TEST(CameraHotplugMonitorTest, TheSystemMonitorsThreadIsJoinedWhenItGoes) {
  const int before = ThreadsNamed("CameraHotplug");
  std::unique_ptr<CameraHotplugMonitor> monitor = CameraHotplugMonitor::Start();
  if (!monitor) GTEST_SKIP() << "no udev monitor on this machine";
  ASSERT_TRUE(test::WaitUntil([&] { return ThreadsNamed("CameraHotplug") == before + 1; }));
  monitor.reset();
  EXPECT_EQ(ThreadsNamed("CameraHotplug"), before);
}

}  // namespace camera_hotplug_test
}  // namespace zomirel::platform::capture
