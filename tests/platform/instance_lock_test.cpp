#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace quillfern {
namespace {

using platform::DataFolderLock;

std::string held_text(const std::filesystem::path& folder) {
  return "Another Quillfern Agent is already running with the data folder " + folder.string() +
         ". Close it before starting a new one.";
}

// Each acquire opens the file anew, so a second one in this process meets the first as another
// agent would.
TEST(DataFolderLock, OneHolderAtATimeAndFreeAgainOnceLetGo) {
  test::TempDir dir;
  const auto folder = dir / "data" / "com.quillfern.proxy";
  std::optional<DataFolderLock> first;
  {
    auto taken = DataFolderLock::acquire(folder);
    ASSERT_TRUE(taken.ok()) << taken.error();
    first.emplace(std::move(taken).value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  platform::LockRefusal why = platform::LockRefusal::Unavailable;
  auto second = DataFolderLock::acquire(folder, &why);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), held_text(folder));
  EXPECT_EQ(why, platform::LockRefusal::HeldElsewhere);

  // A moved lock is still held; the moved-from object lets nothing go.
  DataFolderLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(DataFolderLock::acquire(folder).ok());

  { DataFolderLock gone = std::move(moved); }
  EXPECT_TRUE(DataFolderLock::acquire(folder).ok());
}

// The kernel lets the lock go when its holder dies, however it dies: a crashed agent never keeps
// the next one out. A child started by the holder does not inherit it.
TEST(DataFolderLock, ReleasedWhenTheHolderIsKilledAndNotInheritedByItsChildren) {
  test::TempDir dir;
  const auto folder = dir / "data";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto taken = DataFolderLock::acquire(folder);
    if (!taken.ok()) {
      (void)!::write(ready[1], "n", 1);
      ::_exit(1);
    }
    // Runs a program of its own, as the agent runs ffmpeg: the lock must not go with it. The
    // close-on-exec pipe reads its end once the program runs (its copy of the lock, if any, is
    // gone then).
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char none;
    (void)!::read(exec_done[0], &none, 1);
    (void)!::write(ready[1], &grandchild, sizeof grandchild);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);

  auto while_held = DataFolderLock::acquire(folder);
  ASSERT_FALSE(while_held.ok());
  EXPECT_EQ(while_held.error(), held_text(folder));

  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  // The sleeping grandchild lives on (adopted elsewhere) and holds nothing.
  auto after = DataFolderLock::acquire(folder);
  EXPECT_TRUE(after.ok()) << after.error();
  ::kill(grandchild, SIGKILL);
}

// A lock file that does not open (left by a run as another user, 0600; or not a file at all) does
// not let two agents run on one folder: the folder itself is locked too, and the first agent
// holds it.
TEST(DataFolderLock, ALockFileThatDoesNotOpenStillKeepsASecondAgentOut) {
  {
    SCOPED_TRACE("the lock file's name is a folder");
    test::TempDir dir;
    const auto folder = dir / "data";
    std::filesystem::create_directories(folder / "agent.lock");
    auto first = DataFolderLock::acquire(folder);
    ASSERT_TRUE(first.ok()) << first.error();
    platform::LockRefusal why = platform::LockRefusal::Unavailable;
    auto second = DataFolderLock::acquire(folder, &why);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), held_text(folder));
    EXPECT_EQ(why, platform::LockRefusal::HeldElsewhere);
  }
  if (::geteuid() != 0) return;  // the next case needs two users
  SCOPED_TRACE("the lock file is another user's, 0600");
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto folder = dir / "data";
  constexpr uid_t kOther = 65534;
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
  const int fd = ::open((folder / "agent.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);  // root's file, which the folder's owner cannot open
  // The agents run as the folder's owner, in a child: 0 when the first took the lock and the
  // second was refused as a second agent; another code says which step went wrong.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(10);
    if (::open((folder / "agent.lock").c_str(), O_RDWR) >= 0) ::_exit(11);
    auto first = DataFolderLock::acquire(folder);
    if (!first.ok()) ::_exit(12);
    platform::LockRefusal why = platform::LockRefusal::Unavailable;
    auto second = DataFolderLock::acquire(folder, &why);
    if (second.ok()) ::_exit(13);
    if (why != platform::LockRefusal::HeldElsewhere || second.error() != held_text(folder)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no second user, 11: the file opens, 12: the first start was refused, "
                                       "13: the second start took the lock too, 14: refused with another text";
}

TEST(DataFolderLock, FolderThatCannotBeMadeIsAnError) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  platform::LockRefusal why = platform::LockRefusal::HeldElsewhere;
  auto r = DataFolderLock::acquire(dir / "file" / "data", &why);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(why, platform::LockRefusal::Unavailable);
  EXPECT_EQ(r.error(), "Cannot lock the data folder " + (dir / "file" / "data").string() + ": Not a directory");
}

}  // namespace
}  // namespace quillfern
