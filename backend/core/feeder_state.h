// The feeder state of the running job, process-wide (a process runs one job at a time). The scan
// job thread decides both before the job's first page: whether the scanner has a feeder (its
// answer to the feeder status query), and whether the job scans both sides of each sheet. The
// page margins, the data path and the front end's start of a further feeder page read them.
#ifndef BACKEND_CORE_FEEDER_STATE_H
#define BACKEND_CORE_FEEDER_STATE_H

#include <stdint.h>

#include "support/export.h"

extern "C" {
// 1 when the feeder status query found a feeder (with or without paper), 0 when it found none;
// kept from the job before when the query is not made (a flatbed job) or not answered.
SANE_EXPORT extern int32_t g_adf_present;
// 1 for a duplex feeder job, set when the job's settings are made.
SANE_EXPORT extern int32_t g_duplex;
}

#endif
