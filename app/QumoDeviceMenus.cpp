/*
 * Builds the two device menus as tables of row widgets and turns clicks on them into engine calls
 * or settings hooks. A button click goes through toggle(), which refetches the lists, rebuilds the
 * rows and places the menu. A row click comes back through onClicked to clickRow(), which holds
 * the row in selectedRow_ while the menu's handler runs. What a row number means is not stored but
 * worked out by rowAt() from the current lists, so a change to the lists must be followed by
 * reloadData().
 */
#include "QumoDeviceMenus.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTableWidget>
#include <algorithm>

#include "HoverView.h"
#include "QumoImages.h"
#include "QumoViewStyle.h"

namespace {
constexpr char kMicHeader[] = "选择麦克风";
constexpr char kSpeakerHeader[] = "选择扬声器";
constexpr char kCameraHeader[] = "选择摄像头";
constexpr char kAudioSettingsText[] = "音频设置";
constexpr char kVideoSettingsText[] = "视频设置";
constexpr int kCheckMarkSize = 16;

QumoDeviceMenuList DeviceMenuList(const char* header, std::vector<zomirel::api::ZoMediaDeviceInfo> devices) {
  return QumoDeviceMenuList{QString::fromUtf8(header), std::move(devices)};
}
}  // namespace

QumoDeviceMenuRow::QumoDeviceMenuRow(const QString& identifier, const QString& text, const QColor& textColour,
                                     bool hover, QWidget* parent)
    : QWidget(parent), textField_(new QLabel(text, this)), imageView_(new QLabel(this)) {
  setObjectName(identifier);
  // In a table a cell widget would take the viewport's roles (base and
  // text): the row, its labels and its separator draw with the window ones.
  setBackgroundRole(QPalette::Window);
  setForegroundRole(QPalette::WindowText);
  QumoFillBackground(this, QumoConferenceGrey());
  QPalette palette = textField_->palette();
  palette.setColor(QPalette::WindowText, textColour);
  textField_->setPalette(palette);
  // The size has to be fixed before QumoSetImage, which takes the pixmap's size from the label.
  // The mark starts hidden, and makeRowView() shows it for the current device.
  imageView_->setFixedSize(kCheckMarkSize, kCheckMarkSize);
  QumoSetImage(imageView_, "main_menu_check");
  imageView_->hide();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 0, 8, 0);
  layout->addWidget(textField_, 1);
  layout->addWidget(imageView_);
  if (hover) QumoSetHover(this);
}

// The separator stays outside the layout so that it can ignore the margins; its geometry is
// therefore set by hand here and again in resizeEvent(). A second call does nothing.
void QumoDeviceMenuRow::addSeparator() {
  if (separator_) return;
  separator_ = new QWidget(this);
  separator_->setObjectName("separator");
  QumoFillBackground(separator_, QumoDeviceMenus::SeparatorGrey());
  separator_->setGeometry(0, height() - 1, width(), 1);
  separator_->show();
}

void QumoDeviceMenuRow::mousePressEvent(QMouseEvent* event) {
  // Accepting the press keeps it from going on to the parent widgets, so the table does not handle
  // it as well.
  event->accept();
  if (onClicked) onClicked();
}

void QumoDeviceMenuRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The row's bottom edge, across its whole width.
  if (separator_) separator_->setGeometry(0, height() - 1, width(), 1);
}

// Being a child of the host, this object is deleted with it. makeTable() uses host_, so host_ must
// stay declared before the two table members: members are initialised in declaration order.
QumoDeviceMenus::QumoDeviceMenus(std::shared_ptr<zomirel::api::QumoCloud> engine, QWidget* host,
                                 QWidget* functionBar, QAbstractButton* audioButton, QAbstractButton* cameraButton)
    : QObject(host),
      engine_(std::move(engine)),
      host_(host),
      functionBar_(functionBar),
      audioButton_(audioButton),
      cameraButton_(cameraButton),
      audioSelectView_(makeTable("audioSelectView")),
      videoSelectView_(makeTable("videoSelectView")) {}

QumoDeviceMenus::~QumoDeviceMenus() = default;

QTableWidget* QumoDeviceMenus::makeTable(const QString& name) {
  auto* table = new QTableWidget(host_);
  table->setObjectName(name);
  QumoSetUpCellTable(table, kRowHeight);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Over the video tiles, which are native windows of their own.
  table->setAttribute(Qt::WA_DontCreateNativeAncestors);
  // Set after the attribute above, so that giving the table a native window does not make its
  // parent widgets native too.
  table->setAttribute(Qt::WA_NativeWindow);
  // One row high until the first opening, at the left of the function bar.
  table->setGeometry(0, 0, kMenuWidth, kRowHeight);
  table->hide();
  return table;
}

