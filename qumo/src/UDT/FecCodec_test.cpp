/*
 * Exercises FecCodec through its public calls: field arithmetic, both generators, encoding,
 * recovery and refusals. Most tests take one path: SetMode, then SetNM, then random payloads
 * through Encode, then LoseAndRecover, which wipes some data payloads and compares the rebuilt set
 * with the original. SetNM has to follow SetMode, because a mode only takes effect there, and
 * Encode fails without it. Expected parity comes from outside the encoder: XorInto, Mul over the
 * generator rows, or ISA-L. The kernel choice is shared by every codec, so the test that changes
 * it restores the best one at its end.
 */
#include "qumo/src/UDT/FecCodec.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zomirel {
namespace fec_codec_test {

using Payloads = std::vector<std::vector<uint8_t>>;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated.
Payloads RandomPayloads(int count, uint32_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  Payloads out(count, std::vector<uint8_t>(length));
  for (auto& p : out) {
    for (auto& b : p) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// The pointers borrow the inner vectors' storage: `p` must outlive them and its payloads must not
// be resized meanwhile. The same holds for Pointers below.
std::vector<const uint8_t*> ConstPointers(const Payloads& p) {
  std::vector<const uint8_t*> out;
  for (const auto& v : p) out.push_back(v.data());
  return out;
}

std::vector<uint8_t*> Pointers(Payloads& p) {
  std::vector<uint8_t*> out;
  for (auto& v : p) out.push_back(v.data());
  return out;
}

// The parity starts as 0xAA, so an encoder that adds into the buffers without clearing them first
// gives wrong bytes. EXPECT is used because gtest's ASSERT macros cannot return from a function
// that has a result.
Payloads Encode(FecCodec& codec, const Payloads& data, int m, uint32_t length) {
  Payloads parity(m, std::vector<uint8_t>(length, 0xAA));
  auto d = ConstPointers(data);
  auto p = Pointers(parity);
  EXPECT_TRUE(codec.Encode(length, d.data(), p.data()));
  return parity;
}

// Drops the data payloads in `lost`, recovers them from the parity payloads
// in `use`, and answers whether every payload came back byte for byte.
bool LoseAndRecover(FecCodec& codec, const Payloads& data, const Payloads& parity,
                    const std::vector<uint32_t>& lost, const std::vector<uint32_t>& use,
                    uint32_t length) {
  Payloads received = data;
  std::vector<uint32_t> arrived;
  for (uint32_t c = 0; c < data.size(); ++c) {
    bool is_lost = false;
    for (uint32_t l : lost) is_lost |= (l == c);
    if (is_lost) {
      // Without this the copy would still hold the right bytes, and a decoder that wrote nothing
      // would pass.
      std::fill(received[c].begin(), received[c].end(), 0x5A);
    } else {
      // Counting `c` upwards yields the ascending order that RecoveryFEC demands of the data
      // indices.
      arrived.push_back(c);
    }
  }
  auto d = Pointers(received);
  auto p = ConstPointers(parity);
  if (!codec.RecoveryFEC(static_cast<int>(arrived.size()), arrived.data(),
                         static_cast<int>(use.size()), use.data(), length, d.data(), p.data())) {
    return false;
  }
  // Comparing the whole set also catches a decoder that damages a payload that had arrived.
  return received == data;
}

TEST(FecCodecTest, FieldTablesFollowThePolynomial0x11D) {
  FecCodec codec;
  // The smallest shape is enough here, as the call is only needed to build the field tables.
  ASSERT_TRUE(codec.SetNM(1, 1));
  EXPECT_EQ(codec.Mul(0x80, 2), 0x1D);  // x^8 reduces to x^4 + x^3 + x^2 + 1
  EXPECT_EQ(codec.Mul(0, 0x53), 0);
  EXPECT_EQ(codec.Mul(1, 0x53), 0x53);
  // Zero has no inverse, so the loop starts at 1. The counter is an int because a uint8_t would
  // wrap from 255 to 0 and never end the loop.
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(codec.Mul(static_cast<uint8_t>(a), codec.Inverse(static_cast<uint8_t>(a))), 1)
        << a;
  }
}

TEST(FecCodecTest, SetNMAcceptsUpTo200DataPayloadsAndNeedsParity) {
  FecCodec codec;
  EXPECT_TRUE(codec.SetNM(200, 1));
  EXPECT_FALSE(codec.SetNM(201, 1));
  EXPECT_FALSE(codec.SetNM(10, 0));
  EXPECT_FALSE(codec.SetNM(0, 3));
  EXPECT_FALSE(codec.SetNM(10, 201));
  EXPECT_EQ(codec.k(), 200);  // a refused call keeps the last shape
}

TEST(FecCodecTest, VandermondeRowZeroIsTheXorOfTheData) {
  FecCodec codec;
  codec.SetMode(FecCodec::kVandermonde);
  ASSERT_TRUE(codec.SetNM(7, 3));
  const uint8_t* row0 = codec.GeneratorRow(0);
  // (c + 1)^0 is 1 for every column, and multiplying by 1 changes nothing, so this parity row
  // reduces to a plain XOR.
  for (int c = 0; c < 7; ++c) EXPECT_EQ(row0[c], 1);
  // Row r is (c + 1)^r.
  EXPECT_EQ(codec.GeneratorRow(2)[4], codec.Mul(5, 5));

  const uint32_t length = 333;
  const Payloads data = RandomPayloads(7, length, 1);
  const Payloads parity = Encode(codec, data, 3, length);
  std::vector<uint8_t> x(length, 0);
  for (const auto& d : data) FecCodec::XorInto(x.data(), d.data(), length);
  EXPECT_EQ(parity[0], x);
}

TEST(FecCodecTest, CauchyGeneratorIsOneOverRowXorColumn) {
  FecCodec codec;
  codec.SetMode(FecCodec::kCauchy);
  ASSERT_TRUE(codec.SetNM(10, 3));
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 10; ++c) {
      // The 3 is m: columns are numbered from m up, so 3..12 never meets the rows 0..2, the XOR is
      // never zero and an inverse exists. For r = 1, c = 0 it is 3 ^ 1 = 2, whose inverse is 0x8E.
      const uint8_t x = static_cast<uint8_t>((3 + c) ^ r);
      EXPECT_EQ(codec.Mul(codec.GeneratorRow(r)[c], x), 1) << r << "," << c;
    }
  }
}

