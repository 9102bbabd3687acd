// Cross-thread post latency: a task posted to an idle I/O looper, from the
// post to the moment it runs on the looper thread, beside a bare loop that
// waits in epoll on an eventfd and is woken by a write to it. The looper's
// own minimum waits (20 and 30 ms) do not show: a post breaks the wait.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "bench/RatioBench.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Lets the loop go back to its wait before the next post.
void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

// A bare loop: epoll_wait on an eventfd, then the "task".
class BareLoop {
 public:
  BareLoop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = efd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, efd_, &ev);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        epoll_event ready[8];
        const int n = epoll_wait(ep_, ready, 8, 30);
        for (int i = 0; i < n; ++i) {
          uint64_t count = 0;
          if (read(ready[i].data.fd, &count, sizeof(count)) != sizeof(count)) continue;
          if (std::atomic<int64_t>* ran = ran_.load()) ran->store(NowNs());
        }
      }
    });
  }
  ~BareLoop() {
    stop_.store(true);
    // The wake-up must not stamp the caller's counter, which may be gone.
    ran_.store(nullptr);
    Post(nullptr);
    thread_.join();
    close(efd_);
    close(ep_);
  }
  void Post(std::atomic<int64_t>* ran) {
    if (ran != nullptr) ran_ = ran;
    const uint64_t one = 1;
    (void)!write(efd_, &one, sizeof(one));
  }

 private:
  int ep_ = -1;
  int efd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::atomic<int64_t>*> ran_{nullptr};
  std::thread thread_;
};

// Posts to our looper and to the bare loop in turn, so that the machine's
// load weighs on both alike; the latencies of each, in nanoseconds.
void Measure(int posts, bool io_mode, std::vector<double>* ours, std::vector<double>* bare) {
  auto looper = std::make_shared<zomirel::IOLooper>("QumoBenchWake", io_mode);
  looper->Start();
  BareLoop reference;
  std::atomic<int64_t> ran{0};
  auto wait = [&ran](int64_t posted) {
    int64_t at = 0;
    while ((at = ran.load()) == 0) std::this_thread::yield();
    return static_cast<double>(at - posted);
  };
  for (int i = 0; i < posts; ++i) {
    for (int which = 0; which < 2; ++which) {
      const bool our_turn = (which == 0) == (i % 2 == 0);
      Pause();
      ran.store(0);
      const int64_t posted = NowNs();
      if (our_turn) {
        looper->PostTask(ZOC_FROM_HERE, [&ran] { ran.store(NowNs()); });
        ours->push_back(wait(posted));
      } else {
        reference.Post(&ran);
        bare->push_back(wait(posted));
      }
    }
  }
  looper->Stop();
}

}  // namespace

int main() {
  using zomirel::bench::Median;
  for (bool io_mode : {true, false}) {
    std::vector<double> ours, reference;
    const int rounds = zomirel::bench::SmokeOr(5, 1);
    for (int round = 0; round < rounds; ++round) {
      Measure(zomirel::bench::SmokeOr(400, 2), io_mode, &ours, &reference);
    }
    const zomirel::bench::Ratio r{Median(ours), Median(reference)};
    zomirel::bench::PrintRatio(io_mode ? "post to an idle I/O looper (goal <= 1.2)"
                                       : "post to an idle plain looper (goal <= 1.2)",
                               r, "ns");
  }
  return 0;
}
