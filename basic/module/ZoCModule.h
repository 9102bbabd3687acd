// Base of the media pipeline modules, capturers and video coders: files the
// module's values in the status store under its id.
#pragma once

#include <memory>
#include <mutex>

#include "basic/module/ZoIModule.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class ZoCModule : public ZoIModule {
 public:
  ZoCModule();
  ~ZoCModule() override;

  ZoCModule(const ZoCModule&) = delete;
  ZoCModule& operator=(const ZoCModule&) = delete;

  // Moves the registration to the new id; an empty id leaves the module unregistered.
  void setID(const std::string& id) override;
  void clearID() override;
  std::string getID() override;

  bool setStatusValue(const std::any& value, int key) override;
  bool setStatusValue(const std::any& value, int key, uint16_t key2) override;
  long long intValueForKey(int key) override;
  long long intValueForKey(int key, uint16_t key2) override;
  double doubleValueForKey(int key) override;
  double doubleValueForKey(int key, uint16_t key2) override;
  std::optional<std::string> stringValueForKey(int key) override;
  std::optional<std::string> stringValueForKey(int key, uint16_t key2) override;

  std::string mID() const;
  void setMID(const std::string& id);
  std::shared_ptr<ZoCMutex> moduleLock() const;
  void setModuleLock(std::shared_ptr<ZoCMutex> lock);

 private:
  // Makes each property read and write whole, as the id is read from any thread.
  mutable std::mutex property_mutex_;
  std::string mID_;
  std::shared_ptr<ZoCMutex> moduleLock_;
};

}  // namespace zomirel
