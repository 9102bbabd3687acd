// The capture session a camera capturer drives: one camera input, a preset,
// a frame rate (minimum and maximum frame duration alike) and a sample-buffer
// handler called on the handler's queue. While it runs it holds an open
// stream of its input; changing the input, preset or rate reopens the stream
// (at CommitConfiguration when inside a configuration block). Frames of a
// stream that was replaced are dropped. When the device goes away the session
// posts kCameraWasDisconnectedNotification and keeps its running state, as
// the platform's session does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/capture/CameraDevice.h"

namespace zomirel::platform::capture {

class CameraSession : public std::enable_shared_from_this<CameraSession> {
 public:
  using Handler = std::function<void(const std::shared_ptr<SampleBuffer>& buffer)>;

  static std::shared_ptr<CameraSession> Create();
  ~CameraSession();
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  void BeginConfiguration();
  void CommitConfiguration();

  // Whether the device can become the input: connected, not refusing us,
  // and the slot is free.
  bool CanAddInput(const std::shared_ptr<CameraDevice>& device) const;
  bool AddInput(const std::shared_ptr<CameraDevice>& device);
  void RemoveInput();
  std::shared_ptr<CameraDevice> input() const;

  // Without an input any known preset can be set; with one, its device must
  // offer it.
  bool CanSetPreset(const std::string& preset) const;
  void SetPreset(const std::string& preset);
  std::string preset() const;

  // Non-positive: the device's own rate.
  void SetFrameRate(int fps);
  int frameRate() const;

  // Null queue or handler: frames are dropped.
  void SetSampleBufferHandler(std::shared_ptr<DispatchQueue> queue, Handler handler);

  // False (and not running) when the input's stream cannot be opened; the
  // negative errno in `*error`.
  bool StartRunning(int* error = nullptr);
  void StopRunning();
  bool IsRunning() const;

 private:
  CameraSession() = default;
  // Opens a stream for the current settings when running; answers the
  // stream it replaces (destroyed by the caller outside the lock).
  std::unique_ptr<CameraStream> ReopenLocked(int* error);
  void Reconfigure();

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<CameraDevice> input_;
  std::string preset_ = "high";
  int fps_ = 0;
  bool running_ = false;
  int configuring_ = 0;
  bool dirty_ = false;
  std::unique_ptr<CameraStream> stream_;
  uint64_t generation_ = 0;

  std::mutex handler_mutex_;
  std::shared_ptr<DispatchQueue> queue_;
  Handler handler_;
  uint64_t live_generation_ = 0;
};

}  // namespace zomirel::platform::capture
