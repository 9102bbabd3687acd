/*
 * Runs an x264 encoder on its own thread, fed from a short queue of I420 copies. The loop takes
 * one frame at a time, encodes it under the encoder lock and delivers the output to the listener
 * or to sinks from the registry. A run ends by raising generation_, which makes the loop and any
 * waiting pushFrameSync give up. In these functions the encoder lock is taken before the queue
 * lock and not the other way round; new code has to keep that order or it can deadlock.
 */
#include "videoencoder/ZoCSoftwareVideoCodec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "basic/datareport/monitor_api.h"
#include "basic/thread/ZoCThread.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel {

namespace {

constexpr char kSwStreamTypeLegend[] = "streamType: 2-big, 3-small, 7-sub";
constexpr uint32_t kSwOnlineLogInfo = 2;
constexpr uint32_t kSwOnlineLogError = 4;
constexpr int32_t kSwStatusOutputFps = 4001;
constexpr int32_t kSwStatusOutputBitrate = 4002;
constexpr int32_t kSwStatusLongestEncode = 8001;
// pushFrameSync waits while this many frames are queued.
constexpr size_t kSyncQueueLimit = 20;
// Enough for the frame being encoded, one queued and one being pushed.
constexpr size_t kSpareFrames = 3;
constexpr uint64_t kSyncWaitLogIntervalMs = 5000;
// The sinks of the room core are filed under the stream type and under this.
constexpr uint64_t kSecondSinkStreamKey = 8;

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Copies `rows` rows of `width` bytes into a packed plane.
void CopyPlane(uint8_t* dst, const uint8_t* src, uint32_t stride, uint32_t width, uint32_t rows) {
  // Without padding the whole plane goes in one copy.
  if (stride == width) {
    std::memcpy(dst, src, static_cast<size_t>(width) * rows);
    return;
  }
  // Leaves out the padding: with stride 192 and width 176, row 2 is read at 384 and written at
  // 352.
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<size_t>(r) * stride, width);
}

}  // namespace

ZoCSoftwareVideoCodec::ZoCSoftwareVideoCodec(SleepFunction sleep)
    : sleep_(sleep ? std::move(sleep) : SleepFunction(SleepMs)),
      queueA_(std::make_unique<ZoCTaskQueue>()),
      encodeLogger_(MakeBackoffThrottleBlock({1, 10, 30})),
      sendLogger_(MakeBackoffThrottleBlock({1, 10, 30})) {
  ZOC_LOGI("ZoCSoftwareVideoCodec[%d]::construct", static_cast<int>(reinterpret_cast<uintptr_t>(this)));
}

ZoCSoftwareVideoCodec::~ZoCSoftwareVideoCodec() {
  ZOC_LOGI("ZoCSoftwareVideoCodec[%d]::destroy", static_cast<int>(reinterpret_cast<uintptr_t>(this)));
  // Comes before the lock, since the thread needs that lock to finish its frame and the join would
  // otherwise wait for ever.
  stopThread();
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  publishDouble(kSwStatusOutputFps, 0.0);
  closeEncoder();
  releaseStatistics();
  queueA_->stop();
  queueB_.stop();
}

void ZoCSoftwareVideoCodec::setListener(std::weak_ptr<ZoISoftwareVideoEncoderListener> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

// Answers a strong pointer, so the listener lasts through the call made on it even if its owner
// lets go meanwhile. Null once it is gone.
std::shared_ptr<ZoISoftwareVideoEncoderListener> ZoCSoftwareVideoCodec::listener() const {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_.lock();
}

std::string ZoCSoftwareVideoCodec::addressText() const {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(this));
  return text;
}

// doEncode runs the pending tasks under the encoder lock before it encodes a picture, so they may
// change encoder state without locking. A task posted after the queue stopped is dropped.
void ZoCSoftwareVideoCodec::post(ZoCTaskQueue::Task task) {
  if (!queueA_->stopped()) queueA_->post(std::move(task));
}

// Callers hold the encoder lock: the status module's id changes only there.
void ZoCSoftwareVideoCodec::publishInt(int32_t key, int64_t value) {
  status_.SetStatusValue(key, streamType_.load(), value);
}

void ZoCSoftwareVideoCodec::publishDouble(int32_t key, double value) {
  status_.SetStatusValue(key, streamType_.load(), value);
}

