// The process-wide hub through which the engine's parts announce numbered
// events about one member or stream. It keeps no events: each goes at once to
// the listeners registered under its id, which the recorder holds weakly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel {

class ZoCEventRecorder {
 public:
  // Given for param1 or param2: the parameter is absent.
  static constexpr uint32_t kNoParam = 0xFFFFFFFF;
  // Given as the stream type: there is none.
  static constexpr uint32_t kNoStreamType = 0;

  // Made on first use, never destroyed.
  static ZoCEventRecorder& GetInstance();

  ZoCEventRecorder();
  ZoCEventRecorder(const ZoCEventRecorder&) = delete;
  ZoCEventRecorder& operator=(const ZoCEventRecorder&) = delete;

  // Stamps the event with the server-aligned time and hands a copy to each
  // live listener of `identifier`, in the order they were registered.
  void AddEvent(const std::string& identifier, uint32_t eventId, uint32_t param1, uint32_t param2,
                const std::string& event_text, uint32_t stream_type);
  // Registers once per id; the same listener may serve several ids. An empty
  // id or a dead listener does nothing.
  void AddEventListener(const std::string& id, std::weak_ptr<ZoCEventRecorderListener> listener);
  void RemoveEventListener(const std::string& id, std::weak_ptr<ZoCEventRecorderListener> listener);

  // Entries kept under `id`, dead ones included; 0 when the id is not in the
  // table.
  size_t ListenerCountForTesting(const std::string& id);

 private:
  using ListenerList = std::list<std::weak_ptr<ZoCEventRecorderListener>>;

  ZoCMutex lock_;
  std::map<std::string, ListenerList> listeners_;
};

}  // namespace zomirel
