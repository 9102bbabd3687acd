/*
 * Encodes into a temporary buffer of the full capacity and hands over only the written part, and
 * only on success.
 */
#include "basic/module/report/ReportEncode.h"

#include <vector>

#include "basic/utils/zog_logger.h"

namespace zomirel::report {

bool EncodeWholeWith(const std::function<bool(PbBuffer*)>& encode, uint32_t capacity,
                     const char* what, ZoCopyOnWriteBuffer* out) {
  *out = ZoCopyOnWriteBuffer();
  std::vector<uint8_t> storage(capacity);
  PbBuffer buffer{storage.data(), capacity, 0};
  if (!encode(&buffer)) {
    // A null `what` is logged as "report".
    ZOC_LOGE("%s does not fit in %u bytes; not sent", what ? what : "report", capacity);
    return false;
  }
  out->SetData(storage.data(), buffer.position);
  return true;
}

}  // namespace zomirel::report
