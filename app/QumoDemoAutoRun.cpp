/*
 * Runs the demo unattended: it reads the options, fills in the login form, enters the room and, if
 * a report directory was given, leaves a screenshot and a summary there. `start` arms the timer
 * and enters, then `installTee` puts an observer in front of the engine's delegate. The observer's
 * callbacks collect `figures_`, which `report` completes with pixel measurements before it hands
 * an exit status to `onFinished`. One single-shot timer first limits the wait for entry and then
 * measures the time in the room. Without a report directory it never starts, and the run simply
 * stays in the room.
 */
#include "QumoDemoAutoRun.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>

#include "QumoApp.h"
#include "QumoDemoDelegateTee.h"
#include "QumoMainWindowController.h"
#include "QumoNewWindowController.h"
#include "ZoRenderView.h"
#include "qumo/QumoStatistics.h"
#include "ui_QumoMainWindowController.h"

namespace {

// The dashboard's text colour (red 255, green 64, blue 129), give or take
// the blending of a glyph's edge.
bool IsDashboardText(QRgb p) {
  // For example (240, 80, 140) passes, with green off by 16 and blue by 11, while (240, 90, 140)
  // fails because green is off by 26.
  return qRed(p) >= 235 && std::abs(qGreen(p) - 64) <= 20 && std::abs(qBlue(p) - 129) <= 20;
}

// The share of pixels inside `area` (clipped to the image) with any channel
// above `floor`, the dashboard's text not counted; -1 for an empty area.
double NonBlackShare(const QImage& image, const QRect& area, int floor = 16) {
  const QRect clipped = area.intersected(image.rect());
  if (clipped.isEmpty()) return -1;
  uint64_t lit = 0;
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    // Reading a scan line as QRgb needs 32-bit pixels, which is why `report` converts the
    // screenshot first.
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      const QRgb p = line[x];
      if ((qRed(p) > floor || qGreen(p) > floor || qBlue(p) > floor) && !IsDashboardText(p)) ++lit;
    }
  }
  // A 200 by 100 area with 5000 lit pixels gives 0.25. The product is computed in double, so a
  // large area cannot overflow an int.
  return static_cast<double>(lit) / (static_cast<double>(clipped.width()) * clipped.height());
}

// Pixels of the dashboard's text inside `area`.
int64_t DashboardTextPixels(const QImage& image, const QRect& area) {
  // With no overlap the rectangle's bottom lies above its top, so the loops do not run and the
  // count is 0, not -1 as in `NonBlackShare`.
  const QRect clipped = area.intersected(image.rect());
  int64_t count = 0;
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      if (IsDashboardText(line[x])) ++count;
    }
  }
  return count;
}

}  // namespace

// An empty result has two meanings: with `error` untouched none of these options was given, with
// `error` set they were given wrongly. `error` must not be null.
std::optional<QumoDemoAutoRun::Options> QumoDemoAutoRun::fromArguments(const QStringList& arguments,
                                                                       QString* error) {
  Options options;
  bool any = false;
  bool secondsGiven = false;
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& name = arguments[i];
    if (name == "--dashboard") {
      options.dashboard = true;
      any = true;
      continue;
    }
    // Other arguments are passed over without an error.
    if (name != "--room" && name != "--user" && name != "--report" && name != "--seconds") continue;
    any = true;
    if (i + 1 >= arguments.size()) {
      *error = QString("%1 needs a value").arg(name);
      return std::nullopt;
    }
    // Advancing `i` consumes the value so it is not read as an option next; `name` still refers to
    // the option itself.
    const QString value = arguments[++i];
    if (name == "--room") {
      options.room = value;
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--report") {
      options.reportDir = value;
    } else {
      bool ok = false;
      options.seconds = value.toInt(&ok);
      secondsGiven = true;
      // "90s", "0" and "3601" are all refused. The upper bound also keeps the later conversion to
      // milliseconds, at most 3,600,000, well inside an int.
      if (!ok || options.seconds < 1 || options.seconds > 3600) {
        *error = QString("--seconds needs a whole number of seconds from 1 to 3600, not \"%1\"").arg(value);
        return std::nullopt;
      }
    }
  }
  // This comes before the checks below so that a launch without these options reports no error.
  if (!any) return std::nullopt;
  if (options.room.isEmpty() || options.user.isEmpty()) {
    *error = "an unattended run needs both --room and --user";
    return std::nullopt;
  }
  // A flag is needed because the number in `options.seconds` does not tell whether it was typed.
  if (secondsGiven && options.reportDir.isEmpty()) {
    *error = "--seconds goes with --report";
    return std::nullopt;
  }
  return options;
}