// Sets up the encoder, files the codec for reference control, resets the reference state and
// starts the thread last. A failure is returned and also reported to the listener, before this
// call returns.
int32_t ZoCSoftwareVideoCodec::start(const ZoSVideoEncoderParam& param) {
  const std::string address = addressText();
  ZoIVideoEncoder::LogStartLine(this, "software", param);
  char line[128];

  const int32_t result = initEncoder(param);
  if (result != kZoVideoEncodeOK) {
    std::snprintf(line, sizeof line, "VideoEncoder[%s]: Start fail, [streamType:%d]", address.c_str(), param.streamType);
    mirel::monitor::OnlineLog(kSwOnlineLogError, line);
    {
      // Clears what a failed setup left behind. The scope gives the lock back before the listener
      // is called.
      std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
      closeEncoder();
    }
    reportError(result, 0);
    return result;
  }
  std::snprintf(line, sizeof line, "VideoEncoder[%s]: Start successfully, [streamType:%d]", address.c_str(),
                param.streamType);
  mirel::monitor::OnlineLog(kSwOnlineLogInfo, line);
  ZOC_LOGI("ZoCSoftwareVideoCodec[%d]::start", static_cast<int>(reinterpret_cast<uintptr_t>(this)));

  // The registry hands the entry back untyped and the room core reads it as
  // the control interface, so it is filed as that base.
  // A codec no shared pointer owns cannot be filed (nor run its thread).
  if (std::shared_ptr<ZoIVideoRpsCtrlSink> self = weak_from_this().lock()) {
    SinkManager& sinks = SinkManager::GetInstance();
    // A restart may bring another stream type, so the earlier entry goes first. The flag records
    // whether filing worked, and stop removes the entry only then.
    if (rpsSinkRegistered_) sinks.Unreg(std::weak_ptr<void>(self));
    rpsSinkRegistered_ = sinks.Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(self), SinkManager::kLocalMemberId,
                                   static_cast<uint64_t>(param.streamType), 0) == SinkManager::kRegistered;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
    rpsReset();
  }
  startThread();
  return kZoVideoEncodeOK;
}

int32_t ZoCSoftwareVideoCodec::stop() {
  bool running;
  {
    std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
    running = encoder_ != nullptr;
  }
  // Decides about the log line only. The rest runs on an idle codec too, as happens when the front
  // stops it before a first start.
  if (running) {
    char line[160];
    std::snprintf(line, sizeof line, "VideoEncoder[%s]: Stop, [streamType:%d]", addressText().c_str(),
                  streamType_.load());
    mirel::monitor::OnlineLog(kSwOnlineLogInfo, line);
  }
  ZOC_LOGI("ZoCSoftwareVideoCodec[%d]::stop", static_cast<int>(reinterpret_cast<uintptr_t>(this)));
  if (rpsSinkRegistered_) {
    if (std::shared_ptr<ZoIVideoRpsCtrlSink> self = weak_from_this().lock()) {
      SinkManager::GetInstance().Unreg(std::weak_ptr<void>(self));
    }
    rpsSinkRegistered_ = false;
  }
  // Must come before the lock below: the thread takes the same lock for its frames and could not
  // end while it is held here.
  stopThread();
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  publishDouble(kSwStatusOutputFps, 0.0);
  closeEncoder();
  releaseStatistics();
  return 0;
}

bool ZoCSoftwareVideoCodec::isRunning() const {
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  // Both are needed: start creates the encoder before the thread, so for a moment the first exists
  // alone.
  return encoder_ != nullptr && thread_ != nullptr;
}

void ZoCSoftwareVideoCodec::startThread() {
  stopThread();
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  // The thread carries this number by value and leaves once generation_ differs from it.
  const uint32_t generation = ++generation_;
  std::weak_ptr<ZoCSoftwareVideoCodec> weak = weak_from_this();
  ZoCSoftwareVideoCodec* codec = this;
  thread_ = std::make_unique<ZoCThread>([weak, codec, generation] { runEncoderLoop(weak, codec, generation); },
                                        "EncoderThread");
  thread_->Start();
}

// Raises the generation, takes the thread objects out under the lock and joins them outside it,
// because the loop needs the encoder lock to finish. finishedThread_ holds a thread that ended
// itself after an x264 failure and still has to be joined.
void ZoCSoftwareVideoCodec::stopThread() {
  std::unique_ptr<ZoCThread> thread;
  std::unique_ptr<ZoCThread> finished;
  {
    std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
    ++generation_;
    thread = std::move(thread_);
    finished = std::move(finishedThread_);
  }
  {
    // generation_ was raised without this lock. Taking it before the notify keeps the wake-up from
    // falling between a waiter's check of the condition and its sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_cv_.notify_all();
  }
  // A join from the thread itself is refused; its object is let go while it
  // unwinds, which the thread's shared record allows.
  if (thread) thread->Join();
  if (finished) finished->Join();
}

