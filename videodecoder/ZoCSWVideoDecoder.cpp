/*
 * Feeds compressed frames to a software core and turns each picture it returns into a sample
 * buffer for the delegate. start sets up the core, pushNal hands it one frame, and the core
 * answers through ff264DecListenerAdpt_ into callDecodeResult before DoCodec returns. The picture
 * is copied row by row into a pooled pixel buffer. Both callDecodeResult and callDecodeError take
 * one off cacheFrameCount, which the pusher raised beforehand, but only a delivered picture moves
 * frameIndex_ on.
 */
#include "videodecoder/ZoCSWVideoDecoder.h"

#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

constexpr uint32_t kSwFailureParam = 0;

// Goes row by row because the two sides may pad rows differently: with strides 96 and 64, row 2 is
// read at byte 192 and written at byte 128. The source offset is signed, so a negative source
// stride works too.
void CopyRows(const uint8_t* source, int source_stride, uint8_t* destination, size_t destination_stride, int width,
              int height) {
  for (int y = 0; y < height; ++y) {
    std::memcpy(destination + static_cast<size_t>(y) * destination_stride,
                source + static_cast<ptrdiff_t>(y) * source_stride, static_cast<size_t>(width));
  }
}

}  // namespace

ZoCSWVideoDecoder::ZoCSWVideoDecoder() {
  cacheFrameCount = 0;
  // The core calls back synchronously from DoCodec, on this decoder's queue.
  ff264DecListenerAdpt_.m_DecodeHandler = [this](tagDecInfoParam* info, int length) { callDecodeResult(info, length); };
  ff264Decoder_.SetListener(&ff264DecListenerAdpt_);
  ZOC_LOGI("ZoCSWVideoDecoder init:%p", static_cast<void*>(this));
}

ZoCSWVideoDecoder::~ZoCSWVideoDecoder() {
  ZOC_LOGI("ZoCSWVideoDecoder dealloc:%p", static_cast<void*>(this));
  // Done in the body while the listener still exists: ff264DecListenerAdpt_ is declared after
  // ff264Decoder_ and so is destroyed before it.
  ff264Decoder_.Uninit();
}

int32_t ZoCSWVideoDecoder::start(bool hevc) {
  releaseDecoder();
  if (hevc) {
    sendNotifyEvent(kZoEvtSoftwareDecodeStartFailed);
    return kZoVideoDecodeCannotStart;
  }
  // rpsOpen_ is not cleared by releaseDecoder, so a restart takes over the mode of the last
  // switch. Init is passed needSortFrame, which must therefore be set before start.
  ff264Decoder_.SetAbortOnMinorError(rpsOpen_);
  const bool ok = ff264Decoder_.Init(needSortFrame) == 1;
  sendNotifyEvent(ok ? kZoEvtSoftwareDecoding : kZoEvtSoftwareDecodeStartFailed);
  decodeFailCount_ = 0;
  lastDecodeFailReportTime_ = 0;
  return kZoVideoDecodeOK;
}

int32_t ZoCSWVideoDecoder::stop() {
  releaseDecoder();
  return kZoVideoDecodeOK;
}

void ZoCSWVideoDecoder::releaseDecoder() {
  frameIndex_ = 0;
  ff264Decoder_.Uninit();
  pixelBufferPool_.reset();
}

int32_t ZoCSWVideoDecoder::pushNal(const std::shared_ptr<ZoSFrame>& frame) {
  if (!frame || frame->frameData.size() == 0) {
    callDecodeError(kZoVideoDecodeNothing, frameIndex_);
    sendNotifyEvent(kZoEvtDecodeFailed);
    return kZoVideoDecodeOK;
  }
  // A fresh core has no reference pictures, so the switch waits for a key frame; a predicted frame
  // with a different rpsOpen is decoded in the old mode.
  if (frame->rpsOpen != rpsOpen_ && frame->frameType == 0) {
    ZOC_LOGW("%s abort decoding on minor error! restart ffmpeg decoder", frame->rpsOpen ? "enable" : "disable");
    ff264Decoder_.Uninit();
    rpsOpen_ = frame->rpsOpen;
    ff264Decoder_.SetAbortOnMinorError(rpsOpen_);
    ff264Decoder_.Init(needSortFrame);
  }
  const int ok = ff264Decoder_.DoCodec(frame->frameData.cdata(), static_cast<int>(frame->frameData.size()),
                                       static_cast<int64_t>(frame->pts), static_cast<int64_t>(frame->dts),
                                       static_cast<int>(frame->rotation));
  if (ok == 1) return kZoVideoDecodeOK;
  callDecodeError(kZoVideoDecodeFailed, frameIndex_);
  // Until a first picture has been delivered frameIndex_ is 0, and a failure is answered and
  // recorded but raises no event. The empty frame above raises it regardless.
  if (frameIndex_ != 0) sendNotifyEvent(kZoEvtDecodeFailed);
  RecordDecodeFailure(kSwFailureParam);
  return kZoVideoDecodeOK;
}

