// The delegate protocols' callbacks as lists, held against the protocols
// at compile time: every listed callback overrides its declaration, the
// `Method` enum has one value per entry in the list's order, and each
// callback, overridden alone, is the one its override table answers. A
// callback added to a protocol without its enum value, its table entry or
// its entry here fails this file.
//
// X(name, (parameter types)).
#include <cstddef>

#include "qumo/QumoCloudDelegate.h"
#include "qumo/QumoDelegateMethods.h"
#include "qumo/ZoAudioEffectManager.h"

// The parameter types stand in parentheses of their own, so that their commas do not split them
// into several macro arguments. The order matters: an entry's position must equal its enum value,
// so onError has to be 0 and onScreenCaptureStoped, the 44th entry, has to be 43. A new callback
// goes to the same position here as in the enum.
#define QUMO_CLOUD_DELEGATE_METHODS(X)                                                                    \
  X(onError, (int32_t, const std::string&, const void*))                                                  \
  X(onWarning, (int32_t, const std::string&, const void*))                                                \
  X(onEnterRoom, (int64_t))                                                                               \
  X(onExitRoom, (int64_t))                                                                                \
  X(onSwitchRole, (int32_t, const std::string&))                                                          \
  X(onConnectOtherRoom, (const std::string&, int32_t, const std::string&))                                \
  X(onDisconnectOtherRoom, (int32_t, const std::string&))                                                 \
  X(onSwitchRoom, (int32_t, const std::string&))                                                          \
  X(onRemoteUserEnterRoom, (const std::string&))                                                          \
  X(onRemoteUserLeaveRoom, (const std::string&, int64_t))                                                 \
  X(onUserVideoAvailable, (const std::string&, bool))                                                     \
  X(onUserSubStreamAvailable, (const std::string&, bool))                                                 \
  X(onUserAudioAvailable, (const std::string&, bool))                                                     \
  X(onFirstVideoFrame, (const std::string&, int64_t, int32_t, int32_t))                                   \
  X(onFirstAudioFrame, (const std::string&))                                                              \
  X(onSendFirstLocalVideoFrame, (int64_t))                                                                \
  X(onSendFirstLocalAudioFrame, ())                                                                       \
  X(onUserEnter, (const std::string&))                                                                    \
  X(onUserExit, (const std::string&, int64_t))                                                            \
  X(onNetworkQuality,                                                                                     \
    (std::shared_ptr<const QumoQualityInfo>, const std::vector<std::shared_ptr<const QumoQualityInfo>>&)) \
  X(onStatistics, (std::shared_ptr<const QumoStatistics>))                                                \
  X(onConnectionLost, ())                                                                                 \
  X(onTryToReconnect, ())                                                                                 \
  X(onConnectionRecovery, ())                                                                             \
  X(onCameraDidReady, ())                                                                                 \
  X(onMicDidReady, ())                                                                                    \
  X(onUserVoiceVolume, (const std::vector<std::shared_ptr<const QumoVolumeInfo>>&, int64_t))              \
  X(onDevice, (const std::string&, int64_t, int64_t))                                                     \
  X(onAudioDeviceCaptureVolumeChanged, (int64_t, bool))                                                   \
  X(onAudioDevicePlayoutVolumeChanged, (int64_t, bool))                                                   \
  X(onSystemAudioLoopbackError, (int32_t))                                                                \
  X(onRecvCustomCmdMsgUserId, (const std::string&, int64_t, uint32_t, const QumoBytes&))                  \
  X(onMissCustomCmdMsgUserId, (const std::string&, int64_t, int64_t, int64_t))                            \
  X(onRecvSEIMsg, (const std::string&, const QumoBytes&))                                                 \
  X(onStartPublishing, (int32_t, const std::string&))                                                     \
  X(onStopPublishing, (int32_t, const std::string&))                                                      \
  X(onStartPublishCDNStream, (int32_t, const std::string&))                                               \
  X(onStopPublishCDNStream, (int32_t, const std::string&))                                                \
  X(onSetMixTranscodingConfig, (int32_t, const std::string&))                                             \
  X(onAudioEffectFinished, (int32_t, int32_t))                                                            \
  X(onScreenCaptureStarted, ())                                                                           \
  X(onScreenCapturePaused, (int32_t))                                                                     \
  X(onScreenCaptureResumed, (int32_t))                                                                    \
  X(onScreenCaptureStoped, (int32_t))

// Types have to match the protocol's declarations exactly, const and references included, since
// each entry is compiled as an override.
#define QUMO_AUDIO_FRAME_DELEGATE_METHODS(X)                                             \
  X(onCapturedRawAudioFrame, (std::shared_ptr<const QumoAudioFrame>))                    \
  X(onLocalProcessedAudioFrame, (std::shared_ptr<const QumoAudioFrame>))                 \
  X(onRemoteUserAudioFrame, (std::shared_ptr<const QumoAudioFrame>, const std::string&)) \
  X(onMixedPlayAudioFrame, (std::shared_ptr<const QumoAudioFrame>))                      \
  X(onMixedAllAudioFrame, (std::shared_ptr<const QumoAudioFrame>))

// A list of one entry still goes through both checks: its enum value must be 0 and the table must
// have the callback at that place.
#define QUMO_VIDEO_RENDER_DELEGATE_METHODS(X) \
  X(onRenderVideoFrame, (std::shared_ptr<const QumoVideoFrame>, const std::string&, int64_t))

