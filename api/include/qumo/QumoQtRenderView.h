// For Qt programs: widgets the engine draws video into. Link qumo_api_qt.
//
// A render surface is a native child widget; the view it hands out is what
// startLocalPreview, startRemoteView and the other view-taking calls want.
// The view follows the widget's size and scale and ends with the widget, so
// the engine stops drawing into a widget that is gone.
#pragma once

#include <memory>

class QWidget;

namespace zomirel::platform {
class View;
}

namespace zomirel::api {

// A new surface owned by `parent` (may be null), on the GUI thread.
QWidget* QumoCreateRenderSurface(QWidget* parent);

// The engine's view of a surface made above (its native window is made when
// there is none yet); null for any other widget.
std::shared_ptr<platform::View> QumoRenderSurfaceView(QWidget* surface);

}  // namespace zomirel::api
