// Test processes never reach the desktop's sound server: without an audio
// configuration the product looks for the user's PulseAudio server, and a
// test that happens to do so would then play through (and depend on) the
// machine it runs on. PULSE_SERVER, which libpulse reads before any other
// place, names a socket that cannot exist; tests that want a server start
// their own (PulseAudioServer.h) and name it explicitly.
#include <cstdlib>

namespace {

constexpr const char kNoServer[] = "unix:/nonexistent/qumo-tests-use-no-desktop-sound-server";

int PointAwayFromTheDesktop() { return setenv("PULSE_SERVER", kNoServer, 1) == 0 ? 1 : 0; }

}  // namespace

// Pulled into every test executable by name (see qumo_add_tests), so that it
// is set before any test runs.
extern "C" {
extern const int qumo_no_desktop_sound_server;
const int qumo_no_desktop_sound_server = PointAwayFromTheDesktop();
}
