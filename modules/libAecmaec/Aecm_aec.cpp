/*
 * Removes loudspeaker echo and then noise from microphone samples, working in 20 ms frames. A
 * caller creates an instance, sets the three rates, which also picks the internal rates and
 * initialises the stages, then feeds far-end samples to Aecmaec_Process_Farend and microphone
 * samples to Aecmaec_Process. Each frame goes through the resamplers, the canceller in two 10 ms
 * steps, an echo presence check, the suppressor, optional notch filters and an output resampler.
 * State lives in AecmaecInst and no lock is taken here, so calls on one instance must be
 * serialised by the caller.
 */
#include "modules/libAecmaec/Aecm_aec.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/libAecmaec/AecmCore.h"
#include "modules/libAecmaec/AecmInst.h"
#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/EchoPostFilter.h"
#include "modules/libAecmaec/NsInst.h"

namespace zomirel {
namespace {

// Capacity in samples of the stack buffer for resampled far end: 240 ms at a canceller rate of
// 16000, 480 ms at 8000.
constexpr int32_t kFarScratch = 3840;
constexpr int32_t kFrameCallsPerSecond = 50;  // 20 ms frames
constexpr int32_t kStepsPerFrame = 2;
// Counted in 10 ms steps with echo present, so learning ends after about 1.01 s of such steps;
// they need not be consecutive.
constexpr int32_t kEchoStepsToSettle = 101;

bool CallerRate(int32_t r) {
  switch (r) {
    case 8000: case 16000: case 32000: case 44100: case 48000: case 88200: case 96000:
    case 176400: case 192000:
      return true;
    default:
      return false;
  }
}

// Narrower than CallerRate: playback and capture may go up to 192000, the output stops at 48000.
bool OutRate(int32_t r) {
  return r == 8000 || r == 16000 || r == 32000 || r == 44100 || r == 48000;
}

// One log line for a refused call; returns `code`.
int32_t RefuseCall(int32_t line, int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The line number is a parameter because __LINE__ expanded here would give the same number for
// each refusal. __FILE__ can be expanded here since the callers share this source.
int32_t RefuseCall(int32_t line, int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Aecmaec_Log_PrintV(kAecmaecLogError, __FILE__, line, format, args);
  va_end(args);
  return code;
}

// Samples in 10 ms. Adding 0.5 before the truncating cast rounds to nearest, so a product just
// under 441 for 44100 still gives 441.
int32_t StepOf(int32_t rate) { return static_cast<int32_t>(rate * 0.01 + 0.5); }

// The output may be the caller's own input buffer, so identical pointers are skipped and memmove
// is used to allow overlap.
void Copy(int16_t* dst, const int16_t* src, int32_t n) {
  if (dst != src) std::memmove(dst, src, sizeof(int16_t) * n);
}

// Echo presence of one step of the canceller's estimate.
int32_t AnalyseEcho(AecmaecInst* fe, const int16_t* est, int32_t s, int32_t twoThirds) {
  EnvelopeDetector& d = fe->ref_detector;
  d.peak = 0.0f;
  int32_t peak = 0;
  // Cannot overflow: a step has at most 160 samples here, and 160 times 32768 is about 5.2
  // million.
  int32_t sum = 0;
  for (int32_t i = 0; i < s; ++i) {
    peak = std::max<int32_t>(peak, est[i]);
    sum += std::abs(static_cast<int32_t>(est[i]));
  }
  const int32_t mean = sum / s;
  const bool quiet = mean < 200 || peak < 450;
  // Opens the gate for good on the first step strong enough to count as echo. It asks for more
  // than the quiet test does: a step with mean 250 and peak 600 is not quiet, yet leaves the gate
  // shut.
  if (peak >= 1000 && mean >= 200) d.echo_path_seen = 1;
  // Until the gate is open the per-sample detector is not fed and the step counters stay as they
  // are.
  if (d.echo_path_seen == 0) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < s; ++i) count += EnvelopeDetector_UpdateInt16(&d, est[i]);
  bool skip_confirm = false;
  // With 160 samples the sum must reach at least 107 for the step to count as active.
  if (count > twoThirds) {
    d.result = 1;
    if (quiet) {
      ++d.quiet_steps;
    } else {
      ++d.loud_steps;
      // Only a loud active step restarts quiet_steps. Quiet active steps and inactive steps both
      // add to it.
      d.quiet_steps = 0;
    }
  } else {
    d.result = 0;
    // The post-increment compares the old value: after a loud step, the first two inactive steps
    // see 0 and 1 and keep loud_steps, the third sees 2 and clears it. Short gaps therefore do not
    // undo progress towards confirmation.
    if (d.quiet_steps++ >= 2) {
      d.loud_steps = 0;
      skip_confirm = true;
    }
  }
  // Confirmation takes six loud steps with no clearing in between.
  if (!skip_confirm && d.loud_steps > 5) d.echo_confirmed = 1;
  return d.echo_confirmed == 1 ? 1 : 0;
}

// Reinitialises both detectors for the current aecmRate, so that field must be set first. The
// active flags are read before the init calls and written back after them, which carries them
// across a rate change.
void LoadDetectors(AecmaecInst* fe) {
  const int32_t saved_near = fe->near_detector.active;
  const int32_t saved_ref = fe->ref_detector.active;
  EnvelopeDetector_InitScaled(&fe->near_detector, fe->aecmRate, 32767.0f);
  EnvelopeDetector_InitScaled(&fe->ref_detector, fe->aecmRate, 32767.0f);
  fe->near_detector.active = saved_near;
  fe->ref_detector.active = saved_ref;
}

// Shared body of the two rate setters. With shortcut set, a call that repeats the three rates
// returns before wide and delayMode are looked at, leaving the running state alone; changing just
// those two takes Aecmaec_Init_SampleRates.
int32_t SetRates(AecmaecInst* fe, int32_t play, int32_t capture, int32_t out, int32_t wide,
                 int32_t delayMode, bool shortcut) {
  if (fe == nullptr || fe->postFilter == nullptr) {
    return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_SampleRates: no instance\n");
  }
  if (!CallerRate(play) || !CallerRate(capture) || !OutRate(out)) {
    return RefuseCall(__LINE__, kAecmaecErrorRate, "Aecmaec_Set_SampleRates: rates %d %d %d refused\n", play,
                      capture, out);
  }
  if (shortcut && play == fe->play_rate && capture == fe->capture_rate && out == fe->out_rate) {
    return 0;
  }
  if (fe->aecm != nullptr && fe->aecm->core != nullptr) {
    fe->aecm->core->delaySourceMode = delayMode;
  }
  // The playback rate plays no part in this choice. The canceller runs at 8000 or 16000 and the
  // suppressor at 8000, 16000 or 32000. For example, capture 48000 and output 44100 give m =
  // 44100, so the suppressor gets 32000 with wide set and 16000 without; capture 16000 with output
  // 48000 gives 16000 either way.
  int32_t aec_rate = 16000, ns_rate = 16000;
  if (capture == 8000 || out == 8000) {
    aec_rate = ns_rate = 8000;
  } else {
    const int32_t m = std::min(capture, out);
    ns_rate = m;
    if (m == 32000 || m == 44100 || m == 48000) ns_rate = wide != 0 ? 32000 : 16000;
  }
  fe->aecmRate = aec_rate;
  fe->nsRate = ns_rate;
  // The near end is resampled twice from the capture rate, once for each internal rate, while the
  // output resampler starts from the suppressor rate because that is the rate of the processed
  // signal.
  Resampler_Init(&fe->far_resampler, play, aec_rate);
  Resampler_Init(&fe->near_ns_resampler, capture, ns_rate);
  Resampler_Init(&fe->out_resampler, ns_rate, out);
  Resampler_Init(&fe->near_aec_resampler, capture, aec_rate);
  fe->play_rate = play;
  fe->capture_rate = capture;
  fe->out_rate = out;
  EchoPostFilter_Init(fe->postFilter, 64, 16, aec_rate);
  Aecm_Init(fe->aecm, aec_rate);
  fe->bandSplitA = BandSplitState{};
  fe->bandSplitB = BandSplitState{};
  Ns_Init(fe->ns, ns_rate, 20);
  // These calls replace the level and submode chosen earlier through the setters, so a caller's
  // own choice has to be applied after the rates.
  Ns_Set_Level(fe->ns, 3);
  Ns_Set_SubMode(fe->ns, 0);
  Ns_Set_OptionFlag(fe->ns, 1);
  Ns_Set_SubMode(fe->ns, 1);
  LoadDetectors(fe);
  fe->external_ref = nullptr;
  fe->echo_state = 0;
  fe->echo_state_count = 0;
  fe->echo_release_calls = 6;
  // With the stored mode back at 0, a later Aecmaec_Set_RnnMode with a non-zero mode is passed on
  // to the suppressor again and not taken for a repeat.
  fe->rnn_mode = 0;
  fe->ns_max_gain_db = -30;
  return 0;
}

// One 20 ms frame of the near end.
int32_t ProcessFrame(AecmaecInst* fe, const int16_t* near, int16_t* out, int32_t* outCount,
                     int16_t delayMs, int32_t* voiceFlag, int32_t aecOn, int32_t nsOn) {
  const int32_t p = StepOf(fe->capture_rate);
  const int32_t s = StepOf(fe->aecmRate);
  const int32_t n = StepOf(fe->nsRate);
  const int32_t two_thirds = static_cast<int32_t>(2 * s / 3.0);
  int16_t ns_near_buf[kAecmaecMaxCall] = {};
  int16_t cleaned[kAecmaecMaxCall] = {};
  int16_t removed[kAecmaecMaxCall] = {};
  int16_t suppressed[kAecmaecMaxCall] = {};

  // When the rates match, the caller's samples are read in place, so ns_near may be near itself
  // and must not be written through.
  const int16_t* ns_near = near;
  if (fe->capture_rate != fe->nsRate) {
    Resampler_Process(&fe->near_ns_resampler, ns_near_buf, near, kStepsPerFrame * p);
    ns_near = ns_near_buf;
  }
  const int16_t* near_aec = near;
  if (fe->capture_rate != fe->aecmRate) {
    Resampler_Process(&fe->near_aec_resampler, fe->near_aec_buffer, near, kStepsPerFrame * p);
    near_aec = fe->near_aec_buffer;
  }

  EchoPostFilterState* pf = fe->postFilter;
  int32_t presence = 0;
  for (int32_t k = 0; k < kStepsPerFrame; ++k) {
    // Runs before the canceller switch is tested, so voice detection stays current with the
    // canceller off. The suppressor later sees the value of the second step.
    fe->near_vad = Aecmaec_DetectVoice(&fe->near_detector, near_aec + k * s, s);
    if (aecOn != 1) continue;
    const int32_t r = Aecm_Process(fe, ns_near + k * n, cleaned + k * n, static_cast<int16_t>(s),
                                   delayMs, removed + k * n, fe->echo_estimate + k * s);
    // Leaves before any output of this frame is written; Aecmaec_Process passes the code on
    // without setting the caller's count.
    if (r != 0) return r;
    if (AecmCore_StartupEchoPossible(fe->aecm->core)) {
      // The filter has not learnt the echo path yet: the suppressor takes
      // the whole near end as possible echo while the far end plays,
      // rather than let the echo through until the delay is found.
      for (int32_t i = k * n; i < (k + 1) * n; ++i) {
        // The sum is formed as int and clamped before narrowing: 30000 + 5000 becomes 32767, where
        // a bare cast would wrap to -30536.
        removed[i] = static_cast<int16_t>(std::clamp(removed[i] + cleaned[i], -32768, 32767));
      }
    }
    presence = AnalyseEcho(fe, fe->echo_estimate + k * s, s, two_thirds);
    pf->farActive = presence;
    pf->farActiveFrames += presence;
    // The counter is pinned at the threshold, so it cannot grow without bound and learning stays
    // off on later steps. firstPhase is cleared at the same moment.
    if (pf->farActiveFrames >= kEchoStepsToSettle) {
      pf->farActiveFrames = kEchoStepsToSettle;
      pf->learning = 0;
      pf->firstPhase = 0;
    } else {
      pf->learning = 1;
    }
  }

  const int32_t ns_samples = kStepsPerFrame * n;
  // Mode 1 discards the canceller's result but not its work: the loop above tests aecOn, so the
  // filter keeps adapting while the frame takes the path without echo.
  const int32_t effective = fe->aecMode == 1 ? 0 : aecOn;
  // Clearing the hold each frame removes its tail in this mode: on the echo path below, the
  // suppressor gets 19 in a frame with echo and 0 in one without.
  if (fe->aecMode == kAecmaecModeAttenuatedReference) fe->echo_hold = 0;
  uint32_t vad = 0;
  bool ns_ran = false;
  const int16_t* signal = nullptr;
  int16_t* ns_input = nullptr;
  if (effective != 1) {
    // Keeps a stale echo verdict from outliving a frame in which the canceller's result is not
    // used.
    fe->ref_detector.result = 0;
    if (nsOn != 0) {
      Ns_Process(fe->ns, ns_near, nullptr, suppressed, ns_samples, &vad);
      ns_ran = true;
      signal = suppressed;
    } else {
      signal = ns_near;
    }
    // After this, ns_near_buf holds the near end whether or not it was resampled.
    if (ns_near == near) {
      // The notch bank works in place; keep the caller's buffer untouched.
      std::memcpy(ns_near_buf, near, sizeof(int16_t) * ns_samples);
    }
    ns_input = ns_near_buf;
  } else {
    // Must come before Ns_Set_EchoInfo, which passes on the farOnsetHold updated here.
    Aecmaec_UpdateHangover(pf, pf->farActive);
    Ns_Set_EchoTailDecay(fe->ns, pf->tailDecayDbPerMs);
    // The verdict of the second step only, not the latched presence value.
    const int32_t echo_now = fe->ref_detector.result;
    if (echo_now == fe->echo_state) {
      fe->echo_state_count = 0;
    } else {
      const int32_t before = fe->echo_state_count++;
      // Echo switches on at once but off with delay. With echo_release_calls at 6, six frames in a
      // row without echo see before = 0 to 5 and keep the state; the seventh sees 6 and clears it.
      // One frame with echo in between restarts the count.
      if (fe->echo_state == 0 || before >= fe->echo_release_calls) {
        fe->echo_state = echo_now;
        fe->echo_state_count = 0;
      }
    }
    // Armed only from zero, so steady echo does not extend it: the suppressor sees 19 in the first
    // frame, 0 in the twentieth, then 19 again.
    if (echo_now == 1 && fe->echo_hold == 0) fe->echo_hold = 20;
    if (fe->echo_hold > 0) --fe->echo_hold;
    Ns_Set_EchoInfo(fe->ns, fe->echo_state, pf->farOnsetHold, fe->echo_hold, fe->near_vad);
    // Runs whatever nsOn says, as the suppressor also has to deal with residual echo described by
    // removed; nsOn reached it through Ns_Set_Enable.
    Ns_Process(fe->ns, cleaned, removed, suppressed, ns_samples, &vad);
    ns_ran = true;
    signal = suppressed;
    ns_input = cleaned;
  }
  // With this mode on, the output is the notch-filtered input of the suppressor and replaces the
  // suppressed signal. Ns_Process has still run where enabled, which is what supplies the voice
  // flag.
  if (fe->howl_mode != 0) {
    Ns_ApplyNotchFilters(fe->ns, ns_input, ns_samples);
    signal = ns_input;
  }
  // If the suppressor was skipped, the caller's flag keeps its old value. In a call with several
  // frames the last one decides.
  if (ns_ran && voiceFlag != nullptr) *voiceFlag = static_cast<int32_t>(vad);
  if (fe->out_rate == fe->nsRate) {
    Copy(out, signal, ns_samples);
  } else {
    Resampler_Process(&fe->out_resampler, out, signal, ns_samples);
  }
  *outCount = static_cast<int32_t>(static_cast<float>(ns_samples) *
                                   static_cast<float>(fe->out_rate) / static_cast<float>(fe->nsRate));
  return 0;
}

}  // namespace

// Returns null on failure. error is written only then, with -1 for the post-filter or canceller
// and -8 for the suppressor, so test the pointer or preset the variable. The new instance has no
// rates yet, and the processing calls refuse it until they are set.
AecmaecInst* Aecmaec_Create(int32_t* error, int32_t mode) {
  if (error == nullptr) {
    RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Create: no error pointer\n");
    return nullptr;
  }
  // Value initialisation matters: the cleanup below tests pointers that may not have been created,
  // and the processing calls take a zero rate to mean not set.
  auto* fe = new (std::nothrow) AecmaecInst{};
  if (fe == nullptr) {
    *error = -1;
    return nullptr;
  }
  if (EchoPostFilter_Create(&fe->postFilter) != 0 || Aecm_Create(&fe->aecm, mode) != 0) {
    *error = -1;
    if (fe->postFilter != nullptr) EchoPostFilter_Free(fe->postFilter);
    if (fe->aecm != nullptr) Aecm_Free(fe->aecm);
    delete fe;
    return nullptr;
  }
  if (Ns_Create(&fe->ns) != 0) {
    *error = -8;
    EchoPostFilter_Free(fe->postFilter);
    Aecm_Free(fe->aecm);
    delete fe;
    return nullptr;
  }
  return fe;
}

// A failing stage does not stop the others from being freed, and the instance is deleted even when
// -1 is returned, so the pointer must not be used again.
int32_t Aecmaec_Free(AecmaecInst* inst) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Free: no instance\n");
  int32_t rc = 0;
  if (EchoPostFilter_Free(inst->postFilter) != 0) rc = -1;
  if (Aecm_Free(inst->aecm) != 0) rc = -1;
  Ns_Free(inst->ns);
  delete inst;
  return rc;
}

