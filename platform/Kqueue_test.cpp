/*
 * Runs the epoll-backed kqueue calls against real pipes, sockets, threads and signals. The fixture
 * opens a fresh queue for each test; Change() feeds it one filter change and Wait() collects
 * records without changing anything, so a test reads as a sequence of changes, I/O and polls. Most
 * polls use a zero timeout, which works because the I/O before them has already made the
 * descriptor ready. Tests that need a null timeout, both arrays at once or a second thread call
 * kevent() directly.
 */
#include "platform/Kqueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <algorithm>
#include <memory>
#include <vector>

namespace zomirel::platform::kq {
namespace kqueue_test {

// Both ends are non-blocking, so a test that misjudges readiness fails instead of hanging. A test
// that closes an end itself must set its entry to -1, or the destructor would close that number
// again, by then perhaps another file's.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK)); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  // The ASSERT leaves only this helper, not the test that called it.
  void Write(const char* text) { ASSERT_EQ(ssize_t(strlen(text)), write(w(), text, strlen(text))); }
};

// Connected stream sockets: unlike a pipe, one descriptor can be both readable and writable, which
// the tests with two filters need.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds)); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void CloseEnd(int i) {
    close(fds[i]);
    fds[i] = -1;
  }
};

class KqueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kq_ = kqueue();
    ASSERT_GE(kq_, 0);
  }
  // gtest runs TearDown even after a fatal failure in SetUp, so the queue may not exist here.
  void TearDown() override {
    if (kq_ >= 0) {
      EXPECT_EQ(0, CloseKqueue(kq_));
    }
  }

  // With no room for results, kevent() reports a failed change as -1 with errno rather than as an
  // EV_ERROR record, and returns right after the change, so the null timeout does not block.
  int Change(int fd, int16_t filter, uint16_t flags, void* udata = nullptr) {
    struct kevent ch;
    EV_SET(&ch, static_cast<uintptr_t>(fd), filter, flags, 0, 0, udata);
    return kevent(kq_, &ch, 1, nullptr, 0, nullptr);
  }

  // Polls when `timeout_ms` is 0. The time is split into seconds and nanoseconds because tv_nsec
  // must stay below one second: 1500 becomes 1 s and 500000000 ns. A failed wait is recorded and
  // yields an empty vector.
  std::vector<struct kevent> Wait(int room, int timeout_ms) {
    std::vector<struct kevent> out(room);
    struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    const int n = kevent(kq_, nullptr, 0, out.data(), room, &ts);
    EXPECT_GE(n, 0) << strerror(errno);
    out.resize(n < 0 ? 0 : n);
    return out;
  }

  int kq_ = -1;
};

TEST_F(KqueueTest, QueueDescriptorIsCloseOnExecAndUnknownQueuesAreRefused) {
  EXPECT_TRUE(fcntl(kq_, F_GETFD) & FD_CLOEXEC);

  const int other = kqueue();
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, CloseKqueue(other));
  struct timespec zero = {0, 0};
  struct kevent ev;
  // Cleared first so that an EBADF left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(-1, kevent(other, nullptr, 0, &ev, 1, &zero));
  EXPECT_EQ(EBADF, errno);
  errno = 0;
  EXPECT_EQ(-1, CloseKqueue(other));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(KqueueTest, LevelTriggeredReadReportsByteCountUntilDrained) {
  Pipe p;
  int tag = 0;
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ADD, &tag));
  EXPECT_TRUE(Wait(4, 0).empty());

  p.Write("hello");
  // Polling does not consume the bytes, so a level-triggered filter gives the same record in both
  // rounds; only the read further down ends it.
  for (int round = 0; round < 2; ++round) {
    auto got = Wait(4, 0);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(uintptr_t(p.r()), got[0].ident);
    EXPECT_EQ(EVFILT_READ, got[0].filter);
    EXPECT_EQ(5, got[0].data);
    EXPECT_EQ(&tag, got[0].udata);
    EXPECT_EQ(0, got[0].flags & (EV_EOF | EV_ERROR));
  }
  char buf[16];
  ASSERT_EQ(5, read(p.r(), buf, sizeof(buf)));
  EXPECT_TRUE(Wait(4, 0).empty());
}

