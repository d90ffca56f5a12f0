// Testing and forcing option values against their descriptor's constraint.
#ifndef SUPPORT_OPTION_CHECK_H
#define SUPPORT_OPTION_CHECK_H

#include <sane/sane.h>

#include "support/export.h"

extern "C" {
// SANE_STATUS_GOOD when the value satisfies the constraint, else SANE_STATUS_INVAL; the value is
// left alone.
SANE_EXPORT SANE_Status sanei_check_value(const SANE_Option_Descriptor *descriptor, void *value);
// Forces the value into the constraint in place, or-ing SANE_INFO_INEXACT into *info (when given)
// for every changed number. A string value's buffer must hold the longest listed text.
SANE_EXPORT SANE_Status sanei_constrain_value(const SANE_Option_Descriptor *descriptor, void *value,
                                              SANE_Word *info);
}

#endif
