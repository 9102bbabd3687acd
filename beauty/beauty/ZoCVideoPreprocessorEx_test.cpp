/*
 * Exercises the pre-processor by itself: which stages a setting puts in the GL chain and in what
 * order, which frames are accepted, and what is delivered, pooled, reported or named in a
 * snapshot. Settings travel through the video processing queue, so a test changes them, drains the
 * queue with Settle or Build, and then reads state. The chain tests drive setFrameState and
 * setFilterParam without a picture, while the frame tests go through processFrame and look at what
 * a recording delegate kept. Fixtures skip when no off-screen OpenGL starts; the geometry and copy
 * tests work without it.
 */
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "basic/utils/zog_time_util.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFenwaFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSmoothBeautifyFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSoftBeautifyFilter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_video_preprocessor_ex_test {

// Stands in for the frame entries, which own the per-frame state.
class Preprocessor : public ZoCVideoPreprocessorEx {
 public:
  // The reporter is taken by value and moved on. The sample-buffer, status and snapshot tests pass
  // nullptr here, so a pre-processor without a reporter has to process frames and publish status
  // all the same.
  explicit Preprocessor(Reporter reporter) : ZoCVideoPreprocessorEx(std::move(reporter)) {}
  using ZoCVideoPreprocessorEx::setFrameState;
  using ZoCVideoPreprocessorEx::setRenderOutBufferPool;
  using ZoCVideoPreprocessorEx::setVFrame;
  using ZoCVideoPreprocessorEx::reportStatusInfo;
};

// Records the watermark hook and the byte delivery. The hook is answered in every test that uses
// this delegate, but bytes are refused until takesBytes is set, which lets a test tell drawing a
// frame from reading it back.
class CountingDelegate : public ZoIVideoPreprocessorDelegateEx {
 public:
  bool respondsToWillAddWatermark() const override { return true; }
  void willAddWatermark(ZoSVFrame* frame) override {
    ++hooks;
    textures.push_back(frame->texture);
  }
  bool respondsToDidProcessBytes() const override { return takesBytes; }
  void didProcessFrame(const uint8_t* bytes, int64_t width, int64_t height, int64_t format, uint64_t) override {
    Delivery d{width, height, format, {}};
    // The size holds for 4:2:0 formats: luma plus half as much chroma, whether interleaved or in
    // two planes. A 32 x 16 frame copies 512 + 256 = 768 bytes. A BGRA delivery would need four
    // bytes a pixel instead.
    const size_t luma = static_cast<size_t>(width * height);
    // The bytes are copied inside the callback, so the test can inspect them after processFrame
    // has returned without depending on how long the pointer stays valid.
    d.planes.assign(bytes, bytes + luma + luma / 2);
    deliveries.push_back(std::move(d));
  }

  // The field order matters: the callback fills this as an aggregate, with the size and format
  // first and the planes left empty for the copy.
  struct Delivery {
    int64_t width, height, format;
    std::vector<uint8_t> planes;
  };
  int hooks = 0;
  std::vector<int32_t> textures;
  bool takesBytes = false;
  std::vector<Delivery> deliveries;
};

std::shared_ptr<platform::Image> Picture(int w, int h) {
  // One flat value in all four channels is enough, because the tests using this look at the
  // image's identity and at the stages it brings in, not at its pixels. The cast comes first so
  // the product is computed as size_t.
  return platform::Image::FromBgra(w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200));
}

std::vector<std::shared_ptr<ZoCInput>> Targets(const std::shared_ptr<ZoCOutput>& stage) {
  std::vector<std::shared_ptr<ZoCInput>> out;
  // The links are read on the queue that builds the chain, so the list is not read halfway through
  // a build and settings queued earlier have been applied. The copy holds shared pointers, so
  // comparing it compares stage identity.
  run_sync_on_video_processing_queue([&] { out = stage->targets(); });
  return out;
}

// Comparing a target list with this checks for exactly one link to exactly this stage. A stale
// second link fails the test just as a missing one does.
std::vector<std::shared_ptr<ZoCInput>> Only(std::shared_ptr<ZoCInput> stage) { return {std::move(stage)}; }

TEST(ZoCVideoPreprocessorExGeometry, RotationModesAndTurnedSizes) {
  // The last two turns lie outside 0..3 and give mode 0 in both tables. The mirror is dropped
  // along with the turn there: turn 0 mirrored is mode 4, but turn 4 mirrored is mode 0.
  const int64_t turns[] = {0, 1, 2, 3, 4, -1};
  const ZoCRotationMode plain[] = {0, 2, 7, 1, 0, 0};
  const ZoCRotationMode mirrored[] = {4, 6, 3, 5, 0, 0};
  for (size_t i = 0; i < std::size(turns); ++i) {
    EXPECT_EQ(ZoCVideoPreprocessorEx::getRotationMode(turns[i], false), plain[i]) << turns[i];
    EXPECT_EQ(ZoCVideoPreprocessorEx::getRotationMode(turns[i], true), mirrored[i]) << turns[i];
  }
  const ZoSize size{640, 360};
  // An even turn keeps the size and an odd one swaps it, so 640 x 360 at turn 3 is 360 wide. Turn
  // 5 gives a zero size, and a byte frame with that turn is refused in a later test.
  EXPECT_EQ(ZoCVideoPreprocessorEx::getOutput(size, 2).width, 640);
  EXPECT_EQ(ZoCVideoPreprocessorEx::getOutput(size, 3).width, 360);
  EXPECT_TRUE(ZoCVideoPreprocessorEx::getOutput(size, 5).IsZero());
}

TEST(ZoCVideoPreprocessorExGeometry, EncodeRegionIsTheLargestCentredRectangleOfTheOutputsAspect) {
  struct Case {
    ZoSize input, output;
    ZoRect want;
  };
  // In the first case the output is square, so the region is 720 on a side and starts at (1280 -
  // 720) / 2 = 280. In the second the height is 720 * 360 / 640 = 405, and the top, (1280 - 405) /
  // 2 = 437.5, is cut to the whole number 437.
  const Case cases[] = {
      {{1280, 720}, {640, 640}, {280, 0, 720, 720}},
      {{720, 1280}, {640, 360}, {0, 437, 720, 405}},
      {{1280, 720}, {640, 360}, {0, 0, 1280, 720}},
      {{640, 480}, {320, 240}, {0, 0, 640, 480}},
      // No aspect to keep: the whole input rather than a division by zero.
      {{640, 480}, {0, 0}, {0, 0, 640, 480}},
      {{640, 480}, {320, 0}, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    const ZoRect got = ZoCVideoPreprocessorEx::fixEncCropRegion(c.input, c.output);
    EXPECT_EQ(got.x, c.want.x) << c.input.width << "x" << c.input.height << " -> " << c.output.width;
    EXPECT_EQ(got.y, c.want.y) << c.input.width << "x" << c.input.height << " -> " << c.output.width;
    EXPECT_EQ(got.width, c.want.width) << c.input.width << "x" << c.input.height;
    EXPECT_EQ(got.height, c.want.height) << c.input.width << "x" << c.input.height;
  }
  // These values fit rounding to the nearest multiple of 16 by adding 8 and dividing with
  // truncation: 23 gives 31 and so 16, 24 gives 32. For -9 the sum is -1, which truncates to 0,
  // where a rounding down would give -16.
  EXPECT_EQ(ZoCVideoPreprocessorEx::strideNumber(23), 16);
  EXPECT_EQ(ZoCVideoPreprocessorEx::strideNumber(24), 32);
  EXPECT_EQ(ZoCVideoPreprocessorEx::strideNumber(-9), 0);
  EXPECT_EQ(ZoCVideoPreprocessorEx::clipValue(12, 0, 10), 10);
}

// Gives each test a pre-processor with a counting delegate and a list of reported events. The
// reporter captures the fixture, and pre_ is declared last so that it is destroyed first, while
// the event list and the delegate still exist.
class ZoCVideoPreprocessorExTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip raised in SetUp also keeps the test body from running, so the tests may use pre_
    // without checking it for null.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    // The reporter appends without a lock. Tests that change settings therefore drain the queue
    // before they look at events_.
    pre_ = std::make_shared<Preprocessor>([this](int32_t event) { events_.push_back(event); });
    pre_->setDelegate(delegate_);
  }

  // What a frame entry does before the frame enters the chain.
  void Build(ZoSize input = {64, 32}, int64_t face = 0) {
    // Frame state and build go in one queue step, the state first because the build works from the
    // input size and face orientation it sets. Being synchronous, the step also runs after the
    // settings queued before it, so Build needs no Settle in front.
    run_sync_on_video_processing_queue([&] {
      pre_->setFrameState(input, kZoCDataTypeNV12, kZoCDataTypeNV12, face);
      pre_->setFilterParam();
    });
  }

  // One small NV12 frame through the built chain.
  void Frame(int w = 64, int h = 32) {
    // NV12 takes one and a half bytes a pixel, so the default 64 x 32 frame is 3072 bytes. With
    // 128 throughout it is a plain grey picture.
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2, 128);
    run_sync_on_video_processing_queue([&] {
      pre_->setFrameState(ZoSize{double(w), double(h)}, kZoCDataTypeNV12, kZoCDataTypeNV12, 0);
      pre_->setFilterParam();
      // A failed ASSERT inside the lambda leaves the lambda alone. The failure is recorded, but
      // the test goes on with its next statement.
      ASSERT_TRUE(pre_->yuvInput()->processBytes(bytes.data(), bytes.size(), ZoSize{double(w), double(h)}));
    });
  }

  // Queued settings have reached the chain's state.
  static void Settle() { run_sync_on_video_processing_queue([] {}); }

  std::vector<int32_t> events_;
  std::shared_ptr<CountingDelegate> delegate_ = std::make_shared<CountingDelegate>();
  std::shared_ptr<Preprocessor> pre_;
};

