/*
 * Provides one device id that stays the same across runs as long as its file in the caches folder
 * survives. A request looks first in memory, then in the file, and only then makes a new id and
 * tries to store it. One mutex covers that whole sequence, so threads asking at the same time get
 * the same id.
 */
#include "basic/utils/ZoCSimulateIDFA.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "basic/util/zog_platform_util.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/FileText.h"
#include "platform/Directories.h"
#include "platform/Uuid.h"

namespace zomirel {
namespace {

constexpr const char kFileName[] = "spuid";

// An empty id means not loaded yet; `mutex` must be held to read or change it.
struct IdState {
  std::mutex mutex;
  std::string id;
};

// Built on first use, which C++ makes thread-safe.
IdState& State() {
  static IdState state;
  return state;
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The sequence must fit: a lone 0xC3 at the end needs one more byte, and 0 + 1 >= 1 rejects
    // it.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past the Unicode limit. C0 80 decodes to 0,
    // below the 0x80 that two bytes must reach; ED A0 80 decodes to 0xD800.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}


// Written beside the target and renamed over it, so a reader never sees half
// an id.
bool WriteIdFile(const std::string& path, const std::string& id) {
  // mkostemp replaces the X's in place, so the string has to be writable. The same folder keeps
  // the rename within one file system.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    ZOC_LOGW("cannot create %s: %s", temporary.c_str(), strerror(errno));
    return false;
  }
  bool ok = fchmod(fd, platform::kPrivateFileMode) == 0;
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`; an interrupted call is
  // repeated.
  while (ok && done < id.size()) {
    const ssize_t n = write(fd, id.data() + done, id.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to data that has yet to reach the
  // disk.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so that it runs even after an earlier failure.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ZOC_LOGW("cannot write the device id to %s: %s", path.c_str(), strerror(errno));
    unlink(temporary.c_str());
  }
  return ok;
}

// Twelve hex digits of UTC time, eight of the tick count's low 32 bits and a 32-digit digest make
// 52 characters. A utc_ms of 0x18CC251F400 starts the id with "018cc251f400".
std::string MakeNewId() {
  const uint64_t utc_ms = zof_getutctick();
  const uint64_t tick_ms = zof_gettickcount();
  const std::string seed = ZoCSystemUtil::getPackageName() + ZoCSystemUtil::createUUID();
  char text[24];
  std::string id;
  id.reserve(52);
  for (int shift = 40; shift >= 0; shift -= 8) {
    snprintf(text, sizeof(text), "%02x", static_cast<unsigned>((utc_ms >> shift) & 0xFF));
    id += text;
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    snprintf(text, sizeof(text), "%02x", static_cast<unsigned>((tick_ms >> shift) & 0xFF));
    id += text;
  }
  std::string digest = zog_md5_hex(seed);
  if (digest.size() != 32) {
    // Without MD5 the id still has to be unique and of the usual form.
    digest = ZoCSystemUtil::createUUID();
    digest.erase(std::remove(digest.begin(), digest.end(), '-'), digest.end());
    for (char& c : digest) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return id + digest;
}

}  // namespace

// Empty when there is no caches folder; the caller then skips both reading and writing.
std::string ZoCSimulateIDFA::FilePath() {
  const std::string caches = platform::CachesDir();
  if (caches.empty()) return std::string();
  return caches + "/" + kFileName;
}

std::string ZoCSimulateIDFA::createSimulateIDFA() {
  IdState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.id.empty()) return state.id;

  const std::string path = FilePath();
  std::string stored;
  // A stored id is used as it stands if it is non-empty, valid UTF-8; otherwise a new one is made
  // and written over it.
  if (!path.empty() && platform::ReadWholeFile(path, &stored, /*regular_only=*/true) &&
      !stored.empty() && IsValidUtf8(stored)) {
    state.id = stored;
    return state.id;
  }
  state.id = MakeNewId();
  if (path.empty()) {
    ZOC_LOGW("no caches folder, the device id is kept for this run only");
  } else {
    // A failed write is logged there and does not stop the call: the id still serves this process
    // from memory.
    WriteIdFile(path, state.id);
  }
  return state.id;
}

std::string ZoCSimulateIDFA::createDevUUID(const std::string& /*ignored*/) {
  return createSimulateIDFA();
}

// Clears only the copy in memory. The file stays, so the next request reads the id back from it.
void ZoCSimulateIDFA::ResetForTesting() {
  IdState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.id.clear();
}

}  // namespace zomirel
