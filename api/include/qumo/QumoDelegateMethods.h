// How a delegate tells the engine which of its optional methods it answers.
//
// Every protocol numbers its callbacks in its `Method` enum and gives their
// default bodies, which do nothing. The engine asks `implements(m)` before
// each call, and some rules depend on the answer (a line logged only when the
// delegate answers a method), so the answer must be exact: derive the
// application's delegate from `QumoImplementing<YourClass, Protocol>` and it
// is computed from the methods YourClass overrides (publicly), at compile
// time.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

namespace zomirel::api {

// Implements `implements` for Derived from what it overrides, through the
// protocol's `Overridden` table.
template <typename Derived, typename Protocol>
class QumoImplementing : public Protocol {
 public:
  bool implements(typename Protocol::Method method) const final {
    static constexpr auto answered = Protocol::template Overridden<Derived>();
    const auto index = static_cast<std::size_t>(method);
    return index < answered.size() && answered[index];
  }
};

// True when a callback taken through the delegate's class (`&Derived::name`)
// is declared there, or in a class between it and the protocol, rather than
// inherited from the protocol (`&Protocol::name`): the member pointer's class
// then differs.
template <typename DerivedMember, typename ProtocolMember>
constexpr bool QumoOverrides(DerivedMember, ProtocolMember) {
  return !std::is_same_v<DerivedMember, ProtocolMember>;
}

// A protocol's override table: one flag per callback, in `Method` order.
template <std::size_t Count, typename... Flags>
constexpr std::array<bool, Count> QumoMethodTable(Flags... flags) {
  static_assert(sizeof...(Flags) == Count, "one entry per callback of the protocol");
  return {flags...};
}

}  // namespace zomirel::api
