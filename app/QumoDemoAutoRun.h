// The demo's unattended run, for scripts/run: it logs in with a given room
// and user the way a user does (the login window's fields and button) and,
// when a report folder is given, a given time after the room was entered (at
// once when the entry failed, and after kEntryLimitSeconds when no entry
// result came) saves a picture of the
// whole screen ("screenshot.png", taken from the display's root window) and
// a summary of what the conference saw and heard ("summary.txt", one
// "key=value" per line), then ends the program: status 0 when the room was
// entered and both files were written, 1 otherwise.
//
//   qumo-demo --room R --user U [--dashboard] [--report DIR [--seconds S]]
//
// --dashboard turns the dashboard on once the room is entered, as its
// toolbar button does (statistics and event log over every video tile).
// The summary's figures come from the engine's public callbacks: the entry
// result, the remote members, each one's first video and audio frame, the
// loudest remote voice volume heard (0-100) and the latest round-trip time.
// Frames drawn for the remote members' main streams come from the engine's
// statistics (each report's frame rate times its period); the remote tile is
// the first remote member's tile in the conference window, and how much of it
// is not black is read from the screenshot, as is how many of its pixels
// have the dashboard's text colour.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QumoApp;
class QumoDemoDelegateTee;

class QumoDemoAutoRun : public QObject {
 public:
  static constexpr int kDefaultSeconds = 8;
  // How long the run waits for the entry's result before it reports.
  static constexpr int kEntryLimitSeconds = 60;
  // How often the engine reports its statistics.
  static constexpr uint64_t kStatisticsPeriodSeconds = 2;

  struct Options {
    QString room;
    QString user;
    // Empty: log in and stay, as a user would.
    QString reportDir;
    int seconds = kDefaultSeconds;
    bool dashboard = false;
  };

  // Reads the program's arguments (the first is the program). No option of
  // the unattended run gives nullopt; a bad one gives nullopt and `*error`.
  static std::optional<Options> fromArguments(const QStringList& arguments, QString* error);

  QumoDemoAutoRun(Options options, QumoApp* app);
  ~QumoDemoAutoRun() override;

  // Logs in; with a report folder, the report follows after the set time.
  void start();

  // Called with the run's status once the report is written; ends the
  // program's event loop unless replaced.
  std::function<void(int status)> onFinished;

  // What the run saw; public for the report and its tests.
  struct Figures {
    std::optional<int64_t> enterResult;
    std::set<std::string> remoteUsers;
    std::set<std::string> remoteVideoAvailable;
    std::map<std::string, std::pair<int32_t, int32_t>> firstVideoFrames;
    std::set<std::string> firstAudioFrames;
    uint64_t loudestRemoteVolume = 0;
    std::optional<uint32_t> rttMs;
    uint64_t remoteTileFrames = 0;
    bool remoteTile = false;
    // Share of the remote tile's pixels that are not black (the dashboard's
    // text not counted); -1 without a tile.
    double remoteTileNonBlack = -1;
    // Share of the conference window's pixels on screen that are not black
    // (any channel above 16 of 255); -1 when it was not on screen.
    double windowNonBlack = -1;
    bool dashboard = false;
    // Pixels of the dashboard's text colour in the remote tile; -1 without
    // a tile.
    int64_t remoteTileDashboardPixels = -1;
  };
  const Figures& figures() const { return figures_; }
  static QString summaryText(const Figures& figures, const QString& localUser);

 private:
  void installTee();
  void showDashboard();
  void report();

  Options options_;
  QPointer<QumoApp> app_;
  QTimer reportTimer_;
  std::shared_ptr<QumoDemoDelegateTee> tee_;
  Figures figures_;
};