TEST_F(ZoCVideoPreprocessorExTest, DefaultChainRunsInputCropOutputCropAndYuvOutputWithTheHookOnTheInputCrop) {
  Build();
  EXPECT_EQ(Targets(pre_->yuvInput()), Only(pre_->inputCropFilter()));
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(pre_->outputCropFilter()));
  EXPECT_EQ(Targets(pre_->outputCropFilter()), Only(pre_->yuvOutput()));
  // The hook travels as a completion block on the last stage before the output crop. With no
  // optional stage in the chain that is the input crop.
  EXPECT_TRUE(pre_->inputCropFilter()->frameProcessingCompletionBlock() != nullptr);
  EXPECT_EQ(pre_->beautyFilter(), nullptr);
  EXPECT_EQ(pre_->waterFilter(), nullptr);
  EXPECT_EQ(pre_->renderYuvOutput(), nullptr);
  EXPECT_EQ(pre_->builds(), 1);

  // Nothing flagged: the next frame only hands over values.
  Build();
  // The count stays at 1 because setFilterParam relinks the chain when a setting has flagged a
  // change, and otherwise leaves the stages as they are.
  EXPECT_EQ(pre_->builds(), 1);
}

TEST_F(ZoCVideoPreprocessorExTest, BeautyGoesBeforeTheCropAndFollowsTheStyle) {
  Build();
  // The level goes from its initial 0 to a nonzero value, which turns the beauty stage on and so
  // flags a build. Style has not been set yet, and the default style makes the smooth stage.
  pre_->setBeautyLevel(5);
  Build();
  auto smooth = pre_->beautyFilter();
  ASSERT_TRUE(std::dynamic_pointer_cast<ZoCSmoothBeautifyFilter>(smooth));
  EXPECT_EQ(Targets(pre_->yuvInput()), Only(smooth));
  EXPECT_EQ(Targets(smooth), Only(pre_->inputCropFilter()));

  // Still on: no build, same stage.
  pre_->setBeautyLevel(7);
  Build();
  EXPECT_EQ(pre_->builds(), 2);
  EXPECT_EQ(pre_->beautyFilter(), smooth);

  // The build count runs 1 for the default chain, 2 for beauty on, 3 for style 2 and 4 for the
  // unknown style 5. A style without a stage of its own thus still causes a build, and that build
  // relinks the stage already there.
  pre_->setBeautyStyle(2);
  Build();
  auto fenwa = pre_->beautyFilter();
  EXPECT_TRUE(std::dynamic_pointer_cast<ZoCFenwaFilter>(fenwa));

  // An unknown style keeps whatever stage there is.
  pre_->setBeautyStyle(5);
  Build();
  EXPECT_EQ(pre_->builds(), 4);
  EXPECT_EQ(pre_->beautyFilter(), fenwa);
  EXPECT_EQ(Targets(fenwa), Only(pre_->inputCropFilter()));

  pre_->setBeautyLevel(0);
  Build();
  // Turning beauty off releases the stage, unlike blur, whose stage is kept unlinked for later.
  EXPECT_EQ(pre_->beautyFilter(), nullptr);
  EXPECT_EQ(Targets(pre_->yuvInput()), Only(pre_->inputCropFilter()));
}

TEST_F(ZoCVideoPreprocessorExTest, GreenStageIsMadeAnewAtEveryBuildAndDroppedWithItsFile) {
  pre_->setGreenScreenFile(std::string("/tmp/background.png"));
  Build();
  // Holding the first stage keeps its address in use, so the inequality after the second build
  // proves a new object and not a reused address.
  auto first = pre_->greenFilter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(first));
  EXPECT_EQ(Targets(first), Only(pre_->outputCropFilter()));

  // The same path is given again on purpose: no comparison with the stored path prevents the
  // rebuild, and the stage is replaced even though nothing about it differs.
  pre_->setGreenScreenFile(std::string("/tmp/background.png"));
  Build();
  EXPECT_NE(pre_->greenFilter(), first);

  pre_->setGreenScreenFile(std::nullopt);
  Build();
  EXPECT_EQ(pre_->greenFilter(), nullptr);
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(pre_->outputCropFilter()));
}

TEST_F(ZoCVideoPreprocessorExTest, WatermarkSitsAtTheHeadOrAfterTheCustomStageWithItsCanvas) {
  pre_->setCustomProcessFormat(kZoCCustomFormatTexture);
  pre_->setWaterMarkImage(Picture(4, 4), ZoRect{0, 0, 4, 4});
  // The encode size differs from the 64 x 32 input so that the watermark's canvas tells where the
  // stage sits: 32 wide means it was laid out for the output, 64 that it was laid out for the
  // input.
  pre_->setOutputSize(ZoSize{32, 16});
  Build(ZoSize{64, 32});
  auto custom = pre_->customProcessFilter();
  ASSERT_NE(custom, nullptr);
  auto water = pre_->waterFilter();
  ASSERT_NE(water, nullptr);
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(custom->input()));
  EXPECT_EQ(Targets(custom->output()), Only(water));
  EXPECT_EQ(Targets(water), Only(pre_->outputCropFilter()));
  // With an application stage in the chain the hook moves to that stage's output, so the
  // application's texture already carries its own processing, and the watermark is drawn after the
  // hook.
  EXPECT_TRUE(custom->output()->frameProcessingCompletionBlock() != nullptr);
  EXPECT_EQ(water->uiElement()->layerSizeInPixels().width, 32);
  // The build has handed the image and its frame to the stage and cleared the flag, so the next
  // frame does not lay the watermark out again.
  EXPECT_FALSE(pre_->isWaterMarkNeedUpdate());

  pre_->setUseWaterMarkAsInput(true);
  pre_->setWaterMarkImage(Picture(4, 4), ZoRect{0, 0, 4, 4});
  Build(ZoSize{64, 32});
  water = pre_->waterFilter();
  // At the head the watermark goes in before the crop and before the custom stage, which now links
  // straight to the output crop. The canvas follows the 64-wide input from here on.
  EXPECT_EQ(Targets(pre_->yuvInput()), Only(water));
  EXPECT_EQ(Targets(water), Only(pre_->inputCropFilter()));
  EXPECT_EQ(Targets(pre_->customProcessFilter()->output()), Only(pre_->outputCropFilter()));
  EXPECT_EQ(water->uiElement()->layerSizeInPixels().width, 64);

  // A format outside 1..4 has no stage; the chain goes on without it.
  pre_->setCustomProcessFormat(9);
  // A watermark can come from the image or from the widget set through setWaterMark, so both are
  // cleared before the stage is expected to be gone.
  pre_->setWaterMarkImage(nullptr, ZoRect{});
  pre_->setWaterMark(nullptr);
  Build(ZoSize{64, 32});
  EXPECT_EQ(pre_->customProcessFilter(), nullptr);
  EXPECT_EQ(pre_->waterFilter(), nullptr);
  EXPECT_EQ(Targets(pre_->yuvInput()), Only(pre_->inputCropFilter()));
}

TEST_F(ZoCVideoPreprocessorExTest, BlurThenWatermarkLeavesBlurOneTargetAndOneHookPerFrame) {
  pre_->setGausBlurLevel(1);
  Build();
  // Blur already has a target from the first build when the watermark is inserted behind it. If
  // the old link survived, blur would show two targets, and a hook left on an earlier stage would
  // fire twice for one frame.
  pre_->setWaterMarkImage(Picture(4, 4), ZoRect{0, 0, 4, 4});
  Frame();
  auto blur = pre_->gausFilter();
  ASSERT_NE(blur, nullptr);
  EXPECT_EQ(Targets(blur), Only(pre_->waterFilter()));
  // The Build before this sent no picture through the chain, so the count comes from the one
  // Frame.
  EXPECT_EQ(delegate_->hooks, 1);
  Frame();
  EXPECT_EQ(delegate_->hooks, 2);
  ASSERT_EQ(delegate_->textures.size(), 2u);
  EXPECT_NE(delegate_->textures[1], 0);

  // Blur off: the stage survives, unlinked.
  pre_->setGausBlurLevel(0);
  Build();
  EXPECT_EQ(pre_->gausFilter(), blur);
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(pre_->waterFilter()));
}

