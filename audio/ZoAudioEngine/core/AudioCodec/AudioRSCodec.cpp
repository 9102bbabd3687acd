/*
 * Implements the erasure code with logarithm tables, so a product in GF(256) becomes a sum of
 * exponents modulo 255. Encode forms each parity packet as a weighted XOR of the media packets.
 * Decode builds the matrix that links the received packets to the media, inverts it, and computes
 * just the media packets that are absent. Both take their weights from ParityCoefficient, so they
 * must agree on m.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioRSCodec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zomirel::audio {
namespace {
constexpr uint32_t kPolynomial = 0x11D;
}

AudioRSCodec::AudioRSCodec() {
  std::memset(log_, 0, sizeof log_);
  uint32_t x = 1;
  // Powers of 2 visit each non-zero byte once in 255 steps. Zero has no logarithm; its entry stays
  // 0, the same as for 1, so callers must handle zero themselves.
  for (int e = 0; e < 255; ++e) {
    exp_[e] = x;
    log_[x] = static_cast<uint32_t>(e);
    const bool carry = x & 0x80;
    x <<= 1;
    if (carry) x ^= kPolynomial;
    x &= 0x1FF;
  }
  exp_[255] = exp_[0];
}

uint8_t AudioRSCodec::Mul(uint8_t a, uint8_t b) const {
  if (a == 0 || b == 0) return 0;
  // For example, 2 times 128 adds exponents 1 and 7, and exp_[8] is 0x1D.
  return static_cast<uint8_t>(exp_[(log_[a] + log_[b]) % 255]);
}

uint8_t AudioRSCodec::Div(uint8_t a, uint8_t b) const {
  if (a == 0 || b == 0) return 0;
  // Adding 255 first keeps the unsigned difference from wrapping below zero: 1 / 2 uses exponent
  // 254, which is 0x8E.
  return static_cast<uint8_t>(exp_[(log_[a] + 255 - log_[b]) % 255]);
}

uint8_t AudioRSCodec::ParityCoefficient(int m, int i, int j) const {
  // For rows i below m the divisor cannot be zero, because m + j never equals i. With m 2, i 1 and
  // j 0 it is 3, giving 0xF4.
  return Div(1, static_cast<uint8_t>((m + j) ^ i));
}

int32_t AudioRSCodec::Encode(const uint8_t* const* data, uint8_t* const* parity, int k, int m, int len) const {
  if (data == nullptr || parity == nullptr || k < 1 || k > kRSMaxMediaPackets || m < 0 ||
      m > kRSMaxFecPackets || len < 0 || len > kRSSlotSize)
    return kRSErrEncodeArguments;
  for (int j = 0; j < k; ++j)
    if (data[j] == nullptr) return kRSErrEncodeArguments;
  for (int i = 0; i < m; ++i) {
    if (parity[i] == nullptr) return kRSErrEncodeArguments;
    // Products are accumulated by XOR, so the parity must start at zero.
    std::memset(parity[i], 0, static_cast<size_t>(len));
    for (int j = 0; j < k; ++j) {
      const uint8_t c = ParityCoefficient(m, i, j);
      const uint32_t lc = log_[c];
      const uint8_t* src = data[j];
      uint8_t* dst = parity[i];
      for (int b = 0; b < len; ++b)
        if (src[b] != 0) dst[b] ^= static_cast<uint8_t>(exp_[(log_[src[b]] + lc) % 255]);
    }
  }
  return 0;
}

int32_t AudioRSCodec::Decode(const AudioFecHeader& group, const AudioFecHeader* slot_headers,
                             const uint8_t* const* slots, int slot_count, uint8_t* output) const {
  if (slot_headers == nullptr || slots == nullptr || output == nullptr || CheckRSParameters(group) != 0)
    return kRSErrBadParameters;
  const int k = std::min<int>(group.N, kRSMaxMediaPackets);
  const int m = std::min<int>(group.M, kRSMaxFecPackets);
  const int len = std::min<int>(group.Len, kRSSlotSize);
  std::memset(output, 0, static_cast<size_t>(k) * static_cast<size_t>(len));
  if (k == 0) return kRSErrNoMedia;

  bool seen[32] = {};
  bool present[kRSMaxMediaPackets] = {};
  uint8_t matrix[kRSMaxMediaPackets][kRSMaxMediaPackets] = {};
  const uint8_t* input[kRSMaxMediaPackets] = {};
  int taken = 0;
  for (int s = 0; s < slot_count && taken < k; ++s) {
    // The parameter check limits Id to 29 before it indexes seen, which has 32 entries.
    const AudioFecHeader& h = slot_headers[s];
    // A parity Id past the group's rows has no row to decode with.
    if (CheckRSParameters(h) != 0 || slots[s] == nullptr || h.Id >= k + m) return kRSErrBadParameters;
    if (seen[h.Id]) return kRSErrDuplicateId;
    seen[h.Id] = true;
    if (h.Id < k) {
      std::memcpy(output + static_cast<size_t>(h.Id) * len, slots[s], static_cast<size_t>(len));
      present[h.Id] = true;
      // A media packet stands for itself, so its row has a single 1.
      matrix[taken][h.Id] = 1;
    } else {
      for (int j = 0; j < k; ++j) matrix[taken][j] = ParityCoefficient(m, h.Id - k, j);
    }
    // Row and input share an index, which later ties each inverse column to its packet.
    input[taken] = slots[s];
    ++taken;
  }
  if (taken < k) return kRSErrTooFewPackets;

  // Gauss-Jordan inversion of the decoding matrix.
  uint8_t inverse[kRSMaxMediaPackets][kRSMaxMediaPackets] = {};
  for (int i = 0; i < k; ++i) inverse[i][i] = 1;
  for (int c = 0; c < k; ++c) {
    int best = c;
    for (int r = c + 1; r < k; ++r)
      if (matrix[r][c] > matrix[best][c]) best = r;
    // Swapping brings a non-zero pivot into place; both matrices must undergo the same row steps.
    if (best != c) {
      std::swap(matrix[best], matrix[c]);
      std::swap(inverse[best], inverse[c]);
    }
    const uint8_t pivot = matrix[c][c];
    if (pivot == 0) return kRSErrBadParameters;
    if (pivot != 1) {
      for (int j = 0; j < k; ++j) {
        matrix[c][j] = Div(matrix[c][j], pivot);
        inverse[c][j] = Div(inverse[c][j], pivot);
      }
    }
    for (int r = 0; r < k; ++r) {
      if (r == c || matrix[r][c] == 0) continue;
      // The factor is copied because the loop overwrites matrix[r][c] when j reaches c.
      const uint8_t f = matrix[r][c];
      for (int j = 0; j < k; ++j) {
        // In GF(256) subtraction is XOR, so this clears column c in every other row.
        matrix[r][j] ^= Mul(f, matrix[c][j]);
        inverse[r][j] ^= Mul(f, inverse[c][j]);
      }
    }
  }

  for (int i = 0; i < k; ++i) {
    if (present[i]) continue;
    uint8_t* dst = output + static_cast<size_t>(i) * len;
    // Row i of the inverse holds the weights that turn the k inputs into media packet i. The zero
    // fill at the start of Decode makes this accumulation valid.
    for (int j = 0; j < k; ++j) {
      const uint8_t c = inverse[i][j];
      if (c == 0) continue;
      const uint32_t lc = log_[c];
      const uint8_t* src = input[j];
      for (int b = 0; b < len; ++b)
        if (src[b] != 0) dst[b] ^= static_cast<uint8_t>(exp_[(log_[src[b]] + lc) % 255]);
    }
  }
  return 0;
}

}  // namespace zomirel::audio
