// Stands in for the data-report TCP channel: keeps every packet the record
// keeper sends, read back into head fields and body entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basic/datareport/IDataReportChannel.h"

namespace zomirel::test {

struct DataReportPacket {
  // Head field numbers of the collector protocol.
  static constexpr uint32_t kStreamNameField = 6;
  static constexpr uint32_t kModuleIdField = 7;
  static constexpr uint32_t kCommandIdField = 9;
  static constexpr uint32_t kReportTimeField = 10;
  static constexpr uint32_t kTokenField = 11;

  bool reliable = false;
  // False when the frame or its protobuf content did not read back.
  bool valid = false;
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
  std::map<uint32_t, uint64_t> head_numbers;
  std::map<uint32_t, std::string> head_texts;
  // Body entries (key, value) in the order they were sent.
  std::vector<std::pair<std::string, std::string>> entries;

  std::optional<std::string> Value(const std::string& key) const;
  uint64_t HeadNumber(uint32_t field) const;
  std::string HeadText(uint32_t field) const;
};

// Splits a framed packet and reads its head and body.
DataReportPacket ParseDataReportPacket(const std::vector<uint8_t>& bytes, bool reliable);

// Sent packets are kept from any thread; no reply is ever there to read.
class FakeDataReportChannel final : public IDataReportChannel {
 public:
  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool reliable) override;
  uint32_t RecvData(uint8_t* /*buffer*/, uint32_t /*n*/) override { return 0; }
  void RequestClose() override {}
  void SetSendInterval(uint32_t /*milliseconds*/) override {}
  void SetMaxResendTimes(uint32_t /*count*/) override {}
  void SetFileCache(const char* /*path*/) override {}

  std::vector<DataReportPacket> Packets() const;
  // True once at least `n` packets were sent; false when `limit` passed.
  bool WaitForPackets(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable sent_;
  std::vector<DataReportPacket> packets_;
};

// Installs a fresh fake channel into the process-wide record keeper for its
// lifetime; no channel is installed afterwards.
class ScopedDataReportChannel {
 public:
  ScopedDataReportChannel();
  ~ScopedDataReportChannel();
  ScopedDataReportChannel(const ScopedDataReportChannel&) = delete;
  ScopedDataReportChannel& operator=(const ScopedDataReportChannel&) = delete;

  FakeDataReportChannel& channel() { return *channel_; }
  std::vector<DataReportPacket> Packets() const { return channel_->Packets(); }

 private:
  std::shared_ptr<FakeDataReportChannel> channel_;
};

}  // namespace zomirel::test
