/*
 * Fetches one URL over HTTPS into memory and reports percent, byte counts and the final body to
 * two blocks. startWithUrl resets the counters and starts a poster whose callbacks hold only a
 * weak reference, so they do nothing once the downloader is gone. The counters are written on the
 * poster's thread and read from others, so both sides take mutex_.
 */
#include "api/audio_driver/ZoCAudioPluginDownloader.h"

#include <algorithm>
#include <utility>

namespace zomirel::api {

std::shared_ptr<ZoCAudioPluginDownloader> ZoCAudioPluginDownloader::initWithProgressBlock(
    ProgressBlock progress, CompletionBlock completion) {
  return std::shared_ptr<ZoCAudioPluginDownloader>(
      new ZoCAudioPluginDownloader(std::move(progress), std::move(completion)));
}

ZoCAudioPluginDownloader::ZoCAudioPluginDownloader(ProgressBlock progress, CompletionBlock completion)
    : progessBlock(std::move(progress)), completionBlock(std::move(completion)) {}

void ZoCAudioPluginDownloader::startWithUrl(const std::string& url, const std::string& ca_file) {
  platform::HttpsPosterOptions options;
  options.ca_file = ca_file;
  options.idle_timeout_ms = kTimeoutMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = 0;
    downloadSize_ = totalSize_ = 0;
  }
  session_ = std::make_unique<platform::HttpsPoster>(options);
  // A strong reference here would let the session's callbacks keep alive the object that owns the
  // session.
  std::weak_ptr<ZoCAudioPluginDownloader> weak = weak_from_this();
  session_->Get(
      url, {{"Cache-Control", "no-cache"}},
      [weak](uint64_t received, uint64_t total) {
        if (auto self = weak.lock()) self->OnProgress(received, total);
      },
      [weak](int code, int http_status, std::vector<uint8_t> body) {
        auto self = weak.lock();
        if (!self || !self->completionBlock) return;
        // An HTTP error such as 404 is not a failure by this flag, so the receiver must check
        // http_status as well.
        self->completionBlock(self.get(), std::move(body), http_status, code != platform::kHttpsResponded);
      });
}

void ZoCAudioPluginDownloader::OnProgress(uint64_t received, uint64_t total) {
  int32_t progress = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadSize_ = received;
    totalSize_ = total;
    // With an unknown total the percentage stays 0; otherwise 512 of 2048 bytes gives 51200 / 2048
    // = 25.
    progress_ = total >= 1 ? static_cast<int32_t>(std::min<uint64_t>(100, received * 100 / total)) : 0;
    progress = progress_;
  }
  // Runs after the lock is released, so the block may call progress() without deadlocking.
  if (progessBlock) progessBlock(progress);
}

void ZoCAudioPluginDownloader::invalidateSession() { session_.reset(); }

int32_t ZoCAudioPluginDownloader::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}
uint64_t ZoCAudioPluginDownloader::downloadSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloadSize_;
}
uint64_t ZoCAudioPluginDownloader::totalSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalSize_;
}

}  // namespace zomirel::api
