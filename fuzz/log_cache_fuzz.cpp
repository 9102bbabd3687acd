// The log cache is a memory-mapped file a crashed run leaves behind, and the
// next run takes over the block it finds in it. Whatever the file holds, the
// take-over must keep the block inside the window, a flush must hand on no
// more than the window held, and the buffer must go on taking lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBlockCodec.h"
#include "basic/utils/ZoCLogBuffer.h"
#include "basic/utils/zog_logger.h"

namespace {

using zomirel::ZoCGrowBuffer;
using zomirel::ZoCLogBlockCodec;
using zomirel::ZoCLogBuffer;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > zomirel::BUFFER_BLOCK_LENTH) return 0;
  // The first byte says whether this run compresses; the rest is the start
  // of the cache, which is as large as the appender always makes it.
  const bool compress = (data[0] & 1) != 0;
  std::vector<uint8_t> window(zomirel::BUFFER_BLOCK_LENTH, 0);
  std::memcpy(window.data(), data + 1, size - 1);
  const uint64_t room = window.size();
  {
    ZoCLogBuffer buffer(window.data(), room, compress);
    Check(buffer.Data().Length() <= room);
    ZoCGrowBuffer taken_over;
    buffer.Flush(taken_over);
    Check(taken_over.Length() <= room + ZoCLogBlockCodec::kHeaderLen + ZoCLogBlockCodec::kTailerLen);
    Check(buffer.Data().Length() == 0);

    // A fresh block after the take-over holds the new line and ends well.
    const char line[] = "after the take-over\n";
    if (buffer.Write(line, sizeof(line) - 1)) {
      ZoCGrowBuffer out;
      buffer.Flush(out);
      Check(out.Length() > 0);
      const uint8_t* bytes = static_cast<const uint8_t*>(out.Ptr());
      Check(bytes[out.Length() - 1] == ZoCLogBlockCodec::kMagicEnd);
      if (buffer.IsCompress()) {
        bool compressed = false;
        uint32_t length = 0;
        Check(ZoCLogBlockCodec::Instance().ReadBlockState(bytes, out.Length(), &compressed, &length));
        Check(compressed && length + ZoCLogBlockCodec::kHeaderLen + ZoCLogBlockCodec::kTailerLen ==
                                out.Length());
      } else {
        Check(out.Length() == sizeof(line) - 1 + ZoCLogBlockCodec::kTailerLen);
        Check(std::memcmp(bytes, line, sizeof(line) - 1) == 0);
      }
    }
  }
  return 0;
}
