/*
 * Turns listener callbacks into lines of text and stores each line with the name of the thread
 * that made the call. A callback formats its arguments and hands them to Add, which appends to the
 * record under the mutex and then wakes the waiters in WaitFor. The readers return copies taken
 * under the same mutex, so a test can look at the record while other threads still add to it.
 * Token and server-configuration callbacks also keep the whole object, and they store it before
 * adding the line, so a test that has waited for the line will find the object.
 */
#include "tests/service/NetworkListenerRecorder.h"

#include <cstdio>

#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/QumoNetwork/ZoVideoConfig.h"
#include "qumo/src/SpeedTest/QumoSpeedTestResult.h"

#include "platform/ThreadName.h"

namespace zomirel::test {
namespace {

// Signed values go through S so that a negative code keeps its sign: -1 is written "-1", whereas U
// would write it as 18446744073709551615.
std::string S(int64_t value) { return std::to_string(value); }
std::string U(uint64_t value) { return std::to_string(value); }

}  // namespace

// Joins the arguments with commas and no escaping: {"0", ""} for onEnterRoom gives
// "onEnterRoom(0,)", and a comma inside a message looks the same as a separator. Takes mutex_
// itself, so a caller must not hold it.
void NetworkListenerRecorder::Add(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name + "(";
  for (size_t i = 0; i < args.size(); ++i) line += (i != 0 ? "," : "") + args[i];
  line += ")";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread name has to be read here, while still running on the thread that made the
    // callback.
    calls_.push_back(Call{line, platform::CurrentThreadName()});
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once. All waiters
  // are woken because each may be waiting for a different prefix.
  cv_.notify_all();
}

std::vector<NetworkListenerRecorder::Call> NetworkListenerRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> NetworkListenerRecorder::Lines() const {
  std::vector<std::string> lines;
  // Calls() locks only while it copies; the loop then runs over that copy without holding the
  // mutex.
  for (const Call& call : Calls()) lines.push_back(call.line);
  return lines;
}

std::vector<std::string> NetworkListenerRecorder::LinesStartingWith(
    const std::string& prefix) const {
  std::vector<std::string> found;
  for (const Call& call : Calls()) {
    // rfind with position 0 tests only the start of the line. End the prefix with the bracket to
    // pin down one callback: "onConnect" matches both onConnectionLost and onConnectOtherRoom,
    // while "onConnectOtherRoom(" matches just the one.
    if (call.line.rfind(prefix, 0) == 0) found.push_back(call.line);
  }
  return found;
}

// Counts from the start of the record, so calls made before the wait count too. To wait for a new
// call, take Count(prefix) first and pass that number plus one.
bool NetworkListenerRecorder::WaitFor(const std::string& prefix, size_t count,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping and again after each wake-up, with the mutex released
  // in between so that Add can get in. At the time limit the result is the condition's last value,
  // and a count of 0 returns true at once.
  return cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const Call& call : calls_) seen += call.line.rfind(prefix, 0) == 0 ? 1 : 0;
    return seen >= count;
  });
}

// Holds one entry for each onRequestToken call, including those with an error code or an empty
// token.
std::vector<ZoCopyOnWriteBuffer> NetworkListenerRecorder::Tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_;
}

std::vector<QumoVideoServerConfig> NetworkListenerRecorder::VideoConfigs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_configs_;
}

std::vector<QumoAudioServerConfig> NetworkListenerRecorder::AudioConfigs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_configs_;
}

void NetworkListenerRecorder::onRequestToken(int32_t code, const std::string& msg, uint64_t tiny_id,
                                             const ZoCopyOnWriteBuffer& token) {
  {
    // This lock must end before Add is called, since Add locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.push_back(token);
  }
  // The line says only whether a token came, for example "onRequestToken(0,,5,token)"; a test that
  // needs the bytes reads them from Tokens().
  Add("onRequestToken", {S(code), msg, U(tiny_id), token.empty() ? "empty" : "token"});
}

void NetworkListenerRecorder::onRequestAccIP(int32_t code, const std::string& msg,
                                             bool is_access_server) {
  Add("onRequestAccIP", {S(code), msg, is_access_server ? "1" : "0"});
}

void NetworkListenerRecorder::onEnterRoom(int32_t code, const std::string& msg) {
  Add("onEnterRoom", {S(code), msg});
}

void NetworkListenerRecorder::onSwitchRoom(int32_t code, const std::string& msg) {
  Add("onSwitchRoom", {S(code), msg});
}

void NetworkListenerRecorder::onAddUpStream(int32_t code, const std::string& msg,
                                            uint32_t stream_type) {
  Add("onAddUpStream", {S(code), msg, U(stream_type)});
}

