/*
 * Finds a driver bundle, checks its manifest, and copies it into the user's plug-in folder when
 * its version is newer than the installed one. The entry point picks a source and ends in a job on
 * the serial install queue, which validates, compares, runs the copy through the privileged runner
 * and rescans the audio backend. A download adds a step before that: the package is checked
 * against the configured digest, unpacked, and then treated like any given path. Apart from the
 * application root and the queue, state lives on disk, so versions are read from the manifests
 * each time they are needed.
 */
#include "api/audio_driver/ZoCAudioPluginInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "api/audio_driver/ZoCAudioPluginDownloader.h"
#include "api/audio_driver/ZoCPrivilegedTaskProxy.h"
#include "basic/utils/ZoCZipArchive.h"
#include "basic/utils/zog_logger.h"
#include "platform/Directories.h"
#include "platform/DispatchQueue.h"
#include "platform/FileText.h"
#include "platform/JsonText.h"
#include "platform/ServiceConfig.h"
#include "platform/Sha256.h"
#include "platform/audiohw/AudioHardware.h"

namespace zomirel::api {

namespace {

namespace fs = std::filesystem;

constexpr char kInstallerLogTag[] = "AudioEngine:Device";
constexpr char kManifestPath[] = "/Contents/Info.json";
constexpr char kZipName[] = "QumoAudioPlugin.zip";
constexpr char kDownloadFolderName[] = "QumoAudioPlugin";
constexpr char kStagingName[] = ".QumoAudioPlugin.driver.staging";
constexpr char kBackupName[] = ".QumoAudioPlugin.driver.old";
constexpr char kInstallPrompt[] =
    "如果需要共享电脑声音，请输入您的电脑密码用以安装音频驱动，并重启音频播放软件。";
constexpr char kUninstallPrompt[] = "卸载音频驱动后，将无法共享电脑声音，请确认是否继续卸载";
// Both ends belong to the range: -60033 and -60001 count as failed authorization, while -60034 and
// -60000 are plain failures.
constexpr int32_t kAuthFailFirst = -60033;
constexpr int32_t kAuthFailLast = -60001;
constexpr int kHttpOk = 200;
// Holds back the 100 that ends a download, because the install still has to follow.
constexpr int32_t kDownloadProgressCap = 99;

// Guards g_app_root, which may be set on one thread while an install looks for the bundle on
// another.
std::mutex g_app_root_mutex;
std::string g_app_root;

// The rates a manifest may give its device; any other keeps the default.
// The device layer reads rates as whole numbers.
constexpr double kManifestMinRate = 8000;
constexpr double kManifestMaxRate = 384000;

// Rate and channels keep these defaults when the manifest leaves them out or gives values out of
// range. They are also what an invalid manifest carries, so readers must look at valid first.
struct Manifest {
  bool valid = false;
  std::string version;
  double rate = 48000;
  uint32_t channels = 2;
};

// A path a user could have typed to make a shell do something else is
// refused outright, though nothing here runs a shell.
bool HasUnsafeCharacters(const std::string& path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    // The cast matters where char is signed: the bytes of a UTF-8 name are above 0x7F and would
    // otherwise be negative, and so be refused as control characters.
    return c == '\'' || c == '"' || c == '`' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Returns an absolute path without links, "." parts or a trailing "/". Empty stands for every
// refusal: an empty path, a refused character, or a path that does not exist, since realpath
// resolves only what is there.
std::string Canonical(const std::string& path) {
  if (path.empty() || HasUnsafeCharacters(path)) return {};
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A bundle is valid once it is a directory whose manifest parses as an object and carries the
// expected identifier. A missing version does not make it invalid; it leaves the version empty,
// and isNewVersion then declines the bundle as a candidate, or treats it as absent if it is the
// installed one.
Manifest ReadManifest(const std::string& bundle) {
  Manifest manifest;
  struct stat info {};
  if (bundle.empty() || stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return manifest;
  std::string text;
  if (!platform::ReadWholeFile(bundle + kManifestPath, &text, true)) return manifest;
  platform::JsonText json;
  if (!platform::JsonText::Parse(text, &json) || !json.IsObject()) return manifest;
  const platform::JsonText* identifier = json.Find("CFBundleIdentifier");
  if (!identifier || !identifier->GetString() || *identifier->GetString() != kAudioPluginIdentifier) return manifest;
  manifest.valid = true;
  if (const platform::JsonText* version = json.Find("CFBundleShortVersionString"); version && version->GetString()) {
    manifest.version = *version->GetString();
  }
  double rate = 0;
  // A rate outside the limits is ignored rather than failing the bundle: 44100 is taken, while
  // 384001 or -1 leaves 48000.
  if (const platform::JsonText* r = json.Find("rate");
      r && r->GetDouble(&rate) && rate >= kManifestMinRate && rate <= kManifestMaxRate) {
    manifest.rate = rate;
  }
  uint64_t channels = 0;
  if (const platform::JsonText* c = json.Find("channels"); c && c->GetUInt64(&channels) && channels > 0 && channels <= 8) {
    manifest.channels = static_cast<uint32_t>(channels);
  }
  return manifest;
}

// Private to the user, never through a link planted at the name.
bool WritePrivateFile(const std::string& path, const std::vector<uint8_t>& data) {
  // O_NOFOLLOW makes the open fail when the name itself is a link. The 0600 mode applies only to a
  // file created here, not to one that already exists.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    // A signal may interrupt the write before anything is stored, so it is tried again. A short
    // write just moves the offset on, and any other error leaves the loop with too few bytes
    // counted.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a short write, and its own error counts as a
  // failure because some file systems report lost data only then.
  return close(fd) == 0 && written == data.size();
}

bool PathExists(const std::string& path) {
  // lstat looks at the name itself, so a link whose target is gone still counts as something that
  // occupies it.
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Puts a previous copy back when a failed swap left none.
void RestoreBackup(const std::string& installed, const std::string& backup) {
  // Needed when the old bundle was moved aside but the new one never took its place. If anything
  // holds the installed name, it is left alone. The rename is made by this process, not by the
  // runner, and its error is dropped because the caller already reports a failure.
  if (!PathExists(installed) && PathExists(backup)) {
    std::error_code error;
    fs::rename(backup, installed, error);
  }
}

std::string ApplicationRoot() {
  {
    // The lock covers only the look at the override; the lookup through /proc works on local data.
    std::lock_guard<std::mutex> lock(g_app_root_mutex);
    if (!g_app_root.empty()) return g_app_root;
  }
  char exe[PATH_MAX];
  // readlink does not end its result with a null, so one byte is kept free for the line that adds
  // it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  // Drops the file name and then its folder: /opt/app/bin/tool gives /opt/app.
  return fs::path(exe).parent_path().parent_path().string();
}

}  // namespace

void ZoCAudioPluginInstaller::SetApplicationRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_app_root_mutex);
  g_app_root = root;
}

// Creates the queue on first use and hands out the same one afterwards. Because it is serial, two
// queued installs cannot work on the same staging and backup names at once.
std::shared_ptr<platform::DispatchQueue> ZoCAudioPluginInstaller::InstallQueue() {
  static std::mutex mutex;
  static std::shared_ptr<platform::DispatchQueue> queue;
  std::lock_guard<std::mutex> lock(mutex);
  if (!queue) queue = platform::DispatchQueue::CreateSerial(kAudioPluginInstallQueueName);
  return queue;
}

const char* ZoCAudioPluginInstaller::stringFromInstallState(int32_t state) {
  switch (state) {
    case QumoAudioPluginInstallSuccess:
      return "QumoAudioPluginInstallSuccess";
    case QumoAudioPluginInstalled:
      return "QumoAudioPluginInstalled";
    case QumoAudioPluginInstallFail:
      return "QumoAudioPluginInstallFail";
    case QumoAudioPluginInstallAuthCancel:
      return "QumoAudioPluginInstallAuthCancel";
    case QumoAudioPluginInstallAuthFail:
      return "QumoAudioPluginInstallAuthFail";
    default:
      return "QumoAudioPluginInstallUnknown";
  }
}

std::string ZoCAudioPluginInstaller::pluginFolder() {
  const std::string library = platform::LibraryDir();
  return library.empty() ? std::string() : library + "/audio-plugins";
}

std::string ZoCAudioPluginInstaller::installedPluginPath() { return pluginFolder() + "/" + kAudioPluginBundleName; }

std::string ZoCAudioPluginInstaller::downloadDirectory() {
  const std::string caches = platform::CachesDir();
  if (caches.empty()) return {};
  const std::string folder = caches + "/" + kDownloadFolderName;
  struct stat info {};
  // Anything but a real directory at this name would block the folder. lstat makes a link to a
  // directory count as an obstacle too, so the link is removed and its target stays as it is.
  if (lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) unlink(folder.c_str());
  platform::EnsurePrivateDirectory(folder);
  return folder;
}

std::string ZoCAudioPluginInstaller::getAudioPluginPathInDownloadDirectory() {
  return downloadDirectory() + "/" + kAudioPluginBundleName;
}

std::string ZoCAudioPluginInstaller::getAudioPluginZipPathInDownloadDirectory() {
  return downloadDirectory() + "/" + kZipName;
}

std::string ZoCAudioPluginInstaller::getAudioPluginPathInAppBundle() {
  const std::string root = ApplicationRoot();
  if (root.empty()) return {};
  const std::vector<std::string> folders = {root + "/lib/qumo/plugins", root + "/share/qumo"};
  // The exact places are tried before any search, with lib ahead of share, so a bundle at its
  // usual place wins over a nested copy.
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + kAudioPluginBundleName;
    if (isValidAudioPlugin(candidate)) return candidate;
  }
  // Deeper copies inside those two folders; the walk never leaves them.
  for (const std::string& folder : folders) {
    std::error_code error;
    // A missing folder sets error and the loop is skipped. increment(error) is used because ++
    // would throw on a folder that cannot be read; here such an error just ends the search of that
    // folder.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename() == kAudioPluginBundleName && isValidAudioPlugin(it->path().string())) {
        return it->path().string();
      }
    }
  }
  return {};
}

