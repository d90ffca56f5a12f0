// The descriptor helpers of the support library: the descriptor owner, the fresh-file creator
// for fixed names in /tmp, and whole reads and writes that a signal does not cut short.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The state letter of one of this process's threads ('S': asleep in the kernel), '?' when its
// stat line cannot be read.
char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const std::string stat = read_all(path.c_str());
  const size_t name_end = stat.rfind(')');  // the name may hold blanks and brackets
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return '?';
  return stat[name_end + 2];
}

// A thread that runs one transfer on a pipe whose other end the test holds. It cannot finish
// before the test moves bytes, so it is blocked in the transfer whenever it sleeps.
class Transfer {
 public:
  template <typename F>
  explicit Transfer(F run)
      : thread_([this, run] {
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          run();
          ended_ = true;
        }) {}
  ~Transfer() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the transfer is blocked, signals its thread and waits until the handler ran:
  // the signal interrupts the blocked call, whatever the machine's speed. False when the
  // transfer ended instead of waiting for the test.
  bool interrupt_while_blocked() {
    while (tid_ == 0) usleep(100);
    for (;;) {
      if (ended_) return false;
      if (thread_state(tid_) == 'S') break;
      usleep(100);
    }
    const int before = g_interruptions;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    while (g_interruptions == before) usleep(100);
    return true;
  }
  void join() { thread_.join(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A signal's disposition for the life of the owner, the one before put back after it.
class SignalDisposition {
 public:
  SignalDisposition(int signal_number, void (*handler)(int)) : signal_number_(signal_number) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked read or write returns EINTR
    installed_ = sigaction(signal_number, &action, &saved_) == 0;
  }
  SignalDisposition(const SignalDisposition &) = delete;
  SignalDisposition &operator=(const SignalDisposition &) = delete;
  ~SignalDisposition() {
    if (installed_) sigaction(signal_number_, &saved_, nullptr);
  }
  bool installed() const { return installed_; }

 private:
  int signal_number_;
  struct sigaction saved_ = {};
  bool installed_ = false;
};

// A pipe of one page: a writer blocks soon, a reader at once while it is empty.
bool small_pipe(posix_owner::Fd *read_end, posix_owner::Fd *write_end) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return fcntl(write_end->get(), F_SETPIPE_SZ, 4096) >= 0;
}

// A read and a write on a small pipe, each blocked in its transfer when a signal without
// SA_RESTART interrupts it: at the start, halfway and again after bytes moved. The test holds
// the other end and moves bytes only after the handler ran, so every interruption lands in the
// transfer; every byte arrives, in order, and the counts are whole.
TEST(WholeTransfers, GoOnAfterAnInterruptingSignal) {
  SignalDisposition interruption(SIGUSR1, count_interruption);
  ASSERT_TRUE(interruption.installed());
  // A transfer that gave up closes its end: the test's side then fails instead of waiting.
  SignalDisposition broken_pipe(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(broken_pipe.installed());
  g_interruptions = 0;
  // Whether a thread is blocked is told by its state in /proc.
  ASSERT_NE(thread_state(static_cast<pid_t>(syscall(SYS_gettid))), '?');

  constexpr size_t kBytes = 1 << 20;
  constexpr size_t kHalf = kBytes / 2;
  std::vector<unsigned char> sent(kBytes);
  for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<unsigned char>(i * 7 + i / 251);

  {
    SCOPED_TRACE("read");
    posix_owner::Fd read_end, write_end;
    ASSERT_TRUE(small_pipe(&read_end, &write_end));
    std::vector<unsigned char> received(kBytes);
    size_t got = 0;
    Transfer reader([&] {
      got = read_full(read_end.get(), received.data(), kBytes);
      read_end.reset();
    });
    ASSERT_TRUE(reader.interrupt_while_blocked());  // nothing sent yet
    EXPECT_TRUE(write_full(write_end.get(), sent.data(), kHalf));
    ASSERT_TRUE(reader.interrupt_while_blocked());  // half of it read
    EXPECT_TRUE(write_full(write_end.get(), sent.data() + kHalf, kBytes - kHalf));
    write_end.reset();
    reader.join();
    EXPECT_EQ(got, kBytes);
    EXPECT_TRUE(received == sent);
  }
  {
    SCOPED_TRACE("write");
    posix_owner::Fd read_end, write_end;
    ASSERT_TRUE(small_pipe(&read_end, &write_end));
    std::vector<unsigned char> received(kBytes);
    bool written = false;
    Transfer writer([&] {
      written = write_full(write_end.get(), sent.data(), kBytes);
      write_end.reset();  // the reader then sees the end, however far the writer came
    });
    ASSERT_TRUE(writer.interrupt_while_blocked());  // the pipe full, nothing read yet
    EXPECT_EQ(read_full(read_end.get(), received.data(), kHalf), kHalf);
    ASSERT_TRUE(writer.interrupt_while_blocked());  // full again after half of it was taken
    EXPECT_EQ(read_full(read_end.get(), received.data() + kHalf, kBytes - kHalf), kBytes - kHalf);
    unsigned char beyond;
    EXPECT_EQ(read_full(read_end.get(), &beyond, 1), 0u);  // the writer closed its end
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == sent);
  }
  EXPECT_EQ(g_interruptions.load(), 4);
}

}  // namespace
