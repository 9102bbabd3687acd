// The picker of what to share: every screen and window the engine offers, as
// thumbnails in two sections (screens, then windows), and a check box that
// sends the share as the main video stream instead of the sub stream. The
// sources are asked for once, when the picker is made.
//
// A click on a source hands it to `onSelectSource` and leaves the picker open:
// its owner decides when it closes. "End sharing" hands null; closing tells
// the owner nothing. Window-modal over its parent.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <vector>

#include "qumo/QumoCloud.h"

class CaptureSourceCollectionItem;
class QCheckBox;
class QPushButton;
class ZoCaptureSourceCollectionHeaderView;

class ZoCaptureSourceWindowController : public QDialog {
 public:
  using Source = std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo>;
  static constexpr double kThumbnailSide = 300;
  static constexpr double kIconSide = 128;
  static constexpr int kItemSide = 160;
  static constexpr int kSectionInset = 8;
  static constexpr int kItemSpacing = 10;

  ZoCaptureSourceWindowController(std::shared_ptr<zomirel::api::QumoCloud> engine, QWidget* parent);

  std::function<void(Source)> onSelectSource;
  bool usesBigStream() const;

  const std::vector<Source>& screenList() const { return screenList_; }
  const std::vector<Source>& windowList() const { return windowList_; }

  // The collection: section 0 the screens, section 1 the windows.
  int numberOfSections() const { return 2; }
  int numberOfItemsInSection(int section) const;
  CaptureSourceCollectionItem* itemAt(int section, int item) const;
  ZoCaptureSourceCollectionHeaderView* headerOfSection(int section) const;
  void selectItem(int section, int item);

  void onClose();
  void endScreenShare();

  QCheckBox* streamTypeButton() const { return streamTypeButton_; }
  QPushButton* endShareButton() const { return endShareButton_; }
  QPushButton* closeButton() const { return closeButton_; }

 private:
  void windowDidLoad();
  const std::vector<Source>& section(int section) const;

  std::weak_ptr<zomirel::api::QumoCloud> engine_;
  std::vector<Source> screenList_;
  std::vector<Source> windowList_;
  std::vector<std::vector<CaptureSourceCollectionItem*>> items_;
  std::vector<ZoCaptureSourceCollectionHeaderView*> headers_;
  QWidget* collectionView_ = nullptr;
  QCheckBox* streamTypeButton_ = nullptr;
  QPushButton* endShareButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
};
