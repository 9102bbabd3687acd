// The views an application hands the engine to draw remote and local video
// in. Opaque to the application: it makes them through the platform glue
// (a window of its own, or an off-screen surface in tests) and keeps them;
// the engine holds them weakly.
#pragma once

#include <memory>

namespace zomirel::platform {
class View;
}

namespace zomirel::api {

using QumoView = ::zomirel::platform::View;

}  // namespace zomirel::api
