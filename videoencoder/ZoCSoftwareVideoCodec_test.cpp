// The software codec driven as the front drives it: frames pushed, x264 run
// on the encoder thread, frames and failures out through the listener or the
// encode-complete sinks, acknowledgements in through the control sink.
#include "videoencoder/ZoCSoftwareVideoCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basic/module/ZoCStatusStore.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/x264/X264TestRun.h"

namespace zomirel {
namespace zo_c_software_video_codec_test {

constexpr auto kWait = std::chrono::seconds(20);

// Pacing waits advance the fake clock instead of sleeping; a test can hold
// the encoder thread in that wait, between two frames.
class Pacer {
 public:
  explicit Pacer(test::FakeClock* clock) : clock_(clock) {}
  ZoCSoftwareVideoCodec::SleepFunction function() {
    return [this](uint32_t ms) {
      clock_->AdvanceMs(ms);
      std::unique_lock<std::mutex> lock(mutex_);
      ++waits_;
      cv_.notify_all();
      if (std::this_thread::get_id() != exempt_) cv_.wait(lock, [this] { return !hold_; });
    };
  }
  // Holds the encoder thread, not a caller that encodes itself (a flush).
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
    exempt_ = std::this_thread::get_id();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  int waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  bool waitForWaits(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return waits_ >= n; });
  }

 private:
  test::FakeClock* clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::thread::id exempt_;
  int waits_ = 0;
};

class Listener : public ZoISoftwareVideoEncoderListener {
 public:
  void onEncodeNAL(const tagZoSNALPacket* packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!packet) {
      ++nullPackets_;
    } else if (errorCode != 0) {
      errors_.push_back({errorCode, packet->frameIndex});
    } else {
      packets_.push_back(*packet);
    }
    cv_.notify_all();
  }
  void onEncodeFinished(int32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back({static_cast<uint64_t>(streamType), gopIndex, gopFrameIndex});
    cv_.notify_all();
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, done);
  }
  bool waitForPackets(size_t n) {
    return waitFor([&] { return packets_.size() >= n; });
  }
  std::vector<tagZoSNALPacket> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<std::pair<int32_t, uint64_t>> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::vector<uint64_t>> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  int nullPackets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nullPackets_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<tagZoSNALPacket> packets_;
  std::vector<std::pair<int32_t, uint64_t>> errors_;
  std::vector<std::vector<uint64_t>> finished_;
  int nullPackets_ = 0;
};

// Stands where the room core files its encoded-video sink for one stream key.
class RecordingVideoSink {
 public:
  explicit RecordingVideoSink(uint64_t streamKey) : key_(streamKey) {
    SinkManager::GetInstance().Reg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, key_, 0);
  }
  ~RecordingVideoSink() { SinkManager::GetInstance().Unreg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, key_); }
  RecordingVideoSink(const RecordingVideoSink&) = delete;
  RecordingVideoSink& operator=(const RecordingVideoSink&) = delete;

  bool waitForFrames(size_t n) {
    std::unique_lock<std::mutex> lock(store_->mutex);
    return store_->cv.wait_for(lock, kWait, [&] { return store_->frames.size() >= n; });
  }
  std::vector<ZoSVideoFrame> frames() {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->frames;
  }
  // Runs on the encoder thread for every frame, before the next is encoded.
  void setOnFrame(std::function<void(const ZoSVideoFrame&)> onFrame) {
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->onFrame = std::move(onFrame);
  }

 private:
  struct Store {
    // The hook runs before the frame is seen as delivered, so a test that
    // waited for the frame finds the hook's work done.
    void OnVideo(const ZoSVideoFrame& frame) {
      std::function<void(const ZoSVideoFrame&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex);
        hook = onFrame;
      }
      if (hook) hook(frame);
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ZoSVideoFrame> frames;
    std::function<void(const ZoSVideoFrame&)> onFrame;
  };
  uint64_t key_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::shared_ptr<ZoWeakMemberCallback<ZoSVideoFrame>> sink_ =
      std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(std::weak_ptr<Store>(store_), &Store::OnVideo);
};

// Fails x264's encode call from the given call on.
class FailingCodec : public ZoCSoftwareVideoCodec {
 public:
  FailingCodec(SleepFunction sleep, int failFromCall) : ZoCSoftwareVideoCodec(std::move(sleep)), failFrom_(failFromCall) {}
  int calls() const { return calls_.load(); }

 protected:
  int x264Encode(x264_t* encoder, x264_nal_t** nals, int* count, x264_picture_t* in, x264_picture_t* out) override {
    if (++calls_ >= failFrom_) return -1;
    return ZoCSoftwareVideoCodec::x264Encode(encoder, nals, count, in, out);
  }

 private:
  const int failFrom_;
  std::atomic<int> calls_{0};
};

