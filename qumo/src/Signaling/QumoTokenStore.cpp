#include "qumo/src/Signaling/QumoTokenStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "basic/utils/zog_logger.h"
#include "platform/ConfigDir.h"
#include "platform/UserDefaults.h"

namespace zomirel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

QumoTokenStore::~QumoTokenStore() { Release(); }

std::string QumoTokenStore::LockPath() {
  const std::string dir = platform::QumoConfigDir();
  return dir.empty() ? std::string() : dir + "/" + kLockFileName;
}

bool QumoTokenStore::Acquire() {
  if (held()) return true;
  const std::string dir = platform::QumoConfigDir();
  if (dir.empty() || !platform::EnsurePrivateDir(dir)) {
    ZOC_LOGE("QumoTokenStore: no folder for the token lock");
    return false;
  }
  const std::string path = dir + "/" + kLockFileName;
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
  close(lock_fd_);  // closing drops the lock
  lock_fd_ = -1;
}

bool QumoTokenStore::Save(const TokenRecord& record) {
  if (!held()) return false;
  auto bytes = std::make_unique<uint8_t[]>(kMaxEncodedBytes);
  PbBuffer out{bytes.get(), kMaxEncodedBytes, 0};
  if (!TokenRecord::Encode(record, &out)) {
    ZOC_LOGE("QumoTokenStore: token record over %u bytes, not stored", kMaxEncodedBytes);
    return false;
  }
  std::string text;
  text.reserve(size_t{out.position} * 2);
  for (uint32_t i = 0; i < out.position; ++i) {
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0xF]);
  }
  if (!platform::UserDefaults::Standard().SetString(kDefaultsKey, text)) {
    ZOC_LOGE("QumoTokenStore: token record could not be stored");
    return false;
  }
  return true;
}

bool QumoTokenStore::Load(TokenRecord* record) const {
  if (record == nullptr || !held()) return false;
  const std::string text = platform::UserDefaults::Standard().GetString(kDefaultsKey);
  if (text.empty()) return false;
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxEncodedBytes) {
    ZOC_LOGW("QumoTokenStore: stored token record is malformed, ignored");
    return false;
  }
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      ZOC_LOGW("QumoTokenStore: stored token record is malformed, ignored");
      return false;
    }
    bytes[i] = static_cast<char>((high << 4) | low);
  }
  TokenRecord decoded;
  PbBuffer in{reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0};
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
