/*
 * Stands between a stream's jitter buffer and one concrete decoder. pushVideoFrame, called through
 * the adapter, counts the frame, refuses predicted frames until a key frame has come, checks the
 * backlog and queues a task that hands the frame to the decoder. start, stop and the stream
 * setters use the same queue and so take their turn among the frames, while the delegate setters
 * act at once on the caller's thread. mutex_ guards the decoder pointer, the user id and the
 * delegates; the counters and flags shared between threads are atomic.
 */
#include "videodecoder/ZoCVideoDecoder.h"

#include <cstdio>

#include "basic/datareport/monitor_api.h"
#include "basic/jitterbuffer/ZoCVideoJitterBuffer.h"
#include "basic/jitterbuffer/ZoIVideoJitterBufferSink.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "videodecoder/ZoCHWVideoDecoder.h"
#include "videodecoder/ZoCSWVideoDecoder.h"

namespace zomirel {
namespace {

constexpr uint32_t kDecoderOnlineLogInfo = 2;
constexpr int kFirstDecodedKeyPoint = 32003;
constexpr int32_t kBigStream = 2;

// Process-wide: every facade's callers share them.
std::atomic<uint64_t> g_no_decoder_log_tick{0};
std::atomic<uint64_t> g_p_frame_log_tick{0};

// True for at most one caller per interval.
bool TakeLogSlot(std::atomic<uint64_t>* stamp, uint64_t now) {
  uint64_t last = stamp->load();
  // With a stamp of 10000 a caller at 15000 is refused and one at 15001 gets the slot. A failed
  // exchange reloads last, so a caller that lost the race tests the winner's stamp: with the same
  // now the difference is 0 and it returns false.
  while (last == 0 || now - last >= ZoCVideoDecoder::kLogLimitMs) {
    if (stamp->compare_exchange_weak(last, now)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<ZoCVideoDecoder> ZoCVideoDecoder::initBy(int64_t type, bool needSortFrame,
                                                         std::shared_ptr<platform::DispatchQueue> queue) {
  // Plain new, because make_shared cannot reach the private constructor. The blocks hold the
  // facade weakly: it owns the adapter, so a strong pointer stored there would keep both alive for
  // good.
  std::shared_ptr<ZoCVideoDecoder> facade(new ZoCVideoDecoder(type, needSortFrame, std::move(queue)));
  std::weak_ptr<ZoCVideoDecoder> weak = facade;
  facade->videoDecoderAdapter_->SetFrameBlock([weak](const ZoSVideoFrame& frame) {
    if (auto self = weak.lock()) self->pushVideoFrame(frame);
  });
  facade->videoDecoderAdapter_->SetCountBlock([weak]() -> int {
    auto self = weak.lock();
    return self ? static_cast<int>(self->getCacheFrameCount()) : 0;
  });
  return facade;
}

ZoCVideoDecoder::ZoCVideoDecoder(int64_t type, bool needSortFrame, std::shared_ptr<platform::DispatchQueue> queue)
    : decoderType_(type),
      needSortFrame_(needSortFrame),
      decoderQueue_(std::move(queue)),
      videoDecoderAdapter_(std::make_shared<ZoCVideoDecoderAdapter>()),
      decodeLogger_(MakeBackoffThrottleBlock({1, 5, 10, 30})) {}

ZoCVideoDecoder::~ZoCVideoDecoder() {
  videoDecoderAdapter_->SetUserId("");
  // The adapter is handed out by decoderAdapter and can outlive the facade, so its blocks are
  // taken away here.
  videoDecoderAdapter_->SetFrameBlock(nullptr);
  videoDecoderAdapter_->SetCountBlock(nullptr);
}

void ZoCVideoDecoder::runOnDecodeQueue(std::function<void(ZoCVideoDecoder&)> work) {
  // Without a queue the work runs on the caller's thread. On the queue itself it also runs at
  // once, ahead of tasks still waiting there. From elsewhere the call returns before the work is
  // done.
  if (!decoderQueue_ || decoderQueue_->IsCurrent()) {
    work(*this);
    return;
  }
  std::weak_ptr<ZoCVideoDecoder> weak = weak_from_this();
  decoderQueue_->Async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

std::shared_ptr<ZoIVideoDecoder> ZoCVideoDecoder::videoDecoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoDecoder_;
}

std::string ZoCVideoDecoder::usrID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usrID_;
}

std::shared_ptr<ZoIVideoDecoder> ZoCVideoDecoder::createDecoder() const {
  std::shared_ptr<ZoIVideoDecoder> decoder;
  if (decoderType_ == kHardwareDecoder) decoder = std::make_shared<ZoCHWVideoDecoder>();
  if (decoderType_ == kSoftwareDecoder) decoder = std::make_shared<ZoCSWVideoDecoder>();
  // Set before start, where the software decoder reads it. Another decoderType_ leaves decoder
  // null; start then goes no further and pushes are answered kZoVideoDecodeNoDecoder.
  if (decoder) decoder->needSortFrame = needSortFrame_;
  return decoder;
}

void ZoCVideoDecoder::updateUserID(const std::string& id) {
  runOnDecodeQueue([id](ZoCVideoDecoder& self) {
    std::shared_ptr<ZoIVideoDecoder> decoder;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.usrID_ = id;
      decoder = self.videoDecoder_;
    }
    // Called after the lock is released: mutex_ is not recursive, so a call back into usrID or
    // videoDecoder would deadlock under it.
    self.videoDecoderAdapter_->SetUserId(id);
    if (decoder) decoder->setUsrID(id);
  });
}

void ZoCVideoDecoder::setStreamType(int32_t type) {
  runOnDecodeQueue([type](ZoCVideoDecoder& self) {
    self.streamType_ = type;
    self.videoDecoderAdapter_->SetStreamType(static_cast<uint32_t>(type));
    if (auto decoder = self.videoDecoder()) decoder->streamType = type;
  });
}

void ZoCVideoDecoder::setI420Out(bool i420) {
  runOnDecodeQueue([i420](ZoCVideoDecoder& self) {
    self.i420Out_ = i420;
    if (auto decoder = self.videoDecoder()) decoder->outFormat = i420 ? ZoIVideoDecoder::kOutI420 : ZoIVideoDecoder::kOutNV12;
  });
}

void ZoCVideoDecoder::setDelegate(std::weak_ptr<ZoIVideoDecoderDelegate> delegate) {
  std::shared_ptr<ZoIVideoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
    decoder = videoDecoder_;
  }
  if (decoder) decoder->setDelegate(std::move(delegate));
}

void ZoCVideoDecoder::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::shared_ptr<ZoIVideoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notifyDelegate_ = delegate;
    decoder = videoDecoder_;
  }
  if (decoder) decoder->setNotifyDelegate(std::move(delegate));
}

