/*
 * Keeps one token record in the user defaults, guarded by a lock on a separate file. Acquire has
 * to succeed first: Save, Load and Clear each check held() and fail without it. Save encodes into
 * a bounded buffer, and Load applies the same bound before decoding, so a saved record is never
 * refused for its size.
 */
#include "qumo/src/Signaling/QumoTokenStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "platform/ConfigDir.h"
#include "platform/UserDefaults.h"

namespace zomirel {
QumoTokenStore::~QumoTokenStore() { Release(); }

std::string QumoTokenStore::LockPath() {
  const std::string dir = platform::QumoConfigDir();
  return dir.empty() ? std::string() : dir + "/" + kLockFileName;
}

bool QumoTokenStore::Acquire() {
  if (held()) return true;
  const std::string dir = platform::QumoConfigDir();
  // The folder has to exist first, since O_CREAT makes the file but not its parents.
  if (dir.empty() || !platform::EnsurePrivateDir(dir)) {
    ZOC_LOGE("QumoTokenStore: no folder for the token lock");
    return false;
  }
  const std::string path = dir + "/" + kLockFileName;
  // An flock lock belongs to the open file, so without O_CLOEXEC a program started from here could
  // inherit the descriptor and keep the lock after Release.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ZOC_LOGE("QumoTokenStore: cannot open the token lock: %s", strerror(errno));
    return false;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      ZOC_LOGW("QumoTokenStore: the stored token is in use by another run");
    } else {
      ZOC_LOGE("QumoTokenStore: cannot take the token lock: %s", strerror(errno));
    }
    close(fd);
    return false;
  }
  lock_fd_ = fd;
  return true;
}

void QumoTokenStore::Release() {
  if (lock_fd_ < 0) return;
  // The lock file stays in place: if it were deleted, one run could hold the old file while
  // another locked a new one.
  close(lock_fd_);  // closing drops the lock
  lock_fd_ = -1;
}

bool QumoTokenStore::Save(const TokenRecord& record) {
  if (!held()) return false;
  std::vector<uint8_t> bytes(kMaxEncodedBytes);
  PbBuffer out{bytes.data(), kMaxEncodedBytes, 0};
  if (!TokenRecord::Encode(record, &out)) {
    ZOC_LOGE("QumoTokenStore: token record over %u bytes, not stored", kMaxEncodedBytes);
    return false;
  }
  // position counts the bytes encoded; without the trim, the unused rest of the 8192 would be
  // stored as well.
  bytes.resize(out.position);
  if (!platform::UserDefaults::Standard().SetBytes(kDefaultsKey, bytes)) {
    ZOC_LOGE("QumoTokenStore: token record could not be stored");
    return false;
  }
  return true;
}

bool QumoTokenStore::Load(TokenRecord* record) const {
  if (record == nullptr || !held()) return false;
  std::vector<uint8_t> bytes = platform::UserDefaults::Standard().GetBytes(kDefaultsKey);
  if (bytes.empty()) return false;
  if (bytes.size() > kMaxEncodedBytes) {
    ZOC_LOGW("QumoTokenStore: stored token record is malformed, ignored");
    return false;
  }
  // Decoded aside, so a record that fails half way never reaches the caller.
  TokenRecord decoded;
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  if (!TokenRecord::Decode(&decoded, &in)) {
    ZOC_LOGW("QumoTokenStore: stored token record does not decode, ignored");
    return false;
  }
  *record = std::move(decoded);
  return true;
}

bool QumoTokenStore::Clear() {
  return held() && platform::UserDefaults::Standard().Remove(kDefaultsKey);
}

}  // namespace zomirel
