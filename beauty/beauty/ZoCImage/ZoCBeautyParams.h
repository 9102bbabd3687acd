// The beauty, face-shape, body, filter, green-screen and motion-template
// settings as one record, the setter protocol that carries them to the
// pre-processor, and the one-shot flags of their first-use reports.
// Levels are fractions and 0 is off; a level that is not a number counts
// as set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/Image.h"

namespace zomirel {

// Every level setting, in the record's order.
enum class ZoCBeautyLevel {
  kBeauty,
  kWhite,
  kRuddy,
  kEyeScale,
  kFaceSlim,
  kFaceBeauty,
  kFaceV,
  kChin,
  kFaceShort,
  kNarrowFace,
  kNoseSlim,
  kEyeLighten,
  kToothWhiten,
  kWrinkleRemove,
  kPounchRemove,
  kSmileLinesRemove,
  kForehead,
  kEyeDistance,
  kEyeAngle,
  kMouthShape,
  kNoseWing,
  kNosePosition,
  kLipsThickness,
  kLongLeg,
  kThinWaist,
  kThinBody,
  kThinShoulder,
};
inline constexpr int kZoCBeautyLevelCount = static_cast<int>(ZoCBeautyLevel::kThinShoulder) + 1;

// The usage event reported at a level's first use; 0 for the body levels,
// which report nothing.
int32_t ZoCBeautyUsageEvent(ZoCBeautyLevel level);

class ZoCBeautyParams {
 public:
  std::optional<std::string> templatePath;
  bool enableSharpnessEnhancement = false;
  float beautyLevel = 0;
  float whiteLevel = 0;
  float ruddyLevel = 0;
  float eyeScaleLevel = 0;
  float faceSlimLevel = 0;
  float faceBeautyLevel = 0;
  float faceVLevel = 0;
  float chinLevel = 0;
  float faceShortLevel = 0;
  float narrowFaceLevel = 0;
  float noseSlimLevel = 0;
  float eyeLightenLevel = 0;
  float toothWhitenLevel = 0;
  float wrinkleRemoveLevel = 0;
  float pounchRemoveLevel = 0;
  float smileLinesRemoveLevel = 0;
  float foreheadLevel = 0;
  float eyeDistanceLevel = 0;
  float eyeAngleLevel = 0;
  float mouthShapeLevel = 0;
  float noseWingLevel = 0;
  float nosePositionLevel = 0;
  float lipsThicknessLevel = 0;
  float longLegLevel = 0;
  float thinWaistLevel = 0;
  float thinBodyLevel = 0;
  float thinShoulderLevel = 0;
  bool motionMuted = false;
  std::shared_ptr<platform::Image> leftFilter;
  float leftFilterStrength = 0;
  std::shared_ptr<platform::Image> rightFilter;
  float rightFilterStrength = 0;
  float leftFilterRatio = 0;
  std::optional<std::string> greenScreenFile;

  float& level(ZoCBeautyLevel which);
  float level(ZoCBeautyLevel which) const { return const_cast<ZoCBeautyParams*>(this)->level(which); }
  // Whether the face filter would be needed: a template, or any face-shape
  // or body level set.
  bool needsSorra() const;
};

class ZoCBeautyReportFlags {
 public:
  using Reporter = std::function<void(int32_t event)>;

  // Reports through the usage reporter of the data-report service.
  ZoCBeautyReportFlags();
  explicit ZoCBeautyReportFlags(Reporter reporter) : reporter_(std::move(reporter)) {}

  bool templatePath = false;
  bool flag(ZoCBeautyLevel which) const { return flags_[static_cast<int>(which)]; }
  void setFlag(ZoCBeautyLevel which, bool value) { flags_[static_cast<int>(which)] = value; }

  // Before a level is applied: a value other than 0 of a level not reported
  // yet is reported once and flagged. True when it reported.
  bool reportFirstUse(ZoCBeautyLevel which, float value);

