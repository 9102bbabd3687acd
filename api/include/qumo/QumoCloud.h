// The engine object of the public API: the one object through which an
// application enters rooms, publishes and subscribes, and receives every
// callback. This header folder is the whole face of the engine.
//
// `sharedInstance` hands out a proxy: after `destroySharedIntance` a proxy
// the application kept answers every call with an error line and a zero
// result, and the next `sharedInstance` makes a new engine and proxy.
// Methods may be called on any thread; state changes run on the engine's
// serial queue "QumoEngineQueue", and delegate callbacks on the delegate
// queue (the main queue by default; nothing is delivered with none).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qumo/QumoCloudDef.h"
#include "qumo/QumoCloudDelegate.h"
#include "qumo/QumoDispatch.h"
#include "qumo/QumoEncodedData.h"
#include "qumo/ZoDeviceManager.h"
#include "qumo/ZoAudioEffectManager.h"

namespace zomirel::platform {
struct Image;
class View;
// Pictures: watermark and filter images, snapshots.
struct Image;
class PixelBuffer;
}  // namespace zomirel::platform

namespace zomirel::api {

class ZoBeautyManager;
using QumoSnapshotBlock = std::function<void(std::shared_ptr<platform::PixelBuffer> image)>;
// Speed test: one call per tested server, with how many of the total are
// done.
using QumoSpeedTestCompletion =
    std::function<void(std::shared_ptr<QumoSpeedTestResult> result, uint32_t finishedCount, uint32_t totalCount)>;

// The engine as the application sees it. Besides the class methods, every
// method is answered by the engine behind the proxy that sharedInstance (or
// createSubCloud) hands out.
class QumoCloud {
 public:
  virtual ~QumoCloud() = default;

  // The shared engine's proxy, made on first use; two threads asking at once
  // get the same one.
  static std::shared_ptr<QumoCloud> sharedInstance();
  // Tears the shared engine down, drops the proxy and waits until the engine
  // has finished (not when called on the engine's own queue); nothing when
  // there is none. (The name is spelled so.)
  static void destroySharedIntance();

  // 0 "Release", 1 "Debug", 2 "UAT", 3 "CCC": the service environment of
  // later connections.
  static void setNetEnv(int32_t env);
  // "8.5.10021".
  static std::string getSDKVersion();

  // Log controls; callable before any engine exists, on any thread.
  // Level: 0 verbose, 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
  static void setLogLevel(int64_t level);
  static void setConsoleEnabled(bool enabled);
  static void setLogCompressEnabled(bool enabled);
  static void setLogDirPath(const std::string& path);
  // Held weakly and shared by every engine; an empty pointer removes it. A
  // line the delegate itself logs while it is being called is not handed to
  // it again.
  static void setLogDelegate(std::weak_ptr<QumoLogDelegate> delegate);

  // The presentation time stamp (ms) the engine gives custom frames and
  // samples that come without one.
  static uint64_t generateCustomPTS();

  // ---- Delegate, rooms and the debug view ----

  // The receiver of every callback, held weakly; an empty pointer removes it.
  virtual void setDelegate(std::weak_ptr<QumoCloudDelegate> delegate) = 0;
  // The current delegate, or null when there is none (or it has gone).
  virtual std::shared_ptr<QumoCloudDelegate> delegate() = 0;
  // The queue the delegate is called on (the main queue unless set).
  // With a null queue no callback is delivered.
  virtual void setDelegateQueue(std::shared_ptr<QumoDispatchQueue> queue) = 0;
  // The queue the delegate is called on.
  virtual std::shared_ptr<QumoDispatchQueue> delegateQueue() = 0;
  // Writes one line of the application's own to the engine's log, at the
  // given level (0 verbose .. 5 fatal) and under the module's name.
  virtual void onLog(const std::string& log, int32_t level, const std::string& module) = 0;
  // Enters the room named by `params` for the given QumoAppScene. The
  // parameters are checked on the caller's thread; the result comes through
  // onEnterRoom.
  virtual void enterRoom(std::shared_ptr<const QumoParams> params, int64_t scene) = 0;
  // Leaves the room; onExitRoom tells when it is done.
  virtual void exitRoom() = 0;
  // Asks to become anchor (QumoRoleAnchor) or audience (QumoRoleAudience);
  // the role changes when the service agrees (onSwitchRole).
  virtual void switchRole(int64_t role) = 0;
  // Sends the quit request at once, for a process about to end.
  virtual void onTerminate(const void* notification) = 0;
  // The dashboard over every video view: 0 hidden, 1 statistics, 2 also the
  // event log.
  virtual void showDebugView(int64_t showType) = 0;
  // Where the dashboard's panel sits in that member's view (fractions when all
  // four are below 1).
  virtual void setDebugViewMargin(const std::string& userId, const QumoEdgeInsets& margin) = 0;

