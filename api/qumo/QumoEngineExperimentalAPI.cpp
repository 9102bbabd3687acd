// Settings given as JSON text: {"api": name, "params": {...}}. The text is
// parsed and checked on the caller's thread; each command then runs on the
// engine queue, so commands take effect in the order they were given.
// Nothing is answered to the caller: every outcome is a log line, and a
// refused command changes nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/common/QumoUtil.h"
#include "api/qumo/QumoEncodedDataListeners.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/JsonText.h"

namespace zomirel::api {

namespace {

using platform::JsonText;

// Members whose values never reach a log line.
constexpr std::array<const char*, 3> kExpSecretKeys = {"privateMapKey", "sign", "userSig"};
// Replaces a value whole, whatever its type, so that the log shows neither its kind nor its
// length.
constexpr const char* kExpHidden = "***";
// Encode sizes the explicit-size command accepts without scaling.
constexpr float kExpMinSide = 90.0f;
// A size with both sides from 90 to 1920 passes encodeParamExSize unchanged.
constexpr float kExpMaxSide = 1920.0f;
constexpr double kExpMaxEncodeSide = 8192;
constexpr int64_t kExpSeiTypeUserData = 5;
constexpr int64_t kExpSeiTypeDefault = 243;

// Compares whole names, so "design" is not hidden for containing "sign".
bool ExpIsSecretKey(const std::string& name) {
  for (const char* key : kExpSecretKeys) {
    if (name == key) return true;
  }
  return false;
}

// Overwrites secret members at every depth, in place. The tree is no longer fit for running a
// command afterwards, which is why RedactedJson parses one of its own.
void ExpRedact(JsonText* value) {
  if (JsonText::Object* members = value->GetObject()) {
    for (auto& [name, member] : *members) {
      if (ExpIsSecretKey(name)) {
        // The member goes as a whole, even when it is an object or array, so there is nothing
        // below it left to visit.
        member = JsonText::String(kExpHidden);
      } else {
        ExpRedact(&member);
      }
    }
  } else if (JsonText::Array* items = value->GetArray()) {
    // Items have no names of their own, but an object among them may have secret members.
    for (JsonText& item : *items) ExpRedact(&item);
  }
}

// Text that does not parse may still carry a secret: every quoted secret
// key followed by a colon loses the value after it, a string up to its
// closing quote (or the end of the text) or a bare word up to the next
// delimiter. One pass over the text, whatever its length.
std::string ExpRedactedBrokenJson(const std::string& json) {
  // std::isspace would depend on the locale and is undefined for negative char values, which the
  // bytes of UTF-8 text can be.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::string shown;
  shown.reserve(json.size());
  const size_t size = json.size();
  // The first byte not yet copied or dropped. Each turn of the loop moves it forward by at least
  // one, so the loop ends on any input.
  size_t at = 0;
  while (at < size) {
    if (json[at] != '"') {
      shown.push_back(json[at++]);
      continue;
    }
    // The end of `"key" : ` when a secret key starts here.
    size_t valueAt = std::string::npos;
    for (const char* key : kExpSecretKeys) {
      const size_t length = std::char_traits<char>::length(key);
      // The closing quote must follow the name directly, so "signature" is not taken for "sign".
      // The index at + 1 is at most size, which compare accepts.
      if (json.compare(at + 1, length, key) != 0 || at + 1 + length >= size || json[at + 1 + length] != '"') continue;
      // Skips the opening quote, the name and the closing quote: for "sign" starting at 0 this is
      // 0 + 4 + 2 = 6.
      size_t next = at + length + 2;
      while (next < size && isSpace(json[next])) ++next;
      // Without a colon the quoted word is not a key, so nothing follows that would need hiding.
      if (next >= size || json[next] != ':') continue;
      ++next;
      while (next < size && isSpace(json[next])) ++next;
      valueAt = next;
      break;
    }
    if (valueAt == std::string::npos) {
      // Copies the quote alone and goes on right behind it. Quotes in broken text need not pair
      // up, so the scan does not jump to a supposed closing one.
      shown.push_back(json[at++]);
      continue;
    }
    // The key, the colon and the blanks around it stay as they were; only the value is dropped.
    shown.append(json, at, valueAt - at);
    at = valueAt;
    if (at < size && json[at] == '"') {
      for (++at; at < size && json[at] != '"'; ++at) {
        // The character after a backslash is skipped, so an escaped quote does not end the value
        // early and leave its rest in the output.
        if (json[at] == '\\') ++at;
      }
      if (at < size) ++at;
    } else {
      while (at < size && json[at] != ',' && json[at] != '}' && json[at] != ']' && !isSpace(json[at])) ++at;
    }
    // When a backslash is the last byte of the text, the two increments above leave at on size +
    // 1; this brings it back to size.
    at = std::min(at, size);
    // The marker is a string whatever the value was: {"sign": 12, comes out as {"sign": "***",
    // with the comma kept for the next turn.
    shown += '"';
    shown += kExpHidden;
    shown += '"';
  }
  return shown;
}

// A command number as the platform's number objects read it: true and false
// count as 1 and 0, integers keep their low 32 bits, fractions are cut off.
std::optional<int32_t> ExpNumber(const JsonText* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case JsonText::Type::kBool: {
      bool flag = false;
      value->GetBool(&flag);
      return flag ? 1 : 0;
    }
    case JsonText::Type::kInt: {
      int64_t number = 0;
      value->GetInt64(&number);
      // Narrowing through unsigned types keeps the low 32 bits: 4294967297 reads as 1 and
      // 4294967295 as -1.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
    }
    case JsonText::Type::kUInt: {
      uint64_t number = 0;
      value->GetUInt64(&number);
      return static_cast<int32_t>(static_cast<uint32_t>(number));
    }
    case JsonText::Type::kDouble: {
      double number = 0;
      value->GetDouble(&number);
      // Beyond 64 bits the conversion would be undefined; the far ends stand
      // in for such numbers.
      constexpr double kLimit = 9.2e18;
      // Cuts towards zero, so 2.7 gives 2 and -1.9 gives -1. The limit 9.2e18 lies just inside the
      // int64_t range, which keeps the cast below defined.
      const double cut = std::trunc(std::fmax(-kLimit, std::fmin(kLimit, number)));
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(cut))));
    }
    default:
      // Anything else counts as no number, including digits in quotes such as "1".
      return std::nullopt;
  }
}

