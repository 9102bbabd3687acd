// What the capture-and-encode tests share: a software encoder that records
// what it is told (installed as the facade's type 2 for a test's life), a
// recording delegate, and pictures to feed the encode step.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "platform/capture/VirtualCamera.h"
#include "tests/support/FakeClock.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "tests/support/EventCounter.h"
#include "tests/support/MessageLoopSync.h"
#include "videoencoder/ZoCVideoEncoder.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel::api::testkit {

// Encodes nothing: it notes each call and reports success, so no packet ever comes out of it. The
// fields are public for tests to read, and `mutex` should be held for that while calls may still
// arrive on another thread.
class RecordingEncoder : public ZoIVideoEncoder {
 public:
  int32_t startWith(const ZoSVideoEncoderParam* param) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied, since the caller's struct need not outlive the call.
    starts.push_back(*param);
    return 0;
  }
  int32_t stop() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++stops;
    return 0;
  }
  int32_t pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t timestamp) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the reference is kept: the picture is shared with the caller, not copied. Entry i of
    // `stamps` belongs to entry i here.
    pushed.push_back(sample);
    stamps.push_back(timestamp);
    return 0;
  }
  void setEncodeFps(int32_t fps) override {
    std::lock_guard<std::mutex> lock(mutex);
    fpsCalls.push_back(fps);
  }
  void setBitrateFromQos(int64_t kbps, int64_t totalKbps) override {
    std::lock_guard<std::mutex> lock(mutex);
    qosBitrates.emplace_back(kbps, totalKbps);
  }
  void setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    bitmaps.emplace_back(frameIndex, bitmap);
  }
  void restartIDR() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++idrRestarts;
  }

  std::mutex mutex;
  std::vector<ZoSVideoEncoderParam> starts;
  int stops = 0;
  std::vector<std::shared_ptr<platform::SampleBuffer>> pushed;
  std::vector<uint64_t> stamps;
  std::vector<int32_t> fpsCalls;
  std::vector<std::pair<int64_t, int64_t>> qosBitrates;
  std::vector<std::pair<uint64_t, uint64_t>> bitmaps;
  int idrRestarts = 0;
};

// Stands in for the software encoder while it lives; every encoder the
// facade makes of type 2 is kept in `made`.
class SoftwareEncoderStandIn {
 public:
  SoftwareEncoderStandIn() {
    // The factory captures `this`, so it must not stay registered longer than this object lives.
    // The destructor registers null in its place, and copying is ruled out because a copy's
    // destructor would do so too early.
    ZoCVideoEncoder::RegisterEncoderType(2, [this] {
      auto encoder = std::make_shared<RecordingEncoder>();
      std::lock_guard<std::mutex> lock(mutex_);
      // Shared with the facade, so the record can still be read after the facade has dropped its
      // encoder.
      made_.push_back(encoder);
      return encoder;
    });
  }
  ~SoftwareEncoderStandIn() { ZoCVideoEncoder::RegisterEncoderType(2, nullptr); }
  SoftwareEncoderStandIn(const SoftwareEncoderStandIn&) = delete;
  SoftwareEncoderStandIn& operator=(const SoftwareEncoderStandIn&) = delete;

  // Null until the facade has made its first encoder.
  std::shared_ptr<RecordingEncoder> Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_.empty() ? nullptr : made_.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingEncoder>> made_;
};

// Keeps what the module reports, for tests to read under `mutex`. The two counters let a test wait
// for encoded packets and for pictures about to be encoded; the screen's packets, start and stop
// are ignored.
class RecordingModuleDelegate : public ZoICaptureAndEncDelegate {
 public:
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>&) override {}
  void onScreenShareStart() override {}
  void onScreenShareStop(int32_t) override {}
  void onScreenSharePause(int32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    screenPauses.push_back(reason);
  }
  void onScreenShareResume(int32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    screenResumes.push_back(reason);
  }
  void onRenderVideoFrame(ZoSVFrame* frame, int32_t streamType) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The frame is a bare pointer that may end with the call, so only its index is taken from it.
    rendered.emplace_back(frame->frameIndex, streamType);
  }
  void onEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(packet->copy());
    }
    // Notified after the packet is stored and the lock released, so a woken test finds the packet
    // and can take `mutex` at once.
    encoded.Notify();
  }
  void onPreEncodeVideoFrame(const std::shared_ptr<platform::SampleBuffer>& sample) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      preEncoded.push_back(sample);
    }
    preEncodedCount.Notify();
  }

  std::mutex mutex;
  std::vector<int32_t> screenPauses;
  std::vector<int32_t> screenResumes;
  std::vector<std::pair<int64_t, int32_t>> rendered;
  std::vector<std::shared_ptr<ZoSNALPacket>> packets;
  std::vector<std::shared_ptr<platform::SampleBuffer>> preEncoded;
  test::EventCounter encoded;
  test::EventCounter preEncodedCount;
};

// A grey picture of `format` ('420f' NV12 or 'f420' I420) as a sample.
inline std::shared_ptr<platform::SampleBuffer> GreySample(int width, int height, uint32_t format,
                                                          int64_t ptsMs = 0) {
  auto image = platform::PixelBuffer::Create(width, height, format);
  image->Lock(0);
  for (size_t p = 0; p < image->PlaneCount(); ++p) {
    // Plane 0 is brightness; 128 is neutral colour, which makes the picture grey. The same fill
    // suits NV12's single interleaved colour plane and I420's two separate ones. Row bytes times
    // height covers any row padding as well.
    std::memset(image->BaseAddressOfPlane(p), p == 0 ? 100 : 128,
                image->BytesPerRowOfPlane(p) * static_cast<size_t>(image->HeightOfPlane(p)));
  }
  image->Unlock(0);
  platform::SampleTimingInfo timing;
  timing.presentation_time = platform::MediaTime::Make(ptsMs, 1000);
  return platform::SampleBuffer::CreateForImageBuffer(image, timing);
}

