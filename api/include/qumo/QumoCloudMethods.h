// The one list of the engine's public instance methods. It yields the
// abstract QumoCloud, the proxy that forwards to the engine (and names the
// selector when the engine is gone) and the sub cloud's tables.
//
// X(return type, name, selector text, (parameters), (arguments)).
#pragma once

#define QUMO_CLOUD_METHODS(X)                                                                      \
  X(void, setDelegate, "setDelegate:", (std::weak_ptr<QumoCloudDelegate> delegate), (delegate))   \
  X(std::shared_ptr<QumoCloudDelegate>, delegate, "delegate", (), ())                              \
  X(void, setDelegateQueue, "setDelegateQueue:", (std::shared_ptr<QumoDispatchQueue> queue),       \
    (queue))                                                                                       \
  X(std::shared_ptr<QumoDispatchQueue>, delegateQueue, "delegateQueue", (), ())                    \
  X(void, onLog, "onLog:LogLevel:WhichModule:",                                                    \
    (const std::string& log, int32_t level, const std::string& module), (log, level, module))             \
  /* Checks on the caller's thread; the result comes through onEnterRoom. */                      \
  X(void, enterRoom, "enterRoom:appScene:", (std::shared_ptr<const QumoParams> params, int64_t scene), \
    (params, scene))                                                                               \
  X(void, exitRoom, "exitRoom", (), ())                                                            \
  X(void, switchRole, "switchRole:", (int64_t role), (role))                                       \
  /* Sends the quit request at once, for a process about to end. */                              \
  X(void, onTerminate, "onTerminate:", (const void* notification), (notification))
