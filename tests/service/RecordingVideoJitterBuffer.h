// A video jitter buffer for tests of the down stream: keeps every frame it
// is given with its arrival time on the engine's clock, and the high marks
// of the cache it is told.
//
// Made with a player (a real buffer), it hands every frame on to it and
// lets it play: the player's released frames go to a decode sink of the
// recorder's own and the player reports them to the down stream, as in the
// product, so that what the down stream clears once a frame is out is
// cleared. A frame the player refuses is recorded as refused. Without a
// player it plays nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/jitterbuffer/ZoIVideoDecodeSink.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"

namespace zomirel::test {

class RecordingVideoJitterBuffer : public ZoIVideoJitterBuffer {
 public:
  struct ReceivedFrame {
    ZoSVideoFrame frame;
    int64_t arrival_ms = 0;
    bool refused = false;
  };

  RecordingVideoJitterBuffer() = default;
  // `decode_here` false: the player's frames go to the decoder already
  // registered for the member's stream, not to the recorder's own.
  explicit RecordingVideoJitterBuffer(std::shared_ptr<ZoIVideoJitterBuffer> player,
                                      bool decode_here = true)
      : player_(std::move(player)),
        decoder_(decode_here ? std::make_shared<Decoder>() : nullptr) {}
  ~RecordingVideoJitterBuffer() override { Stop(); }

  bool Start(const std::string& user_id, uint32_t stream_type,
             std::weak_ptr<ZoVideoFrameListener> listener) override {
    if (!player_) return true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink_id_ = user_id;
      sink_type_ = stream_type;
      started_ = true;
      if (decoder_) {
        std::shared_ptr<ZoIVideoDecodeSink> sink = decoder_;
        SinkManager::GetInstance().Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(sink), user_id,
                                       stream_type, 0);
      }
    }
    return player_->Start(user_id, stream_type, std::move(listener));
  }
  // Once per Start: the player logs a Stop it did not need.
  void Stop() override {
    if (!player_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) return;
      started_ = false;
      if (decoder_) {
        std::shared_ptr<ZoIVideoDecodeSink> sink = decoder_;
        SinkManager::GetInstance().Unreg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(sink),
                                         sink_id_, sink_type_);
      }
    }
    player_->Stop();
  }
  bool PushFrame(const ZoSVideoFrame& frame) override {
    const bool queued = player_ ? player_->PushFrame(frame) : true;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({frame, static_cast<int64_t>(zof_gettickcount()), !queued});
    return queued;
  }
  void GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) override {
    if (player_) return player_->GetLastFrameInfo(gop, index, first_seq);
    *gop = 0;
    *index = 0;
    *first_seq = 0;
  }
  void SetHWCacheFrameCount(uint32_t high, uint32_t low) override {
    if (player_) player_->SetHWCacheFrameCount(high, low);
    std::lock_guard<std::mutex> lock(mutex_);
    high_marks_.push_back(high);
  }
  void SetCacheTime(float seconds) override {
    if (player_) player_->SetCacheTime(seconds);
  }
  void SetAheadMs(uint32_t ms) override {
    if (player_) player_->SetAheadMs(ms);
  }
  void SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener> listener,
                              const std::string& user_id) override {
    if (player_) player_->SetEncodedDataListener(std::move(listener), user_id);
  }
  void SetAVSyncPlayAudioSource(const std::string& user_id) override {
    if (player_) player_->SetAVSyncPlayAudioSource(user_id);
  }
  void SetExtraDelayFrames(uint32_t count) override {
    if (player_) player_->SetExtraDelayFrames(count);
  }
  Figures GetFigures() override { return player_ ? player_->GetFigures() : Figures(); }
  uint32_t GetCacheDurationMs() override { return player_ ? player_->GetCacheDurationMs() : 0; }
  uint32_t GetCachedFrameCount() override { return player_ ? player_->GetCachedFrameCount() : 0; }
  uint32_t GetOutOfOrderCount() override { return player_ ? player_->GetOutOfOrderCount() : 0; }

  std::vector<ReceivedFrame> Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<ZoSVideoFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ZoSVideoFrame> frames;
    frames.reserve(received_.size());
    for (const ReceivedFrame& r : received_) frames.push_back(r.frame);
    return frames;
  }
  std::vector<uint32_t> HighMarks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return high_marks_;
  }
  // Frames the player released to the recorder's own decoder.
  uint64_t Played() const { return decoder_ ? decoder_->played() : 0; }

 private:
  class Decoder : public ZoIVideoDecodeSink {
   public:
    void PushVideoFrame(const ZoSVideoFrame&) override {
      std::lock_guard<std::mutex> lock(mutex_);
      ++played_;
    }
    int GetCacheFrameCount() override { return 0; }
    void SetHWCacheFrameCount(uint32_t, uint32_t) override {}
    uint64_t played() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return played_;
    }

   private:
    mutable std::mutex mutex_;
    uint64_t played_ = 0;
  };

  const std::shared_ptr<ZoIVideoJitterBuffer> player_;
  const std::shared_ptr<Decoder> decoder_;
  mutable std::mutex mutex_;
  std::vector<ReceivedFrame> received_;
  std::vector<uint32_t> high_marks_;
  std::string sink_id_;
  uint32_t sink_type_ = 0;
  bool started_ = false;
};

}  // namespace zomirel::test
