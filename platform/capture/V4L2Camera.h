// Cameras under /dev/video*: the nodes that capture video by streaming, in
// YUYV or motion-JPEG, read through memory-mapped buffers on a thread of
// their own and converted to full-range NV12. Buffer times come from the
// driver's clock (monotonic); the frame rate is set through the stream
// parameters. An EACCES on open is a denial; ENODEV while reading is the
// device going away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/CameraDevice.h"

namespace zomirel::platform::capture {

class V4L2Camera final : public CameraDevice {
 public:
  // The capture nodes found under `folder` now ("/dev" in the product).
  static std::vector<std::shared_ptr<CameraDevice>> Scan(const std::string& folder = "/dev");

  struct Format {
    uint32_t fourcc = 0;  // V4L2 pixel format (YUYV or MJPG)
    CameraSize size;
    double min_fps = 0;
    double max_fps = 0;
  };

  V4L2Camera(std::string path, std::string name, std::string bus, bool denied, std::vector<Format> formats);

  std::string uniqueID() const override { return "v4l2:" + bus_ + ":" + path_; }
  std::string localizedName() const override { return name_; }
  bool isConnected() const override;
  CameraAuthorization authorizationStatus() const override;
  bool sizeForPreset(const std::string& preset, CameraSize* size) const override;
  bool supportsFrameRate(double fps) const override;
  std::unique_ptr<CameraStream> Open(const CameraSize& size, int fps, FrameHandler on_frame, LostHandler on_lost,
                                     int* error) override;

 private:
  const Format* FormatFor(const CameraSize& size) const;

  const std::string path_;
  const std::string name_;
  const std::string bus_;
  const bool denied_;
  const std::vector<Format> formats_;
  mutable std::mutex mutex_;
  CameraSize active_{640, 480};
};

}  // namespace zomirel::platform::capture
