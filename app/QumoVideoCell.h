// A row of the side list: a member's tile, or, for the member shown large
// (or one without a tile), his avatar and name.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace Ui {
class QumoVideoCell;
}
class QLabel;
class ZoRenderView;

class QumoVideoCell : public QWidget {
 public:
  static constexpr char kIdentifier[] = "QumoVideoCell";

  explicit QumoVideoCell(QWidget* parent = nullptr);
  ~QumoVideoCell() override;

  // With a tile the cell shows it over its whole area; without, the avatar
  // and name of `userId`. A tile the cell showed before is taken out.
  void configWithUserId(const QString& userId, ZoRenderView* renderView);
  // The tile the cell shows, or null.
  ZoRenderView* subRenderView() const;

  QWidget* userView() const;
  QLabel* avatarView() const;
  QLabel* userNameLabel() const;

  // A press anywhere on the cell, the tile included.
  std::function<void()> onClicked;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::unique_ptr<Ui::QumoVideoCell> ui_;
};
