// The information servers' side of their messages: they read the client's
// requests (0x3001, 0x3003) and write the replies (0x3002, 0x3004). The
// readers are strict: a field of the wrong wire type, or one the client
// has no business sending, fails the message, so that a test notices.
#pragma once

#include <string>
#include <string_view>

#include "qumo/src/Signaling/InfoServerMessages.h"

namespace zomirel::test {

// A request head: fields 1 to 7.
bool MirrorDecodeInfoHead(std::string_view bytes, InfoServerHead* head);
// A reply head: sequence, command, token if any, tiny id, result (as a
// protobuf int32), message, and retry-after when not 0.
std::string MirrorEncodeInfoHead(const InfoServerHead& head);

bool MirrorDecodeAccIpReq(std::string_view bytes, AccIpReq* request);
// Key and token texts are left out when empty, as a reply that issues none.
std::string MirrorEncodeAccIpRsp(const AccIpRsp& reply);

bool MirrorDecodeQueryConfigReq(std::string_view bytes, QueryConfigReq* request);
// Every field of the four sub-messages.
std::string MirrorEncodeQueryConfigRsp(const QueryConfigRsp& reply);

}  // namespace zomirel::test