// The thread owns its codec only while it encodes, so an owner that lets go
// without stop still destroys it. Idle, it holds the plain pointer: a
// destructor on another thread ends the generation and joins this thread
// before any member goes; one run here by the last release ends the loop.
void ZoCSoftwareVideoCodec::runEncoderLoop(const std::weak_ptr<ZoCSoftwareVideoCodec>& weak,
                                           ZoCSoftwareVideoCodec* codec, uint32_t generation) {
  for (;;) {
    codec->waitForFrames(generation);
    std::shared_ptr<ZoCSoftwareVideoCodec> self = weak.lock();
    if (!self) break;
    // The strong pointer keeps the codec alive for the whole batch, through callbacks and pacing
    // sleeps.
    const bool more = self->encodeQueuedFrames(generation);
    if (!more) self->endEncoderLoop(generation);
    self.reset();
    // The reset may have destroyed the codec on this thread, so expiry is tested before the plain
    // pointer is used for another wait.
    if (!more || weak.expired()) break;
  }
  // Prints the pointer's value without following it, since the codec may be gone.
  ZOC_LOGI("ZoCSoftwareVideoCodec[%d]::thread close", static_cast<int>(reinterpret_cast<uintptr_t>(codec)));
}

void ZoCSoftwareVideoCodec::waitForFrames(uint32_t generation) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // The wait can end with an empty queue when the generation has passed; encodeQueuedFrames tests
  // that again and ends the loop.
  queue_cv_.wait(lock, [&] { return generation_.load() != generation || !frames_.empty(); });
}

void ZoCSoftwareVideoCodec::endEncoderLoop(uint32_t generation) {
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  // Only a thread that is still current ended on an x264 failure; one whose
  // generation passed leaves the encoder to whoever replaced it.
  if (generation_.load() == generation) {
    // A thread cannot join itself, so its object is parked for the next stopThread. closeEncoder
    // then raises the generation, which also frees a waiting pushFrameSync.
    finishedThread_ = std::move(thread_);
    closeEncoder();
  }
}

// Works through the queue until it is empty and then answers true. False means a passed generation
// on entry, no encoder, or an x264 failure, and ends the loop. signalEOSAndFlush calls it too, on
// its caller's thread.
bool ZoCSoftwareVideoCodec::encodeQueuedFrames(uint32_t generation) {
  {
    std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
    if (generation_.load() != generation || !encoder_) return false;
  }
  std::unique_lock<std::mutex> queueLock(queue_mutex_);
  while (!frames_.empty()) {
    QueuedFrame frame = std::move(frames_.front());
    frames_.erase(frames_.begin());
    // A place has come free for a pushFrameSync that waits on a full queue.
    queue_cv_.notify_all();
    // Producers can push while this frame is encoded and paced, so the queue has to be tested
    // again on each round.
    queueLock.unlock();

    const uint64_t begin = zof_gettickcount();
    bool ok;
    uint32_t fps;
    {
      std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
      // A frame taken out after its generation passed is skipped and counts as done; only a failed
      // encode makes this false.
      ok = generation_.load() != generation || doEncode(frame);
      // The clock started before the lock was taken, so time spent waiting for the lock is
      // included.
      encodeDurations_.push_back(static_cast<uint32_t>(zof_gettickcount() - begin));
      fps = currentFps_;
    }
    if (!ok) return false;
    // Called without either lock, so the sleep holds up no push and no stop.
    delayForFpsControl(fps, false);
    queueLock.lock();
    recycleFrameLocked(frame);
  }
  return true;
}

// Both doEncode and the flush encode through here, so an override governs both. Negative is a
// failure, 0 means no output yet, and a positive value is the size in bytes.
int ZoCSoftwareVideoCodec::x264Encode(x264_t* encoder, x264_nal_t** nals, int* count, x264_picture_t* in,
                                      x264_picture_t* out) {
  return x264_encoder_encode(encoder, nals, count, in, out);
}