// Missing params, a missing key and a value of the wrong type all end as nullopt. Callers cannot
// tell them apart, hence refusal texts that say "lack parameter or illegal type".
std::optional<int32_t> ExpMember(const JsonText* params, const char* key) {
  return params != nullptr ? ExpNumber(params->Find(key)) : std::nullopt;
}

// The pointer leads into params and must not be used after that tree is gone. It is null for a
// missing key as well as for a value that is not a string.
const std::string* ExpStringMember(const JsonText* params, const char* key) {
  const JsonText* value = params != nullptr ? params->Find(key) : nullptr;
  return value != nullptr ? value->GetString() : nullptr;
}

// The number under `key`; none after the error line "<refusal> self:%p".
std::optional<int32_t> ExpNeedNumber(const void* self, const JsonText* params, const char* key,
                                     const char* refusal) {
  const auto value = ExpMember(params, key);
  if (!value) QUMO_ENGINE_LOG(kZoLogError, "%s self:%p", refusal, self);
  return value;
}

// A switch counts as on when the low 8 bits of its number are not all zero.
bool ExpSwitch(int32_t value) { return (static_cast<uint32_t>(value) & 0xFFu) != 0; }

}  // namespace

std::string QumoEngine::RedactedJson(const std::string& json) {
  bool mayHoldSecret = json.find("\\u") != std::string::npos;
  for (const char* key : kExpSecretKeys) mayHoldSecret = mayHoldSecret || json.find(key) != std::string::npos;
  if (!mayHoldSecret) return json;
  JsonText root;
  if (JsonText::Parse(json, &root)) {
    ExpRedact(&root);
    std::string text;
    if (root.Write(&text)) return text;
  }
  // Reached when the text does not parse and also when the cleaned tree cannot be written.
  return ExpRedactedBrokenJson(json);
}