TEST(FecCodecTest, Cauchy10By3RebuildsAnyTwoLostDataPayloads) {
  FecCodec codec;
  codec.SetMode(FecCodec::kCauchy);
  ASSERT_TRUE(codec.SetNM(10, 3));
  const uint32_t length = 1204;
  const Payloads data = RandomPayloads(10, length, 2);
  const Payloads parity = Encode(codec, data, 3, length);
  // The pair {2, 0} is there for its order: parity indices, unlike data indices, may come
  // unsorted. The loops make 45 loss pairs times 4, or 180 recoveries.
  const std::vector<std::vector<uint32_t>> parity_pairs = {{0, 1}, {0, 2}, {1, 2}, {2, 0}};
  for (uint32_t a = 0; a < 10; ++a) {
    for (uint32_t b = a + 1; b < 10; ++b) {
      for (const auto& use : parity_pairs) {
        EXPECT_TRUE(LoseAndRecover(codec, data, parity, {a, b}, use, length))
            << "lost " << a << "," << b << " parity " << use[0] << "," << use[1];
      }
    }
  }
  // Three losses with all three parity payloads, and one with any single one.
  EXPECT_TRUE(LoseAndRecover(codec, data, parity, {0, 5, 9}, {2, 1, 0}, length));
  // One loss leaves a single equation with one unknown, and a Cauchy coefficient is never zero, so
  // each parity row must do alone.
  for (uint32_t f = 0; f < 3; ++f) {
    EXPECT_TRUE(LoseAndRecover(codec, data, parity, {4}, {f}, length));
  }
}

