/*
 * Sets up the two peak meters of a gain-control instance and measures int16 frames against its
 * floor tracker. A meter set-up has to come first: measuring gives up while the level meter's
 * sample rate is not positive. Levels and floor history stay in inst->repair.levels, so successive
 * frames of one instance build on each other.
 */
#include "modules/libAecmaec/AgcLevel.h"

#include "modules/libAecmaec/AgcInst.h"
#include "modules/libAecmaec/LevelTracker.h"

namespace zomirel {
namespace {

void InitMeter(LevelMeter* meter, const AgcInst* inst, float releaseMs) {
  meter->channels = inst->channels;
  meter->sampleRate = inst->sampleRate;
  meter->releaseMs = releaseMs;
  // Comes after the three fields are set, because the fall per sample is derived from rate and
  // release.
  LevelMeter_Init(meter);
}

void InitMeters(AgcInst* inst, float releaseMs) {
  if (inst == nullptr) return;
  InitMeter(&inst->repair.levels.meter, inst, releaseMs);
  InitMeter(&inst->repair.floatMeter, inst, releaseMs);
  inst->repair.levels.channels = inst->channels;
  inst->repair.levels.sampleRate = inst->sampleRate;
}

// Measures the frame and feeds the floor tracker; false when nothing was
// measured.
bool MeasureAndTrack(AgcInst* inst, const int16_t* in, int32_t n) {
  if (inst == nullptr || inst->repair.levels.meter.sampleRate <= 0) return false;
  LevelActivity& levels = inst->repair.levels;
  if (LevelActivity_Measure(&levels, in, n).frames == 0) return false;
  // Runs only once a frame was measured, so a refused frame adds nothing to the floor history.
  LevelTracker_Floor(nullptr, &levels.floorDb, &levels.floorCount, levels.floorHistory, kLevelActivityHistory,
                     levels.maxLevelDb);
  return true;
}

}  // namespace

void AgcLevel_InitMeter300(AgcInst* inst) { InitMeters(inst, 300.0f); }

void AgcLevel_InitMeter100(AgcInst* inst) { InitMeters(inst, 100.0f); }

float AgcLevel_MeasureFrame(AgcInst* inst, const int16_t* in, int32_t n) {
  if (!MeasureAndTrack(inst, in, n)) return -90.0f;
  return inst->repair.levels.meanLevelDb;
}

void AgcLevel_TrackFloor(AgcInst* inst, const int16_t* in, int32_t n) { MeasureAndTrack(inst, in, n); }

}  // namespace zomirel
