// One data-report event being filled: its token and command id kept
// together so that callers need not carry them.
#pragma once

#include <cstdint>

#include "basic/datareport/zo_dr_api.h"

namespace zomirel {

class ReportEventHandle {
 public:
  // Makes its own token.
  ReportEventHandle(uint32_t command_id, int32_t module_id, const ZoSExtInfo& info);
  // Uses at most the first 1023 characters of `token`.
  ReportEventHandle(const char* token, uint32_t command_id, int32_t module_id,
                    const ZoSExtInfo& info);

  void SetEventValue(const char* key, const char* value);
  void SetEventIntValue(const char* key, int64_t value);
  // Not reliable.
  void ReportEvent();
  void SetCommonValue(const char* key, const char* value);

  const char* token() const { return token_; }
  uint32_t command_id() const { return command_id_; }

 private:
  char token_[1024] = {};
  uint32_t command_id_ = 0;
};

}  // namespace zomirel