TEST_F(KqueueTest, ClearReportsOnlyNewArrivals) {
  Pipe p;
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ADD | EV_CLEAR));
  p.Write("ab");
  auto got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].flags & EV_CLEAR);
  EXPECT_TRUE(Wait(4, 0).empty()) << "still readable but nothing new";
  p.Write("c");
  got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  // `data` counts all the bytes waiting, "ab" plus "c", not just those that caused the new edge.
  EXPECT_EQ(3, got[0].data);
}

TEST_F(KqueueTest, OneshotFiresOnceAndIsThenGone) {
  Pipe p;
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ADD | EV_ONESHOT));
  p.Write("x");
  ASSERT_EQ(1u, Wait(4, 0).size());
  EXPECT_TRUE(Wait(4, 0).empty());
  errno = 0;
  // Reporting a one-shot record drops the filter from the queue's table, so there is nothing left
  // to delete.
  EXPECT_EQ(-1, Change(p.r(), EVFILT_READ, EV_DELETE));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(KqueueTest, DisableHoldsBackAndEnableResumes) {
  Pipe p;
  p.Write("x");
  // The byte is there before the filter. A disabled filter is remembered but kept out of epoll;
  // enabling registers it, and epoll checks readiness at registration, so the old byte still
  // counts.
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ADD | EV_DISABLE));
  EXPECT_TRUE(Wait(4, 0).empty());
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ENABLE));
  EXPECT_EQ(1u, Wait(4, 0).size());
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_DISABLE));
  EXPECT_TRUE(Wait(4, 0).empty());
  // Re-adding enables, as on BSD.
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ADD));
  EXPECT_EQ(1u, Wait(4, 0).size());
}

TEST_F(KqueueTest, ReadAndWriteOfOneDescriptorAreSeparateRecordsWithTheirOwnModes) {
  SocketPair sp;
  const int fd = sp.fds[0];
  // The write filter comes first, so the read filter goes straight to the inner read epoll and
  // need not be moved there later.
  ASSERT_EQ(0, Change(fd, EVFILT_WRITE, EV_ADD));
  ASSERT_EQ(0, Change(fd, EVFILT_READ, EV_ADD | EV_CLEAR));
  ASSERT_EQ(3, write(sp.fds[1], "abc", 3));

  auto got = Wait(4, 0);
  ASSERT_EQ(2u, got.size());
  // A set, because the queue alternates which kind of filter it collects first and the order of
  // the two records is not fixed.
  std::set<int16_t> filters;
  for (auto& ev : got) {
    EXPECT_EQ(uintptr_t(fd), ev.ident);
    filters.insert(ev.filter);
    if (ev.filter == EVFILT_READ) {
      EXPECT_EQ(3, ev.data);
    }
  }
  EXPECT_EQ((std::set<int16_t>{EVFILT_READ, EVFILT_WRITE}), filters);

  // The edge-triggered read is spent; the level-triggered write is not.
  got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EVFILT_WRITE, got[0].filter);

  ASSERT_EQ(0, Change(fd, EVFILT_WRITE, EV_DELETE));
  // "abc" is still unread, but its edge was already reported, and deleting the write filter does
  // not arm the read filter again.
  EXPECT_TRUE(Wait(4, 0).empty());
}

TEST_F(KqueueTest, HangUpGivesEofWithTheBytesStillWaiting) {
  SocketPair sp;
  ASSERT_EQ(0, Change(sp.fds[0], EVFILT_READ, EV_ADD));
  ASSERT_EQ(2, write(sp.fds[1], "hi", 2));
  sp.CloseEnd(1);
  auto got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].flags & EV_EOF);
  // EOF arrives together with unread data, so a reader has to drain these bytes before treating
  // the stream as finished.
  EXPECT_EQ(2, got[0].data);
}

