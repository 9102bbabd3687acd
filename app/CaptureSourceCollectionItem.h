// One source in the capture-source picker: its thumbnail, the owning
// application's icon over the thumbnail's corner, and its name below. A click
// asks the picker to choose it.
#pragma once

#include <QFrame>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>

#include "qumo/QumoCloudDef.h"

class QLabel;

class CaptureSourceCollectionItem : public QFrame {
 public:
  using Source = std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo>;
  static constexpr int kItemSide = 160;

  explicit CaptureSourceCollectionItem(QWidget* parent = nullptr);

  const Source& source() const { return source_; }
  // A different source takes its thumbnail, name and icon (each asked once);
  // the same one again changes nothing.
  void setSource(Source source);
  const QImage& image() const { return image_; }
  const QImage& icon() const { return icon_; }
  const QString& title() const { return title_; }

  std::function<void()> onClick;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  Source source_;
  QImage image_;
  QImage icon_;
  QString title_;
  QLabel* imageView_;
  QLabel* iconView_;
  QLabel* titleField_;
};