 private:
  bool flags_[kZoCBeautyLevelCount] = {};
  Reporter reporter_;
};

// What the API layer sets on the pre-processor.
class ZoCBeautyParamSetter {
 public:
  virtual ~ZoCBeautyParamSetter() = default;
  virtual void enableSharpnessEnhancement(bool enable) = 0;
  // 0 smooth, 1 soft, 2 Fenwa.
  virtual void setBeautyStyle(int64_t style) = 0;
  virtual void setBeautyLevel(float level) = 0;
  virtual void setWhitenessLevel(float level) = 0;
  virtual void setRuddinessLevel(float level) = 0;
  virtual void setFilterUIImage(const std::shared_ptr<platform::Image>& image) = 0;
  // Takes ZoCClampFilterStrength of the value.
  virtual void setFilterStrength(float strength) = 0;
  virtual void setGreenScreenFile(const std::optional<std::string>& path) = 0;
  // One setter for the twenty face levels, from kEyeScale to kLipsThickness.
  virtual void setFaceLevel(ZoCBeautyLevel which, float level) = 0;
  // The same by name, as the API layer calls them.
  void setEyeScaleLevel(float level) { setFaceLevel(ZoCBeautyLevel::kEyeScale, level); }
  void setFaceSlimLevel(float level) { setFaceLevel(ZoCBeautyLevel::kFaceSlim, level); }
  void setFaceBeautyLevel(float level) { setFaceLevel(ZoCBeautyLevel::kFaceBeauty, level); }
  void setFaceVLevel(float level) { setFaceLevel(ZoCBeautyLevel::kFaceV, level); }
  void setChinLevel(float level) { setFaceLevel(ZoCBeautyLevel::kChin, level); }
  void setFaceShortLevel(float level) { setFaceLevel(ZoCBeautyLevel::kFaceShort, level); }
  void setNarrowFaceLevel(float level) { setFaceLevel(ZoCBeautyLevel::kNarrowFace, level); }
  void setNoseSlimLevel(float level) { setFaceLevel(ZoCBeautyLevel::kNoseSlim, level); }
  void setEyeLightenLevel(float level) { setFaceLevel(ZoCBeautyLevel::kEyeLighten, level); }
  void setToothWhitenLevel(float level) { setFaceLevel(ZoCBeautyLevel::kToothWhiten, level); }
  void setWrinkleRemoveLevel(float level) { setFaceLevel(ZoCBeautyLevel::kWrinkleRemove, level); }
  void setPounchRemoveLevel(float level) { setFaceLevel(ZoCBeautyLevel::kPounchRemove, level); }
  void setSmileLinesRemoveLevel(float level) { setFaceLevel(ZoCBeautyLevel::kSmileLinesRemove, level); }
  void setForeheadLevel(float level) { setFaceLevel(ZoCBeautyLevel::kForehead, level); }
  void setEyeDistanceLevel(float level) { setFaceLevel(ZoCBeautyLevel::kEyeDistance, level); }
  void setEyeAngleLevel(float level) { setFaceLevel(ZoCBeautyLevel::kEyeAngle, level); }
  void setMouthShapeLevel(float level) { setFaceLevel(ZoCBeautyLevel::kMouthShape, level); }
  void setNoseWingLevel(float level) { setFaceLevel(ZoCBeautyLevel::kNoseWing, level); }
  void setNosePositionLevel(float level) { setFaceLevel(ZoCBeautyLevel::kNosePosition, level); }
  void setLipsThicknessLevel(float level) { setFaceLevel(ZoCBeautyLevel::kLipsThickness, level); }
  virtual void setMotionTemplate(const std::optional<std::string>& path) = 0;
  virtual void setMotionMute(bool mute) = 0;
  // The split-view pair; false when the implementer does not take it, so a
  // caller knows it was not applied.
  virtual bool setLeftFilter(const std::shared_ptr<platform::Image>& /*left*/,
                             const std::shared_ptr<platform::Image>& /*right*/, double /*leftStrength*/,
                             double /*rightStrength*/, double /*leftRatio*/) {
    return false;
  }
};

// 0..1; a value that is not a number is 0.
float ZoCClampFilterStrength(float strength);

}  // namespace zomirel
