/*
 * Checks that the engine's default services build a screen module behind the adapter, and that
 * stopping and detaching through the interface reach that module. The test drives one object from
 * two sides, the interface pointer and module(), and waits for the capture queue before it looks
 * at what the delegate heard.
 */
#include "api/qumo/QumoScreenAndEncAdapter.h"

#include <gtest/gtest.h>

#include "api/common/ZoCScreenAndEnc.h"

namespace zomirel::api {
namespace qumo_screen_and_enc_adapter_test {

// Counts starts and keeps stop reasons in plain fields without a lock, so they are read only after
// a wait on the capture queue.
class StopRecorder : public ScreenCaptureDelegate {
 public:
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>& /*packet*/) override {}
  void onScreenShareStart() override { ++starts; }
  void onScreenShareStop(int32_t reason) override { stops.push_back(reason); }
  void onScreenSharePause(int32_t /*reason*/) override {}
  void onScreenShareResume(int32_t /*reason*/) override {}
  void onRenderVideoFrame(ZoSVFrame* /*frame*/, int32_t /*streamType*/) override {}

  int starts = 0;
  std::vector<int32_t> stops;
};

TEST(QumoScreenAndEncAdapterTest, TheEngineServicesMakeTheScreenModuleAndStopItsShare) {
  const QumoEngineServices services = MakeEngineServices();
  ASSERT_TRUE(services.make_screen_capture);
  const std::shared_ptr<ZoIScreenAndEnc> made = services.make_screen_capture();
  auto adapter = std::dynamic_pointer_cast<QumoScreenAndEncAdapter>(made);
  ASSERT_NE(adapter, nullptr);
  ASSERT_NE(adapter->module(), nullptr);

  // The delegate is passed weakly; this local pointer keeps it alive.
  auto recorder = std::make_shared<StopRecorder>();
  adapter->module()->setDelegate(recorder);
  // No source: the start only begins the statistics, and the stop is told.
  adapter->module()->startVideoCapture();
  made->stopVideoCapture();
  // An empty job waited for on the capture queue lets the work queued before it finish first.
  adapter->module()->RunOnCaptureQueueAndWait([] {});
  EXPECT_EQ(recorder->starts, 1);
  EXPECT_EQ(recorder->stops, std::vector<int32_t>{0});

  // From here the count must stay at 1 although the module starts again.
  made->detachDelegates();
  adapter->module()->startVideoCapture();
  adapter->module()->RunOnCaptureQueueAndWait([] {});
  EXPECT_EQ(recorder->starts, 1) << "a detached delegate hears nothing";
  made->stopVideoCapture();
  adapter->module()->RunOnCaptureQueueAndWait([] {});
}

}  // namespace qumo_screen_and_enc_adapter_test
}  // namespace zomirel::api
