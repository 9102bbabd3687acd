// The conference window's images by name: avatars "avatar0".."avatar9",
// "signal0".."signal6", the toolbar's "main_tool_*" and "main_layout_*" (the
// tiles' "main_tool_rotate", "main_tool_fill" and "main_tool_fit" among them), the
// device menus' check mark "main_menu_check", the member list's
// "sound"/"sound_dis" and "camera"/"camera_dis". They are drawn
// here rather than shipped: a glyph per name, the same picture for the same
// name. Widgets that show one keep its name in the property "imageName".
#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

class QLabel;
class QAbstractButton;

// Which of the ten avatars a user shows, the same in every view: FNV-1a of
// the id's UTF-8 bytes, modulo 10.
int QumoAvatarIndex(const QString& userId);
QString QumoAvatarName(const QString& userId);

// Line drawings are drawn in `ink` when one is given, light grey otherwise;
// avatars, signal bars and the red "_off"/"_dis" pictures keep their colours.
QPixmap QumoImageNamed(const QString& name, int size = 64, const QColor& ink = QColor());
void QumoSetImage(QLabel* label, const QString& name);
// A button's picture is drawn to stand out from the button's face (from
// what is behind it when the button is flat).
void QumoSetImage(QAbstractButton* button, const QString& name);
QString QumoImageName(const QObject* widget);
