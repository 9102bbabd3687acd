// Which audio backend the product runs on, from "$XDG_CONFIG_HOME/qumo/audio.json".
//
//   {"backend": "virtual",
//    "virtual": {"clock": "real", "input": "tone" | "noise" | "beeps" | "silence" | "<file.wav>",
//                "record": "<file.wav>"}}
//   {"backend": "pulse", "pulse": {"server": "unix:/run/user/1000/pulse/native"}}
//
// "virtual" gives the scripted standard device set (VirtualAudioBackend.h),
// every device named as virtual, its built-in microphone fed from "input"
// (silence by default; "beeps" are timed by the monotonic clock, see
// ClockBeeps in VirtualAudioSignal.h) and its built-in output recorded into "record" when
// given. "pulse" gives the devices of a PulseAudio server (PulseAudioBackend.h):
// "server" names it, else libpulse finds the user's own; without a server
// the system has no devices until one answers. A file that names no backend
// this build has, or cannot be parsed, leaves the system without devices.
//
// Without the file the system takes the desktop's devices: those of the
// user's PulseAudio server (PipeWire's pulse server included) when one
// answers, else the virtual devices with a silent microphone.
#pragma once

#include <memory>
#include <string>

namespace zomirel::platform::audiohw {

class AudioBackend;

std::string AudioBackendConfigPath();
// The backend the configuration names, or without a configuration file the
// default one; null when the file names none or cannot be parsed (the caller
// then runs without devices). `source`, when given, says in words which
// backend it is and why, for the one log line that reports it.
std::shared_ptr<AudioBackend> CreateConfiguredBackend(std::string* source = nullptr);
// The backend without a configuration file: the user's PulseAudio server
// when one answers, else the virtual devices.
std::shared_ptr<AudioBackend> CreateDefaultBackend(std::string* source = nullptr);
// The same from configuration text, for tests.
std::shared_ptr<AudioBackend> CreateBackendFromConfigText(const std::string& text, std::string* error);

}  // namespace zomirel::platform::audiohw
