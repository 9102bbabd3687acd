/*
 * Builds the URL and JSON bodies that start or cancel a cloud mix, writes a short summary of a
 * mix, and reads the service's replies. Stream ids come first: an explicit id is used where one is
 * given, otherwise one is derived from the business id, room and user, and the same id then serves
 * as output and session id of a start. The builders take the configuration as it is, so it has to
 * be checked, sorted and normalised beforehand. Apart from the process-wide event counter, the
 * functions keep no state, and the caller has to carry the session id from a start to its cancel.
 */
#include "qumo/src/Com/LiveTranscodingRequest.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "basic/util/zog_platform_util.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/zog_time_util.h"
#include "platform/ServiceConfig.h"

namespace zomirel {

namespace {

// The one environment value that selects the test base in MakeRequestUrl; other values go to
// production.
constexpr uint32_t kTestEnv = 1;
constexpr uint32_t kMinCanvasSide = 16;
constexpr uint32_t kCanvasLayer = 1;

// Numbers are written as signed 32-bit values, so an unsigned 4294967295 goes out as -1.
JsonValue Int(int64_t v) { return JsonValue(static_cast<int32_t>(v)); }
JsonValue Object() { return JsonValue(JsonValue::Members{}); }

// The bit rate the service assumes for a canvas when none is given.
double DefaultBitrate(const QumoTranscodingConfigInternal& c) {
  // Both sides become double before they are multiplied, so a large canvas cannot overflow 32
  // bits. For 640x360 the area is 230400, its root 480 and the result 816. The root is rounded
  // down but the product is not, so a fraction can remain.
  const double area = static_cast<double>(c.videoWidth) * static_cast<double>(c.videoHeight);
  return std::floor(std::sqrt(area)) * 1.7;
}

// A business id of 55 and the suffix ".push.test" give "55.push.test"; the suffix has to bring its
// own dot.
std::string PushDomain(const MixRoomValues& room, const MixEndpoints& endpoints) {
  return std::to_string(room.bizId) + endpoints.pushDomainSuffix;
}

// Adds the fields that a start and a cancel share. The session id is left to the caller, because a
// start uses its new output id and a cancel the id of the earlier start.
void FillCommon(JsonValue* body, const MixRoomValues& room, const MixEndpoints& endpoints,
                uint32_t timestamp, uint32_t event_id) {
  (*body)["interface"] = JsonValue(LiveTranscodingRequest::kInterfaceName);
  (*body)["timestamp"] = Int(timestamp);
  (*body)["event_id"] = Int(event_id);
  (*body)["appid"] = Int(room.appId);
  (*body)["path"] = JsonValue("live");
  (*body)["domain"] = JsonValue(PushDomain(room, endpoints));
}

// An id named in the configuration goes before whatever the room or the users would give.
std::string ChosenOutputStreamId(const MixRoomValues& room,
                                 const QumoTranscodingConfigInternal& config) {
  return config.streamId.empty() ? LiveTranscodingRequest::GetOutputStreamId(room, config)
                                 : config.streamId;
}

}  // namespace

MixEndpoints MixEndpoints::FromServiceConfig(const platform::ServiceConfig& config) {
  MixEndpoints e;
  e.productionBase = config.GetString("mix.production_url");
  e.testBase = config.GetString("mix.test_url");
  e.pushDomainSuffix = config.GetString("mix.push_domain_suffix");
  return e;
}

// The tick count is cut to 32 bits before the division, so the result lies between 0 and 4294967.
// NextEventId is seeded from a different clock function, so the two values cannot be compared.
uint32_t LiveTranscodingRequest::GetTimestampSec() {
  return static_cast<uint32_t>(zof_gettickcount()) / 1000;
}

// The counter is shared by the whole process and seeded at the first call. call_once holds other
// threads back until the seed is stored; otherwise the store could wipe out an id already handed
// out. fetch_add returns the old value, so the first id is the seed plus one.
uint32_t LiveTranscodingRequest::NextEventId() {
  static std::once_flag seeded;
  static std::atomic<uint32_t> counter{0};
  std::call_once(seeded, [] { counter.store(EventIdSeed(zof_getutctick())); });
  return counter.fetch_add(1) + 1;
}

// For business id 55, room9 and alice's main stream the result is "55_" followed by the MD5 of
// "room9_alice_main". The business id is printed as a signed number, so 3000000000 would appear as
// -1294967296. A change to the format changes the ids of all derived streams.
std::string LiveTranscodingRequest::MakeStreamId(uint32_t biz_id, const std::string& room_id,
                                                 const std::string& user_id, bool main) {
  const std::string source = room_id + "_" + user_id + "_" + (main ? "main" : "aux");
  return std::to_string(static_cast<int32_t>(biz_id)) + "_" + zog_md5_hex(source);
}

// The order of the checks matters. The room's own stream id stands for the local user's main
// stream and goes before an id in the user entry, but it is not applied to the local user's sub
// stream. An id is derived last, from the user's own room if one is named and the current room
// otherwise.
std::string LiveTranscodingRequest::GetMixUserStreamId(const MixRoomValues& room,
                                                       const QumoMixUserInternal& user) {
  const bool main = static_cast<int32_t>(user.streamType) != kSubStreamType;
  if (user.userId == room.userId && main && !room.streamId.empty()) return room.streamId;
  if (!user.streamId.empty()) return user.streamId;
  const std::string& room_id = user.roomID.empty() ? room.roomId : user.roomID;
  return MakeStreamId(room.bizId, room_id, user.userId, main);
}

std::string LiveTranscodingRequest::GetOutputStreamId(const MixRoomValues& room,
                                                      const QumoTranscodingConfigInternal& config) {
  if (!room.streamId.empty()) return room.streamId;
  for (const QumoMixUserInternal& user : config.mixUsers) {
    if (user.userId != room.userId) continue;
    // The configuration is const, so a copy is changed. Setting its stream type to 0 makes a local
    // user who is listed with a sub stream still yield the id of the main one.
    QumoMixUserInternal main = user;
    main.streamType = 0;
    return GetMixUserStreamId(room, main);
  }
  return MakeStreamId(room.bizId, room.roomId, room.userId, true);
}

// An explicit input type of 1, 2 or 3 wins over the other fields. Otherwise audio-only is tested
// before the stream type, so an audio-only sub stream gives 4 and not 5. The builders decide on
// size and position by pureAudio, not by this result.
int32_t LiveTranscodingRequest::InputTypeOf(const QumoMixUserInternal& user) {
  switch (user.inputType) {
    case 1: return 0;
    case 2: return 5;
    case 3: return 4;
    default: break;
  }
  if (user.pureAudio) return 4;
  if (static_cast<int32_t>(user.streamType) == kSubStreamType) return 5;
  return 0;
}

// The highest byte is dropped: 0xFF00FF7F becomes "0x00FF7F". The text has ten characters and fits
// the buffer with its terminator.
std::string LiveTranscodingRequest::ColorText(uint32_t rgb) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%02X%02X%02X", (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF,
                rgb & 0xFF);
  return text;
}

