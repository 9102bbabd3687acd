/*
 * Implements the public calls as a thin layer of argument checks over NsCore. A call refused here
 * logs a line and leaves the instance alone; an accepted setter writes fields of the shared
 * NsInst. Processing first checks the frame, then settles the gain floor, then hands the samples
 * to NsCore_Process, so the floor rule runs once per accepted frame. The suppression setter, the
 * level setter and the floor rule all write the same two floor fields. Nothing here locks, so
 * callers must keep an instance to one thread at a time.
 */
#include "modules/libAecmaec/NsInst.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/NsCore.h"

namespace zomirel {

namespace {

// Seven bytes with the terminating zero, which sizeof counts.
constexpr char kVersion[] = "Ns V2.";

// Rows are filled by position, so the field order must match kLevels. The minimum window is
// counted in frames and therefore has a column for each frame length: 25 frames of 10 ms last 250
// ms, 15 of 20 ms last 300 ms.
struct LevelRow {
  float suppression_db;
  int32_t frames_20ms;
  int32_t frames_10ms;
  float noise_scale;
  float presence_ratio_limit;
};

// Levels -2..3: stronger levels keep a lower floor, a shorter minimum window
// and a larger noise overestimate.
constexpr LevelRow kLevels[] = {
    {-12.0f, 50, 70, 0.8f, 1.6f}, {-12.0f, 30, 55, 0.8f, 1.6f}, {-12.0f, 15, 25, 0.8f, 1.6f},
    {-17.0f, 15, 25, 1.0f, 2.0f}, {-18.0f, 12, 22, 1.2f, 2.2f}, {-20.0f, 10, 20, 1.4f, 2.4f},
};

// True, with the one line that says why, when a required pointer is null.
bool NsRefuseNull(const void* pointer, const char* function) {
  if (pointer != nullptr) return false;
  Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: null instance or buffer refused\n", function);
  return true;
}

// NaN needs this check because it passes through the min and max clamps of the dB setters:
// comparisons with it are false, so it would end up in the gain.
bool NsRefuseNonFinite(float value, const char* function) {
  if (std::isfinite(value)) return false;
  Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: %f refused (not a finite number)\n", function,
                    static_cast<double>(value));
  return true;
}

}  // namespace

int32_t Ns_GetVersion(char* buffer, int16_t length) {
  if (NsRefuseNull(buffer, "Ns_GetVersion")) return -1;
  // The cast keeps the comparison signed. Against a plain sizeof a negative length would convert
  // to a huge unsigned value and pass.
  if (length < static_cast<int16_t>(sizeof(kVersion))) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_GetVersion: %d bytes refused (needs %zu)\n", length,
                      sizeof(kVersion));
    return -1;
  }
  std::memcpy(buffer, kVersion, sizeof(kVersion));
  return 0;
}

int32_t Ns_Create(NsInst** out) {
  if (NsRefuseNull(out, "Ns_Create")) return -1;
  // The nothrow form returns null instead of throwing; storing the result before the test hands
  // that null to the caller.
  NsInst* inst = new (std::nothrow) NsInst;
  *out = inst;
  if (inst == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Create: out of memory\n");
    return -1;
  }
  // Clearing bytes is valid just as long as NsInst stays plain data without virtual functions. The
  // zero frame_length left here makes CheckFrame refuse frames until Ns_Init has run.
  std::memset(inst, 0, sizeof(*inst));
  inst->rnn_mode = 0;
  inst->denoiser = nullptr;
  return 0;
}

void Ns_Free(NsInst* inst) {
  if (inst == nullptr) return;
  // The instance owns its denoiser, so it has to go before the struct that holds the pointer.
  if (inst->denoiser != nullptr) RnnDenoise_Free(inst->denoiser);
  delete inst;
}

int32_t Ns_Init(NsInst* inst, int32_t rate, int16_t frame_ms) {
  if (NsRefuseNull(inst, "Ns_Init")) return -1;
  // Refused before anything is reset, so that a bad re-initialisation leaves
  // a working instance working.
  const bool rate_known = rate == 8000 || rate == 16000 || rate == 32000;
  if ((frame_ms != 10 && frame_ms != 20) || !rate_known) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Init: %d Hz with %d ms frames refused\n", rate,
                      frame_ms);
    // -2 is kept for a valid frame length, so 48000 Hz with 15 ms gives -1.
    return rate == 48000 && (frame_ms == 10 || frame_ms == 20) ? -2 : -1;
  }
  return NsCore_Init(inst, rate, frame_ms);
}

