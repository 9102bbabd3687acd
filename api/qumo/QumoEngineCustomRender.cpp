// Frames the application takes out of the engine: the local preview's for
// its local renderer, each member's decoded ones for that member's renderer,
// and the camera's frames for its own processing before encoding.
//
// Registrations are checked on the caller's thread and applied on the engine
// queue; frames arrive on the modules' threads and are handed to the
// application synchronously there. A frame is wrapped without copying its
// pixels unless the application asked for BGRA or for bytes.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/QumoUtil.h"
#include "api/common/ZoCPusherUtil.h"
#include "api/common/ZoCRenderAndDec.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/QumoStatistics.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {

namespace {

// Output formats of the capture, screen and render-and-decode modules.
constexpr int64_t kRenderModuleNV12 = 1;
constexpr int64_t kRenderModuleI420 = 2;
// The raw frame's texture format.
constexpr int64_t kRenderInternalTexture = 4;

bool RenderFormatAccepted(int64_t format) {
  return format == QumoVideoPixelFormat_I420 || format == QumoVideoPixelFormat_NV12 ||
         format == QumoVideoPixelFormat_32BGRA;
}

bool RenderBufferTypeAccepted(int64_t type) {
  return type == QumoVideoBufferType_PixelBuffer || type == QumoVideoBufferType_NSData;
}

// The modules decode or render I420 only for a renderer that asks for it;
// BGRA is made by the engine from NV12.
int64_t RenderModuleFormat(bool hasRenderer, int64_t publicFormat) {
  return hasRenderer && publicFormat == QumoVideoPixelFormat_I420 ? kRenderModuleI420 : kRenderModuleNV12;
}

std::shared_ptr<platform::PixelBuffer> RenderImageOf(const platform::SampleBuffer* sample) {
  return sample != nullptr ? sample->GetImageBuffer() : nullptr;
}

void RenderTakeSize(QumoVideoFrame* frame) {
  frame->width = frame->pixelBuffer != nullptr ? static_cast<uint32_t>(frame->pixelBuffer->width()) : 0;
  frame->height = frame->pixelBuffer != nullptr ? static_cast<uint32_t>(frame->pixelBuffer->height()) : 0;
}

// The packed bytes of a buffer as the frame's data; none when it cannot be
// read.
void RenderTakeBytes(QumoVideoFrame* frame, const std::shared_ptr<platform::PixelBuffer>& buffer) {
  std::optional<std::vector<uint8_t>> bytes = QumoUtil::copyDataFromPixelBuffer(buffer);
  frame->data = bytes ? std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)) : nullptr;
}

// A frame around a raw frame for a renderer: its picture, turn and time;
// format and buffer type are the caller's to set.
void RenderFrameFromVFrame(const ZoSVFrame& raw, QumoVideoFrame* frame) {
  *frame = QumoVideoFrame{};
  frame->pixelBuffer = RenderImageOf(raw.sampleBuffer).get();
  RenderTakeSize(frame);
  frame->rotation = raw.renderRotation;
  frame->timestamp = raw.timeStamp;
}

// A reused pre-processing frame takes a raw frame in internal format
// `format`. The pixel buffer stays valid while the raw frame's sample does.
void ProcessFrameFromVFrame(const ZoSVFrame& raw, int64_t format, int64_t bufferType, QumoVideoFrame* frame) {
  frame->pixelFormat = QumoPixelFormatFromInternal(format);
  if (format == kRenderInternalTexture) {
    frame->bufferType = QumoVideoBufferType_Texture;
    if (raw.texture != 0) {
      frame->textureId = static_cast<uint32_t>(raw.texture);
      frame->width = static_cast<uint32_t>(raw.textureSize.width);
      frame->height = static_cast<uint32_t>(raw.textureSize.height);
    }
    return;
  }
  if (format == 0) {
    frame->bufferType = 0;
    return;
  }
  frame->bufferType = bufferType;
  const std::shared_ptr<platform::PixelBuffer> image = RenderImageOf(raw.sampleBuffer);
  frame->pixelBuffer = image.get();
  // Bytes of an earlier frame must not pass for this one's.
  frame->data = nullptr;
  if (!image) return;
  RenderTakeSize(frame);
  if (bufferType == QumoVideoBufferType_NSData) RenderTakeBytes(frame, image);
}

