/*
 * Drives the log uploader against a fake HTTPS service, a fake clock and a temporary home folder.
 * Four steps share one LogUploadContext: reqVaskSign fills in the credentials and storage place,
 * compressFile builds the zip, uploadFile sends it and report announces it. The earlier tests call
 * these steps directly, while the later ones queue whole tasks with addCutRecord and tryUploadLog
 * and then read the policy text that was stored. Queued work runs on the uploader's looper, so a
 * test has to wait for that looper before it checks results. The cut tests run in child processes
 * because the log facade starts once per process.
 */
#include "basic/utils/ZoCLogUploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "basic/log/ZoCLog.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/util/zog_platform_util.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/ZoCPath.h"
#include "basic/utils/zog_log_appender.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeLogService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_log_uploader_test {

using namespace std::chrono_literals;
using test::FakeHttpsRequest;
using test::FakeHttpsResponse;
using test::FakeLogService;

constexpr int32_t kApp = 1400;
// FakeClock's start, 2023-11-14 22:13:20 UTC, as the uploader's texts show it.
constexpr char kStartTimeText[] = "20231114_221320";
// Expected verbatim in the Content-Type header and in the body. The leading dashes belong to the
// boundary itself; the delimiter lines in the body put two more in front of it.
constexpr char kBoundary[] = "----------------------------cb696c08453f";
// What an uploader saves when it has loaded nothing usable: uploads off, ten a day, and a
// 10485760-byte limit. Members stand in byte order of their names, so "uploadFileList" precedes
// "uploadedTimes" ('F' sorts before 'e'). Tests compare this text exactly.
constexpr char kDefaultPolicy[] =
    R"({"lastUploadTime":0,"maxLogSize":10485760,"maxUploadTimes":10,"offUpload":true,)"
    R"("uploadFileList":[],"uploadedTimes":0})";

// Takes the low byte of successive engine outputs. The standard fixes the sequence of mt19937, so
// a seed gives the same bytes on each run, and different seeds give files with different content.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xFF);
  return out;
}

// Quotes and escapes through JsonValue's own writer, so expected texts that contain paths agree
// with the uploader's output down to the escaping of slashes.
std::string JsonText(const std::string& text) {
  JsonValue value(text);
  return value.ValueToString();
}

class ZoCLogUploaderTest : public test::TestWithHome {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a service that
  // did not start.
  void SetUp() override { ASSERT_TRUE(service_.Start(home_.root())); }

  // Builds an uploader that talks to service_. The two times are separate limits: reply_wait_ms is
  // the uploader's own wait for a reply, idle_timeout_ms belongs to the HTTPS poster. A test picks
  // which one ends first by making the other much longer.
  std::unique_ptr<ZoCLogUploader> MakeUploader(int64_t reply_wait_ms = 30000,
                                               int64_t idle_timeout_ms = 30000) {
    ZoCLogUploader::Options options;
    options.service_config = service_.Config();
    options.https_options = service_.PosterOptions();
    options.https_options.idle_timeout_ms = idle_timeout_ms;
    options.reply_wait_ms = reply_wait_ms;
    return std::make_unique<ZoCLogUploader>(options);
  }

  // Waits up to 60 s for the looper to get through what was queued before this call. The ASSERT
  // leaves only this helper, so after a time-out the calling test records the failure but carries
  // on.
  void Sync(ZoCLogUploader& uploader) { ASSERT_TRUE(test::SyncLooper(*uploader.looper(), 60s)); }

  std::string LogDir() const { return home_.documents() + "/log"; }
  std::string ZipDir() const { return home_.cache() + "/qumo"; }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
  // the path comes back even when the write failed.
  std::string MakeLogFile(const std::string& name, const std::string& content) {
    const std::string path = LogDir() + "/" + name;
    EXPECT_TRUE(test::WriteFile(path, content));
    return path;
  }

  // is_cut_log tells the two kinds of cut file apart: false is a copy, which a successful upload
  // deletes, and true is a slice of the log, which stays on disk. The record is plain data, so the
  // path may name a file that does not exist, and several tests rely on that.
  LogFileRecord Record(const std::string& path, const std::string& user = "u1",
                       bool is_cut_log = false, int32_t app = kApp) {
    LogFileRecord record;
    record.sdk_app_id = app;
    record.user_id = user;
    record.room_id = "room-9";
    record.role = "Anchor";
    record.device_name = "desk";
    record.full_path = path;
    record.is_cut_log = is_cut_log;
    return record;
  }

  // The stored policy text after the uploader saved its current state.
  std::string SavedPolicy(ZoCLogUploader& uploader) {
    // SaveConfig runs on the looper, behind the tasks already queued there, so settings and
    // records posted just before this call are part of the saved text.
    EXPECT_TRUE(test::RunOnLooper(*uploader.looper(), [&uploader] { uploader.SaveConfig(); }, 60s));
    return zog_load_log_config();
  }

  // Names come in whatever order the directory listing gives, so callers look only at how many
  // there are. Used mainly to show that no zip is left behind.
  std::vector<std::string> ZipFiles() const {
    std::vector<std::string> names;
    for (const ZoCPath& entry : ZoCPath(ZipDir()).ListDirectory()) {
      if (entry.Extension() == "zip") names.push_back(entry.FileName());
    }
    return names;
  }

  // Not passed to an uploader: it takes effect by existing, which is why zip names and stored
  // times come out fixed. Both members outlive the uploaders, which are locals of the test bodies
  // and are destroyed before the fixture.
  test::FakeClock clock_;
  FakeLogService service_;
};

// ------------------------------------------------------------ signature

TEST_F(ZoCLogUploaderTest, SignatureRequestSendsTheAppIdAndKeepsTheReplyFields) {
  // The step is called straight from the test thread, without the looper, so its result and the
  // filled context can be checked at once.
  auto uploader = MakeUploader();
  LogUploadContext context;
  context.sdk_app_id = kApp;
  ASSERT_TRUE(uploader->reqVaskSign(context));

  const auto requests = service_.SignRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"sdkappid":1400})");
  EXPECT_EQ(context.logkey, FakeLogService::kLogKey);
  EXPECT_EQ(context.sign, FakeLogService::kSign);
  EXPECT_EQ(context.bucket, FakeLogService::kBucket);
  EXPECT_EQ(context.path, FakeLogService::kPath);
}

TEST_F(ZoCLogUploaderTest, SignatureRepliesThatFailTheStep) {
  // The first two replies leave out one member each. The third has the full set but a nonzero
  // retcode, so the retcode alone must fail it; its null line means that no particular message is
  // required.
  struct Case {
    const char* name;
    std::string body;
    const char* line;  // an error line the step must leave, or null
  };
  const std::vector<Case> cases = {
      {"no bucket", R"({"retcode":0,"errmsg":"ok","logkey":"k","sign":"s","path":"p"})",
       "reqVaskSign reply lacks bucket"},
      {"no sign", R"({"retcode":0,"errmsg":"ok","logkey":"k","bucket":"b","path":"p"})",
       "reqVaskSign reply lacks sign"},
      {"retcode", R"({"retcode":7,"errmsg":"denied","logkey":"k","sign":"s","bucket":"b","path":"p"})",
       nullptr},
      {"not json", "<html>busy</html>", "reqVaskSign reply is not an object"},
  };
  auto uploader = MakeUploader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a line logged for an earlier reply cannot satisfy a later one.
    test::LogCapture capture;
    service_.SetSignReply(FakeLogService::Reply(c.body));
    LogUploadContext context;
    context.sdk_app_id = kApp;
    EXPECT_FALSE(uploader->reqVaskSign(context));
    // Both fields must stay empty even where the reply carried one of them, as "no bucket" carries
    // a sign. A failed step thus leaves no half-filled credentials for the next step to use.
    EXPECT_TRUE(context.sign.empty());
    EXPECT_TRUE(context.bucket.empty());
    if (c.line != nullptr) {
      EXPECT_TRUE(capture.Has(kZoLogError, c.line));
    }
  }
}

