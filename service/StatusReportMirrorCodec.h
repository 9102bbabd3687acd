// The access server's side of the status report: it reads the client's
// StatusReport (0x2011, body field 16) and writes StatusReportRes (0x2012).
// The reader is strict: a field the message does not have, or one of the
// wrong wire type, fails it.
#pragma once

#include <string>
#include <string_view>

#include "qumo/src/Signaling/StatusReportMessages.h"

namespace zomirel::test {

// Every field read is set through its setter, so presence survives.
bool MirrorDecodeStatusReport(std::string_view bytes, StatusReport* report);
// The fields the reply has.
std::string MirrorEncodeStatusReportRes(const StatusReportRes& reply);

}  // namespace zomirel::test
