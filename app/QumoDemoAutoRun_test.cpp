/*
 * Checks the two parts of the unattended run that need no engine or window: reading the program's
 * arguments into options, and turning collected figures into the summary text. The arguments are
 * tried as a table of command lines, each with its expected options or a part of its expected
 * error. The summary is compared whole for untouched figures and line by line for filled ones,
 * which pins the order of the keys as well as the spelling of the values.
 */
#include "app/QumoDemoAutoRun.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace qumo_demo_auto_run_test {

TEST(QumoDemoAutoRunArgumentsTest, ReadsTheUnattendedRunAndNamesWhatIsWrong) {
  const struct {
    QStringList arguments;
    // False both for a normal start and for a bad command line; the error text tells the two
    // apart.
    bool run;
    QString error;  // a part of it; empty for none
    QString reportDir;
    int seconds;
    bool dashboard;
  } cases[] = {
      // Qt's own options and no option of the run: a normal start.
      {{"qumo-demo", "-platform", "xcb"}, false, "", "", QumoDemoAutoRun::kDefaultSeconds, false},
      {{"qumo-demo", "--room", "5", "--user", "ann"}, true, "", "", QumoDemoAutoRun::kDefaultSeconds, false},
      {{"qumo-demo", "--user", "ann", "--room", "5", "--report", "/r", "--seconds", "3"}, true, "", "/r", 3, false},
      {{"qumo-demo", "--dashboard", "--room", "5", "--user", "ann"}, true, "", "", QumoDemoAutoRun::kDefaultSeconds,
       true},
      {{"qumo-demo", "--room", "5"}, false, "both --room and --user", "", 0, false},
      {{"qumo-demo", "--dashboard"}, false, "both --room and --user", "", 0, false},
      {{"qumo-demo", "--room", "5", "--user"}, false, "--user needs a value", "", 0, false},
      {{"qumo-demo", "--room", "5", "--user", "ann", "--seconds", "3"}, false, "--seconds goes with --report", "", 0,
       false},
      {{"qumo-demo", "--room", "5", "--user", "ann", "--report", "/r", "--seconds", "0"}, false, "from 1 to 3600", "",
       0, false},
      {{"qumo-demo", "--room", "5", "--user", "ann", "--report", "/r", "--seconds", "2x"}, false, "\"2x\"", "", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    QString error;
    const auto options = QumoDemoAutoRun::fromArguments(c.arguments, &error);
    EXPECT_EQ(options.has_value(), c.run);
    // The empty case needs its own check: contains() is true for an empty string, so the other
    // branch would let an unexpected error pass.
    if (c.error.isEmpty()) {
      EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    } else {
      EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
    }
    if (!options) continue;
    // The rows that give options all use room 5 and user ann, so these two are fixed here; a row
    // with other values would need columns for them.
    EXPECT_EQ(options->room, "5");
    EXPECT_EQ(options->user, "ann");
    EXPECT_EQ(options->reportDir, c.reportDir);
    EXPECT_EQ(options->seconds, c.seconds);
    EXPECT_EQ(options->dashboard, c.dashboard);
  }
}

TEST(QumoDemoAutoRunSummaryTest, GivesEveryFigureOnceWithUnknownsSpelledOut) {
  // Absent optionals print as none, while the shares and the pixel count print their -1, which
  // keeps "not measured" apart from a measured 0.
  QumoDemoAutoRun::Figures none;
  EXPECT_EQ(QumoDemoAutoRun::summaryText(none, "demo"),
            "user=demo\nentered=no\nenter_result=none\nremote_users=\nremote_video_available=0\n"
            "remote_first_video_frames=\nremote_first_audio_frames=0\nremote_tile=absent\nremote_tile_frames=0\n"
            "remote_tile_nonblack=-1.000\naudio_level=0\nrtt_ms=none\nwindow_nonblack=-1.000\ndashboard=off\n"
            "remote_tile_dashboard_pixels=-1\n");

  QumoDemoAutoRun::Figures seen;
  seen.enterResult = 412;
  // Given out of order: std::set sorts the names, so the expected line reads bob,member.
  seen.remoteUsers = {"member", "bob"};
  seen.remoteVideoAvailable = {"member"};
  seen.firstVideoFrames["member"] = {640, 360};
  seen.firstAudioFrames = {"member"};
  seen.loudestRemoteVolume = 37;
  // A measured 0 must print as rtt_ms=0, so the summary has to test whether the optional holds a
  // value, not whether that value is nonzero.
  seen.rttMs = 0;
  seen.remoteTile = true;
  seen.remoteTileFrames = 120;
  seen.remoteTileNonBlack = 0.5;
  seen.windowNonBlack = 0.25;
  seen.dashboard = true;
  seen.remoteTileDashboardPixels = 640;
  const QString text = QumoDemoAutoRun::summaryText(seen, "demo");
  for (const char* line : {"entered=yes", "enter_result=412", "remote_users=bob,member",
                           "remote_first_video_frames=member:640x360", "remote_first_audio_frames=1",
                           "remote_tile=present", "remote_tile_frames=120", "remote_tile_nonblack=0.500",
                           "audio_level=37", "rtt_ms=0", "window_nonblack=0.250", "dashboard=on",
                           "remote_tile_dashboard_pixels=640"}) {
    // Whole lines are matched, since a search in the text would let remote_tile_frames=1200 pass
    // for remote_tile_frames=120.
    EXPECT_TRUE(text.split('\n').contains(line)) << line << "\n" << text.toStdString();
  }
  // A failed entry is a result, not an entry.
  QumoDemoAutoRun::Figures refused;
  refused.enterResult = -3308;
  EXPECT_TRUE(QumoDemoAutoRun::summaryText(refused, "demo").contains("entered=no\nenter_result=-3308\n"));
}

}  // namespace qumo_demo_auto_run_test
