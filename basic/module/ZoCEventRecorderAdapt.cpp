/*
 * Turns events into data reports: OnEventMsg copies the stream URL and user id under the mutex,
 * lets Description word the event from its id and parameters, and passes the lot to
 * zoReportEvent40003. Events that arrive while no URL is set are dropped, so SetStreamUrl decides
 * whether reporting is on; an empty user id does not hold a report back.
 */
#include "basic/module/ZoCEventRecorderAdapt.h"

#include <initializer_list>

#include "basic/datareport/zo_dr_api.h"

namespace zomirel {

namespace {

// Takes value as an index; past the end it gives the empty text, as 4 does with four texts.
std::string Pick(uint32_t value, std::initializer_list<const char*> texts) {
  return value < texts.size() ? std::string(texts.begin()[value]) : std::string();
}

// With 640 and 360, the 4003 text reads "video resolution change: width:640, height:360".
std::string Resolution(const char* prefix, uint32_t width, uint32_t height) {
  return std::string(prefix) + std::to_string(width) + ", height:" + std::to_string(height);
}

}  // namespace

std::string ZoCEventRecorderAdapt::Description(uint32_t eventId, uint32_t param1, uint32_t param2) {
  switch (eventId) {
    case 1001:
      return param1 == 0 ? "headset off" : "headset on";
    case 1002:
      return param1 == 0 ? "blutooth disconnect" : "blutooth connected";
    case 1003:
      // Six texts cover 0 to 5; higher values need the test, as Pick would give them the empty
      // text.
      return param1 <= 5 ? Pick(param1, {"no network", "wifi network", "4G network", "3G network",
                                         "2G network", "wire network"})
                         : "unknow network";
    case 2001:
      return param1 == 0 ? "switch to foreground" : "switch to background";
    case 2002:
      return Pick(param1, {"", "no network access permission", "no read permission",
                           "no write permission", "no audio permisssion",
                           "no video permisssion"});
    case 3001:
      return Pick(param1, {"normal audio record", "send mute audio data", "pause send audio data",
                           "unmute audio stream"});
    case 3002:
      return param1 == 0 ? "play normal" : "play mute";
    case 3003:
      if (param1 == 10) return "audio format: aac";
      if (param1 == 11) return "audio format: opus";
      return "";
    case 4001:
      return "open camera succ";
    case 4002:
      return "open camera fail";
    case 4003:
      return Resolution("video resolution change: width:", param1, param2);
    case 4004:
      return param1 == 0 ? "soft encoder" : "hardware encoder";
    case 4005:
      return param1 == 0 ? "soft decoder" : "hardware decoder";
    case 4006:
      return Pick(param1, {"unmute video stream", "mute video stream", "start video capture",
                           "stop video capture"});
    case 4007:
      return Resolution("user set video resolution: width:", param1, param2);
    case 4008:
      return "user set video fps:" + std::to_string(param1);
    case 4009:
      return "user set video bitrate:" + std::to_string(param1);
    default:
      return "";
  }
}

void ZoCEventRecorderAdapt::OnEventMsg(EventMsg msg) {
  std::string url;
  std::string user_id;
  {
    // Copied in a block of its own, so the mutex is free before the report is made and a setter
    // does not wait for it.
    std::lock_guard<std::mutex> lock(mutex_);
    url = stream_url_;
    user_id = user_id_;
  }
  if (url.empty()) return;
  // An absent parameter counts as 0, so a 1001 event without one reads "headset off".
  const uint32_t param1 = msg.has_param1() ? msg.param1() : 0;
  const uint32_t param2 = msg.has_param2() ? msg.param2() : 0;
  const std::string description = Description(msg.eventId(), param1, param2);
  const std::string text = msg.has_eventJson() ? msg.eventJson() : std::string();
  // param2 has no argument of its own and reaches the report through the description, for 4003 and
  // 4007 alone.
  zoReportEvent40003(url.c_str(), static_cast<int32_t>(msg.eventId()),
                     static_cast<int32_t>(param1), user_id.c_str(), text.c_str(),
                     description.c_str());
}

void ZoCEventRecorderAdapt::SetStreamUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_url_ = url;
}

void ZoCEventRecorderAdapt::SetUserId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_id_ = user_id;
}

// Returns a copy, since a reference would be read after the mutex is released.
std::string ZoCEventRecorderAdapt::StreamUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_url_;
}

std::string ZoCEventRecorderAdapt::UserId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return user_id_;
}

}  // namespace zomirel
