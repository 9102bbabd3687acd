// The software H.264 decoder core over FFmpeg's "h264" decoder: one packet
// in, at most one picture out, described to a listener from inside DoCodec.
// Pictures wider and taller than 1920 are refused after decoding.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zomirel {

// One decoded picture; the planes belong to the decoder until DoCodec returns.
struct tagDecInfoParam {
  const uint8_t* pYBuf = nullptr;
  const uint8_t* pUBuf = nullptr;
  const uint8_t* pVBuf = nullptr;
  int nYStride = 0;
  int nUStride = 0;
  int nVStride = 0;
  int nWidth = 0;
  int nHeight = 0;
  // 0 planar 4:2:0, 4 the same full range, 5 planar 4:2:2, 6 the same full range.
  int nDataFormat = 0;
  int64_t nPts = 0;
  int nRotation = 0;
};

class IZoCVideoDecoder {
 public:
  virtual ~IZoCVideoDecoder() = default;
  virtual void OnDecodeResult(tagDecInfoParam* info, int length) = 0;
};

class FFH264Decoder {
 public:
  static constexpr int kMaxSide = 1920;
  static constexpr int64_t kMaxDecodePixels = int64_t{8192} * 4320;

  FFH264Decoder() = default;
  virtual ~FFH264Decoder();
  FFH264Decoder(const FFH264Decoder&) = delete;
  FFH264Decoder& operator=(const FFH264Decoder&) = delete;

  // 1 success, 0 failure (logged). `sort`: frame threads may hold pictures
  // back to re-order them; otherwise one thread for the least delay.
  int Init(bool sort);
  int Uninit();
  // 1 when the packet was taken (a picture, if ready, went to the listener),
  // 0 when it failed.
  int DoCodec(const uint8_t* data, int length, int64_t pts, int64_t dts, int rotation);
  // Stop at minor errors (the explode flag) from the next Init.
  void SetAbortOnMinorError(int abort) { m_bAbortOnMinorError = abort != 0; }
  void SetListener(IZoCVideoDecoder* listener) { m_pDecodeNotify = listener; }
  bool IsInit() const { return m_bIsInit != 0; }
  int threadCount() const;
  bool abortsOnMinorError() const;

 private:
  std::mutex m_lock;
  int m_bIsInit = 0;
  int m_nActiveDecWidth = 0;
  int m_nActiveDecHeight = 0;
  int m_nDecImgNum = 0;
  tagDecInfoParam m_decInfo;
  IZoCVideoDecoder* m_pDecodeNotify = nullptr;
  AVFrame* m_pFrame = nullptr;
  AVPacket* m_pPacket = nullptr;
  AVCodecContext* m_pInputCodecCtx = nullptr;
  int m_cacheFrameCount = 0;
  bool m_bAbortOnMinorError = false;
  std::vector<int> m_vTaskCost;
  uint64_t m_uLastCostTime = 0;
  uint32_t m_uDecodeCost = 0;
};

}  // namespace zomirel