TEST_F(ZoCLogUploaderTest, AFailedRequestFailsWithoutParsingAndAnUnansweredOneIsBounded) {
  {
    // Nothing listens on port 1: the poster answers 1 and no body.
    ZoCLogUploader::Options options;
    options.service_config = platform::ServiceConfig::FromText(
        R"({"log_upload":{"url":"https://127.0.0.1:1"}})");
    options.https_options = service_.PosterOptions();
    ZoCLogUploader uploader(options);
    test::LogCapture capture;
    LogUploadContext context;
    context.sdk_app_id = kApp;
    EXPECT_FALSE(uploader.reqVaskSign(context));
    EXPECT_TRUE(capture.Has(kZoLogInfo, "ret: 1"));
    // Messages starting "reqVaskSign reply" come from examining the body. Their absence shows that
    // a failed request ends the step before any parsing.
    EXPECT_FALSE(capture.Contains("reqVaskSign reply"));
  }
  {
    FakeHttpsResponse silent;
    silent.silent = true;
    service_.SetSignReply(silent);
    // The poster would stay idle for 600 s, so the 200 ms wait of the uploader has to be what ends
    // the call.
    auto uploader = MakeUploader(/*reply_wait_ms=*/200, /*idle_timeout_ms=*/600000);
    test::LogCapture capture;
    LogUploadContext context;
    context.sdk_app_id = kApp;
    EXPECT_FALSE(uploader->reqVaskSign(context));
    EXPECT_TRUE(capture.Has(kZoLogError, "no reply within 200 ms"));
  }
}

TEST_F(ZoCLogUploaderTest, StoppingCutsShortAWaitThatWouldOutlastThePoster) {
  FakeHttpsResponse silent;
  silent.silent = true;
  service_.SetSignReply(silent);
  auto uploader = MakeUploader(/*reply_wait_ms=*/600000, /*idle_timeout_ms=*/600000);
  // The arguments are the off switch, the daily upload limit and the largest zip size in bytes, so
  // false turns uploading on. It must be queued before the record: adding a cut record tries an
  // upload at once, and the default policy is off.
  uploader->setServerConfig(false, 10, 10485760);
  uploader->addCutRecord(Record(MakeLogFile("Mirel_C_1.vurk", "x")));
  // Makes sure the looper task has sent its sign request and is waiting for the reply. Resetting
  // earlier could stop the uploader before there was a wait to cut short.
  ASSERT_TRUE(service_.server().WaitForRequests(1, 30s));
  test::LogCapture capture;
  // Without the cut-short this would hang until the ctest time-out.
  uploader.reset();
  EXPECT_TRUE(capture.Has(kZoLogError, "request abandoned: the uploader stops"));
  // The abandoned sign request fails the task, so it must not go on to the upload step.
  EXPECT_TRUE(service_.UploadRequests().empty());
}

// ----------------------------------------------------------- compression

TEST_F(ZoCLogUploaderTest, CompressionJoinsUserIdsOnceAndDescribesTheZip) {
  struct Case {
    std::vector<std::string> users;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {{"u1", "u1", "u1"}, "u1"},
      {{"u1", "u2", "u1"}, "u1 | u2"},
      // A listed id that merely contains another does not hide it.
      {{"123", "12"}, "123 | 12"},
      {{"", "u7"}, "u7"},
  };
  auto uploader = MakeUploader();
  // Counts on across the cases, so file names do not repeat and no case picks up a file written by
  // an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    std::vector<LogFileRecord> records;
    std::string names;
    for (const std::string& user : c.users) {
      const std::string name = "Mirel_C_" + std::to_string(++n) + ".vurk";
      records.push_back(Record(MakeLogFile(name, "line " + name), user));
      names += (names.empty() ? "" : ",") + name;
    }
    LogUploadContext context;
    context.sdk_app_id = kApp;
    context.logkey = "LK";
    ASSERT_TRUE(uploader->compressFile(context, records));
    EXPECT_EQ(context.user_ids, c.joined);
    EXPECT_EQ(context.file_list, names);
    EXPECT_EQ(records.size(), c.users.size());
    EXPECT_EQ(context.files.size(), c.users.size());

    // The name is made of app id, room, first record's user, time and platform. That user is taken
    // as it is, even when empty: for {"", "u7"} the name has two underscores after room-9, while
    // user_ids skips the empty id and becomes "u7".
    const std::string zip_name =
        "1400_room-9_" + c.users[0] + "_" + kStartTimeText + "_mac.zip";
    EXPECT_EQ(context.desc, "platform:mac, sdkver:8.5.10021, role:Anchor, device_name:desk, "
                            "logkey:LK, zipname: " + zip_name);
    EXPECT_EQ(context.zip_path.ToString(), ZipDir() + "/" + zip_name);
    EXPECT_TRUE(context.zip_path.IsRegularFile());
    // The clock stands still and the first two cases both begin with u1, so they produce the same
    // zip path. Removing the file lets the second case prove that it wrote its own.
    context.zip_path.Remove();
  }
}

TEST_F(ZoCLogUploaderTest, CompressionSkipsMissingFilesAndEmptiesAListOfNone) {
  auto uploader = MakeUploader();
  {
    test::LogCapture capture;
    const std::string gone = LogDir() + "/Mirel_C_gone.vurk";
    std::vector<LogFileRecord> records = {Record(gone), Record(MakeLogFile("Mirel_C_2.vurk", "x"))};
    LogUploadContext context;
    ASSERT_TRUE(uploader->compressFile(context, records));
    EXPECT_TRUE(capture.Has(kZoLogError, "filePath: " + gone));
    EXPECT_EQ(context.file_list, "Mirel_C_2.vurk");
    // The record of the missing file stays in the list as long as something could be zipped. In
    // the next block nothing can be, and then the list is emptied and the step fails.
    EXPECT_EQ(records.size(), 2u);
    context.zip_path.Remove();
  }
  {
    // Records come back from the stored policy: only log files are zipped.
    const std::string other = home_.root() + "/secret.txt";
    ASSERT_TRUE(test::WriteFile(other, "not a log"));
    std::vector<LogFileRecord> records = {Record(LogDir() + "/Mirel_C_gone.vurk"), Record(other)};
    LogUploadContext context;
    EXPECT_FALSE(uploader->compressFile(context, records));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(ZipFiles().empty());
  }
}

