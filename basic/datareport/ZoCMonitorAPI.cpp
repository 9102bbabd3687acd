/*
 * Forwards static calls to mirel::monitor and holds no state of its own. Both OnlineLog forms
 * first pass the level through KnownLevel, so 2, 3 and 4 stay, while 7 or -1 becomes 1.
 */
#include "basic/datareport/ZoCMonitorAPI.h"

#include "basic/datareport/monitor_api.h"

namespace zomirel {
namespace {

uint32_t KnownLevel(int32_t level) {
  return (level == 2 || level == 3 || level == 4) ? static_cast<uint32_t>(level) : 1;
}

}  // namespace

void ZoCMonitorAPI::Init(const char* id, uint32_t sdkappid, const char* room_id) {
  mirel::monitor::Init(id, sdkappid, room_id);
}

void ZoCMonitorAPI::OnlineLog(int32_t level, const char* msg, const char* more_msg,
                              int32_t subcode) {
  mirel::monitor::OnlineLog(KnownLevel(level), msg, more_msg, static_cast<uint32_t>(subcode),
                            nullptr);
}

// This form takes more_msg before msg, while OnlineLogWithLimit wants msg first, so the two change
// places here.
void ZoCMonitorAPI::OnlineLog(int32_t level, int32_t subcode, const char* more_msg,
                              const char* msg, uint32_t cooling_time, uint32_t limit_count) {
  mirel::monitor::OnlineLogWithLimit(KnownLevel(level), subcode, msg, more_msg, cooling_time,
                                     limit_count);
}

void ZoCMonitorAPI::SetStatus(uint32_t key, int32_t value, const char* remote_user_id) {
  mirel::monitor::SetStatus(key, value, remote_user_id);
}

void ZoCMonitorAPI::UnInit() { mirel::monitor::UnInit(); }

}  // namespace zomirel
