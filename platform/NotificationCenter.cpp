/*
 * Keeps observers in a map ordered by token and calls those whose name matches a posted
 * notification, on the posting thread. Two levels of lock are used: the center's mutex guards the
 * map, and each entry's own mutex guards its removed flag and its list of calling threads. Neither
 * is held while an observer runs, so observers may post, add and remove. Posting and removing meet
 * in the entry: a post registers its thread there before the call, and a removal sets the flag and
 * waits for other threads to leave.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace zomirel::platform {

// Held by shared pointer, so a post that has already collected the entry keeps the observer alive
// after its removal from the map.
struct NotificationCenter::Entry {
  std::string name;
  Observer observer;

  std::mutex mutex;
  std::condition_variable idle;
  bool removed = false;
  // Threads inside the observer right now (one per nested call).
  std::vector<std::thread::id> callers;
};

NotificationCenter& NotificationCenter::Default() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::AddObserver(const std::string& name,
                                                          Observer observer) {
  if (name.empty() || !observer) {
    return 0;
  }
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->observer = std::move(observer);
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens only grow, so map order is the order of adding, and a removed token is not handed out
  // again.
  const Token token = next_token_++;
  entries_[token] = std::move(entry);
  return token;
}

bool NotificationCenter::RemoveObserver(Token token) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) {
      return false;
    }
    entry = std::move(it->second);
    entries_.erase(it);
  }
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(entry->mutex);
  // Set under the same mutex that Post takes to check it, so a post either sees the flag and skips
  // the call, or is already listed in callers and is waited for.
  entry->removed = true;
  // Wait out calls on other threads; a call on this thread is the one that
  // is removing it and cannot be waited for.
  entry->idle.wait(lock, [&] {
    // An empty list passes at once. Two nested calls on this thread pass as well, but one entry
    // from another thread keeps the wait going.
    return std::all_of(entry->callers.begin(), entry->callers.end(),
                       [&](const std::thread::id& id) { return id == self; });
  });
  return true;
}

void NotificationCenter::Post(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, entry] : entries_) {
      if (entry->name == notification.name) {
        targets.push_back(entry);
      }
    }
  }
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& entry : targets) {
    {
      std::lock_guard<std::mutex> lock(entry->mutex);
      if (entry->removed) {
        continue;
      }
      entry->callers.push_back(self);
    }
    entry->observer(notification);
    {
      std::lock_guard<std::mutex> lock(entry->mutex);
      // Erases one occurrence only, because nested posts on this thread list it once per call.
      entry->callers.erase(std::find(entry->callers.begin(), entry->callers.end(), self));
    }
    entry->idle.notify_all();
  }
}

void NotificationCenter::Post(const std::string& name, std::map<std::string, std::string> user_info) {
  Notification notification;
  notification.name = name;
  notification.user_info = std::move(user_info);
  Post(notification);
}

}  // namespace zomirel::platform
