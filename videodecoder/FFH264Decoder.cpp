/*
 * Turns H.264 packets into planar pictures with FFmpeg's software decoder. Init builds the codec
 * context, packet and frame once, and DoCodec reuses them: a call copies its input into the
 * packet, sends it, asks for one picture and hands the planes to the listener. Uninit frees all
 * three, and Init calls it first when the decoder is already running. DoCodec also keeps the
 * backlog count and the slowest decode time of the last window.
 */
#include "videodecoder/FFH264Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

FFH264Decoder::~FFH264Decoder() { Uninit(); }

int FFH264Decoder::Init(bool sort) {
  // Done before the lock is taken: Uninit locks the same non-recursive mutex, so calling it under
  // the lock would deadlock.
  if (m_bIsInit) Uninit();
  std::lock_guard<std::mutex> lock(m_lock);
  const AVCodec* codec = avcodec_find_decoder_by_name("h264");
  if (codec == nullptr) {
    ZOC_LOGE("FFH264Decoder::Init could't find AV_CODEC_ID_H264 decoder");
    return 0;
  }
  m_pInputCodecCtx = avcodec_alloc_context3(codec);
  if (m_pInputCodecCtx == nullptr) {
    ZOC_LOGE("FFH264Decoder::Init avcodec_alloc_context3 failed");
    return 0;
  }
  if (m_bAbortOnMinorError) m_pInputCodecCtx->err_recognition |= AV_EF_EXPLODE;
  // Thread count 0 lets FFmpeg pick the number; N frame threads delay the output by N - 1
  // pictures.
  m_pInputCodecCtx->thread_type |= FF_THREAD_FRAME;
  m_pInputCodecCtx->thread_count = sort ? 0 : 1;
  // A remote SPS may claim any size: nothing past 8K is allocated.
  m_pInputCodecCtx->max_pixels = kMaxDecodePixels;
  if (avcodec_open2(m_pInputCodecCtx, codec, nullptr) < 0) {
    ZOC_LOGE("FFH264Decoder::Init open codec failed.\n");
    // m_bIsInit is set only at the end, and Uninit does nothing without it, so each failure from
    // here on frees what was made before it.
    avcodec_free_context(&m_pInputCodecCtx);
    return 0;
  }
  m_pPacket = av_packet_alloc();
  if (m_pPacket == nullptr) {
    ZOC_LOGE("FFH264Decoder::Init malloc AVPacket failed");
    avcodec_free_context(&m_pInputCodecCtx);
    return 0;
  }
  m_pFrame = av_frame_alloc();
  if (m_pFrame == nullptr) {
    ZOC_LOGE("FFH264Decoder::Init av_frame_alloc failed");
    av_packet_free(&m_pPacket);
    avcodec_free_context(&m_pInputCodecCtx);
    return 0;
  }
  m_cacheFrameCount = 0;
  m_uLastCostTime = 0;
  m_uDecodeCost = 0;
  m_bIsInit = 1;
  return 1;
}

int FFH264Decoder::Uninit() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bIsInit) return 1;
  av_frame_free(&m_pFrame);
  av_packet_free(&m_pPacket);
  avcodec_free_context(&m_pInputCodecCtx);
  m_nDecImgNum = 0;
  m_bIsInit = 0;
  m_uLastCostTime = 0;
  m_uDecodeCost = 0;
  return 1;
}

int FFH264Decoder::threadCount() const { return m_pInputCodecCtx ? m_pInputCodecCtx->thread_count : -1; }

bool FFH264Decoder::abortsOnMinorError() const {
  return m_pInputCodecCtx != nullptr && (m_pInputCodecCtx->err_recognition & AV_EF_EXPLODE) != 0;
}