// Under the encoder lock.
bool ZoCSoftwareVideoCodec::doEncode(const QueuedFrame& frame) {
  // A frame that does not fit the current encoder, such as one queued at another size, is dropped
  // and answers true; false is kept for x264 failures, which end the thread.
  if (!frame.data || !encoder_ || frame.width != width_.load() || frame.height != height_.load()) return true;
  queueA_->runPending();
  // One of the tasks just run may have closed the encoder.
  if (!encoder_) return true;

  // x264 copies the picture in during the encode call, so it reads the
  // queued frame where it lies.
  const uint32_t w = frame.width;
  const size_t luma = static_cast<size_t>(w) * frame.height;
  uint8_t* data = frame.data.get();
  // Same packed layout as pushFrame writes. At 176x144 luma takes 25344 bytes, so U starts at
  // 25344 and V at 31680, each with rows of 88 bytes.
  inPicture_.img.plane[0] = data;
  inPicture_.img.plane[1] = data + luma;
  inPicture_.img.plane[2] = data + luma + luma / 4;
  inPicture_.img.i_stride[0] = static_cast<int>(w);
  inPicture_.img.i_stride[1] = inPicture_.img.i_stride[2] = static_cast<int>(w / 2);
  inPicture_.i_pts = static_cast<int64_t>(frame.pts);

  if (enableRPS_.load()) {
    const int32_t mode = encodeMode_.load();
    inPicture_.i_type = mode == kModeIdr ? X264_TYPE_IDR : mode == kModeI ? X264_TYPE_I : X264_TYPE_P;
    inPicture_.i_frame_id = static_cast<int>(frameIndex_.load());
    inPicture_.b_long_term = 0;
    bool allowUnacked = false;
    const uint32_t n = nearestMode_.load();
    // Allows unacknowledged references for n pictures and forbids them for the next, then starts
    // over. With n = 2 the pattern is allowed, allowed, forbidden. With n = 0 they stay forbidden.
    if (n != 0 && nearestCounter_ < n) {
      ++nearestCounter_;
      allowUnacked = true;
    } else {
      nearestCounter_ = 0;
    }
    x264_encoder_allow_unacked_ref(encoder_, allowUnacked ? 1 : 0);
  } else if (!allKeyFrames_) {
    inPicture_.i_type = X264_TYPE_AUTO;
    // The exchange uses the request up, so one request gives one IDR picture and the next goes
    // back to x264's choice.
    if (requestedFrameMode_.exchange(0) == kModeIdr) inPicture_.i_type = X264_TYPE_IDR;
  }

  applyRates();

  encodeLogger_([&frame](int64_t ticks) {
    ZOC_LOGI("[VideoCapture] sw encode pts: %llu, width: %d, height: %d, ticks: %ld",
             static_cast<unsigned long long>(frame.pts), static_cast<int>(frame.width), static_cast<int>(frame.height),
             static_cast<long>(ticks));
  });

  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264Encode(encoder_, &nals, &count, &inPicture_, &outPicture_);
  // The planes point into the queued frame, whose buffer is reused or freed soon after.
  inPicture_.img.plane[0] = inPicture_.img.plane[1] = inPicture_.img.plane[2] = nullptr;
  if (size < 0) {
    ZOC_LOGE("ZoCSoftwareVideoCodec[%d] x264 encode failed: %d", static_cast<int>(reinterpret_cast<uintptr_t>(this)),
             size);
    reportError(kZoVideoEncodeSubmitFailed, frameIndex_.load());
    return false;
  }
  // x264 may hold a picture back, which gives size 0; nothing is delivered then and the frame
  // index stays.
  if (size > 0 && count > 0) buildOutput(nals, count, false);
  return true;
}