// Keeps each picture x264 is handed, read through its planes and strides.
class PictureRecordingCodec : public ZoCSoftwareVideoCodec {
 public:
  using ZoCSoftwareVideoCodec::ZoCSoftwareVideoCodec;
  std::vector<std::vector<uint8_t>> pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }

 protected:
  int x264Encode(x264_t* encoder, x264_nal_t** nals, int* count, x264_picture_t* in, x264_picture_t* out) override {
    if (in) {
      std::vector<uint8_t> packed;
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? 176 : 88;
        const int h = p == 0 ? 144 : 72;
        for (int r = 0; r < h; ++r) {
          const uint8_t* row = in->img.plane[p] + static_cast<ptrdiff_t>(r) * in->img.i_stride[p];
          packed.insert(packed.end(), row, row + w);
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pictures_.push_back(std::move(packed));
    }
    return ZoCSoftwareVideoCodec::x264Encode(encoder, nals, count, in, out);
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> pictures_;
};

// For state that no callback announces.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets encodes through one permit at a time.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }
  void permit() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++permits_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitForArrivals(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return arrivals_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

// Each encode waits at the gate, then takes 100 ms of the fake clock.
class SlowCodec : public ZoCSoftwareVideoCodec {
 public:
  SlowCodec(SleepFunction sleep, test::FakeClock* clock, Gate* gate)
      : ZoCSoftwareVideoCodec(std::move(sleep)), clock_(clock), gate_(gate) {}

 protected:
  int x264Encode(x264_t* encoder, x264_nal_t** nals, int* count, x264_picture_t* in, x264_picture_t* out) override {
    gate_->pass();
    clock_->AdvanceMs(100);
    return ZoCSoftwareVideoCodec::x264Encode(encoder, nals, count, in, out);
  }

 private:
  test::FakeClock* clock_;
  Gate* gate_;
};

ZoSVideoEncoderParam SmallParam() {
  ZoSVideoEncoderParam param;
  param.width = 176;
  param.height = 144;
  param.fps = 15;
  param.gop = 2;
  param.profile = 3;
  param.rateControl = 1;
  param.realTime = true;
  param.annexB = true;
  param.enableNalCallback = true;
  param.streamType = 2;
  return param;
}

void Push(ZoCSoftwareVideoCodec& codec, uint32_t width, uint32_t height, uint64_t pts, int pictureIndex = 0,
          uint32_t requestCode = 0) {
  const std::vector<uint8_t> picture = test::MakeTestPicture(static_cast<int>(width), static_cast<int>(height),
                                                             pictureIndex);
  const size_t luma = static_cast<size_t>(width) * height;
  codec.pushFrame(picture.data(), width, picture.data() + luma, width / 2, picture.data() + luma + luma / 4, width / 2,
                  width, height, pts, requestCode);
}

// NAL unit types of an Annex-B access unit.
std::vector<int> NalTypes(const std::string& bytes) {
  std::vector<int> types;
  for (size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      types.push_back(static_cast<uint8_t>(bytes[i + 3]) & 0x1F);
      i += 3;
    }
  }
  return types;
}

class ZoCSoftwareVideoCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codec_ = std::make_shared<ZoCSoftwareVideoCodec>(pacer_.function());
    codec_->setListener(listener_);
  }
  void TearDown() override {
    pacer_.release();
    codec_->stop();
  }

  test::FakeClock clock_;
  Pacer pacer_{&clock_};
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::shared_ptr<ZoCSoftwareVideoCodec> codec_;
};

TEST_F(ZoCSoftwareVideoCodecTest, EncodesOnItsNamedThreadAndStopJoinsIt) {
  test::LogCapture log;
  // A process-wide thread first started from an encoder thread carries its
  // name; count from what is there.
  const int before = test::ThreadsNamed("EncoderThread");
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  Push(*codec_, 176, 144, 40);
  ASSERT_TRUE(listener_->waitForPackets(1));
  EXPECT_EQ(test::ThreadsNamed("EncoderThread"), before + 1);
  const tagZoSNALPacket first = listener_->packets()[0];
  EXPECT_EQ(first.nalType, 0);
  EXPECT_EQ(first.pts, 40u);
  EXPECT_EQ(first.frameIndex, 0u);
  EXPECT_EQ(NalTypes(first.nalData).front(), 7);  // parameter sets lead every key frame
  ASSERT_TRUE(listener_->waitFor([&] { return listener_->finished_.size() >= 1; }));
  EXPECT_EQ(listener_->finished()[0], (std::vector<uint64_t>{2, first.gopIndex, 0}));

  const std::string address = test::PointerText(codec_.get());
  EXPECT_TRUE(log.Contains("VideoEncoder[" + address +
                           "]: Start [type:software][resolution:176*144][fps:15][bitrate:0kbps][gop:2]"
                           "[rateControl:CBR][profile:High][rps:false][streamType:2]"));
  EXPECT_TRUE(log.Contains("VideoEncoder[" + address + "]: Start successfully, [streamType:2]"));
  codec_->stop();
  EXPECT_TRUE(log.Contains("VideoEncoder[" + address + "]: Stop, [streamType:2]"));
  // Joined; the kernel may list the task a moment longer.
  EXPECT_TRUE(Eventually([&] { return test::ThreadsNamed("EncoderThread") == before; }));
  EXPECT_FALSE(codec_->isRunning());
}

// An owner may let a running codec go without stop: the codec is destroyed
// and its thread ends, whether the thread was idle or inside an encode (then
// the thread's own release destroys the codec).
TEST_F(ZoCSoftwareVideoCodecTest, ARunningCodecLetGoWithoutStopIsDestroyedAndItsThreadEnds) {
  for (const bool midEncode : {false, true}) {
    SCOPED_TRACE(midEncode ? "inside an encode" : "idle");
    const int before = test::ThreadsNamed("EncoderThread");
    Gate gate;
    auto codec = std::make_shared<SlowCodec>(pacer_.function(), &clock_, &gate);
    codec->setListener(listener_);
    const size_t sent = listener_->packets().size();
    ASSERT_EQ(codec->start(SmallParam()), 0);
    gate.permit();
    Push(*codec, 176, 144, 0);
    ASSERT_TRUE(listener_->waitForPackets(sent + 1));
    if (midEncode) {
      Push(*codec, 176, 144, 100);
      ASSERT_TRUE(gate.waitForArrivals(2));  // held there until the owner has let go
    }
    std::weak_ptr<ZoCSoftwareVideoCodec> weak = codec;
    codec.reset();
    gate.open();
    EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(Eventually([&] { return test::ThreadsNamed("EncoderThread") == before; }));
  }
}

