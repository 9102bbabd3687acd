/*
 * Maps each level to its field and its usage event through two tables indexed by the enum's value.
 * The need for the face filter and the first-use report both build on those lookups, so the enum
 * and both tables must keep the same order.
 */
#include "beauty/beauty/ZoCImage/ZoCBeautyParams.h"

#include <algorithm>

#include "basic/datareport/ZoDRApi.h"

namespace zomirel {

namespace {
// In ZoCBeautyLevel order.
constexpr int32_t kBeautyUsageEvents[kZoCBeautyLevelCount] = {
    1202, 1203, 1204, 1205, 1206, 1213, 1214, 1215, 1216, 1231, 1217, 1229, 1230, 1218,
    1219, 1220, 1221, 1222, 1223, 1224, 1225, 1226, 1227, 0,    0,    0,    0,
};
}  // namespace

int32_t ZoCBeautyUsageEvent(ZoCBeautyLevel level) { return kBeautyUsageEvents[static_cast<int>(level)]; }

// Rebuilt on each call because it holds addresses inside this object. The returned reference lives
// as long as the record.
float& ZoCBeautyParams::level(ZoCBeautyLevel which) {
  float* const levels[kZoCBeautyLevelCount] = {
      &beautyLevel,       &whiteLevel,         &ruddyLevel,         &eyeScaleLevel,         &faceSlimLevel,
      &faceBeautyLevel,   &faceVLevel,         &chinLevel,          &faceShortLevel,        &narrowFaceLevel,
      &noseSlimLevel,     &eyeLightenLevel,    &toothWhitenLevel,   &wrinkleRemoveLevel,    &pounchRemoveLevel,
      &smileLinesRemoveLevel, &foreheadLevel,  &eyeDistanceLevel,   &eyeAngleLevel,         &mouthShapeLevel,
      &noseWingLevel,     &nosePositionLevel,  &lipsThicknessLevel, &longLegLevel,          &thinWaistLevel,
      &thinBodyLevel,     &thinShoulderLevel,
  };
  return *levels[static_cast<int>(which)];
}

bool ZoCBeautyParams::needsSorra() const {
  if (templatePath) return true;
  // Starts after the beauty, white and ruddy levels, which do not count; this depends on the
  // enum's order.
  for (int i = static_cast<int>(ZoCBeautyLevel::kEyeScale); i < kZoCBeautyLevelCount; ++i) {
    // NaN differs from 0 too.
    if (level(static_cast<ZoCBeautyLevel>(i)) != 0) return true;
  }
  return false;
}

ZoCBeautyReportFlags::ZoCBeautyReportFlags()
    : reporter_([](int32_t event) { ZoDRApi::zoReportDAU(event); }) {}

bool ZoCBeautyReportFlags::reportFirstUse(ZoCBeautyLevel which, float value) {
  const int32_t event = ZoCBeautyUsageEvent(which);
  // Levels without an event leave here and are never flagged. NaN passes, as it differs from 0.
  if (event == 0 || value == 0 || flag(which)) return false;
  if (reporter_) reporter_(event);
  // Flagged even when the reporter is empty.
  setFlag(which, true);
  return true;
}

float ZoCClampFilterStrength(float strength) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 along with zero and
  // negative values.
  if (!(strength > 0)) return 0;
  return std::min(strength, 1.0f);
}

}  // namespace zomirel
