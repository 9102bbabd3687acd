/*
 * Reads a file into a string in chunks of up to 4096 bytes until end of file.
 */
#include "platform/FileText.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zomirel::platform {

bool ReadWholeFile(const std::string& path, std::string* out, bool regular_only) {
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return false;
  if (regular_only) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      return false;
    }
  }
  // Cleared only after the checks: a refused file leaves the caller's string untouched, while a
  // failed read leaves partial text in it.
  out->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace zomirel::platform
