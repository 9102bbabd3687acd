/*
 * Turns the running log into separate files, remembers each as a record holding the ids and role
 * known at that moment, and sends the recorded files to a log service, one app id after another.
 * For each app id the path is a signing request, a zip of the files, an upload of that zip, and a
 * report of where it landed; a step that fails ends the work for that app id in this run. After
 * construction, the record list and the daily count are touched only in tasks given to the looper,
 * while the identity fields have a mutex because cutRecordLog reads them on its caller's thread.
 * Each request blocks its task until an answer, a timeout or Stop. The list and the policy go to
 * the stored config, from which the next instance resumes.
 */
#include "basic/utils/ZoCLogUploader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "basic/datareport/monitor_api.h"
#include "basic/networks/ZoCHttpsSendRecv.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/util/zog_platform_log_util.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_log_file.h"
#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"
#include "platform/FileText.h"

namespace zomirel {
namespace {

constexpr char kLooperName[] = "ZoCLogUploader";

// The url and the storage domain are looked up for each request that needs them, while the account
// and the prefix are read once in the constructor, so a later config change reaches only the first
// two.
constexpr char kConfigUrl[] = "log_upload.url";
constexpr char kConfigStorageAccount[] = "log_upload.storage_account";
constexpr char kConfigStoragePrefix[] = "log_upload.storage_prefix";
constexpr char kConfigStorageDomain[] = "log_upload.storage_domain";

// These two are appended to the configured url as they stand, so that url should not end in a
// slash.
constexpr char kSignPath[] = "/log/appsign.php";
constexpr char kReportPath[] = "/log/report.php";
constexpr char kStoragePath[] = "/files/v2";
// The Content-Type header and the delimiter lines in the body must use the same text; in the body
// it stands behind two further dashes.
constexpr char kBoundary[] = "----------------------------cb696c08453f";
constexpr char kFileFieldName[] = "filecontent";
// The service keys its log handling on the platform name it was built with.
constexpr char kPlatformName[] = "mac";
constexpr char kZipExtension[] = "zip";

// Longest name suffix, description and zip name.
constexpr size_t kMaxNameText = 259;
// Room and user ids end up in file names and URLs; this keeps the names far
// below the file system's limit of 255 bytes.
constexpr size_t kMaxIdPiece = 64;

// Member names of the stored config. ConfigText writes them and LoadConfig requires them, so after
// a rename a config stored earlier no longer passes the check for missing members.
constexpr char kKeyOffUpload[] = "offUpload";
constexpr char kKeyMaxUploadTimes[] = "maxUploadTimes";
constexpr char kKeyMaxLogSize[] = "maxLogSize";
constexpr char kKeyUploadedTimes[] = "uploadedTimes";
constexpr char kKeyLastUploadTime[] = "lastUploadTime";
constexpr char kKeyUploadFileList[] = "uploadFileList";
constexpr char kKeySdkAppId[] = "sdkAppId";
constexpr char kKeyUserId[] = "userId";
constexpr char kKeyRoomId[] = "roomId";
constexpr char kKeyRole[] = "role";
constexpr char kKeyDeviceName[] = "deviceName";
constexpr char kKeyFullPath[] = "fullpath";
constexpr char kKeyIsCutLog[] = "isCutLog";

// The separate declaration carries the attribute that lets the compiler check the arguments
// against the format text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up args, so the writing call needs a copy of its own.
  va_list again;
  va_copy(again, args);
  const int needed = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (needed > 0) {
    // vsnprintf also writes a terminating zero: "a%d" with 12 needs 3 characters, gets a buffer of
    // 4 and is cut back to 3. An empty or failed format skips this and gives an empty string.
    out.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  return out;
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutText(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to go. While it is a continuation byte the cut lies inside a
  // character and moves back: for the bytes 61 C3 A9 and a limit of 2 it steps from A9 to C3 and
  // leaves just 61.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// An id as a piece of a file name: bytes outside [A-Za-z0-9._-] become "_",
// and a dot after a dot becomes "_" so that no ".." is left.
std::string SafeNamePiece(const std::string& id) {
  std::string out;
  out.reserve(std::min(id.size(), kMaxIdPiece));
  for (const char c : id) {
    if (out.size() >= kMaxIdPiece) break;
    // The test looks at what was written, not at the input, so "a..b" becomes "a._b" and "..."
    // becomes "._.".
    if (c == '.') {
      out += (!out.empty() && out.back() == '.') ? '_' : '.';
      continue;
    }
    // Works byte by byte, so a two-byte UTF-8 character turns into two underscores. Different ids
    // can therefore give the same piece; the records keep the original id.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// Leaves the unreserved URL characters alone and writes each other byte as a percent sign and two
// hex digits. A slash is encoded too, so one segment cannot become two: "a b/c" gives "a%20b%2Fc".
std::string PercentEncode(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would yield a negative index
    // into kHex instead of 12.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// Dot segments would let the service's values walk the URL path.
bool AppendSegment(const std::string& segment, std::string* url) {
  if (segment == "." || segment == "..") return false;
  *url += '/';
  *url += PercentEncode(segment);
  return true;
}

// Splits at each slash and encodes the pieces one by one, so "a/b" adds "/a/b"; an empty piece
// still adds its slash. On false the url may already hold the earlier pieces, so the caller must
// discard it.
bool AppendPathSegments(const std::string& path, std::string* url) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string segment =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!AppendSegment(segment, url)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

int64_t NowSeconds() {
  const int64_t micros = platform::UtcMicros();
  // Rounds down on both sides of zero: -1 microsecond gives -1 second, where plain division would
  // give 0.
  return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

bool LocalTm(int64_t seconds, struct tm* out) {
  *out = {};
  return platform::LocalTime(seconds, out);
}

// A log file path that the uploader may zip and, for copies, remove: an
// absolute path without dot components that names a log file. Records can
// come back from the user defaults, which the engine does not alone control.
bool IsLogFilePath(const std::string& text) {
  // Looks at the text alone; whether the file exists is left to compressFile, because a recorded
  // file may disappear later.
  const ZoCPath path(text);
  if (!path.IsAbsolute() || path.IsEmpty()) return false;
  for (const std::string& component : path.Components()) {
    if (component == "." || component == "..") return false;
  }
  // Only the path's side is lowered, so the constant itself has to be lower case to match.
  return StringToLower(path.Extension()) == kZoLogFileExtension;
}

// Asks for the path of a sample name and takes its parent, so the folder follows wherever
// zog_get_zip_file_path puts zips.
ZoCPath ZipFolder() { return ZoCPath(zog_get_zip_file_path("log")).ParentPath(); }

// Accepts only direct children of the zip folder, and nothing at all when that folder is unknown.
// compressFile asks this before it deletes what a failed zip left behind.
bool IsInZipFolder(const ZoCPath& zip) {
  const ZoCPath folder = ZipFolder();
  return !folder.IsEmpty() && zip.IsAbsolute() && zip.ParentPath() == folder &&
         zip.FileName() != "." && zip.FileName() != "..";
}

bool IsZipFile(const ZoCPath& zip) {
  return StringToLower(zip.Extension()) == kZipExtension && zip.IsRegularFile() &&
         IsInZipFolder(zip);
}

// An integer member of any width the JSON model reads back.
int64_t JsonInt64(const JsonValue& value) {
  if (value.type == JsonValue::kInt) return value.AsInt();
  if (value.type == JsonValue::kUInt64) {
    // Capped first, since a value above the signed maximum could turn negative in the cast.
    return static_cast<int64_t>(
        std::min<uint64_t>(value.AsUInt64(), std::numeric_limits<int64_t>::max()));
  }
  return 0;
}

JsonValue JsonFromInt64(int64_t value) {
  // Values that fit 32 bits are stored as int32 and larger ones as unsigned 64-bit numbers:
  // 2147483647 takes the first way, 2147483648 the second. A value below the 32-bit minimum
  // becomes 0.
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    return JsonValue(static_cast<int32_t>(value));
  }
  return JsonValue(static_cast<uint64_t>(std::max<int64_t>(value, 0)));
}

// The type is checked as well, so a code sent as the text "0" does not count as success.
bool IsZeroCode(const JsonValue& value) {
  return value.type == JsonValue::kInt && value.AsInt() == 0;
}

// The process-wide memory of the last cut's second, so that cuts within one
// second get distinct names.
struct CutRepeat {
  std::mutex mutex;
  // The number the next repeat within the same second will carry; the first cut of a second gets
  // none.
  int32_t counter = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Built at first use and never destroyed, so a cut made while the process exits still finds a live
// mutex.
CutRepeat& LastCut() {
  static CutRepeat* repeat = new CutRepeat();
  return *repeat;
}

ZoCMutex& InstanceMutex() {
  static ZoCMutex* mutex = new ZoCMutex();
  return *mutex;
}

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// finished object behind it.
std::atomic<ZoCLogUploader*> g_instance{nullptr};

}  // namespace

std::string StringToLower(const std::string& text) {
  std::string out = text;
  // std::tolower is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where a waiting request, its completion callback and Stop meet. It is shared by pointer, so an
// answer that comes after the wait has ended still writes into live memory; the code stays kFailed
// until an answer replaces it.
struct ZoCLogUploader::Reply {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool cancelled = false;
  uint32_t code = ZoCHttpsSendRecv::kFailed;
  std::string body;
};

ZoCLogUploader* ZoCLogUploader::GetInstance() {
  ZoCLogUploader* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<ZoCMutex> guard(InstanceMutex());
  // Another thread may have built the instance between the first look and the lock. Relaxed is
  // enough here, as the mutex already orders the two threads.
  instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new ZoCLogUploader();
    g_instance.store(instance, std::memory_order_release);
  }
  return instance;
}

ZoCLogUploader::ZoCLogUploader() : ZoCLogUploader(Options()) {}

ZoCLogUploader::ZoCLogUploader(Options options) : options_(std::move(options)) {
  storage_account_ = ConfigString(kConfigStorageAccount);
  storage_prefix_ = ConfigString(kConfigStoragePrefix);
  poster_ = std::make_shared<ZoCHttpsSendRecv>(options_.https_options);
  looper_ = std::make_shared<IOLooper>(kLooperName, false);
  looper_->Start();
  // Runs on the constructing thread, which is fine without the looper because nobody else has the
  // object yet to post tasks to it.
  LoadConfig();
}

// Posted tasks capture a bare this, so the looper is stopped before the members go away.
ZoCLogUploader::~ZoCLogUploader() { Stop(); }

// The flag is raised before the pending request is looked up, and PostAndWait checks the flag
// under the same mutex with which it registers a request. So a request is either refused there or
// found and cancelled here; otherwise it could go on waiting for its full time limit. The order of
// locks is reply_mutex_, then the reply's own mutex, and PostAndWait never holds the second while
// taking the first.
void ZoCLogUploader::Stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> guard(reply_mutex_);
    if (pending_reply_) {
      std::lock_guard<std::mutex> reply_guard(pending_reply_->mutex);
      pending_reply_->cancelled = true;
      pending_reply_->changed.notify_all();
    }
  }
  // The check lets the destructor call Stop again after an explicit Stop.
  if (looper_ && looper_->IsRunning()) looper_->Stop();
}

std::string ZoCLogUploader::ConfigString(const char* key) const {
  // A config given in the options wins over the current one; with neither, the result is an empty
  // string, which the request steps treat as not configured.
  std::shared_ptr<const platform::ServiceConfig> config =
      options_.service_config ? options_.service_config : platform::ServiceConfig::Current();
  return config ? config->GetString(key) : std::string();
}

int32_t ZoCLogUploader::MaxLogSize() const {
  std::lock_guard<std::mutex> guard(identity_mutex_);
  return max_log_size_;
}

// ------------------------------------------------------------------ setters

void ZoCLogUploader::setServerConfig(bool off_upload, int32_t max_upload_times,
                                     int32_t max_log_size) {
  // The mutex matters for max_log_size_, which cutRecordLog reads on its caller's thread. The new
  // policy is not saved here; it reaches the stored config with the next added record or completed
  // upload run.
  looper_->RunOrPostTask(ZOC_FROM_HERE, [this, off_upload, max_upload_times, max_log_size] {
    std::lock_guard<std::mutex> guard(identity_mutex_);
    ZOC_LOGI("sdkAppId[%d], roomid[%s], userId[%s], off_upload[%d], max_upload_count[%d], "
             "max_log_size[%d]",
             sdk_app_id_, room_id_.c_str(), user_id_.c_str(), off_upload ? 1 : 0, max_upload_times,
             max_log_size);
    off_upload_ = off_upload;
    max_upload_times_ = max_upload_times;
    max_log_size_ = max_log_size;
  });
}

void ZoCLogUploader::setSDKInfo(int32_t sdk_app_id, const std::string& user_id) {
  // Takes effect when the task runs and applies to later cuts; records already made keep the ids
  // copied into them.
  looper_->RunOrPostTask(ZOC_FROM_HERE, [this, sdk_app_id, user_id] {
    std::lock_guard<std::mutex> guard(identity_mutex_);
    ZOC_LOGI("info.sdkAppId[%d], sdkAppId[%d], info.userId[%s], userId[%s]", sdk_app_id_,
             sdk_app_id, user_id_.c_str(), user_id.c_str());
    sdk_app_id_ = sdk_app_id;
    user_id_ = user_id;
  });
}

void ZoCLogUploader::setExtraInfo(int32_t role, const std::string& device_name) {
  // A role other than the two known ones becomes an empty text.
  const std::string role_text =
      role == kRoleAnchor ? "Anchor" : (role == kRoleAudience ? "Audience" : "");
  looper_->RunOrPostTask(ZOC_FROM_HERE, [this, role_text, device_name] {
    std::lock_guard<std::mutex> guard(identity_mutex_);
    ZOC_LOGI("info.role[%s], role[%s], info.device_name[%s] device_name[%s]", role_.c_str(),
             role_text.c_str(), device_name_.c_str(), device_name.c_str());
    role_ = role_text;
    device_name_ = device_name;
  });
}

void ZoCLogUploader::setRoomId(const std::string& room_id) {
  looper_->RunOrPostTask(ZOC_FROM_HERE, [this, room_id] {
    std::lock_guard<std::mutex> guard(identity_mutex_);
    room_id_ = room_id;
  });
}

// --------------------------------------------------------------- cut files

void ZoCLogUploader::cutRecordLog() {
  // Works on the caller's thread up to addCutRecord. All identity fields are copied under one
  // lock, so that a record cannot mix the values of two setter calls with each other field by
  // field.
  LogFileRecord record;
  int32_t max_log_size = 0;
  {
    std::lock_guard<std::mutex> guard(identity_mutex_);
    record.sdk_app_id = sdk_app_id_;
    record.user_id = user_id_;
    record.room_id = room_id_;
    record.role = role_;
    record.device_name = device_name_;
    max_log_size = max_log_size_;
  }
  if (record.sdk_app_id == 0) {
    ZOC_LOGE("cutRecordLog error， sdkappid = 0");
    return;
  }

  const std::string current = zoclogger_GetLogFilePath();
  const ZoCPath current_path(current);
  // Decides between the two ways to get a file: with a limit of 1000, a log of 1000 bytes is
  // sliced and one of 999 is copied. The flag stays in the record because UploadTask removes
  // copies after a successful upload but leaves slices on disk.
  record.is_cut_log =
      !current.empty() && current_path.Exists() && current_path.FileSize() >= max_log_size;

  struct tm now {};
  LocalTm(NowSeconds(), &now);
  const std::string time_text = Format("%02d%02d%02d", now.tm_hour, now.tm_min, now.tm_sec);
  const std::string room = SafeNamePiece(record.room_id);
  const std::string user = SafeNamePiece(record.user_id);
  std::string suffix;
  {
    CutRepeat& last = LastCut();
    std::lock_guard<std::mutex> guard(last.mutex);
    // For app id 1400, room r1 and user u1 at 09:05:03 the first cut gets "_090503_1400_r1_u1",
    // the second in that second the same with "(1)", the third with "(2)". Comparing and
    // remembering happen under one lock, so two threads cannot both take the name without a
    // number.
    if (now.tm_hour == last.hour && now.tm_min == last.minute && now.tm_sec == last.second) {
      suffix = Format("_%s_%d_%s_%s(%d)", time_text.c_str(), record.sdk_app_id, room.c_str(),
                      user.c_str(), last.counter);
      ++last.counter;
    } else {
      suffix = Format("_%s_%d_%s_%s", time_text.c_str(), record.sdk_app_id, room.c_str(),
                      user.c_str());
      last.counter = 1;
    }
    last.hour = now.tm_hour;
    last.minute = now.tm_min;
    last.second = now.tm_sec;
  }
  // With both ids capped at 64 bytes the suffix has at most 161, so this cut does not reach the
  // repeat number at its end.
  suffix = CutText(suffix, kMaxNameText);

  // The copy helper writes only its failures into `result`.
  int32_t result = 0;
  record.full_path = record.is_cut_log ? zog_slice_log_file(suffix, &result)
                                       : zog_copy_log_file(suffix, &result);
  ZOC_LOGI("cutRecordLog fullpath:%s, retOpt:%d", record.full_path.c_str(), result);
  // A failed cut leaves no file to upload.
  if (record.full_path.empty() || result != 0) return;

  // If there was no log path before the cut, it is asked for again now, so that there is a folder
  // to compare with.
  const ZoCPath reference(current.empty() ? zoclogger_GetLogFilePath() : current);
  // The recorded path will later be zipped and, for a copy, deleted, so it must be a log file in
  // the same folder as the log itself.
  if (ZoCPath(record.full_path).ParentPath() != reference.ParentPath() ||
      !IsLogFilePath(record.full_path)) {
    ZOC_LOGE("cutRecordLog refused a path outside the log folder");
    return;
  }
  addCutRecord(record);
}

void ZoCLogUploader::addCutRecord(const LogFileRecord& record) {
  looper_->RunOrPostTask(ZOC_FROM_HERE, [this, record] {
    if (record.sdk_app_id == 0) {
      ZOC_LOGE("cutRecordLog error task， sdkappid = 0");
      return;
    }
    upload_files_[record.sdk_app_id].push_back(record);
    for (auto& [app_id, records] : upload_files_) {
      // Drops the oldest records, which stand at the front, and keeps the newest kKeptRecords.
      // That constant must not exceed kTrimAtRecords, or the unsigned subtraction would wrap.
      if (records.size() >= kTrimAtRecords) {
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(records.size() - kKeptRecords));
      }
    }
    // Saved before the upload starts, so the record survives if the process ends during the
    // requests; UploadTask may also return early without saving.
    SaveConfig();
    UploadTask();
  });
}

// ---------------------------------------------------------------- uploads

void ZoCLogUploader::tryUploadLog() {
  looper_->RunOrPostTask(ZOC_FROM_HERE, [this] { UploadTask(); });
}

void ZoCLogUploader::UploadTask() {
  // Leaves the records in place, so they can go out in a later run.
  if (off_upload_ || stopping_.load()) return;

  const int64_t now = NowSeconds();
  struct tm today {};
  struct tm last {};
  // Compares year and day of the year in local time, so 23:59 and 00:01 fall on different days. If
  // either conversion fails it counts as a new day and the count starts again.
  const bool same_day = LocalTm(now, &today) && LocalTm(last_upload_time_, &last) &&
                        today.tm_year == last.tm_year && today.tm_yday == last.tm_yday;
  int32_t count = uploaded_times_;
  if (!same_day) {
    uploaded_times_ = 0;
    count = 0;
  }
  // Checked once per run, before the loop. Each app id that succeeds adds one to the count, which
  // the next run then compares.
  if (max_upload_times_ <= count) {
    ZOC_LOGW("tryUploadLog failure uploaded times(%d) has limited today", count);
    return;
  }

  // compressFile may shorten or empty a list while the loop stands on it, so emptied entries stay
  // in the map until the loop is over.
  for (auto& [app_id, records] : upload_files_) {
    if (records.empty()) continue;
    if (stopping_.load()) break;
    LogUploadContext context;
    context.sdk_app_id = app_id;
    // Each app id gets a signature of its own; without one its records wait for a later run and
    // the next app id is tried.
    if (!reqVaskSign(context)) continue;
    if (!compressFile(context, records)) {
      ZOC_LOGE("tryUploadLog failure compressFile, sdkappid:%d", app_id);
      continue;
    }
    const bool uploaded = uploadFile(context);
    // Removed before the result is looked at, since a later run builds a new zip from the records
    // anyway.
    context.zip_path.Remove();
    if (!uploaded) {
      ZOC_LOGE("tryUploadLog failure uploadFile, sdkappid:%d", app_id);
      continue;
    }
    // The records are kept when only the report fails, so a later run zips and uploads these files
    // again.
    if (!report(context)) {
      ZOC_LOGE("tryUploadLog failure report, sdkappid:%d", app_id);
      continue;
    }
    ZOC_LOGI("uploadFile succ, sdkappid:%d, fileurl:%s", app_id, context.file_url.c_str());
    for (const LogFileRecord& record : records) {
      // Only copies are deleted. The path is checked once more because it may have come from the
      // stored config.
      if (!record.is_cut_log && IsLogFilePath(record.full_path)) ZoCPath(record.full_path).Remove();
    }
    records.clear();
    ++uploaded_times_;
  }

  // The count belongs to the day of this time, so the time moves on even when no upload succeeded.
  last_upload_time_ = now;
  std::erase_if(upload_files_, [](const auto& entry) { return entry.second.empty(); });
  const bool saved = SaveConfig();
  ZOC_LOGI("bRet:%d, lastUploadTime:%lld", saved ? 1 : 0,
           static_cast<long long>(last_upload_time_));
}

// ----------------------------------------------------------- stored policy

std::string ZoCLogUploader::ConfigText() const {
  // The groups are flattened into one list; each item carries its app id, from which LoadConfig
  // builds the groups again.
  JsonValue::Elements list;
  for (const auto& [app_id, records] : upload_files_) {
    for (const LogFileRecord& record : records) {
      JsonValue::Members item;
      item[kKeySdkAppId] = JsonValue(record.sdk_app_id);
      item[kKeyUserId] = JsonValue(record.user_id);
      item[kKeyRoomId] = JsonValue(record.room_id);
      item[kKeyRole] = JsonValue(record.role);
      item[kKeyDeviceName] = JsonValue(record.device_name);
      item[kKeyFullPath] = JsonValue(record.full_path);
      item[kKeyIsCutLog] = JsonValue(record.is_cut_log);
      list.emplace_back(std::move(item));
    }
  }
  JsonValue::Members root;
  root[kKeyOffUpload] = JsonValue(off_upload_);
  root[kKeyMaxUploadTimes] = JsonValue(max_upload_times_);
  // MaxLogSize takes identity_mutex_, which is not recursive, so a caller of this method must not
  // hold it.
  root[kKeyMaxLogSize] = JsonValue(MaxLogSize());
  root[kKeyUploadedTimes] = JsonValue(uploaded_times_);
  // Seconds since 1970 leave 32 bits in 2038; the full value is kept.
  root[kKeyLastUploadTime] = JsonFromInt64(last_upload_time_);
  root[kKeyUploadFileList] = JsonValue(std::move(list));
  return JsonValue(std::move(root)).ToString();
}

bool ZoCLogUploader::SaveConfig() { return zog_save_log_config(ConfigText()); }

void ZoCLogUploader::LoadConfig() {
  const JsonValue root = JsonValue::Parse(zog_load_log_config());
  if (root.type == JsonValue::kNull) return;
  upload_files_.clear();

  static const std::vector<std::string> kPolicyKeys = {
      kKeyOffUpload, kKeyMaxUploadTimes, kKeyMaxLogSize, kKeyUploadedTimes, kKeyLastUploadTime};
  // FindMissingMember gives the index of a missing key, or a negative number when none is missing.
  // The five policy values are taken together or not at all; the record list below is read either
  // way.
  if (root.FindMissingMember(kPolicyKeys) < 0) {
    off_upload_ = root[kKeyOffUpload].AsBool();
    max_upload_times_ = root[kKeyMaxUploadTimes].AsInt();
    int32_t max_log_size = root[kKeyMaxLogSize].AsInt();
    uploaded_times_ = root[kKeyUploadedTimes].AsInt();
    last_upload_time_ = std::max<int64_t>(JsonInt64(root[kKeyLastUploadTime]), 0);
    // Negative counts are replaced, and so is a log size below 1. A stored upload limit of 0 is
    // kept, and it stops every run, because 0 is never above the count.
    if (uploaded_times_ < 0) uploaded_times_ = 0;
    if (max_upload_times_ < 0) max_upload_times_ = kDefaultMaxUploadTimes;
    if (max_log_size < 1) max_log_size = kDefaultMaxLogSize;
    std::lock_guard<std::mutex> guard(identity_mutex_);
    max_log_size_ = max_log_size;
  }

  if (!root.HasMember(kKeyUploadFileList)) return;
  static const std::vector<std::string> kRecordKeys = {kKeySdkAppId, kKeyUserId,     kKeyRoomId,
                                                       kKeyRole,     kKeyDeviceName, kKeyFullPath,
                                                       kKeyIsCutLog};
  for (const JsonValue& item : root[kKeyUploadFileList].elements) {
    // An incomplete item is skipped alone; the others are still loaded.
    if (item.FindMissingMember(kRecordKeys) >= 0) continue;
    LogFileRecord record;
    record.sdk_app_id = item[kKeySdkAppId].AsInt();
    record.user_id = item[kKeyUserId].AsString();
    record.room_id = item[kKeyRoomId].AsString();
    record.role = item[kKeyRole].AsString();
    record.device_name = item[kKeyDeviceName].AsString();
    record.full_path = item[kKeyFullPath].AsString();
    record.is_cut_log = item[kKeyIsCutLog].AsBool();
    if (!IsLogFilePath(record.full_path)) {
      ZOC_LOGW("LoadConfig skipped a record that names no log file");
      continue;
    }
    upload_files_[record.sdk_app_id].push_back(std::move(record));
  }
}

// ------------------------------------------------------------ upload steps

bool ZoCLogUploader::PostAndWait(const std::map<std::string, std::string>& headers,
                                 const std::string& body, const std::string& url,
                                 std::string* reply_text) {
  // Turns the callback interface into a blocking call. It returns true only for code 0, but
  // reply_text is filled for any answer that came in time.
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard<std::mutex> guard(reply_mutex_);
    if (stopping_.load()) return false;
    pending_reply_ = reply;
  }
  // Captures the reply alone and not this, so the callback does not depend on the uploader still
  // existing.
  auto done = [reply](int code, ZoCopyOnWriteBuffer data) {
    std::lock_guard<std::mutex> guard(reply->mutex);
    reply->code = static_cast<uint32_t>(code);
    if (data.size() > 0) {
      reply->body.assign(reinterpret_cast<const char*>(data.cdata()), data.size());
    }
    reply->done = true;
    reply->changed.notify_all();
  };
  const ZoCopyOnWriteBuffer payload(body.data(), body.size());
  const int started = headers.empty() ? poster_->SendHttps(payload, url, done)
                                      : poster_->SendHttpsWithHeader(headers, payload, url, done);

  bool answered = false;
  bool cancelled = false;
  uint32_t code = ZoCHttpsSendRecv::kFailed;
  if (started == 0) {
    // A negative limit is treated as 0, which checks for an answer once without waiting.
    const auto limit = std::chrono::milliseconds(std::max<int64_t>(options_.reply_wait_ms, 0));
    std::unique_lock<std::mutex> lock(reply->mutex);
    // The condition is tested before sleeping, so an answer that came before this line is not
    // missed, and a wake-up without cause does not end the wait.
    reply->changed.wait_for(lock, limit, [&reply] { return reply->done || reply->cancelled; });
    // Both flags are read because they can be set together; an answer that arrived along with a
    // stop is still used.
    answered = reply->done;
    cancelled = reply->cancelled;
    code = reply->code;
    if (answered) *reply_text = std::move(reply->body);
  }
  {
    std::lock_guard<std::mutex> guard(reply_mutex_);
    pending_reply_.reset();
  }
  if (started != 0) {
    ZOC_LOGE("request not started: %d", started);
    return false;
  }
  if (!answered && cancelled) {
    ZOC_LOGE("request abandoned: the uploader stops");
    return false;
  }
  if (!answered) {
    ZOC_LOGE("no reply within %lld ms", static_cast<long long>(options_.reply_wait_ms));
    return false;
  }
  // The reply carries the upload's credentials: only the code goes to the log;
  // each step logs the reply's own code and message.
  ZOC_LOGI("ret: %lu", static_cast<unsigned long>(code));
  // Speaks only for the request itself; the service's own code is in the text and is judged by the
  // Read methods.
  return code == 0;
}

bool ZoCLogUploader::reqVaskSign(LogUploadContext& context) {
  const std::string base = ConfigString(kConfigUrl);
  // With position 0, rfind can match only at the very start, so an empty url or one with plain
  // http is refused before anything is sent.
  if (base.rfind("https://", 0) != 0) {
    ZOC_LOGE("reqVaskSign no https log service url configured");
    return false;
  }
  JsonValue::Members request;
  request["sdkappid"] = JsonValue(context.sdk_app_id);
  std::string reply_text;
  if (!PostAndWait({}, JsonValue(std::move(request)).ToString(), base + kSignPath, &reply_text)) {
    return false;
  }
  return ReadSignReply(reply_text, &context);
}

bool ZoCLogUploader::ReadSignReply(const std::string& text, LogUploadContext* context) {
  const JsonValue reply = JsonValue::Parse(text);
  static const std::vector<std::string> kMembers = {"retcode", "errmsg", "logkey",
                                                    "sign",    "bucket", "path"};
  if (reply.type != JsonValue::kObject) {
    ZOC_LOGE("reqVaskSign reply is not an object");
    return false;
  }
  const int32_t missing = reply.FindMissingMember(kMembers);
  if (missing >= 0) {
    // The index refers to kMembers, so the same list has to serve the check and the message.
    ZOC_LOGE("reqVaskSign reply lacks %s", kMembers[static_cast<size_t>(missing)].c_str());
    return false;
  }
  ZOC_LOGI("reqVaskSign retcode:%d, errmsg:%s", reply["retcode"].AsInt(),
           reply["errmsg"].AsString().c_str());
  if (!IsZeroCode(reply["retcode"])) return false;
  // Filled only after all checks, so a refused reply leaves the context as it was. The logkey goes
  // into the description and the report; sign, bucket and path are for uploadFile.
  context->logkey = reply["logkey"].AsString();
  context->sign = reply["sign"].AsString();
  context->bucket = reply["bucket"].AsString();
  context->path = reply["path"].AsString();
  return true;
}

// Builds the zip and the texts that describe it, trying again with the newer half of the records
// when the zip is too large. It changes the caller's list, so that UploadTask afterwards deletes
// files only for records that were still listed in the final attempt.
bool ZoCLogUploader::compressFile(LogUploadContext& context, std::vector<LogFileRecord>& records) {
  const int32_t max_log_size = MaxLogSize();
  for (int attempts_left = 2; attempts_left > 0; --attempts_left) {
    std::vector<std::string> paths;
    std::vector<std::string> user_ids;
    std::string zip_name;
    for (const LogFileRecord& record : records) {
      // Whole ids, not substrings: "12" is not already listed by "123".
      if (!record.user_id.empty() &&
          std::find(user_ids.begin(), user_ids.end(), record.user_id) == user_ids.end()) {
        // Joins the ids of several users, so a and b give "a | b".
        if (!context.user_ids.empty()) context.user_ids += " | ";
        context.user_ids += record.user_id;
        user_ids.push_back(record.user_id);
      }
      // zip_name starts empty in each attempt, so the first record still listed sets both name and
      // description, and a second attempt replaces the description of the first.
      if (context.desc.empty() || zip_name.empty()) {
        struct tm now {};
        LocalTm(NowSeconds(), &now);
        const std::string time_text =
            Format("%d%02d%02d_%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                   now.tm_hour, now.tm_min, now.tm_sec);
        const std::string room = SafeNamePiece(record.room_id);
        const std::string user = SafeNamePiece(record.user_id);
        context.desc = CutText(
            Format("platform:%s, sdkver:%s, role:%s, device_name:%s, logkey:%s, "
                   "zipname: %d_%s_%s_%s_%s.zip",
                   kPlatformName, zomirel_sdk_version(), record.role.c_str(),
                   record.device_name.c_str(), context.logkey.c_str(), record.sdk_app_id,
                   room.c_str(), user.c_str(), time_text.c_str(), kPlatformName),
            kMaxNameText);
        zip_name = CutText(Format("%d_%s_%s_%s_%s", record.sdk_app_id, room.c_str(), user.c_str(),
                                  time_text.c_str(), kPlatformName),
                           kMaxNameText);
      }
      const ZoCPath file(record.full_path);
      // A file that has gone since it was recorded is passed over, and the rest are still zipped.
      if (!IsLogFilePath(record.full_path) || !file.IsRegularFile()) {
        ZOC_LOGE("filePath: %s", record.full_path.c_str());
        continue;
      }
      context.files.push_back(file);
      paths.push_back(record.full_path);
      if (!context.file_list.empty()) context.file_list += ",";
      context.file_list += file.FileName();
    }

    if (paths.empty()) {
      ZOC_LOGE("compressFile no listed log file exists");
      // None of these records can ever be uploaded, so the list is emptied and UploadTask drops
      // the entry.
      records.clear();
      return false;
    }

    std::string zip_path;
    const bool zipped = compressFileToZip(paths, zip_name, &zip_path);
    if (!zipped) {
      ZOC_LOGE("tryCompressFile == false");
      if (!zip_path.empty() && IsInZipFolder(ZoCPath(zip_path))) ZoCPath(zip_path).Remove();
      return false;
    }
    context.zip_path = ZoCPath(zip_path);
    if (!IsZipFile(context.zip_path)) {
      ZOC_LOGE("error zip path: %s", zip_path.c_str());
      // The path is forgotten but not deleted, because it has not been shown to be a zip in the
      // zip folder.
      context.zip_path = ZoCPath();
      return false;
    }
    // The zip must be strictly smaller than the limit that also decides between slicing and
    // copying the log.
    if (context.zip_path.FileSize() < max_log_size) return true;

    context.zip_path.Remove();
    // The loop appends to these fields, so without the reset a second attempt would list the files
    // of the first one again.
    context.user_ids.clear();
    context.files.clear();
    context.zip_path = ZoCPath();
    context.file_list.clear();
    if (attempts_left == 1) {
      ZOC_LOGE("error tryCompressCnt <= 0");
      // The newer half was too large as well, so these records are given up instead of being tried
      // in each later run.
      records.clear();
      return false;
    }
    if (records.size() < 2) {
      ZOC_LOGE("error filelist.size == 0");
      return false;
    }
    // The front holds the oldest records: of 5, the first 2 go and 3 stay.
    records.erase(records.begin(),
                  records.begin() + static_cast<std::ptrdiff_t>(records.size() / 2));
  }
  return false;
}

bool ZoCLogUploader::uploadFile(LogUploadContext& context) {
  const ZoCPath& zip = context.zip_path;
  const std::string zip_text = zip.ToString();
  // A second bound, separate from the configured log size; it is checked before the whole file is
  // read into memory.
  if (!IsZipFile(zip) || zip.FileSize() > kMaxUploadBytes) {
    ZOC_LOGE("file_size:%d, Path: %s", static_cast<int>(kMaxUploadBytes), zip_text.c_str());
    return false;
  }

  const std::string domain = ConfigString(kConfigStorageDomain);
  // Prefix and domain are joined directly, so a dot between them has to come from one of the two
  // values.
  std::string url = "https://" + storage_prefix_ + domain + kStoragePath;
  // An empty domain, account or bucket is refused, as it would leave a gap in the url. The chain
  // stops at the first dot segment, and the partly built url is then dropped.
  const bool formatted = !domain.empty() && !storage_account_.empty() && !context.bucket.empty() &&
                         AppendSegment(storage_account_, &url) &&
                         AppendSegment(context.bucket, &url) &&
                         AppendPathSegments(context.path, &url) &&
                         AppendSegment(zip.FileName(), &url);
  if (!formatted) {
    ZOC_LOGE("String format wrong, nCount: %d", -1);
    return false;
  }
  if (context.sign.empty()) {
    ZOC_LOGE("String format wrong, nCount: %d", 0);
    return false;
  }
  const std::map<std::string, std::string> headers = {
      {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
      {"Authorization", context.sign},
  };

  std::string content;
  if (!platform::ReadWholeFile(zip_text, &content, true)) {
    ZOC_LOGE("file_size:%d, Path: %s", static_cast<int>(kMaxUploadBytes), zip_text.c_str());
    return false;
  }
  std::string body;
  // The extra 512 bytes are for the text around the file, to spare a reallocation with a second
  // copy of the content; a longer head would still work.
  body.reserve(content.size() + 512);
  // Each part is a delimiter line, its headers, an empty line and the value. The line break after
  // a value belongs to the next delimiter, so it does not become part of the zip.
  body += Format("--%s\r\n", kBoundary);
  body += "Content-Disposition: form-data; name=\"op\"\r\n\r\n";
  body += "upload";
  body += "\r\n";
  body += Format("--%s\r\n", kBoundary);
  body += Format("Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n", kFileFieldName,
                 zip.FileName().c_str());
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n";
  // Two dashes behind the boundary mark the end of the form.
  body += Format("--%s--\r\n", kBoundary);

  std::string reply_text;
  if (!PostAndWait(headers, body, url, &reply_text)) return false;

  return ReadUploadReply(reply_text, &context);
}

bool ZoCLogUploader::ReadUploadReply(const std::string& text, LogUploadContext* context) {
  const JsonValue reply = JsonValue::Parse(text);
  if (reply.type != JsonValue::kObject ||
      reply.FindMissingMember({"code", "message", "request_id", "data"}) >= 0) {
    ZOC_LOGE("uploadFile reply lacks a member");
    return false;
  }
  ZOC_LOGI("uploadFile code:%d, message:%s", reply["code"].AsInt(),
           reply["message"].AsString().c_str());
  const JsonValue& data = reply["data"];
  // The type of data is tested before its member is looked up. The address taken from it is what
  // report sends on.
  if (!IsZeroCode(reply["code"]) || data.type != JsonValue::kObject ||
      !data.HasMember("source_url")) {
    return false;
  }
  context->file_url = data["source_url"].AsString();
  return true;
}

bool ZoCLogUploader::report(LogUploadContext& context) {
  const std::string base = ConfigString(kConfigUrl);
  // Checked again because the url is looked up anew here and may differ from the one used for
  // signing.
  if (base.rfind("https://", 0) != 0) {
    ZOC_LOGE("report no https log service url configured");
    return false;
  }
  JsonValue::Members data;
  data["desc"] = JsonValue(context.desc);
  data["file_list"] = JsonValue(context.file_list);
  data["fileurl"] = JsonValue(context.file_url);
  // The logkey from the signing reply ties this report to that request.
  data["logkey"] = JsonValue(context.logkey);
  data["userid"] = JsonValue(context.user_ids);
  JsonValue::Members request;
  request["data"] = JsonValue(std::move(data));
  request["sdkappid"] = JsonValue(context.sdk_app_id);

  std::string reply_text;
  if (!PostAndWait({}, JsonValue(std::move(request)).ToString(), base + kReportPath, &reply_text)) {
    return false;
  }
  return ReadReportReply(reply_text);
}

bool ZoCLogUploader::ReadReportReply(const std::string& text) {
  const JsonValue reply = JsonValue::Parse(text);
  if (reply.type != JsonValue::kObject || reply.FindMissingMember({"retcode", "errmsg"}) >= 0) {
    ZOC_LOGE("report reply lacks a member");
    return false;
  }
  ZOC_LOGI("report retcode:%d, errmsg:%s", reply["retcode"].AsInt(),
           reply["errmsg"].AsString().c_str());
  // Only a zero code lets UploadTask remove the copies, clear the records and count the upload.
  return IsZeroCode(reply["retcode"]);
}

}  // namespace zomirel