int32_t Aecmaec_Set_SampleRates(AecmaecInst* inst, int32_t play, int32_t capture, int32_t out,
                                int32_t wide, int32_t delayMode) {
  return SetRates(inst, play, capture, out, wide, delayMode, true);
}

int32_t Aecmaec_Init_SampleRates(AecmaecInst* inst, int32_t play, int32_t capture,
                                 int32_t out, int32_t wide, int32_t delayMode) {
  return SetRates(inst, play, capture, out, wide, delayMode, false);
}

// Accepts whole 10 ms steps at the playback rate and queues them for the canceller in 10 ms chunks
// at its own rate. For example, 882 samples at 44100 become 320 at 16000, two chunks.
int32_t Aecmaec_Process_Farend(AecmaecInst* inst, const int16_t* far, int16_t n) {
  static constexpr const char* kName = "Aecmaec_Process_Farend";
  if (inst == nullptr || far == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "%s: no instance or samples\n", kName);
  if (inst->play_rate == 0) return RefuseCall(__LINE__, kAecmaecErrorRate, "%s: rates not set\n", kName);
  const int32_t play_step = inst->play_rate / 100;
  if (n < 1 || n % play_step != 0) {
    return RefuseCall(__LINE__, kAecmaecErrorLength, "%s: %d samples are not whole 10 ms steps\n", kName, n);
  }
  const int32_t aec = inst->aecmRate;
  const int32_t chunk = aec == 8000 ? 80 : aec == 16000 ? 160 : 0;
  if (chunk == 0) return RefuseCall(__LINE__, kAecmaecErrorInternalRate, "%s: canceller rate %d\n", kName, aec);
  int32_t count = n;
  if (aec != inst->play_rate) {
    count = static_cast<int32_t>(static_cast<float>(n) * static_cast<float>(aec) /
                                 static_cast<float>(inst->play_rate));
  }
  // The limit applies only when resampling, since otherwise the caller's samples are read directly
  // and the scratch buffer is unused. From 48000 to 16000 the longest block is 11520 samples.
  if (aec != inst->play_rate && count > kFarScratch) {
    return RefuseCall(__LINE__, kAecmaecErrorLength, "%s: block of %d samples too long\n", kName, n);
  }
  if (count < chunk) return RefuseCall(__LINE__, -1, "%s: %d samples are less than one chunk\n", kName, n);
  if (count % chunk != 0) {
    return RefuseCall(__LINE__, kAecmaecErrorLength, "%s: %d samples are not whole chunks\n", kName, n);
  }
  int16_t scratch[kFarScratch];
  const int16_t* src = far;
  if (aec != inst->play_rate) {
    Resampler_Process(&inst->far_resampler, scratch, far, n);
    src = scratch;
  }
  int32_t rc = 0;
  for (int32_t done = 0; done < count; done += chunk) {
    rc = Aecm_BufferFarend(inst->aecm, src + done, static_cast<int16_t>(chunk));
  }
  return rc;
}

