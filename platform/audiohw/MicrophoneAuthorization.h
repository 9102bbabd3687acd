// Whether the user lets the process use microphones. Linux has no such
// prompt, so the answer is "authorised" unless a test says otherwise.
#pragma once

#include <functional>

namespace zomirel::platform::audiohw {

enum class MicrophoneAuthorization { kNotDetermined = 0, kRestricted = 1, kDenied = 2, kAuthorized = 3 };

MicrophoneAuthorization MicrophoneAuthorizationStatus();
// Answers `done` (on the calling thread) with whether access is granted;
// a not-determined state is granted and becomes authorised, as a user who
// accepts the prompt would.
void RequestMicrophoneAccess(const std::function<void(bool granted)>& done);
// Replaces the answer until the next call; returns the one before.
MicrophoneAuthorization SetMicrophoneAuthorizationForTesting(MicrophoneAuthorization status);

}  // namespace zomirel::platform::audiohw