TEST_F(KqueueTest, PipeWriterWhoseReaderIsGoneGetsEof) {
  Pipe p;
  ASSERT_EQ(0, Change(p.w(), EVFILT_WRITE, EV_ADD));
  auto got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, got[0].flags & EV_EOF);
  close(p.fds[0]);
  p.fds[0] = -1;
  got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  // Linux signals a vanished reader to the write end as EPOLLERR, which the write filter turns
  // into EV_EOF.
  EXPECT_TRUE(got[0].flags & EV_EOF);
}

TEST_F(KqueueTest, RefusedConnectIsAWriteEofCarryingTheError) {
  // A bound port that is not listening answers a connect with a reset.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname() then fills it in
  // for the connect.
  ASSERT_EQ(0, bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len));

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // A non-blocking connect may still be in progress or be refused on the spot; both are fine, as
  // the outcome is read from the record.
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  ASSERT_EQ(0, Change(fd, EVFILT_WRITE, EV_ADD));

  // Five seconds is only an upper bound; the wait ends as soon as the refusal arrives.
  auto got = Wait(4, 5000);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EVFILT_WRITE, got[0].filter);
  EXPECT_TRUE(got[0].flags & EV_EOF);
  EXPECT_EQ(uint32_t(ECONNREFUSED), got[0].fflags);
  // Level-triggered: reported again, still with the error.
  got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].flags & EV_EOF);
  // Reading SO_ERROR clears it in the kernel, so this second record can carry the error only
  // because the queue kept it with the descriptor.
  EXPECT_EQ(uint32_t(ECONNREFUSED), got[0].fflags);
  close(fd);
  close(bound);
}

TEST_F(KqueueTest, ResultsBeyondTheArrayWaitForTheNextCall) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 5; ++i) {
    pipes.push_back(std::make_unique<Pipe>());
    pipes.back()->Write("x");
  }
  for (auto& p : pipes) ASSERT_EQ(0, Change(p->r(), EVFILT_READ, EV_ADD | EV_CLEAR));
  std::set<uintptr_t> seen;
  size_t total = 0;
  // Five ready pipes and room for two give 2, 2, 1 and then nothing. A record taken from epoll but
  // not handed on would be lost here, since an edge is not repeated.
  for (size_t expected : {2u, 2u, 1u, 0u}) {
    auto got = Wait(2, 0);
    EXPECT_EQ(expected, got.size());
    total += got.size();
    for (auto& ev : got) seen.insert(ev.ident);
  }
  // The total rules out duplicates and the set rules out omissions; either alone could hide the
  // other.
  EXPECT_EQ(5u, total);
  EXPECT_EQ(5u, seen.size());

  // Level-triggered ones are handed out in turn, so none is starved.
  for (auto& p : pipes) ASSERT_EQ(0, Change(p->r(), EVFILT_READ, EV_ADD));
  // Adding again replaced the options, so EV_CLEAR is gone and the unread bytes count once more.
  // Three calls of two offer six places for five pipes, enough only if epoll moves reported
  // descriptors to the back of its ready list.
  seen.clear();
  for (int i = 0; i < 3; ++i)
    for (auto& ev : Wait(2, 0)) seen.insert(ev.ident);
  EXPECT_EQ(5u, seen.size());
}

