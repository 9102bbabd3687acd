/*
 * Builds a dialog that lists screens and windows to share and reports the choice through a
 * callback. The constructor lays out a title and an empty grid per section, then windowDidLoad
 * asks the engine for sources, sorts them into two lists and puts a cell for each listed source in
 * the matching grid. The cells in items_ and the sources in the lists share the same indexes, so a
 * section and item number identify both. Cell clicks pass through selectItem and the stop button
 * through endScreenShare, and both end in onSelectSource.
 */
#include "ZoCaptureSourceWindowController.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "CaptureSourceCollectionItem.h"
#include "ZoCaptureSourceCollectionHeaderView.h"

namespace {

constexpr const char* kSectionTitles[] = {"Screen", "Window"};

// Items of one fixed size in rows, left to right, with the same inset on
// every side and the same spacing between items and between rows; as many
// per row as the width allows, at least one.
class CaptureSourceFlowLayout : public QLayout {
 public:
  CaptureSourceFlowLayout(QWidget* parent, int side, int inset, int spacing)
      : QLayout(parent), side_(side), inset_(inset), spacing_(spacing) {
    setContentsMargins(inset, inset, inset, inset);
  }
  // A QLayout subclass must delete its own items; the loop ends when takeAt returns null for the
  // empty list. The cells themselves belong to the grid widget.
  ~CaptureSourceFlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  // QList::takeAt needs a valid index, whereas a layout is expected to answer null past the end.
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // Rounds the row count up: 5 items at width 346 make 2 columns and (5 + 2 - 1) / 2 = 3 rows, so
  // the height is 16 + 3 * 160 + 2 * 10 = 516. With no items only the two insets remain, 16.
  int heightForWidth(int width) const override {
    const int rows = (count() + columns(width) - 1) / columns(width);
    return 2 * inset_ + (rows > 0 ? rows * side_ + (rows - 1) * spacing_ : 0);
  }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    const int width = 2 * inset_ + side_;
    return QSize(width, heightForWidth(width));
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    const int perRow = columns(rect.width());
    for (int i = 0; i < count(); ++i) {
      // With 4 per row, item 5 falls in column 1 of row 1, at 8 + 170 = 178 both ways.
      const int x = rect.x() + inset_ + (i % perRow) * (side_ + spacing_);
      const int y = rect.y() + inset_ + (i / perRow) * (side_ + spacing_);
      items_[i]->setGeometry(QRect(x, y, side_, side_));
    }
  }

 private:
  // A row of n items has n - 1 gaps, so one spacing is added before dividing: width 346 gives (346
  // - 16 + 10) / 170 = 2, and 345 gives 1. The floor of 1 also keeps callers from dividing by
  // zero.
  int columns(int width) const { return std::max(1, (width - 2 * inset_ + spacing_) / (side_ + spacing_)); }

  QList<QLayoutItem*> items_;
  int side_;
  int inset_;
  int spacing_;
};

}  // namespace

