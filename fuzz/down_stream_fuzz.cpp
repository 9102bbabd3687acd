// The down stream's datagram entry takes whatever the network delivers for a
// remote stream: a sequence of datagrams (each a two-byte length, then its
// bytes) goes through the packet task of one audio or video down stream
// (the first byte picks which), with audio packets reaching an audio engine
// that reads every payload byte. Nothing may read outside the datagrams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/DownStream/QumoDownStream.h"

namespace {

class Engine : public zomirel::AudioEngine {
 public:
  void PushRemoteAudioPacket(const std::string&, const zomirel::EncodedAudioPacket& p) override {
    uint32_t sum = 0;
    for (size_t i = 0; i < p.payload.size(); ++i) sum += p.payload.cdata()[i];
    if (p.payload.empty()) std::abort();
    (void)sum;
  }
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const zomirel::RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const zomirel::RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, zomirel::RemoteAudioJitterInfo*) override {}
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}
};

std::shared_ptr<zomirel::IOLooper>& Looper() {
  static auto looper = std::make_shared<zomirel::IOLooper>("QumoDownStreamThread", true);
  return looper;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  if (!Looper()->Start()) std::abort();
  // Joined before the process's statics (the clock among them) are torn down.
  std::atexit([] { Looper()->Stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static zomirel::ZoCKeyPointReportModule key_points;
  static auto engine = std::make_shared<Engine>();
  const uint32_t type = (data[0] & 1) != 0 ? 1 : 2 + (data[0] >> 1) % 2;
  std::promise<void> done;
  Looper()->PostTask(ZOC_FROM_HERE, [&] {
    auto stream = std::make_shared<zomirel::QumoDownStream>(std::string(10, '\0'), Looper(),
                                                            nullptr, engine);
    stream->SetKeyPointModule(&key_points);
    stream->SetCommonInfo(type, 1);
    stream->Start();
    size_t at = 1;
    uint64_t tick = 1000;
    while (at + 2 <= size) {
      const size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
      const size_t n = length < size - at ? length : size - at;
      // An exactly sized copy, so any overread is caught.
      zomirel::ZoCopyOnWriteBuffer packet(data + at, n);
      stream->ProcessUdtPkg(packet, tick += 20);
      at += n;
    }
    stream->CollectStatus();
    stream->Stop();
    done.set_value();
  });
  done.get_future().wait();
  return 0;
}