// The suffix is checked on the resolved path, so "Other.driver/" passes, and a link is judged by
// the name of its target.
bool ZoCAudioPluginInstaller::isValidAudioPlugin(const std::string& path) {
  const std::string canonical = Canonical(path);
  return !canonical.empty() && EndsWith(canonical, ".driver") && ReadManifest(canonical).valid;
}

std::string ZoCAudioPluginInstaller::getAudioPluginVersion(const std::string& path) {
  const Manifest manifest = ReadManifest(Canonical(path));
  return manifest.valid ? manifest.version : std::string();
}

std::string ZoCAudioPluginInstaller::installedVersion() { return getAudioPluginVersion(installedPluginPath()); }

// Walks both texts together and decides at the first difference. For "1.10" against "1.9" the "1"
// and "." match, then the run "10" has two digits against one, so the candidate is greater.
bool ZoCAudioPluginInstaller::IsVersionGreater(const std::string& candidate, const std::string& installed) {
  size_t i = 0, j = 0;
  while (i < candidate.size() && j < installed.size()) {
    const bool a_digit = std::isdigit(static_cast<unsigned char>(candidate[i])) != 0;
    const bool b_digit = std::isdigit(static_cast<unsigned char>(installed[j])) != 0;
    if (a_digit && b_digit) {
      size_t a_end = i, b_end = j;
      while (a_end < candidate.size() && std::isdigit(static_cast<unsigned char>(candidate[a_end]))) ++a_end;
      while (b_end < installed.size() && std::isdigit(static_cast<unsigned char>(installed[b_end]))) ++b_end;
      // Leading zeros do not count; then the longer run is the larger.
      std::string a = candidate.substr(i, a_end - i), b = installed.substr(j, b_end - j);
      // A run of only zeros has no other digit, so find_first_not_of gives npos and min turns that
      // into the whole length. "0" and "00" both become empty and count as equal.
      a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
      b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
      // Comparing lengths and then text avoids turning the runs into integers, so a very long run
      // cannot overflow.
      if (a.size() != b.size()) return a.size() > b.size();
      if (a != b) return a > b;
      i = a_end;
      j = b_end;
      continue;
    }
    // Reached when at least one side is not a digit; the character codes then decide.
    if (candidate[i] != installed[j]) return candidate[i] > installed[j];
    ++i;
    ++j;
  }
  // One text has run out with no difference so far. The candidate is greater only if it has
  // something left, as "1.0.1" has over "1.0"; equal texts give false.
  return i < candidate.size() && j >= installed.size();
}

