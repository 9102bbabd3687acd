/*
 * Produces a moving test picture on a timer, in place of camera hardware. Open builds a
 * VirtualStreamCore with its own serial queue, pool and timer; each tick draws a frame on that
 * queue and passes it to on_frame. The returned Stream keeps the core alive, while the camera
 * lists cores weakly under mutex_. Unplug and Settle copy that list to strong references, release
 * the mutex and then work through each queue, so handlers run in turn with ticks and without the
 * mutex held.
 */
#include "platform/capture/VirtualCamera.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"

namespace zomirel::platform::capture {

namespace {

// Draw writes exactly these two values in the band and ReadCounter accepts no others, so the two
// methods depend on them together.
constexpr uint8_t kCellOn = 255;
constexpr uint8_t kCellOff = 0;
// Luma steps the gradient moves per frame.
constexpr uint32_t kPatternStep = 4;

}  // namespace

// The part of a stream that its queue's work refers to; it outlives the
// stream object while the camera or a timer still holds it.
struct VirtualStreamCore {
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<DispatchTimer> timer;
  std::shared_ptr<PixelBufferPool> pool;
  CameraDevice::FrameHandler on_frame;
  CameraDevice::LostHandler on_lost;
  uint32_t counter = 0;       // touched only on the queue
  bool lost = false;          // touched only on the queue
  bool clock_stamp = false;   // set before the first tick

  void Tick() {
    // A tick that was already queued when Unplug ran must deliver nothing after the loss has been
    // reported.
    if (lost) return;
    std::shared_ptr<PixelBuffer> buffer = pool->CreatePixelBuffer();
    // Leaves before the counter moves, so a frame skipped for want of a buffer makes no gap in the
    // numbering.
    if (!buffer) return;
    // Read once, so that the stamp in the picture and the presentation time describe the same
    // instant.
    const int64_t now = MonotonicNanos();
    const uint32_t frame = counter++;
    buffer->Lock(0);
    // The band moves to the middle here: in a picture 720 rows high it starts at row 352.
    if (clock_stamp) {
      VirtualCamera::Draw(*buffer, VirtualCamera::ClockStamp(frame, now),
                          VirtualCamera::StampBandTop(buffer->height()));
    } else {
      VirtualCamera::Draw(*buffer, frame);
    }
    buffer->Unlock(0);
    SampleTimingInfo timing;
    timing.presentation_time = MediaTime::Make(now, 1000000000);
    on_frame(SampleBuffer::CreateForImageBuffer(std::move(buffer), timing));
  }
};

class VirtualCamera::Stream final : public CameraStream {
 public:
  Stream(std::shared_ptr<VirtualCamera> camera, std::shared_ptr<VirtualStreamCore> core)
      : camera_(std::move(camera)), core_(std::move(core)) {}
  ~Stream() override {
    // Cancelled before the queue is drained, so that no later tick can follow the Sync. The list
    // entry goes last, together with any that have expired.
    core_->timer->Cancel();
    // A tick running now completes before the handlers go.
    core_->queue->Sync([] {});
    std::lock_guard<std::mutex> lock(camera_->mutex_);
    std::erase_if(camera_->streams_, [this](const std::weak_ptr<VirtualStreamCore>& s) {
      std::shared_ptr<VirtualStreamCore> held = s.lock();
      return !held || held == core_;
    });
  }

