// GVerb: a four-line feedback delay network with early-reflection taps and
// all-pass diffusers, turning one mono sample into a left and a right
// output. Built once with its room values; afterwards only the
// reverberation time and the early level change (LibIReverb does that).
//
// Procedural: gverb_new returns an owned handle (null on bad values) that
// gverb_free releases.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel::audio {

struct GverbDamper {
  float damping = 0;
  float state = 0;
};

struct GverbDiffuser {
  std::vector<float> buf;
  int32_t index = 0;
  float coeff = 0;
};

struct GverbFixedDelay {
  std::vector<float> buf;
  int32_t index = 0;
};

inline constexpr int32_t kGverbTapDelaySamples = 4400;

struct Gverb {
  int32_t rate = 0;
  float inputbandwidth = 0;
  float taillevel = 0;
  float earlylevel = 0;
  float maxroomsize = 0;
  float roomsize = 0;
  float revtime = 0;
  float fdndamping = 0;
  int32_t maxdelay = 0;
  int32_t largestdelay = 0;
  double alpha = 0;

  GverbDamper inputdamper;
  GverbFixedDelay fdndels[4];
  int32_t fdnlens[4] = {};
  float fdngains[4] = {};
  GverbDamper fdndamps[4];
  float d[4] = {};
  float u[4] = {};
  float f[4] = {};
  GverbDiffuser ldifs[4];
  GverbDiffuser rdifs[4];
  GverbFixedDelay tapdelay;
  int32_t taps[4] = {};
  float tapgains[4] = {};
};

Gverb* gverb_new(int32_t rate, float maxroomsize, float roomsize, float revtime, float damping, float spread,
                 float inputbandwidth, float earlylevel, float taillevel);
void gverb_free(Gverb* p);
// Clears every buffer and state value; indexes stay where they are.
void gverb_flush(Gverb* p);
void gverb_do(Gverb* p, float x, float* out_left, float* out_right);
// Recomputes the decay base and the network gains; the tap gains keep
// their construction values.
void gverb_set_revtime(Gverb* p, float revtime);
void gverb_set_earlylevel(Gverb* p, float earlylevel);

void damper_make(GverbDamper* p, float damping);
void damper_flush(GverbDamper* p);
float damper_do(GverbDamper* p, float x);
void diffuser_make(GverbDiffuser* p, int32_t size, float coeff);
void diffuser_flush(GverbDiffuser* p);
float diffuser_do(GverbDiffuser* p, float x);
void fixeddelay_make(GverbFixedDelay* p, int32_t size);
void fixeddelay_flush(GverbFixedDelay* p);
float fixeddelay_read(const GverbFixedDelay* p, int32_t n);
void fixeddelay_write(GverbFixedDelay* p, float x);

}  // namespace zomirel::audio
