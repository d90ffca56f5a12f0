// The thread module: begin, wait, status, cancel, and the SIGPIPE rule around a worker.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "support/thread.h"

namespace {

struct Work {
  int runs = 0;
  void *seen = nullptr;
};

SANE_Status record_and_fail(void *argument) {
  Work *work = static_cast<Work *>(argument);
  ++work->runs;
  work->seen = argument;
  return SANE_STATUS_IO_ERROR;
}

SANE_Status succeed(void *argument) {
  ++static_cast<Work *>(argument)->runs;
  return SANE_STATUS_GOOD;
}

// The spinner keeps nothing on its stack: an asynchronous cancel skips the sanitizer's clean-up
// of a frame's guard zones.
std::atomic<bool> g_spinning{false};
std::atomic<unsigned long> g_spins{0};
SANE_Status spin_forever(void *) {
  g_spinning = true;
  for (;;) g_spins.fetch_add(1, std::memory_order_relaxed);
}

void (*sigpipe_handler())(int) {
  struct sigaction current;
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler;
}

void custom_handler(int) {}

class ThreadModule : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);
    sanei_thread_init();
  }
  void TearDown() override { signal(SIGPIPE, SIG_DFL); }
};

TEST_F(ThreadModule, WaitGivesTheFunctionsStatus) {
  Work work;
  SANE_Pid pid = sanei_thread_begin(record_and_fail, &work);
  ASSERT_FALSE(sanei_thread_is_invalid(pid));
  int status = -1;
  EXPECT_TRUE(pthread_equal(sanei_thread_waitpid(pid, &status), pid));
  EXPECT_EQ(status, SANE_STATUS_IO_ERROR);
  EXPECT_EQ(sanei_thread_get_status(pid), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(work.runs, 1);
  EXPECT_EQ(work.seen, &work);
  EXPECT_FALSE(sanei_thread_is_forked());

  sanei_thread_init();
  EXPECT_EQ(sanei_thread_get_status(pid), SANE_STATUS_GOOD);
}

TEST_F(ThreadModule, CancelledThreadGivesStatusZero) {
  g_spinning = false;
  SANE_Pid pid = sanei_thread_begin(spin_forever, nullptr);
  ASSERT_FALSE(sanei_thread_is_invalid(pid));
  while (!g_spinning) sched_yield();
  EXPECT_EQ(sanei_thread_kill(pid), 0);
  int status = -1;
  EXPECT_TRUE(pthread_equal(sanei_thread_waitpid(pid, &status), pid));
  EXPECT_EQ(status, 0);
}

TEST_F(ThreadModule, BackToBackWorkersEachRunTheirOwnFunction) {
  // A second begin before the first worker has started must not change what the first runs.
  Work first, second;
  SANE_Pid a = sanei_thread_begin(record_and_fail, &first);
  SANE_Pid b = sanei_thread_begin(succeed, &second);
  sanei_thread_waitpid(a, nullptr);
  sanei_thread_waitpid(b, nullptr);
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(first.seen, &first);
  EXPECT_EQ(second.runs, 1);
}

TEST_F(ThreadModule, AWorkerOnARecordOfItsOwnRunsItAndKeepsItsStatus) {
  // A backend that starts its own worker on the exported start routine.
  Work work;
  SaneiThreadState record;
  record.func = record_and_fail;
  record.status = SANE_STATUS_GOOD;
  record.argument = &work;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, sanei_thread_entry, &record), 0);
  void *exit_value = nullptr;
  ASSERT_EQ(pthread_join(thread, &exit_value), 0);
  EXPECT_EQ(work.runs, 1);
  EXPECT_EQ(work.seen, &work);
  EXPECT_EQ(record.status.load(), SANE_STATUS_IO_ERROR);
  ASSERT_NE(exit_value, nullptr);
  EXPECT_EQ(*static_cast<int *>(exit_value), SANE_STATUS_IO_ERROR);
}

TEST_F(ThreadModule, AFunctionThatThrowsEndsItsWorkerNotTheProcess) {
  SANE_Pid pid = sanei_thread_begin([](void *) -> SANE_Status { throw std::bad_alloc(); }, nullptr);
  ASSERT_FALSE(sanei_thread_is_invalid(pid));
  int status = -1;
  EXPECT_TRUE(pthread_equal(sanei_thread_waitpid(pid, &status), pid));
  EXPECT_EQ(status, SANE_STATUS_NO_MEM);
}

