// The debug call of the transports and the discovery: like the backend, they write on the
// backend's module, "xelu_printer".
#ifndef TRANSPORT_DEBUG_H
#define TRANSPORT_DEBUG_H

#include "support/debug.h"

#define DBG(level, ...) sanei_debug_xelu_printer_call((level), __VA_ARGS__)

#endif