// Raises a side that is too small, so 8x360 becomes 16x360. A configuration without video is left
// alone, because a raised size could make it look like one with a canvas. The builders do not
// repeat this step.
void LiveTranscodingRequest::NormaliseCanvas(QumoTranscodingConfigInternal* config) {
  if (!HasVideo(*config)) return;
  if (config->videoWidth < kMinCanvasSide) config->videoWidth = kMinCanvasSide;
  if (config->videoHeight < kMinCanvasSide) config->videoHeight = kMinCanvasSide;
}

std::string LiveTranscodingRequest::PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes have to be unsigned: with a signed char, a byte above 127 would shift to a negative
  // index into kHex. The UTF-8 bytes C3 A9 come out as "%C3%A9", and a plus sign as "%2B".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The interface name is appended directly, so the base has to end with a slash. The random number
// is cut to its last four digits, 123456 to 3456. The result contains the user signature and the
// map key, so the URL must not be logged as a whole.
std::string LiveTranscodingRequest::MakeRequestUrl(const MixEndpoints& endpoints, uint32_t env,
                                                   const MixRoomValues& room, uint32_t random) {
  const std::string& base = env == kTestEnv ? endpoints.testBase : endpoints.productionBase;
  return base + kInterfaceName + "?sdkappid=" + std::to_string(static_cast<int32_t>(room.sdkAppId)) +
         "&random=" + std::to_string(random % 10000) + "&usersig=" + PercentEncode(room.userSig) +
         "&parivMapKey=" + PercentEncode(room.privateMapKey);
}

// Returns text, which the start body embeds as a string; a reader has to parse it a second time.
// Regions follow the order of the users, and audio-only users get no position or size.
std::string LiveTranscodingRequest::BuildMixSEIJson(const QumoTranscodingConfigInternal& config,
                                                    uint32_t timestamp) {
  JsonValue sei = Object();
  sei["ver"] = JsonValue("1.0.0");
  sei["ts"] = Int(timestamp);
  if (HasVideo(config)) {
    JsonValue canvas = Object();
    canvas["w"] = Int(config.videoWidth);
    canvas["h"] = Int(config.videoHeight);
    sei["canvas"] = canvas;
  }
  JsonValue regions{JsonValue::Elements{}};
  for (const QumoMixUserInternal& user : config.mixUsers) {
    JsonValue region = Object();
    region["uid"] = JsonValue(user.userId);
    region["zorder"] = Int(user.zOrder);
    region["volume"] = Int(0);
    if (!user.pureAudio) {
      region["x"] = Int(user.x);
      region["y"] = Int(user.y);
      region["w"] = Int(user.width);
      region["h"] = Int(user.height);
    }
    regions.Append(std::move(region));
  }
  sei["regions"] = regions;
  return sei.ToString();
}

