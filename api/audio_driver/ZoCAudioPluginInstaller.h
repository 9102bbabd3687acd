// Installs, updates and removes the loopback driver: a bundle folder
// "QumoAudioPlugin.driver" whose manifest "Contents/Info.json" names the
// identifier "com.kestrin.QumoAudioPlugin", its "CFBundleShortVersionString"
// and optionally the device's "rate" and "channels". Installed copies live
// in $XDG_DATA_HOME/qumo/audio-plugins/; installing ends with a rescan of
// the audio backend, which then offers the driver's device.
//
// A bundle comes from a path, from the application's own files (beside the
// executable: lib/qumo/plugins and share/qumo) or from a download whose
// SHA-256 the service configuration pins ("audio_plugin.url",
// "audio_plugin.sha256"). The copy runs through the privileged runner as
// fixed programs with argument vectors; it is staged under a temporary name,
// swapped in, and the installed version is read back before success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zomirel::platform {
class DispatchQueue;
}

namespace zomirel::api {

enum AudioPluginInstallState : int32_t {
  QumoAudioPluginInstallSuccess = 0,
  QumoAudioPluginInstalled = 1,  // an equal or newer version is installed
  QumoAudioPluginInstallFail = 2,
  QumoAudioPluginInstallAuthCancel = 3,
  QumoAudioPluginInstallAuthFail = 4,
};

inline constexpr char kAudioPluginBundleName[] = "QumoAudioPlugin.driver";
inline constexpr char kAudioPluginIdentifier[] = "com.kestrin.QumoAudioPlugin";
inline constexpr char kAudioPluginInstallQueueName[] = "install_audio_plugin_queue";

class ZoCAudioPluginInstaller {
 public:
  using ProgressBlock = std::function<void(int32_t progress)>;
  using CompletionBlock = std::function<void(int32_t state)>;
  using DownloadCompletion = std::function<void(const std::string& plugin_path, bool failed)>;

  // Codes of installAudioPluginFrom besides the runner's.
  static constexpr int32_t kNotNewer = -1;
  static constexpr int32_t kNotVerified = -2;

  // The entry point: a given path, else the application's bundle, else an
  // installed copy (state 1), else a download. Progress 100 precedes states
  // 0 and 1; download progress stops at 99 until then.
  static void installAudioPlugin(const std::string& path, ProgressBlock progress, CompletionBlock completion);
  // Checks, compares and installs on the install queue; the completion runs
  // there.
  static void installAudioPlugin(const std::string& path, CompletionBlock completion);
  static void installFromZevWithProgess(ProgressBlock progress, CompletionBlock completion);
  static void downloadAudioPluginWithProgress(ProgressBlock progress, DownloadCompletion completion);
  // Checks the bytes against the pinned digest, then unpacks them into the
  // download folder; the expected bundle path there, or empty.
  static std::string unzipDownloadData(const std::vector<uint8_t>& data);
  static int32_t installAudioPluginFrom(const std::string& path);
  static int32_t uninstallAudioPlugin();
  // Runs argument vectors through the runner; kStatusNoRunner without
  // commands, prompt or runner.
  static int32_t authorizeExecuteCmdArray(const std::vector<std::vector<std::string>>& commands,
                                          const std::string& prompt, std::string* result);

  static bool isValidAudioPlugin(const std::string& path);
  static bool shouldInstallAudioPlugin(const std::string& path) { return isNewVersion(path); }
  static bool isNewVersion(const std::string& path);
  // Empty when the bundle or its version cannot be read.
  static std::string getAudioPluginVersion(const std::string& path);
  static std::string installedVersion();
  // True when `candidate` is greater, comparing runs of digits as numbers.
  static bool IsVersionGreater(const std::string& candidate, const std::string& installed);

  static std::string pluginFolder();
  static std::string installedPluginPath();
  static std::string getAudioPluginPathInAppBundle();
  static std::string getAudioPluginPathInDownloadDirectory();
  static std::string getAudioPluginZipPathInDownloadDirectory();
  static std::string downloadDirectory();
  static const char* stringFromInstallState(int32_t state);

  // What stands in for restarting the audio daemon: the backend makes the
  // driver's device when a valid copy is installed, else drops it.
  static void restartAudioDaemon();

  // The application's folder (the executable's parent's parent by default).
  static void SetApplicationRoot(const std::string& root);
  static std::shared_ptr<platform::DispatchQueue> InstallQueue();
};

}  // namespace zomirel::api