int32_t ZoCVideoDecoder::start(bool isHEVC) {
  runOnDecodeQueue([isHEVC](ZoCVideoDecoder& self) {
    std::shared_ptr<ZoIVideoDecoder> decoder = self.videoDecoder();
    if (!decoder) {
      decoder = self.createDecoder();
      {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.videoDecoder_ = decoder;
      }
      char line[256];
      std::snprintf(line, sizeof line, "Remote-VideoDecoder[%p]: Start [type:%s] [tinyID:%s] [streamType:%d]",
                    static_cast<void*>(&self), self.decoderType_ == kHardwareDecoder ? "hardware" : "software",
                    self.usrID().c_str(), self.streamType_.load());
      mirel::monitor::OnlineLog(kDecoderOnlineLogInfo, line, ZoCVideoJitterBuffer::kStreamTypeLegend);
    }
    if (!decoder) return;
    if (self.isRunning_) {
      ZOC_LOGI("ZoCVideoDecoder start return for decoder is running!");
      return;
    }
    // Makes pushVideoFrame wait for a key frame again, since a newly started decoder has no
    // reference pictures.
    self.hasDecodeFirstFrame_ = false;
    decoder->streamType = self.streamType_.load();
    std::weak_ptr<ZoIVideoDecoderDelegate> delegate;
    std::weak_ptr<ZoINotifyDelegate> notify;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      delegate = self.delegate_;
      notify = self.notifyDelegate_;
    }
    // The delegates and the output format go in before start, because the software decoder already
    // sends an event from there.
    decoder->setUsrID(self.usrID());
    decoder->setDelegate(delegate);
    decoder->setNotifyDelegate(notify);
    decoder->outFormat = self.i420Out_ ? ZoIVideoDecoder::kOutI420 : ZoIVideoDecoder::kOutNV12;
    decoder->start(isHEVC);
    self.isRunning_ = true;
  });
  return kZoVideoDecodeOK;
}

