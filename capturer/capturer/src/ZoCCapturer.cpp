/*
 * Helpers shared by the capturers: a log line tagged with the capturer's address, conversion of a
 * media time to whole milliseconds, and the step that closes a frame-rate window.
 */
#include "capturer/capturer/src/ZoCCapturer.h"

#include <cmath>
#include <cstdio>

#include "basic/datareport/ZoCMonitorAPI.h"

namespace zomirel {

void ZoCaptureOnlineLog(const void* capturer, const std::string& text) {
  char prefix[64];
  std::snprintf(prefix, sizeof(prefix), "VideoCapture[%p]: ", capturer);
  ZoCMonitorAPI::OnlineLog(2, (prefix + text).c_str(), nullptr, 0);
}

uint64_t ZoCaptureTimeMs(const platform::MediaTime& time) {
  if (!time.IsValid() || time.IsIndefinite() || time.timescale <= 0) return 0;
  // Integer arithmetic keeps nanosecond clocks exact past 2^53.
  const int64_t scale = time.timescale;
  // Whole seconds are split off before multiplying, which keeps the products small: value 12345678
  // at scale 1000000 gives whole 12000, ms 12345 and remainder 678000, which rounds up to 12346.
  const int64_t whole = time.value / scale * 1000;
  const int64_t rest = time.value % scale * 1000;
  int64_t ms = whole + rest / scale;
  const int64_t remainder = rest % scale;
  if (2 * std::llabs(remainder) >= scale) ms += remainder > 0 ? 1 : -1;
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool ZoCaptureRateWindow::Close(uint64_t now, uint64_t count, double* rate) {
  // A clock behind the window's start leaves it open; the unsigned difference would otherwise wrap
  // to a huge elapsed time.
  if (now < lastCalculateTS || now - lastCalculateTS < 1000) return false;
  const uint64_t elapsed = now - lastCalculateTS;
  *rate = static_cast<double>(count - lastCaptureFrameCount) * 1000.0 / static_cast<double>(elapsed);
  lastCaptureFrameCount = count;
  lastCalculateTS += elapsed;
  return true;
}

}  // namespace zomirel
