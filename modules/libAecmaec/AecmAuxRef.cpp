/*
 * Estimates how far a near signal trails a reference that is read from a ring with a fixed
 * pre-delay, using the auxiliary filter's state but its own matching step. Both processing calls
 * dither the input, read an equally long reference block, run AecmAuxRef_Update and then apply the
 * delay-output rule. AecmAuxRef_ProcessSelf writes its dithered input back as later reference,
 * while AecmAuxRef_Process relies on AecmAuxRef_PushReference to feed the ring. AecmAuxRef_Init
 * has to run before AecmAuxRef_Reset, and both before any block.
 */
#include "modules/libAecmaec/AecmAuxRef.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/BinaryDelayEstimator.h"
#include "modules/libAecmaec/FingerprintAnalyzer.h"
#include "modules/libAecmaec/SignalGen.h"

namespace zomirel {

namespace {

constexpr int32_t kAecmAuxRefWordBits = 32;
constexpr float kLoudDb = -45.0f;
constexpr float kQuietDb = -90.0f;
// Counted in calls of AecmAuxRef_Update, not in fingerprint frames.
constexpr int32_t kHangoverFrames = 25;
constexpr float kRefThreshold = 0.58f;
constexpr float kRefLevelDb = -40.0f;
constexpr float kRefMinActivity = 0.4f;
constexpr float kRefDitherDb = -60.0f;
constexpr int32_t kRefLen = 128;
constexpr int32_t kRefLenFull = 50;
constexpr int32_t kRefHoldCalls = 4;

// Guards the stack buffers of the processing calls, which hold kFingerprintMaxBlock samples; a
// negative count is refused as well.
bool BlockFits(int32_t n, const char* who) {
  if (n < 0 || n > kFingerprintMaxBlock) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: block of %d refused", who, n);
    return false;
  }
  return true;
}

float Quality(const AecmAuxFilter& aux) {
  if (aux.len <= 0) return 0.0f;
  return static_cast<float>(1.0 - static_cast<double>(aux.bestDistance) / (static_cast<double>(aux.len) * kAecmAuxRefWordBits));
}

// The delay-output rule with the pre-delay added to an estimate.
float DelayWithPreDelay(AecmAuxRef* st) {
  const float out = AecmAuxFilter_UpdateDelayMs(&st->aux);
  // Zero is a valid delay and gets the pre-delay; the negative no-delay value passes through
  // unchanged so callers can still recognise it.
  return out >= 0.0f ? out + static_cast<float>(st->preDelayMs) : out;
}

}  // namespace

