// The screen-share module's following of the shared area, on the main
// queue: the tracking timer, the highlight border and the pointer overlay,
// and the watermark slot the overlay goes through.
#include <algorithm>
#include <cmath>

#include "api/common/ZoCBorderWindow.h"
#include "api/common/ZoCDesktop.h"
#include "api/common/ZoCScreenAndEnc.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "platform/capture/XWindowServer.h"

namespace zomirel::api {

namespace {

// The overlay's arrow, drawn here: X black, o white, blank clear.
constexpr const char* kTrackArrow[] = {
    "X           ", "XX          ", "XoX         ", "XooX        ", "XoooX       ", "XooooX      ",
    "XoooooX     ", "XooooooX    ", "XoooooooX   ", "XooooooooX  ", "XooooooooX  ", "XoooXXXXXXXX",
    "XooX XooX   ", "XoX  XooX   ", "XX    XooX  ", "X     XooX  ", "       XooX ", "       XooX ",
    "        XX  ",
};

// The width is fixed at 12, so each string in kTrackArrow must hold 12 characters, while the
// height follows the number of rows, 19 here. Blank cells keep the zero fill and so stay fully
// transparent.
platform::Image MakeTrackArrow() {
  const int height = static_cast<int>(sizeof kTrackArrow / sizeof kTrackArrow[0]);
  const int width = 12;
  std::vector<uint8_t> bgra(static_cast<size_t>(width * height * 4), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const char c = kTrackArrow[y][x];
      if (c == ' ') continue;
      const uint8_t v = c == 'X' ? 0 : 255;
      uint8_t* p = &bgra[static_cast<size_t>((y * width + x) * 4)];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  platform::Image image;
  image.width = width;
  image.height = height;
  image.bgra = std::move(bgra);
  return image;
}

// Exact comparison without tolerance: a change in any one coordinate counts as movement.
bool TrackSameRect(ZoRect a, ZoRect b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The negated test also counts NaN sizes as empty.
bool TrackEmpty(ZoRect r) { return !(r.width > 0 && r.height > 0); }

// Rectangles that merely touch share no area and give the zero rectangle.
ZoRect TrackIntersection(ZoRect a, ZoRect b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {};
  return ZoRect{left, top, right - left, bottom - top};
}

}  // namespace

// ---- geometry ----

ZoRect ZoCScreenAndEnc::getCroppedShareFrame(ZoRect crop, ZoRect frame) {
  // An empty crop means the whole frame. A crop lying outside the frame instead gives the zero
  // rectangle below, which callers take as nothing to show.
  if (TrackEmpty(crop)) return frame;
  // The crop is clipped while still relative to the frame, then shifted. With crop {700, 500, 400,
  // 400} and frame {100, 50, 800, 600}, the clip leaves {700, 500, 100, 100} and the result is
  // {800, 550, 100, 100}.
  ZoRect r = TrackIntersection(crop, ZoRect{0, 0, frame.width, frame.height});
  if (TrackEmpty(r)) return {};
  r.x += frame.x;
  r.y += frame.y;
  return r;
}

ZoRect ZoCScreenAndEnc::screenShareFrame(ZoRect crop, ZoRect screen) {
  // The cropped rectangle already includes screen.y, which is why the flip below adds it twice.
  // For screen {1440, 0, 1920, 1080} and crop {10, 10, 100, 100}, y becomes 1080 - (10 + 100) =
  // 970.
  ZoRect r = getCroppedShareFrame(crop, screen);
  if (TrackEmpty(r)) return {};
  // The top-left based crop turned into the screen's bottom-left coordinates.
  r.y = 2 * screen.y + screen.height - (r.y + r.height);
  return r;
}

ZoRect ZoCScreenAndEnc::windowShareFrame(ZoRect crop, ZoRect bounds, ZoRect mainScreen) {
  ZoRect r = getCroppedShareFrame(crop, bounds);
  if (TrackEmpty(r)) return {};
  // Window bounds are measured from the main display's top, so the flip uses that display's height
  // wherever the window is. With a height of 900, a window at y 50 and 600 high gets 250, and the
  // margin then lowers it to 245.
  r.y = mainScreen.y + mainScreen.height - (r.y + r.height);
  return ZoRect{r.x - kBorderMargin, r.y - kBorderMargin, r.width + 2 * kBorderMargin, r.height + 2 * kBorderMargin};
}

ZoRect ZoCScreenAndEnc::aspectFitRect(ZoSize aspect, ZoRect bounds) {
  if (!(aspect.width > 0 && aspect.height > 0) || TrackEmpty(bounds)) return {};
  // The smaller ratio keeps both sides within bounds. For 810 by 610 in 1280 by 720 the ratios are
  // 1.58 and 1.18, so the result is about 956 by 720, centred at x 162.
  const double k = std::min(bounds.width / aspect.width, bounds.height / aspect.height);
  const double w = aspect.width * k;
  const double h = aspect.height * k;
  return ZoRect{bounds.x + (bounds.width - w) / 2, bounds.y + (bounds.height - h) / 2, w, h};
}

const platform::Image& ZoCScreenAndEnc::arrowImage() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const platform::Image arrow = MakeTrackArrow();
  return arrow;
}

std::shared_ptr<platform::Image> ZoCScreenAndEnc::pointerOverlay(ZoRect area, ZoSize videoSize, double pointerX,
                                                                 double pointerY) {
  if (TrackEmpty(area)) return nullptr;
  // Just the size of the fitted rectangle matters: the overlay is the fitted picture itself,
  // without the bars around it.
  const ZoRect canvas = aspectFitRect(ZoSize{area.width, area.height}, ZoRect{0, 0, videoSize.width, videoSize.height});
  const int cw = static_cast<int>(canvas.width);
  const int ch = static_cast<int>(canvas.height);
  // A side can be positive and still truncate to zero pixels, which leaves no picture to make.
  if (cw <= 0 || ch <= 0) return nullptr;
  const double k = canvas.width / area.width;
  // Both pointer offsets are measured from the area's bottom-left corner, so my grows upwards and
  // is turned round only when rows are written.
  const double mx = (pointerX - area.x) * canvas.width / area.width;
  const double my = (pointerY - area.y) * canvas.height / area.height;
  const platform::Image& arrow = arrowImage();
  // The arrow scales with the picture: at 1.18 its 12 by 19 becomes 14 by 22 after truncation.
  const int dw = static_cast<int>(arrow.width * k);
  const int dh = static_cast<int>(arrow.height * k);
  // The tip a little up and to the left of the arrow's corner, as drawn.
  const int x = static_cast<int>(mx) - dw / 4;
  const int y = static_cast<int>(my) - (3 * dh) / 4;

  std::vector<uint8_t> pixels(static_cast<size_t>(cw) * static_cast<size_t>(ch) * 4, 0);
  // At a scale below 1/12 the arrow's width truncates to zero; the overlay is then returned fully
  // transparent, not null.
  std::shared_ptr<platform::Image> scaled = dw > 0 && dh > 0 ? arrow.Scaled(dw, dh) : nullptr;
  if (scaled) {
    // (x, y) is the arrow's bottom-left corner; rows run from the top.
    const int top = ch - (y + dh);
    for (int row = 0; row < dh; ++row) {
      // The arrow may hang over any edge, so each row and column is tested before it is used as an
      // index.
      const int py = top + row;
      if (py < 0 || py >= ch) continue;
      for (int col = 0; col < dw; ++col) {
        const int px = x + col;
        if (px < 0 || px >= cw) continue;
        const uint8_t* s = &scaled->bgra[static_cast<size_t>((row * dw + col) * 4)];
        // All four bytes are copied without blending, which is enough because the canvas beneath
        // is still clear.
        std::copy(s, s + 4, &pixels[(static_cast<size_t>(py) * static_cast<size_t>(cw) + static_cast<size_t>(px)) * 4]);
      }
    }
  }
  return platform::Image::FromBgra(cw, ch, std::move(pixels));
}

// ---- the shared area on the desktop ----

ZoRect ZoCScreenAndEnc::getScreenShareFrame() {
  const ZoRect crop = cropRect();
  for (const auto& [id, frame] : ZoCDesktop::screenFrames()) {
    // An id that matches no screen falls through to the zero rectangle, and the timer then hides
    // the border.
    if (id == displayID_) return screenShareFrame(crop, frame);
  }
  return {};
}

ZoRect ZoCScreenAndEnc::getWindowShareFrame() {
  // For a window source displayID_ holds the window's number.
  const uint64_t number = static_cast<uint64_t>(displayID_.load());
  const auto displays = platform::capture::XWindowServer::Displays();
  if (displays.empty()) return {};
  const platform::capture::CaptureRect main = displays.front().bounds;
  for (const platform::capture::WindowInfo& info : platform::capture::XWindowServer::Windows(true)) {
    if (info.id != number) continue;
    if (!info.on_screen) return {};
    // Bounds measured from the main display's top-left corner.
    const ZoRect bounds{static_cast<double>(info.bounds.x - main.x), static_cast<double>(info.bounds.y - main.y),
                        static_cast<double>(info.bounds.width), static_cast<double>(info.bounds.height)};
    return windowShareFrame(cropRect(), bounds, ZoCDesktop::mainScreenFrame());
  }
  return {};
}

// ---- the tracking timer and the border ----

const std::shared_ptr<ZoCBorderWindow>& ZoCScreenAndEnc::borderWindow() {
  // Made on first use and without a lock, so this must be called on the main queue.
  if (!borderWindow_) borderWindow_ = ZoCBorderWindow::init();
  return borderWindow_;
}

bool ZoCScreenAndEnc::hasScreenTimer() const { return screenTimer_ != nullptr; }

void ZoCScreenAndEnc::StartScreenTimer() {
  isPausingOnWindowFrameChange_ = false;
  // A second start keeps the running timer, having just reset the pause flag.
  if (screenTimer_) return;
  screenTimer_ = platform::DispatchTimer::Create(platform::DispatchQueue::MainQueue());
  // The module owns the timer, so a strong capture would keep the module alive through its own
  // member. The lock holds it for the length of one tick.
  std::weak_ptr<ZoCScreenAndEnc> weak = weak_from_this();
  screenTimer_->Start(kTrackingIntervalMs, kTrackingIntervalMs, 0, [weak] {
    if (auto self = weak.lock()) self->onScreenTimer();
  });
}

void ZoCScreenAndEnc::StopScreenTimer() {
  // Runs even without a timer, since a direct onScreenTimer call can also have shown the border.
  hideBorderWindow();
  if (!screenTimer_) return;
  screenTimer_->Cancel();
  screenTimer_.reset();
}

void ZoCScreenAndEnc::onScreenTimer() {
  if (!highlight_) {
    hideBorderWindow();
    return;
  }
  // Any source but a display is looked up as a window, the unset source 0 included.
  const ZoRect frame = videoInputSource_ != kSourceDisplay ? getWindowShareFrame() : getScreenShareFrame();
  if (TrackEmpty(frame)) {
    hideBorderWindow();
    return;
  }
  const std::shared_ptr<ZoCBorderWindow>& border = borderWindow();
  // Compared before setFrame stores the new frame; the other way round every tick would look
  // still. A moved area hides the border for this tick, and the next tick with the same frame
  // shows it again.
  isPausingOnWindowFrameChange_ = !TrackSameRect(frame, border->frame());
  border->setFrame(frame);
  if (!isPausingOnWindowFrameChange_) {
    // Repeated on each still tick, so the border is restacked if other windows have been raised
    // meanwhile.
    showBorderWindow();
  } else {
    hideBorderWindow();
  }
}

void ZoCScreenAndEnc::showBorderWindow() {
  const std::shared_ptr<ZoCBorderWindow>& border = borderWindow();
  if (videoInputSource_ == kSourceDisplay) {
    border->orderFront();
  } else {
    // X has no window levels: stacking just above the shared window is all.
    border->orderAbove(static_cast<uint64_t>(displayID_.load()));
  }
}

void ZoCScreenAndEnc::hideBorderWindow() {
  isPausingOnWindowFrameChange_ = false;
  // Never made: nothing shows.
  if (borderWindow_) borderWindow_->orderOut();
}

// ---- the pointer overlay ----

std::shared_ptr<platform::Image> ZoCScreenAndEnc::appendMouseCursor() {
  // This area includes the border's margin, so an uncropped 800 by 600 window gives an overlay
  // with the proportions of 810 by 610.
  const ZoRect area = getWindowShareFrame();
  if (TrackEmpty(area)) return nullptr;
  const auto pointer = ZoCDesktop::mouseLocation();
  if (!pointer) return nullptr;
  return pointerOverlay(area, videoSize(), pointer->first, pointer->second);
}

void ZoCScreenAndEnc::addWartMark() {
  if (videoInputSource_ == kSourceDisplay) {
    setWatermark(nullptr);
    return;
  }
  RunOnMain([](ZoCScreenAndEnc& self) {
    if (auto preprocessor = self.videoPreproccessor()) preprocessor->setUseWaterMarkAsInput(true);
    // With the cursor off, or no area or pointer found, null goes through and clears the slot.
    self.setWatermark(self.capturesCursor_ ? self.appendMouseCursor() : nullptr);
    self.setWatermarkNormalization(ZoRect{0, 0, 1, 1});
  });
}

void ZoCScreenAndEnc::setWatermark(std::shared_ptr<platform::Image> image) {
  RunOnCaptureQueue([image = std::move(image)](ZoCScreenAndEnc& self) {
    {
      // The lock must end before ApplyWatermark, which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.watermark_ = image;
    }
    self.ApplyWatermark();
  });
}

void ZoCScreenAndEnc::setWatermarkNormalization(ZoRect rect) {
  // Storing the rectangle applies nothing by itself; the next ApplyWatermark reads it.
  std::lock_guard<std::mutex> lock(mutex_);
  watermarkNormalization_ = rect;
}

void ZoCScreenAndEnc::ApplyWatermark() {
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  std::shared_ptr<platform::Image> image;
  {
    // The pointers are copied under the lock and used after it, so the pre-processor is not called
    // with the mutex held.
    std::lock_guard<std::mutex> lock(mutex_);
    preprocessor = videoPreproccessor_;
    image = watermark_;
    // The rectangle is only the on switch.
    if (watermarkNormalization_.IsZero()) return;
  }
  // Without a pre-processor the image stays in watermark_ for a later call.
  if (!preprocessor) return;
  if (image) {
    // The rectangle spans the image in its own pixels, for instance {0, 0, 956, 720}.
    preprocessor->setWaterMarkImage(image, ZoRect{0, 0, static_cast<double>(image->width),
                                                  static_cast<double>(image->height)});
  } else {
    preprocessor->setWaterMarkImage(nullptr, ZoRect{});
  }
}

}  // namespace zomirel::api
