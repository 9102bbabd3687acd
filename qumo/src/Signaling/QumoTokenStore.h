// Keeps the last token record across runs, so that the next room entry can
// skip the key agreement. The record, channel key included, lives in the
// user defaults under "Qumo.0x0.Token" (a file only its owner can read) as
// the hexadecimal text of its encoding; nothing of it is ever logged.
#pragma once

#include "qumo/src/Signaling/TokenRecord.h"

namespace zomirel {

class QumoTokenStore {
 public:
  static constexpr const char* kDefaultsKey = "Qumo.0x0.Token";
  // Bound of one stored record's encoding.
  static constexpr uint32_t kMaxEncodedBytes = 8192;

  // False (logged) when the record does not fit or could not be written.
  static bool Save(const TokenRecord& record);
  // False when nothing is stored or the stored text does not decode; the
  // record is then left as constructed.
  static bool Load(TokenRecord* record);
  // True when nothing is stored afterwards.
  static bool Clear();
};

}  // namespace zomirel