  // ---- Local preview, camera, encoder and local audio ----
  // Views are the application's platform views; a null view is kept and
  // ignored.

  // Starts the camera and shows it in `view`; onCameraDidReady tells when the
  // camera runs.
  virtual void startLocalPreview(std::shared_ptr<platform::View> view) = 0;
  // Stops the local preview and, unless a camera test holds it, the camera.
  virtual void stopLocalPreview() = 0;
  // Moves the local preview into another view.
  virtual void updateLocalView(std::shared_ptr<platform::View> view) = 0;
  // Rotation, fill mode and mirror of the local preview at once.
  virtual void setLocalRenderParams(const QumoRenderParams& params) = 0;
  // The local preview's fill mode: 0 fills the view, 1 fits the picture in it.
  virtual void setLocalViewFillMode(int64_t mode) = 0;
  // The rotation of the local preview.
  virtual void setLocalViewRotation(int64_t rotation) = 0;
  // Mirrors the local preview: true mirrors (1), false does not (2).
  virtual void setLocalViewMirror(bool mirror) = 0;
  // Mirrors the encoded picture, as the other members see it.
  virtual void setVideoEncoderMirror(bool mirror) = 0;
  // The rotation of the encoded picture, as the other members see it.
  virtual void setVideoEncoderRotation(int64_t rotation) = 0;
  // Switches the camera to the one with `deviceId` (an id of
  // getCameraDevicesList). Always answers 0.
  virtual int32_t setCurrentCameraDevice(const std::string& deviceId) = 0;
  // Resolution, frame rate, bitrate and mode of the camera stream. A frame
  // rate of 31 or more becomes 30 and 0 becomes 15, also in the caller's
  // object.
  virtual void setVideoEncoderParam(std::shared_ptr<QumoVideoEncParam> param) = 0;
  // Resolution, frame rate, bitrate and mode of the sub (screen) stream.
  virtual void setSubStreamEncoderParam(std::shared_ptr<QumoVideoEncParam> param) = 0;
  // Also sends a small stream of the camera in `quality`. Answers 0, or -1
  // while the big stream is at 120x120; a frame rate above 30 becomes 30 in
  // the caller's object.
  virtual int32_t enableEncSmallVideoStream(bool enable, std::shared_ptr<QumoVideoEncParam> quality) = 0;
  // The local audio quality: 1 speech (16 kHz mono), 2 default (48 kHz
  // mono), 3 music (48 kHz stereo). No change while local audio runs.
  virtual void setAudioQuality(int64_t quality) = 0;
  // setAudioQuality with `quality`, then startLocalAudio.
  virtual void startLocalAudioWithQuality(int64_t quality) = 0;
  // Starts the microphone and publishes it; onMicDidReady tells when it runs.
  virtual void startLocalAudio() = 0;
  // Stops publishing and capturing the microphone.
  virtual void stopLocalAudio() = 0;
  // Sends silence in place of the microphone (true) or the microphone again.
  virtual void muteLocalAudio(bool mute) = 0;
  // The software volume of the captured voice, kept for later calls.
  virtual void setAudioCaptureVolume(int64_t volume) = 0;
  // The last volume given to setAudioCaptureVolume.
  virtual int64_t getAudioCaptureVolume() = 0;
  // The software volume of everything played out.
  virtual void setAudioPlayoutVolume(int64_t volume) = 0;
  // The last volume given to setAudioPlayoutVolume.
  virtual int64_t getAudioPlayoutVolume() = 0;
  // Plays the user's own voice back to them (in-ear monitoring).
  virtual void enableAudioEarMonitoring(bool enable) = 0;
  // The playout route of a phone (speaker or earpiece). No effect on this
  // platform.
  virtual void setAudioRoute(int64_t route) = 0;
  // The system volume type of a phone. No effect on this platform.
  virtual void setSystemVolumeType(int64_t type) = 0;

