// Start-up and shut-down of the backend: the SANE init and exit, and the recognition of the
// calling front end and the user's language (recorded in backend/core/front_end.h).
#ifndef BACKEND_STARTUP_H
#define BACKEND_STARTUP_H

#include <sys/types.h>

#include "backend/core/front_end.h"
#include "support/export.h"

extern "C" {
// The first argument of the process's command line in a new 1024-byte text that the caller frees
// (empty when unreadable), or none without memory.
SANE_EXPORT char *get_process_name_by_pid(pid_t pid);
}

#endif
