/*
 * Lays out three labels by hand in a fixed square and fills them from one capture source.
 * setSource keeps the full-size images and the whole name, then derives the scaled pixmaps and
 * shortened text from them, so the accessors return the unscaled originals. A left press anywhere
 * on the item runs onClick when one is set.
 */
#include "CaptureSourceCollectionItem.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>

#include "qumo/QumoQtImage.h"

namespace {
constexpr int kItemThumbnailHeight = 120;
constexpr int kItemIconSide = 32;
constexpr int kItemMargin = 4;
}  // namespace

CaptureSourceCollectionItem::CaptureSourceCollectionItem(QWidget* parent)
    : QFrame(parent), imageView_(new QLabel(this)), iconView_(new QLabel(this)), titleField_(new QLabel(this)) {
  setObjectName("CaptureSourceCollectionItem");
  setFixedSize(kItemSide, kItemSide);
  setFrameShape(QFrame::StyledPanel);
  setCursor(Qt::PointingHandCursor);
  const int inner = kItemSide - 2 * kItemMargin;
  imageView_->setGeometry(kItemMargin, kItemMargin, inner, kItemThumbnailHeight);
  imageView_->setAlignment(Qt::AlignCenter);
  // Bottom right corner of the thumbnail: x = 160 - 4 - 32 = 124, y = 4 + 120 - 32 = 92. The icon
  // label was created after the image label, so it stacks on top.
  iconView_->setGeometry(kItemSide - kItemMargin - kItemIconSide, kItemMargin + kItemThumbnailHeight - kItemIconSide,
                         kItemIconSide, kItemIconSide);
  // The name gets what is left below the thumbnail: 160 - 8 - 120 = 32 pixels high.
  titleField_->setGeometry(kItemMargin, kItemMargin + kItemThumbnailHeight, inner,
                           kItemSide - 2 * kItemMargin - kItemThumbnailHeight);
  titleField_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  // Clicks land on the item, not on its labels.
  for (QLabel* label : {imageView_, iconView_, titleField_}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CaptureSourceCollectionItem::setSource(Source source) {
  // Compares pointers, not contents: a source object altered in place is not read again.
  if (source == source_) return;
  source_ = std::move(source);
  image_ = source_ ? zomirel::api::QumoQtImage(source_->thumbnail()) : QImage();
  icon_ = source_ ? zomirel::api::QumoQtImage(source_->icon()) : QImage();
  title_ = source_ && source_->sourceName ? QString::fromStdString(*source_->sourceName) : QString();
  titleField_->setToolTip(title_);
  // The label shows a shortened name that keeps both ends; the tooltip holds the whole one.
  titleField_->setText(titleField_->fontMetrics().elidedText(title_, Qt::ElideMiddle, titleField_->width()));
  // An empty pixmap clears the previous source's picture when the new one has none.
  imageView_->setPixmap(image_.isNull() ? QPixmap()
                                        : QPixmap::fromImage(image_.scaled(imageView_->size(), Qt::KeepAspectRatio,
                                                                           Qt::SmoothTransformation)));
  iconView_->setPixmap(icon_.isNull() ? QPixmap()
                                      : QPixmap::fromImage(icon_.scaled(iconView_->size(), Qt::KeepAspectRatio,
                                                                        Qt::SmoothTransformation)));
}

void CaptureSourceCollectionItem::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && onClick) {
    onClick();
    return;
  }
  QFrame::mousePressEvent(event);
}
