// Running a program (a probe, a front end) with a chosen argument vector, environment and working
// directory, for the foundation tests; the helpers other folders share are in
// common/test_support.h.
#ifndef TESTS_FOUNDATION_TEST_SUPPORT_H
#define TESTS_FOUNDATION_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/test_support.h"

namespace test_support {

struct ProgramResult {
  int exit_code;
  std::string out;
  std::string err;
};

// Starts program with exactly the given argument vector (argv[0] included), environment changes
// ("NAME=value" sets, "NAME" removes) and, when given, working directory.
inline ProgramResult run_program(const std::string &program, const std::vector<std::string> &argv,
                                 const std::vector<std::string> &env_changes = {},
                                 const std::string &cwd = "") {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {-1, "", "pipe failed"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    for (const std::string &change : env_changes) {
      size_t eq = change.find('=');
      if (eq == std::string::npos)
        unsetenv(change.c_str());
      else
        setenv(change.substr(0, eq).c_str(), change.substr(eq + 1).c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Standard error is drained after standard output; the helpers write little to either.
  ProgramResult result{-1, read_all(out_pipe[0]), read_all(err_pipe[0])};
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace test_support

#endif
