/*
 * Maps a key of kind, id and stream key to the sink registered for it, so that a producer can
 * reach its consumer without owning it. Reg files the sink behind a new handle, and QuerySink
 * gives out a weak reference to that handle. The caller then locks first the handle and then the
 * sink, and either step can come back empty. The Unreg forms take entries out again by key and
 * sink, by sink alone or by key alone. The table's mutex is taken before a handle's, and the
 * handle methods here never take the table's.
 */
#include "basic/module/sink/ZoCSinkManager.h"

#include <vector>

#include "basic/utils/zog_logger.h"

namespace zomirel {

const char* const kSinkKindNames[kSinkKindNameCount] = {
    "SINK_NONE",
    "SINK_VIDEO_ENCODE_COMPLETE",
    "SINK_AUDIO_ENCODE_COMPLETE",
    "SINK_AUDIO_JITTERBUFFER",
    "SINK_VIDEO_JITTERBUFFER",
    "SINK_AUDIO_SEND_ARQ_REQUEST",
    "SINK_VIDEO_DECODE_DATA",
    "SINK_VIDEO_RPS_CTRL",
    "sink_unknown",
    "",
    "",
};

namespace {

constexpr int32_t kMinKind = 1;
// Kinds 8 and 9 have no enumerator in SinkKind but can still be registered; 0 and 10 have names in
// the table and are refused.
constexpr int32_t kMaxKind = 9;

bool IsRegistrableKind(int32_t kind) { return kind >= kMinKind && kind <= kMaxKind; }

const char* KindName(int32_t kind) {
  return kind >= 0 && kind < kSinkKindNameCount ? kSinkKindNames[kind] : "";
}

// On some platforms uint64_t is unsigned long, which does not match %llu, so the value is cast
// before it goes through the variadic log call.
unsigned long long AsLogNumber(uint64_t value) { return static_cast<unsigned long long>(value); }

// Strong references taken while the table is locked are dropped only after it is
// unlocked: a sink whose last owner let go meanwhile is destroyed there, and its
// destructor may unregister itself, which must not edit the table under our walk.
using HeldSinks = std::vector<std::shared_ptr<void>>;

// The second reference in `held` matters because callers compare the returned temporary and drop
// it at the end of that expression, still under the table lock. Without the copy, that drop could
// be the last one and run the sink's destructor there.
std::shared_ptr<void> LockInto(const std::shared_ptr<SinkManager::ISink>& handle, HeldSinks& held) {
  if (handle == nullptr) return nullptr;
  std::shared_ptr<void> object = handle->Lock();
  if (object != nullptr) held.push_back(object);
  return object;
}

}  // namespace

SinkManager::ISink::ISink(std::weak_ptr<void> sink) : sink_(std::move(sink)) {}

SinkManager::ISink::~ISink() = default;

std::shared_ptr<void> SinkManager::ISink::Lock() {
  // Producers call Lock() without the table's mutex, so it can meet a Release() from an Unreg. One
  // weak_ptr may not be read and reset at the same time without this mutex.
  std::lock_guard<std::mutex> guard(mutex_);
  return sink_.lock();
}

void SinkManager::ISink::Release() {
  std::lock_guard<std::mutex> guard(mutex_);
  sink_.reset();
}

SinkManager& SinkManager::GetInstance() {
  // Never destroyed: producers and consumers may still call it from static destructors.
  static SinkManager* const instance = new SinkManager();
  return *instance;
}

SinkManager::SinkManager() = default;

SinkManager::~SinkManager() = default;

int SinkManager::Reg(int32_t kind, const std::weak_ptr<void>& sink, const std::string& id,
                     uint64_t stream_key, uint64_t extra) {
  if (!IsRegistrableKind(kind)) return kBadKind;
  std::shared_ptr<void> object = sink.lock();
  if (object == nullptr) return kNoSink;

  // Declared before the guard, so it is destroyed after it, when the table is already unlocked.
  // Swapping the two lines would run sink destructors under the lock.
  HeldSinks held;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::list<Entry>& entries = table_[Key(kind, id, stream_key)];
  // Handles are never stored null, so the first entry decides: the same sink is refused, any other
  // or expired one is replaced. A key therefore holds at most one entry, and a list just created
  // by the lookup above always falls through to push_back.
  for (Entry& entry : entries) {
    if (entry.sink == nullptr) continue;
    if (LockInto(entry.sink, held).get() == object.get()) return kAlreadyRegistered;
    // A new handle makes every weak handle producers kept for the old sink expire.
    entry.sink = std::make_shared<ISink>(sink);
    entry.extra = extra;
    ZOC_LOGI("ZoCSinkManager: unreg/reg id:%s %s-%llu %p", KindName(kind), id.c_str(),
             AsLogNumber(stream_key), object.get());
    return kRegistered;
  }
  entries.push_back(Entry{std::make_shared<ISink>(sink), extra});
  ZOC_LOGI("ZoCSinkManager: reg id:%s %s-%llu %p", KindName(kind), id.c_str(),
           AsLogNumber(stream_key), object.get());
  return kRegistered;
}

void SinkManager::Unreg(int32_t kind, const std::weak_ptr<void>& sink, const std::string& id,
                        uint64_t stream_key) {
  if (!IsRegistrableKind(kind)) return;
  std::shared_ptr<void> object = sink.lock();
  if (object == nullptr) return;

  HeldSinks held;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto found = table_.find(KeyView(kind, id, stream_key));
  if (found == table_.end()) return;
  std::list<Entry>& entries = found->second;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // `object` keeps the sink alive, so its address cannot be reused during the comparison. An
    // expired entry yields null, which never matches.
    if (LockInto(it->sink, held).get() != object.get()) continue;
    // A producer may still hold the handle strongly; it must find nothing behind it.
    it->sink->Release();
    entries.erase(it);
    ZOC_LOGI("ZoCSinkManager: unreg id:%s %s-%llu %p", KindName(kind), id.c_str(),
             AsLogNumber(stream_key), object.get());
    break;
  }
  if (entries.empty()) table_.erase(found);
}