TEST(FecCodecTest, LargeCauchyPartsRecoverTheirWorstLosses) {
  struct Case {
    int k;
    int m;
    int lost;
  };
  // The second case loses every data payload, so nothing arrives and parity alone rebuilds the
  // part. The third has more parity than it needs and hands over 50 of the 103 rows.
  for (const Case& c : {Case{80, 24, 24}, Case{103, 103, 103}, Case{103, 103, 50}}) {
    FecCodec codec;
    codec.SetMode(FecCodec::kCauchy);
    ASSERT_TRUE(codec.SetNM(c.k, c.m));
    const uint32_t length = 1252;
    const Payloads data = RandomPayloads(c.k, length, static_cast<uint32_t>(c.k * c.lost));
    const Payloads parity = Encode(codec, data, c.m, length);
    std::vector<uint32_t> lost;
    std::vector<uint32_t> use;
    for (int i = 0; i < c.lost; ++i) {
      // Steps of 7 scatter the losses. As 7 shares no factor with 80 or 103, no index repeats:
      // with k = 80, i = 11 gives 77 and i = 12 wraps to 4.
      lost.push_back(static_cast<uint32_t>((i * 7) % c.k));
      // Rows are taken from the last one down, so the decoder cannot rely on getting the first
      // rows or an ascending list. Losing 50 of 103 uses rows 102 to 53.
      use.push_back(static_cast<uint32_t>(c.m - 1 - i));
    }
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    use.resize(lost.size());
    EXPECT_TRUE(LoseAndRecover(codec, data, parity, lost, use, length))
        << c.k << "/" << c.m << " losing " << lost.size();
  }
}

TEST(FecCodecTest, RefusesWhatItCannotDoAndLeavesTheBuffersAlone) {
  FecCodec codec;
  codec.SetMode(FecCodec::kCauchy);
  // One byte above kMaxLength. The buffers really have this size, so clearing them to the full
  // length stays in bounds.
  const uint32_t length = 2049;
  Payloads data = RandomPayloads(4, length, 3);
  // A non-zero fill makes the clearing visible.
  Payloads parity(2, std::vector<uint8_t>(length, 0x55));
  auto d = ConstPointers(data);
  auto p = Pointers(parity);
  EXPECT_FALSE(codec.Encode(100, d.data(), p.data()));  // before SetNM
  ASSERT_TRUE(codec.SetNM(4, 2));

  // Too long: the parity buffers end up cleared, the call fails.
  EXPECT_FALSE(codec.Encode(length, d.data(), p.data()));
  for (const auto& q : parity) EXPECT_EQ(q, std::vector<uint8_t>(length, 0));
  EXPECT_FALSE(codec.Encode(100, nullptr, p.data()));
  std::vector<const uint8_t*> with_null = d;
  // The null sits in the middle, so checking just the array pointer or its first entry would not
  // catch it.
  with_null[2] = nullptr;
  EXPECT_FALSE(codec.Encode(100, with_null.data(), p.data()));

  const Payloads good = Encode(codec, data, 2, 100);
  auto pp = ConstPointers(good);
  Payloads received = data;
  auto rd = Pointers(received);
  // With k = 4 this leaves payloads 1 and 2 missing, so two parity payloads are needed and `one`
  // falls short.
  const std::vector<uint32_t> arrived = {0, 3};
  const std::vector<uint32_t> one = {0};
  const std::vector<uint32_t> unsorted = {3, 0};
  // Data indices run 0..3 and parity indices 0..1 here, so 4, and the 2 in `bad_parity`, are the
  // first values out of range.
  const std::vector<uint32_t> out_of_range = {0, 4};
  const std::vector<uint32_t> parities = {0, 1};
  const std::vector<uint32_t> same_parity = {1, 1};
  const std::vector<uint32_t> bad_parity = {0, 2};
  // Too few payloads, unordered or foreign indices, repeated parity, too long.
  EXPECT_FALSE(codec.RecoveryFEC(2, arrived.data(), 1, one.data(), 100, rd.data(), pp.data()));
  EXPECT_FALSE(codec.RecoveryFEC(2, unsorted.data(), 2, parities.data(), 100, rd.data(), pp.data()));
  EXPECT_FALSE(
      codec.RecoveryFEC(2, out_of_range.data(), 2, parities.data(), 100, rd.data(), pp.data()));
  EXPECT_FALSE(
      codec.RecoveryFEC(2, arrived.data(), 2, same_parity.data(), 100, rd.data(), pp.data()));
  EXPECT_FALSE(
      codec.RecoveryFEC(2, arrived.data(), 2, bad_parity.data(), 100, rd.data(), pp.data()));
  // The parity buffers hold only 100 bytes, so the length has to be refused before any parity is
  // read.
  EXPECT_FALSE(codec.RecoveryFEC(2, arrived.data(), 2, parities.data(), 2049, rd.data(), pp.data()));
  // `received` is not reset between the six refused calls, so one comparison covers them all.
  EXPECT_EQ(received, data);

  // Everything arrived: nothing to do, nothing touched.
  const std::vector<uint32_t> all = {0, 1, 2, 3};
  // The parity index list may be null because its count is zero.
  EXPECT_TRUE(codec.RecoveryFEC(4, all.data(), 0, nullptr, 100, rd.data(), pp.data()));
  EXPECT_EQ(received, data);
}