TEST_F(ZoCVideoPreprocessorExTest, RenderBranchPrecedesTheEncoderBranchAndIsRetyped) {
  pre_->setCustomRenderOutputFormat(1);
  Build();
  auto renderOutput = pre_->renderYuvOutput();
  ASSERT_NE(renderOutput, nullptr);
  EXPECT_EQ(renderOutput->dataType(), 1);
  // The comparison includes order: the render crop is linked first, then the encoder's. The
  // sample-buffer test relies on this when it expects the render delivery ahead of the encoder
  // delivery.
  const std::vector<std::shared_ptr<ZoCInput>> both = {pre_->renderOutputCropFilter(), pre_->outputCropFilter()};
  EXPECT_EQ(Targets(pre_->inputCropFilter()), both);
  EXPECT_EQ(Targets(pre_->renderOutputCropFilter()), Only(renderOutput));

  pre_->setCustomRenderOutputFormat(2);
  Build();
  // Changing between two nonzero formats keeps the output stage and sets its data type anew. Going
  // to format 0 is what releases the render stages.
  EXPECT_EQ(pre_->renderYuvOutput(), renderOutput);
  EXPECT_EQ(renderOutput->dataType(), 2);

  // With the application's processing on, the render branch alone leaves.
  pre_->setCustomProcessed(true);
  pre_->setCustomRenderOutputFormat(0);
  // Both format changes are queued before the build, which therefore sees just the final value, 1.
  pre_->setCustomRenderOutputFormat(1);
  Build();
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(pre_->renderOutputCropFilter()));
  // The encoder's crop stage still exists here but has no target, so it can be linked again when
  // custom processing is switched off.
  EXPECT_TRUE(Targets(pre_->outputCropFilter()).empty());

  pre_->setCustomProcessed(false);
  pre_->setCustomRenderOutputFormat(0);
  Build();
  EXPECT_EQ(pre_->renderYuvOutput(), nullptr);
  EXPECT_EQ(pre_->renderOutputCropFilter(), nullptr);
  EXPECT_EQ(Targets(pre_->inputCropFilter()), Only(pre_->outputCropFilter()));
}

TEST_F(ZoCVideoPreprocessorExTest, CropStagesTakeTheModesAndTheEncodeRegion) {
  // The modes are those of getRotationMode. Case two has a mirrored input with no turn, mode 4,
  // and an output mode of 1, which is the unmirrored mode for three turns: once the picture is
  // mirrored, one turn has to be made the other way round. Case three takes mode 6 for a mirrored
  // turn at the input.
  struct Case {
    int64_t face, turns;
    bool mirror;
    ZoCRotationMode inputMode, outputMode;
    ZoRect region;
  };
  // Crop 64x32, encode size 32x32.
  const Case cases[] = {
      {0, 1, false, 0, 2, {16, 0, 32, 32}},
      {0, 1, true, 4, 1, {16, 0, 32, 32}},
      // The input crop turns the frame: the region is cut from 32x64.
      {1, 0, true, 6, 2, {0, 16, 32, 32}},
  };
  for (const Case& c : cases) {
    // One pre-processor serves every case and settings persist between frames, so each case sets
    // mirror, turn, crop and size again.
    pre_->setMirror(c.mirror);
    pre_->setRotateAngle(c.turns);
    pre_->setCropRect(ZoRect{0, 0, 64, 32});
    pre_->setOutputSize(ZoSize{32, 32});
    Build(ZoSize{64, 32}, c.face);
    run_sync_on_video_processing_queue([&] {
      EXPECT_EQ(pre_->inputCropFilter()->outputAngle(), c.inputMode) << c.face << c.turns << c.mirror;
      EXPECT_EQ(pre_->outputCropFilter()->outputAngle(), c.outputMode) << c.face << c.turns << c.mirror;
      // The region is measured in the input crop's output. From 64 x 32 a square of 32 starts at x
      // = (64 - 32) / 2 = 16; when the input crop has turned the frame to 32 x 64, the same 16
      // appears as y.
      const ZoRect r = pre_->outputCropFilter()->cropRegion();
      EXPECT_EQ(r.x, c.region.x) << c.face << c.turns << c.mirror;
      EXPECT_EQ(r.y, c.region.y) << c.face << c.turns << c.mirror;
      EXPECT_EQ(r.width, c.region.width) << c.face << c.turns << c.mirror;
      EXPECT_EQ(r.height, c.region.height) << c.face << c.turns << c.mirror;
    });
  }
}

TEST_F(ZoCVideoPreprocessorExTest, LevelsReportOnceRecordTruncatedAndRebuildOnlyWhenBeautyTurns) {
  // Event 1201 is there before any setting has been touched, so the later counts start from one
  // entry.
  EXPECT_EQ(events_, std::vector<int32_t>{1201});
  Build();
  // Level 0 is entered in the statistics but does not count as a use: no event is reported, and
  // since beauty was off already, no build is flagged.
  pre_->setBeautyLevel(0);
  Settle();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(pre_->isFilterChanged());
  EXPECT_EQ(pre_->getBeautyStats(), "{beautyLevel:0 }");

  // The first nonzero level reports 1202 and flags a build. The statistics drop the fraction, so
  // 3.9 is recorded as 3, not 4.
  pre_->setBeautyLevel(3.9f);
  Settle();
  EXPECT_EQ(events_, (std::vector<int32_t>{1201, 1202}));
  EXPECT_EQ(pre_->getBeautyStats(), "{beautyLevel:3 }");
  EXPECT_TRUE(pre_->isFilterChanged());
  Build();

  pre_->setBeautyLevel(4);
  // Truncation goes toward zero, so -2.5 is recorded as -2. No build is flagged, which shows that
  // a negative level counts as on like any other nonzero one.
  pre_->setBeautyLevel(-2.5f);
  Settle();
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_FALSE(pre_->isFilterChanged());
  EXPECT_EQ(pre_->getBeautyStats(), "{beautyLevel:-2 }");

  // Face and body levels are stored only.
  pre_->setFaceLevel(ZoCBeautyLevel::kFaceSlim, 5);
  pre_->setFaceLevel(ZoCBeautyLevel::kThinBody, 5);
  Settle();
  // The slim-face level reports 1206, while the thin-body level is stored without an event.
  EXPECT_EQ(events_, (std::vector<int32_t>{1201, 1202, 1206}));
  EXPECT_EQ(pre_->beautyParams().faceSlimLevel, 5);
  EXPECT_EQ(pre_->beautyParams().thinBodyLevel, 5);
  EXPECT_FALSE(pre_->isFilterChanged());
}

TEST_F(ZoCVideoPreprocessorExTest, ClampedSettingsReachTheirStages) {
  // Out-of-range input is clamped, not refused: level 12 becomes 10, for which the stage has a
  // blur radius of 25 pixels, and a filter strength of 1.7 becomes 1.
  pre_->setGausBlurLevel(12);
  pre_->setFilterStrength(1.7f);
  pre_->setFilterUIImage(Picture(4, 4));
  // A second, different image tests that the event marks the first use of the feature and not each
  // change of picture.
  pre_->setFilterUIImage(Picture(4, 4));
  Build();
  EXPECT_EQ(pre_->gausLevel(), 10);
  EXPECT_EQ(pre_->beautyParams().leftFilterStrength, 1.0f);
  ASSERT_NE(pre_->gausFilter(), nullptr);
  run_sync_on_video_processing_queue([&] { EXPECT_DOUBLE_EQ(pre_->gausFilter()->blurRadiusInPixels(), 25); });
  ASSERT_NE(pre_->filterFilter(), nullptr);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), ZoCVideoPreprocessorEx::kEventFilterImage), 1);
}

TEST_F(ZoCVideoPreprocessorExTest, WatermarkSettersShareOneReportAndAMovedImageRebuildsNothing) {
  auto image = Picture(4, 4);
  pre_->setWaterMarkImage(image, ZoRect{0, 0, 4, 4});
  Build();
  const int builds = pre_->builds();
  // The same image at a new place raises the lighter of two flags: the stage gets new layout
  // values at the next frame, and the chain is not relinked. The image has to be the same object
  // for this.
  pre_->setWaterMarkImage(image, ZoRect{8, 8, 4, 4});
  Settle();
  EXPECT_FALSE(pre_->isFilterChanged());
  EXPECT_TRUE(pre_->isWaterMarkNeedUpdate());
  Build();
  EXPECT_EQ(pre_->builds(), builds);
  EXPECT_EQ(pre_->waterMarkImageFrame().x, 8);
  EXPECT_FALSE(pre_->isWaterMarkNeedUpdate());

  // A widget replaces the image and flags a rebuild, under the same report.
  pre_->setWaterMark(Picture(8, 8));
  Settle();
  EXPECT_TRUE(pre_->isFilterChanged());
  EXPECT_EQ(pre_->waterMarkImage(), nullptr);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), ZoCVideoPreprocessorEx::kEventWaterMark), 1);
}

TEST_F(ZoCVideoPreprocessorExTest, RenderFormatChangeDropsThePoolOnce) {
  pre_->setCustomRenderOutputFormat(1);
  Settle();
  // No frame is processed in this test, so a pool is put in by hand, on the queue that otherwise
  // handles it.
  run_sync_on_video_processing_queue([&] {
    pre_->setRenderOutBufferPool(platform::PixelBufferPool::Create(16, 16, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange));
  });
  ASSERT_NE(pre_->renderOutBufferPool(), nullptr);
  Build();
  pre_->setCustomRenderOutputFormat(2);
  Settle();
  // The pool goes as soon as the setting is applied, before any build. Its buffers have the old
  // format's layout and could not hold the next render frame.
  EXPECT_EQ(pre_->renderOutBufferPool(), nullptr);
  EXPECT_TRUE(pre_->isFilterChanged());
  Build();
  // Setting the format already in force is not a change, so it must not flag another build.
  pre_->setCustomRenderOutputFormat(2);
  Settle();
  EXPECT_FALSE(pre_->isFilterChanged());
}

