// The installation's pseudo-random device id, kept in the caches folder.
#pragma once

#include <string>

namespace zomirel {

class ZoCSimulateIDFA {
 public:
  ZoCSimulateIDFA() = delete;

  // The id held in memory, else the content of "<caches>/spuid", else a new
  // 52-character id (48 bits of wall-clock ms, 32 bits of monotonic ms, MD5
  // of the package name and a new UUID, all lower-case hex) written there.
  // Serialised, so concurrent first calls agree on one id.
  static std::string createSimulateIDFA();
  // The same id; the argument is not used.
  static std::string createDevUUID(const std::string& ignored);

  // "<caches>/spuid"; empty when no home is known.
  static std::string FilePath();
  // Forgets the id held in memory, as a new process would start.
  static void ResetForTesting();
};

}  // namespace zomirel
