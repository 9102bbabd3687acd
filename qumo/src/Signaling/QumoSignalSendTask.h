// One tracked signaling request: the frame to (re-)send, where to, how often,
// and what to report when it runs out of tries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

class QumoSignalSendTask {
 public:
  struct RetryInfo {
    uint64_t first = 0;
    uint64_t second = 0;
    std::string context;
  };

  // Room for a builder to grow the frame in place without reallocating.
  static constexpr uint64_t kPacketSpareCapacity = 50;

  explicit QumoSignalSendTask(uint32_t command_id);

  // Keeps a copy of the frame with kPacketSpareCapacity bytes to spare.
  void SetPacket(uint32_t sequence, const ZoCopyOnWriteBuffer& packet, uint32_t retry_count,
                 uint32_t retry_interval_ms);
  void SetRetryInfo(uint64_t first, uint64_t second, const std::string& context);
  RetryInfo GetRetryInfo() const;
  void SetServer(const Wn_Server& server);
  void SetPortList(const std::vector<uint32_t>& ports) { port_list_ = ports; }

  // The destination for this send; the port then moves on to the entry after
  // it in the port list (wrapping), so each re-send tries the next port.
  Wn_Server NextServer();

  uint32_t sequence() const { return sequence_; }
  uint32_t command_id() const { return command_id_; }
  const ZoCopyOnWriteBuffer& packet() const { return packet_; }
  ZoCopyOnWriteBuffer& packet() { return packet_; }
  uint32_t retry_count() const { return retry_count_; }
  void set_retry_count(uint32_t count) { retry_count_ = count; }
  uint32_t retry_interval_ms() const { return retry_interval_ms_; }
  uint32_t port() const { return port_; }
  const std::vector<uint32_t>& port_list() const { return port_list_; }

 private:
  uint32_t sequence_ = 0;
  uint32_t command_id_ = 0;
  ZoCopyOnWriteBuffer packet_;
  uint32_t retry_count_ = 0;
  uint32_t retry_interval_ms_ = 0;
  uint32_t ip_ = 0;
  uint32_t port_ = 0;
  uint32_t type_ = 0;
  std::string ipv6_;
  uint8_t family_ = Wn_Server::kFamilyIPv4;
  uint64_t retry_first_ = 0;
  uint64_t retry_second_ = 0;
  std::string context_;
  std::vector<uint32_t> port_list_;
};

// False (with an error line) for a missing task.
bool compare(const std::shared_ptr<QumoSignalSendTask>& task, uint32_t sequence);
bool compareCmd(const std::shared_ptr<QumoSignalSendTask>& task, uint32_t command_id);

}  // namespace zomirel
