// The one list of the engine's public instance methods. It yields the
// abstract QumoCloud, the proxy that forwards to the engine (and names the
// selector when the engine is gone) and the sub cloud's tables.
//
// X(return type, name, selector text, (parameters), (arguments)).
#pragma once

#define QUMO_CLOUD_METHODS(X)                                                                      \
  X(void, setDelegate, "setDelegate:", (std::weak_ptr<QumoCloudDelegate> delegate), (delegate))   \
  X(std::shared_ptr<QumoCloudDelegate>, delegate, "delegate", (), ())                              \
  X(void, setDelegateQueue, "setDelegateQueue:", (std::shared_ptr<QumoDispatchQueue> queue),       \
    (queue))                                                                                       \
  X(std::shared_ptr<QumoDispatchQueue>, delegateQueue, "delegateQueue", (), ())                    \
  X(void, onLog, "onLog:LogLevel:WhichModule:",                                                    \
    (const std::string& log, int32_t level, const std::string& module), (log, level, module))             \
  /* Checks on the caller's thread; the result comes through onEnterRoom. */                      \
  X(void, enterRoom, "enterRoom:appScene:", (std::shared_ptr<const QumoParams> params, int64_t scene), \
    (params, scene))                                                                               \
  X(void, exitRoom, "exitRoom", (), ())                                                            \
  X(void, switchRole, "switchRole:", (int64_t role), (role))                                       \
  /* Sends the quit request at once, for a process about to end. */                              \
  X(void, onTerminate, "onTerminate:", (const void* notification), (notification))                 \
  /* The dashboard over every video view: 0 hidden, 1 statistics, 2 also the event log. */        \
  X(void, showDebugView, "showDebugView:", (int64_t showType), (showType))                         \
  /* Where the dashboard's panel sits in that member's view (fractions when all four are below 1). */ \
  X(void, setDebugViewMargin, "setDebugViewMargin:margin:",                                       \
    (const std::string& userId, const QumoEdgeInsets& margin), (userId, margin))                   \
  QUMO_CLOUD_LOCAL_MEDIA_METHODS(X)                                                                 \
  QUMO_CLOUD_REMOTE_MEDIA_METHODS(X)                                                                \
  QUMO_CLOUD_PICTURE_METHODS(X)                                                                     \
  QUMO_CLOUD_SCREEN_AND_VIDEO_MUTE_METHODS(X)                                                       \
  QUMO_CLOUD_AUDIO_EFFECT_METHODS(X)                                                                \
  QUMO_CLOUD_VOLUME_EVALUATION_METHODS(X)                                                           \
  QUMO_CLOUD_CUSTOM_MESSAGE_METHODS(X)                                                              \
  QUMO_CLOUD_DEVICE_METHODS(X)                                                                      \
  QUMO_CLOUD_SPEED_TEST_AND_LOOPBACK_METHODS(X)                                                     \
  QUMO_CLOUD_EXPERIMENTAL_API_METHODS(X)                                                            \
  QUMO_CLOUD_CUSTOM_CAPTURE_METHODS(X)                                                              \
  QUMO_CLOUD_PUBLISHING_METHODS(X)                                                                  \
  QUMO_CLOUD_OTHER_ROOM_METHODS(X)                                                                  \
  QUMO_CLOUD_CUSTOM_RENDER_METHODS(X)