// Under the encoder lock.
void ZoCSoftwareVideoCodec::buildOutput(x264_nal_t* nals, int count, bool flushing) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<size_t>(nals[i].i_payload);
  if (total == 0) return;
  output_.clear();
  output_.reserve(total);
  for (int i = 0; i < count; ++i) {
    if (flushing && nals[i].i_type == NAL_SEI) continue;
    output_.append(reinterpret_cast<const char*>(nals[i].p_payload), static_cast<size_t>(nals[i].i_payload));
  }
  const uint64_t dts = static_cast<uint64_t>(outPicture_.i_dts);
  const uint64_t now = zof_gettickcount();
  // Zero marks a clock not yet started; closeEncoder puts both back to it.
  if (gopStartTick_ == 0) gopStartTick_ = now;
  if (secondStartTick_ == 0) secondStartTick_ = now;

  if (outPicture_.b_keyframe) {
    const uint64_t elapsed = now - gopStartTick_;
    // Rate of the GOP that just ended, in units of 1024 bits per second: 125000 bytes in 2000 ms
    // give 488. If no time has passed, the former value stays.
    if (elapsed > 0) realBitrate_ = static_cast<uint32_t>(bytesThisGop_ * 8000 / elapsed / 1024);
    bytesThisGop_ = 0;
    gopStartTick_ = now;
    // Steps over numbers whose low byte is 0: 254 goes to 255, but 255 goes to 257.
    gopIndex_ += ((gopIndex_ + 1) & 0xFF) == 0 ? 2 : 1;
    gopFrameIndex_ = 0;
    framesPreviousGop_ = framesThisGop_;
    framesThisGop_ = 1;
    if (!flushing) publishInt(kSwStatusOutputBitrate, realBitrate_.load());
  } else {
    ++gopFrameIndex_;
    ++framesThisGop_;
  }
  // Added after the key frame test, so a key frame's bytes count towards the GOP it opens.
  bytesThisGop_ += output_.size();

  const uint64_t elapsed = now - secondStartTick_;
  // The window closes with the first frame more than a second after its start, and that frame is
  // counted in the next one. Thirty frames in 1010 ms give 29.7, stored as 30.
  if (elapsed > 1000) {
    const double fps = static_cast<double>(framesThisSecond_.load()) * 1000.0 / static_cast<double>(elapsed);
    realFps_ = static_cast<uint32_t>(fps + 0.5);
    secondStartTick_ = now;
    framesThisSecond_ = 0;
    const uint64_t inputs = inputFrames_.load();
    const uint64_t inputsThisSecond = inputs - inputFramesAtSecond_;
    inputFramesAtSecond_ = inputs;
    if (flushing) {
      ZOC_LOGI("real fps:%d", static_cast<int>(realFps_.load()));
    } else {
      // Warns only if the output lags both the target and the input by 3 or more. With a target of
      // 30 and an output of 24, an input of 30 is logged; an input of 25 is not, as the source
      // itself is slow.
      if (currentFps_ >= realFps_.load() + 3) {
        const uint32_t inputFps =
            static_cast<uint32_t>(static_cast<double>(inputsThisSecond) * 1000.0 / static_cast<double>(elapsed) + 0.5);
        if (inputFps >= realFps_.load() + 3) {
          char line[256];
          std::snprintf(line, sizeof line,
                        "VideoEncoder[%s]: Insufficient coding ability causes frame loss [neededFPS:%u][inputFPS:%u]"
                        "[realFPS:%u][streamType:%d]",
                        addressText().c_str(), currentFps_, inputFps, realFps_.load(), streamType_.load());
          mirel::monitor::OnlineLog(kSwOnlineLogError, line, kSwStreamTypeLegend);
        }
      }
      publishDouble(kSwStatusOutputFps, fps + 0.5);
      // Slowest encode of the window; the list is emptied after it so that the next window starts
      // fresh.
      uint32_t longest = 0;
      for (uint32_t d : encodeDurations_) longest = std::max(longest, d);
      publishInt(kSwStatusLongestEncode, longest);
      encodeDurations_.clear();
    }
  }
  ++framesThisSecond_;

  lastRefId_ = x264_encoder_get_cur_ref_frame_id(encoder_);
  int32_t kind = 1;
  if (outPicture_.i_type == X264_TYPE_I) {
    kind = 7;
  } else if (outPicture_.i_type == X264_TYPE_IDR) {
    kind = 0;
    lastIdrTick_ = now;
  }
  const uint64_t frameIndex = frameIndex_.load();
  uint64_t refIndex;
  // Under RPS x264 tells which frame it referred to. Otherwise a predicted frame refers to the one
  // before it, and any other frame, like the very first, to itself, which makes the distance 0.
  if (enableRPS_.load() && !flushing) {
    refIndex = static_cast<uint64_t>(static_cast<uint32_t>(lastRefId_));
  } else {
    refIndex = kind == 1 && frameIndex > 0 ? frameIndex - 1 : frameIndex;
  }
  deliver(kind, frameIndex, refIndex, static_cast<uint64_t>(outPicture_.i_pts), dts);
  // Moves on only for pictures that gave output, and after delivery, since the calls above still
  // need the old number.
  frameIndex_.store(static_cast<uint32_t>(frameIndex + 1));
  if (statistics_) {
    statistics_->inputFrame(static_cast<uint32_t>(outPicture_.i_type), static_cast<uint32_t>(output_.size()), 0);
  }
}

// Sends a packet with only the frame index set, next to the code. It does not look at
// enableNalCallback_, so failures reach the listener even when frames go to the sinks.
void ZoCSoftwareVideoCodec::reportError(int32_t code, uint64_t frameIndex) {
  std::shared_ptr<ZoISoftwareVideoEncoderListener> target = listener();
  if (!target) return;
  tagZoSNALPacket packet;
  packet.frameIndex = frameIndex;
  target->onEncodeNAL(&packet, code);
}

// Under the encoder lock.
void ZoCSoftwareVideoCodec::deliver(int32_t kind, uint64_t frameIndex, uint64_t refIndex, uint64_t pts, uint64_t dts) {
  const uint64_t distance = frameIndex - refIndex;
  std::shared_ptr<ZoISoftwareVideoEncoderListener> target = listener();
  if (target && enableNalCallback_) {
    tagZoSNALPacket packet;
    packet.nalType = kind;
    packet.nalData = output_;
    packet.gopIndex = gopIndex_;
    packet.gopFrameIndex = gopFrameIndex_;
    packet.frameIndex = frameIndex;
    // Counts back within 256 frame numbers. Frame 5 at distance 1 gives 4; frame 2 at distance 5
    // gives 2 - 5 + 256 = 253.
    packet.refFrameIndex = gopFrameIndex_ - distance + (distance > gopFrameIndex_ ? 256 : 0);
    packet.pts = pts;
    packet.dts = dts;
    target->onEncodeNAL(&packet, 0);
    target->onEncodeFinished(streamType_.load(), gopIndex_, gopFrameIndex_);
    return;
  }
  // Sinks may be sent other numbers than these, and the notice has to name what was sent. With no
  // sink, the codec's own counters stand.
  uint64_t sentGop = gopIndex_;
  uint64_t sentGopFrame = gopFrameIndex_;
  const uint64_t keys[2] = {static_cast<uint64_t>(streamType_.load()), kSecondSinkStreamKey};
  std::weak_ptr<SinkManager::ISink>* caches[2] = {&sinkByType_, &sinkKey8_};
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<void> sink;
    // The registry is asked only when the remembered sink no longer locks. The strong pointer then
    // keeps the receiver alive through the call.
    if (std::shared_ptr<SinkManager::ISink> handle = caches[i]->lock()) sink = handle->Lock();
    if (!sink) {
      std::weak_ptr<SinkManager::ISink> found;
      uint64_t extra = 0;
      if (SinkManager::GetInstance().QuerySink(SINK_VIDEO_ENCODE_COMPLETE, SinkManager::kLocalMemberId, keys[i],
                                               &found, &extra)) {
        *caches[i] = found;
        if (std::shared_ptr<SinkManager::ISink> handle = found.lock()) sink = handle->Lock();
      }
    }
    if (sink) doSinkCall(sink, kind, frameIndex, refIndex, pts, &sentGop, &sentGopFrame);
  }
  // Sent even when no sink took the frame.
  if (target) target->onEncodeFinished(streamType_.load(), sentGop, sentGopFrame);
}

