// The receiving end of one remote stream: the media packets one member sends
// on one stream type (1 audio, 2 big, 3 small, 7 sub video). Packets come in
// on the room core's network thread and are handled on the member's looper
// "QumoDownStreamThread", which all streams of that member share. Audio
// packets go one by one to the audio engine, whose jitter buffer asks for
// the gaps it sees; those lost before the first packet, which it cannot
// see, are asked for here (AudioHeadRecover). Video packets wait in a bounded
// cache only until the looper takes them (the first packet into an empty
// cache posts the task that drains it, so what comes while the looper is busy
// goes over in one batch and nothing waits for a timer), pass the
// retransmission requests and the joiner, and rebuilt frames pass the
// reference finder into the video jitter buffer.
//
// Always owned through a shared pointer: its tasks hold it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/RateStatistics.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/DownStream/AudioEngine.h"
#include "qumo/src/DownStream/AudioHeadRecover.h"
#include "qumo/src/DownStream/DownLossStat.h"
#include "qumo/src/DownStream/QumoARQRecover.h"
#include "qumo/src/DownStream/QumoAudioARQRequestSink.h"
#include "qumo/src/DownStream/QumoCommonPlayConfig.h"
#include "qumo/src/DownStream/QumoDownStreamListener.h"
#include "qumo/src/DownStream/QumoPkgJoiner.h"
#include "qumo/src/DownStream/QumoRefFinder.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"
#include "qumo/src/DownStream/ZoVideoFrameListener.h"
#include "qumo/src/Misc/NetStatistics.h"
#include "qumo/src/Misc/QumoSEIMessage.h"
#include "qumo/src/UDT/UdtPkgParser.h"

namespace zomirel {

class IOLooper;
class ZoCKeyPointReportModule;

class QumoDownStream : public QumoARQRecoverListener,
                       public QumoAudioARQRequestSink,
                       public QumoPkgJoinerListener,
                       public QumoRefFinderListener,
                       public ZoVideoFrameListener,
                       public std::enable_shared_from_this<QumoDownStream> {
 public:
  static constexpr size_t kMaxCachedPackets = 1000;
  static constexpr int32_t kJoinerPeriodMs = 500;
  static constexpr size_t kBusyCacheLog = 301;
  static constexpr uint32_t kPacketOverhead = 36;
  static constexpr uint32_t kArqMaxRttMs = 1000;
  static constexpr uint32_t kArqMinFrameRate = 6;
  // Whole frames held behind a loss whose repair failed before a key frame
  // is asked for.
  static constexpr size_t kRepairFailedHeldFrames = 2;

  // Head packet types, the same for both media kinds.
  static bool IsRegularType(int32_t t) { return t == 420 || t == 500 || t == 1010; }
  static bool IsRetransmittedType(int32_t t) { return t == 424 || t == 504 || t == 1014; }
  static constexpr int32_t kFecType = 1012;

  // Frame types of a received audio packet.
  static constexpr uint32_t kAudioOther = 0;
  static constexpr uint32_t kAudioMedia = 1;
  static constexpr uint32_t kAudioFec = 2;
  static constexpr uint32_t kAudioRetransmitted = 3;
  static constexpr uint32_t kAudioStreamFormat = 6;

  // `jitter_buffer` serves video streams; `audio` receives audio packets and
  // the play configuration. Either may be null (the work is then skipped).
  QumoDownStream(const std::string& tag, std::shared_ptr<IOLooper> looper,
                 std::shared_ptr<ZoIVideoJitterBuffer> jitter_buffer = nullptr,
                 std::shared_ptr<AudioEngine> audio = nullptr);
  ~QumoDownStream() override;
  QumoDownStream(const QumoDownStream&) = delete;
  QumoDownStream& operator=(const QumoDownStream&) = delete;

  void SetListener(std::weak_ptr<QumoDownStreamListener> listener);
  void SetCommonInfo(uint32_t stream_type, uint64_t tiny_id);
  // Where key points and remote quality go; the process-wide collector
  // unless set.
  void SetKeyPointModule(ZoCKeyPointReportModule* module);
  void Start();
  void Stop();
  // The heartbeat's round trip, from any thread: it takes effect on the
  // looper, after the tasks posted before the call.
  void SetHeartBeatInfo(uint32_t rtt_ms);
  void SetVideoFlags(bool audio_arq, bool video_arq);

  // Every media packet of this stream, on the network thread.
  void ReceiveUdtPkg(const ZoCopyOnWriteBuffer& packet, uint64_t tick_ms);
  // The packet task: checks one datagram and routes it. On the looper only.
  void ProcessUdtPkg(const ZoCopyOnWriteBuffer& packet, uint64_t tick_ms);
  void ReceiveVideoARQResponse(const std::vector<uint32_t>& seqs);
  void ReceiveAudioARQResponse(const std::vector<uint32_t>&) {}
  void cleanPkgJoinner();

  void CollectStatus();
  void GetRecvBitrate(uint32_t* all_packets, uint32_t* frames_out);
  void GetAudioStatusBitrates(uint32_t* first, uint32_t* second);
  void GetAudioStatisticInfo(uint32_t* loss, uint32_t* fec_ratio);
  void GetVideoStatisticInfo(uint32_t* total, uint32_t* loss_percent, uint32_t* origin_loss,
                             uint32_t* final_loss, uint32_t* fec_rebuilt, uint32_t* arq_repaired,
                             uint32_t* requested, uint32_t* requested_retransmitted);
  void GetAudioLossStat(uint32_t* received, uint32_t* needed);
  void GetVideoLossStat(uint32_t* received, uint32_t* needed);
  uint64_t GetTotalRecvBytes() const { return total_bytes_.load(std::memory_order_relaxed); }

  // ---- video frames and playout ----
  bool IsVideoBlocked();
  void SetCommonPlayConfig(const QumoCommonPlayConfig& config);
  void SetVideoJitterBufferAheadMs(uint32_t ms);
  void SetVideoCodecDataProcessingCallbackParams(std::weak_ptr<ZoEncodedDataListener> listener,
                                                 const std::string& user_id);
  void SetAVSyncPlayAudioSource(const std::string& user_id);

  // QumoARQRecoverListener
  void OnSendVideoARQRequest(const std::vector<uint32_t>& seqs) override;
  void OnRepeatedVideoARQRequest(const std::vector<uint32_t>& seqs) override;
  bool OnVideoRepairFailed() override;
  // QumoAudioARQRequestSink
  void OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) override;
  // QumoPkgJoinerListener
  void OnFecRecoveredPkgs(const std::vector<uint64_t>& seqs) override;
  void OnNetworkReceiveVideoFrame(const ZoSVideoFrame& frame) override;
  // QumoRefFinderListener
  void OnCompleteFrame(const ZoSVideoFrame& frame) override;
  void RequestVideoKeyFrame() override;
  bool KeyFrameUnderWay(uint32_t gop_index) override;
  // ZoVideoFrameListener
  void OnNotifyFrameOut(const ZoSVideoFrame& frame) override;
  void GetRemoteAudioJitterInfo(const std::string& user_id, RemoteAudioJitterInfo* info) override;
  void SetRemoteAudioDelayParam(const std::string& user_id, uint32_t delay_ms) override;
  void OnNotifyFrameDrop() override;
  void OnNotifyJitterReset() override;

