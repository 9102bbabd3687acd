#include "basic/utils/ZoCDirIterator.h"

#include <errno.h>
#include <string.h>

#include "basic/utils/zog_logger.h"

namespace zomirel {

ZoCDirIterator::ZoCDirIterator(const ZoCPath& directory, DIR* handle)
    : handle_(handle), path_(directory) {
  MoveToEntry();
}

ZoCDirIterator::~ZoCDirIterator() {
  // A walk left unfinished would otherwise leak its descriptor.
  if (handle_ != nullptr) {
    closedir(handle_);
  }
}

void ZoCDirIterator::Next() {
  // Without a handle the current path is the folder itself; stepping up from
  // it would walk the folder's parent instead.
  if (handle_ == nullptr) {
    return;
  }
  path_ = path_.ParentPath();
  MoveToEntry();
}

void ZoCDirIterator::MoveToEntry() {
  if (handle_ == nullptr) {
    handle_ = opendir(path_.ToString().c_str());
    if (handle_ == nullptr) {
      const int error = errno;
      ZOC_LOGW("opendir %s failed: %s", path_.ToString().c_str(), strerror(error));
      return;
    }
  }
  // "." and ".." go by name: not every file system fills in the entry type.
  while (struct dirent* entry = readdir(handle_)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    path_ = path_.Join(ZoCPath(entry->d_name));
    return;
  }
  closedir(handle_);
  handle_ = nullptr;
}

}  // namespace zomirel
