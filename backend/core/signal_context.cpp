// The front end's thread and its signal mask outside handlers, for the handler test.
#include "backend/core/signal_context.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

// The thread that started the library.
std::atomic<pthread_t> g_front_thread{};
std::atomic<bool> g_front_thread_known{false};
// Its mask at the last note, in two slots written only by that thread: a handler interrupting a
// note still reads the whole mask of the slot in use (-1: none yet).
sigset_t g_masks[2];
std::atomic<int> g_mask_slot{-1};

bool on_front_end_thread() {
  return g_front_thread_known.load() && pthread_equal(g_front_thread.load(), pthread_self()) != 0;
}

}  // namespace

void note_front_end_thread() {
  g_front_thread.store(pthread_self());
  g_front_thread_known.store(true);
  note_front_end_signal_mask();
}

void note_front_end_signal_mask() {
  if (!on_front_end_thread()) return;
  const int next = g_mask_slot.load() == 0 ? 1 : 0;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &g_masks[next]) == 0) g_mask_slot.store(next);
}

bool interrupts_front_end_thread() {
  const int slot = g_mask_slot.load();
  if (slot < 0 || !on_front_end_thread()) return false;
  const int saved_errno = errno;
  sigset_t now;
  bool blocked_since = pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0;  // unknown: the safe side
  for (int sig = 1; sig < NSIG && !blocked_since; ++sig)
    blocked_since = sigismember(&now, sig) == 1 && sigismember(&g_masks[slot], sig) != 1;
  errno = saved_errno;
  return blocked_since;
}
