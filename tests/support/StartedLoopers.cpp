// Kept apart from LooperSync.cpp, which the fuzz targets compile in without
// the test framework.
#include <gtest/gtest.h>

#include "tests/support/LooperSync.h"

namespace zomirel::test {

std::shared_ptr<IOLooper> StartedLoopers::Start(const char* name, bool io_mode) {
  auto looper = std::make_shared<IOLooper>(name, io_mode);
  EXPECT_TRUE(looper->Start()) << name;
  loopers_.push_back(looper);
  return looper;
}

void StartedLoopers::StopAll() {
  for (auto& looper : loopers_) looper->Stop();
  loopers_.clear();
}

}  // namespace zomirel::test