// The room core finds the control sink in the registry (kind 7, the local
// member, the stream type as key) and calls it from its own threads, which
// must not wait for an encode: both calls return while x264 is held.
TEST_F(ZoCSoftwareVideoCodecTest, TheRegisteredControlSinkAnswersAtOnceWhileAnEncodeIsHeld) {
  Gate gate;
  auto codec = std::make_shared<SlowCodec>(pacer_.function(), &clock_, &gate);
  codec->setListener(listener_);
  ZoSVideoEncoderParam param = SmallParam();
  param.enableRPS = true;
  param.rpsMode = 1;
  ASSERT_EQ(codec->start(param), 0);
  gate.permit();
  Push(*codec, 176, 144, 0);
  ASSERT_TRUE(listener_->waitForPackets(1));
  Push(*codec, 176, 144, 66);
  ASSERT_TRUE(gate.waitForArrivals(2));  // the second encode is held inside x264

  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  ASSERT_TRUE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, 2, &found, &extra));
  std::shared_ptr<SinkManager::ISink> handle = found.lock();
  ASSERT_NE(handle, nullptr);
  std::shared_ptr<void> sink = handle->Lock();
  ASSERT_EQ(sink.get(), static_cast<void*>(static_cast<ZoIVideoRpsCtrlSink*>(codec.get())));
  auto* control = static_cast<ZoIVideoRpsCtrlSink*>(sink.get());
  auto calls = std::async(std::launch::async, [control] {
    control->OnRpsAck(1, 0, 0x8000, 5);
    control->OnRequestIFrame();
  });
  EXPECT_EQ(calls.wait_for(kWait), std::future_status::ready);
  gate.open();
  calls.wait();
  sink.reset();
  handle.reset();
  codec->stop();
}

TEST_F(ZoCSoftwareVideoCodecTest, BadStartRecordsAreRefusedAndReported) {
  test::LogCapture log;
  struct Case {
    const char* what;
    std::function<void(ZoSVideoEncoderParam*)> change;
  };
  const Case cases[] = {
      {"width", [](ZoSVideoEncoderParam* p) { p->width = 0; }},
      {"height", [](ZoSVideoEncoderParam* p) { p->height = 0; }},
      {"fps", [](ZoSVideoEncoderParam* p) { p->fps = 0; }},
      {"gop", [](ZoSVideoEncoderParam* p) { p->gop = 0; }},
  };
  for (const Case& c : cases) {
    ZoSVideoEncoderParam param = SmallParam();
    c.change(&param);
    EXPECT_EQ(codec_->start(param), 10000003) << c.what;
  }
  EXPECT_EQ(listener_->errors().size(), 4u);
  EXPECT_EQ(listener_->errors()[0], (std::pair<int32_t, uint64_t>{10000003, 0}));
  EXPECT_TRUE(log.Contains("]: Start fail, [streamType:2]"));
  EXPECT_FALSE(codec_->isRunning());
}

TEST_F(ZoCSoftwareVideoCodecTest, ABusyEncoderKeepsTheTwoNewestFramesAndDropsOtherSizesSilently) {
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  pacer_.hold();
  Push(*codec_, 176, 144, 0);
  ASSERT_TRUE(pacer_.waitForWaits(1));  // frame 0 encoded, the thread held before the next
  Push(*codec_, 176, 144, 100);
  Push(*codec_, 176, 144, 200);
  Push(*codec_, 176, 144, 300);  // the queue holds two: 100 goes
  Push(*codec_, 320, 240, 400);  // another size: queued, then dropped unencoded; pushes out 200
  Push(*codec_, 176, 144, 500);
  pacer_.release();
  ASSERT_TRUE(listener_->waitForPackets(2));
  Push(*codec_, 176, 144, 600);
  ASSERT_TRUE(listener_->waitForPackets(3));
  std::vector<uint64_t> pts;
  for (const tagZoSNALPacket& p : listener_->packets()) pts.push_back(p.pts);
  EXPECT_EQ(pts, (std::vector<uint64_t>{0, 500, 600}));
  EXPECT_TRUE(listener_->errors().empty());
}

// Frames reach x264 as pushed, whatever the caller's strides, while their
// buffers are reused from frame to frame.
TEST_F(ZoCSoftwareVideoCodecTest, X264IsHandedEachPushedPictureIntact) {
  auto codec = std::make_shared<PictureRecordingCodec>(pacer_.function());
  codec->setListener(listener_);
  ASSERT_EQ(codec->start(SmallParam()), 0);
  const uint32_t w = 176, h = 144;
  std::vector<std::vector<uint8_t>> pushed;
  for (int i = 0; i < 5; ++i) {
    pushed.push_back(test::MakeTestPicture(w, h, i));
    const std::vector<uint8_t>& picture = pushed.back();
    const size_t luma = static_cast<size_t>(w) * h;
    if (i % 2 == 0) {
      Push(*codec, w, h, 100 * i, i);
    } else {
      // Rows padded to wider strides, as a capture buffer has them.
      const uint32_t ys = w + 32, cs = w / 2 + 16;
      std::vector<uint8_t> y(ys * h, 0xEE), u(cs * h / 2, 0xEE), v(cs * h / 2, 0xEE);
      for (uint32_t r = 0; r < h; ++r) std::memcpy(&y[r * ys], &picture[r * w], w);
      for (uint32_t r = 0; r < h / 2; ++r) {
        std::memcpy(&u[r * cs], &picture[luma + r * (w / 2)], w / 2);
        std::memcpy(&v[r * cs], &picture[luma + luma / 4 + r * (w / 2)], w / 2);
      }
      codec->pushFrame(y.data(), ys, u.data(), cs, v.data(), cs, w, h, 100 * i, 0);
    }
    ASSERT_TRUE(listener_->waitForPackets(static_cast<size_t>(i) + 1));
  }
  EXPECT_EQ(codec->pictures(), pushed);
  codec->stop();
}

TEST_F(ZoCSoftwareVideoCodecTest, ThreeFramesQueuedWhileTheThreadIsBusyLoseTheFirst) {
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  pacer_.hold();
  Push(*codec_, 176, 144, 0);
  ASSERT_TRUE(pacer_.waitForWaits(1));
  Push(*codec_, 176, 144, 100);
  Push(*codec_, 176, 144, 200);
  Push(*codec_, 176, 144, 300);
  pacer_.release();
  ASSERT_TRUE(listener_->waitForPackets(3));
  std::vector<uint64_t> pts;
  for (const tagZoSNALPacket& p : listener_->packets()) pts.push_back(p.pts);
  EXPECT_EQ(pts, (std::vector<uint64_t>{0, 200, 300}));
}