void SinkManager::Unreg(const std::weak_ptr<void>& sink) {
  std::shared_ptr<void> object = sink.lock();
  if (object == nullptr) return;

  HeldSinks held;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  for (auto key_it = table_.begin(); key_it != table_.end();) {
    // These names refer into the map node, so they must not be used once the node is erased at the
    // end of the loop body.
    const auto& [kind, id, stream_key] = key_it->first;
    std::list<Entry>& entries = key_it->second;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (LockInto(it->sink, held).get() != object.get()) continue;
      it->sink->Release();
      entries.erase(it);
      ZOC_LOGI("ZoCSinkManager: unreg id:%s %s-%llu", KindName(kind), id.c_str(),
               AsLogNumber(stream_key));
      break;
    }
    key_it = entries.empty() ? table_.erase(key_it) : std::next(key_it);
  }
}

void SinkManager::Unreg(int32_t kind, const std::string& id, uint64_t stream_key) {
  if (!IsRegistrableKind(kind)) return;

  // No HeldSinks is needed here: Release() only drops a weak reference, so no sink can be
  // destroyed under the lock.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto found = table_.find(KeyView(kind, id, stream_key));
  if (found == table_.end()) return;
  ZOC_LOGI("ZoCSinkManager: unreg id:%s %s-%llu", KindName(kind), id.c_str(),
           AsLogNumber(stream_key));
  for (Entry& entry : found->second) {
    if (entry.sink != nullptr) entry.sink->Release();
  }
  table_.erase(found);
}

bool SinkManager::QuerySink(int32_t kind, const std::string& id, uint64_t stream_key,
                            std::weak_ptr<ISink>* sink, uint64_t* extra) {
  if (!IsRegistrableKind(kind)) return false;

  HeldSinks held;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto found = table_.find(KeyView(kind, id, stream_key));
  if (found == table_.end()) return false;
  std::list<Entry>& entries = found->second;
  // Dead entries are noticed only here, when somebody asks for them. If the sink of u7 stream 3
  // has died, its entry is erased, the list is empty, and the key goes too, so a second query
  // finds nothing and logs nothing.
  for (auto it = entries.begin(); it != entries.end();) {
    if (LockInto(it->sink, held) != nullptr) {
      ++it;
      continue;
    }
    ZOC_LOGE("ZoCSinkManager: QuerySink sink expired %s %s %llu", KindName(kind), id.c_str(),
             AsLogNumber(stream_key));
    it = entries.erase(it);
  }
  if (!entries.empty()) {
    if (sink != nullptr) *sink = entries.front().sink;
    if (extra != nullptr) *extra = entries.front().extra;
    return true;
  }
  ZOC_LOGE("ZoCSinkManager: QuerySink ++ sink list empty %s %s %llu", KindName(kind), id.c_str(),
           AsLogNumber(stream_key));
  table_.erase(found);
  return false;
}

}  // namespace zomirel

