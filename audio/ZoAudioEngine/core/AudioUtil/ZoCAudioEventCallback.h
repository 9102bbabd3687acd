// What the audio engine's listeners implement to hear its events, warnings
// and errors through the event dispatcher. The four trailing operations are
// fan-out slots that the system's listeners leave empty.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

class ZoCAudioEventCallback {
 public:
  virtual void OnEvent(const std::string& id, int32_t code, const std::string& message,
                       const std::string& params) = 0;
  virtual void OnError(const std::string& id, int32_t code, const std::string& message,
                       const std::string& params) = 0;
  virtual void OnWarning(const std::string& id, int32_t code, const std::string& message,
                         const std::string& params) = 0;
  virtual void OnExtra1(void* /*a*/, void* /*b*/, void* /*c*/) {}
  virtual void OnExtra2(void* /*a*/, void* /*b*/, void* /*c*/) {}
  virtual void OnExtra3(void* /*a*/, void* /*b*/, void* /*c*/) {}
  virtual void OnExtra4(void* /*a*/, void* /*b*/, void* /*c*/) {}

 protected:
  // Listeners are owned through shared pointers of their own type; nobody
  // deletes one through this interface.
  ~ZoCAudioEventCallback() = default;
};

}  // namespace zomirel