// Layers follow the order of the users in the list, not their zOrder values, so the list must be
// sorted before this call. With video the canvas takes layer 1 and the users start at 2: bob at
// z-order 1 gets layer 2, alice at 3 gets layer 3. Without video there is no canvas and the users
// start at 1.
std::string LiveTranscodingRequest::BuildStartMixJson(const MixRoomValues& room,
                                                      const MixEndpoints& endpoints,
                                                      const QumoTranscodingConfigInternal& config,
                                                      uint32_t timestamp, uint32_t event_id,
                                                      std::string* session_id) {
  const bool video = HasVideo(config);
  const std::string output_id = ChosenOutputStreamId(room, config);
  JsonValue output = Object();
  output["output_stream_type"] = Int(config.streamId.empty() ? 0 : 1);
  output["output_stream_id"] = JsonValue(output_id);
  // A configured bit rate is sent with or without video. If it is 0, the default is worked out
  // from the canvas, and an audio-only mix sends no such field at all.
  if (config.videoBitrate != 0) output["output_stream_bitrate"] = Int(config.videoBitrate);
  if (video) {
    output["output_stream_gop"] = Int(config.videoGOP);
    output["output_stream_frame_rate"] = Int(config.videoFramerate);
    if (config.videoBitrate == 0) output["output_stream_bitrate"] = JsonValue(DefaultBitrate(config));
  }
  output["output_audio_sample_rate"] = Int(config.audioSampleRate);
  output["output_audio_bitrate"] = Int(config.audioBitrate);
  output["output_audio_channels"] = Int(config.audioChannels);
  if (!config.mixExtraInfo.empty()) output["output_sei"] = JsonValue(config.mixExtraInfo);

  JsonValue inputs{JsonValue::Elements{}};
  int32_t layer = 1;
  if (video) {
    JsonValue layout = Object();
    layout["image_layer"] = Int(kCanvasLayer);
    layout["image_width"] = Int(config.videoWidth);
    layout["image_height"] = Int(config.videoHeight);
    layout["location_x"] = Int(0);
    layout["location_y"] = Int(0);
    // A background image changes the canvas type to 2 and adds its address; without one the canvas
    // is type 3. The colour is sent in both cases.
    if (!config.backgroundImageUrl.empty()) {
      layout["input_type"] = Int(2);
      layout["picture_url"] = JsonValue(config.backgroundImageUrl);
    } else {
      layout["input_type"] = Int(3);
    }
    layout["color"] = JsonValue(ColorText(config.backgroundColor));
    JsonValue canvas = Object();
    canvas["input_stream_id"] = JsonValue("canvas1");
    canvas["layout_params"] = layout;
    inputs.Append(std::move(canvas));
    layer = 2;
  }
  for (const QumoMixUserInternal& user : config.mixUsers) {
    JsonValue layout = Object();
    layout["input_type"] = Int(InputTypeOf(user));
    layout["image_layer"] = Int(layer++);
    if (!user.pureAudio) {
      layout["image_width"] = Int(user.width);
      layout["image_height"] = Int(user.height);
      layout["location_x"] = Int(user.x);
      layout["location_y"] = Int(user.y);
    }
    JsonValue input = Object();
    input["input_stream_id"] = JsonValue(GetMixUserStreamId(room, user));
    input["layout_params"] = layout;
    inputs.Append(std::move(input));
  }

  JsonValue body = Object();
  body["output_param"] = output;
  body["input_stream_list"] = inputs;
  FillCommon(&body, room, endpoints, timestamp, event_id);
  body["session_id"] = JsonValue(output_id);
  body["mix_sei"] = JsonValue(BuildMixSEIJson(config, timestamp));
  body["use_mix_crop_center"] = Int(1);
  // The caller may pass null when it does not need the id. Otherwise it gets the value sent as
  // session_id, which a later cancel must repeat.
  if (session_id) *session_id = output_id;
  return body.ToString();
}