TEST_F(KqueueTest, FailedChangesAreErrorsOrErrorRecords) {
  Pipe p;
  struct kevent ev;
  // No room: -1 with errno.
  struct {
    int fd;
    int16_t filter;
    uint16_t flags;
    int err;
  } const cases[] = {
      {p.r(), EVFILT_READ, EV_DELETE, ENOENT},
      {p.r(), EVFILT_WRITE, EV_ENABLE, ENOENT},
      {p.r(), -7, EV_ADD, EINVAL},
      {-1, EVFILT_READ, EV_ADD, EBADF},
  };
  // None of these cases leaves a filter behind, so they do not affect each other. The descriptor
  // -1 becomes a huge `ident` in Change() and is refused as out of range.
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(-1, Change(c.fd, c.filter, c.flags)) << c.err;
    EXPECT_EQ(c.err, errno);
  }

  // With room: an EV_ERROR record per failed change, the others applied, no wait.
  struct kevent changes[3];
  EV_SET(&changes[0], p.r(), EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&changes[1], p.r(), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  EV_SET(&changes[2], p.w(), EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  struct kevent out[4];
  // The null timeout would block forever if the call went on to wait, since nothing is readable
  // yet. Changes 0 and 2 fail, change 1 succeeds.
  ASSERT_EQ(2, kevent(kq_, changes, 3, out, 4, nullptr));
  EXPECT_EQ(EV_ERROR, out[0].flags);
  EXPECT_EQ(ENOENT, out[0].data);
  EXPECT_EQ(uintptr_t(p.r()), out[0].ident);
  // Error records are packed without gaps, so the second one belongs to the third change.
  EXPECT_EQ(uintptr_t(p.w()), out[1].ident);
  p.Write("x");
  // Returns only because the middle change took effect between the two failed ones.
  ASSERT_EQ(1, kevent(kq_, nullptr, 0, &ev, 1, nullptr));
  EXPECT_EQ(uintptr_t(p.r()), ev.ident);
}

TEST_F(KqueueTest, AReusedDescriptorNumberDoesNotInheritOldFilters) {
  auto old_pair = std::make_unique<SocketPair>();
  const int number = old_pair->fds[0];
  ASSERT_EQ(0, Change(number, EVFILT_READ, EV_ADD));
  ASSERT_EQ(0, Change(number, EVFILT_WRITE, EV_ADD));
  // Closing makes the kernel drop both registrations, while the queue's own table still lists both
  // filters under this number.
  old_pair.reset();

  SocketPair fresh;
  // The lowest free number is normally handed out again; if not, dup2() forces the match, and the
  // pair takes over the number so that it is closed once.
  if (fresh.fds[0] != number) {
    ASSERT_EQ(number, dup2(fresh.fds[0], number));
    close(fresh.fds[0]);
    fresh.fds[0] = number;
  }

  // Only read is asked for: the writable new socket must not show up.
  ASSERT_EQ(0, Change(number, EVFILT_READ, EV_ADD));
  // The add found a different inode behind the number and discarded both old filters, not just the
  // read filter being replaced.
  EXPECT_TRUE(Wait(4, 0).empty());
  errno = 0;
  EXPECT_EQ(-1, Change(number, EVFILT_WRITE, EV_DELETE));
  EXPECT_EQ(ENOENT, errno);
  ASSERT_EQ(1, write(fresh.fds[1], "x", 1));
  auto got = Wait(4, 0);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EVFILT_READ, got[0].filter);
}

TEST_F(KqueueTest, NullTimeoutBlocksUntilAnEvent) {
  Pipe p;
  ASSERT_EQ(0, Change(p.r(), EVFILT_READ, EV_ADD));
  // kevent() does not return -2, so a result of 1 can only come from the waiter.
  std::atomic<int> result{-2};
  std::thread waiter([&] {
    struct kevent ev;
    result = kevent(kq_, nullptr, 0, &ev, 1, nullptr);
  });
  // It does not matter whether the waiter is already blocked: a level-triggered filter reports the
  // byte in either order.
  p.Write("x");
  waiter.join();
  EXPECT_EQ(1, result.load());
}

TEST_F(KqueueTest, ShortTimeoutsWaitTheirTime) {
  // Lower bounds only: a wait below a millisecond must not turn into a poll.
  for (long nanos : {300000L, 2000000L}) {
    // Taken before the call, so the measured span includes the whole wait. For 300000 ns the queue
    // asks epoll for (300000 + 999999) / 1000000 = 1 ms; rounding down would give 0 and return at
    // once.
    const auto start = std::chrono::steady_clock::now();
    struct timespec ts = {0, nanos};
    struct kevent ev;
    EXPECT_EQ(0, kevent(kq_, nullptr, 0, &ev, 1, &ts));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(nanos));
  }
  // A full second in tv_nsec is just past the valid range, 0 to 999999999.
  struct timespec bad = {0, 1000000000L};
  struct kevent ev;
  errno = 0;
  EXPECT_EQ(-1, kevent(kq_, nullptr, 0, &ev, 1, &bad));
  EXPECT_EQ(EINVAL, errno);
}

// Has to exist although it does nothing: an ignored signal would not interrupt the wait, and the
// default action of SIGUSR1 would end the process.
void NoteSignal(int) {}

