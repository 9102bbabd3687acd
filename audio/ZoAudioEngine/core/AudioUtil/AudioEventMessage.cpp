/*
 * Collects message and parameter text in two streams and hands them to the process-wide dispatcher
 * on destruction, through the ready-text calls, so a '%' streamed into the parameters stays plain
 * text.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"

namespace zomirel::audio {

AudioEventMessage::AudioEventMessage(uint32_t level, int32_t code, const char* tag, const char* id)
    : level_(level), code_(code), id_(id ? id : "") {
  // Numbers in event texts never take the user's locale.
  message_.imbue(std::locale::classic());
  params_.imbue(std::locale::classic());
  // A null tag with id "42" gives "audio|42|"; with an empty id it gives just "audio|".
  message_ << (tag ? tag : "audio|") << id_;
  if (!id_.empty()) message_ << '|';
}

AudioEventMessage::~AudioEventMessage() {
  const std::string message = message_.str();
  const std::string params = params_.str();
  AudioEventDispatcher* dispatcher = AudioEventDispatcher::GetInstance();
  switch (level_) {
    case kError:
      dispatcher->DispatchErrorText(id_.c_str(), code_, message.c_str(), params.c_str());
      break;
    case kWarning:
      dispatcher->DispatchWarningText(id_.c_str(), code_, message.c_str(), params.c_str());
      break;
    case kEvent:
      dispatcher->DispatchEventText(id_.c_str(), code_, message.c_str(), params.c_str());
      break;
    // The level is a plain uint32_t; a value outside the three drops the event.
    default:
      break;
  }
}

}  // namespace zomirel::audio