bool ZoCAudioPluginInstaller::isNewVersion(const std::string& path) {
  const std::string candidate = getAudioPluginVersion(path);
  // False covers an unreadable bundle as well as an older one, so a caller that must tell them
  // apart has to call isValidAudioPlugin first.
  if (candidate.empty()) return false;
  const std::string installed = installedVersion();
  if (installed.empty()) return true;
  return IsVersionGreater(candidate, installed);
}

// The return value tells how launch went. After a status of 0 it waits for the end and fetches the
// output, but takes no exit code from there, which is why installAudioPluginFrom reads the
// installed version back. On any other status result is left unchanged.
int32_t ZoCAudioPluginInstaller::authorizeExecuteCmdArray(const std::vector<std::vector<std::string>>& commands,
                                                         const std::string& prompt, std::string* result) {
  if (commands.empty() || prompt.empty()) return ZoCPrivilegedTask::kStatusNoRunner;
  std::unique_ptr<ZoCPrivilegedTaskProxy> proxy = ZoCPrivilegedTaskProxy::proxyWithPrivilegedTask();
  if (!proxy) return ZoCPrivilegedTask::kStatusNoRunner;
  proxy->setCommands(commands);
  proxy->setPrompt(prompt);
  const int32_t status = proxy->launch();
  if (status == 0) {
    proxy->waitUntilExit();
    if (result) *result = proxy->output();
  }
  return status;
}

