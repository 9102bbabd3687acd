/*
 * Converts, rotates, fills and crops video pictures, and encodes a single still image by driving a
 * video encoder synchronously. The conversions create a new buffer, lock source and target for the
 * time of the work and answer null on failure. Rotation yields NV12 whatever supported format came
 * in. For a still image, the calling thread starts an encoder and waits on a semaphore until
 * onEncodeNAL delivers the packet or the time runs out; two mutexes separate whole encodings from
 * the exchange of the packet.
 */
#include "api/common/ZoCPusherUtil.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/common/QumoUtil.h"
#include "api/common/ZoCCommonHelper.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "videoencoder/ZoCHWVideoEncoder.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {
namespace {

using platform::PixelBuffer;

struct LegacySize {
  int32_t code;
  int32_t width;
  int32_t height;
};

// The codes jump from 19 to 30, so a row is found by comparing its code and not by indexing.
constexpr LegacySize kLegacySizes[] = {
    {0, 368, 640},   {1, 544, 960},   {2, 720, 1280},   {3, 640, 368},   {4, 960, 544},   {5, 1280, 720},
    {6, 320, 480},   {7, 192, 336},   {8, 272, 480},    {9, 336, 192},   {10, 480, 272},  {11, 240, 320},
    {12, 368, 480},  {13, 480, 640},  {14, 320, 240},   {15, 480, 368},  {16, 640, 480},  {17, 480, 480},
    {18, 272, 272},  {19, 160, 160},  {30, 1088, 1920}, {31, 1920, 1088},
};

// Portrait code, landscape code.
constexpr int32_t kLegacyPairs[][2] = {{0, 3}, {1, 4}, {2, 5}, {7, 9}, {8, 10}, {11, 14}, {12, 15}, {13, 16}, {30, 31}};

// A black 64x64 IDR picture with its parameter sets and an unregistered
// user-data SEI, start-code delimited.
constexpr uint8_t kBlackFrameAnnexB[] = {
    0x00, 0x00, 0x00, 0x01, 0x27, 0x64, 0x00, 0x0a, 0xac, 0x56, 0x83, 0x0d,
    0xe0, 0x41, 0x84, 0x66, 0xa0, 0x40, 0x40, 0x54, 0x81, 0x00, 0x00, 0x00,
    0x01, 0x28, 0xce, 0x3c, 0xb0, 0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x1a,
    0x47, 0x56, 0x4a, 0xdc, 0x5c, 0x4c, 0x43, 0x3f, 0x94, 0xef, 0xc5, 0x11,
    0x3c, 0xd1, 0x43, 0xa8, 0x01, 0xdd, 0xcc, 0xcc, 0xdd, 0x02, 0x00, 0x01,
    0xb0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x25, 0xb8, 0x20, 0x05, 0xf7,
    0xff, 0xfc, 0x3c, 0x24, 0x50, 0x00, 0x10, 0x69, 0xf7, 0xdf, 0x7c, 0xf0,
    0x56, 0xe3, 0x80, 0x00, 0x80, 0x1c, 0x70, 0x00, 0x10, 0x03, 0xbe, 0xfb,
    0xef, 0xbe, 0xfb, 0xea, 0x0a, 0xab, 0xae, 0xba, 0x60, 0xae, 0xba, 0xeb,
    0xae, 0xba, 0xeb, 0xa8, 0x2a, 0xae, 0xba, 0xe9, 0x82, 0xba, 0xeb, 0xae,
    0xba, 0xeb, 0xae, 0xa0, 0xaa, 0xba, 0xeb, 0xa6, 0x0a, 0xeb, 0xae, 0xba,
    0xeb, 0xae, 0xb9, 0xb7, 0x1c, 0x00, 0x04, 0x00, 0xe3, 0x80, 0x00, 0x80,
    0x1d, 0xad, 0xad, 0xad, 0x75, 0xd7, 0x5d, 0x75, 0xd7, 0x5d, 0x75, 0xd7,
    0x5d, 0x75, 0xd7, 0x5d, 0x75, 0xd7, 0x5e,
};

// The same access unit with each unit behind its 32-bit big-endian length.
constexpr uint8_t kBlackFrameLengthPrefixed[] = {
    0x00, 0x00, 0x00, 0x10, 0x67, 0x64, 0x00, 0x0a, 0xac, 0x56, 0x82, 0x09,
    0xe0, 0x87, 0x9a, 0x81, 0x01, 0x01, 0x52, 0x04, 0x00, 0x00, 0x00, 0x05,
    0x28, 0xce, 0x02, 0xfc, 0xb0, 0x00, 0x00, 0x00, 0x19, 0x06, 0x05, 0x15,
    0x47, 0x56, 0x4a, 0xdc, 0x5c, 0x4c, 0x43, 0x3f, 0x94, 0xef, 0xc5, 0x11,
    0x3c, 0xd1, 0x43, 0xa8, 0x02, 0x00, 0x01, 0xb0, 0x00, 0x80, 0x00, 0x00,
    0x00, 0x36, 0x25, 0xb8, 0x20, 0x1f, 0x7f, 0xff, 0xc3, 0xc7, 0x14, 0x00,
    0x04, 0x51, 0x7d, 0xf7, 0xdf, 0xb0, 0xff, 0xfc, 0x11, 0x45, 0x00, 0x01,
    0x01, 0x1f, 0x1c, 0x00, 0x04, 0xc4, 0x63, 0x80, 0x00, 0x98, 0x8d, 0xf7,
    0xdf, 0x5d, 0x75, 0xd7, 0x4f, 0x5d, 0x75, 0xd7, 0x5d, 0x75, 0xd3, 0xd7,
    0x5d, 0x75, 0xd7, 0x5d, 0x74, 0xf5, 0xd7, 0x5e,
};

// The sizes are also published as class constants, so a change to the bytes above has to be
// matched there or the build stops here.
static_assert(sizeof(kBlackFrameAnnexB) == ZoCPusherUtil::kBlackFrameAnnexBSize);
static_assert(sizeof(kBlackFrameLengthPrefixed) == ZoCPusherUtil::kBlackFrameLengthPrefixedSize);

// Unlocked on every way out.
class PusherPixelLock {
 public:
  // A null buffer or a refused lock leaves locked_ false, and the destructor then unlocks nothing.
  // Callers have to test locked() before they use a plane address.
  PusherPixelLock(PixelBuffer* buffer, uint32_t flags) : buffer_(buffer), flags_(flags) {
    locked_ = buffer_ != nullptr && buffer_->Lock(flags_) == platform::kMediaSuccess;
  }
  ~PusherPixelLock() {
    if (locked_) buffer_->Unlock(flags_);
  }
  // A copy would unlock the same buffer a second time.
  PusherPixelLock(const PusherPixelLock&) = delete;
  PusherPixelLock& operator=(const PusherPixelLock&) = delete;
  bool locked() const { return locked_; }