  const std::string& member_id() const { return member_id_; }
  const std::string& tag() const { return tag_; }
  ZoCStatusModule& status() { return status_; }

 private:
  using Cached = std::pair<ZoCopyOnWriteBuffer, uint64_t>;

  void ProcessCache();
  // `seqs` without the media packets that have come and wait in the packet
  // cache: asking for them again would only bring a second copy.
  std::vector<uint32_t> WithoutCached(const std::vector<uint32_t>& seqs);
  void ReceiveUdtPkgInternal(const ZoCopyOnWriteBuffer& packet, uint64_t tick_ms);
  void ProcessAudioPkg(const MediaDatagram& m, uint64_t tick_ms, size_t size);
  void ProcessVideoPkg(const MediaDatagram& m, uint64_t tick_ms, size_t size);
  void EnsurePeriodTasks();
  void CancelPeriodTasks();
  // Posts the cache's drain unless one is on its way; under cache_mutex_.
  void PostDrainLocked();
  void WriteStatus(bool zero);
  bool IsVideo() const { return stream_type_ == 2 || stream_type_ == 3 || stream_type_ == 7; }
  ZoCKeyPointReportModule* key_points();
  std::shared_ptr<QumoDownStreamListener> listener();
  std::shared_ptr<QumoARQRecover> arq();
  static int64_t Now();

  std::shared_ptr<IOLooper> looper_;
  std::weak_ptr<QumoDownStreamListener> listener_;
  std::mutex arq_mutex_;  // the pointer: replaced on the looper, used from the work thread
  std::shared_ptr<QumoARQRecover> arq_;
  // The joiner is fed and replaced on the looper and queried for its frame
  // rate (which restarts its count) and FEC share on the work thread.
  std::recursive_mutex joiner_mutex_;
  std::unique_ptr<QumoPkgJoiner> joiner_;
  QumoRefFinder ref_finder_;
  std::shared_ptr<ZoIVideoJitterBuffer> jitter_buffer_;
  std::shared_ptr<AudioEngine> audio_;
  ZoCStatusModule status_;
  NetStatistics net_stat_;
  RateStatistics all_rate_{1000, 8000.0f};
  RateStatistics frames_out_rate_{1000, 8000.0f};
  RateStatistics video_fec_rate_{1000, 8000.0f};
  RateStatistics video_resend_rate_{1000, 8000.0f};
  RateStatistics audio_fec_rate_{1000, 8000.0f};
  RateStatistics audio_resend_rate_{1000, 8000.0f};
  DownLossStat audio_loss_;
  DownLossStat video_loss_;
  QumoSEIMessage sei_;
  const std::string tag_;
  std::string member_id_;
  uint64_t tiny_id_ = 0;
  std::atomic<uint32_t> stream_type_{0};
  std::atomic<bool> audio_arq_{true};
  std::atomic<bool> video_arq_{true};
  bool first_packet_ = false;
  bool first_key_frame_ = false;
  std::recursive_mutex cache_mutex_;
  std::list<Cached> cache_;
  // A drain of the packet cache is posted and has not taken it yet.
  bool drain_posted_ = false;
  int32_t joiner_task_ = -1;
  std::atomic<uint32_t> rtt_{0};
  // Whether the last video request was dropped for a slow path (looper only).
  bool video_request_dropped_ = false;
  std::mutex config_mutex_;
  QumoCommonPlayConfig config_;
  std::atomic<uint64_t> total_bytes_{0};
  std::mutex jitter_mutex_;  // the audio arrival figures
  uint32_t max_deviation_ = 0;
  uint32_t expected_interval_ = 0;
  uint64_t last_audio_tick_ = 0;
  // The audio packets lost before the first that came (on the looper).
  AudioHeadRecover audio_head_;
  std::atomic<ZoCKeyPointReportModule*> key_points_{nullptr};
  bool sink_registered_ = false;
};

}  // namespace zomirel
