// Whether a call runs in a signal handler that interrupted the front end's thread (scanimage
// cancels from its SIGINT handler). Such a call may do only what is safe in a handler: no
// allocator, no stdio, no lock, nothing that frees.
//
// A handler runs with its signal blocked (unless installed with SA_NODEFER), so the thread's mask
// then blocks a signal that our last call from that thread found unblocked. A front end that has
// blocked a signal itself since that call is taken for a handler too: the safe side.
#ifndef BACKEND_CORE_SIGNAL_CONTEXT_H
#define BACKEND_CORE_SIGNAL_CONTEXT_H

// Start-up: the calling thread is the front end's; its signal mask is noted.
void note_front_end_thread();

// Notes the signal mask again, when called on the front end's thread (open and start do, as the
// front end may have changed its mask since start-up); nothing on another thread.
void note_front_end_signal_mask();

// True when the caller runs on the front end's thread with a signal blocked that was unblocked at
// the last note. Async-signal-safe; leaves errno alone.
bool interrupts_front_end_thread();

#endif