 private:
  PixelBuffer* buffer_;
  uint32_t flags_;
  bool locked_ = false;
};

int PlaneStride(PixelBuffer* buffer, size_t plane) { return static_cast<int>(buffer->BytesPerRowOfPlane(plane)); }

bool IsNv12Buffer(const PixelBuffer* buffer) {
  return ZoCVideoUtils::formatOfPixelBuffer(buffer) == ZoCVideoUtils::kFormatNV12;
}

// Maps the class's own format code to the platform's pixel format, the reverse of
// formatOfPixelBuffer. A code outside the three gives 0, which copyDataToSampleBuffer passes on to
// packedPlanes.
uint32_t PixelFormatOfCode(int32_t format) {
  switch (format) {
    case ZoCVideoUtils::kFormatNV12:
      return platform::kPixelFormat_420YpCbCr8BiPlanarFullRange;
    case ZoCVideoUtils::kFormatI420:
      return platform::kPixelFormat_420YpCbCr8PlanarFullRange;
    case ZoCVideoUtils::kFormatBGRA:
      return platform::kPixelFormat_32BGRA;
    default:
      return 0;
  }
}

// Wraps a converted picture with the timing of the sample it came from, so a conversion does not
// shift the frame in time. A null image passes through as null, which lets callers nest the
// conversion in the call.
std::shared_ptr<platform::SampleBuffer> SampleWithTimesOf(std::shared_ptr<PixelBuffer> image,
                                                         const platform::SampleBuffer& source) {
  if (!image) return nullptr;
  return platform::SampleBuffer::CreateForImageBuffer(std::move(image), source.timing());
}

// The scratch planes stay with the thread: a frame a call would churn the
// heap.
uint8_t* RotationScratch(size_t bytes) {
  // Grows but does not shrink, and old contents stay in place. The pointer holds until a later
  // call on the same thread asks for more, so it must not be kept beyond the current frame.
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < bytes) scratch.resize(bytes);
  return scratch.data();
}