// Takes one or more 20 ms frames and writes them back to back at the output rate, so out needs
// room for n times out_rate over capture_rate: 320 samples at 16000 become 960 at 48000. outCount
// is set only when all frames succeed.
int32_t Aecmaec_Process(AecmaecInst* inst, const int16_t* near, int16_t n, int16_t* out,
                        int32_t* outCount, int16_t delayMs, int32_t* voiceFlag, int32_t aecOn,
                        int32_t nsOn) {
  static constexpr const char* kName = "Aecmaec_Process";
  if (n < 1) return RefuseCall(__LINE__, kAecmaecErrorLength, "%s: %d samples\n", kName, n);
  if (inst == nullptr || near == nullptr || out == nullptr || outCount == nullptr) {
    return RefuseCall(__LINE__, kAecmaecErrorNull, "%s: no instance, near end, output or count\n", kName);
  }
  if (inst->capture_rate == 0) return RefuseCall(__LINE__, kAecmaecErrorRate, "%s: rates not set\n", kName);
  const int32_t frame = inst->capture_rate / kFrameCallsPerSecond;
  // The upper bound also keeps a frame within the fixed buffers that ProcessFrame has on its
  // stack.
  if (n % frame != 0 || n > kAecmaecMaxCall) {
    return RefuseCall(__LINE__, kAecmaecErrorLength, "%s: %d samples are not whole 20 ms frames\n", kName, n);
  }
  // Checked here rather than by the canceller, which would have consumed
  // far end and adapted before reporting it.
  if (aecOn == 1 && (delayMs < 0 || delayMs > kAecmMaxSoundCardDelayMs)) {
    return RefuseCall(__LINE__, -1, "%s: delay %d ms outside 0..%d\n", kName, delayMs, kAecmMaxSoundCardDelayMs);
  }
  // Both switches are set before the first frame because Ns_Process runs inside the loop.
  Ns_Set_AecBypassed(inst->ns, aecOn < 1 ? 1 : 0);
  Ns_Set_Enable(inst->ns, nsOn != 0 ? 1u : 0u);
  int32_t total = 0;
  for (int32_t done = 0; done < n; done += frame) {
    int32_t produced = 0;
    const int32_t r = ProcessFrame(inst, near + done, out + total, &produced, delayMs, voiceFlag,
                                   aecOn, nsOn);
    if (r != 0) return r;
    total += produced;
  }
  *outCount = total;
  return 0;
}

