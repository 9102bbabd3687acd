// The beauty panel: a tool window whose controls edit the conference
// window's five beauty values (on or off, style, and the beauty, whiteness
// and ruddiness levels 0 to 9). It reads the values from the window each
// time it is shown, and every change goes back to the window, which sends
// it to the engine.
#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QSlider;
class QumoMainWindowController;

class QumoBeautyPanel : public QWidget {
 public:
  static constexpr int kMaxLevel = 9;

  // A tool window of `window`.
  explicit QumoBeautyPanel(QumoMainWindowController* window);

  QCheckBox* enabledBox() const { return enabledBox_; }
  QComboBox* styleBox() const { return styleBox_; }
  QSlider* beautySlider() const { return beautySlider_; }
  QSlider* whitenessSlider() const { return whitenessSlider_; }
  QSlider* rednessSlider() const { return rednessSlider_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void readValues();

  QumoMainWindowController* window_;
  QCheckBox* enabledBox_;
  QComboBox* styleBox_;
  QSlider* beautySlider_;
  QSlider* whitenessSlider_;
  QSlider* rednessSlider_;
  // Set while the controls take the window's values: nothing goes back.
  bool reading_ = false;
};