void ZoCSoftwareVideoCodec::doSinkCall(const std::shared_ptr<void>& sink, int32_t kind, uint64_t frameIndex,
                                       uint64_t refIndex, uint64_t pts, uint64_t* sentGop, uint64_t* sentGopFrame) {
  const bool rps = enableRPS_.load();
  ZoSVideoFrame frame;
  frame.streamType = static_cast<uint32_t>(streamType_.load());
  // Profiles 1 to 3 are passed on as they are, raised by 10 under RPS, so profile 2 becomes 12.
  // Any other profile gives 0.
  frame.frameKind = profile_ >= 1 && profile_ <= 3 ? static_cast<uint32_t>(profile_ + (rps ? 10 : 0)) : 0;
  frame.frameType = kind == 0   ? ZoSVideoFrame::kIdrFrameType
                    : kind == 7 ? ZoSVideoFrame::kIFrameType
                    : rps       ? ZoSVideoFrame::kRpsFrameType
                                : ZoSVideoFrame::kPFrameType;
  frame.data = ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(output_.data()), output_.size());
  uint64_t gop = gopIndex_;
  uint64_t gopFrame = gopFrameIndex_;
  // Under RPS the numbers come from the one recorded for this frame, which packs the GOP above the
  // low byte: 0x0305 is GOP 3, frame 5.
  if (rps) {
    if (!output_.empty()) recordRpsNumber(frameIndex);
    const uint32_t number = RpsNumber(frameIndex);
    gop = number >> 8;
    gopFrame = number & 0xFF;
  }
  const uint64_t distance = frameIndex - refIndex;
  frame.gopIndex = static_cast<uint32_t>(gop);
  frame.gopFrameIndex = gopFrame;
  // The same count back within 256 as in deliver, but from the numbers chosen above.
  frame.refFrameIndex = gopFrame - distance + (distance > gopFrame ? 256 : 0);
  frame.pts = static_cast<uint32_t>(pts);
  checkAndUpdateEncodeStatus(frameIndex, refIndex);
  *sentGop = gop;
  *sentGopFrame = gopFrame;
  sendLogger_([pts](int64_t ticks) {
    ZOC_LOGI("[VideoCapture] send pts: %lu, ticks: %ld", static_cast<unsigned long>(pts), static_cast<long>(ticks));
  });
  (*static_cast<ZoWeakMemberCallback<ZoSVideoFrame>*>(sink.get()))(frame);
}

// Paces against the start of the run rather than the previous frame, so a slow frame is made up
// for by shorter sleeps later. At 25 fps the interval is 40 ms; if the third frame is done 100 ms
// after the start, it sleeps 120 - 100 = 20 ms. A frame rate of 0 turns pacing off.
void ZoCSoftwareVideoCodec::delayForFpsControl(uint32_t fps, bool forceReset) {
  if (fps == 0) return;
  int64_t sleepMs = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
    const uint64_t now = zof_gettickcount();
    if (paceFps_ == 0) paceFps_ = fps;
    if (paceInterval_ == 0) paceInterval_ = 1000.0f / static_cast<float>(fps);
    if (paceStartTick_ == 0) paceStartTick_ = now;
    // A new rate restarts the count, because the old count times the new interval would be far
    // off. While paceSuppress_ is above 0 the restart is put off, one frame per count.
    if ((fps != paceFps_ || forceReset) && paceSuppress_ == 0) {
      ZOC_LOGI("reset delayForFpsControl fps[%d]", static_cast<int>(fps));
      paceFrames_ = 0;
      paceDelay_ = 0;
      paceFps_ = fps;
      paceInterval_ = 1000.0f / static_cast<float>(fps);
      paceStartTick_ = now;
    }
    if (paceSuppress_ > 0) --paceSuppress_;
    ++paceFrames_;
    // Floats lose whole milliseconds on large ticks; the difference is exact.
    paceDelay_ = paceInterval_ * static_cast<float>(paceFrames_) - static_cast<float>(now - paceStartTick_);
    if (paceDelay_ > 0) sleepMs = static_cast<int64_t>(paceDelay_);
  }
  // Sleeps after the lock is released; a late frame has a negative delay and goes on at once.
  if (sleepMs > 0) sleep_(static_cast<uint32_t>(sleepMs));
}

