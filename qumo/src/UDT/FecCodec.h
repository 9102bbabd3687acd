// The packet erasure code of the video road: a systematic code over GF(2^8)
// (polynomial 0x11D) that makes m parity payloads from k data payloads and
// rebuilds missing data payloads from any k of the k + m. The sender always
// uses the Cauchy generator; a receiver uses whichever generator the packets
// name. Parts with a single parity packet use the plain XOR instead (XorInto).
//
// No call throws; every failure is a false result, and nothing is written
// beyond the buffers given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zomirel {

class FecCodec {
 public:
  enum Mode : uint8_t {
    kVandermonde = 0,
    kCauchy = 1,
  };

  static constexpr int kMaxDataCount = 200;
  static constexpr int kMaxParityCount = 200;
  static constexpr uint32_t kMaxLength = 2048;

  FecCodec();
  ~FecCodec();
  FecCodec(const FecCodec&) = delete;
  FecCodec& operator=(const FecCodec&) = delete;

  // Takes effect at the next SetNM.
  void SetMode(uint8_t mode) { mode_ = mode; }
  uint8_t mode() const { return mode_; }

  // Builds the field tables on the first call, then the m × k generator for
  // the current mode and its product tables, or takes them from the last few
  // coefficient sets used. False for k outside 1..200 or m outside 1..200.
  bool SetNM(int k, int m);
  int k() const { return k_; }
  int m() const { return m_; }
  // Row r of the generator (k bytes), null without one.
  const uint8_t* GeneratorRow(int r) const;

  // parity[r] = Σ_c G[r][c] × data[c] over `length` bytes. Every parity
  // buffer is cleared to `length` zero bytes first; a length above 2048 then
  // fails, leaving them cleared. False without SetNM or with a null pointer.
  bool Encode(uint32_t length, const uint8_t* const* data, uint8_t* const* parity);

  // Rebuilds the data payloads that did not arrive. `data_indices` lists the
  // arrived data payloads in ascending order, `parity_indices` the arrived
  // parity payloads; `data` holds k buffers of `length` bytes (those not
  // listed are overwritten), `parity` the m parity buffers (only listed ones
  // are read). The first k − n_data listed parity payloads are used. False,
  // with no buffer touched, when too few payloads arrived, an index is out of
  // range or repeated, the length is above 2048, or that loss pattern cannot
  // be solved with this generator.
  bool RecoveryFEC(int n_data, const uint32_t* data_indices, int n_parity,
                   const uint32_t* parity_indices, uint32_t length, uint8_t* const* data,
                   const uint8_t* const* parity);

  // dst[i] ^= c × src[i] for i < length. Needs SetNM to have built the tables.
  void MulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, uint32_t length) const;

  // dst[i] ^= src[i]: the single-parity code, its encoder and its decoder.
  static void XorInto(uint8_t* dst, const uint8_t* src, size_t length);

  // The multiply-add kernels this CPU can run, best first; every codec uses
  // the first unless a test picks another.
  static std::vector<const char*> KernelNames();
  // Every codec's later Encode and RecoveryFEC go through the named kernel;
  // null goes back to the best. False for a name this CPU cannot run.
  static bool SetKernelForTesting(const char* name);

  // Field arithmetic through the tables (SetNM must have built them).
  uint8_t Mul(uint8_t a, uint8_t b) const { return product_[a * 256 + b]; }
  uint8_t Inverse(uint8_t a) const;

 private:
  // A generator and the product tables of its coefficients, built once and
  // kept while it is among the last kKeptSets used.
  struct CoefficientSet {
    uint8_t mode = 0;
    int k = 0;
    int m = 0;
    uint64_t last_use = 0;
    std::unique_ptr<uint8_t[]> generator;  // m × k
    std::unique_ptr<uint8_t[]> tables;     // m × k product tables
    size_t table_bytes = 0;                // per coefficient, as the kernel reads them
  };
  static constexpr int kKeptSets = 4;

  void BuildTables();
  void BuildGenerator(CoefficientSet& set) const;
  // The set's product tables in the layout of `table_bytes`, unless they are.
  void BuildSetTables(CoefficientSet& set, size_t table_bytes) const;
  // What a kernel reads to multiply by `c`: 32 bytes of nibble products, or
  // 8 bytes of bit matrix.
  void ProductTable(uint8_t c, uint8_t* out, size_t table_bytes) const;
  // Inverts the n × n matrix `a` (rows of stride n) into `inverse`, with row
  // exchanges; false when it is singular. `a` is destroyed.
  bool Invert(uint8_t* a, uint8_t* inverse, int n) const;

  uint8_t log_[256] = {};
  uint8_t exp_[510] = {};
  int k_ = 0;
  int m_ = 0;
  CoefficientSet sets_[kKeptSets];
  CoefficientSet* current_ = nullptr;
  uint64_t use_clock_ = 0;
  // Work space of the decoder: the missing rows' system and its inverse.
  std::unique_ptr<uint8_t[]> decode_;
  std::unique_ptr<uint8_t[]> inverse_;
  std::unique_ptr<uint8_t[]> combined_;
  // The decoder's product tables, lost payloads × k.
  std::vector<uint8_t> decode_tables_;
  std::unique_ptr<uint8_t[]> product_;
  bool initialized_ = false;
  uint8_t mode_ = kVandermonde;
};

}  // namespace zomirel
