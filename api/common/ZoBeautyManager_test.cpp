/*
 * Drives a beauty manager against a setter that writes down each call it receives, then compares
 * the written lines with the expected ones, so both the values sent and their order are checked.
 * Take() hands over the lines and empties the log, which means an expectation covers just the
 * calls made since the previous Take(). What the manager caches is checked separately through
 * beautyParams(). The manager does not keep its setter or its trait control alive, so a test has
 * to own both for as long as they should answer.
 */
#include "api/common/ZoBeautyManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zomirel::api {
namespace zo_beauty_manager_test {

// Every call as a line, in order.
class RecordingSetter : public ZoCBeautyParamSetter {
 public:
  // By default the split filter is refused, which is how the engine's own pre-processor behaves in
  // these tests.
  explicit RecordingSetter(bool takesSplitFilter = false) : takesSplitFilter_(takesSplitFilter) {}

  // to_string turns the bool into an int first, so the line ends in 1 or 0.
  void enableSharpnessEnhancement(bool enable) override { Add("sharpness " + std::to_string(enable)); }
  void setBeautyStyle(int64_t style) override { Add("style " + std::to_string(style)); }
  void setBeautyLevel(float level) override { Add("beauty " + Number(level)); }
  void setWhitenessLevel(float level) override { Add("white " + Number(level)); }
  void setRuddinessLevel(float level) override { Add("ruddy " + Number(level)); }
  // Only the presence of an image is written, so a test cannot tell from the log which image was
  // sent.
  void setFilterUIImage(const std::shared_ptr<platform::Image>& image) override {
    Add(std::string("filter ") + (image ? "image" : "none"));
  }
  void setFilterStrength(float strength) override { Add("strength " + Number(strength)); }
  void setGreenScreenFile(const std::optional<std::string>& path) override {
    Add("green " + path.value_or("none"));
  }
  // The enumerator's number goes into the line, so the expected text has to be built with the same
  // cast.
  void setFaceLevel(ZoCBeautyLevel which, float level) override {
    Add("face" + std::to_string(static_cast<int>(which)) + " " + Number(level));
  }
  void setMotionTemplate(const std::optional<std::string>& path) override { Add("template " + path.value_or("none")); }
  void setMotionMute(bool mute) override { Add("motionMute " + std::to_string(mute)); }
  bool setLeftFilter(const std::shared_ptr<platform::Image>& left, const std::shared_ptr<platform::Image>& right,
                     double leftStrength, double rightStrength, double leftRatio) override {
    // A refusal leaves no line, so an empty log after setLeftFilter means the pair was declined.
    if (!takesSplitFilter_) return false;
    Add(std::string("split ") + (left ? "L" : "-") + (right ? "R" : "-") + " " + Number(leftStrength) + " " +
        Number(rightStrength) + " " + Number(leftRatio));
    return true;
  }

  std::vector<std::string> Take() { return std::exchange(calls_, {}); }

 private:
  // %g keeps six significant digits and drops trailing zeros, so the float 0.7f, widened to
  // 0.699999988, prints as 0.7, and 1.0 prints as 1.
  static std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }
  void Add(std::string line) { calls_.push_back(std::move(line)); }

  bool takesSplitFilter_;
  std::vector<std::string> calls_;
};

// Gives the same two answers for its whole life. To change an answer, a test installs another
// instance.
class FixedTraits : public ZoBeautyManagerTraitControl {
 public:
  FixedTraits(bool sorra, bool sliding) : sorra_(sorra), sliding_(sliding) {}
  bool enterpriseSorraEnabled() override { return sorra_; }
  bool slidingFilterEnabled() override { return sliding_; }

 private:
  bool sorra_;
  bool sliding_;
};

using Calls = std::vector<std::string>;

// Two by two pixels of four bytes each need the 16 bytes given here.
std::shared_ptr<platform::Image> SomeImage() { return platform::Image::FromBgra(2, 2, std::vector<uint8_t>(16, 0x80)); }

