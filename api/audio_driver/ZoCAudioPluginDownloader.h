// One HTTPS download of the driver package into memory, with progress, over
// the https poster's own thread. The completion comes once, on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HttpsPoster.h"

namespace zomirel::api {

class ZoCAudioPluginDownloader : public std::enable_shared_from_this<ZoCAudioPluginDownloader> {
 public:
  // A request that makes no progress for this long fails.
  static constexpr int64_t kTimeoutMs = 5000;

  using ProgressBlock = std::function<void(int32_t progress)>;
  // (downloader, data, HTTP status or 0 without a response, failed).
  using CompletionBlock =
      std::function<void(ZoCAudioPluginDownloader* downloader, std::vector<uint8_t> data, int http_status, bool failed)>;

  static std::shared_ptr<ZoCAudioPluginDownloader> initWithProgressBlock(ProgressBlock progress,
                                                                        CompletionBlock completion);
  virtual ~ZoCAudioPluginDownloader() = default;

  // Starts the GET; `ca_file` replaces the trusted roots when not empty.
  void startWithUrl(const std::string& url, const std::string& ca_file);
  // Ends the transfer and joins the poster's thread. Not from the
  // completion itself.
  void invalidateSession();

  int32_t progress() const;
  uint64_t downloadSize() const;
  uint64_t totalSize() const;

 private:
  ZoCAudioPluginDownloader(ProgressBlock progress, CompletionBlock completion);
  void OnProgress(uint64_t received, uint64_t total);

  ProgressBlock progessBlock;
  CompletionBlock completionBlock;
  mutable std::mutex mutex_;
  int32_t progress_ = 0;
  uint64_t downloadSize_ = 0;
  uint64_t totalSize_ = 0;
  std::unique_ptr<platform::HttpsPoster> session_;
};

}  // namespace zomirel::api
