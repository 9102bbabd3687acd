// The conference window's two device menus: frameless lists that open over
// the function bar from the microphone and camera buttons. The audio menu
// lists the microphones, then the speakers, then "音频设置"; the camera menu
// the cameras, then "视频设置". Each device list starts with a header row that
// cannot be chosen, the engine's current device carries a check mark, and
// the last row of each list draws a separator. Choosing a device makes it
// the engine's current one; choosing a settings row calls the window's hook
// for that settings tab. Any choice closes both menus, and opening one
// closes the other.
//
// The lists are read from the engine again on every click of a menu button,
// so devices that came or went since show up.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "qumo/QumoCloud.h"

class QAbstractButton;
class QLabel;
class QTableWidget;

// One device list of a menu: its header text (row 0) and the devices.
struct QumoDeviceMenuList {
  QString header;
  std::vector<zomirel::api::ZoMediaDeviceInfo> devices;

  int rowCount() const { return 1 + static_cast<int>(devices.size()); }
};

// A row of a device menu: its text, the check mark, and the separator
// under the last row of a list.
class QumoDeviceMenuRow : public QWidget {
 public:
  QumoDeviceMenuRow(const QString& identifier, const QString& text, const QColor& textColour, bool hover,
                    QWidget* parent = nullptr);

  QString identifier() const { return objectName(); }
  QLabel* textField() const { return textField_; }
  QLabel* imageView() const { return imageView_; }
  // The separator, when the row has one.
  QWidget* separator() const { return separator_; }
  void addSeparator();

  std::function<void()> onClicked;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* textField_;
  QLabel* imageView_;
  QWidget* separator_ = nullptr;
};

class QumoDeviceMenus : public QObject {
 public:
  static constexpr int kRowHeight = 26;
  static constexpr int kMenuWidth = 240;

  static QColor RowTextGrey() { return QColor::fromRgbF(0.64, 0.64, 0.64, 1.0); }
  static QColor SeparatorGrey() { return QColor::fromRgbF(0.44, 0.44, 0.44, 1.0); }

  // The menus are drawn in `host` just above `functionBar`, each starting at
  // the left edge of its button.
  QumoDeviceMenus(std::shared_ptr<zomirel::api::QumoCloud> engine, QWidget* host, QWidget* functionBar,
                  QAbstractButton* audioButton, QAbstractButton* cameraButton);
  ~QumoDeviceMenus() override;

  // Hooks of the two settings rows; unset does nothing.
  std::function<void()> onAudioSettingsButton;
  std::function<void()> onVideoSettingsButton;

  QTableWidget* audioSelectView() const { return audioSelectView_; }
  QTableWidget* videoSelectView() const { return videoSelectView_; }
  // Nil until their menu is first opened.
  const std::optional<QumoDeviceMenuList>& micArr() const { return micArr_; }
  const std::optional<QumoDeviceMenuList>& speakerArr() const { return speakerArr_; }
  const std::optional<QumoDeviceMenuList>& cameraArr() const { return cameraArr_; }

  void onClickAudioSource();
  void onClickCameraSource();
  void hideMenus();

  int numberOfRows(const QTableWidget* table) const;
  // Header rows cannot be chosen; devices and the settings rows can.
  bool tableViewShouldSelectRow(const QTableWidget* table, int row) const;
  // A click on a row: chosen only when it may be, then acted on.
  void clickRow(QTableWidget* table, int row);
  QumoDeviceMenuRow* rowView(const QTableWidget* table, int row) const;

 private:
  enum class RowKind { header, device, settings };
  struct Row {
    RowKind kind;
    const QumoDeviceMenuList* list;
    int index;  // in the list: 0 the header, then 1 + the device's index
  };

  QTableWidget* makeTable(const QString& name);
  void toggle(QTableWidget* menu, QTableWidget* other);
  void refillLists(bool audio);
  void reloadData(QTableWidget* table);
  void placeMenu(QTableWidget* table);
  std::vector<const QumoDeviceMenuList*> listsOf(const QTableWidget* table) const;
  std::optional<Row> rowAt(const QTableWidget* table, int row) const;
  QumoDeviceMenuRow* makeRowView(const QTableWidget* table, const Row& row) const;
  void onClickAudioSourceTableItem();
  void onClickCameraSourceTableItem();

  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  QWidget* host_;
  QWidget* functionBar_;
  QAbstractButton* audioButton_;
  QAbstractButton* cameraButton_;
  QTableWidget* audioSelectView_;
  QTableWidget* videoSelectView_;
  std::optional<QumoDeviceMenuList> micArr_;
  std::optional<QumoDeviceMenuList> speakerArr_;
  std::optional<QumoDeviceMenuList> cameraArr_;
  // The row chosen by the click being handled; -1 when none.
  int selectedRow_ = -1;
};
