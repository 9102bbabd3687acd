// Callback delivery latency into a Qt program: from a report of the room
// core on its work thread ("QumoWorkThread") to the delegate's call on Qt's
// GUI thread, where the engine queue hands the callback to the main queue
// and the Qt waker drains it from the event loop. Beside it, the bare Qt
// path from the same thread: a queued call posted to an object of the GUI
// thread (the event a queued connection posts). Ours takes two hops (engine
// queue, then the main queue) against one, so the aim is at most 2x the
// reference's median. Turns alternate, with a pause that lets both sides go
// idle, so each sample starts from a sleeping event loop.
#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "api/qumo/testing/QumoEngineTestKit.h"
#include "bench/BenchStats.h"
#include "bench/RatioBench.h"
#include "qumo/QumoQtMainQueue.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TestHome.h"

namespace {

using zomirel::api::QumoCloudDelegate;
using zomirel::api::QumoImplementing;
using zomirel::QumoNetworkListener;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stamps the moment the engine's callback reaches it.
class StampDelegate : public QumoImplementing<StampDelegate, QumoCloudDelegate> {
 public:
  explicit StampDelegate(std::atomic<int64_t>* arrived) : arrived_(arrived) {}
  void onConnectionLost() override { arrived_->store(NowNs()); }

 private:
  std::atomic<int64_t>* arrived_;
};

struct Samples {
  std::vector<double> ours;
  std::vector<double> reference;
};

// On a driver thread while the GUI thread runs its event loop.
void Drive(zomirel::api::testkit::RecordingNetwork& network, QObject* gui_receiver, int samples,
           std::atomic<int64_t>* arrived, Samples* out) {
  auto wait = [arrived](int64_t sent) {
    int64_t at = 0;
    while ((at = arrived->load()) == 0) std::this_thread::yield();
    return static_cast<double>(at - sent);
  };
  // One exchange each way first: the first callback makes the engine's lazy
  // state and the first queued call Qt's.
  for (int i = -1; i < samples; ++i) {
    for (int which = 0; which < 2; ++which) {
      const bool our_turn = (which == 0) == (i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      arrived->store(0);
      int64_t sent = 0;
      if (our_turn) {
        network.Raise([&sent](QumoNetworkListener& listener) {
          sent = NowNs();
          listener.onConnectionLost();
        });
        const double took = wait(sent);
        if (i >= 0) out->ours.push_back(took);
      } else {
        network.Raise([&sent, gui_receiver, arrived](QumoNetworkListener&) {
          sent = NowNs();
          QMetaObject::invokeMethod(gui_receiver, [arrived] { arrived->store(NowNs()); }, Qt::QueuedConnection);
        });
        const double took = wait(sent);
        if (i >= 0) out->reference.push_back(took);
      }
    }
  }
}

}  // namespace

int main() {
  zomirel::test::ScopedTestHome home;
  std::string failure;
  QApplication* app = zomirel::test::QtTestApplication(&failure);
  if (!app) {
    std::printf("no Qt application: %s\n", failure.c_str());
    return 1;
  }
  zomirel::api::QumoQtMainQueue main_queue;
  // The engine's lines go to its log file only, as in a shipped application:
  // a console copy is a write on the reporting thread that no application
  // pays unless it asks for it.
  zomirel::api::QumoCloud::setConsoleEnabled(false);
  auto calls = std::make_shared<zomirel::api::testkit::CallLog>();
  auto network = std::make_shared<zomirel::api::testkit::RecordingNetwork>(calls);
  auto engine = zomirel::api::QumoEngine::Create(zomirel::api::testkit::RecordingServicesWithNetwork(calls, network));
  std::atomic<int64_t> arrived{0};
  auto delegate = std::make_shared<StampDelegate>(&arrived);
  engine->setDelegate(delegate);
  // The facade gets its listener with the entry.
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->sdkAppId = 1400000001;
  params->userId = "bench";
  params->userSig = "sig";
  params->roomId = 1;
  engine->enterRoom(params, zomirel::api::QumoAppSceneVideoCall);
  if (!zomirel::test::ProcessQtEventsUntil([&] { return !network->Entries().empty(); })) {
    std::printf("the room entry never reached the facade\n");
    return 1;
  }
  QObject gui_receiver;

  Samples samples;
  const int rounds = zomirel::bench::SmokeOr(5, 1);
  const int per_round = zomirel::bench::SmokeOr(400, 2);
  std::vector<double> round_ratios;
  for (int round = 0; round < rounds; ++round) {
    Samples one;
    std::thread driver([&] {
      Drive(*network, &gui_receiver, per_round, &arrived, &one);
      QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app->exec();
    driver.join();
    round_ratios.push_back(zomirel::bench::Median(one.ours) / zomirel::bench::Median(one.reference));
    samples.ours.insert(samples.ours.end(), one.ours.begin(), one.ours.end());
    samples.reference.insert(samples.reference.end(), one.reference.begin(), one.reference.end());
  }
  engine->queue()->Sync([] {});

  using zomirel::bench::Median;
  using zomirel::bench::Percentile;
  zomirel::bench::Ratio median{Median(samples.ours), Median(samples.reference), Median(round_ratios),
                               *std::min_element(round_ratios.begin(), round_ratios.end()),
                               *std::max_element(round_ratios.begin(), round_ratios.end())};
  zomirel::bench::PrintRatio("work thread to Qt delegate, median (goal <= 2)", median, "ns");
  zomirel::bench::Ratio p99{Percentile(samples.ours, 0.99), Percentile(samples.reference, 0.99)};
  zomirel::bench::PrintRatio("work thread to Qt delegate, p99", p99, "ns");
  std::printf("rounds' median ratios: min %.2f median %.2f max %.2f over %d rounds of %d samples each\n",
              median.paired_min, median.paired, median.paired_max, rounds, per_round);
  return 0;
}
