// The packet joiner takes media packets of a remote stream, as a sender or an
// attacker shapes them: a sequence of packets (each a two-byte length, a flag
// byte for the head form, then its bytes after the control head) goes into one
// joiner. Nothing may read outside the packets, and every frame it hands out
// must be whole and below the frame size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "qumo/src/DownStream/QumoPkgJoiner.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class Sink : public zomirel::QumoPkgJoinerListener {
 public:
  void OnNetworkReceiveVideoFrame(const zomirel::ZoSVideoFrame& frame) override {
    Check(frame.data.size() >= 1 && frame.data.size() < 3110400);
    // Touch every byte so a short buffer shows.
    uint32_t sum = 0;
    for (uint64_t i = 0; i < frame.data.size(); ++i) sum += frame.data.cdata()[i];
    (void)sum;
  }
  void OnFecRecoveredPkgs(const std::vector<uint64_t>& seqs) override { Check(!seqs.empty()); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sink = std::make_shared<Sink>();
  zomirel::QumoPkgJoiner joiner;
  joiner.SetListener(sink);
  size_t at = 0;
  uint32_t number = 1;
  while (at + 3 <= size) {
    const size_t length = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % 2048;
    const bool form3 = (data[at + 2] & 1) != 0;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    // Exactly sized copies, so any overread is caught.
    std::vector<uint8_t> control(data + at, data + at + (n < 6 ? n : 6));
    control.resize(6);
    const size_t body_n = n > 6 ? n - 6 : 0;
    std::unique_ptr<uint8_t[]> body(new uint8_t[body_n == 0 ? 1 : body_n]);
    for (size_t i = 0; i < body_n; ++i) body[i] = data[at + 6 + i];
    joiner.ReceiveUdtPkg(1, form3, number++, control.data(), body_n == 0 ? nullptr : body.get(),
                         static_cast<uint32_t>(body_n));
    at += n;
  }
  joiner.ClearTimeoutGroups();
  joiner.GetFrameRate();
  return 0;
}
