#include "platform/capture/CameraHotplug.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "platform/capture/VirtualCamera.h"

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

}  // namespace camera_hotplug_test
}  // namespace zomirel::platform::capture