std::shared_ptr<platform::PixelBuffer> ZoCSWVideoDecoder::createPixelBuffer(int width, int height, uint32_t format) {
  // One pool per size and format, kept while they last: a picture a frame.
  if (!pixelBufferPool_ || pixelBufferPool_->width() != width || pixelBufferPool_->height() != height ||
      pixelBufferPool_->format() != format) {
    int32_t status = 0;
    pixelBufferPool_ = platform::PixelBufferPool::Create(width, height, format, &status);
    // pixelBufferPool_ is empty now, so the next picture tries to create the pool again.
    if (!pixelBufferPool_) {
      ZOC_LOGE("CVPixelBufferPoolCreate failed %d", status);
      return nullptr;
    }
  }
  int32_t status = 0;
  std::shared_ptr<platform::PixelBuffer> buffer = pixelBufferPool_->CreatePixelBuffer(&status);
  if (!buffer) ZOC_LOGE("CVPixelBufferCreate falied %d", status);
  return buffer;
}

void ZoCSWVideoDecoder::callDecodeResult(tagDecInfoParam* info, int /*length*/) {
  if (info == nullptr || !info->pYBuf || !info->pUBuf || !info->pVBuf || info->nWidth == 0 || info->nHeight == 0) {
    callDecodeError(kZoVideoDecodeFailed, frameIndex_);
    return;
  }
  const bool nv12 = outFormat != kOutI420;
  const bool full = info->nDataFormat == kInputTypeYuvj420;
  uint32_t format = 0;
  if (nv12) {
    format = full ? platform::kPixelFormat_420YpCbCr8BiPlanarFullRange : platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange;
  } else {
    format = full ? platform::kPixelFormat_420YpCbCr8PlanarFullRange : platform::kPixelFormat_420YpCbCr8Planar;
  }
  std::shared_ptr<platform::PixelBuffer> buffer = createPixelBuffer(info->nWidth, info->nHeight, format);
  // Once Lock has succeeded, nothing may return before the Unlock below.
  if (!buffer || buffer->Lock(0) != platform::kMediaSuccess) {
    callDecodeError(kZoVideoDecodeFailed, frameIndex_);
    return;
  }
  // 4:2:2 keeps every other chroma row: the buffer is 4:2:0.
  const int chroma_step = info->nDataFormat == 5 || info->nDataFormat == 6 ? 2 : 1;
  CopyRows(info->pYBuf, info->nYStride, buffer->BaseAddressOfPlane(0), buffer->BytesPerRowOfPlane(0),
           buffer->WidthOfPlane(0), buffer->HeightOfPlane(0));
  // For a 64x48 picture cw is 32 and ch is 24; with chroma_step 2 the 24 rows are source rows 0, 2
  // and so on to 46.
  const int cw = info->nWidth / 2;
  const int ch = info->nHeight / 2;
  if (!nv12) {
    CopyRows(info->pUBuf, info->nUStride * chroma_step, buffer->BaseAddressOfPlane(1), buffer->BytesPerRowOfPlane(1), cw, ch);
    CopyRows(info->pVBuf, info->nVStride * chroma_step, buffer->BaseAddressOfPlane(2), buffer->BytesPerRowOfPlane(2), cw, ch);
  } else {
    uint8_t* uv = buffer->BaseAddressOfPlane(1);
    const size_t stride = buffer->BytesPerRowOfPlane(1);
    for (int y = 0; y < ch; ++y) {
      const uint8_t* u = info->pUBuf + static_cast<ptrdiff_t>(y) * info->nUStride * chroma_step;
      const uint8_t* v = info->pVBuf + static_cast<ptrdiff_t>(y) * info->nVStride * chroma_step;
      uint8_t* row = uv + static_cast<size_t>(y) * stride;
      for (int x = 0; x < cw; ++x) {
        // Column 3 of U and V lands in bytes 6 and 7 of the row, U first as NV12 requires.
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
      }
    }
  }
  buffer->Unlock(0);
  platform::SampleTimingInfo timing;
  // The sample gets the same timing for each picture, 1 ms from time 0; the real timestamp reaches
  // the delegate through onDecodeFrame.
  timing.duration = platform::MediaTime::Make(1, 1000);
  timing.presentation_time = platform::MediaTime::Make(0, 1000);
  std::shared_ptr<platform::SampleBuffer> sample = platform::SampleBuffer::CreateForImageBuffer(std::move(buffer), timing);
  if (!sample) {
    callDecodeError(kZoVideoDecodeFailed, frameIndex_);
    return;
  }
  --cacheFrameCount;
  onDecodeFrame(sample, 0, frameIndex_, static_cast<uint64_t>(info->nPts), static_cast<uint64_t>(info->nPts),
                static_cast<uint8_t>(info->nRotation), 0);
  ++frameIndex_;
}

// The error answer has no sample and zero timestamps, and it leaves frameIndex_ alone, so the next
// picture gets the same index.
void ZoCSWVideoDecoder::callDecodeError(int32_t code, uint64_t index) {
  --cacheFrameCount;
  onDecodeFrame(nullptr, 0, index, 0, 0, 0, static_cast<uint64_t>(code));
}

}  // namespace zomirel