// A partial restart: rates, resamplers, detectors and the echo_state counters are left alone.
// Aecmaec_Init_SampleRates restarts those too.
int32_t Aecmaec_Reset(AecmaecInst* inst) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Reset: no instance\n");
  Aecm_ResetDelayEstimator(inst->aecm);
  EchoPostFilter_Reset(inst->postFilter);
  Ns_Reset(inst->ns);
  return 0;
}

// Stored without a range check and read on the next frame. Setting rates does not reset it.
int32_t Aecmaec_Set_AecMode(AecmaecInst* inst, int32_t mode) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_AecMode: no instance\n");
  inst->aecMode = mode;
  return 0;
}

// Keeps the pointer and copies nothing, so the buffer must stay alive while it is set. Setting
// rates clears it, so it has to be given again afterwards.
void Aecmaec_Set_ExternalRef(AecmaecInst* inst, const int16_t* ref) {
  if (inst == nullptr) {
    RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_ExternalRef: no instance\n");
    return;
  }
  inst->external_ref = ref;
}

int32_t Aecmaec_Set_NsMode(AecmaecInst* inst, int32_t value) {
  return inst == nullptr ? RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsMode: no instance\n") : Ns_Set_Mode(inst->ns, value);
}

int32_t Aecmaec_Set_NsModeRaw(AecmaecInst* inst, int32_t value) {
  return inst == nullptr ? RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsModeRaw: no instance\n") : Ns_Set_ModeRaw(inst->ns, value);
}

