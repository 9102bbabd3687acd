// One cut log file waiting for the log uploader.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct LogFileRecord {
  int32_t sdk_app_id = 0;
  std::string user_id;
  std::string room_id;
  std::string role;
  std::string device_name;
  std::string full_path;
  // True when the file was sliced off the log (it stays after the upload),
  // false when it is a copy (removed once uploaded).
  bool is_cut_log = false;
};

}  // namespace zomirel