 private:
  // Keeps the camera, and so the mutex and list the destructor uses, alive as long as the stream.
  std::shared_ptr<VirtualCamera> camera_;
  std::shared_ptr<VirtualStreamCore> core_;
};

// Built once, on first use. The constructor is private, so make_shared cannot reach it.
std::shared_ptr<VirtualCamera> VirtualCamera::Default() {
  static std::shared_ptr<VirtualCamera> camera(new VirtualCamera("qumo-virtual-camera-0", "Qumo Virtual Camera"));
  return camera;
}

std::shared_ptr<VirtualCamera> VirtualCamera::Create(const std::string& unique_id, const std::string& name) {
  return std::shared_ptr<VirtualCamera>(new VirtualCamera(unique_id, name));
}

CameraAuthorization VirtualCamera::authorizationStatus() const {
  return denied_ ? kCameraAuthorizationDenied : kCameraAuthorizationAuthorized;
}

bool VirtualCamera::sizeForPreset(const std::string& preset, CameraSize* size) const {
  if (preset == kPreset640x480) {
    *size = {640, 480};
  } else if (preset == kPreset960x540) {
    *size = {960, 540};
  } else if (preset == kPreset1280x720) {
    *size = {1280, 720};
  } else if (preset == kPresetHigh) {
    *size = kHighSize;
  } else {
    return false;
  }
  return true;
}

bool VirtualCamera::supportsFrameRate(double fps) const { return fps >= kMinFrameRate && fps <= kMaxFrameRate; }

// Checks run in a fixed order: denial, then unplugged, then bad arguments, so a denied camera
// answers -EACCES whatever else is wrong.
std::unique_ptr<CameraStream> VirtualCamera::Open(const CameraSize& size, int fps, FrameHandler on_frame,
                                                  LostHandler on_lost, int* error) {
  int failure = 0;
  if (denied_) {
    failure = -EACCES;
  } else if (!plugged_) {
    // Both dimensions must be even because NV12 stores one chroma pair for each 2x2 block.
    failure = -ENODEV;
  } else if (size.width <= 0 || size.height <= 0 || size.width % 2 != 0 || size.height % 2 != 0 || !on_frame) {
    failure = -EINVAL;
  }
  auto core = std::make_shared<VirtualStreamCore>();
  if (failure == 0) {
    core->queue = DispatchQueue::CreateSerial("VirtualCamera");
    core->pool = PixelBufferPool::Create(size.width, size.height, kPixelFormat_420YpCbCr8BiPlanarFullRange);
    if (!core->queue || !core->pool) failure = -ENOMEM;
  }
  if (failure != 0) {
    if (error) *error = failure;
    PLATFORM_LOGE("virtual camera %s: cannot open: %s", unique_id_.c_str(), std::strerror(-failure));
    return nullptr;
  }
  const char* counter_mode = std::getenv(kCounterVariable);
  // The variable is read at each open, so a change affects later streams and not running ones.
  core->clock_stamp = counter_mode != nullptr && std::strcmp(counter_mode, "clock") == 0;
  core->on_frame = std::move(on_frame);
  core->on_lost = std::move(on_lost);
  core->timer = DispatchTimer::Create(core->queue);
  // A rate of zero or less means 30, which gives an interval of 33333333 ns after integer
  // division.
  const int rate = fps > 0 ? fps : 30;
  // The core owns the timer, so a strong reference in the timer's block would form a cycle and
  // neither would be freed.
  std::weak_ptr<VirtualStreamCore> weak = core;
  core->timer->StartNanos(0, 1000000000LL / rate, 0, [weak] {
    if (std::shared_ptr<VirtualStreamCore> held = weak.lock()) held->Tick();
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(core);
  }
  if (error) *error = 0;
  return std::make_unique<Stream>(std::static_pointer_cast<VirtualCamera>(shared_from_this()), core);
}

// New opens are refused from the first line on; then each running stream is ended on its own
// queue. Plug does not revive such a stream: lost stays set, and a new Open is needed.
void VirtualCamera::Unplug() {
  plugged_ = false;
  std::vector<std::shared_ptr<VirtualStreamCore>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::weak_ptr<VirtualStreamCore>& s : streams_) {
      if (std::shared_ptr<VirtualStreamCore> held = s.lock()) open.push_back(held);
    }
  }
  for (const std::shared_ptr<VirtualStreamCore>& core : open) {
    core->queue->Sync([&core] {
      // Keeps a second Unplug from reporting the same loss again while the stream is still held.
      if (core->lost) return;
      core->lost = true;
      core->timer->Cancel();
      if (core->on_lost) core->on_lost();
    });
  }
}

void VirtualCamera::Settle() {
  std::vector<std::shared_ptr<VirtualStreamCore>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::weak_ptr<VirtualStreamCore>& s : streams_) {
      if (std::shared_ptr<VirtualStreamCore> held = s.lock()) open.push_back(held);
    }
  }
  // An empty block on a serial queue finishes only after the work queued ahead of it, so this
  // waits for pending ticks.
  for (const std::shared_ptr<VirtualStreamCore>& core : open) core->queue->Sync([] {});
}