int32_t Aecmaec_Set_NsLevel(AecmaecInst* inst, int32_t value) {
  return inst == nullptr ? RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsLevel: no instance\n") : Ns_Set_Level(inst->ns, value);
}

int32_t Aecmaec_Set_NsSubMode(AecmaecInst* inst, int32_t value) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsSubMode: no instance\n");
  // Out-of-range values are ignored and reported as success; Aecmaec_Set_NsSubModeRaw passes them
  // through.
  if (value < 0 || value > 4) return 0;
  return Ns_Set_SubMode(inst->ns, value);
}

int32_t Aecmaec_Set_NsSubModeRaw(AecmaecInst* inst, int32_t value) {
  return inst == nullptr ? RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsSubModeRaw: no instance\n") : Ns_Set_SubMode(inst->ns, value);
}

int32_t Aecmaec_Get_NsSubMode(AecmaecInst* inst, int32_t* out) {
  if (inst == nullptr || out == nullptr || inst->ns == nullptr) {
    return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Get_NsSubMode: no instance or pointer\n");
  }
  return Ns_Get_SubMode(inst->ns, out);
}

int32_t Aecmaec_Get_NsLevel(AecmaecInst* inst, int32_t* out) {
  if (inst == nullptr || out == nullptr || inst->ns == nullptr) {
    return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Get_NsLevel: no instance or pointer\n");
  }
  return Ns_Get_Level(inst->ns, out);
}

