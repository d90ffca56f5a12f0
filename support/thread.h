// One worker thread at a time with a status-returning function, and the SIGPIPE rule around it.
#ifndef SUPPORT_THREAD_H
#define SUPPORT_THREAD_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <sane/sane.h>

#include "support/export.h"

// Thread ids are the platform's thread handles; -1 is the invalid id.
typedef pthread_t SANE_Pid;

extern "C" typedef SANE_Status (*SaneiThreadFn)(void *argument);

// The process-wide record of the worker: it describes one worker at a time.
struct SaneiThreadState {
  SaneiThreadFn func;
  std::atomic<int32_t> status;  // what func returned, once it has
  void *argument;
};

extern "C" {
SANE_EXPORT void sanei_thread_init(void);
SANE_EXPORT SANE_Bool sanei_thread_is_forked(void);
// Starts func(argument) on a new thread: its id, or -1.
SANE_EXPORT SANE_Pid sanei_thread_begin(SaneiThreadFn func, void *argument);
// The start routine of every worker: state is a SaneiThreadState; runs its func on its argument and
// stores the status in it. A backend may start a worker of its own on a record of its own.
SANE_EXPORT void *sanei_thread_entry(void *state);
SANE_EXPORT int sanei_thread_kill(SANE_Pid pid);
SANE_EXPORT int sanei_thread_sendsig(SANE_Pid pid, int sig);
// Joins the thread and stores its status (0 when cancelled or not joined): the id, or -1.
SANE_EXPORT SANE_Pid sanei_thread_waitpid(SANE_Pid pid, int *status);
SANE_EXPORT SANE_Bool sanei_thread_is_invalid(SANE_Pid pid);
SANE_EXPORT SANE_Status sanei_thread_get_status(SANE_Pid pid);
}

#endif
