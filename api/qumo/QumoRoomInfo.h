// The engine's picture of the room it is in: the local user's ids and one
// record per remote member, by user id.
//
// The member table is read outside the engine queue (custom render, SEI),
// so each of its operations is atomic under one lock; a sequence of them is
// not, and a record may be gone between allUsers and its use. roomId and
// tinyId belong to the engine queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoUserInfo.h"

namespace zomirel::api {

class QumoRoomInfo {
 public:
  uint32_t roomId = 0;
  // The local user's tiny id, as the service assigned it.
  uint64_t tinyId = 0;

  // A null record removes the entry.
  void addUser(std::shared_ptr<QumoUserInfo> user, const std::string& userId);
  std::shared_ptr<QumoUserInfo> userForId(const std::string& userId) const;
  // Also forgets the first-key-frame count of the removed record's tiny id
  // (of tiny id 0 when there was none).
  void removeUserForId(const std::string& userId);
  void removeAllUsers();
  std::vector<std::shared_ptr<QumoUserInfo>> allUsers() const;
  std::vector<std::string> allUserIds() const;
  // The count of first key frames of `tinyId`, raised by one.
  int32_t recvFirstIFrame(uint64_t tinyId);
  bool hasRecvFirstIFrame(uint64_t tinyId) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<QumoUserInfo>> user_list_;
  std::map<uint64_t, int32_t> recv_first_iframe_cnt_list_;
};

}  // namespace zomirel::api
