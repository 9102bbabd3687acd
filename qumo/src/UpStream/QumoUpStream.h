// The sending end of one local stream: 1 audio, 2 big video, 3 small video,
// 7 sub video (screen). Frames handed in from the room core's threads move to
// "QumoUpThread", where video frames get their queued SEI messages, are split
// into media and parity datagrams and sent, and audio packets become one
// datagram each. A backlog on that thread drops frames: audio above 50
// pending tasks; video from 30 pending tasks until 5 or fewer remain, with one
// key-frame request to the local encoder when dropping starts.
//
// Always owned through a shared pointer: its tasks and the splitter hold it
// weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "basic/jitterbuffer/ZoCVideoQualityEstimator.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/RateStatistics.h"
#include "qumo/src/Misc/QumoSEIMessage.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "qumo/src/UpStream/EncodedAudioPacket.h"
#include "qumo/src/UpStream/QumoPkgSender.h"
#include "qumo/src/UpStream/QumoPkgSplitter.h"
#include "qumo/src/UpStream/QumoPkgSplitterListener.h"

namespace zomirel {

class IOLooper;
class QumoUDPChannel;

class QumoUpStream : public QumoPkgSplitterListener,
                     public std::enable_shared_from_this<QumoUpStream> {
 public:
  // The id under which the room core's status report reads these values.
  static constexpr const char* kStatusId = "18446744073709551615";
  static constexpr int32_t kAudioBacklogLimit = 50;
  static constexpr int32_t kVideoDropStart = 30;
  static constexpr int32_t kVideoDropEnd = 5;
  // The big stream's encoder takes every key-frame request, whatever stream
  // this up stream carries.
  static constexpr uint64_t kKeyFrameStreamKey = 2;

  // Fewer datagram numbers than this left in the stream's stretch: the owner
  // is told, once per stretch, so that it replaces the key in time.
  static constexpr uint64_t kSeqLowMark = uint64_t{1} << 21;

  static constexpr uint32_t kEventFirstVideo = 5004;
  static constexpr uint32_t kEventFirstAudio = 5009;

  QumoUpStream(std::shared_ptr<IOLooper> looper, std::shared_ptr<QumoUDPChannel> channel);
  ~QumoUpStream() override;
  QumoUpStream(const QumoUpStream&) = delete;
  QumoUpStream& operator=(const QumoUpStream&) = delete;

  // Video stream types (2, 3, 7) get a splitter.
  void Init(uint32_t stream_type, uint64_t tiny_id, uint32_t room_id, uint32_t location_id);

  void SendAudioFrame(const EncodedAudioPacket& packet);
  void SendVideoFrame(const ZoSVideoFrame& frame);

  // Above 100 the rest is redundancy: extra copies of media packets.
  void SetAudioFecRatio(uint32_t percent);
  void SetVideoFecRatio(uint32_t percent);
  void SetArqEnabled(bool audio_on, bool video_on);
  void SetResendLimits(uint32_t audio_limit, uint32_t video_limit, uint32_t uplink_loss);
  // What the video stream is meant to send now (bits per second, 0: not
  // known); the sender's resend budget and pacing follow it.
  void SetVideoSendTarget(uint32_t target_bps);

  uint32_t GetAudioBitrate();
  uint32_t GetVideoBitrate();
  void GetAudioSendStat(uint32_t* total, uint32_t* media, uint32_t* fec, uint32_t* resend);
  void GetVideoSendStat(uint32_t* total, uint32_t* media, uint32_t* fec, uint32_t* resend);
  void GetResendCounts(uint32_t* audio, uint32_t* video);
  // The sender's video media packets sent and asked for again (counts since
  // the start; see QumoPkgSender::GetVideoAskCounts).
  void GetVideoAskCounts(uint32_t* sent, uint32_t* asked, uint32_t* runs = nullptr);

  void OnAudioARQRequest(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* not_served);
  void OnVideoARQRequest(const std::vector<uint32_t>& numbers, std::vector<uint32_t>* not_served);

  void SendSEIMessage(const ZoCopyOnWriteBuffer& payload, int32_t repeat_count);

  // Carried over from the previous up stream of the same type, so that
  // numbering continues across re-publishing.
  void SetPacketSeq(uint64_t seq);
  uint64_t GetPacketSeq() const;
  void SetRawPkgNumber(uint64_t n);
  uint64_t GetRawPkgNumber() const;
  void SetFecPkgNumber(uint64_t n);
  uint64_t GetFecPkgNumber() const;
  // The stretch of datagram numbers this stream may use under the channel's
  // key (the numbers are the nonces of its encryption). Past `end` nothing
  // more is sent.
  void SetPacketSeqRange(uint64_t next, uint64_t end);
  uint64_t GetPacketSeqLeft() const;
  // Called on "QumoUpThread" when fewer than kSeqLowMark numbers are left.
  void SetSeqLowCallback(std::function<void()> callback);

  // QumoPkgSplitterListener
  void OnSplitterPacket(uint32_t frame_class, uint32_t kind, uint32_t packet_number,
                        const uint8_t* bytes, uint32_t size) override;

  // Publishes the status values of this stream.
  void CollectStatus();

  uint32_t stream_type() const { return stream_type_; }
  uint32_t video_fec_ratio() const { return video_fec_percent_.load(); }
  int32_t PendingTaskCount() const { return pending_.load(); }
  bool InDropMode() const { return drop_mode_.load(); }
  std::shared_ptr<QumoPkgSender> sender() const { return sender_; }

 private:
  void SendAudioFrameTask(const EncodedAudioPacket& packet);
  void SendVideoFrameTask(ZoSVideoFrame frame);
  void DecrementPending();
  void RequestKeyFrame();
  bool IsVideo() const;
  void WriteStatus(bool zero);
  void CheckSeqLeft();

  std::shared_ptr<IOLooper> looper_;
  QumoSEIMessage sei_;
  std::shared_ptr<QumoPkgSplitter> splitter_;
  std::shared_ptr<QumoPkgSender> sender_;
  UdtPackHelper pack_helper_;
  RateStatistics audio_meter_{1000, 8000.0f};
  RateStatistics video_meter_{1000, 8000.0f};
  ZoCStatusModule status_;
  uint32_t stream_type_ = 0;
  std::atomic<uint32_t> video_fec_percent_{0};
  std::atomic<uint32_t> video_redundancy_{0};
  std::atomic<uint32_t> audio_fec_percent_{0};
  std::atomic<bool> first_video_sent_{false};
  std::atomic<bool> first_audio_sent_{false};
  std::atomic<int32_t> pending_{0};
  std::atomic<bool> drop_mode_{false};
  std::mutex control_sink_mutex_;
  std::weak_ptr<SinkManager::ISink> control_sink_;
  std::mutex seq_low_mutex_;
  std::function<void()> seq_low_callback_;
  // Fed on "QumoUpThread", reported from the status collection.
  std::mutex estimator_mutex_;
  ZoCVideoQualityEstimator estimator_;
  std::atomic<bool> seq_low_told_{false};
};

}  // namespace zomirel
