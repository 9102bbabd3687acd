/*
 * Runs a ZoCIOListener against real pipes, socket pairs and a loopback TCP socket and checks what
 * it delivers. Each test makes a descriptor ready or closes its far end, calls Listen, then
 * compares the returned event count, the ordered list of handler names and the logged lines.
 * Handlers never read the descriptor, so a byte once written keeps it readable in later Listen
 * calls. A timeout of 0 keeps the checks free of waiting. Several tests expect the event flags to
 * return to 0 after a removal or failed registration, so they set them again before registering
 * anew.
 */
#include "basic/thread/ZoCIOListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace zo_cio_listener_test {

using test::LogCapture;
using test::PointerText;
using Calls = std::vector<std::string>;

// Records its handler calls into a list the test owns, so the list outlives it.
class RecordingDispatcher : public ZoCIOEventDispatcher {
 public:
  RecordingDispatcher(int64_t fd, uint32_t flags, Calls* calls) : fd_(fd), calls_(calls) {
    // Passing false sets the bits without telling a listener; at this point none is attached.
    AddEventFlag(flags, false);
  }
  void HandleReadEvent() override { Note("read"); }
  void HandleWriteEvent() override { Note("write"); }
  void HandleError(int32_t error) override { Note("error:" + std::to_string(error)); }
  // The call is noted before the hook runs, because the hook may drop the owner's last reference
  // to this object.
  void HandleEof() override {
    Note("eof");
    if (on_eof) on_eof();
  }
  int64_t GetFd() override { return fd_; }

  std::function<void()> on_eof;

 private:
  void Note(const std::string& what) { calls_->push_back(what); }
  int64_t fd_;
  Calls* calls_;
};

// Owns both ends. A value of -1 marks an end as not open, so the destructor skips it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK)); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int r() const { return fds[0]; }
  void Put() { EXPECT_EQ(1, write(fds[1], "x", 1)); }
};

// Both ends can be read and written, unlike a pipe's, so one descriptor can serve read and write
// interest. A test that closes an end itself must store -1 there, or the destructor would close
// that number a second time.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds)); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

std::string Fd(int64_t fd) { return std::to_string(fd); }

class ListenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDispatcher> Make(int64_t fd, uint32_t flags, Calls* calls) {
    return std::make_shared<RecordingDispatcher>(fd, flags, calls);
  }

  // Declared before the listener, so capture begins before the listener is built and ends after it
  // is destroyed.
  LogCapture logs_;
  std::shared_ptr<ZoCIOListener> listener_ = std::make_shared<ZoCIOListener>();
};