void NetworkListenerRecorder::onRequestDownStream(int32_t code, const std::string& msg,
                                                  uint64_t tiny_id, uint32_t stream_type) {
  Add("onRequestDownStream", {S(code), msg, U(tiny_id), U(stream_type)});
}

void NetworkListenerRecorder::onRemoveUpStream(int32_t code, const std::string& msg,
                                               uint32_t stream_type) {
  Add("onRemoveUpStream", {S(code), msg, U(stream_type)});
}

void NetworkListenerRecorder::onCancelDownStream(int32_t code, const std::string& msg,
                                                 uint64_t tiny_id, uint32_t stream_type) {
  Add("onCancelDownStream", {S(code), msg, U(tiny_id), U(stream_type)});
}

void NetworkListenerRecorder::onRecvFirstAudio(uint64_t tiny_id) {
  Add("onRecvFirstAudio", {U(tiny_id)});
}

void NetworkListenerRecorder::onRecvFirstVideo(uint64_t tiny_id, uint32_t stream_type) {
  Add("onRecvFirstVideo", {U(tiny_id), U(stream_type)});
}

void NetworkListenerRecorder::onRecvSEIMsg(uint64_t tiny_id, uint32_t stream_type,
                                           const ZoCopyOnWriteBuffer& message) {
  // The size is passed explicitly, so zero bytes inside the message stay in the text. An empty
  // message becomes an empty last argument without reading the data pointer.
  const std::string text =
      message.empty() ? std::string()
                      : std::string(reinterpret_cast<const char*>(message.cdata()), message.size());
  Add("onRecvSEIMsg", {U(tiny_id), U(stream_type), text});
}

void NetworkListenerRecorder::onSendFirstLocalVideoFrame(uint32_t stream_type) {
  Add("onSendFirstLocalVideoFrame", {U(stream_type)});
}

void NetworkListenerRecorder::onSendFirstLocalAudioFrame() {
  // An empty argument list still gets its brackets: "onSendFirstLocalAudioFrame()".
  Add("onSendFirstLocalAudioFrame", {});
}

// The ids come before the code here, unlike in the stream replies above: tiny id 5, stream type 2,
// code 0 and message "ok" give "onNotify(5,2,0,ok)".
void NetworkListenerRecorder::onNotify(uint64_t tiny_id, uint32_t stream_type, int32_t code,
                                       const std::string& msg) {
  Add("onNotify", {U(tiny_id), U(stream_type), S(code), msg});
}

void NetworkListenerRecorder::onVideoBlockThresholdChanged(uint32_t video_block) {
  Add("onVideoBlockThresholdChanged", {U(video_block)});
}

void NetworkListenerRecorder::onConnectionLost() { Add("onConnectionLost", {}); }
void NetworkListenerRecorder::onTryToReconnect() { Add("onTryToReconnect", {}); }
void NetworkListenerRecorder::onConnectionRecovery() { Add("onConnectionRecovery", {}); }

void NetworkListenerRecorder::onChangeRole(int32_t code, const std::string& msg) {
  Add("onChangeRole", {S(code), msg});
}

void NetworkListenerRecorder::onExitRoom(int32_t code, const std::string& msg) {
  Add("onExitRoom", {S(code), msg});
}

void NetworkListenerRecorder::onKickOut(int32_t code, const std::string& msg) {
  Add("onKickOut", {S(code), msg});
}

void NetworkListenerRecorder::onConnectOtherRoom(const std::string& user_id, int32_t code,
                                                 const std::string& msg) {
  Add("onConnectOtherRoom", {user_id, S(code), msg});
}

void NetworkListenerRecorder::onDisconnectOtherRoom(int32_t code, const std::string& msg) {
  Add("onDisconnectOtherRoom", {S(code), msg});
}

void NetworkListenerRecorder::onCallExperimentalAPI(int32_t code, const std::string& msg) {
  Add("onCallExperimentalAPI", {S(code), msg});
}

void NetworkListenerRecorder::onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                                       const std::string& msg) {
  Add("onSendCustomCmdMsgResult", {U(cmd_id), U(seq), S(code), msg});
}

void NetworkListenerRecorder::onRecvCustomCmdMsg(const ZoSMsgItem& item) {
  Add("onRecvCustomCmdMsg", {U(item.cmd_id), U(item.seq), item.data, item.user_id, item.room_id,
                             U(item.reliable ? 1 : 0), U(item.ordered ? 1 : 0),
                             U(item.lost_count)});
}