TEST_F(ThreadModule, InvalidIds) {
  SANE_Pid invalid = static_cast<SANE_Pid>(-1);
  EXPECT_TRUE(sanei_thread_is_invalid(invalid));
  EXPECT_FALSE(sanei_thread_is_invalid(pthread_self()));
  EXPECT_FALSE(sanei_thread_is_invalid(static_cast<SANE_Pid>(0)));
  // The invalid id names no thread: nothing to wait for, cancel or signal.
  int status = 42;
  EXPECT_TRUE(sanei_thread_is_invalid(sanei_thread_waitpid(invalid, &status)));
  EXPECT_EQ(status, 0);
  EXPECT_NE(sanei_thread_kill(invalid), 0);
  EXPECT_NE(sanei_thread_sendsig(invalid, SIGUSR1), 0);
}

void *wait_for_self(void *arg) {
  auto *result = static_cast<std::promise<std::pair<bool, int>> *>(arg);
  int status = 42;
  SANE_Pid got = sanei_thread_waitpid(pthread_self(), &status);
  result->set_value({sanei_thread_is_invalid(got) != 0, status});
  return nullptr;
}

TEST_F(ThreadModule, FailedJoinGivesInvalidIdAndDetaches) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's join gives up its record of the thread before the join is tried, also when
  // the join fails, and its detach then stops the process on a check of its own.
  GTEST_SKIP() << "a detach after a failed join is beyond ThreadSanitizer";
#endif
  // Joining oneself fails; the thread is then detached, so nobody joins it.
  std::promise<std::pair<bool, int>> result;
  auto outcome = result.get_future();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, wait_for_self, &result), 0);
  std::pair<bool, int> got = outcome.get();
  EXPECT_TRUE(got.first);
  EXPECT_EQ(got.second, 0);
}

TEST_F(ThreadModule, BrokenPipeIsIgnoredOnlyWhileAWorkerRuns) {
  struct Case {
    void (*before)(int);
    void (*during)(int);
    void (*after)(int);
  } cases[] = {
      {SIG_DFL, SIG_IGN, SIG_DFL},
      {custom_handler, custom_handler, custom_handler},
      // An ignored signal goes back to the default, whoever made it ignored.
      {SIG_IGN, SIG_IGN, SIG_DFL},
  };
  for (const Case &c : cases) {
    signal(SIGPIPE, c.before);
    std::atomic<void (*)(int)> seen{nullptr};
    std::atomic<bool> release{false};
    struct Probe {
      std::atomic<void (*)(int)> *seen;
      std::atomic<bool> *release;
    } probe{&seen, &release};
    SANE_Pid pid = sanei_thread_begin(
        [](void *arg) {
          Probe *p = static_cast<Probe *>(arg);
          *p->seen = sigpipe_handler();
          while (!*p->release) sched_yield();
          return SANE_STATUS_GOOD;
        },
        &probe);
    while (seen == nullptr) sched_yield();
    release = true;
    sanei_thread_waitpid(pid, nullptr);
    EXPECT_EQ(seen.load(), c.during);
    EXPECT_EQ(sigpipe_handler(), c.after);
  }
}

TEST_F(ThreadModule, WritesItsProgressLines) {
  setenv("SANE_DEBUG_SANEI_THREAD", "2", 1);
  std::string err = test_support::capture_stderr([] {
    sanei_thread_init();
    Work work;
    SANE_Pid pid = sanei_thread_begin(record_and_fail, &work);
    sanei_thread_waitpid(pid, nullptr);
  });
  unsetenv("SANE_DEBUG_SANEI_THREAD");
  sanei_thread_init();
  EXPECT_EQ(err.rfind("[sanei_debug] Setting debug level of sanei_thread to 2.\n", 0), 0u) << err;
  // Prefix and text are two writes, so the worker's lines may interleave with the caller's:
  // look for each text and count the prefixes.
  const char *texts[] = {"setting SIGPIPE to SIG_IGN\n",
                         "pthread_create() created thread ",
                         "thread started, calling func() now...\n",
                         "func() done - status = 9\n",
                         "sanei_thread_waitpid() - ",
                         "* result = 9 (",
                         "restoring SIGPIPE to SIG_DFL\n"};
  for (const char *text : texts)
    EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
  size_t prefixes = 0;
  for (size_t at = err.find("[sanei_thread] "); at != std::string::npos;
       at = err.find("[sanei_thread] ", at + 1))
    ++prefixes;
  EXPECT_EQ(prefixes, sizeof(texts) / sizeof(texts[0])) << err;
}

}  // namespace
