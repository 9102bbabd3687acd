// qumo-demo-service: the local demo service for one run of the demo.
//
//   qumo-demo-service --config-dir DIR [--host 127.x.y.z] [--path-delay-ms N]
//
// Serves on loopback until SIGINT, SIGTERM or SIGHUP. DIR is the run's
// qumo configuration folder ($XDG_CONFIG_HOME/qumo of the run), where the
// run's service.json goes. Once serving it prints one line starting
// "serving on ". --path-delay-ms delays each member's path through the
// relay by N ms (0 to 1000) each way, so that round trips are measurable.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include "service/QumoDemoService.h"

namespace {

// The qumo folder of this process's own configuration: the user's, which a
// run must never replace.
std::string UsersConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/qumo";
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + "/.config/qumo" : std::string();
}

bool SameFolder(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code error_a;
  std::error_code error_b;
  const auto path_a = std::filesystem::weakly_canonical(a, error_a);
  const auto path_b = std::filesystem::weakly_canonical(b, error_b);
  return !error_a && !error_b && path_a == path_b;
}

int Usage(const char* problem) {
  std::fprintf(stderr, "qumo-demo-service: %s\nusage: qumo-demo-service --config-dir DIR [--host 127.x.y.z] "
               "[--path-delay-ms N]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_dir;
  zomirel::test::QumoDemoService::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--config-dir" || arg == "--host") && i + 1 < argc) {
      (arg == "--config-dir" ? config_dir : options.host) = argv[++i];
    } else if (arg == "--path-delay-ms" && i + 1 < argc) {
      const std::string value = argv[++i];
      int64_t delay = -1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), delay);
      if (error != std::errc() || end != value.data() + value.size() || delay < 0 || delay > 1000) {
        return Usage("--path-delay-ms needs a whole number of milliseconds from 0 to 1000");
      }
      options.path_delay_ms = delay;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (config_dir.empty()) return Usage("--config-dir is required");
  if (SameFolder(config_dir, UsersConfigDir())) {
    std::fprintf(stderr, "qumo-demo-service: %s is the user's own configuration; give the run's folder\n",
                 config_dir.c_str());
    return 2;
  }

  // Every thread the service starts inherits the mask, so the signals wait
  // for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zomirel::test::QumoDemoService service(options);
  std::string error;
  if (!service.Start(&error)) {
    std::fprintf(stderr, "qumo-demo-service: %s\n", error.c_str());
    return 1;
  }
  if (!service.WriteConfig(config_dir, &error)) {
    std::fprintf(stderr, "qumo-demo-service: %s\n", error.c_str());
    return 1;
  }
  std::printf("serving on %s (information ports 8000, 8080, 16285 and 9000, access port %u), application id %u, "
              "configuration %s/service.json\n",
              service.host().c_str(), static_cast<unsigned>(service.access_port()), service.sdk_app_id(),
              config_dir.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  std::printf("stopping on %s\n", strsignal(received));
  service.Stop();
  return 0;
}
