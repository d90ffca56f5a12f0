// Job control helpers beside the start, read and cancel entry points.
#ifndef BACKEND_JOB_CONTROL_H
#define BACKEND_JOB_CONTROL_H

#include "support/export.h"

struct ScanDevice;

extern "C" {
// Raises the cancel request of a running job, as far as the job kind allows.
SANE_EXPORT void dev_cancel_scan(ScanDevice *dev);
}

#endif