  // ---- Remote members: views, stream choice and audio ----
  // A view or mute given before the member enters is kept and applied on
  // entry.

  // Shows the big video of `userId` in `view` and receives it.
  virtual void startRemoteView(const std::string& userId, std::shared_ptr<platform::View> view) = 0;
  // Shows the sub (screen) video of `userId` in `view` and receives it.
  virtual void startRemoteSubStreamView(const std::string& userId, std::shared_ptr<platform::View> view) = 0;
  // Shows the stream of `userId` of the given QumoVideoStreamType in `view`:
  // big or small as startRemoteView plus setRemoteVideoStreamType, sub as
  // startRemoteSubStreamView; other types do nothing.
  virtual void startRemoteView(const std::string& userId, int64_t streamType, std::shared_ptr<platform::View> view) = 0;
  // Stops showing and receiving the camera video of `userId`.
  virtual void stopRemoteView(const std::string& userId) = 0;
  // Stops showing and receiving the sub (screen) video of `userId`.
  virtual void stopRemoteSubStreamView(const std::string& userId) = 0;
  // stopRemoteView (big or small) or stopRemoteSubStreamView (sub) by type.
  virtual void stopRemoteView(const std::string& userId, int64_t streamType) = 0;
  // Stops showing and receiving the video of every member.
  virtual void stopAllRemoteView() = 0;
  // Moves the stream of `userId` of the given type into another view.
  virtual void updateRemoteView(std::shared_ptr<platform::View> view, int64_t streamType,
                                const std::string& userId) = 0;
  // Rotation, fill mode and mirror of one remote stream at once.
  virtual void setRemoteRenderParams(const std::string& userId, int64_t streamType, const QumoRenderParams& params) = 0;
  // Fill mode of the camera video of `userId`: 0 fill, 1 fit.
  virtual void setRemoteViewFillMode(const std::string& userId, int64_t mode) = 0;
  // Fill mode of the sub (screen) video of `userId`: 0 fill, 1 fit.
  virtual void setRemoteSubStreamViewFillMode(const std::string& userId, int64_t mode) = 0;
  // The rotation of the camera video of `userId`.
  virtual void setRemoteViewRotation(const std::string& userId, int64_t rotation) = 0;
  // The rotation of the sub (screen) video of `userId`.
  virtual void setRemoteSubStreamViewRotation(const std::string& userId, int64_t rotation) = 0;
  // Receives the big or the small camera stream of `userId`.
  virtual void setRemoteVideoStreamType(const std::string& userId, int64_t streamType) = 0;
  // Whether members seen later are received as big or small by default.
  virtual void setPriorRemoteVideoStreamType(int64_t streamType) = 0;
  // Stops (true) or resumes playing and receiving the audio of `userId`.
  virtual void muteRemoteAudio(const std::string& userId, bool mute) = 0;
  // muteRemoteAudio for every member; members who enter later follow it.
  virtual void muteAllRemoteAudio(bool mute) = 0;
  // The playout volume of `userId`; negative volumes count as 0.
  virtual void setRemoteAudioVolume(const std::string& userId, int32_t volume) = 0;

  // ---- Audio frames and recording ----
  // Raw audio handed to the application on the audio threads, and the
  // recording of what is heard in the room to a file.