// Names the output stream itself as the single input, on the canvas layer. room.lastSessionId must
// already hold the id of the start to be cancelled, as nothing here checks it.
std::string LiveTranscodingRequest::BuildCancelMixJson(const MixRoomValues& room,
                                                       const MixEndpoints& endpoints,
                                                       const QumoTranscodingConfigInternal& config,
                                                       uint32_t timestamp, uint32_t event_id) {
  const std::string id = GetOutputStreamId(room, config);
  JsonValue output = Object();
  output["output_stream_id"] = JsonValue(id);
  JsonValue layout = Object();
  layout["image_layer"] = Int(kCanvasLayer);
  JsonValue input = Object();
  input["input_stream_id"] = JsonValue(id);
  input["layout_params"] = layout;
  JsonValue inputs{JsonValue::Elements{}};
  inputs.Append(std::move(input));
  JsonValue body = Object();
  body["output_param"] = output;
  body["input_stream_list"] = inputs;
  FillCommon(&body, room, endpoints, timestamp, event_id);
  body["session_id"] = JsonValue(room.lastSessionId);
  return body.ToString();
}

// Describes a mix in short form, with layers numbered as in the start request but without
// positions, background or SEI text. The bit rate is the configured one, so a 0 stays 0 here even
// where the request carries a computed default.
std::string LiveTranscodingRequest::BuildMixSummary(const MixRoomValues& room,
                                                    const QumoTranscodingConfigInternal& config,
                                                    uint32_t task_id) {
  const bool video = HasVideo(config);
  JsonValue output = Object();
  output["output_stream_id"] = JsonValue(ChosenOutputStreamId(room, config));
  output["output_stream_bitrate"] = Int(config.videoBitrate);
  output["output_stream_gop"] = Int(config.videoGOP);
  output["output_stream_frame_rate"] = Int(config.videoFramerate);
  output["output_audio_sample_rate"] = Int(config.audioSampleRate);
  output["output_audio_bitrate"] = Int(config.audioBitrate);
  output["output_audio_channels"] = Int(config.audioChannels);
  JsonValue inputs{JsonValue::Elements{}};
  int32_t layer = 1;
  if (video) {
    JsonValue layout = Object();
    layout["image_layer"] = Int(kCanvasLayer);
    layout["input_type"] = Int(3);
    JsonValue canvas = Object();
    canvas["layout_params"] = layout;
    inputs.Append(std::move(canvas));
    layer = 2;
  }
  for (const QumoMixUserInternal& user : config.mixUsers) {
    JsonValue layout = Object();
    layout["input_type"] = Int(InputTypeOf(user));
    layout["image_layer"] = Int(layer++);
    JsonValue input = Object();
    input["input_stream_id"] = JsonValue(GetMixUserStreamId(room, user));
    input["layout_params"] = layout;
    inputs.Append(std::move(input));
  }
  JsonValue summary = Object();
  summary["session_id"] = JsonValue(GetOutputStreamId(room, config));
  summary["output_param"] = output;
  summary["input_stream_list"] = inputs;
  // The fixed text, an 11-character number and the flag need 54 characters, so the buffer is large
  // enough for any task id.
  char head[96];
  std::snprintf(head, sizeof(head), "task_id:%d, pureAudioOutputStream:%d, stream: ",
                static_cast<int32_t>(task_id), video ? 0 : 1);
  return head + summary.ToString();
}

// Accepts two reply forms, code with message and ErrorCode with ErrorInfo. Text that is not a JSON
// object, has neither code or holds one that is not a number comes back without `parsed` being
// set, which lets the caller tell it from a real code 0.
MixReply LiveTranscodingRequest::ParseReply(const std::string& text) {
  MixReply reply;
  const JsonValue root = JsonValue::Parse(text);
  if (root.type != JsonValue::kObject) return reply;
  const char* code_name = nullptr;
  const char* message_name = nullptr;
  // "code" decides alone once it is present: if its value is a string, the reply counts as
  // unreadable even when a numeric ErrorCode stands beside it.
  if (root.HasMember("code")) {
    code_name = "code";
    message_name = "message";
  } else if (root.HasMember("ErrorCode")) {
    code_name = "ErrorCode";
    message_name = "ErrorInfo";
  } else {
    return reply;
  }
  const JsonValue& code = root[code_name];
  if (code.type != JsonValue::kInt && code.type != JsonValue::kUInt64 &&
      code.type != JsonValue::kDouble && code.type != JsonValue::kFloat) {
    return reply;
  }
  reply.parsed = true;
  reply.code = code.AsInt();
  const JsonValue& message = root[message_name];
  // A missing message, or one that is not a string, does not spoil the reply; the code still
  // counts.
  if (message.type == JsonValue::kString) reply.message = message.AsString();
  return reply;
}

}  // namespace zomirel
