// The conference window's images by name: avatars "avatar0".."avatar9",
// "signal0".."signal6", the toolbar's "main_tool_*" and "main_layout_*", the
// device menus' check mark "main_menu_check", the member list's
// "sound"/"sound_dis" and "camera"/"camera_dis". They are drawn
// here rather than shipped: a glyph per name, the same picture for the same
// name. Widgets that show one keep its name in the property "imageName".
#pragma once

#include <QPixmap>
#include <QString>

class QLabel;
class QAbstractButton;

// Which of the ten avatars a user shows, the same in every view: FNV-1a of
// the id's UTF-8 bytes, modulo 10.
int QumoAvatarIndex(const QString& userId);
QString QumoAvatarName(const QString& userId);

QPixmap QumoImageNamed(const QString& name, int size = 64);
void QumoSetImage(QLabel* label, const QString& name);
void QumoSetImage(QAbstractButton* button, const QString& name);
QString QumoImageName(const QObject* widget);
