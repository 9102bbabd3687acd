// The engine's public instance methods as one list, for the classes that
// answer every one of them by a rule: the proxy that forwards to the engine
// (and names the selector when the engine is gone), the sub cloud's table,
// the engine's own declarations and the test recorders. QumoCloud in
// qumo/QumoCloud.h declares and documents each method; every class made from
// this list declares its methods `override`, so an entry that does not match
// a declaration there fails to build, and a method the list leaves out keeps
// the class abstract.
//
// X(return type, name, selector text, (parameters), (arguments)).
#pragma once

#include "qumo/QumoCloud.h"

// Define X with five parameters, expand the list, then undefine X. Nothing stands between entries,
// so X must supply its own semicolons or commas. Parameters and arguments are wrapped in
// parentheses so that their commas do not split the entry; a return type with a comma of its own
// would need an alias. Arguments repeat the parameter names in order. Overloads share a name, as
// startRemoteView does, and are told apart by selector text. Each line but the last ends in a
// backslash, so comments inside must be of the block kind: a line comment would swallow all
// entries after it.
#define QUMO_CLOUD_METHODS(X)                                                                                         \
  /* Delegate, rooms and the debug view */                                                                            \
  X(void, setDelegate, "setDelegate:", (std::weak_ptr<QumoCloudDelegate> delegate), (delegate))                       \
  X(std::shared_ptr<QumoCloudDelegate>, delegate, "delegate", (), ())                                                 \
  X(void, setDelegateQueue, "setDelegateQueue:", (std::shared_ptr<QumoDispatchQueue> queue), (queue))                 \
  X(std::shared_ptr<QumoDispatchQueue>, delegateQueue, "delegateQueue", (), ())                                       \
  X(void, onLog, "onLog:LogLevel:WhichModule:",                                                                       \
    (const std::string& log, int32_t level, const std::string& module), (log, level, module))                         \
  X(void, enterRoom, "enterRoom:appScene:",                                                                           \
    (std::shared_ptr<const QumoParams> params, int64_t scene), (params, scene))                                       \
  X(void, exitRoom, "exitRoom", (), ())                                                                               \
  X(void, switchRole, "switchRole:", (int64_t role), (role))                                                          \
  X(void, onTerminate, "onTerminate:", (const void* notification), (notification))                                    \
  X(void, showDebugView, "showDebugView:", (int64_t showType), (showType))                                            \
  X(void, setDebugViewMargin, "setDebugViewMargin:margin:",                                                           \
    (const std::string& userId, const QumoEdgeInsets& margin), (userId, margin))                                      \
  /* Local preview, camera, encoder and local audio */                                                                \
  X(void, startLocalPreview, "startLocalPreview:", (std::shared_ptr<platform::View> view), (view))                    \
  X(void, stopLocalPreview, "stopLocalPreview", (), ())                                                               \
  X(void, updateLocalView, "updateLocalView:", (std::shared_ptr<platform::View> view), (view))                        \
  X(void, setLocalRenderParams, "setLocalRenderParams:", (const QumoRenderParams& params), (params))                  \
  X(void, setLocalViewFillMode, "setLocalViewFillMode:", (int64_t mode), (mode))                                      \
  X(void, setLocalViewRotation, "setLocalViewRotation:", (int64_t rotation), (rotation))                              \
  X(void, setLocalViewMirror, "setLocalViewMirror:", (bool mirror), (mirror))                                         \
  X(void, setVideoEncoderMirror, "setVideoEncoderMirror:", (bool mirror), (mirror))                                   \
  X(void, setVideoEncoderRotation, "setVideoEncoderRotation:", (int64_t rotation), (rotation))                        \
  X(int32_t, setCurrentCameraDevice, "setCurrentCameraDevice:", (const std::string& deviceId), (deviceId))            \
  X(void, setVideoEncoderParam, "setVideoEncoderParam:", (std::shared_ptr<QumoVideoEncParam> param), (param))         \
  X(void, setSubStreamEncoderParam, "setSubStreamEncoderParam:", (std::shared_ptr<QumoVideoEncParam> param), (param)) \
  X(int32_t, enableEncSmallVideoStream, "enableEncSmallVideoStream:withQuality:",                                     \
    (bool enable, std::shared_ptr<QumoVideoEncParam> quality), (enable, quality))                                     \
  X(void, setAudioQuality, "setAudioQuality:", (int64_t quality), (quality))                                          \
  X(void, startLocalAudioWithQuality, "startLocalAudio:", (int64_t quality), (quality))                               \
  X(void, startLocalAudio, "startLocalAudio", (), ())                                                                 \
  X(void, stopLocalAudio, "stopLocalAudio", (), ())                                                                   \
  X(void, muteLocalAudio, "muteLocalAudio:", (bool mute), (mute))                                                     \
  X(void, setAudioCaptureVolume, "setAudioCaptureVolume:", (int64_t volume), (volume))                                \
  X(int64_t, getAudioCaptureVolume, "getAudioCaptureVolume", (), ())                                                  \
  X(void, setAudioPlayoutVolume, "setAudioPlayoutVolume:", (int64_t volume), (volume))                                \
  X(int64_t, getAudioPlayoutVolume, "getAudioPlayoutVolume", (), ())                                                  \
  X(void, enableAudioEarMonitoring, "enableAudioEarMonitoring:", (bool enable), (enable))                             \
  X(void, setAudioRoute, "setAudioRoute:", (int64_t route), (route))                                                  \
  X(void, setSystemVolumeType, "setSystemVolumeType:", (int64_t type), (type))                                        \
  /* Remote members: views, stream choice and audio */                                                                \
  X(void, startRemoteView, "startRemoteView:view:",                                                                   \
    (const std::string& userId, std::shared_ptr<platform::View> view), (userId, view))                                \
  X(void, startRemoteSubStreamView, "startRemoteSubStreamView:view:",                                                 \
    (const std::string& userId, std::shared_ptr<platform::View> view), (userId, view))                                \
  X(void, startRemoteView, "startRemoteView:streamType:view:",                                                        \
    (const std::string& userId, int64_t streamType, std::shared_ptr<platform::View> view),                            \
    (userId, streamType, view))                                                                                       \
  X(void, stopRemoteView, "stopRemoteView:", (const std::string& userId), (userId))                                   \
  X(void, stopRemoteSubStreamView, "stopRemoteSubStreamView:", (const std::string& userId), (userId))                 \
  X(void, stopRemoteView, "stopRemoteView:streamType:",                                                               \
    (const std::string& userId, int64_t streamType), (userId, streamType))                                            \
  X(void, stopAllRemoteView, "stopAllRemoteView", (), ())                                                             \
  X(void, updateRemoteView, "updateRemoteView:streamType:forUser:",                                                   \
    (std::shared_ptr<platform::View> view, int64_t streamType, const std::string& userId),                            \
    (view, streamType, userId))                                                                                       \
  X(void, setRemoteRenderParams, "setRemoteRenderParams:streamType:params:",                                          \
    (const std::string& userId, int64_t streamType, const QumoRenderParams& params), (userId, streamType, params))    \
  X(void, setRemoteViewFillMode, "setRemoteViewFillMode:mode:",                                                       \
    (const std::string& userId, int64_t mode), (userId, mode))                                                        \
  X(void, setRemoteSubStreamViewFillMode, "setRemoteSubStreamViewFillMode:mode:",                                     \
    (const std::string& userId, int64_t mode), (userId, mode))                                                        \
  X(void, setRemoteViewRotation, "setRemoteViewRotation:rotation:",                                                   \
    (const std::string& userId, int64_t rotation), (userId, rotation))                                                \
  X(void, setRemoteSubStreamViewRotation, "setRemoteSubStreamViewRotation:rotation:",                                 \
    (const std::string& userId, int64_t rotation), (userId, rotation))                                                \
  X(void, setRemoteVideoStreamType, "setRemoteVideoStreamType:type:",                                                 \
    (const std::string& userId, int64_t streamType), (userId, streamType))                                            \
  X(void, setPriorRemoteVideoStreamType, "setPriorRemoteVideoStreamType:", (int64_t streamType), (streamType))        \
  X(void, muteRemoteAudio, "muteRemoteAudio:mute:", (const std::string& userId, bool mute), (userId, mute))           \
  X(void, muteAllRemoteAudio, "muteAllRemoteAudio:", (bool mute), (mute))                                             \
  X(void, setRemoteAudioVolume, "setRemoteAudioVolume:volume:",                                                       \
    (const std::string& userId, int32_t volume), (userId, volume))                                                    \
  X(void, setAudioFrameDelegate, "setAudioFrameDelegate:",                                                            \
    (std::weak_ptr<QumoAudioFrameDelegate> delegate), (delegate))                                                     \
  X(int32_t, setCapturedRawAudioFrameDelegateFormat, "setCapturedRawAudioFrameDelegateFormat:",                       \
    (const QumoAudioFrameDelegateFormat& format), (format))                                                           \
  X(int32_t, setLocalProcessedAudioFrameDelegateFormat, "setLocalProcessedAudioFrameDelegateFormat:",                 \
    (const QumoAudioFrameDelegateFormat& format), (format))                                                           \
  X(int32_t, setMixedPlayAudioFrameDelegateFormat, "setMixedPlayAudioFrameDelegateFormat:",                           \
    (const QumoAudioFrameDelegateFormat& format), (format))                                                           \
  X(int32_t, startAudioRecording, "startAudioRecording:", (const QumoAudioRecordingParams& params), (params))         \
  X(void, stopAudioRecording, "stopAudioRecording", (), ())                                                           \
  /* Beauty, filter, watermark, snapshots and application state */                                                    \
  X(void, setBeautyStyle, "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel:",                                \
    (int64_t style, int64_t beautyLevel, int64_t whitenessLevel, int64_t ruddinessLevel),                             \
    (style, beautyLevel, whitenessLevel, ruddinessLevel))                                                             \
  X(void, setFilter, "setFilter:", (std::shared_ptr<platform::Image> image), (image))                                 \
  X(void, setFilterConcentration, "setFilterConcentration:", (float concentration), (concentration))                  \
  X(void, setWatermark, "setWatermark:streamType:rect:",                                                              \
    (std::shared_ptr<platform::Image> image, int64_t streamType, const QumoRect& rect), (image, streamType, rect))    \
  X(std::shared_ptr<ZoBeautyManager>, getBeautyManager, "getBeautyManager", (), ())                                   \
  X(void, snapshotVideo, "snapshotVideo:type:completionBlock:",                                                       \
    (const std::string& userId, int64_t streamType, QumoSnapshotBlock completion), (userId, streamType, completion))  \
  X(void, snapshotVideo, "snapshotVideo:type:sourceType:completionBlock:",                                            \
    (const std::string& userId, int64_t streamType, uint32_t sourceType, QumoSnapshotBlock completion),               \
    (userId, streamType, sourceType, completion))                                                                     \
  X(void, onAppEnterBackground, "onAppEnterBackground:", (const void* notification), (notification))                  \
  X(void, onAppEnterForeground, "onAppEnterForeground:", (const void* notification), (notification))                  \
  X(void, handleAppStateChangeToBackground, "handleAppStateChangeToBackground:", (bool background), (background))     \
  /* Screen sharing and video muting */                                                                               \
  X(std::vector<QumoScreenCaptureSourceInfo>, getScreenCaptureSources,                                                \
    "getScreenCaptureSourcesWithThumbnailSize:iconSize:",                                                             \
    (QumoSize thumbnailSize, QumoSize iconSize), (thumbnailSize, iconSize))                                           \
  X(void, selectScreenCaptureTarget, "selectScreenCaptureTarget:rect:capturesCursor:highlight:",                      \
    (const QumoScreenCaptureSourceInfo& source, QumoRect rect, bool capturesCursor, bool highlight),                  \
    (source, rect, capturesCursor, highlight))                                                                        \
  X(void, addExcludedShareWindow, "addExcludedShareWindow:", (int64_t windowId), (windowId))                          \
  X(void, removeExcludedShareWindow, "removeExcludedShareWindow:", (int64_t windowId), (windowId))                    \
  X(void, removeAllExcludedShareWindows, "removeAllExcludedShareWindows", (), ())                                     \
  X(void, addIncludedShareWindow, "addIncludedShareWindow:", (int64_t windowId), (windowId))                          \
  X(void, removeIncludedShareWindow, "removeIncludedShareWindow:", (int64_t windowId), (windowId))                    \
  X(void, removeAllIncludedShareWindows, "removeAllIncludedShareWindows", (), ())                                     \
  X(void, startScreenCapture, "startScreenCapture:", (std::shared_ptr<platform::View> view), (view))                  \
  X(void, startScreenCapture, "startScreenCapture:streamType:encParam:",                                              \
    (std::shared_ptr<platform::View> view, int64_t streamType, std::shared_ptr<QumoVideoEncParam> param),             \
    (view, streamType, param))                                                                                        \
  X(int32_t, stopScreenCapture, "stopScreenCapture", (), ())                                                          \
  X(int32_t, pauseScreenCapture, "pauseScreenCapture", (), ())                                                        \
  X(int32_t, resumeScreenCapture, "resumeScreenCapture", (), ())                                                      \
  X(int32_t, resetScreenCaptureRect, "resetScreenCaptureRect:", (QumoRect rect), (rect))                              \
  X(void, muteLocalVideo, "muteLocalVideo:", (bool mute), (mute))                                                     \
  X(void, setVideoMuteImage, "setVideoMuteImage:fps:",                                                                \
    (std::shared_ptr<platform::Image> image, int64_t fps), (image, fps))                                              \
  X(void, enableBlackStream, "enableBlackStream:", (bool enable), (enable))                                           \
  X(void, muteRemoteVideoStream, "muteRemoteVideoStream:mute:",                                                       \
    (const std::string& userId, bool mute), (userId, mute))                                                           \
  X(void, muteAllRemoteVideoStreams, "muteAllRemoteVideoStreams:", (bool mute), (mute))                               \
  /* Sound effects, background music and voice */                                                                     \
  X(std::shared_ptr<ZoAudioEffectManager>, getAudioEffectManager, "getAudioEffectManager", (), ())                    \
  X(void, playAudioEffect, "playAudioEffect:", (std::shared_ptr<const QumoAudioEffectParam> effect), (effect))        \
  X(void, stopAudioEffect, "stopAudioEffect:", (int32_t effectId), (effectId))                                        \
  X(void, stopAllAudioEffects, "stopAllAudioEffects", (), ())                                                         \
  X(void, setAudioEffectVolume, "setAudioEffectVolume:volume:",                                                       \
    (int32_t effectId, int32_t volume), (effectId, volume))                                                           \
  X(void, setAllAudioEffectsVolume, "setAllAudioEffectsVolume:", (int32_t volume), (volume))                          \
  X(void, pauseAudioEffect, "pauseAudioEffect:", (int32_t effectId), (effectId))                                      \
  X(void, resumeAudioEffect, "resumeAudioEffect:", (int32_t effectId), (effectId))                                    \
  X(void, playBGM, "playBGM:withBeginNotify:withProgressNotify:andCompleteNotify:",                                   \
    (const std::optional<std::string>& path, ZoAudioMusicStartBlock beginNotify,                                      \
     ZoAudioMusicProgressBlock progressNotify, ZoAudioMusicCompleteBlock completeNotify),                             \
    (path, beginNotify, progressNotify, completeNotify))                                                              \
  X(void, stopBGM, "stopBGM", (), ())                                                                                 \
  X(void, pauseBGM, "pauseBGM", (), ())                                                                               \
  X(void, resumeBGM, "resumeBGM", (), ())                                                                             \
  X(int64_t, getBGMDuration, "getBGMDuration:", (const std::optional<std::string>& path), (path))                     \
  X(int32_t, setBGMPosition, "setBGMPosition:", (int64_t position), (position))                                       \
  X(void, setBGMVolume, "setBGMVolume:", (int64_t volume), (volume))                                                  \
  X(void, setBGMPlayoutVolume, "setBGMPlayoutVolume:", (int64_t volume), (volume))                                    \
  X(void, setBGMPublishVolume, "setBGMPublishVolume:", (int64_t volume), (volume))                                    \
  X(void, setMicVolumeOnMixing, "setMicVolumeOnMixing:", (int64_t volume), (volume))                                  \
  X(void, setReverbType, "setReverbType:", (int64_t type), (type))                                                    \
  X(void, setVoiceChangerType, "setVoiceChangerType:", (int64_t type), (type))                                        \
  /* Voice volume evaluation */                                                                                       \
  X(void, enableAudioVolumeEvaluation, "enableAudioVolumeEvaluation:", (uint64_t interval), (interval))               \
  /* Custom messages */                                                                                               \
  X(bool, sendCustomCmdMsg, "sendCustomCmdMsg:data:reliable:ordered:",                                                \
    (int64_t cmdID, const QumoBytes& data, bool reliable, bool ordered), (cmdID, data, reliable, ordered))            \
  X(bool, sendSEIMsg, "sendSEIMsg:repeatCount:", (const QumoBytes& data, int32_t repeatCount), (data, repeatCount))   \
  /* Devices */                                                                                                       \
  X(std::shared_ptr<ZoDeviceManager>, getDeviceManager, "getDeviceManager", (), ())                                   \
  X(std::vector<ZoMediaDeviceInfo>, getMicDevicesList, "getMicDevicesList", (), ())                                   \
  X(ZoMediaDeviceInfo, getCurrentMicDevice, "getCurrentMicDevice", (), ())                                            \
  X(int32_t, setCurrentMicDevice, "setCurrentMicDevice:", (const std::string& deviceId), (deviceId))                  \
  X(void, setCurrentMicDeviceVolume, "setCurrentMicDeviceVolume:", (int64_t volume), (volume))                        \
  X(float, getCurrentMicDeviceVolume, "getCurrentMicDeviceVolume", (), ())                                            \
  X(int64_t, setCurrentMicDeviceMute, "setCurrentMicDeviceMute:", (bool mute), (mute))                                \
  X(bool, getCurrentMicDeviceMute, "getCurrentMicDeviceMute", (), ())                                                 \
  X(std::vector<ZoMediaDeviceInfo>, getSpeakerDevicesList, "getSpeakerDevicesList", (), ())                           \
  X(ZoMediaDeviceInfo, getCurrentSpeakerDevice, "getCurrentSpeakerDevice", (), ())                                    \
  X(int32_t, setCurrentSpeakerDevice, "setCurrentSpeakerDevice:", (const std::string& deviceId), (deviceId))          \
  X(float, getCurrentSpeakerDeviceVolume, "getCurrentSpeakerDeviceVolume", (), ())                                    \
  X(int32_t, setCurrentSpeakerDeviceVolume, "setCurrentSpeakerDeviceVolume:", (int64_t volume), (volume))             \
  X(int64_t, setCurrentSpeakerDeviceMute, "setCurrentSpeakerDeviceMute:", (bool mute), (mute))                        \
  X(bool, getCurrentSpeakerDeviceMute, "getCurrentSpeakerDeviceMute", (), ())                                         \
  X(int64_t, startMicDeviceTest, "startMicDeviceTest:testEcho:",                                                      \
    (int64_t interval, ZoMicTestBlock testEcho), (interval, testEcho))                                                \
  X(int64_t, stopMicDeviceTest, "stopMicDeviceTest", (), ())                                                          \
  X(int64_t, startSpeakerDeviceTest, "startSpeakerDeviceTest:onVolumeChanged:",                                       \
    (const std::string& audioFilePath, ZoSpeakerTestBlock onVolumeChanged), (audioFilePath, onVolumeChanged))         \
  X(int64_t, stopSpeakerDeviceTest, "stopSpeakerDeviceTest", (), ())                                                  \
  X(void, startCameraDeviceTestInView, "startCameraDeviceTestInView:",                                                \
    (std::shared_ptr<platform::View> view), (view))                                                                   \
  X(void, stopCameraDeviceTest, "stopCameraDeviceTest", (), ())                                                       \
  X(std::vector<ZoMediaDeviceInfo>, getCameraDevicesList, "getCameraDevicesList", (), ())                             \
  X(ZoMediaDeviceInfo, getCurrentCameraDevice, "getCurrentCameraDevice", (), ())                                      \
  /* Speed test, network QoS and system audio loopback */                                                             \
  X(void, startSpeedTest, "startSpeedTest:userId:userSig:completion:",                                                \
    (uint32_t sdkAppId, const std::optional<std::string>& userId, const std::optional<std::string>& userSig,          \
     QumoSpeedTestCompletion completion),                                                                             \
    (sdkAppId, userId, userSig, completion))                                                                          \
  X(void, stopSpeedTest, "stopSpeedTest", (), ())                                                                     \
  X(void, setNetworkQosParam, "setNetworkQosParam:", (std::shared_ptr<QumoNetworkQosParam> param), (param))           \
  X(void, startSystemAudioLoopback, "startSystemAudioLoopback", (), ())                                               \
  X(void, stopSystemAudioLoopback, "stopSystemAudioLoopback", (), ())                                                 \
  X(void, setSystemAudioLoopbackVolume, "setSystemAudioLoopbackVolume:", (uint32_t volume), (volume))                 \
  X(void, setSubStreamMixVolume, "setSubStreamMixVolume:", (int64_t volume), (volume))                                \
  /* Experimental settings */                                                                                         \
  X(void, callExperimentalAPI, "callExperimentalAPI:", (const std::string& json), (json))                             \
  X(uint64_t, setEncodedDataProcessingListener, "setEncodedDataProcessingListener:",                                  \
    (std::shared_ptr<QumoEncodedDataProcessingListener> listener), (listener))                                        \
  X(void, setVideoEncodeParamEx, "setVideoEncodeParamEx:", (const std::string& params), (params))                     \
  /* Custom capture and external audio */                                                                             \
  X(void, enableCustomVideoCapture, "enableCustomVideoCapture:enable:",                                               \
    (int64_t streamType, bool enable), (streamType, enable))                                                          \
  X(void, enableCustomVideoCapture, "enableCustomVideoCapture:", (bool enable), (enable))                             \
  X(void, enableSubCustomVideoCapture, "enableSubCustomVideoCapture:", (bool enable), (enable))                       \
  X(void, sendCustomVideoData, "sendCustomVideoData:frame:",                                                          \
    (int64_t streamType, std::shared_ptr<QumoVideoFrame> frame), (streamType, frame))                                 \
  X(void, sendCustomVideoData, "sendCustomVideoData:", (std::shared_ptr<QumoVideoFrame> frame), (frame))              \
  X(void, enableCustomAudioCapture, "enableCustomAudioCapture:", (bool enable), (enable))                             \
  X(void, sendCustomAudioData, "sendCustomAudioData:", (const QumoAudioFrame& frame), (frame))                        \
  X(void, enableMixExternalAudioFrame, "enableMixExternalAudioFrame:playout:",                                        \
    (bool publish, bool playout), (publish, playout))                                                                 \
  X(void, mixExternalAudioFrame, "mixExternalAudioFrame:", (const QumoAudioFrame& frame), (frame))                    \
  /* Publishing, relay and cloud mixing */                                                                            \
  X(void, startPublishing, "startPublishing:type:",                                                                   \
    (const std::optional<std::string>& streamId, int64_t streamType), (streamId, streamType))                         \
  X(void, stopPublishing, "stopPublishing", (), ())                                                                   \
  X(void, startPublishCDNStream, "startPublishCDNStream:",                                                            \
    (std::shared_ptr<const QumoPublishCDNParam> param), (param))                                                      \
  X(void, stopPublishCDNStream, "stopPublishCDNStream", (), ())                                                       \
  X(void, setMixTranscodingConfig, "setMixTranscodingConfig:",                                                        \
    (std::shared_ptr<const QumoTranscodingConfig> config), (config))                                                  \
  /* Other rooms and sub clouds */                                                                                    \
  X(void, connectOtherRoom, "connectOtherRoom:", (const std::optional<std::string>& param), (param))                  \
  X(void, disconnectOtherRoom, "disconnectOtherRoom", (), ())                                                         \
  X(void, switchRoom, "switchRoom:", (const QumoSwitchRoomConfig& config), (config))                                  \
  X(void, setDefaultStreamRecvMode, "setDefaultStreamRecvMode:video:", (bool audio, bool video), (audio, video))      \
  X(std::shared_ptr<QumoCloud>, createSubCloud, "createSubCloud", (), ())                                             \
  X(void, destroySubCloud, "destroySubCloud:", (std::shared_ptr<QumoCloud> subCloud), (subCloud))                     \
  /* Custom rendering and pre-processing */                                                                           \
  X(int32_t, setLocalVideoRenderDelegate, "setLocalVideoRenderDelegate:pixelFormat:bufferType:",                      \
    (std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat, int64_t bufferType),                       \
    (delegate, pixelFormat, bufferType))                                                                              \
  X(int32_t, setRemoteVideoRenderDelegate, "setRemoteVideoRenderDelegate:delegate:pixelFormat:bufferType:",           \
    (const std::string& userId, std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat,                 \
     int64_t bufferType),                                                                                             \
    (userId, delegate, pixelFormat, bufferType))                                                                      \
  X(int32_t, setLocalVideoProcessDelegete, "setLocalVideoProcessDelegete:pixelFormat:bufferType:",                    \
    (std::weak_ptr<QumoVideoFrameDelegate> delegate, int64_t pixelFormat, int64_t bufferType),                        \
    (delegate, pixelFormat, bufferType))
