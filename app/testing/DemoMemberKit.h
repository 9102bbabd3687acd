// What the demo's end-to-end test and its first-picture benchmark share: the
// engine as the product makes it but for the gateway ping (nothing leaves
// loopback), and the simulated second member (qumo-demo-member) started in
// folders of its own under a given base, on the local demo service's
// configuration, with a tone for a microphone. QUMO_DEMO_MEMBER_PROGRAM names
// the program (the build defines it).
#pragma once

#include <sys/stat.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <memory>
#include <string>

#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "service/QumoDemoService.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/FakePingTool.h"
#include "tests/support/TestHome.h"

namespace app_testkit {

inline zomirel::api::QumoEngineServices LoopbackEngineServices() {
  zomirel::api::QumoEngineServices services = zomirel::api::MakeEngineServices();
  services.make_network = [](uint32_t terminal_type, uint32_t sdk_version) {
    zomirel::QumoNetworkServices room = zomirel::MakeRoomServices();
    room.make_ping_tool = [] { return std::make_shared<zomirel::test::FakePingTool>(); };
    return std::make_shared<zomirel::api::QumoNetworkFacade>(
        std::make_shared<zomirel::QumoNetwork>(terminal_type, sdk_version, std::move(room)));
  };
  return services;
}

// What StartDemoMember waits for: the member in the room, or also its camera
// on the way (its first picture comes seconds after the entry on a slow
// machine, which a timing of someone else's first picture must not count).
enum class MemberReady { kInRoom, kSendingVideo };

// Starts the member in room `room` as `user` and waits (bounded) for its
// "in room" line, and with kSendingVideo for its "sending video" line. False
// with `*why` when it could not start, enter or send; its standard error goes
// to `base`/member.log.err.
inline bool StartDemoMember(QProcess& member, const std::string& base, const zomirel::test::QumoDemoService& service,
                            uint32_t room, const QString& user, std::chrono::milliseconds limit, std::string* why,
                            MemberReady ready_when = MemberReady::kInRoom) {
  for (const char* dir : {"", "/config", "/config/qumo", "/data", "/cache", "/documents"}) {
    const std::string path = base + dir;
    if (!QDir().mkpath(QString::fromStdString(path)) || chmod(path.c_str(), 0700) != 0) {
      *why = "cannot make " + path;
      return false;
    }
  }
  if (!service.WriteConfig(base + "/config/qumo", why)) return false;
  if (!zomirel::test::WriteFile(base + "/config/qumo/audio.json",
                                R"({"backend": "virtual", "virtual": {"input": "tone"}})")) {
    *why = "cannot write the member's audio.json";
    return false;
  }
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", QString::fromStdString(base));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString(base + "/config"));
  environment.insert("XDG_DATA_HOME", QString::fromStdString(base + "/data"));
  environment.insert("XDG_CACHE_HOME", QString::fromStdString(base + "/cache"));
  environment.insert("XDG_DOCUMENTS_DIR", QString::fromStdString(base + "/documents"));
  member.setProcessEnvironment(environment);
  member.setStandardErrorFile(QString::fromStdString(base + "/member.log.err"));
  member.start(QUMO_DEMO_MEMBER_PROGRAM,
               {"--app-id", QString::number(service.sdk_app_id()), "--room", QString::number(room), "--user", user});
  if (!member.waitForStarted(20000)) {
    *why = "qumo-demo-member did not start: " + member.errorString().toStdString();
    return false;
  }
  const QString entered = QString("in room %1 as %2").arg(room).arg(user);
  const QString sending = "sending video\n";
  auto ready = [&](const QString& said) {
    return said.contains(entered) && (ready_when == MemberReady::kInRoom || said.contains(sending));
  };
  QString said;
  zomirel::test::ProcessQtEventsUntil(
      [&] {
        said += QString::fromUtf8(member.readAllStandardOutput());
        return ready(said) || member.state() == QProcess::NotRunning;
      },
      limit);
  if (!ready(said)) {
    const std::string log = zomirel::test::ReadFile(base + "/member.log.err");
    *why = std::string(said.contains(entered) ? "the member sent no video: " : "the member did not enter: ") +
           log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return false;
  }
  return true;
}

// Ends the member as scripts/run does: SIGTERM, then SIGKILL after a while.
// False when it needed the SIGKILL.
inline bool StopDemoMember(QProcess& member) {
  if (member.state() == QProcess::NotRunning) return true;
  member.terminate();
  if (member.waitForFinished(20000)) return true;
  member.kill();
  member.waitForFinished(5000);
  return false;
}

}  // namespace app_testkit
