// The installer's handle on a privileged runner found by class name at run
// time. Without a runner every call is dropped with a log line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/audio_driver/ZoCPrivilegedTask.h"

namespace zomirel::api {

inline constexpr char kPrivilegedTaskClassName[] = "ZoCPrivilegedTask";

class ZoCPrivilegedTaskProxy {
 public:
  // A proxy over a new runner of class "ZoCPrivilegedTask"; null (and a
  // warning) when no such class is registered.
  static std::unique_ptr<ZoCPrivilegedTaskProxy> proxyWithPrivilegedTask();
  explicit ZoCPrivilegedTaskProxy(std::unique_ptr<ZoCPrivilegedTask> task);

  ZoCPrivilegedTask* proxyObject() const { return task_.get(); }

  void setLaunchPath(const std::string& path);
  void setArguments(const std::vector<std::string>& arguments);
  void setCommands(const std::vector<std::vector<std::string>>& commands);
  void setPrompt(const std::string& prompt);
  // kStatusNoRunner without a runner.
  int32_t launch();
  void waitUntilExit();
  std::string output() const;

 private:
  bool HasTask() const;
  std::unique_ptr<ZoCPrivilegedTask> task_;
};

}  // namespace zomirel::api
