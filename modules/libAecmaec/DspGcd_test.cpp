/*
 * Checks the divisor on fixed pairs, including swapped, coprime and equal arguments, and prints
 * the pair that fails.
 */
#include "modules/libAecmaec/DspGcd.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace dsp_gcd_test {

TEST(DspGcdTest, Table) {
  struct {
    int32_t a, b, gcd;
  } cases[] = {{22050, 16000, 50}, {16000, 22050, 50}, {48000, 44100, 300}, {7, 13, 1}, {480, 480, 480},
               {192000, 8000, 8000}, {1, 1, 1}};
  for (const auto& c : cases) EXPECT_EQ(Dsp_Gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
}

}  // namespace
}  // namespace zomirel