  // The receiver of raw audio frames (QumoAudioFrameDelegate), held weakly.
  virtual void setAudioFrameDelegate(std::weak_ptr<QumoAudioFrameDelegate> delegate) = 0;
  // The format of onCapturedRawAudioFrame. Answers 0, or -1 unless the rate
  // is 16000, 32000, 44100 or 48000 Hz, with 1 or 2 channels and 160..8192
  // samples per call.
  virtual int32_t setCapturedRawAudioFrameDelegateFormat(const QumoAudioFrameDelegateFormat& format) = 0;
  // The format of onLocalProcessedAudioFrame; 0 or -1 as above.
  virtual int32_t setLocalProcessedAudioFrameDelegateFormat(const QumoAudioFrameDelegateFormat& format) = 0;
  // The format of onMixedPlayAudioFrame; 0 or -1 as above.
  virtual int32_t setMixedPlayAudioFrameDelegateFormat(const QumoAudioFrameDelegateFormat& format) = 0;
  // Records what is heard in the room (48000 Hz mono 16-bit) into a ".wav",
  // ".pcm" or ".aac" file. Answers 0, -1 while already recording, -2 for an
  // empty path or a file that cannot be made, -3 for any other extension.
  virtual int32_t startAudioRecording(const QumoAudioRecordingParams& params) = 0;
  // Ends the recording and closes its file.
  virtual void stopAudioRecording() = 0;

  // ---- Beauty, filter, watermark, snapshots and application state ----
  // Snapshot blocks run on the delegate queue with the image, or null when
  // there is nothing to take; never once the engine is gone.

  // Beauty style and its levels, each on the 0..10 scale.
  virtual void setBeautyStyle(int64_t style, int64_t beautyLevel, int64_t whitenessLevel, int64_t ruddinessLevel) = 0;
  // A colour filter from a lookup-table image; null removes the filter.
  virtual void setFilter(std::shared_ptr<platform::Image> image) = 0;
  // How strongly the filter applies.
  virtual void setFilterConcentration(float concentration) = 0;
  // Burns `image` into the stream of the given type (2 the shared screen) at
  // `rect`, given in fractions of the picture; null removes it.
  virtual void setWatermark(std::shared_ptr<platform::Image> image, int64_t streamType, const QumoRect& rect) = 0;
  // The camera stream's beauty manager, on the caller's thread.
  virtual std::shared_ptr<ZoBeautyManager> getBeautyManager() = 0;
  // Takes a picture of a stream as its view shows it (source type 1 below).
  virtual void snapshotVideo(const std::string& userId, int64_t streamType, QumoSnapshotBlock completion) = 0;
  // Takes a picture of a stream: source type 1 from its view, any other the
  // next frame of the stream itself.
  virtual void snapshotVideo(const std::string& userId, int64_t streamType, uint32_t sourceType,
                             QumoSnapshotBlock completion) = 0;
  // Tells the engine the application went to the background.
  virtual void onAppEnterBackground(const void* notification) = 0;
  // Tells the engine the application came back to the foreground.
  virtual void onAppEnterForeground(const void* notification) = 0;
  // Background (true) or foreground: while in a room the camera stream
  // pauses in the background. Waits for the engine queue: never call it
  // from a block running there.
  virtual void handleAppStateChangeToBackground(bool background) = 0;

  // ---- Screen sharing and video muting in both directions ----

