// The display link: one thread that ticks at the display's refresh rate and
// calls every subscriber on each tick, in place of a display link per view.
// The thread runs while there are subscribers and is joined when the last
// one leaves (or, when that happens on the ticker's own thread, at the next
// subscription or at destruction).
//
// A manual ticker has no thread: Step() runs one tick on the caller's
// thread. Tests install one as the default so that they decide when the
// display "refreshes".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zomirel::platform::gl {

class DisplayLinkTicker : public std::enable_shared_from_this<DisplayLinkTicker> {
 public:
  using Callback = std::function<void()>;
  using Token = uint64_t;  // 0 is never a valid token

  // The ticker views subscribe to: the installed one, else a threaded one at
  // the display's refresh rate, made on first use.
  static std::shared_ptr<DisplayLinkTicker> Default();
  // Replaces the default (null puts the threaded one back); answers the
  // ticker installed before.
  static std::shared_ptr<DisplayLinkTicker> InstallDefault(std::shared_ptr<DisplayLinkTicker> ticker);

  // Rates below 1 count as 60.
  static std::shared_ptr<DisplayLinkTicker> CreateThreaded(int rate_hz);
  static std::shared_ptr<DisplayLinkTicker> CreateManual();

  ~DisplayLinkTicker();
  DisplayLinkTicker(const DisplayLinkTicker&) = delete;
  DisplayLinkTicker& operator=(const DisplayLinkTicker&) = delete;

  // 0 for an empty callback.
  Token Subscribe(Callback callback);
  // The callback is not called again once this returns, except by a tick
  // already running on another thread. False for an unknown token.
  bool Unsubscribe(Token token);
  // One tick on the caller's thread (any ticker). Answers the number of
  // callbacks called.
  int Step();

  int rate_hz() const { return rate_hz_; }
  bool manual() const { return manual_; }
  size_t SubscriberCount() const;
  bool ThreadRunning() const;

 private:
  DisplayLinkTicker(int rate_hz, bool manual) : rate_hz_(rate_hz), manual_(manual) {}
  static void Run(std::weak_ptr<DisplayLinkTicker> weak, int rate_hz);
  void StopThread(std::unique_lock<std::mutex>& lock);

  const int rate_hz_;
  const bool manual_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Token, std::shared_ptr<Callback>> callbacks_;
  Token next_token_ = 1;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace zomirel::platform::gl
