/*
 * Keeps the room members in a map by tiny id and turns server lists and pushes into the difference
 * the listener hears. A merge updates members_ first and calls Report last, so a listener that
 * reads the map sees the new state. start() sets the own id, which is kept out of the reports, and
 * the periodic request; mergeFullVideoList moves last_seq_ on for the next request. The object
 * must be owned by a shared_ptr, as its tasks find it through weak_from_this().
 */
#include "qumo/src/QumoNetwork/QumoUserListManager.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {

QumoUserListManager::QumoUserListManager(std::weak_ptr<QumoUserListListener> listener,
                                         std::weak_ptr<IOLooper> work_looper,
                                         FullListRequest request_full_list)
    : listener_(std::move(listener)),
      work_looper_(std::move(work_looper)),
      request_full_list_(std::move(request_full_list)) {}

QumoUserListManager::~QumoUserListManager() {
  // Comes before the resets, since stop() needs work_looper_ to cancel the periodic task.
  stop();
  members_.clear();
  listener_.reset();
  work_looper_.reset();
  request_full_list_ = nullptr;
}

void QumoUserListManager::start(const uint64_t& own_tiny_id) {
  // Has to precede the assignment below, because stop() zeroes own_tiny_id_ along with the
  // sequence; the members stay.
  stop();
  own_tiny_id_ = own_tiny_id;
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper) return;
  std::weak_ptr<QumoUserListManager> weak = weak_from_this();
  auto task = [weak] {
    if (std::shared_ptr<QumoUserListManager> self = weak.lock()) {
      self->requestFullList();
      return;
    }
    // With the manager gone no one is left to call stop(), so the task cancels itself on the
    // looper it runs on.
    if (std::shared_ptr<IOLooper> current = IOLooperManager::GetCurrent()) {
      current->CancelCurrentPeriodTask();
    }
  };
  request_task_ = looper->PostPeriodTask(Location("start", __FILE__, __LINE__), kFullListPeriodMs,
                                         task, true);
  looper->RunOrPostTask(Location("start", __FILE__, __LINE__), [weak] {
    if (std::shared_ptr<QumoUserListManager> self = weak.lock()) self->requestFullList();
  });
}

void QumoUserListManager::stop() {
  if (request_task_ != -1) {
    if (std::shared_ptr<IOLooper> looper = work_looper_.lock()) {
      looper->CancelPeriodTask(request_task_);
    }
    request_task_ = -1;
  }
  own_tiny_id_ = 0;
  last_seq_ = 0;
}

void QumoUserListManager::clear() {
  std::shared_ptr<IOLooper> looper = work_looper_.lock();
  if (!looper) {
    // With no looper left to post to, the map is emptied on the caller's thread; neither path
    // tells the listener.
    members_.clear();
    return;
  }
  std::weak_ptr<QumoUserListManager> weak = weak_from_this();
  looper->RunOrPostTask(Location("clear", __FILE__, __LINE__), [weak] {
    if (std::shared_ptr<QumoUserListManager> self = weak.lock()) self->members_.clear();
  });
}

void QumoUserListManager::requestFullList() {
  if (request_full_list_) request_full_list_(last_seq_);
}

AVUserInfo QumoUserListManager::Record(uint64_t tiny_id, const std::string& user_id,
                                       uint32_t state) {
  AVUserInfo info;
  info.tinyId = tiny_id;
  info.userId = user_id;
  info.videoState = state;
  return info;
}

void QumoUserListManager::Report(const std::vector<AVUserInfo>& entered,
                                 const std::vector<AVUserInfo>& exited) {
  if (entered.empty() && exited.empty()) return;
  if (std::shared_ptr<QumoUserListListener> listener = listener_.lock()) {
    listener->onUserListChange(entered, exited);
  }
}