  // The screens and windows that can be shared, screens first, with
  // thumbnails and icons of the given sizes; on the caller's thread.
  virtual std::vector<QumoScreenCaptureSourceInfo> getScreenCaptureSources(QumoSize thumbnailSize,
                                                                           QumoSize iconSize) = 0;
  // What startScreenCapture shares: a screen or window, the area of it (an
  // empty rectangle for all), whether the pointer is drawn and whether the
  // shared area is outlined.
  virtual void selectScreenCaptureTarget(const QumoScreenCaptureSourceInfo& source, QumoRect rect, bool capturesCursor,
                                         bool highlight) = 0;
  // Leaves the window out of a shared screen.
  virtual void addExcludedShareWindow(int64_t windowId) = 0;
  // Shows the window in a shared screen again.
  virtual void removeExcludedShareWindow(int64_t windowId) = 0;
  // Shows every excluded window again.
  virtual void removeAllExcludedShareWindows() = 0;
  // Shares the window together with the selected one.
  virtual void addIncludedShareWindow(int64_t windowId) = 0;
  // No longer shares the window with the selected one.
  virtual void removeIncludedShareWindow(int64_t windowId) = 0;
  // Shares the selected window alone again.
  virtual void removeAllIncludedShareWindows() = 0;
  // Shares the selected target in the sub stream, previewed in `view`.
  virtual void startScreenCapture(std::shared_ptr<platform::View> view) = 0;
  // Shares the selected target in the stream of the given type with `param`
  // as encoder settings; a null parameter brings back the automatic ones.
  virtual void startScreenCapture(std::shared_ptr<platform::View> view, int64_t streamType,
                                  std::shared_ptr<QumoVideoEncParam> param) = 0;
  // Stops sharing. Answers 0 at once.
  virtual int32_t stopScreenCapture() = 0;
  // Pauses sharing. Answers 0 at once.
  virtual int32_t pauseScreenCapture() = 0;
  // Resumes sharing. Answers 0 at once.
  virtual int32_t resumeScreenCapture() = 0;
  // Shares another area of the selected target. Answers 0 at once.
  virtual int32_t resetScreenCaptureRect(QumoRect rect) = 0;
  // Stops sending the camera picture (true; the mute image or nothing is
  // sent in its place) or sends it again.
  virtual void muteLocalVideo(bool mute) = 0;
  // The picture sent while the local video is muted, at `fps` frames a
  // second held within 5..10; a null image removes it.
  virtual void setVideoMuteImage(std::shared_ptr<platform::Image> image, int64_t fps) = 0;
  // Keeps the video stream alive with black frames when there is no picture.
  virtual void enableBlackStream(bool enable) = 0;
  // Stops (true) or resumes receiving the video of `userId`.
  virtual void muteRemoteVideoStream(const std::string& userId, bool mute) = 0;
  // muteRemoteVideoStream for every member.
  virtual void muteAllRemoteVideoStreams(bool mute) = 0;

  // ---- Sound effects, background music and voice ----
  // Sound effects, the one background music and the voice, over the audio
  // effect manager. Effect ids and the application's music ids never meet:
  // the engine plays effects and its music under ids above the 32-bit range.

  // The engine's audio effect manager: the same one on every call, on the
  // caller's thread.
  virtual std::shared_ptr<ZoAudioEffectManager> getAudioEffectManager() = 0;
  // Sets the effect's volume, then plays its whole file; a failed start and
  // the end (0 normal, else the player's code) come through
  // onAudioEffectFinished.
  virtual void playAudioEffect(std::shared_ptr<const QumoAudioEffectParam> effect) = 0;
  // Stops the effect with `effectId`.
  virtual void stopAudioEffect(int32_t effectId) = 0;
  // Stops every effect; the background music and the application's music
  // play on.
  virtual void stopAllAudioEffects() = 0;
  // The playout and publish volume of one effect.
  virtual void setAudioEffectVolume(int32_t effectId, int32_t volume) = 0;
  // The volume of every effect.
  virtual void setAllAudioEffectsVolume(int32_t volume) = 0;
  // Pauses the effect with `effectId`.
  virtual void pauseAudioEffect(int32_t effectId) = 0;
  // Resumes the effect with `effectId`.
  virtual void resumeAudioEffect(int32_t effectId) = 0;
  // Plays the background music at `path`, reporting its start, progress and
  // end through the blocks. A second call replaces the blocks of the first;
  // null blocks are skipped.
  virtual void playBGM(const std::optional<std::string>& path, ZoAudioMusicStartBlock beginNotify,
                       ZoAudioMusicProgressBlock progressNotify, ZoAudioMusicCompleteBlock completeNotify) = 0;
  // Stops the background music.
  virtual void stopBGM() = 0;
  // Pauses the background music.
  virtual void pauseBGM() = 0;
  // Resumes the background music.
  virtual void resumeBGM() = 0;
  // The length in ms of the music at `path`; -1 without a path or for a file
  // that cannot be opened.
  virtual int64_t getBGMDuration(const std::optional<std::string>& path) = 0;
  // Moves the background music to `position` ms. Always answers 0, also when
  // no music plays.
  virtual int32_t setBGMPosition(int64_t position) = 0;
  // The playout and the publish volume of the background music at once.
  virtual void setBGMVolume(int64_t volume) = 0;
  // The background music's volume as heard locally.
  virtual void setBGMPlayoutVolume(int64_t volume) = 0;
  // The background music's volume as sent to the room.
  virtual void setBGMPublishVolume(int64_t volume) = 0;
  // The microphone's software volume; unlike setAudioCaptureVolume it is not
  // kept.
  virtual void setMicVolumeOnMixing(int64_t volume) = 0;
  // The reverb of the voice.
  virtual void setReverbType(int64_t type) = 0;
  // The voice changer applied to the microphone.
  virtual void setVoiceChangerType(int64_t type) = 0;

