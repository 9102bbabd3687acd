// POSTs a byte body to an HTTPS URL and calls back once with the outcome:
// 0 and the response body whatever the HTTP status, or 1 and an empty body
// when the request failed (transport, time-out, shutdown). The callback runs
// on the poster's own thread, never on the caller's; callers hand the result
// back to their own thread or looper. No queue, retry or cache is kept here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "platform/HttpsPoster.h"

namespace zomirel {

class ZoCHttpsSendRecv {
 public:
  using Callback = std::function<void(int code, ZoCopyOnWriteBuffer body)>;

  static constexpr int kResponded = platform::kHttpsResponded;
  static constexpr int kFailed = platform::kHttpsFailed;

  ZoCHttpsSendRecv();
  // For callers that trust another root or need another idle time-out.
  explicit ZoCHttpsSendRecv(platform::HttpsPosterOptions options);
  // Requests still in flight complete with 1 before this returns.
  virtual ~ZoCHttpsSendRecv();
  ZoCHttpsSendRecv(const ZoCHttpsSendRecv&) = delete;
  ZoCHttpsSendRecv& operator=(const ZoCHttpsSendRecv&) = delete;

  // Both return 0 at once; the outcome comes through the callback.
  int SendHttps(const ZoCopyOnWriteBuffer& body, const std::string& url, Callback callback);
  int SendHttpsWithHeader(const std::map<std::string, std::string>& headers,
                          const ZoCopyOnWriteBuffer& body, const std::string& url,
                          Callback callback);

 private:
  std::unique_ptr<platform::HttpsPoster> impl_;
};

}  // namespace zomirel