TEST_F(ZoCLogUploaderTest, ATooLargeZipDropsTheOlderHalfOnceThenGivesUp) {
  // Incompressible files, so the zip's size follows the files kept.
  std::vector<LogFileRecord> four;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "Mirel_C_" + std::to_string(i) + ".vurk";
    // The loop index seeds the generator, so the four files differ and the zip cannot shrink by
    // finding repeats between them.
    four.push_back(Record(MakeLogFile(name, RandomBytes(4096, i))));
  }
  auto uploader = MakeUploader();

  // Four files of 4096 bytes make 16384, over the limit of 12000. Dropping the first two leaves
  // 8192 plus the zip's own overhead, which fits. The policy stays off, so changing the limit here
  // starts no upload.
  uploader->setServerConfig(true, 10, 12000);
  // compressFile is called from this thread while the new limit is applied on the looper. Without
  // the wait it could still compress under the old limit.
  Sync(*uploader);
  {
    test::LogCapture capture;
    std::vector<LogFileRecord> records = four;
    LogUploadContext context;
    ASSERT_TRUE(uploader->compressFile(context, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].full_path, four[2].full_path);
    EXPECT_EQ(records[1].full_path, four[3].full_path);
    EXPECT_EQ(context.file_list, "Mirel_C_2.vurk,Mirel_C_3.vurk");
    EXPECT_EQ(context.files.size(), 2u);
    EXPECT_LT(context.zip_path.FileSize(), 12000);
    // The first, too large zip must be gone or replaced, leaving just the accepted one in the
    // folder.
    EXPECT_EQ(ZipFiles().size(), 1u);
    context.zip_path.Remove();
  }

  // Now even the remaining half, 8192 bytes, is over 5000. The list is halved once only, so the
  // step fails, empties the list and clears what it had put into the context.
  uploader->setServerConfig(true, 10, 5000);
  Sync(*uploader);
  {
    test::LogCapture capture;
    std::vector<LogFileRecord> records = four;
    LogUploadContext context;
    EXPECT_FALSE(uploader->compressFile(context, records));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(capture.Has(kZoLogError, "error tryCompressCnt <= 0"));
    EXPECT_TRUE(context.zip_path.IsEmpty());
    EXPECT_TRUE(context.file_list.empty());
    EXPECT_TRUE(ZipFiles().empty());
  }
  // The single 4096-byte file is over 1000 bytes. Unlike the four-file list above, this list is
  // kept when the step gives up.
  uploader->setServerConfig(true, 10, 1000);
  Sync(*uploader);
  {
    // One record cannot be halved: it stays for a later try.
    test::LogCapture capture;
    std::vector<LogFileRecord> records = {four[0]};
    LogUploadContext context;
    EXPECT_FALSE(uploader->compressFile(context, records));
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(capture.Has(kZoLogError, "error filelist.size == 0"));
    EXPECT_TRUE(ZipFiles().empty());
  }
}

TEST_F(ZoCLogUploaderTest, AZipOfExactlyMaxLogSizeIsTooLargeAndOneByteLessIsNot) {
  const LogFileRecord record = Record(MakeLogFile("Mirel_C_1.vurk", RandomBytes(3000, 9)));
  auto uploader = MakeUploader();
  // Measured under the default limit rather than computed, so the test does not depend on the
  // exact overhead of the zip format. Same content, name and clock give the same size again in the
  // loop below.
  int64_t size = 0;
  {
    std::vector<LogFileRecord> records = {record};
    LogUploadContext context;
    ASSERT_TRUE(uploader->compressFile(context, records));
    size = context.zip_path.FileSize();
    context.zip_path.Remove();
  }
  struct Case {
    int64_t max_log_size;
    bool accepted;
  };
  // The comparison is strict: a zip must be smaller than maxLogSize. If the measured size were
  // 3200, a limit of 3200 would refuse it and 3201 would accept it.
  for (const Case c : {Case{size, false}, Case{size + 1, true}}) {
    SCOPED_TRACE(c.max_log_size);
    uploader->setServerConfig(true, 10, static_cast<int32_t>(c.max_log_size));
    Sync(*uploader);
    std::vector<LogFileRecord> records = {record};
    LogUploadContext context;
    EXPECT_EQ(uploader->compressFile(context, records), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(context.zip_path.FileSize(), size);
    }
    context.zip_path.Remove();
  }
}

TEST_F(ZoCLogUploaderTest, IdsInTheZipNameCannotLeaveTheCachesFolder) {
  auto uploader = MakeUploader();
  // In the name, a slash, quote, CR or LF becomes an underscore, and so does a dot that follows a
  // dot. The user id here turns into .__.__evil____u and the room ".." into "._", which together
  // give the name expected below.
  LogFileRecord record = Record(MakeLogFile("Mirel_C_1.vurk", "x"), "../../evil/\"\r\nu");
  record.room_id = "..";
  std::vector<LogFileRecord> records = {record};
  LogUploadContext context;
  ASSERT_TRUE(uploader->compressFile(context, records));
  const std::string name = context.zip_path.FileName();
  EXPECT_EQ(context.zip_path.ParentPath(), ZoCPath(ZipDir()));
  EXPECT_EQ(name, std::string("1400_.__.__.__evil____u_") + kStartTimeText + "_mac.zip");
  EXPECT_EQ(name.find(".."), std::string::npos);
  // The raw id still names the user to the service.
  EXPECT_EQ(context.user_ids, record.user_id);
  context.zip_path.Remove();

  record.room_id = "r";
  // An id is cut to 64 characters inside the name, which keeps the file name within what file
  // systems accept.
  record.user_id = std::string(300, 'a');
  records = {record};
  LogUploadContext long_context;
  ASSERT_TRUE(uploader->compressFile(long_context, records));
  EXPECT_EQ(long_context.zip_path.FileName(),
            "1400_r_" + std::string(64, 'a') + "_" + kStartTimeText + "_mac.zip");
  long_context.zip_path.Remove();
}

TEST_F(ZoCLogUploaderTest, TasksRunOnTheNamedLooperWhichTheOwnerStops) {
  auto uploader = MakeUploader();
  // A shared reference keeps the looper object alive after the uploader is gone, so it can still
  // be asked whether it runs.
  std::shared_ptr<IOLooper> looper = uploader->looper();
  std::string name;
  ASSERT_TRUE(test::RunOnLooper(*looper, [&name] { name = platform::CurrentThreadName(); }));
  EXPECT_EQ(name, "ZoCLogUploader");
  // Destroying the uploader stops the looper, even though someone else still holds a pointer to
  // it.
  uploader.reset();
  EXPECT_FALSE(looper->IsRunning());
}

// ----------------------------------------------------------------- upload

class ZoCLogUploaderUploadTest : public ZoCLogUploaderTest {
 protected:
  // Stands in for a successful reqVaskSign, so that uploadFile and report can be tested without a
  // sign request. Tests then overwrite single fields to break one condition at a time.
  LogUploadContext SignedContext(const std::string& zip_path) {
    LogUploadContext context;
    context.sdk_app_id = kApp;
    context.sign = FakeLogService::kSign;
    context.logkey = FakeLogService::kLogKey;
    context.bucket = FakeLogService::kBucket;
    context.path = FakeLogService::kPath;
    context.zip_path = ZoCPath(zip_path);
    return context;
  }
};

