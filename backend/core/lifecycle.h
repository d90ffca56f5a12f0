// The life of the library and of each handle as a call that may come at any moment sees it: a
// front end's signal handler may cancel while a close or an exit runs, or after them. Such a call
// touches a record only while the library runs and the handle is open; the words are lock-free
// atomics, so a handler may read them.
#ifndef BACKEND_CORE_LIFECYCLE_H
#define BACKEND_CORE_LIFECYCLE_H

#include <stdint.h>

#include <atomic>

enum LibraryPhase : int32_t {
  kLibraryLoaded = 0,  // no init yet
  kLibraryRunning,     // from init to exit
  kLibraryExiting,     // exit runs: the records are about to be freed
  kLibraryExited,      // the records are gone
};

// One of the LibraryPhase values, written by init and exit.
extern std::atomic<int32_t> g_library_phase;

// A device record's `handle_phase`.
enum HandlePhase : int32_t {
  kHandleClosed = 0,  // never opened, or closed
  kHandleOpen,        // opened, and no close has begun since
  kHandleClosing,     // a close runs: it ends the job itself
};

#endif
