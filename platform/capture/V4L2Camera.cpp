/*
 * Finds Linux video nodes, lets a caller pick a size and rate, and delivers captured frames as
 * timestamped pixel buffers. Scan probes each node and keeps only its path, names and format list;
 * Open opens the node again, negotiates the format, maps and queues the buffers, starts streaming
 * and hands everything to a V4L2Stream. From then on that object's thread repeats poll, dequeue,
 * convert and requeue until its destructor stops it or the device fails. The camera itself keeps
 * just one changing value, the last opened size, which supportsFrameRate reads under the mutex.
 */
#include "platform/capture/V4L2Camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/WakeFd.h"
#include "platform/capture/CameraConvert.h"
#include "platform/capture/VirtualCamera.h"

namespace zomirel::platform::capture {

namespace {

// A request only: the driver may grant another number, so Open sizes its list from the count that
// comes back.
constexpr int kV4L2BufferCount = 4;
constexpr int kV4L2PollMs = 500;

// Repeats a call that a signal interrupted, so callers handle only other failures; errno is still
// that of the last attempt when this returns a negative value.
int Xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The driver's text fields have a fixed size, so the length ends at the first NUL or at the end of
// the field, whichever comes first.
std::string CardText(const uint8_t* text, size_t size) {
  return std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), size));
}

// Adds one entry per pixel format and discrete size. Each of the three nested enumerations counts
// its index up from 0 until the driver refuses one, which is how V4L2 marks the end of a list.
void ListFormats(int fd, std::vector<V4L2Camera::Format>* formats) {
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; Xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    if (desc.pixelformat != V4L2_PIX_FMT_YUYV && desc.pixelformat != V4L2_PIX_FMT_MJPEG) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      // Stepwise and continuous size ranges give no entries, because FormatFor matches exact sizes
      // only.
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      V4L2Camera::Format format;
      format.fourcc = desc.pixelformat;
      format.size = {static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height)};
      v4l2_frmivalenum interval{};
      interval.pixel_format = desc.pixelformat;
      interval.width = size.discrete.width;
      interval.height = size.discrete.height;
      for (interval.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        // V4L2 gives the time per frame, so the rate is the inverse: 1/30 s becomes 30 fps. In a
        // range, the shortest interval is the highest rate.
        const v4l2_fract f = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE ? interval.discrete : interval.stepwise.min;
        if (f.numerator == 0) continue;
        const double fps = static_cast<double>(f.denominator) / f.numerator;
        format.max_fps = std::max(format.max_fps, fps);
        // Zero means no rate seen yet; without this test the minimum would stay at 0.
        format.min_fps = format.min_fps == 0 ? fps : std::min(format.min_fps, fps);
        // A range is described by a single entry. Intervals from 1/30 to 1/5 s give max_fps 30
        // from the minimum and min_fps 5 from the maximum.
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE && interval.stepwise.max.numerator != 0) {
          format.min_fps = std::min(
              format.min_fps, static_cast<double>(interval.stepwise.max.denominator) / interval.stepwise.max.numerator);
          break;
        }
      }
      formats->push_back(format);
    }
  }
}

// One mapped driver buffer.
struct MappedBuffer {
  // MAP_FAILED marks a slot with nothing mapped, so cleanup after a partial failure can walk the
  // whole list and skip it.
  void* start = MAP_FAILED;
  size_t length = 0;
};

// Owns the device descriptor, the wake descriptor and the mappings of one running capture.
// Handlers are called on its thread, so the object must not be destroyed from inside one: the
// destructor joins that thread.
class V4L2Stream final : public CameraStream {
 public:
  V4L2Stream(int fd, int wake_fd, std::vector<MappedBuffer> buffers, V4L2Camera::Format format, bool limited,
             int stride, CameraDevice::FrameHandler on_frame, CameraDevice::LostHandler on_lost)
      : fd_(fd),
        wake_fd_(wake_fd),
        buffers_(std::move(buffers)),
        format_(format),
        limited_(limited),
        stride_(stride),
        on_frame_(std::move(on_frame)),
        on_lost_(std::move(on_lost)) {
    pool_ = PixelBufferPool::Create(format.size.width, format.size.height, kPixelFormat_420YpCbCr8BiPlanarFullRange);
    // Started last, when the pool and all other members are ready. The first frame may reach
    // on_frame before Open has returned.
    thread_ = std::thread([this] { Run(); });
  }
  ~V4L2Stream() override {
    // The flag is set before the wake-up so that Run finds it when poll returns. The thread must
    // have ended before the buffers are unmapped, since Deliver reads from them.
    stop_ = true;
    SignalWakeFd(wake_fd_);
    thread_.join();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (MappedBuffer& b : buffers_) {
      if (b.start != MAP_FAILED) munmap(b.start, b.length);
    }
    close(wake_fd_);
    close(fd_);
  }