// Copies the planes into one packed buffer and queues it, so the caller may reuse its memory on
// return. Answers 0 in every case, also when the frame is refused or no memory is left.
int32_t ZoCSoftwareVideoCodec::pushFrame(const uint8_t* y, uint32_t yStride, const uint8_t* u, uint32_t uStride,
                                         const uint8_t* v, uint32_t vStride, uint32_t width, uint32_t height,
                                         uint64_t pts, uint32_t requestCode) {
  // Counted before the checks, so the input rate that buildOutput compares includes refused
  // frames.
  ++inputFrames_;
  if (!y || !u || !v || width == 0 || height == 0 || yStride < width || uStride < width / 2 || vStride < width / 2) {
    ZOC_LOGE("ZoCSoftwareVideoCodec pushFrame: bad planes %ux%u", width, height);
    return 0;
  }
  const size_t luma = static_cast<size_t>(width) * height;
  FrameBuffer data = takeFrameBuffer(luma * 3 / 2);
  if (!data) return 0;
  CopyPlane(data.get(), y, yStride, width, height);
  CopyPlane(data.get() + luma, u, uStride, width / 2, height / 2);
  CopyPlane(data.get() + luma + luma / 4, v, vStride, width / 2, height / 2);
  queueFrame({width, height, std::move(data), pts}, requestCode);
  return 0;
}

// Reuses a spare buffer of exactly this size or allocates one outside the lock. Null when memory
// runs out, and the callers then drop the frame.
ZoCSoftwareVideoCodec::FrameBuffer ZoCSoftwareVideoCodec::takeFrameBuffer(size_t size) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (size == spareFrameSize_ && !spareFrames_.empty()) {
      FrameBuffer buffer = std::move(spareFrames_.back());
      spareFrames_.pop_back();
      return buffer;
    }
  }
  return FrameBuffer(new (std::nothrow) uint8_t[size]);
}

// Under the queue lock.
void ZoCSoftwareVideoCodec::recycleFrameLocked(QueuedFrame& frame) {
  if (!frame.data) return;
  const size_t size = static_cast<size_t>(frame.width) * frame.height * 3 / 2;
  // All spares share one size, so a frame of another size empties the pool first.
  if (size != spareFrameSize_) {
    spareFrames_.clear();
    spareFrameSize_ = size;
  }
  if (spareFrames_.size() < kSpareFrames) spareFrames_.push_back(std::move(frame.data));
  frame.data.reset();
}

// Makes room by dropping the oldest frames, so the newest is kept and the caller does not wait for
// the encoder.
void ZoCSoftwareVideoCodec::queueFrame(QueuedFrame frame, uint32_t requestCode) {
  const bool rps = enableRPS_.load();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (rps) {
      const float interval = 1000.0f / static_cast<float>(std::max<uint32_t>(configuredFps_.load(), 1));
      // Two frames closer together than one interval may both stay. At 30 fps the interval is 33.3
      // ms: after a frame at 100, one at 120 raises the limit to 2, while one at 140 sets it to 1
      // and replaces what waits.
      queueLimit_ = !frames_.empty() && static_cast<float>(frame.pts) <
                                            static_cast<float>(lastQueuedPts_) + interval
                        ? 2
                        : 1;
    }
    while (frames_.size() >= queueLimit_ && !frames_.empty()) {
      recycleFrameLocked(frames_.front());
      frames_.erase(frames_.begin());
    }
    lastQueuedPts_ = frame.pts;
    frames_.push_back(std::move(frame));
    queue_cv_.notify_all();
  }
  // Posted, so the mode changes under the encoder lock when doEncode next runs its tasks.
  if (rps && requestCode == kModeIdr) post([this] { setEncodeMode(kModeIdr); });
}