int32_t AecmAuxRef_Init(AecmAuxRef* st) {
  AecmAuxFilter& aux = st->aux;
  aux.analyzerMode = 1;
  aux.farRate = aux.nearRate = st->refRate;
  aux.len = kRefLen;
  aux.lenFull = kRefLenFull;
  aux.lenQuiet = aux.lenQuietLocked = kRefLenFull;
  aux.pCandidate = aux.pAccept = kRefThreshold;
  // The acceptance limit follows pLocked, which this front end keeps at the
  // same threshold as its candidates.
  aux.pLocked = aux.pUnlocked = aux.pQuietLocked = kRefThreshold;
  aux.activeLevelDb = aux.minLevelDb = kRefLevelDb;
  aux.minActivity = kRefMinActivity;
  aux.maxDelayMs = st->refMaxDelayMs;
  // Truncated to whole milliseconds: a pre-delay of 100 ms gives a jump limit of 92 ms.
  aux.jumpLimitMs = static_cast<int32_t>(st->preDelayMs * 0.92);
  aux.mode = 0;
  // Derives maxLag and the distance limits, so it follows the members above and precedes the range
  // check below. A failure is kept in rc while the remaining setup still runs.
  int32_t rc = AecmAuxFilter_Configure(&aux);
  const int32_t rate = FingerprintAnalyzer_AnalysisRate(&aux.nearAnalyzer);
  // The search needs maxLag + len words of far history.
  if (rate > 0 && (aux.maxLag < 1 || aux.maxLag + std::max(aux.len, aux.lenFull) > kAecmAuxHistoryWords)) {
    // A history holds at most 512 words, so a larger sum could never reach the exact count
    // AecmAuxRef_Update waits for. With a len of 128, maxLag may be 1 to 384.
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "AecmAuxRef_Init: maximum delay %d ms refused",
                      st->refMaxDelayMs);
    rc = -1;
  }
  // Pre-delay in samples: 100 ms at 16000 Hz is 1600.
  const int32_t pre = static_cast<int32_t>(static_cast<float>(st->refRate) * static_cast<float>(st->preDelayMs) /
                                           1000.0f);
  if (pre < 0 || pre > kSampleRingMaxShifted) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "AecmAuxRef_Init: pre-delay %d ms refused",
                      st->preDelayMs);
    rc = -1;
  }
  st->refLine.readPos = 0;
  // Starting the writer this far ahead of the reader is what delays the reference. The clamp keeps
  // the position in range even when the pre-delay was refused.
  st->refLine.writePos = std::clamp(pre, 0, kSampleRingMaxShifted);
  aux.dither.mode = kSignalGenUniform;
  aux.dither.levelDb = kRefDitherDb;
  aux.dither.channels = 1;
  aux.dither.sampleRate = st->refRate;
  SignalGen_Configure(&aux.dither);
  return rc;
}

// Clears the ring's samples but leaves its positions alone, so the offset set by AecmAuxRef_Init
// survives and the pre-delay first reads as silence.
void AecmAuxRef_Reset(AecmAuxRef* st) {
  AecmAuxFilter_Reset(&st->aux);
  std::memset(st->refLine.samples, 0, sizeof(st->refLine.samples));
  st->refDelayMs = kAecmAuxNoDelay;
  st->refHoldCount = 0;
}

