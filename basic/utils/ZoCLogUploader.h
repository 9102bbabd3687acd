// Sends the engine's log files to the service when the service's policy
// allows it: keeps the cut log files per application id, persists the policy
// and that list in the user defaults, limits uploads per calendar day, and
// runs every upload (signature, zip, object-storage upload, report) on its
// own I/O looper "ZoCLogUploader", blocking that looper while it waits for
// each HTTPS reply.
//
// Service configuration ($XDG_CONFIG_HOME/qumo/service.json):
//   "log_upload.url"              https URL (scheme, host and optional port)
//                                 of the log-signature and log-report
//                                 endpoints; without it nothing is uploaded
//   "log_upload.storage_account"  the object storage's account id, the first
//                                 segment of the upload path after "/files/v2"
//   "log_upload.storage_prefix"   first label of the object-storage host
//   "log_upload.storage_domain"   the rest of that host after the prefix
//                                 (".cos.example.net", a port may follow);
//                                 without it nothing is uploaded
// The account and the prefix are read when the uploader is made, the URLs
// when a request is sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/utils/LogFileRecord.h"
#include "basic/utils/LogUploadContext.h"
#include "platform/HttpsPoster.h"
#include "platform/ServiceConfig.h"

namespace zomirel {

class IOLooper;
class ZoCHttpsSendRecv;

// A copy of `text` with every character passed through tolower.
std::string StringToLower(const std::string& text);

class ZoCLogUploader {
 public:
  static constexpr int32_t kDefaultMaxUploadTimes = 10;
  static constexpr int32_t kDefaultMaxLogSize = 10485760;
  // The object storage refuses larger uploads whatever the policy says.
  static constexpr int64_t kMaxUploadBytes = 10485760;
  // A cut list at this length is trimmed to its newest kKeptRecords.
  static constexpr size_t kTrimAtRecords = 31;
  static constexpr size_t kKeptRecords = 25;
  static constexpr int32_t kRoleAnchor = 20;
  static constexpr int32_t kRoleAudience = 21;
  // The poster gives up after 60 s without progress; this only bounds a
  // reply that would otherwise never wake the looper.
  static constexpr int64_t kDefaultReplyWaitMs = 600000;

  struct Options {
    // Null: the configuration current when a value is needed.
    std::shared_ptr<const platform::ServiceConfig> service_config;
    platform::HttpsPosterOptions https_options;
    int64_t reply_wait_ms = kDefaultReplyWaitMs;
  };

  // The process's uploader, made on first use and never destroyed; Stop ends
  // its looper when the engine shuts down.
  static ZoCLogUploader* GetInstance();

  // Loads the stored policy and starts the looper. Separate instances are
  // for tests; they share the stored policy with the process's uploader.
  ZoCLogUploader();
  explicit ZoCLogUploader(Options options);
  // Stops and joins the looper.
  ~ZoCLogUploader();
  ZoCLogUploader(const ZoCLogUploader&) = delete;
  ZoCLogUploader& operator=(const ZoCLogUploader&) = delete;

  // Cuts short a reply being waited for, runs what is queued (uploads are
  // skipped from now on; cut files are still recorded) and joins the looper.
  void Stop();

  // Every entry point may be called from any thread; the setters, the cut
  // task and the upload task run on the looper.
  void setServerConfig(bool off_upload, int32_t max_upload_times, int32_t max_log_size);
  void setSDKInfo(int32_t sdk_app_id, const std::string& user_id);
  // Role 20 is "Anchor", 21 "Audience", any other code the empty role.
  void setExtraInfo(int32_t role, const std::string& device_name);
  void setRoomId(const std::string& room_id);

  // Slices (when it has reached maxLogSize) or copies the current log file
  // to a name carrying the time, the app, the room and the user, and
  // records the new file for the next upload.
  void cutRecordLog();
  // The cut task: appends the record to its app id's list, trims the list,
  // saves the policy and tries an upload.
  void addCutRecord(const LogFileRecord& record);
  void tryUploadLog();

  // Looper only (or before the looper has work): read and write the stored
  // policy. SaveConfig answers whether the user defaults took the text.
  void LoadConfig();
  bool SaveConfig();
  // The stored policy's text for the current state.
  std::string ConfigText() const;

  // The steps of one upload, on the looper: each answers true on success.
  // Only compressFile changes `records` (dropping the oldest on a zip that
  // is too large, emptying it when nothing can be zipped).
  bool reqVaskSign(LogUploadContext& context);
  bool compressFile(LogUploadContext& context, std::vector<LogFileRecord>& records);
  bool uploadFile(LogUploadContext& context);
  bool report(LogUploadContext& context);

  // The log service's replies to those steps: true for a success, with the
  // fields the next step needs stored into `context`.
  static bool ReadSignReply(const std::string& text, LogUploadContext* context);
  static bool ReadUploadReply(const std::string& text, LogUploadContext* context);
  static bool ReadReportReply(const std::string& text);

  std::shared_ptr<IOLooper> looper() const { return looper_; }

 private:
  struct Reply;

  void UploadTask();
  // Posts and waits for the reply: false when the request could not start,
  // the wait was cut short or ran out, or the result code is not 0.
  bool PostAndWait(const std::map<std::string, std::string>& headers, const std::string& body,
                   const std::string& url, std::string* reply);
  std::string ConfigString(const char* key) const;
  int32_t MaxLogSize() const;

  const Options options_;
  std::atomic<bool> stopping_{false};

  // Written on the looper, read by cutRecordLog on the caller's thread.
  mutable std::mutex identity_mutex_;
  int32_t sdk_app_id_ = 0;
  std::string user_id_;
  std::string room_id_;
  std::string role_;
  std::string device_name_;
  int32_t max_log_size_ = kDefaultMaxLogSize;

  // Looper only (and the constructor before the looper has work).
  std::string storage_account_;
  std::string storage_prefix_;
  bool off_upload_ = true;
  int32_t max_upload_times_ = kDefaultMaxUploadTimes;
  int32_t uploaded_times_ = 0;
  int64_t last_upload_time_ = 0;
  std::map<int32_t, std::vector<LogFileRecord>> upload_files_;

  std::mutex reply_mutex_;
  std::shared_ptr<Reply> pending_reply_;

  std::shared_ptr<ZoCHttpsSendRecv> poster_;
  std::shared_ptr<IOLooper> looper_;
};

}  // namespace zomirel
