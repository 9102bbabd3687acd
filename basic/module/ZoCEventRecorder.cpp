#include "basic/module/ZoCEventRecorder.h"

#include <mutex>
#include <vector>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {

bool AnyAlive(const std::list<std::weak_ptr<ZoCEventRecorderListener>>& list) {
  for (const auto& entry : list) {
    if (!entry.expired()) return true;
  }
  return false;
}

// Compared by owner, without locking: a temporary strong reference could be
// the last one and destroy its listener with the table locked.
bool SameListener(const std::weak_ptr<ZoCEventRecorderListener>& entry,
                  const std::shared_ptr<ZoCEventRecorderListener>& target) {
  return !entry.owner_before(target) && !target.owner_before(entry);
}

}  // namespace

ZoCEventRecorder& ZoCEventRecorder::GetInstance() {
  // Never destroyed: parts may still add events from static destructors.
  static ZoCEventRecorder* const instance = new ZoCEventRecorder();
  return *instance;
}

ZoCEventRecorder::ZoCEventRecorder() : lock_(false) {}

void ZoCEventRecorder::AddEvent(const std::string& identifier, uint32_t eventId, uint32_t param1,
                                uint32_t param2, const std::string& event_text,
                                uint32_t stream_type) {
  EventMsg msg;
  msg.set_identifier(identifier);
  msg.set_eventId(eventId);
  if (param1 != kNoParam) msg.set_param1(param1);
  if (param2 != kNoParam) msg.set_param2(param2);
  msg.set_timestamp(zof_get_server_utc_time());
  msg.set_eventJson(event_text);
  if (stream_type != kNoStreamType) msg.set_videoStreamType(stream_type);

  // Declared before the lock so that they are dropped after it is released:
  // a listener whose owner let go meanwhile is destroyed there, and its
  // destructor may well unregister itself.
  std::vector<std::shared_ptr<ZoCEventRecorderListener>> held;
  std::lock_guard<ZoCMutex> lock(lock_);
  auto it = listeners_.find(identifier);
  if (it == listeners_.end()) return;
  for (const auto& entry : it->second) {
    std::shared_ptr<ZoCEventRecorderListener> listener = entry.lock();
    if (!listener) continue;
    listener->OnEventMsg(msg);
    held.push_back(std::move(listener));
  }
}

void ZoCEventRecorder::AddEventListener(const std::string& id,
                                        std::weak_ptr<ZoCEventRecorderListener> listener) {
  std::shared_ptr<ZoCEventRecorderListener> target = listener.lock();
  std::lock_guard<ZoCMutex> lock(lock_);
  if (id.empty() || !target) return;

  bool registered = false;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (!AnyAlive(it->second)) {
      it = listeners_.erase(it);
      continue;
    }
    if (it->first == id) {
      for (const auto& entry : it->second) {
        if (SameListener(entry, target)) registered = true;
      }
    }
    ++it;
  }
  if (!registered) listeners_[id].push_back(target);
}

void ZoCEventRecorder::RemoveEventListener(const std::string& id,
                                           std::weak_ptr<ZoCEventRecorderListener> listener) {
  std::shared_ptr<ZoCEventRecorderListener> target = listener.lock();
  std::lock_guard<ZoCMutex> lock(lock_);
  if (id.empty() || !target) return;
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;

  ListenerList& list = it->second;
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (SameListener(*entry, target)) {
      list.erase(entry);
      break;
    }
  }
  if (list.empty()) listeners_.erase(it);
}

size_t ZoCEventRecorder::ListenerCountForTesting(const std::string& id) {
  std::lock_guard<ZoCMutex> lock(lock_);
  auto it = listeners_.find(id);
  return it == listeners_.end() ? 0 : it->second.size();
}

}  // namespace zomirel
