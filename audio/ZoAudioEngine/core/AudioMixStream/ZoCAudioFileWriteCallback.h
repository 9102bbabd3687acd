// Told when a recording loses audio: a file write that wrote nothing, or a
// recording that ended with nothing in it (its file is then removed). The
// API layer turns it into the application's write-failure notification.
#pragma once

namespace zomirel {

class ZoCAudioFileWriteCallback {
 public:
  virtual ~ZoCAudioFileWriteCallback() = default;
  // Runs on the recorder's thread.
  virtual void OnAudioFileWriteFail() = 0;
};

}  // namespace zomirel
