#include "platform/WakeFd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Kqueue.h"

namespace zomirel::platform {
namespace wake_fd_test {

// Ready read records for `fd` on a queue of its own, without waiting.
int ReadRecords(int fd, intptr_t* data) {
  const int q = kq::kqueue();
  struct kq::kevent ev;
  kq::EV_SET(&ev, static_cast<uintptr_t>(fd), kq::EVFILT_READ, kq::EV_ADD, 0, 0, nullptr);
  struct timespec zero = {0, 0};
  const int n = kq::kevent(q, &ev, 1, &ev, 1, &zero);
  kq::CloseKqueue(q);
  if (n == 1) *data = ev.data;
  return n;
}

TEST(WakeFdTest, SignalsPileIntoOneWakeUpThatOneDrainClears) {
  const int fd = CreateWakeFd();
  ASSERT_GE(fd, 0);
  intptr_t data = -1;
  EXPECT_EQ(0, ReadRecords(fd, &data));
  EXPECT_EQ(0, PendingWakeSignals(fd));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SignalWakeFd(fd));
  EXPECT_EQ(20, PendingWakeSignals(fd));
  // Readable, and no byte count is asked of a descriptor that has none.
  EXPECT_EQ(1, ReadRecords(fd, &data));
  EXPECT_EQ(0, data);

  EXPECT_TRUE(DrainWakeFd(fd));
  EXPECT_EQ(0, PendingWakeSignals(fd));
  EXPECT_EQ(0, ReadRecords(fd, &data));
  errno = 0;
  EXPECT_FALSE(DrainWakeFd(fd));
  EXPECT_EQ(EAGAIN, errno);
  close(fd);
  EXPECT_EQ(-1, PendingWakeSignals(fd));

  // A pipe still reports what waits in it.
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  ASSERT_EQ(3, write(ends[1], "abc", 3));
  EXPECT_EQ(1, ReadRecords(ends[0], &data));
  EXPECT_EQ(3, data);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace zomirel::platform
