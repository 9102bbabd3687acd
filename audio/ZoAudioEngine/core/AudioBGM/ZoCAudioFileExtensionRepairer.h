// Gives a local music file without a file-name extension a name with one:
// a hard link ending in ".mp3" in a folder private to this process, made
// on demand and deleted when the repairer goes or its path changes. URLs,
// relative or missing paths and files with an extension pass unchanged.
//
// The folder is made with mkdtemp (0700) under $XDG_RUNTIME_DIR, else
// $TMPDIR, else /tmp, and every link gets a name of its own, so two
// repairers of same-named files never share or delete each other's link,
// and nothing another user places in a shared folder is ever opened.
#pragma once

#include <optional>
#include <string>

namespace zomirel::audio {

class ZoCAudioFileExtensionRepairer {
 public:
  static constexpr const char* kLinkSuffix = "_wn_link.mp3";

  explicit ZoCAudioFileExtensionRepairer(const std::string& path);
  ~ZoCAudioFileExtensionRepairer();
  ZoCAudioFileExtensionRepairer(const ZoCAudioFileExtensionRepairer&) = delete;
  ZoCAudioFileExtensionRepairer& operator=(const ZoCAudioFileExtensionRepairer&) = delete;

  // A changed path deletes the link made for the previous one.
  void SetRawFilePath(const std::optional<std::string>& path);
  // The link (made on first need, then reused) when the raw path needs
  // one and it could be made; else the raw path.
  std::string RepairedFilePath();
  const std::optional<std::string>& raw_file_path() const { return raw_file_path_; }
  const std::optional<std::string>& hard_link_file_path() const { return hard_link_file_path_; }

  // The process's private link folder, made (again) when missing; empty
  // when it cannot be made.
  static std::string LinkFolder();

  static bool IsValidFilePath(const std::string& path);
  static bool NeedRepair(const std::string& path);

 private:
  static bool NeedUpdateRawFilePath(const std::optional<std::string>& path,
                                    const std::optional<std::string>& stored);
  static std::optional<std::string> ConvertToRegularFile(const std::string& path);
  static std::optional<std::string> CreateHardLinkFileWithExtension(const std::string& path);
  static void DeleteFile(const std::string& path);
  std::string RepairFilePathInternal();
  void DeleteHardLinkFile();

  std::optional<std::string> raw_file_path_;
  std::optional<std::string> hard_link_file_path_;
};

}  // namespace zomirel::audio
