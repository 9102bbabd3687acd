/*
 * Feeds encoded frames to the platform's hardware decoder and passes the pictures on. pushNal
 * sorts a frame's NAL units, lets createDecoder make or keep the session, and submits the rebuilt
 * buffer; the session answers through onDecodeCallBack, which converts and orders pictures before
 * callDecodeResult. Failures leave through callDecodeError, and both of these lower
 * cacheFrameCount by one, which the caller raised before the push. start only prepares: the
 * session waits for the first complete parameter sets.
 */
#include "videodecoder/ZoCHWVideoDecoder.h"

#include <algorithm>

#include "basic/utils/zog_logger.h"
#include "videodecoder/ZoCVideoDecoderUtil.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel {
namespace {

constexpr uint32_t kHwFailureParam = 1;
// Must equal the number of bytes AppendLengthPrefixed writes, since the session splits the buffer
// by it.
constexpr int kHwNalLengthSize = 4;
// One bit for each kind, so a repeated set changes nothing: 3 is a complete H.264 group, 7 a
// complete HEVC one.
constexpr int32_t kSpsBit = 1, kPpsBit = 2, kVpsBit = 4;

// Writes the length in four bytes, highest first: 300 becomes 00 00 01 2C, followed by the
// payload.
void AppendLengthPrefixed(std::vector<uint8_t>* out, const uint8_t* data, size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(length >> shift));
  out->insert(out->end(), data, data + length);
}

// Wiped before it is emptied: parameter sets of a remote stream.
void ClearData(std::vector<uint8_t>* buffer) {
  std::fill(buffer->begin(), buffer->end(), 0);
  buffer->clear();
}

}  // namespace

ZoCHWVideoDecoder::ZoCHWVideoDecoder() { ZOC_LOGI("ZoCHWVideoDecoder init:%p", static_cast<void*>(this)); }

// By now the callback's weak pointer no longer locks, so a picture that finishes during this
// release is dropped instead of reaching a dying object.
ZoCHWVideoDecoder::~ZoCHWVideoDecoder() {
  ZOC_LOGI("ZoCHWVideoDecoder dealloc:%p", static_cast<void*>(this));
  releaseDecoder(true);
}

bool ZoCHWVideoDecoder::isSupportHevc() {
  return platform::DecompressionSession::IsHardwareDecodeSupported(platform::kVideoCodecType_HEVC);
}

int32_t ZoCHWVideoDecoder::start(bool hevc) {
  releaseDecoder(true);
  isHEVC = hevc;
  if (hevc && !isSupportHevc()) {
    ZOC_LOGE("ZoCHWVideoDecoder start fail! device not support HEVC decoder");
    sendNotifyEvent(kZoEvtHevcDecodeStartFailed);
    return kZoVideoDecodeCannotStart;
  }
  sendNotifyEvent(kZoEvtHardwareDecoding);
  decodeFailCount_ = 0;
  lastDecodeFailReportTime_ = 0;
  return kZoVideoDecodeOK;
}

int32_t ZoCHWVideoDecoder::stop() {
  releaseDecoder(true);
  return kZoVideoDecodeOK;
}