// The default handler ends the application with the status; assigning `onFinished` replaces that.
QumoDemoAutoRun::QumoDemoAutoRun(Options options, QumoApp* app)
    : onFinished([](int status) { QCoreApplication::exit(status); }), options_(std::move(options)), app_(app) {
  reportTimer_.setSingleShot(true);
  connect(&reportTimer_, &QTimer::timeout, this, [this] { report(); });
}

QumoDemoAutoRun::~QumoDemoAutoRun() = default;

void QumoDemoAutoRun::start() {
  // The time in the room counts from the entry (a loaded machine may take
  // seconds to get there); until then the timer bounds the wait for it.
  if (!options_.reportDir.isEmpty()) reportTimer_.start(kEntryLimitSeconds * 1000);
  // The timer is already running in a report run, so a missing login window still ends in a
  // report, with entered=no and status 1.
  if (!app_ || !app_->loginWindowController()) return;
  QumoNewWindowController* login = app_->loginWindowController();
  login->roomidField()->setText(options_.room);
  login->useridField()->setText(options_.user);
  login->enter();
  // Must follow `enter`, since the tee needs the conference window to exist and wraps whatever
  // delegate is set at that moment.
  installTee();
}

void QumoDemoAutoRun::installTee() {
  // The conference window set its own delegate when it was shown; the tee
  // goes in front of it.
  if (!app_ || !app_->mainWindowController() || !app_->engine()) return;
  // The callbacks are stored in the tee, which may outlive this object. The QPointer turns null on
  // destruction, so each callback tests it before touching `figures_`.
  QPointer<QumoDemoAutoRun> self(this);
  QumoDemoDelegateTee::Observer observer;
  observer.enterRoom = [self](int64_t result) {
    if (!self) return;
    // Only the first result may open the dashboard or move the timer; a later one just overwrites
    // the recorded value.
    const bool first = !self->figures_.enterResult.has_value();
    self->figures_.enterResult = result;
    if (first && result >= 0 && self->options_.dashboard) self->showDashboard();
    // An inactive timer means the report has already been made, and restarting it would produce a
    // second one.
    if (!first || self->options_.reportDir.isEmpty() || !self->reportTimer_.isActive()) return;
    // Restarting replaces what is left of the entry limit: 30 seconds in the room become 30000 ms.
    // A failed entry uses 0, so the report follows as soon as the event loop runs.
    self->reportTimer_.start(result >= 0 ? self->options_.seconds * 1000 : 0);
  };
  observer.remoteUserEnterRoom = [self](const std::string& userId) {
    if (self) self->figures_.remoteUsers.insert(userId);
  };
  observer.userVideoAvailable = [self](const std::string& userId, bool available) {
    if (!self) return;
    if (available) {
      // Users are added and erased as their video comes and goes, so the summary counts those
      // available at the end, not all ever seen.
      self->figures_.remoteVideoAvailable.insert(userId);
    } else {
      self->figures_.remoteVideoAvailable.erase(userId);
    }
  };
  observer.firstVideoFrame = [self](const std::string& userId, int32_t width, int32_t height) {
    if (self && !userId.empty()) self->figures_.firstVideoFrames[userId] = {width, height};
  };
  observer.firstAudioFrame = [self](const std::string& userId) {
    if (self) self->figures_.firstAudioFrames.insert(userId);
  };
  const std::string me = options_.user.toStdString();
  observer.statistics = [self, me](const zomirel::api::QumoStatistics& statistics) {
    if (!self) return;
    self->figures_.rttMs = statistics.rtt;
    // The engine reports every 2 s the frame rate each remote stream was
    // drawn at: rate times period counts the frames of that period.
    for (const auto& remote : statistics.remoteStatistics) {
      if (!remote || remote->userId.empty() || remote->userId == me) continue;
      if (remote->streamType == zomirel::api::QumoVideoStreamTypeSub) continue;
      // With the 2 s period a stream drawn at 15 frames per second adds 30, and two such streams
      // add 60. The total therefore covers all remote main streams, not a single tile.
      self->figures_.remoteTileFrames += static_cast<uint64_t>(remote->frameRate) * kStatisticsPeriodSeconds;
    }
  };
  const std::string localUser = options_.user.toStdString();
  observer.voiceVolume = [self, localUser](const auto& volumes) {
    if (!self) return;
    for (const auto& info : volumes) {
      // The local user is named by its id or left empty.
      if (!info || info->userId.empty() || info->userId == localUser) continue;
      self->figures_.loudestRemoteVolume = std::max(self->figures_.loudestRemoteVolume, info->volume);
    }
  };
  // The current delegate has to be read before `setDelegate` replaces it, or the tee would have
  // nothing of the window's to forward to.
  tee_ = std::make_shared<QumoDemoDelegateTee>(app_->engine()->delegate(), std::move(observer));
  app_->engine()->setDelegate(tee_);
}

