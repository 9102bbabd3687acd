// Cameras as the capture session sees them: one list holding the V4L2 devices
// under /dev/video* and the virtual test-pattern camera, each able to open a
// stream of full-range NV12 ('420f') sample buffers at a preset size and a
// frame rate. V4L2 knows no front or back, so every device answers position
// 0 and the default device is the default whatever the position asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/SampleBuffer.h"

namespace zomirel::platform::capture {

// Session presets, by the names the capture session takes.
inline constexpr char kPreset640x480[] = "640x480";
inline constexpr char kPreset960x540[] = "960x540";
inline constexpr char kPreset1280x720[] = "1280x720";
// The largest size the device offers.
inline constexpr char kPresetHigh[] = "high";

// Authorisation answers, numbered as the platform numbers them.
enum CameraAuthorization : int32_t {
  kCameraAuthorizationNotDetermined = 0,
  kCameraAuthorizationRestricted = 1,
  kCameraAuthorizationDenied = 2,
  kCameraAuthorizationAuthorized = 3,
};

// Posted (object: the device's unique id as a std::string) when a device a
// stream was reading goes away: ENODEV from the driver, or an unplug.
inline constexpr char kCameraWasDisconnectedNotification[] = "CaptureDeviceWasDisconnected";
// Posted by the hot-plug monitor (CameraHotplug.h), object as above, when a
// capture node appears. Its posts, and its removals under the name above,
// carry kCaptureDeviceMediaTypeKey: kCaptureDeviceMediaTypeVideo for a node
// that captures video, "other" for any other node of the subsystem.
inline constexpr char kCameraWasConnectedNotification[] = "CaptureDeviceWasConnected";
inline constexpr char kCaptureDeviceMediaTypeKey[] = "mediaType";
inline constexpr char kCaptureDeviceMediaTypeVideo[] = "video";

struct CameraSize {
  int width = 0;
  int height = 0;
};

// A running stream; destroying it stops the stream and joins what it started.
class CameraStream {
 public:
  virtual ~CameraStream() = default;
};

class CameraDevice : public std::enable_shared_from_this<CameraDevice> {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<SampleBuffer> buffer)>;
  // Called once, from the stream's own thread, when the device goes away.
  using LostHandler = std::function<void()>;

  virtual ~CameraDevice() = default;

  virtual std::string uniqueID() const = 0;
  virtual std::string localizedName() const = 0;
  virtual bool isVirtual() const { return false; }
  // 1 back, 2 front, 0 unknown (every device here).
  virtual int64_t position() const { return 0; }
  // False once the device went away (unplugged, or the node is gone).
  virtual bool isConnected() const = 0;
  // kCameraAuthorizationDenied when the device refuses us (EACCES).
  virtual CameraAuthorization authorizationStatus() const = 0;

  // The frame size of a preset on this device; false when it has none.
  virtual bool sizeForPreset(const std::string& preset, CameraSize* size) const = 0;
  bool supportsPreset(const std::string& preset) const {
    CameraSize ignored;
    return sizeForPreset(preset, &ignored);
  }
  // Whether the rate lies in a frame-rate range of the device's active format.
  virtual bool supportsFrameRate(double fps) const = 0;

  // Opens a stream (frames on a thread of the device's, timed by the buffer
  // clock). Null with `*error` set to a negative errno (-EACCES denial,
  // -ENODEV gone, -EBUSY) when the device cannot be opened.
  virtual std::unique_ptr<CameraStream> Open(const CameraSize& size, int fps, FrameHandler on_frame,
                                             LostHandler on_lost, int* error) = 0;
};

// Every camera: the V4L2 devices found now, then the virtual camera.
std::vector<std::shared_ptr<CameraDevice>> CameraDevices();
// The first device of the list (never null: the virtual camera is always there).
std::shared_ptr<CameraDevice> DefaultCameraDevice();

}  // namespace zomirel::platform::capture