  // ---- Voice volume evaluation ----
  // onUserVoiceVolume comes every interval ms (below 100 counts as 100) while
  // in a room; leaving a room switches it off.

  // Starts onUserVoiceVolume every `interval` ms, or stops it with 0.
  virtual void enableAudioVolumeEvaluation(uint64_t interval) = 0;

  // ---- Custom messages ----
  // Small messages to the other members, at most 30 a second together and
  // refused to the audience. Checked on the caller's thread: true means
  // accepted for sending, not delivered.

  // Sends `data` (not empty) to the other members under the command id (sent
  // as its low 32 bits), optionally reliably and in order. True means
  // accepted for sending, not delivered.
  virtual bool sendCustomCmdMsg(int64_t cmdID, const QumoBytes& data, bool reliable, bool ordered) = 0;
  // Sends 1 to 1000 bytes inside the main video stream, repeated
  // `repeatCount` times. Refused to the audience; true means accepted for
  // sending.
  virtual bool sendSEIMsg(const QumoBytes& data, int32_t repeatCount) = 0;

  // ---- Devices ----
  // Devices, through the engine's device manager (made on the first of these
  // calls), on the caller's thread. Device ids are those of the lists.

  // The engine's device manager, made on first use.
  virtual std::shared_ptr<ZoDeviceManager> getDeviceManager() = 0;
  // The microphones, in the system's order.
  virtual std::vector<ZoMediaDeviceInfo> getMicDevicesList() = 0;
  // The microphone in use.
  virtual ZoMediaDeviceInfo getCurrentMicDevice() = 0;
  // Switches to the microphone with `deviceId`. Always answers 0.
  virtual int32_t setCurrentMicDevice(const std::string& deviceId) = 0;
  // The microphone's system volume, held within 0..100.
  virtual void setCurrentMicDeviceVolume(int64_t volume) = 0;
  // The microphone's system volume.
  virtual float getCurrentMicDeviceVolume() = 0;
  // Mutes the microphone at the system level. Answers 0.
  virtual int64_t setCurrentMicDeviceMute(bool mute) = 0;
  // Whether the microphone is muted at the system level.
  virtual bool getCurrentMicDeviceMute() = 0;
  // The speakers, in the system's order.
  virtual std::vector<ZoMediaDeviceInfo> getSpeakerDevicesList() = 0;
  // The speaker in use.
  virtual ZoMediaDeviceInfo getCurrentSpeakerDevice() = 0;
  // Switches to the speaker with `deviceId`. Always answers 0.
  virtual int32_t setCurrentSpeakerDevice(const std::string& deviceId) = 0;
  // The speaker's system volume.
  virtual float getCurrentSpeakerDeviceVolume() = 0;
  // The speaker's system volume, held within 0..100. Always answers 0.
  virtual int32_t setCurrentSpeakerDeviceVolume(int64_t volume) = 0;
  // Mutes the speaker at the system level.
  virtual int64_t setCurrentSpeakerDeviceMute(bool mute) = 0;
  // Whether the speaker is muted at the system level.
  virtual bool getCurrentSpeakerDeviceMute() = 0;
  // Tests the microphone: `testEcho` gets its volume every `interval` ms.
  // See ZoDeviceManager.
  virtual int64_t startMicDeviceTest(int64_t interval, ZoMicTestBlock testEcho) = 0;
  // Ends the microphone test.
  virtual int64_t stopMicDeviceTest() = 0;
  // Tests the speaker by playing `audioFilePath`; `onVolumeChanged` gets its
  // volume and, last, the end. See ZoDeviceManager.
  virtual int64_t startSpeakerDeviceTest(const std::string& audioFilePath, ZoSpeakerTestBlock onVolumeChanged) = 0;
  // Ends the speaker test.
  virtual int64_t stopSpeakerDeviceTest() = 0;
  // Tests the camera by showing it in `view`.
  virtual void startCameraDeviceTestInView(std::shared_ptr<platform::View> view) = 0;
  // Ends the camera test.
  virtual void stopCameraDeviceTest() = 0;
  // The cameras, the default one first.
  virtual std::vector<ZoMediaDeviceInfo> getCameraDevicesList() = 0;
  // The camera in use.
  virtual ZoMediaDeviceInfo getCurrentCameraDevice() = 0;