// Local preview and camera, encoder parameters, the small stream and local
// audio. Views are the application's platform views; a null view is kept
// and ignored.
#define QUMO_CLOUD_LOCAL_MEDIA_METHODS(X)                                                          \
  X(void, startLocalPreview, "startLocalPreview:", (std::shared_ptr<platform::View> view), (view)) \
  X(void, stopLocalPreview, "stopLocalPreview", (), ())                                            \
  X(void, updateLocalView, "updateLocalView:", (std::shared_ptr<platform::View> view), (view))     \
  X(void, setLocalRenderParams, "setLocalRenderParams:", (const QumoRenderParams& params), (params)) \
  X(void, setLocalViewFillMode, "setLocalViewFillMode:", (int64_t mode), (mode))                   \
  X(void, setLocalViewRotation, "setLocalViewRotation:", (int64_t rotation), (rotation))           \
  /* true mirrors (1), false does not (2). */                                                      \
  X(void, setLocalViewMirror, "setLocalViewMirror:", (bool mirror), (mirror))                      \
  X(void, setVideoEncoderMirror, "setVideoEncoderMirror:", (bool mirror), (mirror))                \
  X(void, setVideoEncoderRotation, "setVideoEncoderRotation:", (int64_t rotation), (rotation))     \
  /* Always 0. */                                                                                  \
  X(int32_t, setCurrentCameraDevice, "setCurrentCameraDevice:", (const std::string& deviceId),     \
    (deviceId))                                                                                    \
  /* A frame rate of 31 or more becomes 30 and 0 becomes 15 in the caller's object. */            \
  X(void, setVideoEncoderParam, "setVideoEncoderParam:", (std::shared_ptr<QumoVideoEncParam> param), \
    (param))                                                                                       \
  X(void, setSubStreamEncoderParam, "setSubStreamEncoderParam:",                                   \
    (std::shared_ptr<QumoVideoEncParam> param), (param))                                           \
  /* -1 while the big stream is at 120x120; a rate above 30 becomes 30 in the caller's object. */ \
  X(int32_t, enableEncSmallVideoStream, "enableEncSmallVideoStream:withQuality:",                  \
    (bool enable, std::shared_ptr<QumoVideoEncParam> quality), (enable, quality))                  \
  X(void, setAudioQuality, "setAudioQuality:", (int64_t quality), (quality))                       \
  X(void, startLocalAudioWithQuality, "startLocalAudio:", (int64_t quality), (quality))            \
  X(void, startLocalAudio, "startLocalAudio", (), ())                                              \
  X(void, stopLocalAudio, "stopLocalAudio", (), ())                                                \
  X(void, muteLocalAudio, "muteLocalAudio:", (bool mute), (mute))                                  \
  X(void, setAudioCaptureVolume, "setAudioCaptureVolume:", (int64_t volume), (volume))             \
  X(int64_t, getAudioCaptureVolume, "getAudioCaptureVolume", (), ())                               \
  X(void, setAudioPlayoutVolume, "setAudioPlayoutVolume:", (int64_t volume), (volume))             \
  X(int64_t, getAudioPlayoutVolume, "getAudioPlayoutVolume", (), ())                               \
  X(void, enableAudioEarMonitoring, "enableAudioEarMonitoring:", (bool enable), (enable))          \
  /* No effect on this platform. */                                                                \
  X(void, setAudioRoute, "setAudioRoute:", (int64_t route), (route))                               \
  X(void, setSystemVolumeType, "setSystemVolumeType:", (int64_t type), (type))


