/*
 * Writes and reads zip archives on top of minizip, holding at most one archive open for writing
 * and one for reading. On the way in, a file is read whole, then either handed to minizip or
 * deflated and enciphered here and passed on raw; a failed add discards the whole archive. On the
 * way out, entries are extracted one by one, and an enciphered entry goes through a reader of its
 * own that deciphers, inflates and checks it. Both directions share one password field, which
 * closing either of them clears.
 */
#include "basic/utils/ZoCZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "basic/utils/ZoCPath.h"
#include "basic/utils/ZoCZipCrypto.h"
#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"
#include "platform/Directories.h"

namespace zomirel {
namespace {

constexpr size_t kExtractChunkBytes = 4096;
// Without zip64 an entry's sizes are 32-bit.
constexpr uint64_t kMaxEntryBytes = 0xFFFFFFFFull;

// The console copy the platform keeps outside the engine's log.
void PlatformLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PlatformLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// minizip's own opener uses fopen, which leaves descriptors open across exec
// and creates archives readable by everyone; this one does neither.
voidpf ZCALLBACK OpenArchiveFile(voidpf /*opaque*/, const void* filename, int mode) {
  if (filename == nullptr) return nullptr;
  const char* path = static_cast<const char*>(filename);
  int fd = -1;
  const char* stdio_mode = nullptr;
  // Only the pure read mode matches here. minizip sets the existing bit when it opens for reading
  // too, so testing that bit first would demand write access to an archive that is only read.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    stdio_mode = "rb";
  } else if ((mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0) {
    fd = open(path, O_RDWR | O_CLOEXEC);
    stdio_mode = "r+b";
  } else if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kPrivateFileMode);
    // A file replaced in place keeps its old mode unless told otherwise.
    if (fd >= 0) fchmod(fd, platform::kPrivateFileMode);
    stdio_mode = "w+b";
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, stdio_mode);
  if (file == nullptr) close(fd);
  return file;
}

// Only the opener is replaced. The read, write, seek and close functions filled in before work on
// a FILE*, which is why OpenArchiveFile must return one.
zlib_filefunc64_def ArchiveFileFunctions() {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = OpenArchiveFile;
  return functions;
}

// minizip takes the password as a C string of ASCII characters.
bool IsAsciiPassword(const std::string& password) {
  // An empty password passes and later means no password.
  for (unsigned char c : password) {
    if (c == 0 || c > 0x7F) return false;
  }
  return true;
}

// Takes regular files only, so a folder or device is a failure. The limit is checked twice: on the
// size first, then on the bytes read, as the file may grow meanwhile. The entry writers rely on it
// when they cast the size to 32 bits.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxEntryBytes) {
    close(fd);
    return false;
  }
  out->clear();
  out->reserve(static_cast<size_t>(info.st_size));
  unsigned char chunk[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), chunk, chunk + n);
    if (out->size() > kMaxEntryBytes) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The entry's name split into the components it will be written under, or
// false when it would leave the destination (absolute, or with "..").
bool SafeComponents(const std::string& name, std::vector<std::string>* out) {
  out->clear();
  if (!name.empty() && name.front() == '/') return false;
  // "./a/b" becomes {a, b}; "a/../b" is refused even though it would stay inside.
  for (const std::string& part : zof_split_any(name, "/")) {
    if (part == "..") return false;
    if (part == ".") continue;
    out->push_back(part);
  }
  return true;
}

enum class Walk { kOk, kThroughLink, kNotFolder };

// Makes every folder of `parts` below `base`, refusing to step through a
// symbolic link that could lead out of it.
Walk MakeFoldersBelow(const std::string& base, const std::vector<std::string>& parts,
                      size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat info;
    // lstat looks at the link itself, where stat would follow it and show its target folder.
    if (lstat(path.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return Walk::kThroughLink;
      if (!S_ISDIR(info.st_mode)) return Walk::kNotFolder;
      continue;
    }
    if (mkdir(path.c_str(), platform::kPrivateDirectoryMode) != 0 && errno != EEXIST) {
      return Walk::kNotFolder;
    }
  }
  return Walk::kOk;
}