int32_t ZoCVideoDecoder::stop() {
  runOnDecodeQueue([](ZoCVideoDecoder& self) {
    std::shared_ptr<ZoIVideoDecoder> decoder;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      // Moving leaves the member empty, so pushes from now on find no decoder and the next start
      // creates a new one. A push already under way keeps its own shared pointer.
      decoder = std::move(self.videoDecoder_);
    }
    if (decoder) decoder->stop();
    self.isRunning_ = false;
    char line[256];
    std::snprintf(line, sizeof line, "Remote-VideoDecoder[%p]: Stop [tinyID:%s]  [streamType:%d]",
                  static_cast<void*>(&self), self.usrID().c_str(), self.streamType_.load());
    mirel::monitor::OnlineLog(kDecoderOnlineLogInfo, line, ZoCVideoJitterBuffer::kStreamTypeLegend);
  });
  return kZoVideoDecodeOK;
}

int64_t ZoCVideoDecoder::getCacheFrameCount() const {
  if (!hasDecodeFirstFrame_) return 0;
  std::shared_ptr<ZoIVideoDecoder> decoder = videoDecoder();
  if (!decoder) return 0;
  const int64_t count = decoder->cacheFrameCount.load();
  // The count can go below zero: pushVideoFrame resets it to 0 at the first key frame, after
  // counting that frame, and the answer to it can then make it -1.
  return count < 0 ? 0 : count;
}

void ZoCVideoDecoder::movePlayPosition(uint32_t pts) {
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  if (!SinkManager::GetInstance().QuerySink(SINK_VIDEO_JITTERBUFFER, usrID(),
                                            static_cast<uint64_t>(streamType_.load()), &found, &extra)) {
    return;
  }
  auto handle = found.lock();
  if (std::shared_ptr<void> sink = handle ? handle->Lock() : nullptr) {
    std::static_pointer_cast<ZoIVideoJitterBufferSink>(sink)->SetVideoPlayTimestamp(pts);
  }
}

void ZoCVideoDecoder::checkBacklog(const ZoSVideoFrame& frame, ZoIVideoDecoder& decoder) {
  const int64_t waiting = queuedFrames_.load();
  // The signed 32-bit difference holds across a wrap of pts: 500 after 4294967000 gives 796. A
  // frame older than the one being decoded gives a negative number and makes no backlog.
  const auto ahead = static_cast<int32_t>(frame.pts - decodingPts_.load());
  if (waiting < kMinBacklogFrames || ahead <= kMaxDecodeBacklogMs) {
    keyFrameAsked_ = false;
    return;
  }
  if (frame.IsKeyFrame()) {
    // Everything still queued is older than this picture and not needed to
    // decode it: it goes, and decoding goes on from here.
    ++queueGeneration_;
    // Later frames are now measured against the key frame, so one 40 ms after it is no backlog,
    // although the old tasks are still in the queue.
    decodingPts_ = frame.pts;
    keyFrameAsked_ = false;
    ZOC_LOGW("Remote-VideoDecoder[%p]: decoding %d ms behind, %lld frames queued, dropped up to a key frame",
             static_cast<void*>(this), static_cast<int>(ahead), static_cast<long long>(waiting));
    return;
  }
  // Pictures go on being decoded, late, until a key frame lets the queue be
  // cut: the backlog event asks the sender for one, once per backlog.
  if (!keyFrameAsked_) {
    keyFrameAsked_ = true;
    decoder.sendNotifyEvent(kZoEvtDecoderBacklog);
  }
}

