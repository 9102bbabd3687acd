// The data-report collector's replies arrive over TCP into the receive ring,
// and each report reads one reply out of it. Any bytes a collector (or
// anyone on the path) sends must leave the settings inside their bounds and
// the reader inside its buffers. The ring itself is checked against a plain
// queue: it keeps the newest bytes, gives up the oldest half when full, and
// hands out exactly what it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "basic/datareport/IDataReportChannel.h"
#include "basic/datareport/RecvRingBuffer.h"
#include "basic/datareport/zo_dr_base.h"
#include "basic/utils/zog_logger.h"

namespace {

using zomirel::CZoDataReportBase;
using zomirel::IDataReportChannel;
using zomirel::RecvRingBuffer;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Serves the received bytes through a ring, as the TCP channel does, and
// records the settings a reply makes.
class RingChannel final : public IDataReportChannel {
 public:
  bool SendPacket(std::unique_ptr<uint8_t[]>, uint32_t length, bool) override { return length > 0; }
  uint32_t RecvData(uint8_t* buffer, uint32_t n) override {
    if (buffer == nullptr || n == 0) return 0;
    return ring.Read(buffer, n) ? n : 0;
  }
  void RequestClose() override { close_requested = true; }
  void SetSendInterval(uint32_t milliseconds) override { send_interval = milliseconds; }
  void SetMaxResendTimes(uint32_t count) override { resend_times = count; }
  void SetFileCache(const char*) override {}

  RecvRingBuffer ring;
  bool close_requested = false;
  uint32_t send_interval = 0;
  uint32_t resend_times = 0;
};

// The ring against a plain byte queue, with the writes and reads the input
// describes.
void CheckRing(const uint8_t* data, size_t size) {
  RecvRingBuffer ring;
  std::vector<uint8_t> model;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> out;
  size_t i = 0;
  for (int op = 0; op < 256 && i + 2 <= size; ++op) {
    const bool write = (data[i] & 1) != 0;
    // Lengths up to twice the ring, so that wrapping and overflow both occur.
    const size_t n = ((size_t{data[i]} >> 1) << 8 | data[i + 1]) % (2 * RecvRingBuffer::kSize);
    i += 2;
    if (write) {
      // Counting bytes from a varying start, so that misplaced ones show.
      static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> counting(2 * RecvRingBuffer::kSize + 256);
        for (size_t k = 0; k < counting.size(); ++k) counting[k] = static_cast<uint8_t>(k);
        return counting;
      }();
      bytes.assign(pattern.begin() + static_cast<ptrdiff_t>(i % 256),
                   pattern.begin() + static_cast<ptrdiff_t>(i % 256 + n));
      ring.Write(bytes.data(), bytes.size());
      for (size_t done = 0; done < n;) {
        if (model.size() == RecvRingBuffer::kCapacity) {
          model.erase(model.begin(), model.begin() + RecvRingBuffer::kDiscardOnFull);
        }
        const size_t chunk = std::min(n - done, RecvRingBuffer::kCapacity - model.size());
        model.insert(model.end(), bytes.begin() + static_cast<ptrdiff_t>(done),
                     bytes.begin() + static_cast<ptrdiff_t>(done + chunk));
        done += chunk;
      }
    } else {
      out.assign(n, 0);
      const bool read = ring.Read(out.data(), static_cast<uint32_t>(n));
      Check(read == (n <= model.size()));
      if (read) {
        Check(std::equal(out.begin(), out.end(), model.begin()));
        model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(n));
      }
    }
    Check(ring.BufferedBytes() == model.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  if ((data[0] & 1) != 0) {
    CheckRing(data + 1, size - 1);
    return 0;
  }
  auto channel = std::make_shared<RingChannel>();
  channel->ring.Write(data + 1, size - 1);
  CZoDataReportBase keeper(channel);
  // One reply per report, until the bytes run out.
  for (int reply = 0; reply < 64 && channel->ring.BufferedBytes() > 0; ++reply) {
    keeper.RecvResponse();
    Check(channel->send_interval <= CZoDataReportBase::kMaxSendIntervalMs);
    Check(channel->resend_times <= CZoDataReportBase::kMaxResendTimes);
    const uint32_t interval = keeper.GetStatusReportInterval();
    Check(interval >= 1000 && interval <= CZoDataReportBase::kMaxStatusReportIntervalMs);
  }
  return 0;
}