// Does one matching step and returns candidateValid. Both counts must lie within 0 to
// kFingerprintMaxBlock; the processing calls check this beforehand.
int32_t AecmAuxRef_Update(AecmAuxRef* st, const int16_t* far, int32_t nf, const int16_t* near, int32_t nn) {
  AecmAuxFilter& aux = st->aux;
  uint32_t farFp[kFingerprintMaxHops] = {};
  uint32_t nearFp[kFingerprintMaxHops] = {};
  float farLv[kFingerprintMaxHops] = {};
  float nearLv[kFingerprintMaxHops] = {};
  int32_t farFpCount = 0, farLvCount = 0, nearFpCount = 0, nearLvCount = 0;
  FingerprintAnalyzer_Process(&aux.farAnalyzer, far, nf, farFp, &farFpCount, farLv, &farLvCount);
  FingerprintAnalyzer_Process(&aux.nearAnalyzer, near, nn, nearFp, &nearFpCount, nearLv, &nearLvCount);
  const int32_t frames = std::min(nearLvCount, farLvCount);
  // Levels can arrive before the first words do. Words are stored only when both analyzers gave
  // one per level, so the two histories advance in step and a position difference stays a lag.
  const bool words = nearFpCount == nearLvCount && farFpCount == farLvCount;
  // Also the result when no frame completed; it lies below the loudness and acceptance levels, so
  // such a call cannot accept a lag.
  float loudest = kQuietDb;
  for (int32_t j = 0; j < frames; ++j) {
    if (words) {
      AecmAuxHistory_Push(&aux.farHistory, farFp[j]);
      if (aux.farHistory.count > aux.maxLag + aux.len) AecmAuxHistory_Drop(&aux.farHistory, 1);
      AecmAuxHistory_Push(&aux.nearHistory, nearFp[j]);
      if (aux.nearHistory.count > aux.len) AecmAuxHistory_Drop(&aux.nearHistory, 1);
    }
    const int32_t sum = MovingAverage_Push(&aux.activity, farLv[j] > aux.activeLevelDb ? 1 : 0);
    aux.activityRatio = static_cast<float>(sum) * aux.activity.invLength;
    loudest = std::max(loudest, farLv[j]);
  }

  aux.decided = 0;
  if (loudest > kLoudDb) {
    // A loud call sets 24 and each later quiet call takes one off, so candidates stay possible for
    // the loud call and 23 quiet ones after it.
    aux.hangover = kHangoverFrames - 1;
  } else if (aux.hangover > 0) {
    --aux.hangover;
  }
  const int32_t len = aux.len;
  // Until both histories are full there is no search, and the flag from the previous call is
  // returned.
  if (aux.farHistory.count != aux.maxLag + len || aux.nearHistory.count < len) return aux.candidateValid;

  const uint32_t* farWords = reinterpret_cast<const uint32_t*>(aux.farHistory.samples);
  const uint32_t* nearWords = reinterpret_cast<const uint32_t*>(aux.nearHistory.samples);
  std::vector<int32_t> D(aux.maxLag + 1);
  // Window i starts i words after the oldest far word, so its lag is maxLag - i: with maxLag 67,
  // window 60 is lag 7 and window 67 is lag 0.
  for (int32_t i = 0; i <= aux.maxLag; ++i) {
    int32_t d = 0;
    for (int32_t b = 0; b < len; ++b) d += DelayEstimator_BitCountXorMasked(nearWords[b], farWords[i + b], 0);
    D[i] = d;
  }
  int32_t best = 0;
  int32_t second = -1;
  // The dethroned best becomes the runner-up: distances 900, 700, 800 end with best 1 and second
  // 2. On a tie the earlier window, which is the longer lag, stays best.
  for (int32_t i = 1; i <= aux.maxLag; ++i) {
    if (D[i] < D[best]) {
      second = best;
      best = i;
    } else if (second < 0 || D[i] < D[second]) {
      second = i;
    }
  }
  const int32_t bestLag = aux.maxLag - best;
  const int32_t bestD = D[best];
  aux.bestDistance = bestD;
  const float activity = aux.activityRatio;

  if (bestD < aux.distanceLimitCandidate && aux.hangover > 0 && activity > aux.minActivity) {
    aux.candidateLag = bestLag;
    aux.candidateValid = 1;
  } else {
    aux.candidateValid = 0;
  }
  // Needs loudness in this very call, whereas a candidate may live on the hangover.
  aux.strongMatch = loudest > kLoudDb && bestD < aux.distanceLimitStrong && activity > aux.minActivity ? 1 : 0;

  // The activity bound is slightly looser than for a candidate: 0.36 instead of 0.4.
  if (!(bestD < aux.distanceLimitAccept && loudest > aux.minLevelDb &&
        static_cast<double>(activity) > 0.9 * static_cast<double>(aux.minActivity))) {
    return aux.candidateValid;
  }
  if (!aux.locked) {
    aux.locked = 1;
    aux.acceptedLag = bestLag;
  } else {
    bool keep = false;
    if (second >= 0) {
      const int32_t secondLag = aux.maxLag - second;
      const double scale = static_cast<double>(len) * kAecmAuxRefWordBits;
      const float m = static_cast<float>(D[second] / scale - bestD / scale);
      // Avoids flicker between neighbouring lags: a longer best lag is not taken while the
      // runner-up is adjacent and nearly as good. For 128 words, 0.013 of 4096 bits allows a gap
      // of up to 53 bits. A shorter best lag is taken at once.
      keep = (secondLag == bestLag + 1 || secondLag == bestLag - 1) && aux.acceptedLag < bestLag &&
             static_cast<double>(m) <= 0.013;
    }
    if (!keep) aux.acceptedLag = bestLag;
  }
  // Set even when the old lag was kept, since the delay-output rule counts deciding calls.
  aux.decided = 1;
  return aux.candidateValid;
}