TEST_F(ZoCVideoPreprocessorExTest, StatisticsStringIsPublishedOnlyOnceTheModuleHasAnId) {
  EXPECT_EQ(pre_->getBeautyStats(), "{}");
  // Style is set before level, yet the string lists the level first: its order does not follow the
  // order of the calls.
  pre_->setBeautyStyle(1);
  pre_->setBeautyLevel(5);
  Settle();
  EXPECT_EQ(pre_->getBeautyStats(), "{beautyLevel:5 beautyStyle:1 }");
  // Without an id the string is collected but not published. Setting the id later publishes what
  // has been collected so far, and from then on each change updates the published value.
  EXPECT_EQ(pre_->stringValueForKey(ZoCVideoPreprocessorEx::kStatusBeautyStats), std::nullopt);

  pre_->setID("pre-67");
  Settle();
  EXPECT_EQ(pre_->stringValueForKey(ZoCVideoPreprocessorEx::kStatusBeautyStats),
            std::optional<std::string>("{beautyLevel:5 beautyStyle:1 }"));
  pre_->setWhitenessLevel(2);
  Settle();
  EXPECT_EQ(pre_->stringValueForKey(ZoCVideoPreprocessorEx::kStatusBeautyStats),
            std::optional<std::string>("{beautyLevel:5 beautyStyle:1 whiteLevel:2 }"));
  pre_->clearID();
}

// The API layer holds the pre-processor as its setter protocol and calls
// these; each must land in the pre-processor's own record, report its first
// use once and rebuild only when a stage turns on or off.
TEST_F(ZoCVideoPreprocessorExTest, TheApiLayersSetterProtocolHoldsAgainstThePreprocessor) {
  // The calls go through the interface type, so the test also shows that each setter is overridden
  // by the pre-processor and not just present beside the protocol.
  ZoCBeautyParamSetter& setter = *pre_;
  Build();
  // Build has drained the queue, so the start-up event is in the list by now and is cleared with
  // it. Clearing earlier could let it arrive afterwards.
  events_.clear();
  using Set = void (ZoCBeautyParamSetter::*)(float);
  // An event of 0 means the code is looked up with ZoCBeautyUsageEvent. The first four entries
  // state their codes outright, which also pins those numbers.
  struct Level {
    Set set;
    ZoCBeautyLevel which;
    int32_t event;
    bool rebuilds;
  };
  const Level levels[] = {
      {&ZoCBeautyParamSetter::setBeautyLevel, ZoCBeautyLevel::kBeauty, 1202, true},
      {&ZoCBeautyParamSetter::setWhitenessLevel, ZoCBeautyLevel::kWhite, 1203, false},
      {&ZoCBeautyParamSetter::setRuddinessLevel, ZoCBeautyLevel::kRuddy, 1204, false},
      {&ZoCBeautyParamSetter::setEyeScaleLevel, ZoCBeautyLevel::kEyeScale, 1205, false},
      {&ZoCBeautyParamSetter::setFaceSlimLevel, ZoCBeautyLevel::kFaceSlim, 0, false},
      {&ZoCBeautyParamSetter::setFaceBeautyLevel, ZoCBeautyLevel::kFaceBeauty, 0, false},
      {&ZoCBeautyParamSetter::setFaceVLevel, ZoCBeautyLevel::kFaceV, 0, false},
      {&ZoCBeautyParamSetter::setChinLevel, ZoCBeautyLevel::kChin, 0, false},
      {&ZoCBeautyParamSetter::setFaceShortLevel, ZoCBeautyLevel::kFaceShort, 0, false},
      {&ZoCBeautyParamSetter::setNarrowFaceLevel, ZoCBeautyLevel::kNarrowFace, 0, false},
      {&ZoCBeautyParamSetter::setNoseSlimLevel, ZoCBeautyLevel::kNoseSlim, 0, false},
      {&ZoCBeautyParamSetter::setEyeLightenLevel, ZoCBeautyLevel::kEyeLighten, 0, false},
      {&ZoCBeautyParamSetter::setToothWhitenLevel, ZoCBeautyLevel::kToothWhiten, 0, false},
      {&ZoCBeautyParamSetter::setWrinkleRemoveLevel, ZoCBeautyLevel::kWrinkleRemove, 0, false},
      {&ZoCBeautyParamSetter::setPounchRemoveLevel, ZoCBeautyLevel::kPounchRemove, 0, false},
      {&ZoCBeautyParamSetter::setSmileLinesRemoveLevel, ZoCBeautyLevel::kSmileLinesRemove, 0, false},
      {&ZoCBeautyParamSetter::setForeheadLevel, ZoCBeautyLevel::kForehead, 0, false},
      {&ZoCBeautyParamSetter::setEyeDistanceLevel, ZoCBeautyLevel::kEyeDistance, 0, false},
      {&ZoCBeautyParamSetter::setEyeAngleLevel, ZoCBeautyLevel::kEyeAngle, 0, false},
      {&ZoCBeautyParamSetter::setMouthShapeLevel, ZoCBeautyLevel::kMouthShape, 0, false},
      {&ZoCBeautyParamSetter::setNoseWingLevel, ZoCBeautyLevel::kNoseWing, 0, false},
      {&ZoCBeautyParamSetter::setNosePositionLevel, ZoCBeautyLevel::kNosePosition, 0, false},
      {&ZoCBeautyParamSetter::setLipsThicknessLevel, ZoCBeautyLevel::kLipsThickness, 0, false},
  };
  for (const Level& l : levels) {
    const int32_t event = l.event != 0 ? l.event : ZoCBeautyUsageEvent(l.which);
    SCOPED_TRACE(testing::Message() << "event " << event);
    // Here 0 stands for a level without a code. Such a level stops the test at once and names
    // itself, instead of failing later in the count.
    ASSERT_NE(event, 0);
    const int builds = pre_->builds();
    (setter.*l.set)(0.4f);
    (setter.*l.set)(0.6f);
    // Two values have gone in by now. The first, 0.4, reports the use; the second, 0.6, must
    // replace the value without a second report.
    Settle();
    EXPECT_FLOAT_EQ(pre_->beautyParams().level(l.which), 0.6f);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), event), 1);
    EXPECT_EQ(pre_->isFilterChanged(), l.rebuilds);
    // The build clears the change flag, so each level starts from an unflagged chain. If it did
    // not, the flag raised by beauty would be read as belonging to the next level.
    Build();
    EXPECT_EQ(pre_->builds(), builds + (l.rebuilds ? 1 : 0));
  }
  // Levels are recorded for the statistics, truncated.
  EXPECT_NE(pre_->getBeautyStats().find("beautyLevel:0 "), std::string::npos);
  // The setters were given 0.6, which is stored as it is but truncated to 0 in the statistics.
  EXPECT_NE(pre_->getBeautyStats().find("eyeBigScale:0 "), std::string::npos);

  // Style: 1 makes the soft stage, and only a change rebuilds.
  setter.setBeautyStyle(1);
  Settle();
  EXPECT_TRUE(pre_->isFilterChanged());
  Build();
  // The soft stage can appear because beauty is still on at 0.6 from the loop above. At level 0
  // the style alone would put no stage in the chain.
  EXPECT_NE(dynamic_cast<ZoCSoftBeautifyFilter*>(pre_->beautyFilter().get()), nullptr);
  setter.setBeautyStyle(1);
  Settle();
  EXPECT_FALSE(pre_->isFilterChanged());

  // Sharpening: stored, rebuilt on a change only.
  setter.enableSharpnessEnhancement(true);
  Settle();
  EXPECT_TRUE(pre_->beautyParams().enableSharpnessEnhancement);
  EXPECT_TRUE(pre_->isFilterChanged());
  Build();
  setter.enableSharpnessEnhancement(true);
  Settle();
  EXPECT_FALSE(pre_->isFilterChanged());

  // Filter image: 1208 once, the left filter, a rebuild when filtering
  // turns on; the strength clamped to 0..1.
  std::shared_ptr<platform::Image> lut = Picture(512, 512);
  setter.setFilterUIImage(lut);
  setter.setFilterUIImage(lut);
  // Strength is limited at both ends: 1.7 is stored as 1 here, and -3 further down as 0.
  setter.setFilterStrength(1.7f);
  Settle();
  EXPECT_EQ(pre_->beautyParams().leftFilter, lut);
  EXPECT_FLOAT_EQ(pre_->beautyParams().leftFilterStrength, 1.0f);
  EXPECT_TRUE(pre_->isFilterChanged());
  EXPECT_EQ(std::count(events_.begin(), events_.end(), ZoCVideoPreprocessorEx::kEventFilterImage), 1);
  setter.setFilterStrength(-3);
  Settle();
  EXPECT_FLOAT_EQ(pre_->beautyParams().leftFilterStrength, 0.0f);

  // Green screen and motion template: each reports once, stores, rebuilds.
  Build();
  setter.setGreenScreenFile(std::string("/nonexistent/green.mp4"));
  setter.setMotionTemplate(std::string("/nonexistent/template"));
  // Clearing the template and setting another one shows that the event is tied to the first use
  // for the pre-processor's lifetime, not to each switch from off to on.
  setter.setMotionTemplate(std::nullopt);
  setter.setMotionTemplate(std::string("/nonexistent/other"));
  setter.setMotionMute(true);
  Settle();
  // No build runs while these paths are set, so the check covers what is stored and flagged, and
  // no stage is ever made for the nonexistent files.
  EXPECT_EQ(pre_->beautyParams().greenScreenFile, std::optional<std::string>("/nonexistent/green.mp4"));
  EXPECT_EQ(pre_->beautyParams().templatePath, std::optional<std::string>("/nonexistent/other"));
  EXPECT_TRUE(pre_->beautyParams().motionMuted);
  EXPECT_TRUE(pre_->isFilterChanged());
  EXPECT_EQ(std::count(events_.begin(), events_.end(), ZoCVideoPreprocessorEx::kEventGreenScreen), 1);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), ZoCVideoPreprocessorEx::kEventMotionTemplate), 1);
  setter.setGreenScreenFile(std::nullopt);
  Settle();

  // The split-view pair is not taken, and says so.
  EXPECT_FALSE(setter.setLeftFilter(lut, lut, 0.5, 0.5, 0.5));
  EXPECT_EQ(pre_->beautyParams().rightFilter, nullptr);
  // A fresh record is all zero and empty.
  const ZoCBeautyParams fresh;
  EXPECT_FALSE(fresh.enableSharpnessEnhancement);
  EXPECT_FALSE(fresh.needsSorra());
  EXPECT_EQ(fresh.leftFilter, nullptr);
  EXPECT_FALSE(fresh.greenScreenFile.has_value());
}