// write may take only part of the data or be interrupted, so it is repeated for the rest. A result
// of 0 counts as a failure, or the loop might never end.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The year is given in full by minizip, while struct tm counts from 1900: 2023 becomes 123. Months
// count from 0 in both. A zip time names no zone and is taken as local time.
bool SetModificationTime(int fd, const tm_unz& date) {
  struct tm local = {};
  local.tm_sec = static_cast<int>(date.tm_sec);
  local.tm_min = static_cast<int>(date.tm_min);
  local.tm_hour = static_cast<int>(date.tm_hour);
  local.tm_mday = static_cast<int>(date.tm_mday);
  local.tm_mon = static_cast<int>(date.tm_mon);
  local.tm_year = static_cast<int>(date.tm_year) - 1900;
  local.tm_isdst = -1;
  int64_t utc = 0;
  if (!platform::LocalTimeToUtc(local, &utc)) return false;
  struct timespec times[2];
  // The access time stays as it is; only the second slot, the modification time, is set.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(utc);
  times[1].tv_nsec = 0;
  return futimens(fd, times) == 0;
}

// General-purpose flag bits of an entry.
constexpr uLong kFlagEnciphered = 1u << 0;
constexpr uLong kFlagDataDescriptor = 1u << 3;

// Negative window bits give a bare deflate stream without zlib header and trailer, the form a zip
// entry holds. The output has room for deflateBound bytes, so one call with Z_FINISH is meant to
// complete it; any result but Z_STREAM_END is a failure.
bool DeflateRaw(const std::vector<unsigned char>& data, std::vector<unsigned char>* out) {
  z_stream stream = {};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out->resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out->data();
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

// Reads an enciphered entry opened raw: deciphers, inflates when deflated,
// and keeps the CRC so a wrong password or damage shows at the end.
class EncipheredEntryReader {
 public:
  // The file handle is borrowed: the caller opens the entry raw beforehand and closes it
  // afterwards. Inflating is set up for deflated entries only, and any other method but 0 leaves
  // the reader unusable.
  EncipheredEntryReader(unzFile file, const std::string& password, int method)
      : file_(file), crypto_(password), method_(method) {
    if (method_ == Z_DEFLATED) inflating_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~EncipheredEntryReader() {
    if (inflating_) inflateEnd(&stream_);
  }
  // A copy would end the same inflate state twice.
  EncipheredEntryReader(const EncipheredEntryReader&) = delete;
  EncipheredEntryReader& operator=(const EncipheredEntryReader&) = delete;

  bool Usable() const { return method_ == 0 || inflating_; }

  // Must come once before the first Read, because the header stands in front of the data and the
  // cipher starts with it. One check byte can match a wrong password by chance, so Intact has the
  // last word.
  bool OpenHeader(uint8_t check_byte) {
    uint8_t header[ZoCZipCrypto::kHeaderBytes];
    if (unzReadCurrentFile(file_, header, sizeof(header)) != static_cast<int>(sizeof(header))) {
      return false;
    }
    return crypto_.OpenHeader(header, check_byte);
  }

  // Plain bytes into `out`: the count, 0 at the end, negative on failure.
  int Read(uint8_t* out, int capacity) {
    int produced = 0;
    if (method_ == 0) {
      produced = unzReadCurrentFile(file_, out, static_cast<unsigned>(capacity));
      if (produced <= 0) return produced;
      crypto_.Decrypt(out, static_cast<size_t>(produced));
    } else {
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(capacity);
      // A round can use up input without giving output, so it goes on until some byte comes out or
      // the stream ends; a returned 0 therefore means the end.
      while (!ended_ && stream_.avail_out == static_cast<uInt>(capacity)) {
        if (stream_.avail_in == 0) {
          const int n = unzReadCurrentFile(file_, input_, sizeof(input_));
          if (n <= 0) return -1;  // the stream must end before the data does
          crypto_.Decrypt(input_, static_cast<size_t>(n));
          stream_.next_in = input_;
          stream_.avail_in = static_cast<uInt>(n);
        }
        const int result = inflate(&stream_, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
          ended_ = true;
        } else if (result != Z_OK) {
          return -1;
        }
      }
      produced = capacity - static_cast<int>(stream_.avail_out);
    }
    crc_ = crc32_z(crc_, out, static_cast<size_t>(produced));
    total_ += static_cast<uint64_t>(produced);
    return produced;
  }

  // Meaningful only after Read has returned 0. A deflated entry must also have reached the end of
  // its stream.
  bool Intact(const unz_file_info& info) const {
    return (method_ == 0 || ended_) && crc_ == info.crc && total_ == info.uncompressed_size;
  }

 private:
  unzFile file_;
  ZoCZipCrypto crypto_;
  int method_;
  z_stream stream_ = {};
  bool inflating_ = false;
  bool ended_ = false;
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
  uint64_t total_ = 0;
  // Holds input that inflate has not used yet, so it has to live on between two calls of Read.
  uint8_t input_[kExtractChunkBytes];
};

bool WriteEntry(zipFile archive, const std::string& name, const zip_fileinfo& entry,
                const std::vector<unsigned char>& data) {
  const int opened = zipOpenNewFileInZip(archive, name.c_str(), &entry, nullptr, 0, nullptr, 0,
                                         nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
  if (opened != ZIP_OK) {
    ZOC_LOGE("ZoCZipArchive: cannot open entry %s (%d)", name.c_str(), opened);
    return false;
  }
  const int written = zipWriteInFileInZip(archive, data.data(), static_cast<unsigned>(data.size()));
  const int closed = zipCloseFileInZip(archive);
  if (written != ZIP_OK || closed != ZIP_OK) {
    ZOC_LOGE("ZoCZipArchive: cannot write entry %s (%d, %d)", name.c_str(), written, closed);
    return false;
  }
  return true;
}

bool WriteEncipheredEntry(zipFile archive, const std::string& password,
                          const std::string& name, const zip_fileinfo& entry,
                          const std::vector<unsigned char>& data) {
  const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), data.data(), data.size());
  std::vector<unsigned char> body;
  // The header counts into the stored size, so the body has that much less room below the 32-bit
  // limit.
  if (!DeflateRaw(data, &body) || body.size() > kMaxEntryBytes - ZoCZipCrypto::kHeaderBytes) {
    ZOC_LOGE("ZoCZipArchive: cannot compress entry %s", name.c_str());
    return false;
  }
  ZoCZipCrypto crypto(password);
  // The header is made before the body is enciphered, matching the reader, which opens the header
  // before it deciphers any data.
  const auto header = crypto.MakeHeader(static_cast<uint32_t>(crc));
  crypto.Encrypt(body.data(), body.size());

  // Handed over raw, with the enciphered flag set by us: minizip only frames it.
  const int opened = zipOpenNewFileInZip4(
      archive, name.c_str(), &entry, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
      Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
      kFlagEnciphered);
  if (opened != ZIP_OK) {
    ZOC_LOGE("ZoCZipArchive: cannot open entry %s (%d)", name.c_str(), opened);
    return false;
  }
  int written = zipWriteInFileInZip(archive, header.data(), static_cast<unsigned>(header.size()));
  if (written == ZIP_OK) {
    written = zipWriteInFileInZip(archive, body.data(), static_cast<unsigned>(body.size()));
  }
  // In raw mode minizip sees neither the plain size nor the CRC, so both are passed in here.
  const int closed = zipCloseFileInZipRaw(archive, static_cast<uLong>(data.size()), crc);
  if (written != ZIP_OK || closed != ZIP_OK) {
    ZOC_LOGE("ZoCZipArchive: cannot write entry %s (%d, %d)", name.c_str(), written, closed);
    return false;
  }
  return true;
}

}  // namespace

