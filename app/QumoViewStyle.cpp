/*
 * Applies the conference window's look by setting palettes and properties on the widgets passed
 * in, and keeps no state of its own.
 */
#include "QumoViewStyle.h"

#include <QHeaderView>
#include <QTableWidget>

QColor QumoConferenceGrey() { return QColor::fromRgbF(0.18, 0.18, 0.18, 1.0); }

void QumoFillBackground(QWidget* view, const QColor& colour) {
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, colour);
  view->setPalette(palette);
  // A child widget does not paint its Window colour unless this is on, so the palette alone would
  // change nothing.
  view->setAutoFillBackground(true);
}

void QumoSetUpCellTable(QTableWidget* table, int rowHeight) {
  table->setColumnCount(1);
  table->horizontalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  // As the default size, this also applies to rows added later.
  table->verticalHeader()->setDefaultSectionSize(rowHeight);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setFocusPolicy(Qt::NoFocus);
  table->setShowGrid(false);
  table->setFrameShape(QFrame::NoFrame);
  // Rows without a cell, and the area below the last, show the list's grey.
  QPalette palette = table->palette();
  palette.setColor(QPalette::Base, QumoConferenceGrey());
  palette.setColor(QPalette::Window, QumoConferenceGrey());
  table->setPalette(palette);
}
