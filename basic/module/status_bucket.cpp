/*
 * Stores booleans and integers by id and key, each as 64 raw bits with a type tag. The public
 * setters and getters only convert to and from those bits, while Set and Get do the locking, the
 * lookup and the type check. Merge fills gaps from another bucket, and ToString prints the bits as
 * they are stored.
 */
#include "basic/module/status_bucket.h"

#include <mutex>

namespace zomirel {

StatusBucket::StatusBucket() = default;

StatusBucket::~StatusBucket() = default;

void StatusBucket::SetBool(const std::string& id, int32_t key, bool value) {
  Set(id, key, kTypeBool, value ? 1u : 0u);
}

void StatusBucket::SetInt(const std::string& id, int32_t key, int32_t value) {
  // Going through uint32_t leaves the upper half zero: -1 is stored as 4294967295, and GetInt
  // turns it back into -1.
  Set(id, key, kTypeInt, static_cast<uint32_t>(value));
}

void StatusBucket::SetInt64(const std::string& id, int32_t key, int64_t value) {
  Set(id, key, kTypeInt64, static_cast<uint64_t>(value));
}

bool StatusBucket::GetBool(const std::string& id, int32_t key) const {
  return Get(id, key, kTypeBool) != 0;
}

int32_t StatusBucket::GetInt(const std::string& id, int32_t key) const {
  return static_cast<int32_t>(static_cast<uint32_t>(Get(id, key, kTypeInt)));
}

int64_t StatusBucket::GetInt64(const std::string& id, int32_t key) const {
  return static_cast<int64_t>(Get(id, key, kTypeInt64));
}

bool StatusBucket::HasID(const std::string& id) const {
  if (id.empty()) return false;
  std::lock_guard<ZoCMutex> guard(mutex_);
  return table_.find(id) != table_.end();
}

void StatusBucket::Merge(const StatusBucket* other) {
  if (other == nullptr || other == this) return;
  std::lock_guard<ZoCMutex> guard(mutex_);
  for (const auto& [id, theirs] : other->table_) {
    // Creates the id's table when this bucket has none yet.
    KeyTable& ours = table_[id];
    // insert() leaves a key that is already here untouched.
    ours.insert(theirs.begin(), theirs.end());
  }
}

std::string StatusBucket::ToString() const {
  std::string out;
  std::lock_guard<ZoCMutex> guard(mutex_);
  for (const auto& [id, keys] : table_) {
    out += "ID:" + id + "\n";
    for (const auto& [key, value] : keys) {
      out += "==>key:" + std::to_string(key);
      switch (value.type) {
        case kTypeInt64:
          // The bits are printed unsigned, so a stored -1 appears as 18446744073709551615.
          out += " value:" + std::to_string(value.bits);
          break;
        case kTypeInt:
          out += " value:" + std::to_string(static_cast<uint32_t>(value.bits));
          break;
        case kTypeBool:
          out += value.bits != 0 ? " value:true" : " value:false";
          break;
        default:
          break;
      }
      out += "\n";
    }
  }
  return out;
}

void StatusBucket::Set(const std::string& id, int32_t key, uint32_t type, uint64_t bits) {
  if (id.empty()) return;
  std::lock_guard<ZoCMutex> guard(mutex_);
  // Creates the id and the key as needed and overwrites type and bits together, so an old tag
  // never stays with a new value.
  table_[id][key] = TypedValue{type, bits};
}

uint64_t StatusBucket::Get(const std::string& id, int32_t key, uint32_t type) const {
  if (id.empty()) return 0;
  std::lock_guard<ZoCMutex> guard(mutex_);
  auto keys = table_.find(id);
  if (keys == table_.end()) return 0;
  auto value = keys->second.find(key);
  // A key set to true and read with GetInt ends here and gives 0, the same answer as for a missing
  // key.
  if (value == keys->second.end() || value->second.type != type) return 0;
  return value->second.bits;
}

}  // namespace zomirel