// The processed frame's pixels into the raw frame; false, and the raw
// frame left alone, when they cannot be used.
bool ProcessFrameToVFrame(const QumoVideoFrame& frame, ZoSVFrame* raw) {
  if (frame.pixelFormat == 0) {
    QUMO_ENGINE_LOG(kZoLogError, "Invalid video frame format");
    return false;
  }
  if (frame.pixelFormat == QumoVideoPixelFormat_Texture_2D) {
    if (frame.textureId == 0 || frame.width != static_cast<uint32_t>(raw->textureSize.width) ||
        frame.height != static_cast<uint32_t>(raw->textureSize.height)) {
      QUMO_ENGINE_LOG(kZoLogError, "Invalid texture");
      return false;
    }
    raw->texture = static_cast<int32_t>(frame.textureId);
    raw->textureSize = ZoSize{static_cast<double>(frame.width), static_cast<double>(frame.height)};
    return true;
  }
  const std::shared_ptr<platform::PixelBuffer> target = RenderImageOf(raw->sampleBuffer);
  if (frame.bufferType == QumoVideoBufferType_NSData) {
    return frame.data && QumoUtil::copyData(*frame.data, target);
  }
  if (!target || frame.pixelBuffer == nullptr || frame.pixelBuffer->width() != target->width() ||
      frame.pixelBuffer->height() != target->height()) {
    QUMO_ENGINE_LOG(kZoLogError, "PixelBuffer size is changed in custom processor");
    return false;
  }
  ZoCVideoUtils::copyPixelBuffer(frame.pixelBuffer, target.get());
  return true;
}

}  // namespace

// ---- registrations ----

int32_t QumoEngine::setLocalVideoRenderDelegate(std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat,
                                                int64_t bufferType) {
  apiLog(StringFormat("setLocalVideoRenderDelegate pixelFormat:%u", static_cast<unsigned>(pixelFormat)));
  void* self = static_cast<void*>(this);
  if (!RenderFormatAccepted(pixelFormat)) {
    QUMO_ENGINE_LOG(kZoLogError, "setLocalVideoRenderDelegate error pixelFormat %d not support! self:%p",
                    static_cast<int>(pixelFormat), self);
    return kErrRenderPixelFormat;
  }
  if (!RenderBufferTypeAccepted(bufferType)) {
    QUMO_ENGINE_LOG(kZoLogError, "setLocalVideoRenderDelegate error buffer type %d not support! self:%p",
                    static_cast<int>(bufferType), self);
    return kErrRenderBufferType;
  }
  asyncRun([delegate = std::move(delegate), pixelFormat, bufferType](QumoEngine& engine) {
    const bool hasRenderer = !delegate.expired();
    {
      std::lock_guard<std::mutex> lock(engine.custom_render_mutex_);
      engine.local_render_delegate_ = delegate;
      engine.config_.localBufferType = bufferType;
      engine.config_.localPixelFormat = pixelFormat;
    }
    const int64_t format = RenderModuleFormat(hasRenderer, pixelFormat);
    if (engine.screen_capture_) engine.screen_capture_->setCustomRenderFormat(format);
    if (engine.capture_) engine.capture_->setCustomRenderFormat(format);
  });
  return 0;
}

int32_t QumoEngine::setRemoteVideoRenderDelegate(const std::string& userId,
                                                 std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat,
                                                 int64_t bufferType) {
  apiLog(StringFormat("setRemoteVideoRenderDelegate uid: %s pixelFormat:%u", userId.c_str(),
                      static_cast<unsigned>(pixelFormat)));
  void* self = static_cast<void*>(this);
  if (!RenderFormatAccepted(pixelFormat)) {
    QUMO_ENGINE_LOG(kZoLogError, "setRemoteVideoRenderDelegate error, pixelFormat:%u not support! self:%p",
                    static_cast<unsigned>(pixelFormat), self);
    return kErrRenderPixelFormat;
  }
  if (!RenderBufferTypeAccepted(bufferType)) {
    QUMO_ENGINE_LOG(kZoLogError, "setRemoteVideoRenderDelegate error, buffer type %d not support! self:%p",
                    static_cast<int>(bufferType), self);
    return kErrRenderBufferType;
  }
  asyncRun([userId, delegate = std::move(delegate), pixelFormat, bufferType](QumoEngine& engine) {
    const bool hasRenderer = !delegate.expired();
    // A user not in the room leaves nothing behind.
    for (const auto& user : engine.room_info_.allUsers()) {
      if (!user || user->userId != userId) continue;
      {
        std::lock_guard<std::mutex> lock(engine.custom_render_mutex_);
        if (hasRenderer) {
          engine.config_.remoteRenderConfigMap[userId] =
              QumoConfigRenderConfig::newWithDelegate(delegate, pixelFormat, bufferType);
        } else {
          engine.config_.remoteRenderConfigMap.erase(userId);
        }
      }
      std::weak_ptr<ZoICustomRenderDelegate> renderer;
      if (hasRenderer) renderer = engine.weak_from_this();
      const int64_t format = RenderModuleFormat(hasRenderer, pixelFormat);
      for (const auto& module : {user->render(), user->subRender()}) {
        if (!module) continue;
        module->setCustomRenderDelegate(renderer);
        module->setPixelFormat(format);
      }
    }
  });
  return 0;
}

