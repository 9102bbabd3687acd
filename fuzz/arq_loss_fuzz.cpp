// The loss tracking of a received video stream follows packet numbers that a
// peer chooses: any jump, wrap, repeat or resend report, at any round-trip
// time and any pace. The list stays bounded, every request is in ascending
// order and names only numbers still missing, and nothing is asked for after
// it arrived.
//
// Input: records of one operation byte and four bytes of big-endian value:
// 0 a packet arrives (the value is added to the newest number), 1 the server
// reports a number resent, 2 a frame from a number was played, 3 a new
// round-trip time, 4 time passes (value % 256 ms) and the request task runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/DownStream/QumoARQRecover.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LooperSync.h"

namespace {

using namespace zomirel;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Requests final : public QumoARQRecoverListener {
 public:
  void OnSendVideoARQRequest(const std::vector<uint32_t>& seqs) override {
    Check(!seqs.empty());
    for (size_t i = 1; i < seqs.size(); ++i) Check(seqs[i - 1] < seqs[i]);
    for (uint32_t seq : seqs) Check(arrived.count(seq) == 0);
  }
  // Numbers received since the last gap that could list them again.
  std::set<uint32_t> arrived;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 5 * 128) return 0;
  test::FakeClock clock;
  auto looper = std::make_shared<IOLooper>("QumoDownStreamThread", true);
  Check(looper->Start());
  auto requests = std::make_shared<Requests>();
  auto arq = std::make_shared<QumoARQRecover>(looper);
  arq->SetListener(requests);
  uint32_t newest = 0;
  // Whether the tracker has taken a packet past its first.
  bool ticking = false;
  for (size_t i = 0; i + 5 <= size; i += 5) {
    const uint8_t op = data[i] % 5;
    const uint32_t value = (uint32_t{data[i + 1]} << 24) | (uint32_t{data[i + 2]} << 16) |
                           (uint32_t{data[i + 3]} << 8) | data[i + 4];
    if (op == 3) {
      arq->SetRTT(value % 2000);
      continue;
    }
    if (op == 4) {
      clock.AdvanceMs(value % 256);
      Check(test::SyncLooper(*looper));
      continue;
    }
    Check(test::RunOnLooper(*looper, [&] {
      switch (op) {
        case 0: {
          const uint32_t seq = newest + value;
          arq->ReceiveUdtPkg(seq);
          // A newer number may list older ones as lost, never this one.
          Check(!arq->IsListedForTesting(seq));
          // The tracker's own rule for the newest number, mirrored.
          const uint32_t behind = newest - seq;
          const bool older = static_cast<int32_t>(behind) > 0 || (behind == 2147483648u && newest > seq);
          if ((newest == 0 && !ticking) || (behind != 0 && !older)) {
            ticking = ticking || newest != 0;
            requests->arrived.clear();
            newest = seq;
          }
          requests->arrived.insert(seq);
          break;
        }
        case 1:
          arq->RemoveLoss(newest - value % 4096);
          break;
        default:
          arq->ClearTo(newest - value % 4096);
          break;
      }
      Check(arq->LossCountForTesting() <= QumoARQRecover::kMaxLossCount + 1);
    }));
  }
  Check(test::RunOnLooper(*looper, [&] { arq.reset(); }));
  Check(looper->Stop());
  return 0;
}
