/*
 * Files and reads status values in the process-wide store under the one id the object holds. SetID
 * releases the old id before registering the new one, and the destructor releases whatever is
 * still held. The overloads without key2 pass 0 for it and end in the two-key forms, which pack
 * both numbers with MakeKey and call the store. Without an id they pass the empty id, which this
 * class never registers.
 */
#include "basic/module/ZoCStatusModule.h"

#include <charconv>

#include "basic/module/ZoCStatusStore.h"

namespace zomirel {

namespace {
ZoCStatusStore& ZoCStatusModuleStore() { return ZoCStatusStore::GetInstance(); }
}  // namespace

ZoCStatusModule::ZoCStatusModule() = default;

ZoCStatusModule::~ZoCStatusModule() { ClearID(); }

void ZoCStatusModule::SetID(const std::string& id) {
  // Release comes first, so setting the same id again while being its sole holder drops the values
  // filed so far.
  ClearID();
  if (id.empty()) return;
  id_ = id;
  ZoCStatusModuleStore().StartRecord(id_.c_str());
}

void ZoCStatusModule::SetID(uint64_t id) {
  // The largest uint64 has 20 digits, so 24 bytes are enough and the conversion cannot run out of
  // room. to_chars writes no terminator, hence the string is built from the end pointer.
  char text[24];
  auto [end, error] = std::to_chars(text, text + sizeof(text), id);
  SetID(std::string(text, end));
}

void ZoCStatusModule::ClearID() {
  // An empty id_ means nothing is held; this keeps a repeated clear, or the destructor after a
  // clear, from releasing a registration twice.
  if (id_.empty()) return;
  ZoCStatusModuleStore().StopRecord(id_.c_str());
  id_.clear();
}

std::string ZoCStatusModule::GetID() const { return id_; }

int32_t ZoCStatusModule::MakeKey(int32_t key, int32_t key2) {
  return ZoCStatusStore::MakeKey(static_cast<uint32_t>(key), static_cast<uint32_t>(key2));
}

bool ZoCStatusModule::SetStatusValue(int32_t key, int64_t value) {
  return SetStatusValue(key, 0, value);
}

bool ZoCStatusModule::SetStatusValue(int32_t key, int32_t key2, int64_t value) {
  return ZoCStatusModuleStore().SetIntValue(id_.c_str(), MakeKey(key, key2), value);
}

bool ZoCStatusModule::SetStatusValue(int32_t key, double value) {
  return SetStatusValue(key, 0, value);
}

bool ZoCStatusModule::SetStatusValue(int32_t key, int32_t key2, double value) {
  return ZoCStatusModuleStore().SetDoubleValue(id_.c_str(), MakeKey(key, key2), value);
}

bool ZoCStatusModule::SetStatusValue(int32_t key, const std::string& text) {
  return SetStatusValue(key, 0, text.c_str());
}

bool ZoCStatusModule::SetStatusValue(int32_t key, int32_t key2, const std::string& text) {
  return SetStatusValue(key, key2, text.c_str());
}

bool ZoCStatusModule::SetStatusValue(int32_t key, const char* text) {
  return SetStatusValue(key, 0, text);
}

bool ZoCStatusModule::SetStatusValue(int32_t key, int32_t key2, const char* text) {
  return ZoCStatusModuleStore().SetStringValue(id_.c_str(), MakeKey(key, key2), text);
}

int64_t ZoCStatusModule::GetIntValue(int32_t key) const { return GetIntValue(key, 0); }

int64_t ZoCStatusModule::GetIntValue(int32_t key, int32_t key2) const {
  return ZoCStatusModuleStore().GetIntValue(id_.c_str(), MakeKey(key, key2));
}

double ZoCStatusModule::GetDoubleValue(int32_t key) const { return GetDoubleValue(key, 0); }

double ZoCStatusModule::GetDoubleValue(int32_t key, int32_t key2) const {
  return ZoCStatusModuleStore().GetDoubleValue(id_.c_str(), MakeKey(key, key2));
}

std::string ZoCStatusModule::GetStringValue(int32_t key) const { return GetStringValue(key, 0); }

std::string ZoCStatusModule::GetStringValue(int32_t key, int32_t key2) const {
  return ZoCStatusModuleStore().GetStringValue(id_.c_str(), MakeKey(key, key2));
}

}  // namespace zomirel
