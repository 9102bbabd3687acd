/*
 * Drives the installer from its public entry point against a temporary home, a virtual audio
 * backend and a runner that records its jobs. The fixture swaps in the backend and the runner and
 * puts the former state back at the end, since both are registered for the whole process. Install
 * turns the asynchronous call into a blocking one, and the tests then compare the returned state
 * with the disk, the device list and the recorded commands. The download tests add a local HTTPS
 * server and a service configuration that pins the package.
 */
#include "api/audio_driver/ZoCAudioPluginInstaller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio_driver/ZoCPrivilegedTaskProxy.h"
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "basic/utils/ZoCZipArchive.h"
#include "platform/DispatchQueue.h"
#include "platform/ServiceConfig.h"
#include "platform/Sha256.h"
#include "platform/audiohw/VirtualAudioBackend.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace zo_c_audio_plugin_installer_test {

namespace fs = std::filesystem;
namespace hw = platform::audiohw;

// A runner that answers a fixed status, or runs what it is given with the
// default runner, and records every job.
class RecordingRunner final : public ZoCPrivilegedTask {
 public:
  // Shared by the test and the runners, because a new runner is made for each job and is gone
  // before the test looks. The mutex is needed since jobs arrive from the install queue.
  struct Log {
    std::mutex mutex;
    std::vector<std::vector<std::vector<std::string>>> jobs;
    size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return jobs.size();
    }
  };
  // The first pair of parentheses gets the default factory and the second calls it, so each
  // recorder wraps a default runner of its own.
  RecordingRunner(std::shared_ptr<Log> log, bool run, int32_t status)
      : log_(std::move(log)), run_(run), status_(status), inner_(DefaultPrivilegedTaskFactory()()) {}
  void setLaunchPath(const std::string& path) override { inner_->setLaunchPath(path); }
  void setArguments(const std::vector<std::string>& arguments) override { inner_->setArguments(arguments); }
  void setCommands(const std::vector<std::vector<std::string>>& commands) override {
    // Kept as a copy because launch records the commands, which have by then been handed to the
    // inner runner.
    commands_ = commands;
    inner_->setCommands(commands);
  }
  void setPrompt(const std::string& prompt) override { inner_->setPrompt(prompt); }
  int32_t launch() override {
    {
      // Recorded before the outcome is known, so a job that is refused with a fixed status counts
      // too. The lock ends before the commands run.
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->jobs.push_back(commands_);
    }
    return run_ ? inner_->launch() : status_;
  }
  void waitUntilExit() override {}
  std::string output() const override { return inner_->output(); }

 private:
  std::shared_ptr<Log> log_;
  bool run_;
  int32_t status_;
  std::unique_ptr<ZoCPrivilegedTask> inner_;
  std::vector<std::vector<std::string>> commands_;
};

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    previous_ = hw::InstallBackend(backend_);
    const auto devices = backend_->AddStandardDevices();
    // The standard loopback device is taken away, so a driver device found later must come from a
    // rescan.
    backend_->RemoveDevice(devices.loopback);
    UseRunner(true, 0);
  }
  ~InstallerTest() override {
    // The default factory comes back even if a test registered a refusing runner or none, so later
    // tests do not inherit it.
    RegisterPrivilegedTaskClass(kPrivilegedTaskClassName, DefaultPrivilegedTaskFactory());
    hw::InstallBackend(previous_);
  }
  void UseRunner(bool run, int32_t status) {
    // A local copy lets the factory hold the log itself and not the fixture.
    auto log = log_;
    RegisterPrivilegedTaskClass(kPrivilegedTaskClassName,
                                [log, run, status] { return std::make_unique<RecordingRunner>(log, run, status); });
  }
  // A bundle folder `name` under the test home with that manifest.
  std::string MakeBundle(const std::string& name, const std::string& version,
                         const std::string& identifier = kAudioPluginIdentifier, const std::string& rate = "48000") {
    // The version is part of the path, so 1.9 and 1.10 of the same bundle name can exist side by
    // side. The rate goes into the JSON as bare text, which is how a test can write 1e300.
    const std::string path = home_.root() + "/bundles/" + version + "/" + name;
    EXPECT_TRUE(test::WriteFile(path + "/Contents/Info.json", "{\"CFBundleIdentifier\": \"" + identifier +
                                                                  "\", \"CFBundleShortVersionString\": \"" +
                                                                  version + "\", \"rate\": " + rate +
                                                                  ", \"channels\": 2}"));
    EXPECT_TRUE(test::WriteFile(path + "/Contents/Linux/driver.bin", "driver " + version));
    return path;
  }
  int32_t Install(const std::string& path, std::vector<int32_t>* progress = nullptr) {
    // The shared pointers keep these objects alive for callbacks that arrive after the wait below
    // has timed out and this function has returned.
    auto done = std::make_shared<std::promise<int32_t>>();
    auto seen = std::make_shared<std::vector<int32_t>>();
    auto mutex = std::make_shared<std::mutex>();
    ZoCAudioPluginInstaller::installAudioPlugin(
        path,
        [seen, mutex](int32_t value) {
          std::lock_guard<std::mutex> lock(*mutex);
          seen->push_back(value);
        },
        [done](int32_t state) { done->set_value(state); });
    // Taking the future after the call is fine even if the state was already set, since a promise
    // keeps its value.
    auto future = done->get_future();
    // -999 matches no install state, so a timeout shows up as a failed comparison and not as a
    // hang.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -999;
    if (progress) {
      std::lock_guard<std::mutex> lock(*mutex);
      *progress = *seen;
    }
    return future.get();
  }
  bool DriverDevicePresent() { return DriverDeviceRate() != 0; }
  // The nominal rate of the driver's device; 0 without one.
  int32_t DriverDeviceRate() {
    for (hw::ObjectId id : backend_->devices()) {
      const audio::Hardware hardware = audio::Hardware::MakeOutputHardware(id);
      if (!hardware.IsInvalid() && hardware.name == hw::kLoopbackDriverDeviceName) return hardware.NominalSampleRate();
    }
    return 0;
  }

  test::ScopedTestHome home_;
  std::shared_ptr<hw::VirtualAudioBackend> backend_ = std::make_shared<hw::VirtualAudioBackend>();
  std::shared_ptr<hw::AudioBackend> previous_;
  std::shared_ptr<RecordingRunner::Log> log_ = std::make_shared<RecordingRunner::Log>();
};