// Checks length, syntax and the api name in that order; the first failure logs an error and
// returns. What passes is queued with its own copies, except for the one command that is handled
// right here.
void QumoEngine::callExperimentalAPI(const std::string& json) {
  if (json.size() > kExperimentalJsonMaxBytes) {
    // Neither parsed nor shown: only its length reaches the log.
    apiLog(StringFormat("callExperimentalAPI:(%zu bytes)", json.size()), true);
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[json too long]: %zu bytes, at most %zu self:%p", json.size(),
                    kExperimentalJsonMaxBytes, static_cast<void*>(this));
    return;
  }
  JsonText root;
  const bool parsed = JsonText::Parse(json, &root);
  // The log lines below use this text and not json, which may hold secrets.
  const std::string shown = RedactedJson(json);
  apiLog("callExperimentalAPI:" + shown, true);
  void* self = static_cast<void*>(this);
  if (!parsed) {
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[json invalid]: %s self:%p", shown.c_str(), self);
    return;
  }
  // Find is asked only of an object, so an array or a bare value at the top ends in the same
  // refusal as a missing name.
  const JsonText* api = root.IsObject() ? root.Find("api") : nullptr;
  if (api == nullptr || !api->IsString()) {
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[lack api or illegal type]: %s self:%p", shown.c_str(), self);
    return;
  }
  const JsonText* params = root.Find("params");
  // Params of another type count as absent. Each command then decides what that means:
  // cameraPreviewOrientation takes 0, setRoomType refuses.
  if (params != nullptr && !params->IsObject()) params = nullptr;
  // Copied, because api points into root, which is gone by the time the queued task runs.
  const std::string name = *api->GetString();
  // The network core takes its listener at once, from the caller.
  if (name == "setEncodedDataProcessingListener") {
    setEncodedDataProcessingListenerWith(params);
    return;
  }
  // The task needs its own tree for the same reason: params points into root, which ends with this
  // call.
  std::shared_ptr<const JsonText> held = params != nullptr ? std::make_shared<const JsonText>(*params) : nullptr;
  // The original text travels along because sendJsonCMD hands it to the network and
  // enableBlackStream shows it, redacted, in its refusal line.
  asyncRun([name, held = std::move(held), json](QumoEngine& engine) {
    engine.runExperimentalCommand(name, held.get(), json);
  });
}