// Members are built in the order they are declared, so traits_ and setter_ must stay above
// manager_, whose initialiser takes both.
class BeautyManagerTest : public ::testing::Test {
 protected:
  // The engine's answers: green screen yes, sliding filter no.
  std::shared_ptr<FixedTraits> traits_ = std::make_shared<FixedTraits>(true, false);
  std::shared_ptr<RecordingSetter> setter_ = std::make_shared<RecordingSetter>();
  ZoBeautyManager manager_{setter_, traits_};

  // Constructing the manager already sends to the setter, so those lines are dropped before a test
  // body starts.
  void SetUp() override { setter_->Take(); }
};

// Application levels are ten times what the setter gets: 5 goes out as 0.5. Switching the style
// off sends three zeros and leaves the cache alone.
TEST_F(BeautyManagerTest, LevelsAreDividedByTenOnceAndHeldWhileTheStyleIsOff) {
  manager_.setBeautyLevel(5);
  manager_.setWhitenessLevel(3);
  manager_.setRuddyLevel(8);
  EXPECT_EQ(setter_->Take(), (Calls{"beauty 0.5", "white 0.3", "ruddy 0.8"}));

  manager_.setBeautyStyleEnabled(false);
  EXPECT_EQ(setter_->Take(), (Calls{"beauty 0", "white 0", "ruddy 0"}));
  manager_.setBeautyLevel(7);
  manager_.setRuddyLevel(2);
  EXPECT_EQ(setter_->Take(), Calls{}) << "cache only while off";
  // The cache holds the divided value. If it were divided again when the style comes back, the
  // line below would read 0.07 and not 0.7.
  EXPECT_FLOAT_EQ(manager_.beautyParams().beautyLevel, 0.7f);

  manager_.setBeautyStyleEnabled(true);
  // Whiteness was not touched while the style was off, so its earlier 0.3 returns beside the two
  // newer values.
  EXPECT_EQ(setter_->Take(), (Calls{"beauty 0.7", "white 0.3", "ruddy 0.2"}));
}

// Of the four lines, the first is the choice 2, the second the switch to low complexity, the third
// the choice 1 sent as zero, and the last that same 1 sent once the mode ends.
TEST_F(BeautyManagerTest, LowComplexitySendsStyleZeroAndKeepsTheChoice) {
  manager_.setBeautyStyle(2);
  manager_.setBeautyLowComplexity(true);
  EXPECT_EQ(manager_.beautyStyle(), 2);
  manager_.setBeautyStyle(1);
  manager_.setBeautyLowComplexity(false);
  EXPECT_EQ(setter_->Take(), (Calls{"style 2", "style 0", "style 0", "style 1"}));
}

// The value sent is the application's choice unless sharpness is forbidden, and it is sent on
// every call, even when nothing changed.
TEST_F(BeautyManagerTest, AForbiddenSharpnessIsSentAsNoOnEveryPath) {
  manager_.enableSharpnessEnhancement(true);
  manager_.forbidSharpnessEnhancement(true);
  manager_.enableSharpnessEnhancement(true);
  EXPECT_EQ(setter_->Take(), (Calls{"sharpness 1", "sharpness 0", "sharpness 0"}));

  // A new pre-processor gets the forbidden flag as NO too.
  auto other = std::make_shared<RecordingSetter>();
  manager_.setPreprocessor(other);
  // The replay to a new setter begins with sharpness, so the first line is enough, and Take()
  // discards the rest.
  EXPECT_EQ(other->Take().front(), "sharpness 0");

  // The application's choice comes back when allowed again.
  manager_.enableSharpnessEnhancement(false);
  manager_.forbidSharpnessEnhancement(false);
  manager_.enableSharpnessEnhancement(true);
  manager_.forbidSharpnessEnhancement(false);
  // The first 0 is sent while still forbidden and the second because the choice is now off. The
  // repeated permission at the end sends 1 again.
  EXPECT_EQ(other->Take(), (Calls{"sharpness 0", "sharpness 0", "sharpness 1", "sharpness 1"}));

  // An owner that knows the picture is small: not even one YES at creation.
  auto fresh = std::make_shared<RecordingSetter>();
  ZoBeautyManager small(fresh, traits_, true);
  EXPECT_EQ(fresh->Take(), Calls{"sharpness 0"});
  ZoBeautyManager large(fresh, traits_);
  EXPECT_EQ(fresh->Take(), Calls{"sharpness 1"});
}

