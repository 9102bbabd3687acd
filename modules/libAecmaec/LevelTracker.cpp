/*
 * Follows a floor or peak through a stream of levels, one level per call, with all state held by
 * the caller. A level beyond the tracked value normally moves it at once, while the way back needs
 * a block of n buffered levels. The capturing variants also copy the frame that stands for the
 * floor into a template. The caller must keep the count and buffer together between calls, since
 * count is the next slot to write.
 */
#include "modules/libAecmaec/LevelTracker.h"

#include <cmath>
#include <cstring>

namespace zomirel {
namespace {

// An armed hold loses one step per call, so 200 in steps of 20 lasts ten calls and ends at 0.
constexpr int32_t kHoldArmed = 200;
constexpr int32_t kHoldStep = 20;
constexpr int32_t kHoldExpired = -9999;

float BlockMinimum(const float* buffer, int32_t n) {
  // Starting at 0 caps the result at 0 dB, which fits levels of 0 dB and below.
  float m = 0.0f;
  for (int32_t i = 0; i < n; ++i)
    if (buffer[i] < m) m = buffer[i];
  return m;
}

float BlockMaximum(const float* buffer, int32_t n) {
  float m = -100.0f;
  for (int32_t i = 0; i < n; ++i)
    if (buffer[i] > m) m = buffer[i];
  return m;
}

int16_t Saturate(float v) {
  if (v < -32768.0f) return -32768;
  // Written so that a NaN fails both comparisons and becomes 32767 instead of reaching the integer
  // cast.
  return static_cast<int16_t>(v < 32767.0f ? v : 32767.0f);
}

void CopyFrame(int16_t* to, const int16_t* from, int32_t length) {
  std::memcpy(to, from, static_cast<size_t>(length) * sizeof(int16_t));
}

void CopyFrame(int16_t* to, const float* from, int32_t length) {
  for (int32_t i = 0; i < length; ++i) to[i] = Saturate(from[i]);
}

int32_t ClampedFloor(float* floor, int32_t* count, float* buffer, int32_t n, float x, float clamp) {
  float& f = *floor;
  if (f > x) {
    // With the floor at -60, a level of -75 is ignored but -65 is taken. An ignored level leaves
    // the running block as it was.
    if (f < -40.0f && static_cast<double>(x) < static_cast<double>(f) - 10.0) return 0;
    f = x > clamp ? x : clamp;
    *count = 0;
    return 1;
  }
  // Skipped frames keep the count, so a block is n accepted levels, not n consecutive ones. At a
  // floor of -56 or lower loud frames are buffered, which lets the floor climb out.
  if (f > -56.0f && x > -40.0f && x > f + 21.0f) return 0;
  buffer[(*count)++] = x;
  if (*count < n) return 0;
  const float m = BlockMinimum(buffer, n);
  f = m - f > 7.0f ? f + 7.0f : m;
  *count = 0;
  return 1;
}

// The block step shared by the capturing floors: the candidate follows the
// frames whose level undercuts the buffered one; a full block raises the
// floor and makes the candidate the template (scaled down when the floor
// may rise by only 2 dB).
template <typename Frame>
void CaptureBlock(float* floor, int32_t* count, float* buffer, int32_t n, float x, int32_t* flag,
                  const Frame* frame, int32_t frame_length, int16_t* candidate, int16_t* templ) {
  float& f = *floor;
  // Must run before the slot is overwritten. After a full block the slots hold 0, so any level
  // below 0 dB replaces the candidate; after a drop, which resets only the count, they still hold
  // levels of the abandoned block.
  if (buffer[*count] > x) CopyFrame(candidate, frame, frame_length);
  buffer[(*count)++] = x;
  if (*count < n) return;
  const float m = BlockMinimum(buffer, n);
  if (m - f > 7.0f) {
    // Uses the floor before it is raised. With f = -60 and m = -45 the gain is -13 dB, about
    // 0.224, which brings the candidate down to the new floor of -58.
    const float gain = static_cast<float>(std::pow(10.0, static_cast<double>(f + 2.0f - m) / 20.0));
    for (int32_t i = 0; i < frame_length; ++i) templ[i] = Saturate(static_cast<float>(candidate[i]) * gain);
    f = f + 2.0f;
  } else {
    f = m;
    CopyFrame(templ, candidate, frame_length);
  }
  *flag = 1;
  *count = 0;
  for (int32_t i = 0; i < n; ++i) buffer[i] = 0.0f;
}

}  // namespace

int32_t LevelTracker_Floor(const void*, float* floor, int32_t* count, float* buffer, int32_t n, float x) {
  return ClampedFloor(floor, count, buffer, n, x, -80.0f);
}

int32_t LevelTracker_Floor67(const void*, float* floor, int32_t* count, float* buffer, int32_t n, float x) {
  return ClampedFloor(floor, count, buffer, n, x, -67.0f);
}

int32_t LevelTracker_FloorSimple(const void*, float* floor, int32_t* count, float* buffer, int32_t n, float x) {
  float& f = *floor;
  if (f > x) {
    f = x;
    *count = 0;
    return 1;
  }
  // Unlike in ClampedFloor, a loud frame restarts the block, so a rise needs n frames in a row
  // without one.
  if (x > -50.0f && x > f + 18.0f) {
    *count = 0;
    return 0;
  }
  buffer[(*count)++] = x;
  if (*count < n) return 0;
  f = BlockMinimum(buffer, n);
  *count = 0;
  return 1;
}

int32_t LevelTracker_Peak(float* peak, int32_t* count, float* buffer, int32_t n, float x) {
  if (x > *peak) {
    *peak = x;
    *count = 0;
    return 1;
  }
  buffer[(*count)++] = x;
  if (*count < n) return 0;
  *peak = BlockMaximum(buffer, n);
  *count = 0;
  return 1;
}

int32_t LevelTracker_FloorCaptureF(const void*, float* floor, int32_t* count, float* buffer, int32_t n, float x,
                                   int32_t* flag, const void*, const void*, int32_t* quiet_flag, const float* frame,
                                   int32_t frame_length, const void*, int16_t* candidate, int16_t* templ) {
  *flag = 0;
  *quiet_flag = 0;
  float& f = *floor;
  if (f > x) {
    *count = 0;
    f = x;
    *flag = -1;
    CopyFrame(templ, frame, frame_length);
    return 0;
  }
  if (x > -50.0f && x > f + 18.0f) return 0;
  CaptureBlock(floor, count, buffer, n, x, flag, frame, frame_length, candidate, templ);
  return 0;
}

int32_t LevelTracker_FloorCapture(const void*, float* floor, int32_t* count, float* buffer, int32_t n, float x,
                                  int32_t* flag, int32_t* hold, float* quiet_level, int32_t* quiet_flag,
                                  const int16_t* frame, int32_t frame_length, int16_t* quiet_template,
                                  int16_t* candidate, int16_t* templ) {
  *flag = 0;
  *quiet_flag = 0;
  float& f = *floor;
  int32_t& h = *hold;
  float& q = *quiet_level;
  int32_t result = 0;
  if (f > x) {
    *count = 0;
    if (x >= -65.0f || f > -55.0f) {
      f = x;
      *flag = -1;
      CopyFrame(templ, frame, frame_length);
    } else {
      // A very quiet frame under a very quiet floor: watch the next calls
      // for the quietest frame before trusting it.
      bool arm = false;
      if (h == 0) {
        // The expired branch copies quiet_template before arming, because the watch step below can
        // overwrite it in this same call.
        arm = true;
      } else if (h == kHoldExpired) {
        // With the floor at -60, a watched level of -70 is accepted and -80 is not.
        if (f - 15.0f <= q) {
          // The watch found a level close enough: it becomes the floor.
          f = q;
          *flag = -1;
          CopyFrame(templ, quiet_template, frame_length);
        }
        q = 0.0f;
        h = 0;
        arm = true;
      } else if (h < 0) {
        return 0;
      }
      if (arm) {
        h = kHoldArmed;
        q = 0.0f;
      }
      result = 1;
    }
  } else if (!(x > -50.0f && x > f + 18.0f)) {
    CaptureBlock(floor, count, buffer, n, x, flag, frame, frame_length, candidate, templ);
  }
  // Runs on each call while the hold is positive, whatever the level, and includes the arming
  // call; that is why hold reads 180 after arming.
  if (h <= 0) return result;
  if (q > x) {
    q = x;
    CopyFrame(quiet_template, frame, frame_length);
  }
  *quiet_flag = 1;
  h = h >= kHoldStep ? h - kHoldStep : kHoldExpired;
  return result;
}

}  // namespace zomirel
