// An engine for the conference window's tests: every public call is
// recorded as its selector followed by its arguments ("startRemoteView:view:
// bob view"), and nothing else happens. Views show as "view" or "null",
// parameter objects as "{}", texts as they are.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "api/qumo/QumoCloudMethods.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoStatistics.h"

// Inside the API's namespace: the method list names its types unqualified.
namespace zomirel::api::app_testing {

namespace recording_detail {
template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};

template <typename T>
std::string Describe(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value ? *value : "nil";
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "YES" : "NO";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else if constexpr (IsSmartPointer<T>::value) {
    if constexpr (std::is_same_v<T, std::shared_ptr<zomirel::api::QumoVideoEncParam>>) {
      if (!value) return "nil";
      std::ostringstream out;
      out << value->videoResolution << "/" << value->videoFps << "/" << value->videoBitrate << "/" << value->resMode;
      return out.str();
    } else if constexpr (std::is_same_v<T, std::shared_ptr<const zomirel::api::QumoParams>>) {
      return value ? value->userId + "@" + std::to_string(value->roomId) + " buss=" + value->bussInfo : "nil";
    } else {
      return value ? "view" : "null";
    }
  } else {
    return "{}";
  }
}

inline std::string Join() { return ""; }
template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  ((out += " " + Describe(args)), ...);
  return out;
}
}  // namespace recording_detail

#define APP_TESTKIT_RECORD_METHOD(ret, name, selector, params, args) \
  ret name params override {                                         \
    Record(selector + recording_detail::Join args);                  \
    return Answer<ret>();                                            \
  }

class RecordingCloud : public QumoCloud {
 public:
  QUMO_CLOUD_METHODS(APP_TESTKIT_RECORD_METHOD)

  QStringList Calls() const { return calls_; }
  void Clear() { calls_.clear(); }
  int Count(const QString& call) const { return static_cast<int>(calls_.count(call)); }
  // Calls that start with `prefix`, in order.
  QStringList Matching(const QString& prefix) const {
    QStringList found;
    for (const QString& call : calls_) {
      if (call.startsWith(prefix)) found.append(call);
    }
    return found;
  }

 private:
  template <typename T>
  T Answer() {
    if constexpr (!std::is_void_v<T>) return T{};
  }
  void Record(const std::string& call) { calls_.append(QString::fromStdString(call)); }

  QStringList calls_;
};

#undef APP_TESTKIT_RECORD_METHOD

}  // namespace zomirel::api::app_testing

namespace app_testkit {
using zomirel::api::app_testing::RecordingCloud;
}  // namespace app_testkit
