/*
 * Forwards calls to a runner obtained through CreatePrivilegedTask, and gives neutral results when
 * it holds none: setters do nothing and output is an empty string. HasTask stands in front of each
 * forwarded call and does the logging.
 */
#include "api/audio_driver/ZoCPrivilegedTaskProxy.h"

#include <utility>

#include "basic/utils/zog_logger.h"

namespace zomirel::api {

std::unique_ptr<ZoCPrivilegedTaskProxy> ZoCPrivilegedTaskProxy::proxyWithPrivilegedTask() {
  std::unique_ptr<ZoCPrivilegedTask> task = CreatePrivilegedTask(kPrivilegedTaskClassName);
  // Covers both an unregistered name and a registered factory that itself returned null.
  if (!task) {
    ZOC_LOGW("ZoCPrivilegedTaskProxy: ZoCPrivilegedTask class not exist.");
    return nullptr;
  }
  return std::make_unique<ZoCPrivilegedTaskProxy>(std::move(task));
}

ZoCPrivilegedTaskProxy::ZoCPrivilegedTaskProxy(std::unique_ptr<ZoCPrivilegedTask> task) : task_(std::move(task)) {}

bool ZoCPrivilegedTaskProxy::HasTask() const {
  if (task_) return true;
  ZOC_LOGW("ZoCPrivilegedTaskProxy: ZoCPrivilegedTask instance is nil.");
  return false;
}

void ZoCPrivilegedTaskProxy::setLaunchPath(const std::string& path) {
  if (HasTask()) task_->setLaunchPath(path);
}
void ZoCPrivilegedTaskProxy::setArguments(const std::vector<std::string>& arguments) {
  if (HasTask()) task_->setArguments(arguments);
}
void ZoCPrivilegedTaskProxy::setCommands(const std::vector<std::vector<std::string>>& commands) {
  if (HasTask()) task_->setCommands(commands);
}
void ZoCPrivilegedTaskProxy::setPrompt(const std::string& prompt) {
  if (HasTask()) task_->setPrompt(prompt);
}
// kStatusNoRunner is -60001, outside the 0 to 255 range of a program's exit status, so the two
// cannot be confused.
int32_t ZoCPrivilegedTaskProxy::launch() { return HasTask() ? task_->launch() : ZoCPrivilegedTask::kStatusNoRunner; }
void ZoCPrivilegedTaskProxy::waitUntilExit() {
  if (HasTask()) task_->waitUntilExit();
}
std::string ZoCPrivilegedTaskProxy::output() const { return HasTask() ? task_->output() : std::string(); }

}  // namespace zomirel::api
