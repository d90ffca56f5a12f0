// The debug call of the backend: every line goes to the backend's module, "xelu_printer".
#ifndef BACKEND_CORE_DEBUG_H
#define BACKEND_CORE_DEBUG_H

#include "support/debug.h"

#define DBG(level, ...) sanei_debug_xelu_printer_call((level), __VA_ARGS__)

#endif