  // ---- Speed test, video QoS preference and system audio loopback ----

  // Measures the network to each access server; `completion` gets one
  // result per server. Without a user id or signature nothing runs and the
  // block is never called; a new start replaces the block of a running test.
  virtual void startSpeedTest(uint32_t sdkAppId, const std::optional<std::string>& userId,
                              const std::optional<std::string>& userSig, QumoSpeedTestCompletion completion) = 0;
  // Ends the speed test; results still on their way are dropped.
  virtual void stopSpeedTest() = 0;
  // The video QoS preference: 1 smooth, 2 clear; any other value becomes 2,
  // also in the caller's object.
  virtual void setNetworkQosParam(std::shared_ptr<QumoNetworkQosParam> param) = 0;
  // Publishes the computer's own sound output, installing the loopback driver
  // when needed; the outcome comes through onSystemAudioLoopbackError (0 when
  // the driver is in place).
  virtual void startSystemAudioLoopback() = 0;
  // Stops publishing the computer's sound output.
  virtual void stopSystemAudioLoopback() = 0;
  // The volume of the computer's sound output as published.
  virtual void setSystemAudioLoopbackVolume(uint32_t volume) = 0;
  // Accepted and ignored.
  virtual void setSubStreamMixVolume(int64_t volume) = 0;

  // ---- Experimental settings ----
  // Settings given as JSON text: {"api": name, "params": {...}}. Nothing is
  // answered; every outcome is a log line.

  // Applies one setting given as JSON text.
  virtual void callExperimentalAPI(const std::string& json) = 0;
  // Registers the listener with the room's network (an empty pointer removes
  // it) and answers the handle that names it in the JSON command
  // "setEncodedDataProcessingListener".
  virtual uint64_t setEncodedDataProcessingListener(std::shared_ptr<QumoEncodedDataProcessingListener> listener) = 0;
  // Encoder settings as a JSON object with videoWidth, videoHeight,
  // videoFps, videoBitrate and optionally streamType, minVideoBitrate and
  // rcMethod.
  virtual void setVideoEncodeParamEx(const std::string& params) = 0;

  // ---- Custom capture and external audio ----
  // Frames and samples from the application instead of (or beside) the camera
  // and the microphone. Frames are checked on the caller's thread; the bytes of
  // a frame are copied before the call returns.

  // Takes the video of a stream from sendCustomVideoData instead of a
  // capturer: stream type 2 (sub) switches the sub stream, any other the
  // camera stream.
  virtual void enableCustomVideoCapture(int64_t streamType, bool enable) = 0;
  // enableCustomVideoCapture for the camera stream.
  virtual void enableCustomVideoCapture(bool enable) = 0;
  // enableCustomVideoCapture for the sub stream.
  virtual void enableSubCustomVideoCapture(bool enable) = 0;
  // One frame of custom video for the stream of the given type.
  virtual void sendCustomVideoData(int64_t streamType, std::shared_ptr<QumoVideoFrame> frame) = 0;
  // One frame of custom video for the camera stream.
  virtual void sendCustomVideoData(std::shared_ptr<QumoVideoFrame> frame) = 0;
  // Takes the local audio from sendCustomAudioData instead of the microphone.
  virtual void enableCustomAudioCapture(bool enable) = 0;
  // One block of custom audio (PCM) for the local audio.
  virtual void sendCustomAudioData(const QumoAudioFrame& frame) = 0;
  // Mixes audio from mixExternalAudioFrame into what is published and/or
  // what is played out locally.
  virtual void enableMixExternalAudioFrame(bool publish, bool playout) = 0;
  // One block of external audio (PCM) to mix.
  virtual void mixExternalAudioFrame(const QumoAudioFrame& frame) = 0;

