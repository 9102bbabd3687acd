// What one upload of one application's log files learns along its steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/ZoCPath.h"

namespace zomirel {

struct LogUploadContext {
  int32_t sdk_app_id = 0;
  // The records' user ids, each once, joined with " | ".
  std::string user_ids;
  std::string desc;
  // From the signature reply. logkey and sign are credentials of this upload:
  // they go to the service and nowhere else (never into the log).
  std::string logkey;
  std::string sign;
  std::string bucket;
  std::string path;
  // Where the service stored the zip.
  std::string file_url;
  ZoCPath zip_path;
  // The zipped files' names joined with ",".
  std::string file_list;
  std::vector<ZoCPath> files;
};

}  // namespace zomirel