int32_t Ns_Set_SuppressionDb(NsInst* inst, float db) {
  if (NsRefuseNull(inst, "Ns_Set_SuppressionDb") || NsRefuseNonFinite(db, "Ns_Set_SuppressionDb")) return -1;
  // The sign of db does not matter: 25 and -25 both store -25, while 3 stores -5 and 80 stores
  // -70.
  inst->suppression_db = -std::min(std::max(std::fabs(db), 5.0f), 70.0f);
  inst->floor_gain = std::pow(10.0f, inst->suppression_db / 20.0f);
  // Outside RNN modes 1 to 4 each frame copies previous_floor_gain over floor_gain, so a new floor
  // written to floor_gain alone would be lost at the next frame.
  inst->previous_floor_gain = inst->floor_gain;
  return 0;
}

int32_t Ns_Set_Level(NsInst* inst, int32_t level) {
  if (NsRefuseNull(inst, "Ns_Set_Level")) return -1;
  // Compared before clamping. Repeating the current level keeps values set separately since, such
  // as the minimum window, whereas 7 at level 3 loads row 3 again.
  if (level == inst->level) return 0;
  level = std::min(std::max(level, -2), 3);
  inst->level = level;
  const LevelRow& row = kLevels[level + 2];
  inst->suppression_db = row.suppression_db;
  inst->floor_gain = std::pow(10.0f, row.suppression_db / 20.0f);
  inst->previous_floor_gain = inst->floor_gain;
  // Needs the frame length from Ns_Init; anything other than 10 takes the 20 ms column.
  inst->sub_length = inst->frame_ms == 10 ? row.frames_10ms : row.frames_20ms;
  inst->sub_frame = inst->sub_length;
  inst->noise_scale = row.noise_scale;
  inst->presence_ratio_limit = row.presence_ratio_limit;
  return 0;
}

int32_t Ns_Set_LevelCompat(NsInst* inst, int32_t level) { return Ns_Set_Level(inst, level); }

int32_t Ns_Set_MinWindowFrames(NsInst* inst, int32_t frames) {
  if (NsRefuseNull(inst, "Ns_Set_MinWindowFrames")) return -1;
  if (frames < 1 || frames > 99) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Set_MinWindowFrames: %d frames refused (1..99)\n",
                      frames);
    return -1;
  }
  // The next row loaded by Ns_Set_Level replaces both values.
  inst->sub_length = frames;
  inst->sub_frame = frames;
  return 0;
}

int32_t Ns_Nop() { return 0; }

int32_t Ns_Set_SubMode(NsInst* inst, int32_t value) {
  if (NsRefuseNull(inst, "Ns_Set_SubMode")) return -1;
  inst->sub_mode = std::max(value, 0);
  return 0;
}

int32_t Ns_Set_SubModeCompat(NsInst* inst, int32_t value) { return Ns_Set_SubMode(inst, value); }

int32_t Ns_Set_ModeRaw(NsInst* inst, int32_t value) {
  if (NsRefuseNull(inst, "Ns_Set_ModeRaw")) return -1;
  // Leaves echo_mode_active alone, so neither the level nor the sub-mode changes.
  inst->echo_mode = value;
  return 0;
}

// Any mode of 1 or more enters a special setting (level 0, sub-mode 3) and
// remembers the level and sub-mode it replaced; mode 0 restores them.
int32_t Ns_Set_Mode(NsInst* inst, int32_t value) {
  if (NsRefuseNull(inst, "Ns_Set_Mode")) return -1;
  // 0 maps to 1, 1 to 0, and the rest, negatives included, to 2. This happens even when the
  // special setting is neither entered nor left.
  inst->echo_mode = value == 0 ? 1 : value == 1 ? 0 : 2;
  if (!inst->echo_mode_active) {
    if (value >= 1) {
      inst->echo_mode_active = 1;
      // Saved on entry alone; a second call with 1 or more would otherwise overwrite them with the
      // special values 0 and 3.
      inst->saved_level = inst->level;
      inst->saved_sub_mode = inst->sub_mode;
      Ns_Set_Level(inst, 0);
      inst->sub_mode = 3;
    }
  } else if (value == 0) {
    inst->echo_mode_active = 0;
    Ns_Set_Level(inst, inst->saved_level);
    inst->sub_mode = std::max(inst->saved_sub_mode, 0);
  }
  return 0;
}

