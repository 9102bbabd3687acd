/*
 * Joins the encoder interface to a codec with its own thread. Starts and stops are queued and
 * answer at once, while a push waits on the same serial queue, so a frame pushed after a start
 * reaches the codec once that start has run. Results return through the listener's blocks, which
 * copy the packet, stamp it with the stream type and pass it to the delegate. Blocks and queued
 * tasks hold this front weakly, so work still pending does not keep it alive.
 */
#include "videoencoder/ZoCSWVideoEncoder.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {

constexpr int kSwFrontStatusFps = 4001;
constexpr int kSwFrontStatusBitrate = 4002;

}  // namespace

ZoCSWVideoEncoder::ZoCSWVideoEncoder(std::shared_ptr<ZoCSoftwareVideoCodec> codec)
    : codec_(codec ? std::move(codec) : std::make_shared<ZoCSoftwareVideoCodec>()),
      listener_(std::make_shared<CSoftwareVideoEncoderListenerAdpt>()),
      encodeQueue_(platform::DispatchQueue::CreateSerial("SWVideoEncoderQueue")) {
  // The codec stores this as a weak pointer, so listener_ is what keeps the adapter alive.
  codec_->setListener(listener_);
}

ZoCSWVideoEncoder::~ZoCSWVideoEncoder() {
  listener_->clearBlocks();
  // The queue finishes the task it runs before it goes, so no start follows
  // the stop below.
  encodeQueue_.reset();
  codec_->stop();
}

// The blocks hold this front weakly, which needs an owner already: they are
// set at the first start.
void ZoCSWVideoEncoder::installBlocks() {
  if (blocksInstalled_) return;
  std::shared_ptr<ZoIVideoEncoder> owned = weak_from_this().lock();
  // The flag stays unset without an owner, so the next start tries again.
  if (!owned) return;
  blocksInstalled_ = true;
  // weak_from_this gives the interface type; the downcast holds because the pointer came from this
  // very object.
  std::weak_ptr<ZoCSWVideoEncoder> weak = std::static_pointer_cast<ZoCSWVideoEncoder>(owned);
  listener_->setBlocks(
      [weak](const tagZoSNALPacket* packet, int32_t errorCode) {
        std::shared_ptr<ZoCSWVideoEncoder> self = weak.lock();
        if (!self) return;
        self->callDelegate(packet, errorCode);
        if (errorCode != 0) self->sendNotifyEvent(kZoEvtEncodeFailed);
      },
      [weak](int32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) {
        std::shared_ptr<ZoCSWVideoEncoder> self = weak.lock();
        if (!self) return;
        if (std::shared_ptr<ZoIVideoEncoderDelegate> delegate = self->delegate()) {
          delegate->onEncodeFinished(static_cast<uint32_t>(streamType), gopIndex, gopFrameIndex);
        }
      });
}

int32_t ZoCSWVideoEncoder::startWith(const ZoSVideoEncoderParam* param) {
  if (!param) return kZoVideoEncodeBadParameter;
  installBlocks();
  // Queued ahead of the start below, and called before streamType_ changes: going from type 2 to
  // type 7, the stop still zeroes the frame rate filed under 2.
  stop();
  streamType_ = param->streamType;
  ZOC_LOGI("Enables software encoding");
  // The record belongs to the caller and may be gone when the task runs.
  const ZoSVideoEncoderParam copy = *param;
  std::weak_ptr<ZoIVideoEncoder> weak = weak_from_this();
  std::shared_ptr<ZoCSoftwareVideoCodec> codec = codec_;
  // With the codec held strongly and the front weakly, the task can finish after the front has
  // gone; only its event is dropped.
  encodeQueue_->Async([weak, codec, copy] {
    const int32_t result = codec->start(copy);
    if (std::shared_ptr<ZoIVideoEncoder> self = weak.lock()) {
      self->sendNotifyEvent(result == kZoVideoEncodeOK ? kZoEvtSoftwareEncoding : kZoEvtSoftwareStartFailed);
    }
  });
  return kZoVideoEncodeOK;
}

int32_t ZoCSWVideoEncoder::stop() {
  std::weak_ptr<ZoIVideoEncoder> weak = weak_from_this();
  std::shared_ptr<ZoCSoftwareVideoCodec> codec = codec_;
  // Read here and not in the task, because a startWith that follows at once overwrites it.
  const int32_t streamType = streamType_.load();
  encodeQueue_->Async([weak, codec, streamType] {
    codec->stop();
    if (std::shared_ptr<ZoIVideoEncoder> self = weak.lock()) {
      self->setStatusValue(0.0, kSwFrontStatusFps, static_cast<uint16_t>(streamType));
    }
  });
  return kZoVideoEncodeOK;
}

