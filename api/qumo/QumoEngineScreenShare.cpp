// Screen sharing: the sources on offer, the chosen source and its area, the
// stream the sharing is published in (the sub stream, or the big stream in
// place of the camera), and the encoder settings the engine derives from the
// source's size until the application gives its own.
#include <cstdio>
#include <utility>

#include "api/common/ZoWindowInfo.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// Event number under which share starts and stops are recorded; the state and the stream type
// travel with it.
constexpr int kShareEventState = 4006;
constexpr uint32_t kShareStarted = 2;
constexpr uint32_t kShareStopped = 3;
// Reported with value 1 when sharing starts and 0 when it stops, for the stream it runs in.
constexpr int kShareKeyPointCapture = 40046;
constexpr int64_t kShareInputDisplay = 1;
constexpr int64_t kShareInputWindow = 2;
// 2,073,600 pixels. Sources below this keep their own size, rounded; sources at or above it get a
// fixed 1080p size.
constexpr int64_t kShareAutoPixelLimit = 1920 * 1080;
constexpr int32_t kShareRcMethodAuto = 2;

void ReportShareState(uint32_t state, int32_t streamType) {
  ZoCEventRecorderProxy::addEventMsg(QumoEngine::kLocalUserId, kShareEventState, state, 0xFFFFFFFF, "",
                                     streamType);
}

// A source id is a decimal number; anything else names no source (0).
int64_t ShareSourceNumber(const std::optional<std::string>& id) {
  if (!id) return 0;
  long long value = 0;
  char rest = 0;
  // The %c catches trailing text: "41" converts one item and is accepted, "41a" converts two and
  // yields 0, and an empty id converts none and also yields 0.
  if (std::sscanf(id->c_str(), "%lld%c", &value, &rest) != 1) return 0;
  return static_cast<int64_t>(value);
}

ZoRect ShareRectFrom(QumoRect rect) { return ZoRect{rect.x, rect.y, rect.width, rect.height}; }

// Log text only, for example {{10, 20}, {300, 200}}.
std::string ShareRectText(QumoRect rect) {
  return StringFormat("{{%g, %g}, {%g, %g}}", rect.x, rect.y, rect.width, rect.height);
}

}  // namespace

// ---- public calls ----

std::vector<QumoScreenCaptureSourceInfo> QumoEngine::getScreenCaptureSources(QumoSize thumbnailSize,
                                                                            QumoSize iconSize) {
  // Runs directly on the caller's thread, because the result has to be returned. Either list
  // function may be unset and then adds nothing; screens come before windows.
  std::vector<QumoScreenCaptureSourceInfo> sources;
  const ZoScreenSources& lists = services_.screen_sources;
  if (lists.screen_list) sources = lists.screen_list();
  if (lists.window_list) {
    for (auto& window : lists.window_list()) sources.push_back(std::move(window));
  }
  // The sizes are only noted in the entries as the caller's request; no image is scaled here.
  for (auto& source : sources) {
    source.thumbnailSize = thumbnailSize;
    source.iconSize = iconSize;
  }
  return sources;
}

