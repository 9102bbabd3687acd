// Queueing reliable data reports while the collector is away: each one is
// kept in the send cache and in the memory-mapped cache file. The cost of one
// more report is measured with 10, 2000 and 50,000 already queued: past about
// 2,400 reports of this size the reliable bytes reach their cap, and each new
// report evicts the oldest. Goal: flat from 10 to 50,000. The file never
// shrinks, so after a first run it starts at the size it grew to: the depths
// are measured so, and once more at 10 with a first-ever file, which grows
// while the reports are timed. The reference is the least the file can cost,
// the same record copied to the end of a mapped file of the same size, its
// pages touched beforehand as the channel's are (not so beside the new file).
//
// Three things would otherwise differ between the depths besides the depth:
// - Queued reports take list memory from the heap. Whether that memory is new
//   to the process (a page fault per 4 KiB, about 12 us on a virtual machine,
//   one per 128 reports) depended on what the rows before left free: the
//   depths whose set-up used it up paid for faults the others did not. The
//   heap is touched once up front and kept, so no row pays them; each row
//   prints the faults its timed reports took.
// - Evicted reports go to the looper to free, up to a bound between two of
//   its runs. Queueing 50,000 at once fills that bound long before a run,
//   and the timed reports then freed theirs on the caller, which steady
//   reporting never does. Every row lets one run of the looper's period task
//   happen between the set-up and the timed reports.
// - The timed reports are built ahead; their bytes are fetched into the cache
//   before the clock starts (see ReadThrough).
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/DataReportTCPChannelImpl.h"
#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/zog_logger.h"
#include "bench/RatioBench.h"

namespace {

using zomirel::DataReportTCPChannelImpl;

constexpr uint32_t kReportBytes = 425;
// Enough that one round is not one interrupt's worth; from 10 queued they
// stay short of the byte limit.
constexpr int kTimedReports = 1000;

std::unique_ptr<uint8_t[]> Report(int n) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[kReportBytes]);
  for (uint32_t i = 0; i < kReportBytes; ++i) bytes[i] = static_cast<uint8_t>(n + i);
  return bytes;
}

// The size an earlier run left the file at: enough for the byte limit.
constexpr off_t kGrownFileBytes = 2 << 20;

// Well past what a row holds at once (the deepest: a megabyte queued, one
// retired, the timed reports).
constexpr size_t kWarmHeapBytes = 64 << 20;

void WarmHeap() {
  // Fixed limits: freed memory stays in the heap instead of going back to
  // the system, and no request is served by a fresh mapping of its own.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kWarmHeapBytes));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kWarmHeapBytes));
  const size_t bytes = zomirel::bench::SmokeOr(kWarmHeapBytes, size_t{1} << 20);
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (size_t total = 0; total < bytes; total += kReportBytes) {
    blocks.emplace_back(new uint8_t[kReportBytes]);
    std::memset(blocks.back().get(), 1, kReportBytes);
  }
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A report is queued just after it is built, its bytes in the nearest cache.
// Built ahead, a thousand of them are not, and what fetching them costs then
// depends on where the allocator put them: in a row, which the prefetcher
// follows, or scattered over what freed reports left (only at depth).
void ReadThrough(const std::vector<std::unique_ptr<uint8_t[]>>& reports) {
  uint8_t sum = 0;
  for (const auto& report : reports) {
    for (uint32_t at = 0; at < kReportBytes; at += 64) sum = static_cast<uint8_t>(sum + report[at]);
  }
  asm volatile("" : : "r"(sum));
}

// What the looper's period task does on its next run, done now.
bool RunPeriodTaskOnce(const std::shared_ptr<DataReportTCPChannelImpl>& channel) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  channel->looper()->PostTask(ZOC_FROM_HERE, [channel, ran] {
    channel->SendPacketsTask();
    ran->set_value();
  });
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

struct Row {
  double ns_per_report = -1;
  long faults = 0;  // in the timed reports
};

// Nanoseconds per report queued after `depth` reports.
Row Ours(const std::string& dir, int depth, bool first_ever) {
  DataReportTCPChannelImpl::Dependencies dependencies;  // no socket, no collector
  auto channel = DataReportTCPChannelImpl::Create(std::move(dependencies));
  const std::string path = dir + "/datareport.mmap";
  std::filesystem::remove(path);
  if (!first_ever) {
    // Grown, and empty: all zeros.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, kGrownFileBytes) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return {};
  }
  channel->SetFileCache(path.c_str());
  for (int i = 0; i < depth; ++i) channel->SendPacket(Report(i), kReportBytes, true);
  if (!RunPeriodTaskOnce(channel)) return {};
  std::vector<std::unique_ptr<uint8_t[]>> reports;
  for (int i = 0; i < kTimedReports; ++i) reports.push_back(Report(depth + i));
  const auto last = Report(depth + kTimedReports - 1);
  // The channel's period task is running by then, at either depth.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ReadThrough(reports);
  const long faults = MinorFaults();
  const auto start = std::chrono::steady_clock::now();
  for (auto& report : reports) channel->SendPacket(std::move(report), kReportBytes, true);
  const auto end = std::chrono::steady_clock::now();
  const long timed_faults = MinorFaults() - faults;
  // All of them, or at the cap the newest ones, the last timed one last.
  const auto cache = channel->SendCacheSnapshot();
  const uint64_t cap = DataReportTCPChannelImpl::kMaxReliableBytes / kReportBytes;
  const bool kept = cache.size() == std::min<uint64_t>(depth + kTimedReports, cap) &&
                    cache.back().first == std::vector<uint8_t>(last.get(), last.get() + kReportBytes);
  channel->Shutdown();
  if (!kept) return {};
  return {std::chrono::duration<double, std::nano>(end - start).count() / kTimedReports, timed_faults};
}

double Reference(const std::string& dir, int depth, bool first_ever) {
  const std::string path = dir + "/reference.mmap";
  const size_t record = kReportBytes + 4;
  const size_t size = (depth + kTimedReports + 8) * record;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  auto* base = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  if (base == MAP_FAILED) return -1;
  if (!first_ever) std::memset(base, 0, size);
  size_t end = 0;
  auto append = [&](const uint8_t* report) {
    const uint32_t length = kReportBytes;
    const uint8_t be[4] = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    std::memcpy(base + end, be, 4);
    std::memcpy(base + end + 4, report, kReportBytes);
    end += record;
  };
  for (int i = 0; i < depth; ++i) append(Report(i).get());
  std::vector<std::unique_ptr<uint8_t[]>> reports;
  for (int i = 0; i < kTimedReports; ++i) reports.push_back(Report(depth + i));
  ReadThrough(reports);
  const auto start = std::chrono::steady_clock::now();
  for (auto& report : reports) append(report.get());
  const auto stop = std::chrono::steady_clock::now();
  munmap(base, size);
  return std::chrono::duration<double, std::nano>(stop - start).count() / kTimedReports;
}

}  // namespace