void Ns_Set_EchoInfo(NsInst* inst, int32_t state, int32_t hangover, int32_t counter, int32_t flag) {
  if (NsRefuseNull(inst, "Ns_Set_EchoInfo")) return;
  inst->echo_info_state = state;
  inst->echo_info_hangover = hangover;
  inst->echo_info_counter = counter;
  inst->echo_info_flag = flag;
}

void Ns_Set_EchoAux(NsInst* inst, int32_t a, int32_t b) {
  if (NsRefuseNull(inst, "Ns_Set_EchoAux")) return;
  inst->echo_aux[0] = a;
  inst->echo_aux[1] = b;
}

int32_t Ns_Validate(const void* pointer) { return pointer != nullptr ? 0 : -1; }

int32_t Ns_Set_RnnMode(NsInst* inst, int32_t mode, const char* /*model_path*/) {
  if (NsRefuseNull(inst, "Ns_Set_RnnMode")) return -1;
  if (mode == inst->rnn_mode) return 0;
  inst->rnn_mode = std::max(mode, 0);
  // Created once and kept when the mode returns to 0; Ns_Free releases it. If creation fails the
  // call still returns 0, and Ns_Get_RnnMode then answers -1.
  if (mode >= 1 && inst->denoiser == nullptr) {
    inst->denoiser = RnnDenoise_Create();
    if (inst->denoiser == nullptr)
      Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Set_RnnMode: denoiser not created\n");
  }
  return 0;
}

int32_t Ns_Set_MaxGainDb(NsInst* inst, float db) {
  if (NsRefuseNull(inst, "Ns_Set_MaxGainDb") || NsRefuseNonFinite(db, "Ns_Set_MaxGainDb")) return -1;
  // Just stored here; it becomes the gain floor at the next frame in RNN modes 1 to 4.
  inst->max_gain_db = -std::min(std::max(std::fabs(db), 20.0f), 70.0f);
  return 0;
}

int32_t Ns_Get_RnnMode(const NsInst* inst) {
  if (NsRefuseNull(inst, "Ns_Get_RnnMode") || inst->denoiser == nullptr) return -1;
  // With a model tag of 10, mode 2 reads as 12; mode 0 is returned without the tag.
  if (inst->rnn_mode >= 1) return inst->rnn_mode + RnnDenoise_GetModelTag(inst->denoiser);
  return inst->rnn_mode;
}

int32_t Ns_Set_Enable(NsInst* inst, uint32_t on) {
  if (NsRefuseNull(inst, "Ns_Set_Enable")) return -1;
  inst->enabled = on;
  return 0;
}

namespace {

// RNN modes 1 to 4 floor the gains at the maximum gain dB; leaving them
// brings back the floor that was in force before.
void ApplyFloorGainRule(NsInst* inst) {
  if (inst->rnn_mode >= 1 && inst->rnn_mode <= 4) {
    inst->previous_floor_gain = inst->floor_gain;
    // Decibels of amplitude, hence the 20: -30 dB gives about 0.0316.
    inst->floor_gain = std::pow(10.0f, inst->max_gain_db / 20.0f);
  } else {
    inst->floor_gain = inst->previous_floor_gain;
  }
}

bool CheckFrame(const NsInst* inst, const int16_t* input, const int16_t* output, int32_t samples) {
  if (inst == nullptr || input == nullptr || output == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Process: null instance or buffer\n");
    return false;
  }
  // A created but uninitialised instance has frame length 0 and is refused. Passing means that
  // samples equals a 16-bit field, so the narrowing casts in the callers lose nothing.
  if (samples < 1 || inst->frame_length == 0 || samples != inst->frame_length) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Process: %d samples for a frame of %d\n", samples,
                      inst->frame_length);
    return false;
  }
  return true;
}

}  // namespace

int32_t Ns_Process(NsInst* inst, const int16_t* input, const int16_t* reference, int16_t* output, int32_t samples,
                   uint32_t* echo_activity) {
  if (!CheckFrame(inst, input, output, samples)) return -1;
  ApplyFloorGainRule(inst);
  const int32_t result = NsCore_Process(inst, input, reference, output, static_cast<int16_t>(samples));
  // Copied whatever the result; in howling mode it is the flag from the last ordinary frame.
  if (echo_activity != nullptr) *echo_activity = inst->echo_activity;
  return result;
}

