/*
 * Runs the multi-input filters and the two-pass sampling filter on an off-screen OpenGL context
 * and checks what comes out. Feed plays the part of a producer, target_ records how often and with
 * which time the filter passes a frame on, and Centre reads back a pixel of the output. Most
 * pictures are flat colours, with each input filling its own channel, so one pixel tells which
 * inputs were sampled. Framebuffers made by Flat count their references, which lets the tests
 * follow the locks taken by setInputFramebuffer and returned by releaseInputs.
 */
#include "beauty/beauty/ZoCImage/ZoCTwoInputFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCTwoPassFilter.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel {
namespace zo_c_two_input_filter_test {

using test::RecordingTarget;

// Red of input 0, green of input 1, blue of input 2: a wrong unit shows.
constexpr char kTwoInputShader[] = R"(#version 120
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
void main() {
  gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).r,
                      texture2D(inputImageTexture2, textureCoordinate2).g, 0.0, 1.0);
}
)";

// The third input fills blue, which the two-input shader leaves at 0, so the three channels
// together name the framebuffers that were used.
constexpr char kThreeInputShader[] = R"(#version 120
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
varying vec2 textureCoordinate3;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform sampler2D inputImageTexture3;
void main() {
  gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).r,
                      texture2D(inputImageTexture2, textureCoordinate2).g,
                      texture2D(inputImageTexture3, textureCoordinate3).b, 1.0);
}
)";

// Each pass reads one texel further along its axis; the first also inverts.
constexpr char kShiftInvertShader[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
void main() {
  vec4 c = texture2D(inputImageTexture, textureCoordinate + vec2(texelWidthOffset, texelHeightOffset));
  gl_FragColor = vec4(vec3(1.0) - c.rgb, 1.0);
}
)";
// This pass does not invert. If both did, the inversions would cancel out and a missing first pass
// could not be told by its colours.
constexpr char kShiftShader[] = R"(#version 120
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
void main() {
  gl_FragColor = texture2D(inputImageTexture, textureCoordinate + vec2(texelWidthOffset, texelHeightOffset));
}
)";

// The number n comes back as last_time.value, so the tests can compare frame numbers directly.
platform::MediaTime Video(int64_t n) { return platform::MediaTime::Make(n, 30); }

class ZoCMultiInputFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so a machine without OpenGL reports
    // skipped tests and not failures.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
  }

  // A flat 4x4 picture; counted, so locks show.
  static std::shared_ptr<ZoCFramebuffer> Flat(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgba;
    // Sixteen opaque pixels of four bytes each fill the 4x4 picture.
    for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
    std::shared_ptr<ZoCFramebuffer> framebuffer = test::FramebufferWithRgba(4, 4, rgba);
    framebuffer->enableReferenceCounting();
    return framebuffer;
  }

  // The time has to come last, because newFrameReadyAtTime may draw at once and needs the size and
  // framebuffer in place. The queue call is synchronous, so a test can check the result as soon as
  // Feed returns.
  static void Feed(const std::shared_ptr<ZoCFilter>& filter, const std::shared_ptr<ZoCFramebuffer>& source,
                   int64_t index, platform::MediaTime time) {
    run_sync_on_video_processing_queue([&] {
      filter->setInputSize(source->size(), index);
      filter->setInputFramebuffer(source, index);
      filter->newFrameReadyAtTime(time, index);
    });
  }

  static std::vector<int> Centre(const std::shared_ptr<ZoCOutput>& output) {
    int w = 0;
    int h = 0;
    const std::vector<uint8_t> rgba = test::ReadOutputRgba(output, &w, &h);
    // Byte offset of the middle pixel at four bytes a pixel; for 4x4 output it is (2 * 4 + 2) * 4
    // = 40. Alpha is left out of the result.
    const size_t o = (static_cast<size_t>(h / 2) * w + w / 2) * 4;
    return {rgba[o], rgba[o + 1], rgba[o + 2]};
  }

  std::shared_ptr<RecordingTarget> target_ = std::make_shared<RecordingTarget>();
};

