/*
 * Stands in for the signature, report and storage endpoints by routing three paths of one fake
 * HTTPS server to three replaceable replies. Each handler copies its reply under the mutex, so a
 * test can swap a reply while requests are being served. Start must come first: the configuration
 * text and the poster options are built from the running server's port and root certificate. Tests
 * then read back what the client sent, filtered by path.
 */
#include "tests/support/FakeLogService.h"

#include <utility>

namespace zomirel::test {

FakeLogService::FakeLogService()
    : sign_reply_(Reply(DefaultSignBody())),
      upload_reply_(Reply(DefaultUploadBody())),
      report_reply_(Reply(DefaultReportBody())) {}

// The handlers use mutex_ and the replies, which are declared after server_ and so destroyed
// before it. Stopping here joins the server's threads while those members still exist.
FakeLogService::~FakeLogService() { server_.Stop(); }

FakeHttpsResponse FakeLogService::Reply(const std::string& body, int status) {
  FakeHttpsResponse response;
  response.status = status;
  response.body = body;
  return response;
}

std::string FakeLogService::DefaultSignBody() {
  // The constants are spliced in without JSON escaping, so they must not contain quotes or
  // backslashes.
  return std::string(R"({"retcode":0,"errmsg":"ok","logkey":")") + kLogKey + R"(","sign":")" +
         kSign + R"(","bucket":")" + kBucket + R"(","path":")" + kPath + R"("})";
}

std::string FakeLogService::DefaultUploadBody() {
  return std::string(R"({"code":0,"message":"SUCCESS","request_id":"rq-1","data":{"source_url":")") +
         kSourceUrl + R"("}})";
}

std::string FakeLogService::DefaultReportBody() { return R"({"retcode":0,"errmsg":"ok"})"; }

bool FakeLogService::Start(const std::string& directory) {
  // Routes are added once the server is listening; a request sent before Start returns may still
  // get 404.
  if (!server_.Start(directory)) return false;
  server_.Route("/log/appsign.php", [this](const FakeHttpsRequest&) {
    std::lock_guard<std::mutex> guard(mutex_);
    return sign_reply_;
  });
  server_.Route("/log/report.php", [this](const FakeHttpsRequest&) {
    std::lock_guard<std::mutex> guard(mutex_);
    return report_reply_;
  });
  server_.RoutePrefix("/files/v2/", [this](const FakeHttpsRequest&) {
    std::lock_guard<std::mutex> guard(mutex_);
    return upload_reply_;
  });
  return true;
}

std::string FakeLogService::ConfigText() const {
  const std::string port = std::to_string(server_.port());
  return R"({"log_upload":{"url":"https://127.0.0.1:)" + port + R"(","storage_account":")" +
         kAccount + R"(","storage_prefix":"lo","storage_domain":"calhost:)" + port + R"("}})";
}

std::shared_ptr<const platform::ServiceConfig> FakeLogService::Config() const {
  return platform::ServiceConfig::FromText(ConfigText());
}

// Call after Start, which writes the root certificate named here. The other options keep their
// defaults.
platform::HttpsPosterOptions FakeLogService::PosterOptions() const {
  platform::HttpsPosterOptions options;
  options.ca_file = server_.ca_file();
  return options;
}

void FakeLogService::SetSignReply(FakeHttpsResponse response) {
  std::lock_guard<std::mutex> guard(mutex_);
  sign_reply_ = std::move(response);
}

void FakeLogService::SetUploadReply(FakeHttpsResponse response) {
  std::lock_guard<std::mutex> guard(mutex_);
  upload_reply_ = std::move(response);
}

void FakeLogService::SetReportReply(FakeHttpsResponse response) {
  std::lock_guard<std::mutex> guard(mutex_);
  report_reply_ = std::move(response);
}

// Compares the path without its query, so signed URLs with parameters still match. Requests()
// returns a copy, which is why its elements can be moved out without touching the server's record.
std::vector<FakeHttpsRequest> FakeLogService::Of(const std::string& path) const {
  std::vector<FakeHttpsRequest> found;
  for (FakeHttpsRequest& request : server_.Requests()) {
    if (request.path == path) found.push_back(std::move(request));
  }
  return found;
}

std::vector<FakeHttpsRequest> FakeLogService::UploadRequests() const {
  std::vector<FakeHttpsRequest> found;
  for (FakeHttpsRequest& request : server_.Requests()) {
    // rfind with position 0 can match only at the start of the path, which makes it a prefix test.
    if (request.path.rfind("/files/v2/", 0) == 0) found.push_back(std::move(request));
  }
  return found;
}

}  // namespace zomirel::test
