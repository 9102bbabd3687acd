// The datagram sequence a media server writes into the media it passes on to
// one member. The sequence, the packet type and the sender's tiny id make
// the nonce under that member's key, so the server cannot pass on the
// senders' own numbers: two senders whose tiny ids share their first six
// bytes, or one sender before and after its own key changed, may well use
// the same ones. Every (member key, sender, stream type) is given a stretch
// of its own from the key's space, and within it the differences of the
// sender's numbers are kept, since receivers measure loss and order by them;
// a resend therefore gets the number of the packet it repeats. A sender's
// numbers are unique only under the key it sealed them with, so a sender
// under a new key is another stream; a jump by half a stretch or more (its
// own new stretch) starts a new stretch too.
//
// Seeded: the same seed and input give the same numbers. Not locked.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"

namespace zomirel::test {

class RelayNumbering {
 public:
  static constexpr uint64_t kStretch = uint64_t{1} << 24;
  static constexpr uint32_t kStretchCount = 256;

  explicit RelayNumbering(uint64_t seed) : random_(seed) {}

  // Rewrites the sequence of a form-2 media datagram going to a member whose
  // key is `member_key`, from a sender that sealed it with `sender_key` (raw
  // bytes, empty for none). False, untouched, for anything else; false too
  // when the member key's numbers are used up: the datagram must then not
  // go out under that key.
  bool Renumber(const std::string& member_key, const std::string& sender_key, std::string* v2);

 private:
  struct Stream {
    QumoSeqNumUnwrapper unwrapper = QumoSeqNumUnwrapper::ForSequenceNumbers();
    bool started = false;
    uint64_t in_middle = 0;   // the sender's (unwrapped) number at the stretch's middle
    uint64_t out_middle = 0;  // the middle of the stretch
  };
  struct KeySpace {
    uint32_t base = 0;
    uint32_t stretches_used = 0;
    std::map<std::tuple<std::string, uint64_t, uint8_t>, Stream> streams;
  };

  std::mt19937_64 random_;
  std::map<std::string, KeySpace> spaces_;
};

}  // namespace zomirel::test
