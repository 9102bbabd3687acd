// A private PulseAudio server for the audio backend's tests: its socket,
// runtime, state and home folders live in a temporary folder of its own; it
// loads no default script and never touches the user's server. It plays at
// the rate a stream asks for where it can, so a null sink's rate follows the
// first stream played to it.
#pragma once

#include <sys/types.h>

#include <string>

namespace zomirel::test {

class PulseAudioServer {
 public:
  // Starts the server and waits (at most 10 s) until its socket answers.
  PulseAudioServer();
  // Stops it: a polite signal, a bounded wait, then a kill.
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool started() const { return pid_ > 0; }
  // Why the server did not start, for the skip message.
  const std::string& failure() const { return failure_; }
  // The address libpulse takes ("unix:<socket>").
  std::string address() const { return "unix:" + socket_; }
  // Ends the server at once, as a crash would, and reaps it.
  void Kill();
  // Starts it again on the same socket, as a user restarts the server;
  // false when it does not answer.
  bool Restart();

 private:
  bool Launch(const std::string& program);
  bool WaitUntilAnswering();
  void Reap(int signal, int wait_ms);

  std::string program_;
  std::string root_;
  std::string socket_;
  std::string failure_;
  pid_t pid_ = -1;
};

}  // namespace zomirel::test