void QumoUserListManager::mergeFullUserList(const std::vector<UserAccount>& list, bool replace) {
  std::map<uint64_t, Member> old;
  // The swap leaves members_ empty and the former members in `old`: with 1 and 2 known and a list
  // of 2 and 3, 3 is reported as entered and 1 as exited. Without `replace`, `old` stays empty and
  // no one exits.
  if (replace) old.swap(members_);
  std::vector<AVUserInfo> entered;
  std::vector<AVUserInfo> exited;
  for (const UserAccount& account : list) {
    const uint64_t id = account.uint64_tinyid;
    // Checking members_ as well keeps an id listed twice from being reported twice.
    if (members_.count(id) == 0 && (!replace || old.count(id) == 0) && id != own_tiny_id_) {
      entered.push_back(Record(id, account.str_userid, 0));
    }
    members_[id] = Member{id, 0, account.str_userid, kDefaultRole, kDefaultAction,
                          account.uint32_state};
  }
  for (const auto& [id, member] : old) {
    if (members_.count(id) == 0 && id != own_tiny_id_) {
      exited.push_back(Record(id, member.userId, member.state));
    }
  }
  Report(entered, exited);
}

int QumoUserListManager::mergeIncSyncUserList(const SyncUserState* record,
                                              const uint32_t* sequence) {
  // With last_seq_ at 7 only 8 is taken; 7 is a repeat and 9 shows a gap, which a newer full video
  // list closes.
  if (record == nullptr || sequence == nullptr || *sequence != last_seq_ + 1) return 0;
  // Moves on before the own-id, unknown-member and duplicate checks; otherwise a push that changes
  // nothing would make the following ones fail the sequence test.
  last_seq_ = *sequence;
  const uint64_t id = record->uint64_tinyid;
  if (id == own_tiny_id_) return 0;

  auto known = members_.find(id);
  AVUserInfo user = Record(id, record->str_userid, known != members_.end() ? known->second.state : 0);
  user.exitReason = record->exit_reason;
  std::vector<AVUserInfo> entered;
  std::vector<AVUserInfo> exited;
  int result = 0;
  if (record->uint32_action == SyncUserState::kActionExit) {
    if (known == members_.end()) return 0;
    ZOC_LOGI("inc sync user exit:%s %llu reason:%u", record->str_userid.c_str(),
             static_cast<unsigned long long>(id), record->exit_reason);
    members_.erase(known);
    exited.push_back(user);
    result = 1;
  } else if (record->uint32_action == SyncUserState::kActionEnter) {
    if (known != members_.end()) return 0;
    members_[id] = Member{id, record->exit_reason, record->str_userid, record->uint32_role,
                          record->uint32_action, 0};
    entered.push_back(user);
  }
  Report(entered, exited);
  return result;
}

void QumoUserListManager::mergeFullVideoList(const ACC_C2S_Rsp_VideoFullList& reply,
                                             std::vector<uint64_t>* removed) {
  if (reply.uint32_seq <= last_seq_ || reply.uint32_param2 != 0) return;
  last_seq_ = reply.uint32_seq;
  std::map<uint64_t, Member> old;
  old.swap(members_);
  std::vector<AVUserInfo> entered;
  std::vector<AVUserInfo> exited;
  for (const SyncUserState& state : reply.rpt_msg_user_state) {
    const uint64_t id = state.uint64_tinyid;
    auto before = old.find(id);
    // The map is rebuilt from nothing, so a remaining member's state bits are carried over from
    // its old record; a newcomer starts with 0.
    const uint32_t bits = before != old.end() ? before->second.state : 0;
    if (before == old.end() && members_.count(id) == 0 && id != own_tiny_id_) {
      entered.push_back(Record(id, state.str_userid, 0));
    }
    members_[id] = Member{id, state.exit_reason, state.str_userid, state.uint32_role,
                          state.uint32_action, bits};
  }
  for (const auto& [id, member] : old) {
    if (members_.count(id) != 0) continue;
    // The own id is appended here too if the reply lacks it, though the listener is not told of
    // it.
    if (removed != nullptr) removed->push_back(id);
    if (id != own_tiny_id_) exited.push_back(Record(id, member.userId, member.state));
  }
  Report(entered, exited);
}

}  // namespace zomirel
