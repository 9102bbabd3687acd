#include "basic/filesystem/ZoCMMapFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

// Cache files hold log lines and reports of this user only.
constexpr mode_t kCreateFileMode = 0600;
constexpr size_t kPathCheckLength = 128;
constexpr size_t kZeroChunk = 4096;

bool FitsOffT(uint64_t value) {
  return value <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

// Writes real zero bytes over [from, to) so the blocks are allocated now: a
// full disk then shows up here instead of as a fault on a later store into
// the mapping.
bool FillWithZeros(const char* path, uint64_t from, uint64_t to) {
  FILE* stream = fopen(path, "r+e");
  if (stream == nullptr) {
    const int error = errno;
    ZOC_LOGE("cannot open %s for zero fill: %s", path, strerror(error));
    return false;
  }
  bool ok = fseeko(stream, static_cast<off_t>(from), SEEK_SET) == 0;
  static const char kZeros[kZeroChunk] = {};
  for (uint64_t at = from; ok && at < to;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kZeroChunk, to - at));
    ok = fwrite(kZeros, 1, chunk, stream) == chunk;
    at += chunk;
  }
  if (fclose(stream) != 0) ok = false;
  if (!ok) ZOC_LOGE("zero fill of %s fell short", path);
  return ok;
}

}  // namespace

ZoCMMapFile::ZoCMMapFile() = default;

ZoCMMapFile::~ZoCMMapFile() { close(); }

size_t ZoCMMapFile::alignment() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool ZoCMMapFile::is_open() const { return data_ != nullptr && fd_ >= 0; }

bool ZoCMMapFile::open(const ZoCMMapFileParams& params) {
  if (is_open()) return true;

  const bool read_write = (params.flags & ZoCMMapFileParams::kReadWrite) != 0;
  const bool shared = (params.flags & ZoCMMapFileParams::kPrivate) == 0;
  const bool set_size = read_write && params.new_file_size != 0;
  params_ = params;

  // No O_TRUNC: the file may belong to another process until the lock below
  // is ours, and cutting it under that process's mapping would fault it.
  int open_flags = O_CLOEXEC | (read_write ? O_RDWR : O_RDONLY);
  if (set_size) open_flags |= O_CREAT;
  const std::string path = params.path.ToString();
  fd_ = ::open(path.c_str(), open_flags, kCreateFileMode);
  if (fd_ < 0) {
    _cleanup("failed opening file");
    return false;
  }

  if (read_write && shared && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    _cleanup("failed locking file");
    return false;
  }

  if (set_size && (!FitsOffT(params.new_file_size) ||
                   ftruncate(fd_, static_cast<off_t>(params.new_file_size)) != 0)) {
    _cleanup("failed setting file size");
    return false;
  }

  struct stat status;
  if (fstat(fd_, &status) != 0) {
    _cleanup("failed querying file size");
    return false;
  }

  // Pages past the end of the file fault on access, so the mapping stops
  // at the end of the file.
  const uint64_t file_size = static_cast<uint64_t>(status.st_size);
  if (params.offset < 0 || static_cast<uint64_t>(params.offset) >= file_size) {
    errno = EINVAL;
    _cleanup("failed mapping file");
    return false;
  }
  const uint64_t available = file_size - static_cast<uint64_t>(params.offset);
  const uint64_t size = params.length == ZoCMMapFileParams::kWholeFile ? available : params.length;
  if (size > available || !Map(size)) {
    if (size > available) errno = EINVAL;
    _cleanup("failed mapping file");
    return false;
  }
  error_ = false;
  return true;
}

bool ZoCMMapFile::Map(uint64_t size) {
  if (size == 0 || size > std::numeric_limits<size_t>::max()) {
    errno = EINVAL;
    return false;
  }
  const bool read_only = (params_.flags & ZoCMMapFileParams::kReadOnly) != 0;
  const bool priv = (params_.flags & ZoCMMapFileParams::kPrivate) != 0;
  void* address =
      mmap(nullptr, static_cast<size_t>(size), read_only ? PROT_READ : PROT_READ | PROT_WRITE,
           priv ? MAP_PRIVATE : MAP_SHARED, fd_, static_cast<off_t>(params_.offset));
  if (address == MAP_FAILED) return false;
  data_ = address;
  size_ = size;
  return true;
}

