// A read-write memory mapping of a file, so that a cache written in memory
// survives a crash of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basic/utils/ZoCPath.h"

namespace zomirel {

struct ZoCMMapFileParams {
  static constexpr uint32_t kReadOnly = 1;
  static constexpr uint32_t kReadWrite = 2;
  static constexpr uint32_t kPrivate = 4;  // copy-on-write, never reaches the file
  static constexpr uint64_t kWholeFile = ~uint64_t{0};

  ZoCPath path;
  uint32_t flags = 0;
  int64_t offset = 0;
  // Bytes to map; kWholeFile maps from the offset to the end of the file.
  uint64_t length = kWholeFile;
  // Read-write only: when non-zero the file is created if missing and its
  // size set to this once the file is locked.
  uint64_t new_file_size = 0;
};

// A shared read-write mapping holds an exclusive non-blocking flock on its
// file for as long as it is open: a cache file never has two writers, and a
// second process fails to open it instead of corrupting the first one's data.
//
// No lock inside: the owner serialises every call.
class ZoCMMapFile {
 public:
  ZoCMMapFile();
  ~ZoCMMapFile();
  ZoCMMapFile(const ZoCMMapFile&) = delete;
  ZoCMMapFile& operator=(const ZoCMMapFile&) = delete;

  // Does nothing when already open. True when the mapping is open afterwards;
  // a failure leaves the object closed with error() set and logs the reason.
  bool open(const ZoCMMapFileParams& params);
  bool is_open() const;
  // error() afterwards tells whether unmapping or closing failed.
  void close();
  // Grows or shrinks a shared read-write mapping together with its file.
  // False when nothing was done, or when it failed (the object is then closed
  // with error() set and must be opened again).
  bool resize(uint64_t new_size);

  void* data() const { return data_; }
  uint64_t size() const { return size_; }
  uint32_t flags() const { return params_.flags; }
  const ZoCMMapFileParams& params() const { return params_; }
  bool error() const { return error_; }
  static size_t alignment();

 private:
  bool Map(uint64_t size);
  void ResetFields();
  // Closes the descriptor, resets, sets the error flag and logs `message`;
  // errno is what the failing call left.
  void _cleanup(const char* message);

  void* data_ = nullptr;
  ZoCMMapFileParams params_;
  uint64_t size_ = 0;
  int fd_ = -1;
  bool error_ = false;
};

// Opens `path` as a fixed-size read-write cache file: a missing file is
// created with `size` zero bytes; an existing one keeps its content and is
// mapped at its own size, after being extended with zeros to `size` when it
// is smaller. False when the file is locked by another process (the caller
// then keeps its cache in memory) or cannot be opened or mapped.
bool OpenMmapFile(const char* path, uint32_t size, ZoCMMapFile& file);
bool IsMmapFileOpenSucc(const ZoCMMapFile& file);
void CloseMmapFile(ZoCMMapFile& file);

}  // namespace zomirel
