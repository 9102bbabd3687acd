// What the data-report record keeper needs of the TCP channel that carries
// its packets: the operations of the channel's process-wide front, behind an
// interface so that tests can stand in for the collector.
#pragma once

#include <cstdint>
#include <memory>

namespace zomirel {

class IDataReportChannel {
 public:
  virtual ~IDataReportChannel() = default;
  // Queues one framed packet; the channel owns it from now on. False, and
  // nothing taken, for no data or a length of 0.
  virtual bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable) = 0;
  // Copies exactly n received bytes into `buffer` and returns n, or copies
  // nothing and returns 0 when fewer are buffered.
  virtual uint32_t RecvData(uint8_t* buffer, uint32_t n) = 0;
  // Asks the channel to close its connection on its next run.
  virtual void RequestClose() = 0;
  virtual void SetSendInterval(uint32_t milliseconds) = 0;
  // Failed sends of one packet before it is dropped; 0 means no limit.
  virtual void SetMaxResendTimes(uint32_t count) = 0;
  virtual void SetFileCache(const char* path) = 0;
};

}  // namespace zomirel
