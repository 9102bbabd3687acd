/*
 * Records beauty settings and forwards them to a weakly held pre-processor. A typical setter takes
 * the mutex, updates the record, then sends the value if the pre-processor is still alive;
 * setPreprocessor replays the record through ApplyParams. The trait control, also weak, gates the
 * green screen and the replay of the split filter and face settings. Both objects are called with
 * the non-recursive mutex held, so neither may call back into the manager from the same thread.
 */
#include "api/common/ZoBeautyManager.h"

#include <cctype>

#include "basic/utils/zog_logger.h"

namespace zomirel::api {

namespace {

// An application level of 5 is kept and sent as 0.5.
constexpr float kBeautyLevelScale = 10.0f;
constexpr const char* kFileUrlScheme = "file://";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 127 may be.
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The path of a file URL: the authority ("" or "localhost") dropped and
// percent escapes decoded. Nullopt when the text is not a file URL.
std::optional<std::string> PathOfFileUrl(const std::string& text) {
  const std::string scheme = kFileUrlScheme;
  // The match is case-sensitive and must be at the start; any other text is left to the caller as
  // a plain path.
  if (text.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = text.substr(scheme.size());
  const size_t slash = rest.find('/');
  rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Both digits must exist and be hexadecimal. A cut-off or malformed escape such as "%2" or
    // "%zz" is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && HexDigitValue(rest[i + 1]) >= 0 &&
        HexDigitValue(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(HexDigitValue(rest[i + 1]) * 16 + HexDigitValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

}  // namespace

ZoBeautyManager::ZoBeautyManager() {
  // Defaults for the record only; nothing is sent, as there is no pre-processor yet.
  params_.enableSharpnessEnhancement = true;
  params_.leftFilterStrength = 0.5f;
  params_.rightFilterStrength = 0.5f;
}

ZoBeautyManager::ZoBeautyManager(std::weak_ptr<ZoCBeautyParamSetter> preprocessor,
                                 std::weak_ptr<ZoBeautyManagerTraitControl> traitControl,
                                 bool sharpnessForbidden)
    : ZoBeautyManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  sharpnessForbidden_ = sharpnessForbidden;
  preprocessor_ = std::move(preprocessor);
  traitControl_ = std::move(traitControl);
  // Only the sharpness flag goes out here, not the whole record. The temporary shared pointer from
  // lock() lives until the end of the statement, which keeps the raw pointer valid during the
  // call.
  SendSharpness(preprocessor_.lock().get());
}

void ZoBeautyManager::setPreprocessor(const std::shared_ptr<ZoCBeautyParamSetter>& preprocessor) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Passing null when the old pre-processor has already gone also counts as no change.
  if (preprocessor_.lock() == preprocessor) return;
  preprocessor_ = preprocessor;
  ApplyParams(preprocessor.get());
}

std::shared_ptr<ZoCBeautyParamSetter> ZoBeautyManager::preprocessor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preprocessor_.lock();
}

void ZoBeautyManager::setTraitControl(std::weak_ptr<ZoBeautyManagerTraitControl> traitControl) {
  std::lock_guard<std::mutex> lock(mutex_);
  traitControl_ = std::move(traitControl);
}

std::shared_ptr<ZoBeautyManagerTraitControl> ZoBeautyManager::traitControl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return traitControl_.lock();
}

void ZoBeautyManager::setBeautyStyle(int64_t style) {
  std::lock_guard<std::mutex> lock(mutex_);
  beautyStyle_ = style;
  // While low complexity is on this sends 0, yet the new style is kept and goes out once the mode
  // is turned off.
  SendBeautyStyle(preprocessor_.lock().get());
}

int64_t ZoBeautyManager::beautyStyle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beautyStyle_;
}

void ZoBeautyManager::setBeautyLowComplexity(bool low) {
  std::lock_guard<std::mutex> lock(mutex_);
  useLowComplexity_ = low;
  SendBeautyStyle(preprocessor_.lock().get());
}

// Switching off leaves the record alone, which is why switching on can restore it: a kept 0.5 is
// sent as 0 and later as 0.5 again.
void ZoBeautyManager::setBeautyStyleEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  beautyStyleEnabled_ = enabled;
  auto preprocessor = preprocessor_.lock();
  if (!preprocessor) return;
  // The kept levels are already on the pre-processor's scale.
  preprocessor->setBeautyLevel(enabled ? params_.beautyLevel : 0);
  preprocessor->setWhitenessLevel(enabled ? params_.whiteLevel : 0);
  preprocessor->setRuddinessLevel(enabled ? params_.ruddyLevel : 0);
}

