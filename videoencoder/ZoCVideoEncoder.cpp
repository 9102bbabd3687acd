/*
 * Picks an encoder by type number and relays the owner's calls to it. Creation looks first at type
 * 1, then at a process-wide table of makers, then at the remaining built-in encoders. The chosen
 * encoder sits behind the instance's mutex; a forward copies the shared pointer under that lock
 * and makes the call after releasing it, so a slow encoder doesn't block other users of the
 * facade, and an encoder replaced meanwhile stays alive until the call returns. A separate mutex
 * guards the maker table.
 */
#include "videoencoder/ZoCVideoEncoder.h"

#include <map>

#include "platform/video/CompressionSession.h"
#include "videoencoder/ZoCHWTwoPassVideoEncoder.h"
#include "videoencoder/ZoCHWVideoEncoder.h"
#include "videoencoder/ZoCSWVideoEncoder.h"

namespace zomirel {

namespace {

constexpr int32_t kHardwareEncoderType = 1;
constexpr int32_t kSoftwareEncoderType = 2;
constexpr int32_t kTwoPassEncoderType = 3;

// Built on first use, like the table below, so a registration made during static initialisation
// finds both ready.
std::mutex& MakersMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<int32_t, ZoCVideoEncoder::Maker>& Makers() {
  static std::map<int32_t, ZoCVideoEncoder::Maker> makers;
  return makers;
}

std::shared_ptr<ZoIVideoEncoder> MakeEncoder(int32_t type) {
  if (type == kHardwareEncoderType) return std::make_shared<ZoCHWVideoEncoder>();
  // The maker is copied out and called after the unlock, so it may itself register types without
  // deadlocking on the table's mutex.
  ZoCVideoEncoder::Maker maker;
  {
    std::lock_guard<std::mutex> lock(MakersMutex());
    auto it = Makers().find(type);
    if (it != Makers().end()) maker = it->second;
  }
  if (maker) return maker();
  if (type == kSoftwareEncoderType) return std::make_shared<ZoCSWVideoEncoder>();
  if (type == kTwoPassEncoderType && ZoCVideoEncoder::supportMultipassEncoding()) {
    return std::make_shared<ZoCHWTwoPassVideoEncoder>();
  }
  return nullptr;
}

bool ProbeMultipass() {
  using namespace platform;
  // The session exists just for the question: no frame is encoded, so its output callback does
  // nothing. A failed creation or a failed property query counts as no support.
  std::shared_ptr<CompressionSession> session;
  auto ignore = [](int64_t, int32_t, uint32_t, std::shared_ptr<SampleBuffer>) {};
  if (DefaultCompressionSessionFactory()(720, 1280, kVideoCodecType_H264, {}, ignore, &session) != 0 || !session) {
    return false;
  }
  MediaDictionary supported;
  const bool has = session->CopySupportedPropertyDictionary(&supported) == 0 &&
                   supported.count(kVTCompressionPropertyKey_MultiPassStorage) > 0;
  session->Invalidate();
  return has;
}

}  // namespace

std::shared_ptr<ZoCVideoEncoder> ZoCVideoEncoder::encoder(int32_t type) { return std::make_shared<ZoCVideoEncoder>(type); }

// Consults no registered makers: a maker for type 4 lets a facade of type 4 be built, yet the
// answer here stays false.
bool ZoCVideoEncoder::hasEncoder(int32_t type) {
  if (type == kHardwareEncoderType || type == kSoftwareEncoderType) return true;
  if (type == kTwoPassEncoderType) return supportMultipassEncoding();
  return false;
}

bool ZoCVideoEncoder::supportMultipassEncoding() {
  // Initialisation of a local static is thread-safe and happens once, so concurrent first callers
  // wait for a single probe. A negative answer is kept for the life of the process too.
  static const bool supported = ProbeMultipass();
  return supported;
}

void ZoCVideoEncoder::RegisterEncoderType(int32_t type, Maker maker) {
  if (type == kHardwareEncoderType) return;
  std::lock_guard<std::mutex> lock(MakersMutex());
  if (maker) {
    Makers()[type] = std::move(maker);
  } else {
    Makers().erase(type);
  }
}

ZoCVideoEncoder::ZoCVideoEncoder(int32_t type) { createEncoderWithType(type); }

// Stops the encoder even if the owner already did, so an encoder has to tolerate a repeated stop.
ZoCVideoEncoder::~ZoCVideoEncoder() { stop(); }

void ZoCVideoEncoder::createEncoderWithType(int32_t type) {
  auto made = MakeEncoder(type);
  std::lock_guard<std::mutex> lock(mutex_);
  // The type is recorded even when no encoder was made, so encoderType() answers what was asked
  // for, not what is in use.
  encoderType_ = type;
  if (made) videoEncoder_ = std::move(made);
}

void ZoCVideoEncoder::setEncoderType(int32_t type) {
  std::shared_ptr<ZoIVideoEncoder> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == encoderType_) return;
    old = videoEncoder_;
  }
  // Stopping and making happen outside the lock because both run encoder code of unknown length.
  // The new encoder arrives unstarted, and the facade holds no copy of the delegate, ID or rates,
  // so the owner sets those again and calls startWith.
  if (old) old->stop();
  auto made = MakeEncoder(type);
  std::lock_guard<std::mutex> lock(mutex_);
  encoderType_ = type;
  // A type without a maker keeps the previous encoder, as creation does.
  if (made) videoEncoder_ = std::move(made);
  isRunning_ = false;
}