int32_t Ns_ProcessNoRef(NsInst* inst, const int16_t* input, int16_t* output, int32_t samples) {
  if (!CheckFrame(inst, input, output, samples)) return -1;
  ApplyFloorGainRule(inst);
  return NsCore_Process(inst, input, nullptr, output, static_cast<int16_t>(samples));
}

// Sets this one field; buffers and estimates keep their contents.
void Ns_Reset(NsInst* inst) {
  if (NsRefuseNull(inst, "Ns_Reset")) return;
  inst->echo_hold_b = 40;
}

void Ns_Set_EchoHold(NsInst* inst) {
  if (NsRefuseNull(inst, "Ns_Set_EchoHold")) return;
  inst->echo_hold_a = 50;
}

void Ns_Set_EchoTailDecay(NsInst* inst, float db_per_ms) {
  if (NsRefuseNull(inst, "Ns_Set_EchoTailDecay") || NsRefuseNonFinite(db_per_ms, "Ns_Set_EchoTailDecay")) return;
  // The rate is a divisor below and is 0 until Ns_Init has run.
  if (inst->sample_rate <= 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Set_EchoTailDecay: not initialised\n");
    return;
  }
  if (!(db_per_ms < 0.0f)) {
    inst->echo_tail_decay = 0.0f;
    return;
  }
  const float frame_ms = 1000.0f * static_cast<float>(inst->frame_length) / static_cast<float>(inst->sample_rate);
  // A power factor, so the dB are divided by 10, not 20: -0.1 dB per ms over a 20 ms frame is -2
  // dB, or about 0.631.
  inst->echo_tail_decay = std::pow(10.0f, db_per_ms * frame_ms / 10.0f);
}

float Ns_Get_MeanGain(const NsInst* inst) { return NsRefuseNull(inst, "Ns_Get_MeanGain") ? 0.0f : inst->mean_gain; }
float Ns_Get_SnrDb(const NsInst* inst) { return NsRefuseNull(inst, "Ns_Get_SnrDb") ? 0.0f : inst->snr_db; }
float Ns_Get_NoiseLevelDb(const NsInst* inst) {
  return NsRefuseNull(inst, "Ns_Get_NoiseLevelDb") ? 0.0f : inst->noise_level_db;
}

int32_t Ns_Get_SubMode(const NsInst* inst, int32_t* out) {
  // The || stops at the first refusal, so two null pointers still log one line.
  if (NsRefuseNull(inst, "Ns_Get_SubMode") || NsRefuseNull(out, "Ns_Get_SubMode")) return -1;
  *out = inst->sub_mode;
  return 0;
}

int32_t Ns_Get_Level(const NsInst* inst, int32_t* out) {
  if (NsRefuseNull(inst, "Ns_Get_Level") || NsRefuseNull(out, "Ns_Get_Level")) return -1;
  *out = inst->level;
  return 0;
}

void Ns_Empty1() {}
void Ns_Empty2() {}
void Ns_Empty3() {}

void Ns_Set_AuxFlag(NsInst* inst, uint32_t value) {
  if (!NsRefuseNull(inst, "Ns_Set_AuxFlag")) inst->aux_flag = value;
}

void Ns_Set_StartupMode(NsInst* inst, int32_t value) {
  if (!NsRefuseNull(inst, "Ns_Set_StartupMode")) inst->startup_mode = std::min(std::max(value, 0), 2);
}

int32_t Ns_Set_OptionFlag(NsInst* inst, uint32_t value) {
  if (NsRefuseNull(inst, "Ns_Set_OptionFlag")) return -1;
  inst->option_flag = value;
  return 0;
}

int32_t Ns_ApplyNotchFilters(NsInst* inst, int16_t* samples, int32_t count) {
  if (NsRefuseNull(inst, "Ns_ApplyNotchFilters")) return -1;
  // An empty block needs no buffer.
  if (count != 0 && NsRefuseNull(samples, "Ns_ApplyNotchFilters")) return -1;
  // Counts below 0 or above 960 are left to this call, which answers -5.
  return NsCore_ApplyNotchFilters(inst, samples, count);
}

void Ns_Set_HowlMode(NsInst* inst, uint32_t value) {
  if (!NsRefuseNull(inst, "Ns_Set_HowlMode")) inst->howl_mode = value;
}

void Ns_Set_AecBypassed(NsInst* inst, uint32_t value) {
  // Just the low 16 bits are kept: 0x10001 becomes 1.
  if (!NsRefuseNull(inst, "Ns_Set_AecBypassed")) inst->aec_off = static_cast<uint16_t>(value);
}

}  // namespace zomirel