ZoCaptureSourceWindowController::ZoCaptureSourceWindowController(std::shared_ptr<zomirel::api::QumoCloud> engine,
                                                                 QWidget* parent)
    : QDialog(parent), engine_(engine) {
  setObjectName("ZoCaptureSourceWindowController");
  setWindowTitle("选择分享内容");
  setWindowModality(Qt::WindowModal);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  collectionView_ = new QWidget;
  auto* sections = new QVBoxLayout(collectionView_);
  sections->setContentsMargins(0, 0, 0, 0);
  sections->setSpacing(0);
  for (int section = 0; section < numberOfSections(); ++section) {
    auto* header = new ZoCaptureSourceCollectionHeaderView(collectionView_);
    header->textField()->setText(kSectionTitles[section == 0 ? 0 : 1]);
    headers_.push_back(header);
    sections->addWidget(header);
    auto* grid = new QWidget(collectionView_);
    // windowDidLoad finds the grid by this name, so the two must agree.
    grid->setObjectName(QString("section%1").arg(section));
    new CaptureSourceFlowLayout(grid, kItemSide, kSectionInset, kItemSpacing);
    sections->addWidget(grid);
  }
  sections->addStretch();
  scroll->setWidget(collectionView_);

  streamTypeButton_ = new QCheckBox("使用主路分享", this);
  endShareButton_ = new QPushButton("停止分享", this);
  closeButton_ = new QPushButton("关闭", this);
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then end the
  // share or close the picker.
  for (QPushButton* button : {endShareButton_, closeButton_}) button->setAutoDefault(false);
  connect(endShareButton_, &QPushButton::clicked, this, [this] { endScreenShare(); });
  connect(closeButton_, &QPushButton::clicked, this, [this] { onClose(); });
  auto* bar = new QHBoxLayout;
  bar->addWidget(streamTypeButton_);
  bar->addStretch();
  bar->addWidget(endShareButton_);
  bar->addWidget(closeButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(scroll);
  layout->addLayout(bar);

  // Comes last because it looks up the grids made above.
  windowDidLoad();
}

void ZoCaptureSourceWindowController::windowDidLoad() {
  std::vector<zomirel::api::QumoScreenCaptureSourceInfo> sources;
  // engine_ is weak: the picker does not keep the engine alive, and if the engine is gone both
  // lists stay empty.
  if (auto engine = engine_.lock()) {
    sources = engine->getScreenCaptureSources(zomirel::api::QumoSize{kThumbnailSide, kThumbnailSide},
                                              zomirel::api::QumoSize{kIconSide, kIconSide});
  }
  // Sources of a type other than window or screen show nowhere.
  for (auto& source : sources) {
    if (source.type == zomirel::api::QumoScreenCaptureSourceTypeScreen) {
      screenList_.push_back(std::make_shared<const zomirel::api::QumoScreenCaptureSourceInfo>(std::move(source)));
    } else if (source.type == zomirel::api::QumoScreenCaptureSourceTypeWindow) {
      windowList_.push_back(std::make_shared<const zomirel::api::QumoScreenCaptureSourceInfo>(std::move(source)));
    }
  }
  items_.resize(numberOfSections());
  for (int section = 0; section < numberOfSections(); ++section) {
    auto* grid = collectionView_->findChild<QWidget*>(QString("section%1").arg(section));
    const std::vector<Source>& list = this->section(section);
    for (int item = 0; item < static_cast<int>(list.size()); ++item) {
      auto* cell = new CaptureSourceCollectionItem(grid);
      cell->setSource(list[item]);
      // The captured numbers stay right because the lists are filled just once, from the
      // constructor.
      cell->onClick = [this, section, item] { selectItem(section, item); };
      grid->layout()->addWidget(cell);
      items_[section].push_back(cell);
    }
  }
}

// Any number but 0 gives the windows, so callers check the range first.
const std::vector<ZoCaptureSourceWindowController::Source>& ZoCaptureSourceWindowController::section(
    int section) const {
  return section == 0 ? screenList_ : windowList_;
}

bool ZoCaptureSourceWindowController::usesBigStream() const { return streamTypeButton_->isChecked(); }

// Answering 0 for an unknown section lets itemAt and selectItem reject a bad section with their
// item check alone.
int ZoCaptureSourceWindowController::numberOfItemsInSection(int section) const {
  return section < 0 || section >= numberOfSections() ? 0 : static_cast<int>(this->section(section).size());
}

CaptureSourceCollectionItem* ZoCaptureSourceWindowController::itemAt(int section, int item) const {
  if (item < 0 || item >= numberOfItemsInSection(section)) return nullptr;
  return items_[section][item];
}

ZoCaptureSourceCollectionHeaderView* ZoCaptureSourceWindowController::headerOfSection(int section) const {
  return section < 0 || section >= numberOfSections() ? nullptr : headers_[section];
}

void ZoCaptureSourceWindowController::selectItem(int section, int item) {
  if (item < 0 || item >= numberOfItemsInSection(section) || !onSelectSource) return;
  // The callback gets a shared pointer, so the source can outlive the picker.
  onSelectSource(this->section(section)[item]);
}

void ZoCaptureSourceWindowController::onClose() { close(); }

void ZoCaptureSourceWindowController::endScreenShare() {
  if (onSelectSource) onSelectSource(nullptr);
}
