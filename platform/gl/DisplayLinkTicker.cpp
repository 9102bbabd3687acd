#include "platform/gl/DisplayLinkTicker.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"
#include "platform/gl/GLDisplay.h"

namespace zomirel::platform::gl {

namespace {
constexpr int kDefaultRateHz = 60;
constexpr char kTickerThreadName[] = "QumoDisplayLink";

std::mutex g_default_mutex;
std::shared_ptr<DisplayLinkTicker> g_installed;
std::shared_ptr<DisplayLinkTicker> g_threaded;
}  // namespace

std::shared_ptr<DisplayLinkTicker> DisplayLinkTicker::Default() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  if (g_installed) return g_installed;
  if (!g_threaded) {
    // Never waits for the display to open: the default rate stands in.
    GLDisplay* display = GLDisplay::GetIfOpen();
    g_threaded = CreateThreaded(display != nullptr ? display->RefreshRateHz() : kDefaultRateHz);
  }
  return g_threaded;
}

std::shared_ptr<DisplayLinkTicker> DisplayLinkTicker::InstallDefault(std::shared_ptr<DisplayLinkTicker> ticker) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  std::shared_ptr<DisplayLinkTicker> before = std::move(g_installed);
  g_installed = std::move(ticker);
  return before;
}

std::shared_ptr<DisplayLinkTicker> DisplayLinkTicker::CreateThreaded(int rate_hz) {
  return std::shared_ptr<DisplayLinkTicker>(new DisplayLinkTicker(rate_hz >= 1 ? rate_hz : kDefaultRateHz, false));
}

std::shared_ptr<DisplayLinkTicker> DisplayLinkTicker::CreateManual() {
  return std::shared_ptr<DisplayLinkTicker>(new DisplayLinkTicker(kDefaultRateHz, true));
}

DisplayLinkTicker::~DisplayLinkTicker() {
  std::unique_lock<std::mutex> lock(mutex_);
  callbacks_.clear();
  StopThread(lock);
  // Only when a tick on the ticker's own thread let go of the last owner:
  // that thread ends as soon as this tick returns, and the reaper joins it.
  if (thread_.joinable()) ThreadReaper::Reap(std::move(thread_));
}

DisplayLinkTicker::Token DisplayLinkTicker::Subscribe(Callback callback) {
  if (!callback) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  const Token token = next_token_++;
  callbacks_.emplace(token, std::make_shared<Callback>(std::move(callback)));
  if (manual_) return token;
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // Re-subscribed from a tick after the last subscriber left: keep going.
    stop_ = false;
    return token;
  }
  // A thread still joinable here was stopped from its own tick and is ending.
  if (thread_.joinable() && stop_) StopThread(lock);
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread(&DisplayLinkTicker::Run, weak_from_this(), rate_hz_);
  }
  return token;
}

bool DisplayLinkTicker::Unsubscribe(Token token) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (callbacks_.erase(token) == 0) return false;
  if (callbacks_.empty() && thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      stop_ = true;
      wake_.notify_all();
    } else {
      StopThread(lock);
    }
  }
  return true;
}

void DisplayLinkTicker::StopThread(std::unique_lock<std::mutex>& lock) {
  if (!thread_.joinable()) return;
  stop_ = true;
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) return;
  std::thread ending = std::move(thread_);
  lock.unlock();
  ending.join();
  lock.lock();
}

int DisplayLinkTicker::Step() {
  std::vector<std::shared_ptr<Callback>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : callbacks_) due.push_back(entry.second);
  }
  // Called without the lock: a callback may subscribe or unsubscribe.
  for (const auto& callback : due) (*callback)();
  return static_cast<int>(due.size());
}

size_t DisplayLinkTicker::SubscriberCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.size();
}

bool DisplayLinkTicker::ThreadRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && !stop_;
}

void DisplayLinkTicker::Run(std::weak_ptr<DisplayLinkTicker> weak, int rate_hz) {
  SetCurrentThreadName(kTickerThreadName);
  const auto period = std::chrono::nanoseconds(1000000000LL / rate_hz);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Held for one tick only: a tick that lets go of the last owner destroys
    // the ticker here, and the next round finds it gone.
    std::shared_ptr<DisplayLinkTicker> self = weak.lock();
    if (!self) return;
    {
      std::unique_lock<std::mutex> lock(self->mutex_);
      if (self->wake_.wait_until(lock, next, [&] { return self->stop_; })) return;
    }
    self->Step();
    const auto now = std::chrono::steady_clock::now();
    next += period;
    // After a stall, the next tick follows the refresh from now rather than
    // firing the missed ones back to back.
    if (next < now) next = now + period;
  }
}

}  // namespace zomirel::platform::gl
