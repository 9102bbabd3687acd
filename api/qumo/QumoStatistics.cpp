/*
 * Turns the statistics and speed-test records into log text and gives volume records and audio
 * frames their copying and ownership rules. The snapshot's text is built from its own counters
 * followed by the texts of its local and remote records, so a change to a record's format also
 * changes the snapshot's.
 */
#include "qumo/QumoStatistics.h"

#include <utility>

#include "basic/utils/zog_size_string_util.h"
#include "qumo/QumoCloudDef.h"

namespace zomirel::api {

namespace {

// A list of records, one per line, indented as a nested list reads in the
// logs.
template <typename Record>
std::string StatisticsListText(const std::vector<std::shared_ptr<const Record>>& records) {
  // Two records give "(\n    A,\n    B\n)" and an empty list gives "(\n)". A null record prints as
  // null.
  std::string text = "(\n";
  for (size_t i = 0; i < records.size(); ++i) {
    text += "    ";
    text += records[i] ? records[i]->description() : std::string("null");
    // Writing i + 1 < size rather than i < size - 1 avoids unsigned wraparound.
    text += i + 1 < records.size() ? ",\n" : "\n";
  }
  return text + ")";
}

}  // namespace

std::string QumoLocalStatistics::description() const {
  return StringFormat("Size: %u x %u, fps: %u, Video: %uKbps, Audio: %u Hz, %u Kbps, Type: %d", width, height,
                      frameRate, videoBitrate, audioSampleRate, audioBitrate, static_cast<int>(streamType));
}

std::string QumoRemoteStatistics::description() const {
  return StringFormat(
      "userId: %s, Loss: %u%%, Size: %u x %u, fps: %u, Video: %uKbps, Audio: %u Hz, %u Kbps, jitter: %u ms, "
      "p2p delay: %u msAudio block %ums %u%%, Video block %ums %u%%, Type: %d",
      userId.c_str(), finalLoss, width, height, frameRate, videoBitrate, audioSampleRate, audioBitrate,
      jitterBufferDelay, point2PointDelay, audioTotalBlockTime, audioBlockRate, videoTotalBlockTime, videoBlockRate,
      static_cast<int>(streamType));
}

std::string QumoStatistics::description() const {
  // The byte counts are cast because %llu requires exactly unsigned long long, whatever type the
  // fields have.
  return StringFormat("CPU\tApp: %u%%, Sys: %u%%,  RTT: %u, Receive: %lluB, Sent: %lluB\nLocal: ", appCpu,
                      systemCpu, rtt, static_cast<unsigned long long>(receivedBytes),
                      static_cast<unsigned long long>(sentBytes)) +
         StatisticsListText(localStatistics) + ", Remote: " + StatisticsListText(remoteStatistics);
}

std::shared_ptr<QumoVolumeInfo> QumoVolumeInfo::copy() const {
  // A new record is filled field by field, so a field added to the class has to be added here too.
  auto copied = std::make_shared<QumoVolumeInfo>();
  copied->userId = userId;
  copied->volume = volume;
  return copied;
}

void QumoAudioFrame::setOwnedData(std::vector<uint8_t> bytes) {
  // The bytes move into a shared immutable buffer, which copies of the frame then share.
  setSharedData(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

void QumoAudioFrame::setSharedData(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  // The view is taken before the pointer is moved from; afterwards `bytes` would be null. Null
  // input leaves an empty view and no owner.
  data = bytes ? std::span<const uint8_t>(bytes->data(), bytes->size()) : std::span<const uint8_t>();
  owned_ = std::move(bytes);
}

std::string QumoSpeedTestResult::description() const {
  // Rates are fractions and print as percentages: 0.125 becomes 12.50%.
  return StringFormat("ip: %s, quality: %ld, upLostRate: %.2f%%, downLostRate: %.2f%%, rtt: %u", ip.c_str(),
                      static_cast<long>(quality), static_cast<double>(upLostRate) * 100.0,
                      static_cast<double>(downLostRate) * 100.0, rtt);
}

}  // namespace zomirel::api
