#include "basic/util/zog_platform_log_util.h"

#include "basic/log/ZoCLog.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/ZoCZipArchive.h"
#include "basic/utils/zog_logger.h"

namespace {

// The name is joined into a path in the caches folder; it may name a file
// there and nothing else.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool compressFileToZip(const std::vector<std::string>& files, const std::string& name,
                       std::string* zip_path) {
  const std::string path = IsPlainFileName(name) ? zog_get_zip_file_path(name) : std::string();
  if (zip_path != nullptr) *zip_path = path;
  if (path.empty()) {
    ZOC_LOGE("compressFileToZip refused zip name:%s", name.c_str());
    return false;
  }

  zomirel::ZoCZipArchive archive;
  if (!archive.CreateZipFile2(path)) return false;
  for (const std::string& file : files) {
    if (!archive.addFileToZip(file, LastComponent(file))) {
      zof_logger_print(kZoLogError, __FILE__, __LINE__, "compressFileToZip",
                       "addFileToZip:%s failed", file.c_str());
      return false;
    }
  }
  // An archive that could not be finished is unreadable: not a success.
  return archive.CloseZipFile2();
}

std::string zog_slice_log_file(const std::string& name, int32_t* result) {
  return zomirel::ZoCLog::sliceLogFile(name, result);
}

std::string zog_copy_log_file(const std::string& name, int32_t* result) {
  return zomirel::ZoCLog::copyLogFile(name, result);
}