int32_t ZoCHWVideoDecoder::pushNal(const std::shared_ptr<ZoSFrame>& frame) {
  if (!frame) return kZoVideoDecodeNothing;
  const int64_t type = frame->frameType == 0 ? 1 : 2;
  // Asked again for each HEVC frame: the session is built from the frame's codecId, not from what
  // start was told.
  if (frame->codecId == 1 && !isSupportHevc()) {
    ZOC_LOGE("ZoCHWVideoDecoder pushNal fail! device not support HEVC decoder");
    callDecodeError(kZoVideoDecodeNothing, frameIndex_, type);
    sendNotifyEvent(kZoEvtDecodeFailed);
    return kZoVideoDecodeNothing;
  }
  // Nothing is carried over from the last push: the parameter sets count as complete only when
  // they come in the same frame.
  curSpsPpsArray_.clear();
  ClearData(&curSpsPps_);
  nalBufferForDec_.clear();
  int32_t mask = 0;
  bool picture = false;
  ZoCVideoDecoderUtil::enumAllNal(*frame, [&](const uint8_t* payload, int64_t length, int32_t kind) {
    const size_t n = static_cast<size_t>(length);
    if (kind == ZoCVideoDecoderUtil::kNalSps || kind == ZoCVideoDecoderUtil::kNalPps ||
        kind == ZoCVideoDecoderUtil::kNalVps) {
      curSpsPpsArray_.emplace_back(payload, payload + n);
      curSpsPps_.insert(curSpsPps_.end(), payload, payload + n);
      mask |= kind == ZoCVideoDecoderUtil::kNalSps ? kSpsBit : kind == ZoCVideoDecoderUtil::kNalPps ? kPpsBit : kVpsBit;
    } else if (kind == ZoCVideoDecoderUtil::kNalIdr || kind == ZoCVideoDecoderUtil::kNalSlice) {
      picture = true;
    }
    // Parameter sets and other units go in too, so a filled buffer does not prove there is a
    // picture; the picture flag does.
    AppendLengthPrefixed(&nalBufferForDec_, payload, n);
  });
  // An incomplete group, such as a lone SPS with mask 1, creates nothing, and a session that
  // exists stays in use.
  if ((frame->codecId == 0 && mask == (kSpsBit | kPpsBit)) ||
      (frame->codecId == 1 && mask == (kSpsBit | kPpsBit | kVpsBit))) {
    const int32_t result = createDecoder(frame->codecId == 1);
    if (result != 0) {
      callDecodeError(result, frameIndex_, type);
      sendNotifyEvent(isHEVC ? kZoEvtHevcDecodeStartFailed : kZoEvtHardwareDecodeStartFailed);
      return result;
    }
  }
  // Answered as a failure even if new sets have just made a session, because the push was counted
  // and needs its answer.
  if (!picture) {
    callDecodeError(kZoVideoDecodeFailed, frameIndex_, type);
    if (decompressionSession_) sendNotifyEvent(kZoEvtDecodeFailed);
    return kZoVideoDecodeFailed;
  }
  if (!decompressionSession_ || nalBufferForDec_.empty()) {
    callDecodeError(kZoVideoDecodeNothing, frameIndex_, type);
    return kZoVideoDecodeNothing;
  }
  // The session reads the bytes before DecodeFrame returns: wrapped, not copied.
  std::shared_ptr<platform::BlockBuffer> block =
      platform::BlockBuffer::CreateWrapping(nalBufferForDec_.data(), nalBufferForDec_.size(), nullptr);
  // Only a filler time: the real pts and dts travel in info and are put on the picture in
  // onDecodeCallBack.
  platform::SampleTimingInfo timing;
  timing.duration = platform::MediaTime::Make(1, 100000000);
  timing.presentation_time = platform::MediaTime::Make(0, 1);
  std::shared_ptr<platform::SampleBuffer> sample =
      platform::SampleBuffer::CreateWithBlockBuffer(std::move(block), formatDesc_, timing);
  if (!sample) {
    ZOC_LOGE("ZoCHWVideoDecoder CMSampleBufferCreate error:%d ", -1);
    callDecodeError(kZoVideoDecodeFailed, frameIndex_, type);
    sendNotifyEvent(kZoEvtDecodeFailed);
    return kZoVideoDecodeFailed;
  }
  auto info = std::make_shared<ZoSHWVideoDecoderFrameInfo>();
  info->pts = frame->pts;
  info->dts = frame->dts;
  info->rotation = static_cast<uint8_t>(frame->rotation);
  info->frameType = type;
  info->frameIndex = frameIndex_;
  // The session may be released from inside its own callback.
  std::shared_ptr<platform::DecompressionSession> session = decompressionSession_;
  const int32_t status = session->DecodeFrame(sample, 0, info, nullptr);
  if (status != 0) {
    ZOC_LOGE("ZoCHWVideoDecoder VTDecompressionSessionDecodeFrame error:%d frameIdx:%llu", status,
             static_cast<unsigned long long>(frameIndex_));
    int32_t code = kZoVideoDecodeFailed;
    // Dropping the invalid session lets the next frame with complete sets build a new one; until
    // then slices are answered with kZoVideoDecodeNothing.
    if (status == platform::kVTInvalidSessionErr) {
      releaseDecoder(true);
      code = kZoVideoDecodeSessionInvalid;
    } else if (status == platform::kVTVideoDecoderMalfunctionErr) {
      code = kZoVideoDecodeMalfunction;
    }
    // Uses the index saved in info, since releaseDecoder may just have set frameIndex_ back to 0.
    // The delegate gets the exact code, the caller the general one.
    callDecodeError(code, info->frameIndex, type);
    sendNotifyEvent(kZoEvtDecodeFailed);
    RecordDecodeFailure(kHwFailureParam);
    return kZoVideoDecodeFailed;
  }
  // Only a sample the session accepted moves the index on; after a refusal the next frame gets the
  // same number.
  ++frameIndex_;
  return kZoVideoDecodeOK;
}