TEST_F(ZoCSoftwareVideoCodecTest, RatesReachX264OnlyWithTheNextFrame) {
  struct Case {
    const char* what;
    int32_t rateControl;
    int32_t streamType;
    uint32_t setBitrate;  // 0: none
    int bitrate;
    int vbv;
    float tolerance;
  };
  // 1280x720: the size's own bitrate 1762, the slots 1174.
  const Case cases[] = {
      {"no setBitrate, CBR", 1, 2, 0, 1174, 1174, -1},
      {"500 kbps, CBR", 1, 2, 500, 512, 512, -1},
      {"500 kbps, VBR big", 2, 2, 500, 512, 588, 0.05f},
      {"500 kbps, VBR sub", 2, 7, 500, 512, 691, 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZoSVideoEncoderParam param = SmallParam();
    param.width = 1280;
    param.height = 720;
    param.rateControl = c.rateControl;
    param.streamType = c.streamType;
    ASSERT_EQ(codec_->start(param), 0);
    EXPECT_EQ(codec_->settings().bitrate, 1762);
    if (c.setBitrate) codec_->setBitrate(c.setBitrate);
    EXPECT_EQ(codec_->settings().bitrate, 1762);  // posted: no frame, no change
    const size_t before = listener_->packets().size();
    Push(*codec_, 1280, 720, 0);
    ASSERT_TRUE(listener_->waitForPackets(before + 1));
    const ZoCSoftwareVideoCodec::Settings s = codec_->settings();
    EXPECT_EQ(s.bitrate, c.bitrate);
    EXPECT_EQ(s.vbvMaxBitrate, c.vbv);
    EXPECT_EQ(s.vbvBufferSize, c.vbv);
    if (c.tolerance > 0) {
      EXPECT_FLOAT_EQ(s.rateTolerance, c.tolerance);
    }
    codec_->stop();
  }
}

TEST_F(ZoCSoftwareVideoCodecTest, ParameterSetsFollowTheStartRecord) {
  test::LogCapture log;
  {
    ZoSVideoEncoderParam param = SmallParam();
    param.realTime = true;
    param.enableBFrame = true;
    param.rateControl = 2;
    ASSERT_EQ(codec_->start(param), 0);
    const ZoCSoftwareVideoCodec::Settings s = codec_->settings();
    EXPECT_EQ(s.threads, 1);
    EXPECT_EQ(s.lookahead, 0);
    EXPECT_EQ(s.syncLookahead, 0);
    EXPECT_EQ(s.bframes, 0);
    EXPECT_EQ(s.keyintMax, 30);  // 15 fps, 2 s
    EXPECT_EQ(s.fpsNum, 15u);
    EXPECT_TRUE(log.Has(kZoLogInfo, "Use ABR Mode"));
  }
  {
    // The sub stream without the NAL callback: full range, QP 20..32.
    ZoSVideoEncoderParam param = SmallParam();
    param.streamType = 7;
    param.enableNalCallback = false;
    ASSERT_EQ(codec_->start(param), 0);
    const ZoCSoftwareVideoCodec::Settings s = codec_->settings();
    EXPECT_TRUE(s.fullRange);
    EXPECT_EQ(s.qpMin, 20);
    EXPECT_EQ(s.qpMax, 32);
    EXPECT_TRUE(log.Has(kZoLogInfo, "Use CRF Mode"));
  }
  {
    // Reference selection alone makes it one thread without B-frames.
    ZoSVideoEncoderParam param = SmallParam();
    param.enableRPS = true;
    param.realTime = false;
    param.enableBFrame = true;
    ASSERT_EQ(codec_->start(param), 0);
    const ZoCSoftwareVideoCodec::Settings s = codec_->settings();
    EXPECT_EQ(s.refs, 16);
    EXPECT_EQ(s.keyintMax, 1 << 30);
    EXPECT_EQ(s.threads, 1);
    EXPECT_EQ(s.bframes, 0);
    EXPECT_EQ(s.fpsNum, 15u);  // x264 keeps the rate it opens with: that of the P frames
  }
}

TEST_F(ZoCSoftwareVideoCodecTest, FrameRateSettersAreCheckedAgainstTheStartRate) {
  test::LogCapture log;
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  codec_->setEncodeFps(16);
  EXPECT_TRUE(log.Has(kZoLogError, "fps is error [16]"));
  codec_->setEncodeIdrFpsFromQos(0);
  EXPECT_TRUE(log.Has(kZoLogError, "setEncodeIdrFpsFromQos error [0]"));
  codec_->setBitrateFromQos(0, 900);
  EXPECT_TRUE(log.Has(kZoLogError, "setBitrateFromQos error [0][900]"));

  codec_->setEncodeFps(10);
  EXPECT_EQ(codec_->settings().fpsNum, 15u);
  Push(*codec_, 176, 144, 0);
  ASSERT_TRUE(listener_->waitForPackets(1));
  EXPECT_EQ(codec_->settings().fpsNum, 10u);
  EXPECT_TRUE(log.Has(kZoLogInfo, "change video fps: [15] -> [10]"));
}

TEST_F(ZoCSoftwareVideoCodecTest, AnX264FailureIsReportedOnceAndEncodingWaitsForTheNextStart) {
  auto failing = std::make_shared<FailingCodec>(pacer_.function(), 2);
  failing->setListener(listener_);
  ASSERT_EQ(failing->start(SmallParam()), 0);
  Push(*failing, 176, 144, 0);
  ASSERT_TRUE(listener_->waitForPackets(1));
  Push(*failing, 176, 144, 100);
  ASSERT_TRUE(listener_->waitFor([&] { return !listener_->errors_.empty(); }));
  EXPECT_EQ(listener_->errors()[0], (std::pair<int32_t, uint64_t>{10000005, 1}));
  ASSERT_TRUE(Eventually([&] { return !failing->isRunning(); }));
  Push(*failing, 176, 144, 200);
  Push(*failing, 176, 144, 300);
  EXPECT_EQ(failing->calls(), 2);
  EXPECT_EQ(listener_->errors().size(), 1u);
  EXPECT_EQ(listener_->packets().size(), 1u);
  failing->stop();
}

TEST_F(ZoCSoftwareVideoCodecTest, GopIndexSkipsALowByteOfZeroAndARestartBeginsTheFrameIndexAgain) {
  ZoSVideoEncoderParam param = SmallParam();
  param.allKeyFrames = true;
  param.baseGopIndex = 0x1FE;
  ASSERT_EQ(codec_->start(param), 0);
  Push(*codec_, 176, 144, 0);
  ASSERT_TRUE(listener_->waitForPackets(1));
  Push(*codec_, 176, 144, 100);
  ASSERT_TRUE(listener_->waitForPackets(2));
  std::vector<tagZoSNALPacket> packets = listener_->packets();
  EXPECT_EQ(packets[0].gopIndex, 0x1FFu);
  EXPECT_EQ(packets[1].gopIndex, 0x201u);
  EXPECT_EQ(packets[1].frameIndex, 1u);

  codec_->stop();
  ZoSVideoEncoderParam rps = SmallParam();
  rps.enableRPS = true;
  rps.baseGopIndex = 3;
  rps.baseFrameIndex = 7;
  ASSERT_EQ(codec_->start(rps), 0);
  Push(*codec_, 176, 144, 200);
  ASSERT_TRUE(listener_->waitForPackets(3));
  EXPECT_EQ(listener_->packets()[2].frameIndex, (3u << 8) + 7);

  codec_->stop();
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  Push(*codec_, 176, 144, 300);
  ASSERT_TRUE(listener_->waitForPackets(4));
  EXPECT_EQ(listener_->packets()[3].frameIndex, 0u);
}

TEST_F(ZoCSoftwareVideoCodecTest, AFlushDeliversTheDelayedFramesWithoutSeiThenAnEmptyResult) {
  ZoSVideoEncoderParam param = SmallParam();
  param.realTime = false;  // x264's look-ahead holds frames back
  ASSERT_EQ(codec_->start(param), 0);
  const int kFrames = 3;
  for (int i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> picture = test::MakeTestPicture(176, 144, i);
    codec_->pushFrameSync(std::string(picture.begin(), picture.end()), 176, 144, 100 * i);
    ASSERT_TRUE(pacer_.waitForWaits(i + 1));  // encoded and paced
  }
  // x264 holds them all back, frame 0 with the SEI it writes on the first
  // frame only.
  EXPECT_TRUE(listener_->packets().empty());
  codec_->signalEOSAndFlush();
  ASSERT_EQ(listener_->nullPackets(), 1);
  const std::vector<tagZoSNALPacket> packets = listener_->packets();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].pts, 100 * i);
    for (int type : NalTypes(packets[i].nalData)) EXPECT_NE(type, 6) << "frame " << i;
  }
}

