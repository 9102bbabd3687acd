// Test-only: Debian's libwebrtc-audio-processing, loaded privately with
// dlopen so that its C names never meet ours at link time. It serves as an
// independent oracle for the kernels and the voice activity detector.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

namespace zomirel::test {

class WebRtcOracle {
 public:
  static constexpr const char* kLibrary = "libwebrtc_audio_processing.so.1";

  // The process-wide instance; loaded() is false when the library is absent.
  static WebRtcOracle& Get() {
    static WebRtcOracle oracle;
    return oracle;
  }

  bool loaded() const { return handle_ != nullptr; }
  const char* error() const { return error_; }

  // A function of the library by name, or null.
  template <typename Fn>
  Fn Function(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  // The library's detector.
  void* (*VadCreate)() = nullptr;
  void (*VadFree)(void*) = nullptr;
  int (*VadInit)(void*) = nullptr;
  int (*VadSetMode)(void*, int) = nullptr;
  int (*VadProcess)(void*, int, const int16_t*, size_t) = nullptr;

 private:
  WebRtcOracle() {
    handle_ = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    auto init = Function<void (*)()>("WebRtcSpl_Init");
    if (init != nullptr) init();  // the library's own dispatch pointers
    VadCreate = Function<void* (*)()>("WebRtcVad_Create");
    VadFree = Function<void (*)(void*)>("WebRtcVad_Free");
    VadInit = Function<int (*)(void*)>("WebRtcVad_Init");
    VadSetMode = Function<int (*)(void*, int)>("WebRtcVad_set_mode");
    VadProcess = Function<int (*)(void*, int, const int16_t*, size_t)>("WebRtcVad_Process");
  }

  void* handle_ = nullptr;
  const char* error_ = "";
};

}  // namespace zomirel::test