TEST_F(ZoCLogUploaderUploadTest, TheMultipartBodyHeadersAndUrlAreExact) {
  // Bytes that a text-minded copy would lose: a zero, CR LF and a boundary-like line.
  const std::string content = std::string("PK\x03\x04\0\r\n--", 9) + kBoundary + "\xff";
  const std::string zip = ZipDir() + "/1400_room_u_20231114_221320_mac.zip";
  ASSERT_TRUE(test::WriteFile(zip, content));
  auto uploader = MakeUploader();
  LogUploadContext context = SignedContext(zip);
  ASSERT_TRUE(uploader->uploadFile(context));
  EXPECT_EQ(context.file_url, FakeLogService::kSourceUrl);

  const auto requests = service_.UploadRequests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeHttpsRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/files/v2/acct-7/logbucket/sdk/mac/1400_room_u_20231114_221320_mac.zip");
  EXPECT_EQ(request.Header("Host"), "localhost:" + std::to_string(service_.server().port()));
  EXPECT_EQ(request.Header("Content-Type"), std::string("multipart/form-data; boundary=") + kBoundary);
  EXPECT_EQ(request.Header("Authorization"), FakeLogService::kSign);
  // Parts are separated by CR LF, two dashes and the boundary, and the last delimiter has two more
  // dashes at its end. The file content goes in unescaped, followed by a CR LF that belongs to the
  // delimiter and not to the file.
  const std::string expected = std::string("--") + kBoundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"op\"\r\n\r\n" + "upload" +
                               "\r\n" + "--" + kBoundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"filecontent\"; "
                               "filename=\"1400_room_u_20231114_221320_mac.zip\"\r\n" +
                               "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n" +
                               "--" + kBoundary + "--\r\n";
  EXPECT_EQ(request.body, expected);
}

TEST_F(ZoCLogUploaderUploadTest, StoragePathSegmentsAreEncodedAndDotSegmentsRefused) {
  const std::string zip = ZipDir() + "/a.zip";
  ASSERT_TRUE(test::WriteFile(zip, "PK"));
  struct Case {
    std::string bucket;
    std::string path;
    std::string target;  // empty: refused before any request
  };
  // A slash inside the path separates segments and stays, while space, %, ? and # within a segment
  // are percent-encoded: "sub%?#" becomes "sub%25%3F%23". A ".." segment in either field, or an
  // empty bucket, is refused instead of being encoded.
  const std::vector<Case> cases = {
      {"b k", "dir one/sub%?#", "/files/v2/acct-7/b%20k/dir%20one/sub%25%3F%23/a.zip"},
      {"b", "x/../../other", ""},
      {"..", "p", ""},
      {"", "p", ""},
  };
  auto uploader = MakeUploader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket + " " + c.path);
    test::LogCapture capture;
    // The service keeps the requests of earlier cases, so each case compares against the count
    // before its own call.
    const size_t before = service_.UploadRequests().size();
    LogUploadContext context = SignedContext(zip);
    context.bucket = c.bucket;
    context.path = c.path;
    EXPECT_EQ(uploader->uploadFile(context), !c.target.empty());
    const auto requests = service_.UploadRequests();
    if (c.target.empty()) {
      EXPECT_EQ(requests.size(), before);
      EXPECT_TRUE(capture.Has(kZoLogError, "String format wrong, nCount: -1"));
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().target, c.target);
    }
  }
}

TEST_F(ZoCLogUploaderUploadTest, ZipsThatMustNotBeSentAreRefusedBeforeAnyRequest) {
  const std::string big = ZipDir() + "/big.zip";
  ASSERT_TRUE(test::WriteFile(big, ""));
  // Extends the empty file to one byte over 10485760 without writing the data, so the size check
  // can be tested cheaply.
  ASSERT_EQ(truncate(big.c_str(), 10485761), 0);
  const std::string outside = home_.documents() + "/outside.zip";
  ASSERT_TRUE(test::WriteFile(outside, "PK"));
  const std::string not_zip = ZipDir() + "/a.txt";
  ASSERT_TRUE(test::WriteFile(not_zip, "PK"));
  const std::string ok = ZipDir() + "/Upper.ZIP";
  ASSERT_TRUE(test::WriteFile(ok, "PK"));

  auto uploader = MakeUploader();
  // Each path breaks one condition: too big, outside the cache's zip folder, wrong extension, not
  // there. They share one log line, which prints the size limit and the path.
  for (const std::string& path : {big, outside, not_zip, ZipDir() + "/missing.zip"}) {
    SCOPED_TRACE(path);
    test::LogCapture capture;
    LogUploadContext context = SignedContext(path);
    EXPECT_FALSE(uploader->uploadFile(context));
    EXPECT_TRUE(capture.Has(kZoLogError, "file_size:10485760, Path: " + path));
  }
  {
    test::LogCapture capture;
    LogUploadContext context = SignedContext(ok);
    // With a valid zip but no sign, the request headers cannot be built. The refusal has a
    // different message from the path checks and also comes before anything is sent.
    context.sign.clear();
    EXPECT_FALSE(uploader->uploadFile(context));
    EXPECT_TRUE(capture.Has(kZoLogError, "String format wrong, nCount: 0"));
  }
  EXPECT_TRUE(service_.UploadRequests().empty());

  // The extension is compared in lower case.
  LogUploadContext context = SignedContext(ok);
  EXPECT_TRUE(uploader->uploadFile(context));
}

TEST_F(ZoCLogUploaderUploadTest, UploadRepliesThatFailTheStep) {
  const std::string zip = ZipDir() + "/a.zip";
  ASSERT_TRUE(test::WriteFile(zip, "PK"));
  // The first reply has no source_url, and the second has one but no request_id. The third is
  // complete but its code is 403, so its source_url must not reach the context. The last has no
  // body at all.
  const std::vector<std::string> bodies = {
      R"({"code":0,"message":"ok","request_id":"r","data":{}})",
      R"({"code":0,"message":"ok","data":{"source_url":"u"}})",
      R"({"code":403,"message":"denied","request_id":"r","data":{"source_url":"u"}})",
      "",
  };
  auto uploader = MakeUploader();
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    service_.SetUploadReply(FakeLogService::Reply(body, 500));
    LogUploadContext context = SignedContext(zip);
    EXPECT_FALSE(uploader->uploadFile(context));
    EXPECT_TRUE(context.file_url.empty());
  }
}

TEST_F(ZoCLogUploaderUploadTest, TheReportNamesTheStoredFileInMemberOrder) {
  auto uploader = MakeUploader();
  // The zip path is empty on purpose: report works from the text fields of the context and needs
  // no file.
  LogUploadContext context = SignedContext("");
  context.desc = "platform:mac, zipname: a.zip";
  context.file_list = "a.vurk,b.vurk";
  context.file_url = "https://files.invalid/a.zip";
  context.user_ids = "u1 | u2";
  ASSERT_TRUE(uploader->report(context));
  const auto requests = service_.ReportRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The signed storage details stay out of the report; of the credentials only logkey is sent.
  // Members follow byte order at both levels, and slashes in the URL are written as \/.
  EXPECT_EQ(requests[0].body,
            std::string(R"({"data":{"desc":"platform:mac, zipname: a.zip","file_list":"a.vurk,b.vurk",)") +
                R"("fileurl":"https:\/\/files.invalid\/a.zip","logkey":")" + FakeLogService::kLogKey +
                R"(","userid":"u1 | u2"},"sdkappid":1400})");

  // A retcode of 0 is not enough: the first reply fails because errmsg is missing. The other two
  // fail on the retcode and on text that is not JSON.
  for (const std::string body : {R"({"retcode":0})", R"({"retcode":2,"errmsg":"no"})", "oops"}) {
    SCOPED_TRACE(body);
    service_.SetReportReply(FakeLogService::Reply(body));
    EXPECT_FALSE(uploader->report(context));
  }
}