// The source turned by `mode` into a new '420f' buffer.
std::shared_ptr<PixelBuffer> RotateIntoNv12(PixelBuffer* source, libyuv::RotationMode mode) {
  const int32_t format = ZoCVideoUtils::formatOfPixelBuffer(source);
  // 32ARGB is refused by name, because the packed branch below goes through a conversion that
  // expects BGRA.
  if (format == ZoCVideoUtils::kFormatOther || source->format() == platform::kPixelFormat_32ARGB) return nullptr;
  const int width = source->width();
  const int height = source->height();
  // A quarter turn swaps the sides: 640x480 comes out as 480x640.
  const bool turned = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
  std::shared_ptr<PixelBuffer> out = ZoCPusherUtil::createPixelBufferWidth(
      turned ? height : width, turned ? width : height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!out) return nullptr;
  PusherPixelLock read(source, platform::kPixelBufferLock_ReadOnly);
  PusherPixelLock write(out.get(), 0);
  if (!read.locked() || !write.locked()) return nullptr;
  if (format == ZoCVideoUtils::kFormatBGRA) {
    std::shared_ptr<PixelBuffer> turnedBgra =
        ZoCPusherUtil::createPixelBufferWidth(out->width(), out->height(), platform::kPixelFormat_32BGRA);
    if (!turnedBgra) return nullptr;
    {
      // This scope ends the write lock before the conversion below reads the turned picture.
      PusherPixelLock turnedLock(turnedBgra.get(), 0);
      if (libyuv::ARGBRotate(source->BaseAddressOfPlane(0), PlaneStride(source, 0), turnedBgra->BaseAddressOfPlane(0),
                             PlaneStride(turnedBgra.get(), 0), width, height, mode) != 0) {
        return nullptr;
      }
    }
    return ZoCVideoUtils::copyBgraBufferToNv12(turnedBgra.get(), out.get()) ? out : nullptr;
  }
  // Chroma is turned as two planes, then interleaved into the new buffer.
  const int chromaWidth = (width + 1) / 2;
  // Both halves round up so that an odd last row or column keeps its chroma: a 5x3 picture has 3x2
  // chroma samples.
  const int chromaHeight = (height + 1) / 2;
  const int outChromaWidth = out->WidthOfPlane(1);
  const size_t planeBytes = static_cast<size_t>(chromaWidth) * static_cast<size_t>(chromaHeight);
  // One block holds both planes, U in the first half and V in the second. For 640x480 each plane
  // takes 320 * 240 = 76800 bytes, 153600 together. Turning a plane keeps its number of samples,
  // so the halves fit either orientation.
  uint8_t* u = RotationScratch(planeBytes * 2);
  uint8_t* v = u + planeBytes;
  int error = libyuv::RotatePlane(source->BaseAddressOfPlane(0), PlaneStride(source, 0), out->BaseAddressOfPlane(0),
                                  PlaneStride(out.get(), 0), width, height, mode);
  if (error == 0 && format == ZoCVideoUtils::kFormatNV12) {
    error = libyuv::SplitRotateUV(source->BaseAddressOfPlane(1), PlaneStride(source, 1), u, outChromaWidth, v,
                                  outChromaWidth, chromaWidth, chromaHeight, mode);
  } else if (error == 0) {
    // I420 already stores U and V apart, so each is turned by itself into the same scratch layout
    // that the NV12 branch produces, and the merge below serves both.
    error = libyuv::RotatePlane(source->BaseAddressOfPlane(1), PlaneStride(source, 1), u, outChromaWidth,
                                chromaWidth, chromaHeight, mode);
    if (error == 0) {
      error = libyuv::RotatePlane(source->BaseAddressOfPlane(2), PlaneStride(source, 2), v, outChromaWidth,
                                  chromaWidth, chromaHeight, mode);
    }
  }
  if (error != 0) {
    ZOC_LOGE("rotation of a %dx%d frame failed: %d", width, height, error);
    return nullptr;
  }
  libyuv::MergeUVPlane(u, outChromaWidth, v, outChromaWidth, out->BaseAddressOfPlane(1), PlaneStride(out.get(), 1),
                       outChromaWidth, out->HeightOfPlane(1));
  return out;
}

std::shared_ptr<platform::SampleBuffer> RotateSample(const std::shared_ptr<platform::SampleBuffer>& sample,
                                                     libyuv::RotationMode mode) {
  // The image is tested too, since RotateIntoNv12 reads its source without a null check of its
  // own.
  if (!sample || !sample->GetImageBuffer()) return nullptr;
  return SampleWithTimesOf(RotateIntoNv12(sample->GetImageBuffer().get(), mode), *sample);
}