  // ---- Publishing, relay and cloud mixing ----
  // Forwarding the room's media beyond it: publishing under a stream id,
  // relaying to an address and mixing in the cloud. Results come through the
  // publishing callbacks; the parameter objects are copied at the call.

  // Publishes this member's stream under `streamId`: type 2 the sub stream,
  // any other the big one. Without a stream id onStartPublishing comes with
  // -3334 at once.
  virtual void startPublishing(const std::optional<std::string>& streamId, int64_t streamType) = 0;
  // Stops publishing under the stream id.
  virtual void stopPublishing() = 0;
  // Relays the stream to the address in `param`; a null parameter is only
  // logged.
  virtual void startPublishCDNStream(std::shared_ptr<const QumoPublishCDNParam> param) = 0;
  // Stops the relay.
  virtual void stopPublishCDNStream() = 0;
  // Mixes the room's streams in the cloud as `config` says; null stops the
  // mix. Mode 4 with an unset size asks the main screen's size.
  virtual void setMixTranscodingConfig(std::shared_ptr<const QumoTranscodingConfig> config) = 0;

  // ---- Other rooms and sub clouds ----
  // Other rooms: the cross-room link, switching rooms within the session and
  // the receive mode of rooms entered later.

  // Links with a member of another room: a JSON text with "roomId" or
  // "strRoomId", "userId" and "sign". Refused (-3330) to an audience member;
  // the result comes through onConnectOtherRoom.
  virtual void connectOtherRoom(const std::optional<std::string>& param) = 0;
  // Ends the link with the other room (onDisconnectOtherRoom).
  virtual void disconnectOtherRoom() = 0;
  // Moves to another room without leaving the session; the result comes
  // through onSwitchRoom.
  virtual void switchRoom(const QumoSwitchRoomConfig& config) = 0;
  // Whether the audio and the video of members are received without asking,
  // in rooms entered later.
  virtual void setDefaultStreamRecvMode(bool audio, bool video) = 0;
  // A further room connection on this engine's queue and delegate queue;
  // null when called on a sub cloud.
  virtual std::shared_ptr<QumoCloud> createSubCloud() = 0;
  // Tears a sub cloud down; only one this engine made.
  virtual void destroySubCloud(std::shared_ptr<QumoCloud> subCloud) = 0;

  // ---- Custom rendering and pre-processing ----
  // Frames taken out of the engine: the local preview's, a remote user's
  // decoded ones, and the camera's before encoding for the application's own
  // processing. Render formats 1 (I420), 5 (NV12) and 6 (BGRA) with buffer
  // types 1 (pixel buffer) and 2 (bytes) are accepted, else -1327 (format) or
  // -1328 (buffer type), also with a null delegate; frames arrive on the
  // modules' threads.

  // Hands the local preview's frames to `delegate` in the given pixel format
  // and buffer type.
  virtual int32_t setLocalVideoRenderDelegate(std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat,
                                              int64_t bufferType) = 0;
  // Hands the decoded frames of `userId` to `delegate`. Only for a user in
  // the room; leaving the room forgets every one.
  virtual int32_t setRemoteVideoRenderDelegate(const std::string& userId,
                                               std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat,
                                               int64_t bufferType) = 0;
  // Hands the camera's frames to `delegate` for its own processing before
  // they are encoded. Any format and buffer type; always answers 0.
  virtual int32_t setLocalVideoProcessDelegete(std::weak_ptr<QumoVideoFrameDelegate> delegate, int64_t pixelFormat,
                                               int64_t bufferType) = 0;
};

}  // namespace zomirel::api