int32_t ZoCVideoDecoder::pushVideoFrame(const ZoSVideoFrame& video_frame) {
  const std::string user = usrID();
  const uint64_t now = zof_gettickcount();
  decodeLogger_([&](int64_t) {
    ZOC_LOGI("[VideoRender] decode receive frame userID: %s, pts: %d, ticks: %ld", user.c_str(),
             static_cast<int>(video_frame.pts), static_cast<long>(now));
  });
  std::shared_ptr<ZoSFrame> frame = ZoSFrame::FromVideoFrame(video_frame);
  std::shared_ptr<ZoIVideoDecoder> decoder = videoDecoder();
  if (!decoder) {
    if (TakeLogSlot(&g_no_decoder_log_tick, now)) ZOC_LOGE("invalid video decoder, userid[%s]", user.c_str());
    movePlayPosition(video_frame.pts);
    return kZoVideoDecodeNoDecoder;
  }
  const int64_t count = ++decoder->cacheFrameCount;
  int64_t last = lastCacheFrameCount_.load();
  // Starting from 0 the event goes out at 41, then at 82. The exchange lets only one of several
  // callers that see the same last send it.
  if (count - last >= kBacklogEventStep && lastCacheFrameCount_.compare_exchange_strong(last, count)) {
    decoder->sendNotifyEvent(kZoEvtDecoderBacklog);
  }
  if (!hasDecodeFirstFrame_) {
    if (!video_frame.IsKeyFrame()) {
      if (TakeLogSlot(&g_p_frame_log_tick, now)) ZOC_LOGW("decode: push frame ignore p frame when not got i frame");
      return kZoVideoDecodeFailed;
    }
    hasDecodeFirstFrame_ = true;
    // Drops the counts of the refused predicted frames, which are not queued and so get no answer
    // to take them off.
    decoder->cacheFrameCount = 0;
    lastCacheFrameCount_ = 0;
    char line[256];
    std::snprintf(line, sizeof line, "Remote-VideoDecoder[%p]: Decode first frame [tinyID:%s] [streamType:%d]",
                  static_cast<void*>(this), user.c_str(), streamType_.load());
    mirel::monitor::OnlineLog(kDecoderOnlineLogInfo, line, ZoCVideoJitterBuffer::kStreamTypeLegend);
    const std::string adapter_user = videoDecoderAdapter_->userId();
    if (!adapter_user.empty() && streamType_ == kBigStream) {
      ZoCKeyPointReportProxy::tagKeyPointVideo(adapter_user.c_str(), kFirstDecodedKeyPoint);
    }
  }
  checkBacklog(video_frame, *decoder);
  // Read after checkBacklog, which may just have raised it: with the older number the key frame
  // would be dropped together with the queue it replaces.
  const uint64_t generation = queueGeneration_.load();
  const uint32_t pts = video_frame.pts;
  // Into an idle queue: this frame is the one the backlog is measured from.
  if (queuedFrames_.load() == 0) decodingPts_ = pts;
  // Counted after checkBacklog, which looks only at the frames before this one. The pts was moved
  // first because, after a 10 s pause, the old one would put eight fresh frames 10 s ahead.
  ++queuedFrames_;
  runOnDecodeQueue([frame, user, generation, pts](ZoCVideoDecoder& self) {
    --self.queuedFrames_;
    // Fetched again and not captured, since stop may have removed the decoder, or a later start
    // replaced it, after the frame was queued.
    std::shared_ptr<ZoIVideoDecoder> current = self.videoDecoder();
    if (generation != self.queueGeneration_.load()) {
      // The frame was counted at the push and gets no answer from the decoder, so its count is
      // taken off here. Returning before decodingPts_ is stored keeps it from going back to a
      // dropped frame's pts.
      if (current) --current->cacheFrameCount;
      ++self.backlogDropped_;
      return;
    }
    self.decodingPts_ = pts;
    if (current) {
      current->pushNal(frame);
    } else if (TakeLogSlot(&g_no_decoder_log_tick, zof_gettickcount())) {
      ZOC_LOGE("invalid video decoder(dispatch_async), userid[%s]", user.c_str());
    }
  });
  return kZoVideoDecodeOK;
}

}  // namespace zomirel
