// Cameras plugged in and removed while the process runs. A udev monitor on
// the "video4linux" subsystem is read on a thread of its own
// ("CameraHotplug"); each add or remove of a device node becomes a post on a
// notification centre: kCameraWasConnectedNotification or
// kCameraWasDisconnectedNotification, the device's unique id as object, and
// kCaptureDeviceMediaTypeKey saying whether the node captures video.
//
// A node counts as a camera when the probe finds a capture device behind it
// as it appears; the monitor remembers which id each node had, because a
// removed node can no longer be asked. Nodes that were there before the
// monitor started are learnt from the device list it is given.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/capture/CameraDevice.h"

namespace zomirel::platform::capture {

class CameraHotplugMonitor {
 public:
  // One udev event: its action ("add", "remove", "change", ...) and the
  // device node it concerns ("/dev/video2"); other actions are ignored.
  struct Event {
    std::string action;
    std::string devnode;
  };
  // The capture device behind a node that just appeared, or null when the
  // node does not capture video (a metadata node, a codec, one we may not
  // open).
  using Probe = std::function<std::shared_ptr<CameraDevice>(const std::string& devnode)>;

  // Watches the system's udev: nodes probed from /dev, posts on the default
  // centre. Null (logged) when udev cannot be opened, as in a container
  // without it.
  static std::unique_ptr<CameraHotplugMonitor> Start();

  // A monitor with no event source of its own: events reach it only through
  // HandleEvent. `known` are the devices present now, each a node whose id
  // ends in ":<devnode>" as V4L2 cameras' ids do.
  CameraHotplugMonitor(Probe probe, NotificationCenter& center,
                       const std::vector<std::shared_ptr<CameraDevice>>& known);
  // Stops and joins the reader thread, if any.
  ~CameraHotplugMonitor();
  CameraHotplugMonitor(const CameraHotplugMonitor&) = delete;
  CameraHotplugMonitor& operator=(const CameraHotplugMonitor&) = delete;

  // Posts what the event means; called on the reader thread, or by tests.
  void HandleEvent(const Event& event);

 private:
  struct UdevSource;
  void ReadLoop();
  void Post(const char* name, const std::string& unique_id, bool video);

  const Probe probe_;
  NotificationCenter& center_;
  std::mutex mutex_;
  // devnode -> the unique id of the camera it held; nodes that are not
  // cameras are absent.
  std::map<std::string, std::string> cameras_;
  std::unique_ptr<UdevSource> source_;
  std::thread thread_;
};

}  // namespace zomirel::platform::capture
