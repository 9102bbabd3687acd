// The event recorder as the media modules, the video decoder and the API
// layer reach it: a class call to add events, and an adapter that reports
// the events of a stream URL. A null text counts as empty.
#pragma once

#include <memory>

namespace zomirel {

class ZoCEventRecorderAdapt;

class ZoCEventRecorderProxy {
 public:
  // Creates the adapter, which lives as long as the proxy.
  ZoCEventRecorderProxy();
  ~ZoCEventRecorderProxy();
  ZoCEventRecorderProxy(const ZoCEventRecorderProxy&) = delete;
  ZoCEventRecorderProxy& operator=(const ZoCEventRecorderProxy&) = delete;

  // Registers the adapter under `identifier`; an identifier holding "rtmp" or
  // "http" becomes its stream URL, which it reports to.
  void addEventListener(const char* identifier, const char* userID);

  // ZoCEventRecorder::AddEvent; an empty user id does nothing.
  static void addEventMsg(const char* userId, int eventId, unsigned int param1,
                          unsigned int param2, const char* desc, int streamType);

  const std::shared_ptr<ZoCEventRecorderAdapt>& adapter() const { return _eventRecordAdapt; }

 private:
  std::shared_ptr<ZoCEventRecorderAdapt> _eventRecordAdapt;
};

}  // namespace zomirel
