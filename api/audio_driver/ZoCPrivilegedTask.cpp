/*
 * Keeps a table of runner factories by class name and supplies the default runner, which starts
 * programs with posix_spawn and gathers their standard output. A caller gets a runner from
 * CreatePrivilegedTask, sets its commands and prompt, then calls launch, which passes the argument
 * vectors to RunArgumentVector one after another. One mutex guards both the table and the
 * confirmation hook; each is copied out under it and called after it is released.
 */
#include "api/audio_driver/ZoCPrivilegedTask.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "basic/utils/zog_logger.h"

extern char** environ;

namespace zomirel::api {

namespace {

std::mutex g_privileged_registry_mutex;
std::function<bool(const std::string&)> g_privileged_confirm;

// Built on first use, so a registration made while other statics are still being initialised finds
// the table ready. Hold g_privileged_registry_mutex while using the reference.
std::map<std::string, PrivilegedTaskFactory>& Registry() {
  static std::map<std::string, PrivilegedTaskFactory> registry{{"ZoCPrivilegedTask", DefaultPrivilegedTaskFactory()}};
  return registry;
}

class DefaultPrivilegedTask final : public ZoCPrivilegedTask {
 public:
  void setLaunchPath(const std::string& path) override {
    // Any count other than one collapses to a single empty vector, so a path set after setCommands
    // with three programs drops all three. With exactly one, its arguments are kept.
    if (commands_.size() != 1) commands_.assign(1, {});
    if (commands_[0].empty()) commands_[0].push_back(path);
    else commands_[0][0] = path;
  }
  void setArguments(const std::vector<std::string>& arguments) override {
    // The empty string reserves argv[0], so path and arguments may be set in either order. If no
    // path follows, RunArgumentVector refuses the vector.
    if (commands_.size() != 1) commands_.assign(1, {""});
    if (commands_[0].empty()) commands_[0].push_back("");
    commands_[0].resize(1);
    commands_[0].insert(commands_[0].end(), arguments.begin(), arguments.end());
  }
  void setCommands(const std::vector<std::vector<std::string>>& commands) override { commands_ = commands; }
  void setPrompt(const std::string& prompt) override { prompt_ = prompt; }

  int32_t launch() override {
    std::function<bool(const std::string&)> confirm;
    {
      std::lock_guard<std::mutex> lock(g_privileged_registry_mutex);
      confirm = g_privileged_confirm;
    }
    if (confirm && !confirm(prompt_)) return kStatusCancelled;
    for (const auto& argv : commands_) {
      // Output is appended and not cleared, so it includes what a failing program wrote and grows
      // over repeated launches.
      const int32_t status = RunArgumentVector(argv, &output_);
      if (status != 0) return status;
    }
    return 0;
  }
  // Every program has finished when launch returns.
  void waitUntilExit() override {}
  std::string output() const override { return output_; }

 private:
  std::vector<std::vector<std::string>> commands_;
  std::string prompt_;
  std::string output_;
};

}  // namespace

PrivilegedTaskFactory DefaultPrivilegedTaskFactory() {
  return [] { return std::make_unique<DefaultPrivilegedTask>(); };
}

void RegisterPrivilegedTaskClass(const std::string& class_name, PrivilegedTaskFactory factory) {
  std::lock_guard<std::mutex> lock(g_privileged_registry_mutex);
  if (factory) {
    Registry()[class_name] = std::move(factory);
  } else {
    Registry().erase(class_name);
  }
}

std::unique_ptr<ZoCPrivilegedTask> CreatePrivilegedTask(const std::string& class_name) {
  PrivilegedTaskFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_privileged_registry_mutex);
    auto found = Registry().find(class_name);
    if (found == Registry().end()) return nullptr;
    factory = found->second;
  }
  return factory();
}

void SetPrivilegedTaskConfirmation(std::function<bool(const std::string& prompt)> confirm) {
  std::lock_guard<std::mutex> lock(g_privileged_registry_mutex);
  g_privileged_confirm = std::move(confirm);
}

int32_t RunArgumentVector(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return ZoCPrivilegedTask::kStatusLaunchFailed;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard output
  // lacks the flag and survives.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ZoCPrivilegedTask::kStatusLaunchFailed;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read loop below would not see end of file.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    ZOC_LOGW("privileged task: cannot start %s: %d", argv[0].c_str(), spawned);
    return ZoCPrivilegedTask::kStatusLaunchFailed;
  }
  char buffer[4096];
  // Drain before waitpid: a child that fills the pipe blocks until someone reads, so waiting first
  // could hang both.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (output) output->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ZoCPrivilegedTask::kStatusLaunchFailed;
  }
  // Exit code 3 returns 3; a program killed by a signal has no exit code and yields
  // kStatusLaunchFailed.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return ZoCPrivilegedTask::kStatusLaunchFailed;
}

}  // namespace zomirel::api