uint8_t ColorByte(double component) {
  // Clamping comes first, so a component outside 0 to 1 cannot wrap round in the byte. A half
  // gives 127.5 and rounds to 128.
  return static_cast<uint8_t>(std::lround(std::clamp(component, 0.0, 1.0) * 255.0));
}

}  // namespace

int32_t zof_get_resolution(int32_t resolution, int32_t orientation) {
  // Orientations 1 and 3 ask for the portrait code and other values for the landscape one. Code 4
  // (960x544) with orientation 1 becomes 1 (544x960). A code that already fits, or has no partner,
  // such as 6 or the square 17, comes back unchanged.
  const bool toPortrait = orientation == 1 || orientation == 3;
  for (const auto& pair : kLegacyPairs) {
    if (toPortrait && pair[1] == resolution) return pair[0];
    if (!toPortrait && pair[0] == resolution) return pair[1];
  }
  ZOC_LOGD("resolution %d needs no change for orientation %d", resolution, orientation);
  return resolution;
}

void zof_get_size(int32_t resolution, int32_t* width, int32_t* height) {
  // Either pointer may be null when only one side is wanted. An unknown code writes neither, so
  // the caller's variables keep what they held before the call.
  for (const LegacySize& entry : kLegacySizes) {
    if (entry.code != resolution) continue;
    if (width != nullptr) *width = entry.width;
    if (height != nullptr) *height = entry.height;
    return;
  }
  ZOC_LOGE("invalid resolution %d", resolution);
}

// The object has to be owned by a shared_ptr, because encodeImage hands the encoder
// weak_from_this(), which would be empty otherwise and no packet would arrive.
std::shared_ptr<ZoCPusherUtil> ZoCPusherUtil::init(EncoderMaker maker, int64_t timeoutMs) {
  return std::shared_ptr<ZoCPusherUtil>(new ZoCPusherUtil(std::move(maker), timeoutMs));
}

// An empty maker is replaced by one that builds the hardware encoder. The maker runs once per
// encoding, so the default gives each image an encoder of its own.
ZoCPusherUtil::ZoCPusherUtil(EncoderMaker maker, int64_t timeoutMs)
    : maker_(maker ? std::move(maker) : EncoderMaker([] { return std::make_shared<ZoCHWVideoEncoder>(); })),
      timeoutMs_(timeoutMs) {}

std::shared_ptr<PixelBuffer> ZoCPusherUtil::createPixelBufferWidth(uint32_t width, uint32_t height,
                                                                  uint32_t pixelFormat) {
  // The sizes become signed below, and a larger value would turn negative. This also catches
  // negative sizes cast by a caller: -1 arrives as 4294967295 and is refused.
  if (width > static_cast<uint32_t>(INT32_MAX) || height > static_cast<uint32_t>(INT32_MAX)) {
    ZOC_LOGE("CVPixelBufferPoolCreate failed %d", platform::kMediaInvalidSize);
    return nullptr;
  }
  return ZoCVideoUtils::createPixelBuffer(static_cast<int>(width), static_cast<int>(height), pixelFormat, true);
}