TEST(InstallStateTest, NamesEveryStateAndUnknownOnes) {
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(0), "QumoAudioPluginInstallSuccess");
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(1), "QumoAudioPluginInstalled");
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(2), "QumoAudioPluginInstallFail");
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(3), "QumoAudioPluginInstallAuthCancel");
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(4), "QumoAudioPluginInstallAuthFail");
  // 5 and -1 lie just outside the range of known states on either side.
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(5), "QumoAudioPluginInstallUnknown");
  EXPECT_STREQ(ZoCAudioPluginInstaller::stringFromInstallState(-1), "QumoAudioPluginInstallUnknown");
}

TEST(InstallStateTest, VersionsCompareDigitRunsAsNumbers) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool greater;
  };
  // Each pair ends the comparison in another way: "2" beats "1.99" at the first run, "1.0.1" wins
  // by what is left over, and "1.02" equals "1.2" once the zero is dropped, so it is not greater.
  for (const Case& c : {Case{"1.10", "1.9", true}, Case{"1.0", "1.0", false}, Case{"1.9", "1.10", false},
                        Case{"2", "1.99", true}, Case{"1.0.1", "1.0", true}, Case{"1.0", "1.0.1", false},
                        Case{"1.02", "1.2", false}}) {
    EXPECT_EQ(ZoCAudioPluginInstaller::IsVersionGreater(c.candidate, c.installed), c.greater)
        << c.candidate << " vs " << c.installed;
  }
}

