// Which engine this is, and the online-log monitor: the one call through
// which the engine writes a noteworthy line both into the local log and, as
// an online-log event, to the service.
#pragma once

#include <cstdint>

// "8.5.10021"; a static text, safe from any thread at any time.
const char* zomirel_sdk_version();
// 13.
int32_t zomirel_sdk_id();

// Online-log levels: 2 information, 3 error, 4 warning. Every function may be
// called from any thread.
namespace mirel::monitor {

// Names the local user, the application and the room (null room: empty), then
// sends the lines held back until now. A null id changes nothing.
void Init(const char* id, uint32_t sdkappid, const char* room_id);
// Forgets the identity and the rate state and ends the status records; lines
// held back stay.
void UnInit();
// Switches reporting to the service; local lines go on either way.
void EnableOnlineLog(bool enable);

// Writes the line locally and reports it; one message text is reported at
// most 20 times, its count falling by 2 every 600000 ms. A null `msg` does
// nothing.
void OnlineLog(uint32_t level, const char* msg, const char* more_msg = nullptr,
               uint32_t subcode = 0, const char* prefix = nullptr);
// As OnlineLog, limited per subcode: at most one line per `cooling_time` ms
// and `limit_count` lines (0: no limit) before the cooling time becomes
// 600000 ms. Built-in limits of known subcodes replace the caller's.
void OnlineLogWithLimit(uint32_t level, int32_t subcode, const char* msg, const char* more_msg,
                        uint32_t cooling_time, uint32_t limit_count);
// Reports one line, or holds it back (at most 30) until Init; `time` is UTC
// ms, 0 meaning now.
void OnlineLogInterval(uint32_t level, const char* msg, const char* more_msg, uint32_t subcode,
                       uint64_t time);
// The local copy: "[prefix ]msg[ more_msg]".
void PrintLocalLog(uint32_t level, const char* msg, const char* more_msg, const char* prefix);
// Sends the lines held back, oldest first; nothing before Init.
void FlushPendingLogs();

// Integer status of the local user (null remote id) or of a remote user.
void SetStatus(uint32_t key, int32_t value, const char* remote_user_id);
int32_t GetStatus(uint32_t key, const char* remote_user_id);

// Puts the monitor back as the process started it: no identity, no rate
// state, no lines held back, reporting on.
void ResetForTesting();

}  // namespace mirel::monitor