std::shared_ptr<PixelBuffer> ZoCPusherUtil::nv12ToI420PixelBuffer(PixelBuffer* nv12) {
  // Luma is copied as it is, while the interleaved chroma plane is split into separate U and V
  // planes. No colour values are recalculated.
  if (!IsNv12Buffer(nv12)) return nullptr;
  const int width = nv12->width();
  const int height = nv12->height();
  std::shared_ptr<PixelBuffer> i420 = createPixelBufferWidth(static_cast<uint32_t>(width),
                                                             static_cast<uint32_t>(height),
                                                             platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  if (!i420) return nullptr;
  PusherPixelLock read(nv12, platform::kPixelBufferLock_ReadOnly);
  PusherPixelLock write(i420.get(), 0);
  if (!read.locked() || !write.locked()) return nullptr;
  const uint8_t* luma = nv12->BaseAddressOfPlane(0);
  if (luma != nullptr && i420->BaseAddressOfPlane(0) != nullptr) {
    libyuv::CopyPlane(luma, PlaneStride(nv12, 0), i420->BaseAddressOfPlane(0), PlaneStride(i420.get(), 0), width,
                      height);
  }
  const uint8_t* chroma = nv12->BaseAddressOfPlane(1);
  // Whole chroma pairs only, as the capture path has always split them.
  if (chroma != nullptr && i420->BaseAddressOfPlane(1) != nullptr && i420->BaseAddressOfPlane(2) != nullptr &&
      width >= 2 && height >= 2) {
    // One chroma pair serves 2x2 pixels, so a 640x480 picture gives 320x240 samples in each of the
    // two planes.
    libyuv::SplitUVPlane(chroma, PlaneStride(nv12, 1), i420->BaseAddressOfPlane(1), PlaneStride(i420.get(), 1),
                         i420->BaseAddressOfPlane(2), PlaneStride(i420.get(), 2), width / 2, height / 2);
  }
  return i420;
}

std::shared_ptr<platform::SampleBuffer> ZoCPusherUtil::nv12ToI420sampleBuffer(
    std::shared_ptr<platform::SampleBuffer> sample) {
  if (!sample) return nullptr;
  return SampleWithTimesOf(nv12ToI420PixelBuffer(sample->GetImageBuffer().get()), *sample);
}

std::shared_ptr<PixelBuffer> ZoCPusherUtil::newNV12ToBGRAPixelBuffer(PixelBuffer* nv12) {
  if (!IsNv12Buffer(nv12)) return nullptr;
  std::shared_ptr<PixelBuffer> bgra = createPixelBufferWidth(static_cast<uint32_t>(nv12->width()),
                                                             static_cast<uint32_t>(nv12->height()),
                                                             platform::kPixelFormat_32BGRA);
  if (!bgra || !ZoCVideoUtils::copyNv12BufferToBgra(nv12, bgra.get())) return nullptr;
  return bgra;
}

std::shared_ptr<PixelBuffer> ZoCPusherUtil::newBGRAToNV12PixelBuffer(PixelBuffer* bgra) {
  // The exact pixel format is compared here, not the code from formatOfPixelBuffer, so 32ARGB does
  // not pass as BGRA.
  if (bgra == nullptr || bgra->format() != platform::kPixelFormat_32BGRA) return nullptr;
  std::shared_ptr<PixelBuffer> nv12 =
      createPixelBufferWidth(static_cast<uint32_t>(bgra->width()), static_cast<uint32_t>(bgra->height()),
                             platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!nv12 || !ZoCVideoUtils::copyBgraBufferToNv12(bgra, nv12.get())) return nullptr;
  return nv12;
}

std::shared_ptr<PixelBuffer> ZoCPusherUtil::newBGRAToI420PixelBuffer(PixelBuffer* bgra) {
  if (bgra == nullptr || bgra->format() != platform::kPixelFormat_32BGRA) return nullptr;
  std::shared_ptr<PixelBuffer> i420 =
      createPixelBufferWidth(static_cast<uint32_t>(bgra->width()), static_cast<uint32_t>(bgra->height()),
                             platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  if (!i420) return nullptr;
  // The source is locked for reading only, the new buffer for writing. Both locks end on return,
  // after the conversion has finished with the addresses.
  PusherPixelLock read(bgra, platform::kPixelBufferLock_ReadOnly);
  PusherPixelLock write(i420.get(), 0);
  if (!read.locked() || !write.locked()) return nullptr;
  // libyuv's "ARGB" is B, G, R, A in memory; "J" is the full-range matrix.
  const int error = libyuv::ARGBToJ420(bgra->BaseAddressOfPlane(0), PlaneStride(bgra, 0), i420->BaseAddressOfPlane(0),
                                       PlaneStride(i420.get(), 0), i420->BaseAddressOfPlane(1),
                                       PlaneStride(i420.get(), 1), i420->BaseAddressOfPlane(2),
                                       PlaneStride(i420.get(), 2), bgra->width(), bgra->height());
  if (error != 0) {
    ZOC_LOGE("vImageConvert_ARGB8888To420Yp8_CbCr8 error:%ld", static_cast<long>(error));
    return nullptr;
  }
  return i420;
}

int32_t ZoCPusherUtil::getImageOrientationFromRotation(int32_t rotation) {
  // The value 1 has no case of its own and shares the default, so it and unknown values mean
  // upright. Note that 0 is not upright here.
  switch (rotation) {
    case 0:
      return kOrientationLeft;
    case 2:
      return kOrientationRight;
    case 3:
      return kOrientationDown;
    default:
      return kOrientationUp;
  }
}

std::shared_ptr<platform::SampleBuffer> ZoCPusherUtil::newSampleBufferByRotate(
    const std::shared_ptr<platform::SampleBuffer>& sample, int32_t rotation) {
  // The value is a position and not a number of quarter turns: 0 turns by 270 degrees clockwise, 2
  // by 90, 3 by 180, and 1 or an unknown value by none. Even without a turn the picture goes
  // through RotateIntoNv12, so the result is a new NV12 buffer.
  switch (getImageOrientationFromRotation(rotation)) {
    case kOrientationLeft:
      return RotateSample(sample, libyuv::kRotate270);
    case kOrientationRight:
      return RotateSample(sample, libyuv::kRotate90);
    case kOrientationDown:
      return RotateSample(sample, libyuv::kRotate180);
    default:
      return RotateSample(sample, libyuv::kRotate0);
  }
}

std::shared_ptr<platform::SampleBuffer> ZoCPusherUtil::newSampleBufferByRotateNV12_vImage(
    const std::shared_ptr<platform::SampleBuffer>& sample, int32_t rotation) {
  // The upright case hands back the same sample, with its pixels shared and its format
  // unconverted, whereas newSampleBufferByRotate would make an NV12 copy.
  if (rotation == 1) return sample;
  return newSampleBufferByRotate(sample, rotation);
}

bool ZoCPusherUtil::copyDataToSampleBuffer(std::span<const uint8_t> data, PixelBuffer* buffer, ZoSize size,
                                           int32_t format) {
  // The checks, from here to the lock, come before the first write, so a false answer leaves the
  // buffer's pixels as they were.
  if (buffer == nullptr || ZoCVideoUtils::formatOfPixelBuffer(buffer) != format) return false;
  const std::vector<QumoUtil::PackedPlane> planes =
      QumoUtil::packedPlanes(PixelFormatOfCode(format), static_cast<int>(size.width), static_cast<int>(size.height));
  if (planes.empty() || buffer->PlaneCount() != planes.size()) return false;
  size_t total = 0;
  for (size_t p = 0; p < planes.size(); ++p) {
    // The buffer may be larger than the picture but not smaller, or the copy below would run past
    // a row or a plane.
    if (buffer->BytesPerRowOfPlane(p) < planes[p].rowBytes ||
        static_cast<size_t>(buffer->HeightOfPlane(p)) < planes[p].rows) {
      return false;
    }
    total += planes[p].rowBytes * planes[p].rows;
  }
  // The data must be tightly packed and of exactly the expected length. A 640x480 NV12 picture
  // needs 307200 bytes of luma and 153600 of chroma, 460800 in all.
  if (data.size() != total) return false;
  PusherPixelLock lock(buffer, 0);
  if (!lock.locked()) return false;
  const uint8_t* read = data.data();
  for (size_t p = 0; p < planes.size(); ++p) {
    uint8_t* plane = buffer->BaseAddressOfPlane(p);
    const size_t stride = buffer->BytesPerRowOfPlane(p);
    const size_t bytes = planes[p].rowBytes * planes[p].rows;
    // Without row padding a plane is one block. Otherwise rows are copied singly: with 640-byte
    // rows and a stride of 704, the source advances by 640 and the target by 704, and the 64
    // padding bytes are not written.
    if (stride == planes[p].rowBytes) {
      std::memcpy(plane, read, bytes);
    } else {
      for (size_t y = 0; y < planes[p].rows; ++y) {
        std::memcpy(plane + y * stride, read + y * planes[p].rowBytes, planes[p].rowBytes);
      }
    }
    read += bytes;
  }
  return true;
}

std::shared_ptr<PixelBuffer> ZoCPusherUtil::newCVPixelBufferRefFromUIImage(const Image& image) {
  if (!image || image->width <= 0 || image->height <= 0) return nullptr;
  // A scale of zero or less counts as 1, which keeps the divisions below valid. An image 200
  // pixels wide at scale 2 gives a buffer 100 wide.
  const double scale = image->scale > 0 ? image->scale : 1.0;
  const int width = static_cast<int>(image->width / scale);
  const int height = static_cast<int>(image->height / scale);
  std::shared_ptr<PixelBuffer> buffer = PixelBuffer::Create(width, height, platform::kPixelFormat_32ARGB);
  if (!buffer) return nullptr;
  // A picture of more pixels than points is fitted whole, not cut to its
  // corner.
  std::shared_ptr<platform::Image> bitmap = image;
  if (image->width != width || image->height != height) bitmap = image->Scaled(width, height);
  if (!bitmap) return nullptr;
  PusherPixelLock lock(buffer.get(), 0);
  if (!lock.locked()) return nullptr;
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = bitmap->bgra.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    uint8_t* to = buffer->BaseAddressOfPlane(0) + static_cast<size_t>(y) * buffer->BytesPerRowOfPlane(0);
    for (int x = 0; x < width; ++x, from += 4, to += 4) {
      // Reorders B, G, R, A into A, R, G, B and multiplies each colour by alpha. Adding 127 rounds
      // to nearest: 201 at alpha 128 is 25728, and (25728 + 127) / 255 gives 101 where plain
      // division gives 100. Alpha 255 leaves a colour unchanged and alpha 0 makes it 0.
      const unsigned alpha = from[3];
      to[0] = static_cast<uint8_t>(alpha);
      to[1] = static_cast<uint8_t>((from[2] * alpha + 127) / 255);
      to[2] = static_cast<uint8_t>((from[1] * alpha + 127) / 255);
      to[3] = static_cast<uint8_t>((from[0] * alpha + 127) / 255);
    }
  }
  return buffer;
}

std::shared_ptr<ZoSNALPacket> ZoCPusherUtil::encodeUIImage(const Image& image, ZoSize size, bool isAnnexB) {
  // The temporary owner lives until the full expression ends, so the encoder's weak reference to
  // it stays valid throughout the wait.
  return init()->encodeImage(image, size, isAnnexB);
}

std::shared_ptr<ZoSNALPacket> ZoCPusherUtil::encodeImage(const Image& image, ZoSize /*size*/, bool isAnnexB) {
  // Held for the whole encoding, since the packet, error and semaphore members serve one image at
  // a time. It cannot be packetMutex_, which onEncodeNAL needs while this thread is waiting.
  std::lock_guard<std::mutex> serial(encodeMutex_);
  std::shared_ptr<PixelBuffer> pixels = newCVPixelBufferRefFromUIImage(image);
  if (!pixels) return nullptr;
  std::shared_ptr<ZoIVideoEncoder> encoder = maker_();
  if (!encoder) return nullptr;
  auto semaphore = std::make_shared<platform::DispatchSemaphore>(0);
  {
    // The slot is made ready before the encoder learns of its delegate. An answer that arrives at
    // once, even from inside pushSampleBuffer, is then accepted, and the semaphore remembers the
    // signal until the wait begins.
    std::lock_guard<std::mutex> lock(packetMutex_);
    nalPacket_ = nullptr;
    nalError_ = 0;
    semaphore_ = semaphore;
    waiting_ = true;
  }
  encoder->setDelegate(weak_from_this());
  ZoSVideoEncoderParam param;
  // The size comes from the pixel buffer, so it is the image's pixel size divided by its scale;
  // the size argument has no influence.
  param.width = static_cast<uint32_t>(pixels->width());
  param.height = static_cast<uint32_t>(pixels->height());
  // "iPhone6,1" gets 3, while "iPhone7,2" and machines that are not phones get 1.
  param.fps = ZoCCommonHelper::isSuitableMachine(7) ? 1 : 3;
  param.bitrate = 0;
  param.gop = 1;
  param.profile = 3;
  param.rateControl = 2;
  param.annexB = isAnnexB;
  bool delivered = false;
  if (encoder->startWith(&param) == kZoVideoEncodeOK) {
    std::shared_ptr<platform::FormatDescription> format = platform::FormatDescription::CreateForImageBuffer(*pixels);
    if (format) {
      platform::SampleTimingInfo timing;
      // The sample lasts one millisecond and starts at zero. The time passed to pushSampleBuffer
      // is a separate value from generatePts_ms().
      timing.duration = platform::MediaTime::Make(1, 1000);
      timing.presentation_time = platform::MediaTime::Make(0, 1000);
      auto sample = platform::SampleBuffer::CreateForImageBuffer(pixels, timing, std::move(format));
      if (sample && encoder->pushSampleBuffer(sample, generatePts_ms()) == kZoVideoEncodeOK) {
        if (encoder->answersFinishPushSampleBuffer()) encoder->finishPushSampleBuffer();
        // Bounded: an encoder that never answers must not hold this thread.
        delivered = semaphore->Wait(timeoutMs_);
        if (!delivered) ZOC_LOGE("image encoding gave no frame within %lld ms", static_cast<long long>(timeoutMs_));
      }
    }
  }
  // Detaching and stopping happen on the failed paths as well, and without packetMutex_ held, so
  // an answer that comes in during stop() can take that mutex and finish.
  encoder->setDelegate({});
  encoder->stop();
  std::lock_guard<std::mutex> lock(packetMutex_);
  // From here on onEncodeNAL ignores late answers, so they cannot leak into the next encoding.
  waiting_ = false;
  semaphore_ = nullptr;
  std::shared_ptr<ZoSNALPacket> packet = std::move(nalPacket_);
  // A packet that slipped in after the wait timed out is discarded too, because delivered is still
  // false. An error code or an empty packet likewise gives null.
  if (!delivered || nalError_ != 0 || !packet || packet->nalData.empty()) return nullptr;
  return packet;
}

void ZoCPusherUtil::onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) {
  std::lock_guard<std::mutex> lock(packetMutex_);
  // The first answer counts; one that comes after its encoding gave up is
  // dropped.
  if (!waiting_ || !semaphore_) return;
  nalPacket_ = packet;
  nalError_ = errorCode;
  semaphore_->Signal();
  // Clearing the member makes a second answer fail the test above. The waiting thread has its own
  // reference, so the semaphore outlives this reset.
  semaphore_ = nullptr;
}