TEST_F(KqueueTest, SignalEndsTheWaitWithEintr) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

  std::atomic<bool> done{false};
  // Plain ints are enough, as they are read only after join(). errno belongs to each thread, so
  // the waiter has to copy its own.
  int result = 0, err = 0;
  std::thread waiter([&] {
    struct kevent ev;
    result = kevent(kq_, nullptr, 0, &ev, 1, nullptr);
    err = errno;
    done = true;
  });
  // The signal may come before the wait begins; keep sending until it ends.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < limit) {
    // The handle stays valid even if the waiter has just finished, because it is not joined until
    // later.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Pipe unblock;  // lets the waiter end should the signal never reach it
  // The queue's lock is not held during epoll_wait(), so a filter can be added while the waiter
  // blocks. The waiter then returns 1, and the check for -1 fails instead of the test hanging.
  if (!done) {
    Change(unblock.r(), EVFILT_READ, EV_ADD);
    unblock.Write("x");
  }
  waiter.join();
  // Restored only after the join, so no signal still on its way to the waiter can meet the old
  // action.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(EINTR, err);
}

TEST_F(KqueueTest, ReadOnlyFiltersThatFillTheResultsLoseNoEdgeAndMoveWhenAWriteFilterComes) {
  // Edge-triggered and one-shot read filters of descriptors without a write
  // filter, more of them ready than the results hold: each comes back once.
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 5; ++i) {
    pipes.push_back(std::make_unique<Pipe>());
    // Pipes 0, 2 and 4 are edge-triggered, 1 and 3 one-shot. The pipe's address serves as `udata`,
    // which lets the count below identify each one.
    ASSERT_EQ(0, Change(pipes.back()->r(), EVFILT_READ,
                        EV_ADD | (i % 2 ? EV_ONESHOT : EV_CLEAR), pipes.back().get()));
  }
  for (auto& p : pipes) p->Write("x");
  std::vector<void*> seen;
  // Five calls offer ten places for five records, so a filter that wrongly fired twice would have
  // room to show up.
  for (int call = 0; call < 5; ++call) {
    const auto got = Wait(2, 0);
    for (const auto& ev : got) seen.push_back(ev.udata);
  }
  ASSERT_EQ(5u, seen.size());
  for (auto& p : pipes) EXPECT_EQ(1, std::count(seen.begin(), seen.end(), p.get()));
  EXPECT_TRUE(Wait(8, 0).empty());

  // A socket's read filter, edge-triggered, then a level-triggered write
  // filter on the same descriptor: each keeps its own kind.
  SocketPair s;
  int read_tag = 0, write_tag = 0;
  ASSERT_EQ(0, Change(s.fds[0], EVFILT_READ, EV_ADD | EV_CLEAR, &read_tag));
  ASSERT_EQ(1, write(s.fds[1], "y", 1));
  // The read filter moves to the inner read epoll while "y" is unread and unreported. Registering
  // it there checks readiness afresh, so the edge survives the move.
  ASSERT_EQ(0, Change(s.fds[0], EVFILT_WRITE, EV_ADD, &write_tag));
  int reads = 0, writes = 0;
  for (int call = 0; call < 3; ++call) {
    for (const auto& ev : Wait(8, 0)) {
      if (ev.udata == &read_tag) {
        ++reads;
        EXPECT_EQ(1, ev.data);
      }
      if (ev.udata == &write_tag) ++writes;
    }
  }
  // Over three polls the edge-triggered read shows once and the level-triggered write each time;
  // had they shared one mode, the two counts would match.
  EXPECT_EQ(1, reads);
  EXPECT_EQ(3, writes);
  // Removing the write filter leaves the read filter working.
  ASSERT_EQ(0, Change(s.fds[0], EVFILT_WRITE, EV_DELETE));
  ASSERT_EQ(1, write(s.fds[1], "z", 1));
  const auto got = Wait(8, 100);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(&read_tag, got[0].udata);
  // "y" was never read, so with "z" two bytes are waiting.
  EXPECT_EQ(2, got[0].data);
}

}  // namespace
}  // namespace zomirel::platform::kq