int32_t ZoCAudioPluginInstaller::installAudioPluginFrom(const std::string& path) {
  ZOC_LOGI("%s install audio plugin: %s", kInstallerLogTag, path.empty() ? "null" : path.c_str());
  // Compared again here although the queued job has done so, because this method can also be
  // called directly.
  if (!isNewVersion(path)) {
    ZOC_LOGI("%s audio plugin is exist and version is higher", kInstallerLogTag);
    return kNotNewer;
  }
  // Resolving the path drops a trailing "/" and any link, so what is copied
  // is the bundle that was checked.
  const std::string source = Canonical(path);
  // Taken before the copy, as the value the installed bundle must show afterwards.
  const std::string version = getAudioPluginVersion(source);
  const std::string folder = pluginFolder();
  if (source.empty() || folder.empty() || !platform::EnsurePrivateDirectory(folder)) return kNotVerified;
  const std::string installed = installedPluginPath();
  const std::string staging = folder + "/" + kStagingName;
  const std::string backup = folder + "/" + kBackupName;
  // The long copy goes to a staging name in the same folder, so the swap needs only renames there
  // and the installed name is empty just between the two. Leftovers of an interrupted run are
  // cleared first, because cp -R into an existing staging folder would put the bundle inside it.
  std::vector<std::vector<std::string>> commands = {
      {"/bin/rm", "-rf", "--", staging},
      {"/bin/rm", "-rf", "--", backup},
      {"/bin/cp", "-R", "--", source, staging},
  };
  // Added only when there is something to move, since mv fails on a missing source. A first
  // install therefore has five commands and an upgrade six.
  if (PathExists(installed)) commands.push_back({"/bin/mv", "-T", "--", installed, backup});
  // -T: onto the bundle's own name, never into a folder of that name.
  commands.push_back({"/bin/mv", "-T", "--", staging, installed});
  // Must come last: until the new bundle has its name, the backup is the only copy of the old one.
  commands.push_back({"/bin/rm", "-rf", "--", backup});
  std::string result;
  int32_t status = authorizeExecuteCmdArray(commands, kInstallPrompt, &result);
  if (status == 0 && getAudioPluginVersion(installed) != version) {
    ZOC_LOGW("%s installed audio plugin reads version %s, expected %s", kInstallerLogTag,
             getAudioPluginVersion(installed).c_str(), version.c_str());
    status = kNotVerified;
  }
  if (status != 0) RestoreBackup(installed, backup);
  ZOC_LOGI("%s audio share install audioScript = %s ret = %d result = %s", kInstallerLogTag, source.c_str(),
           static_cast<int>(status), result.c_str());
  return status;
}

// Removes the bundle and the leftovers of a broken swap in one runner job, so there is at most one
// prompt. A missing or empty folder gives no commands, which counts as success and still leads to
// the rescan.
int32_t ZoCAudioPluginInstaller::uninstallAudioPlugin() {
  const std::string folder = pluginFolder();
  std::vector<std::vector<std::string>> commands;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // rfind from position 0 is a prefix test, so names such as "QumoAudioPlugin.driver.bak" are
    // removed too.
    if (name.rfind(kAudioPluginBundleName, 0) == 0 || name == kStagingName || name == kBackupName) {
      commands.push_back({"/bin/rm", "-rf", "--", it->path().string()});
    }
  }
  int32_t status = 0;
  std::string result;
  if (!commands.empty()) status = authorizeExecuteCmdArray(commands, kUninstallPrompt, &result);
  if (status == 0) restartAudioDaemon();
  ZOC_LOGI("%s audio share unload audioScript = %s ret = %d result = %s", kInstallerLogTag, folder.c_str(),
           static_cast<int>(status), result.c_str());
  return status;
}

