// Writes zip archives and extracts them, over minizip. The log upload packs
// its cut log files with it; the audio driver installer unpacks its package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zomirel {

// Optional receiver of extraction errors and overwrite questions. A method an
// implementation does not override behaves as if there were no delegate.
class ZoCZipArchiveDelegate {
 public:
  virtual ~ZoCZipArchiveDelegate() = default;
  virtual void ErrorMessage(const std::string& /*message*/) {}
  // True to replace the existing file at `path`.
  virtual bool OverWriteOperation(const std::string& /*path*/) { return true; }
};

// One archive being written and one being read at a time; used by one thread
// at a time.
class ZoCZipArchive {
 public:
  ZoCZipArchive();
  // Closes whatever archive is still open.
  ~ZoCZipArchive();

  ZoCZipArchive(const ZoCZipArchive&) = delete;
  ZoCZipArchive& operator=(const ZoCZipArchive&) = delete;

  // Creates (or replaces) the archive at `path` for writing; its file is
  // private to the user. An archive still open is closed first.
  bool CreateZipFile2(const std::string& path);
  // As above, every entry enciphered with `password` (zip's traditional
  // scheme). The password must be ASCII: anything else is refused rather
  // than silently writing entries in the clear.
  bool CreateZipFile2(const std::string& path, const std::string& password);
  // Adds the file's bytes as one deflated entry named `newname`, dated with
  // the file's modification time. False without an open archive. Any other
  // failure also closes the archive and removes its half-written file.
  bool addFileToZip(const std::string& file, const std::string& newname);
  // Finishes the archive. False when none is open or finishing fails.
  bool CloseZipFile2();

  // Opens an archive for reading. An archive still open is closed first.
  bool UnzipOpenFile(const std::string& path);
  bool UnzipOpenFile(const std::string& path, const std::string& password);
  // Extracts every entry below `folder`, creating folders as needed. Entry
  // names with "\" separators are taken as "/". An entry whose name is
  // absolute, has a ".." component or leads through a symbolic link is
  // refused and ends the extraction with false, as does an entry that cannot
  // be read back whole (its partial file is removed). Without `overWrite`
  // the delegate decides about files that exist.
  bool UnzipFileTo(const std::string& folder, bool overWrite);
  // True when none was open or closing worked.
  bool UnzipCloseFile();

  void OutputErrorMessage(const std::string& message);
  bool OverWrite(const std::string& path);

  // 1 January 1980, 00:00 local time, as UTC seconds: the zip format's epoch.
  static int64_t Date1980();

  std::shared_ptr<ZoCZipArchiveDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<ZoCZipArchiveDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

 private:
  // The open archive is finished and its file removed.
  void AbandonZipFile();
  // False after a failure it has reported; the current entry is closed
  // either way.
  bool ExtractCurrentEntry(const std::string& folder, bool overWrite);

  // minizip's zipFile and unzFile handles.
  void* _zipFile = nullptr;
  void* _unzFile = nullptr;
  std::string _zipPath;
  std::string _password;
  std::shared_ptr<ZoCZipArchiveDelegate> delegate_;
};

}  // namespace zomirel
