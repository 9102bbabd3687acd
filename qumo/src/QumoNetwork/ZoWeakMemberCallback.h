// A callback object that calls one member function of an owner held weakly,
// so that a producer can keep calling it after the owner is gone (the call
// then does nothing). The room core files these in the sink registry as its
// encode-complete sinks; a producer turns the registry's untyped reference
// back into ZoWeakMemberCallback<its frame type> and calls it.
#pragma once

#include <functional>
#include <memory>

namespace zomirel {

template <typename Arg>
class ZoWeakMemberCallback {
 public:
  template <typename Owner>
  ZoWeakMemberCallback(std::weak_ptr<Owner> owner, void (Owner::*method)(const Arg&))
      : call_([owner = std::move(owner), method](const Arg& arg) {
          if (std::shared_ptr<Owner> alive = owner.lock()) ((*alive).*method)(arg);
        }) {}

  void operator()(const Arg& arg) const { call_(arg); }

 private:
  std::function<void(const Arg&)> call_;
};

}  // namespace zomirel