int FFH264Decoder::DoCodec(const uint8_t* data, int length, int64_t pts, int64_t /*dts*/, int rotation) {
  if (!m_bIsInit) {
    ZOC_LOGE("FFH264Decoder::DoCodec not init");
    return 0;
  }
  if (data == nullptr || length <= 0) {
    ZOC_LOGE("FFH264Decoder::DoCodec data invalid");
    return 0;
  }
  ++m_cacheFrameCount;
  const uint64_t start = zof_gettickcount();
  // av_new_packet zeroes FFmpeg's padding behind the copy: the parser may
  // read that far into what a remote peer sent.
  if (av_new_packet(m_pPacket, length) < 0) {
    ZOC_LOGE("FFH264Decoder::DoCodec calloc error");
    return 0;
  }
  std::memcpy(m_pPacket->data, data, static_cast<size_t>(length));
  m_pPacket->pts = pts;
  int result = avcodec_send_packet(m_pInputCodecCtx, m_pPacket);
  // Unreferenced before the result is checked, so the payload is let go on success and failure
  // alike and the packet is empty for the next av_new_packet.
  av_packet_unref(m_pPacket);
  if (result >= 0) {
    result = avcodec_receive_frame(m_pInputCodecCtx, m_pFrame);
    if (result == AVERROR(EAGAIN)) return 1;  // counted until its picture comes
  }
  // Takes both failures: a refused send, after which no picture was asked for, and a receive that
  // went wrong.
  if (result < 0) {
    ZOC_LOGE("FFH264Decoder::DoCodec Decode frame fail. errCode = %d\n", result);
    return 0;
  }
  int out_length = 0;
  const int w = m_pFrame->width;
  const int h = m_pFrame->height;
  const int format = m_pFrame->format;
  const bool is420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
  const bool is422 = format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUVJ422P;
  // Reset for each picture, so a format outside the two layouts below leaves null planes and
  // out_length 0.
  m_decInfo = tagDecInfoParam();
  if (is420 || is422) {
    m_decInfo.pYBuf = m_pFrame->data[0];
    m_decInfo.pUBuf = m_pFrame->data[1];
    m_decInfo.pVBuf = m_pFrame->data[2];
    m_decInfo.nYStride = m_pFrame->linesize[0];
    m_decInfo.nUStride = m_pFrame->linesize[1];
    m_decInfo.nVStride = m_pFrame->linesize[2];
    m_decInfo.nWidth = w;
    m_decInfo.nHeight = h;
    m_decInfo.nDataFormat = is420 ? (format == AV_PIX_FMT_YUVJ420P ? 4 : 0) : (format == AV_PIX_FMT_YUVJ422P ? 6 : 5);
    m_decInfo.nPts = m_pFrame->pts;
    m_decInfo.nRotation = rotation;
    // Bytes of the picture without row padding: 64x48 gives 4608 for 4:2:0 and 6144 for 4:2:2.
    out_length = is420 ? w * h * 3 / 2 : w * h * 2;
  }
  ++m_nDecImgNum;
  m_nActiveDecWidth = w;
  m_nActiveDecHeight = h;
  --m_cacheFrameCount;
  const uint64_t now = zof_gettickcount();
  m_vTaskCost.push_back(static_cast<int>(now - start));
  if (m_uLastCostTime == 0) m_uLastCostTime = now;
  // The slowest decode is published once more than 1000 ticks have passed: a window opened at 5000
  // is still open at 6000 and closes at 6001. The vector has just got a value, so max_element has
  // at least one to look at.
  if (now - m_uLastCostTime > 1000) {
    m_uDecodeCost = static_cast<uint32_t>(*std::max_element(m_vTaskCost.begin(), m_vTaskCost.end()));
    m_vTaskCost.clear();
    m_uLastCostTime = now;
  }
  // Both sides must pass 1920 to be refused: 1921x1921 fails, 3840x1080 goes through. The counters
  // above already include a refused picture.
  if ((w >= kMaxSide + 1 && h >= kMaxSide + 1) || w < 1 || h < 1) {
    ZOC_LOGE("FFH264Decoder::DoCodec ERROR!!! width or height overflow. width = %d, height = %d, ret = %d.", w, h,
             result);
    av_frame_unref(m_pFrame);
    return 0;
  }
  // A format without a description (more than 8 bits, 4:4:4) is a failure:
  // the caller answers it, so the backlog stays balanced.
  if (out_length == 0) {
    av_frame_unref(m_pFrame);
    return 0;
  }
  if (m_pDecodeNotify != nullptr) m_pDecodeNotify->OnDecodeResult(&m_decInfo, out_length);
  av_frame_unref(m_pFrame);
  return 1;
}

}  // namespace zomirel
