/*
 * Ties five controls to the conference window's beauty values in both directions. A user's change
 * fires the control's signal, and the lambda connected to it calls the matching setter on the
 * window. Before each showing readValues() copies the window's values into the controls, with
 * reading_ set so that the same signals send nothing back.
 */
#include "QumoBeautyPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QSlider>

#include "QumoMainWindowController.h"

namespace {
QSlider* BeautyLevelSlider(QWidget* parent, const char* name) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(name);
  slider->setRange(0, QumoBeautyPanel::kMaxLevel);
  return slider;
}
}  // namespace

// The window is also the Qt parent and deletes the panel with itself, so window_ can be a plain
// pointer.
QumoBeautyPanel::QumoBeautyPanel(QumoMainWindowController* window)
    : QWidget(window, Qt::Tool),
      window_(window),
      enabledBox_(new QCheckBox("开启美颜", this)),
      styleBox_(new QComboBox(this)),
      beautySlider_(BeautyLevelSlider(this, "beautySlider")),
      whitenessSlider_(BeautyLevelSlider(this, "whitenessSlider")),
      rednessSlider_(BeautyLevelSlider(this, "rednessSlider")) {
  setObjectName("beautyPanel");
  setWindowTitle("美颜");
  enabledBox_->setObjectName("enabledBox");
  styleBox_->setObjectName("styleBox");
  // The item's data is the style's tag.
  styleBox_->addItem("光滑", QVariant::fromValue<qlonglong>(0));
  styleBox_->addItem("自然", QVariant::fromValue<qlonglong>(1));
  auto* form = new QFormLayout(this);
  form->addRow(enabledBox_);
  form->addRow("风格", styleBox_);
  form->addRow("美颜", beautySlider_);
  form->addRow("美白", whitenessSlider_);
  form->addRow("红润", rednessSlider_);
  resize(240, 180);

  // Connected only after the styles are added: the first item added to an empty combo box becomes
  // current, and that signal would set the window's style to 0.
  connect(enabledBox_, &QCheckBox::toggled, this, [this](bool on) {
    if (!reading_) window_->setBeautyEnabled(on);
  });
  connect(styleBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!reading_) window_->setBeautyStyle(styleBox_->itemData(index).toLongLong());
  });
  connect(beautySlider_, &QSlider::valueChanged, this, [this](int level) {
    if (!reading_) window_->setBeautyLevel(level);
  });
  connect(whitenessSlider_, &QSlider::valueChanged, this, [this](int level) {
    if (!reading_) window_->setWhitenessLevel(level);
  });
  connect(rednessSlider_, &QSlider::valueChanged, this, [this](int level) {
    if (!reading_) window_->setRednessLevel(level);
  });
}

void QumoBeautyPanel::showEvent(QShowEvent* event) {
  readValues();
  QWidget::showEvent(event);
}

void QumoBeautyPanel::readValues() {
  reading_ = true;
  enabledBox_->setChecked(window_->beautyEnabled());
  // An unknown style gives -1 and leaves the current choice alone.
  const int style = styleBox_->findData(static_cast<qlonglong>(window_->beautyStyle()));
  if (style >= 0) styleBox_->setCurrentIndex(style);
  // The slider clamps to its range: a level of 12 shows as 9, and reading_ keeps that 9 from going
  // back.
  beautySlider_->setValue(static_cast<int>(window_->beautyLevel()));
  whitenessSlider_->setValue(static_cast<int>(window_->whitenessLevel()));
  rednessSlider_->setValue(static_cast<int>(window_->rednessLevel()));
  reading_ = false;
}
