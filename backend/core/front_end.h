// Which front end is calling and whether the user's language is simplified Chinese: recorded once
// by start-up, read by the device strings, the option lists, the device list and job control.
#ifndef BACKEND_CORE_FRONT_END_H
#define BACKEND_CORE_FRONT_END_H

#include <stdint.h>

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
}

#endif
