/*
 * Holds an flock on the ".lock" file beside the settings file, and reads single settings straight
 * from the file's JSON. The descriptor is the only state: while it is open the lock is held.
 */
#include "tests/support/HeldSettingsLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/ConfigDir.h"
#include "platform/JsonText.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestHome.h"

namespace zomirel::test {

HeldSettingsLock::HeldSettingsLock() {
  const std::string path = platform::UserDefaults::FilePath();
  if (path.empty() || !platform::EnsurePrivateDir(path.substr(0, path.find_last_of('/')))) return;
  fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Blocks until any other holder lets go; on failure the descriptor is closed, so held() reports
  // false.
  if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) Release();
}

void HeldSettingsLock::Release() {
  if (fd_ < 0) return;
  close(fd_);  // closing drops the lock
  fd_ = -1;
}

// A file that does not parse also gives "".
std::string StoredSettingText(const std::string& key) {
  platform::JsonText document;
  std::string why;
  if (!platform::JsonText::Parse(ReadFile(platform::UserDefaults::FilePath()), &document, &why)) return "";
  const platform::JsonText* member = document.Find(key);
  std::string text;
  if (member == nullptr || !member->Write(&text, false)) return "";
  return text;
}

}  // namespace zomirel::test