// The manager takes left, left strength, right, right strength and ratio, while the setter takes
// both images first and then the three numbers.
TEST_F(BeautyManagerTest, SetFilterClearsTheRightFilterAndResetsTheRatio) {
  auto left = SomeImage();
  manager_.setLeftFilter(left, 0.3, SomeImage(), 0.9, 0.4);
  EXPECT_EQ(setter_->Take(), Calls{}) << "the engine's pre-processor declines the split view";
  auto params = manager_.beautyParams();
  // The pair is cached even though the setter refused it.
  EXPECT_NE(params.rightFilter, nullptr);
  EXPECT_FLOAT_EQ(params.leftFilterRatio, 0.4f);

  manager_.setFilter(left);
  params = manager_.beautyParams();
  EXPECT_EQ(params.leftFilter, left);
  EXPECT_EQ(params.rightFilter, nullptr);
  EXPECT_FLOAT_EQ(params.leftFilterRatio, 1.0f);
  EXPECT_FLOAT_EQ(params.leftFilterStrength, 0.3f) << "the strength stays";
  EXPECT_EQ(setter_->Take(), Calls{"filter image"});

  // A null filter is passed on and not skipped, since that is how a shown filter is removed.
  manager_.setFilter(nullptr);
  EXPECT_EQ(setter_->Take(), Calls{"filter none"});

  // A pre-processor that takes the pair gets the numbers as given.
  auto split = std::make_shared<RecordingSetter>(true);
  ZoBeautyManager withSplit(split, traits_);
  split->Take();
  withSplit.setLeftFilter(left, 0.25, nullptr, 0.75, 0.5);
  // A missing right image does not stop the pair from being sent.
  EXPECT_EQ(split->Take(), Calls{"split L- 0.25 0.75 0.5"});
}

// `kept` serves as both the cached path and the path sent, so an empty one demands that neither
// the cache nor the setter sees the file.
TEST_F(BeautyManagerTest, GreenScreenOnlyWithTheTrait) {
  struct Case {
    const char* name;
    std::shared_ptr<ZoBeautyManagerTraitControl> traits;
    const char* given;
    std::optional<std::string> kept;
  };
  // The array owns the trait objects during the loop, which matters because the manager holds them
  // weakly.
  const Case cases[] = {
      {"no trait control", nullptr, "/tmp/bg.png", std::nullopt},
      {"trait off", std::make_shared<FixedTraits>(false, false), "/tmp/bg.png", std::nullopt},
      {"path", traits_, "/tmp/bg.png", "/tmp/bg.png"},
      {"file URL", traits_, "file:///tmp/my%20bg.png", "/tmp/my bg.png"},
      {"file URL with host", traits_, "file://localhost/tmp/bg.png", "/tmp/bg.png"},
  };
  for (const Case& c : cases) {
    auto setter = std::make_shared<RecordingSetter>();
    ZoBeautyManager manager(setter, c.traits);
    setter->Take();
    test::LogCapture log;
    manager.setGreenScreenFile(c.given);
    EXPECT_EQ(manager.beautyParams().greenScreenFile, c.kept) << c.name;
    EXPECT_EQ(setter->Take(), c.kept ? Calls{"green " + *c.kept} : Calls{}) << c.name;
    const bool warned = log.Contains(ZoBeautyManager::kGreenScreenUrlWarning);
    // The warning is expected exactly for the cases with URL in their name, so renaming a case can
    // change what it checks.
    EXPECT_EQ(warned, std::string(c.name).find("URL") != std::string::npos) << c.name;
  }
}

