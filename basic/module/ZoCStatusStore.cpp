/*
 * Keeps a table of typed values for each registered id, guarded by one mutex. StartRecord and
 * StopRecord count the holders of an id: the first start creates its table and the last stop frees
 * it. The typed setters and getters go through Store and Load, which look up the id's table under
 * the lock and fall back to false or a default value when there is none.
 */
#include "basic/module/ZoCStatusStore.h"

#include <mutex>
#include <string_view>
#include <utility>

namespace zomirel {

ZoCStatusStore& ZoCStatusStore::GetInstance() {
  // Never destroyed: modules release their ids from static destructors too.
  static ZoCStatusStore* const instance = new ZoCStatusStore();
  return *instance;
}

int32_t ZoCStatusStore::MakeKey(uint32_t key, uint32_t key2) {
  // The low 20 bits come from key and the upper 12 from key2, so 2001 with 2 gives 2097152 + 2001
  // = 2099153. Higher bits are dropped: key 1048577 becomes 1. A key2 of 0x800 or more sets the
  // sign bit and yields a negative key.
  return static_cast<int32_t>((key & 0xFFFFFu) | (key2 << 20));
}

ZoCStatusStore::ZoCStatusStore() = default;

ZoCStatusStore::~ZoCStatusStore() = default;

void ZoCStatusStore::StartRecord(const char* id) {
  if (id == nullptr) return;
  std::lock_guard<ZoCMutex> guard(mutex_);
  // A new id enters with count 0 and the increment below makes it 1; a known id keeps its table
  // and values.
  auto [count, inserted] = counts_.try_emplace(id, 0);
  if (inserted) {
    std::unique_ptr<ValueTable>& table = tables_[id];
    if (table == nullptr) table = std::make_unique<ValueTable>();
  }
  ++count->second;
}

void ZoCStatusStore::StopRecord(const char* id) {
  if (id == nullptr) return;
  // Freed after unlocking, so a large table does not hold up other threads.
  std::unique_ptr<ValueTable> released;
  // Locals are destroyed in reverse order, so the guard must be declared after released for the
  // unlock to come before the free.
  std::lock_guard<ZoCMutex> guard(mutex_);
  auto count = counts_.find(std::string_view(id));
  // A stop without a matching start is ignored, so the count cannot go negative and swallow a
  // later start.
  if (count == counts_.end()) return;
  if (--count->second > 0) return;
  auto table = tables_.find(std::string_view(id));
  if (table != tables_.end()) {
    released = std::move(table->second);
    tables_.erase(table);
  }
  counts_.erase(count);
}

template <typename T>
bool ZoCStatusStore::Store(const char* id, int32_t key, T&& value) {
  if (id == nullptr) return false;
  std::lock_guard<ZoCMutex> guard(mutex_);
  // The maps' transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto table = tables_.find(std::string_view(id));
  if (table == tables_.end() || table->second == nullptr) return false;
  (*table->second)[key] = Value(std::forward<T>(value));
  return true;
}

template <typename T>
T ZoCStatusStore::Load(const char* id, int32_t key) {
  if (id == nullptr) return T();
  std::lock_guard<ZoCMutex> guard(mutex_);
  auto table = tables_.find(std::string_view(id));
  if (table == tables_.end() || table->second == nullptr) return T();
  auto record = table->second->find(key);
  if (record == table->second->end()) return T();
  // get_if gives null when the record holds another type, and the caller then gets the default
  // value.
  const T* value = std::get_if<T>(&record->second);
  return value != nullptr ? *value : T();
}

bool ZoCStatusStore::SetIntValue(const char* id, int32_t key, int64_t value) {
  return Store(id, key, value);
}

bool ZoCStatusStore::SetDoubleValue(const char* id, int32_t key, double value) {
  return Store(id, key, value);
}

bool ZoCStatusStore::SetStringValue(const char* id, int32_t key, const char* text) {
  // No text is not an empty text; refuse it rather than guess.
  if (text == nullptr) return false;
  return Store(id, key, std::string(text));
}

int64_t ZoCStatusStore::GetIntValue(const char* id, int32_t key) { return Load<int64_t>(id, key); }

double ZoCStatusStore::GetDoubleValue(const char* id, int32_t key) { return Load<double>(id, key); }

std::string ZoCStatusStore::GetStringValue(const char* id, int32_t key) {
  return Load<std::string>(id, key);
}

std::set<std::string> ZoCStatusStore::SnapshotIds() {
  std::set<std::string> ids;
  std::lock_guard<ZoCMutex> guard(mutex_);
  for (const auto& [id, table] : tables_) {
    if (table != nullptr) ids.insert(id);
  }
  return ids;
}

}  // namespace zomirel
