// Per-module debug output and the module level variables.
#ifndef SUPPORT_DEBUG_H
#define SUPPORT_DEBUG_H

#include <stdarg.h>

#include "support/export.h"

extern "C" {

SANE_EXPORT extern int sanei_debug_sanei_debug;
SANE_EXPORT extern int sanei_debug_sanei_config;
SANE_EXPORT extern int sanei_debug_sanei_usb;
SANE_EXPORT extern int sanei_debug_sanei_tcp;
SANE_EXPORT extern int sanei_debug_sanei_thread;
SANE_EXPORT extern int sanei_debug_xelu_printer;

// Writes one message of `level` when it does not exceed `max_level`.
SANE_EXPORT void sanei_debug_msg(int level, int max_level, const char *module, const char *format,
                                 va_list ap);
// Sets *level_variable from "SANE_DEBUG_<MODULE>".
SANE_EXPORT void sanei_init_debug(const char *module, int *level_variable);

// The backend's print operation, shared by the backend, the transports and the discovery; each of
// them writes through the DBG of its own debug header (backend/core/debug.h, transport/debug.h).
SANE_EXPORT void sanei_debug_xelu_printer_call(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
}

// The support modules' own print operations; private to the library.
void sanei_debug_sanei_debug_call(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void sanei_debug_sanei_config_call(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void sanei_debug_sanei_usb_call(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void sanei_debug_sanei_tcp_call(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void sanei_debug_sanei_thread_call(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