void ZoBeautyManager::setBeautyLevel(float level) {
  // The three level setters take no lock themselves, because SetLevel does and locking a
  // std::mutex twice on one thread is undefined.
  SetLevel(&ZoCBeautyParams::beautyLevel, &ZoCBeautyParamSetter::setBeautyLevel, level);
}

void ZoBeautyManager::setWhitenessLevel(float level) {
  SetLevel(&ZoCBeautyParams::whiteLevel, &ZoCBeautyParamSetter::setWhitenessLevel, level);
}

void ZoBeautyManager::setRuddyLevel(float level) {
  SetLevel(&ZoCBeautyParams::ruddyLevel, &ZoCBeautyParamSetter::setRuddinessLevel, level);
}

void ZoBeautyManager::SetLevel(float ZoCBeautyParams::*field, void (ZoCBeautyParamSetter::*send)(float),
                               float level) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The level is recorded even when the style is off or no pre-processor is alive, so it can be
  // sent later. The member pointers keep the field and its matching sender together.
  params_.*field = level / kBeautyLevelScale;
  auto preprocessor = preprocessor_.lock();
  if (preprocessor && beautyStyleEnabled_) ((*preprocessor).*send)(params_.*field);
}

void ZoBeautyManager::enableSharpnessEnhancement(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.enableSharpnessEnhancement = enable;
  SendSharpness(preprocessor_.lock().get());
}

void ZoBeautyManager::forbidSharpnessEnhancement(bool forbid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The ban is stored apart from the application's choice, so lifting it brings that choice back.
  sharpnessForbidden_ = forbid;
  SendSharpness(preprocessor_.lock().get());
}

void ZoBeautyManager::setFilter(const std::shared_ptr<platform::Image>& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strengths are not touched: the new image goes on with the left strength already in the
  // record.
  params_.leftFilter = image;
  params_.leftFilterRatio = 1.0f;
  params_.rightFilter = nullptr;
  if (auto preprocessor = preprocessor_.lock()) preprocessor->setFilterUIImage(image);
}

void ZoBeautyManager::setLeftFilter(const std::shared_ptr<platform::Image>& left, double leftStrength,
                                    const std::shared_ptr<platform::Image>& right, double rightStrength,
                                    double leftRatio) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.leftFilter = left;
  params_.leftFilterStrength = static_cast<float>(leftStrength);
  params_.rightFilter = right;
  params_.rightFilterStrength = static_cast<float>(rightStrength);
  params_.leftFilterRatio = static_cast<float>(leftRatio);
  // A pre-processor without the split view declines it; the record keeps
  // the pair for one that takes it.
  if (auto preprocessor = preprocessor_.lock()) {
    preprocessor->setLeftFilter(left, right, leftStrength, rightStrength, leftRatio);
  }
}

void ZoBeautyManager::setFilterStrength(float strength) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Changes the left strength alone; a right filter keeps its own.
  params_.leftFilterStrength = strength;
  if (auto preprocessor = preprocessor_.lock()) preprocessor->setFilterStrength(strength);
}

void ZoBeautyManager::setGreenScreenFile(const std::string& pathOrUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without permission the record stays unchanged too, so the file is not sent later if the trait
  // is switched on.
  if (!SorraEnabled()) return;
  std::string path = pathOrUrl;
  // Only URLs are decoded. A plain path that contains "%20" keeps those three characters.
  if (auto urlPath = PathOfFileUrl(pathOrUrl)) {
    ZOC_LOGW("%s", kGreenScreenUrlWarning);
    path = *urlPath;
  }
  params_.greenScreenFile = path;
  if (auto preprocessor = preprocessor_.lock()) preprocessor->setGreenScreenFile(path);
}

ZoCBeautyParams ZoBeautyManager::beautyParams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

// The values must already be on the pre-processor's scale, because nothing divides them here. They
// go out when a different pre-processor is set, or in part when a later setter resends from the
// record, as setBeautyStyleEnabled(true) does for the three levels.
void ZoBeautyManager::setBeautyParams(const ZoCBeautyParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = params;
}

bool ZoBeautyManager::isBeautyStyleEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beautyStyleEnabled_;
}

bool ZoBeautyManager::isSharpnessEnhancementForbidden() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sharpnessForbidden_;
}

void ZoBeautyManager::setIsSharpnessEnhancementForbidden(bool forbidden) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike forbidSharpnessEnhancement, this only changes what the next SendSharpness will send,
  // for example from enableSharpnessEnhancement.
  sharpnessForbidden_ = forbidden;
}

