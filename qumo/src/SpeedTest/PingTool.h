// The ping tool as the room core drives it: created by the core, started and
// stopped with the room, given the ping policy of the access-server list, and
// asked for a series of pings on a signaling time-out or a server push. Each
// call only posts its work; the tool reports its results to the service
// itself.
#pragma once

#include "qumo/src/Signaling/InfoServerMessages.h"

namespace zomirel {

class PingTool {
 public:
  virtual ~PingTool() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void SetPingPolicy(const PingPolicy& policy) = 0;
  // A series of pings unless one is running.
  virtual void SignalTimeOut() = 0;
  virtual void ReceiveServerPush() = 0;
  virtual void ReportPingResult() = 0;
};

}  // namespace zomirel