int32_t Aecmaec_Set_NsMaxGainDb(AecmaecInst* inst, float db) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsMaxGainDb: no instance\n");
  // The stored copy is truncated to an integer: anything that does not fit
  // (NaN and the infinities included) is refused.
  if (!(db > -2147483648.0f && db < 2147483648.0f)) {
    return RefuseCall(__LINE__, kAecmaecErrorValue, "Aecmaec_Set_NsMaxGainDb: %g dB refused\n", static_cast<double>(db));
  }
  // The cast drops the fraction towards zero: -12.7 is stored as -12, while the suppressor
  // receives the full -12.7.
  inst->ns_max_gain_db = static_cast<int32_t>(db);
  return Ns_Set_MaxGainDb(inst->ns, db);
}

int32_t Aecmaec_Set_RnnMode(AecmaecInst* inst, int32_t mode, const char* path) {
  static constexpr const char* kName = "Aecmaec_Set_RnnMode";
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "%s: no instance\n", kName);
  // Only the mode is compared, so the same mode with a different path does nothing; switch to
  // another mode first to have a new path used.
  if (mode == inst->rnn_mode) return 0;
  // Passing a null pointer to %s is undefined, hence the substitute text here and the separate
  // format below.
  Aecmaec_Log_Print(kAecmaecLogInfo, __FILE__, __LINE__, "%s: RNNMode = %d, mode = %d, path:%s \n",
                    kName, inst->rnn_mode, mode, path != nullptr ? path : "(null)");
  inst->rnn_mode = mode;
  if (path != nullptr) {
    Aecmaec_Log_Print(kAecmaecLogInfo, __FILE__, __LINE__, "%s: %d:%s\n", kName, mode, path);
  } else {
    Aecmaec_Log_Print(kAecmaecLogInfo, __FILE__, __LINE__, "%s: %d:\n", kName, mode);
  }
  if (Ns_Set_RnnMode(inst->ns, mode, path) == -2) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: LSTM-Init error!\n", kName);
  }
  return 0;
}