// Remote members: views, stream choice and audio. A view or mute given
// before the member enters is kept and applied on entry.
#define QUMO_CLOUD_REMOTE_MEDIA_METHODS(X)                                                         \
  X(void, startRemoteView, "startRemoteView:view:",                                                \
    (const std::string& userId, std::shared_ptr<platform::View> view), (userId, view))             \
  X(void, startRemoteSubStreamView, "startRemoteSubStreamView:view:",                              \
    (const std::string& userId, std::shared_ptr<platform::View> view), (userId, view))             \
  X(void, startRemoteView, "startRemoteView:streamType:view:",                                     \
    (const std::string& userId, int64_t streamType, std::shared_ptr<platform::View> view),         \
    (userId, streamType, view))                                                                    \
  X(void, stopRemoteView, "stopRemoteView:", (const std::string& userId), (userId))                \
  X(void, stopRemoteSubStreamView, "stopRemoteSubStreamView:", (const std::string& userId), (userId)) \
  X(void, stopRemoteView, "stopRemoteView:streamType:", (const std::string& userId, int64_t streamType), \
    (userId, streamType))                                                                          \
  X(void, stopAllRemoteView, "stopAllRemoteView", (), ())                                          \
  X(void, updateRemoteView, "updateRemoteView:streamType:forUser:",                                \
    (std::shared_ptr<platform::View> view, int64_t streamType, const std::string& userId),         \
    (view, streamType, userId))                                                                    \
  X(void, setRemoteRenderParams, "setRemoteRenderParams:streamType:params:",                       \
    (const std::string& userId, int64_t streamType, const QumoRenderParams& params),               \
    (userId, streamType, params))                                                                  \
  X(void, setRemoteViewFillMode, "setRemoteViewFillMode:mode:", (const std::string& userId, int64_t mode), \
    (userId, mode))                                                                                \
  X(void, setRemoteSubStreamViewFillMode, "setRemoteSubStreamViewFillMode:mode:",                  \
    (const std::string& userId, int64_t mode), (userId, mode))                                     \
  X(void, setRemoteViewRotation, "setRemoteViewRotation:rotation:",                                \
    (const std::string& userId, int64_t rotation), (userId, rotation))                             \
  X(void, setRemoteSubStreamViewRotation, "setRemoteSubStreamViewRotation:rotation:",              \
    (const std::string& userId, int64_t rotation), (userId, rotation))                             \
  X(void, setRemoteVideoStreamType, "setRemoteVideoStreamType:type:",                              \
    (const std::string& userId, int64_t streamType), (userId, streamType))                         \
  X(void, setPriorRemoteVideoStreamType, "setPriorRemoteVideoStreamType:", (int64_t streamType),   \
    (streamType))                                                                                  \
  X(void, muteRemoteAudio, "muteRemoteAudio:mute:", (const std::string& userId, bool mute), (userId, mute)) \
  X(void, muteAllRemoteAudio, "muteAllRemoteAudio:", (bool mute), (mute))                          \
  /* Negative volumes count as 0. */                                                               \
  X(void, setRemoteAudioVolume, "setRemoteAudioVolume:volume:", (const std::string& userId, int32_t volume), \
    (userId, volume)) \
  /* Audio frames and recording. A format answers 0, or -1 when it is not */                      \
  /* 16000/32000/44100/48000 Hz, 1 or 2 channels, 160..8192 samples per call. */                    \
  X(void, setAudioFrameDelegate, "setAudioFrameDelegate:", (std::weak_ptr<QumoAudioFrameDelegate> delegate), \
    (delegate))                                                                                    \
  X(int32_t, setCapturedRawAudioFrameDelegateFormat, "setCapturedRawAudioFrameDelegateFormat:",    \
    (const QumoAudioFrameDelegateFormat& format), (format))                                        \
  X(int32_t, setLocalProcessedAudioFrameDelegateFormat, "setLocalProcessedAudioFrameDelegateFormat:", \
    (const QumoAudioFrameDelegateFormat& format), (format))                                        \
  X(int32_t, setMixedPlayAudioFrameDelegateFormat, "setMixedPlayAudioFrameDelegateFormat:",        \
    (const QumoAudioFrameDelegateFormat& format), (format))                                        \
  /* 48000 Hz mono 16-bit to a ".wav", ".pcm" or ".aac" file: 0, -1 already */                      \
  /* recording, -2 empty path or file not made, -3 other extension. */                               \
  X(int32_t, startAudioRecording, "startAudioRecording:", (const QumoAudioRecordingParams& params), (params)) \
  X(void, stopAudioRecording, "stopAudioRecording", (), ())