// Finds the command by name in a table of plain functions and runs it on this engine. The lambdas
// capture nothing and get the engine as e; being defined inside a member function, they may still
// use its private members.
void QumoEngine::runExperimentalCommand(const std::string& api, const platform::JsonText* params,
                                        const std::string& json) {
  // A sub cloud has a table of its own, so a command added below does not exist for it until it is
  // added there too.
  if (sub_cloud_engine_) {
    runSubCloudExperimentalCommand(api, params, json);
    return;
  }
  using Run = void (*)(QumoEngine&, const std::string&, const JsonText*, const std::string&);
  struct Command {
    const char* name;
    Run run;
  };
  // Built once, on the first call, and shared by all engines. That works because no entry captures
  // anything.
  static const Command kChain[] = {
      {"enableBlackStream",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string& j) {
         // Does not use ExpNeedNumber, because this refusal line shows the whole command text,
         // redacted first.
         const auto enable = ExpMember(p, "enable");
         if (!enable) {
           QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[lack api or illegal type]: %s self:%p",
                           RedactedJson(j).c_str(), static_cast<void*>(&e));
           return;
         }
         // ExpSwitch looks at the low 8 bits only, so 1 and 2 turn this on while 256 turns it off.
         e.enableBlackStream(ExpSwitch(*enable));
       }},
      {"setSEIPayloadType",
       [](QumoEngine& e, const std::string& a, const JsonText* p, const std::string&) {
         e.setSEIPayloadTypeWith(a, p, ".");
       }},
      {"setCustomRenderMode",
       [](QumoEngine& e, const std::string& a, const JsonText* p, const std::string&) {
         // Both log lines of this command begin with enableCustomBeauty; only the success line
         // also carries the name setCustomRenderMode.
         const auto mode = ExpNeedNumber(&e, p, "mode", "enableCustomBeauty[lack parameter or illegal type]: mode.");
         if (!mode) return;
         QUMO_ENGINE_LOG(kZoLogInfo, "enableCustomBeauty[succeeded: %s(%d) self:%p", a.c_str(), *mode,
                         static_cast<void*>(&e));
         if (e.capture_) e.capture_->setEnableCustomProcess(ExpSwitch(*mode));
       }},
      {"setVideoEncodeParamEx",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         // The command already runs on the engine queue, so true lets the settings be applied
         // directly instead of being queued once more.
         e.setVideoEncodeParamExWith(p, true);
       }},
      {"setLocalAudioMuteMode",
       [](QumoEngine& e, const std::string& a, const JsonText* p, const std::string&) {
         const auto mode = ExpNeedNumber(&e, p, "mode", "setLocalAudioMuteMode[lack parameter or illegal type]: mode.");
         if (!mode) return;
         QUMO_ENGINE_LOG(kZoLogInfo, "setLocalAudioMuteMode[succeed:%s(%d)] self:%p", a.c_str(), *mode,
                         static_cast<void*>(&e));
         e.enable_audio_eos_mode_ = ExpSwitch(*mode);
       }},
      {"setAudioSampleRate",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         void* self = static_cast<void*>(&e);
         const auto rate = ExpNeedNumber(&e, p, "sampleRate",
             "setAudioSampleRate[lack parameter or illegal type]: sampleRate.");
         if (!rate) return;
         // While either kind of capture is on, the rate stays as it is: even a valid 48000 is
         // dropped, with a warning instead of an error.
         if (e.started_local_audio_ || e.enable_custom_audio_capture_) {
           QUMO_ENGINE_LOG(kZoLogWarning,
                           "setAudioSampleRate ignored, startedLocalAudio: %d, enableCustomAudioCapture: %d self:%p",
                           e.started_local_audio_ ? 1 : 0, e.enable_custom_audio_capture_ ? 1 : 0, self);
           return;
         }
         if (*rate != 16000 && *rate != 48000) {
           QUMO_ENGINE_LOG(kZoLogError, "setAudioSampleRate failed with invalid samplerate[%d] self:%p", *rate, self);
           return;
         }
         // Without a capture module the command ends here without a log line.
         if (e.capture_) e.capture_->setAudioSampleRate(*rate);
       }},
      {"muteRemoteAudioInSpeaker",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         e.muteRemoteAudioInSpeakerWith(p, ".");
       }},
      {"enableAudioAEC",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto enable = ExpNeedNumber(&e, p, "enable", "enableAudioAEC[lack parameter or illegal type]: enable.");
         if (!enable) return;
         if (e.capture_) e.capture_->setEnableSoftAEC(ExpSwitch(*enable));
       }},
      {"enableAudioANS",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto enable = ExpNeedNumber(&e, p, "enable", "enableAudioANS[lack parameter or illegal type]: enable.");
         if (!enable) return;
         if (e.capture_) e.capture_->setEnableSoftANS(ExpSwitch(*enable));
       }},
      {"enableAudioAGC",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto enable = ExpNeedNumber(&e, p, "enable", "enableAudioAGC[lack parameter or illegal type]: enable.");
         if (!enable) return;
         if (e.capture_) e.capture_->setEnableSoftAGC(ExpSwitch(*enable));
       }},
      {"sendJsonCMD",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string& j) { e.sendJsonCMDWith(p, j, "."); }},
      {"updatePrivateMapKey",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         e.updatePrivateMapKeyWith(p, ".");
       }},
      {"cameraPreviewOrientation",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         // Anything but a number reads as none, which the module takes as 0.
         if (e.capture_) e.capture_->setCameraPreviewOrientation(ExpMember(p, "orientation").value_or(0));
       }},
      {"setNetEnv",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto env = ExpNeedNumber(&e, p, "env", "setNetEnv[lack parameter or illegal type]: env.");
         if (!env) return;
         // A static call that does not involve e, so the setting is not tied to this engine.
         QumoCloud::setNetEnv(*env);
       }},
      {"setFramework",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         // ExpNeedNumber would end the refusal in self:%p, which this line does not have.
         const auto framework = ExpMember(p, "framework");
         if (!framework) {
           QUMO_ENGINE_LOG(kZoLogError, "setFramework[lack parameter or illegal type]: framework");
           return;
         }
         e.framework_ = *framework;
       }},
      {"forceCallbackMixedPlayAudioFrame",
       [](QumoEngine& e, const std::string& a, const JsonText* p, const std::string&) {
         const auto enable = ExpNeedNumber(&e, p, "enable",
             "forceCallbackMixedPlayAudioFrame[lack parameter or illegal type]: enable.");
         if (!enable) return;
         QUMO_ENGINE_LOG(kZoLogInfo, "forceCallbackMixedPlayAudioFrame[succeeded: %s(%d) self:%p", a.c_str(), *enable,
                         static_cast<void*>(&e));
         // Compares the whole number with 0, unlike ExpSwitch: 256 counts as on here.
         if (auto audio = e.audioEngine()) audio->ForceCallbackMixedPlayAudioFrame(*enable != 0);
       }},
      {"setPerformanceMode",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto mode = ExpNeedNumber(&e, p, "mode", "setPerformanceMode[lack parameter or illegal type]: mode.");
         if (!mode) return;
         if (!e.network_) return;
         // 0 allows the switch and 2 forbids it. Any other number is accepted but changes nothing
         // and logs nothing.
         if (*mode == 0) e.network_->SetAllowSwitchToHighPerformanceMode(true);
         if (*mode == 2) e.network_->SetAllowSwitchToHighPerformanceMode(false);
       }},
      {"setHeartBeatTimeoutSec",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         e.setHeartBeatTimeoutSecWith(p);
       }},
      {"setKeepAVCaptureOption",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto keep = ExpNeedNumber(&e, p, "keepWhenEnterRoomFailed",
             "callExperimentalAPI[lack parameter or illegal type]: setKeepAVCaptureOption.");
         if (!keep) return;
         // Tests the whole number, so 256 means keep, where ExpSwitch would read it as off.
         e.enter_room_option_keep_av_capture_ = *keep != 0;
       }},
      {"exitRoomWhenTerminate",
       [](QumoEngine& e, const std::string& a, const JsonText* p, const std::string&) {
         const auto enable = ExpNeedNumber(&e, p, "enable",
             "exitRoomWhenTerminate[lack parameter or illegal type]: enable.");
         if (!enable) return;
         QUMO_ENGINE_LOG(kZoLogInfo, "exitRoomWhenTerminate[succeeded: %s(%d) self:%p", a.c_str(), *enable,
                         static_cast<void*>(&e));
         e.request_quit_room_when_terminated_ = ExpSwitch(*enable);
       }},
      {"SetAudioCacheParams",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         // The maximum is read first, so when both are missing only max_cache_time is named in the
         // log. Nothing is set unless both are there.
         const auto maxMs = ExpNeedNumber(&e, p, "max_cache_time",
             "callExperimentalAPI[lack parameter or illegal type]: max_cache_time.");
         if (!maxMs) return;
         const auto minMs = ExpNeedNumber(&e, p, "min_cache_time",
             "callExperimentalAPI[lack parameter or illegal type]: min_cache_time.");
         if (!minMs) return;
         // The order turns round here: the audio engine takes the minimum first.
         if (auto audio = e.audioEngine()) audio->SetAudioCacheParams(*minMs, *maxMs);
       }},
      {"setRoomType",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto type = ExpNeedNumber(&e, p, "type", "setRoomType[lack parameter or illegal type]: type.");
         if (!type) return;
         // Stored unsigned, so -1 becomes 4294967295.
         e.room_type_ = static_cast<uint32_t>(*type);
       }},
      {"setAVSyncPlaySources",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) { e.setAVSyncPlaySourcesWith(p); }},
  };
  for (const Command& command : kChain) {
    // The match is exact and respects case, so SetAudioCacheParams needs its capital S.
    if (api == command.name) {
      command.run(*this, api, params, json);
      return;
    }
  }
  QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[illegal api]: %s self:%p", api.c_str(), static_cast<void*>(this));
}

