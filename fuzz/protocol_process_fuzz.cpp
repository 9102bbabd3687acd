// Every frame an access server or an information server sends reaches the
// protocol process: heads and bodies are decoded, replies matched with the
// requests waiting for them, pushes answered and split pushes joined. The
// input is a run of frames, so that parts of one split push, replies to the
// requests made below and pushes can follow each other.
//
// Each frame: one byte (bit 0: from an information server; the other bits:
// tenths of a second since the previous frame), two bytes of big-endian
// length, then the frame. The requests made first wait under sequence
// numbers 1, 2, 3... in the order made, so that replies can name them.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Signaling/QumoInfoServerProtocol.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"

namespace {

using namespace zomirel;

std::string g_root;

void Check(bool condition) {
  if (!condition) std::abort();
}

void RemoveRoot() {
  std::error_code ignored;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ignored);
}

// Queues tracked requests as the signaling client's send queue does, each
// under the next small sequence number.
class Queue final : public QumoProtocolProcessListener {
 public:
  Queue(std::shared_ptr<QumoSignalTaskList> pending, std::shared_ptr<QumoSignalTaskList> serial)
      : pending_(std::move(pending)), serial_(std::move(serial)) {}

  void onSendTask(std::shared_ptr<QumoSignalSendTask> task) override { Track(*task); }
  void onSendInfoTask(std::shared_ptr<QumoSignalSendTask> task) override { Track(*task); }

 private:
  void Track(const QumoSignalSendTask& task) {
    auto renumbered = std::make_shared<QumoSignalSendTask>(task.command_id());
    renumbered->SetPacket(++count_, task.packet(), task.retry_count(), task.retry_interval_ms());
    const QumoSignalSendTask::RetryInfo info = task.GetRetryInfo();
    renumbered->SetRetryInfo(info.first, info.second, info.context);
    if (info.context == QumoProtocolProcess::kSerialTask) {
      serial_->push_back(renumbered);
    } else {
      pending_->push_back(renumbered);
    }
  }

  std::shared_ptr<QumoSignalTaskList> pending_;
  std::shared_ptr<QumoSignalTaskList> serial_;
  uint32_t count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  char folder[] = "/tmp/qumo-protocol-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  g_root = folder;
  std::atexit(RemoveRoot);
  // Nothing the process keeps may land in the real home.
  setenv("HOME", folder, 1);
  setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root + "/cache").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Per input, so that nothing gathers from one input to the next.
  ZoCKeyPointReportModule key_points;
  auto pending = std::make_shared<QumoSignalTaskList>();
  auto serial = std::make_shared<QumoSignalTaskList>();
  auto queue = std::make_shared<Queue>(pending, serial);
  auto process = QumoProtocolProcess::Create(queue, pending, serial, {});
  ClientInfo info;
  info.uint32_terminal_type = 8;
  info.uint32_sdk_version = 0x08050000;
  process->setBasicInfo(1400000123, "user-1", "user-signature", info);
  process->setKeyPointModule(&key_points);
  QumoInfoServerProtocol::SetKeyPointModule(&key_points);
  QumoInfoServerProtocol::ClearOverloadDeadlines();
  process->setTinyId(77);

  Wn_Server server;
  server.ip = 0x0100007F;
  server.port = 8000;
  // Sequence 1: the room entry; 2: a heartbeat; 3: a video seat; 4: the
  // configuration query; 5: the access list with its signature; 6: a status
  // report.
  process->requestEnterRoom(EnterRoomParam{}, server);
  process->requestHeartBeat({}, HeartBeatAudio{}, HeartBeatNetwork{}, 0, 0);
  process->requestVideoSeat(1);
  QumoInfoServerProtocol::requestQueryConfig(*process, server, 1, 0, 0);
  QumoInfoServerProtocol::requestACCIPandSign(*process, EnterRoomParam{}, server, ZoCopyOnWriteBuffer(),
                                              {8000, 8001}, 3);
  process->requestStatusReport(StatusReport{});

  uint64_t now_ms = 1000000;
  size_t i = 0;
  while (i + 3 <= size) {
    const bool from_info_server = (data[i] & 1) != 0;
    now_ms += (data[i] >> 1) * 100u;
    size_t length = (size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    if (length > size - i) length = size - i;
    const ZoCopyOnWriteBuffer frame(data + i, length);
    i += length;
    if (from_info_server) {
      Check(QumoInfoServerProtocol::incommingFromSignal(*process, frame, server) == 0);
    } else {
      Check(process->incommingFromACC(frame, server, now_ms) == 0);
    }
    Check(process->splitGroupCount() <= QumoProtocolProcess::kMaxSplitGroups);
  }
  process.reset();
  QumoInfoServerProtocol::SetKeyPointModule(nullptr);
  return 0;
}
