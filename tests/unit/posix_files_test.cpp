// The descriptor helpers of the support library: the descriptor owner, the fresh-file creator
// for fixed names in /tmp, and whole reads and writes that a signal does not cut short.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_io.h"
#include "support/fresh_file.h"
#include "support/posix_owners.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string read_all(const char *path) {
  std::string out;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return "<none>";
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void write_text(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(FdOwner, ClosesOnceAndHandsOnWhatItHolds) {
  int pair[2];
  ASSERT_EQ(pipe(pair), 0);
  const int a = pair[0];
  const int b = pair[1];
  {
    posix_owner::Fd first(a);
    posix_owner::Fd moved(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(moved.get(), a);
    first = std::move(moved);  // back again: nothing is closed on the way
    EXPECT_EQ(first.get(), a);
    EXPECT_EQ(moved.get(), -1);
    EXPECT_TRUE(is_open(a));

    posix_owner::Fd other(b);
    other = std::move(first);  // the descriptor held before goes
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(other.get(), a);
    other.reset(a);  // the one it holds already: kept
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(other.release(), a);
    EXPECT_EQ(other.get(), -1);
    other.reset(a);
  }
  EXPECT_FALSE(is_open(a));

  ASSERT_EQ(pipe(pair), 0);
  posix_owner::Fd owner(pair[0]);
  owner.reset(pair[1]);
  EXPECT_FALSE(is_open(pair[0]));
  owner.reset();
  EXPECT_FALSE(is_open(pair[1]));
  EXPECT_EQ(owner.get(), -1);
  EXPECT_EQ(posix_owner::Fd().get(), -1);
}

// Whatever has the name, the result is a new, empty, private regular file, and nothing behind a
// link is touched; a name that cannot be removed gives none and stays as it was.
TEST(FreshFile, ReplacesWhateverHasTheNameAndNeverWritesThroughIt) {
  const char *name = "/tmp/fresh-file-test";
  const char *victim = "/tmp/fresh-file-victim";
  struct Case {
    const char *what;
    void (*plant)(const char *name, const char *victim);
    bool created;
  } cases[] = {
      {"nothing", [](const char *, const char *) {}, true},
      {"old file", [](const char *n, const char *) { write_text(n, "old"); }, true},
      {"symbolic link", [](const char *n, const char *v) { (void)symlink(v, n); }, true},
      {"dangling link", [](const char *n, const char *) { (void)symlink("/tmp/none", n); }, true},
      {"hard link", [](const char *n, const char *v) { (void)link(v, n); }, true},
      {"fifo", [](const char *n, const char *) { (void)mkfifo(n, 0666); }, true},
      {"directory", [](const char *n, const char *) { (void)mkdir(n, 0700); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(name);
    rmdir(name);
    unlink("/tmp/none");
    write_text(victim, "victim");
    c.plant(name, victim);

    posix_owner::Fd fd = create_fresh_file(name);
    EXPECT_EQ(read_all(victim), "victim");
    if (!c.created) {
      EXPECT_EQ(fd.get(), -1);
      struct stat st;
      EXPECT_EQ(lstat(name, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    ASSERT_GE(fd.get(), 0);
    struct stat held;
    struct stat named;
    ASSERT_EQ(fstat(fd.get(), &held), 0);
    ASSERT_EQ(lstat(name, &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(held.st_nlink, 1u);
    EXPECT_EQ(held.st_size, 0);
    EXPECT_EQ(held.st_mode & 0777, 0600u);
    EXPECT_TRUE((fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0);
    EXPECT_EQ(access("/tmp/none", F_OK), -1);  // a dangling link's target is not created
    // Open for reading and writing.
    ASSERT_TRUE(write_full(fd.get(), "new", 3));
    char back[3] = {};
    EXPECT_EQ(pread_full(fd.get(), back, sizeof back, 0), 3u);
    EXPECT_EQ(std::string(back, 3), "new");
    EXPECT_EQ(read_all(victim), "victim");
  }
  unlink(name);
  rmdir(name);
  unlink(victim);
}

// Another user's entry at the name is not a stale file of ours, also when we are root: it stays
// as it is (contents, owner, mode, the entry itself) and the name counts as taken.
TEST(FreshFile, LeavesAnotherUsersEntryAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  const char *name = "/tmp/fresh-file-test";
  const char *target = "/tmp/fresh-file-target";
  struct Case {
    const char *what;
    void (*plant)(const char *name, const char *target, uid_t owner);
  } cases[] = {
      {"file",
       [](const char *n, const char *, uid_t o) {
         write_text(n, "theirs");
         ASSERT_EQ(chown(n, o, o), 0);
         ASSERT_EQ(chmod(n, 0640), 0);
       }},
      {"symbolic link",
       [](const char *n, const char *t, uid_t o) {
         ASSERT_EQ(symlink(t, n), 0);
         ASSERT_EQ(lchown(n, o, o), 0);
       }},
      {"hard link to their file",
       [](const char *n, const char *t, uid_t o) {
         ASSERT_EQ(chown(t, o, o), 0);
         ASSERT_EQ(link(t, n), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(name);
    write_text(target, "target");
    c.plant(name, target, other);
    struct stat before;
    ASSERT_EQ(lstat(name, &before), 0);
    const std::string contents = read_all(name);

    errno = 0;
    posix_owner::Fd fd = create_fresh_file(name);
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(errno, EEXIST);
    struct stat after;
    ASSERT_EQ(lstat(name, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, other);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_all(name), contents);
    EXPECT_EQ(read_all(target), "target");
  }
  unlink(name);
  unlink(target);
}

TEST(WholeTransfers, StopOnlyAtTheEndOfTheFileOrAnError) {
  const char *path = "/tmp/fd-io-test";
  unlink(path);
  posix_owner::Fd fd(open(path, O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(write_full(fd.get(), "0123456789", 10));
  ASSERT_TRUE(pwrite_full(fd.get(), "ab", 2, 4));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 10);  // positioned writes leave the position
  EXPECT_TRUE(write_full(fd.get(), "", 0));

  struct Case {
    off_t offset;  // -1: a plain read from the start
    size_t asked;
    std::string expected;
  } cases[] = {
      {-1, 10, "0123ab6789"},
      {-1, 64, "0123ab6789"},
      {0, 4, "0123"},
      {3, 64, "3ab6789"},
      {10, 5, ""},
      {20, 5, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<char> buf(c.asked);
    size_t got;
    if (c.offset < 0) {
      ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
      got = read_full(fd.get(), buf.data(), c.asked);
    } else {
      ASSERT_EQ(lseek(fd.get(), 1, SEEK_SET), 1);
      got = pread_full(fd.get(), buf.data(), c.asked, c.offset);
      EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 1);
    }
    EXPECT_EQ(std::string(buf.data(), got), c.expected);
  }

  // A descriptor that cannot be written (or read) ends the transfer.
  posix_owner::Fd read_only(open(path, O_RDONLY));
  ASSERT_GE(read_only.get(), 0);
  errno = 0;
  EXPECT_FALSE(write_full(read_only.get(), "x", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(pwrite_full(read_only.get(), "x", 1, 0));
  posix_owner::Fd write_only(open(path, O_WRONLY));
  char byte;
  EXPECT_EQ(read_full(write_only.get(), &byte, 1), 0u);
  EXPECT_EQ(pread_full(write_only.get(), &byte, 1, 0), 0u);
  unlink(path);
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) { ++g_interruptions; }

// A reader and a writer on a pipe, each blocked in its transfer while signals without
// SA_RESTART keep interrupting it: every byte arrives, in order, and the counts are whole.
TEST(WholeTransfers, GoOnAfterAnInterruptingSignal) {
  struct sigaction action = {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocked read or write returns EINTR
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_owner::Fd read_end(pipe_fds[0]);
  posix_owner::Fd write_end(pipe_fds[1]);
  fcntl(write_end.get(), F_SETPIPE_SZ, 4096);

  constexpr size_t kBytes = 1 << 20;
  std::vector<unsigned char> sent(kBytes);
  for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::vector<unsigned char> received(kBytes);

  std::atomic<bool> reading_done{false};
  size_t got = 0;
  std::thread reader([&] {
    got = read_full(read_end.get(), received.data(), kBytes);
    reading_done = true;
  });
  bool written = false;
  std::atomic<bool> writing_done{false};
  std::thread writer([&] {
    written = write_full(write_end.get(), sent.data(), kBytes);
    write_end.reset();  // the reader then sees the end, however far the writer came
    writing_done = true;
  });
  // Both threads spend most of their time blocked on the small pipe: keep interrupting them.
  while (!reading_done || !writing_done) {
    if (!reading_done) pthread_kill(reader.native_handle(), SIGUSR1);
    if (!writing_done) pthread_kill(writer.native_handle(), SIGUSR1);
    usleep(200);
  }
  reader.join();
  writer.join();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_GT(g_interruptions.load(), 0);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, kBytes);
  EXPECT_TRUE(received == sent);
}

}  // namespace