std::vector<uint8_t> ZoCPusherUtil::getBlackStreamBlackNalData(bool isAnnexB) {
  // The caller gets its own copy of the bytes. The flag must match the framing of the stream they
  // join: start codes when true, 32-bit lengths when false.
  if (isAnnexB) return std::vector<uint8_t>(std::begin(kBlackFrameAnnexB), std::end(kBlackFrameAnnexB));
  return std::vector<uint8_t>(std::begin(kBlackFrameLengthPrefixed), std::end(kBlackFrameLengthPrefixed));
}

ZoCPusherUtil::Image ZoCPusherUtil::createImageWithColor(ZoColor color, ZoSize size) {
  const int width = static_cast<int>(size.width);
  const int height = static_cast<int>(size.height);
  // Tested after truncation, so a side of 0.9 becomes 0 and gives null.
  if (width <= 0 || height <= 0) return nullptr;
  // Stored in the B, G, R, A order that platform::Image holds. The colours are not multiplied by
  // alpha here; newCVPixelBufferRefFromUIImage does that when the image is encoded.
  const uint8_t pixel[4] = {ColorByte(color.blue), ColorByte(color.green), ColorByte(color.red),
                            ColorByte(color.alpha)};
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) std::memcpy(bgra.data() + i, pixel, 4);
  return platform::Image::FromBgra(width, height, std::move(bgra));
}