TEST(FecCodecTest, VandermondeRecoversWhatItsMatrixAllows) {
  FecCodec codec;
  codec.SetMode(FecCodec::kVandermonde);
  ASSERT_TRUE(codec.SetNM(5, 2));
  const uint32_t length = 64;
  const Payloads data = RandomPayloads(5, length, 4);
  const Payloads parity = Encode(codec, data, 2, length);
  // Rows 0 and 1 at columns 1 and 3 give the matrix [1 1; 2 4]. Its determinant is 4 ^ 2 = 6, not
  // zero, so the pair can be solved.
  EXPECT_TRUE(LoseAndRecover(codec, data, parity, {1, 3}, {0, 1}, length));
  // Row 1 holds 3 at column 2, so this lone loss needs a real division, where row 0 would need
  // just XOR.
  EXPECT_TRUE(LoseAndRecover(codec, data, parity, {2}, {1}, length));
}

TEST(FecCodecTest, MulAddMatchesTheProductTableAtEveryLengthAndAlignment) {
  FecCodec codec;
  ASSERT_TRUE(codec.SetNM(1, 1));
  // 200 bytes is exactly the furthest read below: offset 7 plus length 193.
  const Payloads src = RandomPayloads(1, 200, 5);
  for (uint32_t offset : {0u, 1u, 7u}) {
    for (uint32_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 193u}) {
      // 0 must leave dst as it was and 1 must act as plain XOR; the others need real field
      // products.
      for (uint8_t c : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0x8E}, uint8_t{0xFF}}) {
        std::vector<uint8_t> dst(200, 0x3C);
        // Starting from dst's own fill checks that products are added to what was there. Comparing
        // all 200 bytes also shows any write past `length`.
        std::vector<uint8_t> want = dst;
        for (uint32_t i = 0; i < length; ++i) want[i] ^= codec.Mul(c, src[0][offset + i]);
        codec.MulAdd(dst.data(), src[0].data() + offset, c, length);
        EXPECT_EQ(dst, want) << offset << " " << length << " " << int(c);
      }
    }
  }
}

// ISA-L, given the same coefficient matrix, is an independent implementation
// of the same field arithmetic: its parity must equal ours byte for byte, at
// lengths around every vector width and with any number of parity rows. One
// codec goes through more shapes than it keeps, twice, so that kept and
// rebuilt coefficient sets are both used.
TEST(FecCodecTest, ParityMatchesIsaLOnTheSameMatrix) {
  struct Shape {
    int k;
    int m;
  };
  // Six different shapes compete for four kept sets. 10/3 comes back last, after five others, and
  // opens the second pass too, right after its own last use.
  const Shape shapes[] = {{10, 3}, {80, 24}, {103, 103}, {7, 1}, {5, 2}, {9, 5}, {10, 3}};
  FecCodec codec;
  codec.SetMode(FecCodec::kCauchy);
  for (int pass = 0; pass < 2; ++pass) {
    for (const Shape& s : shapes) {
      ASSERT_TRUE(codec.SetNM(s.k, s.m));
      std::vector<uint8_t> matrix;
      for (int r = 0; r < s.m; ++r) {
        // ISA-L wants the parity rows alone, one after another, k bytes each.
        matrix.insert(matrix.end(), codec.GeneratorRow(r), codec.GeneratorRow(r) + s.k);
      }
      // ISA-L expands each coefficient to 32 table bytes, whatever layout our own kernel uses.
      std::vector<uint8_t> tables(32 * s.k * s.m);
      ec_init_tables(s.k, s.m, matrix.data(), tables.data());
      for (uint32_t length : {1u, 15u, 16u, 17u, 33u, 63u, 64u, 65u, 100u, 1252u}) {
        Payloads data = RandomPayloads(s.k, length, static_cast<uint32_t>(s.k + s.m + length));
        const Payloads ours = Encode(codec, data, s.m, length);
        Payloads theirs(s.m, std::vector<uint8_t>(length));
        auto d = Pointers(data);
        auto p = Pointers(theirs);
        ec_encode_data(static_cast<int>(length), s.k, s.m, tables.data(), d.data(), p.data());
        ASSERT_EQ(ours, theirs) << s.k << "/" << s.m << " length " << length << " pass " << pass;
      }
    }
  }
}

