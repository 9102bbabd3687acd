// What the packet joiner reports to its down stream.
#pragma once

#include <cstdint>
#include <vector>

#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class QumoPkgJoinerListener {
 public:
  virtual ~QumoPkgJoinerListener() = default;
  // A whole frame, its parts joined.
  virtual void OnNetworkReceiveVideoFrame(const ZoSVideoFrame& frame) = 0;
  // Packet numbers that parity rebuilt, so that nobody asks for them again.
  virtual void OnFecRecoveredPkgs(const std::vector<uint64_t>& seqs) = 0;
};

}  // namespace zomirel