void QumoDeviceMenus::onClickAudioSource() { toggle(audioSelectView_, videoSelectView_); }

void QumoDeviceMenus::onClickCameraSource() { toggle(videoSelectView_, audioSelectView_); }

// The lists must be refilled first, because both the rows and the menu's height are computed from
// them. This also happens on the click that closes the menu. isHidden() reads the menu's own flag,
// so the toggle works even while the host is not shown.
void QumoDeviceMenus::toggle(QTableWidget* menu, QTableWidget* other) {
  const bool show = menu->isHidden();
  menu->setVisible(show);
  if (show) other->hide();
  refillLists(menu == audioSelectView_);
  reloadData(menu);
  if (show) {
    placeMenu(menu);
    // Puts the menu on top of the host's other children, which may have been raised since the last
    // opening.
    menu->raise();
  }
}

void QumoDeviceMenus::hideMenus() {
  audioSelectView_->hide();
  videoSelectView_->hide();
}

// The old device vectors are replaced, so no reference to a device may be kept across this call.
// Both audio lists are set together, which onClickAudioSourceTableItem() relies on.
void QumoDeviceMenus::refillLists(bool audio) {
  if (audio) {
    micArr_ = DeviceMenuList(kMicHeader, engine_->getMicDevicesList());
    speakerArr_ = DeviceMenuList(kSpeakerHeader, engine_->getSpeakerDevicesList());
  } else {
    cameraArr_ = DeviceMenuList(kCameraHeader, engine_->getCameraDevicesList());
  }
}

// The order of the pushes is the order of the lists on screen. The pointers lead to the members
// themselves, so other methods can tell a list by comparing addresses. Lists not yet fetched are
// skipped, leaving just the settings row.
std::vector<const QumoDeviceMenuList*> QumoDeviceMenus::listsOf(const QTableWidget* table) const {
  std::vector<const QumoDeviceMenuList*> lists;
  if (table == audioSelectView_) {
    if (micArr_) lists.push_back(&*micArr_);
    if (speakerArr_) lists.push_back(&*speakerArr_);
  } else if (table == videoSelectView_) {
    if (cameraArr_) lists.push_back(&*cameraArr_);
  }
  return lists;
}

int QumoDeviceMenus::numberOfRows(const QTableWidget* table) const {
  int rows = 1;  // the settings row
  for (const QumoDeviceMenuList* list : listsOf(table)) rows += list->rowCount();
  return rows;
}

// Walks the lists, with first as the row where the current one starts. With two microphones and
// one speaker, row 4 is past the microphone list (rows 0 to 2), so first becomes 3 and the result
// is index 1 of the speaker list, its first device. Row 5 is the settings row, and row 6 gives
// nothing.
std::optional<QumoDeviceMenus::Row> QumoDeviceMenus::rowAt(const QTableWidget* table, int row) const {
  if (row < 0) return std::nullopt;
  int first = 0;
  for (const QumoDeviceMenuList* list : listsOf(table)) {
    if (row < first + list->rowCount()) {
      const int index = row - first;
      return Row{index == 0 ? RowKind::header : RowKind::device, list, index};
    }
    first += list->rowCount();
  }
  if (row == first) return Row{RowKind::settings, nullptr, 0};
  return std::nullopt;
}

bool QumoDeviceMenus::tableViewShouldSelectRow(const QTableWidget* table, int row) const {
  const auto found = rowAt(table, row);
  return found && found->kind != RowKind::header;
}

QumoDeviceMenuRow* QumoDeviceMenus::makeRowView(const QTableWidget* table, const Row& row) const {
  const bool audio = table == audioSelectView_;
  // A settings row has a null list and so matches neither; the camera names below are what remains
  // when both tests fail.
  const bool isMic = micArr_ && row.list == &*micArr_;
  const bool isSpeaker = speakerArr_ && row.list == &*speakerArr_;
  switch (row.kind) {
    case RowKind::header:
      return new QumoDeviceMenuRow(isMic ? "SelectMicRow" : isSpeaker ? "SelectSpeakerRow" : "SelectVideoRow",
                                   row.list->header, Qt::white, false);
    case RowKind::device: {
      // Index 0 is the header, so device n of the vector sits at index n + 1.
      const auto& device = row.list->devices[static_cast<size_t>(row.index - 1)];
      auto* view = new QumoDeviceMenuRow(isMic ? "MicDeviceRow" : isSpeaker ? "SpeakerDeviceRow" : "VideoDeviceRow",
                                         QString::fromStdString(device.deviceName), RowTextGrey(), true);
      const auto current = isMic       ? engine_->getCurrentMicDevice()
                           : isSpeaker ? engine_->getCurrentSpeakerDevice()
                                       : engine_->getCurrentCameraDevice();
      // Compared by id, not by name, as two devices may share a name. If the engine's current id
      // is not in the list, no row is marked.
      view->imageView()->setVisible(device.deviceId == current.deviceId);
      return view;
    }
    case RowKind::settings:
      return new QumoDeviceMenuRow(audio ? "AudioSettingRow" : "VideoSettingRow",
                                   QString::fromUtf8(audio ? kAudioSettingsText : kVideoSettingsText), RowTextGrey(),
                                   true);
  }
  return nullptr;
}

