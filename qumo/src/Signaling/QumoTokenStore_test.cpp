// The stored token record and its lock: one store at a time reads and
// writes it, a second (in this process or another) gets nothing and can
// write nothing, and a run that dies, killed right after a store, leaves
// the record it stored and a free lock.
#include "qumo/src/Signaling/QumoTokenStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/UserDefaults.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace {

TokenRecord Record(const std::string& key, uint32_t used) {
  TokenRecord record;
  record.uint32_sdkappid = 1400000001;
  record.str_identifier = "alice";
  record.uint32_key_len = 8;
  record.uint64_tinyid = 77;
  record.uint64_expire_time = 4000000000u;
  record.bytes_key = key;
  record.bytes_token = "token-" + key;
  record.bytes_seq_state = std::string(37, '\x01');
  record.uint32_signal_seq_base = 0xFFFFFF00u;
  record.uint32_signal_seq_used = used;
  return record;
}

class TokenStoreTest : public test::TestWithHome {};

TEST_F(TokenStoreTest, OnlyTheHolderOfTheLockReadsOrWritesTheRecord) {
  QumoTokenStore first;
  QumoTokenStore second;
  ASSERT_TRUE(first.Acquire());
  EXPECT_TRUE(first.Acquire());  // held already
  ASSERT_TRUE(first.Save(Record("key-one", 1024)));
  struct stat info {};
  ASSERT_EQ(stat(QumoTokenStore::LockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second store of this process is another open file: it waits for no
  // one and gets nothing.
  EXPECT_FALSE(second.Acquire());
  EXPECT_FALSE(second.held());
  TokenRecord seen;
  EXPECT_FALSE(second.Load(&seen));
  EXPECT_EQ(seen, TokenRecord());
  EXPECT_FALSE(second.Save(Record("key-two", 2048)));
  EXPECT_FALSE(second.Clear());

  TokenRecord loaded;
  ASSERT_TRUE(first.Load(&loaded));
  EXPECT_EQ(loaded, Record("key-one", 1024));

  first.Release();
  ASSERT_TRUE(second.Acquire());
  ASSERT_TRUE(second.Load(&loaded));
  EXPECT_EQ(loaded, Record("key-one", 1024));
  EXPECT_FALSE(first.Acquire());
  EXPECT_TRUE(second.Clear());
  EXPECT_FALSE(second.Load(&loaded));
}

// Another process holds the lock until it is killed, right after a store;
// then this one takes the lock and finds what the other stored last.
TEST_F(TokenStoreTest, AKilledHolderLeavesItsLastRecordAndAFreeLock) {
  {
    QumoTokenStore before;
    ASSERT_TRUE(before.Acquire());
    ASSERT_TRUE(before.Save(Record("key-one", 1024)));
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    QumoTokenStore store;
    const bool stored = store.Acquire() && store.Save(Record("key-one", 2048));
    const char said = stored ? 'y' : 'n';
    if (write(fds[1], &said, 1) != 1) _exit(2);
    // Killed here, lock in hand.
    for (;;) pause();
  }
  close(fds[1]);
  pollfd ready{fds[0], POLLIN, 0};
  char said = 0;
  const bool heard = poll(&ready, 1, 10000) == 1 && read(fds[0], &said, 1) == 1;
  close(fds[0]);

  QumoTokenStore mine;
  const bool taken_while_alive = mine.Acquire();
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(heard);
  ASSERT_EQ(said, 'y');
  EXPECT_FALSE(taken_while_alive);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  ASSERT_TRUE(mine.Acquire());
  TokenRecord loaded;
  ASSERT_TRUE(mine.Load(&loaded));
  EXPECT_EQ(loaded, Record("key-one", 2048));
}

}  // namespace
}  // namespace zomirel