// Unlike pushFrame this drops nothing for lack of room: it blocks the caller until the encoder has
// taken a frame.
int32_t ZoCSoftwareVideoCodec::pushFrameSync(const std::string& i420, uint32_t width, uint32_t height, uint64_t pts) {
  ++inputFrames_;
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  if (width == 0 || height == 0 || i420.size() < size) {
    ZOC_LOGE("ZoCSoftwareVideoCodec pushFrameSync: %zu bytes for %ux%u", i420.size(), width, height);
    return 0;
  }
  FrameBuffer data = takeFrameBuffer(size);
  if (!data) return 0;
  std::memcpy(data.get(), i420.data(), size);
  // Read before the queue lock, so a stop that comes in between already differs in the wait below.
  const uint32_t generation = generation_.load();
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (frames_.size() >= kSyncQueueLimit) {
    const uint64_t now = zof_gettickcount();
    if (now - lastSyncWaitLogTick_ > kSyncWaitLogIntervalMs) {
      lastSyncWaitLogTick_ = now;
      ZOC_LOGE("sync wait encoding because of too many yuv frames input. [yuv frame cache size : %d]",
               static_cast<int>(frames_.size()));
    }
    queue_cv_.notify_all();
    // A stop or an x264 failure ends the wait too: nothing would make room.
    queue_cv_.wait(lock, [&] { return frames_.size() < kSyncQueueLimit || generation_.load() != generation; });
  }
  frames_.push_back({width, height, std::move(data), pts});
  lastQueuedPts_ = pts;
  queue_cv_.notify_all();
  return 0;
}

// Encodes what is queued on the calling thread, ends the encoder thread, then draws out the
// pictures x264 still holds. The listener learns the end from a null packet with code 0.
void ZoCSoftwareVideoCodec::signalEOSAndFlush() {
  uint32_t generation;
  {
    std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
    generation = generation_.load();
  }
  encodeQueuedFrames(generation);
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  if (!encoder_) return;
  // The encoder thread sees a passed generation and leaves without closing the encoder, which is
  // still needed below and stays open until a later close.
  ++generation_;
  {
    std::lock_guard<std::mutex> queueLock(queue_mutex_);
    queue_cv_.notify_all();
  }
  while (x264_encoder_delayed_frames(encoder_) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    // A null picture asks x264 for a delayed one. A failure ends the flush, but the closing notice
    // is still sent.
    const int size = x264Encode(encoder_, &nals, &count, nullptr, &outPicture_);
    if (size < 0) break;
    if (size > 0 && count > 0) buildOutput(nals, count, true);
  }
  if (std::shared_ptr<ZoISoftwareVideoEncoderListener> target = listener()) target->onEncodeNAL(nullptr, 0);
}

// The id is copied into the task, which runs later on another thread.
void ZoCSoftwareVideoCodec::setID(const std::string& id) {
  post([this, id] {
    id_ = id;
    status_.SetID(id);
  });
}

void ZoCSoftwareVideoCodec::enableBitrateStatistics(bool enable, bool logEnable, uint32_t flushCount) {
  post([this, enable, logEnable, flushCount] {
    if (!enable) {
      releaseStatistics();
      return;
    }
    // Enabling again keeps the figures gathered so far and changes only the two settings.
    if (!statistics_) statistics_ = std::make_unique<ZoBitrateStatistics>();
    statistics_->setLogEnable(logEnable);
    statistics_->setFlushCount(flushCount);
  });
}

// Under the encoder lock.
void ZoCSoftwareVideoCodec::releaseStatistics() {
  // Does nothing when statistics are off, so stop and the destructor can call it without asking.
  // The figures are written before they go.
  if (!statistics_) return;
  statistics_->write();
  statistics_.reset();
}

// Under the encoder lock.
void ZoCSoftwareVideoCodec::closeEncoder() {
  frameIndex_ = 0;
  x264Bitrate_ = 0;
  realBitrate_ = 0;
  realFps_ = 0;
  bytesThisGop_ = 0;
  framesThisGop_ = 0;
  gopStartTick_ = 0;
  framesThisSecond_ = 0;
  secondStartTick_ = 0;
  // With the size at 0 no pushed frame matches, since pushes refuse a width or height of 0;
  // doEncode skips them until the next setup.
  width_ = 0;
  height_ = 0;
  enableRPS_ = false;
  requestedFrameMode_ = 0;
  paceFrames_ = 0;
  paceDelay_ = 0;
  paceFps_ = 0;
  paceInterval_ = 0;
  paceSuppress_ = 0;
  paceStartTick_ = 0;
  // Makes the loop leave and lets a waiting pushFrameSync go; the notify at the end wakes them to
  // see it.
  ++generation_;
  output_.clear();
  if (encoder_) {
    x264_encoder_close(encoder_);
    // A null encoder is what doEncode, isRunning and stop test for, and it keeps a second close
    // from reaching x264.
    encoder_ = nullptr;
  }
  queueB_.runPending(true);
  multiRef_.reset();
  // Taken while the encoder lock is held, in the order used above. The spares go too, so an idle
  // codec keeps no picture memory.
  std::lock_guard<std::mutex> lock(queue_mutex_);
  frames_.clear();
  spareFrames_.clear();
  spareFrameSize_ = 0;
  queue_cv_.notify_all();
}

}  // namespace zomirel
