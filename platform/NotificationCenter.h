// Process-wide named notifications, delivered synchronously on the thread
// that posts them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zomirel::platform {

struct Notification {
  std::string name;
  std::any object;  // the sender's payload, if any
  std::map<std::string, std::string> user_info;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;  // 0 is never a valid token

  static NotificationCenter& Default();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes the notifications called `name`; 0 for an empty name or observer.
  Token AddObserver(const std::string& name, Observer observer);

  // After this returns the observer is not called again, and no call of it
  // is still running on another thread. An observer may remove itself (or
  // another) from inside a post. False for an unknown token.
  bool RemoveObserver(Token token);

  // Calls the observers registered for the name when the post began, in the
  // order they were added. Observers added during the post see later posts.
  void Post(const Notification& notification);
  void Post(const std::string& name, std::map<std::string, std::string> user_info = {});

 private:
  struct Entry;

  std::mutex mutex_;
  Token next_token_ = 1;
  std::map<Token, std::shared_ptr<Entry>> entries_;
};

}  // namespace zomirel::platform