// A folder of another name, given with a trailing "/", ends up installed as
// the driver's bundle; the backend then offers the device and the device
// layer hears the list change.
TEST_F(InstallerTest, InstallsRenamesRescansAndThenKnowsItIsInstalled) {
  // The listener gets a queue of its own, so its calls can be waited for separately from the
  // install.
  auto queue = platform::DispatchQueue::CreateSerial("installer-test-listener");
  std::atomic<int> list_changes{0};
  auto block = std::make_shared<const hw::PropertyListener>(
      [&list_changes](hw::ObjectId, const std::vector<hw::PropertyAddress>&) { ++list_changes; });
  ASSERT_EQ(hw::AddPropertyListener(hw::kSystemObject, {hw::kPropertyDevices, hw::kScopeGlobal, 0}, queue, block), 0);

  const std::string bundle = MakeBundle("Other.driver", "1.9");
  std::vector<int32_t> progress;
  EXPECT_EQ(Install(bundle + "/", &progress), QumoAudioPluginInstallSuccess);
  // The 0 comes from the entry point when it picks the given path and the 100 from its completion
  // wrapper; an install from a path reports nothing between.
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 100}));
  EXPECT_EQ(ZoCAudioPluginInstaller::installedVersion(), "1.9");
  EXPECT_FALSE(fs::exists(ZoCAudioPluginInstaller::pluginFolder() + "/Other.driver"));
  EXPECT_TRUE(DriverDevicePresent());
  // An empty job on a serial queue returns only after those before it, so notifications already
  // queued have been counted by now.
  queue->Sync([] {});
  EXPECT_GE(list_changes.load(), 1);
  // The listener refers to the local counter, so it has to be removed before the test returns.
  hw::RemovePropertyListener(hw::kSystemObject, {hw::kPropertyDevices, hw::kScopeGlobal, 0}, queue, block);

  // The whole swap goes to the runner as one job, so the user is asked once.
  ASSERT_EQ(log_->count(), 1u);
  for (const auto& argv : log_->jobs[0]) {
    EXPECT_NE(argv[0], "/bin/sh");
    // The path was given with a trailing "/", so this shows that the command uses the resolved
    // source.
    for (const auto& arg : argv) EXPECT_NE(arg.back(), '/') << arg;
  }

  // The same version again needs no runner.
  EXPECT_EQ(Install(MakeBundle("QumoAudioPlugin.driver", "1.9")), QumoAudioPluginInstalled);
  // The count has not moved: the version check ended the second install before any command was
  // built.
  EXPECT_EQ(log_->count(), 1u);
}

// The manifest's rate reaches the device only when a device can run at it.
TEST_F(InstallerTest, TheDriverDeviceRunsAtTheManifestRateOnlyWhenItIsPlausible) {
  struct Case {
    std::string rate;
    int32_t deviceRate;
  };
  // The odd rates do not fail the install; they fall back to 48000. 384001 is just above the upper
  // limit, and 0.5 and -1 are below the lower one.
  for (const Case& c : {Case{"44100", 44100}, Case{"1e300", 48000}, Case{"-1", 48000}, Case{"0.5", 48000},
                        Case{"384001", 48000}}) {
    ASSERT_EQ(Install(MakeBundle("QumoAudioPlugin.driver", "2.0", kAudioPluginIdentifier, c.rate)),
              QumoAudioPluginInstallSuccess)
        << c.rate;
    EXPECT_EQ(DriverDeviceRate(), c.deviceRate) << c.rate;
    // Each round must remove the driver, because the same version 2.0 would otherwise be reported
    // as already installed in the next one.
    ASSERT_EQ(ZoCAudioPluginInstaller::uninstallAudioPlugin(), 0) << c.rate;
    EXPECT_FALSE(DriverDevicePresent()) << c.rate;
  }
}