void QumoDemoAutoRun::showDashboard() {
  if (!app_ || !app_->mainWindowController()) return;
  QToolButton* button = app_->mainWindowController()->ui()->logButton;
  // `click` is used so that the button's click handlers run too. The test keeps a dashboard that
  // is already open from being toggled off.
  if (!button->isChecked()) button->click();
  figures_.dashboard = button->isChecked();
}

QString QumoDemoAutoRun::summaryText(const Figures& figures, const QString& localUser) {
  QStringList lines;
  lines << QString("user=%1").arg(localUser);
  lines << QString("entered=%1").arg(figures.enterResult && *figures.enterResult >= 0 ? "yes" : "no");
  // A result of -1 prints entered=no and enter_result=-1, while no result at all prints "no" and
  // "none".
  lines << QString("enter_result=%1").arg(figures.enterResult ? QString::number(*figures.enterResult) : "none");
  QStringList remotes;
  for (const auto& user : figures.remoteUsers) remotes << QString::fromStdString(user);
  lines << QString("remote_users=%1").arg(remotes.join(','));
  lines << QString("remote_video_available=%1").arg(figures.remoteVideoAvailable.size());
  QStringList firsts;
  for (const auto& [user, size] : figures.firstVideoFrames) {
    firsts << QString("%1:%2x%3").arg(QString::fromStdString(user)).arg(size.first).arg(size.second);
  }
  lines << QString("remote_first_video_frames=%1").arg(firsts.join(','));
  lines << QString("remote_first_audio_frames=%1").arg(figures.firstAudioFrames.size());
  lines << QString("remote_tile=%1").arg(figures.remoteTile ? "present" : "absent");
  lines << QString("remote_tile_frames=%1").arg(figures.remoteTileFrames);
  // Three decimals, so 0.25 prints as 0.250; -1.000 marks an area that lay outside the screenshot.
  lines << QString("remote_tile_nonblack=%1").arg(figures.remoteTileNonBlack, 0, 'f', 3);
  lines << QString("audio_level=%1").arg(figures.loudestRemoteVolume);
  lines << QString("rtt_ms=%1").arg(figures.rttMs ? QString::number(*figures.rttMs) : "none");
  lines << QString("window_nonblack=%1").arg(figures.windowNonBlack, 0, 'f', 3);
  lines << QString("dashboard=%1").arg(figures.dashboard ? "on" : "off");
  lines << QString("remote_tile_dashboard_pixels=%1").arg(figures.remoteTileDashboardPixels);
  return lines.join('\n') + '\n';
}

void QumoDemoAutoRun::report() {
  // `written` collects failures without stopping, so a summary is still attempted when the
  // screenshot fails.
  bool written = QDir().mkpath(options_.reportDir);
  const QString shotPath = QDir(options_.reportDir).filePath("screenshot.png");
  // Window 0 is the root window: the whole screen as the X server holds it,
  // GL views included.
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen, or if the grab fails, the image is null; the measurements are then skipped
  // and `figures_` keeps its earlier values for them.
  const QImage shot = screen ? screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
  if (app_ && app_->mainWindowController() && !shot.isNull()) {
    QumoMainWindowController* window = app_->mainWindowController();
    figures_.windowNonBlack = NonBlackShare(shot, window->frameGeometry());
    // The first remote member's tile, where it is on the screen.
    for (ZoRenderView* tile : window->findChildren<ZoRenderView*>()) {
      // Tiles without a user, the local user's own tile and hidden ones do not count as remote.
      if (tile->userId().isEmpty() || tile->userId() == options_.user || !tile->isVisible()) continue;
      figures_.remoteTile = true;
      const QRect onScreen(tile->mapToGlobal(QPoint(0, 0)), tile->size());
      figures_.remoteTileNonBlack = NonBlackShare(shot, onScreen);
      figures_.remoteTileDashboardPixels = DashboardTextPixels(shot, onScreen);
      break;
    }
  }
  if (shot.isNull() || !shot.save(shotPath, "PNG")) {
    qWarning("qumo-demo: cannot save %s", qPrintable(shotPath));
    written = false;
  }
  QSaveFile summary(QDir(options_.reportDir).filePath("summary.txt"));
  // QSaveFile puts the file in place only on `commit`, so a failed write leaves no half-finished
  // summary. The chain stops at the first step that fails.
  if (!summary.open(QIODevice::WriteOnly) ||
      summary.write(summaryText(figures_, options_.user).toUtf8()) < 0 || !summary.commit()) {
    qWarning("qumo-demo: cannot write the summary in %s", qPrintable(options_.reportDir));
    written = false;
  }
  const bool entered = figures_.enterResult && *figures_.enterResult >= 0;
  // Status 0 needs both files written and a non-negative entry result. This comes last because the
  // default handler ends the event loop.
  if (onFinished) onFinished(written && entered ? 0 : 1);
}
