// What the engine costs an encoded frame on its way to the network facade:
// pushVideo looks up the publisher of the frame's stream in the publish map
// (locked, while another thread rewrites the map as fast as it can), copies
// the bytes into the facade's frame record and hands it on. The reference is
// a memcpy of the same bytes, the least any hand-over that owns its copy can
// cost. Frames are a 1080p30 stream: one key frame of 100-200 KB every 30
// frames, 10-30 KB for the others. The aim: within 2x of the copy. Frames per
// second and the 99th percentile of one call are printed beside the ratio.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "platform/DispatchQueue.h"
#include "bench/BenchStats.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::ZoSNALPacket;
using zomirel::ZoSVideoFrame;
using zomirel::api::QumoEngine;

// Takes each frame as the room core's facade would take it, without sending.
class CountingNetwork : public zomirel::api::ZoINetworkFacade {
 public:
  void Init(std::weak_ptr<zomirel::QumoNetworkListener>, const zomirel::NetworkInitParam&) override {}
  void Uninit() override {}
  void EnterRoom(const zomirel::QumoParamsInternal&) override {}
  void ExitRoom() override {}
  void requestQuitRoom(uint32_t) override {}
  void RequestDownStream(uint64_t, uint32_t, bool) override {}
  void CancelDownStream(uint64_t, uint32_t, bool) override {}
  void AddUpStream(const std::vector<uint32_t>&) override {}
  void RemoveUpStream(uint32_t) override {}
  void SetPriorRemoteVideoStreamType(uint32_t) override {}
  void ChangeRole(uint32_t) override {}
  void FlushVideoEncodeConfig(uint32_t, const zomirel::_QumoEncodeConfigParam&) override {}
  void MuteUpStream(uint32_t, bool) override {}
  void SetAudioEncodeConfig(const zomirel::QumoAudioEncodeConfig&) override {}
  void EnableBlackStream(bool) override {}
  void EnableSmallStream(bool) override {}
  void SetVideoQuality(uint32_t, uint32_t) override {}
  void RequestKeyFrame(uint64_t, uint32_t) override {}
  void ReenterRoom(uint32_t) override {}
  void SetSEIPayloadType(uint32_t) override {}
  void SendCustomJsonCMD(const std::string&, const std::string&) override {}
  void UpdatePrivateMapKey(const std::string&) override {}
  void SetAllowSwitchToHighPerformanceMode(bool) override {}
  void SetHeartBeatTimeoutSec(uint32_t) override {}
  void SetAVSyncPlaySources(const std::string&, const std::string&) override {}
  void SetEncodedDataProcessingListener(std::shared_ptr<zomirel::ZoIEncodedDataProcessingListener>) override {}
  void SendCustomCmdMsg(uint32_t, const std::string&, bool, bool) override {}
  void SendSEIMsg(const zomirel::ZoCopyOnWriteBuffer&, uint32_t) override {}
  void StartSpeedTest(uint32_t, const std::string&, const std::string&,
                      std::weak_ptr<zomirel::QumoNetworkListener>) override {}
  void StopSpeedTest() override {}
  void StartPublishing(const std::string&, uint32_t) override {}
  void StopPublishing() override {}
  void StartPublishCDNStream(uint32_t, uint32_t, const std::string&) override {}
  void StopPublishCDNStream() override {}
  void SetMixTranscodingConfig(const zomirel::QumoTranscodingConfigInternal*) override {}
  void SwitchRoom(const zomirel::QumoSwitchRoomConfig&) override {}
  void ConnectOtherRoom(const std::string&) override {}
  void DisconnectOtherRoom() override {}
  void PushVideo(const ZoSVideoFrame& frame) override { bytes += frame.data.size() + frame.data.cdata()[0]; }

  uint64_t bytes = 0;
};

