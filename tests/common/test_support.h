// Test helpers: capturing standard error, running code in a child process, and a mount namespace
// of the test's own for changes that must never reach the machine.
#ifndef TESTS_COMMON_TEST_SUPPORT_H
#define TESTS_COMMON_TEST_SUPPORT_H

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

namespace test_support {

inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

inline void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything body writes to standard error.
inline std::string capture_stderr(const std::function<void()> &body) {
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int sink = memfd_create("stderr", 0);
  dup2(sink, STDERR_FILENO);
  body();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  lseek(sink, 0, SEEK_SET);
  std::string text = read_all(sink);
  close(sink);
  return text;
}

struct ChildResult {
  int exit_code;  // -1 when the child did not exit normally
  std::string output;
};

// Runs body in a forked child that reports through out_fd; its result is the exit code.
inline ChildResult run_in_child(const std::function<int(int out_fd)> &body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    int code = body(pipe_fds[1]);
    close(pipe_fds[1]);
    _exit(code);
  }
  close(pipe_fds[1]);
  ChildResult result{-1, read_all(pipe_fds[0])};
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// A mount namespace of the calling process's own whose mounts never propagate outwards, so that
// a test may mount over /dev or /etc files safely even when run outside the namespace runner.
inline bool enter_private_mount_namespace() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace test_support

#endif
