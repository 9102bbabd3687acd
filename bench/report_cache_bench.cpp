// Queueing reliable data reports while the collector is away: each one is
// kept in the send cache and in the memory-mapped cache file. The cost of one
// more report is measured with 10, 2000 and 50,000 already queued: past about
// 2,400 reports of this size the reliable bytes reach their cap, and each new
// report evicts the oldest. Goal: flat from 10 to 50,000. The file never
// shrinks, so after a first run it starts at the size it grew to: the depths
// are measured so, and once more at 10 with a first-ever file, which grows
// while the reports are timed. The reference is the least the file can cost,
// the same record copied to the end of a mapped file of the same size.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/DataReportTCPChannelImpl.h"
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

// Nanoseconds per report queued after `depth` reports.
double Ours(const std::string& dir, int depth, bool first_ever) {
  DataReportTCPChannelImpl::Dependencies dependencies;  // no socket, no collector
  auto channel = DataReportTCPChannelImpl::Create(std::move(dependencies));
  const std::string path = dir + "/datareport.mmap";
  std::filesystem::remove(path);
  if (!first_ever) {
    // Grown, and empty: all zeros.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, kGrownFileBytes) == 0;
    if (fd >= 0) close(fd);
    if (!sized) return -1;
  }
  channel->SetFileCache(path.c_str());
  for (int i = 0; i < depth; ++i) channel->SendPacket(Report(i), kReportBytes, true);
  std::vector<std::unique_ptr<uint8_t[]>> reports;
  for (int i = 0; i < kTimedReports; ++i) reports.push_back(Report(depth + i));
  const auto last = Report(depth + kTimedReports - 1);
  // The channel's period task is running by then, at either depth.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto start = std::chrono::steady_clock::now();
  for (auto& report : reports) channel->SendPacket(std::move(report), kReportBytes, true);
  const auto end = std::chrono::steady_clock::now();
  // All of them, or at the cap the newest ones, the last timed one last.
  const auto cache = channel->SendCacheSnapshot();
  const uint64_t cap = DataReportTCPChannelImpl::kMaxReliableBytes / kReportBytes;
  const bool kept = cache.size() == std::min<uint64_t>(depth + kTimedReports, cap) &&
                    cache.back().first == std::vector<uint8_t>(last.get(), last.get() + kReportBytes);
  channel->Shutdown();
  if (!kept) return -1;
  return std::chrono::duration<double, std::nano>(end - start).count() / kTimedReports;
}

double Reference(const std::string& dir, int depth) {
  const std::string path = dir + "/reference.mmap";
  const size_t record = kReportBytes + 4;
  const size_t size = (depth + kTimedReports + 8) * record;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  auto* base = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  if (base == MAP_FAILED) return -1;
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
  const auto start = std::chrono::steady_clock::now();
  for (auto& report : reports) append(report.get());
  const auto stop = std::chrono::steady_clock::now();
  munmap(base, size);
  return std::chrono::duration<double, std::nano>(stop - start).count() / kTimedReports;
}

}  // namespace

int main() {
  zoclogger_SetLevel(kZoLogNone);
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
  for (int round = 0; round < rounds; ++round) {
    for (int d = 0; d < kDepths; ++d) {
      ours[d].push_back(Ours(dir, depths[d], d == kDepths - 1));
      reference[d].push_back(Reference(dir, depths[d]));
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
    std::printf("  ours over %d rounds: min %.1f, median %.1f, max %.1f ns/report\n", rounds, low,
                Median(ours[d]), high);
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
