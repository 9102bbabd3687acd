// Which audio backend the product runs on, from "$XDG_CONFIG_HOME/qumo/audio.json".
//
//   {"backend": "virtual",
//    "virtual": {"clock": "real", "input": "tone" | "noise" | "silence" | "<file.wav>",
//                "record": "<file.wav>"}}
//   {"backend": "pulse", "pulse": {"server": "unix:/run/user/1000/pulse/native"}}
//
// "virtual" gives the scripted standard device set (VirtualAudioBackend.h),
// every device named as virtual, its built-in microphone fed from "input"
// (silence by default) and its built-in output recorded into "record" when
// given. "pulse" gives the devices of a PulseAudio server (PulseAudioBackend.h):
// "server" names it, else libpulse finds the user's own; without a server
// the system has no devices until one answers. Without the file, or with a backend this build does not have, the
// system has no devices, and a log line says why.
#pragma once

#include <memory>
#include <string>

namespace zomirel::platform::audiohw {

class AudioBackend;

std::string AudioBackendConfigPath();
// The backend the configuration names; null when it names none or cannot be
// read (the caller then runs without devices).
std::shared_ptr<AudioBackend> CreateConfiguredBackend();
// The same from configuration text, for tests.
std::shared_ptr<AudioBackend> CreateBackendFromConfigText(const std::string& text, std::string* error);

}  // namespace zomirel::platform::audiohw
