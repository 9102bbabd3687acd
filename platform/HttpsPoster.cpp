#include "platform/HttpsPoster.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/DestinationGuard.h"
#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"

namespace zomirel::platform {

// One request while it waits and runs.
struct HttpsRequest {
  std::string url;
  HttpsHeaders headers;
  std::vector<uint8_t> body;
  HttpsCompletion done;
  // A GET instead of a POST: it reports progress and its HTTP status.
  bool get = false;
  HttpsProgress progress;
  HttpsGetCompletion get_done;

  std::vector<uint8_t> response;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  ~HttpsRequest() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

namespace {

using Request = HttpsRequest;

// How long the worker sleeps in curl when nothing wakes it; only bounds how
// late curl's own timers are served.
constexpr int kPollMs = 1000;

std::once_flag g_curl_init_once;
bool g_curl_ready = false;

bool InitCurlOnce() {
  std::call_once(g_curl_init_once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    g_curl_ready = rc == CURLE_OK;
    if (!g_curl_ready) PLATFORM_LOGE("curl_global_init failed: %s", curl_easy_strerror(rc));
    // The TLS library registered its exit-time cleanup just now; what is
    // registered after it runs before it. Threads handed to the reaper (a
    // worker destroyed on its own thread, a poster's owner let go of from
    // a completion) may still be closing connections: they are joined
    // before that cleanup, or their TLS state would outlive it.
    std::atexit([] { ThreadReaper::JoinAll(); });
  });
  return g_curl_ready;
}

// A URL's query may carry signatures; the logs keep only what is before it.
std::string UrlForLog(const std::string& url) { return url.substr(0, url.find('?')); }

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Every connection curl opens passes the destination guard first.
curl_socket_t OpenGuardedSocket(void*, curlsocktype, curl_sockaddr* address) {
  std::string why;
  if (zomirel::platform::CheckDestination(&address->addr, address->addrlen, &why) != 0) {
    PLATFORM_LOGE("connection refused by the destination guard: %s", why.c_str());
    return CURL_SOCKET_BAD;
  }
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The URL's host passes the guard before curl looks it up.
bool HostAllowed(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* host = nullptr;
  bool allowed = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    std::string name(host);
    // An IPv6 literal comes in brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    std::string why;
    allowed = zomirel::platform::CheckName(name, &why) == 0;
    if (!allowed) PLATFORM_LOGE("request refused by the destination guard: %s", why.c_str());
  } else {
    // curl refuses it too, with its own message.
    allowed = true;
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return allowed;
}

size_t AppendResponse(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  const size_t n = size * count;
  request->response.insert(request->response.end(), data, data + n);
  if (request->progress) {
    curl_off_t total = -1;
    if (curl_easy_getinfo(request->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
    request->progress(request->response.size(), total > 0 ? static_cast<uint64_t>(total) : 0);
  }
  return n;
}

struct Completion {
  HttpsCompletion done;
  HttpsGetCompletion get_done;
  int code = kHttpsFailed;
  int status = 0;
  std::vector<uint8_t> body;
};

void Deliver(std::vector<Completion>* completions) {
  for (Completion& c : *completions) {
    if (c.done) c.done(c.code, std::move(c.body));
    if (c.get_done) c.get_done(c.code, c.status, std::move(c.body));
  }
  completions->clear();
}

Completion Failed(Request* request) {
  return Completion{std::move(request->done), std::move(request->get_done), kHttpsFailed, 0, {}};
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// A unity batch includes this file, so GCC takes it for a header and warns
// that a member's type is local to it; the class is used by this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
struct HttpsPoster::State {
  explicit State(HttpsPosterOptions o) : options(std::move(o)) {
    if (InitCurlOnce()) multi = curl_multi_init();
    if (multi == nullptr) PLATFORM_LOGE("cannot create a curl multi handle");
  }
  ~State() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void Run();
  bool Start(Request* request);
  // Called with the mutex held.
  void Wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
    wake.notify_one();
  }

  const HttpsPosterOptions options;
  // Lives as long as the state, so Post may wake it while the worker runs.
  CURLM* multi = nullptr;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Request>> queue;  // guarded by mutex
  bool stopping = false;                       // guarded by mutex
  bool started = false;                        // guarded by mutex
  bool finished = false;                       // guarded by mutex
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool HttpsPoster::State::Start(Request* request) {
  if (multi == nullptr) return false;
  if (strncasecmp(request->url.c_str(), "https://", 8) != 0) {
    PLATFORM_LOGE("refusing to post to a URL that is not https: %s", UrlForLog(request->url).c_str());
    return false;
  }
  for (const auto& [name, value] : request->headers) {
    // A line break would let a header value smuggle further header lines.
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      PLATFORM_LOGE("refusing a malformed header field for %s", UrlForLog(request->url).c_str());
      return false;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(request->header_list, line.c_str());
    if (grown == nullptr) return false;
    request->header_list = grown;
  }
  // An empty "Expect:" keeps curl from waiting for a 100-continue.
  curl_slist* grown = curl_slist_append(request->header_list, "Expect:");
  if (grown == nullptr) return false;
  request->header_list = grown;

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return false;
  request->easy = easy;

  const long idle_seconds =
      static_cast<long>(std::max<int64_t>(1, (options.idle_timeout_ms + 999) / 1000));
  static const char kEmpty[] = "";
  const char* body = request->body.empty() ? kEmpty
                                           : reinterpret_cast<const char*>(request->body.data());
  const bool method_ok =
      request->get ? curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK
                   : curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                          static_cast<curl_off_t>(request->body.size())) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body) == CURLE_OK;
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK && method_ok &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->header_list) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(options.idle_timeout_ms)) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle_seconds) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendResponse) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, request) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PRIVATE, request) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request->error) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenGuardedSocket) == CURLE_OK &&
            HostAllowed(request->url);
  if (ok && !options.ca_file.empty()) {
    ok = curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  }
  if (!ok) {
    PLATFORM_LOGE("cannot set up the request to %s", UrlForLog(request->url).c_str());
    return false;
  }
  const CURLMcode added = curl_multi_add_handle(multi, easy);
  if (added != CURLM_OK) {
    PLATFORM_LOGE("cannot start the request to %s: %s", UrlForLog(request->url).c_str(),
             curl_multi_strerror(added));
    return false;
  }
  return true;
}

