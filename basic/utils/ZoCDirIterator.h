// Walks the entries of one folder, one at a time.
#pragma once

#include <dirent.h>

#include "basic/utils/ZoCPath.h"

namespace zomirel {

class ZoCDirIterator {
 public:
  // Opens `directory` unless an open `handle` is given (the iterator then
  // owns it) and moves to the first entry.
  explicit ZoCDirIterator(const ZoCPath& directory, DIR* handle = nullptr);
  ~ZoCDirIterator();
  ZoCDirIterator(const ZoCDirIterator&) = delete;
  ZoCDirIterator& operator=(const ZoCDirIterator&) = delete;

  // An entry is current; false once the folder is exhausted or could not be
  // opened.
  bool Valid() const { return handle_ != nullptr; }
  // The current entry's path (the folder itself before the first entry).
  const ZoCPath& Path() const { return path_; }
  // Moves to the next entry; does nothing once the walk has ended.
  void Next();

 private:
  void MoveToEntry();

  DIR* handle_ = nullptr;
  ZoCPath path_;
};

}  // namespace zomirel