// Works in two halves: logging, filtering and window activation happen on the caller's thread,
// then the module set-up and the automatic size follow on the engine queue. It starts the capturer
// but adds no up stream; publishing waits for startScreenCapture.
void QumoEngine::selectScreenCaptureTarget(const QumoScreenCaptureSourceInfo& source, QumoRect rect,
                                           bool capturesCursor, bool highlight) {
  apiLog(StringFormat("selectScreenCaptureTarget type: %lld, ID: %s, rect: %s, capturesCursor: %d, highlight: %d",
                      static_cast<long long>(source.type), source.sourceId.value_or("(null)").c_str(),
                      ShareRectText(rect).c_str(), capturesCursor ? 1 : 0, highlight ? 1 : 0),
         true);
  // Returning before anything is queued leaves the earlier source, area and automatic size in
  // place.
  if (source.type == QumoScreenCaptureSourceTypeUnknown) return;
  // A highlighted window is shared with its application in front, on the
  // caller's thread; a screen has no owner to bring forward.
  if (highlight && source.type == QumoScreenCaptureSourceTypeWindow && source.extInfo &&
      services_.screen_sources.activate_process) {
    const int32_t pid = ZoWindowInfo::newWithDict(*source.extInfo)->ownerPID;
    // A window whose dictionary gives no owner process has no positive pid, so nothing is
    // activated.
    if (pid > 0) services_.screen_sources.activate_process(pid);
  }
  // Source and settings are captured by value, since the task may run after the caller's objects
  // are gone.
  asyncRun([source, rect, capturesCursor, highlight](QumoEngine& engine) {
    const int64_t number = ShareSourceNumber(source.sourceId);
    // Stays 0x0 when the source cannot be measured: a display that is not found, or a window
    // without extInfo. The stored frame is then zero, and the flush does nothing.
    ZoSize sourceSize;
    int64_t input = kShareInputWindow;
    if (source.type == QumoScreenCaptureSourceTypeScreen) {
      input = kShareInputDisplay;
      const auto& displaySize = engine.services_.screen_sources.display_size;
      if (displaySize) sourceSize = displaySize(number).value_or(ZoSize{});
    } else if (source.extInfo) {
      const ZoRect bounds = ZoWindowInfo::newWithDict(*source.extInfo)->bounds;
      sourceSize = ZoSize{bounds.width, bounds.height};
    }
    if (const auto& screen = engine.screen_capture_) {
      // The id first: the source change makes the capturer from it.
      screen->setDisplayID(number);
      screen->setVideoInputSource(input);
      screen->setCropRect(ShareRectFrom(rect));
      screen->setCapturesCursor(capturesCursor);
      screen->setHighlight(highlight);
      screen->startVideoCapture();
    }
    // With encoder settings from the application in force, the source still changes above, but the
    // stored frame and the encoder are left alone.
    if (!engine.auto_set_screen_param_) return;
    const ZoSize size = autoScreenSize(sourceSize);
    // Kept even when sharing is not running, so that a later start can flush the size of a source
    // chosen beforehand.
    engine.screen_frame_ = ZoRect{0, 0, size.width, size.height};
    if (engine.started_screen_capture_) engine.flushScreenCaptureEncodeConfig();
  });
}

// Like the other window list calls below, this is queued behind earlier engine calls and does
// nothing if there is no screen module.
void QumoEngine::addExcludedShareWindow(int64_t windowId) {
  apiLog(StringFormat("addExcludedShareWindow windowID:%lld", static_cast<long long>(windowId)), true);
  asyncRun([windowId](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->addExcludedWindow(windowId);
  });
}

void QumoEngine::removeExcludedShareWindow(int64_t windowId) {
  apiLog(StringFormat("removeExcludedShareWindow windowID:%lld", static_cast<long long>(windowId)), true);
  asyncRun([windowId](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->removeExcludedWindow(windowId);
  });
}

void QumoEngine::removeAllExcludedShareWindows() {
  apiLog("removeAllExcludedShareWindows", true);
  asyncRun([](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->removeAllExcludedWindows();
  });
}

void QumoEngine::addIncludedShareWindow(int64_t windowId) {
  apiLog(StringFormat("addIncludedShareWindow windowID:%lld", static_cast<long long>(windowId)), true);
  asyncRun([windowId](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->addIncludedShareWindow(windowId);
  });
}

void QumoEngine::removeIncludedShareWindow(int64_t windowId) {
  apiLog(StringFormat("removeIncludedShareWindow windowID:%lld", static_cast<long long>(windowId)), true);
  asyncRun([windowId](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->removeIncludedShareWindow(windowId);
  });
}

void QumoEngine::removeAllIncludedShareWindows() {
  apiLog("removeAllIncludedShareWindows", true);
  asyncRun([](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->removeAllIncludedShareWindows();
  });
}

// Shares in the sub stream and leaves the sizing mode as it was: if the application's own
// parameters are in force, the flush returns early and they stay.
void QumoEngine::startScreenCapture(std::shared_ptr<platform::View> view) {
  apiLog(StringFormat("Local-startScreenCapture self:%p", static_cast<void*>(this)), true);
  asyncRun([view = std::move(view)](QumoEngine& engine) {
    engine.startScreenCaptureInternal(view, false);
    engine.flushScreenCaptureEncodeConfig();
  });
}

