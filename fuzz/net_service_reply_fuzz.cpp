// Replies of the network services the client asks over HTTPS and UDP: the
// speed test's access-point list and its probe answers, the mixing service's
// answer, the log service's three answers, and ICMP echo replies as a raw or
// a datagram socket hands them over. The first byte picks the reader, the rest is the reply.
// What a reader accepts stays within its documented limits, and a probe
// written for an accepted access point reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "basic/utils/LogUploadContext.h"
#include "basic/utils/ZoCLogUploader.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Com/LiveTranscodingRequest.h"
#include "platform/IcmpSocket.h"
#include "qumo/src/SpeedTest/PingToolImpl.h"
#include "qumo/src/SpeedTest/QumoSpeedTestImpl.h"

namespace {

using namespace zomirel;

void Check(bool condition) {
  if (!condition) std::abort();
}

void ProbeReply(const uint8_t* data, size_t size) {
  QumoSpeedTestImpl::Reply reply;
  if (!QumoSpeedTestImpl::ParseReply(data, size, &reply)) return;
  Check(reply.key.size() <= QumoSpeedTestImpl::kMaxKeyLength);
  if (reply.command != QumoSpeedTestImpl::kCmdDown) Check(reply.extraWaitMs == 0);
}

void ListReply(const std::string& text) {
  QumoSpeedTestImpl::TestPlan plan;
  if (!QumoSpeedTestImpl::ParseTestResponse(text, &plan)) return;
  Check(plan.packetNum <= 0xFFFF && plan.packetLen <= 0xFFFF && plan.intervalMs <= INT32_MAX);
  Check(plan.points.size() <= plan.total);
  uint32_t last = 0;
  for (const auto& point : plan.points) {
    Check(point.id > last && point.id <= plan.total);
    last = point.id;
    const ZoCopyOnWriteBuffer probe = QumoSpeedTestImpl::BuildProbe(
        1, plan.tinyId, point.key, point.id, static_cast<uint16_t>(plan.packetNum), plan.packetLen);
    QumoSpeedTestImpl::Reply back;
    if (point.key.size() <= QumoSpeedTestImpl::kMaxKeyLength) {
      Check(QumoSpeedTestImpl::ParseReply(probe.cdata(), probe.size(), &back));
      Check(back.key == point.key && back.accessId == point.id &&
            back.command == QumoSpeedTestImpl::kCmdProbe);
    }
  }
}

void MixServiceReply(const std::string& text) {
  const MixReply reply = LiveTranscodingRequest::ParseReply(text);
  if (!reply.parsed) Check(reply.code == 0 && reply.message.empty());
}

void IcmpReply(const uint8_t* data, size_t size, bool datagram) {
  const size_t at = platform::IcmpMessageOffset(data, size, datagram);
  PingToolImpl::EchoReply reply;
  if (!PingToolImpl::ReadEchoReply(data, size, at, &reply)) return;
  Check(at + PingToolImpl::kEchoHeader <= size);
  // The tool's own request, answered, reads back as what it sent.
  std::vector<uint8_t> echo;
  PingToolImpl::BuildEcho(reply.id, reply.sequence, reply.send_ms, PingToolImpl::kMinPacketSize, &echo);
  echo[0] = 0;
  PingToolImpl::EchoReply back;
  Check(PingToolImpl::ReadEchoReply(echo.data(), echo.size(), 0, &back));
  Check(back.id == reply.id && back.copied_id == reply.id && back.sequence == reply.sequence &&
        back.send_ms == reply.send_ms);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  LogUploadContext context;
  switch (data[0] % 8) {
    case 0: {
      // Exactly sized, so that the sanitizer sees a read past the datagram.
      const std::vector<uint8_t> datagram(data + 1, data + size);
      ProbeReply(datagram.data(), datagram.size());
      break;
    }
    case 1:
      ListReply(text);
      break;
    case 2:
      MixServiceReply(text);
      break;
    case 3:
      ZoCLogUploader::ReadSignReply(text, &context);
      break;
    case 4:
      ZoCLogUploader::ReadUploadReply(text, &context);
      break;
    case 5:
      ZoCLogUploader::ReadReportReply(text);
      break;
    default: {
      const std::vector<uint8_t> datagram(data + 1, data + size);
      IcmpReply(datagram.data(), datagram.size(), data[0] % 8 == 6);
      break;
    }
  }
  return 0;
}