int32_t ZoCHWVideoDecoder::createDecoder(bool hevc) {
  if (curSpsPps_.empty()) return kZoVideoDecodeNoDecoder;
  // Compares the sets byte for byte, in the order they came, so key frames that repeat them keep
  // the session.
  if (curSpsPps_ == lastSpsPps_ && decompressionSession_) return kZoVideoDecodeOK;
  // false keeps the current frame's sets and NAL buffer, which are still needed here and back in
  // pushNal. Pictures waiting to be sorted stay too.
  releaseDecoder(false);
  // Stored before the session exists, yet sets whose format description fails are tried again next
  // time, because the check above also asks for a session.
  lastSpsPps_ = curSpsPps_;
  int32_t status = 0;
  formatDesc_ = hevc ? platform::FormatDescription::CreateFromHEVCParameterSets(curSpsPpsArray_, kHwNalLengthSize, &status)
                     : platform::FormatDescription::CreateFromH264ParameterSets(curSpsPpsArray_, kHwNalLengthSize, &status);
  if (!formatDesc_) {
    ZOC_LOGE("ZoCHWVideoDecoder CMVideoFormatDescriptionCreateFromH264ParameterSets error:%d ", status);
    return kZoVideoDecodeNoDecoder;
  }
  // nv12ToI420PixelBuffer counts on this layout: a luma plane and one plane of interleaved U and
  // V.
  platform::MediaDictionary attributes{
      {platform::kCVPixelBufferPixelFormatTypeKey, platform::MediaValue(static_cast<uint32_t>(
                                                       platform::kPixelFormat_420YpCbCr8BiPlanarFullRange))},
      {platform::kVTVideoDecoderSpecification_EnableHardwareAcceleratedVideoDecoder, platform::MediaValue(true)}};
  // The decoder owns the session and the session holds this callback, so a strong pointer would
  // keep both alive. weak_from_this needs the decoder to be owned by a shared_ptr; otherwise no
  // picture gets through.
  std::weak_ptr<ZoCHWVideoDecoder> weak = weak_from_this();
  status = platform::DecompressionSession::Create(
      formatDesc_, attributes,
      [weak](const std::shared_ptr<void>& ref, int32_t result, uint32_t, const std::shared_ptr<platform::PixelBuffer>& image,
             platform::MediaTime, platform::MediaTime) {
        if (auto self = weak.lock()) {
          self->onDecodeCallBack(std::static_pointer_cast<ZoSHWVideoDecoderFrameInfo>(ref), result, image);
        }
      },
      &decompressionSession_);
  if (status != 0) {
    ZOC_LOGE("ZoCHWVideoDecoder VTDecompressionSessionCreate error:%d ", status);
    return kZoVideoDecodeNoDecoder;
  }
  return kZoVideoDecodeOK;
}

void ZoCHWVideoDecoder::releaseDecoder(bool all) {
  std::lock_guard<std::recursive_mutex> lock(releaseMutex_);
  frameIndex_ = 0;
  // Moving the session out empties the member first, so a second release on the same thread, which
  // the recursive mutex lets in, finds nothing to close twice.
  if (std::shared_ptr<platform::DecompressionSession> session = std::move(decompressionSession_)) {
    session->WaitForAsynchronousFrames();
    session->Invalidate();
  }
  if (all) {
    ClearData(&lastSpsPps_);
    ClearData(&curSpsPps_);
    ClearData(&nalBufferForDec_);
    curSpsPpsArray_.clear();
    frameArrayForSort_.clear();
  }
  formatDesc_.reset();
}

