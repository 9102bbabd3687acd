/*
 * Replaces the pair by its smaller number and the remainder: 13, 7, then 6, 1, 0.
 */
#include "modules/libAecmaec/DspGcd.h"

namespace zomirel {

int32_t Dsp_Gcd(int32_t a, int32_t b) {
  int32_t larger = a > b ? a : b;
  int32_t smaller = a > b ? b : a;
  while (smaller != 0) {
    const int32_t rest = larger % smaller;
    larger = smaller;
    smaller = rest;
  }
  return larger;
}

}  // namespace zomirel