int32_t QumoEngine::setLocalVideoProcessDelegete(std::weak_ptr<QumoVideoFrameDelegate> delegate, int64_t pixelFormat,
                                                 int64_t bufferType) {
  const std::shared_ptr<QumoVideoFrameDelegate> given = delegate.lock();
  apiLog(StringFormat("setLocalVideoProcessDelegete: %p, format: %lld, type: %lld", static_cast<void*>(given.get()),
                      static_cast<long long>(pixelFormat), static_cast<long long>(bufferType)),
         true);
  asyncRun([delegate = std::move(delegate), pixelFormat, bufferType](QumoEngine& engine) {
    {
      std::lock_guard<std::mutex> lock(engine.custom_render_mutex_);
      engine.preprocess_delegate_ = delegate;
      engine.config_.localProcessBufferType = bufferType;
    }
    if (engine.capture_) engine.capture_->setCustomPreprocessFormat(QumoPixelFormatToInternal(pixelFormat));
  });
  return 0;
}

std::shared_ptr<QumoVideoRenderDelegate> QumoEngine::localRenderDelegate() const {
  std::lock_guard<std::mutex> lock(custom_render_mutex_);
  return local_render_delegate_.lock();
}

std::shared_ptr<QumoVideoFrameDelegate> QumoEngine::preprocessDelegate() const {
  std::lock_guard<std::mutex> lock(custom_render_mutex_);
  return preprocess_delegate_.lock();
}

// ---- frames ----

void QumoEngine::onRenderVideoFrame(ZoSVFrame* frame, int32_t steamType) {
  if (frame == nullptr) return;
  std::shared_ptr<QumoVideoRenderDelegate> delegate;
  int64_t pixelFormat = 0;
  int64_t bufferType = 0;
  {
    std::lock_guard<std::mutex> lock(custom_render_mutex_);
    delegate = local_render_delegate_.lock();
    pixelFormat = config_.localPixelFormat;
    bufferType = config_.localBufferType;
  }
  if (!delegate || !delegate->implements(QumoVideoRenderDelegate::Method::onRenderVideoFrame)) return;

  auto video = std::make_shared<QumoVideoFrame>();
  RenderFrameFromVFrame(*frame, video.get());
  const std::shared_ptr<platform::PixelBuffer> source = RenderImageOf(frame->sampleBuffer);
  std::shared_ptr<platform::PixelBuffer> bgra;
  if (pixelFormat == QumoVideoPixelFormat_32BGRA) {
    // A picture that cannot be converted is not passed off as BGRA.
    bgra = source ? ZoCPusherUtil::newNV12ToBGRAPixelBuffer(source.get()) : nullptr;
    if (!bgra) return;
    video->pixelBuffer = bgra.get();
  }
  RenderTakeSize(video.get());
  video->bufferType = bufferType;
  video->pixelFormat = pixelFormat;
  if (bufferType == QumoVideoBufferType_NSData) RenderTakeBytes(video.get(), bgra ? bgra : source);

  delegate->onRenderVideoFrame(video, std::string(), QumoStreamTypeFromInternal(steamType));

  if (!bgra || !capture_) return;
  // The renderer's edits go on to the encoder: the camera module converts
  // them into its encoder's format when it encodes these frames (custom
  // processing), and the frame keeps its own buffer, now holding them. The
  // raw frame does not own its sample, so a new sample in its place would
  // be gone by the time the module reads it.
  const std::shared_ptr<platform::PixelBuffer> encoded = capture_->createPixelBufferForEncodeFromBGRABuffer(bgra);
  if (encoded && encoded != bgra && source) ZoCVideoUtils::copyPixelBufferToSame(encoded.get(), source.get());
}

