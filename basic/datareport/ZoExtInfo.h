// An event's extra information as object-style callers give it.
#pragma once

#include <cstdint>
#include <string>

#include "basic/datareport/zo_dr_api.h"

namespace zomirel {

class ZoExtInfo {
 public:
  std::string url;
  bool report_common = true;
  std::string command_id_comm;
  bool report_status = false;
  int32_t report_datatime = 0;

  // The plain record the data-report functions take: texts cut to fit their
  // zero-terminated fields.
  ZoSExtInfo ToRecord() const;
};

}  // namespace zomirel