void QumoDeviceMenus::reloadData(QTableWidget* table) {
  const int rows = numberOfRows(table);
  table->clearContents();
  table->setRowCount(rows);
  for (int index = 0; index < rows; ++index) {
    const auto row = rowAt(table, index);
    if (!row) continue;
    QumoDeviceMenuRow* view = makeRowView(table, *row);
    // A list without devices still gets its separator, under the header: index 0 equals rowCount()
    // - 1. The settings row has no list and gets none.
    if (row->list && row->index == row->list->rowCount() - 1) view->addSeparator();
    // The row's number is captured rather than its Row, so the click is resolved against the lists
    // as they are then.
    view->onClicked = [this, table, index] { clickRow(table, index); };
    table->setCellWidget(index, 0, view);
  }
}

// The menu's bottom edge rests on the top of the function bar. Six rows need 156 pixels, so with
// the bar at 500 the menu starts at 344; a longer menu is cut to the space above the bar, but not
// below one row. Sideways it is pushed back inside the host: a button at 700 in a host 800 wide
// gives x = 560.
void QumoDeviceMenus::placeMenu(QTableWidget* table) {
  QAbstractButton* button = table == audioSelectView_ ? audioButton_ : cameraButton_;
  const int barTop = functionBar_->mapTo(host_, QPoint(0, 0)).y();
  const int height = std::min(numberOfRows(table) * kRowHeight, std::max(barTop, kRowHeight));
  const int width = std::min(kMenuWidth, host_->width());
  const int x = std::clamp(button->mapTo(host_, QPoint(0, 0)).x(), 0, std::max(0, host_->width() - width));
  table->setGeometry(x, barTop - height, width, height);
}

// Null when the cell holds no row widget.
QumoDeviceMenuRow* QumoDeviceMenus::rowView(const QTableWidget* table, int row) const {
  return dynamic_cast<QumoDeviceMenuRow*>(table->cellWidget(row, 0));
}

// A header click stores -1, for which rowAt() finds nothing, so the handler returns early and the
// menu stays open. The reset at the end keeps a finished click from being acted on again.
void QumoDeviceMenus::clickRow(QTableWidget* table, int row) {
  selectedRow_ = tableViewShouldSelectRow(table, row) ? row : -1;
  if (table == audioSelectView_) {
    onClickAudioSourceTableItem();
  } else {
    onClickCameraSourceTableItem();
  }
  selectedRow_ = -1;
}

void QumoDeviceMenus::onClickAudioSourceTableItem() {
  const auto row = rowAt(audioSelectView_, selectedRow_);
  if (!row) return;
  if (row->kind == RowKind::device) {
    // This refers to the string inside the list, so the lists must not be refilled before the
    // engine call has returned.
    const std::string& id = row->list->devices[static_cast<size_t>(row->index - 1)].deviceId;
    // A device row in the audio menu means that micArr_ is set, since refillLists() fills both
    // lists at once; anything that is not a microphone is then a speaker.
    if (row->list == &*micArr_) {
      engine_->setCurrentMicDevice(id);
    } else {
      engine_->setCurrentSpeakerDevice(id);
    }
  } else if (row->kind == RowKind::settings && onAudioSettingsButton) {
    // The hook runs while the menu is still showing; both menus are hidden once it returns.
    onAudioSettingsButton();
  }
  hideMenus();
}

// The camera table has a single list, so a device row needs no test of its origin.
void QumoDeviceMenus::onClickCameraSourceTableItem() {
  const auto row = rowAt(videoSelectView_, selectedRow_);
  if (!row) return;
  if (row->kind == RowKind::device) {
    engine_->setCurrentCameraDevice(row->list->devices[static_cast<size_t>(row->index - 1)].deviceId);
  } else if (row->kind == RowKind::settings && onVideoSettingsButton) {
    onVideoSettingsButton();
  }
  hideMenus();
}
