// The virtual test-pattern camera: a device in the camera list, named as
// virtual, that needs no hardware. Its picture is a diagonal gradient that
// moves 4 luma steps per frame, with the frame counter written across the
// top rows as 32 cells (most significant bit first, white for 1, black for
// 0) so that a test reads back which frame it holds. Frames are timed by the
// engine's clock: a stream fires a timer at the frame rate on a queue of its
// own, so a test on a fake clock moves time and calls Settle.
//
// With QUMO_VIRTUAL_CAMERA_COUNTER=clock in the environment when a stream
// opens, the counter drawn is a stamp by which another process on the same
// machine tells how old the picture is: the frame's number (modulo 256) in
// the top 8 bits and the monotonic clock's milliseconds at capture (modulo
// 2^24) in the low 24. That stamp is drawn across the middle rows, not the
// top ones, so that it stays in the picture when the engine crops it to
// another shape.
//
// Switches stand for what a user does to a real camera: deny access (the
// next authorisation check answers denied and opening fails with -EACCES),
// unplug (running streams report the loss, opening fails with -ENODEV) and
// plug back in.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/CameraDevice.h"
#include "platform/video/PixelBuffer.h"

namespace zomirel::platform::capture {

struct VirtualStreamCore;

class VirtualCamera final : public CameraDevice {
 public:
  // The camera the device list always holds.
  static std::shared_ptr<VirtualCamera> Default();
  // Another one, for tests that switch between cameras; not in the list.
  static std::shared_ptr<VirtualCamera> Create(const std::string& unique_id, const std::string& name);

  // Rows at the top of the picture that carry the frame counter.
  static constexpr int kCounterRows = 16;
  static constexpr int kCounterCells = 32;
  // Largest size, the "high" preset.
  static constexpr CameraSize kHighSize{1920, 1080};
  static constexpr double kMinFrameRate = 1;
  static constexpr double kMaxFrameRate = 60;

  std::string uniqueID() const override { return unique_id_; }
  std::string localizedName() const override { return name_; }
  bool isVirtual() const override { return true; }
  bool isConnected() const override { return plugged_; }
  CameraAuthorization authorizationStatus() const override;
  bool sizeForPreset(const std::string& preset, CameraSize* size) const override;
  bool supportsFrameRate(double fps) const override;
  std::unique_ptr<CameraStream> Open(const CameraSize& size, int fps, FrameHandler on_frame, LostHandler on_lost,
                                     int* error) override;

  void SetDenied(bool denied) { denied_ = denied; }
  // Running streams report the loss on their own queue before this returns.
  void Unplug();
  void Plug() { plugged_ = true; }

  // Runs every frame the clock's reading has made due on every open stream.
  void Settle();
  // Streams open now.
  int OpenStreams() const;

  static constexpr const char* kCounterVariable = "QUMO_VIRTUAL_CAMERA_COUNTER";
  static constexpr uint32_t kStampMsBits = 24;
  static constexpr uint32_t kStampMsMask = (1u << kStampMsBits) - 1;
  // The clock stamp of frame number `frame` captured at `monotonic_nanos`.
  static uint32_t ClockStamp(uint32_t frame, int64_t monotonic_nanos);

  // The first row of the clock stamp's band in a picture `height` rows high.
  static int StampBandTop(int height) { return ((height - kCounterRows) / 2) & ~1; }

  // Draws frame `counter` of the pattern into an NV12 buffer, the counter's
  // band from row `band_top` (even).
  static void Draw(PixelBuffer& buffer, uint32_t counter, int band_top = 0);
  // The counter drawn into an NV12 picture of the pattern; false when the
  // cells are not cleanly black or white (not a pattern picture).
  static bool ReadCounter(PixelBuffer& buffer, uint32_t* counter);

 private:
  class Stream;
  VirtualCamera(std::string unique_id, std::string name) : unique_id_(std::move(unique_id)), name_(std::move(name)) {}

  const std::string unique_id_;
  const std::string name_;
  std::atomic<bool> denied_{false};
  std::atomic<bool> plugged_{true};
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<VirtualStreamCore>> streams_;
};

}  // namespace zomirel::platform::capture
