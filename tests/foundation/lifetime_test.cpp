// The ends of a job and of the library as a front end process meets them: cancels from a signal
// handler during and after a close or an exit and between reads, and a process that calls exit()
// during a job. Each case runs lifetime_client (the library loaded by path) against the simulated
// scanner; a child still running after its time is killed and counts as a hang.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/temp_names.h"
#include "common/audit_log.h"
#include "e2e/e2e_support.h"

namespace {

using e2e::Simulator;

constexpr int kClientLimitS = 300;

// Runs the client to its end; its wait status. Its standard error goes to /tmp/client.err.
int run_client(const std::vector<std::string> &args) {
  unlink(kUnlockTickPath);  // no pause for an unlock of an earlier case
  std::vector<std::string> argv = {LIFETIME_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = e2e::spawn(argv, {}, "/tmp/client.out", "/tmp/client.err");
  return e2e::wait_child(pid, kClientLimitS);
}

std::string client_errors() { return e2e::read_file("/tmp/client.err").substr(0, 4000); }

// A cancel from the handler while the close or the exit runs, or after them, touches nothing it
// must not (a record freed by the exit, a thread the close joins) and changes no errno.
TEST(Lifetime, HandlerCancelsDuringAndAfterCloseAndExitAreHarmless) {
  Simulator sim({"--delay-ms", "1", "--rows-per-block", "4"});
  ASSERT_TRUE(sim.ready());
  const int status = run_client({"close-exit", "60"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << client_errors();
  EXPECT_TRUE(e2e::backend_temp_files().empty());
}

// A cancel from the handler between reads (the front end in the allocator or in stdio) does only
// what is safe there; the next read finishes it, and the front end's own cancel leaves no page.
TEST(Lifetime, HandlerCancelsBetweenReadsAreFinishedByTheNextCall) {
  // Unpaced: the reads find their bytes at once, and the front end's own work takes its time.
  Simulator sim({});
  ASSERT_TRUE(sim.ready());
  const int status = run_client({"between-reads", "100"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << client_errors();
  EXPECT_TRUE(e2e::backend_temp_files().empty());
}

// A front end that calls exit() during a feeder job, without sane_exit: the job is ended and its
// page files go, a secure model's overwritten and audited first.
struct ExitCase {
  const char *what;
  const char *device;
  bool secure;
};

class ExitDuringAJob : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitDuringAJob, LeavesNoPageFile) {
  const ExitCase &c = GetParam();
  audit_test::AuditLog log;
  ASSERT_TRUE(log.ready());
  Simulator sim({"--pages", "3", "--paper", "3", "--delay-ms", "2", "--rows-per-block", "2"});
  ASSERT_TRUE(sim.ready());
  int status = -1;
  const std::vector<audit_test::AuditLine> lines = log.lines_written_by([&] {
    status = run_client({"exit-during-job", c.device});
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << client_errors();
  EXPECT_TRUE(e2e::backend_temp_files().empty());
  if (!c.secure) return;
  // The first page was being read: its file was cleared and removed with an audit line each.
  const std::string file = "临时文件路径=/tmp/com.xelu_printer.1,";
  for (const char *op : {"操作=写1", "操作=写0", "操作=删除文件"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const audit_test::AuditLine &l) {
      return l.text.find(file) != std::string::npos && l.text.find(op) != std::string::npos;
    })) << op;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, ExitDuringAJob,
    ::testing::Values(ExitCase{"plain", "tcp 127.0.0.2 9200-QTRX7700ADN", false},
                      ExitCase{"secure", "tcp 127.0.0.2 9200-TV8850", true}),
    [](const ::testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.what); });

}  // namespace