// Beauty, filter, watermark, snapshots and the application's background
// state. Snapshot blocks run on the delegate queue with the image, or null
// when there is nothing to take; never once the engine is gone.
#define QUMO_CLOUD_PICTURE_METHODS(X)                                                              \
  /* Levels on the 0..10 scale. */                                                                 \
  X(void, setBeautyStyle, "setBeautyStyle:beautyLevel:whitenessLevel:ruddinessLevel:",             \
    (int64_t style, int64_t beautyLevel, int64_t whitenessLevel, int64_t ruddinessLevel),          \
    (style, beautyLevel, whitenessLevel, ruddinessLevel))                                          \
  /* A lookup-table image; null removes the filter. */                                             \
  X(void, setFilter, "setFilter:", (std::shared_ptr<platform::Image> image), (image))              \
  X(void, setFilterConcentration, "setFilterConcentration:", (float concentration), (concentration)) \
  /* The rectangle in fractions of the picture; stream type 2 marks the shared screen. */          \
  X(void, setWatermark, "setWatermark:streamType:rect:",                                           \
    (std::shared_ptr<platform::Image> image, int64_t streamType, const QumoRect& rect),            \
    (image, streamType, rect))                                                                     \
  /* The camera's manager, on the caller's thread. */                                              \
  X(std::shared_ptr<ZoBeautyManager>, getBeautyManager, "getBeautyManager", (), ())                \
  X(void, snapshotVideo, "snapshotVideo:type:completionBlock:",                                    \
    (const std::string& userId, int64_t streamType, QumoSnapshotBlock completion),                 \
    (userId, streamType, completion))                                                              \
  /* Source type 1 takes the view's picture, any other the next frame of the stream. */           \
  X(void, snapshotVideo, "snapshotVideo:type:sourceType:completionBlock:",                         \
    (const std::string& userId, int64_t streamType, uint32_t sourceType, QumoSnapshotBlock completion), \
    (userId, streamType, sourceType, completion))                                                  \
  X(void, onAppEnterBackground, "onAppEnterBackground:", (const void* notification), (notification)) \
  X(void, onAppEnterForeground, "onAppEnterForeground:", (const void* notification), (notification)) \
  /* Waits for the engine queue: never call it from a block running there. */                     \
  X(void, handleAppStateChangeToBackground, "handleAppStateChangeToBackground:", (bool background), \
    (background))

// Screen sharing, and muting video in both directions.
#define QUMO_CLOUD_SCREEN_AND_VIDEO_MUTE_METHODS(X)                                                \
  /* On the caller's thread: the screens first, then the windows. */                               \
  X(std::vector<QumoScreenCaptureSourceInfo>, getScreenCaptureSources,                             \
    "getScreenCaptureSourcesWithThumbnailSize:iconSize:", (QumoSize thumbnailSize, QumoSize iconSize), \
    (thumbnailSize, iconSize))                                                                     \
  X(void, selectScreenCaptureTarget, "selectScreenCaptureTarget:rect:capturesCursor:highlight:",   \
    (const QumoScreenCaptureSourceInfo& source, QumoRect rect, bool capturesCursor, bool highlight), \
    (source, rect, capturesCursor, highlight))                                                     \
  X(void, addExcludedShareWindow, "addExcludedShareWindow:", (int64_t windowId), (windowId))       \
  X(void, removeExcludedShareWindow, "removeExcludedShareWindow:", (int64_t windowId), (windowId)) \
  X(void, removeAllExcludedShareWindows, "removeAllExcludedShareWindows", (), ())                  \
  X(void, addIncludedShareWindow, "addIncludedShareWindow:", (int64_t windowId), (windowId))       \
  X(void, removeIncludedShareWindow, "removeIncludedShareWindow:", (int64_t windowId), (windowId)) \
  X(void, removeAllIncludedShareWindows, "removeAllIncludedShareWindows", (), ())                  \
  X(void, startScreenCapture, "startScreenCapture:", (std::shared_ptr<platform::View> view), (view)) \
  /* A null parameter brings back the automatic encoder settings. */                               \
  X(void, startScreenCapture, "startScreenCapture:streamType:encParam:",                           \
    (std::shared_ptr<platform::View> view, int64_t streamType, std::shared_ptr<QumoVideoEncParam> param), \
    (view, streamType, param))                                                                     \
  /* These four answer 0 at once. */                                                               \
  X(int32_t, stopScreenCapture, "stopScreenCapture", (), ())                                       \
  X(int32_t, pauseScreenCapture, "pauseScreenCapture", (), ())                                     \
  X(int32_t, resumeScreenCapture, "resumeScreenCapture", (), ())                                   \
  X(int32_t, resetScreenCaptureRect, "resetScreenCaptureRect:", (QumoRect rect), (rect))           \
  X(void, muteLocalVideo, "muteLocalVideo:", (bool mute), (mute))                                  \
  /* A null image removes it; the rate is held within 5..10. */                                   \
  X(void, setVideoMuteImage, "setVideoMuteImage:fps:", (std::shared_ptr<platform::Image> image, int64_t fps), \
    (image, fps))                                                                                  \
  X(void, enableBlackStream, "enableBlackStream:", (bool enable), (enable))                        \
  X(void, muteRemoteVideoStream, "muteRemoteVideoStream:mute:", (const std::string& userId, bool mute), \
    (userId, mute))                                                                                \
  X(void, muteAllRemoteVideoStreams, "muteAllRemoteVideoStreams:", (bool mute), (mute))