TEST_F(ZoCSoftwareVideoCodecTest, StatusValuesAndTheSlowEncoderLine) {
  test::LogCapture log;
  // Each encode takes 100 ms of the fake clock: 30 frames a second come in,
  // about 10 go out.
  Gate gate;
  auto slow = std::make_shared<SlowCodec>(pacer_.function(), &clock_, &gate);
  slow->setListener(listener_);
  slow->setID("sw-codec-test");
  ZoSVideoEncoderParam param = SmallParam();
  param.fps = 30;
  param.gop = 1;
  ASSERT_EQ(slow->start(param), 0);
  // The thread holds one frame at the gate; three more come per encode, of
  // which the queue keeps the newest two.
  uint64_t pts = 0;
  Push(*slow, 176, 144, pts);
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < 3; ++i) {
      pts += 33;
      Push(*slow, 176, 144, pts);
    }
    gate.permit();
    ASSERT_TRUE(listener_->waitForPackets(static_cast<size_t>(round) + 1));
  }
  gate.open();
  ZoCStatusStore& store = ZoCStatusStore::GetInstance();
  const int32_t streamKey = 2;
  EXPECT_GE(store.GetDoubleValue("sw-codec-test", ZoCStatusStore::MakeKey(4001, streamKey)), 9.0);
  EXPECT_LE(store.GetDoubleValue("sw-codec-test", ZoCStatusStore::MakeKey(4001, streamKey)), 11.0);
  EXPECT_GE(store.GetIntValue("sw-codec-test", ZoCStatusStore::MakeKey(8001, streamKey)), 100);
  EXPECT_EQ(store.GetIntValue("sw-codec-test", ZoCStatusStore::MakeKey(13006, streamKey)), 0);
  EXPECT_TRUE(log.Contains("]: Insufficient coding ability causes frame loss [neededFPS:30][inputFPS:"));
  slow->stop();
  EXPECT_EQ(store.GetDoubleValue("sw-codec-test", ZoCStatusStore::MakeKey(4001, streamKey)), 0.0);
}

// ---- Reference-picture selection.

ZoSVideoEncoderParam RpsParam() {
  ZoSVideoEncoderParam param = SmallParam();
  param.enableRPS = true;
  param.enableNalCallback = false;  // frames go to the encode-complete sinks
  param.rpsMode = 1;
  return param;
}

// How far back a sent frame's reference lies, from its two index bytes.
uint64_t Distance(const ZoSVideoFrame& frame) { return (frame.gopFrameIndex - frame.refFrameIndex) & 0xFF; }