TEST_F(ListenerTest, ReadableDescriptorReachesItsDispatcher) {
  Pipe p;
  Calls calls;
  auto d = Make(p.r(), kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  EXPECT_EQ(1u, listener_->GetDispatcherCount());
  EXPECT_EQ(listener_, d->listener().lock());
  EXPECT_TRUE(logs_.Has(kZoLogInfo,
                        "add event dispatcher :" + PointerText(d.get()) + " filter:1 fd:" + Fd(p.r())));

  // An empty pipe gives no event, and a timeout of 0 makes that an immediate 0.
  EXPECT_EQ(0, listener_->Listen(0));
  EXPECT_TRUE(calls.empty());
  p.Put();
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_EQ(Calls{"read"}, calls);
}

TEST_F(ListenerTest, ListenWithoutLimitWaitsForAnEvent) {
  Pipe p;
  Calls calls;
  auto d = Make(p.r(), kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  // The byte may arrive before or during the wait; Listen(-1) must return 1 in both orders. The
  // join comes before the pipe goes out of scope, as the thread uses it by reference.
  std::thread writer([&] { p.Put(); });
  EXPECT_EQ(1, listener_->Listen(-1));
  writer.join();
  EXPECT_EQ(Calls{"read"}, calls);
}

TEST_F(ListenerTest, DuplicateAndConflictingDispatchersKeepTheFirst) {
  Pipe p;
  Calls first_calls, second_calls;
  auto first = Make(p.r(), kZoIOEventRead, &first_calls);
  auto second = Make(p.r(), kZoIOEventRead, &second_calls);
  const std::string already = "add event dispatcher | already add fd:" + Fd(p.r());

  listener_->AddEventDispatcher(first);
  // Adding the same object twice earns the warning but not the error about two dispatchers sharing
  // a number.
  listener_->AddEventDispatcher(first);
  EXPECT_EQ(1, logs_.Count(kZoLogWarning, already));
  EXPECT_EQ(0, logs_.CountPrefix(kZoLogError, "add event dispatcher | different"));

  listener_->AddEventDispatcher(second);
  EXPECT_TRUE(logs_.Has(kZoLogError,
                        "add event dispatcher | different ZoCIOEventDispatcher has same FD ? add fd:" +
                            Fd(p.r()) + " " + PointerText(second.get()) + " " +
                            PointerText(first.get())));
  // The conflict logs its error and the common warning too, which brings the warning count from 1
  // to 2.
  EXPECT_EQ(2, logs_.Count(kZoLogWarning, already));
  EXPECT_EQ(1u, listener_->GetDispatcherCount());
  // A rejected dispatcher gets no link back to the listener, so its later flag changes cannot
  // disturb the first one's registration.
  EXPECT_TRUE(second->listener().expired());

  p.Put();
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_EQ(Calls{"read"}, first_calls);
  EXPECT_TRUE(second_calls.empty());
}

TEST_F(ListenerTest, EntryOfAVanishedDispatcherIsIgnoredButStillHoldsItsNumber) {
  Pipe p;
  Calls gone_calls, later_calls;
  auto gone = Make(p.r(), kZoIOEventRead, &gone_calls);
  listener_->AddEventDispatcher(gone);
  gone.reset();

  p.Put();
  // The kernel event still counts towards the result although there is no handler left to call.
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_TRUE(gone_calls.empty());
  EXPECT_EQ(1u, listener_->GetDispatcherCount());

  auto later = Make(p.r(), kZoIOEventRead, &later_calls);
  listener_->AddEventDispatcher(later);
  // The last pointer in the line belongs to the entry already held, and prints as null because
  // that dispatcher is gone.
  EXPECT_TRUE(logs_.Has(kZoLogError,
                        "add event dispatcher | different ZoCIOEventDispatcher has same FD ? add fd:" +
                            Fd(p.r()) + " " + PointerText(later.get()) + " " +
                            PointerText(nullptr)));
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_TRUE(later_calls.empty());

  // Its owner clears the dead entry; then it can register.
  listener_->RemoveEventDispatcher(later, p.r());
  EXPECT_EQ(0u, listener_->GetDispatcherCount());
  later->AddEventFlag(kZoIOEventRead, false);
  listener_->AddEventDispatcher(later);
  // The byte written for the first dispatcher is still unread, so it triggers this one without
  // another write.
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_EQ(Calls{"read"}, later_calls);
}

TEST_F(ListenerTest, DispatcherWithNothingRegisteredIsRemovedAgain) {
  Pipe p;
  Calls calls;
  // The first case asks for no events on a good descriptor, so only the closing line appears. The
  // second asks for both on -1, so each filter fails with error 9 before that line.
  struct {
    int64_t fd;
    uint32_t flags;
    std::vector<std::string> errors;
  } const cases[] = {
      {p.r(), 0, {}},
      {-1,
       kZoIOEventRead | kZoIOEventWrite,
       {"add event failed|EVFILT_READ fd:-1|error:9|info:Bad file descriptor",
        "add event failed|EVFILT_WRITE fd:-1|error:9|info:Bad file descriptor"}},
  };
  for (const auto& c : cases) {
    // Lines from the previous case would otherwise satisfy this one's checks.
    logs_.Clear();
    auto d = Make(c.fd, c.flags, &calls);
    listener_->AddEventDispatcher(d);
    for (const auto& error : c.errors) EXPECT_TRUE(logs_.Has(kZoLogError, error)) << error;
    EXPECT_TRUE(logs_.Has(kZoLogError, "add event failed| disp request nothing, remove it."));
    EXPECT_EQ(0u, listener_->GetDispatcherCount());
    EXPECT_EQ(0u, d->event_flags());
  }
}

TEST_F(ListenerTest, RemovingWithAWrongNumberFindsTheDispatcherItself) {
  Pipe p;
  Calls calls;
  auto d = Make(p.r(), kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  // No entry has number 9999, so the listener must fall back to matching the object and then use
  // the number it was registered under.
  listener_->RemoveEventDispatcher(d, 9999);

  const std::string ptr = PointerText(d.get());
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "remove event dispatcher | did not find fd:9999 " + ptr));
  EXPECT_TRUE(logs_.Has(kZoLogWarning, "remove event dispatcher | same dispatcher " + ptr +
                                           " with different fd:9999 " + Fd(p.r()) + "?"));
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "remove event dispatcher :" + ptr + " filter:1 fd:" + Fd(p.r())));
  EXPECT_EQ(0u, listener_->GetDispatcherCount());
  EXPECT_EQ(0u, d->event_flags());

  // Its filter went with it.
  p.Put();
  EXPECT_EQ(0, listener_->Listen(0));
  EXPECT_TRUE(calls.empty());
}