TEST_F(BeautyManagerTest, ANewPreprocessorGetsEverythingInOrderTheSameOneNothing) {
  // Setting the current setter again must not replay anything.
  manager_.setPreprocessor(setter_);
  EXPECT_EQ(setter_->Take(), Calls{});

  manager_.setBeautyStyle(2);
  manager_.setBeautyLevel(4);
  manager_.setWhitenessLevel(6);
  manager_.setRuddyLevel(1);
  manager_.setFilter(SomeImage());
  manager_.setFilterStrength(0.8f);
  manager_.setGreenScreenFile("/tmp/g.png");
  // The face levels, the template and the mute flag are edited in a copy and reach the manager
  // only through setBeautyParams.
  auto params = manager_.beautyParams();
  params.eyeScaleLevel = 3;
  params.faceBeautyLevel = 9;
  params.templatePath = "/tmp/motion";
  params.motionMuted = true;
  manager_.setBeautyParams(params);
  setter_->Take();

  auto next = std::make_shared<RecordingSetter>();
  manager_.setPreprocessor(next);
  Calls expected = {"sharpness 1", "style 2", "beauty 0.4", "white 0.6", "ruddy 0.1", "filter image", "strength 0.8"};
  const ZoCBeautyLevel faceOrder[] = {
      ZoCBeautyLevel::kEyeScale,     ZoCBeautyLevel::kFaceSlim,         ZoCBeautyLevel::kFaceV,
      ZoCBeautyLevel::kChin,         ZoCBeautyLevel::kFaceShort,        ZoCBeautyLevel::kNarrowFace,
      ZoCBeautyLevel::kNoseSlim,     ZoCBeautyLevel::kEyeLighten,       ZoCBeautyLevel::kToothWhiten,
      ZoCBeautyLevel::kWrinkleRemove, ZoCBeautyLevel::kPounchRemove,    ZoCBeautyLevel::kSmileLinesRemove,
      ZoCBeautyLevel::kForehead,     ZoCBeautyLevel::kEyeDistance,      ZoCBeautyLevel::kEyeAngle,
      ZoCBeautyLevel::kMouthShape,   ZoCBeautyLevel::kNoseWing,         ZoCBeautyLevel::kNosePosition,
      ZoCBeautyLevel::kLipsThickness, ZoCBeautyLevel::kFaceBeauty,
  };
  for (ZoCBeautyLevel level : faceOrder) {
    // Face levels go out undivided, 3 as 3 and 9 as 9, and those left alone are sent as 0.
    const char* value = level == ZoCBeautyLevel::kEyeScale ? "3" : level == ZoCBeautyLevel::kFaceBeauty ? "9" : "0";
    expected.push_back("face" + std::to_string(static_cast<int>(level)) + " " + value);
  }
  expected.insert(expected.end(), {"green /tmp/g.png", "template /tmp/motion", "motionMute 1"});
  EXPECT_EQ(next->Take(), expected);
  EXPECT_EQ(setter_->Take(), Calls{}) << "the old one is let go";

  // Style off, sliding filter on, no green screen: the levels, the
  // strength and the face block drop out and the pair goes instead.
  auto split = std::make_shared<RecordingSetter>(true);
  manager_.setBeautyStyleEnabled(false);
  // The temporary dies at the end of this statement, so the manager's weak reference is already
  // empty on the next line.
  manager_.setTraitControl(std::make_shared<FixedTraits>(false, true));
  EXPECT_EQ(manager_.traitControl(), nullptr) << "held weakly";
  auto sliding = std::make_shared<FixedTraits>(false, true);
  manager_.setTraitControl(sliding);
  manager_.setPreprocessor(split);
  // The left strength 0.8 comes from setFilterStrength, the right strength 0.5 was not set by this
  // test, and the ratio 1 was left by setFilter. The style is still sent although it is switched
  // off.
  EXPECT_EQ(split->Take(),
            (Calls{"sharpness 1", "style 2", "filter image", "split L- 0.8 0.5 1", "template /tmp/motion",
                   "motionMute 1"}));
}

// Resetting the only owner leaves the manager with an expired reference, and later calls must
// still update the cache: 6 becomes 0.6.
TEST_F(BeautyManagerTest, AGonePreprocessorReceivesNothingAndTheCacheGoesOn) {
  auto setter = std::make_shared<RecordingSetter>();
  ZoBeautyManager manager(setter, traits_);
  setter.reset();
  manager.setBeautyLevel(6);
  manager.setFilter(SomeImage());
  EXPECT_EQ(manager.preprocessor(), nullptr);
  EXPECT_FLOAT_EQ(manager.beautyParams().beautyLevel, 0.6f);
}

}  // namespace zo_beauty_manager_test
}  // namespace zomirel::api