// Forwarding the room's media beyond it: publishing under a stream id,
// relaying to an address and mixing in the cloud. Results come through the
// publishing callbacks; the parameter objects are copied at the call.
#define QUMO_CLOUD_PUBLISHING_METHODS(X)                                                           \
  /* No stream id: onStartPublishing with -3334 at once. Type 2 publishes the sub stream, */     \
  /* any other the big one. */                                                                     \
  X(void, startPublishing, "startPublishing:type:",                                                \
    (const std::optional<std::string>& streamId, int64_t streamType), (streamId, streamType))     \
  X(void, stopPublishing, "stopPublishing", (), ())                                                \
  /* A null parameter is only logged. */                                                           \
  X(void, startPublishCDNStream, "startPublishCDNStream:", (std::shared_ptr<const QumoPublishCDNParam> param), \
    (param))                                                                                       \
  X(void, stopPublishCDNStream, "stopPublishCDNStream", (), ())                                    \
  /* Null stops the mix; mode 4 with an unset size asks the main screen's size. */               \
  X(void, setMixTranscodingConfig, "setMixTranscodingConfig:",                                     \
    (std::shared_ptr<const QumoTranscodingConfig> config), (config))

// Other rooms: the cross-room link, switching rooms within the session and
// the receive mode of rooms entered later.
#define QUMO_CLOUD_OTHER_ROOM_METHODS(X)                                                           \
  /* A JSON text with "roomId" or "strRoomId", "userId" and "sign"; refused (-3330) */           \
  /* to an audience member. */                                                                     \
  X(void, connectOtherRoom, "connectOtherRoom:", (const std::optional<std::string>& param), (param)) \
  X(void, disconnectOtherRoom, "disconnectOtherRoom", (), ())                                      \
  /* The result comes through onSwitchRoom. */                                                     \
  X(void, switchRoom, "switchRoom:", (const QumoSwitchRoomConfig& config), (config))               \
  X(void, setDefaultStreamRecvMode, "setDefaultStreamRecvMode:video:", (bool audio, bool video),   \
    (audio, video))                                                                                \
  /* A further room connection on this engine's queue and delegate queue; null on a sub cloud. */ \
  X(std::shared_ptr<QumoCloud>, createSubCloud, "createSubCloud", (), ())                          \
  /* Only a sub cloud this engine made is torn down. */                                            \
  X(void, destroySubCloud, "destroySubCloud:", (std::shared_ptr<QumoCloud> subCloud), (subCloud))