TEST_F(ListenerTest, RemovingARejectedDispatcherLeavesTheRegisteredOneAlone) {
  Pipe p;
  Calls first_calls, second_calls;
  auto first = Make(p.r(), kZoIOEventRead, &first_calls);
  auto second = Make(p.r(), kZoIOEventRead, &second_calls);
  listener_->AddEventDispatcher(first);
  listener_->AddEventDispatcher(second);
  // The number matches the first dispatcher's entry but the object does not, and the object
  // decides.
  listener_->RemoveEventDispatcher(second, p.r());

  EXPECT_TRUE(logs_.Has(kZoLogWarning, "remove event dispatcher | did not find fd:" + Fd(p.r()) +
                                           " " + PointerText(second.get())));
  EXPECT_EQ(1u, listener_->GetDispatcherCount());
  EXPECT_EQ(kZoIOEventRead, first->event_flags());
  p.Put();
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_EQ(Calls{"read"}, first_calls);
}

TEST_F(ListenerTest, EndOfFileWithDataCallsEofThenRead) {
  SocketPair sp;
  Calls calls;
  auto d = Make(sp.fds[0], kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  ASSERT_EQ(3, write(sp.fds[1], "abc", 3));
  close(sp.fds[1]);
  sp.fds[1] = -1;
  // One kernel event leads to two handler calls, so the result is 1 while the list holds two
  // names.
  EXPECT_EQ(1, listener_->Listen(0));
  // The outer parentheses stop the macro from taking the comma in the braces as an argument
  // separator.
  EXPECT_EQ((Calls{"eof", "read"}), calls);
}

TEST_F(ListenerTest, DispatcherThatRemovesAndDropsItselfLivesThroughItsHandlers) {
  SocketPair sp;
  Calls calls;
  auto d = Make(sp.fds[0], kZoIOEventRead, &calls);
  std::weak_ptr<RecordingDispatcher> weak = d;
  const int64_t fd = sp.fds[0];
  // Captures by reference: holding the shared pointer by value would make the dispatcher own
  // itself, and it would never expire.
  d->on_eof = [&] {
    listener_->RemoveEventDispatcher(weak, fd);
    d.reset();  // the owner lets go inside the handler
  };
  listener_->AddEventDispatcher(d);
  close(sp.fds[1]);
  sp.fds[1] = -1;

  EXPECT_EQ(1, listener_->Listen(0));
  // The read call after the owner let go shows that the listener holds its own reference while it
  // dispatches.
  EXPECT_EQ((Calls{"eof", "read"}), calls);
  // That reference must be gone once Listen returns.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(0u, listener_->GetDispatcherCount());
  EXPECT_EQ(0, listener_->Listen(0));
}

TEST_F(ListenerTest, FlagChangesFollowTheRegistration) {
  SocketPair sp;
  Calls calls;
  auto d = Make(sp.fds[0], kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  const std::string fd = Fd(sp.fds[0]);

  d->AddEventFlag(kZoIOEventWrite, false);  // not told: nothing registered
  // The socket is writable, yet nothing arrives, since the kernel still has only the read filter.
  EXPECT_EQ(0, listener_->Listen(0));
  d->RemoveEventFlag(kZoIOEventWrite, false);

  d->AddEventFlag(kZoIOEventWrite, true);
  // Read is bit 1 and write is bit 2, so adding write to read turns 1 into 3.
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "updateEventFilter fd:" + fd + " oldFilter:1 newFilter:3"));
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_EQ(Calls{"write"}, calls);

  calls.clear();
  d->RemoveEventFlag(kZoIOEventWrite | kZoIOEventRead, true);
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "updateEventFilter fd:" + fd + " oldFilter:3 newFilter:0"));
  ASSERT_EQ(1, write(sp.fds[1], "x", 1));
  // The dispatcher stays registered with no filters, so even a waiting byte gives no event.
  EXPECT_EQ(0, listener_->Listen(0));
  EXPECT_TRUE(calls.empty());

  // Unchanged bits cost no system call, only the line.
  logs_.Clear();
  d->RemoveEventFlag(kZoIOEventWrite, true);
  EXPECT_TRUE(logs_.Has(kZoLogInfo, "updateEventFilter fd:" + fd + " oldFilter:0 newFilter:0"));
  EXPECT_EQ(1u, logs_.Lines().size());
}

