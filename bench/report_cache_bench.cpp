// Queueing reliable data reports while the collector is away: each one is
// kept in the send cache and in the memory-mapped cache file. The cost of one
// more report is measured with 10 and with 2000 already queued; the reference
// is the least the file can cost, the same record copied to the end of a
// mapped file of the same size.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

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
constexpr int kTimedReports = 200;

std::unique_ptr<uint8_t[]> Report(int n) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[kReportBytes]);
  for (uint32_t i = 0; i < kReportBytes; ++i) bytes[i] = static_cast<uint8_t>(n + i);
  return bytes;
}

// Nanoseconds per report queued after `depth` reports.
double Ours(const std::string& dir, int depth) {
  DataReportTCPChannelImpl::Dependencies dependencies;  // no socket, no collector
  auto channel = DataReportTCPChannelImpl::Create(std::move(dependencies));
  const std::string path = dir + "/datareport.mmap";
  std::filesystem::remove(path);
  channel->SetFileCache(path.c_str());
  for (int i = 0; i < depth; ++i) channel->SendPacket(Report(i), kReportBytes, true);
  std::vector<std::unique_ptr<uint8_t[]>> reports;
  for (int i = 0; i < kTimedReports; ++i) reports.push_back(Report(depth + i));
  // The channel's period task is running by then, at either depth.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto start = std::chrono::steady_clock::now();
  for (auto& report : reports) channel->SendPacket(std::move(report), kReportBytes, true);
  const auto end = std::chrono::steady_clock::now();
  const bool kept = channel->SendCacheSnapshot().size() == static_cast<size_t>(depth + kTimedReports);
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
  double at[2] = {0, 0};
  bool ok = true;
  const int depths[2] = {10, 2000};
  for (int d = 0; d < 2; ++d) {
    std::vector<double> ours, reference;
    const int rounds = zomirel::bench::SmokeOr(7, 1);
    for (int round = 0; round < rounds; ++round) {
      ours.push_back(Ours(dir, depths[d]));
      reference.push_back(Reference(dir, depths[d]));
      ok = ok && ours.back() > 0 && reference.back() > 0;
    }
    const zomirel::bench::Ratio r{Median(ours), Median(reference)};
    char name[64];
    std::snprintf(name, sizeof(name), "queue 1 reliable report at %d queued", depths[d]);
    zomirel::bench::PrintRatio(name, r, "ns/report");
    at[d] = r.ours;
  }
  std::printf("ours at 2000 / ours at 10: %.2f (goal: about 1)\n", at[0] > 0 ? at[1] / at[0] : 0);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