// A main-stream module on a virtual camera, with its delegates recorded and
// the software encoder stood in for.
class CaptureAndEncFixture : public ::testing::Test {
 protected:
  static constexpr const char* kId = "88";
  static constexpr int32_t kMain = 2;

  // The module is fully wired before any test body runs, but nothing is started: a test starts
  // capture or push itself.
  void SetUp() override {
    mirel::monitor::ResetForTesting();
    module_ = ZoCCaptureAndEnc::initWithStreamType(kMain, engine_);
    module_->SetKeyPointModule(&keyPoints_);
    module_->setID(kId);
    module_->setDelegate(delegate_);
    module_->setNotifyDelegate(events_);
    module_->cameraCapturer()->setSelectedCamera(camera_);
    ZoCEventRecorder::GetInstance().AddEventListener(kId, recorded_);
  }
  // The event listener goes first, so events raised by the stops below are not recorded. The three
  // stops are made whatever the test had started, and the camera queue is drained before the
  // module is released.
  void TearDown() override {
    ZoCEventRecorder::GetInstance().RemoveEventListener(kId, recorded_);
    module_->stop();
    module_->stopVideoCapture();
    module_->stopVideoTest();
    Settle();
    // A block of the engine's audio thread may hold the module a moment
    // longer: let the module go, wait out that block, and let the engine go
    // here, so that neither ends on the audio thread after the test.
    module_.reset();
    if (auto loop = engine_->GetLocalStream()->message_looper()) {
      EXPECT_TRUE(test::SyncLoop(*loop));
    }
    engine_.reset();
  }
  // Waits for an empty block on the camera queue, so that work queued there earlier is done before
  // the test looks at its result.
  void Settle() { module_->RunOnCameraQueueAndWait([] {}); }
  bool CameraRunning() { return module_->cameraCapturer()->isRunning(); }
  // Keeps the first half of each event pair, in the order given.
  std::vector<int32_t> EventCodes() {
    std::vector<int32_t> codes;
    for (const auto& e : events_->Take()) codes.push_back(e.first);
    return codes;
  }
  // Pushing on the software stand-in, its encoder started by one picture.
  std::shared_ptr<RecordingEncoder> PushOnSoftware() {
    module_->setEnableVideoHWAcceleration(false);
    module_->setVideoSize(ZoSize{64, 32});
    Settle();
    module_->startPush();
    // The picture has the size set above. Without it no encoder would have been started, and
    // Last() could return null.
    module_->encodeFrame(GreySample(64, 32, platform::kPixelFormat_420YpCbCr8PlanarFullRange), 40);
    return software_.Last();
  }

  test::FakeClock clock_;
  SoftwareEncoderStandIn software_;
  // The engine is made with a bare pointer to this device, so the device is declared first and
  // destroyed after it.
  SilentDevice device_;
  std::shared_ptr<audio::AudioEngine> engine_ = audio::AudioEngine::Create(&device_);
  std::shared_ptr<platform::capture::VirtualCamera> camera_ =
      platform::capture::VirtualCamera::Create("cae-camera", "Capture Test Virtual Camera");
  // The module holds this by bare pointer. As `module_` is declared last, it is destroyed before
  // this even when TearDown has not released it.
  ZoCKeyPointReportModule keyPoints_;
  std::shared_ptr<RecordingModuleDelegate> delegate_ = std::make_shared<RecordingModuleDelegate>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<RecordedEvents> recorded_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<ZoCCaptureAndEnc> module_;
};

// Stands where the room core's up stream takes encoded video of one stream
// type from the encoders (the sink they hand frames to), and keeps them.
class UpStreamStandIn {
 public:
  explicit UpStreamStandIn(uint64_t streamType = 2) : key_(streamType) {
    // The member initialisers have run by now, so `sink_` is ready when registered and a frame may
    // arrive at once.
    SinkManager::GetInstance().Reg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, key_, 0);
  }
  ~UpStreamStandIn() {
    // The same sink, member and key as at registration; `key_` is const so that they cannot drift
    // apart.
    SinkManager::GetInstance().Unreg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, key_);
  }
  // Returns a copy, so a test can walk through it while further frames arrive.
  std::vector<ZoSVideoFrame> Frames() {
    std::lock_guard<std::mutex> lock(taken_->mutex);
    return taken_->frames;
  }
  test::EventCounter& count() { return taken_->count; }

 private:
  const uint64_t key_;
  struct Taken {
    void Take(const ZoSVideoFrame& frame) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
      }
      count.Notify();
    }
    std::mutex mutex;
    std::vector<ZoSVideoFrame> frames;
    test::EventCounter count;
  };
  // Must stay above `sink_`, whose initialiser reads it. The sink gets only a weak pointer, so it
  // does not keep the record alive once this object is gone.
  std::shared_ptr<Taken> taken_ = std::make_shared<Taken>();
  std::shared_ptr<ZoWeakMemberCallback<ZoSVideoFrame>> sink_ =
      std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(std::weak_ptr<Taken>(taken_), &Taken::Take);
};

}  // namespace zomirel::api::testkit
