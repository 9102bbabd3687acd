// Cuts one encoded video frame into media datagrams: raw packets carrying the
// frame head and the frame's bytes, and parity packets protecting them.
// Frames above 128000 bytes go as several parts, each a packet set of its
// own. All datagrams of a part are built in one preallocated buffer, checked,
// and only then handed to the listener one by one. Runs on the up stream's
// thread only; the counters and the sequence may be read from others.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qumo/src/UDT/FecCodec.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "qumo/src/UpStream/QumoPkgSplitterListener.h"

namespace zomirel {

class QumoPkgSplitter {
 public:
  static constexpr uint32_t kBufferSize = 3110400;
  static constexpr uint32_t kMaxPartLength = 128000;
  static constexpr int kMaxRawPkgNum = 200;
  static constexpr int kMaxFecPkgNum = 128;
  static constexpr uint32_t kMaxDatagramSize = 1300;
  static constexpr uint32_t kMinRecordSize = 31;
  static constexpr uint32_t kMaxRecordSize = 1300;

  QumoPkgSplitter();
  ~QumoPkgSplitter();
  QumoPkgSplitter(const QumoPkgSplitter&) = delete;
  QumoPkgSplitter& operator=(const QumoPkgSplitter&) = delete;

  void SetListener(std::weak_ptr<QumoPkgSplitterListener> listener);
  void InitPackHelper(uint64_t tiny_id, uint32_t room_id, uint32_t location_id);
  // Per frame class (key frames, others): FEC percentage, minimum FEC count,
  // minimum raw payload in bytes.
  void SetFecParams(int fec_key, int fec_other, int min_fec_key, int min_fec_other,
                    int min_payload_key, int min_payload_other);

  void SetPacketSeq(uint64_t seq);
  uint64_t GetPacketSeq() const;
  // The datagram sequence's stretch (UdtPackHelper::SetSeqRange): a frame
  // part whose datagrams it cannot number is not sent.
  void SetPacketSeqRange(uint64_t next, uint64_t end);
  uint64_t GetPacketSeqLeft() const;
  void SetRawPkgNumber(uint64_t n) { raw_counter_.store(n); }
  uint64_t GetRawPkgNumber() const { return raw_counter_.load(); }
  void SetFecPkgNumber(uint64_t n) { fec_counter_.store(n); }
  uint64_t GetFecPkgNumber() const { return fec_counter_.load(); }

  void SplitVideoFrame(const ZoSVideoFrame& frame);

  // 0 for key frames, 1 for the first 8 frames of a GOP, 2 after them.
  static uint32_t FrameClass(const ZoSVideoFrame& frame);

 private:
  struct ClassParams {
    uint32_t max_datagram_size = kMaxDatagramSize;
    int fec_percent = 0;
    int min_fec_count = 1;
    int min_payload = 400;
  };

  void SplitPart(const ZoSVideoFrame& frame, uint32_t offset, uint32_t length, int part_index,
                 int part_count);
  // Checks every record of the part, then hands them over; nothing of a part
  // with a bad record is sent.
  void SendUdtPkg(uint32_t frame_class, uint32_t used);

  std::weak_ptr<QumoPkgSplitterListener> listener_;
  std::unique_ptr<UdtPackHelper> pack_helper_;
  FecCodec codec_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* raw_payloads_[kMaxRawPkgNum] = {};
  uint8_t* fec_payloads_[kMaxFecPkgNum] = {};
  // The parameters are set from the room core's thread.
  std::mutex params_mutex_;
  ClassParams key_params_;
  ClassParams other_params_;
  std::atomic<uint64_t> raw_counter_{0};
  std::atomic<uint64_t> fec_counter_{0};
  // Frames dropped for want of numbers are logged once per stretch.
  std::atomic<bool> short_logged_{false};
};

}  // namespace zomirel