// Sound effects, the one background music and the voice, over the audio
// effect manager. Effect ids and the application's music ids never meet:
// the engine plays effects and its music under ids above the 32-bit range.
#define QUMO_CLOUD_AUDIO_EFFECT_METHODS(X)                                                         \
  /* The same manager on every call, on the caller's thread. */                                   \
  X(std::shared_ptr<ZoAudioEffectManager>, getAudioEffectManager, "getAudioEffectManager", (), ()) \
  /* Sets the volume, then plays the whole file; a failed start and the end */                    \
  /* (0 normal, else the player's code) come through onAudioEffectFinished. */                    \
  X(void, playAudioEffect, "playAudioEffect:", (std::shared_ptr<const QumoAudioEffectParam> effect), (effect)) \
  X(void, stopAudioEffect, "stopAudioEffect:", (int32_t effectId), (effectId))                    \
  /* Leaves the background music and the application's music playing. */                          \
  X(void, stopAllAudioEffects, "stopAllAudioEffects", (), ())                                      \
  X(void, setAudioEffectVolume, "setAudioEffectVolume:volume:", (int32_t effectId, int32_t volume), \
    (effectId, volume))                                                                            \
  X(void, setAllAudioEffectsVolume, "setAllAudioEffectsVolume:", (int32_t volume), (volume))       \
  X(void, pauseAudioEffect, "pauseAudioEffect:", (int32_t effectId), (effectId))                  \
  X(void, resumeAudioEffect, "resumeAudioEffect:", (int32_t effectId), (effectId))                \
  /* A second call replaces the blocks of the first; null blocks are skipped. */                  \
  X(void, playBGM, "playBGM:withBeginNotify:withProgressNotify:andCompleteNotify:",                \
    (const std::optional<std::string>& path, ZoAudioMusicStartBlock beginNotify,                    \
     ZoAudioMusicProgressBlock progressNotify, ZoAudioMusicCompleteBlock completeNotify),           \
    (path, beginNotify, progressNotify, completeNotify))                                           \
  X(void, stopBGM, "stopBGM", (), ())                                                              \
  X(void, pauseBGM, "pauseBGM", (), ())                                                            \
  X(void, resumeBGM, "resumeBGM", (), ())                                                          \
  /* -1 without a path or for a file that cannot be opened. */                                    \
  X(int64_t, getBGMDuration, "getBGMDuration:", (const std::optional<std::string>& path), (path))  \
  /* Always 0, also when no music plays. */                                                        \
  X(int32_t, setBGMPosition, "setBGMPosition:", (int64_t position), (position))                    \
  /* Playout and publish volume at once. */                                                        \
  X(void, setBGMVolume, "setBGMVolume:", (int64_t volume), (volume))                               \
  X(void, setBGMPlayoutVolume, "setBGMPlayoutVolume:", (int64_t volume), (volume))                 \
  X(void, setBGMPublishVolume, "setBGMPublishVolume:", (int64_t volume), (volume))                 \
  /* The microphone's software volume; unlike setAudioCaptureVolume not kept. */                 \
  X(void, setMicVolumeOnMixing, "setMicVolumeOnMixing:", (int64_t volume), (volume))               \
  X(void, setReverbType, "setReverbType:", (int64_t type), (type))                                 \
  X(void, setVoiceChangerType, "setVoiceChangerType:", (int64_t type), (type))

// Voice volumes: onUserVoiceVolume every interval ms (below 100 counts as
// 100) while in a room; 0 switches it off. Leaving a room switches it off.
#define QUMO_CLOUD_VOLUME_EVALUATION_METHODS(X)                                                    \
  X(void, enableAudioVolumeEvaluation, "enableAudioVolumeEvaluation:", (uint64_t interval), (interval))

// Small messages to the other members, at most 30 a second together and
// refused to the audience. Checked on the caller's thread: true means
// accepted for sending, not delivered.
#define QUMO_CLOUD_CUSTOM_MESSAGE_METHODS(X)                                                       \
  /* The command id is sent as its low 32 bits; data must not be empty. */                         \
  X(bool, sendCustomCmdMsg, "sendCustomCmdMsg:data:reliable:ordered:",                             \
    (int64_t cmdID, const QumoBytes& data, bool reliable, bool ordered), (cmdID, data, reliable, ordered)) \
  /* 1 to 1000 bytes, inside the main video stream. */                                             \
  X(bool, sendSEIMsg, "sendSEIMsg:repeatCount:", (const QumoBytes& data, int32_t repeatCount),     \
    (data, repeatCount))

