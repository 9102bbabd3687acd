/*
 * Holds the state of one tracked request: a private copy of its frame, its retry settings and a
 * destination whose port rotates. SetServer and SetPortList load the destination, and NextServer
 * then hands it out once per send. The two compare functions let a queue look tasks up by sequence
 * or by command.
 */
#include "qumo/src/Signaling/QumoSignalSendTask.h"

#include <algorithm>

#include "basic/utils/zog_logger.h"

namespace zomirel {

QumoSignalSendTask::QumoSignalSendTask(uint32_t command_id) : command_id_(command_id) {}

void QumoSignalSendTask::SetPacket(uint32_t sequence, const ZoCopyOnWriteBuffer& packet,
                                   uint32_t retry_count, uint32_t retry_interval_ms) {
  sequence_ = sequence;
  // The clone is complete before packet_ is assigned, so a caller may pass the task's own packet()
  // just to store new retry values.
  packet_ = packet.CloneWithCapacity(packet.size() + kPacketSpareCapacity);
  retry_count_ = retry_count;
  retry_interval_ms_ = retry_interval_ms;
}

void QumoSignalSendTask::SetRetryInfo(uint64_t first, uint64_t second, const std::string& context) {
  retry_first_ = first;
  retry_second_ = second;
  context_ = context;
}

QumoSignalSendTask::RetryInfo QumoSignalSendTask::GetRetryInfo() const {
  return RetryInfo{retry_first_, retry_second_, context_};
}

void QumoSignalSendTask::SetServer(const Wn_Server& server) {
  ip_ = server.ip;
  port_ = server.port;
  type_ = server.type;
  ipv6_ = server.ipv6;
  family_ = server.family;
}

Wn_Server QumoSignalSendTask::NextServer() {
  Wn_Server server;
  server.ip = ip_;
  server.port = port_;
  server.type = type_;
  server.ipv6 = ipv6_;
  server.reserved = 0;
  server.family = family_;
  // A port missing from the list, or an empty list, leaves port_ as it is. With 8000, 8080, 16285
  // and port_ at 16285, the index is 2 and (2 + 1) % 3 = 0, so the next call gives 8000.
  const auto found = std::find(port_list_.begin(), port_list_.end(), port_);
  if (found != port_list_.end()) {
    const size_t next = (static_cast<size_t>(found - port_list_.begin()) + 1) % port_list_.size();
    port_ = port_list_[next];
  }
  return server;
}

bool compare(const std::shared_ptr<QumoSignalSendTask>& task, uint32_t sequence) {
  if (!task) {
    ZOC_LOGE("Signal: SendTask task == NULL, ERROR");
    return false;
  }
  return task->sequence() == sequence;
}

bool compareCmd(const std::shared_ptr<QumoSignalSendTask>& task, uint32_t command_id) {
  if (!task) {
    ZOC_LOGE("Signal: SendTask task == NULL, ERROR");
    return false;
  }
  return task->command_id() == command_id;
}

}  // namespace zomirel
