#include "platform/Uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

namespace zomirel::platform {
namespace uuid_test {

TEST(UuidTest, UpperCaseVersion4Text) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = NewUuidString();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Ids come from a pool of random bytes: a forked child must not hand out
// what the parent hands out next.
TEST(UuidTest, ForkedChildMakesOtherIdsThanItsParent) {
  NewUuidString();  // the pool holds bytes before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = NewUuidString();
    const bool written = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const std::string mine = NewUuidString();
  char theirs[36] = {};
  size_t got = 0;
  while (got < sizeof(theirs)) {
    const ssize_t n = read(fds[0], theirs + got, sizeof(theirs) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof(theirs));
  EXPECT_NE(mine, std::string(theirs, sizeof(theirs)));
}

}  // namespace
}  // namespace zomirel::platform
