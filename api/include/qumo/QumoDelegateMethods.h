// How a delegate tells the engine which of its optional methods it answers.
//
// Every protocol lists its methods once (an X-macro); the list gives the
// protocol's virtual methods with empty bodies, its `Method` enum and the
// helper below. The engine asks `implements(m)` before each call, and some
// rules depend on the answer (a line logged only when the delegate answers a
// method), so the answer must be exact: derive the application's delegate
// from `QumoImplementing<YourClass, Protocol>` and it is computed from the
// methods YourClass overrides (publicly), at compile time.
#pragma once

#include <bitset>
#include <cstddef>
#include <type_traits>

namespace zomirel::api {

// True when Derived declares `method` itself rather than inheriting the
// protocol's empty body: the member pointer's class is then Derived.
#define QUMO_DETAIL_OVERRIDES(Derived, Protocol, name) \
  (!std::is_same_v<decltype(&Derived::name), decltype(&Protocol::name)>)

// Implements `implements` for Derived from what it overrides. Protocol lists
// its methods as Protocol::kMethods through QUMO_DELEGATE_PROTOCOL.
template <typename Derived, typename Protocol>
class QumoImplementing : public Protocol {
 public:
  bool implements(typename Protocol::Method method) const final {
    static const std::bitset<Protocol::kMethodCount> answered = Protocol::template Overridden<Derived>();
    const auto index = static_cast<size_t>(method);
    return index < Protocol::kMethodCount && answered.test(index);
  }
};

}  // namespace zomirel::api

// Inside a protocol class: LIST(X) calls X(name, (parameters)) per method.
// Parameters are written without names (or with commented names) since the
// default bodies do not read them.
#define QUMO_DETAIL_DECLARE_METHOD(name, params) \
  virtual void name params {}
#define QUMO_DETAIL_ENUM_ENTRY(name, params) name,
#define QUMO_DETAIL_COUNT_ENTRY(name, params) +1
#define QUMO_DETAIL_OVERRIDDEN_ENTRY(name, params) \
  bits.set(index++, QUMO_DETAIL_OVERRIDES(Derived, Protocol, name));

#define QUMO_DELEGATE_PROTOCOL(Self, LIST)                                      \
 public:                                                                        \
  using Protocol = Self;                                                        \
  enum class Method { LIST(QUMO_DETAIL_ENUM_ENTRY) };                           \
  static constexpr std::size_t kMethodCount = 0 LIST(QUMO_DETAIL_COUNT_ENTRY);  \
  virtual ~Self() = default;                                                    \
  /* Whether the delegate answers `method`; see QumoImplementing. */            \
  virtual bool implements(Method method) const = 0;                             \
  LIST(QUMO_DETAIL_DECLARE_METHOD)                                              \
  template <typename Derived>                                                   \
  static std::bitset<kMethodCount> Overridden() {                               \
    std::bitset<kMethodCount> bits;                                             \
    std::size_t index = 0;                                                      \
    LIST(QUMO_DETAIL_OVERRIDDEN_ENTRY)                                          \
    return bits;                                                                \
  }