TEST_F(ZoCSoftwareVideoCodecTest, SentFramesCarryTheirRpsNumberAndKind) {
  RecordingVideoSink sink(2);
  RecordingVideoSink second(8);  // the room core's other key gets every frame too
  ZoSVideoEncoderParam param = RpsParam();
  param.baseGopIndex = 254;
  param.baseFrameIndex = 255;  // frame index 65279
  ASSERT_EQ(codec_->start(param), 0);
  Push(*codec_, 176, 144, 0);
  ASSERT_TRUE(sink.waitForFrames(1));
  Push(*codec_, 176, 144, 125);
  ASSERT_TRUE(sink.waitForFrames(2));
  ASSERT_TRUE(second.waitForFrames(2));
  const std::vector<ZoSVideoFrame> frames = sink.frames();
  EXPECT_EQ(frames[0].gopIndex * 256 + frames[0].gopFrameIndex, 65535u);
  EXPECT_EQ(frames[1].gopIndex * 256 + frames[1].gopFrameIndex, 256u);
  for (const ZoSVideoFrame& frame : frames) {
    EXPECT_EQ(frame.frameKind, 13u);  // High with reference-picture selection
    EXPECT_EQ(frame.frameType, ZoSVideoFrame::kIdrFrameType);
    EXPECT_EQ(frame.streamType, 2u);
    EXPECT_GT(frame.data.size(), 0u);
  }
  EXPECT_EQ(frames[1].pts, 125u);
  // The front hears of every frame sent, after the sinks have it.
  EXPECT_TRUE(listener_->waitFor([&] { return listener_->finished_.size() >= 2; }));
  EXPECT_EQ(listener_->finished().size(), 2u);
  EXPECT_TRUE(listener_->packets().empty());
}

TEST_F(ZoCSoftwareVideoCodecTest, AcknowledgementsAreCheckedCountedAndBounded) {
  test::LogCapture log;
  ZoSVideoEncoderParam param = RpsParam();
  param.baseGopIndex = 20;  // the next frame index is 5120
  ASSERT_EQ(codec_->start(param), 0);
  EXPECT_EQ(codec_->setRPSRefBitmap(1000, 0xC000, 0), 0);
  EXPECT_EQ(codec_->acknowledgedIdCount(), 2u);  // 1000 and 999
  EXPECT_EQ(codec_->setRPSRefBitmap(1000, 0xC000, 0), 0);
  EXPECT_EQ(codec_->acknowledgedIdCount(), 2u);

  EXPECT_EQ(codec_->setRPSRefBitmap(5120, 0x8000, 0), 0);
  EXPECT_EQ(codec_->setRPSRefBitmap(5121, 0x8000, 0), -1);
  EXPECT_TRUE(log.Has(kZoLogError, "RPS[E] push: ack error:Current encoded frame number[5120], ack frame number[5121]"));
  EXPECT_EQ(codec_->acknowledgedIdCount(), 3u);

  for (uint32_t ack = 2000; ack < 2000 + 16 * 14; ack += 16) {
    codec_->setRPSRefBitmap(ack, 0xFFFF, 0);
    EXPECT_LE(codec_->acknowledgedIdCount(), ZoCSoftwareVideoCodec::kMaxAcknowledgedIds);
  }

  // Bits before frame 0 name no frame, and an ack of a number the numbering
  // cannot hold is dropped after the unwrapper's line.
  ZoCSoftwareVideoCodec fresh;
  EXPECT_EQ(fresh.setRPSRefBitmap(0, 0xFFFF, 0), 0);
  EXPECT_EQ(fresh.acknowledgedIdCount(), 1u);
  fresh.OnRpsAck(0, 12, 0x8000, 0);
  EXPECT_TRUE(log.Contains("value is out of range. value=12"));
  EXPECT_EQ(fresh.acknowledgedIdCount(), 1u);
}

// A receiver that decodes every frame and acknowledges it `lag` frames later,
// until told to stop.
// Its state is shared with the hook, which may still run on the encoder
// thread after a failed test has let the receiver go.
class AckingReceiver {
 public:
  AckingReceiver(ZoCSoftwareVideoCodec* codec, RecordingVideoSink* sink, size_t lag) : state_(std::make_shared<State>()) {
    sink->setOnFrame([state = state_, codec, lag](const ZoSVideoFrame& frame) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->pending.push_back(frame);
      if (state->pending.size() > lag) {
        const ZoSVideoFrame acked = state->pending.front();
        state->pending.erase(state->pending.begin());
        if (state->acking) {
          codec->OnRpsAck(acked.gopIndex, static_cast<uint8_t>(acked.gopFrameIndex), 0x8000, 0);
          state->ackedNumbers.insert(acked.gopIndex * 256 + static_cast<uint32_t>(acked.gopFrameIndex));
        }
      }
    });
  }
  void stopAcking() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->acking = false;
  }
  bool acked(uint32_t number) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ackedNumbers.count(number) > 0;
  }

 private:
  struct State {
    std::mutex mutex;
    bool acking = true;
    std::vector<ZoSVideoFrame> pending;
    std::set<uint32_t> ackedNumbers;
  };
  std::shared_ptr<State> state_;
};

class RpsRun {
 public:
  RpsRun(ZoCSoftwareVideoCodec* codec, RecordingVideoSink* sink) : codec_(codec), sink_(sink) {}
  // One frame in, one frame out; after a frame that did not come, nothing
  // more is pushed and an empty record comes back.
  ZoSVideoFrame Encode() {
    if (failed_) return ZoSVideoFrame::Empty();
    pts_ += 67;
    Push(*codec_, 176, 144, pts_, static_cast<int>(pts_ / 67));
    if (!sink_->waitForFrames(++count_)) {
      ADD_FAILURE() << "no frame for the push at " << pts_;
      failed_ = true;
      return ZoSVideoFrame::Empty();
    }
    return sink_->frames().back();
  }
  bool failed() const { return failed_; }

 private:
  ZoCSoftwareVideoCodec* codec_;
  RecordingVideoSink* sink_;
  uint64_t pts_ = 0;
  size_t count_ = 0;
  bool failed_ = false;
};

