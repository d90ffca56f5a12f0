// Start-up and shut-down of the backend, and the two facts start-up records: which front end is
// calling and whether the user's language is simplified Chinese.
#ifndef BACKEND_STARTUP_H
#define BACKEND_STARTUP_H

#include <stdint.h>
#include <sys/types.h>

#include "support/export.h"

enum FrontEndKind : int32_t {
  FRONT_END_SIMPLE_SCAN = 0,
  FRONT_END_XSANE = 1,
  FRONT_END_EFILEAPP = 2,
  FRONT_END_OTHERS = 3,
};

extern "C" {
// One of the FRONT_END_* values, set by every sane_xelu_printer_init.
SANE_EXPORT extern int32_t g_front_end;
// Set when "LANG" contains "zh_CN" in any case; never cleared.
SANE_EXPORT extern bool g_is_lang_zh;

// The first argument of the process's command line in a new 1024-byte text that the caller frees
// (empty when unreadable), or none without memory.
SANE_EXPORT char *get_process_name_by_pid(pid_t pid);
}

#endif