// Flat planes: every luma byte `y`, every chroma byte 128 (grey).
std::vector<uint8_t> FlatFrame(int w, int h, uint8_t y) {
  // Chroma is the same byte throughout, so the buffer reads correctly as NV12 and as I420. A 64 x
  // 32 frame has 2048 luma bytes followed by 1024 of chroma.
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::fill(bytes.begin(), bytes.begin() + static_cast<size_t>(w) * h, y);
  return bytes;
}

TEST_F(ZoCVideoPreprocessorExTest, ByteFramesLeaveAtTheEncodeSizeInTheAskedFormat) {
  delegate_->takesBytes = true;
  pre_->setOutputSize(ZoSize{32, 16});
  const std::vector<uint8_t> frame = FlatFrame(64, 32, 90);
  for (int64_t format : {kZoCDataTypeNV12, kZoCDataTypeI420}) {
    SCOPED_TRACE(format);
    delegate_->deliveries.clear();
    ASSERT_EQ(pre_->processFrame(frame.data(), 64, 32, 0, kZoCDataTypeNV12, format), 0);
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    const auto& d = delegate_->deliveries[0];
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 16);
    EXPECT_EQ(d.format, format);
    // Luma fills the first 32 * 16 = 512 bytes and chroma the remaining 256 in both formats, so
    // one loop checks either. The tolerance of 2 allows for rounding on the way through the GL
    // stages.
    for (size_t i = 0; i < d.planes.size(); ++i) {
      ASSERT_NEAR(d.planes[i], i < 32 * 16 ? 90 : 128, 2) << "byte " << i;
    }
  }
  // The hook runs once for each frame, whichever format the output is packed in.
  EXPECT_EQ(delegate_->hooks, 2);
}

TEST_F(ZoCVideoPreprocessorExTest, RefusedByteFramesDeliverNothing) {
  delegate_->takesBytes = true;
  const std::vector<uint8_t> frame = FlatFrame(16, 16, 90);
  struct Case {
    const char* name;
    const uint8_t* bytes;
    int64_t width, height, inputFormat, outputFormat, turns;
    ZoSize encode;
  };
  // Each case spoils a single input and keeps the others valid, so a refusal can be traced to that
  // input.
  const Case cases[] = {
      {"null bytes", nullptr, 16, 16, 1, 1, 0, {16, 16}},
      {"zero width", frame.data(), 0, 16, 1, 1, 0, {16, 16}},
      {"negative height", frame.data(), 16, -2, 1, 1, 0, {16, 16}},
      {"zero input format", frame.data(), 16, 16, 0, 1, 0, {16, 16}},
      {"zero output format", frame.data(), 16, 16, 1, 0, 0, {16, 16}},
      {"rotation beyond a turn", frame.data(), 16, 16, 1, 1, 5, {16, 16}},
      {"encode size without area", frame.data(), 16, 16, 1, 1, 0, {16, 0}},
  };
  for (const Case& c : cases) {
    // Turn and encode size are settings that outlive a call, so each case sets both. Otherwise the
    // bad turn of one case would hide whether the next case is refused for its own reason.
    pre_->setRotateAngle(c.turns);
    pre_->setOutputSize(c.encode);
    EXPECT_EQ(pre_->processFrame(c.bytes, c.width, c.height, 0, c.inputFormat, c.outputFormat), -1) << c.name;
  }
  EXPECT_TRUE(delegate_->deliveries.empty());
  // The hook count shows that a refusal comes before any drawing, not merely before the delivery.
  EXPECT_EQ(delegate_->hooks, 0);

  // With valid settings back in place, being in the background is the one reason left for the
  // refusal. The same call succeeds after the return to the foreground.
  pre_->setRotateAngle(0);
  pre_->setOutputSize(ZoSize{16, 16});
  pre_->applicationDidEnterBackground();
  EXPECT_EQ(pre_->processFrame(frame.data(), 16, 16, 0, 1, 1), -1);
  EXPECT_TRUE(delegate_->deliveries.empty());
  pre_->applicationDidBecomeActive();
  EXPECT_EQ(pre_->processFrame(frame.data(), 16, 16, 0, 1, 1), 0);
  EXPECT_EQ(delegate_->deliveries.size(), 1u);
}

TEST_F(ZoCVideoPreprocessorExTest, AnEncoderBranchNobodyTakesCostsNoReadBack) {
  const std::vector<uint8_t> frame = FlatFrame(16, 16, 90);
  ASSERT_EQ(pre_->processFrame(frame.data(), 16, 16, 0, 1, 1), 0);
  // The frame has run through the chain, since the hook fired. The missing byte buffer then shows
  // that drawing went ahead while the costly copy out of GL memory did not.
  EXPECT_EQ(delegate_->hooks, 1);
  run_sync_on_video_processing_queue([&] {
    auto framebuffer = pre_->yuvOutput()->framebufferForOutput();
    ASSERT_NE(framebuffer, nullptr);
    EXPECT_EQ(framebuffer->byteBufferAllocations(), 0);
  });
}

// --- Frames as sample buffers ----------------------------------------------

// The planes of a pixel buffer, each row cut to the picture.
struct Planes {
  int width = 0;
  int height = 0;
  uint32_t format = 0;
  std::vector<std::vector<uint8_t>> planes;
};

Planes ReadPlanes(platform::PixelBuffer* pixels) {
  Planes out{pixels->width(), pixels->height(), pixels->format(), {}};
  pixels->Lock(platform::kPixelBufferLock_ReadOnly);
  for (size_t p = 0; p < pixels->PlaneCount(); ++p) {
    // WidthOfPlane counts samples, not bytes. BGRA has four bytes a sample, the second plane of a
    // two-plane format holds U and V side by side, and the rest have one. An NV12 picture 32 wide
    // has a chroma plane 16 wide, so 32 bytes a row.
    const size_t rowBytes = static_cast<size_t>(pixels->WidthOfPlane(p)) *
                            (pixels->format() == platform::kPixelFormat_32BGRA ? 4 : p == 1 && pixels->PlaneCount() == 2 ? 2 : 1);
    std::vector<uint8_t> plane;
    for (int y = 0; y < pixels->HeightOfPlane(p); ++y) {
      // Rows are found by the buffer's stride but copied at the picture's width, so padding is
      // dropped. With 704-byte rows and a 640-wide picture, 64 bytes of each row are skipped.
      const uint8_t* row = pixels->BaseAddressOfPlane(p) + y * pixels->BytesPerRowOfPlane(p);
      plane.insert(plane.end(), row, row + rowBytes);
    }
    out.planes.push_back(std::move(plane));
  }
  pixels->Unlock(platform::kPixelBufferLock_ReadOnly);
  return out;
}

// Takes both sample-buffer branches into one list, so that their order can be checked along with
// their content. The two flags switch off a branch's answer, which makes that branch one nobody
// takes.
class SampleDelegate : public ZoIVideoPreprocessorDelegateEx {
 public:
  bool respondsToRenderSampleBufferFrame() const override { return takesRender; }
  void onRenderSampleBuferFrame(ZoSVFrame* frame) override { Take("render", frame); }
  bool respondsToDidProcessSampleBuffer() const override { return takesEncoded; }
  void didProcessFrame(ZoSVFrame* frame) override { Take("encode", frame); }
  bool respondsToTextureDestroyed() const override { return true; }
  void onTextureDestoryed() override { ++destroyed; }

  struct Delivery {
    std::string branch;
    // A plain address for comparing with the caller's frame. It owns nothing, and the tests
    // compare it while the frame is still held.
    ZoSVFrame* record = nullptr;
    uint64_t timeStamp = 0;
    bool hasBuffer = false;
    Planes planes;
  };
  std::vector<Delivery> deliveries;
  std::vector<std::shared_ptr<platform::SampleBuffer>> kept;
  bool takesRender = true;
  bool takesEncoded = true;
  int destroyed = 0;