// ---- commands on the engine's own connection ----
// The engine and a sub cloud both run these; `end` closes their refusal
// lines ("." for the engine, nothing for a sub cloud).

void QumoEngine::setSEIPayloadTypeWith(const std::string& api, const platform::JsonText* params, const char* end) {
  void* self = static_cast<void*>(this);
  const std::string refusal = std::string("setSEIPayloadType[lack parameter or illegal type]: payloadType") + end;
  const auto type = ExpNeedNumber(this, params, "payloadType", refusal.c_str());
  if (!type) return;
  // Comes before the network check, so a wrong type is reported as invalid even when there is no
  // connection.
  if (*type != kExpSeiTypeUserData && *type != kExpSeiTypeDefault) {
    QUMO_ENGINE_LOG(kZoLogError, "setSEIPayloadType[invalid param]: payloadType[%d] self:%p", *type, self);
    return;
  }
  // A missing network is logged as a failure here, while sendJsonCMDWith and
  // updatePrivateMapKeyWith pass over it in silence.
  if (!network_) {
    QUMO_ENGINE_LOG(kZoLogError, "setSEIPayloadType[failed]: %s(%d) self:%p", api.c_str(), *type, self);
    return;
  }
  network_->SetSEIPayloadType(static_cast<uint32_t>(*type));
  QUMO_ENGINE_LOG(kZoLogInfo, "setSEIPayloadType[succeeded]: %s(%d) self:%p", api.c_str(), *type, self);
}

// Checks userID before mute, so a command lacking both is refused for userID alone.
void QumoEngine::muteRemoteAudioInSpeakerWith(const platform::JsonText* params, const char* end) {
  void* self = static_cast<void*>(this);
  const std::string* userId = ExpStringMember(params, "userID");
  if (userId == nullptr) {
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[lack parameter or illegal type]: userID%s self:%p", end, self);
    return;
  }
  const std::string refusal = std::string("muteRemoteAudioInSpeaker[lack parameter or illegal type]: mute") + end;
  const auto mute = ExpNeedNumber(this, params, "mute", refusal.c_str());
  if (!mute) return;
  const bool muted = *mute != 0;
  if (auto user = room_info_.userForId(*userId)) {
    // The flag goes into the member's record even when there is no render yet; a render that
    // exists is told at once.
    user->audioMutedInSpeaker = muted;
    if (auto render = user->render()) render->setMuteInSpeaker(muted);
    return;
  }
  // Kept for a member not in yet: its entry applies it.
  auto user = std::make_shared<QumoUserInfo>(*userId);
  // A mute of 0 for an unknown member adds a record as well.
  user->audioMutedInSpeaker = muted;
  room_info_.addUser(user, *userId);
}