TEST_F(ZoCMultiInputFilterTest, HeldStillDrawsEveryVideoFrameAtOnceAndKeepsItsLock) {
  std::shared_ptr<ZoCTwoInputFilter> filter = ZoCTwoInputFilter::initWithFragmentShaderFromString(kTwoInputShader);
  // The second input is held from here on: releaseInputs skips its unlock, and each first frame
  // marks it as present.
  filter->disableSecondFrameCheck();
  filter->addTarget(target_);
  std::shared_ptr<ZoCFramebuffer> still = Flat(0, 100, 0);
  Feed(filter, still, 1, platform::MediaTime::Indefinite());
  // The still arrives alone and its time is indefinite, so neither the flags nor the still rule
  // allow a draw. Its lock is already taken.
  EXPECT_EQ(0, target_->frames);
  EXPECT_EQ(1u, still->framebufferReferenceCount());
  for (int64_t n = 1; n <= 3; ++n) {
    std::shared_ptr<ZoCFramebuffer> video = Flat(200, 0, 0);
    Feed(filter, video, 0, Video(n));
    EXPECT_EQ(n, target_->frames);
    EXPECT_EQ(n, target_->last_time.value);
    // The video input is not held, so its lock is returned by the draw that used it.
    EXPECT_EQ(0u, video->framebufferReferenceCount());
  }
  // Three draws later the still has the one lock it was given when it was set.
  EXPECT_EQ(1u, still->framebufferReferenceCount());
  EXPECT_EQ((std::vector<int>{200, 100, 0}), Centre(filter));
}

TEST_F(ZoCMultiInputFilterTest, TwoVideoInputsWaitForEachOtherAndCarryTheFirstInputsTime) {
  std::shared_ptr<ZoCTwoInputFilter> filter = ZoCTwoInputFilter::initWithFragmentShaderFromString(kTwoInputShader);
  filter->addTarget(target_);
  Feed(filter, Flat(200, 0, 0), 0, Video(1));
  // Input 0 is fed twice before input 1 arrives, so the later picture and time replace the earlier
  // ones.
  Feed(filter, Flat(210, 0, 0), 0, Video(2));
  EXPECT_EQ(0, target_->frames);
  Feed(filter, Flat(0, 90, 0), 1, Video(7));
  ASSERT_EQ(1, target_->frames);
  // Input 1 completes the pair with time 7, but the first input's latest time, 2, is passed on,
  // and red is 210 from that same frame.
  EXPECT_EQ(2, target_->last_time.value);
  EXPECT_EQ((std::vector<int>{210, 90, 0}), Centre(filter));
  // Both flags were consumed: the next frame waits again.
  Feed(filter, Flat(200, 0, 0), 0, Video(3));
  // Frame 3 sets only the first flag, and the second input's last time is a real one, so the still
  // rule does not apply either.
  EXPECT_EQ(1, target_->frames);
}

TEST_F(ZoCMultiInputFilterTest, AnInputWithOnlyAnInvalidTimeWaitsUntilAStillArrives) {
  std::shared_ptr<ZoCTwoInputFilter> filter = ZoCTwoInputFilter::initWithFragmentShaderFromString(kTwoInputShader);
  filter->addTarget(target_);
  Feed(filter, Flat(200, 0, 0), 0, Video(1));
  // The second input has had no frame and its time is merely unset. That does not count as a
  // still, so the video waits.
  EXPECT_EQ(0, target_->frames);
  Feed(filter, Flat(0, 50, 0), 1, platform::MediaTime::Indefinite());
  ASSERT_EQ(1, target_->frames);
  // The still sets the missing flag and completes the pair. Its own time is indefinite, so the
  // waiting video's time, 1, goes out.
  EXPECT_EQ(1, target_->last_time.value);
  Feed(filter, Flat(200, 0, 0), 0, Video(2));
  Feed(filter, Flat(200, 0, 0), 0, Video(3));
  // One draw came with the still and one with each of frames 2 and 3. The second input's time
  // stays indefinite, so later video frames no longer wait, although no check was disabled.
  EXPECT_EQ(3, target_->frames);
  EXPECT_EQ(3, target_->last_time.value);
}

