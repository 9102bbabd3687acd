/*
 * Passes calls on to the process-wide event recorder, turning null texts into empty strings and
 * dropping calls without an identifier. The adapter gets its stream URL and user id before it is
 * registered, so the first event it hears already finds both set.
 */
#include "basic/module/ZoCEventRecorderProxy.h"

#include <string>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderAdapt.h"

namespace zomirel {

namespace {

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

ZoCEventRecorderProxy::ZoCEventRecorderProxy()
    : _eventRecordAdapt(std::make_shared<ZoCEventRecorderAdapt>()) {}

ZoCEventRecorderProxy::~ZoCEventRecorderProxy() = default;

void ZoCEventRecorderProxy::addEventListener(const char* identifier, const char* userID) {
  if (IsEmpty(identifier)) return;
  const std::string id = identifier;
  // The match is a plain substring search anywhere in the identifier; without one, a stream URL
  // from an earlier call stays in place.
  if (id.find("rtmp") != std::string::npos || id.find("http") != std::string::npos) {
    _eventRecordAdapt->SetStreamUrl(id);
  }
  _eventRecordAdapt->SetUserId(userID != nullptr ? userID : "");
  ZoCEventRecorder::GetInstance().AddEventListener(id, _eventRecordAdapt->weak_from_this());
}

void ZoCEventRecorderProxy::addEventMsg(const char* userId, int eventId, unsigned int param1,
                                        unsigned int param2, const char* desc, int streamType) {
  if (IsEmpty(userId)) return;
  ZoCEventRecorder::GetInstance().AddEvent(userId, static_cast<uint32_t>(eventId), param1, param2,
                                           desc != nullptr ? desc : "",
                                           static_cast<uint32_t>(streamType));
}

}  // namespace zomirel