ZoCZipArchive::ZoCZipArchive() = default;

ZoCZipArchive::~ZoCZipArchive() {
  CloseZipFile2();
  UnzipCloseFile();
}

bool ZoCZipArchive::CreateZipFile2(const std::string& path) {
  if (_zipFile != nullptr) {
    ZOC_LOGW("ZoCZipArchive: %s still open, closing it", _zipPath.c_str());
    zipClose(_zipFile, nullptr);
    _zipFile = nullptr;
  }
  zlib_filefunc64_def functions = ArchiveFileFunctions();
  _zipFile = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (_zipFile == nullptr) {
    ZOC_LOGE("ZoCZipArchive: cannot create %s", path.c_str());
    return false;
  }
  // Set only after success: it names the file AbandonZipFile removes.
  _zipPath = path;
  return true;
}

bool ZoCZipArchive::CreateZipFile2(const std::string& path, const std::string& password) {
  if (!IsAsciiPassword(password)) {
    ZOC_LOGE("ZoCZipArchive: password for %s is not ASCII", path.c_str());
    return false;
  }
  _password = password;
  return CreateZipFile2(path);
}

// All or nothing: when an add fails, the archive being written is closed and deleted, and later
// adds answer false until a new one is created.
bool ZoCZipArchive::addFileToZip(const std::string& file, const std::string& newname) {
  if (_zipFile == nullptr) return false;

  // A file that cannot be read is a failed add, not an empty entry.
  std::vector<unsigned char> data;
  bool added = ReadWholeFile(file, &data);
  if (!added) {
    ZOC_LOGE("ZoCZipArchive: cannot read %s", file.c_str());
  } else {
    zip_fileinfo entry = {};
    struct stat info;
    struct tm local = {};
    // If the time cannot be found, the date fields stay zero and the file is added all the same.
    if (stat(file.c_str(), &info) == 0 &&
        platform::LocalTime(static_cast<int64_t>(info.st_mtime), &local)) {
      entry.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
      entry.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
      entry.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
      entry.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
      entry.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
      entry.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    added = _password.empty() ? WriteEntry(_zipFile, newname, entry, data)
                              : WriteEncipheredEntry(_zipFile, _password, newname, entry, data);
  }
  if (!added) AbandonZipFile();
  return added;
}

// Closes before removing, and clears the path only after its last use. A file already gone is
// fine.
void ZoCZipArchive::AbandonZipFile() {
  zipClose(_zipFile, nullptr);
  _zipFile = nullptr;
  _password.clear();
  if (unlink(_zipPath.c_str()) != 0 && errno != ENOENT) {
    ZOC_LOGE("ZoCZipArchive: cannot remove %s: %s", _zipPath.c_str(), std::strerror(errno));
  }
  _zipPath.clear();
}

// Without an open archive the answer is false, also after a failed add has abandoned it. zipClose
// writes the central directory, so its failure means the archive is not complete.
bool ZoCZipArchive::CloseZipFile2() {
  _password.clear();
  if (_zipFile == nullptr) return false;
  const int closed = zipClose(_zipFile, nullptr);
  _zipFile = nullptr;
  _zipPath.clear();
  if (closed != ZIP_OK) {
    ZOC_LOGE("ZoCZipArchive: zipClose failed (%d)", closed);
    return false;
  }
  return true;
}

bool ZoCZipArchive::UnzipOpenFile(const std::string& path) {
  if (_unzFile != nullptr) {
    ZOC_LOGW("ZoCZipArchive: an archive is still open for reading, closing it");
    unzClose(_unzFile);
    _unzFile = nullptr;
  }
  zlib_filefunc64_def functions = ArchiveFileFunctions();
  _unzFile = unzOpen2_64(path.c_str(), &functions);
  if (_unzFile == nullptr) {
    ZOC_LOGE("ZoCZipArchive: cannot open %s", path.c_str());
    return false;
  }
  unz_global_info global = {};
  if (unzGetGlobalInfo(_unzFile, &global) == UNZ_OK) {
    PlatformLog("%d entries in the zip file", static_cast<int>(global.number_entry));
  }
  return true;
}

bool ZoCZipArchive::UnzipOpenFile(const std::string& path, const std::string& password) {
  if (!IsAsciiPassword(password)) {
    ZOC_LOGE("ZoCZipArchive: password for %s is not ASCII", path.c_str());
    return false;
  }
  _password = password;
  return UnzipOpenFile(path);
}

// Starts at the first entry on each call, so one open archive can be extracted more than once. The
// first entry answered with false ends the run; files extracted before it stay on disk.
bool ZoCZipArchive::UnzipFileTo(const std::string& folder, bool overWrite) {
  if (_unzFile == nullptr || unzGoToFirstFile(_unzFile) != UNZ_OK) {
    // No first entry (none open, or an empty archive): there is no entry to
    // open either.
    OutputErrorMessage("Failed");
    OutputErrorMessage("Error occurs");
    return false;
  }
  for (;;) {
    if (!ExtractCurrentEntry(folder, overWrite)) return false;
    if (unzGoToNextFile(_unzFile) != UNZ_OK) break;
  }
  return true;
}

// True means the run may go on, not that a file was written: a folder, a declined overwrite and a
// target that cannot be opened are all answered with true. False comes from unreadable, refused or
// damaged entries and from failed writes.
bool ZoCZipArchive::ExtractCurrentEntry(const std::string& folder, bool overWrite) {
  // The entry's flags decide how it is opened, so its information comes first.
  unz_file_info info = {};
  if (unzGetCurrentFileInfo(_unzFile, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    OutputErrorMessage("Error occurs while getting file info");
    return false;
  }
  std::vector<char> raw_name(info.size_filename + 1, '\0');
  if (unzGetCurrentFileInfo(_unzFile, &info, raw_name.data(), raw_name.size(), nullptr, 0,
                            nullptr, 0) != UNZ_OK) {
    OutputErrorMessage("Error occurs while getting file info");
    return false;
  }

  const bool enciphered = (info.flag & kFlagEnciphered) != 0;
  std::unique_ptr<EncipheredEntryReader> deciphering;
  int opened;
  if (enciphered) {
    int method = 0;
    int level = 0;
    // Without a password an enciphered entry fails at once. The last argument asks for raw bytes,
    // so minizip neither inflates nor checks the CRC, and the reader does both.
    opened = _password.empty() ? UNZ_PARAMERROR
                               : unzOpenCurrentFile2(_unzFile, &method, &level, 1);
    if (opened == UNZ_OK) {
      deciphering = std::make_unique<EncipheredEntryReader>(_unzFile, _password, method);
      // The header's check byte is the top byte of the CRC, or of the DOS time when the CRC
      // follows the data: a CRC of 0x12345678 gives 0x12, a time word of 0xB1A0 gives 0xB1.
      const uint8_t check = (info.flag & kFlagDataDescriptor) != 0
                                ? static_cast<uint8_t>(info.dosDate >> 8)
                                : static_cast<uint8_t>(info.crc >> 24);
      if (!deciphering->Usable() || !deciphering->OpenHeader(check)) {
        unzCloseCurrentFile(_unzFile);
        opened = UNZ_BADZIPFILE;
      }
    }
  } else {
    opened = unzOpenCurrentFile(_unzFile);
  }
  if (opened != UNZ_OK) {
    OutputErrorMessage("Error occurs");
    ZOC_LOGW("ZoCZipArchive: cannot open entry \"%s\" (%d)", raw_name.data(), opened);
    return false;
  }

  std::string name(raw_name.data());
  const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
  // Done before the name is split, so that a\..\b is seen as having a ".." part.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }

  // Archives come from outside: no entry may write outside the folder.
  std::vector<std::string> parts;
  bool safe = SafeComponents(name, &parts);
  if (safe && parts.empty()) {
    // Names the destination itself: nothing to make or write.
    unzCloseCurrentFile(_unzFile);
    return true;
  }
  if (safe) {
    zof_mkdir_p(folder, platform::kPrivateDirectoryMode);
    // For "a/b/c.txt" two folders are made, a and b; for a folder entry every part is one.
    const size_t folders = is_folder ? parts.size() : parts.size() - 1;
    // A folder that cannot be made shows as a file that cannot be opened.
    safe = MakeFoldersBelow(folder, parts, folders) != Walk::kThroughLink;
  }
  std::string full_path = folder;
  for (const std::string& part : parts) full_path += "/" + part;
  struct stat existing;
  const bool exists = lstat(full_path.c_str(), &existing) == 0;
  if (safe && !is_folder && exists && S_ISLNK(existing.st_mode)) safe = false;
  if (!safe) {
    OutputErrorMessage("Refused entry outside the destination: " + name);
    ZOC_LOGE("ZoCZipArchive: refused entry \"%s\": it would land outside %s", name.c_str(),
             folder.c_str());
    unzCloseCurrentFile(_unzFile);
    return false;
  }

  // A folder entry is done by now, as its folders were handled above. An existing file is replaced
  // without asking when overWrite is set, otherwise only if OverWrite agrees.
  if (is_folder || (!overWrite && exists && !OverWrite(full_path))) {
    unzCloseCurrentFile(_unzFile);
    return true;
  }

  // O_NOFOLLOW: a link planted after the check above still cannot redirect us.
  const int fd = open(full_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      platform::kPrivateFileMode);
  if (fd < 0) {
    ZOC_LOGW("ZoCZipArchive: cannot write %s: %s", full_path.c_str(), std::strerror(errno));
    unzCloseCurrentFile(_unzFile);
    return true;
  }
  bool intact = true;
  uint8_t buffer[kExtractChunkBytes];
  for (;;) {
    const int n = deciphering != nullptr
                      ? deciphering->Read(buffer, sizeof(buffer))
                      : unzReadCurrentFile(_unzFile, buffer, sizeof(buffer));
    if (n < 0) {
      OutputErrorMessage("Failed to reading zip file");
      intact = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(fd, buffer, static_cast<size_t>(n))) {
      OutputErrorMessage("Failed to write file");
      intact = false;
      break;
    }
  }
  // A wrong password or a damaged archive shows here at the latest.
  const int closed = unzCloseCurrentFile(_unzFile);
  // For a plain entry minizip reports a wrong CRC when the entry is closed; for an enciphered one
  // Intact does the comparing.
  if (intact && (closed != UNZ_OK || (deciphering != nullptr && !deciphering->Intact(info)))) {
    OutputErrorMessage("Failed to reading zip file");
    intact = false;
  }
  // Set after the last write, which would otherwise move the time again.
  if (intact && !SetModificationTime(fd, info.tmu_date)) {
    PlatformLog("Failed to set attributes");
  }
  close(fd);
  if (!intact) {
    ZOC_LOGE("ZoCZipArchive: entry \"%s\" did not read back whole, removed", name.c_str());
    unlink(full_path.c_str());
    return false;
  }
  return true;
}

// No archive open counts as success here, unlike in CloseZipFile2.
bool ZoCZipArchive::UnzipCloseFile() {
  _password.clear();
  if (_unzFile == nullptr) return true;
  const int closed = unzClose(_unzFile);
  _unzFile = nullptr;
  return closed == UNZ_OK;
}

void ZoCZipArchive::OutputErrorMessage(const std::string& message) {
  if (delegate_ != nullptr) delegate_->ErrorMessage(message);
}

// Nobody to ask counts as consent.
bool ZoCZipArchive::OverWrite(const std::string& path) {
  return delegate_ == nullptr || delegate_->OverWriteOperation(path);
}

// Midnight of 1 January 1980 in local time, as tm_year counts from 1900. If the conversion fails,
// the same midnight in UTC stands in: 3652 days of 86400 seconds are 315532800.
int64_t ZoCZipArchive::Date1980() {
  struct tm local = {};
  local.tm_year = 80;
  local.tm_mon = 0;
  local.tm_mday = 1;
  local.tm_isdst = -1;
  int64_t utc = 0;
  return platform::LocalTimeToUtc(local, &utc) ? utc : 315532800;
}

}  // namespace zomirel