TEST_F(ZoCMultiInputFilterTest, IndexWiringFollowsFirstTextureAndZeroSizes) {
  std::shared_ptr<ZoCTwoInputFilter> filter = ZoCTwoInputFilter::initWithFragmentShaderFromString(kTwoInputShader);
  std::shared_ptr<ZoCFramebuffer> video = Flat(1, 2, 3);
  run_sync_on_video_processing_queue([&] {
    EXPECT_EQ(0, filter->nextAvailableTextureIndex());
    filter->setInputSize(ZoSize{4, 4}, 0);
    filter->setInputFramebuffer(video, 0);
    EXPECT_EQ(1, filter->nextAvailableTextureIndex());
    filter->setInputSize(ZoSize{64, 32}, 1);
    // The 64x32 size on input 1 is only noted; the output keeps the width of input 0.
    EXPECT_EQ(4, filter->sizeOfFBO().width);
    filter->setInputSize(ZoSize{}, 0);
    // A zero size on input 0 makes its slot free again.
    EXPECT_EQ(0, filter->nextAvailableTextureIndex());
  });
  // The graph's own wiring: two producers land on 0 and 1.
  std::shared_ptr<ZoCThreeInputFilter> three =
      ZoCThreeInputFilter::initWithFragmentShaderFromString(kThreeInputShader);
  // Indices are gathered one at a time because each answer depends on the framebuffer set just
  // before it.
  std::vector<int64_t> indices;
  for (int i = 0; i < 3; ++i) {
    run_sync_on_video_processing_queue([&] {
      const int64_t index = three->nextAvailableTextureIndex();
      indices.push_back(index);
      three->setInputFramebuffer(video, index);
    });
  }
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), indices);
  run_sync_on_video_processing_queue([&] {
    three->setInputSize(ZoSize{}, 1);
    // Only input 1 was cleared. Input 0 is still set, so the free slot is 1 and not 0.
    EXPECT_EQ(1, three->nextAvailableTextureIndex());
  });
}

TEST_F(ZoCMultiInputFilterTest, ModifyTextureReplacesTheInputForOneDrawOnly) {
  std::shared_ptr<ZoCTwoInputFilter> filter = ZoCTwoInputFilter::initWithFragmentShaderFromString(kTwoInputShader);
  filter->disableSecondFrameCheck();
  Feed(filter, Flat(0, 100, 0), 1, platform::MediaTime::Indefinite());
  // Only the texture number is handed to the video framebuffer, so this variable has to keep the
  // replacement alive until the draw is done.
  std::shared_ptr<ZoCFramebuffer> replacement = Flat(60, 0, 0);
  std::shared_ptr<ZoCFramebuffer> video = Flat(200, 0, 0);
  video->setModifyTexture(replacement->texture());
  Feed(filter, video, 0, Video(1));
  // Red is 60 from the replacement and not the video's own 200. The draw then resets modifyTexture
  // to 0.
  EXPECT_EQ(60, Centre(filter)[0]);
  EXPECT_EQ(0u, video->modifyTexture());
  Feed(filter, video, 0, Video(2));
  // The same framebuffer is fed again without a replacement, so its own texture shows.
  EXPECT_EQ(200, Centre(filter)[0]);
}

TEST_F(ZoCMultiInputFilterTest, ThreeInputsFedOutOfOrderDrawOnceWithTheLastCallsTime) {
  std::shared_ptr<ZoCThreeInputFilter> filter =
      ZoCThreeInputFilter::initWithFragmentShaderFromString(kThreeInputShader);
  filter->addTarget(target_);
  std::shared_ptr<ZoCFramebuffer> second = Flat(0, 80, 0);
  std::shared_ptr<ZoCFramebuffer> third = Flat(0, 0, 160);
  Feed(filter, second, 1, Video(5));
  Feed(filter, third, 2, Video(6));
  // Two of the three flags are set, and input 0 has no indefinite time that would let the still
  // rule draw early.
  EXPECT_EQ(0, target_->frames);
  Feed(filter, Flat(240, 0, 0), 0, Video(4));
  ASSERT_EQ(1, target_->frames);
  // The call that completes the set gives the time, so 4 goes out although 5 and 6 were fed before
  // it.
  EXPECT_EQ(4, target_->last_time.value);
  EXPECT_EQ((std::vector<int>{240, 80, 160}), Centre(filter));
  // Every input is let go after the draw.
  EXPECT_EQ(0u, second->framebufferReferenceCount());
  EXPECT_EQ(0u, third->framebufferReferenceCount());
}

