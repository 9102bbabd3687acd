// The one Qt application of a test process: a QApplication on the xcb
// platform of the process's private Xvfb server (tests/support/XvfbServer),
// made on first use and kept to the end of the process. Tests that show
// windows or run Qt's event loop take it from here.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>
#include <string>

namespace zomirel::test {

// Null when the X server could not start; `failure` then says why, for the
// skip.
QApplication* QtTestApplication(std::string* failure);

// Runs Qt's event loop on the calling (GUI) thread until `done` holds; false
// at `limit`, for the caller to fail loudly.
bool ProcessQtEventsUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zomirel::test

// In a test fixture's SetUp: skips the test when there is no application.
#define QUMO_REQUIRE_QT_APP()                                         \
  do {                                                                \
    std::string qt_failure;                                           \
    if (!::zomirel::test::QtTestApplication(&qt_failure)) {           \
      GTEST_SKIP() << "no Qt application: " << qt_failure;            \
    }                                                                 \
  } while (false)