void ZoCMMapFile::close() {
  if (data_ == nullptr && fd_ < 0) return;
  bool failed = false;
  if (data_ != nullptr && munmap(data_, static_cast<size_t>(size_)) != 0) failed = true;
  if (fd_ >= 0 && ::close(fd_) != 0) failed = true;
  ResetFields();
  error_ = failed;
}

bool ZoCMMapFile::resize(uint64_t new_size) {
  if (!is_open()) return false;
  const uint32_t flags = params_.flags;
  if ((flags & ZoCMMapFileParams::kReadWrite) == 0 || (flags & ZoCMMapFileParams::kPrivate) != 0) {
    return false;
  }
  const uint64_t offset = static_cast<uint64_t>(params_.offset);
  if (offset >= new_size) return false;

  const uint64_t mapped = new_size - offset;
  if (FitsOffT(new_size) && mapped <= std::numeric_limits<size_t>::max()) {
    // The mapping moves with the file in place: unmapping and mapping again
    // would flush every page of it and fault each one back in.
    const bool grow = mapped > size_;
    if (!grow || ftruncate(fd_, static_cast<off_t>(new_size)) == 0) {
      void* moved = mremap(data_, static_cast<size_t>(size_), static_cast<size_t>(mapped),
                           MREMAP_MAYMOVE);
      if (moved != MAP_FAILED) {
        data_ = moved;
        size_ = mapped;
        if (grow || ftruncate(fd_, static_cast<off_t>(new_size)) == 0) return true;
        _cleanup("failed resizing mapped file");
        return false;
      }
    }
  }

  void* old = data_;
  const uint64_t old_size = size_;
  data_ = nullptr;
  size_ = 0;
  if (munmap(old, static_cast<size_t>(old_size)) != 0) {
    _cleanup("failed unmapping file");
    return false;
  }
  if (!FitsOffT(new_size) || ftruncate(fd_, static_cast<off_t>(new_size)) != 0) {
    _cleanup("failed resizing mapped file");
    return false;
  }
  if (!Map(new_size - offset)) {
    _cleanup("failed mapping file");
    return false;
  }
  return true;
}

void ZoCMMapFile::ResetFields() {
  params_ = ZoCMMapFileParams();
  data_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

void ZoCMMapFile::_cleanup(const char* message) {
  const int saved = errno;
  if (data_ != nullptr) munmap(data_, static_cast<size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
  ResetFields();
  error_ = true;
  ZOC_LOGE("%s", message);
  // Callers read errno to tell a lock held elsewhere from other failures.
  errno = saved;
}

bool OpenMmapFile(const char* path, uint32_t size, ZoCMMapFile& file) {
  if (path == nullptr || strnlen(path, kPathCheckLength) == 0 || size == 0) return false;
  if (file.is_open()) {
    file.close();
    if (file.is_open()) return false;
  }

  struct stat status;
  const bool existed = stat(path, &status) == 0;
  const uint64_t old_size = existed ? static_cast<uint64_t>(status.st_size) : 0;

  ZoCMMapFileParams params;
  params.path = ZoCPath(path);
  params.flags = ZoCMMapFileParams::kReadWrite;
  // A smaller file left by an older build is extended, keeping what it holds.
  if (!existed || old_size < size) params.new_file_size = size;

  if (!file.open(params)) {
    if (errno == EWOULDBLOCK) {
      ZOC_LOGW("%s is in use by another process, its cache stays in memory", path);
    }
    return false;
  }

  if (params.new_file_size != 0 && !FillWithZeros(path, old_size, size)) {
    file.close();
    if (!existed) unlink(path);
    return false;
  }
  return file.is_open();
}

bool IsMmapFileOpenSucc(const ZoCMMapFile& file) { return file.is_open(); }

void CloseMmapFile(ZoCMMapFile& file) {
  if (file.is_open()) file.close();
}

}  // namespace zomirel
