// Debugging aids for dumping and loading audio while developing the voice
// algorithms: up to 50 named files, time-stamped PCM and WAV dumps, a WAV
// reader, a cache of which switch files exist, console level meters, a
// scrolling text oscilloscope and two small numeric helpers.
//
// Every name is a plain file name inside the caches folder (names with a
// "/", a ".." or more than 199 characters are refused). All state is
// process-wide and unsynchronised: use it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

constexpr int kDebugDumpSlots = 50;
constexpr int kDebugDumpNameMax = 199;
// Largest fill count of DebugDump_WritePcm and the largest chunk the WAV
// reader skips while looking for the "data" chunk.
constexpr int kDebugDumpWorkSamples = 8192;
constexpr int kDebugDumpWorkBytes = 65536;
// DebugDump_WritePcmIfEnabled when the switch file is absent.
constexpr int kDebugDumpNotEnabled = -54321;

size_t DebugDump_WriteByName(const void* buffer, size_t itemSize, size_t count, const char* name);
size_t DebugDump_ReadByName(void* buffer, size_t itemSize, size_t count, const char* name);
// count times: skip one byte, then read one 16-bit sample.
size_t DebugDump_ReadSkippingBytes(int16_t* buffer, size_t count, const char* name);
void DebugDump_CloseByName(const char* name);
void DebugDump_CloseAll();

// New slots open name + local "%02d-%02d-%02d" + ".pcm". A null buffer with
// item size 2 writes count copies of fill (count up to kDebugDumpWorkSamples).
size_t DebugDump_WritePcm(const void* buffer, size_t itemSize, size_t count, const char* name, int16_t fill);
int DebugDump_FileExists(const char* path);
int DebugDump_FileExistsWithPrefix(const char* name);
int DebugDump_WritePcmIfEnabled(const void* buffer, size_t itemSize, size_t count, const char* name, int16_t fill,
                                int force);
size_t DebugDump_WritePcmWithPrefix(const void* buffer, size_t itemSize, size_t count, const char* name,
                                    int16_t fill);
size_t DebugDump_ReadWithPrefix(void* buffer, size_t itemSize, size_t count, const char* name);

// 0 when positioned at the PCM data, 1 when no slot is free, 2 for a file
// that cannot be opened or is not a usable 16-bit-style WAV header.
int DebugDump_OpenWavForRead(int* channels, int* sampleRate, int* bits, const char* name);
size_t DebugDump_WriteWav(const int16_t* samples, size_t count, const char* name);
size_t DebugDump_WriteWavTimestamped(const int16_t* samples, size_t count, const char* name);
// Fills in the header with the byte count written, closes and frees the slot.
void DebugDump_WriteWavHeader(int channels, int sampleRate, const char* name);

int DebugDump_PrintLevelMeter(const char* label, const int16_t* samples, int count);
int DebugDump_PrintDbMeter(const char* label, const int16_t* samples, int count);
int DebugDump_DbToMeterLevel(double db);
int DebugDump_InitCanvas(char* canvas, int width, int height);
void DebugDump_ScopeSamples(char* canvas, const int16_t* samples, int count, int width, int height);
void DebugDump_ScopeMinMax(char* canvas, int maximum, int minimum, int width, int height);
int DebugDump_PeakOfEven(const int16_t* samples, int count);
void DebugDump_MinMaxOfEven(const int16_t* samples, int count, int* minimum, int* maximum);
void DebugDump_TokenizeTest();

// Bit positions count from 1 (most significant) to 32.
int DebugDump_GetBit(uint32_t word, int position);
void DebugDump_SetBit(uint32_t* word, int position, int value);
int DebugDump_Unpack24To16(int16_t* out, int* outCount, const uint8_t* bytes, int byteCount);
// a[0..p] with a[0] = 1; 0, or -1 for p < 1 or r[0] <= 0.
int DebugDump_LevinsonDurbin(const double* r, int p, double* a, double* error);
int DebugDump_LpcAnalysis(const float* signal, int length, int order, double* a, double* error);

}  // namespace zomirel
