// What a media pipeline module offers for its status values.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>

namespace zomirel {

// Values go in as std::any and come out through a getter chosen by type. The overloads with key2
// let one key hold separate values, for instance one per stream type.
class ZoIModule {
 public:
  // Virtual, so that deleting an implementation through this interface runs its own destructor.
  virtual ~ZoIModule() = default;

  virtual void setID(const std::string& id) = 0;
  virtual void clearID() = 0;
  virtual std::string getID() = 0;

  virtual bool setStatusValue(const std::any& value, int key) = 0;
  virtual bool setStatusValue(const std::any& value, int key, uint16_t key2) = 0;
  virtual long long intValueForKey(int key) = 0;
  virtual long long intValueForKey(int key, uint16_t key2) = 0;
  virtual double doubleValueForKey(int key) = 0;
  virtual double doubleValueForKey(int key, uint16_t key2) = 0;
  virtual std::optional<std::string> stringValueForKey(int key) = 0;
  virtual std::optional<std::string> stringValueForKey(int key, uint16_t key2) = 0;
};

}  // namespace zomirel