TEST_F(ZoCMultiInputFilterTest, TexelOffsetsFollowTheFramebufferAndTheTurn) {
  // Each offset pair holds the width step and then the height step, for the first (vertical) and
  // the second (horizontal) pass.
  struct Case {
    ZoCRotationMode rotation;
    ZoSize input;
    float vertical[2];
    float horizontal[2];
  };
  // Both cases give a 640x360 output. With the turn, the first pass still reads the unturned
  // 360x640 input, so a step down the output is a step of 1/360 along the input's width. The
  // second pass reads the already turned 640-wide picture, so its step is 1/640 in both cases.
  const Case cases[] = {
      {kZoCNoRotation, {640, 360}, {0, 1.0f / 360}, {1.0f / 640, 0}},
      {kZoCRotateLeft, {360, 640}, {1.0f / 360, 0}, {1.0f / 640, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotation " << c.rotation);
    std::shared_ptr<ZoCTwoPassTextureSamplingFilter> filter =
        ZoCTwoPassTextureSamplingFilter::initWithFirstStageVertexShaderFromString(
            ZoCDefaultVertexShader(), kShiftInvertShader, ZoCDefaultVertexShader(), kShiftShader);
    run_sync_on_video_processing_queue([&] {
      // The rotation goes in before the size, so that it is known when the size arrives.
      filter->setInputRotation(c.rotation, 0);
      filter->setInputSize(c.input, 0);
    });
    EXPECT_FLOAT_EQ(c.vertical[0], filter->verticalPassTexelWidthOffset());
    EXPECT_FLOAT_EQ(c.vertical[1], filter->verticalPassTexelHeightOffset());
    EXPECT_FLOAT_EQ(c.horizontal[0], filter->horizontalPassTexelWidthOffset());
    EXPECT_FLOAT_EQ(c.horizontal[1], filter->horizontalPassTexelHeightOffset());
  }
}

// Reference: out(x, y) = 255 - in(x + 1, y + 1), the first pass shifting
// one row and inverting, the second shifting one column.
TEST_F(ZoCMultiInputFilterTest, TwoPassesRunInOrderWithTheirOwnOffsets) {
  // The sides differ, so a pass that used the wrong side for its step would miss the next texel.
  const int w = 8;
  const int h = 6;
  std::vector<uint8_t> picture;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red tells the column and green the row. The largest values are 7 * 30 = 210 and 5 * 40 =
      // 200, which fit in a byte.
      picture.insert(picture.end(), {static_cast<uint8_t>(x * 30), static_cast<uint8_t>(y * 40), 17, 255});
    }
  }
  std::shared_ptr<ZoCTwoPassTextureSamplingFilter> filter =
      ZoCTwoPassTextureSamplingFilter::initWithFirstStageVertexShaderFromString(
          ZoCDefaultVertexShader(), kShiftInvertShader, ZoCDefaultVertexShader(), kShiftShader);
  filter->addTarget(target_);
  Feed(filter, test::FramebufferWithRgba(w, h, picture), 0, Video(1));
  ASSERT_EQ(1, target_->frames);
  // Targets must receive the second pass's result and not the framebuffer between the passes.
  EXPECT_EQ(filter->framebufferForOutput(), target_->framebuffer);
  EXPECT_NE(filter->framebufferForOutput(), filter->firstStageFramebuffer());
  int ow = 0;
  int oh = 0;
  const std::vector<uint8_t> out = test::ReadOutputRgba(filter, &ow, &oh);
  ASSERT_EQ(w, ow);
  ASSERT_EQ(h, oh);
  // The last row and column are left out, since their source texel at x + 1 or y + 1 lies outside
  // the picture.
  for (int y = 0; y + 1 < h; ++y) {
    for (int x = 0; x + 1 < w; ++x) {
      const size_t o = (static_cast<size_t>(y) * w + x) * 4;
      const size_t i = (static_cast<size_t>(y + 1) * w + x + 1) * 4;
      // Output pixel (0, 0) comes from input (1, 1), which is 30, 40, 17, so 225, 215, 238 is
      // expected. One step of difference is allowed for rounding.
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(255 - picture[i + k], out[o + k], 1) << x << "," << y << " " << k;
    }
  }
}

}  // namespace zo_c_two_input_filter_test
}  // namespace zomirel