 private:
  void Run() {
    SetCurrentThreadName("V4L2Capture");
    while (!stop_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = poll(fds, 2, kV4L2PollMs);
      // The wake descriptor only serves to end the poll; its events are not examined, because
      // stop_ is tested first.
      if (stop_) break;
      if (ready < 0 && errno == EINTR) continue;
      // A timeout is not a loss: a camera that sends nothing is simply waited for.
      if (ready <= 0) continue;
      // Tested before POLLIN, so a device that fails with a frame still pending is reported as
      // lost at once.
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        Lost(ENODEV);
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (Xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
        // The descriptor is non-blocking, so a dequeue with nothing ready returns EAGAIN instead
        // of hanging the thread where the wake-up could not reach it.
        if (errno == EAGAIN) continue;
        Lost(errno);
        return;
      }
      Deliver(buffer);
      // Given back whether or not Deliver used the frame; otherwise each dropped frame would leave
      // the driver one buffer fewer to fill.
      if (Xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) {
        Lost(errno);
        return;
      }
    }
  }

  // Converts one dequeued buffer into a pooled image and passes it on. The mapped memory is read
  // only during this call, as Run returns the buffer to the driver right after it.
  void Deliver(const v4l2_buffer& buffer) {
    if (buffer.index >= buffers_.size() || (buffer.flags & V4L2_BUF_FLAG_ERROR) || !pool_) return;
    std::shared_ptr<PixelBuffer> image = pool_->CreatePixelBuffer();
    if (!image) return;
    const uint8_t* data = static_cast<const uint8_t*>(buffers_[buffer.index].start);
    // Capped at the mapping's length, so a larger reported size cannot lead to reads past its end.
    const size_t used = std::min<size_t>(buffer.bytesused, buffers_[buffer.index].length);
    // YUYV must hold every row: 480 rows at a stride of 1280 need 614400 bytes, and a shorter
    // frame is refused. Motion-JPEG varies in size, so the decoder gets whatever was used.
    const bool ok =
        format_.fourcc == V4L2_PIX_FMT_MJPEG
            ? ConvertMjpegToNV12(data, used, image.get())
            : used >= static_cast<size_t>(stride_) * format_.size.height &&
                  ConvertYuyvToNV12(data, stride_, format_.size.width, format_.size.height, limited_, image.get());
    if (!ok) {
      // Once, then at every power of two: a camera that keeps sending what
      // does not convert is seen without filling the log.
      const uint64_t n = ++bad_frames_;
      if ((n & (n - 1)) == 0) {
        PLATFORM_LOGE("camera frame %s did not convert (%llu so far)",
                      format_.fourcc == V4L2_PIX_FMT_MJPEG ? "MJPEG" : "YUYV", static_cast<unsigned long long>(n));
      }
      return;
    }
    SampleTimingInfo timing;
    // Seconds and microseconds joined as nanoseconds: 12 s and 345678 us give 12345678000.
    const int64_t ns = static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000000 + buffer.timestamp.tv_usec * 1000;
    timing.presentation_time = MediaTime::Make(ns, 1000000000);
    on_frame_(SampleBuffer::CreateForImageBuffer(std::move(image), timing));
  }

  // Called at most once, as Run returns right after it. The descriptors and mappings stay until
  // the destructor.
  void Lost(int error) {
    PLATFORM_LOGE("camera stream ended: %s", std::strerror(error));
    if (on_lost_) on_lost_();
  }