TEST_F(ZoCSoftwareVideoCodecTest, EncodeModesFollowAcknowledgementsX264AndRequests) {
  test::LogCapture log;
  RecordingVideoSink sink(2);
  ZoSVideoEncoderParam param = RpsParam();
  param.baseGopIndex = 1;
  ASSERT_EQ(codec_->start(param), 0);
  codec_->enableNearestRPS(0);
  AckingReceiver receiver(codec_.get(), &sink, 2);
  RpsRun run(codec_.get(), &sink);

  // IDR frames until an acknowledgement is processed, I frames until x264
  // holds an acknowledged long-term frame, then P frames.
  std::vector<uint32_t> types;
  for (int i = 0; i < 40; ++i) types.push_back(run.Encode().frameType);
  EXPECT_EQ(types.front(), ZoSVideoFrame::kIdrFrameType);
  const auto firstI = std::find(types.begin(), types.end(), ZoSVideoFrame::kIFrameType);
  const auto firstP = std::find(types.begin(), types.end(), ZoSVideoFrame::kRpsFrameType);
  ASSERT_NE(firstI, types.end());
  ASSERT_NE(firstP, types.end());
  EXPECT_LT(firstI, firstP);
  EXPECT_EQ(std::count(firstP, types.end(), ZoSVideoFrame::kRpsFrameType), types.end() - firstP);
  EXPECT_TRUE(log.Has(kZoLogInfo, "RPS[I] push: setEncodeMode: I"));
  EXPECT_TRUE(log.Has(kZoLogInfo, "RPS[I] push: setLongTermRefFrame: 1"));
  EXPECT_TRUE(log.Has(kZoLogInfo, "RPS[I] push: setEncodeMode: P"));

  // Nearest mode 0: every P frame refers to an acknowledged frame.
  for (int i = 0; i < 12; ++i) {
    const ZoSVideoFrame frame = run.Encode();
    ASSERT_EQ(frame.frameType, ZoSVideoFrame::kRpsFrameType);
    const uint32_t number = frame.gopIndex * 256 + static_cast<uint32_t>(frame.gopFrameIndex);
    EXPECT_TRUE(receiver.acked(number - static_cast<uint32_t>(Distance(frame)))) << "frame " << number;
  }

  // Nearest mode 3: three of four frames may refer to the frame before them.
  codec_->enableNearestRPS(3);
  run.Encode();
  int nearest = 0;
  for (int i = 0; i < 8; ++i) nearest += Distance(run.Encode()) == 1 ? 1 : 0;
  EXPECT_EQ(nearest, 6);

  // A key-frame request: IDR frames again, then back to P.
  codec_->OnRequestIFrame();
  EXPECT_EQ(run.Encode().frameType, ZoSVideoFrame::kIdrFrameType);
  bool backToP = false;
  for (int i = 0; i < 40 && !backToP && !run.failed(); ++i) backToP = run.Encode().frameType == ZoSVideoFrame::kRpsFrameType;
  EXPECT_TRUE(backToP);

  // Acknowledgements stop: once the reference lies 120 frames back, IDR.
  receiver.stopAcking();
  codec_->enableNearestRPS(0);
  int sinceStop = 0;
  ZoSVideoFrame frame;
  do {
    frame = run.Encode();
    ++sinceStop;
  } while (frame.frameType != ZoSVideoFrame::kIdrFrameType && sinceStop < 200 && !run.failed());
  EXPECT_EQ(frame.frameType, ZoSVideoFrame::kIdrFrameType);
  EXPECT_GE(sinceStop, 100);
  EXPECT_TRUE(log.CountPrefix(kZoLogWarning, "RPS[W] push: encoded frame with a long term reference. frameIndex=") > 0);
}

// A slot-count request reaches the running x264 before the next frame, and
// x264's own lines say what it did with it.
TEST_F(ZoCSoftwareVideoCodecTest, LongTermLengthReachesX264BeforeTheNextFrame) {
  test::LogCapture log;
  RecordingVideoSink sink(2);
  ASSERT_EQ(codec_->start(RpsParam()), 0);
  codec_->setLogLevel(X264_LOG_DEBUG);
  RpsRun run(codec_.get(), &sink);
  run.Encode();
  codec_->setLongTermLength(11, 7);
  codec_->setLongTermLength(0, 7);
  run.Encode();
  EXPECT_TRUE(log.Has(kZoLogInfo, "RPS[I] push: setLongTermLength: slots 11 interval 7 result 0"));
  EXPECT_TRUE(log.Contains("increase long term length from[9] to [11]"));
  EXPECT_TRUE(log.Contains("longterm lengthen max_long_term_size[11] max_short_term_size[4]"));
  EXPECT_TRUE(log.Has(kZoLogInfo, "RPS[I] push: setLongTermLength: slots 0 interval 7 result -1"));
  EXPECT_TRUE(log.Contains("long-term length 0 with interval 7 refused"));
}

// x264 keeps the frame rate it was opened with: P frames under reference
// selection get the budget of the normal rate, as without it.
TEST_F(ZoCSoftwareVideoCodecTest, RpsPFramesKeepToTheBitrate) {
  const auto averageOfLast = [](const std::vector<ZoSVideoFrame>& frames, size_t n) {
    size_t bytes = 0;
    for (size_t i = frames.size() - n; i < frames.size(); ++i) bytes += frames[i].data.size();
    return bytes / n;
  };
  size_t plain = 0;
  {
    RecordingVideoSink sink(2);
    ZoSVideoEncoderParam param = RpsParam();
    param.enableRPS = false;
    param.fps = 30;
    ASSERT_EQ(codec_->start(param), 0);
    codec_->setBitrate(50);
    RpsRun run(codec_.get(), &sink);
    for (int i = 0; i < 80; ++i) run.Encode();
    ASSERT_FALSE(run.failed());
    plain = averageOfLast(sink.frames(), 30);
    codec_->stop();
  }
  RecordingVideoSink sink(2);
  ZoSVideoEncoderParam param = RpsParam();
  param.fps = 30;
  param.baseGopIndex = 1;
  ASSERT_EQ(codec_->start(param), 0);
  codec_->setBitrate(50);
  codec_->enableNearestRPS(0);
  AckingReceiver receiver(codec_.get(), &sink, 2);
  RpsRun run(codec_.get(), &sink);
  for (int i = 0; i < 80; ++i) run.Encode();
  ASSERT_FALSE(run.failed());
  const std::vector<ZoSVideoFrame> frames = sink.frames();
  for (size_t i = frames.size() - 30; i < frames.size(); ++i) ASSERT_EQ(frames[i].frameType, ZoSVideoFrame::kRpsFrameType);
  const size_t rps = averageOfLast(frames, 30);
  EXPECT_LT(rps * 10, plain * 14) << "RPS " << rps << " bytes a frame, without " << plain;
}