// Matches the input against its own past. Returns the candidate flag, or -1 for a refused block,
// in which case the outputs stay untouched; either output pointer may be null.
int32_t AecmAuxRef_ProcessSelf(AecmAuxRef* st, const int16_t* in, int32_t n, float* quality, float* delay) {
  if (!BlockFits(n, "AecmAuxRef_ProcessSelf")) return -1;
  int16_t s[kFingerprintMaxBlock];
  int16_t r[kFingerprintMaxBlock];
  SignalGen_Process(&st->aux.dither, in, n, s);
  SampleRing16_Read(&st->refLine, r, n);
  const int32_t candidate = AecmAuxRef_Update(st, r, n, s, n);
  if (quality != nullptr) *quality = Quality(st->aux);
  const float d = DelayWithPreDelay(st);
  if (delay != nullptr) *delay = d;
  // Written after the read and the match, and in dithered form, so later blocks meet the same
  // samples that were analysed here.
  SampleRing16_Write(&st->refLine, s, n);
  return candidate;
}

// Dithers the caller's buffer in place, so the samples in it change. Returns 0, or -1 for a
// refused block.
int32_t AecmAuxRef_Process(AecmAuxRef* st, int16_t* in, int32_t n, float* quality, float* delay) {
  if (!BlockFits(n, "AecmAuxRef_Process")) return -1;
  int16_t r[kFingerprintMaxBlock];
  SignalGen_Process(&st->aux.dither, in, n, in);
  SampleRing16_Read(&st->refLine, r, n);
  AecmAuxRef_Update(st, r, n, in, n);
  if (quality != nullptr) *quality = Quality(st->aux);
  const float out = AecmAuxFilter_UpdateDelayMs(&st->aux);
  const float e = out + static_cast<float>(st->preDelayMs);
  if (e > 0.0f) {
    // Only a rise of at least the pre-delay is held, for four calls. With a pre-delay of 100 ms,
    // going from 120 to 230 waits until the fifth call; smaller rises and all drops are taken
    // directly.
    const bool hold = st->refDelayMs >= 0.0f && st->refDelayMs <= e &&
                      e - st->refDelayMs >= static_cast<float>(st->preDelayMs) && st->refHoldCount < kRefHoldCalls;
    if (hold) {
      ++st->refHoldCount;
    } else {
      st->refDelayMs = e;
      st->refHoldCount = 0;
    }
  }
  if (delay != nullptr) *delay = st->refDelayMs;
  return 0;
}

// Feeds the ring AecmAuxRef_Process reads from. AecmAuxRef_ProcessSelf writes to the same ring, so
// using both on one state would mix two signals.
void AecmAuxRef_PushReference(AecmAuxRef* st, const int16_t* samples, int32_t n) {
  SampleRing16_Write(&st->refLine, samples, n);
}

// Compares the stored near window with a foreign list of words, oldest first, which must hold at
// least maxLag + len of them. Returns 0 for a null list or a near history that is not yet full.
int32_t AecmAuxRef_Matches(const AecmAuxRef* st, const uint32_t* fingerprints) {
  const AecmAuxFilter& aux = st->aux;
  if (fingerprints == nullptr || aux.nearHistory.count != aux.len) return 0;
  const uint32_t* nearWords = reinterpret_cast<const uint32_t*>(aux.nearHistory.samples);
  int32_t best = 65535000;
  for (int32_t i = 0; i <= aux.maxLag; ++i) {
    int32_t d = 0;
    for (int32_t b = 0; b < aux.len; ++b) d += DelayEstimator_BitCountXorMasked(nearWords[b], fingerprints[i + b], 0);
    best = std::min(best, d);
  }
  // A lenFull of 50 gives a limit of about 656 differing bits; the hangover also demands recent
  // loud reference.
  return best < static_cast<int32_t>(aux.lenFull * 32 * 0.41) && aux.hangover > 0 ? 1 : 0;
}

}  // namespace zomirel
