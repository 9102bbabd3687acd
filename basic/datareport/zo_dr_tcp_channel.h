// The process-wide front of the data-report TCP channel. Made on first use,
// it installs its channel into the data report's record keeper, which from
// then on sends every report through it.
#pragma once

#include <cstdint>
#include <memory>

#include "basic/datareport/DataReportTCPChannelImpl.h"

namespace zomirel {

class CZoDataReportNetThread {
 public:
  // Thread-safe; never destroyed, since reports come from threads that may
  // outlive main.
  static CZoDataReportNetThread& GetInstance();

  // Each forwards to the channel's operation of the same name.
  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable);
  uint32_t RecvData(uint8_t* buffer, uint32_t n);
  void RequestClose();
  void SetSendInterval(uint32_t milliseconds);
  void SetMaxResendTimes(uint32_t count);
  void SetFileCache(const char* path);

  const std::shared_ptr<DataReportTCPChannelImpl>& channel() const { return mImpl; }

 private:
  CZoDataReportNetThread();

  std::shared_ptr<DataReportTCPChannelImpl> mImpl;
};

}  // namespace zomirel
