// The engine's file-system path: name components plus an absolute flag.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zomirel {

class ZoCPath {
 public:
  // Path styles: POSIX separates with "/", Windows with "/" or "\".
  static constexpr int32_t kStyleWindows = 0;
  static constexpr int32_t kStylePosix = 1;

  ZoCPath();
  ZoCPath(const char* text);  // NOLINT: paths are written as text everywhere
  ZoCPath(const std::string& text);  // NOLINT
  ZoCPath(const ZoCPath& other);
  ZoCPath(ZoCPath&& other) noexcept;
  ZoCPath& operator=(const ZoCPath& other);
  ZoCPath& operator=(ZoCPath&& other) noexcept;
  ~ZoCPath();

  void Parse(const std::string& text, int32_t style);
  std::string ToString(int32_t separator_style = kStylePosix) const;

  size_t ComponentCount() const { return components_.size(); }
  bool IsEmpty() const { return components_.empty(); }
  bool IsAbsolute() const { return absolute_; }
  const std::vector<std::string>& Components() const { return components_; }

  std::string FileName() const;
  std::string Extension() const;
  ZoCPath ParentPath() const;
  ZoCPath Join(const ZoCPath& other) const;
  void Append(const ZoCPath& other);

  // Only the components take part: "/a" equals "a".
  bool operator==(const ZoCPath& other) const { return components_ == other.components_; }
  bool operator!=(const ZoCPath& other) const { return !(*this == other); }

  bool Exists() const;
  bool IsDirectory() const;
  bool IsRegularFile() const;
  int64_t FileSize() const;
  int64_t ModifyTime() const;
  int64_t AccessTime() const;
  int64_t ChangeTime() const;

  bool Remove() const;
  bool Truncate(int64_t length) const;
  // Creates the folder and missing parents with 0700; true when it is (now)
  // a directory.
  bool CreateDirectories() const;
  ZoCPath RealPath() const;
  static ZoCPath CurrentPath();
  // Every entry except "." and "..", in the order the file system gives them;
  // empty when the folder cannot be opened.
  std::vector<ZoCPath> ListDirectory() const;

 private:
  int32_t style_ = kStylePosix;
  bool absolute_ = false;
  std::vector<std::string> components_;
};

// The non-empty pieces of `text` between any of the `delimiters`.
std::vector<std::string> zof_split_any(const std::string& text, const std::string& delimiters);
// Position of the first character of `chars` at or after `start`, or npos.
size_t zof_find_first_of(const std::string& text, const std::string& chars, size_t start);
// Creates `path` and its parents with `mode`; true when `path` ends up a
// directory, whether made now or before.
bool zof_mkdir_p(const std::string& path, mode_t mode);

}  // namespace zomirel
