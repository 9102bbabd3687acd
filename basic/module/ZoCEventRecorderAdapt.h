// Listener that turns the events of one stream URL into data reports with a
// readable description. Made and owned by ZoCEventRecorderProxy, always
// through a shared reference, so that the recorder can hold it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "basic/module/ZoCEventRecorderListener.h"

namespace zomirel {

class ZoCEventRecorderAdapt : public ZoCEventRecorderListener,
                              public std::enable_shared_from_this<ZoCEventRecorderAdapt> {
 public:
  // Reports nothing while the stream URL is empty.
  void OnEventMsg(EventMsg msg) override;

  void SetStreamUrl(const std::string& url);
  void SetUserId(const std::string& user_id);
  std::string StreamUrl() const;
  std::string UserId() const;

  // The text reported with an event; empty for combinations without one.
  static std::string Description(uint32_t eventId, uint32_t param1, uint32_t param2);

 private:
  // The proxy sets the texts on its thread while events arrive on others.
  mutable std::mutex mutex_;
  std::string stream_url_;
  std::string user_id_;
};

}  // namespace zomirel
