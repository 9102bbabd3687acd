// qumo-demo-member: a second member for the demo, on the engine's public API
// alone. It enters a room, publishes the default camera (on a machine
// without cameras, the virtual test pattern) and the default microphone
// (the virtual backend's tone when the run's audio.json says so), and stays
// until SIGINT, SIGTERM or SIGHUP.
//
//   qumo-demo-member --app-id N --room R --user U
//
// Prints "in room R as U" once the entry succeeded, and "sending video" once
// its first camera frame went out; a failed entry ends the program with
// status 1.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qumo/QumoCloud.h"

namespace {

using zomirel::api::QumoCloud;

// Signals that end the wait in main; the delegate sends SIGUSR1 when the
// entry failed.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

class MemberDelegate : public zomirel::api::QumoImplementing<MemberDelegate, zomirel::api::QumoCloudDelegate> {
 public:
  MemberDelegate(std::string room, std::string user) : room_(std::move(room)), user_(std::move(user)) {}

  void onEnterRoom(int64_t result) override {
    if (result >= 0) {
      std::printf("in room %s as %s\n", room_.c_str(), user_.c_str());
      std::fflush(stdout);
      return;
    }
    std::fprintf(stderr, "qumo-demo-member: entering room %s failed (%lld)\n", room_.c_str(),
                 static_cast<long long>(result));
    failed_ = true;
    kill(getpid(), SIGUSR1);
  }
  void onExitRoom(int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exited_ = true;
    exited_cv_.notify_all();
  }
  void onError(int32_t code, const std::string& message, const void*) override {
    std::fprintf(stderr, "qumo-demo-member: error %d: %s\n", code, message.c_str());
  }
  // Entering comes well before the camera's first encoded frame; whoever
  // times the member's picture waits for this line.
  void onSendFirstLocalVideoFrame(int64_t streamType) override {
    if (streamType != zomirel::api::QumoVideoStreamTypeBig) return;
    std::printf("sending video\n");
    std::fflush(stdout);
  }
  void onRemoteUserEnterRoom(const std::string& userId) override {
    std::printf("%s entered\n", userId.c_str());
    std::fflush(stdout);
  }

  bool failed() const { return failed_; }
  // True once the engine confirmed the exit, false after `limit`.
  bool WaitForExit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return exited_cv_.wait_for(lock, limit, [this] { return exited_; });
  }

 private:
  const std::string room_;
  const std::string user_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable exited_cv_;
  bool exited_ = false;
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "qumo-demo-member: %s\nusage: qumo-demo-member --app-id N --room R --user U\n",
               problem.c_str());
  return 2;
}

// A whole decimal number within 1..UINT32_MAX, or 0.
uint32_t PositiveU32(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string app_id_text;
  std::string room_text;
  std::string user;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value after " + arg);
    if (arg == "--app-id") {
      app_id_text = argv[++i];
    } else if (arg == "--room") {
      room_text = argv[++i];
    } else if (arg == "--user") {
      user = argv[++i];
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  const uint32_t app_id = PositiveU32(app_id_text);
  const uint32_t room = PositiveU32(room_text);
  if (app_id == 0) return Usage("--app-id needs a positive number");
  if (room == 0) return Usage("--room needs a positive number");
  if (user.empty()) return Usage("--user needs a name");

  // Blocked before the engine starts its threads, which inherit the mask.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto delegate = std::make_shared<MemberDelegate>(room_text, user);
  std::shared_ptr<QumoCloud> engine = QumoCloud::sharedInstance();
  // No main queue runs here: callbacks come on a queue of their own.
  engine->setDelegateQueue(zomirel::api::QumoCreateSerialQueue("QumoDemoMemberDelegateQueue"));
  engine->setDelegate(delegate);
  engine->startLocalPreview(nullptr);
  engine->startLocalAudio();
  // The virtual microphone plays a steady tone, which noise suppression
  // learns as background noise and removes within about a second: the
  // member would fall silent while the tone goes on.
  engine->callExperimentalAPI(R"({"api": "enableAudioANS", "params": {"enable": 0}})");
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->sdkAppId = app_id;
  params->roomId = room;
  params->userId = user;
  // The local demo service takes any signature.
  params->userSig = "qumo-demo-member";
  engine->enterRoom(params, zomirel::api::QumoAppSceneVideoCall);

  int received = 0;
  sigwait(&stop_signals, &received);
  const bool failed = delegate->failed();
  if (!failed) {
    engine->exitRoom();
    if (!delegate->WaitForExit(std::chrono::seconds(3))) {
      std::fprintf(stderr, "qumo-demo-member: the exit was not confirmed in time\n");
    }
  }
  engine->stopLocalAudio();
  engine->stopLocalPreview();
  engine.reset();
  QumoCloud::destroySharedIntance();
  return failed ? 1 : 0;
}