  const int fd_;
  const int wake_fd_;
  std::vector<MappedBuffer> buffers_;
  const V4L2Camera::Format format_;
  const bool limited_;
  // Bytes per row as the driver granted them, which may include padding beyond two bytes per
  // pixel.
  const int stride_;
  CameraDevice::FrameHandler on_frame_;
  CameraDevice::LostHandler on_lost_;
  std::shared_ptr<PixelBufferPool> pool_;
  std::atomic<bool> stop_{false};
  uint64_t bad_frames_ = 0;  // on the stream's thread
  std::thread thread_;
};

}  // namespace

// Lists the usable nodes in a folder; one that cannot be opened as a directory gives an empty
// list, because the error goes to ec.
std::vector<std::shared_ptr<CameraDevice>> V4L2Camera::Scan(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Accepts "video" followed by digits alone: video0 passes, while video and video0a do not.
    if (name.rfind("video", 0) == 0 && name.size() > 5 &&
        std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      paths.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified. Sorting as text makes the list repeatable, with video10 ahead
  // of video2.
  std::sort(paths.begin(), paths.end());
  std::vector<std::shared_ptr<CameraDevice>> devices;
  for (const std::string& path : paths) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Listed, so that starting it reports the denial rather than nothing.
      if (errno == EACCES) {
        devices.push_back(std::make_shared<V4L2Camera>(path, path, "", true, std::vector<Format>{}));
      }
      continue;
    }
    v4l2_capability cap{};
    if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      // The capabilities field covers the whole physical device, device_caps just this node. A
      // webcam's metadata node is told from its capture node by the second.
      const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
        std::vector<Format> formats;
        ListFormats(fd, &formats);
        if (!formats.empty()) {
          devices.push_back(std::make_shared<V4L2Camera>(path, CardText(cap.card, sizeof cap.card),
                                                         CardText(cap.bus_info, sizeof cap.bus_info), false,
                                                         std::move(formats)));
        }
      }
    }
    close(fd);
  }
  return devices;
}

V4L2Camera::V4L2Camera(std::string path, std::string name, std::string bus, bool denied, std::vector<Format> formats)
    : path_(std::move(path)),
      name_(std::move(name)),
      bus_(std::move(bus)),
      denied_(denied),
      formats_(std::move(formats)) {}

bool V4L2Camera::isConnected() const { return access(path_.c_str(), F_OK) == 0; }

// Access is asked afresh on each call, but a camera listed as denied stays so; a new Scan is
// needed to see a later grant. Failures other than EACCES, such as a missing node, do not count as
// denial.
CameraAuthorization V4L2Camera::authorizationStatus() const {
  if (denied_ || access(path_.c_str(), R_OK | W_OK) != 0) {
    return errno == EACCES || denied_ ? kCameraAuthorizationDenied : kCameraAuthorizationAuthorized;
  }
  return kCameraAuthorizationAuthorized;
}

// Needs an exact size match and returns null without one. The pointer leads into formats_, which
// is const, so it stays valid for the camera's life.
const V4L2Camera::Format* V4L2Camera::FormatFor(const CameraSize& size) const {
  // Uncompressed where the device offers it at this size: no decoding cost.
  const Format* found = nullptr;
  for (const Format& f : formats_) {
    if (f.size.width != size.width || f.size.height != size.height) continue;
    if (!found || f.fourcc == V4L2_PIX_FMT_YUYV) found = &f;
  }
  return found;
}

// The high preset takes the largest area, the first one on a tie; the fixed presets need an exact
// match. On false, size is left untouched.
bool V4L2Camera::sizeForPreset(const std::string& preset, CameraSize* size) const {
  if (preset == kPresetHigh) {
    const Format* largest = nullptr;
    for (const Format& f : formats_) {
      if (!largest || f.size.width * f.size.height > largest->size.width * largest->size.height) largest = &f;
    }
    if (!largest) return false;
    *size = largest->size;
    return true;
  }
  CameraSize wanted;
  if (preset == kPreset640x480) {
    wanted = {640, 480};
  } else if (preset == kPreset960x540) {
    wanted = {960, 540};
  } else if (preset == kPreset1280x720) {
    wanted = {1280, 720};
  } else {
    return false;
  }
  if (!FormatFor(wanted)) return false;
  *size = wanted;
  return true;
}

