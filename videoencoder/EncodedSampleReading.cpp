/*
 * Reads times, the key frame mark and parameter sets from encoded samples, without keeping any
 * state between calls.
 */
#include "videoencoder/EncodedSampleReading.h"

namespace zomirel {

uint64_t SampleTimeMs(const platform::MediaTime& time) {
  if (!time.IsValid() || time.IsIndefinite() || time.timescale <= 0 || time.value < 0) return 0;
  // The product is taken in 128 bits, as a large value times 1000 can overflow 64. The division
  // rounds down: 3003 at a timescale of 90000 gives 33 ms.
  return static_cast<uint64_t>(static_cast<__int128>(time.value) * 1000 / time.timescale);
}

bool IsSyncSample(platform::SampleBuffer& sample, bool* hasAttachments) {
  auto attachments = sample.GetSampleAttachmentsArray(false);
  *hasAttachments = attachments != nullptr;
  if (!attachments || attachments->empty()) return false;
  const platform::MediaDictionary& first = attachments->front();
  auto it = first.find(platform::kSampleAttachmentKey_NotSync);
  if (it == first.end()) return true;
  const bool* notSync = it->second.AsBool();
  // A value that is not a bool gives a null pointer and counts as not sync.
  return notSync && !*notSync;
}

void AppendParameterSets(const platform::SampleBuffer& sample, bool annexB, std::vector<uint8_t>* out) {
  const auto& format = sample.GetFormatDescription();
  if (!format) return;
  for (size_t i = 0; i < format->ParameterSetCount(); ++i) {
    const std::vector<uint8_t>& set = *format->ParameterSetAtIndex(i);
    // A set of 25 bytes gets 00 00 00 19 as its length prefix. Output is appended, so bytes
    // already in the vector stay in front.
    const uint32_t prefix = annexB ? 1u : static_cast<uint32_t>(set.size());
    out->push_back(static_cast<uint8_t>(prefix >> 24));
    out->push_back(static_cast<uint8_t>(prefix >> 16));
    out->push_back(static_cast<uint8_t>(prefix >> 8));
    out->push_back(static_cast<uint8_t>(prefix));
    out->insert(out->end(), set.begin(), set.end());
  }
}

}  // namespace zomirel