// Devices, through the engine's device manager (made on the first of these
// calls), on the caller's thread. Device ids are those of the lists.
#define QUMO_CLOUD_DEVICE_METHODS(X)                                                               \
  X(std::shared_ptr<ZoDeviceManager>, getDeviceManager, "getDeviceManager", (), ())                \
  X(std::vector<ZoMediaDeviceInfo>, getMicDevicesList, "getMicDevicesList", (), ())                \
  X(ZoMediaDeviceInfo, getCurrentMicDevice, "getCurrentMicDevice", (), ())                         \
  /* Always 0. */                                                                                  \
  X(int32_t, setCurrentMicDevice, "setCurrentMicDevice:", (const std::string& deviceId), (deviceId)) \
  /* Held within 0..100. */                                                                        \
  X(void, setCurrentMicDeviceVolume, "setCurrentMicDeviceVolume:", (int64_t volume), (volume))     \
  X(float, getCurrentMicDeviceVolume, "getCurrentMicDeviceVolume", (), ())                         \
  X(int64_t, setCurrentMicDeviceMute, "setCurrentMicDeviceMute:", (bool mute), (mute))             \
  X(bool, getCurrentMicDeviceMute, "getCurrentMicDeviceMute", (), ())                              \
  X(std::vector<ZoMediaDeviceInfo>, getSpeakerDevicesList, "getSpeakerDevicesList", (), ())        \
  X(ZoMediaDeviceInfo, getCurrentSpeakerDevice, "getCurrentSpeakerDevice", (), ())                 \
  /* Always 0. */                                                                                  \
  X(int32_t, setCurrentSpeakerDevice, "setCurrentSpeakerDevice:", (const std::string& deviceId),   \
    (deviceId))                                                                                    \
  X(float, getCurrentSpeakerDeviceVolume, "getCurrentSpeakerDeviceVolume", (), ())                 \
  /* Held within 0..100; always 0. */                                                              \
  X(int32_t, setCurrentSpeakerDeviceVolume, "setCurrentSpeakerDeviceVolume:", (int64_t volume),    \
    (volume))                                                                                      \
  X(int64_t, setCurrentSpeakerDeviceMute, "setCurrentSpeakerDeviceMute:", (bool mute), (mute))     \
  X(bool, getCurrentSpeakerDeviceMute, "getCurrentSpeakerDeviceMute", (), ())                      \
  /* The tests; see ZoDeviceManager. */                                                            \
  X(int64_t, startMicDeviceTest, "startMicDeviceTest:testEcho:", (int64_t interval, ZoMicTestBlock testEcho), \
    (interval, testEcho))                                                                          \
  X(int64_t, stopMicDeviceTest, "stopMicDeviceTest", (), ())                                       \
  X(int64_t, startSpeakerDeviceTest, "startSpeakerDeviceTest:onVolumeChanged:",                    \
    (const std::string& audioFilePath, ZoSpeakerTestBlock onVolumeChanged), (audioFilePath, onVolumeChanged)) \
  X(int64_t, stopSpeakerDeviceTest, "stopSpeakerDeviceTest", (), ())                               \
  X(void, startCameraDeviceTestInView, "startCameraDeviceTestInView:", (std::shared_ptr<platform::View> view), \
    (view))                                                                                        \
  X(void, stopCameraDeviceTest, "stopCameraDeviceTest", (), ())                                    \
  /* The default camera first. */                                                                  \
  X(std::vector<ZoMediaDeviceInfo>, getCameraDevicesList, "getCameraDevicesList", (), ())          \
  X(ZoMediaDeviceInfo, getCurrentCameraDevice, "getCurrentCameraDevice", (), ())

// The network speed test, the video QoS preference and the capture of the
// computer's own sound output through the loopback driver.
#define QUMO_CLOUD_SPEED_TEST_AND_LOOPBACK_METHODS(X)                                              \
  /* Without a user id or signature nothing runs and the block is never called; */                \
  /* a new start replaces the block of the running test. */                                        \
  X(void, startSpeedTest, "startSpeedTest:userId:userSig:completion:",                             \
    (uint32_t sdkAppId, const std::optional<std::string>& userId,                                  \
     const std::optional<std::string>& userSig, QumoSpeedTestCompletion completion),               \
    (sdkAppId, userId, userSig, completion))                                                       \
  /* Results still on their way are dropped. */                                                    \
  X(void, stopSpeedTest, "stopSpeedTest", (), ())                                                  \
  /* A preference other than 1 or 2 becomes 2, also in the caller's object. */                    \
  X(void, setNetworkQosParam, "setNetworkQosParam:", (std::shared_ptr<QumoNetworkQosParam> param), \
    (param))                                                                                       \
  /* Installs the driver when needed; the outcome comes through onSystemAudioLoopbackError */      \
  /* (0 when the driver is in place). */                                                           \
  X(void, startSystemAudioLoopback, "startSystemAudioLoopback", (), ())                            \
  X(void, stopSystemAudioLoopback, "stopSystemAudioLoopback", (), ())                              \
  X(void, setSystemAudioLoopbackVolume, "setSystemAudioLoopbackVolume:", (uint32_t volume), (volume)) \
  /* Accepted and ignored. */                                                                      \
  X(void, setSubStreamMixVolume, "setSubStreamMixVolume:", (int64_t volume), (volume))
