/*
 * Makes Qt render surfaces and answers their platform view; a null widget or one of another class
 * gives null.
 */
#include "qumo/QumoQtRenderView.h"

#include "platform/qt/QtRenderSurface.h"

namespace zomirel::api {

QWidget* QumoCreateRenderSurface(QWidget* parent) { return new platform::QtRenderSurface(parent); }

std::shared_ptr<platform::View> QumoRenderSurfaceView(QWidget* surface) {
  auto* render = dynamic_cast<platform::QtRenderSurface*>(surface);
  return render ? render->view() : nullptr;
}

}  // namespace zomirel::api
