/*
 * Checks that new ids have the version 4 text form and do not repeat, within one thread, across
 * threads or across a fork. Ids are compared by putting them in a set and counting what is left.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillfern {
namespace {

TEST(Uuid, IsAVersion4UuidInLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are
    // 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Ids are made from random bytes fetched ahead; a forked child must not hand out the ones its
// parent holds, and threads must not share them.
TEST(Uuid, AForkedChildAndOtherThreadsMakeIdsOfTheirOwn) {
  new_uuid_v4();  // the parent now holds bytes for later ids
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 3; ++i) ids += new_uuid_v4();
    const ssize_t w = write(pipe_fds[1], ids.data(), ids.size());
    // _exit skips the exit handlers and the test runner's own work, which belong to the parent.
    _exit(w == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  close(pipe_fds[1]);
  std::string from_child;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) from_child.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 3u * 36u);

  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.insert(from_child.substr(static_cast<size_t>(i) * 36, 36));
  for (int i = 0; i < 3; ++i) seen.insert(new_uuid_v4());
  std::vector<std::string> other(3);
  std::thread t([&other] {
    for (auto& id : other) id = new_uuid_v4();
  });
  t.join();
  seen.insert(other.begin(), other.end());
  // Three ids each from the child, the parent and the thread; a shared one would make the set
  // smaller.
  EXPECT_EQ(seen.size(), 9u);
}

}  // namespace
}  // namespace quillfern