int32_t Aecmaec_Get_RnnMode(AecmaecInst* inst) {
  // Asks the suppressor and does not return the instance's own rnn_mode copy.
  return inst == nullptr ? RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Get_RnnMode: no instance\n") : Ns_Get_RnnMode(inst->ns);
}

int32_t Aecmaec_Set_NsStartupMode(AecmaecInst* inst, int32_t value) {
  if (inst == nullptr || inst->ns == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsStartupMode: no instance\n");
  Ns_Set_StartupMode(inst->ns, value);
  return 0;
}

int32_t Aecmaec_Set_NsAuxFlag(AecmaecInst* inst, int32_t value) {
  if (inst == nullptr || inst->ns == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_NsAuxFlag: no instance\n");
  inst->ns_aux_flag = value;
  Ns_Set_AuxFlag(inst->ns, static_cast<uint32_t>(value));
  return 0;
}

// The value is kept twice: ProcessFrame tests the instance's copy to decide whether to run the
// notch filters, and the suppressor gets its own.
int32_t Aecmaec_Set_HowlMode(AecmaecInst* inst, int32_t value) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_HowlMode: no instance\n");
  inst->howl_mode = value;
  Ns_Set_HowlMode(inst->ns, static_cast<uint32_t>(value));
  return 0;
}

int32_t Aecmaec_Get_EchoDelay(AecmaecInst* inst, int32_t* out) {
  if (inst == nullptr || out == nullptr || inst->aecm == nullptr ||
      inst->aecm->core == nullptr) {
    return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Get_EchoDelay: no instance or pointer\n");
  }
  *out = inst->aecm->core->appliedDelay;
  return 0;
}

// Selector 0 gives the applied echo delay and selector 1 gives info_unset. out is set to -1 before
// the selector is examined, so an unknown selector leaves -1 there, while a refusal for null
// leaves it unwritten.
int32_t Aecmaec_Get_Info(AecmaecInst* inst, int32_t selector, int32_t* out) {
  if (inst == nullptr || out == nullptr || inst->aecm == nullptr ||
      inst->aecm->core == nullptr) {
    return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Get_Info: no instance or pointer\n");
  }
  *out = -1;
  if (selector == 0) return Aecmaec_Get_EchoDelay(inst, out);
  if (selector == 1) {
    *out = inst->info_unset;
    return 0;
  }
  return RefuseCall(__LINE__, kAecmaecErrorSelector, "Aecmaec_Get_Info: selector %d\n", selector);
}

int32_t Aecmaec_Set_InfoValue(AecmaecInst* inst, int32_t value) {
  if (inst == nullptr) return RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_Set_InfoValue: no instance\n");
  inst->info_value = value;
  return 0;
}

// count is in bytes, not samples: 160 samples of 16 bits need 320. Zero is accepted and clears
// nothing.
void Aecmaec_ClearBuffer(AecmaecInst* inst, void* bytes, int32_t count) {
  if (inst == nullptr || bytes == nullptr || count < 0) {
    RefuseCall(__LINE__, kAecmaecErrorNull, "Aecmaec_ClearBuffer: no instance or bytes, or %d bytes\n", count);
    return;
  }
  std::memset(bytes, 0, static_cast<size_t>(count));
}

int32_t Aecmaec_Stub() { return 0; }

// Arms a hold of 10 when activity goes from zero to non-zero. The decrement runs in the same call,
// so the field reads 9 after the onset and 0 after the tenth call, 200 ms at one call per frame.
// Continued activity does not re-arm it; activity must return to zero first.
int32_t Aecmaec_UpdateHangover(EchoPostFilterState* pf, int32_t activity) {
  if (pf == nullptr) return RefuseCall(__LINE__, 0, "Aecmaec_UpdateHangover: no post-filter\n");
  if (activity != 0 && pf->previousFarActive == 0) pf->farOnsetHold = 10;
  pf->previousFarActive = activity;
  if (pf->farOnsetHold > 0) --pf->farOnsetHold;
  return activity > 0 ? 1 : 0;
}

}  // namespace zomirel
