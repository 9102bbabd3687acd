/*
 * Turns path text into a list of name components plus a root flag, prints it back with either
 * separator, and runs file-system calls on the printed text. Parse fills the fields that the other
 * methods read; ToString rebuilds the text, and its default "/" form is what reaches stat, remove,
 * truncate, opendir and realpath. File-system results are not cached, so two queries in a row can
 * disagree if the file changes between them. Failures come back as false, 0, or an empty path or
 * list.
 */
#include "basic/utils/ZoCPath.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

constexpr mode_t kCreateDirectoryMode = 0700;
constexpr size_t kCurrentPathMax = 1024;

// stat follows symbolic links, so the queries built on this describe a link's target, and a
// dangling link counts as missing. `out` is only meaningful when this returns true.
bool StatOf(const ZoCPath& path, struct stat* out) {
  return stat(path.ToString().c_str(), out) == 0;
}

}  // namespace

ZoCPath::ZoCPath() = default;
ZoCPath::ZoCPath(const char* text) { Parse(text != nullptr ? text : "", kStylePosix); }
ZoCPath::ZoCPath(const std::string& text) { Parse(text, kStylePosix); }
ZoCPath::ZoCPath(const ZoCPath& other) = default;
ZoCPath::ZoCPath(ZoCPath&& other) noexcept = default;
ZoCPath& ZoCPath::operator=(const ZoCPath& other) = default;
ZoCPath& ZoCPath::operator=(ZoCPath&& other) noexcept = default;
ZoCPath::~ZoCPath() = default;

// Splitting drops empty pieces, so the root has to be read from the raw text: "//a///b/" in POSIX
// style gives {"a", "b"} with absolute_ set. In Windows style the drive stays as an ordinary first
// component: "C:\dir/file" gives {"C:", "dir", "file"}.
void ZoCPath::Parse(const std::string& text, int32_t style) {
  style_ = style;
  if (style == kStylePosix) {
    components_ = zof_split_any(text, "/");
    absolute_ = !text.empty() && text[0] == '/';
    return;
  }
  components_ = zof_split_any(text, "/\\");
  // Both Windows roots take two characters, so shorter text is relative and text[1] below stays in
  // range.
  if (text.size() < 2) {
    absolute_ = false;
  } else {
    // isalpha is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7F.
    const bool drive = std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
    const bool share = text[0] == '\\' && text[1] == '\\';
    absolute_ = drive || share;
  }
}

// Parse strips a share's leading "\\", so it is put back here whatever separator was asked for; a
// drive needs no prefix because "C:" is already a component. Thus the share {"server", "share"}
// prints as "\\server/share" with the POSIX separator.
std::string ZoCPath::ToString(int32_t separator_style) const {
  std::string out;
  if (absolute_) {
    if (style_ == kStylePosix) {
      out = "/";
    } else if (components_.empty() || components_[0].find(':') == std::string::npos) {
      out = "\\\\";
    }
  }
  const char separator = separator_style == kStylePosix ? '/' : '\\';
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += components_[i];
  }
  return out;
}

std::string ZoCPath::FileName() const { return components_.empty() ? std::string() : components_.back(); }