// Both frames are pointers to non-const here, unlike in the render list, and names are taken
// letter for letter from the protocol. A corrected spelling in this list alone would override
// nothing and stop the build.
#define QUMO_VIDEO_FRAME_DELEGATE_METHODS(X)                                                 \
  X(onProcessVideoFrame, (std::shared_ptr<QumoVideoFrame>, std::shared_ptr<QumoVideoFrame>)) \
  X(onGLContextDestory, ())

#define QUMO_LOG_DELEGATE_METHODS(X) X(onLog, (std::string_view, int64_t, std::string_view))

#define ZO_AUDIO_EFFECT_MANAGER_DELEGATE_METHODS(X) X(onSwitchVoiceEarMonitor, (bool))

namespace zomirel::api {
namespace {

// Count is deduced from the array built out of the list, so it is the number of entries and needs
// no upkeep by hand.
template <typename Protocol, std::size_t Count>
constexpr bool InMethodOrder(const typename Protocol::Method (&order)[Count]) {
  // The loop alone would accept a list that stops early: 43 entries in the right order match their
  // positions although the protocol counts 44.
  if (Count != Protocol::kMethodCount) return false;
  for (std::size_t i = 0; i < Count; ++i) {
    // Holds only when the values start at 0 and have no gaps. If the list had onEnterRoom before
    // onWarning, order[1] would be 2 and the check would fail at i = 1.
    if (static_cast<std::size_t>(order[i]) != i) return false;
  }
  return true;
}

// The table of a class that overrides only `method` answers that one alone.
template <typename Protocol, typename Only>
constexpr bool AnswersOnly(typename Protocol::Method method) {
  // The table is computed from the type alone, with no object made, which lets the check run in a
  // static_assert. The word `template` is needed because Protocol is itself a template parameter
  // here.
  const auto table = Protocol::template Overridden<Only>();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Compares in both directions. For onWarning, value 1, the table must be true at 1 and false
    // elsewhere, so a callback that is missing, one that sits at another's place and one that is
    // answered twice all fail.
    if (table[i] != (i == static_cast<std::size_t>(method))) return false;
  }
  return true;
}

// Turns an entry into its enum value and ignores the parameters. The comma after the last value is
// allowed in a braced initializer.
#define QUMO_DETAIL_ORDER_ENTRY(name, params) Protocol::Method::name,
// Gives each callback a struct that overrides it and nothing else. `override` makes the compiler
// reject an entry whose name or types differ from the protocol, and the static_assert then checks
// the table's answer for that struct. `Protocol` is not a macro parameter: it is the alias in the
// namespace where the list is expanded.
#define QUMO_DETAIL_ONLY_ENTRY(name, params)                                \
  struct Only_##name : Protocol {                                           \
    void name params override {}                                            \
  };                                                                        \
  static_assert(AnswersOnly<Protocol, Only_##name>(Protocol::Method::name), \
                #name " is not at its place in the override table");
// LIST is the name of a list macro and is expanded twice, first into the order array and then into
// the structs with their checks. The alias has to come before both, as the entry macros refer to
// it. A namespace for each protocol keeps `Protocol`, `kOrder` and the structs from colliding when
// the macro is used again.
#define QUMO_DETAIL_CHECK_PROTOCOL(space, Self, LIST)                                              \
  namespace space {                                                                                \
  using Protocol = Self;                                                                           \
  constexpr Protocol::Method kOrder[] = {LIST(QUMO_DETAIL_ORDER_ENTRY)};                           \
  static_assert(InMethodOrder<Protocol>(kOrder), #Self "'s Method enum does not follow its list"); \
  LIST(QUMO_DETAIL_ONLY_ENTRY)                                                                     \
  }

// Each use needs a namespace name not used before in this block. The checks happen entirely during
// compilation, so nothing here has to be called. A new protocol needs a list above, a line here
// and an #undef for its list at the end.
QUMO_DETAIL_CHECK_PROTOCOL(cloud, QumoCloudDelegate, QUMO_CLOUD_DELEGATE_METHODS)
QUMO_DETAIL_CHECK_PROTOCOL(audio_frame, QumoAudioFrameDelegate, QUMO_AUDIO_FRAME_DELEGATE_METHODS)
QUMO_DETAIL_CHECK_PROTOCOL(video_render, QumoVideoRenderDelegate, QUMO_VIDEO_RENDER_DELEGATE_METHODS)
QUMO_DETAIL_CHECK_PROTOCOL(video_frame, QumoVideoFrameDelegate, QUMO_VIDEO_FRAME_DELEGATE_METHODS)
QUMO_DETAIL_CHECK_PROTOCOL(log_delegate, QumoLogDelegate, QUMO_LOG_DELEGATE_METHODS)
QUMO_DETAIL_CHECK_PROTOCOL(audio_effect_manager, ZoAudioEffectManagerDelegate, ZO_AUDIO_EFFECT_MANAGER_DELEGATE_METHODS)

#undef QUMO_DETAIL_CHECK_PROTOCOL
#undef QUMO_DETAIL_ONLY_ENTRY
#undef QUMO_DETAIL_ORDER_ENTRY

}  // namespace
}  // namespace zomirel::api

#undef ZO_AUDIO_EFFECT_MANAGER_DELEGATE_METHODS
#undef QUMO_LOG_DELEGATE_METHODS
#undef QUMO_VIDEO_FRAME_DELEGATE_METHODS
#undef QUMO_VIDEO_RENDER_DELEGATE_METHODS
#undef QUMO_AUDIO_FRAME_DELEGATE_METHODS
#undef QUMO_CLOUD_DELEGATE_METHODS