int VirtualCamera::OpenStreams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const std::weak_ptr<VirtualStreamCore>& s : streams_) count += s.expired() ? 0 : 1;
  return count;
}

// Frame 258 at 5000000000 ns gives 258 & 0xFF = 2 and 5000 ms, so the stamp is 0x02001388. The
// millisecond part wraps after about 4.7 hours, so ages must be computed modulo 2^24.
uint32_t VirtualCamera::ClockStamp(uint32_t frame, int64_t monotonic_nanos) {
  const auto ms = static_cast<uint64_t>(monotonic_nanos / 1000000);
  return ((frame & 0xFFu) << kStampMsBits) | static_cast<uint32_t>(ms & kStampMsMask);
}

// The caller must hold the buffer's lock, as Tick does. The gradient shift comes from the same
// number as the band, so in clock mode it follows the stamp.
void VirtualCamera::Draw(PixelBuffer& buffer, uint32_t counter, int band_top) {
  const int width = buffer.width();
  const int height = buffer.height();
  uint8_t* y_plane = buffer.BaseAddressOfPlane(0);
  uint8_t* uv_plane = buffer.BaseAddressOfPlane(1);
  if (!y_plane || !uv_plane) return;
  const size_t y_stride = buffer.BytesPerRowOfPlane(0);
  const size_t uv_stride = buffer.BytesPerRowOfPlane(1);
  const uint32_t shift = counter * kPatternStep;
  // A width below 32 gives 0, and the band's luma is then skipped rather than dividing by zero.
  const int cell_width = width / kCounterCells;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = y_plane + y * y_stride;
    if (y >= band_top && y < band_top + kCounterRows && cell_width > 0) {
      for (int x = 0; x < width; ++x) {
        const int cell = x / cell_width;
        // Counter 5 lights cells 29 and 31; at width 640 those are columns 580-599 and 620-639.
        // Columns left over when the width is no multiple of 32 stay black, and the first test
        // avoids a negative shift for them.
        const bool on = cell < kCounterCells && ((counter >> (kCounterCells - 1 - cell)) & 1u) != 0;
        row[x] = on ? kCellOn : kCellOff;
      }
      continue;
    }
    // The cast wraps at 256, so with 4 steps per frame the gradient repeats after 64 consecutive
    // counters.
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x + y + shift);
  }
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* row = uv_plane + y * uv_stride;
    for (int x = 0; x < width / 2; ++x) {
      row[2 * x] = static_cast<uint8_t>(x * 255 / (width / 2));
      row[2 * x + 1] = static_cast<uint8_t>(y * 255 / (height / 2));
    }
    // Neutral chroma makes the band pure black and white. Chroma has half the rows, so an even
    // band_top lines both planes up.
    if (y >= band_top / 2 && y < (band_top + kCounterRows) / 2) std::memset(row, 128, static_cast<size_t>(width));
  }
}

// Samples the centre of each cell in row 8, so only a band drawn at the top is read. At width 640
// the columns are 10, 30, 50 and so on. On false, counter is left untouched.
bool VirtualCamera::ReadCounter(PixelBuffer& buffer, uint32_t* counter) {
  const int cell_width = buffer.width() / kCounterCells;
  if (cell_width <= 0 || buffer.height() < kCounterRows) return false;
  if (buffer.Lock(kPixelBufferLock_ReadOnly) != kMediaSuccess) return false;
  const uint8_t* row = buffer.BaseAddressOfPlane(0) + (kCounterRows / 2) * buffer.BytesPerRowOfPlane(0);
  uint32_t value = 0;
  bool clean = true;
  for (int cell = 0; cell < kCounterCells; ++cell) {
    const uint8_t sample = row[cell * cell_width + cell_width / 2];
    // The loop carries on after a bad cell so that the unlock below is always reached.
    if (sample != kCellOn && sample != kCellOff) clean = false;
    value = (value << 1) | (sample > 127 ? 1u : 0u);
  }
  buffer.Unlock(kPixelBufferLock_ReadOnly);
  if (clean) *counter = value;
  return clean;
}

}  // namespace zomirel::platform::capture