int32_t ZoCVideoEncoder::encoderType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encoderType_;
}

std::shared_ptr<ZoIVideoEncoder> ZoCVideoEncoder::videoEncoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoEncoder_;
}

bool ZoCVideoEncoder::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isRunning_;
}

int32_t ZoCVideoEncoder::startWith(const ZoSVideoEncoderParam* param) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Records the owner's request, not the encoder's result: a facade with no encoder also reports
    // running until stop().
    isRunning_ = true;
  }
  auto encoder = videoEncoder();
  return encoder ? encoder->startWith(param) : 0;
}

int32_t ZoCVideoEncoder::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isRunning_ = false;
  }
  auto encoder = videoEncoder();
  return encoder ? encoder->stop() : 0;
}

int32_t ZoCVideoEncoder::pushSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sampleBuffer,
                                          uint64_t timestamp) {
  auto encoder = videoEncoder();
  return encoder ? encoder->pushSampleBuffer(sampleBuffer, timestamp) : 0;
}

void ZoCVideoEncoder::finishPushSampleBuffer() {
  auto encoder = videoEncoder();
  if (encoder && encoder->answersFinishPushSampleBuffer()) encoder->finishPushSampleBuffer();
}

void ZoCVideoEncoder::setFirstPassEncodeFinished(ZoCHWTwoPassVideoEncoder::FirstPassEncodeFinished block) {
  if (auto twoPass = std::dynamic_pointer_cast<ZoCHWTwoPassVideoEncoder>(videoEncoder())) {
    twoPass->setFirstPassEncodeFinished(std::move(block));
  }
}

// Wrapped in do-while so that the macro and its semicolon form one statement. The local shared
// pointer keeps the encoder alive for the length of the call.
#define ZO_FORWARD(call)                      \
  do {                                        \
    if (auto encoder = videoEncoder()) encoder->call; \
  } while (0)

void ZoCVideoEncoder::setDelegate(std::weak_ptr<ZoIVideoEncoderDelegate> delegate) { ZO_FORWARD(setDelegate(delegate)); }
void ZoCVideoEncoder::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  ZO_FORWARD(setNotifyDelegate(delegate));
}
void ZoCVideoEncoder::setID(const std::string& id) { ZO_FORWARD(setID(id)); }
void ZoCVideoEncoder::setBitrate(int64_t kbps) { ZO_FORWARD(setBitrate(kbps)); }
void ZoCVideoEncoder::setBitrateFromQos(int64_t kbps, int64_t totalKbps) { ZO_FORWARD(setBitrateFromQos(kbps, totalKbps)); }
void ZoCVideoEncoder::setEncodeIdrFpsFromQos(int32_t fps) { ZO_FORWARD(setEncodeIdrFpsFromQos(fps)); }
void ZoCVideoEncoder::setEncodeFps(int32_t fps) { ZO_FORWARD(setEncodeFps(fps)); }
void ZoCVideoEncoder::setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp) {
  ZO_FORWARD(setRPSRefBitmap(frameIndex, bitmap, recvTimestamp));
}
void ZoCVideoEncoder::restartIDR() { ZO_FORWARD(restartIDR()); }
void ZoCVideoEncoder::enableNearestRPS(int32_t nearestMode) { ZO_FORWARD(enableNearestRPS(nearestMode)); }

#undef ZO_FORWARD

int64_t ZoCVideoEncoder::realBitrate() const {
  auto encoder = videoEncoder();
  return encoder ? encoder->realBitrate() : 0;
}

int64_t ZoCVideoEncoder::realFPS() const {
  auto encoder = videoEncoder();
  return encoder ? encoder->realFPS() : 0;
}

int64_t ZoCVideoEncoder::encodeFrameCount() const {
  auto encoder = videoEncoder();
  return encoder ? encoder->encodeFrameCount() : 0;
}

// Asks the encoder for encodeGop(), the key frame distance in frames: 15 for a one-second GOP at
// 15 fps.
int64_t ZoCVideoEncoder::realGop() const {
  auto encoder = videoEncoder();
  return encoder ? encoder->encodeGop() : 0;
}

}  // namespace zomirel
