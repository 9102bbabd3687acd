/*
 * Copies media packets into fixed slots until a group is full, then computes parity over them and
 * sends it through the callback in the same EncodeOneFrame call. Header and trailer are written
 * around the parity in its own slot, so packets go out without another copy. A process-wide number
 * under a mutex lets a new encoder go on where finished ones stopped.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

std::mutex g_fec_seq_mutex;
uint16_t g_last_fec_seq = 0;

void Be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

AudioFECEncoder::AudioFECEncoder()
    : media_(new uint8_t[static_cast<size_t>(kRSMaxMediaPackets) * kRSSlotSize]()),
      fec_(new uint8_t[static_cast<size_t>(kRSMaxFecPackets) * kRSSlotSize]()) {
  std::lock_guard<std::mutex> lock(g_fec_seq_mutex);
  fec_seq_ = g_last_fec_seq;
}

AudioFECEncoder::~AudioFECEncoder() {
  std::lock_guard<std::mutex> lock(g_fec_seq_mutex);
  // Keeps the higher number, so an encoder that ends with a lower one does not set the shared
  // value back.
  if (fec_seq_ > g_last_fec_seq) g_last_fec_seq = fec_seq_;
}

uint16_t AudioFECEncoder::LastFecSeq() {
  std::lock_guard<std::mutex> lock(g_fec_seq_mutex);
  return g_last_fec_seq;
}

void AudioFECEncoder::SetCallback(std::weak_ptr<AudioFECEncoderCallback> callback) {
  callback_ = std::move(callback);
}

int32_t AudioFECEncoder::SetRatio(int32_t n, int32_t m) {
  if (n < 0 || m < 0) {
    ZOC_LOGE("AudioFECEncoder:SetRatio: negative packet count. [encoded_pkt:%d][fec_pkt:%d]", n, m);
    return -1;
  }
  // Tested on the raw counts, before clamping: 12 and 20 pass and become 10 and 20, while 4 and 9
  // fail.
  if (m > 2 * n) {
    ZOC_LOGE("AudioFECEncoder:SetRatio: ratio > 200%%. [encoded_pkt:%c][fec_pkt:%c]", n, m);
    return -1;
  }
  conf_k_ = static_cast<uint8_t>(std::min(n, kRSMaxMediaPackets));
  conf_m_ = static_cast<uint8_t>(std::min(m, kRSMaxFecPackets));
  return 0;
}

int32_t AudioFECEncoder::EncodeOneFrame(const AudioFrame& in) {
  if (in.buffer == nullptr || in.data_size < 1) {
    ZOC_LOGE("AudioFECEncoder::EncodeOnePacket: input buf invalid. [buf:%p][len:%d]",
             static_cast<const void*>(in.buffer), in.data_size);
    return -1;
  }
  if (in.data_size > kMaxMediaPacketSize) {
    ZOC_LOGE("AudioFECEncoder::EncodeOnePacket: input buf len is too large. [len:%d]", in.data_size);
    return -1;
  }
  // The counts are taken over only at a group's start, so SetRatio can't change a group half
  // collected. If either is 0 nothing is stored, and the next packet looks at the settings again.
  if (collected_ == 0) {
    longest_ = 0;
    group_k_ = conf_k_;
    group_m_ = conf_m_;
    if (group_k_ == 0 || group_m_ == 0) return 0;
  }
  const int slot = collected_ % kRSMaxMediaPackets;
  uint8_t* dst = MediaSlot(slot);
  std::memcpy(dst, in.buffer, static_cast<size_t>(in.data_size));
  // Parity covers the longest packet's length, so shorter ones need zeros there and not bytes of
  // an earlier group.
  std::memset(dst + in.data_size, 0, static_cast<size_t>(kRSSlotSize - in.data_size));
  seqs_[slot] = in.seq_number;
  ++collected_;
  longest_ = std::max<uint32_t>(longest_, static_cast<uint32_t>(in.data_size));
  if (collected_ < group_k_) return 0;

  const int k = group_k_;
  // Reset before anything can fail, so an error costs this group only.
  collected_ = 0;
  // At most k distinct parity packets are computed, which also keeps m within the parity array.
  const int m = std::min<int>(k, group_m_);
  const int len = static_cast<int>(longest_);
  const uint8_t* data[kRSMaxMediaPackets];
  uint8_t* parity[kRSMaxMediaPackets];
  for (int j = 0; j < k; ++j) data[j] = MediaSlot(j);
  for (int i = 0; i < m; ++i) {
    std::memset(FecSlot(i), 0, kRSSlotSize);
    parity[i] = FecSlot(i) + kRSHeadSize;
  }
  if (code_.Encode(data, parity, k, m, len) != 0) {
    ZOC_LOGE("AudioFECEncoder::EncodeOnePacket: FEC encode fail.");
    return -1;
  }
  // Sends group_m_ packets from m slots. With k 4 and 8 wanted, j 5 wraps to q 0 and repeats Id 4.
  for (int j = 1; j <= group_m_; ++j) {
    const int q = (j - 1) % k;
    AudioFecHeader check;
    check.type = kRSPacketType;
    check.Len = static_cast<uint16_t>(len);
    check.Id = static_cast<uint8_t>(q + k);
    check.N = static_cast<uint8_t>(k);
    check.M = static_cast<uint8_t>(m);
    if (CheckRSParameters(check) != 0) {
      ZOC_LOGE("AudioFECEncoder::EncodeOnePacket: CheckRSParameters error.\n");
      return -1;
    }
    uint8_t* pkt = FecSlot(q);
    // Repeats find their slot already filled in.
    if (j <= k) {
      pkt[0] = kRSPacketType;
      pkt[1] = 'R';
      pkt[2] = 'S';
      Be16(pkt + 3, static_cast<uint16_t>(len));
      pkt[5] = static_cast<uint8_t>(q + k);
      pkt[6] = static_cast<uint8_t>(k);
      pkt[7] = static_cast<uint8_t>(m);
      // Carries media packet q's number, not the first one's; Id minus N gives q back.
      Be16(pkt + 8, seqs_[q]);
      pkt[kRSHeadSize + len] = 'C';
      pkt[kRSHeadSize + len + 1] = 'D';
    }
    auto callback = callback_.lock();
    // With no receiver, no sequence number is used up.
    if (!callback) continue;
    AudioFrame frame;
    CopyAudioFrameInfo(in, frame);
    frame.SetBuffer(pkt, len + kRSPacketOverhead, false);
    frame.seq_number = fec_seq_++;
    callback->OnFECPacket(frame);
  }
  return 0;
}

}  // namespace zomirel::audio
