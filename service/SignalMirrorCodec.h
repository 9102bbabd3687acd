// The service's side of the signaling messages: it writes what the client
// reads (replies, pushes, their heads) and reads what the client writes
// (requests, push answers, their heads). Written apart from the client's
// codecs, over a growable buffer and a reader of its own, so that the two
// sides check each other. Bytes in and out are plain strings.
#pragma once

#include <string>
#include <string_view>

#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"

namespace zomirel::test {

// Field 1, then the sub-head of a reply (3), push (4) or custom message (6).
std::string MirrorEncodeHead(const ACCHead& head);
// Reads the sub-head of a request (2), push answer (5) or custom message
// (6) that matches the type. False on malformed bytes or a field whose wire
// type is not the one the service expects.
bool MirrorDecodeHead(std::string_view bytes, ACCHead* head);

// A reply for body.command; replies whose content the client does not read
// get an empty sub-message in their field.
std::string MirrorEncodeReply(const ACC_C2S_Rsp& body);
// A push for body.command.
std::string MirrorEncodePush(const ACC_S2C_Req& body);
// A client request into a cleared record whose command is set.
bool MirrorDecodeRequest(std::string_view bytes, ACC_C2S_Req* body);
// A client's push answer into a cleared record whose command is set.
bool MirrorDecodePushAnswer(std::string_view bytes, ACC_S2C_Rsp* body);

}  // namespace zomirel::test
