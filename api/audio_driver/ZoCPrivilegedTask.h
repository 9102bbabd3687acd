// What runs the driver installer's commands. A runner is looked up by class
// name in a small registry; the name the installer asks for is
// "ZoCPrivilegedTask". The default runner here needs no elevation (the
// plug-in folder belongs to the user): it asks an optional confirmation
// hook with the prompt, then runs each argument vector in order as a
// program of its own, never through a shell, and stops at the first that
// fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zomirel::api {

class ZoCPrivilegedTask {
 public:
  // Statuses of launch besides 0 and a program's own exit status.
  static constexpr int32_t kStatusNoRunner = -60001;
  static constexpr int32_t kStatusCancelled = -60006;
  static constexpr int32_t kStatusLaunchFailed = -1;

  virtual ~ZoCPrivilegedTask() = default;

  // One program: its absolute path and its arguments (argv[1..]).
  virtual void setLaunchPath(const std::string& path) = 0;
  virtual void setArguments(const std::vector<std::string>& arguments) = 0;
  // Several programs run in order under one confirmation; replaces the
  // launch path and arguments.
  virtual void setCommands(const std::vector<std::vector<std::string>>& commands) = 0;
  virtual void setPrompt(const std::string& prompt) = 0;
  // 0 when every program exited with 0; kStatusCancelled when the user
  // declined; else the first failing program's exit status (or
  // kStatusLaunchFailed).
  virtual int32_t launch() = 0;
  virtual void waitUntilExit() = 0;
  // What the programs wrote to their standard output.
  virtual std::string output() const = 0;
};

using PrivilegedTaskFactory = std::function<std::unique_ptr<ZoCPrivilegedTask>()>;

// Registers `factory` under `class_name`; an empty factory removes the name.
// "ZoCPrivilegedTask" starts out with the default runner.
void RegisterPrivilegedTaskClass(const std::string& class_name, PrivilegedTaskFactory factory);
// A new runner of that class, or null when the name is not registered.
std::unique_ptr<ZoCPrivilegedTask> CreatePrivilegedTask(const std::string& class_name);
// The default runner's factory, to put it back after a test.
PrivilegedTaskFactory DefaultPrivilegedTaskFactory();

// Asked with the prompt before the default runner runs anything; false
// counts as the user cancelling. None set: everything is run.
void SetPrivilegedTaskConfirmation(std::function<bool(const std::string& prompt)> confirm);

// Runs one argument vector (argv[0] an absolute path) without a shell,
// appending its standard output to `output`; its exit status, or
// kStatusLaunchFailed.
int32_t RunArgumentVector(const std::vector<std::string>& argv, std::string* output);

}  // namespace zomirel::api