void QumoEngine::startScreenCapture(std::shared_ptr<platform::View> view, int64_t streamType,
                                    std::shared_ptr<QumoVideoEncParam> param) {
  // Every type other than the sub type selects the big stream, so the small type does too.
  const bool inBigStream = streamType != QumoVideoStreamTypeSub;
  apiLog(StringFormat("Local-startScreenCapture:%p inBigStream:%d useDefaultEncParam:%d self:%p",
                      static_cast<void*>(view.get()), inBigStream ? 1 : 0, param ? 0 : 1, static_cast<void*>(this)),
         true);
  asyncRun([view = std::move(view), inBigStream, param = std::move(param)](QumoEngine& engine) {
    engine.startScreenCaptureInternal(view, inBigStream);
    // This part also runs when the internal start was ignored, so a second start during sharing
    // can still change the encoder settings.
    if (param) {
      engine.dosetSubStreamEncoderParam(param, ZoSize{});
      return;
    }
    // Must come before the flush, which returns early while automatic sizing is off.
    engine.auto_set_screen_param_ = true;
    engine.flushScreenCaptureEncodeConfig();
    if (engine.screen_capture_) engine.screen_capture_->setRcMethod(kShareRcMethodAuto);
  });
}

// Returns 0 at once; the stop itself happens later on the engine queue.
int32_t QumoEngine::stopScreenCapture() {
  apiLog(StringFormat("Local-stopScreenCapture self:%p", static_cast<void*>(this)), true);
  asyncRun([](QumoEngine& engine) { engine.stopScreenCaptureInternal(true); });
  return 0;
}

// Pausing touches the capturer alone: the started flag and the up stream stay, so the share still
// counts as running.
int32_t QumoEngine::pauseScreenCapture() {
  apiLog(StringFormat("Local-pauseScreenCapture self:%p", static_cast<void*>(this)), true);
  asyncRun([](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->pauseCapture();
  });
  return 0;
}

int32_t QumoEngine::resumeScreenCapture() {
  apiLog(StringFormat("Local-resumeScreenCapture self:%p", static_cast<void*>(this)), true);
  asyncRun([](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->resumeCapture();
  });
  return 0;
}

// Changes the captured area without recomputing screen_frame_, so the automatic encoder size still
// follows the whole source.
int32_t QumoEngine::resetScreenCaptureRect(QumoRect rect) {
  apiLog(StringFormat("resetScreenCaptureRect rect:{%.2f %.2f %.2f %.2f}", rect.x, rect.y, rect.width, rect.height));
  asyncRun([rect](QumoEngine& engine) {
    if (engine.screen_capture_) engine.screen_capture_->setCropRect(ShareRectFrom(rect));
  });
  return 0;
}

// ---- engine queue ----

ZoSize QumoEngine::autoScreenSize(ZoSize source) {
  const int64_t w = static_cast<int64_t>(source.width);
  const int64_t h = static_cast<int64_t>(source.height);
  // Rounds each side down to a multiple of 16: 1366x768 becomes 1360x768, and 1000x2000 (2,000,000
  // pixels) becomes 992x2000. The strict comparison matters for exactly 1920x1080, whose height
  // would otherwise be rounded to 1072.
  if (w * h < kShareAutoPixelLimit) {
    return ZoSize{static_cast<double>(w / 16 * 16), static_cast<double>(h / 16 * 16)};
  }
  // Larger sources keep their orientation but not their exact ratio: 2560x1600 gives 1920x1080,
  // 1200x2000 gives 1080x1920. A square one takes the portrait size.
  return w > h ? ZoSize{1920, 1080} : ZoSize{1080, 1920};
}

void QumoEngine::applyScreenConfig() {
  const auto& screen = screen_capture_;
  if (!screen) return;
  screen->setID(kLocalUserId);
  screen->setStreamType(publishes_screen_in_big_stream_ ? kStreamBig : kStreamSub);
  screen->setIsAnnexB(true);
  screen->setDelegate(moduleSinkDelegate());
  // The output is locked while the defaults are written and unlocked once the size is set, so a
  // return added in between would leave it locked.
  screen->lockOutput(true);
  screen->setEnableVideoHWAcceleration(false);
  screen->setEnableRPS(config_.appScene == QumoAppSceneVideoCall);
  screen->setRenderMode(config_.renderMode);
  screen->setVideoBitrate(1200);
  screen->setVideoFPS(config_.videoFps);
  screen->setVideoEncodeGop(5);
  screen->setRealtimeMode(true);
  QumoVideoEncParam defaultSize;
  defaultSize.videoResolution = QumoVideoResolution_1280_720;
  setScreenVideoSizeWithParam(defaultSize, ZoSize{});
  screen->lockOutput(false);
  // Assigned after the default size call, so the set-up ends in automatic mode whatever that call
  // did to the flag.
  auto_set_screen_param_ = true;
}