void QumoEngine::sendJsonCMDWith(const platform::JsonText* params, const std::string& json, const char* end) {
  void* self = static_cast<void*>(this);
  const JsonText* command = params != nullptr ? params->Find("jsonParam") : nullptr;
  if (command == nullptr || !command->IsObject()) {
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[lack parameter or illegal type]: sendJsonCMD%s self:%p", end,
                    self);
    return;
  }
  std::string text;
  // Writes the parsed object out again, so the text sent may differ in layout from what the caller
  // wrote.
  if (!command->Write(&text, true)) {
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[sendJsonCMD]: error%s self:%p", end, self);
    return;
  }
  // The network gets two texts. For {"api":"sendJsonCMD","params":{"jsonParam":{"a":1}}} the first
  // is the inner object and the second is the whole command.
  if (network_) network_->SendCustomJsonCMD(text, json);
}

void QumoEngine::updatePrivateMapKeyWith(const platform::JsonText* params, const char* end) {
  const std::string* key = ExpStringMember(params, "privateMapKey");
  if (key == nullptr) {
    // Says only that the key is missing and shows nothing of params, since privateMapKey is one of
    // the secret names.
    QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[lack parameter or illegal type]: key%s self:%p", end,
                    static_cast<void*>(this));
    return;
  }
  if (network_) network_->UpdatePrivateMapKey(*key);
}

// ---- a sub cloud's commands ----

// A sub cloud has no capture or audio engine of its own: the commands for
// those are accepted and do nothing, and the camera's own commands are
// unknown to it.
void QumoEngine::runSubCloudExperimentalCommand(const std::string& api, const platform::JsonText* params,
                                                const std::string& json) {
  using Run = void (*)(QumoEngine&, const std::string&, const JsonText*, const std::string&);
  struct Command {
    const char* name;
    Run run;
  };
  // Being in the table is what makes a name known. Without such an entry the command would end in
  // the "illegal api" error instead of being accepted.
  static const Run kIgnored = [](QumoEngine&, const std::string&, const JsonText*, const std::string&) {};
  // Separate from the engine's table. A name that stands only there, such as enableBlackStream or
  // setFramework, is illegal for a sub cloud.
  static const Command kChain[] = {
      {"setSEIPayloadType",
       [](QumoEngine& e, const std::string& a, const JsonText* p, const std::string&) {
         e.setSEIPayloadTypeWith(a, p, "");
       }},
      {"setCustomRenderMode", kIgnored},
      {"setVideoEncodeParamEx", kIgnored},
      {"setLocalAudioMuteMode", kIgnored},
      {"setAudioSampleRate", kIgnored},
      {"muteRemoteAudioInSpeaker",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         e.muteRemoteAudioInSpeakerWith(p, "");
       }},
      {"enableAudioAEC", kIgnored},
      {"enableAudioANS", kIgnored},
      {"enableAudioAGC", kIgnored},
      {"sendJsonCMD",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string& j) { e.sendJsonCMDWith(p, j, ""); }},
      {"updatePrivateMapKey",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         e.updatePrivateMapKeyWith(p, "");
       }},
      {"keepCameraPreviewOrientation", kIgnored},
      {"setNetEnv", kIgnored},
      {"setKeepAVCaptureOption", kIgnored},
      {"setRoomType",
       [](QumoEngine& e, const std::string&, const JsonText* p, const std::string&) {
         const auto type = ExpNeedNumber(&e, p, "type", "setRoomType[lack parameter or illegal type]: type.");
         if (!type) return;
         // Sets the room type of the sub cloud itself, since e is the engine that the command was
         // called on.
         e.room_type_ = static_cast<uint32_t>(*type);
       }},
  };
  for (const Command& command : kChain) {
    if (api == command.name) {
      command.run(*this, api, params, json);
      return;
    }
  }
  QUMO_ENGINE_LOG(kZoLogError, "callExperimentalAPI[illegal api]: %s self:%p", api.c_str(), static_cast<void*>(this));
}

// ---- explicit encode sizes ----