void HttpsPoster::State::Run() {
  SetCurrentThreadName(kThreadName);
  std::unordered_map<CURL*, std::unique_ptr<Request>> active;
  std::vector<Completion> completions;

  for (;;) {
    std::deque<std::unique_ptr<Request>> incoming;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      incoming.swap(queue);
      stop = stopping;
    }
    if (stop) {
      for (auto& request : incoming) completions.push_back(Failed(request.get()));
      break;
    }
    for (auto& request : incoming) {
      if (Start(request.get())) {
        CURL* easy = request->easy;
        active.emplace(easy, std::move(request));
      } else {
        completions.push_back(Failed(request.get()));
      }
    }

    int running = 0;
    if (multi != nullptr) curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = multi != nullptr ? curl_multi_info_read(multi, &left) : nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi, easy);
      auto found = active.find(easy);
      if (found == active.end()) continue;
      std::unique_ptr<Request> request = std::move(found->second);
      active.erase(found);
      if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        completions.push_back(Completion{std::move(request->done), std::move(request->get_done), kHttpsResponded,
                                         static_cast<int>(status), std::move(request->response)});
      } else {
        PLATFORM_LOGW("%s to %s failed: %s (%s)", request->get ? "GET" : "POST", UrlForLog(request->url).c_str(),
                 curl_easy_strerror(result), request->error);
        completions.push_back(Failed(request.get()));
      }
    }
    Deliver(&completions);

    if (multi != nullptr) {
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    } else {
      // Without curl every request fails at once; only a wake-up matters.
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return !queue.empty() || stopping; });
    }
  }

  for (auto& [easy, request] : active) {
    curl_multi_remove_handle(multi, easy);
    completions.push_back(Failed(request.get()));
  }
  active.clear();
  // A completion may post again; such a request fails here too, so that it
  // still gets its one callback.
  for (;;) {
    Deliver(&completions);
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) {
      finished = true;
      break;
    }
    for (auto& request : queue) completions.push_back(Failed(request.get()));
    queue.clear();
  }
}

HttpsPoster::HttpsPoster(HttpsPosterOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

HttpsPoster::~HttpsPoster() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->Wake();
  }
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside a completion: the worker cannot join itself. It
    // holds the state, finishes the shutdown and is joined by the reaper.
    PLATFORM_LOGW("https poster destroyed on its own thread; the worker ends by itself");
    ThreadReaper::Reap(std::move(worker_));
    return;
  }
  worker_.join();
}

void HttpsPoster::Post(const std::string& url, const HttpsHeaders& headers, const uint8_t* body,
                       size_t size, HttpsCompletion done) {
  auto request = std::make_unique<Request>();
  request->url = url;
  request->headers = headers;
  if (body != nullptr && size > 0) request->body.assign(body, body + size);
  request->done = std::move(done);
  Queue(std::move(request));
}

void HttpsPoster::Get(const std::string& url, const HttpsHeaders& headers, HttpsProgress progress,
                      HttpsGetCompletion done) {
  auto request = std::make_unique<Request>();
  request->url = url;
  request->headers = headers;
  request->get = true;
  request->progress = std::move(progress);
  request->get_done = std::move(done);
  Queue(std::move(request));
}

void HttpsPoster::Queue(std::unique_ptr<HttpsRequest> request) {
  const std::string url = request->url;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->finished) {
    // Only a caller racing the destructor gets here; there is no thread left
    // to complete on.
    PLATFORM_LOGE("https poster is shut down; dropping the request to %s", UrlForLog(url).c_str());
    return;
  }
  state_->queue.push_back(std::move(request));
  if (!state_->started) {
    state_->started = true;
    std::shared_ptr<State> state = state_;
    worker_ = std::thread([state] { state->Run(); });
  } else {
    state_->Wake();
  }
}

}  // namespace zomirel::platform
