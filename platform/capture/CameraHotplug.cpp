/*
 * Turns udev events for video4linux nodes into connect and disconnect posts. Start opens the udev
 * monitor, then lists the cameras already present, then runs ReadLoop on its own thread, and
 * ReadLoop passes each event that has an action and a node to HandleEvent. An add is probed and
 * its camera id stored in cameras_ under the node's path; a remove takes that id out again, since
 * the device can no longer be asked. The destructor wakes the thread through a second descriptor
 * and joins it before the udev objects are released.
 */
#include "platform/capture/CameraHotplug.h"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/WakeFd.h"
#include "platform/capture/V4L2Camera.h"

namespace zomirel::platform::capture {

namespace {

constexpr char kHotplugSubsystem[] = "video4linux";
constexpr char kHotplugThreadName[] = "CameraHotplug";
constexpr char kMediaTypeOther[] = "other";

// The colon makes the whole last field match: "v4l2:usb-2:/dev/video6" ends in ":/dev/video6". An
// id made of nothing but the suffix does not count.
bool EndsWithNode(const std::string& unique_id, const std::string& devnode) {
  const std::string suffix = ":" + devnode;
  return unique_id.size() > suffix.size() &&
         unique_id.compare(unique_id.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::shared_ptr<CameraDevice> ProbeV4L2Node(const std::string& devnode) {
  for (const auto& device : V4L2Camera::Scan()) {
    if (EndsWithNode(device->uniqueID(), devnode)) return device;
  }
  return nullptr;
}

}  // namespace

// Owns the udev handles and the wake descriptor, so each early return in Start releases whatever
// was opened so far. The monitor is dropped before the context it was created from.
struct CameraHotplugMonitor::UdevSource {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  int wake = -1;

  ~UdevSource() {
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
    if (wake >= 0) close(wake);
  }
};

std::unique_ptr<CameraHotplugMonitor> CameraHotplugMonitor::Start() {
  auto source = std::make_unique<UdevSource>();
  source->context = udev_new();
  if (source->context) source->monitor = udev_monitor_new_from_netlink(source->context, "udev");
  if (!source->monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(source->monitor, kHotplugSubsystem, nullptr) < 0 ||
      udev_monitor_enable_receiving(source->monitor) < 0) {
    PLATFORM_LOGW("camera hot-plug: no udev monitor, cameras plugged in later are not reported");
    return nullptr;
  }
  source->wake = CreateWakeFd();
  if (source->wake < 0) {
    PLATFORM_LOGE("camera hot-plug: no wake descriptor (errno %d)", errno);
    return nullptr;
  }
  // Listed after the monitor receives, so a node added in between is seen
  // as an event rather than missed.
  auto monitor = std::make_unique<CameraHotplugMonitor>(ProbeV4L2Node, NotificationCenter::Default(),
                                                        V4L2Camera::Scan());
  // The source must be in place before the thread starts, because ReadLoop reads source_ without a
  // lock.
  monitor->source_ = std::move(source);
  monitor->thread_ = std::thread([raw = monitor.get()] { raw->ReadLoop(); });
  return monitor;
}

CameraHotplugMonitor::CameraHotplugMonitor(Probe probe, NotificationCenter& center,
                                           const std::vector<std::shared_ptr<CameraDevice>>& known)
    : probe_(std::move(probe)), center_(center) {
  // No lock is taken, as the reader thread does not exist yet. The key is what follows the last
  // colon: "v4l2:usb-1:/dev/video2" is stored under "/dev/video2". An id with no colon, or with
  // nothing after it, is skipped, and its removal is then posted as "other" under the node's path.
  for (const auto& device : known) {
    const std::string id = device->uniqueID();
    const size_t colon = id.rfind(':');
    if (colon != std::string::npos && colon + 1 < id.size()) cameras_[id.substr(colon + 1)] = id;
  }
}

CameraHotplugMonitor::~CameraHotplugMonitor() {
  // A monitor built without Start has neither thread nor source_, so source_ may be touched only
  // inside this check.
  if (thread_.joinable()) {
    SignalWakeFd(source_->wake);
    thread_.join();
  }
}

void CameraHotplugMonitor::ReadLoop() {
  SetCurrentThreadName(kHotplugThreadName);
  pollfd fds[2] = {{udev_monitor_get_fd(source_->monitor), POLLIN, 0}, {source_->wake, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PLATFORM_LOGE("camera hot-plug: poll failed (errno %d), monitor stops", errno);
      return;
    }
    // The wake descriptor is checked first, so a stop wins over udev events that are still
    // waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    udev_device* device = udev_monitor_receive_device(source_->monitor);
    if (!device) continue;
    const char* action = udev_device_get_action(device);
    const char* devnode = udev_device_get_devnode(device);
    // The strings belong to the udev device; Event copies them, and the device is released only
    // after the event is handled.
    if (action && devnode) HandleEvent({action, devnode});
    udev_device_unref(device);
  }
}

void CameraHotplugMonitor::HandleEvent(const Event& event) {
  if (event.action == "add") {
    std::shared_ptr<CameraDevice> device = probe_ ? probe_(event.devnode) : nullptr;
    if (device) {
      const std::string id = device->uniqueID();
      {
        // The lock covers the map alone, so neither the probe nor Post runs with it held. A
        // repeated add for one node replaces the earlier id.
        std::lock_guard<std::mutex> lock(mutex_);
        cameras_[event.devnode] = id;
      }
      Post(kCameraWasConnectedNotification, id, true);
    } else {
      Post(kCameraWasConnectedNotification, event.devnode, false);
    }
  } else if (event.action == "remove") {
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = cameras_.find(event.devnode);
      if (it != cameras_.end()) {
        id = std::move(it->second);
        // Erasing makes a second remove of the same node find nothing, so it goes out as "other"
        // with the path as its object.
        cameras_.erase(it);
      }
    }
    if (id.empty()) {
      Post(kCameraWasDisconnectedNotification, event.devnode, false);
    } else {
      Post(kCameraWasDisconnectedNotification, id, true);
    }
  }
}

void CameraHotplugMonitor::Post(const char* name, const std::string& unique_id, bool video) {
  Notification notification;
  notification.name = name;
  notification.object = unique_id;
  notification.user_info[kCaptureDeviceMediaTypeKey] = video ? kCaptureDeviceMediaTypeVideo : kMediaTypeOther;
  center_.Post(notification);
}

}  // namespace zomirel::platform::capture
