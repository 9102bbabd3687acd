// Who hears the events of the event recorder. Called on the thread that added
// the event, with the recorder locked: keep it short, guard what it keeps
// with a lock of its own, and never call the recorder from inside it.
#pragma once

#include "basic/module/EventMsg.h"

namespace zomirel {

class ZoCEventRecorderListener {
 public:
  virtual ~ZoCEventRecorderListener() = default;
  virtual void OnEventMsg(EventMsg msg) = 0;
};

}  // namespace zomirel