void QumoEngine::onCustomRender(ZoCRenderAndDec& module, const std::shared_ptr<platform::SampleBuffer>& sample,
                                int64_t rotation, uint64_t pts) {
  if (!sample) return;
  for (const auto& user : room_info_.allUsers()) {
    if (!user) continue;
    const std::shared_ptr<ZoIRemoteRender> main = user->render();
    const std::shared_ptr<ZoIRemoteRender> sub = user->subRender();
    const ZoIRemoteRender* matched = nullptr;
    if (main && main->renderModule() == &module) matched = main.get();
    if (sub && sub->renderModule() == &module) matched = sub.get();
    if (matched == nullptr) continue;

    std::shared_ptr<QumoConfigRenderConfig> config;
    {
      std::lock_guard<std::mutex> lock(custom_render_mutex_);
      const auto found = config_.remoteRenderConfigMap.find(user->userId);
      if (found != config_.remoteRenderConfigMap.end()) config = found->second;
    }
    const std::shared_ptr<QumoVideoRenderDelegate> delegate = config ? config->delegate.lock() : nullptr;
    if (!delegate || !delegate->implements(QumoVideoRenderDelegate::Method::onRenderVideoFrame)) return;

    const std::shared_ptr<platform::PixelBuffer> image = sample->GetImageBuffer();
    std::shared_ptr<platform::PixelBuffer> bgra;
    auto video = std::make_shared<QumoVideoFrame>();
    video->pixelBuffer = image.get();
    if (config->pixelFormat == QumoVideoPixelFormat_32BGRA) {
      bgra = image ? ZoCPusherUtil::newNV12ToBGRAPixelBuffer(image.get()) : nullptr;
      if (!bgra) return;
      video->pixelBuffer = bgra.get();
    }
    RenderTakeSize(video.get());
    video->rotation = rotation;
    video->timestamp = pts;
    video->pixelFormat = config->pixelFormat;
    video->bufferType = config->bufferType;
    if (config->bufferType == QumoVideoBufferType_NSData) RenderTakeBytes(video.get(), bgra ? bgra : image);
    delegate->onRenderVideoFrame(video, user->userId, QumoStreamTypeFromInternal(matched->streamType()));
    return;
  }
}

std::shared_ptr<QumoVideoFrame> QumoEngine::srcVideoFrame() {
  std::call_once(process_frames_once_, [this] {
    src_video_frame_ = std::make_shared<QumoVideoFrame>();
    dst_video_frame_ = std::make_shared<QumoVideoFrame>();
  });
  return src_video_frame_;
}

std::shared_ptr<QumoVideoFrame> QumoEngine::dstVideoFrame() {
  srcVideoFrame();
  return dst_video_frame_;
}

void QumoEngine::onCustomPreprocessFrame(ZoSVFrame* source, ZoSVFrame* destination, int64_t format) {
  if (source == nullptr || destination == nullptr) return;
  std::shared_ptr<QumoVideoFrameDelegate> delegate;
  int64_t bufferType = 0;
  {
    std::lock_guard<std::mutex> lock(custom_render_mutex_);
    delegate = preprocess_delegate_.lock();
    bufferType = config_.localProcessBufferType;
  }
  if (!delegate || !delegate->implements(QumoVideoFrameDelegate::Method::onProcessVideoFrame)) return;
  const std::shared_ptr<QumoVideoFrame> src = srcVideoFrame();
  const std::shared_ptr<QumoVideoFrame> dst = dstVideoFrame();
  ProcessFrameFromVFrame(*source, format, bufferType, src.get());
  ProcessFrameFromVFrame(*destination, format, bufferType, dst.get());
  delegate->onProcessVideoFrame(src, dst);
  // Whatever the application left, the encoder gets a picture: its own, or
  // the unprocessed one.
  if (!ProcessFrameToVFrame(*dst, destination)) ProcessFrameToVFrame(*src, destination);
  // The frames point into buffers that are the pre-processor's only during
  // this call.
  src->pixelBuffer = nullptr;
  dst->pixelBuffer = nullptr;
}

void QumoEngine::onTextureDestoryed() {
  const std::shared_ptr<QumoVideoFrameDelegate> delegate = preprocessDelegate();
  if (delegate && delegate->implements(QumoVideoFrameDelegate::Method::onGLContextDestory)) {
    delegate->onGLContextDestory();
  }
}

}  // namespace zomirel::api
