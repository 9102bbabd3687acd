// Looks the conference window's views share: the grey of its panels and
// lists, filled backgrounds, and one-column tables of cell widgets whose
// rows never show as selected.
#pragma once

#include <QColor>

class QTableWidget;
class QWidget;

// Red, green and blue 0.18.
QColor QumoConferenceGrey();
void QumoFillBackground(QWidget* view, const QColor& colour);
void QumoSetUpCellTable(QTableWidget* table, int rowHeight);