// Takes what follows the last dot: "archive.tar.gz" gives "gz", ".profile" gives "profile", and
// both "noext" and "trailing." give an empty string.
std::string ZoCPath::Extension() const {
  const std::string name = FileName();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

ZoCPath ZoCPath::ParentPath() const {
  ZoCPath parent;
  // A relative path without components has no name left to drop, so it steps up with ".."; the
  // parent of "a" is that empty path.
  if (!absolute_ && components_.empty()) {
    parent.components_.push_back("..");
    return parent;
  }
  // The parent keeps the root: the parent of "/a" is "/", not the relative
  // empty path, which would send a walk of "/" into the working directory.
  parent.absolute_ = absolute_;
  parent.components_ = components_;
  if (!parent.components_.empty()) {
    parent.components_.pop_back();
  }
  return parent;
}

ZoCPath ZoCPath::Join(const ZoCPath& other) const {
  ZoCPath joined(*this);
  joined.Append(other);
  return joined;
}

// Copies names only; absolute_ and style_ stay those of this path.
void ZoCPath::Append(const ZoCPath& other) {
  components_.insert(components_.end(), other.components_.begin(), other.components_.end());
}

bool ZoCPath::Exists() const {
  struct stat status;
  return StatOf(*this, &status);
}

bool ZoCPath::IsDirectory() const {
  struct stat status;
  return StatOf(*this, &status) && S_ISDIR(status.st_mode);
}

bool ZoCPath::IsRegularFile() const {
  struct stat status;
  return StatOf(*this, &status) && S_ISREG(status.st_mode);
}

// 0 means either an empty file or a failed stat; a caller that must tell them apart has to ask
// Exists as well.
int64_t ZoCPath::FileSize() const {
  struct stat status;
  return StatOf(*this, &status) ? static_cast<int64_t>(status.st_size) : 0;
}

int64_t ZoCPath::ModifyTime() const {
  struct stat status;
  return StatOf(*this, &status) ? static_cast<int64_t>(status.st_mtime) : 0;
}

int64_t ZoCPath::AccessTime() const {
  struct stat status;
  return StatOf(*this, &status) ? static_cast<int64_t>(status.st_atime) : 0;
}

int64_t ZoCPath::ChangeTime() const {
  struct stat status;
  return StatOf(*this, &status) ? static_cast<int64_t>(status.st_ctime) : 0;
}

// Deletes a file or an empty folder; a folder with entries makes the call fail. errno is copied at
// once because later calls may change it.
bool ZoCPath::Remove() const {
  const std::string text = ToString();
  if (remove(text.c_str()) != 0) {
    const int error = errno;
    ZOC_LOGW("remove %s failed: %s", text.c_str(), strerror(error));
    return false;
  }
  return true;
}

bool ZoCPath::Truncate(int64_t length) const {
  const std::string text = ToString();
  // A negative length never reaches the system call, so errno would be stale and EINVAL is used
  // for the log instead. A length beyond the current size extends the file with zero bytes.
  if (length < 0 || truncate(text.c_str(), static_cast<off_t>(length)) != 0) {
    const int error = length < 0 ? EINVAL : errno;
    ZOC_LOGW("truncate %s to %lld failed: %s", text.c_str(), static_cast<long long>(length),
             strerror(error));
    return false;
  }
  return true;
}

bool ZoCPath::CreateDirectories() const { return zof_mkdir_p(ToString(), kCreateDirectoryMode); }

ZoCPath ZoCPath::RealPath() const {
  // Given a null buffer, realpath allocates the result, which must be freed here, after the path
  // has been built from it.
  char* resolved = realpath(ToString().c_str(), nullptr);
  if (resolved == nullptr) {
    return ZoCPath();
  }
  ZoCPath path(resolved);
  free(resolved);
  return path;
}

ZoCPath ZoCPath::CurrentPath() {
  char buffer[kCurrentPathMax];
  // Fails when the folder's path and its terminator do not fit the buffer; the caller then gets an
  // empty path.
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    return ZoCPath();
  }
  return ZoCPath(buffer);
}

std::vector<ZoCPath> ZoCPath::ListDirectory() const {
  std::vector<ZoCPath> entries;
  DIR* dir = opendir(ToString().c_str());
  if (dir == nullptr) {
    return entries;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    // Entries carry this path as prefix, so they can be opened directly: "x" found in "logs" is
    // returned as "logs/x".
    entries.push_back(Join(ZoCPath(entry->d_name)));
  }
  closedir(dir);
  return entries;
}

std::vector<std::string> zof_split_any(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // "a/" leaves start at 2, equal to the size; the next search finds nothing and the loop ends
  // without adding an empty piece.
  while (start <= text.size()) {
    const size_t end = zof_find_first_of(text, delimiters, start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start) {
      pieces.push_back(text.substr(start, stop - start));
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return pieces;
}

size_t zof_find_first_of(const std::string& text, const std::string& chars, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    if (chars.find(text[i]) != std::string::npos) {
      return i;
    }
  }
  return std::string::npos;
}

bool zof_mkdir_p(const std::string& path, mode_t mode) {
  if (path.empty()) {
    return false;
  }
  std::string copy;
  copy.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !copy.empty() && copy.back() == '/') {
      continue;
    }
    copy += c;
  }
  // Parents are made first, by recursion on the text before the last slash: "/a/b" handles "/a",
  // then itself. A cut at 0 is the root, which needs no creating. The first parent that fails
  // stops the whole chain.
  const size_t cut = copy.rfind('/');
  if (cut != std::string::npos && cut > 0) {
    if (!zof_mkdir_p(copy.substr(0, cut), mode)) {
      return false;
    }
  }
  if (mkdir(copy.c_str(), mode) == 0) {
    return true;
  }
  // Saved before stat below can overwrite it.
  const int error = errno;
  // "Already there" only counts when what is there is a folder; a file in the
  // way must not pass for one.
  struct stat status;
  if (error == EEXIST && stat(copy.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return true;
  }
  ZOC_LOGE("mkdir %s failed: %s", copy.c_str(),
           error == EEXIST ? "exists and is not a directory" : strerror(error));
  return false;
}

}  // namespace zomirel