bool ZoBeautyManager::useLowComplexityBeauty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return useLowComplexity_;
}

void ZoBeautyManager::setUseLowComplexityBeauty(bool low) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pre-processor keeps its current style until something calls SendBeautyStyle.
  useLowComplexity_ = low;
}

void ZoBeautyManager::SendSharpness(ZoCBeautyParamSetter* preprocessor) {
  if (preprocessor == nullptr) return;
  preprocessor->enableSharpnessEnhancement(sharpnessForbidden_ ? false : params_.enableSharpnessEnhancement);
}

void ZoBeautyManager::SendBeautyStyle(ZoCBeautyParamSetter* preprocessor) {
  if (preprocessor == nullptr) return;
  preprocessor->setBeautyStyle(useLowComplexity_ ? 0 : beautyStyle_);
}

// Expects the mutex to be held and must not lock it again. Null means there is nobody to send to,
// which setPreprocessor relies on when it is given null.
void ZoBeautyManager::ApplyParams(ZoCBeautyParamSetter* preprocessor) {
  if (preprocessor == nullptr) return;
  SendSharpness(preprocessor);
  SendBeautyStyle(preprocessor);
  // With the style off the three levels are left out; setBeautyStyleEnabled(true) sends them
  // later.
  if (beautyStyleEnabled_) {
    preprocessor->setBeautyLevel(params_.beautyLevel);
    preprocessor->setWhitenessLevel(params_.whiteLevel);
    preprocessor->setRuddinessLevel(params_.ruddyLevel);
  }
  preprocessor->setFilterUIImage(params_.leftFilter);
  // With the split view allowed, both images, both strengths and the ratio go in one call.
  // Otherwise the left strength is enough, since the left image has just been sent as the single
  // filter.
  if (SlidingFilterEnabled()) {
    preprocessor->setLeftFilter(params_.leftFilter, params_.rightFilter, params_.leftFilterStrength,
                                params_.rightFilterStrength, params_.leftFilterRatio);
  } else {
    preprocessor->setFilterStrength(params_.leftFilterStrength);
  }
  // The manager has no setters of its own for these face levels: they enter the record through
  // setBeautyParams and are sent undivided. Without the trait they are skipped, along with the
  // green screen file.
  if (SorraEnabled()) {
    preprocessor->setEyeScaleLevel(params_.eyeScaleLevel);
    preprocessor->setFaceSlimLevel(params_.faceSlimLevel);
    preprocessor->setFaceVLevel(params_.faceVLevel);
    preprocessor->setChinLevel(params_.chinLevel);
    preprocessor->setFaceShortLevel(params_.faceShortLevel);
    preprocessor->setNarrowFaceLevel(params_.narrowFaceLevel);
    preprocessor->setNoseSlimLevel(params_.noseSlimLevel);
    preprocessor->setEyeLightenLevel(params_.eyeLightenLevel);
    preprocessor->setToothWhitenLevel(params_.toothWhitenLevel);
    preprocessor->setWrinkleRemoveLevel(params_.wrinkleRemoveLevel);
    preprocessor->setPounchRemoveLevel(params_.pounchRemoveLevel);
    preprocessor->setSmileLinesRemoveLevel(params_.smileLinesRemoveLevel);
    preprocessor->setForeheadLevel(params_.foreheadLevel);
    preprocessor->setEyeDistanceLevel(params_.eyeDistanceLevel);
    preprocessor->setEyeAngleLevel(params_.eyeAngleLevel);
    preprocessor->setMouthShapeLevel(params_.mouthShapeLevel);
    preprocessor->setNoseWingLevel(params_.noseWingLevel);
    preprocessor->setNosePositionLevel(params_.nosePositionLevel);
    preprocessor->setLipsThicknessLevel(params_.lipsThicknessLevel);
    preprocessor->setFaceBeautyLevel(params_.faceBeautyLevel);
    preprocessor->setGreenScreenFile(params_.greenScreenFile);
  }
  // The motion template and mute flag do not depend on the trait control.
  preprocessor->setMotionTemplate(params_.templatePath);
  preprocessor->setMotionMute(params_.motionMuted);
}

bool ZoBeautyManager::SorraEnabled() const {
  // The trait is asked afresh on each call, and a missing or expired control counts as not
  // allowed. The local shared pointer keeps the control alive during the question.
  auto control = traitControl_.lock();
  return control && control->enterpriseSorraEnabled();
}

bool ZoBeautyManager::SlidingFilterEnabled() const {
  auto control = traitControl_.lock();
  return control && control->slidingFilterEnabled();
}

}  // namespace zomirel::api