void QumoEngine::flushScreenCaptureVideoEncodeConfig() {
  flushVideoEncodeConfig(publishes_screen_in_big_stream_ ? kStreamBig : kStreamSub, encodeConfigFrom(screen_frame_));
}

// Sends one set of values, derived from screen_frame_, first to the network side and then to the
// module, so both agree on size, rate and bitrate. A zero frame means no source has been measured
// yet.
void QumoEngine::flushScreenCaptureEncodeConfig() {
  if (screen_frame_.IsZero() || !auto_set_screen_param_) return;
  flushScreenCaptureVideoEncodeConfig();
  const _QumoEncodeConfigParam param = encodeConfigFrom(screen_frame_);
  // Checked after the network flush, which does not need the module.
  if (!screen_capture_) return;
  screen_capture_->lockOutput(true);
  screen_capture_->setVideoFPS(static_cast<int32_t>(param.fps));
  screen_capture_->setVideoBitrate(param.br);
  screen_capture_->setVideoSize(ZoSize{static_cast<double>(param.width), static_cast<double>(param.height)});
  screen_capture_->lockOutput(false);
}

// Runs on the engine queue. The order is: refuse the audience, ignore a repeated start, free the
// big stream, fix the stream type, add the up stream, then capture.
void QumoEngine::startScreenCaptureInternal(const std::shared_ptr<platform::View>& view, bool inBigStream) {
  if (currentRole() == QumoRoleAudience) {
    sendWarningToDelegate(kWarningAudience, kAudienceScreenCaptureIgnored);
    apiLog("startScreenCapture, ignore for role audience.");
    return;
  }
  // A repeated start keeps the first view and stream; changing either takes a stop first.
  if (started_screen_capture_) return;
  started_screen_capture_ = true;
  // Camera and screen cannot both publish in the big stream, so the preview gives way.
  if (inBigStream && started_preview_) stopPreviewInternal();
  publishes_screen_in_big_stream_ = inBigStream;
  if (inBigStream) config_.setByAPI = true;
  const int32_t streamType = inBigStream ? kStreamBig : kStreamSub;
  ZoCKeyPointReportProxy::setLocalQuality(kShareKeyPointCapture, 1, streamType);
  // The module learns its stream before capture starts, so that frames are not produced under the
  // previous share's type.
  if (screen_capture_) screen_capture_->setStreamType(streamType);
  addUpStream(streamType);
  if (screen_capture_) {
    screen_capture_->setRenderContainerView(view);
    screen_capture_->startVideoCapture();
  }
  ReportShareState(kShareStarted, streamType);
}

int32_t QumoEngine::stopScreenCaptureInternal(bool removeUpstream) {
  apiLog("Local-stopScreenCapture");
  // A second stop ends here, so the up stream is not removed twice and no second stop event is
  // recorded.
  if (!started_screen_capture_) return 0;
  started_screen_capture_ = false;
  // Read before the flag is reset below; afterwards a big stream share would be taken for a sub
  // stream one.
  const int32_t streamType = publishes_screen_in_big_stream_ ? kStreamBig : kStreamSub;
  ZoCKeyPointReportProxy::setLocalQuality(kShareKeyPointCapture, 0, streamType);
  // With false the up stream stays, and the caller is responsible for it.
  if (removeUpstream) removeUpStream(streamType);
  if (screen_capture_) screen_capture_->stopVideoCapture();
  // The stored frame and the sizing mode are not reset, so the next start reuses them.
  publishes_screen_in_big_stream_ = false;
  ReportShareState(kShareStopped, streamType);
  return 0;
}

}  // namespace zomirel::api