 private:
  void Take(const char* branch, ZoSVFrame* frame) {
    Delivery d{branch, frame, frame->timeStamp, frame->sampleBuffer != nullptr, {}};
    if (frame->sampleBuffer != nullptr) {
      // The pixels are read during the callback, because the record's buffer pointer is null again
      // once processFrame has returned.
      d.planes = ReadPlanes(frame->sampleBuffer->GetImageBuffer().get());
      // The render receiver takes its own reference, as the protocol asks.
      if (d.branch == "render") kept.push_back(frame->sampleBuffer->shared_from_this());
    }
    deliveries.push_back(std::move(d));
  }
};

// A sample buffer whose luma is `left` on the left half and `right` on the
// right half, chroma neutral; or BGRA of those greys.
std::shared_ptr<platform::SampleBuffer> HalvesSample(int w, int h, uint32_t format, uint8_t left, uint8_t right) {
  std::shared_ptr<platform::PixelBuffer> pixels = platform::PixelBuffer::Create(w, h, format);
  // A format the platform cannot create gives null, which the caller has to tell apart from a
  // frame the pre-processor refuses.
  if (!pixels) return nullptr;
  pixels->Lock(0);
  for (size_t p = 0; p < pixels->PlaneCount(); ++p) {
    for (int y = 0; y < pixels->HeightOfPlane(p); ++y) {
      uint8_t* row = pixels->BaseAddressOfPlane(p) + y * pixels->BytesPerRowOfPlane(p);
      if (format == platform::kPixelFormat_32BGRA) {
        for (int x = 0; x < w; ++x) {
          // The halves meet at w / 2: in a picture 64 wide, columns 0 to 31 are left and 32 to 63
          // right. A mirrored or shifted result therefore shows in a single row.
          const uint8_t v = x < w / 2 ? left : right;
          const uint8_t bgra[4] = {v, v, v, 255};
          std::memcpy(row + 4 * x, bgra, 4);
        }
      } else if (p == 0) {
        for (int x = 0; x < w; ++x) row[x] = x < w / 2 ? left : right;
      } else {
        // 128 is neutral in both chroma layouts, so the whole stride can be filled without telling
        // interleaved from separate planes.
        std::memset(row, 128, pixels->BytesPerRowOfPlane(p));
      }
    }
  }
  pixels->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(pixels, platform::SampleTimingInfo{});
}

class ZoCVideoPreprocessorExSampleTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    pre_ = std::make_shared<Preprocessor>(nullptr);
    pre_->setDelegate(delegate_);
  }

  std::shared_ptr<ZoSVFrame> Frame(std::shared_ptr<platform::SampleBuffer> sample, ZoSize encode) {
    // The frame record holds a raw pointer to the sample buffer, so the fixture keeps the owning
    // reference until the test ends.
    samples_.push_back(sample);
    auto frame = std::make_shared<ZoSVFrame>();
    frame->sampleBuffer = sample.get();
    frame->encodeSize = encode;
    return frame;
  }

  std::vector<std::shared_ptr<platform::SampleBuffer>> samples_;
  std::shared_ptr<SampleDelegate> delegate_ = std::make_shared<SampleDelegate>();
  std::shared_ptr<Preprocessor> pre_;
};

TEST_F(ZoCVideoPreprocessorExSampleTest, RenderDeliveryPrecedesTheEncoderDeliveryOnOneRecord) {
  pre_->setCustomRenderOutputFormat(kZoCDataTypeI420);
  std::shared_ptr<ZoSVFrame> frame =
      Frame(HalvesSample(64, 32, platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange, 60, 200), ZoSize{32, 16});
  // Marks the time stamp as the caller's own, to be passed on unchanged. Without it the frame is
  // stamped with the time of processing, as the second half of the test checks.
  frame->isCustomData = true;
  frame->timeStamp = 123456;
  ASSERT_EQ(pre_->processFrame(frame, kZoCDataTypeNV12), 0);
  ASSERT_EQ(delegate_->deliveries.size(), 2u);
  const auto& render = delegate_->deliveries[0];
  const auto& encode = delegate_->deliveries[1];
  EXPECT_EQ(render.branch, "render");
  EXPECT_EQ(encode.branch, "encode");
  EXPECT_EQ(render.record, frame.get());
  EXPECT_EQ(encode.record, frame.get());
  EXPECT_EQ(render.timeStamp, 123456u);
  EXPECT_EQ(encode.timeStamp, 123456u);
  EXPECT_EQ(render.planes.format, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  EXPECT_EQ(encode.planes.format, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(encode.planes.width, 32);
  EXPECT_EQ(encode.planes.height, 16);
  for (const auto* d : {&render, &encode}) {
    SCOPED_TRACE(d->branch);
    // The render delivery is checked at the encode size as well, 32 * 16 = 512 luma bytes. Bytes 0
    // and 31 are the two ends of the first row, one in each half.
    ASSERT_EQ(d->planes.planes[0].size(), 32u * 16);
    // The input reads either range as full range.
    EXPECT_NEAR(d->planes.planes[0][0], 60, 2);
    EXPECT_NEAR(d->planes.planes[0][31], 200, 2);
    EXPECT_NEAR(d->planes.planes[1][0], 128, 2);
  }
  // The record no longer names a buffer the module let go.
  EXPECT_EQ(frame->sampleBuffer, nullptr);
  ASSERT_EQ(delegate_->kept.size(), 1u);
  // One reference remains, the delegate's own: the module has released the delivered buffer, and a
  // receiver that wants it longer must take its own reference as this one does.
  EXPECT_EQ(delegate_->kept[0].use_count(), 1);

  // Other frames carry the time of processing.
  std::shared_ptr<ZoSVFrame> plain =
      Frame(HalvesSample(64, 32, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 60, 200), ZoSize{32, 16});
  const uint64_t before = generatePts_ms();
  ASSERT_EQ(pre_->processFrame(plain, kZoCDataTypeNV12), 0);
  // The second frame adds another pair, so index 3 is its encoder delivery. The clock readings
  // before and after the call bracket the stamp.
  ASSERT_EQ(delegate_->deliveries.size(), 4u);
  EXPECT_GE(delegate_->deliveries[3].timeStamp, before);
  EXPECT_LE(delegate_->deliveries[3].timeStamp, generatePts_ms());
}

TEST_F(ZoCVideoPreprocessorExSampleTest, FormatsAreMappedAndRefusalsStillRecordTheFrame) {
  // A first frame of a format nobody maps is refused.
  std::shared_ptr<ZoSVFrame> odd = Frame(HalvesSample(16, 16, platform::kPixelFormat_32ARGB, 90, 90), {});
  // Makes sure the buffer was really created. Otherwise the refusal below could come from a
  // missing sample buffer instead of the unmapped format.
  ASSERT_NE(odd->sampleBuffer, nullptr);
  EXPECT_EQ(pre_->processFrame(odd, kZoCDataTypeNV12), -1);
  EXPECT_EQ(pre_->inputFormat(), 0);

  // Format 0 is refused but the frame and its geometry are recorded.
  std::shared_ptr<ZoSVFrame> first =
      Frame(HalvesSample(32, 16, platform::kPixelFormat_420YpCbCr8PlanarFullRange, 90, 90), ZoSize{16, 8});
  first->mirror = true;
  first->angle = 2;
  first->gravityAngel = 1;
  first->cropRect = ZoRect{0, 0, 16, 16};
  EXPECT_EQ(pre_->processFrame(first, 0), -1);
  EXPECT_EQ(pre_->vFrame(), first);
  EXPECT_TRUE(pre_->mirror());
  EXPECT_EQ(pre_->rotateAngle(), 2);
  EXPECT_EQ(pre_->faceOrientation(), 1);
  EXPECT_EQ(pre_->cropRect().width, 16);
  EXPECT_EQ(pre_->outputSize().width, 16);
  EXPECT_TRUE(delegate_->deliveries.empty());

  // Each mapped pixel format goes through; the encode size follows a
  // quarter turn of the crop when none is given.
  struct Case {
    uint32_t pixelFormat;
    int64_t dataType;
  };
  const Case cases[] = {{platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, kZoCDataTypeNV12},
                        {platform::kPixelFormat_420YpCbCr8Planar, kZoCDataTypeI420},
                        {platform::kPixelFormat_32BGRA, kZoCDataTypeBGRA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataType);
    delegate_->deliveries.clear();
    std::shared_ptr<ZoSVFrame> frame = Frame(HalvesSample(32, 16, c.pixelFormat, 90, 90), {});
    frame->angle = 1;
    ASSERT_EQ(pre_->processFrame(frame, kZoCDataTypeI420), 0);
    EXPECT_EQ(pre_->inputFormat(), c.dataType);
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    // The source is 32 x 16 and is turned once, so the derived encode size is 16 x 32. The 16 x 16
    // crop recorded from the refused frame above does not linger, or the output would be square.
    EXPECT_EQ(delegate_->deliveries[0].planes.width, 16);
    EXPECT_EQ(delegate_->deliveries[0].planes.height, 32);
  }

  // After a known format an unknown one is taken as that format.
  delegate_->deliveries.clear();
  EXPECT_EQ(pre_->processFrame(Frame(HalvesSample(16, 16, platform::kPixelFormat_32ARGB, 90, 90), {}), 1), 0);
  EXPECT_EQ(pre_->inputFormat(), kZoCDataTypeBGRA);

  // A frame without a sample buffer, and any frame in background.
  EXPECT_EQ(pre_->processFrame(std::make_shared<ZoSVFrame>(), kZoCDataTypeNV12), -1);
  // A null frame is refused like one without a buffer, and the caller gets -1 in both cases.
  EXPECT_EQ(pre_->processFrame(nullptr, kZoCDataTypeNV12), -1);
  pre_->applicationDidEnterBackground();
  delegate_->deliveries.clear();
  EXPECT_EQ(pre_->processFrame(Frame(HalvesSample(16, 16, platform::kPixelFormat_32BGRA, 9, 9), {}), 1), -1);
  const std::vector<uint8_t> bytes(16 * 16 * 3 / 2, 100);
  EXPECT_EQ(pre_->processFrame(bytes.data(), 16, 16, 0, 1, 1), -1);
  EXPECT_TRUE(delegate_->deliveries.empty());
  pre_->applicationDidBecomeActive();
  EXPECT_EQ(pre_->processFrame(Frame(HalvesSample(16, 16, platform::kPixelFormat_32BGRA, 9, 9), {}), 1), 0);
  EXPECT_EQ(delegate_->deliveries.size(), 1u);
}

TEST_F(ZoCVideoPreprocessorExSampleTest, BgraAndSizesOffThePackingMultiplesGiveTheRightPicture) {
  struct Case {
    int64_t format;
    ZoSize encode;
  };
  // The sizes leave odd planes and widths that four does not divide: 6 x 6 has chroma of 3 x 3
  // samples, 14 x 10 has 7 x 5, and the I420 planes of 20 x 10 are 10 x 5. A packing that assumed
  // round widths would shift rows or spill into the next plane.
  const Case cases[] = {{kZoCDataTypeBGRA, {32, 16}}, {kZoCDataTypeNV12, {6, 6}}, {kZoCDataTypeNV12, {14, 10}},
                        {kZoCDataTypeI420, {20, 10}}, {kZoCDataTypeI420, {36, 18}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " at " << c.encode.width << "x" << c.encode.height);
    delegate_->deliveries.clear();
    // Luma 60 on the left, 200 on the right, in full range.
    std::shared_ptr<ZoSVFrame> frame =
        Frame(HalvesSample(64, 32, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 60, 200), c.encode);
    ASSERT_EQ(pre_->processFrame(frame, c.format), 0);
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    const Planes& out = delegate_->deliveries[0].planes;
    ASSERT_EQ(out.width, static_cast<int>(c.encode.width));
    ASSERT_EQ(out.height, static_cast<int>(c.encode.height));
    const int w = out.width;
    const int h = out.height;
    // The encode region keeps the aspect, so the edge sits at the middle;
    // the columns next to it are blended by the scaling.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // For a 6 x 6 output the region is the centred 32 x 32 of the source, starting at x = 16,
        // so the source's edge at 32 still lies halfway. Columns 2 and 3 of the output are the
        // blended ones left out here.
        if (x == w / 2 - 1 || x == w / 2) continue;
        const int want = x < w / 2 ? 60 : 200;
        const int got = c.format == kZoCDataTypeBGRA ? out.planes[0][(static_cast<size_t>(y) * w + x) * 4]
                                                     : out.planes[0][static_cast<size_t>(y) * w + x];
        ASSERT_NEAR(got, want, 3) << "at " << x << "," << y;
        if (c.format == kZoCDataTypeBGRA) {
          ASSERT_EQ(out.planes[0][(static_cast<size_t>(y) * w + x) * 4 + 3], 255);
        }
      }
    }
    if (c.format != kZoCDataTypeBGRA) {
      for (size_t p = 1; p < out.planes.size(); ++p) {
        for (uint8_t v : out.planes[p]) ASSERT_NEAR(v, 128, 2) << "plane " << p;
      }
    }
  }
}

