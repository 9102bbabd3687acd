// All-pass resamplers by two, the fractional resamplers and the 48 kHz
// chains built from them. int32 samples between the stages carry 15 extra
// fraction bits where noted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

// By two (state of 8 int32 words; the low-pass ones 16).
void WebRtcSpl_DownBy2ShortToInt(const int16_t* in, int32_t length, int32_t* out, int32_t* state);
// The input array is overwritten.
void WebRtcSpl_DownBy2IntToShort(int32_t* in, int32_t length, int16_t* out, int32_t* state);
void WebRtcSpl_UpBy2ShortToInt(const int16_t* in, int32_t length, int32_t* out, int32_t* state);
void WebRtcSpl_UpBy2IntToInt(const int32_t* in, int32_t length, int32_t* out, int32_t* state);
void WebRtcSpl_UpBy2IntToShort(const int32_t* in, int32_t length, int16_t* out, int32_t* state);
void WebRtcSpl_LPBy2ShortToInt(const int16_t* in, int32_t length, int32_t* out, int32_t* state);
void WebRtcSpl_LPBy2IntToInt(const int32_t* in, int32_t length, int32_t* out, int32_t* state);

// Fractional resamplers on blocks counted by the caller.
void WebRtcSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, size_t blocks);  // 3 -> 2
void WebRtcSpl_Resample32khzTo24khz(const int32_t* in, int32_t* out, size_t blocks);  // 4 -> 3
void WebRtcSpl_Resample44khzTo32khz(const int32_t* in, int32_t* out, size_t blocks);  // 11 -> 8

struct WebRtcSpl_State48khzTo16khz {
  int32_t S_48_48[16];
  int32_t S_48_32[8];
  int32_t S_32_16[8];
};
struct WebRtcSpl_State16khzTo48khz {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
};
struct WebRtcSpl_State48khzTo8khz {
  int32_t S_48_24[8];
  int32_t S_24_24[16];
  int32_t S_24_16[8];
  int32_t S_16_8[8];
};
struct WebRtcSpl_State8khzTo48khz {
  int32_t S_8_16[8];
  int32_t S_16_12[8];
  int32_t S_12_24[8];
  int32_t S_24_48[8];
};

// Scratch sizes (int32 words) each chain needs.
constexpr size_t kResample48khzTo16khzScratch = 496;
constexpr size_t kResample16khzTo48khzScratch = 336;
constexpr size_t kResample48khzTo8khzScratch = 496;
constexpr size_t kResample8khzTo48khzScratch = 424;

// Exactly 10 ms per call: 480 -> 160, 160 -> 480, 480 -> 80, 80 -> 480.
void WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo16khz* state,
                                    int32_t* scratch);
void WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State16khzTo48khz* state,
                                    int32_t* scratch);
void WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo8khz* state,
                                   int32_t* scratch);
void WebRtcSpl_Resample8khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State8khzTo48khz* state,
                                   int32_t* scratch);
void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz* state);
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz* state);
void WebRtcSpl_ResetResample48khzTo8khz(WebRtcSpl_State48khzTo8khz* state);
void WebRtcSpl_ResetResample8khzTo48khz(WebRtcSpl_State8khzTo48khz* state);

}  // namespace zomirel
