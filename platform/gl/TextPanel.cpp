/*
 * Creates text panels through a replaceable factory kept under a mutex, and falls back to the
 * plain panel when no factory is installed or it returns null.
 */
#include "platform/gl/TextPanel.h"

#include <mutex>

namespace zomirel::platform {

namespace {
// Built on first use, so a factory can be installed even during static initialisation.
std::mutex& TextPanelFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}
TextPanel::Factory& InstalledTextPanelFactory() {
  static TextPanel::Factory factory;
  return factory;
}
}  // namespace

void TextPanel::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(TextPanelFactoryMutex());
  InstalledTextPanelFactory() = std::move(factory);
}

std::unique_ptr<TextPanel> TextPanel::Create(const std::shared_ptr<View>& host) {
  // Called from a copy after unlocking, so a factory that itself calls SetFactory or Create does
  // not deadlock.
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(TextPanelFactoryMutex());
    factory = InstalledTextPanelFactory();
  }
  if (factory) {
    if (auto panel = factory(host)) return panel;
  }
  return std::make_unique<TextPanel>(host);
}

}  // namespace zomirel::platform