TEST_F(InstallerTest, AnUpgradeReplacesTheOldBundle) {
  ASSERT_EQ(Install(MakeBundle("QumoAudioPlugin.driver", "1.9")), QumoAudioPluginInstallSuccess);
  // 1.10 over 1.9 also needs the numeric comparison; by plain text order it would count as older
  // and be skipped.
  ASSERT_EQ(Install(MakeBundle("QumoAudioPlugin.driver", "1.10")), QumoAudioPluginInstallSuccess);
  EXPECT_EQ(ZoCAudioPluginInstaller::installedVersion(), "1.10");
  const std::string installed = ZoCAudioPluginInstaller::installedPluginPath();
  // A move into the existing folder, instead of onto its name, would leave the new bundle nested
  // here.
  EXPECT_FALSE(fs::exists(installed + "/QumoAudioPlugin.driver"));
  EXPECT_EQ(test::ReadFile(installed + "/Contents/Linux/driver.bin"), "driver 1.10");
  // An older bundle is not an error: the state says that an equal or newer one is already there.
  EXPECT_EQ(Install(MakeBundle("QumoAudioPlugin.driver", "1.0")), QumoAudioPluginInstalled);

  EXPECT_EQ(ZoCAudioPluginInstaller::uninstallAudioPlugin(), 0);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(DriverDevicePresent());
}

TEST_F(InstallerTest, RunnerStatusesMapToStates) {
  struct Case {
    int32_t code;
    int32_t state;
  };
  const std::string bundle = MakeBundle("QumoAudioPlugin.driver", "1.0");
  // Takes both ends of the authorization range and the codes just outside it: -60033 and -60001
  // give state 4, -60034 and -60000 give state 2. -60006 is inside the range but gives 3, because
  // cancelling is tested first.
  for (const Case& c : {Case{-60006, 3}, Case{-60033, 4}, Case{-60001, 4}, Case{-60020, 4}, Case{-60034, 2},
                        Case{-60000, 2}, Case{1, 2}}) {
    SCOPED_TRACE(c.code);
    // With run false no command is executed, so nothing gets installed and the same bundle stays
    // new for every round.
    UseRunner(false, c.code);
    EXPECT_EQ(Install(bundle), c.state);
  }
  EXPECT_TRUE(ZoCAudioPluginInstaller::installedVersion().empty());
  // With no factory registered the runner is missing, and the code for that lies in the
  // authorization range.
  RegisterPrivilegedTaskClass(kPrivilegedTaskClassName, nullptr);
  EXPECT_EQ(Install(bundle), QumoAudioPluginInstallAuthFail);
  EXPECT_FALSE(DriverDevicePresent());
}