ZoSize QumoEngine::encodeParamExSize(uint32_t width, uint32_t height) {
  // Single precision and truncation, so that a size lands on the same
  // pixels as the applications that were tuned against it expect.
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  float outW = w;
  float outH = h;
  // The lower limit is tested first and wins: 60x3000 has the ratio 0.02 and grows to 90x4500,
  // which is not brought back under 1920. The caller has to check the result.
  if (w < kExpMinSide || h < kExpMinSide) {
    // A height of 0 would make this infinite; setVideoEncodeParamExWith turns away a side of 0
    // before it calls here.
    const float ratio = w / h;
    if (ratio < 1.0f) {
      // Upright sizes get their width raised to 90: 45x80 has the ratio 0.5625, and 90 / 0.5625
      // gives 90x160.
      outH = std::trunc(kExpMinSide / ratio);
      outW = kExpMinSide;
    } else {
      // Wide and square sizes get their height raised instead, so 80x40 with the ratio 2 becomes
      // 180x90.
      outW = std::trunc(ratio * kExpMinSide);
      outH = kExpMinSide;
    }
  } else if (w > kExpMaxSide || h > kExpMaxSide) {
    // The longer side becomes 1920: 3840x1920 with the ratio 2 gives 1920x960, and 1920x3840 with
    // the ratio 0.5 gives 960x1920.
    const float ratio = w / h;
    if (ratio < 1.0f) {
      outW = std::trunc(ratio * kExpMaxSide);
      outH = kExpMaxSide;
    } else {
      outH = std::trunc(kExpMaxSide / ratio);
      outW = kExpMaxSide;
    }
  }
  return ZoSize{static_cast<double>(outW), static_cast<double>(outH)};
}

// Takes the bare params object, without the api wrapper around it. Text that does not parse or is
// no object is passed on as null and so gets refused for a missing videoWidth.
void QumoEngine::setVideoEncodeParamEx(const std::string& params) {
  JsonText root;
  const bool parsed = JsonText::Parse(params, &root) && root.IsObject();
  setVideoEncodeParamExWith(parsed ? &root : nullptr, false);
}

// Reads the four required numbers in the order of kKeys and stops at the first bad one. No setting
// is applied until the size has been checked as well. onEngineQueue tells whether the caller is
// already on that queue.
void QumoEngine::setVideoEncodeParamExWith(const platform::JsonText* params, bool onEngineQueue) {
  void* self = static_cast<void*>(this);
  uint32_t values[4] = {};
  static constexpr const char* kKeys[4] = {"videoWidth", "videoHeight", "videoFps", "videoBitrate"};
  for (size_t i = 0; i < 4; ++i) {
    const auto value = ExpMember(params, kKeys[i]);
    // A side of 0 has no aspect to keep.
    if (!value || (i < 2 && *value == 0)) {
      QUMO_ENGINE_LOG(kZoLogError, "setVideoEncodeParamEx[lack parameter or illegal type]: %s. self:%p", kKeys[i],
                      self);
      return;
    }
    values[i] = static_cast<uint32_t>(*value);
  }
  int32_t streamType = QumoVideoStreamTypeBig;
  if (const auto type = ExpMember(params, "streamType")) {
    streamType = *type;
  } else {
    QUMO_ENGINE_LOG(kZoLogWarning,
                    "setVideoEncodeParamEx[lack parameter streamType type. default big stream\xEF\xBC\x81\xEF\xBC\x81"
                    "\xEF\xBC\x81] self:%p",
                    self);
  }
  auto param = std::make_shared<QumoVideoEncParam>();
  param->videoBitrate = static_cast<int32_t>(values[3]);
  param->videoFps = static_cast<int32_t>(values[2]);
  param->minVideoBitrate = ExpMember(params, "minVideoBitrate").value_or(0);
  // The default depends on the stream: 2 for the sub stream, 1 for others. A number given by the
  // caller wins in both cases.
  param->rcMethod = ExpMember(params, "rcMethod").value_or(streamType == QumoVideoStreamTypeSub ? 2 : 1);
  // An extreme aspect scales one side to nothing or far beyond any encoder.
  const ZoSize asked = encodeParamExSize(values[0], values[1]);
  // For example, 10x2000 is raised to 90x18000, beyond 8192, and 90x200000 is reduced to a width
  // of 0.864, cut to 0. Both are refused.
  if (asked.width < 1 || asked.height < 1 || asked.width > kExpMaxEncodeSide || asked.height > kExpMaxEncodeSide) {
    QUMO_ENGINE_LOG(kZoLogError, "setVideoEncodeParamEx[invalid param]: %ux%u gives %.0fx%.0f. self:%p", values[0],
                    values[1], asked.width, asked.height, self);
    return;
  }
  const ZoSize size = QumoUtil::videoSizeBySize(asked);

  // Captures by value, because when queued it runs after this call has returned.
  const auto apply = [param, size, streamType](QumoEngine& engine) {
    // A stream type that is none of the three known ones matches neither line, so the command ends
    // without effect.
    if (streamType == QumoVideoStreamTypeSmall) engine.doSetSmallVideoEncParam(*param, true, size);
    if (streamType == QumoVideoStreamTypeSub) engine.dosetSubStreamEncoderParam(param, size);
  };
  if (streamType == QumoVideoStreamTypeBig) {
    // The big stream's setter is called on the current thread in both cases; only the small and
    // sub settings are moved to the engine queue.
    doSetVideoEncoderParam(param, size);
  } else if (onEngineQueue) {
    apply(*this);
  } else {
    asyncRun(apply);
  }
}

