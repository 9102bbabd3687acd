#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/View.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/EventCounter.h"
#include "tests/support/MainQueueDrain.h"

namespace zomirel::api {
namespace zo_c_capture_and_enc_preview_test {

using namespace testkit;
using CaptureAndEncPreviewTest = CaptureAndEncFixture;

std::shared_ptr<platform::View> Container() {
  return platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, 320, 240);
}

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
  EXPECT_EQ(container->subviews().back(), surface);
  module_->addRenderView(nullptr);
  DrainMain();
  EXPECT_EQ(module_->previewViews().size(), 1u);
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
  std::atomic<size_t> seenOnReturn{99};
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
  for (const Case& c : cases) {
    const ZoRect r = ZoCCaptureAndEnc::WatermarkFrame(image.get(), 10, 20, c.normalization, ZoSize{1280, 720});
    EXPECT_DOUBLE_EQ(r.x, c.expected.x);
    EXPECT_DOUBLE_EQ(r.y, c.expected.y);
    EXPECT_DOUBLE_EQ(r.width, c.expected.width);
    EXPECT_DOUBLE_EQ(r.height, c.expected.height);
  }
  EXPECT_TRUE(ZoCCaptureAndEnc::WatermarkFrame(nullptr, 10, 20, {}, ZoSize{1280, 720}).IsZero());
}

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
  auto record = [&](std::shared_ptr<platform::PixelBuffer> image) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(image);
    }
    answers.Notify();
  };
  module_->snapshotFrom(0, record);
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
  clock_.AdvanceMs(1000);
  Settle();
  ASSERT_TRUE(answers.WaitFor(2));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(images[1], nullptr);
}

}  // namespace zo_c_capture_and_enc_preview_test
}  // namespace zomirel::api
