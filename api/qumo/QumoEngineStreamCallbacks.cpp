// The network core's stream reports: up streams added and removed, remote
// streams granted, stream-level errors, the server's stall threshold and
// render modules asking for key frames.
#include <cstdlib>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr int32_t kStreamAudio = 1;
constexpr int32_t kStreamSubVideo = 7;
// Key-point quality value of a remote stream switch.
constexpr int kRemoteQualityStreamSwitched = 40038;

}  // namespace

void QumoEngine::onAddUpStream(int32_t code, const std::string& msg, int32_t streamType) {
  asyncRun([code, msg, streamType](QumoEngine& engine) {
    engine.apiLog(StringFormat("onAddUpStream %d, msg:%s type:%d", code, msg.c_str(), streamType));
    if (streamType != kStreamSubVideo || code == 0) return;
    // Nothing can be sent on a sub stream the server refused.
    if (engine.screen_capture_) engine.screen_capture_->stopVideoCapture();
    if (engine.sub_stream_capture_) engine.sub_stream_capture_->stopCustomCapture();
    engine.sendErrorToDelegate(code, msg);
  });
}

void QumoEngine::onRemoveUpStream(int32_t code, const std::string& msg, int32_t streamType) {
  asyncRun([code, msg, streamType](QumoEngine& engine) {
    engine.apiLog(StringFormat("onRemoveUpStream %d, msg:%s type:%d", code, msg.c_str(), streamType));
  });
}

void QumoEngine::onRequestDownStream(int32_t code, const std::string& msg, uint64_t tinyId, int32_t streamType) {
  apiLog(StringFormat("onRequestDownStream %d, stream:%d, msg:%s, tinyid:%llu", code, streamType, msg.c_str(),
                      static_cast<unsigned long long>(tinyId)));
  if (streamType == kStreamSubVideo) {
    if (code != 0) sendErrorToDelegate(code, msg);
    return;
  }
  asyncRun([code, msg, tinyId, streamType](QumoEngine& engine) {
    if (code != 0) {
      engine.sendErrorToDelegate(code, msg);
      return;
    }
    std::shared_ptr<QumoUserInfo> user;
    for (const auto& candidate : engine.room_info_.allUsers()) {
      if (candidate->tinyId == tinyId) {
        user = candidate;
        break;
      }
    }
    if (!user) return;
    auto render = user->render();
    if (!render) {
      render = engine.createDefaultRemoteRender();
      if (!render) return;
      render->setID(user->strTinyId);
      render->setStreamType(streamType);
      user->setRender(render);
    }
    if (streamType == kStreamAudio) return;
    if (engine.dash_board_) engine.dash_board_->setRemote(user->userId, static_cast<uint32_t>(streamType));
    if (render->streamType() == streamType) return;
    render->stopVideo();
    render->setStreamType(streamType);
    render->startVideo();
    ZoCKeyPointReportProxy::setRemoteQuality(user->strTinyId.c_str(), kRemoteQualityStreamSwitched, 0,
                                             static_cast<unsigned>(streamType));
  });
}

void QumoEngine::onNotify(uint64_t tinyId, int32_t /*streamType*/, int32_t code, const std::string& msg) {
  asyncRun([tinyId, code, msg](QumoEngine& engine) {
    std::optional<std::string> userId;
    for (const auto& user : engine.room_info_.allUsers()) {
      if (user->tinyId == tinyId) userId = user->userId;
    }
    if (userId) {
      engine.appendDashboardLogForUID(userId, code, "%s", msg.c_str());
    } else {
      engine.appendLocalDashboardLog(code, "%s", msg.c_str());
    }
    if (code != 0) engine.sendErrorToDelegate(code, msg);
  });
}

void QumoEngine::onVideoBlockThresholdChanged(uint32_t thresholdMs) {
  asyncRun([thresholdMs](QumoEngine& engine) {
    // Sub streams keep the threshold they were made with.
    for (const auto& user : engine.room_info_.allUsers()) {
      if (auto render = user->render()) render->setVideoBlockThreshold(static_cast<int32_t>(thresholdMs));
    }
  });
}

void QumoEngine::onRequestKeyFrame(const std::string& memberId, int32_t streamType) {
  asyncRun([memberId, streamType](QumoEngine& engine) {
    QUMO_ENGINE_LOG(kZoLogInfo, "onRequestKeyFrame tinyID:%s streamType:%d self:%p", memberId.c_str(), streamType,
                    static_cast<void*>(&engine));
    if (!engine.network_) return;
    // Read as a number the way the member's id was written; text that is not
    // one asks for member 0, whom the core does not know.
    const uint64_t tiny = std::strtoull(memberId.c_str(), nullptr, 10);
    engine.network_->RequestKeyFrame(tiny, static_cast<uint32_t>(streamType));
  });
}

}  // namespace zomirel::api