// Settings given as JSON text: {"api": name, "params": {...}}. Nothing is
// answered; every outcome is a log line.
#define QUMO_CLOUD_EXPERIMENTAL_API_METHODS(X)                                                     \
  X(void, callExperimentalAPI, "callExperimentalAPI:", (const std::string& json), (json))          \
  /* Registers the listener with the room's network (an empty pointer removes it) and */       \
  /* answers the handle that names it in the JSON command "setEncodedDataProcessingListener". */ \
  X(uint64_t, setEncodedDataProcessingListener, "setEncodedDataProcessingListener:",               \
    (std::shared_ptr<QumoEncodedDataProcessingListener> listener), (listener))                     \
  /* `params` is a JSON object with videoWidth, videoHeight, videoFps, videoBitrate and */          \
  /* optionally streamType, minVideoBitrate and rcMethod. */                                       \
  X(void, setVideoEncodeParamEx, "setVideoEncodeParamEx:", (const std::string& params), (params))

// Frames and samples from the application instead of (or beside) the camera
// and the microphone. Frames are checked on the caller's thread; the bytes of
// a frame are copied before the call returns.
#define QUMO_CLOUD_CUSTOM_CAPTURE_METHODS(X)                                                       \
  /* Stream type 2 (sub) switches the sub stream, any other the camera stream. */                  \
  X(void, enableCustomVideoCapture, "enableCustomVideoCapture:enable:", (int64_t streamType, bool enable), \
    (streamType, enable))                                                                          \
  X(void, enableCustomVideoCapture, "enableCustomVideoCapture:", (bool enable), (enable))          \
  X(void, enableSubCustomVideoCapture, "enableSubCustomVideoCapture:", (bool enable), (enable))    \
  X(void, sendCustomVideoData, "sendCustomVideoData:frame:",                                       \
    (int64_t streamType, std::shared_ptr<QumoVideoFrame> frame), (streamType, frame))              \
  X(void, sendCustomVideoData, "sendCustomVideoData:", (std::shared_ptr<QumoVideoFrame> frame), (frame)) \
  X(void, enableCustomAudioCapture, "enableCustomAudioCapture:", (bool enable), (enable))          \
  X(void, sendCustomAudioData, "sendCustomAudioData:", (const QumoAudioFrame& frame), (frame))     \
  X(void, enableMixExternalAudioFrame, "enableMixExternalAudioFrame:playout:", (bool publish, bool playout), \
    (publish, playout))                                                                            \
  X(void, mixExternalAudioFrame, "mixExternalAudioFrame:", (const QumoAudioFrame& frame), (frame))

// Frames taken out of the engine: the local preview's, a remote user's
// decoded ones, and the camera's before encoding for the application's own
// processing. Render formats 1 (I420), 5 (NV12) and 6 (BGRA) with buffer
// types 1 (pixel buffer) and 2 (bytes) are accepted, else -1327 (format) or
// -1328 (buffer type), also with a null delegate; frames arrive on the
// modules' threads.
#define QUMO_CLOUD_CUSTOM_RENDER_METHODS(X)                                                        \
  X(int32_t, setLocalVideoRenderDelegate, "setLocalVideoRenderDelegate:pixelFormat:bufferType:",   \
    (std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat, int64_t bufferType),    \
    (delegate, pixelFormat, bufferType))                                                           \
  /* Only for a user in the room; leaving the room forgets every one. */                           \
  X(int32_t, setRemoteVideoRenderDelegate, "setRemoteVideoRenderDelegate:delegate:pixelFormat:bufferType:", \
    (const std::string& userId, std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat, \
     int64_t bufferType),                                                                          \
    (userId, delegate, pixelFormat, bufferType))                                                   \
  /* Any format and buffer type; always 0. */                                                      \
  X(int32_t, setLocalVideoProcessDelegete, "setLocalVideoProcessDelegete:pixelFormat:bufferType:", \
    (std::weak_ptr<QumoVideoFrameDelegate> delegate, int64_t pixelFormat, int64_t bufferType),     \
    (delegate, pixelFormat, bufferType))