// ---- network settings in dictionary form ----

uint64_t QumoEngine::setEncodedDataProcessingListener(std::shared_ptr<QumoEncodedDataProcessingListener> listener) {
  auto& listeners = QumoEncodedDataListeners::Shared();
  // The handle is the number that the JSON form of this command later accepts as "listener".
  const uint64_t handle = listeners.Issue(listener);
  apiLog(StringFormat("setEncodedDataProcessingListener %p", static_cast<void*>(listener.get())));
  // The lookup happens now, while the capture is made, and not when the task runs. The task
  // therefore installs the adapter that belonged to the handle at the time of the call.
  asyncRun([adapter = listeners.Find(handle)](QumoEngine& engine) {
    if (engine.network_) engine.network_->SetEncodedDataProcessingListener(adapter);
  });
  return handle;
}

void QumoEngine::setEncodedDataProcessingListenerWith(const platform::JsonText* params) {
  const JsonText* value = params != nullptr ? params->Find("listener") : nullptr;
  // Handle 0 is valid and names no listener: the adapter stays null, and null is what the network
  // is given.
  uint64_t handle = 0;
  // Only a handle the typed call issued names a listener; the number is
  // never taken for an object's address.
  std::shared_ptr<ZoIEncodedDataProcessingListener> adapter;
  // The order matters: GetUInt64 fills handle before the last part reads it, and the lookup runs
  // only for a handle other than 0. A handle that Find does not know is refused.
  const bool named = value != nullptr && value->IsNumber() && value->GetUInt64(&handle) &&
                     (handle == 0 || (adapter = QumoEncodedDataListeners::Shared().Find(handle)) != nullptr);
  if (!named) {
    QUMO_ENGINE_LOG(kZoLogError, "setEncodedDataProcessingListener[lack parameter or illegal type]: listener. self:%p",
                    static_cast<void*>(this));
    return;
  }
  // Prints the handle in pointer form to keep the shape of the typed call's line; the number is
  // only shown.
  apiLog(StringFormat("setEncodedDataProcessingListener %p", reinterpret_cast<void*>(static_cast<uintptr_t>(handle))));
  asyncRun([adapter = std::move(adapter)](QumoEngine& engine) {
    if (engine.network_) engine.network_->SetEncodedDataProcessingListener(adapter);
  });
}

void QumoEngine::setHeartBeatTimeoutSecWith(const platform::JsonText* params) {
  const auto seconds = ExpMember(params, "timeoutSec");
  if (!seconds) {
    QUMO_ENGINE_LOG(kZoLogError, "setHeartBeatTimeoutSec[lack parameter or illegal type]: timeoutSecObj. self:%p",
                    static_cast<void*>(this));
    return;
  }
  // Without a network the value is dropped, not kept for a later connection.
  if (network_) network_->SetHeartBeatTimeoutSec(static_cast<uint32_t>(*seconds));
}

void QumoEngine::setAVSyncPlaySourcesWith(const platform::JsonText* params) {
  const std::string* audioUser = ExpStringMember(params, "audioSourceUserID");
  const std::string* videoUser = ExpStringMember(params, "videoSourceUserID");
  // Both ids are required, and one line covers either of them missing. Nothing is set when only
  // one is given.
  if (audioUser == nullptr || videoUser == nullptr) {
    QUMO_ENGINE_LOG(kZoLogError, "setAVSyncPlaySources[lack parameter or illegal type] self:%p",
                    static_cast<void*>(this));
    return;
  }
  if (network_) network_->SetAVSyncPlaySources(*audioUser, *videoUser);
}

}  // namespace zomirel::api