void ZoCHWVideoDecoder::onDecodeCallBack(const std::shared_ptr<ZoSHWVideoDecoderFrameInfo>& info, int32_t status,
                                         const std::shared_ptr<platform::PixelBuffer>& image) {
  if (!info || status != 0 || !image) {
    callDecodeError(kZoVideoDecodeFailed, info ? info->frameIndex : 0, info ? info->frameType : 1);
    return;
  }
  std::shared_ptr<platform::PixelBuffer> picture = image;
  if (outFormat == kOutI420) {
    picture = nv12ToI420PixelBuffer(image.get());
    if (!picture) {
      callDecodeError(kZoVideoDecodeFailed, info->frameIndex, info->frameType);
      return;
    }
  }
  platform::SampleTimingInfo timing;
  timing.duration = platform::MediaTime::Make(1, 100000000);
  timing.presentation_time = platform::MediaTime::Make(static_cast<int64_t>(info->pts), 1000);
  timing.decode_time = platform::MediaTime::Make(static_cast<int64_t>(info->dts), 1000);
  info->sampleBuffer = platform::SampleBuffer::CreateForImageBuffer(picture, timing);
  if (!info->sampleBuffer) {
    ZOC_LOGE("ZoCHWVideoDecoder CMSampleBufferCreateForImageBuffer error:%d ", -1);
    callDecodeError(kZoVideoDecodeFailed, info->frameIndex, info->frameType);
    return;
  }
  if (info->frameType == 1 || !needSortFrame) {
    frameArrayForSort_.push_front(info);
  } else {
    // The first entry with an equal or lower pts marks the place: with 120 and 40 waiting, 80 goes
    // between them. Of two equal pts the earlier arrival stays nearer the back and leaves first.
    auto at = std::find_if(frameArrayForSort_.begin(), frameArrayForSort_.end(),
                           [&](const auto& waiting) { return waiting->pts <= info->pts; });
    frameArrayForSort_.insert(at, info);
  }
  // At most one picture leaves for each one that arrives. The fifth pushes out the last and four
  // stay; a type 1 picture found at the back leaves without waiting for that depth.
  std::shared_ptr<ZoSHWVideoDecoderFrameInfo> last = frameArrayForSort_.back();
  if (last->frameType == 1 || !needSortFrame || frameArrayForSort_.size() >= kSortDepth) {
    frameArrayForSort_.pop_back();
    callDecodeResult(last);
  }
}

void ZoCHWVideoDecoder::callDecodeResult(const std::shared_ptr<ZoSHWVideoDecoderFrameInfo>& info) {
  if (!info) {
    callDecodeError(kZoVideoDecodeFailed, 0, 1);
    return;
  }
  --cacheFrameCount;
  onDecodeFrame(info->sampleBuffer, info->frameType, info->frameIndex, info->pts, info->dts, info->rotation, 0);
}

// The last argument carries the code, where callDecodeResult passes 0; there is no sample, and
// times and rotation are 0.
void ZoCHWVideoDecoder::callDecodeError(int32_t code, uint64_t frameIndex, int64_t frameType) {
  --cacheFrameCount;
  onDecodeFrame(nullptr, frameType, frameIndex, 0, 0, 0, static_cast<uint64_t>(code));
}

std::shared_ptr<platform::PixelBuffer> ZoCHWVideoDecoder::nv12ToI420PixelBuffer(platform::PixelBuffer* nv12) {
  std::shared_ptr<platform::PixelBuffer> i420 =
      ZoCVideoUtils::createPixelBuffer(nv12->width(), nv12->height(), platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  if (!i420) return nullptr;
  nv12->Lock(platform::kPixelBufferLock_ReadOnly);
  i420->Lock(0);
  const int w = nv12->width();
  const int h = nv12->height();
  // Row by row, because the two buffers may pad their rows differently; only w bytes of each are
  // picture.
  for (int y = 0; y < h; ++y) {
    std::copy_n(nv12->BaseAddressOfPlane(0) + y * nv12->BytesPerRowOfPlane(0), w,
                i420->BaseAddressOfPlane(0) + y * i420->BytesPerRowOfPlane(0));
  }
  // For 64x48 this is 24 rows of 32 pairs: byte 2x of a row goes to U, byte 2x + 1 to V.
  for (int y = 0; y < h / 2; ++y) {
    const uint8_t* uv = nv12->BaseAddressOfPlane(1) + y * nv12->BytesPerRowOfPlane(1);
    uint8_t* u = i420->BaseAddressOfPlane(1) + y * i420->BytesPerRowOfPlane(1);
    uint8_t* v = i420->BaseAddressOfPlane(2) + y * i420->BytesPerRowOfPlane(2);
    for (int x = 0; x < w / 2; ++x) {
      u[x] = uv[2 * x];
      v[x] = uv[2 * x + 1];
    }
  }
  i420->Unlock(0);
  nv12->Unlock(platform::kPixelBufferLock_ReadOnly);
  return i420;
}

}  // namespace zomirel