std::vector<ZoSNALPacket> Stream(int frames) {
  std::mt19937 random(75);
  std::uniform_int_distribution<size_t> keySize(100 * 1024, 200 * 1024);
  std::uniform_int_distribution<size_t> otherSize(10 * 1024, 30 * 1024);
  std::vector<ZoSNALPacket> packets(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    ZoSNALPacket& packet = packets[static_cast<size_t>(i)];
    const bool key = i % 30 == 0;
    packet.nalType = key ? 0 : 1;
    packet.nalData.resize(key ? keySize(random) : otherSize(random));
    for (size_t b = 0; b < packet.nalData.size(); b += 64) packet.nalData[b] = static_cast<uint8_t>(random());
    packet.streamType = 2;
    packet.pts = static_cast<uint64_t>(i) * 33;
    packet.dts = packet.pts;
    packet.gopIndex = static_cast<uint64_t>(i / 30);
    packet.gopFrameIndex = static_cast<uint64_t>(i % 30);
  }
  return packets;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  // A second argument of 0 leaves the writer out, to tell its share apart.
  const bool withWriter = !(argc > 2 && atoi(argv[2]) == 0);
  const int frames = zomirel::bench::SmokeOr(300, 2);
  // Ten passes over the stream per round, so one round outlasts the noise of
  // a shared machine.
  const int64_t opsPerRound = zomirel::bench::SmokeOr<int64_t>(3000, 2);
  const std::vector<ZoSNALPacket> packets = Stream(frames);

  auto network = std::make_shared<CountingNetwork>();
  zomirel::api::QumoEngineServices services;
  services.make_network = [network](uint32_t, uint32_t) -> std::shared_ptr<zomirel::api::ZoINetworkFacade> {
    return network;
  };
  std::shared_ptr<QumoEngine> engine = QumoEngine::Create(std::move(services));
  if (!engine) {
    std::fprintf(stderr, "no engine\n");
    return 1;
  }

  // Another cloud takes the small stream over and gives it back, without a
  // pause: the worst a frame's lookup can meet.
  std::atomic<bool> writing{withWriter};
  std::atomic<uint64_t> writes{0};
  std::thread writer([&] {
    while (writing.load(std::memory_order_relaxed)) {
      engine->setPublishCloud(3, nullptr);
      engine->setPublishCloud(3, engine);
      writes.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::vector<uint8_t> copy(256 * 1024);
  uint64_t copied = 0;
  std::vector<double> callNanos;
  callNanos.reserve(static_cast<size_t>(opsPerRound) * static_cast<size_t>(rounds + 1));
  std::vector<double> copyNanos;
  copyNanos.reserve(callNanos.capacity());
  const auto push = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const ZoSNALPacket& packet = packets[static_cast<size_t>(i % frames)];
      const auto start = std::chrono::steady_clock::now();
      engine->pushVideo(packet);
      const auto end = std::chrono::steady_clock::now();
      callNanos.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  };
  const auto memcpyReference = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const ZoSNALPacket& packet = packets[static_cast<size_t>(i % frames)];
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(copy.data(), packet.nalData.data(), packet.nalData.size());
      copied += copy[static_cast<size_t>(i) % 64];
      const auto end = std::chrono::steady_clock::now();
      // Timed the same way as ours, so both pay the clock reads.
      copyNanos.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
  };
  const auto ratio =
      zomirel::bench::Compare("pushVideo 1080p30 (ours / memcpy)", rounds, opsPerRound, push, memcpyReference);
  writing = false;
  writer.join();

  const double p99 = zomirel::bench::Percentile(callNanos, 0.99);
  const double p50 = zomirel::bench::Percentile(callNanos, 0.5);
  const double copyP50 = zomirel::bench::Percentile(copyNanos, 0.5);
  const double copyP99 = zomirel::bench::Percentile(copyNanos, 0.99);
  std::printf("  rounds' ratios min %.2f, median %.2f, max %.2f\n", ratio.paired_min, ratio.ratio(),
              ratio.paired_max);
  std::printf("  pushVideo %.0f frames/s (median round), one call p50 %.1f us, p99 %.1f us; map writes %llu\n",
              ratio.ours > 0 ? 1e9 / ratio.ours : 0.0, p50 / 1000, p99 / 1000,
              static_cast<unsigned long long>(writes.load()));
  // On a loaded machine a round's mean carries every time the thread lost
  // its core; one call's median does not, so it is printed as well.
  std::printf("  memcpy one call p50 %.1f us, p99 %.1f us; median call ours / memcpy %.2f\n", copyP50 / 1000,
              copyP99 / 1000, copyP50 > 0 ? p50 / copyP50 : 0.0);
  std::printf("  aim: within 2x of the copy: %s\n", ratio.ratio() <= 2.0 ? "met" : "not met");
  if (network->bytes == 0) {
    std::fprintf(stderr, "nothing reached the network\n");
    return 1;
  }
  std::printf("  (%llu bytes copied)\n", static_cast<unsigned long long>(copied));
  engine->destroyClean();
  engine->queue()->Sync([] {});
  return 0;
}
