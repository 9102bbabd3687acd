/*
 * Keeps one process-wide microphone permission in an atomic, so status reads, requests and test
 * overrides may come from different threads without a lock.
 */
#include "platform/audiohw/MicrophoneAuthorization.h"

#include <atomic>

namespace zomirel::platform::audiohw {

namespace {
std::atomic<MicrophoneAuthorization> g_microphone_status{MicrophoneAuthorization::kAuthorized};
}

MicrophoneAuthorization MicrophoneAuthorizationStatus() { return g_microphone_status.load(); }

void RequestMicrophoneAccess(const std::function<void(bool granted)>& done) {
  MicrophoneAuthorization expected = MicrophoneAuthorization::kNotDetermined;
  // Only a not-determined state changes here: denied or restricted fails the exchange, stays as it
  // was and is answered with false.
  g_microphone_status.compare_exchange_strong(expected, MicrophoneAuthorization::kAuthorized);
  if (done) done(g_microphone_status.load() == MicrophoneAuthorization::kAuthorized);
}

MicrophoneAuthorization SetMicrophoneAuthorizationForTesting(MicrophoneAuthorization status) {
  return g_microphone_status.exchange(status);
}

}  // namespace zomirel::platform::audiohw