// ------------------------------------------------------- policy and tasks

TEST_F(ZoCLogUploaderTest, AFullUploadDeletesCopiesKeepsSlicesAndLogsNoCredential) {
  const std::string copy = MakeLogFile("Mirel_C_20231114_1.vurk", "copied lines");
  const std::string slice = MakeLogFile("Mirel_C_20231114_2.vurk", "sliced lines");
  // Created before the uploader, so the search for credentials at the end covers the uploader's
  // log lines from its construction on.
  test::LogCapture capture;
  auto uploader = MakeUploader();
  // Both records arrive while the default policy is still off, so they wait in the list and the
  // single task below sends them in one zip.
  uploader->addCutRecord(Record(copy, "u1", false));
  uploader->addCutRecord(Record(slice, "u2", true));
  uploader->setServerConfig(false, 10, 10485760);
  uploader->tryUploadLog();
  Sync(*uploader);

  ASSERT_EQ(service_.SignRequests().size(), 1u);
  const auto uploads = service_.UploadRequests();
  ASSERT_EQ(uploads.size(), 1u);
  // A zip stores entry names uncompressed in its headers, so both names can be found in the raw
  // request body without unpacking it.
  EXPECT_NE(uploads[0].body.find("Mirel_C_20231114_1.vurk"), std::string::npos);
  EXPECT_NE(uploads[0].body.find("Mirel_C_20231114_2.vurk"), std::string::npos);
  const auto reports = service_.ReportRequests();
  ASSERT_EQ(reports.size(), 1u);
  const JsonValue sent = JsonValue::Parse(reports[0].body);
  EXPECT_EQ(sent["data"]["userid"].AsString(), "u1 | u2");
  EXPECT_EQ(sent["data"]["file_list"].AsString(), "Mirel_C_20231114_1.vurk,Mirel_C_20231114_2.vurk");
  EXPECT_EQ(sent["data"]["fileurl"].AsString(), FakeLogService::kSourceUrl);

  // The copy exists only to be uploaded, so it is deleted after the report succeeds. The slice is
  // part of the log itself and has to survive.
  EXPECT_FALSE(ZoCPath(copy).Exists());
  EXPECT_TRUE(ZoCPath(slice).Exists());
  EXPECT_TRUE(ZipFiles().empty());
  EXPECT_TRUE(capture.Has(kZoLogInfo, std::string("uploadFile succ, sdkappid:1400, fileurl:") +
                                          FakeLogService::kSourceUrl));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "bRet:1, lastUploadTime:1700000000"));
  EXPECT_TRUE(capture.Matching(FakeLogService::kSign).empty());
  EXPECT_TRUE(capture.Matching(FakeLogService::kLogKey).empty());

  const JsonValue policy = JsonValue::Parse(zog_load_log_config());
  // Success empties the list, counts one upload and stores the clock's time in seconds.
  EXPECT_EQ(policy["uploadedTimes"].AsInt(), 1);
  EXPECT_EQ(policy["lastUploadTime"].AsInt(), 1700000000);
  EXPECT_EQ(policy["uploadFileList"].ArraySize(), 0u);
}

TEST_F(ZoCLogUploaderTest, OffUploadRecordsCutsButSendsNothing) {
  auto uploader = MakeUploader();
  uploader->addCutRecord(Record(MakeLogFile("Mirel_C_1.vurk", "x")));
  uploader->tryUploadLog();
  Sync(*uploader);
  EXPECT_TRUE(service_.server().Requests().empty());
  // The record is saved although nothing may be sent, so it is still there once uploads are
  // allowed.
  const JsonValue policy = JsonValue::Parse(zog_load_log_config());
  EXPECT_TRUE(policy["offUpload"].AsBool());
  ASSERT_EQ(policy["uploadFileList"].ArraySize(), 1u);

  // The same holds for a policy switched off by the server.
  uploader->setServerConfig(false, 10, 10485760);
  uploader->setServerConfig(true, 10, 10485760);
  uploader->tryUploadLog();
  Sync(*uploader);
  EXPECT_TRUE(service_.server().Requests().empty());
}

TEST_F(ZoCLogUploaderTest, TheStoredPolicyTextRoundTrips) {
  auto uploader = MakeUploader();
  EXPECT_EQ(SavedPolicy(*uploader), kDefaultPolicy);

  const std::string path = LogDir() + "/Mirel_C_x.vurk";
  LogFileRecord record = Record(path, "u\"1", true);
  uploader->addCutRecord(record);
  // Same path as the record above but app id 7. Both are kept, since a path is not used to weed
  // out duplicates, and app 7 is saved before 1400 although it was added later.
  uploader->addCutRecord(Record(path, "u9", false, 7));
  uploader->setExtraInfo(ZoCLogUploader::kRoleAnchor, "desk");
  uploader->setServerConfig(true, 3, 5000);
  const std::string escaped_path = JsonText(path);
  const std::string expected =
      R"({"lastUploadTime":0,"maxLogSize":5000,"maxUploadTimes":3,"offUpload":true,)"
      R"("uploadFileList":[{"deviceName":"desk","fullpath":)" + escaped_path +
      R"(,"isCutLog":false,"role":"Anchor","roomId":"room-9","sdkAppId":7,"userId":"u9"},)"
      R"({"deviceName":"desk","fullpath":)" + escaped_path +
      R"(,"isCutLog":true,"role":"Anchor","roomId":"room-9","sdkAppId":1400,"userId":"u\"1"}],)"
      R"("uploadedTimes":0})";
  EXPECT_EQ(SavedPolicy(*uploader), expected);
  uploader.reset();

  auto reloaded = MakeUploader();
  // A second uploader that loads this text must save it unchanged, including the quote inside the
  // user id and the order of the records.
  EXPECT_EQ(SavedPolicy(*reloaded), expected);
}

