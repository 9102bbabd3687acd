// The online-log monitor for the API layer and the media modules.
#pragma once

#include <cstdint>

namespace zomirel {

class ZoCMonitorAPI {
 public:
  ZoCMonitorAPI() = delete;

  static void Init(const char* id, uint32_t sdkappid, const char* room_id);
  // Levels other than 2, 3 and 4 are reported as 1.
  static void OnlineLog(int32_t level, const char* msg, const char* more_msg, int32_t subcode);
  static void OnlineLog(int32_t level, int32_t subcode, const char* more_msg, const char* msg,
                        uint32_t cooling_time, uint32_t limit_count);
  static void SetStatus(uint32_t key, int32_t value, const char* remote_user_id);
  static void UnInit();
};

}  // namespace zomirel
