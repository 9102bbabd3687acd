/*
 * Builds the audio backend the process runs on. CreateConfiguredBackend reads the file and passes
 * its text to CreateBackendFromConfigText, which chooses by the "backend" member; when no text can
 * be read, CreateDefaultBackend tries a PulseAudio connection and then falls back to virtual
 * devices. Both routes make virtual devices through CreateVirtualFromConfig, the fallback with a
 * null config. A configuration that is refused comes back as a null backend, with the reason in
 * the error string.
 */
#include "platform/audiohw/AudioBackendConfig.h"

#include "platform/ConfigDir.h"
#include "platform/FileText.h"
#include "platform/JsonText.h"
#include "platform/LogSink.h"
#include "platform/audiohw/PulseAudioBackend.h"
#include "platform/audiohw/VirtualAudioBackend.h"

namespace zomirel::platform::audiohw {

namespace {

// A null object, a member Find has no answer for and a value without a string all give the empty
// string, so callers treat the three alike as "not given".
std::string MemberString(const JsonText* object, const char* name) {
  const JsonText* value = object ? object->Find(name) : nullptr;
  const std::string* text = value ? value->GetString() : nullptr;
  return text ? *text : std::string();
}

// `error` is written without a check and must not be null; both callers pass a string of their own
// when they have to.
std::shared_ptr<AudioBackend> CreateVirtualFromConfig(const JsonText* config, std::string* error) {
  const std::string clock = MemberString(config, "clock");
  if (!clock.empty() && clock != "real" && clock != "manual") {
    *error = "virtual.clock must be \"real\" or \"manual\"";
    return nullptr;
  }
  auto backend = std::make_shared<VirtualAudioBackend>(clock == "manual" ? VirtualClock::kManual : VirtualClock::kReal);
  const StandardVirtualDevices set = backend->AddStandardDevices();
  const std::string input = MemberString(config, "input");
  std::shared_ptr<InputSignal> signal;
  if (input.empty() || input == "silence") {
    signal = MakeSilenceSignal();
  } else if (input == "tone") {
    signal = MakeToneSignal(440.0, 0.25f);
  } else if (input == "beeps") {
    signal = MakeClockBeepsSignal(0.3f);
  } else if (input == "noise") {
    signal = MakeNoiseSignal(1, 0.1f);
  } else {
    // Any text that is no keyword is taken as a WAV path, so a misspelt "Tone" is tried as a file.
    signal = MakeWavSignal(input, error);
    if (!signal) return nullptr;
  }
  backend->SetInputSignal(set.built_in_microphone, signal);
  const std::string record = MemberString(config, "record");
  if (!record.empty()) {
    auto recorder = WavRecorder::Create(record, error);
    // A recorder that cannot be made refuses the whole configuration; the half-built backend is
    // released on return.
    if (!recorder) return nullptr;
    backend->SetOutputRecorder(set.built_in_output, recorder);
  }
  return backend;
}

}  // namespace

std::string AudioBackendConfigPath() {
  const std::string dir = QumoConfigDir();
  return dir.empty() ? std::string() : dir + "/audio.json";
}

std::shared_ptr<AudioBackend> CreateBackendFromConfigText(const std::string& text, std::string* error) {
  JsonText root;
  if (!JsonText::Parse(text, &root, error) || !root.IsObject()) {
    // Text that parses but is no object, such as "[1]", has left no parser message, so one is
    // supplied here.
    if (error && error->empty()) *error = "not a JSON object";
    return nullptr;
  }
  std::string scratch;
  std::string* why = error ? error : &scratch;
  const std::string backend = MemberString(&root, "backend");
  // A missing "virtual" section is allowed: the null then means the real clock, silence and no
  // recorder.
  if (backend == "virtual") return CreateVirtualFromConfig(root.Find("virtual"), why);
  if (backend == "pulse") return std::make_shared<PulseAudioBackend>(MemberString(root.Find("pulse"), "server"));
  *why = backend.empty() ? "no \"backend\" given" : "backend \"" + backend + "\" is not part of this build";
  return nullptr;
}

std::shared_ptr<AudioBackend> CreateDefaultBackend(std::string* source) {
  // libpulse finds the user's server as every desktop client does
  // (PULSE_SERVER, client.conf, the session's socket); PipeWire's pulse
  // server answers there too.
  auto pulse = std::make_shared<PulseAudioBackend>(std::string());
  if (pulse->connected()) {
    if (source) *source = "the PulseAudio server's devices";
    return pulse;
  }
  pulse.reset();
  std::string error;
  auto backend = CreateVirtualFromConfig(nullptr, &error);
  if (source) *source = "virtual devices, as no PulseAudio server answered";
  return backend;
}

std::shared_ptr<AudioBackend> CreateConfiguredBackend(std::string* source) {
  const std::string path = AudioBackendConfigPath();
  std::string text;
  if (path.empty() || !ReadWholeFile(path, &text, true)) {
    auto backend = CreateDefaultBackend(source);
    // Appends to what CreateDefaultBackend has just assigned, so it must come after that call.
    if (source) *source += path.empty() ? " (no configuration folder)" : " (no " + path + ")";
    return backend;
  }
  std::string error;
  auto backend = CreateBackendFromConfigText(text, &error);
  if (source) *source = backend ? "as " + path + " says" : "no devices: " + path + ": " + error;
  return backend;
}

}  // namespace zomirel::platform::audiohw
