// The service's log endpoints inside the test process: the log-signature and
// log-report endpoints and the object storage, on one fake HTTPS server. The
// storage is reached as "localhost" (the prefix "lo" and the domain
// "calhost:<port>") and the other two as 127.0.0.1, so a request that goes to
// the wrong host is visible in the recorded requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HttpsPoster.h"
#include "platform/ServiceConfig.h"
#include "tests/support/FakeHttpsServer.h"

namespace zomirel::test {

class FakeLogService {
 public:
  static constexpr const char* kAccount = "acct-7";
  static constexpr const char* kSign = "SIGN-secret-value";
  static constexpr const char* kLogKey = "LOGKEY-secret-value";
  static constexpr const char* kBucket = "logbucket";
  static constexpr const char* kPath = "sdk/mac";
  static constexpr const char* kSourceUrl = "https://files.invalid/stored.zip";

  FakeLogService();
  ~FakeLogService();

  // Starts the server and routes the three endpoints.
  bool Start(const std::string& directory);

  // The service configuration that points the uploader here.
  std::string ConfigText() const;
  std::shared_ptr<const platform::ServiceConfig> Config() const;
  platform::HttpsPosterOptions PosterOptions() const;

  // The answers from now on; the defaults are successes.
  void SetSignReply(FakeHttpsResponse response);
  void SetUploadReply(FakeHttpsResponse response);
  void SetReportReply(FakeHttpsResponse response);
  static FakeHttpsResponse Reply(const std::string& body, int status = 200);
  static std::string DefaultSignBody();
  static std::string DefaultUploadBody();
  static std::string DefaultReportBody();

  std::vector<FakeHttpsRequest> SignRequests() const { return Of("/log/appsign.php"); }
  std::vector<FakeHttpsRequest> ReportRequests() const { return Of("/log/report.php"); }
  // Requests under "/files/v2/".
  std::vector<FakeHttpsRequest> UploadRequests() const;

  FakeHttpsServer& server() { return server_; }

 private:
  std::vector<FakeHttpsRequest> Of(const std::string& path) const;

  FakeHttpsServer server_;
  mutable std::mutex mutex_;
  FakeHttpsResponse sign_reply_;
  FakeHttpsResponse upload_reply_;
  FakeHttpsResponse report_reply_;
};

}  // namespace zomirel::test
