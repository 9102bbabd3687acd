/*
 * Keeps the members of a room by user id, and a count of received first I-frames by tiny id. One
 * mutex guards both maps, and the public methods hold it for their whole body, so none may call
 * another. Lookups return shared pointers or copied lists that stay usable after the lock is
 * released, but the lock does not cover the fields of the users themselves.
 */
#include "api/qumo/QumoRoomInfo.h"

#include <utility>

namespace zomirel::api {

void QumoRoomInfo::addUser(std::shared_ptr<QumoUserInfo> user, const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null user means removal, so the map never holds a null pointer and removeUserForId can read
  // through its entries unchecked.
  if (user) {
    user_list_[userId] = std::move(user);
  } else {
    user_list_.erase(userId);
  }
}

std::shared_ptr<QumoUserInfo> QumoRoomInfo::userForId(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = user_list_.find(userId);
  return it == user_list_.end() ? nullptr : it->second;
}

void QumoRoomInfo::removeUserForId(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t tinyId = 0;
  if (auto it = user_list_.find(userId); it != user_list_.end()) {
    // Read before the erase, which may destroy the user; the id is the key to the count.
    tinyId = it->second->tinyId;
    user_list_.erase(it);
  }
  recv_first_iframe_cnt_list_.erase(tinyId);
}

void QumoRoomInfo::removeAllUsers() {
  std::lock_guard<std::mutex> lock(mutex_);
  user_list_.clear();
  recv_first_iframe_cnt_list_.clear();
}

std::vector<std::shared_ptr<QumoUserInfo>> QumoRoomInfo::allUsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<QumoUserInfo>> users;
  users.reserve(user_list_.size());
  for (const auto& entry : user_list_) users.push_back(entry.second);
  return users;
}

std::vector<std::string> QumoRoomInfo::allUserIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(user_list_.size());
  for (const auto& entry : user_list_) ids.push_back(entry.first);
  return ids;
}

int32_t QumoRoomInfo::recvFirstIFrame(uint64_t tinyId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A missing entry starts at 0, so the first call for a member returns 1 and the second 2.
  return ++recv_first_iframe_cnt_list_[tinyId];
}

bool QumoRoomInfo::hasRecvFirstIFrame(uint64_t tinyId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // find, unlike [], adds no entry for an unknown id.
  auto it = recv_first_iframe_cnt_list_.find(tinyId);
  return it != recv_first_iframe_cnt_list_.end() && it->second > 0;
}

}  // namespace zomirel::api
