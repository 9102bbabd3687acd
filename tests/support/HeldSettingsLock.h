// A slow settings store: takes the inter-process lock of the settings file
// (platform/UserDefaults.h) the way another process in the middle of its
// write holds it, so every change to the file waits until Release. Reads
// take no lock and go on.
#pragma once

#include <string>

namespace zomirel::test {

class HeldSettingsLock {
 public:
  // The lock of the settings file of the environment at this call.
  HeldSettingsLock();
  ~HeldSettingsLock() { Release(); }
  HeldSettingsLock(const HeldSettingsLock&) = delete;
  HeldSettingsLock& operator=(const HeldSettingsLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// The settings file's member `key` as JSON text, read from the file itself;
// "" when the file has no such member.
std::string StoredSettingText(const std::string& key);

}  // namespace zomirel::test
