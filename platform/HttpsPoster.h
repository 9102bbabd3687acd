// HTTPS POSTs over libcurl on a worker thread of their own.
//
// Each request ends in exactly one completion: (0, response body) once a
// response has arrived, whatever its HTTP status, or (1, empty) when the
// request failed. Completions run on the worker thread, never inside Post and
// never under a lock of the poster; requests still pending when the poster
// goes are completed with (1, empty) before its thread ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zomirel::platform {

struct HttpsRequest;

struct HttpsPosterOptions {
  // PEM file of the certificate authorities to trust instead of the system
  // store. Verification of the peer and its host name is never turned off.
  std::string ca_file;
  // How long a request may make no progress at all (connecting, or neither
  // sending nor receiving) before it fails. Not a cap on the whole transfer,
  // so a large upload over a slow link still completes.
  int64_t idle_timeout_ms = 60000;
};

using HttpsHeaders = std::map<std::string, std::string>;
using HttpsCompletion = std::function<void(int code, std::vector<uint8_t> body)>;
// As HttpsCompletion, with the response's HTTP status (0 when it failed).
using HttpsGetCompletion = std::function<void(int code, int http_status, std::vector<uint8_t> body)>;
// Bytes of the body received so far and the length the response announced
// (0 when it announced none); on the worker thread, after every piece.
using HttpsProgress = std::function<void(uint64_t received, uint64_t total)>;

inline constexpr int kHttpsResponded = 0;
inline constexpr int kHttpsFailed = 1;

class HttpsPoster {
 public:
  explicit HttpsPoster(HttpsPosterOptions options = {});
  // Fails what is still pending, then stops and joins the worker.
  ~HttpsPoster();
  HttpsPoster(const HttpsPoster&) = delete;
  HttpsPoster& operator=(const HttpsPoster&) = delete;

  // Queues one POST of a copy of `size` bytes at `body` to an https URL. A
  // "Content-Type" entry replaces the default content type. Returns at once;
  // the completion follows on the worker thread.
  void Post(const std::string& url, const HttpsHeaders& headers, const uint8_t* body,
            size_t size, HttpsCompletion done);

  // Queues one GET of an https URL, with the same one-completion contract.
  // `progress` may be empty.
  void Get(const std::string& url, const HttpsHeaders& headers, HttpsProgress progress, HttpsGetCompletion done);

  // Name of the worker thread, as the kernel shows it.
  static constexpr const char* kThreadName = "HttpsPoster";

  struct State;

 private:
  void Queue(std::unique_ptr<HttpsRequest> request);
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace zomirel::platform