TEST_F(InstallerTest, BadPathsFailWithoutRunningAnything) {
  const std::string good = MakeBundle("QumoAudioPlugin.driver", "1.0");
  // These copies carry a valid manifest, so each is refused for one reason alone: the quote in
  // this path, or the missing ".driver" suffix of the plain folder below.
  const std::string quoted = home_.root() + "/it's.driver";
  fs::create_directories(quoted + "/Contents");
  fs::copy_file(good + "/Contents/Info.json", quoted + "/Contents/Info.json");
  const std::string plain_folder = home_.root() + "/bundles/plain";
  fs::create_directories(plain_folder + "/Contents");
  fs::copy_file(good + "/Contents/Info.json", plain_folder + "/Contents/Info.json");
  // The last path exists but is a file inside a good bundle, so it fails on the suffix as well as
  // on not being a folder.
  for (const std::string& path : {quoted, plain_folder, MakeBundle("Wrong.driver", "2.0", "com.example.other"),
                                  home_.root() + "/missing.driver", good + "/Contents/Info.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Install(path), QumoAudioPluginInstallFail);
  }
  // All of these were turned down before the runner was asked, so the user would see no prompt.
  EXPECT_EQ(log_->count(), 0u);
}

// Downloads come from the fake service at 127.0.0.1 over HTTPS.
class DownloadTest : public InstallerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(home_.root()));
    const std::string bundle = MakeBundle("QumoAudioPlugin.driver", "1.2");
    zip_ = MakeZip({{bundle + "/Contents/Info.json", "QumoAudioPlugin.driver/Contents/Info.json"},
                    {bundle + "/Contents/Linux/driver.bin", "QumoAudioPlugin.driver/Contents/Linux/driver.bin"}});
    // The handler reads zip_ when a request comes in, so a test can replace the package after this
    // setup.
    server_.Route("/QumoAudioPlugin_1_0.zip", [this](const test::FakeHttpsRequest&) {
      test::FakeHttpsResponse response;
      response.body = zip_;
      return response;
    });
  }
  // Packs pairs of a source file and its name in the archive. The names are passed on as given,
  // which lets a test write one that climbs out of the folder.
  std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = home_.root() + "/made.zip";
    ZoCZipArchive archive;
    EXPECT_TRUE(archive.CreateZipFile2(path));
    for (const auto& [file, name] : entries) EXPECT_TRUE(archive.addFileToZip(file, name));
    EXPECT_TRUE(archive.CloseZipFile2());
    return test::ReadFile(path);
  }
  // The digest is taken from body and not from what the server sends, so a test can pin one
  // package and serve another.
  void Configure(const std::string& target, const std::string& body) {
    platform::Sha256Digest digest;
    ASSERT_TRUE(platform::Sha256(body.data(), body.size(), &digest));
    ASSERT_TRUE(test::WriteFile(home_.config() + "/qumo/service.json",
                                "{\"audio_plugin\": {\"url\": \"" + server_.Url(target) + "\", \"sha256\": \"" +
                                    platform::Sha256Hex(digest) + "\"}, \"https\": {\"ca_file\": \"" +
                                    server_.ca_file() + "\"}}"));
    // The file alone changes nothing for the installer, which asks the current configuration;
    // loading it again brings in the new address and digest.
    platform::ServiceConfig::Load();
  }

  test::FakeHttpsServer server_;
  std::string zip_;
};

TEST_F(DownloadTest, ADownloadedPackageIsCheckedUnpackedAndInstalled) {
  Configure("/QumoAudioPlugin_1_0.zip", zip_);
  std::vector<int32_t> progress;
  // With an empty path, and no bundle found beside the test program or installed, the entry point
  // goes on to the download.
  EXPECT_EQ(Install("", &progress), QumoAudioPluginInstallSuccess);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Only the last value may be 100. The 100 that ends the transfer has to arrive here as 99,
  // because the install comes after it.
  for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 99) << i;
  EXPECT_EQ(ZoCAudioPluginInstaller::installedVersion(), "1.2");
  EXPECT_TRUE(DriverDevicePresent());
  // Installed now: nothing more is fetched.
  EXPECT_EQ(Install(""), QumoAudioPluginInstalled);
  // The second call found the installed copy before it came to the download, so the server saw a
  // single request.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(DownloadTest, A404OrAForeignPackageFails) {
  // The digest is right here, so the status 404 alone must fail the install.
  Configure("/missing.zip", zip_);
  EXPECT_EQ(Install(""), QumoAudioPluginInstallFail);
  // The server still sends zip_, whose digest differs from that of the longer text pinned here.
  Configure("/QumoAudioPlugin_1_0.zip", zip_ + "tampered");
  EXPECT_EQ(Install(""), QumoAudioPluginInstallFail);
  const std::string outside = home_.root() + "/evil.txt";
  ASSERT_TRUE(test::WriteFile(outside, "evil"));
  // This package matches its digest, so the unpacking itself has to refuse the entry that points
  // above the download folder.
  zip_ = MakeZip({{outside, "../evil.txt"}});
  Configure("/QumoAudioPlugin_1_0.zip", zip_);
  EXPECT_EQ(Install(""), QumoAudioPluginInstallFail);
  EXPECT_FALSE(fs::exists(ZoCAudioPluginInstaller::downloadDirectory() + "/../evil.txt"));
  EXPECT_TRUE(ZoCAudioPluginInstaller::installedVersion().empty());
  // None of the three packages got as far as the privileged runner.
  EXPECT_EQ(log_->count(), 0u);
}

}  // namespace zo_c_audio_plugin_installer_test
}  // namespace zomirel::api