int32_t ZoCSWVideoEncoder::pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                            uint64_t timestamp) {
  if (!sampleBuffer) {
    callDelegate(nullptr, kZoVideoEncodeSubmitFailed);
    sendNotifyEvent(kZoEvtEncodeFailed);
    return kZoVideoEncodeSubmitFailed;
  }
  // Capturing by reference works because the caller waits here until the lambda has run.
  encodeQueue_->Sync([this, &sampleBuffer, timestamp] { pushFrame(sampleBuffer, timestamp); });
  // A refused format, a failed lock or a missing plane in pushFrame still answers OK.
  return kZoVideoEncodeOK;
}

void ZoCSWVideoEncoder::pushFrame(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer, uint64_t timestamp) {
  const std::shared_ptr<platform::PixelBuffer>& image = sampleBuffer->GetImageBuffer();
  // A sample without an image gets format 0 and leaves through the refusal below, so image is not
  // null after it.
  const uint32_t format = image ? image->format() : 0;
  if (format != platform::kPixelFormat_420YpCbCr8PlanarFullRange && format != platform::kPixelFormat_420YpCbCr8Planar) {
    ZOC_LOGE("ZoCSWVideoEncoder pushSampleBuffer error. unsupport pixelFormat:%u", format);
    return;
  }
  if (image->Lock(platform::kPixelBufferLock_ReadOnly) != 0) return;
  const uint8_t* y = image->BaseAddressOfPlane(0);
  const uint8_t* u = image->BaseAddressOfPlane(1);
  const uint8_t* v = image->BaseAddressOfPlane(2);
  // A missing plane drops the frame but still passes the unlock. The lock may go right after the
  // call, as the codec has copied the planes by then.
  if (y && u && v) {
    codec_->pushFrame(y, static_cast<uint32_t>(image->BytesPerRowOfPlane(0)), u,
                      static_cast<uint32_t>(image->BytesPerRowOfPlane(1)), v,
                      static_cast<uint32_t>(image->BytesPerRowOfPlane(2)), static_cast<uint32_t>(image->width()),
                      static_cast<uint32_t>(image->height()), timestamp, 0);
  }
  image->Unlock(platform::kPixelBufferLock_ReadOnly);
}

// On the codec's encoder thread (or the caller's, for a missing buffer).
void ZoCSWVideoEncoder::callDelegate(const tagZoSNALPacket* packet, int32_t errorCode) {
  const uint16_t streamKey = static_cast<uint16_t>(streamType_.load());
  setStatusValue(static_cast<int64_t>(codec_->realBitrate()), kSwFrontStatusBitrate, streamKey);
  setStatusValue(static_cast<double>(codec_->realFPS()), kSwFrontStatusFps, streamKey);
  std::shared_ptr<ZoIVideoEncoderDelegate> target = delegate();
  if (!target) return;
  // The codec's packet is a local of its sender, so the delegate gets a copy it can keep. Without
  // a packet, only the stream type is filled in.
  auto nal = std::make_shared<ZoSNALPacket>();
  if (packet) {
    if (!packet->nalData.empty()) nal->nalData.assign(packet->nalData.begin(), packet->nalData.end());
    nal->nalType = packet->nalType;
    nal->gopIndex = packet->gopIndex;
    nal->gopFrameIndex = packet->gopFrameIndex;
    nal->frameIndex = packet->frameIndex;
    nal->refFrameIndex = packet->refFrameIndex;
    nal->pts = packet->pts;
    nal->dts = packet->dts;
  }
  nal->streamType = static_cast<uint32_t>(streamType_.load());
  target->onEncodeNAL(nal, errorCode);
}

void ZoCSWVideoEncoder::setBitrate(int64_t kbps) {
  bitrate_ = kbps;
  codec_->setBitrate(static_cast<uint32_t>(kbps));
}

// Unlike setBitrate, this leaves bitrate_ as it was.
void ZoCSWVideoEncoder::setBitrateFromQos(int64_t kbps, int64_t totalKbps) {
  codec_->setBitrateFromQos(static_cast<uint32_t>(kbps), static_cast<uint32_t>(totalKbps));
}

void ZoCSWVideoEncoder::setEncodeIdrFpsFromQos(int32_t fps) { codec_->setEncodeIdrFpsFromQos(static_cast<uint32_t>(fps)); }

void ZoCSWVideoEncoder::setEncodeFps(int32_t fps) { codec_->setEncodeFps(static_cast<uint32_t>(fps)); }

void ZoCSWVideoEncoder::setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp) {
  // Only the low 16 bits of the bitmap go on: 0x12345 arrives as 0x2345.
  codec_->setRPSRefBitmap(static_cast<uint32_t>(frameIndex), static_cast<uint32_t>(bitmap & 0xFFFF), recvTimestamp);
}

void ZoCSWVideoEncoder::restartIDR() { codec_->restartIDR(); }

void ZoCSWVideoEncoder::enableNearestRPS(int32_t nearestMode) {
  codec_->enableNearestRPS(static_cast<uint32_t>(nearestMode));
}

void ZoCSWVideoEncoder::setID(const std::string& id) {
  ZoCModule::setID(id);
  // The codec posts the change to its task queue, so it takes effect there later than in this
  // module.
  codec_->setID(id);
}

}  // namespace zomirel