namespace {
// Two members come out as "[alice|5|9|0|0;bob|6|0|9|0]" and an empty list as "[]", so each list
// stays visible as an argument of its own.
std::string Users(const std::vector<AVUserInfo>& users) {
  std::string text = "[";
  // Two values of at most eight hex digits, the bar and the terminator need 18 characters, so 32
  // leaves room.
  char state[32];
  for (size_t i = 0; i < users.size(); ++i) {
    const AVUserInfo& u = users[i];
    std::snprintf(state, sizeof(state), "%X|%X", u.videoState, u.prevVideoState);
    // Members are separated by a semicolon because Add already puts commas between the lists.
    text += (i != 0 ? ";" : "") + u.userId + "|" + std::to_string(u.tinyId) + "|" + state + "|" +
            std::to_string(u.exitReason);
  }
  return text + "]";
}
}  // namespace

void NetworkListenerRecorder::onAVUserListChange(const std::vector<AVUserInfo>& entered,
                                                 const std::vector<AVUserInfo>& exited,
                                                 const std::vector<AVUserInfo>& changed) {
  Add("onAVUserListChange", {Users(entered), Users(exited), Users(changed)});
}

void NetworkListenerRecorder::onWholeUserListChange(const std::vector<AVUserInfo>& entered,
                                                    const std::vector<AVUserInfo>& exited) {
  Add("onWholeUserListChange", {Users(entered), Users(exited)});
}

// The line carries no field names, so a test finds a value by its position: fps is first,
// stream_type seventh and video_gop last. Moving a field here changes the lines that tests
// compare.
void NetworkListenerRecorder::onVideoQosChange(const VideoQosPara& p) {
  Add("onVideoQosChange", {S(p.fps), S(p.bitrate), S(p.fec), S(p.arq_max_bitrate),
                           S(p.rps_nearest_mode), S(p.total_bitrate), S(p.stream_type),
                           S(p.width), S(p.height), S(p.video_gop)});
}

void NetworkListenerRecorder::onAudioQosChange(const AudioQosPara& p) {
  Add("onAudioQosChange", {S(p.frame_len), S(p.enc_bitrate), S(p.fec), S(p.mode),
                           S(p.arq_max_bitrate)});
}

void NetworkListenerRecorder::onIdrFpsChanged(uint32_t fps) { Add("onIdrFpsChanged", {S(fps)}); }

// Only these two fields are recorded, and no copy of the configuration is kept; a test that needs
// another field has to have it added here.
void NetworkListenerRecorder::onVideoConfigChanged(const ZoVideoConfig& config) {
  Add("onVideoConfigChanged", {S(config.stream_type), S(config.rps_enabled ? 1 : 0)});
}

// The line shows one field only; the others are read from VideoConfigs(), where the configuration
// is already stored by the time the line appears.
void NetworkListenerRecorder::onRecvVideoServerConfig(const QumoVideoServerConfig& config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    video_configs_.push_back(config);
  }
  Add("onRecvVideoServerConfig", {U(config.video_max_capture_fps)});
}

// Works like the video configuration: the copy goes in first under its own lock, then the line
// with aec_level alone.
void NetworkListenerRecorder::onRecvAudioServerConfig(const QumoAudioServerConfig& config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_configs_.push_back(config);
  }
  Add("onRecvAudioServerConfig", {U(config.aec_level)});
}

void NetworkListenerRecorder::onStreamPublished(int32_t code, const std::string& msg) {
  Add("onStreamPublished", {S(code), msg});
}

void NetworkListenerRecorder::onStreamUnpublished(int32_t code, const std::string& msg) {
  Add("onStreamUnpublished", {S(code), msg});
}

void NetworkListenerRecorder::onTranscodingUpdated(int32_t code, const std::string& msg) {
  Add("onTranscodingUpdated", {S(code), msg});
}

void NetworkListenerRecorder::onCancelTranscoding(int32_t code, const std::string& msg) {
  Add("onCancelTranscoding", {S(code), msg});
}

void NetworkListenerRecorder::onStartPublishing(int32_t code, const std::string& msg) {
  Add("onStartPublishing", {S(code), msg});
}

void NetworkListenerRecorder::onStopPublishing(int32_t code, const std::string& msg) {
  Add("onStopPublishing", {S(code), msg});
}

// The rtt stands between the address and the two counts, so the finished count is the third
// argument and the total the fourth.
void NetworkListenerRecorder::onNetworkTestCallback(const QumoSpeedTestResult& result,
                                                    uint32_t finished, uint32_t total) {
  Add("onNetworkTestCallback", {result.ip, U(result.rtt), U(finished), U(total)});
}

}  // namespace zomirel::test
