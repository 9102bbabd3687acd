/*
 * Gives an extensionless music file a temporary hard link whose name has an extension, and falls
 * back to the raw path whenever that fails. A request checks the raw path, follows a symbolic link
 * one step, then links the result into a folder shared by the process. A mutex guards the folder
 * name and an atomic counter keeps link names apart, but a repairer's own path and link have no
 * lock, so calls on one repairer must not overlap.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/ZoCAudioFileExtensionRepairer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr const char* kRepairerTag = "AudioEngine:";
constexpr const char* kLinkFolderPattern = "/qumo-music-XXXXXX";
// Names already taken in the private folder are skipped this many times.
constexpr int kLinkNameAttempts = 16;

std::mutex g_link_folder_mutex;
std::string g_link_folder;
std::atomic<uint64_t> g_link_counter{0};

// The folder goes with the process once its links have gone (rmdir
// leaves a folder that still holds something).
void RemoveLinkFolderAtExit() {
  std::lock_guard<std::mutex> lock(g_link_folder_mutex);
  if (!g_link_folder.empty()) rmdir(g_link_folder.c_str());
}

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so one put in the folder's place fails the directory
  // test. Masking with 0777 ignores an inherited set-group-ID bit: 02700 still counts as 0700.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

std::string LinkFolderParent() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    // A relative value is skipped, because DeleteFile accepts only absolute paths and would leave
    // the links behind.
    if (value != nullptr && value[0] == '/') {
      struct stat st {};
      if (stat(value, &st) == 0 && S_ISDIR(st.st_mode) && access(value, W_OK | X_OK) == 0) return value;
    }
  }
  return "/tmp";
}

}  // namespace

ZoCAudioFileExtensionRepairer::ZoCAudioFileExtensionRepairer(const std::string& path) { SetRawFilePath(path); }

ZoCAudioFileExtensionRepairer::~ZoCAudioFileExtensionRepairer() { DeleteHardLinkFile(); }

void ZoCAudioFileExtensionRepairer::SetRawFilePath(const std::optional<std::string>& path) {
  // Setting the same path again keeps the existing link, which may be in use.
  if (!NeedUpdateRawFilePath(path, raw_file_path_)) return;
  raw_file_path_ = path;
  DeleteHardLinkFile();
}

std::string ZoCAudioFileExtensionRepairer::RepairedFilePath() {
  const std::string raw = raw_file_path_.value_or("");
  if (!NeedRepair(raw)) return raw;
  if (hard_link_file_path_) return *hard_link_file_path_;
  return RepairFilePathInternal();
}

std::string ZoCAudioFileExtensionRepairer::LinkFolder() {
  std::lock_guard<std::mutex> lock(g_link_folder_mutex);
  // The folder is checked again on each call, as it may have been removed or altered since; a new
  // one then takes its place.
  if (!g_link_folder.empty() && IsPrivateFolder(g_link_folder)) return g_link_folder;
  std::string pattern = LinkFolderParent() + kLinkFolderPattern;
  // mkdtemp overwrites the X's in a writable, terminated buffer, so pattern stays intact for the
  // log.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ZOC_LOGW("%s create link folder under [%s] failed[error code:%ld]", kRepairerTag, pattern.c_str(),
             static_cast<long>(errno));
    g_link_folder.clear();
    return {};
  }
  g_link_folder = buffer.data();
  // The static registers the handler once, however often the folder is remade.
  static const bool registered = std::atexit(RemoveLinkFolderAtExit) == 0;
  (void)registered;
  return g_link_folder;
}

bool ZoCAudioFileExtensionRepairer::IsValidFilePath(const std::string& path) {
  if (path.empty() || path.rfind("http", 0) == 0 || path[0] != '/') return false;
  struct stat st {};
  // stat follows symbolic links, so a dangling one counts as missing. A directory passes here and
  // is turned away by ConvertToRegularFile.
  return stat(path.c_str(), &st) == 0;
}

bool ZoCAudioFileExtensionRepairer::NeedRepair(const std::string& path) {
  // Only the last component counts: "/my.music/track" needs repair, "/music/track.flac" does not.
  return IsValidFilePath(path) && std::filesystem::path(path).extension().empty();
}

bool ZoCAudioFileExtensionRepairer::NeedUpdateRawFilePath(const std::optional<std::string>& path,
                                                          const std::optional<std::string>& stored) {
  if (!path && !stored) return false;
  if (!path || !stored) return true;
  return *path != *stored;
}

std::optional<std::string> ZoCAudioFileExtensionRepairer::ConvertToRegularFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  // Some file systems report a link size of 0, hence the PATH_MAX fallback. readlink adds no
  // terminator, so the string is built from n.
  std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
  const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
  if (n < 0) {
    ZOC_LOGW("%s remove symbolic link of file[%s] failed[error code:%ld]", kRepairerTag, path.c_str(),
             static_cast<long>(errno));
    return std::nullopt;
  }
  std::string destination(target.data(), static_cast<size_t>(n));
  // A relative target names a file beside the link, not beside us.
  if (!destination.empty() && destination[0] != '/') {
    // For "/music/track" pointing to "../raw/a" this gives "/music/../raw/a".
    destination = (std::filesystem::path(path).parent_path() / destination).string();
  }
  return destination;
}

std::string ZoCAudioFileExtensionRepairer::RepairFilePathInternal() {
  const std::string raw = raw_file_path_.value_or("");
  const std::optional<std::string> resolved = ConvertToRegularFile(raw);
  // The target is checked anew: if it is missing or already has an extension, no link is made.
  if (!resolved || !NeedRepair(*resolved)) return raw;
  hard_link_file_path_ = CreateHardLinkFileWithExtension(*resolved);
  // A failure is not remembered, so the next request tries again.
  if (!hard_link_file_path_) return raw;
  ZOC_LOGI("%s repair file, file path details[%s to %s]", kRepairerTag, raw.c_str(), hard_link_file_path_->c_str());
  return *hard_link_file_path_;
}

std::optional<std::string> ZoCAudioFileExtensionRepairer::CreateHardLinkFileWithExtension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return std::nullopt;
  const std::string folder = LinkFolder();
  if (folder.empty()) return std::nullopt;
  std::string link_path;
  for (int attempt = 0; attempt < kLinkNameAttempts; ++attempt) {
    // With the counter at 7, "track" becomes "track_7_wn_link.mp3".
    link_path = folder + "/" + name + "_" + std::to_string(g_link_counter.fetch_add(1)) + kLinkSuffix;
    // link() never replaces an existing name: it is as exclusive as O_EXCL.
    if (link(path.c_str(), link_path.c_str()) == 0) return link_path;
    // Only a taken name is worth another try. Other errors, such as EXDEV for a file on another
    // file system, would come back with the next name.
    if (errno != EEXIST) break;
  }
  ZOC_LOGW("%s create hard link file failed[error code:%ld], file path details[%s to %s]", kRepairerTag,
           static_cast<long>(errno), path.c_str(), link_path.c_str());
  return std::nullopt;
}

void ZoCAudioFileExtensionRepairer::DeleteFile(const std::string& path) {
  if (!IsValidFilePath(path)) return;
  if (access(std::filesystem::path(path).parent_path().c_str(), W_OK) != 0) return;
  if (unlink(path.c_str()) != 0) {
    ZOC_LOGW("%s delete file[path:%s] failed[error code:%ld]", kRepairerTag, path.c_str(), static_cast<long>(errno));
  }
}

void ZoCAudioFileExtensionRepairer::DeleteHardLinkFile() {
  // Unlinking removes only the extra name; the music stays reachable under its raw path.
  if (hard_link_file_path_) DeleteFile(*hard_link_file_path_);
  hard_link_file_path_.reset();
}

}  // namespace zomirel::audio