TEST_F(ZoCSoftwareVideoCodecTest, RpsStatusValuesFollowTheModeAndTheAckLag) {
  RecordingVideoSink sink(2);
  codec_->setID("sw-codec-rps");
  ZoSVideoEncoderParam param = RpsParam();
  param.baseGopIndex = 1;
  ASSERT_EQ(codec_->start(param), 0);
  AckingReceiver receiver(codec_.get(), &sink, 3);
  RpsRun run(codec_.get(), &sink);
  ZoCStatusStore& store = ZoCStatusStore::GetInstance();
  const int32_t state = ZoCStatusStore::MakeKey(13006, 2);
  run.Encode();  // the id is set with the first frame
  codec_->enableNearestRPS(3);
  run.Encode();
  EXPECT_EQ(store.GetIntValue("sw-codec-rps", state), 2);
  codec_->enableNearestRPS(0);
  run.Encode();
  EXPECT_EQ(store.GetIntValue("sw-codec-rps", state), 1);
  for (int i = 0; i < 20; ++i) run.Encode();
  // Acknowledged three frames after they were sent.
  EXPECT_EQ(store.GetIntValue("sw-codec-rps", ZoCStatusStore::MakeKey(13015, 2)), 3);
}

TEST_F(ZoCSoftwareVideoCodecTest, KeyFrameRequestsWithoutRpsFollowTheGop) {
  struct Case {
    uint32_t gop;
    int64_t afterIdrMs;
    bool idr;
  };
  const Case cases[] = {
      {2, 1500, false}, {4, 500, false}, {4, 1500, true}, {4, 2900, true}, {4, 3100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gop " << c.gop << ", " << c.afterIdrMs << " ms after the IDR frame");
    ZoSVideoEncoderParam param = SmallParam();
    param.gop = c.gop;
    ASSERT_EQ(codec_->start(param), 0);
    const size_t before = listener_->packets().size();
    const int waits = pacer_.waits();
    const int64_t idrAt = clock_.MonotonicMs();
    Push(*codec_, 176, 144, 0);
    ASSERT_TRUE(listener_->waitForPackets(before + 1));
    ASSERT_TRUE(pacer_.waitForWaits(waits + 1));  // paced after the IDR frame
    clock_.SetMonotonicMs(idrAt + c.afterIdrMs);
    codec_->OnRequestIFrame();
    Push(*codec_, 176, 144, 100, 1);
    ASSERT_TRUE(listener_->waitForPackets(before + 2));
    EXPECT_EQ(listener_->packets().back().nalType, c.idr ? 0 : 1);
    codec_->stop();
  }
}

}  // namespace zo_c_software_video_codec_test
}  // namespace zomirel

namespace zomirel {
namespace zo_c_software_video_codec_test {

constexpr char kStatisticsLine[] = "it->targetBitrate[";

// Encodes `n` frames one at a time; pacing moves the fake clock 1/15 s each.
void EncodeFrames(ZoCSoftwareVideoCodec& codec, Listener& listener, int n) {
  for (int i = 0; i < n; ++i) {
    const size_t before = listener.packets().size();
    Push(codec, 176, 144, static_cast<uint64_t>(i) * 66, i % 4);
    ASSERT_TRUE(listener.waitForPackets(before + 1));
  }
}

TEST_F(ZoCSoftwareVideoCodecTest, BitrateStatisticsAreKeptOnlyWhileOnAndLoggedWhenTheEncoderStops) {
  test::LogCapture log;
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  EncodeFrames(*codec_, *listener_, 20);
  codec_->stop();
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, kStatisticsLine), 0) << "off unless turned on";

  // Turned on before the start: the task waits for the first frame.
  codec_->enableBitrateStatistics(true, true, 100);
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  EncodeFrames(*codec_, *listener_, 40);  // about 2.6 s: two windows
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, kStatisticsLine), 0) << "below the flush count";
  codec_->stop();
  const std::vector<test::CapturedLine> lines = log.Matching(kStatisticsLine);
  ASSERT_EQ(lines.size(), 2u);
  // Pacing moves the clock 66 or 67 ms a frame: the window closes at the
  // 17th frame, the first 1000 ms or more after the window opened.
  EXPECT_NE(lines[0].text.find("it->realFps[17]"), std::string::npos) << lines[0].text;

  // The stop deleted the collector.
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  EncodeFrames(*codec_, *listener_, 40);
  codec_->stop();
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, kStatisticsLine), 2);
}

TEST_F(ZoCSoftwareVideoCodecTest, BitrateStatisticsFollowTheirFlushCountLogFlagAndSwitch) {
  test::LogCapture log;
  ASSERT_EQ(codec_->start(SmallParam()), 0);
  codec_->enableBitrateStatistics(true, false, 1);
  EncodeFrames(*codec_, *listener_, 40);
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, kStatisticsLine), 0) << "log flag off";

  // The same collector, now logging every record as it is made.
  codec_->enableBitrateStatistics(true, true, 1);
  EncodeFrames(*codec_, *listener_, 40);
  const int logged = log.CountPrefix(kZoLogInfo, kStatisticsLine);
  EXPECT_GE(logged, 2);

  codec_->enableBitrateStatistics(false, true, 1);
  EncodeFrames(*codec_, *listener_, 40);
  codec_->stop();
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, kStatisticsLine), logged) << "off: no more records";
}

}  // namespace zo_c_software_video_codec_test
}  // namespace zomirel
