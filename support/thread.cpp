// One worker thread at a time with a status-returning function, and the SIGPIPE rule around it.
#include "support/thread.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "support/c_boundary.h"
#include "support/debug.h"

#define DBG_THREAD(level, ...) sanei_debug_sanei_thread_call((level), __VA_ARGS__)

namespace {

SaneiThreadState g_thread_state;
// The status of the last worker that finished; every worker exits with its address.
std::atomic<int> g_last_status{0};

// A begun worker runs on the process-wide record. Begin returns only once its worker has taken
// func and argument from the record, so that a second begin cannot change what the first runs.
pthread_mutex_t g_handover_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_handover_done = PTHREAD_COND_INITIALIZER;
bool g_handover_pending = false;  // guarded by g_handover_lock

// The worker's side of the handover: what it runs, taken from the record under the lock.
void take_handover(SaneiThreadFn *func, void **argument) {
  pthread_mutex_lock(&g_handover_lock);
  *func = g_thread_state.func;
  *argument = g_thread_state.argument;
  g_handover_pending = false;
  pthread_cond_broadcast(&g_handover_done);
  pthread_mutex_unlock(&g_handover_lock);
}

const SANE_Pid kInvalidPid = static_cast<SANE_Pid>(-1);

void set_sigpipe(void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_handler = handler;
  action.sa_flags = 0;
  sigaction(SIGPIPE, &action, nullptr);
}

bool sigpipe_handler_is(void (*handler)(int)) {
  struct sigaction current;
  return sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == handler;
}

}  // namespace

extern "C" void sanei_thread_init(void) {
  sanei_init_debug("sanei_thread", &sanei_debug_sanei_thread);
  g_thread_state.func = nullptr;
  g_thread_state.status = 0;
  g_thread_state.argument = nullptr;
}

extern "C" SANE_Bool sanei_thread_is_forked(void) { return SANE_FALSE; }

extern "C" SANE_Pid sanei_thread_begin(SaneiThreadFn func, void *argument) {
  if (sigpipe_handler_is(SIG_DFL)) {
    set_sigpipe(SIG_IGN);
    DBG_THREAD(2, "setting SIGPIPE to SIG_IGN\n");
  }
  pthread_t thread{};
  pthread_mutex_lock(&g_handover_lock);
  g_thread_state.func = func;
  g_thread_state.argument = argument;
  g_handover_pending = true;
  const int result = pthread_create(&thread, nullptr, sanei_thread_entry, &g_thread_state);
  if (result != 0) g_handover_pending = false;
  while (g_handover_pending) pthread_cond_wait(&g_handover_done, &g_handover_lock);
  pthread_mutex_unlock(&g_handover_lock);
  usleep(1);
  if (result != 0) {
    DBG_THREAD(1, "pthread_create() failed with %d\n", result);
    return kInvalidPid;
  }
  DBG_THREAD(2, "pthread_create() created thread %ld\n", static_cast<long>(thread));
  return thread;
}

extern "C" void *sanei_thread_entry(void *arg) {
  SaneiThreadState *state = static_cast<SaneiThreadState *>(arg);
  SaneiThreadFn func = nullptr;
  void *argument = nullptr;
  if (state == &g_thread_state) {
    take_handover(&func, &argument);
  } else {
    func = state->func;  // a record of the caller's own, started without begin
    argument = state->argument;
  }
  // Cancellation is immediate, so that sanei_thread_kill stops the worker at once.
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

  DBG_THREAD(2, "thread started, calling func() now...\n");
  // A function that throws ends its worker with a failure, not the process.
  const SANE_Status status = c_boundary::run([&] { return func(argument); },
                                             [] {
                                               DBG_THREAD(1, "func() ended by an exception\n");
                                               return SANE_STATUS_NO_MEM;
                                             });
  g_last_status = status;
  state->status = status;
  DBG_THREAD(2, "func() done - status = %d\n", static_cast<int>(status));
  pthread_exit(static_cast<void *>(&g_last_status));
}

extern "C" int sanei_thread_kill(SANE_Pid pid) {
  DBG_THREAD(2, "sanei_thread_kill() will kill %ld\n", static_cast<long>(pid));
  // The invalid id names no thread; handing it to the platform would crash.
  if (pid == kInvalidPid) return ESRCH;
  return pthread_cancel(pid);
}

extern "C" int sanei_thread_sendsig(SANE_Pid pid, int sig) {
  DBG_THREAD(2, "sanei_thread_sendsig() %d to thread (id=%ld)\n", sig, static_cast<long>(pid));
  if (pid == kInvalidPid) return ESRCH;
  return pthread_kill(pid, sig);
}

extern "C" SANE_Pid sanei_thread_waitpid(SANE_Pid pid, int *status) {
  DBG_THREAD(2, "sanei_thread_waitpid() - %ld\n", static_cast<long>(pid));
  int stat = 0;
  SANE_Pid result = pid;
  void *exit_value = nullptr;
  if (pid != kInvalidPid && pthread_join(pid, &exit_value) == 0) {
    if (exit_value == PTHREAD_CANCELED) {
      DBG_THREAD(2, "* thread has been canceled!\n");
      stat = SANE_STATUS_GOOD;
    } else if (exit_value != nullptr) {
      stat = *static_cast<std::atomic<int> *>(exit_value);
    }
    DBG_THREAD(2, "* result = %d (%p)\n", stat, static_cast<void *>(status));
  } else {
    result = kInvalidPid;
    if (pid != kInvalidPid) {
      DBG_THREAD(2, "* detaching thread(%ld)\n", static_cast<long>(pid));
      pthread_detach(pid);
    }
  }
  if (status != nullptr) *status = stat;

  if (sigpipe_handler_is(SIG_IGN)) {
    set_sigpipe(SIG_DFL);
    DBG_THREAD(2, "restoring SIGPIPE to SIG_DFL\n");
  }
  return result;
}

extern "C" SANE_Bool sanei_thread_is_invalid(SANE_Pid pid) {
  return pid == kInvalidPid ? SANE_TRUE : SANE_FALSE;
}

extern "C" SANE_Status sanei_thread_get_status(SANE_Pid) {
  return static_cast<SANE_Status>(g_thread_state.status.load());
}
