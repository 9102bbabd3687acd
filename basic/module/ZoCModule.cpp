/*
 * Keeps a module's id in step with its record in ZoCStatus and passes value reads and writes on
 * under that id. Each value call takes a copy of the id under property_mutex_ and then works
 * without that lock, while setID also holds the swappable module lock across the whole change of
 * id.
 */
#include "basic/module/ZoCModule.h"

#include "basic/module/ZoCStatus.h"

namespace zomirel {

ZoCModule::ZoCModule() : moduleLock_(std::make_shared<ZoCMutex>(false)) {}

// A virtual call in a destructor runs this class's clearID, even when a derived class overrides
// it.
ZoCModule::~ZoCModule() { clearID(); }

void ZoCModule::setID(const std::string& id) {
  // Held through a copy so that swapping the lock meanwhile cannot free it under us.
  std::shared_ptr<ZoCMutex> lock = moduleLock();
  // Declared after the copy, so it unlocks before the copy lets go of the mutex. With a null
  // module lock it owns nothing and the change goes ahead unlocked.
  std::unique_lock<ZoCMutex> guard;
  if (lock != nullptr) guard = std::unique_lock<ZoCMutex>(*lock);
  clearID();
  if (id.empty()) return;
  setMID(id);
  ZoCStatus::startRecord(id);
}

void ZoCModule::clearID() {
  const std::string id = mID();
  // Makes a second clear harmless, as after setID("") followed by destruction.
  if (id.empty()) return;
  ZoCStatus::stopRecord(id);
  setMID(std::string());
}

std::string ZoCModule::getID() { return mID(); }

bool ZoCModule::setStatusValue(const std::any& value, int key) {
  return ZoCStatus::setValue(value, mID(), key);
}

bool ZoCModule::setStatusValue(const std::any& value, int key, uint16_t key2) {
  return ZoCStatus::setValue(value, mID(), key, key2);
}

long long ZoCModule::intValueForKey(int key) { return ZoCStatus::intValueForID(mID(), key); }

long long ZoCModule::intValueForKey(int key, uint16_t key2) {
  return ZoCStatus::intValueForID(mID(), key, key2);
}

double ZoCModule::doubleValueForKey(int key) { return ZoCStatus::doubleValueForID(mID(), key); }

double ZoCModule::doubleValueForKey(int key, uint16_t key2) {
  return ZoCStatus::doubleValueForID(mID(), key, key2);
}

std::optional<std::string> ZoCModule::stringValueForKey(int key) {
  return ZoCStatus::stringValueForID(mID(), key);
}

std::optional<std::string> ZoCModule::stringValueForKey(int key, uint16_t key2) {
  return ZoCStatus::stringValueForID(mID(), key, key2);
}

std::string ZoCModule::mID() const {
  std::lock_guard<std::mutex> guard(property_mutex_);
  return mID_;
}

void ZoCModule::setMID(const std::string& id) {
  std::lock_guard<std::mutex> guard(property_mutex_);
  mID_ = id;
}

std::shared_ptr<ZoCMutex> ZoCModule::moduleLock() const {
  std::lock_guard<std::mutex> guard(property_mutex_);
  return moduleLock_;
}

void ZoCModule::setModuleLock(std::shared_ptr<ZoCMutex> lock) {
  std::lock_guard<std::mutex> guard(property_mutex_);
  moduleLock_ = std::move(lock);
}

}  // namespace zomirel