TEST_F(ZoCLogUploaderTest, LoadingKeepsDefaultsForPartialPoliciesAndSkipsBadRecords) {
  const std::string log = JsonText(LogDir() + "/Mirel_C_1.vurk");
  // Its members stand in a different order from good_list below. Loading does not depend on member
  // order, and saving writes them sorted again.
  const std::string good = R"({"sdkAppId":5,"userId":"u","roomId":"r","role":"","deviceName":"d",)"
                           R"("fullpath":)" + log + R"(,"isCutLog":false})";
  const std::string good_list = R"("uploadFileList":[{"deviceName":"d","fullpath":)" + log +
                                R"(,"isCutLog":false,"role":"","roomId":"r","sdkAppId":5,"userId":"u"}])";
  struct Case {
    const char* name;
    std::string stored;
    std::string saved;
  };
  // One missing number resets the whole set of settings: without uploadedTimes, even
  // offUpload:false goes back to true, while the list is still read. Numbers that are present but
  // out of range are replaced one by one, so there offUpload:false survives. Records are judged
  // singly, and a bad one does not take the good one with it.
  const std::vector<Case> cases = {
      {"unparsable", "not json", kDefaultPolicy},
      {"no uploadedTimes, list still read",
       R"({"offUpload":false,"maxUploadTimes":3,"maxLogSize":9,"lastUploadTime":5,)"
       R"("uploadFileList":[)" + good + "]}",
       R"({"lastUploadTime":0,"maxLogSize":10485760,"maxUploadTimes":10,"offUpload":true,)" +
           good_list + R"(,"uploadedTimes":0})"},
      {"out of range values",
       R"({"offUpload":false,"maxUploadTimes":-1,"maxLogSize":0,"uploadedTimes":-4,"lastUploadTime":-9})",
       R"({"lastUploadTime":0,"maxLogSize":10485760,"maxUploadTimes":10,"offUpload":false,)"
       R"("uploadFileList":[],"uploadedTimes":0})"},
      {"record lacking a member, record naming no log file",
       R"({"uploadFileList":[{"sdkAppId":5,"userId":"u","roomId":"r","deviceName":"d",)"
       R"("fullpath":"\/x.vurk","isCutLog":false},)"
       R"({"sdkAppId":5,"userId":"u","roomId":"r","role":"","deviceName":"d",)"
       R"("fullpath":"\/etc\/passwd","isCutLog":false},)"
       R"({"sdkAppId":5,"userId":"u","roomId":"r","role":"","deviceName":"d",)"
       R"("fullpath":"\/a\/..\/b.vurk","isCutLog":false},)" + good + "]}",
       R"({"lastUploadTime":0,"maxLogSize":10485760,"maxUploadTimes":10,"offUpload":true,)" +
           good_list + R"(,"uploadedTimes":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zog_save_log_config(c.stored));
    auto uploader = MakeUploader();
    EXPECT_EQ(SavedPolicy(*uploader), c.saved);
  }
}

TEST_F(ZoCLogUploaderTest, SetExtraInfoMapsRoleCodes) {
  auto uploader = MakeUploader();
  for (const auto& [code, role] : std::vector<std::pair<int32_t, std::string>>{
           {20, "Anchor"}, {21, "Audience"}, {22, ""}, {0, ""}}) {
    // The first call puts "dev" in place and is waited for before the capture starts. The second
    // call then logs old and new values side by side, with the role already mapped on both sides.
    uploader->setExtraInfo(code, "dev");
    Sync(*uploader);
    test::LogCapture capture;
    uploader->setExtraInfo(code, "dev2");
    Sync(*uploader);
    EXPECT_TRUE(capture.Has(kZoLogInfo, "info.role[" + role + "], role[" + role +
                                            "], info.device_name[dev] device_name[dev2]"))
        << code;
  }
}

TEST_F(ZoCLogUploaderTest, ListsAreTrimmedToTheNewest25WhenTheyReach31) {
  // One record is added to each list. 29 becomes 30 and stays whole; 30 becomes 31 and is cut to
  // 25.
  for (const size_t stored : {size_t{29}, size_t{30}}) {
    SCOPED_TRACE(stored);
    std::string list;
    for (size_t i = 0; i < stored; ++i) {
      list += std::string(list.empty() ? "" : ",") +
              R"({"sdkAppId":1400,"userId":"u","roomId":"r","role":"","deviceName":"d","fullpath":)" +
              JsonText(LogDir() + "/Mirel_C_" + std::to_string(i) + ".vurk") + R"(,"isCutLog":true})";
    }
    ASSERT_TRUE(zog_save_log_config(
        R"({"offUpload":true,"maxUploadTimes":10,"maxLogSize":10485760,"uploadedTimes":0,)"
        R"("lastUploadTime":0,"uploadFileList":[)" + list + "]}"));
    auto uploader = MakeUploader();
    uploader->addCutRecord(Record(LogDir() + "/Mirel_C_new.vurk"));
    Sync(*uploader);
    const JsonValue saved = JsonValue::Parse(zog_load_log_config());
    const JsonValue& records = saved["uploadFileList"];
    const size_t expected = stored + 1 >= 31 ? 25 : stored + 1;
    ASSERT_EQ(records.ArraySize(), expected);
    EXPECT_EQ(ZoCPath(records.At(expected - 1)["fullpath"].AsString()).FileName(), "Mirel_C_new.vurk");
    // Index of the oldest survivor. For 30 stored records it is 31 - 25 = 6, so files 0 to 5 were
    // dropped from the front; for 29 it is 0.
    const size_t first = stored + 1 - expected;
    EXPECT_EQ(ZoCPath(records.At(0)["fullpath"].AsString()).FileName(),
              "Mirel_C_" + std::to_string(first) + ".vurk");
  }
}

TEST_F(ZoCLogUploaderTest, TheDailyLimitHoldsUntilTheNextLocalDay) {
  // Local time runs 8 h ahead: 22:13:20 UTC is already 06:13:20 of the next
  // local day, so the limit must follow the local calendar, not UTC's.
  clock_.SetUtcOffsetSeconds(8 * 3600);
  const int64_t now = test::FakeClock::kStartUtcMs / 1000;
  // 06:13:20 is 22400 s into the local day, so this is 1700000000 - 22400 = 1699977600. That
  // moment is 16:00 UTC, so both it and the second before it lie on the same UTC day as now; a
  // count kept by UTC days would fail the second half of this test.
  const int64_t local_midnight = now - (6 * 3600 + 13 * 60 + 20);
  const std::string log = JsonText(MakeLogFile("Mirel_C_1.vurk", "x"));
  const std::string stored =
      R"({"offUpload":false,"maxUploadTimes":10,"maxLogSize":10485760,"uploadedTimes":10,)"
      R"("lastUploadTime":)" + std::to_string(local_midnight) +
      R"(,"uploadFileList":[{"sdkAppId":1400,"userId":"u","roomId":"r","role":"","deviceName":"d",)"
      R"("fullpath":)" + log + R"(,"isCutLog":true}]})";
  ASSERT_TRUE(zog_save_log_config(stored));
  auto uploader = MakeUploader();
  {
    test::LogCapture capture;
    uploader->tryUploadLog();
    Sync(*uploader);
    EXPECT_TRUE(capture.Has(kZoLogWarning, "tryUploadLog failure uploaded times(10) has limited today"));
    EXPECT_TRUE(service_.server().Requests().empty());
    // The text was written by hand with its members in another order than the uploader saves them.
    // Finding it unchanged shows that a refused task saved nothing at all.
    EXPECT_EQ(zog_load_log_config(), stored);
  }
  // One second before that local midnight was yesterday: the count restarts.
  ASSERT_TRUE(zog_save_log_config(stored.substr(0, stored.find("lastUploadTime")) +
                                  "lastUploadTime\":" + std::to_string(local_midnight - 1) +
                                  stored.substr(stored.find(",\"uploadFileList"))));
  uploader = MakeUploader();
  uploader->tryUploadLog();
  Sync(*uploader);
  EXPECT_EQ(service_.ReportRequests().size(), 1u);
  const JsonValue policy = JsonValue::Parse(zog_load_log_config());
  EXPECT_EQ(policy["uploadedTimes"].AsInt(), 1);
  EXPECT_EQ(policy["lastUploadTime"].AsInt(), now);

  // Ten uploads later the same day, the next task is refused; a day later not.
  ASSERT_TRUE(zog_save_log_config(
      R"({"offUpload":false,"maxUploadTimes":10,"maxLogSize":10485760,"uploadedTimes":10,)"
      R"("lastUploadTime":)" + std::to_string(now) + "}"));
  uploader = MakeUploader();
  // Adding the record tries an upload and is refused, so the report count stays at 1. The record
  // remains pending, which gives the task one day later something to send.
  uploader->addCutRecord(Record(MakeLogFile("Mirel_C_2.vurk", "y")));
  Sync(*uploader);
  EXPECT_EQ(service_.ReportRequests().size(), 1u);
  clock_.AdvanceMs(24 * 3600 * 1000);
  uploader->tryUploadLog();
  Sync(*uploader);
  EXPECT_EQ(service_.ReportRequests().size(), 2u);
}

TEST_F(ZoCLogUploaderTest, OneTaskUploadsEveryPendingAppEvenPastTheLimit) {
  const int64_t now = test::FakeClock::kStartUtcMs / 1000;
  // 9 of 10 uploads are used and the last was a minute ago, so the count still applies. The limit
  // is tested once at the start of the task: 9 is under 10, both apps go out, and the count ends
  // at 11.
  ASSERT_TRUE(zog_save_log_config(
      R"({"offUpload":false,"maxUploadTimes":10,"maxLogSize":10485760,"uploadedTimes":9,)"
      R"("lastUploadTime":)" + std::to_string(now - 60) + "}"));
  auto uploader = MakeUploader();
  // Recorded while the policy is off, so that one task finds both.
  uploader->setServerConfig(true, 10, 10485760);
  uploader->addCutRecord(Record(MakeLogFile("Mirel_C_a.vurk", "a"), "u", false, 2));
  uploader->addCutRecord(Record(MakeLogFile("Mirel_C_b.vurk", "b"), "u", false, 1));
  uploader->setServerConfig(false, 10, 10485760);
  uploader->tryUploadLog();
  Sync(*uploader);
  const auto signs = service_.SignRequests();
  ASSERT_EQ(signs.size(), 2u);
  // Ascending app ids.
  EXPECT_EQ(signs[0].body, R"({"sdkappid":1})");
  EXPECT_EQ(signs[1].body, R"({"sdkappid":2})");
  EXPECT_EQ(JsonValue::Parse(zog_load_log_config())["uploadedTimes"].AsInt(), 11);
}

TEST_F(ZoCLogUploaderTest, AFailedStepKeepsTheRecordsForTheNextTask) {
  struct Case {
    const char* name;
    std::function<void()> break_service;
    const char* line;
    size_t records_left;
    bool uploads;
  };
  const std::vector<Case> cases = {
      {"signature without bucket",
       [this] {
         service_.SetSignReply(FakeLogService::Reply(
             R"({"retcode":0,"errmsg":"ok","logkey":"k","sign":"s","path":"p"})"));
       },
       "reqVaskSign reply lacks bucket", 1, false},
      {"upload", [this] { service_.SetUploadReply(FakeLogService::Reply("", 503)); },
       "tryUploadLog failure uploadFile, sdkappid:1400", 1, true},
      {"report", [this] { service_.SetReportReply(FakeLogService::Reply(R"({"retcode":1,"errmsg":"x"})")); },
       "tryUploadLog failure report, sdkappid:1400", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zog_save_log_config(kDefaultPolicy));
    // Replies set on the service persist, so all three are put back to their defaults before a
    // case breaks its one step.
    service_.SetSignReply(FakeLogService::Reply(FakeLogService::DefaultSignBody()));
    service_.SetUploadReply(FakeLogService::Reply(FakeLogService::DefaultUploadBody()));
    service_.SetReportReply(FakeLogService::Reply(FakeLogService::DefaultReportBody()));
    c.break_service();
    const std::string copy = MakeLogFile("Mirel_C_keep.vurk", "x");
    const size_t uploads_before = service_.UploadRequests().size();
    test::LogCapture capture;
    auto uploader = MakeUploader();
    // Here the policy is switched on before the record arrives, so addCutRecord starts the task
    // itself and no tryUploadLog is needed.
    uploader->setServerConfig(false, 10, 10485760);
    uploader->addCutRecord(Record(copy));
    Sync(*uploader);
    EXPECT_TRUE(capture.Has(kZoLogError, c.line));
    // Steps run in order, so a failed signature means no upload request, while a failed report
    // comes after an upload that did reach the service.
    EXPECT_EQ(service_.UploadRequests().size(), uploads_before + (c.uploads ? 1 : 0));
    EXPECT_TRUE(ZoCPath(copy).Exists());
    // The zip is removed on failure too. The next task builds a new one from the records and the
    // log copies, which are kept.
    EXPECT_TRUE(ZipFiles().empty());
    const JsonValue policy = JsonValue::Parse(zog_load_log_config());
    EXPECT_EQ(policy["uploadFileList"].ArraySize(), c.records_left);
    EXPECT_EQ(policy["uploadedTimes"].AsInt(), 0);
    // The time is stored even though the task failed, but the count stays at 0, so a failed
    // attempt uses up none of the daily limit.
    EXPECT_EQ(policy["lastUploadTime"].AsInt(), test::FakeClock::kStartUtcMs / 1000);
  }
  {
    // Nothing left to zip: the list is dropped, the sign request was spent.
    ASSERT_TRUE(zog_save_log_config(kDefaultPolicy));
    test::LogCapture capture;
    auto uploader = MakeUploader();
    uploader->setServerConfig(false, 10, 10485760);
    // The signature comes before compression, so the missing file is noticed only after the sign
    // request. Keeping a record whose file is gone would repeat that on each later task.
    uploader->addCutRecord(Record(LogDir() + "/Mirel_C_vanished.vurk"));
    Sync(*uploader);
    EXPECT_TRUE(capture.Has(kZoLogError, "tryUploadLog failure compressFile, sdkappid:1400"));
    EXPECT_EQ(JsonValue::Parse(zog_load_log_config())["uploadFileList"].ArraySize(), 0u);
  }
}

TEST_F(ZoCLogUploaderTest, LastUploadTimeOutlives2038) {
  // 2040-01-01 00:00:00 UTC: past what 32 bits hold.
  const int64_t later = 2208988800;
  clock_.SetUtcMs(later * 1000);
  auto uploader = MakeUploader();
  // A limit of 1 makes a single upload use up the day, which the second uploader below depends on.
  uploader->setServerConfig(false, 1, 10485760);
  uploader->addCutRecord(Record(MakeLogFile("Mirel_C_1.vurk", "x")));
  Sync(*uploader);
  ASSERT_EQ(service_.ReportRequests().size(), 1u);
  const std::string stored = zog_load_log_config();
  EXPECT_NE(stored.find("\"lastUploadTime\":2208988800,"), std::string::npos) << stored;
  uploader.reset();

  // Read back whole, the same day's limit of 1 holds.
  test::LogCapture capture;
  uploader = MakeUploader();
  uploader->tryUploadLog();
  Sync(*uploader);
  // The list is empty by now, so the limit is tested before the search for pending records. Had
  // the time lost its upper bits in storage, it would fall on another day and the count would
  // restart.
  EXPECT_TRUE(capture.Has(kZoLogWarning, "tryUploadLog failure uploaded times(1) has limited today"));
  EXPECT_EQ(SavedPolicy(*uploader), stored);
}

TEST(StringToLowerTest, LowersAsciiAndLeavesOtherBytes) {
  EXPECT_EQ(StringToLower("ZiP.Log-1"), "zip.log-1");
  // These two bytes are one non-ASCII letter in UTF-8. Changing bytes outside A to Z could break
  // such a sequence.
  EXPECT_EQ(StringToLower("\xC3\x84"), "\xC3\x84");
  EXPECT_EQ(StringToLower(""), "");
}

// --------------------------------------------------------------- cutting

// The log facade starts once per process and keeps its appender open, so the
// cut tests run in a child of their own.
class ZoCLogUploaderCutTest : public test::TestWithHome {
 protected:
  // Assertion failures recorded in the child do not reach the parent's gtest, so they are turned
  // into exit code 1. An ASSERT leaves just the body, after which HasFailure still sees it. A
  // crash is reported separately, through exited and signal.
  void InChild(const std::function<void()>& body) {
    const test::ChildResult result = test::RunInChild([&body] {
      body();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exit_code, 0);
  }

  // Keeps the stored order, so a test can compare the whole list with the order in which the cuts
  // were made.
  static std::vector<std::string> StoredPaths() {
    std::vector<std::string> paths;
    const JsonValue policy = JsonValue::Parse(zog_load_log_config());
    for (const JsonValue& item : policy["uploadFileList"].elements) {
      paths.push_back(item["fullpath"].AsString());
    }
    return paths;
  }
};

TEST_F(ZoCLogUploaderCutTest, CutsInOneSecondAreNumberedAndIdsAreMadeSafe) {
  InChild([] {
    test::FakeClock clock;
    ZoCLog::init();
    ZOC_LOGI("before the cut");
    // Pushes the line out to the log file, so that there is content on disk for the cuts to copy.
    zoclog_appender_flush();
    ZoCLogUploader uploader;
    {
      test::LogCapture capture;
      // Without an app id no cut is made; the path list compared below has no entry for this call.
      // The message is checked with no wait in between, so it must come from the call itself and
      // not from a queued task.
      uploader.cutRecordLog();
      EXPECT_TRUE(capture.Has(kZoLogError, "cutRecordLog error， sdkappid = 0"));
    }
    uploader.setSDKInfo(kApp, "user_1");
    uploader.setRoomId("room-1");
    ASSERT_TRUE(test::SyncLooper(*uploader.looper(), 30s));
    const std::string original = ZoCLog::getLogFilePath();
    ASSERT_FALSE(original.empty());
    const std::string stem = original.substr(0, original.size() - 5);  // ".vurk"

    // There is no wait before the clock moves, so the time in a name has to be taken when
    // cutRecordLog is called. If the looper read the clock later, these three could carry 221321.
    // The ids set after the five cuts must not change their names either.
    for (int i = 0; i < 3; ++i) uploader.cutRecordLog();
    clock.AdvanceMs(1000);
    uploader.cutRecordLog();
    uploader.cutRecordLog();
    uploader.setRoomId("../../x");
    uploader.setSDKInfo(kApp, "a/b c");
    ASSERT_TRUE(test::SyncLooper(*uploader.looper(), 30s));
    clock.AdvanceMs(1000);
    uploader.cutRecordLog();
    ASSERT_TRUE(test::SyncLooper(*uploader.looper(), 30s));

    // The first cut of a second has no suffix, and later ones with the same name get (1), (2) and
    // so on; a new second starts over. The last entry shows the ids as they appear in a file name:
    // "../../x" becomes ".__.__x" and "a/b c" becomes "a_b_c".
    const std::vector<std::string> expected = {
        stem + "_221320_1400_room-1_user_1.vurk",    stem + "_221320_1400_room-1_user_1(1).vurk",
        stem + "_221320_1400_room-1_user_1(2).vurk", stem + "_221321_1400_room-1_user_1.vurk",
        stem + "_221321_1400_room-1_user_1(1).vurk", stem + "_221322_1400_.__.__x_a_b_c.vurk",
    };
    EXPECT_EQ(StoredPaths(), expected);
    for (const std::string& path : expected) {
      EXPECT_TRUE(ZoCPath(path).IsRegularFile()) << path;
    }
    // Copies: the current log file is still there.
    EXPECT_TRUE(ZoCPath(original).IsRegularFile());
    const JsonValue first = JsonValue::Parse(zog_load_log_config())["uploadFileList"].At(0);
    EXPECT_FALSE(first["isCutLog"].AsBool());
    // The record keeps the room and user as separate fields, so they need not be recovered from
    // the file name.
    EXPECT_EQ(first["roomId"].AsString(), "room-1");
    EXPECT_EQ(first["userId"].AsString(), "user_1");
  });
}

TEST_F(ZoCLogUploaderCutTest, ALogAtMaxLogSizeIsSlicedInsteadOfCopied) {
  InChild([] {
    test::FakeClock clock;
    ZoCLog::init();
    ZOC_LOGI("enough to reach one byte");
    // Written out now, so the size check before the cut sees the line.
    zoclog_appender_flush();
    ZoCLogUploader uploader;
    // With a limit of one byte, any log that has content has reached it. Uploads stay off, so the
    // record is still in the stored list when the test reads it.
    uploader.setServerConfig(true, 10, 1);
    uploader.setSDKInfo(kApp, "u");
    uploader.setExtraInfo(ZoCLogUploader::kRoleAudience, "desk");
    ASSERT_TRUE(test::SyncLooper(*uploader.looper(), 30s));
    // Read before the cut, because the slice is named after the log file that was current at that
    // point.
    const std::string original = ZoCLog::getLogFilePath();
    uploader.cutRecordLog();
    ASSERT_TRUE(test::SyncLooper(*uploader.looper(), 30s));

    const JsonValue records = JsonValue::Parse(zog_load_log_config())["uploadFileList"];
    ASSERT_EQ(records.ArraySize(), 1u);
    EXPECT_TRUE(records.At(0)["isCutLog"].AsBool());
    // The role set through setExtraInfo is copied into the record when the cut is made, already
    // mapped from its code to text.
    EXPECT_EQ(records.At(0)["role"].AsString(), "Audience");
    const std::string sliced = records.At(0)["fullpath"].AsString();
    // No room id was set, so its place in the name is empty and two underscores meet between 1400
    // and u.
    EXPECT_EQ(sliced, original.substr(0, original.size() - 5) + "_221320_1400__u.vurk");
    EXPECT_TRUE(ZoCPath(sliced).IsRegularFile());
  });
}

}  // namespace
}  // namespace zomirel
