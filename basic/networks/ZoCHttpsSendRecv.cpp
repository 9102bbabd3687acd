/*
 * Adapts the platform's HTTPS poster to callbacks that take a copy-on-write buffer. Both send
 * methods end in one Post call, whose completion passes through Wrap to turn the byte vector into
 * a buffer before the caller's function runs.
 */
#include "basic/networks/ZoCHttpsSendRecv.h"

#include <utility>
#include <vector>

namespace zomirel {
namespace {

// The idle time-out the service's requests are given.
constexpr int64_t kIdleTimeoutMs = 60000;

platform::HttpsPosterOptions DefaultOptions() {
  platform::HttpsPosterOptions options;
  options.idle_timeout_ms = kIdleTimeoutMs;
  return options;
}

platform::HttpsCompletion Wrap(ZoCHttpsSendRecv::Callback callback) {
  // The closure owns the caller's function, so it stays valid after the send method has returned.
  return [callback = std::move(callback)](int code, std::vector<uint8_t> body) {
    // An empty callback is allowed; the outcome is then dropped.
    if (!callback) return;
    // A failure hands over an empty handle, a response its bytes.
    ZoCopyOnWriteBuffer buffer;
    // A response without a body leaves the buffer as empty as a failure does, so callers must tell
    // them apart by `code`.
    if (code == ZoCHttpsSendRecv::kResponded && !body.empty()) {
      buffer.SetData(body.data(), body.size());
    }
    callback(code, std::move(buffer));
  };
}

}  // namespace

ZoCHttpsSendRecv::ZoCHttpsSendRecv() : ZoCHttpsSendRecv(DefaultOptions()) {}

ZoCHttpsSendRecv::ZoCHttpsSendRecv(platform::HttpsPosterOptions options)
    : impl_(std::make_unique<platform::HttpsPoster>(std::move(options))) {}

ZoCHttpsSendRecv::~ZoCHttpsSendRecv() = default;

int ZoCHttpsSendRecv::SendHttps(const ZoCopyOnWriteBuffer& body, const std::string& url,
                                Callback callback) {
  return SendHttpsWithHeader({}, body, url, std::move(callback));
}

int ZoCHttpsSendRecv::SendHttpsWithHeader(const std::map<std::string, std::string>& headers,
                                          const ZoCopyOnWriteBuffer& body,
                                          const std::string& url, Callback callback) {
  if (!impl_) return 0;
  impl_->Post(url, headers, body.cdata(), body.size(), Wrap(std::move(callback)));
  return 0;
}

}  // namespace zomirel