TEST_F(ListenerTest, FailedFilterChangeClearsTheBit) {
  SocketPair sp;
  Calls calls;
  auto d = Make(sp.fds[0], kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  const std::string fd = Fd(sp.fds[0]);
  close(sp.fds[0]);  // the kqueue can no longer watch it

  d->AddEventFlag(kZoIOEventWrite, true);
  EXPECT_TRUE(logs_.Has(kZoLogError, "updateEventFilter add event failed|EVFILT_WRITE fd:" + fd +
                                         "|error:9|info:Bad file descriptor"));
  // Only the bit whose filter failed is taken back; read stays set although its descriptor is
  // closed.
  EXPECT_EQ(kZoIOEventRead, d->event_flags());
  listener_->RemoveEventDispatcher(d, sp.fds[0]);
  EXPECT_TRUE(logs_.Has(kZoLogError,
                        "del event failed|EVFILT_READ fd:" + fd + "|error:9|info:Bad file descriptor"));
  // The entry goes even though the kernel refuses to delete the filter.
  EXPECT_EQ(0u, listener_->GetDispatcherCount());
  // Already closed above, so the destructor must not close this number again.
  sp.fds[0] = -1;
}

TEST_F(ListenerTest, WithoutAKqueueEveryStepFailsWithItsOwnLine) {
  listener_->CloseListener();
  Pipe p;
  Calls calls;
  auto d = Make(p.r(), kZoIOEventRead, &calls);
  listener_->AddEventDispatcher(d);
  EXPECT_TRUE(logs_.Has(kZoLogError, "add event failed|EVFILT_READ fd:" + Fd(p.r()) +
                                         "|error:9|info:Bad file descriptor"));
  EXPECT_EQ(0u, listener_->GetDispatcherCount());
  // Failure answers -1, distinct from the 0 of a wait without events.
  EXPECT_EQ(-1, listener_->Listen(0));
  EXPECT_TRUE(logs_.Has(kZoLogError, "listen failed|error:9|info:Bad file descriptor"));

  // The same listener object works again once it has a new kqueue.
  EXPECT_TRUE(listener_->CreateListener());
  d->AddEventFlag(kZoIOEventRead, false);
  listener_->AddEventDispatcher(d);
  p.Put();
  EXPECT_EQ(1, listener_->Listen(0));
  EXPECT_EQ(Calls{"read"}, calls);
}

TEST_F(ListenerTest, RefusedConnectArrivesAsEofBeforeWritable) {
  // A bound port that does not listen refuses connections.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socklen_t len = sizeof(addr);
  // The port was bound as 0, so the kernel picked one; this reads it back for the connect.
  ASSERT_EQ(0, getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // The outcome is taken from the listener's event, not from this return value.
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));

  Calls calls;
  auto d = Make(fd, kZoIOEventWrite, &calls);
  listener_->AddEventDispatcher(d);
  // The 5000 is only an upper limit; Listen returns as soon as the refusal arrives.
  EXPECT_EQ(1, listener_->Listen(5000));
  EXPECT_EQ((Calls{"eof", "write"}), calls);
  // Removal comes before the close, while the kernel can still find the filter to delete.
  listener_->RemoveEventDispatcher(d, fd);
  close(fd);
  // Held open until now so that no other program could listen on the port during the test.
  close(bound);
}

}  // namespace
}  // namespace zomirel
