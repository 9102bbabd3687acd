/*
 * Adds voice reverb to a mono signal in two stages. An exciter first mixes a high-passed and
 * saturated copy into the dry sound; then either LibIReverb or the built-in echo and feedback
 * network adds the room, chosen by reverb_on. The parser turns a mode or the caller's values into
 * a record of numbers, checks it, and designs the filters and delays from it. Call it after each
 * reset, because a reset clears the exciter and both delay stages and opens a reverberator that
 * has not been given the parser's values.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/libvoicereverb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>

namespace zomirel::audio {
namespace {

constexpr float kVrebPi = 3.14159265358979f;
constexpr float kVrebQ = 0.70710677f;
constexpr float kVrebScale16 = 32768.0f;
// Tap positions in thousandths of the span between the shortest and longest echo. The last is the
// largest, and the parser relies on that for the ring length.
constexpr int32_t kVrebEchoSpread[8] = {13, 41, 101, 121, 351, 473, 553, 871};
constexpr int32_t kVrebFdnDelays[4] = {149, 211, 263, 293};
constexpr int32_t kVrebFdnAllpasses[4] = {53, 65, 77, 91};
// About the square root of 2. Each line is fed by two outputs, and this divisor makes the mixing
// matrix keep energy, so fdn->gain alone sets the decay.
constexpr float kVrebFdnNorm = 1.41422f;

// Columns R2, R3, R4, R6, R10, R11, R12, R13, R14, R15..R18, R19 of the
// built-in modes 1 to 7, then the row every other mode uses.
constexpr float kVrebPresets[8][14] = {
    {100, 50, 0.6324f, 0.9f, 15, 100, 0.99f, -31, -28, 0.5f, 0.5f, 0.5f, 0, 0},
    {150, 60, 0.4f, 0.94f, 25, 150, 0.9f, -25, -22, 0.15f, 0.5f, 0.6f, 0.05f, 1},
    {100, 20, 0.94859993f, 0.95f, 45, 210, 0.98f, -25, -18, 0.4f, 0.8f, 0.2f, 0, 1},
    {100, 20, 0.6324f, 0.97f, 210, 270, 0.99f, -20, -16, 0.5f, 0.5f, 0.5f, 0, 0},
    {100, 50, 1.2648f, 0.7f, 2, 20, 0.9f, -24, -24, 0.5f, 0.5f, 0.5f, 0, 0},
    {100, 50, 0, 0.7f, 2, 20, 0.9f, -24, -24, 0.05f, 0, 0.05f, 0, 1},
    {100, 50, 0, 0.7f, 2, 20, 0.9f, -24, -24, 0.15f, 0.5f, 0.4f, 0, 1},
    {200, 100, 0, 0.97f, 50, 300, 0.9f, -300, -300, 0.5f, 0.5f, 0.5f, 0, 1},
};

void VrebEchoInit(VoiceReverbEcho* e) {
  std::fill(std::begin(e->buf), std::end(e->buf), 0.0f);
  e->length = kVoiceReverbEchoSize;
  e->write = kVoiceReverbEchoSize - 1;
  std::fill(std::begin(e->taps), std::end(e->taps), kVoiceReverbEchoSize - 1);
  std::fill(std::begin(e->gains), std::end(e->gains), 1.0f);
}

// Starts with the longest lines the arrays allow; the parser shortens them.
void VrebFdnInit(VoiceReverbFdn* fdn) {
  for (auto& line : fdn->lines) {
    std::fill(std::begin(line.delay), std::end(line.delay), 0.0f);
    std::fill(std::begin(line.allpass), std::end(line.allpass), 0.0f);
    line.delay_len = kVoiceReverbFdnDelayMax;
    line.delay_pos = 0;
    line.allpass_len = kVoiceReverbFdnAllpassMax;
    line.allpass_pos = 0;
    line.allpass_gain = 0.5f;
    BiquadReset(&line.lowpass[0]);
    BiquadReset(&line.lowpass[1]);
    line.weight = 1.0f;
    line.feedback = 0;
  }
  fdn->gain = 0.5f;
}

void VrebExciterInit(VoiceReverb* h) {
  BiquadReset(&h->exciter[0]);
  BiquadReset(&h->exciter[1]);
  // With a gain of 0 the exciter stage passes the dry signal unchanged.
  h->exciter_gain = 0;
}

// Cutoffs must lie strictly between 0 and half the sample rate, where the tangent in BiquadDesign
// is positive and finite. Caller values can break this: values[2] = 1.2 makes r[3] = 200 - 240 +
// 20 = -20, which is refused.
bool VrebRecordValid(const VoiceReverbRecord& rec) {
  for (float v : rec.r) {
    if (!std::isfinite(v)) return false;
  }
  const float fs = rec.r[1];
  const float nyquist = fs / 2;
  return fs >= 1 && rec.r[2] > 0 && rec.r[2] < nyquist && rec.r[3] > 0 && rec.r[3] < nyquist && rec.r[9] > 0 &&
         rec.r[9] < nyquist && rec.r[10] >= 0 && rec.r[11] >= rec.r[10];
}

// The ring runs backwards: write and taps step down together, so a tap set d slots above the write
// position returns the input of d calls ago.
float VrebEcho(VoiceReverbEcho* e, float v) {
  float out = 0.0f;
  for (int k = 0; k < 8; ++k) {
    out += e->gains[k] * e->buf[e->taps[k]];
    e->taps[k] = e->taps[k] == 0 ? e->length - 1 : e->taps[k] - 1;
  }
  // Writing after the reads lets a tap on the same slot return a delay of the full ring length.
  e->buf[e->write] = v;
  e->write = e->write == 0 ? e->length - 1 : e->write - 1;
  return out;
}

// Each line runs through a delay, an allpass and two low-passes. The mixed outputs are stored as
// feedback and enter the delays on the next call.
float VrebNetwork(VoiceReverbFdn* fdn, float v) {
  float o[4];
  for (int l = 0; l < 4; ++l) {
    VoiceReverbFdnLine& line = fdn->lines[l];
    const float u = line.delay[line.delay_pos];
    line.delay[line.delay_pos] = line.feedback + v;
    if (++line.delay_pos >= line.delay_len) line.delay_pos = 0;
    const float old = line.allpass[line.allpass_pos];
    // The allpass smears echoes in time without changing their spectrum; the same gain must be
    // used here and for ap.
    const float w = u - line.allpass_gain * old;
    line.allpass[line.allpass_pos] = w;
    if (++line.allpass_pos >= line.allpass_len) line.allpass_pos = 0;
    const float ap = line.allpass_gain * w + old;
    o[l] = BiquadProcess(&line.lowpass[1], BiquadProcess(&line.lowpass[0], ap));
  }
  const float g = fdn->gain / kVrebFdnNorm;
  fdn->lines[0].feedback = g * (o[1] + o[2]);
  fdn->lines[1].feedback = g * (-o[0] - o[3]);
  fdn->lines[2].feedback = g * (o[0] - o[3]);
  fdn->lines[3].feedback = g * (o[1] - o[2]);
  float out = 0.0f;
  for (int l = 0; l < 4; ++l) out += fdn->lines[l].weight * o[l];
  return out;
}

}  // namespace

// Clears the history and sets the low-pass that BiquadDesign gives at a quarter of the sample
// rate: k = 1, n = 3.41421, so b0 = 1 / n = 0.29289 and a1 = 0. The gain at 0 Hz is 1.
void BiquadReset(Biquad* q) {
  *q = Biquad{};
  q->b0 = 0.29289f;
  q->b1 = 0.58579f;
  q->b2 = 0.29289f;
  q->a1 = 0.0f;
  q->a2 = 0.17157f;
}

// Designs a second-order section by the bilinear transform and clears its history. For the band
// types f0 is the upper edge and fb the lower, and they must differ; the other types ignore fb. A
// type that is not recognised gives a low-pass.
void BiquadDesign(Biquad* q, int32_t type, float f0, float fb, float fs) {
  *q = Biquad{};
  if (type == kBiquadBandPass || type == kBiquadBandStop) {
    const float fc = (f0 + fb) / 2;
    const float bq = fc / (f0 - fb);
    const float k = std::tan(kVrebPi * fc / fs);
    const float m = 1 + k / bq + k * k;
    if (type == kBiquadBandPass) {
      q->b0 = (k / bq) / m;
      q->b1 = 0;
      q->b2 = -q->b0;
    } else {
      q->b0 = q->b2 = (1 + k * k) / m;
      q->b1 = 2 * (k * k - 1) / m;
    }
    q->a1 = 2 * (k * k - 1) / m;
    q->a2 = (1 - k / bq + k * k) / m;
    return;
  }
  const float k = std::tan(kVrebPi * f0 / fs);
  const float n = 1 + k / kVrebQ + k * k;
  if (type == kBiquadHighPass) {
    q->b0 = 1 / n;
    q->b1 = -2 / n;
    q->b2 = 1 / n;
  } else {
    q->b0 = k * k / n;
    q->b1 = 2 * k * k / n;
    q->b2 = k * k / n;
  }
  q->a1 = 2 * (k * k - 1) / n;
  q->a2 = (1 - k / kVrebQ + k * k) / n;
}

float BiquadProcess(Biquad* q, float x) {
  const float y = q->b0 * x + q->b1 * q->x1 + q->b2 * q->x2 - q->a1 * q->y1 - q->a2 * q->y2;
  // The older value has to move first, or x1 would be lost before it reaches x2.
  q->x2 = q->x1;
  q->x1 = x;
  q->y2 = q->y1;
  q->y1 = y;
  return y;
}

// The curve is lopsided, which adds even harmonics: 1 gives about 0.42 and -1 about -3.24. Past
// |x| = 1.11 the term under the root would turn negative, so it is held at 0.
float SoftSaturate(float x) {
  const float root = std::max(0.0f, 1.0f - 0.81f * x * x);
  return 2.5f * std::atan(0.9f * x) + 2.5f * std::sqrt(root) - 2.5f;
}

// Mode 0 reads seven caller values; the other modes use a preset row and ignore them. Ranges are
// not checked here, which is left to VrebRecordValid. When an argument is refused the record is
// not touched.
bool VoiceReverbBuildRecord(int32_t sample_rate, int32_t mode, const float* values, VoiceReverbRecord* record) {
  if (sample_rate < 1 || record == nullptr) return false;
  if (mode == 0 && values == nullptr) return false;
  float* r = record->r;
  const float fs = static_cast<float>(sample_rate);
  *record = VoiceReverbRecord{};
  r[0] = static_cast<float>(mode);
  r[1] = fs;
  r[5] = 3;
  r[7] = fs / 4;
  r[8] = fs / 2000;
  r[9] = mode == 4 ? 0.1f * fs : 0.145f * fs;
  if (mode == 0) {
    r[2] = values[1] * 400 + 20;
    // A higher value lowers this cutoff: 0 gives 220 Hz, 0.5 gives 120 Hz and 1 gives 20 Hz.
    r[3] = 200 - values[2] * 200 + 20;
    r[4] = 2 * values[0];
    r[6] = 0.1f;
    r[10] = 50;
    r[11] = 300;
    r[12] = 0.1f;
    r[13] = -300;
    r[14] = -300;
    for (int i = 0; i < 4; ++i) r[15 + i] = values[3 + i];
    r[19] = 1;
    return true;
  }
  const float* row = kVrebPresets[mode >= 1 && mode <= 7 ? mode - 1 : 7];
  r[2] = row[0];
  r[3] = row[1];
  r[4] = row[2];
  r[6] = row[3];
  for (int i = 0; i < 10; ++i) r[10 + i] = row[4 + i];
  return true;
}

// In mode 1 at 48000 Hz, 15 to 100 ms is 720 to 4800 samples, so tap 0 is 4080 * 0.013 + 720 = 773
// and tap 7 is 4273 before the clamp. The clamp keeps the ring inside its array.
int32_t VoiceReverbEchoDelay(const VoiceReverbRecord& record, int32_t k) {
  const float lo = record.r[1] * record.r[10] / 1000;
  const float hi = record.r[1] * record.r[11] / 1000;
  const auto d = static_cast<int32_t>((hi - lo) * (static_cast<float>(kVrebEchoSpread[k]) / 1000) + lo);
  return std::clamp(d, 1, kVoiceReverbEchoSize);
}

// With r[5] = 3 the lines are 447, 633, 789 and 879 samples before the clamp.
int32_t VoiceReverbFdnDelay(const VoiceReverbRecord& record, int32_t l) {
  return std::clamp(static_cast<int32_t>(record.r[5]) * kVrebFdnDelays[l], 1, kVoiceReverbFdnDelayMax);
}

int32_t libVoiceReverbCreate(VoiceReverb** out) {
  if (out == nullptr) return -1;
  auto* h = new (std::nothrow) VoiceReverb;
  if (h == nullptr) return -1;
  // A handle is handed out only with an open reverberator, and the other functions count on that.
  h->reverb = LibIReverbOpen(48000, 1, 960, 1.0f);
  if (h->reverb == nullptr) {
    delete h;
    return -1;
  }
  *out = h;
  return 0;
}

int32_t libVoiceReverbFree(VoiceReverb* handle) {
  if (handle == nullptr || handle->reverb == nullptr) return -1;
  LibIReverbClose(handle->reverb);
  delete handle;
  return 0;
}

int32_t libVoiceReverbReset(VoiceReverb* handle, int32_t sample_rate, int32_t channels, int32_t frame_samples,
                            float max_delay_seconds) {
  if (handle == nullptr || handle->reverb == nullptr) return -1;
  // Opened before the old one closes, so refused values leave a working
  // reverberator behind.
  LibIReverb* fresh = LibIReverbOpen(sample_rate, channels, frame_samples, max_delay_seconds);
  if (fresh == nullptr) return -1;
  VrebExciterInit(handle);
  VrebEchoInit(&handle->echo);
  VrebFdnInit(&handle->fdn);
  handle->echo_feedback = 0;
  LibIReverbClose(handle->reverb);
  handle->reverb = fresh;
  return 0;
}

int32_t libVoiceReverbParser(VoiceReverb* handle, int32_t sample_rate, int32_t mode, const float* values) {
  if (handle == nullptr) return -1;
  VoiceReverbRecord rec;
  // Checked before the handle is touched, so a refused call leaves the previous settings running.
  if (!VoiceReverbBuildRecord(sample_rate, mode, values, &rec) || !VrebRecordValid(rec)) {
    std::printf("Vreb Parser Interface Parser Failed\n");
    return -1;
  }
  const float* r = rec.r;
  const float fs = r[1];
  VrebExciterInit(handle);
  VrebEchoInit(&handle->echo);
  VrebFdnInit(&handle->fdn);
  handle->echo_feedback = 0;

  BiquadDesign(&handle->exciter[0], kBiquadHighPass, r[2], 0, fs);
  BiquadDesign(&handle->exciter[1], kBiquadHighPass, r[3], 0, fs);
  handle->exciter_gain = r[4];

  VoiceReverbEcho& echo = handle->echo;
  // The longest tap sets the ring length; its own position then wraps to 0, the write slot, which
  // VrebEcho reads before writing.
  echo.length = VoiceReverbEchoDelay(rec, 7);
  echo.write = 0;
  float gain = 1.0f;
  for (int k = 0; k < 8; ++k) {
    echo.taps[k] = VoiceReverbEchoDelay(rec, k) % echo.length;
    echo.gains[k] = gain;
    // The taps fade and alternate in sign: with 0.99 they are 1, -0.99, 0.9801 and so on.
    gain *= -r[12];
  }

  for (int l = 0; l < 4; ++l) {
    VoiceReverbFdnLine& line = handle->fdn.lines[l];
    line.delay_len = VoiceReverbFdnDelay(rec, l);
    line.allpass_len = kVrebFdnAllpasses[l];
    BiquadDesign(&line.lowpass[0], kBiquadLowPass, r[9], 0, fs);
    BiquadDesign(&line.lowpass[1], kBiquadLowPass, r[9], 0, fs);
  }
  handle->fdn.gain = r[6];

  // The levels are in dB: -31 becomes 0.028, while -300 is in effect silence.
  handle->echo_gain = std::pow(10.0f, r[13] / 20);
  handle->network_gain = std::pow(10.0f, r[14] / 20);
  handle->reverb_on = static_cast<int32_t>(r[19]);
  for (int i = 0; i < 4; ++i) LibIReverbSetParam(handle->reverb, i + 1, r[15 + i]);
  return 0;
}

// Mono, n samples. Each input is read before its output is written, so in and out may be the same
// buffer.
int32_t libVoiceReverbProc(VoiceReverb* handle, const float* in, float* out, int32_t n) {
  if (handle == nullptr || in == nullptr || out == nullptr || n < 1) return -1;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    float y = BiquadProcess(&handle->exciter[0], x);
    y = SoftSaturate(y);
    y = BiquadProcess(&handle->exciter[1], y);
    out[i] = handle->exciter_gain * y + x;
  }
  if (handle->reverb_on != 0) {
    // The exciter has already filled out by now, so on this error the buffer holds the signal
    // without reverb.
    if (LibIReverbGetChannels(handle->reverb) != 1) return -1;
    // LibIReverb gets samples on a 16-bit scale, and its output is scaled back afterwards.
    for (int32_t i = 0; i < n; ++i) out[i] *= kVrebScale16;
    LibIReverbProcess(handle->reverb, out, n, out, n);
    for (int32_t i = 0; i < n; ++i) out[i] /= kVrebScale16;
    return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const float x = out[i];
    // The previous scaled echo goes back in with the new sample, so echoes repeat. The network
    // then gets dry sound plus echo, and the output is the sum of all three.
    const float echo = handle->echo_gain * VrebEcho(&handle->echo, x + handle->echo_feedback);
    out[i] = handle->network_gain * VrebNetwork(&handle->fdn, x + echo) + x + echo;
    handle->echo_feedback = echo;
  }
  return 0;
}

}  // namespace zomirel::audio