void ZoCAudioPluginInstaller::restartAudioDaemon() {
  // The manifest is read afresh from disk, so the same call serves after an install and after a
  // removal; with no valid bundle there, installed is false.
  const Manifest manifest = ReadManifest(installedPluginPath());
  platform::audiohw::LoopbackDriverSpec spec;
  spec.installed = manifest.valid;
  spec.sample_rate = manifest.rate;
  spec.channels = manifest.channels;
  const platform::audiohw::Status status = platform::audiohw::RescanLoopbackDriver(spec);
  ZOC_LOGI("%s audio plugin rescan installed=%d result=%d", kInstallerLogTag, spec.installed ? 1 : 0,
           static_cast<int>(status));
}

void ZoCAudioPluginInstaller::installAudioPlugin(const std::string& path, CompletionBlock completion) {
  ZOC_LOGI("installAudioPlugin path=%s", path.c_str());
  // The job runs after this call has returned, so it owns copies of the path and the completion.
  // The complete helper inside may hold a reference because it does not outlive the job.
  InstallQueue()->Async([path, completion = std::move(completion)] {
    auto complete = [&completion](int32_t state) {
      if (completion) completion(state);
    };
    // Tested before the version, because the comparison is false for a broken bundle too and would
    // report it as already installed.
    if (!isValidAudioPlugin(path)) {
      ZOC_LOGI("installAudioPlugin path is not valid audio plugin. path=%s", path.c_str());
      complete(QumoAudioPluginInstallFail);
      return;
    }
    const bool need = shouldInstallAudioPlugin(path);
    ZOC_LOGI("installAudioPlugin install need=%d", need ? 1 : 0);
    if (!need) {
      complete(QumoAudioPluginInstalled);
      return;
    }
    const int32_t code = installAudioPluginFrom(path);
    ZOC_LOGI("installAudioPlugin install code=%d", static_cast<int>(code));
    // The order of these tests matters: the cancel code lies inside the range of authorization
    // failures and would be reported as one if the range came first.
    if (code == 0) {
      restartAudioDaemon();
      complete(QumoAudioPluginInstallSuccess);
    } else if (code == ZoCPrivilegedTask::kStatusCancelled) {
      complete(QumoAudioPluginInstallAuthCancel);
    } else if (code >= kAuthFailFirst && code <= kAuthFailLast) {
      complete(QumoAudioPluginInstallAuthFail);
    } else {
      complete(QumoAudioPluginInstallFail);
    }
  });
}

void ZoCAudioPluginInstaller::installAudioPlugin(const std::string& path, ProgressBlock progress,
                                                 CompletionBlock completion) {
  ZOC_LOGI("installAudioPlugin called path=%s", path.empty() ? "nil" : path.c_str());
  // Puts the final 100 in one place for every source, ahead of the completion and only for the two
  // good states.
  CompletionBlock wrapped = [progress, completion = std::move(completion)](int32_t state) {
    if ((state == QumoAudioPluginInstallSuccess || state == QumoAudioPluginInstalled) && progress) progress(100);
    if (completion) completion(state);
  };
  if (!path.empty()) {
    ZOC_LOGI("installAudioPlugin install from path");
    if (progress) progress(0);
    installAudioPlugin(path, std::move(wrapped));
    return;
  }
  const std::string bundled = getAudioPluginPathInAppBundle();
  if (!bundled.empty()) {
    ZOC_LOGI("installAudioPlugin install from app bundle");
    if (progress) progress(0);
    installAudioPlugin(bundled, std::move(wrapped));
    return;
  }
  // Nothing was given or shipped, so an installed copy of any version is good enough. This branch
  // completes on the calling thread before the method returns, whereas the others finish on the
  // install queue.
  if (!installedVersion().empty()) {
    ZOC_LOGI("installAudioPlugin exist");
    wrapped(QumoAudioPluginInstalled);
    return;
  }
  ZOC_LOGI("installAudioPlugin install from zev");
  installFromZevWithProgess(progress, std::move(wrapped));
}

