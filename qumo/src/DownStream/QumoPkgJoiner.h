// Rebuilds the frames of one remote video stream from its media packets: one
// UdtPkgGroup per frame part, parity recovery inside the group, the parts of
// a split frame joined in part order, and each frame handed to the listener
// once. A part that was delivered is remembered for 5000 ms so that late or
// resent packets of it are dropped. Runs on the down stream's thread only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <tuple>

#include "qumo/src/DownStream/QumoPkgJoinerListener.h"
#include "qumo/src/DownStream/UdtPkgGroup.h"

namespace zomirel {

class QumoPkgJoiner {
 public:
  static constexpr uint64_t kGroupTimeoutMs = 5000;
  static constexpr uint32_t kDefaultFrameRate = 15;

  QumoPkgJoiner();
  ~QumoPkgJoiner();
  QumoPkgJoiner(const QumoPkgJoiner&) = delete;
  QumoPkgJoiner& operator=(const QumoPkgJoiner&) = delete;

  void SetListener(std::weak_ptr<QumoPkgJoinerListener> listener);
  void SetTinyId(uint64_t tiny_id) { tiny_id_ = tiny_id; }
  uint64_t GetTinyId() const { return tiny_id_; }

  // One video packet: `contrl_head` points at the 6-byte control head, `body`
  // at the `length` bytes after it. `form3` picks the time stamp's byte
  // order. Refused packets are logged and change no group.
  void ReceiveUdtPkg(uint64_t arrival_ms, bool form3, uint32_t packet_number,
                     const uint8_t* contrl_head, const uint8_t* body, uint32_t length);
  // Drops groups and delivery records older than 5000 ms.
  void ClearTimeoutGroups();
  // FEC count × 100 / raw count of the last packet with raw packets.
  uint32_t GetFecRatio() const { return fec_ratio_; }
  // Frames delivered per second since the previous call; 15 on the first call
  // and when no time has passed.
  uint32_t GetFrameRate();

  // Whether packets of the key frame that starts GOP `gop_index` came and
  // the frame is not yet whole.
  bool KeyFrameUnderWay(uint32_t gop_index) const;

  size_t OpenGroupCountForTesting() const { return groups_.size(); }

 private:
  // (timestamp, GOP index, frame index, part index, part count)
  using PartKey = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t>;

  void Deliver(UdtPkgGroup& group, ZoSVideoFrame frame);
  void RemoveFrame(uint32_t part_count, uint32_t frame_index, uint32_t gop_index,
                   uint64_t timestamp);

  std::weak_ptr<QumoPkgJoinerListener> listener_;
  // Declared before the groups, which use it.
  FecCodec codec_;
  std::list<std::unique_ptr<UdtPkgGroup>> groups_;
  std::map<PartKey, uint64_t> delivered_;
  uint64_t tiny_id_ = 0;
  uint32_t fec_ratio_ = 0;
  uint32_t frames_since_query_ = 0;
  uint64_t last_query_ms_ = 0;
};

}  // namespace zomirel