TEST_F(ZoCVideoPreprocessorExSampleTest, EncoderPoolIsKeptRemadeOnASizeChangeAndDroppedForAnotherFormat) {
  delegate_->takesRender = false;
  auto sample = [&](ZoSize encode) {
    return Frame(HalvesSample(64, 32, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 90, 90), encode);
  };
  ASSERT_EQ(pre_->processFrame(sample({32, 16}), kZoCDataTypeNV12), 0);
  std::shared_ptr<platform::PixelBufferPool> pool;
  // The pool is made and replaced on the processing queue, so it is read there too. The local
  // reference also keeps its address in use, which makes the later inequality a reliable sign of a
  // new pool.
  run_sync_on_video_processing_queue([&] { pool = pre_->encodeOutBufferPool(); });
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->format(), platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  ASSERT_EQ(pre_->processFrame(sample({32, 16}), kZoCDataTypeNV12), 0);
  run_sync_on_video_processing_queue([&] { EXPECT_EQ(pre_->encodeOutBufferPool(), pool); });
  // The first buffer went back to the pool and was reused.
  EXPECT_GE(pool->IdleCount(), 1u);

  ASSERT_EQ(pre_->processFrame(sample({16, 8}), kZoCDataTypeNV12), 0);
  run_sync_on_video_processing_queue([&] {
    ASSERT_NE(pre_->encodeOutBufferPool(), nullptr);
    EXPECT_NE(pre_->encodeOutBufferPool(), pool);
    EXPECT_EQ(pre_->encodeOutBufferPool()->width(), 16);
    pool = pre_->encodeOutBufferPool();
  });
  // Format 0 is refused, but it is another format: the pool goes.
  EXPECT_EQ(pre_->processFrame(sample({16, 8}), 0), -1);
  run_sync_on_video_processing_queue([&] { EXPECT_EQ(pre_->encodeOutBufferPool(), nullptr); });
  ASSERT_EQ(pre_->processFrame(sample({16, 8}), kZoCDataTypeI420), 0);
  run_sync_on_video_processing_queue([&] {
    ASSERT_NE(pre_->encodeOutBufferPool(), nullptr);
    EXPECT_EQ(pre_->encodeOutBufferPool()->format(), platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  });
  // Four frames were accepted, two at 32 x 16 and two at 16 x 8. The one with format 0 changed the
  // pool but delivered nothing.
  EXPECT_EQ(delegate_->deliveries.size(), 4u);

  // Without a delivery method there is no read-back and no pool.
  auto quiet = std::make_shared<Preprocessor>(nullptr);
  // This pre-processor has no delegate. The frame is still accepted and drawn, but neither a pool
  // nor a read-back buffer is made for it.
  ASSERT_EQ(quiet->processFrame(sample({32, 16}), kZoCDataTypeNV12), 0);
  run_sync_on_video_processing_queue([&] {
    EXPECT_EQ(quiet->encodeOutBufferPool(), nullptr);
    EXPECT_EQ(quiet->yuvOutput()->framebufferForOutput()->byteBufferAllocations(), 0);
  });
}

TEST_F(ZoCVideoPreprocessorExSampleTest, AsynchronousModeHoldsTheSampleBufferUntilItsStepHasRun) {
  pre_->setIsAsync(true);
  // The queue waits behind a gate, so the caller lets go before the step.
  std::promise<void> open;
  // The promise blocks the queue until the test opens it. The wait inside is limited to 20
  // seconds, so a failure before that point cannot hang the queue for good.
  std::shared_future<void> gate = open.get_future().share();
  ZoCVideoPreprocessorEx::runAsynchronouslyOnVideoProcessingQueue(
      [gate] { ASSERT_EQ(gate.wait_for(std::chrono::seconds(20)), std::future_status::ready); });
  std::shared_ptr<platform::SampleBuffer> sample =
      HalvesSample(32, 16, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, 70, 170);
  // Built by hand, because the fixture's Frame would store a further reference and the weak
  // pointer could then never expire.
  auto frame = std::make_shared<ZoSVFrame>();
  frame->sampleBuffer = sample.get();
  std::weak_ptr<platform::SampleBuffer> held = sample;
  // In asynchronous mode 0 means the frame was taken on, not that it was processed: the gate is
  // still closed and nothing has been delivered.
  EXPECT_EQ(pre_->processFrame(frame, kZoCDataTypeNV12), 0);
  sample.reset();
  // The caller's reference is gone, so the one still alive belongs to the queued step. Without it
  // the raw pointer in the record would dangle by the time the step ran.
  EXPECT_FALSE(held.expired());
  EXPECT_TRUE(delegate_->deliveries.empty());
  open.set_value();
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
  ASSERT_EQ(delegate_->deliveries.size(), 1u);
  EXPECT_NEAR(delegate_->deliveries[0].planes.planes[0][0], 70, 2);
  EXPECT_NEAR(delegate_->deliveries[0].planes.planes[0][31], 170, 2);
  // The reference is released with the step and not at the next frame, so a capture source with
  // few buffers gets this one back promptly.
  EXPECT_TRUE(held.expired());
}

TEST_F(ZoCVideoPreprocessorExSampleTest, EndOfLifeTellsTheDelegateOnce) {
  ASSERT_EQ(pre_->processFrame(Frame(HalvesSample(16, 16, platform::kPixelFormat_32BGRA, 9, 9), {}), 1), 0);
  // The fixture keeps its own reference to the delegate, so the notice given during destruction
  // can still be counted afterwards.
  pre_.reset();
  EXPECT_EQ(delegate_->destroyed, 1);
}

TEST(ZoCVideoPreprocessorExCopy, PlanesGoOneBlockOrRowByRowIntoTheBuffersStrides) {
  // A source whose every byte tells its offset, so a shifted row shows.
  auto source = [](size_t n) {
    std::vector<uint8_t> bytes(n);
    // The second term breaks the repetition that i * 7 has every 256 bytes. Without it, rows 1280
    // bytes long would all start with 0 and a copy off by one row would pass; with it, byte 1280
    // is 5.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
  };
  struct Case {
    const char* name;
    int w, h;
    int64_t format;
    int extendedRight;
  };
  const Case cases[] = {
      {"NV12 640x360 into 704-byte rows", 640, 360, kZoCDataTypeNV12, 64},
      {"I420 1280x720 with matching strides", 1280, 720, kZoCDataTypeI420, 0},
      {"BGRA 20x10", 20, 10, kZoCDataTypeBGRA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t pixelFormat = ZoCVideoPreprocessorEx::pixelFormatForOutput(c.format);
    std::shared_ptr<platform::PixelBuffer> pixels =
        platform::PixelBuffer::CreateExtended(c.w, c.h, pixelFormat, c.extendedRight);
    ASSERT_NE(pixels, nullptr);
    // Confirms that the buffer has the padded stride, 640 + 64 = 704. With a matching stride the
    // copy could go as one block and the row-by-row path would not be tested.
    if (c.extendedRight != 0) {
      EXPECT_EQ(pixels->BytesPerRowOfPlane(0), 704u);
    }
    auto sample = platform::SampleBuffer::CreateForImageBuffer(pixels, platform::SampleTimingInfo{});
    const size_t w = static_cast<size_t>(c.w);
    const size_t h = static_cast<size_t>(c.h);
    const std::vector<uint8_t> bytes = source(c.format == kZoCDataTypeBGRA ? w * h * 4 : w * h * 3 / 2);
    ZoCVideoPreprocessorEx::copyDataToSampleBuffer(bytes.data(), sample.get(), ZoSize{double(w), double(h)},
                                                   c.format);
    const Planes out = ReadPlanes(pixels.get());
    std::vector<uint8_t> joined;
    for (const auto& plane : out.planes) joined.insert(joined.end(), plane.begin(), plane.end());
    // ReadPlanes drops the padding, so the planes joined in order must equal the tightly packed
    // source byte for byte: 345600 bytes for 640 x 360.
    ASSERT_EQ(joined.size(), bytes.size());
    EXPECT_TRUE(joined == bytes);
  }
  // Format 4 copies nothing, and a buffer of another format is left alone.
  auto nv12 = platform::SampleBuffer::CreateForImageBuffer(
      platform::PixelBuffer::Create(8, 8, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange), {});
  const std::vector<uint8_t> ones(8 * 8 * 4, 1);
  ZoCVideoPreprocessorEx::copyDataToSampleBuffer(ones.data(), nv12.get(), ZoSize{8, 8}, 4);
  // The buffer's own format is checked against the one asked for. NV12 and I420 take the same
  // number of bytes, so the size alone could not reveal the mismatch.
  ZoCVideoPreprocessorEx::copyDataToSampleBuffer(ones.data(), nv12.get(), ZoSize{8, 8}, kZoCDataTypeI420);
  for (const auto& plane : ReadPlanes(nv12->GetImageBuffer().get()).planes) {
    EXPECT_EQ(std::count(plane.begin(), plane.end(), 1), 0);
  }
  // No bytes or no area: no sample buffer.
  EXPECT_EQ(ZoCVideoPreprocessorEx::createSampleBuffer(nullptr, ZoSize{8, 8}, 1, nullptr), nullptr);
  EXPECT_EQ(ZoCVideoPreprocessorEx::createSampleBuffer(ones.data(), ZoSize{0, 8}, 1, nullptr), nullptr);
  // Without a pool the buffer is made directly, with a 1/30 s duration.
  auto direct = ZoCVideoPreprocessorEx::createSampleBuffer(ones.data(), ZoSize{8, 8}, 3, nullptr);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->GetImageBuffer()->format(), platform::kPixelFormat_32BGRA);
  EXPECT_EQ(direct->GetDuration().value, 1);
  EXPECT_EQ(direct->GetDuration().timescale, 30);
  // Presentation times count in milliseconds, a different scale from the duration's thirtieths.
  EXPECT_EQ(direct->GetPresentationTimeStamp().timescale, 1000);
}

TEST(ZoCVideoPreprocessorExStatus, FrameRateOverTwoSecondWindowsAndTheDelay) {
  test::FakeClock clock;
  auto pre = std::make_shared<Preprocessor>(nullptr);
  pre->setID("pre-status");
  // 61 deliveries spread over 2033 ms: the rate is published at the last.
  for (int i = 0; i < 61; ++i) {
    // The steps are 0, then 59 of 33 ms, then 2033 - 1947 = 86 ms. The sixtieth delivery, at 1947
    // ms, is still inside the two-second window, and the last one is past it.
    clock.AdvanceMs(i == 0 ? 0 : (i == 60 ? 2033 - 59 * 33 : 33));
    if (i == 60) {
      EXPECT_EQ(pre->doubleValueForKey(ZoCVideoPreprocessorEx::kStatusFrameRate), 0);
    }
    run_sync_on_video_processing_queue([&] { pre->reportStatusInfo(); });
  }
  // All 61 deliveries count: 61 / 2.033 is about 30.005, inside the tolerance, while 60 intervals
  // would give 29.5.
  EXPECT_NEAR(pre->doubleValueForKey(ZoCVideoPreprocessorEx::kStatusFrameRate), 30.0, 0.01);
  // A new window starts: 10 more frames in 1 s change nothing.
  for (int i = 0; i < 10; ++i) {
    // Ten steps of 100 ms stay short of the two-second window, so the published rate is the old
    // one and not 10.
    clock.AdvanceMs(100);
    run_sync_on_video_processing_queue([&] { pre->reportStatusInfo(); });
  }
  EXPECT_NEAR(pre->doubleValueForKey(ZoCVideoPreprocessorEx::kStatusFrameRate), 30.0, 0.01);

  // The delay is the time from the frame's stamp to its delivery.
  std::string why;
  // The frame-rate part needs no GL, so only the delay check depends on it and the test is not
  // skipped as a whole.
  if (test::StartHeadlessGL(&why)) {
    auto delegate = std::make_shared<SampleDelegate>();
    pre->setDelegate(delegate);
    auto frame = std::make_shared<ZoSVFrame>();
    auto sample = HalvesSample(16, 16, platform::kPixelFormat_32BGRA, 9, 9);
    frame->sampleBuffer = sample.get();
    frame->isCustomData = true;
    // The fake clock stands still during processing, so the delay is exactly the 40 ms put into
    // the stamp. The custom-data flag keeps the pre-processor from replacing that stamp.
    frame->timeStamp = generatePts_ms() - 40;
    ASSERT_EQ(pre->processFrame(frame, kZoCDataTypeNV12), 0);
    EXPECT_EQ(pre->intValueForKey(ZoCVideoPreprocessorEx::kStatusProcessingDelay), 40);
  }
  pre->clearID();
}

TEST(ZoCVideoPreprocessorExShot, SnapshotNamesTheStagesOncePerTenSecondsAndWritesNothing) {
  test::FakeClock clock;
  auto pre = std::make_shared<Preprocessor>(nullptr);
  pre->saveShot();
  const std::vector<std::string> names = {"/inputImage.png",  "/inputCropFilter.png", "/beautyFilter.png",
                                          "/greenFilter.png", "/sorraFilter.png",     "/waterFilter.png",
                                          "/outputCropFilter.png"};
  // No frame has been processed, and stages such as beauty do not exist yet, but their names are
  // listed all the same in a fixed order.
  EXPECT_EQ(pre->shotNames(), names);
  clock.AdvanceMs(10000);
  // Exactly ten seconds later is still too early; one millisecond more is needed. The second
  // snapshot then appends its seven names, giving 14.
  pre->saveShot();
  EXPECT_EQ(pre->shotNames().size(), 7u);
  clock.AdvanceMs(1);
  pre->saveShot();
  EXPECT_EQ(pre->shotNames().size(), 14u);
  EXPECT_FALSE(ZoCVideoPreprocessorEx::getVersion().empty());
}

// A preprocessor whose frames only went through its sample-buffer pools
// (no filter ever ran) holds no GL object, and going makes no GL context:
// making one at an application's exit loaded the driver then, which took
// longer than the exit was given on a busy machine. Its own suite, so that
// ctest runs it in a process where no other test made the context.
TEST(ZoCVideoPreprocessorExTeardown, PoolsOnlyMakeNoGLContextWhenThePreprocessorGoes) {
  if (ZoCContext::imageProcessingContextMade()) GTEST_SKIP() << "another test of this process made the context";
  std::vector<uint8_t> bytes(64 * 48 * 3 / 2, 128);
  auto preprocessor = ZoCVideoPreprocessorEx::init(nullptr);
  // The returned sample is a temporary and is gone by the end of the statement, so the
  // pre-processor is left with its pool alone when it is destroyed.
  ASSERT_NE(preprocessor->createRenderSampleBuffer(bytes.data(), {64, 48}, kZoCDataTypeI420), nullptr);
  preprocessor.reset();
  EXPECT_FALSE(ZoCContext::imageProcessingContextMade());
}

}  // namespace zo_c_video_preprocessor_ex_test
}  // namespace zomirel