ZoCPusherUtil::Image ZoCPusherUtil::decodeImg(const Image& image, int64_t /*width*/, int64_t /*height*/) {
  // A null image is only logged and then returned as null. A real one is returned as the same
  // shared object, whatever width and height were asked for.
  if (!image) ZOC_LOGW("img not support");
  return image;
}

ZoCPusherUtil::Image ZoCPusherUtil::reSizeImage(const Image& image, ZoSize size) {
  if (!image) return nullptr;
  // Fractions are cut off, so 99.9 asks for 99 pixels. The image is stretched to the given size,
  // with no regard here for its proportions.
  return image->Scaled(static_cast<int>(size.width), static_cast<int>(size.height));
}

ZoCPusherUtil::Image ZoCPusherUtil::imageFromImage(const Image& image, ZoRect rect) {
  const int width = static_cast<int>(rect.width);
  const int height = static_cast<int>(rect.height);
  if (!image || width <= 0 || height <= 0) return nullptr;
  const int left = static_cast<int>(rect.x);
  const int top = static_cast<int>(rect.y);
  // The result always has the size asked for. It starts as transparent black, and parts of the
  // rectangle that lie outside the image stay that way.
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  // For a 100-pixel-wide image, left -10 and width 50 give fromX 0 and toX 40: 40 pixels are
  // copied, starting at column 10 of the result.
  const int fromX = std::max(left, 0);
  const int toX = std::min(left + width, image->width);
  // The test of fromX against toX covers a rectangle wholly beside the image. With left 120 on a
  // 100-pixel-wide image the count would be -20, which turns into a huge size in the cast below.
  for (int y = std::max(top, 0); y < std::min(top + height, image->height) && fromX < toX; ++y) {
    std::memcpy(bgra.data() + (static_cast<size_t>(y - top) * width + (fromX - left)) * 4,
                image->bgra.data() + (static_cast<size_t>(y) * image->width + fromX) * 4,
                static_cast<size_t>(toX - fromX) * 4);
  }
  // The rectangle is measured in pixels, and the source's scale is carried over unchanged.
  return platform::Image::FromBgra(width, height, std::move(bgra), image->scale);
}

}  // namespace zomirel::api
