// The information-server half of the protocol process: the access-server
// list request (0x3001) with its key agreement or token, the configuration
// query (0x3003), the token step, and the replies 0x3002 / 0x3004 with the
// overload back-off. It works on the protocol process's state through the
// process's accessors and reports through the process's listener, on the
// signaling client's work thread like the rest of the process.
//
// Secrets never reach the log: tokens, signatures and keys are written as
// their length and a short digest prefix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/Signaling/EnterRoomParam.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

class QumoProtocolProcess;
class ZoCKeyPointReportModule;

class QumoInfoServerProtocol {
 public:
  // requestACCIPandSign's results.
  static constexpr int kHandedOn = 0;
  static constexpr int kRefusedOverload = 3;
  // A request that does not fit its scratch area is refused, never sent cut
  // (the same value the room-command builders return).
  static constexpr int kRefusedTooLarge = -1;

  // Codes reported to the listener.
  static constexpr int32_t kErrOverloadAnchor = -100533;
  static constexpr int32_t kErrOverloadAudience = -100534;
  // Either of these blocks both roles.
  static constexpr int32_t kErrOverloadBothRoles = -100019;
  static constexpr int32_t kErrOverloadBothRolesToo = -100020;
  static constexpr const char* kOverloadText = "server overload";
  static constexpr int32_t kErrRequestTooLarge = -3391;
  static constexpr const char* kRequestTooLargeText = "Request Too Large";
  // A successful list reply to a key agreement that issued no key or token:
  // the entry cannot go on, so it fails instead of waiting.
  static constexpr int32_t kErrTokenMissing = -3392;
  static constexpr const char* kTokenMissingText = "Token Missing";

  // A deadline is honoured only when it lies at most this far ahead.
  static constexpr uint64_t kOverloadWindowMs = 120000;
  // Re-send interval of 0x3001 unless a valid one was persisted.
  static constexpr uint32_t kDefaultInfoIntervalMs = 500;
  static constexpr uint32_t kMinInfoIntervalMs = 100;
  static constexpr uint32_t kMaxInfoIntervalMs = 10000;
  static constexpr uint32_t kQueryConfigRetryCount = 3;
  static constexpr uint32_t kQueryConfigIntervalMs = 500;
  // Context text of a 0x3001 task that carries the client's public key, so
  // that its reply is known to be the one that must issue key and token.
  static constexpr const char* kKeyAgreementContext = "keyAgreement";

  // 0 when the task was handed to the listener, 3 when the back-off refused
  // the request (reported as "server overload"), kRefusedTooLarge when it
  // did not fit (reported too). An empty `public_key` means the process's
  // token is used instead of a key agreement.
  static int requestACCIPandSign(QumoProtocolProcess& process, const EnterRoomParam& param,
                                 const Wn_Server& server, const ZoCopyOnWriteBuffer& public_key,
                                 const std::vector<uint32_t>& ports, uint32_t retry_count);
  // 0, or kRefusedTooLarge (reported).
  static int requestQueryConfig(QumoProtocolProcess& process, const Wn_Server& server,
                                uint32_t role, uint32_t scene, uint32_t solution);
  // Takes the record's tiny id and token and reports the record at once.
  static int requestToken(QumoProtocolProcess& process, const TokenRecord& record);

  // One frame from an information server. Always 0.
  static int incommingFromSignal(QumoProtocolProcess& process, const ZoCopyOnWriteBuffer& frame,
                                 const Wn_Server& from);
  // 0 when handled or late; -1 for an error reply, a malformed body or a
  // frame without its closing byte.
  static int handleResponseACCIPandSign(QumoProtocolProcess& process,
                                        const ZoCopyOnWriteBuffer& frame, const Wn_Server& from);
  static int handleResponseQueryConfig(QumoProtocolProcess& process,
                                       const ZoCopyOnWriteBuffer& frame, const Wn_Server& from);

  // ---- process-wide back-off, UTC ms, 0 for none ----
  static uint64_t OverloadDeadline(uint32_t role);
  static void SetOverloadDeadline(uint32_t role, uint64_t deadline_utc_ms);
  static void ClearOverloadDeadlines();

  // The key-point collector told of key agreements and of the list reply's
  // value; the process-wide one unless a test gives another. Not owned.
  static void SetKeyPointModule(ZoCKeyPointReportModule* module);

  // "len:N md5:xxxxxxxx" (or "len:0") for a secret written to a log line.
  static std::string SecretText(const std::string& secret);
};

}  // namespace zomirel