void ZoCAudioPluginInstaller::installFromZevWithProgess(ProgressBlock progress, CompletionBlock completion) {
  ZOC_LOGI("installFromZevWithCompletion called");
  ProgressBlock capped = [progress](int32_t value) {
    if (progress) progress(std::min(value, kDownloadProgressCap));
  };
  // This runs on the install queue and only adds another job there. Waiting for that job here
  // would block the serial queue for good.
  downloadAudioPluginWithProgress(capped, [completion](const std::string& plugin_path, bool failed) {
    if (!failed && !plugin_path.empty()) {
      installAudioPlugin(plugin_path, completion);
    } else if (completion) {
      completion(QumoAudioPluginInstallFail);
    }
  });
}

void ZoCAudioPluginInstaller::downloadAudioPluginWithProgress(ProgressBlock progress, DownloadCompletion completion) {
  std::error_code error;
  // Clears the last download first, so the path returned later cannot point to a bundle left from
  // an earlier package.
  fs::remove_all(getAudioPluginPathInDownloadDirectory(), error);
  fs::remove(getAudioPluginZipPathInDownloadDirectory(), error);
  auto config = platform::ServiceConfig::Current();
  const std::string url = config->GetString("audio_plugin.url");
  if (url.empty()) {
    ZOC_LOGE("downloadAudioPlugin error, no package URL is configured");
    // Completes through the queue, so the caller gets this failure on the same thread as the
    // others and not from inside its own call.
    InstallQueue()->Async([completion] { completion({}, true); });
    return;
  }
  // The downloader lives until its completion has been handled on the
  // install queue, which also ends its session.
  auto holder = std::make_shared<std::shared_ptr<ZoCAudioPluginDownloader>>();
  *holder = ZoCAudioPluginDownloader::initWithProgressBlock(
      progress, [holder, progress, completion](ZoCAudioPluginDownloader*, std::vector<uint8_t> data, int http_status,
                                               bool failed) {
        // The move to the install queue is required: the downloader completes on the poster's
        // thread, and invalidateSession joins that thread, so it cannot be called from there.
        InstallQueue()->Async([holder, progress, completion, data = std::move(data), http_status, failed] {
          if (*holder) (*holder)->invalidateSession();
          // The downloader's completion holds this holder, which holds the downloader. Clearing it
          // breaks that ring; without it neither would be freed.
          holder->reset();
          // Sent after a failure too, so it means only that the transfer is over;
          // installFromZevWithProgess passes it on as 99.
          if (progress) progress(100);
          if (http_status != 0) ZOC_LOGI("downloadAudioPlugin statusCode=%d", http_status);
          if (failed || http_status != kHttpOk) {
            completion({}, true);
            return;
          }
          const std::string path = unzipDownloadData(data);
          completion(path, path.empty());
        });
      });
  (*holder)->startWithUrl(url, config->GetString("https.ca_file"));
}

std::string ZoCAudioPluginInstaller::unzipDownloadData(const std::vector<uint8_t>& data) {
  if (data.empty()) {
    ZOC_LOGE("unzipDownloadData error, data is nil");
    return {};
  }
  const std::string pinned = platform::ServiceConfig::Current()->GetString("audio_plugin.sha256");
  platform::Sha256Digest digest;
  // The digest is checked before a byte reaches the disk, and without a configured digest every
  // package is refused. The configured text is put in lower case first, so it may be written in
  // either case.
  if (pinned.empty() || !platform::Sha256(data.data(), data.size(), &digest) ||
      platform::Sha256Hex(digest) != [&pinned] {
        std::string lower = pinned;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
      }()) {
    ZOC_LOGE("unzipDownloadData error, the package does not match its pinned SHA-256");
    return {};
  }
  const std::string zip = getAudioPluginZipPathInDownloadDirectory();
  if (!WritePrivateFile(zip, data)) {
    ZOC_LOGE("unzipDownloadData error, writeToFile fail!");
    return {};
  }
  ZoCZipArchive archive;
  // The archive refuses entries that would land outside the folder.
  const bool ok = archive.UnzipOpenFile(zip) && archive.UnzipFileTo(downloadDirectory(), true);
  // Closed before ok is looked at, so a failed unpack releases the archive as well.
  archive.UnzipCloseFile();
  if (!ok) {
    ZOC_LOGE("unzipDownloadData error, unzip fail!");
    return {};
  }
  // Returned without a check that it exists; a package that lacks this folder fails later in
  // isValidAudioPlugin.
  return getAudioPluginPathInDownloadDirectory();
}

}  // namespace zomirel::api