int main() {
  zoclogger_SetLevel(kZoLogNone);
  WarmHeap();
  std::string pattern = (std::filesystem::temp_directory_path() / "qumo-drcache-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern;
  using zomirel::bench::Median;
  constexpr int kDepths = 4;
  const int depths[kDepths] = {10, 2000, zomirel::bench::SmokeOr(50000, 3000), 10};
  bool ok = true;
  // The depths take turns within each round, so that a machine that gets
  // busier or quieter meanwhile weighs on all of them alike; each round's
  // deep figure is set against the same round's shallow one.
  const int rounds = zomirel::bench::SmokeOr(15, 1);
  std::vector<double> ours[kDepths], reference[kDepths], deep_over_shallow[kDepths];
  long faults[kDepths] = {};
  for (int round = 0; round < rounds; ++round) {
    for (int d = 0; d < kDepths; ++d) {
      const bool first_ever = d == kDepths - 1;
      const Row row = Ours(dir, depths[d], first_ever);
      ours[d].push_back(row.ns_per_report);
      faults[d] += row.faults;
      reference[d].push_back(Reference(dir, depths[d], first_ever));
      ok = ok && ours[d].back() > 0 && reference[d].back() > 0;
    }
    for (int d = 0; d < kDepths; ++d) deep_over_shallow[d].push_back(ours[d].back() / ours[0].back());
  }
  const auto spread = [](const std::vector<double>& values) {
    return std::make_pair(*std::min_element(values.begin(), values.end()),
                          *std::max_element(values.begin(), values.end()));
  };
  for (int d = 0; d < kDepths; ++d) {
    const zomirel::bench::Ratio r{Median(ours[d]), Median(reference[d])};
    char name[64];
    std::snprintf(name, sizeof(name), "queue 1 reliable report at %d queued%s", depths[d],
                  d == kDepths - 1 ? ", new file" : "");
    zomirel::bench::PrintRatio(name, r, "ns/report");
    const auto [low, high] = spread(ours[d]);
    std::printf("  ours over %d rounds: min %.1f, median %.1f, max %.1f ns/report; %.1f page faults "
                "per 1000 reports\n",
                rounds, low, Median(ours[d]), high, 1000.0 * faults[d] / (rounds * kTimedReports));
  }
  for (int d : {1, 2}) {
    const auto [low, high] = spread(deep_over_shallow[d]);
    const double best = *std::min_element(ours[d].begin(), ours[d].end()) /
                        *std::min_element(ours[0].begin(), ours[0].end());
    std::printf("ours at %d / ours at 10, same round: median %.2f [min %.2f, max %.2f]; "
                "fastest round / fastest round: %.2f (goal: about 1)\n",
                depths[d], Median(deep_over_shallow[d]), low, high, best);
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
