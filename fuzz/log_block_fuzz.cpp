// Log files are read back block by block when the uploader cuts the hours a
// user asks for; a file may be torn by a crash or written by anyone. The
// header readers and the hour search must stay inside the bytes, and the
// range they find must lie inside the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "basic/utils/ZoCLogBlockCodec.h"
#include "basic/utils/zog_logger.h"

namespace {

using zomirel::ZoCLogBlockCodec;

std::string g_root;

void Check(bool condition) {
  if (!condition) std::abort();
}

void RemoveRoot() {
  std::error_code ignored;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  char folder[] = "/tmp/qumo-log-block-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  g_root = folder;
  std::atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 20) return 0;
  // The first two bytes pick the hours asked for; the rest is the file.
  const int begin_hour = data[0] % 25;
  const int end_hour = begin_hour + 1 + data[1] % 24;
  const uint8_t* file = data + 2;
  const size_t length = size - 2;

  const ZoCLogBlockCodec& codec = ZoCLogBlockCodec::Instance();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
  if (length) std::memcpy(exact.get(), file, length);
  const uint32_t block_length = codec.ReadBlockLength(exact.get(), length);
  bool compressed = false;
  uint32_t state_length = 0;
  if (codec.ReadBlockState(exact.get(), length, &compressed, &state_length)) {
    Check(state_length == block_length);
  }
  int first = -1;
  int last = -1;
  codec.__GetLogHour(exact.get(), length, &first, &last);

  const std::string path = g_root + "/log.xlog";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0);
  Check(length == 0 || write(fd, file, length) == static_cast<ssize_t>(length));
  close(fd);
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string error;
  if (codec.FindHourRange(path.c_str(), begin_hour, end_hour, &begin, &end, &error)) {
    Check(begin <= end && end <= length);
  }
  return 0;
}
