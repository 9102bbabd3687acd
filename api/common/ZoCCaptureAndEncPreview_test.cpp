/*
 * Checks how local previews are attached to containers, resized, removed and drawn, along with
 * watermark placement, the sharpness limit, pinch zoom and snapshots. Main-queue work runs when a
 * test drains that queue, so a test can look at the state before and after a queued add. Camera
 * work is flushed with Settle, and timeouts come from the fixture's manual clock. The drawing
 * tests at the end need off-screen OpenGL and send camera frames through the real pre-processor to
 * a 64x32 preview.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/View.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/EventCounter.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/MainQueueDrain.h"

namespace zomirel::api {
namespace zo_c_capture_and_enc_preview_test {

using namespace testkit;
using CaptureAndEncPreviewTest = CaptureAndEncFixture;

std::shared_ptr<platform::View> Container() {
  return platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 320, 240);
}

// Repeats until a pass finds nothing to run, so blocks queued by other blocks are done too.
void DrainMain() {
  ASSERT_TRUE(test::DrainMainQueueUntil([] { return platform::DispatchQueue::DrainMainQueue() == 0; }));
}

TEST_F(CaptureAndEncPreviewTest, OneContainerKeepsOnePreviewBroughtToTheFront) {
  auto container = Container();
  // Off the main thread the call only queues the work there.
  module_->addRenderView(container);
  EXPECT_TRUE(module_->previewViews().empty());
  EXPECT_TRUE(container->subviews().empty());
  DrainMain();
  ASSERT_EQ(module_->previewViews().size(), 1u);
  EXPECT_EQ(module_->previewViews()[0]->delegate().get(), static_cast<ZoIRenderViewDelegate*>(module_.get()));
  auto surface = module_->previewViews()[0]->platformView();
  EXPECT_EQ(surface->width(), 320);
  // Something else goes on top; adding the same container again moves the
  // preview back up instead of making a second one.
  container->AddSubview(Container(), platform::View::Place::kAbove);
  module_->addRenderView(container);
  DrainMain();
  ASSERT_EQ(module_->previewViews().size(), 1u);
  // The last subview is the topmost one. It has to be the surface made by the first add, not
  // merely some preview of this container.
  EXPECT_EQ(container->subviews().back(), surface);
  module_->addRenderView(nullptr);
  DrainMain();
  EXPECT_EQ(module_->previewViews().size(), 1u);
}

// A layout that gives the tile another size resizes the container; the
// preview's surface and its view follow, so the picture is laid out for the
// tile as it is. Once the preview is removed, the container no longer moves
// its old surface.
TEST_F(CaptureAndEncPreviewTest, ThePreviewFollowsItsContainersSize) {
  auto container = Container();
  module_->addRenderView(container);
  DrainMain();
  ASSERT_EQ(module_->previewViews().size(), 1u);
  // Holding the preview and its surface here keeps both alive after the removal, so the end of the
  // test can still read the old size.
  const std::shared_ptr<ZoCRenderView> preview = module_->previewViews()[0];
  auto surface = preview->platformView();
  // No drain follows: the surface and the view have to take the new size before SetSize returns.
  container->SetSize(160, 200);
  EXPECT_EQ(surface->width(), 160);
  EXPECT_EQ(surface->height(), 200);
  EXPECT_EQ(preview->viewSize().width, 160);
  EXPECT_EQ(preview->viewSize().height, 200);
  module_->removeRenderView(container);
  DrainMain();
  container->SetSize(100, 100);
  // Still the size from before the removal. The container is now 100 wide, so 100 here would mean
  // the observer was left in place.
  EXPECT_EQ(surface->width(), 160);
}

TEST_F(CaptureAndEncPreviewTest, RemovalFromAnotherThreadReturnsAfterTheMainQueueRemovedIt) {
  auto container = Container();
  auto other = Container();
  module_->addRenderView(container);
  module_->addRenderView(other);
  DrainMain();
  ASSERT_EQ(module_->previewViews().size(), 2u);
  const std::shared_ptr<ZoCRenderView> leaving = module_->previewViews()[0];
  ASSERT_EQ(leaving->platformView()->superview(), container);
  std::atomic<bool> returned{false};
  // Starts at a count no container here reaches, so a value that was never stored cannot pass for
  // the expected 0.
  std::atomic<size_t> seenOnReturn{99};
  // Removal from this thread waits for the main queue, which the test thread itself has to drain.
  // Joining before the drain would hang, as nothing would run the queued removal. The subview
  // count is read right after the call, before `returned` lets the drain end.
  std::thread remover([&] {
    module_->removeRenderView(container);
    seenOnReturn = container->subviews().size();
    returned = true;
  });
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return returned.load(); }));
  remover.join();
  EXPECT_EQ(seenOnReturn.load(), 0u) << "the preview was out of its container when the call returned";
  EXPECT_EQ(leaving->delegate(), nullptr);
  EXPECT_EQ(leaving->notifyDelegate(), nullptr);
  ASSERT_EQ(module_->previewViews().size(), 1u);
  EXPECT_EQ(module_->previewViews()[0]->platformView()->superview(), other) << "only that container's preview";
  module_->removeRenderView(Container());  // holds none: nothing
  EXPECT_EQ(module_->previewViews().size(), 1u);
}

TEST_F(CaptureAndEncPreviewTest, WatermarkPlacement) {
  auto image = platform::Image::FromBgra(200, 100, std::vector<uint8_t>(200 * 100 * 4, 255));
  struct Case {
    ZoRect normalization;
    ZoRect expected;
  } cases[] = {
      {{0.1, 0.1, 0.2, 0.9}, {128, 72, 256, 128}},   // N.height is not used
      {{0, 0, 0, 0}, {10, 20, 200, 100}},            // at the position, at the image's size
      {{0.5, 0, 0.5, 0}, {640, 0, 640, 320}},
  };
  // In the third case the width is 0.5 * 1280 = 640 and the height 640 * 100 / 200 = 320. The
  // all-zero case ignores the video size and uses the position (10, 20) with the image's own
  // 200x100.
  for (const Case& c : cases) {
    const ZoRect r = ZoCCaptureAndEnc::WatermarkFrame(image.get(), 10, 20, c.normalization, ZoSize{1280, 720});
    EXPECT_DOUBLE_EQ(r.x, c.expected.x);
    EXPECT_DOUBLE_EQ(r.y, c.expected.y);
    EXPECT_DOUBLE_EQ(r.width, c.expected.width);
    EXPECT_DOUBLE_EQ(r.height, c.expected.height);
  }
  EXPECT_TRUE(ZoCCaptureAndEnc::WatermarkFrame(nullptr, 10, 20, {}, ZoSize{1280, 720}).IsZero());
}

// The pairs sit on the limit and one pixel below it: 540x960 passes, 539x960 does not. The second
// half checks that a size change carries the same rule, inverted, into the module's forbid flag.
TEST_F(CaptureAndEncPreviewTest, SharpnessFollowsTheStreamSize) {
  struct Case {
    ZoSize size;
    bool allowed;
  } cases[] = {{{540, 960}, true},  {{960, 540}, true},  {{539, 960}, false},
               {{960, 539}, false}, {{1280, 720}, true}, {{640, 480}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZoCCaptureAndEnc::isSharpnessAllowed(c.size), c.allowed) << c.size.width << "x" << c.size.height;
  }
  module_->setVideoSize(ZoSize{540, 960});
  Settle();
  EXPECT_FALSE(module_->forbidSharpnessEnhancement());
  module_->setVideoSize(ZoSize{539, 960});
  Settle();
  EXPECT_TRUE(module_->forbidSharpnessEnhancement());
}

TEST_F(CaptureAndEncPreviewTest, PinchZoomIsCappedAtFive) {
  module_->onRenderViewPinchScale(3);
  EXPECT_EQ(module_->cameraCapturer()->zoomScale(), 1.0) << "zoom off";
  module_->setEnableZoom(true);
  // Has to follow the enabling call, which resets the zoom to 1.0. From 2 a pinch of 3 would reach
  // 6 and stops at 5; from 2 again, 1.5 gives 3.
  module_->setZoom(2);
  module_->onRenderViewPinchScale(3);
  EXPECT_EQ(module_->cameraCapturer()->zoomScale(), 5.0);
  module_->setZoom(2);
  module_->onRenderViewPinchScale(1.5);
  EXPECT_EQ(module_->cameraCapturer()->zoomScale(), 3.0);
}

TEST_F(CaptureAndEncPreviewTest, SnapshotsFromTheViewAndFromTheEncoderInput) {
  bool answered = false;
  module_->snapshotFrom(ZoCCaptureAndEnc::kSnapshotFromView, [&](std::shared_ptr<platform::PixelBuffer> image) {
    answered = true;
    EXPECT_EQ(image, nullptr);
  });
  EXPECT_TRUE(answered) << "no preview: nil at once";

  // The encoder input: the next frame that reaches the encode step, pushing
  // or not.
  std::mutex mutex;
  std::vector<std::shared_ptr<platform::PixelBuffer>> images;
  test::EventCounter answers;
  // Answers may arrive on another thread, so the list is guarded. The notification comes after the
  // lock is released, so the woken test can take the mutex straight away.
  auto record = [&](std::shared_ptr<platform::PixelBuffer> image) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(image);
    }
    answers.Notify();
  };
  module_->snapshotFrom(0, record);
  // Two queues have to be flushed in this order: the camera queue, whose block passes the request
  // on, then the manager's own queue, which registers it. A frame encoded before that would go by
  // without answering.
  Settle();
  // The request is registered on the manager's own queue.
  module_->snapshotManager()->queue()->Sync([] {});
  module_->encodeFrame(GreySample(64, 32, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 40);
  ASSERT_TRUE(answers.WaitFor(1));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_NE(images[0], nullptr);
    EXPECT_EQ(images[0]->width(), 64);
  }
  // Nothing comes: nil after 1 s.
  module_->snapshotFrom(0, record);
  Settle();
  module_->snapshotManager()->queue()->Sync([] {});
  // The timeout runs on the manual clock, so the second passes at once. No frame was encoded after
  // the second request, so the timeout is the only thing that can answer it.
  clock_.AdvanceMs(1000);
  Settle();
  ASSERT_TRUE(answers.WaitFor(2));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(images[1], nullptr);
}

TEST_F(CaptureAndEncPreviewTest, WithoutAPreviewTheRenderStatisticsCountTheRenderBranch) {
  auto stats = ZoCRenderStats::Create();
  module_->setRenderStats(stats);
  auto sample = GreySample(64, 32, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  auto render = [&](int64_t index) {
    ZoSVFrame frame;
    frame.sampleBuffer = sample.get();
    frame.frameIndex = index;
    module_->onRenderSampleBuferFrame(&frame);
  };
  // Index 2 is below the first drawn frame, so only 3 and 4 count. Once a preview exists, frame 5
  // leaves the module's count at 2.
  render(2);  // not shown, not counted
  render(3);
  render(4);
  EXPECT_EQ(stats->frameCount(), 2);
  module_->addRenderView(Container());
  DrainMain();
  render(5);
  EXPECT_EQ(stats->frameCount(), 2) << "a preview counts the frames it draws; the module must not count them again";
}

TEST_F(CaptureAndEncPreviewTest, StopMakesThePreviewsNextFrameAFirstFrameAgain) {
  module_->addRenderView(Container());
  DrainMain();
  auto view = module_->previewViews()[0];
  // Counts one frame without drawing, which gives stop() something to reset without any need for
  // OpenGL.
  view->statisticFrame(true);
  ASSERT_EQ(view->renderFrameCount(), 1u);
  module_->stop();
  EXPECT_EQ(view->renderFrameCount(), 0u);
}

// Previews drawing the real pre-processor's output on the software
// rasteriser.
class CaptureAndEncPreviewDrawingTest : public CaptureAndEncFixture {
 protected:
  void SetUp() override {
    std::string why;
    // Tested before anything is built, so a machine without off-screen OpenGL skips these tests
    // and does not fail them.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    CaptureAndEncFixture::SetUp();
    // The size is settled before the pre-processor starts and matches both the preview and the
    // camera picture, so the centre of the snapshot can be checked without scaling.
    module_->setVideoSize(ZoSize{64, 32});
    Settle();
    module_->addRenderView(platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 64, 32));
    DrainMain();
    ASSERT_EQ(module_->previewViews().size(), 1u);
    view_ = module_->previewViews()[0];
    module_->_startVideoPreprocessor();
  }
  void Camera(int64_t index) {
    ZoSVFrame frame;
    frame.sampleBuffer = sample_.get();
    frame.frameIndex = index;
    frame.timeStamp = 1000 + static_cast<uint64_t>(index);
    // Waits for the camera queue, so the local frame is still valid while it is in use and the
    // checks that follow see its effect.
    module_->RunOnCameraQueueAndWait([&] { module_->onCameraCaptureFrame(frame); });
  }

  test::ManualDisplayLink displayLink_;
  std::shared_ptr<platform::SampleBuffer> sample_ =
      GreySample(64, 32, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  std::shared_ptr<ZoCRenderView> view_;
};

TEST_F(CaptureAndEncPreviewDrawingTest, TheFirstThreeFramesAreNotDrawnAndTheViewAnswersASnapshot) {
  // Of the indices 0 to 4, only 3 and 4 are drawn, which makes the count 2.
  for (int64_t index = 0; index < 5; ++index) Camera(index);
  EXPECT_EQ(view_->renderFrameCount(), 2u) << "frames 0, 1 and 2 are skipped";

  std::shared_ptr<platform::PixelBuffer> image;
  bool answered = false;
  module_->snapshotFrom(ZoCCaptureAndEnc::kSnapshotFromView, [&](std::shared_ptr<platform::PixelBuffer> got) {
    answered = true;
    image = std::move(got);
  });
  EXPECT_FALSE(answered) << "the view answers with its next frame";
  Camera(5);
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return answered; }));
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width(), 64);
  ASSERT_EQ(image->height(), 32);
  // The grey camera picture (luma 100, neutral chroma), not an empty view.
  image->Lock(platform::kPixelBufferLock_ReadOnly);
  // Row 16 and column 32, the middle of 64x32, at four bytes a pixel. Neutral chroma makes the
  // three colour channels equal, so their order does not matter; the fourth byte is left out. The
  // tolerance of 4 allows for rounding in the colour conversion.
  const uint8_t* centre = image->BaseAddressOfPlane(0) + image->BytesPerRowOfPlane(0) * 16 + 32 * 4;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], 100, 4) << "channel " << c;
  image->Unlock(platform::kPixelBufferLock_ReadOnly);
}

TEST_F(CaptureAndEncPreviewDrawingTest, WithCustomProcessingThePreviewShowsTheRenderBranchOnce) {
  module_->setCustomRenderFormat(2);
  module_->setEnableCustomProcess(true);
  // A rotation the frame does not have, so finding 0 afterwards shows that the render branch set
  // it before drawing.
  view_->setRotation(3);
  // Index 7 is past the frames skipped at the start, so it is the custom processing setting, not
  // the frame's number, that keeps the texture hook from drawing a second time.
  Camera(7);
  EXPECT_EQ(view_->renderFrameCount(), 1u) << "drawn from the render branch only, not also from the texture hook";
  EXPECT_EQ(view_->rotation(), 0) << "the frame's own rotation";
}

}  // namespace zo_c_capture_and_enc_preview_test
}  // namespace zomirel::api
