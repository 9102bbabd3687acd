// A user of a quality report, local or remote: its id text, the tiny id the
// service gave it and the role the key-point module keeps for it. Not the
// signaling protocol's message of the same name.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

class UserInfo {
 public:
  UserInfo() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = UserInfo();
    return 0;
  }

  ZOC_REPORT_FIELD(std::string, identifier)
  ZOC_REPORT_FIELD(uint64_t, tinyid)
  ZOC_REPORT_FIELD(uint32_t, role)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
  // Reads a message into this one without clearing it first.
  bool Decode(PbBuffer* in);
};

}  // namespace zomirel::report