// Judges the rate for the size last opened, or 640x480 before that. Only active_ needs the lock,
// since formats_ cannot change.
bool V4L2Camera::supportsFrameRate(double fps) const {
  CameraSize active;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active = active_;
  }
  const Format* f = FormatFor(active);
  return f && fps >= f->min_fps && fps <= f->max_fps;
}

// Acquires descriptor, buffers and wake-up in turn, and each failure releases what was taken so
// far. The error comes back as a negative errno, or 0 on success.
std::unique_ptr<CameraStream> V4L2Camera::Open(const CameraSize& size, int fps, FrameHandler on_frame,
                                               LostHandler on_lost, int* error) {
  auto fail = [&](int e, const char* what) -> std::unique_ptr<CameraStream> {
    PLATFORM_LOGE("camera %s: %s: %s", path_.c_str(), what, std::strerror(e));
    if (error) *error = -e;
    return nullptr;
  };
  const Format* format = FormatFor(size);
  if (!format) return fail(EINVAL, "no YUYV or MJPEG format of that size");
  const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno, "open");
  auto fail_closing = [&](const char* what) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    close(fd);
    return fail(e, what);
  };
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(size.width);
  fmt.fmt.pix.height = static_cast<uint32_t>(size.height);
  fmt.fmt.pix.pixelformat = format->fourcc;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  if (Xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) return fail_closing("set format");
  // VIDIOC_S_FMT can succeed with values the driver adjusted, so they are compared with the
  // request. No call failed here, hence errno is set by hand for fail_closing.
  if (static_cast<int>(fmt.fmt.pix.width) != size.width || static_cast<int>(fmt.fmt.pix.height) != size.height ||
      fmt.fmt.pix.pixelformat != format->fourcc) {
    errno = EINVAL;
    return fail_closing("the driver changed the format");
  }
  if (fps > 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, static_cast<uint32_t>(fps)};
    // A driver without frame-rate control keeps its own; frames still flow.
    if (Xioctl(fd, VIDIOC_S_PARM, &parm) < 0) PLATFORM_LOGW("camera %s: frame rate not set", path_.c_str());
  }
  v4l2_requestbuffers request{};
  request.count = kV4L2BufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (Xioctl(fd, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) return fail_closing("request buffers");
  std::vector<MappedBuffer> buffers(request.count);
  auto unmap_all = [&buffers] {
    for (MappedBuffer& b : buffers) {
      if (b.start != MAP_FAILED) munmap(b.start, b.length);
    }
  };
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (Xioctl(fd, VIDIOC_QUERYBUF, &buffer) < 0) {
      unmap_all();
      return fail_closing("query buffer");
    }
    buffers[i].length = buffer.length;
    buffers[i].start = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
    // Every buffer is queued before streaming starts, as the driver fills queued ones only.
    if (buffers[i].start == MAP_FAILED || Xioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
      unmap_all();
      return fail_closing("map buffer");
    }
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  const int wake = CreateWakeFd();
  if (wake < 0 || Xioctl(fd, VIDIOC_STREAMON, &type) < 0) {
    if (wake >= 0) close(wake);
    unmap_all();
    return fail_closing("stream on");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only once streaming has started, so a failed open keeps the earlier size.
    active_ = size;
  }
  // Anything not declared full range, the unspecified default included, is treated as limited.
  const bool limited = fmt.fmt.pix.quantization != V4L2_QUANTIZATION_FULL_RANGE;
  if (error) *error = 0;
  // Ownership of both descriptors and the mappings passes to the stream here, so nothing is
  // released on this path.
  return std::make_unique<V4L2Stream>(fd, wake, std::move(buffers), *format, limited,
                                      static_cast<int>(fmt.fmt.pix.bytesperline), std::move(on_frame),
                                      std::move(on_lost));
}

// The virtual camera goes last, so the list is never empty and DefaultCameraDevice can take its
// front: a scanned node if there is one, else the virtual camera.
std::vector<std::shared_ptr<CameraDevice>> CameraDevices() {
  std::vector<std::shared_ptr<CameraDevice>> devices = V4L2Camera::Scan();
  devices.push_back(VirtualCamera::Default());
  return devices;
}

std::shared_ptr<CameraDevice> DefaultCameraDevice() { return CameraDevices().front(); }

}  // namespace zomirel::platform::capture