// Every kernel this CPU runs gives the parity the field arithmetic defines
// and rebuilds lost payloads, at lengths around each vector width; the
// codec is switched between kernels after its coefficient sets were built
// in another kernel's layout.
TEST(FecCodecTest, EveryKernelEncodesAndRecoversAsTheFieldDefines) {
  const std::vector<const char*> kernels = FecCodec::KernelNames();
  ASSERT_FALSE(kernels.empty());
  // The list runs best first, so the portable kernel comes last.
  EXPECT_STREQ(kernels.back(), "scalar");
  EXPECT_FALSE(FecCodec::SetKernelForTesting("no such kernel"));
  struct Shape {
    int k;
    int m;
  };
  const Shape shapes[] = {{10, 3}, {9, 5}, {103, 7}};
  FecCodec codec;
  codec.SetMode(FecCodec::kCauchy);
  for (const char* name : kernels) {
    ASSERT_TRUE(FecCodec::SetKernelForTesting(name)) << name;
    for (const Shape& s : shapes) {
      ASSERT_TRUE(codec.SetNM(s.k, s.m));
      for (uint32_t length : {1u, 15u, 16u, 31u, 33u, 64u, 65u, 127u, 1252u}) {
        const Payloads data = RandomPayloads(s.k, length, length * 7 + static_cast<uint32_t>(s.k));
        const Payloads parity = Encode(codec, data, s.m, length);
        for (int r = 0; r < s.m; ++r) {
          std::vector<uint8_t> want(length, 0);
          for (int c = 0; c < s.k; ++c) {
            for (uint32_t i = 0; i < length; ++i) {
              // Mul reads the product table directly, so the expected bytes do not depend on the
              // kernel under test.
              want[i] ^= codec.Mul(codec.GeneratorRow(r)[c], data[c][i]);
            }
          }
          ASSERT_EQ(parity[r], want) << name << " " << s.k << "/" << s.m << " row " << r
                                     << " length " << length;
        }
        std::vector<uint32_t> lost;
        std::vector<uint32_t> use;
        for (int i = 0; i < s.m; ++i) {
          lost.push_back(static_cast<uint32_t>((i * 5 + 1) % s.k));
          use.push_back(static_cast<uint32_t>(s.m - 1 - i));
        }
        // Indices can repeat here: 10/3 gives 1, 6, 1. Sorting puts equal ones side by side for
        // std::unique, leaving {1, 6}, and `use` is cut from {2, 1, 0} to {2, 1} so that no spare
        // parity is passed.
        std::sort(lost.begin(), lost.end());
        lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
        use.resize(lost.size());
        EXPECT_TRUE(LoseAndRecover(codec, data, parity, lost, use, length))
            << name << " " << s.k << "/" << s.m << " length " << length;
      }
    }
  }
  // The choice outlives this codec, so it is undone for the tests that run later.
  EXPECT_TRUE(FecCodec::SetKernelForTesting(nullptr));
}

// Recovery writes every byte of the lost payloads at lengths that end in a
// partial vector, whatever the buffers held before.
TEST(FecCodecTest, RecoveryRebuildsOddLengthsWhole) {
  FecCodec codec;
  codec.SetMode(FecCodec::kCauchy);
  ASSERT_TRUE(codec.SetNM(12, 6));
  for (uint32_t length : {1u, 31u, 47u, 65u, 129u, 1251u}) {
    const Payloads data = RandomPayloads(12, length, length);
    const Payloads parity = Encode(codec, data, 6, length);
    // Four parity rows, unsorted and with gaps. The 0x5A that LoseAndRecover writes first would
    // show in any tail left unwritten.
    EXPECT_TRUE(LoseAndRecover(codec, data, parity, {0, 4, 5, 11}, {5, 0, 3, 1}, length))
        << length;
    EXPECT_TRUE(LoseAndRecover(codec, data, parity, {3}, {2}, length)) << length;
  }
}

}  // namespace
}  // namespace zomirel
