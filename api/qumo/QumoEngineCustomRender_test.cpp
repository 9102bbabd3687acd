/*
 * Checks that frames leave the engine for the application's renderers and pre-processor in the
 * asked form, and that edits find their way back. Registrations are applied later on the engine's
 * queue, so the helpers drain it with Settle before a frame is offered. The frames themselves
 * travel synchronously: a test hands one to the engine as a module would, the engine calls the
 * Renderer or Processor double, and the double keeps what it saw. A call log in the rigs shows
 * what the engine told its capture and render modules. The engine holds the doubles weakly, so the
 * fixtures and tests must keep them alive while frames flow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoRemoteRender.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/QumoStatistics.h"
#include "tests/support/TestHome.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {
namespace qumo_engine_custom_render_test {

using testkit::EngineInRoom;
using testkit::FakeRemoteRender;
using testkit::LocalMediaRig;
using testkit::Settle;

// An NV12 picture of one colour (full-range Y, U, V) in a sample, as the
// modules hand frames over.
std::shared_ptr<platform::SampleBuffer> Nv12Sample(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  auto image = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!image) return nullptr;
  // The base addresses are used only under this lock. Being declared after the image, it is
  // released before the local reference to the image goes.
  ZoCScopedPixelLock lock(image.get(), 0);
  // Rows are addressed by the plane's stride, which may be wider than the picture, and just the
  // visible width is filled.
  for (int row = 0; row < image->HeightOfPlane(0); ++row) {
    std::memset(image->BaseAddressOfPlane(0) + row * image->BytesPerRowOfPlane(0), y,
                static_cast<size_t>(image->WidthOfPlane(0)));
  }
  // The second plane holds interleaved U and V at half size, and its width counts pairs: a 64x36
  // picture has 18 rows of 32 pairs, so 64 bytes are written per row.
  for (int row = 0; row < image->HeightOfPlane(1); ++row) {
    uint8_t* line = image->BaseAddressOfPlane(1) + row * image->BytesPerRowOfPlane(1);
    for (int x = 0; x < image->WidthOfPlane(1); ++x) {
      line[2 * x] = u;
      line[2 * x + 1] = v;
    }
  }
  return platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
}

// The sample at plane `plane`, column `x`, row `y`.
uint8_t PixelAt(platform::PixelBuffer* buffer, size_t plane, int x, int y) {
  // The column is a byte offset within the plane, not a pixel. In plane 1 an even column is a U
  // and the odd one after it the V of the same pair, so columns 6 and 7 belong to pair 3.
  ZoCScopedPixelLock lock(buffer, platform::kPixelBufferLock_ReadOnly);
  return buffer->BaseAddressOfPlane(plane)[static_cast<size_t>(y) * buffer->BytesPerRowOfPlane(plane) + x];
}

// What a renderer was given, kept past the call.
struct Rendered {
  int64_t pixelFormat = 0;
  int64_t bufferType = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t rotation = 0;
  uint64_t timestamp = 0;
  // Good for comparing addresses, not for reading after the call: a BGRA frame's buffer is held by
  // the engine just while it delivers the frame.
  platform::PixelBuffer* pixelBuffer = nullptr;
  // Read from the buffer during the call, because the buffer itself may be gone when the test
  // looks.
  uint32_t bufferFormat = 0;
  size_t dataSize = 0;
  std::string userId;
  // Starts at a value outside the expected stream types, so an unset entry cannot pass for a
  // delivered one.
  int64_t streamType = -1;
};

// Records each delivered frame by value under a mutex, since real modules deliver from their own
// thread while the test reads from another.
class Renderer : public QumoImplementing<Renderer, QumoVideoRenderDelegate> {
 public:
  void onRenderVideoFrame(std::shared_ptr<const QumoVideoFrame> frame, const std::string& userId,
                          int64_t streamType) override {
    // The initialisers follow the field order of Rendered. The two zeros stand for the buffer's
    // format and the data size, which are filled in below when the frame has a buffer or bytes.
    Rendered got{frame->pixelFormat, frame->bufferType, frame->width, frame->height, frame->rotation,
                 frame->timestamp,   frame->pixelBuffer, 0,           0,            userId,
                 streamType};
    if (frame->pixelBuffer) got.bufferFormat = frame->pixelBuffer->format();
    if (frame->data) got.dataSize = frame->data->size();
    // Painting happens inside the delivery call, because the engine looks for edits as soon as
    // that call returns. It runs outside the mutex, so the function has to be set before frames
    // are offered.
    if (paint && frame->pixelBuffer) paint(frame->pixelBuffer);
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(got);
  }
  // Hands out a copy, so a test can index the result while further frames arrive.
  std::vector<Rendered> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  // Edits the picture in place, as an application drawing over it would.
  std::function<void(platform::PixelBuffer*)> paint;
  std::mutex mutex;
  std::vector<Rendered> frames;
};

// ---- registrations ----

struct RegistrationCase {
  int64_t pixelFormat;
  int64_t bufferType;
  // What the registration call itself returns: 0 when accepted, -1327 for a refused pixel format,
  // -1328 for a refused buffer type.
  int32_t code;
};

class QumoEngineCustomRenderTest : public test::TestWithHome {
 protected:
  LocalMediaRig rig;
};

TEST_F(QumoEngineCustomRenderTest, RegistrationsAcceptOnlyTheRenderFormatsAndBufferTypes) {
  auto renderer = std::make_shared<Renderer>();
  // The format is checked before the buffer type. In the first row a texture format with an
  // acceptable type gives -1327, while in the second row BGRA passes the format check and type 3
  // then gives -1328.
  const RegistrationCase cases[] = {
      {QumoVideoPixelFormat_Texture_2D, 1, -1327}, {0, 1, -1327}, {2, 2, -1327},
      {QumoVideoPixelFormat_32BGRA, 3, -1328},     {1, 0, -1328}, {5, 4, -1328},
      {QumoVideoPixelFormat_I420, 2, 0},           {5, 1, 0},     {6, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixelFormat) + "/" + std::to_string(c.bufferType));
    EXPECT_EQ(rig.engine->setLocalVideoRenderDelegate(renderer, c.pixelFormat, c.bufferType), c.code);
    // Arguments are checked before the delegate is looked at, so clearing a renderer with a bad
    // format is refused as well and leaves the earlier registration standing.
    EXPECT_EQ(rig.engine->setLocalVideoRenderDelegate({}, c.pixelFormat, c.bufferType), c.code) << "nil is checked too";
    // The code comes from the checks on the calling thread, so it does not depend on bob being in
    // a room.
    EXPECT_EQ(rig.engine->setRemoteVideoRenderDelegate("bob", renderer, c.pixelFormat, c.bufferType), c.code);
  }
  // The pre-processor takes anything.
  EXPECT_EQ(rig.engine->setLocalVideoProcessDelegete({}, 99, 99), 0);
  // The accepted calls are still queued at this point; without draining, the configuration read
  // below could be an older one.
  Settle(*rig.engine);
  // A refused registration changes nothing: the last accepted one holds.
  rig.OnQueue([](QumoEngine& e) {
    // Format 6 with type 2 is the last row of the table. The last local call of that row carried
    // no delegate, which shows that format and type are stored even when the renderer is cleared.
    EXPECT_EQ(e.config().localPixelFormat, 6);
    EXPECT_EQ(e.config().localBufferType, 2);
  });
}

// A sub cloud has no local stream of its own to render.
TEST_F(QumoEngineCustomRenderTest, ASubCloudRefusesALocalRenderer) {
  std::shared_ptr<QumoCloud> sub = rig.engine->createSubCloud();
  ASSERT_NE(sub, nullptr);
  auto renderer = std::make_shared<Renderer>();
  EXPECT_EQ(sub->setLocalVideoRenderDelegate(renderer, QumoVideoPixelFormat_NV12, 1), -1);
  // The remote call gets as far as the argument checks: buffer type 7 is answered with -1328, not
  // with the -1 of the refused local call.
  EXPECT_EQ(sub->setRemoteVideoRenderDelegate("bob", renderer, QumoVideoPixelFormat_NV12, 7), -1328);
  rig.engine->destroySubCloud(sub);
  Settle(*rig.engine);
  // The refused call must not have reached the main engine's own local renderer either.
  EXPECT_EQ(rig.engine->localRenderDelegate(), nullptr);
}

TEST_F(QumoEngineCustomRenderTest, TheLocalRendererChoosesTheScreenAndCameraModulesOutput) {
  auto renderer = std::make_shared<Renderer>();
  struct Case {
    bool withRenderer;
    int64_t pixelFormat;
    // The module format expected in the log. I420 becomes 2 only with a live renderer; without
    // one, or for NV12 and BGRA, the modules are set to 1, as the engine makes BGRA from NV12
    // itself.
    const char* format;
  } cases[] = {{true, QumoVideoPixelFormat_I420, "2"},
               {false, QumoVideoPixelFormat_I420, "1"},
               {true, QumoVideoPixelFormat_NV12, "1"},
               {true, QumoVideoPixelFormat_32BGRA, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixelFormat) + (c.withRenderer ? " set" : " nil"));
    // Forgets the calls of the previous case, since the whole log is compared below.
    rig.calls->Clear();
    std::weak_ptr<QumoVideoRenderDelegate> given;
    if (c.withRenderer) given = renderer;
    ASSERT_EQ(rig.engine->setLocalVideoRenderDelegate(given, c.pixelFormat, QumoVideoBufferType_PixelBuffer), 0);
    Settle(*rig.engine);
    const std::string format(c.format);
    // The comparison is exact, so it also fixes the order, screen module before camera, and that
    // each is told once per registration.
    EXPECT_EQ(rig.calls->Calls(), (std::vector<std::string>{"screen.setCustomRenderFormat:" + format,
                                                            "capture2.setCustomRenderFormat:" + format}));
    EXPECT_EQ(rig.engine->localRenderDelegate() != nullptr, c.withRenderer);
  }
}

// ---- local frames ----

class QumoEngineLocalRenderTest : public test::TestWithHome {
 protected:
  // One frame of the camera or screen module through the engine's module
  // sink, as the modules deliver it.
  void Offer(ZoSVFrame* frame, int32_t streamType) {
    rig_.camera->Delegate()->onRenderVideoFrame(frame, streamType);
  }
  // Settles before returning, so a frame offered next meets the new format and type. Offering
  // earlier would race with the queued registration.
  void Register(int64_t pixelFormat, int64_t bufferType) {
    ASSERT_EQ(rig_.engine->setLocalVideoRenderDelegate(renderer_, pixelFormat, bufferType), 0);
    Settle(*rig_.engine);
  }

  LocalMediaRig rig_;
  // The engine keeps a weak reference, so this member is what keeps deliveries going during a
  // test.
  std::shared_ptr<Renderer> renderer_ = std::make_shared<Renderer>();
};

TEST_F(QumoEngineLocalRenderTest, AFrameIsWrappedAsTheModuleGaveIt) {
  Register(QumoVideoPixelFormat_NV12, QumoVideoBufferType_PixelBuffer);
  auto sample = Nv12Sample(64, 36, 100, 128, 128);
  ZoSVFrame frame;
  // The raw frame carries a plain pointer and does not own the sample, so the sample has to
  // outlive the offers.
  frame.sampleBuffer = sample.get();
  frame.renderRotation = 3;
  frame.timeStamp = 4321;
  // Pairs the modules' internal stream numbers with the public types the renderer should be told:
  // 2 is big, 3 small and 7 sub.
  const std::pair<int32_t, int64_t> streams[] = {{2, QumoVideoStreamTypeBig}, {3, QumoVideoStreamTypeSmall},
                                                 {7, QumoVideoStreamTypeSub}};
  for (const auto& stream : streams) Offer(&frame, stream.first);

  const auto frames = renderer_->Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].streamType, streams[i].second);
    EXPECT_EQ(frames[i].pixelBuffer, sample->GetImageBuffer().get()) << "no copy of the pixels";
    EXPECT_EQ(frames[i].pixelFormat, QumoVideoPixelFormat_NV12);
    EXPECT_EQ(frames[i].bufferType, QumoVideoBufferType_PixelBuffer);
    EXPECT_EQ(frames[i].width, 64u);
    EXPECT_EQ(frames[i].height, 36u);
    EXPECT_EQ(frames[i].rotation, 3);
    EXPECT_EQ(frames[i].timestamp, 4321u);
    EXPECT_EQ(frames[i].userId, "") << "the local user has no id here";
    EXPECT_EQ(frames[i].dataSize, 0u);
  }
}

TEST_F(QumoEngineLocalRenderTest, BytesAndBgraAreCopiesOfTheFrame) {
  auto sample = Nv12Sample(64, 36, 200, 128, 128);
  ZoSVFrame frame;
  frame.sampleBuffer = sample.get();
  Register(QumoVideoPixelFormat_I420, QumoVideoBufferType_NSData);
  Offer(&frame, 2);
  Register(QumoVideoPixelFormat_32BGRA, QumoVideoBufferType_NSData);
  Offer(&frame, 2);
  Register(QumoVideoPixelFormat_32BGRA, QumoVideoBufferType_PixelBuffer);
  Offer(&frame, 2);

  const auto frames = renderer_->Frames();
  ASSERT_EQ(frames.size(), 3u);
  // The engine does not convert to I420 here; it packs whatever the module gave. An NV12 picture
  // of 64x36 packs to 2304 luma and 1152 chroma bytes, 3456 in all, the same count I420 would
  // have.
  EXPECT_EQ(frames[0].dataSize, 64u * 36 * 3 / 2);
  // Four bytes a pixel without row padding: 64 x 36 x 4 = 9216. The bytes come from the converted
  // buffer, not from the NV12 source.
  EXPECT_EQ(frames[1].dataSize, 64u * 36 * 4);
  EXPECT_EQ(frames[1].bufferFormat, platform::kPixelFormat_32BGRA);
  EXPECT_EQ(frames[2].bufferFormat, platform::kPixelFormat_32BGRA);
  // BGRA lives in a buffer of its own even when no bytes are asked for, so drawing on it does not
  // touch the module's picture directly.
  EXPECT_NE(frames[2].pixelBuffer, sample->GetImageBuffer().get());
  EXPECT_EQ(frames[2].width, 64u);
  EXPECT_EQ(frames[2].dataSize, 0u);
}

// A renderer that paints its BGRA frame pure blue. With custom processing
// the camera module encodes the frame it offered, which must then hold the
// blue; without it the module encodes apart and the frame is left alone.
TEST_F(QumoEngineLocalRenderTest, BgraEditsGoBackIntoTheFrameTheModuleEncodes) {
  renderer_->paint = [](platform::PixelBuffer* bgra) {
    // Locked for writing, as the pixels are changed in place; the engine reads the same buffer
    // after the renderer returns.
    ZoCScopedPixelLock lock(bgra, 0);
    for (int y = 0; y < bgra->height(); ++y) {
      uint8_t* row = bgra->BaseAddressOfPlane(0) + y * bgra->BytesPerRowOfPlane(0);
      for (int x = 0; x < bgra->width(); ++x) {
        row[4 * x] = 255;  // B
        row[4 * x + 1] = 0;
        row[4 * x + 2] = 0;
        row[4 * x + 3] = 255;
      }
    }
  };
  Register(QumoVideoPixelFormat_32BGRA, QumoVideoBufferType_PixelBuffer);
  auto grey = Nv12Sample(32, 16, 128, 128, 128);
  ZoSVFrame frame;
  frame.sampleBuffer = grey.get();
  Offer(&frame, 2);
  EXPECT_EQ(frame.sampleBuffer, grey.get());
  // The engine writes back only when the camera returns a buffer other than the BGRA one it was
  // given. Here it does not, so the painted blue stays out of the grey picture.
  EXPECT_EQ(PixelAt(grey->GetImageBuffer().get(), 0, 5, 5), 128) << "nothing encodes this frame";

  // From here the camera double returns a converted buffer, and the engine copies it into the
  // frame's existing one.
  rig_.camera->converts_bgra = true;
  Offer(&frame, 2);
  ASSERT_EQ(renderer_->Frames().size(), 2u);
  EXPECT_EQ(frame.sampleBuffer, grey.get()) << "the frame keeps the buffer it does not own";
  // The plain pointer stays good because the sample goes on holding its image.
  auto* image = grey->GetImageBuffer().get();
  // Full-range blue: low luma, Cb at the top, Cr below the middle.
  EXPECT_LT(PixelAt(image, 0, 5, 5), 40);
  // Bounds rather than exact values, to leave room for the conversion's coefficients. With BT.601
  // full-range weights pure blue gives about Y 29, Cb 255 and Cr 107. Byte 6 of the chroma row is
  // the U of pair 3, and byte 7 its V.
  EXPECT_GT(PixelAt(image, 1, 2 * 3, 3), 230);
  EXPECT_LT(PixelAt(image, 1, 2 * 3 + 1, 3), 128);
}

TEST_F(QumoEngineLocalRenderTest, ClearingTheRendererStopsDelivery) {
  auto sample = Nv12Sample(16, 16, 1, 2, 3);
  ZoSVFrame frame;
  frame.sampleBuffer = sample.get();
  Offer(&frame, 2);  // none registered yet
  Register(QumoVideoPixelFormat_NV12, QumoVideoBufferType_PixelBuffer);
  Offer(&frame, 2);
  ASSERT_EQ(rig_.engine->setLocalVideoRenderDelegate({}, QumoVideoPixelFormat_NV12, 1), 0);
  Settle(*rig_.engine);
  Offer(&frame, 2);
  // Of the three offers only the middle one had a renderer. The first and last return early in the
  // engine, which finds no live delegate.
  EXPECT_EQ(renderer_->Frames().size(), 1u);
}

// ---- remote frames ----

class QumoEngineRemoteRenderTest : public test::TestWithHome {
 protected:
  // Puts bob in the room and swaps recording doubles' module pointers for real ones, then clears
  // the log so that tests see just their own calls.
  void SetUp() override {
    ASSERT_TRUE(room_.Enter());
    ASSERT_TRUE(room_.Enters(testkit::Member("bob", 42, 0x3)));
    bob_ = room_.User("bob");
    ASSERT_NE(bob_, nullptr);
    // The unchecked cast relies on this room creating FakeRemoteRender objects; with another
    // render factory it would be undefined behaviour.
    main_ = std::static_pointer_cast<FakeRemoteRender>(bob_->render());
    sub_ = std::static_pointer_cast<FakeRemoteRender>(bob_->subRender());
    ASSERT_NE(main_, nullptr);
    ASSERT_NE(sub_, nullptr);
    // The engine finds a frame's member by comparing the address of the delivering module with
    // these, so each render needs a distinct one.
    main_->module = main_module_.get();
    sub_->module = sub_module_.get();
    // The sub module is named once its stream plays; here it always is.
    sub_->setID("42");
    room_.calls->Clear();
  }
  int32_t Register(const std::string& userId, std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t format,
                   int64_t type) {
    // The code is taken before settling, and the registration has been applied to the member's
    // modules by the time it is returned.
    const int32_t code = room_.engine->setRemoteVideoRenderDelegate(userId, std::move(delegate), format, type);
    Settle(*room_.engine);
    return code;
  }
  std::shared_ptr<QumoConfigRenderConfig> StoredFor(const std::string& userId) {
    std::shared_ptr<QumoConfigRenderConfig> stored;
    // Reads the map on the engine's queue, where registrations change it. The task captures locals
    // by reference, so the queue must be drained before this function returns.
    room_.engine->asyncRun([&](QumoEngine& e) {
      const auto found = e.config().remoteRenderConfigMap.find(userId);
      if (found != e.config().remoteRenderConfigMap.end()) stored = found->second;
    });
    Settle(*room_.engine);
    return stored;
  }

  EngineInRoom room_;
  // Real modules stand behind bob's recording ones, as what a frame names.
  std::shared_ptr<ZoCRenderAndDec> main_module_ = ZoCRenderAndDec::init();
  std::shared_ptr<ZoCRenderAndDec> sub_module_ = ZoCRenderAndDec::init();
  std::shared_ptr<QumoUserInfo> bob_;
  std::shared_ptr<FakeRemoteRender> main_;
  std::shared_ptr<FakeRemoteRender> sub_;
  std::shared_ptr<Renderer> renderer_ = std::make_shared<Renderer>();
};

TEST_F(QumoEngineRemoteRenderTest, RegistrationSetsBothOfTheMembersModulesAndNilUndoesIt) {
  ASSERT_EQ(Register("bob", renderer_, QumoVideoPixelFormat_I420, QumoVideoBufferType_NSData), 0);
  // Both modules carry the id 42, so the same pair of entries appears twice, once for the main and
  // once for the sub module. The delegate is set before the format.
  EXPECT_EQ(room_.Matching("render:42."),
            (std::vector<std::string>{"render:42.setCustomRenderDelegate:set", "render:42.setPixelFormat:2",
                                      "render:42.setCustomRenderDelegate:set", "render:42.setPixelFormat:2"}));
  // The module's delegate is the engine, not the application's renderer; the engine looks the
  // renderer up again for each frame.
  EXPECT_EQ(main_->customRenderDelegate().get(), static_cast<ZoICustomRenderDelegate*>(room_.engine.get()));
  auto stored = StoredFor("bob");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->pixelFormat, QumoVideoPixelFormat_I420);
  EXPECT_EQ(stored->bufferType, QumoVideoBufferType_NSData);

  room_.calls->Clear();
  ASSERT_EQ(Register("bob", renderer_, QumoVideoPixelFormat_32BGRA, 1), 0);
  EXPECT_EQ(room_.Count("render:42.setPixelFormat:1"), 2u) << "BGRA is made from NV12";

  room_.calls->Clear();
  // Clearing ignores the requested I420: the modules lose their delegate and go back to format 1,
  // and the member's stored entry is erased.
  ASSERT_EQ(Register("bob", {}, QumoVideoPixelFormat_I420, 1), 0);
  EXPECT_EQ(room_.Matching("render:42."),
            (std::vector<std::string>{"render:42.setCustomRenderDelegate:nil", "render:42.setPixelFormat:1",
                                      "render:42.setCustomRenderDelegate:nil", "render:42.setPixelFormat:1"}));
  EXPECT_EQ(StoredFor("bob"), nullptr);

  // Nobody by that name: nothing is kept for later.
  room_.calls->Clear();
  // The call still returns 0, because whether the user is in the room is only found out later on
  // the queue.
  ASSERT_EQ(Register("carol", renderer_, QumoVideoPixelFormat_NV12, 1), 0);
  EXPECT_TRUE(room_.Matching("render:").empty());
  EXPECT_EQ(StoredFor("carol"), nullptr);
}

TEST_F(QumoEngineRemoteRenderTest, AFrameGoesToItsMembersRendererWithItsStreamType) {
  ASSERT_EQ(Register("bob", renderer_, QumoVideoPixelFormat_NV12, QumoVideoBufferType_PixelBuffer), 0);
  // Gives the sub render an internal type that maps to the public sub type; the engine takes the
  // type from the render that matched, not from the frame.
  sub_->setStreamType(7);
  auto sample = Nv12Sample(48, 32, 50, 60, 70);
  room_.engine->onCustomRender(*main_module_, sample, 1, 777);
  room_.engine->onCustomRender(*sub_module_, sample, 2, 778);

  const auto frames = renderer_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].userId, "bob");
  EXPECT_EQ(frames[0].streamType, QumoStreamTypeFromInternal(main_->streamType()));
  EXPECT_EQ(frames[0].pixelBuffer, sample->GetImageBuffer().get());
  EXPECT_EQ(frames[0].rotation, 1);
  EXPECT_EQ(frames[0].timestamp, 777u);
  EXPECT_EQ(frames[0].width, 48u);
  EXPECT_EQ(frames[0].height, 32u);
  EXPECT_EQ(frames[0].pixelFormat, QumoVideoPixelFormat_NV12);
  EXPECT_EQ(frames[1].streamType, QumoVideoStreamTypeSub);
  EXPECT_EQ(frames[1].rotation, 2);

  // Registering again replaces the member's stored entry, so the next frame follows the new format
  // and type: 48 x 32 x 4 = 6144 bytes.
  ASSERT_EQ(Register("bob", renderer_, QumoVideoPixelFormat_32BGRA, QumoVideoBufferType_NSData), 0);
  room_.engine->onCustomRender(*main_module_, sample, 0, 779);
  ASSERT_EQ(renderer_->Frames().size(), 3u);
  EXPECT_EQ(renderer_->Frames()[2].bufferFormat, platform::kPixelFormat_32BGRA);
  EXPECT_EQ(renderer_->Frames()[2].dataSize, 48u * 32 * 4);
}

TEST_F(QumoEngineRemoteRenderTest, AFrameOfNoMembersModuleOrAfterExitIsNotDelivered) {
  ASSERT_EQ(Register("bob", renderer_, QumoVideoPixelFormat_NV12, QumoVideoBufferType_PixelBuffer), 0);
  auto stranger = ZoCRenderAndDec::init();
  auto sample = Nv12Sample(16, 16, 1, 2, 3);
  // Taken before delivery so that a reference held on the path where no member matches would show
  // up below.
  const long uses = sample.use_count();
  room_.engine->onCustomRender(*stranger, sample, 0, 1);
  EXPECT_TRUE(renderer_->Frames().empty());
  EXPECT_EQ(sample.use_count(), uses) << "the sample is not kept";

  // Leaving the room forgets the renderers.
  room_.engine->exitRoom();
  Settle(*room_.engine);
  EXPECT_EQ(StoredFor("bob"), nullptr);
  // The fixture still owns this module, so the reference is valid even though the member's
  // registration is gone.
  room_.engine->onCustomRender(*main_module_, sample, 0, 1);
  EXPECT_TRUE(renderer_->Frames().empty());
}

// Members' real render-and-decode modules: a decoded frame goes from the
// module through the engine to the member's renderer, in BGRA.
TEST(QumoEngineRealRemoteRenderTest, ADecodedFrameReachesTheMembersRenderer) {
  // Declared before the room so that it is destroyed after it.
  test::ScopedTestHome home;
  // Replaces the recording doubles with adapters around real modules, which is why the cast
  // further down is a checked one.
  EngineInRoom room([]() -> std::shared_ptr<ZoIRemoteRender> {
    return std::make_shared<QumoRenderAndDecAdapter>(ZoCRenderAndDec::init());
  });
  ASSERT_TRUE(room.Enter());
  ASSERT_TRUE(room.Enters(testkit::Member("bob", 42, AVUserInfo::kBigVideo)));
  auto user = room.User("bob");
  ASSERT_NE(user, nullptr);
  auto adapter = std::dynamic_pointer_cast<QumoRenderAndDecAdapter>(user->render());
  ASSERT_NE(adapter, nullptr);
  const std::shared_ptr<ZoCRenderAndDec>& module = adapter->module();

  auto renderer = std::make_shared<Renderer>();
  ASSERT_EQ(room.engine->setRemoteVideoRenderDelegate("bob", renderer, QumoVideoPixelFormat_32BGRA,
                                                      QumoVideoBufferType_PixelBuffer),
            0);
  Settle(*room.engine);
  EXPECT_EQ(module->pixelFormat(), 1);
  module->startForRealTimePlay(true);
  module->onDecodeFrame(Nv12Sample(64, 48, 120, 128, 128), 1, 5, 900, 900, 0, 0);
  // An empty task waits behind the frame's own work on the decode queue; without it the renderer
  // could be read before the frame arrives.
  module->decodeQueue()->Sync([] {});

  const auto frames = renderer->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].userId, "bob");
  EXPECT_EQ(frames[0].streamType, QumoVideoStreamTypeBig);
  EXPECT_EQ(frames[0].bufferFormat, platform::kPixelFormat_32BGRA);
  EXPECT_EQ(frames[0].width, 64u);
  EXPECT_EQ(frames[0].timestamp, 900u);
  module->stop();
  // Lets work already queued finish before the renderer and the room are destroyed.
  module->decodeQueue()->Sync([] {});
}

// ---- pre-processing ----

class Processor : public QumoImplementing<Processor, QumoVideoFrameDelegate> {
 public:
  // The engine reuses one pair of frames, so format and type are copied out at once; reading them
  // later through the kept pointers would show the latest call's values. No lock is needed, as the
  // tests make these calls on their own thread.
  void onProcessVideoFrame(std::shared_ptr<QumoVideoFrame> src, std::shared_ptr<QumoVideoFrame> dst) override {
    seen.push_back({src, dst});
    seenFormat = src->pixelFormat;
    seenType = dst->bufferType;
    if (process) process(*src, *dst);
  }
  void onGLContextDestory() override { ++context_losses; }
  std::function<void(QumoVideoFrame& src, QumoVideoFrame& dst)> process;
  std::vector<std::pair<std::shared_ptr<QumoVideoFrame>, std::shared_ptr<QumoVideoFrame>>> seen;
  int64_t seenFormat = -1;
  int64_t seenType = -1;
  int context_losses = 0;
};

class QumoEnginePreprocessTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // The raw frames merely point at the samples, which the fixture owns and which are built
    // before this runs.
    source_.sampleBuffer = source_sample_.get();
    destination_.sampleBuffer = destination_sample_.get();
  }
  void Register(int64_t format, int64_t type) {
    ASSERT_EQ(rig_.engine->setLocalVideoProcessDelegete(processor_, format, type), 0);
    Settle(*rig_.engine);
  }
  // A frame of the pre-processor through the delegate the engine gave the
  // camera module.
  void Process() {
    auto delegate = rig_.camera->PreprocessDelegate();
    ASSERT_NE(delegate, nullptr) << "the engine did not hook the camera's pre-processing";
    // The last argument is the modules' internal number for NV12. The engine takes the format from
    // this call and not from the registration, so this helper fits the NV12 samples whatever was
    // registered.
    delegate->onCustomPreprocessFrame(&source_, &destination_, 1);
  }
  platform::PixelBuffer* Destination() { return destination_sample_->GetImageBuffer().get(); }

  LocalMediaRig rig_;
  std::shared_ptr<Processor> processor_ = std::make_shared<Processor>();
  std::shared_ptr<platform::SampleBuffer> source_sample_ = Nv12Sample(32, 16, 90, 100, 110);
  // All zero, so a destination nobody wrote to can be told from the source's luma of 90.
  std::shared_ptr<platform::SampleBuffer> destination_sample_ = Nv12Sample(32, 16, 0, 0, 0);
  ZoSVFrame source_;
  ZoSVFrame destination_;
};

TEST_F(QumoEnginePreprocessTest, TheFormatIsMappedForTheCameraModule) {
  // Public format on the left, the camera module's number on the right. A format without a
  // mapping, such as 42, is still accepted and reaches the module as 0.
  const std::pair<int64_t, const char*> cases[] = {{1, "2"}, {5, "1"}, {6, "3"}, {7, "4"}, {42, "0"}};
  for (const auto& [format, internal] : cases) {
    rig_.calls->Clear();
    Register(format, 1);
    EXPECT_EQ(rig_.Calls("capture2."), (std::vector<std::string>{std::string("capture2.setCustomPreprocessFormat:") +
                                                                 internal}));
  }
  EXPECT_EQ(rig_.engine->preprocessDelegate(), processor_);
}

TEST_F(QumoEnginePreprocessTest, TheProcessedPictureIsEncodedOrElseTheSource) {
  // The processor writes its own picture into the destination's buffer.
  Register(QumoVideoPixelFormat_NV12, QumoVideoBufferType_PixelBuffer);
  processor_->process = [](QumoVideoFrame&, QumoVideoFrame& dst) {
    ZoCScopedPixelLock lock(dst.pixelBuffer, 0);
    // Fills whole rows, padding included, for the 16 rows of the luma plane.
    std::memset(dst.pixelBuffer->BaseAddressOfPlane(0), 200, dst.pixelBuffer->BytesPerRowOfPlane(0) * 16);
  };
  Process();
  EXPECT_EQ(processor_->seenFormat, QumoVideoPixelFormat_NV12);
  EXPECT_EQ(processor_->seenType, QumoVideoBufferType_PixelBuffer);
  EXPECT_EQ(PixelAt(Destination(), 0, 3, 3), 200);

  // A picture of another size cannot be used: the source's goes instead.
  auto wrongSize = platform::PixelBuffer::Create(16, 16, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  processor_->process = [&](QumoVideoFrame&, QumoVideoFrame& dst) { dst.pixelBuffer = wrongSize.get(); };
  Process();
  // The size check refuses the 16x16 buffer, and the engine then copies the source, whose luma is
  // 90, over the 200 left by the previous frame.
  EXPECT_EQ(PixelAt(Destination(), 0, 3, 3), 90);
  EXPECT_EQ(PixelAt(Destination(), 1, 0, 0), 100);

  // Bytes in, bytes out; bytes of the wrong length fall back the same way.
  Register(QumoVideoPixelFormat_NV12, QumoVideoBufferType_NSData);
  processor_->process = [](QumoVideoFrame& src, QumoVideoFrame& dst) {
    ASSERT_TRUE(src.data);
    // The frame's bytes are shared and read-only, so the edit is made on a copy that then becomes
    // the destination's data.
    auto bytes = std::make_shared<std::vector<uint8_t>>(*src.data);
    // The first 32 x 16 = 512 bytes are the luma plane; the 256 chroma bytes after them stay as
    // the source had them.
    std::fill(bytes->begin(), bytes->begin() + 32 * 16, uint8_t{33});
    dst.data = bytes;
  };
  Process();
  EXPECT_EQ(PixelAt(Destination(), 0, 3, 3), 33);
  processor_->process = [](QumoVideoFrame&, QumoVideoFrame& dst) {
    // Seven bytes cannot fill a picture that packs to 768, so the copy is refused and the source's
    // 90 replaces the 33 from before.
    dst.data = std::make_shared<std::vector<uint8_t>>(7, uint8_t{1});
  };
  Process();
  EXPECT_EQ(PixelAt(Destination(), 0, 3, 3), 90);

  // The same two frames every time.
  ASSERT_EQ(processor_->seen.size(), 4u);
  for (const auto& [src, dst] : processor_->seen) {
    EXPECT_EQ(src, processor_->seen.front().first);
    EXPECT_EQ(dst, processor_->seen.front().second);
  }
}

TEST_F(QumoEnginePreprocessTest, AnUnmappedFormatLeavesTheDestinationAsTheSource) {
  Register(42, QumoVideoBufferType_PixelBuffer);
  // Calls the delegate directly because the format has to be 0 here, while the helper passes 1.
  rig_.camera->PreprocessDelegate()->onCustomPreprocessFrame(&source_, &destination_, 0);
  EXPECT_EQ(processor_->seenFormat, 0);
  // With no format the engine also reports buffer type 0, whatever type was registered.
  EXPECT_EQ(processor_->seenType, 0);
  // Both the processed frame and the fallback to the source are refused for lack of a format, so
  // the destination keeps its zeros and does not receive the source's 90.
  EXPECT_EQ(PixelAt(Destination(), 0, 3, 3), 0) << "a frame without a format is never copied";
}

TEST_F(QumoEnginePreprocessTest, ALostContextIsPassedOn) {
  Register(QumoVideoPixelFormat_NV12, 1);
  rig_.camera->PreprocessDelegate()->onTextureDestoryed();
  EXPECT_EQ(processor_->context_losses, 1);
}

}  // namespace qumo_engine_custom_render_test
}  // namespace zomirel::api
