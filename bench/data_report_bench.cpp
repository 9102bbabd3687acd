// One data report end to end as the engine makes it: a token, the event
// started (which refreshes the platform's common values), its values set,
// and the packet built and handed to the channel (here one that keeps
// nothing, so that only the report's own cost is measured). Goals: at most
// 10 us of CPU and at most 3 system calls per report in the steady state.
// CPU is the process's; system calls are counted by the kernel's
// raw_syscalls:sys_enter tracepoint for this thread where it can be opened
// (root, or perf_event_paranoid allowing it), else "not counted" and
// `strace -c -f` gives them. The reference is the least a report can cost:
// the same packet bytes copied into a new buffer.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "basic/datareport/IDataReportChannel.h"
#include "basic/datareport/zo_dr_api.h"
#include "basic/datareport/zo_dr_base.h"
#include "basic/utils/zog_logger.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::CZoDataReportBase;
using zomirel::IDataReportChannel;

// Keeps the size of the last packet only.
class DroppingChannel final : public IDataReportChannel {
 public:
  bool SendPacket(std::unique_ptr<uint8_t[]> data, uint32_t length, bool) override {
    last.assign(data.get(), data.get() + length);
    return true;
  }
  uint32_t RecvData(uint8_t*, uint32_t) override { return 0; }
  void RequestClose() override {}
  void SetSendInterval(uint32_t) override {}
  void SetMaxResendTimes(uint32_t) override {}
  void SetFileCache(const char*) override {}
  std::vector<uint8_t> last;
};

void OneReport(int n) {
  char token[64] = {};
  zoCreateToken(token, sizeof(token));
  ZoSExtInfo info;
  constexpr int32_t kCommand = 40003;
  zoInitReportEvent(token, kCommand, 1004, info);
  zoSetEventIntValue(token, kCommand, "u64_timestamp", 1700000000000 + n);
  zoSetEventValue(token, kCommand, "str_error_msg", "the camera was opened");
  zoSetEventIntValue(token, kCommand, "u32_error_code", n % 7);
  zoSetEventValue(token, kCommand, "str_roomid", "room-8848");
  zoReportEvent(token, kCommand, false);
}

double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A counter of this thread's system calls, or -1.
int OpenSyscallCounter() {
  std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
  if (!id_file) id_file.open("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id");
  long id = -1;
  if (!(id_file >> id)) return -1;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof(attr);
  attr.config = static_cast<uint64_t>(id);
  attr.disabled = 1;
  attr.exclude_kernel = 0;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

uint64_t ReadCounter(int fd) {
  uint64_t value = 0;
  return read(fd, &value, sizeof(value)) == sizeof(value) ? value : 0;
}

}  // namespace

int main() {
  zoclogger_SetLevel(kZoLogNone);
  auto channel = std::make_shared<DroppingChannel>();
  CZoDataReportBase::GetInstance().SetChannel(channel);
  // The first reports make what later ones reuse.
  for (int i = 0; i < 100; ++i) OneReport(i);
  const int reports = zomirel::bench::SmokeOr(20000, 10);

  const int counter = OpenSyscallCounter();
  if (counter >= 0) {
    ioctl(counter, PERF_EVENT_IOC_RESET, 0);
    ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
  }
  const double cpu_start = ProcessCpuNs();
  for (int i = 0; i < reports; ++i) OneReport(i);
  const double cpu_ns = (ProcessCpuNs() - cpu_start) / reports;
  double syscalls = -1;
  if (counter >= 0) {
    ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
    // The clock reads before and after are not counted; the disable is.
    syscalls = static_cast<double>(ReadCounter(counter)) / reports;
    close(counter);
  }

  const std::vector<uint8_t> packet = channel->last;
  double copy_ns = 0;
  {
    const double start = ProcessCpuNs();
    size_t sum = 0;
    for (int i = 0; i < reports; ++i) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size()]);
      std::memcpy(copy.get(), packet.data(), packet.size());
      sum += copy[static_cast<size_t>(i) % packet.size()];
    }
    copy_ns = (ProcessCpuNs() - start) / reports;
    if (sum == 1) std::printf(" ");
  }
  zomirel::bench::PrintRatio("one report, CPU (goal: ours <= 10 us)", {cpu_ns, copy_ns}, "ns");
  if (syscalls >= 0) {
    std::printf("system calls per report: %.2f (goal: <= 3)\n", syscalls);
  } else {
    std::printf("system calls per report: not counted here (no tracepoint access)\n");
  }
  CZoDataReportBase::GetInstance().SetChannel(nullptr);
  return packet.empty() ? 1 : 0;
}
