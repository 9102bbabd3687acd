/*
 * Runs a pulseaudio process for the life of one object. The constructor finds the program, fills a
 * temporary folder with configuration and a start script, and leaves the launch to Restart(),
 * which forks the server and polls its socket until it answers. pid_ carries the state between the
 * methods: above 0 there is a child still to be reaped, -1 means there is none. A failed launch
 * leaves its reason in failure_, and the destructor ends the child before it removes the folder.
 */
#include "tests/support/PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/TestHome.h"

namespace zomirel::test {

namespace {

constexpr int kServerStartLimitMs = 10000;
constexpr int kServerStopLimitMs = 5000;
constexpr int kServerPollMs = 20;

// Looks through PATH as a shell does: an empty entry stands for the current folder, so "/a::/b"
// tries /a, then ".", then /b. `start` may equal the size because a trailing colon leaves one last
// empty entry there.
std::string FindServerProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

bool ServerSocketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
  program_ = FindServerProgram("pulseaudio");
  if (program_.empty()) {
    failure_ = "no pulseaudio program on PATH (scripts/setup installs it)";
    return;
  }
  char pattern[] = "/tmp/qumo-pulse-XXXXXX";
  if (!mkdtemp(pattern)) {
    failure_ = "cannot make a temporary folder";
    return;
  }
  // Set only once the folder exists: an empty root_ tells Restart() and the destructor that there
  // is nothing to start or remove.
  root_ = pattern;
  socket_ = root_ + "/native";
  // Streams at another rate than the sink's make the sink follow them.
  WriteFile(root_ + "/home/.config/pulse/daemon.conf",
            "avoid-resampling = yes\ndefault-sample-rate = 48000\nalternate-sample-rate = 44100\n");
  WriteFile(root_ + "/script.pa",
            "load-module module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1\n");
  std::filesystem::create_directories(root_ + "/runtime");
  std::filesystem::create_directories(root_ + "/state");
  Restart();
}

bool PulseAudioServer::Restart() {
  if (pid_ > 0 || root_.empty()) return false;
  if (!Launch(program_) || !WaitUntilAnswering()) {
    // A server that ended by itself was already reaped and left pid_ at -1; one that only failed
    // to answer in time still runs and is killed here.
    if (pid_ > 0) Reap(SIGKILL, kServerStopLimitMs);
    pid_ = -1;
    return false;
  }
  return true;
}

PulseAudioServer::~PulseAudioServer() {
  if (pid_ > 0) Reap(SIGTERM, kServerStopLimitMs);
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

void PulseAudioServer::Kill() {
  if (pid_ > 0) Reap(SIGKILL, kServerStopLimitMs);
}

bool PulseAudioServer::Launch(const std::string& program) {
  // Everything the child needs is made before the fork: the child of a
  // threaded process may only exec.
  const std::string log = root_ + "/server.log";
  const std::string script = root_ + "/script.pa";
  std::vector<std::string> args = {program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                   "--system=no", "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                                   "--log-target=stderr", "-F", script};
  std::vector<std::string> env = {"HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/home/.config",
                                  "PULSE_RUNTIME_PATH=" + root_ + "/runtime", "PULSE_STATE_PATH=" + root_ + "/state",
                                  "PATH=/usr/bin:/bin"};
  // These pointers lead into the strings of args and env, so both vectors must stay unchanged
  // until execve().
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    if (log_fd >= 0) close(log_fd);
    return false;
  }
  if (pid == 0) {
    // The server must not outlive a test process that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl() took effect, no signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    // The environment is the list above alone, so the test's own PULSE_SERVER does not reach the
    // server. If execve() fails, _exit() ends the child without running the exit handlers copied
    // from the test.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  pid_ = pid;
  return true;
}

bool PulseAudioServer::WaitUntilAnswering() {
  for (int waited = 0; waited < kServerStartLimitMs; waited += kServerPollMs) {
    int status = 0;
    // Checked before the socket, so that a server that has ended is reported at once with its log.
    // Reaping frees the process id, so pid_ must not keep it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "the server ended at start: " + ReadFile(root_ + "/server.log");
      return false;
    }
    if (ServerSocketAnswers(socket_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kServerPollMs));
  }
  failure_ = "the server did not answer within 10 s: " + ReadFile(root_ + "/server.log");
  return false;
}

// Polls every 20 ms, 250 times for a 5000 ms limit; a child still there then gets SIGKILL and a
// blocking wait. pid_ must be above 0, since kill() takes 0 and negative values as groups of
// processes.
void PulseAudioServer::Reap(int signal, int wait_ms) {
  kill(pid_, signal);
  for (int waited = 0; waited < wait_ms; waited += kServerPollMs) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kServerPollMs));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace zomirel::test
