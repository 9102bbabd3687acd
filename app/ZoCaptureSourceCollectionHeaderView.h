// A section's title in the capture-source picker.
#pragma once

#include <QWidget>

class QLabel;

class ZoCaptureSourceCollectionHeaderView : public QWidget {
 public:
  explicit ZoCaptureSourceCollectionHeaderView(QWidget* parent = nullptr);
  QLabel* textField() const { return textField_; }

 private:
  QLabel* textField_;
};
